/*
 * Keys green-screen pixels in place: alpha grows with the distance of a pixel's chroma from the
 * key colour, green is capped at the larger of red and blue, and the colours are then multiplied
 * by alpha. On x86-64 keyPixels picks a vector form by processor; elsewhere it runs the scalar
 * loop. The SSE2 form handles whole groups of four pixels and leaves the rest to
 * keyPixelsReference, so a change to the arithmetic on either side must be made on both.
 */
#include "matte_key.h"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__)
#include <emmintrin.h>

#include "matte_key_simd.h"
#endif

namespace clipveil {
namespace {

inline void despillAndPremultiply(uint8_t* p, uint8_t alpha) {
  const uint8_t b = p[0], r = p[2];
  uint8_t g = p[1];
  // The cap comes before the multiplication. With b 40, g 200, r 90 and alpha 128, g drops to 90
  // and the stored bytes are 20, 45, 45, 128.
  const uint8_t m = std::max(r, b);
  if (g > m) g = m;
  p[0] = premultiplied(b, alpha);
  p[1] = premultiplied(g, alpha);
  p[2] = premultiplied(r, alpha);
  p[3] = alpha;
}

}  // namespace

uint8_t alphaForDistance(float d) {
  // The floor keeps the divisor above zero if the two distances are ever set equal. A distance of
  // 0.40 gives 0.12 / 0.17, about 0.706, and so alpha 180.
  float t = (d - kInnerDistance) / std::max(kOuterDistance - kInnerDistance, 0.000001f);
  t = std::clamp(t, 0.0f, 1.0f);
  return static_cast<uint8_t>(std::round(t * 255.0f));
}

uint8_t keyAlpha(uint8_t red, uint8_t green, uint8_t blue) {
  const float r = red / 255.0f;
  const float g = green / 255.0f;
  const float b = blue / 255.0f;
  // The grouping matches the vector code operation for operation; regrouping changes float
  // rounding and can shift alpha by one. Pure green lands about 0.0004 from the key and gets 0;
  // any grey has chroma near zero, about 0.534 away, and gets 255.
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

#if defined(__x86_64__)

namespace {

struct Sse2 {
  using I = __m128i;
  using F = __m128;
  static constexpr size_t lanes = 4;
  static I load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const I*>(p)); }
  static void store(uint8_t* p, I v) { _mm_storeu_si128(reinterpret_cast<I*>(p), v); }
  static I set1i(int v) { return _mm_set1_epi32(v); }
  static F set1f(float v) { return _mm_set1_ps(v); }
  static I andi(I a, I b) { return _mm_and_si128(a, b); }
  static I ori(I a, I b) { return _mm_or_si128(a, b); }
  template <int N>
  static I srli(I a) {
    return _mm_srli_epi32(a, N);
  }
  template <int N>
  static I slli(I a) {
    return _mm_slli_epi32(a, N);
  }
  static I addi(I a, I b) { return _mm_add_epi32(a, b); }
  static I subi(I a, I b) { return _mm_sub_epi32(a, b); }
  // SSE2 has no 32-bit min and max; the lanes hold bytes, so a signed comparison serves.
  static I mini(I a, I b) {
    // The mask is all ones where a is greater, so it selects b there and a elsewhere, without a
    // branch.
    const I aGreater = _mm_cmpgt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(aGreater, b), _mm_andnot_si128(aGreater, a));
  }
  static I maxi(I a, I b) {
    const I aGreater = _mm_cmpgt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(aGreater, a), _mm_andnot_si128(aGreater, b));
  }
  static I mullo16(I a, I b) { return _mm_mullo_epi16(a, b); }
  static F cvt(I a) { return _mm_cvtepi32_ps(a); }
  static I cvtt(F a) { return _mm_cvttps_epi32(a); }
  static I castfi(F a) { return _mm_castps_si128(a); }
  static F add(F a, F b) { return _mm_add_ps(a, b); }
  static F sub(F a, F b) { return _mm_sub_ps(a, b); }
  static F mul(F a, F b) { return _mm_mul_ps(a, b); }
  static F div(F a, F b) { return _mm_div_ps(a, b); }
  static F sqrt(F a) { return _mm_sqrt_ps(a); }
  static F min(F a, F b) { return _mm_min_ps(a, b); }
  static F max(F a, F b) { return _mm_max_ps(a, b); }
  static F cmpge(F a, F b) { return _mm_cmpge_ps(a, b); }
  static F cmplt(F a, F b) { return _mm_cmplt_ps(a, b); }
  static F cmpgt(F a, F b) { return _mm_cmpgt_ps(a, b); }
  static bool allSet(F mask) { return _mm_movemask_ps(mask) == 0xF; }
};

bool hasAvx2() {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}

}  // namespace

void keyPixelsSse2(uint8_t* bgra, size_t count) {
  // The return value counts pixels, not bytes: for 10 pixels it is 8, and the last 2 go through
  // the scalar loop.
  const size_t done = simd::keyPixels<Sse2>(bgra, count);
  keyPixelsReference(bgra + done * 4, count - done);
}

bool keyPixelsAvx2Available() {
  return hasAvx2();
}

void keyPixels(uint8_t* bgra, size_t count) {
  if (hasAvx2())
    keyPixelsAvx2(bgra, count);
  else
    keyPixelsSse2(bgra, count);
}

#else

bool keyPixelsAvx2Available() {
  return false;
}

void keyPixels(uint8_t* bgra, size_t count) {
  keyPixelsReference(bgra, count);
}

#endif

}  // namespace clipveil
