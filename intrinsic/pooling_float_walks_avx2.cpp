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
// The loops walk one output row of one 32-channel slice at a time; rows and
// columns are found through the block table once per block.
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
#include "intrinsic/pooling_records_avx2.h"

#define KDU_AVX2_FMA __attribute__((target("avx2,fma,prfchw")))

namespace kdu::poolk {

bool pooling_float_walks_available() {
  static const bool has = [] {
    __builtin_cpu_init();
    return kdu::movement::cpu_has_avx2() && __builtin_cpu_supports("fma") != 0;
  }();
  return has && pooling_fast_available();
}

namespace {

// The records of consecutive columns of one row of a slice view, counted
// from the view's start code.
struct RowRecords {
  uint8_t* const* row_table;  // the row's block row
  uint32_t stride_w, row_byte, col0;
  uint8_t* at(uint32_t col) const {
    const uint32_t c = col0 + col;
    return row_table[(c / 8) * stride_w] + row_byte + (c % 8) * 32;
  }
  // Columns from col to the end of its block.
  uint32_t run(uint32_t col) const { return 8 - (col0 + col) % 8; }
};

RowRecords row_records(CroutonView const& v, uint32_t start, uint32_t row) {
  const uint32_t r = kdu::kernels::start_row_b(start) + row;
  return RowRecords{kdu::kernels::view_table(v) + (r / 8) * v.stride_h, v.stride_w, (r % 8) * 256,
                    kdu::kernels::start_col_b(start)};
}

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

// A 32-byte aligned array of n vectors (the heap gives no 32-byte alignment
// on this ABI).
struct VectorBuffer {
  std::vector<uint8_t> store;
  __m256i* data(size_t n) {
    store.resize(32 * n + 32);
    return reinterpret_cast<__m256i*>((reinterpret_cast<uintptr_t>(store.data()) + 31) & ~uintptr_t(31));
  }
};

// Window rows [ra, rb) and columns [ca, cb) of output (y, x) clipped to n.
inline void clip(int64_t first, uint32_t window, uint32_t n, uint32_t& a, uint32_t& b) {
  const int64_t lo = std::min<int64_t>(std::max<int64_t>(first, 0), n);
  a = uint32_t(lo);
  b = uint32_t(std::max<int64_t>(std::min<int64_t>(first + window, n), lo));
}

}  // namespace

namespace {

// Column maxima of N input rows from ra (N = 0: n rows) for view columns
// [0, ncols), block column by block column.
template <uint32_t N>
KDU_AVX2_FMA void column_maxima(CroutonView const& iv, uint32_t start, uint32_t ra, uint32_t n_, uint32_t ncols,
                                __m256i* cols) {
  const uint32_t n = N != 0 ? N : n_;
  for (uint32_t c = 0; c < ncols;) {
    const RowRecords first = row_records(iv, start, ra);
    const uint32_t run = std::min(ncols - c, first.run(c));
    const uint8_t* p = first.at(c);
    if constexpr (N == 1) {
      for (uint32_t j = 0; j < run; ++j) cols[c + j] = load_record(p + 32 * j);
    } else if constexpr (N == 2 || N == 3) {
      const uint8_t* p1 = row_records(iv, start, ra + 1).at(c);
      const uint8_t* p2 = N == 3 ? row_records(iv, start, ra + 2).at(c) : p1;
      for (uint32_t j = 0; j < run; ++j) {
        __m256i m = _mm256_max_epu8(load_record(p + 32 * j), load_record(p1 + 32 * j));
        if constexpr (N == 3) m = _mm256_max_epu8(m, load_record(p2 + 32 * j));
        cols[c + j] = m;
      }
    } else {
      for (uint32_t j = 0; j < run; ++j) cols[c + j] = load_record(p + 32 * j);
      for (uint32_t r = 1; r < n; ++r) {
        const uint8_t* pr = row_records(iv, start, ra + r).at(c);
        for (uint32_t j = 0; j < run; ++j) cols[c + j] = _mm256_max_epu8(cols[c + j], load_record(pr + 32 * j));
      }
    }
    c += run;
  }
}

// Outputs [x0, x1) of one row, whose windows lie inside the input: the
// maximum of columns x sw .. x sw + kw - 1, stored through finish. Kw and Sw
// are the window width and stride when known here (0: kw and sw).
template <uint32_t Kw, uint32_t Sw, typename Finish>
KDU_AVX2_FMA inline void row_maxima(RowRecords const& orow, RowRecords const* next, uint32_t x0, uint32_t x1,
                                    uint32_t kw_, uint32_t sw_, __m256i const* cols, uint32_t nch,
                                    Finish const& finish) {
  const uint32_t kw = Kw != 0 ? Kw : kw_, sw = Sw != 0 ? Sw : sw_;
  for (uint32_t x = x0; x < x1;) {
    const uint32_t run = std::min(x1 - x, orow.run(x));
    uint8_t* dst = orow.at(x);
    if (next != nullptr) {
      const uint8_t* n = next->at(x);
      for (uint32_t b = 0; b < 32 * run; b += 64) __builtin_prefetch(n + b, 1);
    }
    for (uint32_t j = 0; j < run; ++j) {
      __m256i const* c = cols + (x + j) * sw;
      __m256i mx = c[0];
      for (uint32_t b = 1; b < kw; ++b) mx = _mm256_max_epu8(mx, c[b]);
      if (nch >= 32) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32 * j), finish(mx));
      } else {
        store_record(dst + 32 * j, finish(mx), nch);
      }
    }
    x += run;
  }
}

