// AVX2 + FMA forms of the 8-bit crouton pooling loops that requantise in
// single precision (the max and average pooling ops' own loops over any
// start of the input and output inside their blocks). Every lane does the
// loops' float steps in their order, so the codes are theirs bit for bit:
//   max: m = max(lowest finite float, s_in (x - z_in)) of the largest code x
//        (the caller guarantees s_in positive and finite, so the largest code
//        gives the largest value);
//   average: sum = s_in (x - z_in) added cell by cell, rows then columns,
//        then sum / n;
//   code = clamp(round-to-nearest-even(fma(v, recip, z_out)), 0, 255), a NaN
//        giving 0 (the maximum with 0 is taken first, and yields 0 for NaN).
// The max walk copies codes where every code keeps its value, and
// requantises through a requantisation word in 16-bit lanes where the word
// gives every one of the 256 codes the float steps give (checked on all of
// them). The loops walk one output row of one 32-channel slice at a time;
// rows and columns are found through the block table once per block.
// GCC 12 reports the undefined registers of its own intrinsic headers.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "asm/cpu_features.h"
#include "intrinsic/pooling_kernels_internal.h"
#include "intrinsic/pooling_max_rows_avx2.h"
#include "intrinsic/pooling_records_avx2.h"
#include "intrinsic/pooling_requant16_avx2.h"

#define KDU_AVX2_FMA __attribute__((target("avx2,fma,prfchw")))

namespace kdu::poolk {

using rows::clip;
using rows::KeepCodes;
using rows::max_pool_rows;
using rows::row_records;
using rows::RowRecords;
using rows::VectorBuffer;

bool pooling_float_walks_available() {
  static const bool has = [] {
    __builtin_cpu_init();
    return kdu::movement::cpu_has_avx2() && __builtin_cpu_supports("fma") != 0;
  }();
  return has && pooling_fast_available();
}

namespace {


struct FloatConsts {
  __m256i zin;
  __m256 s_in, recip, zout, hi, lowest;
  // Every value s_in (x - z_in) and recip finite: the maximum with the
  // lowest float changes no value and no product is NaN.
  bool finite;
};

KDU_AVX2_FMA FloatConsts float_consts(FloatRequant const& q) {
  constexpr float kMax = std::numeric_limits<float>::max();
  FloatConsts k;
  k.zin = _mm256_set1_epi32(q.z_in);
  k.s_in = _mm256_set1_ps(q.s_in);
  k.recip = _mm256_set1_ps(q.recip);
  k.zout = _mm256_set1_ps(q.z_out);
  k.hi = _mm256_set1_ps(255.0f);
  k.lowest = _mm256_set1_ps(-kMax);
  const float v0 = q.s_in * float(int64_t(0) - q.z_in), v255 = q.s_in * float(int64_t(255) - q.z_in);
  k.finite = std::abs(q.recip) <= kMax && std::abs(v0) <= kMax && std::abs(v255) <= kMax;
  return k;
}

// The 32 codes of a record as four vectors of eight 32-bit lanes, in the
// order narrow restores: bytes 0-3 and 16-19, 4-7 and 20-23, 8-11 and
// 24-27, 12-15 and 28-31.
KDU_AVX2_FMA inline void widen(__m256i v, __m256i w[4]) {
  const __m256i z = _mm256_setzero_si256();
  const __m256i lo = _mm256_unpacklo_epi8(v, z), hi = _mm256_unpackhi_epi8(v, z);
  w[0] = _mm256_unpacklo_epi16(lo, z);
  w[1] = _mm256_unpackhi_epi16(lo, z);
  w[2] = _mm256_unpacklo_epi16(hi, z);
  w[3] = _mm256_unpackhi_epi16(hi, z);
}

// 32 bytes from four vectors of codes in widen's order, saturated to 0..255
// (a lane at INT32_MIN gives 0).
KDU_AVX2_FMA inline __m256i narrow(__m256i a, __m256i b, __m256i c, __m256i d) {
  return _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
}

// s_in (x - z_in) of eight codes.
KDU_AVX2_FMA inline __m256 values8(FloatConsts const& k, __m256i x) {
  return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(x, k.zin)), k.s_in);
}

