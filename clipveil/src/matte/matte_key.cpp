#include "matte_key.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace clipveil {
namespace {

inline void despillAndPremultiply(uint8_t* p, uint8_t alpha) {
  const uint8_t b = p[0], r = p[2];
  uint8_t g = p[1];
  const uint8_t m = std::max(r, b);
  if (g > m) g = m;
  p[0] = premultiplied(b, alpha);
  p[1] = premultiplied(g, alpha);
  p[2] = premultiplied(r, alpha);
  p[3] = alpha;
}

}  // namespace

uint8_t alphaForDistance(float d) {
  float t = (d - kInnerDistance) / std::max(kOuterDistance - kInnerDistance, 0.000001f);
  t = std::clamp(t, 0.0f, 1.0f);
  return static_cast<uint8_t>(std::round(t * 255.0f));
}

uint8_t keyAlpha(uint8_t red, uint8_t green, uint8_t blue) {
  const float r = red / 255.0f;
  const float g = green / 255.0f;
  const float b = blue / 255.0f;
  const float cb = (-0.168736f * r - 0.331264f * g) + 0.5f * b;
  const float cr = (0.5f * r - 0.418688f * g) - 0.081312f * b;
  const float dx = cb - kKeyCb;
  const float dy = cr - kKeyCr;
  return alphaForDistance(std::sqrt(dx * dx + dy * dy));
}

void keyPixelsReference(uint8_t* bgra, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    uint8_t* p = bgra + i * 4;
    despillAndPremultiply(p, keyAlpha(p[2], p[1], p[0]));
  }
}

#if defined(__SSE2__)

// Four pixels at a time with the very same float operations in the same order, so every lane
// rounds exactly as the scalar code does.
void keyPixels(uint8_t* bgra, size_t count) {
  const __m128 k255 = _mm_set1_ps(255.0f);
  const __m128 cbR = _mm_set1_ps(-0.168736f), cbG = _mm_set1_ps(0.331264f), cbB = _mm_set1_ps(0.5f);
  const __m128 crR = _mm_set1_ps(0.5f), crG = _mm_set1_ps(0.418688f), crB = _mm_set1_ps(0.081312f);
  const __m128 keyCb = _mm_set1_ps(kKeyCb), keyCr = _mm_set1_ps(kKeyCr);
  const __m128 inner = _mm_set1_ps(kInnerDistance);
  const __m128 span = _mm_set1_ps(std::max(kOuterDistance - kInnerDistance, 0.000001f));
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), half = _mm_set1_ps(0.5f);
  const __m128i byteMask = _mm_set1_epi32(0xFF);

  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    uint8_t* p = bgra + i * 4;
    const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128 b = _mm_div_ps(_mm_cvtepi32_ps(_mm_and_si128(pixels, byteMask)), k255);
    const __m128 g =
        _mm_div_ps(_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(pixels, 8), byteMask)), k255);
    const __m128 r =
        _mm_div_ps(_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(pixels, 16), byteMask)), k255);
    const __m128 cb =
        _mm_add_ps(_mm_sub_ps(_mm_mul_ps(cbR, r), _mm_mul_ps(cbG, g)), _mm_mul_ps(cbB, b));
    const __m128 cr =
        _mm_sub_ps(_mm_sub_ps(_mm_mul_ps(crR, r), _mm_mul_ps(crG, g)), _mm_mul_ps(crB, b));
    const __m128 dx = _mm_sub_ps(cb, keyCb);
    const __m128 dy = _mm_sub_ps(cr, keyCr);
    const __m128 d = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)));
    __m128 t = _mm_div_ps(_mm_sub_ps(d, inner), span);
    t = _mm_min_ps(_mm_max_ps(t, zero), one);
    const __m128 scaled = _mm_mul_ps(t, k255);
    // Round half away from zero for 0 ≤ x ≤ 255: the whole part, plus one when the (exact)
    // fraction is at least a half.
    const __m128i whole = _mm_cvttps_epi32(scaled);
    const __m128 fraction = _mm_sub_ps(scaled, _mm_cvtepi32_ps(whole));
    const __m128i roundUp = _mm_castps_si128(_mm_cmpge_ps(fraction, half));
    alignas(16) int32_t alpha[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(alpha), _mm_sub_epi32(whole, roundUp));
    for (int lane = 0; lane < 4; ++lane)
      despillAndPremultiply(p + lane * 4, static_cast<uint8_t>(alpha[lane]));
  }
  keyPixelsReference(bgra + i * 4, count - i);
}

#else

void keyPixels(uint8_t* bgra, size_t count) {
  keyPixelsReference(bgra, count);
}

#endif

}  // namespace clipveil