// What a window maximum becomes: the code itself, or its requantised code.
struct KeepCodes {
  KDU_AVX2_FMA __m256i operator()(__m256i mx) const { return mx; }
};
template <bool Finite>
struct MaxCodes {
  FloatConsts const* k;
  KDU_AVX2_FMA __m256i operator()(__m256i mx) const { return max_codes<Finite>(*k, mx); }
};

template <typename Finish>
KDU_AVX2_FMA void max_pool_rows(CroutonView const& out, uint32_t out_start, CroutonView const& in, uint32_t in_start,
                                uint32_t kh, uint32_t kw, uint32_t sh, uint32_t sw, uint8_t empty_code,
                                Finish const& finish) {
  const uint32_t H = in.height, W = in.width, OW = out.width;
  const __m256i empty = _mm256_set1_epi8(char(empty_code));
  // Column maxima of the window rows of one output row, for every input
  // column its windows read; outputs below full have windows wholly inside
  // the input's columns.
  uint32_t ncols = 0, full = 0;
  if (OW != 0) ncols = uint32_t(std::min<uint64_t>(W, uint64_t(OW - 1) * sw + kw));
  if (W >= kw) full = sw == 0 ? OW : uint32_t(std::min<uint64_t>(OW, (W - kw) / sw + 1));
  VectorBuffer buffer;
  __m256i* cols = buffer.data(ncols);
  for (uint32_t s = 0; s < slices_of(out.depth); ++s) {
    const CroutonView o = slice_view(out, s), iv = slice_view(in, s);
    const uint32_t nch = std::min<uint32_t>(32, out.depth - 32 * s);
    for (uint32_t y = 0; y < out.height; ++y) {
      uint32_t ra, rb;
      clip(int64_t(y) * sh, kh, H, ra, rb);
      const RowRecords orow = row_records(o, out_start, y);
      if (ra == rb) {
        for (uint32_t x = 0; x < OW; ++x) store_record(orow.at(x), empty, nch);
        continue;
      }
      switch (rb - ra) {
        case 1: column_maxima<1>(iv, in_start, ra, 1, ncols, cols); break;
        case 2: column_maxima<2>(iv, in_start, ra, 2, ncols, cols); break;
        case 3: column_maxima<3>(iv, in_start, ra, 3, ncols, cols); break;
        default: column_maxima<0>(iv, in_start, ra, rb - ra, ncols, cols); break;
      }
      // The next output row's records are fetched for writing.
      const RowRecords next_row = row_records(o, out_start, y + 1);
      const RowRecords* next = y + 1 < out.height ? &next_row : nullptr;
      if (kw == 2 && sw == 2) {
        row_maxima<2, 2>(orow, next, 0, full, kw, sw, cols, nch, finish);
      } else if (kw == 3 && sw == 2) {
        row_maxima<3, 2>(orow, next, 0, full, kw, sw, cols, nch, finish);
      } else {
        row_maxima<0, 0>(orow, next, 0, full, kw, sw, cols, nch, finish);
      }
      // Windows cut by the input's last column, or past it.
      for (uint32_t x = full; x < OW; ++x) {
        uint32_t ca, cb;
        clip(int64_t(x) * sw, kw, W, ca, cb);
        __m256i mx = empty;
        if (ca != cb) {
          mx = cols[ca];
          for (uint32_t c = ca + 1; c < cb; ++c) mx = _mm256_max_epu8(mx, cols[c]);
          mx = finish(mx);
        }
        store_record(orow.at(x), mx, nch);
      }
    }
  }
}

}  // namespace