// The codes of eight values, as 32-bit lanes. With Finite (finite values and
// recip) no lane is NaN, and a value at or below -2^31 converts to
// INT32_MIN, which narrow saturates to 0 as the clamp would.
template <bool Finite>
KDU_AVX2_FMA inline __m256i codes8(FloatConsts const& k, __m256 v) {
  __m256 f = _mm256_fmadd_ps(v, k.recip, k.zout);
  if constexpr (!Finite) f = _mm256_max_ps(f, _mm256_setzero_ps());  // NaN gives 0
  f = _mm256_min_ps(f, k.hi);
  return _mm256_cvttps_epi32(_mm256_round_ps(f, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

template <bool Finite>
KDU_AVX2_FMA inline __m256i max_codes(FloatConsts const& k, __m256i mx) {
  __m256i w[4];
  widen(mx, w);
  auto one = [&](__m256i x) KDU_AVX2_FMA {
    __m256 v = values8(k, x);
    if constexpr (!Finite) v = _mm256_max_ps(v, k.lowest);
    return codes8<Finite>(k, v);
  };
  return narrow(one(w[0]), one(w[1]), one(w[2]), one(w[3]));
}

template <bool Finite>
struct MaxCodes {
  FloatConsts const* k;
  KDU_AVX2_FMA __m256i operator()(__m256i mx) const { return max_codes<Finite>(*k, mx); }
};

}  // namespace

// The first code of 0..255 on which two finishing steps differ, or 256.
template <typename A, typename B>
KDU_AVX2_FMA uint32_t first_difference(A const& a, B const& b) {
  const __m256i step = _mm256_set1_epi8(32);
  __m256i codes = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                   23, 24, 25, 26, 27, 28, 29, 30, 31);
  for (uint32_t i = 0; i < 8; ++i, codes = _mm256_add_epi8(codes, step)) {
    const uint32_t equal = uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a(codes), b(codes))));
    if (equal != 0xFFFFFFFFu) return 32 * i + uint32_t(__builtin_ctz(~equal));
  }
  return 256;
}

KDU_AVX2_FMA bool max_codes_unchanged(FloatRequant const& q) {
  const FloatConsts k = float_consts(q);
  return first_difference(KeepCodes{}, MaxCodes<false>{&k}) == 256;
}

KDU_AVX2_FMA bool max_codes_by_word(FloatRequant const& q, uint32_t& zero_word, uint32_t& requant_word) {
  if (q.z_in < 0 || q.z_in > 255 || !(q.z_out >= 0.0f && q.z_out <= 255.0f)) return false;
  zero_word = kdu::kernels::make_zero_word(q.z_in, uint32_t(q.z_out));
  requant_word = kdu::kernels::make_requant_word(q.s_in * q.recip);
  if (!lanes16_word_fits(requant_word)) return false;
  const FloatConsts k = float_consts(q);
  const Requant16 r = make_requant16(zero_word, requant_word, false);
  const WordCodes word{&r, _mm256_set1_epi16(int16_t(requant_word & 0xFFFFu))};
  return first_difference(word, MaxCodes<false>{&k}) == 256;
}

KDU_AVX2_FMA void max_pool_float_b_avx2(CroutonView const& out, uint32_t out_start, CroutonView const& in,
                                        uint32_t in_start, uint32_t kh, uint32_t kw, uint32_t sh, uint32_t sw,
                                        FloatRequant const& q, bool copy, uint8_t empty_code) {
  const uint32_t n = slices_of(out.depth);
  if (copy) {
    max_pool_rows(out, out_start, in, in_start, kh, kw, sh, sw, n, empty_code, KeepCodes{});
  } else if (uint32_t zw, rw; max_codes_by_word(q, zw, rw)) {
    // The word's fixed-point steps give every code the float steps give.
    with_codes(zw, rw, false, false, [&](auto const& codes) KDU_AVX2 {
      max_pool_rows(out, out_start, in, in_start, kh, kw, sh, sw, n, empty_code, codes);
    });
  } else {
    const FloatConsts k = float_consts(q);
    if (k.finite) {
      max_pool_rows(out, out_start, in, in_start, kh, kw, sh, sw, n, empty_code, MaxCodes<true>{&k});
    } else {
      max_pool_rows(out, out_start, in, in_start, kh, kw, sh, sw, n, empty_code, MaxCodes<false>{&k});
    }
  }
}

