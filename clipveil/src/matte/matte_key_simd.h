#pragma once

// The key, despill and premultiply of N pixels at a time, written once over an instruction-set
// wrapper `V`. Where a vector is not clearly keyed away or clearly opaque, every lane performs the
// same float operations in the same order as keyAlpha, and the integer steps are exact, so the
// result equals the scalar definition bit for bit; the clear cases have known results. Include only
// after the intrinsics header of the wrapper; instantiate only with a wrapper of internal linkage,
// so code built for a wider instruction set never replaces the baseline one.

#include <cstddef>
#include <cstdint>

namespace clipveil::simd {

template <typename V>
typename V::I premultiply(typename V::I channel, typename V::I alpha) {
  // ⌊c × a / 255⌋: the product fits 16 bits, so a 16-bit multiply per 32-bit lane is exact.
  const typename V::I v = V::mullo16(channel, alpha);
  return V::template srli<8>(V::addi(V::addi(v, V::set1i(1)), V::template srli<8>(v)));
}

template <typename V>
size_t keyPixels(uint8_t* bgra, size_t count) {
  using I = typename V::I;
  using F = typename V::F;
  const F k255 = V::set1f(255.0f);
  const F cbR = V::set1f(-0.168736f), cbG = V::set1f(0.331264f), cbB = V::set1f(0.5f);
  const F crR = V::set1f(0.5f), crG = V::set1f(0.418688f), crB = V::set1f(0.081312f);
  const F keyCb = V::set1f(-0.331f), keyCr = V::set1f(-0.419f);
  const F inner = V::set1f(0.28f);
  const float spanValue = 0.45f - 0.28f;  // above the 0.000001 floor
  const F span = V::set1f(spanValue > 0.000001f ? spanValue : 0.000001f);
  const F zero = V::set1f(0.0f), one = V::set1f(1.0f), half = V::set1f(0.5f);
  const I byteMask = V::set1i(0xFF);
  // Far from the band between the two distances the result is known without the exact
  // arithmetic: a cheap estimate of the squared distance (multiplications instead of divisions, no
  // square root) decides when all lanes are clearly keyed away or clearly opaque. The estimate
  // differs from the exact distance by far less than the margin of a thousandth.
  const F inverse255 = V::set1f(1.0f / 255.0f);
  const F clearlyKeyed = V::set1f((0.28f - 0.001f) * (0.28f - 0.001f));
  const F clearlyOpaque = V::set1f((0.45f + 0.001f) * (0.45f + 0.001f));
  const I opaqueAlpha = V::set1i(int(0xFF000000u));

  size_t i = 0;
  for (; i + V::lanes <= count; i += V::lanes) {
    uint8_t* p = bgra + i * 4;
    const I pixels = V::load(p);
    const I bi = V::andi(pixels, byteMask);
    const I gi = V::andi(V::template srli<8>(pixels), byteMask);
    const I ri = V::andi(V::template srli<16>(pixels), byteMask);
    const I g2 = V::mini(gi, V::maxi(ri, bi));  // despill

    const F bf = V::cvt(bi), gf = V::cvt(gi), rf = V::cvt(ri);
    {
      const F be = V::mul(bf, inverse255), ge = V::mul(gf, inverse255), re = V::mul(rf, inverse255);
      const F dxe =
          V::sub(V::add(V::sub(V::mul(cbR, re), V::mul(cbG, ge)), V::mul(cbB, be)), keyCb);
      const F dye =
          V::sub(V::sub(V::sub(V::mul(crR, re), V::mul(crG, ge)), V::mul(crB, be)), keyCr);
      const F d2 = V::add(V::mul(dxe, dxe), V::mul(dye, dye));
      if (V::allSet(V::cmplt(d2, clearlyKeyed))) {
        // Alpha 0: everything premultiplies to zero.
        V::store(p, V::set1i(0));
        continue;
      }
      if (V::allSet(V::cmpgt(d2, clearlyOpaque))) {
        // Alpha 255: premultiplying changes nothing.
        V::store(p, V::ori(V::ori(bi, V::template slli<8>(g2)),
                           V::ori(V::template slli<16>(ri), opaqueAlpha)));
        continue;
      }
    }

    const F b = V::div(bf, k255);
    const F g = V::div(gf, k255);
    const F r = V::div(rf, k255);
    const F cb = V::add(V::sub(V::mul(cbR, r), V::mul(cbG, g)), V::mul(cbB, b));
    const F cr = V::sub(V::sub(V::mul(crR, r), V::mul(crG, g)), V::mul(crB, b));
    const F dx = V::sub(cb, keyCb);
    const F dy = V::sub(cr, keyCr);
    const F d = V::sqrt(V::add(V::mul(dx, dx), V::mul(dy, dy)));
    const F t = V::min(V::max(V::div(V::sub(d, inner), span), zero), one);
    const F scaled = V::mul(t, k255);
    // Half away from zero for 0 ≤ x ≤ 255: the whole part plus one when the exact fraction is at
    // least a half (the comparison mask is all ones, that is -1).
    const I whole = V::cvtt(scaled);
    const I alpha = V::subi(whole, V::castfi(V::cmpge(V::sub(scaled, V::cvt(whole)), half)));

    const I out = V::ori(
        V::ori(premultiply<V>(bi, alpha), V::template slli<8>(premultiply<V>(g2, alpha))),
        V::ori(V::template slli<16>(premultiply<V>(ri, alpha)), V::template slli<24>(alpha)));
    V::store(p, out);
  }
  return i;
}

}  // namespace clipveil::simd