KDU_AVX2_FMA bool max_codes_unchanged(FloatRequant const& q) {
  const FloatConsts k = float_consts(q);
  const __m256i step = _mm256_set1_epi8(32);
  __m256i codes = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                   23, 24, 25, 26, 27, 28, 29, 30, 31);
  __m256i differ = _mm256_setzero_si256();
  for (int i = 0; i < 8; ++i, codes = _mm256_add_epi8(codes, step))
    differ = _mm256_or_si256(differ, _mm256_xor_si256(codes, max_codes<false>(k, codes)));
  return _mm256_testz_si256(differ, differ) != 0;
}

KDU_AVX2_FMA void max_pool_float_b_avx2(CroutonView const& out, uint32_t out_start, CroutonView const& in,
                                        uint32_t in_start, uint32_t kh, uint32_t kw, uint32_t sh, uint32_t sw,
                                        FloatRequant const& q, bool copy, uint8_t empty_code) {
  if (copy) {
    max_pool_rows(out, out_start, in, in_start, kh, kw, sh, sw, empty_code, KeepCodes{});
  } else {
    const FloatConsts k = float_consts(q);
    if (k.finite) {
      max_pool_rows(out, out_start, in, in_start, kh, kw, sh, sw, empty_code, MaxCodes<true>{&k});
    } else {
      max_pool_rows(out, out_start, in, in_start, kh, kw, sh, sw, empty_code, MaxCodes<false>{&k});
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
  std::vector<uint32_t> tags(win.kh, UINT32_MAX);  // the input row a slot of rows holds
  __m256* values = reinterpret_cast<__m256*>(buffer.data(size_t(4) * ncols * win.kh));
  for (uint32_t s = 0; s < slices_of(out.depth); ++s) {
    const CroutonView o = slice_view(out, s), iv = slice_view(in, s);
    const uint32_t nch = std::min<uint32_t>(32, out.depth - 32 * s);
    std::fill(tags.begin(), tags.end(), UINT32_MAX);
    for (uint32_t y = 0; y < out.height; ++y) {
      uint32_t ra, rb;
      clip(int64_t(y) * win.sh + win.row0, win.kh, H, ra, rb);
      // Each window row's values, kept in slot row % kh while the rows of
      // later output rows still read it.
      for (uint32_t r = ra; r < rb; ++r) {
        const uint32_t slot = r % win.kh;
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
      const RowRecords orow = row_records(o, out_start, y);
      for (uint32_t x = 0; x < OW; ++x) {
        uint32_t ca, cb;
        clip(int64_t(x) * win.sw + win.col0, win.kw, W, ca, cb);
        __m256 sum[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
        for (uint32_t r = ra; r < rb; ++r) {
          const __m256* row = values + size_t(4) * ncols * (r % win.kh);
          for (uint32_t c = ca; c < cb; ++c) {
            const __m256* v = row + 4 * (c - c_lo);
            for (int g = 0; g < 4; ++g) sum[g] = _mm256_add_ps(sum[g], v[g]);
          }
        }
        const __m256 n = _mm256_set1_ps(float(int64_t(rb - ra) * int64_t(cb - ca)));
        store_record(orow.at(x),
                    narrow(codes8<false>(k, _mm256_div_ps(sum[0], n)), codes8<false>(k, _mm256_div_ps(sum[1], n)),
                           codes8<false>(k, _mm256_div_ps(sum[2], n)), codes8<false>(k, _mm256_div_ps(sum[3], n))),
                    nch);
      }
    }
  }
}

}  // namespace kdu::poolk
