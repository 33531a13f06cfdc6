// Quantised-output softmax kernels over crouton rows (arithmetic:
// kernels/softmax.h): softmax_b_approx_crouton for 8-bit blocks (8 x 8 x 32,
// four pixels per half row) and softmax_crouton_row_u16 for 16-bit blocks
// (8 x 4 x 32, four pixels per row, pixel pairs interleaved per channel).
// The vector forms compute the same integers as the plain forms.
// GCC 12 reports the undefined registers of its own intrinsic headers.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <bit>
#include <cstdint>

#include "asm/cpu_features.h"
#include "kernels/softmax.h"

namespace {

constexpr uint32_t kC2[4] = {4300, 5119, 6087, 7230};
constexpr uint32_t kC1[4] = {22652, 21816, 19857, 16404};
constexpr uint32_t kC0[4] = {32769, 32876, 33371, 34675};

// 2^15 x 2^(-f / 65536) in Q15 (16384..32767), f a 16-bit fraction.
inline uint32_t exp2_q15(uint32_t f) {
  const uint32_t v = 0xFFFFu - f;
  const uint32_t s = v >> 14;
  const uint32_t x1 = (kC2[s] * v + kC1[s] * 32768u) >> 16;
  const uint32_t e0 = (x1 * v + kC0[s] * 32768u) >> 16;  // below 2^32: x1 < 2^15
  return e0 > 32767u ? 32767u : e0;
}

// e for difference d with k = mult / 2^shift: integer part n (capped at 15)
// and the 16-bit fraction of d x mult / 2^shift.
inline uint32_t exp_of(uint32_t d, uint64_t mult, uint32_t shift) {
  const uint64_t u = uint64_t(d) * mult;
  const uint64_t n = shift >= 64 ? 0 : (u >> shift);
  uint32_t frac;
  if (shift >= 16) {
    frac = shift - 16 >= 64 ? 0u : uint32_t((u >> (shift - 16)) & 0xFFFFu);
  } else {
    frac = uint32_t((u << (16 - shift)) & 0xFFFFu);
  }
  return exp2_q15(frac) >> (n > 15 ? 15 : uint32_t(n));
}

// The exponentials of all 256 differences of 8-bit codes for one factor,
// kept per thread for the last factor used.
struct ExpTable8 {
  uint64_t mult = ~0ull;
  uint32_t shift = ~0u;
  uint16_t e[256];
  alignas(32) int32_t e32[256];
};
inline ExpTable8 const& exp_table8(uint64_t mult, uint32_t shift) {
  static thread_local ExpTable8 t;
  if (t.mult != mult || t.shift != shift) {
    for (uint32_t d = 0; d < 256; ++d) {
      t.e[d] = uint16_t(exp_of(d, mult, shift));
      t.e32[d] = t.e[d];
    }
    t.mult = mult;
    t.shift = shift;
  }
  return t;
}

// Shifts by a signed amount: right for s >= 0, left for s < 0; amounts past
// the width give the sign (arithmetic) or 0.
inline int64_t shift_arith(int64_t x, int32_t s) {
  if (s >= 0) return s >= 63 ? (x < 0 ? -1 : 0) : x >> s;
  return -s >= 63 ? 0 : int64_t(uint64_t(x) << -s);
}
inline uint32_t shift_logical32(uint32_t x, int32_t s) {
  if (s >= 0) return s >= 32 ? 0u : x >> s;
  return -s >= 32 ? 0u : x << -s;
}

// The fixed-point reciprocal of T: lz leading zeros of T (32 for T = 0) and
// r from 2^15 after five Newton-Raphson steps, r used as an unsigned 16-bit
// value; r approaches 2^(47 - lz) / T from below.
struct Reciprocal {
  uint32_t r;
  int32_t lz;
};
inline Reciprocal reciprocal_of(uint32_t T) {
  const int32_t lz = std::countl_zero(T);
  const int64_t top = shift_arith(1, lz - 31);  // 2^(31 - lz)
  int64_t r = 1 << 15;
  for (int step = 0; step < 5; ++step) {
    const int64_t err = top - ((int64_t(T) * r) >> 16);
    r = (r + shift_arith((err * r) >> 16, 15 - lz)) & 0xFFFF;
  }
  return {uint32_t(r), lz};
}

// 8-bit: T = ((16 S) x (16 K as an unsigned 16-bit value)) >> 16, 16 S as a
// 32-bit value.
inline Reciprocal reciprocal8(uint32_t S, uint32_t K) {
  return reciprocal_of(uint32_t((uint64_t(16u * S) * ((16u * K) & 0xFFFFu)) >> 16));
}
// The code of exponential e: (((e r) >> 16) >> (22 - lz) + 1) >> 1, 0..255.
inline uint8_t code8(uint32_t e, Reciprocal rc) {
  const int64_t v = (shift_arith(int64_t((e * rc.r) >> 16), 22 - rc.lz) + 1) >> 1;
  return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

// 16-bit: T = (S x K16) >> 16, K16 the low 16 bits of K.
inline Reciprocal reciprocal16(uint32_t S, uint32_t K) {
  return reciprocal_of(uint32_t((uint64_t(S) * (K & 0xFFFFu)) >> 16));
}
// The code of exponential e: ((e r) >> (47 - lz - w)) >> 16, logical shifts.
inline uint16_t code16(uint32_t e, Reciprocal rc, int32_t w) {
  return uint16_t(shift_logical32(e * rc.r, 47 - rc.lz - w) >> 16);
}

#define KDU_AVX2_FN __attribute__((target("avx2")))

// The AVX2 form of the 8-bit kernel: the same table, sums, reciprocals and
// shifts. Depths up to 65536.
KDU_AVX2_FN void b_approx_avx2(uint8_t* const* out_cursor, uint8_t* const* in_cursor, uint32_t mult, uint32_t shift,
                               uint32_t K, int32_t depth, int32_t j, void* scratch) {
  const uint32_t chunks = (uint32_t(depth) + 31) / 32;
  const uint32_t last = uint32_t(depth) - 32 * (chunks - 1);
  const uint32_t base = 128u * uint32_t(j & 15);
  uint16_t* ex = static_cast<uint16_t*>(scratch);
  int32_t const* e32 = exp_table8(mult, shift).e32;
  alignas(32) uint8_t lane_ids[32];
  for (int k = 0; k < 32; ++k) lane_ids[k] = uint8_t(k);
  const __m256i ids = _mm256_load_si256(reinterpret_cast<const __m256i*>(lane_ids));
  // Lanes of the last chunk inside the depth: id < last.
  const __m256i last_mask = _mm256_cmpgt_epi8(_mm256_set1_epi8(char(last)), ids);
  for (uint32_t px = 0; px < 4; ++px) {
    const uint32_t off = base + 32 * px;
    __m256i r = _mm256_setzero_si256();
    for (uint32_t c = 0; c < chunks; ++c) {
      __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in_cursor[c] + off));
      if (c + 1 == chunks) x = _mm256_and_si256(x, last_mask);
      r = _mm256_max_epu8(r, x);
    }
    const __m128i h = _mm_max_epu8(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
    alignas(16) uint8_t hb[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(hb), h);
    uint32_t ref = hb[0];
    for (int k = 1; k < 16; ++k) ref = hb[k] > ref ? hb[k] : ref;
    const __m256i refv = _mm256_set1_epi32(int32_t(ref));
    __m256i sum = _mm256_setzero_si256();
    for (uint32_t c = 0; c < chunks; ++c) {
      const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in_cursor[c] + off));
      const __m128i lo = _mm256_castsi256_si128(raw), hi = _mm256_extracti128_si256(raw, 1);
      __m256i e[4];
      const __m128i parts[4] = {lo, _mm_srli_si128(lo, 8), hi, _mm_srli_si128(hi, 8)};
      for (int q = 0; q < 4; ++q) {
        const __m256i d = _mm256_abs_epi32(_mm256_sub_epi32(_mm256_cvtepu8_epi32(parts[q]), refv));
        e[q] = _mm256_i32gather_epi32(e32, d, 4);
        if (c + 1 == chunks) {
          const __m256i in_depth = _mm256_cmpgt_epi32(_mm256_set1_epi32(int32_t(last)),
                                                      _mm256_add_epi32(_mm256_set1_epi32(8 * q),
                                                                       _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
          e[q] = _mm256_and_si256(e[q], in_depth);
        }
        sum = _mm256_add_epi32(sum, e[q]);
      }
      const __m256i h0 = _mm256_permute4x64_epi64(_mm256_packus_epi32(e[0], e[1]), 0xD8);
      const __m256i h1 = _mm256_permute4x64_epi64(_mm256_packus_epi32(e[2], e[3]), 0xD8);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(ex + 128 * c + 32 * px), h0);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(ex + 128 * c + 32 * px + 16), h1);
    }
    alignas(32) uint32_t sl[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(sl), sum);
    uint32_t S = 0;
    for (int k = 0; k < 8; ++k) S += sl[k];
    const Reciprocal rc = reciprocal8(S, K);
    const __m256i rv = _mm256_set1_epi32(int32_t(rc.r));
    const int32_t sh = 22 - rc.lz;
    const __m128i count = _mm_cvtsi32_si128(sh >= 0 ? sh : -sh);
    const __m256i one = _mm256_set1_epi32(1), zero = _mm256_setzero_si256(), top = _mm256_set1_epi32(255);
    for (uint32_t c = 0; c < chunks; ++c) {
      __m256i codes[4];
      for (int q = 0; q < 4; ++q) {
        const __m256i e = _mm256_cvtepu16_epi32(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(ex + 128 * c + 32 * px + 8 * q)));
        __m256i v = _mm256_srli_epi32(_mm256_mullo_epi32(e, rv), 16);
        v = sh >= 0 ? _mm256_sra_epi32(v, count) : _mm256_sll_epi32(v, count);
        v = _mm256_srai_epi32(_mm256_add_epi32(v, one), 1);
        codes[q] = _mm256_min_epi32(_mm256_max_epi32(v, zero), top);
      }
      const __m256i w0 = _mm256_packus_epi32(codes[0], codes[1]);
      const __m256i w1 = _mm256_packus_epi32(codes[2], codes[3]);
      __m256i b = _mm256_permute4x64_epi64(_mm256_packus_epi16(w0, w1), 0xD8);
      b = _mm256_shuffle_epi32(b, 0xD8);
      if (c + 1 == chunks) b = _mm256_and_si256(b, last_mask);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out_cursor[c] + off), b);
    }
  }
}

