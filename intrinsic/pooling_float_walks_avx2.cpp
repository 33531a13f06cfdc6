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
#include <cstdint>
#include <limits>
#include <vector>

#include "asm/cpu_features.h"
#include "intrinsic/pooling_kernels_internal.h"
#include "intrinsic/pooling_records_avx2.h"

#define KDU_AVX2_FMA __attribute__((target("avx2,fma")))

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
  __m256 s_in, recip, zout, zero, hi, lowest;
};

KDU_AVX2_FMA FloatConsts float_consts(FloatRequant const& q) {
  FloatConsts k;
  k.zin = _mm256_set1_epi32(q.z_in);
  k.s_in = _mm256_set1_ps(q.s_in);
  k.recip = _mm256_set1_ps(q.recip);
  k.zout = _mm256_set1_ps(q.z_out);
  k.zero = _mm256_setzero_ps();
  k.hi = _mm256_set1_ps(255.0f);
  k.lowest = _mm256_set1_ps(-std::numeric_limits<float>::max());
  return k;
}

// s_in (x - z_in) of the eight codes in the low bytes of b.
KDU_AVX2_FMA inline __m256 values8(FloatConsts const& k, __m128i b) {
  return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_cvtepu8_epi32(b), k.zin)), k.s_in);
}

// The codes of eight values, as 32-bit lanes.
KDU_AVX2_FMA inline __m256i codes8(FloatConsts const& k, __m256 v) {
  __m256 f = _mm256_fmadd_ps(v, k.recip, k.zout);
  f = _mm256_min_ps(_mm256_max_ps(f, k.zero), k.hi);
  return _mm256_cvttps_epi32(_mm256_round_ps(f, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

// 32 bytes from four vectors of eight 32-bit codes (channels 0-7, ..., 24-31).
KDU_AVX2_FMA inline __m256i pack_codes(__m256i a, __m256i b, __m256i c, __m256i d) {
  const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
  return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

KDU_AVX2_FMA inline __m256i max_codes(FloatConsts const& k, __m256i mx) {
  const __m128i lo = _mm256_castsi256_si128(mx), hi = _mm256_extracti128_si256(mx, 1);
  auto one = [&](__m128i b) KDU_AVX2_FMA { return codes8(k, _mm256_max_ps(values8(k, b), k.lowest)); };
  return pack_codes(one(lo), one(_mm_srli_si128(lo, 8)), one(hi), one(_mm_srli_si128(hi, 8)));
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

KDU_AVX2_FMA void max_pool_float_b_avx2(CroutonView const& out, uint32_t out_start, CroutonView const& in,
                                        uint32_t in_start, uint32_t kh, uint32_t kw, uint32_t sh, uint32_t sw,
                                        FloatRequant const& q, bool copy, uint8_t empty_code) {
  const FloatConsts k = float_consts(q);
  const uint32_t H = in.height, W = in.width, OW = out.width;
  const __m256i empty = _mm256_set1_epi8(char(empty_code));
  // Column maxima of the window rows of one output row, for every input
  // column its windows read.
  uint32_t ncols = 0;
  if (OW != 0) ncols = uint32_t(std::min<uint64_t>(W, uint64_t(OW - 1) * sw + kw));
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
      const RowRecords first = row_records(iv, in_start, ra);
      for (uint32_t c = 0; c < ncols;) {
        const uint32_t run = std::min(ncols - c, first.run(c));
        const uint8_t* p = first.at(c);
        for (uint32_t j = 0; j < run; ++j) cols[c + j] = load_record(p + 32 * j);
        for (uint32_t r = ra + 1; r < rb; ++r) {
          const uint8_t* pr = row_records(iv, in_start, r).at(c);
          for (uint32_t j = 0; j < run; ++j) cols[c + j] = _mm256_max_epu8(cols[c + j], load_record(pr + 32 * j));
        }
        c += run;
      }
      for (uint32_t x = 0; x < OW; ++x) {
        uint32_t ca, cb;
        clip(int64_t(x) * sw, kw, W, ca, cb);
        uint8_t* dst = orow.at(x);
        if (ca == cb) {
          store_record(dst, empty, nch);
          continue;
        }
        __m256i mx = cols[ca];
        for (uint32_t c = ca + 1; c < cb; ++c) mx = _mm256_max_epu8(mx, cols[c]);
        store_record(dst, copy ? mx : max_codes(k, mx), nch);
      }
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
            const __m256i v = load_record(p + 32 * j);
            const __m128i lo = _mm256_castsi256_si128(v), hi = _mm256_extracti128_si256(v, 1);
            __m256* dst = row + 4 * (c + j);
            dst[0] = values8(k, lo);
            dst[1] = values8(k, _mm_srli_si128(lo, 8));
            dst[2] = values8(k, hi);
            dst[3] = values8(k, _mm_srli_si128(hi, 8));
          }
          c += run;
        }
      }
      const RowRecords orow = row_records(o, out_start, y);
      for (uint32_t x = 0; x < OW; ++x) {
        uint32_t ca, cb;
        clip(int64_t(x) * win.sw + win.col0, win.kw, W, ca, cb);
        __m256 sum[4] = {k.zero, k.zero, k.zero, k.zero};
        for (uint32_t r = ra; r < rb; ++r) {
          const __m256* row = values + size_t(4) * ncols * (r % win.kh);
          for (uint32_t c = ca; c < cb; ++c) {
            const __m256* v = row + 4 * (c - c_lo);
            for (int g = 0; g < 4; ++g) sum[g] = _mm256_add_ps(sum[g], v[g]);
          }
        }
        const __m256 n = _mm256_set1_ps(float(int64_t(rb - ra) * int64_t(cb - ca)));
        store_record(orow.at(x),
                    pack_codes(codes8(k, _mm256_div_ps(sum[0], n)), codes8(k, _mm256_div_ps(sum[1], n)),
                               codes8(k, _mm256_div_ps(sum[2], n)), codes8(k, _mm256_div_ps(sum[3], n))),
                    nch);
      }
    }
  }
}

}  // namespace kdu::poolk
