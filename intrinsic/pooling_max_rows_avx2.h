#pragma once
// The row walk of the AVX2 max pooling forms: per output row of a 32-channel
// slice, the column maxima of its window rows (block column by block
// column), then each window's maximum over its columns, stored through a
// finishing step (codes kept or requantised). Any start of the input and of
// the output inside their blocks.
// Compiled for AVX2 with FMA and PREFETCHW so that the float finishing steps
// inline; the walk itself uses neither (the integer kernels call it on any
// AVX2 CPU; PREFETCHW runs as a no-op where it is missing).
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "intrinsic/pooling_kernels_internal.h"
#include "intrinsic/pooling_records_avx2.h"
#include "intrinsic/pooling_requant16_avx2.h"

#define KDU_POOL_ROWS inline __attribute__((target("avx2,fma,prfchw")))

namespace kdu::poolk::rows {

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

inline RowRecords row_records(CroutonView const& v, uint32_t start, uint32_t row) {
  const uint32_t r = kdu::kernels::start_row_b(start) + row;
  return RowRecords{kdu::kernels::view_table(v) + (r / 8) * v.stride_h, v.stride_w, (r % 8) * 256,
                    kdu::kernels::start_col_b(start)};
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

// Column maxima of N input rows from ra (N = 0: n rows) for view columns
// [0, ncols), block column by block column.
template <uint32_t N>
KDU_POOL_ROWS void column_maxima(CroutonView const& iv, uint32_t start, uint32_t ra, uint32_t n_, uint32_t ncols,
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

// Fetches the records of input rows [ra, rb) for view columns
// [c0, c0 + ncols).
KDU_POOL_ROWS void fetch_rows(CroutonView const& iv, uint32_t start, uint32_t ra, uint32_t rb, uint32_t ncols,
                              uint32_t c0 = 0) {
  for (uint32_t r = ra; r < rb; ++r) {
    const RowRecords row = row_records(iv, start, r);
    for (uint32_t c = c0; c < c0 + ncols;) {
      const uint32_t run = std::min(c0 + ncols - c, row.run(c));
      const char* p = reinterpret_cast<const char*>(row.at(c));
      for (uint32_t b = 0; b < 32 * run; b += 64) _mm_prefetch(p + b, _MM_HINT_T0);
      c += run;
    }
  }
}

// Outputs [x0, x1) of one row, whose windows lie inside the input: the
// maximum of columns x sw .. x sw + kw - 1, stored through finish. Kw and Sw
// are the window width and stride when known here (0: kw and sw).
template <uint32_t Kw, uint32_t Sw, typename Finish>
KDU_POOL_ROWS void row_maxima(RowRecords const& orow, RowRecords const* next, uint32_t x0, uint32_t x1,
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
using KeepCodes = SameCodes;

// Valid max pooling of the first nslices slices of one batch element over
// the output view's width, height and depth, each view read and written
// from its own start code: windows of kh x kw at (y sh, x sw), clipped at
// the input view's far edges; each window's largest codes go through finish
// (32 bytes to 32 bytes), a window with no cells stores empty_code.
template <typename Finish>
KDU_POOL_ROWS void max_pool_rows(CroutonView const& out, uint32_t out_start, CroutonView const& in, uint32_t in_start,
                                 uint32_t kh, uint32_t kw, uint32_t sh, uint32_t sw, uint32_t nslices,
                                 uint8_t empty_code, Finish const& finish) {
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
  for (uint32_t s = 0; s < nslices; ++s) {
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
      // The rows the next output row adds are fetched ahead.
      uint32_t na, nb;
      clip(int64_t(y + 1) * sh, kh, H, na, nb);
      fetch_rows(iv, in_start, std::max(na, rb), nb, ncols);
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

}  // namespace kdu::poolk::rows