#define KDU_AVX512_FN __attribute__((target("avx512f,avx2")))

// exp_of for eight differences in 64-bit lanes: the same products, shifts
// and segment polynomial, so the results equal the element form's.
KDU_AVX512_FN inline __m512i exp_of_8(__m512i d, __m512i mult, uint32_t shift) {
  const __m512i u = _mm512_mul_epu32(d, mult);  // d < 2^16, mult < 2^32
  const __m512i n = _mm512_srl_epi64(u, _mm_cvtsi32_si128(int(shift)));  // counts of 64 and more give 0
  const __m512i frac = _mm512_and_si512(shift >= 16 ? _mm512_srl_epi64(u, _mm_cvtsi32_si128(int(shift - 16)))
                                                    : _mm512_sll_epi64(u, _mm_cvtsi32_si128(int(16 - shift))),
                                        _mm512_set1_epi64(0xFFFF));
  const __m512i v = _mm512_sub_epi64(_mm512_set1_epi64(0xFFFF), frac);
  const __m512i seg = _mm512_srli_epi64(v, 14);
  const __m512i c2 = _mm512_permutexvar_epi64(seg, _mm512_setr_epi64(kC2[0], kC2[1], kC2[2], kC2[3], 0, 0, 0, 0));
  const __m512i c1 = _mm512_permutexvar_epi64(seg, _mm512_setr_epi64(kC1[0], kC1[1], kC1[2], kC1[3], 0, 0, 0, 0));
  const __m512i c0 = _mm512_permutexvar_epi64(seg, _mm512_setr_epi64(kC0[0], kC0[1], kC0[2], kC0[3], 0, 0, 0, 0));
  const __m512i x1 = _mm512_srli_epi64(_mm512_add_epi64(_mm512_mul_epu32(c2, v), _mm512_slli_epi64(c1, 15)), 16);
  __m512i e0 = _mm512_srli_epi64(_mm512_add_epi64(_mm512_mul_epu32(x1, v), _mm512_slli_epi64(c0, 15)), 16);
  e0 = _mm512_min_epu64(e0, _mm512_set1_epi64(32767));
  return _mm512_srlv_epi64(e0, _mm512_min_epu64(n, _mm512_set1_epi64(15)));
}

