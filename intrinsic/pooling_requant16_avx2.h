#pragma once
// The 16-bit-lane requantisation of 8-bit window results by a requantisation
// word, for the AVX2 pooling forms:
//   d = v - N zin; t = d << k saturated; p = mulhrs(t, M) (the rounding
//   Q15 product, equal to (2 t M + 2^15) >> 16 for M above -32768);
//   w = p + (zout << s) saturated; out = (w + 2^(s-1)) >> s, packed
//   unsigned (saturation of w + 2^(s-1) cannot change a result for s <= 7).
#include <immintrin.h>

#include <cstdint>

#define KDU_AVX2 __attribute__((target("avx2")))

namespace kdu::poolk {

// The requantisation constants of one call.
struct Requant16 {
  uint32_t k, s;
  __m256i zin, zs, rnd, lim_hi, lim_lo;
  __m128i kc, sc;
};

KDU_AVX2 inline Requant16 make_requant16(uint32_t zero_word, uint32_t requant_word, bool truncate) {
  Requant16 r;
  r.k = requant_word >> 24;
  r.s = (requant_word >> 16) & 0xFFu;
  r.zin = _mm256_set1_epi16(int16_t(zero_word & 0xFFu));
  r.zs = _mm256_set1_epi16(int16_t(uint16_t(((zero_word >> 16) << r.s) & 0xFFFFu)));
  r.rnd = _mm256_set1_epi16(int16_t((r.s == 0 || truncate) ? 0 : (1 << (r.s - 1))));
  r.lim_hi = _mm256_set1_epi16(int16_t(r.k >= 15 ? 0 : (32767 >> r.k)));
  r.lim_lo = _mm256_set1_epi16(int16_t(r.k >= 15 ? -1 : (-32768 >> r.k)));
  r.kc = _mm_cvtsi32_si128(int(r.k));
  r.sc = _mm_cvtsi32_si128(int(r.s));
  return r;
}

// 16 results from 16 values less nzin, multiplier m (a halfword).
KDU_AVX2 inline __m256i requant16(Requant16 const& r, __m256i v, __m256i nzin, __m256i m) {
  __m256i t = _mm256_sub_epi16(v, nzin);
  if (r.k <= 3) {
    // Saturating doublings: once a doubling saturates, the rest keep the
    // limit, so k of them give d << k saturated.
    for (uint32_t i = 0; i < r.k; ++i) t = _mm256_adds_epi16(t, t);
  } else {
    const __m256i over = _mm256_cmpgt_epi16(t, r.lim_hi), under = _mm256_cmpgt_epi16(r.lim_lo, t);
    t = _mm256_sll_epi16(t, r.kc);
    t = _mm256_blendv_epi8(t, _mm256_set1_epi16(32767), over);
    t = _mm256_blendv_epi8(t, _mm256_set1_epi16(-32768), under);
  }
  const __m256i w = _mm256_adds_epi16(_mm256_mulhrs_epi16(t, m), r.zs);
  return _mm256_sra_epi16(_mm256_adds_epi16(w, r.rnd), r.sc);
}

// The requantised codes of 32 window maxima: widened in lane order (bytes
// 0-7 and 16-23, then 8-15 and 24-31), which the unsigned pack restores.
struct WordCodes {
  Requant16 const* r;
  __m256i m;
  KDU_AVX2 __m256i operator()(__m256i mx) const {
    const __m256i z = _mm256_setzero_si256();
    const __m256i lo = requant16(*r, _mm256_unpacklo_epi8(mx, z), r->zin, m);
    const __m256i hi = requant16(*r, _mm256_unpackhi_epi8(mx, z), r->zin, m);
    return _mm256_packus_epi16(lo, hi);
  }
};

// The requantised codes of 32 window maxima (or single codes) for
// pre-shifts k <= 7: a code less zin lies within +-255, so the shift cannot
// leave the lane and needs no saturation. The saturating additions of
// zout << s and of the rounding term 2^(s-1) (none when truncating) are one: zout << s is a multiple of 2^s, so
// the two terms' sum never passes 32767, a sum past the lane saturates
// either way and a negative one packs to 0 either way. Shift: k is not 0;
// Round: s is not 0 (else neither shift nor rounding term changes a lane).
template <bool Shift, bool Round>
struct ShortShiftCodes {
  __m256i zin, mult, zs;
  __m128i kc, sc;
  KDU_AVX2 ShortShiftCodes(uint32_t zero_word, uint32_t requant_word, bool truncate) {
    const uint32_t k = requant_word >> 24, s = (requant_word >> 16) & 0xFFu;
    const int32_t zsv = int16_t(uint16_t(((zero_word >> 16) << s) & 0xFFFFu));
    const int32_t rv = (s == 0 || truncate) ? 0 : (1 << (s - 1));
    zin = _mm256_set1_epi16(int16_t(zero_word & 0xFFu));
    mult = _mm256_set1_epi16(int16_t(requant_word & 0xFFFFu));
    zs = _mm256_set1_epi16(int16_t(zsv + rv));
    kc = _mm_cvtsi32_si128(int(k));
    sc = _mm_cvtsi32_si128(int(s));
  }
  KDU_AVX2 __m256i lanes(__m256i wide) const {
    __m256i t = _mm256_sub_epi16(wide, zin);
    if constexpr (Shift) t = _mm256_sll_epi16(t, kc);
    const __m256i w = _mm256_adds_epi16(_mm256_mulhrs_epi16(t, mult), zs);
    if constexpr (Round) return _mm256_sra_epi16(w, sc);
    return w;
  }
  KDU_AVX2 __m256i operator()(__m256i mx) const {
    const __m256i z = _mm256_setzero_si256();
    return _mm256_packus_epi16(lanes(_mm256_unpacklo_epi8(mx, z)), lanes(_mm256_unpackhi_epi8(mx, z)));
  }
};

// Codes kept as they are (window maxima or decimation without
// requantisation).
struct SameCodes {
  KDU_AVX2 __m256i operator()(__m256i v) const { return v; }
};

// f(codes) with the finishing step of the requantisation word: codes kept
// (copy), the short-shift forms, or the general 16-bit lane form.
template <typename F>
KDU_AVX2 inline void with_codes(uint32_t zero_word, uint32_t requant_word, bool copy, bool truncate, F&& f) {
  const uint32_t k = requant_word >> 24, s = (requant_word >> 16) & 0xFFu;
  if (copy) {
    f(SameCodes{});
  } else if (k == 0 && s == 0) {
    f(ShortShiftCodes<false, false>(zero_word, requant_word, truncate));
  } else if (k == 0) {
    f(ShortShiftCodes<false, true>(zero_word, requant_word, truncate));
  } else if (k <= 7 && s == 0) {
    f(ShortShiftCodes<true, false>(zero_word, requant_word, truncate));
  } else if (k <= 7) {
    f(ShortShiftCodes<true, true>(zero_word, requant_word, truncate));
  } else {
    const Requant16 r = make_requant16(zero_word, requant_word, truncate);
    f(WordCodes{&r, _mm256_set1_epi16(int16_t(requant_word & 0xFFFFu))});
  }
}

}  // namespace kdu::poolk