KDU_AVX2_FMA void avg_pool_float_b_avx2(CroutonView const& out, uint32_t out_start, CroutonView const& in,
                                        uint32_t in_start, FloatAvgWindows const& win, FloatRequant const& q) {
  const FloatConsts k = float_consts(q);
  const uint32_t H = in.height, W = in.width, OW = out.width;
  // The values s_in (x - z_in) of the window rows of one output row, four
  // vectors of eight per input column, for every column its windows read.
  uint32_t c_lo = 0, c_hi = 0;
  if (OW != 0) {
    clip(win.col0, win.kw, W, c_lo, c_hi);
    uint32_t a, b;
    clip(int64_t(OW - 1) * win.sw + win.col0, win.kw, W, a, b);
    c_hi = std::max(c_hi, b);
    c_lo = std::min(c_lo, a);
  }
  const uint32_t ncols = c_hi - c_lo;
  VectorBuffer buffer;
  // A window covers at most min(kh, H) consecutive input rows: as many slots.
  const uint32_t slots = std::max<uint32_t>(1, std::min(win.kh, H));
  std::vector<uint32_t> tags(slots, UINT32_MAX);  // the input row a slot of rows holds
  std::vector<const float*> window_rows(slots);  // __m256 vectors
  __m256* values = reinterpret_cast<__m256*>(buffer.data(size_t(4) * ncols * slots));
  for (uint32_t s = 0; s < slices_of(out.depth); ++s) {
    const CroutonView o = slice_view(out, s), iv = slice_view(in, s);
    const uint32_t nch = std::min<uint32_t>(32, out.depth - 32 * s);
    std::fill(tags.begin(), tags.end(), UINT32_MAX);
    for (uint32_t y = 0; y < out.height; ++y) {
      uint32_t ra, rb;
      clip(int64_t(y) * win.sh + win.row0, win.kh, H, ra, rb);
      // Each window row's values, kept in slot row % slots while the rows
      // of later output rows still read it.
      for (uint32_t r = ra; r < rb; ++r) {
        const uint32_t slot = r % slots;
        if (tags[slot] == r) continue;
        tags[slot] = r;
        __m256* row = values + size_t(4) * ncols * slot;
        const RowRecords in_row = row_records(iv, in_start, r);
        for (uint32_t c = 0; c < ncols;) {
          const uint32_t run = std::min(ncols - c, in_row.run(c_lo + c));
          const uint8_t* p = in_row.at(c_lo + c);
          for (uint32_t j = 0; j < run; ++j) {
            __m256i w[4];
            widen(load_record(p + 32 * j), w);
            __m256* dst = row + 4 * (c + j);
            for (int g = 0; g < 4; ++g) dst[g] = values8(k, w[g]);
          }
          c += run;
        }
      }
      // The window rows' values, in order.
      for (uint32_t r = ra; r < rb; ++r)
        window_rows[r - ra] = reinterpret_cast<const float*>(values + size_t(4) * ncols * (r % slots));
      const RowRecords orow = row_records(o, out_start, y);
      uint64_t count = UINT64_MAX;
      __m256 n = _mm256_setzero_ps();
      for (uint32_t x = 0; x < OW; ++x) {
        uint32_t ca, cb;
        clip(int64_t(x) * win.sw + win.col0, win.kw, W, ca, cb);
        __m256 sum[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
        for (uint32_t i = 0; i < rb - ra; ++i) {
          const __m256* v = reinterpret_cast<const __m256*>(window_rows[i]) + 4 * (ca - c_lo);
          for (uint32_t c = ca; c < cb; ++c, v += 4)
            for (int g = 0; g < 4; ++g) sum[g] = _mm256_add_ps(sum[g], v[g]);
        }
        const uint64_t cells = uint64_t(rb - ra) * uint64_t(cb - ca);
        if (cells != count) {
          // The count's float is formed only when it changes (a 64-bit
          // conversion passes through memory on this ABI).
          count = cells;
          n = _mm256_set1_ps(float(int64_t(cells)));
        }
        store_record(orow.at(x),
                    narrow(codes8<false>(k, _mm256_div_ps(sum[0], n)), codes8<false>(k, _mm256_div_ps(sum[1], n)),
                           codes8<false>(k, _mm256_div_ps(sum[2], n)), codes8<false>(k, _mm256_div_ps(sum[3], n))),
                    nch);
      }
    }
  }
}

}  // namespace kdu::poolk