// The 16-bit kernel a pixel pair at a time: the two pixels of a pair share
// each 32-bit word (channel k of the even pixel in the low half), so the
// pair's codes are written as whole words.
KDU_AVX512_FN void row_u16_avx512(uint16_t* const* out_cursor, uint16_t* const* in_cursor, uint32_t mult,
                                  uint32_t shift, uint32_t K, int32_t w, int32_t depth, int32_t j, void* scratch) {
  const __m512i m = _mm512_set1_epi64(int64_t(mult));
  const uint32_t chunks = (uint32_t(depth) + 31) / 32;
  const uint32_t last = uint32_t(depth) - 32 * (chunks - 1);
  const uint32_t row = uint32_t(j / 2) & 7;
  uint16_t* ex = static_cast<uint16_t*>(scratch);
  const __m512i ids = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i lo16 = _mm512_set1_epi32(0xFFFF);
  // Lanes (channels 16 half .. + 15 of chunk c) inside the depth.
  auto live = [&](uint32_t c, uint32_t half) KDU_AVX512_FN -> __mmask16 {
    if (c + 1 < chunks) return 0xFFFF;
    return _mm512_cmplt_epi32_mask(_mm512_add_epi32(ids, _mm512_set1_epi32(int32_t(16 * half))),
                                   _mm512_set1_epi32(int32_t(last)));
  };
  for (uint32_t pair = 0; pair < 2; ++pair) {
    const uint32_t base = 128u * row + 64u * pair;  // halfwords
    auto pixel_codes = [&](uint32_t c, uint32_t half, uint32_t odd) KDU_AVX512_FN {
      const __m512i x = _mm512_loadu_si512(in_cursor[c] + base + 32 * half);
      return odd ? _mm512_srli_epi32(x, 16) : _mm512_and_si512(x, lo16);
    };
    Reciprocal rc[2];
    for (uint32_t odd = 0; odd < 2; ++odd) {
      const uint32_t px = 2 * pair + odd;
      __m512i r = _mm512_setzero_si512();
      for (uint32_t c = 0; c < chunks; ++c)
        for (uint32_t half = 0; half < 2; ++half)
          r = _mm512_mask_max_epu32(r, live(c, half), r, pixel_codes(c, half, odd));
      const __m512i refv = _mm512_set1_epi32(int32_t(_mm512_reduce_max_epu32(r)));
      __m512i sum = _mm512_setzero_si512();
      for (uint32_t c = 0; c < chunks; ++c) {
        const uint32_t lanes = c + 1 < chunks ? 32 : last;
        for (uint32_t half = 0; half < 2; ++half) {
          const __mmask16 lv = live(c, half);
          const __m512i d = _mm512_maskz_sub_epi32(lv, refv, pixel_codes(c, half, odd));
          // Lanes outside the depth take no part.
          const __m512i e_lo = _mm512_maskz_mov_epi64(
              __mmask8(lv & 0xFF), exp_of_8(_mm512_cvtepu32_epi64(_mm512_castsi512_si256(d)), m, shift));
          const __m512i e_hi = _mm512_maskz_mov_epi64(
              __mmask8(lv >> 8), exp_of_8(_mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(d, 1)), m, shift));
          sum = _mm512_add_epi64(sum, _mm512_add_epi64(e_lo, e_hi));
          alignas(16) uint16_t e16[16];
          _mm_store_si128(reinterpret_cast<__m128i*>(e16), _mm512_cvtepi64_epi16(e_lo));
          _mm_store_si128(reinterpret_cast<__m128i*>(e16 + 8), _mm512_cvtepi64_epi16(e_hi));
          for (uint32_t k = 0; k < 16 && 16 * half + k < lanes; ++k) ex[128 * c + 32 * px + 16 * half + k] = e16[k];
        }
      }
      rc[odd] = reciprocal16(uint32_t(_mm512_reduce_add_epi64(sum)), K);
    }
    for (uint32_t c = 0; c < chunks; ++c) {
      const uint32_t lanes = c + 1 < chunks ? 32 : last;
      for (uint32_t half = 0; half < 2; ++half) {
        __m512i codes[2];
        for (uint32_t odd = 0; odd < 2; ++odd) {
          const uint32_t px = 2 * pair + odd;
          alignas(32) uint16_t e16[16] = {};
          for (uint32_t k = 0; k < 16 && 16 * half + k < lanes; ++k) e16[k] = ex[128 * c + 32 * px + 16 * half + k];
          const __m512i e = _mm512_cvtepu16_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(e16)));
          __m512i v = _mm512_mullo_epi32(e, _mm512_set1_epi32(int32_t(rc[odd].r)));
          const int32_t sh = 47 - rc[odd].lz - w;
          const __m128i count = _mm_cvtsi32_si128(sh >= 0 ? sh : -sh);
          v = sh >= 0 ? _mm512_srl_epi32(v, count) : _mm512_sll_epi32(v, count);  // counts of 32 and more give 0
          codes[odd] = _mm512_maskz_srli_epi32(live(c, half), v, 16);
        }
        _mm512_storeu_si512(out_cursor[c] + base + 32 * half, _mm512_or_si512(codes[0], _mm512_slli_epi32(codes[1], 16)));
      }
    }
  }
}

