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
//        giving 0.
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
using rows::fetch_rows;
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

namespace {

// The codes of the window sums of 32 channels over n cells: sum / n, then
// clamp(round-to-nearest-even(fma(v, recip, z_out)), 0, 255). The minimum
// with 255 takes the quotient's lane second, so a NaN stays NaN and converts
// to INT32_MIN, which narrow saturates to 0, as does any value below 0.
// Nearest: the rounding mode is to nearest even, and the conversion rounds.
template <bool Nearest>
KDU_AVX2_FMA inline __m256i average_codes(FloatConsts const& k, __m256 s0, __m256 s1, __m256 s2, __m256 s3,
                                          __m256 n) {
  auto one = [&](__m256 sum) KDU_AVX2_FMA {
    const __m256 f = _mm256_min_ps(k.hi, _mm256_fmadd_ps(_mm256_div_ps(sum, n), k.recip, k.zout));
    if constexpr (Nearest) return _mm256_cvtps_epi32(f);
    return _mm256_cvttps_epi32(_mm256_round_ps(f, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  };
  return narrow(one(s0), one(s1), one(s2), one(s3));
}

// The outputs [x0, x1) of one output row whose windows lie wholly inside the
// input's columns: nr window rows (rows[i] the values of row i, from the
// first column the walk keeps) of KW columns each (KW = 0: kw), the window
// of x0 starting at value column first and each next one sw columns on.
// Each lane adds its cells rows then columns; the sum starts at the first
// cell rather than at 0 + the first cell, which differs only in the sign of
// a zero sum and gives the same code.
template <uint32_t KW, bool Nearest>
KDU_AVX2_FMA void full_windows(FloatConsts const& k, const float* const* rows, uint32_t nr, uint32_t kw_,
                               uint32_t sw, uint32_t first, RowRecords const& orow, uint32_t x0, uint32_t x1,
                               uint32_t nch) {
  const uint32_t kw = KW != 0 ? KW : kw_;
  const __m256 n = _mm256_set1_ps(float(int64_t(uint64_t(nr) * kw)));
  size_t off = size_t(4) * first;
  const size_t step = size_t(4) * sw;
  for (uint32_t x = x0; x < x1;) {
    const uint32_t run = std::min(x1 - x, orow.run(x));
    uint8_t* dst = orow.at(x);
    for (uint32_t j = 0; j < run; ++j, dst += 32, off += step) {
      const __m256* v = reinterpret_cast<const __m256*>(rows[0]) + off;
      __m256 s0 = v[0], s1 = v[1], s2 = v[2], s3 = v[3];
      for (uint32_t c = 1; c < kw; ++c) {
        s0 = _mm256_add_ps(s0, v[4 * c]);
        s1 = _mm256_add_ps(s1, v[4 * c + 1]);
        s2 = _mm256_add_ps(s2, v[4 * c + 2]);
        s3 = _mm256_add_ps(s3, v[4 * c + 3]);
      }
      for (uint32_t i = 1; i < nr; ++i) {
        v = reinterpret_cast<const __m256*>(rows[i]) + off;
        for (uint32_t c = 0; c < kw; ++c) {
          s0 = _mm256_add_ps(s0, v[4 * c]);
          s1 = _mm256_add_ps(s1, v[4 * c + 1]);
          s2 = _mm256_add_ps(s2, v[4 * c + 2]);
          s3 = _mm256_add_ps(s3, v[4 * c + 3]);
        }
      }
      store_record(dst, average_codes<Nearest>(k, s0, s1, s2, s3, n), nch);
    }
    x += run;
  }
}

// The outputs x of [0, OW) whose windows lie wholly inside the W input
// columns: [x0, x1), empty where there are none.
void full_columns(FloatAvgWindows const& win, uint32_t W, uint32_t OW, uint32_t& x0, uint32_t& x1) {
  x0 = x1 = 0;
  if (win.sw == 0 || win.kw == 0 || int64_t(W) - int64_t(win.kw) - win.col0 < 0) return;
  const int64_t lo = win.col0 >= 0 ? 0 : (-win.col0 + win.sw - 1) / win.sw;
  const int64_t hi = (int64_t(W) - int64_t(win.kw) - win.col0) / win.sw + 1;
  x0 = uint32_t(std::min<int64_t>(lo, OW));
  x1 = uint32_t(std::max<int64_t>(std::min<int64_t>(hi, OW), x0));
}

template <bool Nearest>
KDU_AVX2_FMA void average_walk(CroutonView const& out, uint32_t out_start, CroutonView const& in, uint32_t in_start,
                               FloatAvgWindows const& win, FloatRequant const& q) {
  const FloatConsts k = float_consts(q);
  const uint32_t H = in.height, W = in.width, OW = out.width;
  // A window covers at most min(kh, H) consecutive input rows: as many slots.
  const uint32_t slots = std::max<uint32_t>(1, std::min(win.kh, H));
  // The walk goes through bands of output columns, each band's values (four
  // vectors per input column and row slot) about 16 KiB, so that they stay
  // in the level-1 cache; the columns bands share are converted once per
  // band.
  const uint64_t fit = 16384 / (128 * uint64_t(slots));
  const uint64_t spread = win.sw == 0 ? UINT64_MAX : fit > win.kw ? (fit - win.kw) / win.sw + 1 : 1;
  const uint32_t band = uint32_t(std::min<uint64_t>(std::max<uint64_t>(spread, 8), std::max<uint32_t>(OW, 1)));
  // The input columns [c_lo, c_hi) the windows of outputs [bx0, bx1) read.
  auto band_columns = [&](uint32_t bx0, uint32_t bx1, uint32_t& c_lo, uint32_t& c_hi) {
    clip(int64_t(bx0) * win.sw + win.col0, win.kw, W, c_lo, c_hi);
    uint32_t a, b;
    clip(int64_t(bx1 - 1) * win.sw + win.col0, win.kw, W, a, b);
    c_hi = std::max(c_hi, b);
    c_lo = std::min(c_lo, a);
  };
  uint32_t max_cols = 0;
  for (uint32_t bx0 = 0; bx0 < OW; bx0 += band) {
    uint32_t a, b;
    band_columns(bx0, std::min(OW, bx0 + band), a, b);
    max_cols = std::max(max_cols, b - a);
  }
  // Outputs [x0, x1) have windows of kw columns inside the input.
  uint32_t x0, x1;
  full_columns(win, W, OW, x0, x1);
  VectorBuffer buffer;
  std::vector<uint32_t> tags(slots);              // the input row a slot of rows holds
  std::vector<const float*> window_rows(slots);  // __m256 vectors
  __m256* values = reinterpret_cast<__m256*>(buffer.data(size_t(4) * max_cols * slots));
  for (uint32_t s = 0; s < slices_of(out.depth); ++s) {
    const CroutonView o = slice_view(out, s), iv = slice_view(in, s);
    const uint32_t nch = std::min<uint32_t>(32, out.depth - 32 * s);
    for (uint32_t bx0 = 0; bx0 < OW; bx0 += band) {
      const uint32_t bx1 = std::min(OW, bx0 + band);
      uint32_t c_lo, c_hi;
      band_columns(bx0, bx1, c_lo, c_hi);
      const uint32_t ncols = c_hi - c_lo;
      // The band's outputs with whole windows: [f0, f1).
      const uint32_t f0 = std::clamp(x0, bx0, bx1), f1 = std::clamp(x1, f0, bx1);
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
        // The rows the next output row adds are fetched ahead, and its
        // records for writing.
        uint32_t na, nb;
        clip(int64_t(y + 1) * win.sh + win.row0, win.kh, H, na, nb);
        fetch_rows(iv, in_start, std::max(na, rb), nb, ncols, c_lo);
        const RowRecords orow = row_records(o, out_start, y);
        if (y + 1 < out.height) {
          const RowRecords next = row_records(o, out_start, y + 1);
          for (uint32_t x = bx0; x < bx1;) {
            const uint32_t run = std::min(bx1 - x, next.run(x));
            const uint8_t* p = next.at(x);
            for (uint32_t b = 0; b < 32 * run; b += 64) __builtin_prefetch(p + b, 1);
            x += run;
          }
        }
        // Windows cut by the input's columns, and every window of a row
        // without input rows, cell by cell from a zero sum.
        uint64_t count = UINT64_MAX;
        __m256 n = _mm256_setzero_ps();
        auto cut_window = [&](uint32_t x) KDU_AVX2_FMA {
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
          store_record(orow.at(x), average_codes<Nearest>(k, sum[0], sum[1], sum[2], sum[3], n), nch);
        };
        const uint32_t w0 = ra < rb ? f0 : bx1, w1 = ra < rb ? f1 : bx1;
        for (uint32_t x = bx0; x < w0; ++x) cut_window(x);
        if (w0 < w1) {
          // The value column of the window of output w0.
          const uint32_t first = uint32_t(int64_t(w0) * win.sw + win.col0 - int64_t(c_lo));
          const float* const* rows = window_rows.data();
          const uint32_t nr = rb - ra;
          switch (win.kw) {
            case 1: full_windows<1, Nearest>(k, rows, nr, 1, win.sw, first, orow, w0, w1, nch); break;
            case 2: full_windows<2, Nearest>(k, rows, nr, 2, win.sw, first, orow, w0, w1, nch); break;
            case 3: full_windows<3, Nearest>(k, rows, nr, 3, win.sw, first, orow, w0, w1, nch); break;
            case 4: full_windows<4, Nearest>(k, rows, nr, 4, win.sw, first, orow, w0, w1, nch); break;
            case 5: full_windows<5, Nearest>(k, rows, nr, 5, win.sw, first, orow, w0, w1, nch); break;
            default: full_windows<0, Nearest>(k, rows, nr, win.kw, win.sw, first, orow, w0, w1, nch); break;
          }
        }
        for (uint32_t x = std::max(w0, w1); x < bx1; ++x) cut_window(x);
      }
    }
  }
}

}  // namespace

KDU_AVX2_FMA void avg_pool_float_b_avx2(CroutonView const& out, uint32_t out_start, CroutonView const& in,
                                        uint32_t in_start, FloatAvgWindows const& win, FloatRequant const& q) {
  // The rounding-control field of MXCSR: 0 is to nearest even.
  if ((_mm_getcsr() & 0x6000u) == 0) {
    average_walk<true>(out, out_start, in, in_start, win, q);
  } else {
    average_walk<false>(out, out_start, in, in_start, win, q);
  }
}

}  // namespace kdu::poolk
