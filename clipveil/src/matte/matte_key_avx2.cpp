// Built with -mavx2; called only when the processor has AVX2.
#include <immintrin.h>

#include "matte_key.h"
#include "matte_key_simd.h"

namespace clipveil {
namespace {

// Eight-lane counterpart of Sse2: simd::keyPixels relies on the same member names and lane
// semantics in both.
struct Avx2 {
  using I = __m256i;
  using F = __m256;
  static constexpr size_t lanes = 8;
  // The unaligned forms are needed because callers promise no 32-byte alignment for the pixels.
  static I load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const I*>(p)); }
  static void store(uint8_t* p, I v) { _mm256_storeu_si256(reinterpret_cast<I*>(p), v); }
  static I set1i(int v) { return _mm256_set1_epi32(v); }
  static F set1f(float v) { return _mm256_set1_ps(v); }
  static I andi(I a, I b) { return _mm256_and_si256(a, b); }
  static I ori(I a, I b) { return _mm256_or_si256(a, b); }
  template <int N>
  static I srli(I a) {
    return _mm256_srli_epi32(a, N);
  }
  template <int N>
  static I slli(I a) {
    return _mm256_slli_epi32(a, N);
  }
  static I addi(I a, I b) { return _mm256_add_epi32(a, b); }
  static I subi(I a, I b) { return _mm256_sub_epi32(a, b); }
  // Signed minimum and maximum are direct instructions here; the lanes hold 0 to 255, so
  // signedness does not matter.
  static I mini(I a, I b) { return _mm256_min_epi32(a, b); }
  static I maxi(I a, I b) { return _mm256_max_epi32(a, b); }
  // Multiplies 16-bit halves separately. The upper halves are zero in premultiply, and 255 × 255 =
  // 65025 still fits the lower one.
  static I mullo16(I a, I b) { return _mm256_mullo_epi16(a, b); }
  static F cvt(I a) { return _mm256_cvtepi32_ps(a); }
  static I cvtt(F a) { return _mm256_cvttps_epi32(a); }
  static I castfi(F a) { return _mm256_castps_si256(a); }
  static F add(F a, F b) { return _mm256_add_ps(a, b); }
  static F sub(F a, F b) { return _mm256_sub_ps(a, b); }
  // Multiply and add stay separate steps: a fused one rounds once instead of twice and could
  // differ from keyAlpha.
  static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
  static F div(F a, F b) { return _mm256_div_ps(a, b); }
  static F sqrt(F a) { return _mm256_sqrt_ps(a); }
  static F min(F a, F b) { return _mm256_min_ps(a, b); }
  static F max(F a, F b) { return _mm256_max_ps(a, b); }
  static F cmpge(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
  static F cmplt(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
  static F cmpgt(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
  // One sign bit per lane, so eight true lanes give 0xFF.
  static bool allSet(F mask) { return _mm256_movemask_ps(mask) == 0xFF; }
};

}  // namespace

void keyPixelsAvx2(uint8_t* bgra, size_t count) {
  // Up to seven pixels remain after the vector loop; 21 pixels give done = 16 and a scalar tail of
  // 5.
  const size_t done = simd::keyPixels<Avx2>(bgra, count);
  keyPixelsReference(bgra + done * 4, count - done);
}

}  // namespace clipveil