bool use_avx512() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

bool use_avx2() { return kdu::movement::cpu_has_avx2(); }

}  // namespace

extern "C" void softmax_b_approx_crouton(uint8_t* const* out_cursor, uint8_t* const* in_cursor, uint32_t mult,
                                         uint32_t shift, uint32_t K, int32_t depth, int32_t j, void* scratch) {
  if (depth > 0 && depth <= 65536 && use_avx2()) {
    b_approx_avx2(out_cursor, in_cursor, mult, shift, K, depth, j, scratch);
  } else {
    kdu::kernels::softmax_b_approx_crouton_plain(out_cursor, in_cursor, mult, shift, K, depth, j, scratch);
  }
}

void kdu::kernels::softmax_b_approx_crouton_plain(uint8_t* const* out_cursor, uint8_t* const* in_cursor,
                                                  uint32_t mult, uint32_t shift, uint32_t K, int32_t depth, int32_t j,
                                                  void* scratch) {
  if (depth <= 0) return;
  const uint32_t chunks = (uint32_t(depth) + 31) / 32;
  const uint32_t base = 128u * uint32_t(j & 15);
  uint16_t* ex = static_cast<uint16_t*>(scratch);
  uint16_t const* etab = exp_table8(mult, shift).e;
  for (uint32_t px = 0; px < 4; ++px) {
    const uint32_t off = base + 32 * px;
    uint32_t ref = 0;
    for (uint32_t c = 0; c < chunks; ++c) {
      const uint8_t* p = in_cursor[c] + off;
      const uint32_t lanes = c + 1 < chunks ? 32 : uint32_t(depth) - 32 * c;
      for (uint32_t k = 0; k < lanes; ++k) ref = p[k] > ref ? p[k] : ref;
    }
    uint32_t S = 0;
    for (uint32_t c = 0; c < chunks; ++c) {
      const uint8_t* p = in_cursor[c] + off;
      const uint32_t lanes = c + 1 < chunks ? 32 : uint32_t(depth) - 32 * c;
      for (uint32_t k = 0; k < lanes; ++k) {
        const uint32_t e = etab[ref - p[k]];
        ex[128 * c + 32 * px + k] = uint16_t(e);
        S += e;
      }
    }
    const Reciprocal rc = reciprocal8(S, K);
    for (uint32_t c = 0; c < chunks; ++c) {
      uint8_t* o = out_cursor[c] + off;
      const uint32_t lanes = c + 1 < chunks ? 32 : uint32_t(depth) - 32 * c;
      for (uint32_t k = 0; k < 32; ++k) o[k] = k < lanes ? code8(ex[128 * c + 32 * px + k], rc) : 0;
    }
  }
}

