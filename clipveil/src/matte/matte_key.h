#pragma once

#include <cstddef>
#include <cstdint>

namespace clipveil {

// Key parameters of the green screen, fixed.
inline constexpr float kKeyCb = -0.331f;
inline constexpr float kKeyCr = -0.419f;
inline constexpr float kInnerDistance = 0.28f;
inline constexpr float kOuterDistance = 0.45f;

// The alpha for a chroma distance `d` from the key colour: 0 up to the inner distance, 255 from
// the outer one, linear between, rounded half away from zero.
uint8_t alphaForDistance(float d);

// ⌊c × a / 255⌋ without a division; exact for every pair of bytes.
inline uint8_t premultiplied(uint8_t c, uint8_t a) {
  const uint32_t v = uint32_t(c) * a;
  return static_cast<uint8_t>((v + 1 + (v >> 8)) >> 8);
}

// The alpha of one pixel: 0 at the key colour, 255 far from it. The definition: all in 32-bit
// float, channel bytes divided by 255, rounded half away from zero.
uint8_t keyAlpha(uint8_t red, uint8_t green, uint8_t blue);

// Keys, despills and premultiplies `count` B, G, R, A pixels in place, with the same result as
// keyAlpha followed by the despill and the truncating premultiply, pixel by pixel.
void keyPixels(uint8_t* bgra, size_t count);
// The plain per-pixel form of keyPixels, kept as the reference the fast ones are checked against.
void keyPixelsReference(uint8_t* bgra, size_t count);

#if defined(__x86_64__)
// The vector forms keyPixels chooses between; AVX2 only where keyPixelsAvx2Available().
void keyPixelsSse2(uint8_t* bgra, size_t count);
void keyPixelsAvx2(uint8_t* bgra, size_t count);
#endif
bool keyPixelsAvx2Available();

}  // namespace clipveil