extern "C" void softmax_crouton_row_u16(uint16_t* const* out_cursor, uint16_t* const* in_cursor, uint32_t mult,
                                        uint32_t shift, uint32_t K, int32_t w, int32_t depth, int32_t j,
                                        void* scratch) {
  if (depth > 0 && use_avx512()) {
    row_u16_avx512(out_cursor, in_cursor, mult, shift, K, w, depth, j, scratch);
  } else {
    kdu::kernels::softmax_crouton_row_u16_plain(out_cursor, in_cursor, mult, shift, K, w, depth, j, scratch);
  }
}

void kdu::kernels::softmax_crouton_row_u16_plain(uint16_t* const* out_cursor, uint16_t* const* in_cursor,
                                                 uint32_t mult, uint32_t shift, uint32_t K, int32_t w, int32_t depth,
                                                 int32_t j, void* scratch) {
  if (depth <= 0) return;
  const uint32_t chunks = (uint32_t(depth) + 31) / 32;
  const uint32_t row = uint32_t(j / 2) & 7;
  uint16_t* ex = static_cast<uint16_t*>(scratch);
  // Element (column c, channel k) of a row: halfword 64 (c / 2) + 2 k + (c % 2).
  for (uint32_t px = 0; px < 4; ++px) {
    auto at = [&](uint32_t k) { return 128u * row + 64u * (px >> 1) + 2u * k + (px & 1u); };
    uint32_t ref = 0;
    for (uint32_t c = 0; c < chunks; ++c) {
      const uint16_t* p = in_cursor[c];
      const uint32_t lanes = c + 1 < chunks ? 32 : uint32_t(depth) - 32 * c;
      for (uint32_t k = 0; k < lanes; ++k) ref = p[at(k)] > ref ? p[at(k)] : ref;
    }
    uint32_t S = 0;
    for (uint32_t c = 0; c < chunks; ++c) {
      const uint16_t* p = in_cursor[c];
      const uint32_t lanes = c + 1 < chunks ? 32 : uint32_t(depth) - 32 * c;
      for (uint32_t k = 0; k < lanes; ++k) {
        const uint32_t e = exp_of(ref - p[at(k)], mult, shift);
        ex[128 * c + 32 * px + k] = uint16_t(e);
        S += e;
      }
    }
    const Reciprocal rc = reciprocal16(S, K);
    for (uint32_t c = 0; c < chunks; ++c) {
      uint16_t* o = out_cursor[c];
      const uint32_t lanes = c + 1 < chunks ? 32 : uint32_t(depth) - 32 * c;
      for (uint32_t k = 0; k < 32; ++k) o[at(k)] = k < lanes ? code16(ex[128 * c + 32 * px + k], rc, w) : 0;
    }
  }
}
