#pragma once
// The whole-row and plane-interleave paths of the optimised batch- and
// depth-to-space on croutons. Both tensors start at a block origin (the
// chooser sends everything else to the op's element loop) and the input's
// depth starts on a 32-channel slot, so every 8-bit pixel is one 32-byte
// slot and every 16-bit column pair one 128-byte vector. With
// k = kh * bw + kw, output (b', h * bh + kh, w * bw + kw, d) takes
//   batch-to-space: input (b' + k * Bo, h, w, d),
//   depth-to-space: input (b', h, w, k * Do + d)   (Do a multiple of 32).
// Writes reach only output pixels whose source lies inside the input and
// that lie inside the output (a smaller output gets only its own pixels, a
// larger one keeps the rest).
#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kernels/data_movement.h"
#include "space_depth_common.h"

namespace kdu_sd {

// The source pixel's slot (8-bit) or column element (16-bit) of plane k.
template <typename T>
struct X2sPlanes {
  Elems<CT<T>> src, dst;
  Dims4 i, o;
  uint32_t bw;
  bool depth_mode;
  X2sPlanes(CT<T>& out, CT<T> const& in, uint32_t bw_, bool depth)
      : src(in), dst(out), i(dims4(in)), o(dims4(out)), bw(bw_), depth_mode(depth) {}
  uint8_t const* in_at(uint32_t b, uint32_t k, uint32_t h, uint32_t w, uint32_t d) const {
    return reinterpret_cast<uint8_t const*>(depth_mode ? src.at(b, h, w, k * o.d + d) : src.at(b + k * o.b, h, w, d));
  }
  uint8_t* out_at(uint32_t b, uint32_t y, uint32_t x, uint32_t d) const {
    return reinterpret_cast<uint8_t*>(dst.at(b, y, x, d));
  }
  // The output columns that have a source column.
  uint32_t out_cols() const { return uint32_t(std::min<uint64_t>(o.w, uint64_t(i.w) * bw)); }
  // f(b, d, kh, h, y) for every batch, 32-channel slot, phase kh and input
  // row h whose output row y = h * bh + kh lies inside the output.
  template <typename F>
  void each_row(uint32_t bh, F&& f) const {
    const uint32_t in_rows = uint32_t(std::min<uint64_t>(i.h, (uint64_t(o.h) + bh - 1) / bh));
    for (uint32_t b = 0; b < o.b; ++b)
      for (uint32_t d = 0; d < o.d; d += 32)
        for (uint32_t kh = 0; kh < bh; ++kh)
          for (uint32_t h = 0; h < in_rows; ++h) {
            const uint32_t y = h * bh + kh;
            if (y < o.h) f(b, d, kh, h, y);
          }
  }
};

// Block width 1: whole block rows. 8-bit: for each phase kh and output row
// block, the output rows y = kh (mod bh) of the block come from consecutive
// rows of one input block (an input block boundary maps to an output block
// boundary), one 2-D copy of up to 8 slots per width block (source pitch 256,
// destination pitch bh x 256). 16-bit: one copy per output row and width
// block. Only the live columns are copied (whole column pairs, and the single
// column of an odd end by its 32 elements).
template <typename T>
void x2s_rows(CT<T>& out, CT<T> const& in, uint32_t bh, bool depth_mode) {
  const X2sPlanes<T> p(out, in, 1, depth_mode);
  const Dims4 i = p.i, o = p.o;
  const uint32_t rows = uint32_t(std::min<uint64_t>(o.h, uint64_t(i.h) * bh));
  const uint32_t cols = std::min(i.w, o.w);
  constexpr bool eight = crouton_cols<typename CT<T>::tdef> == 8;
  for (uint32_t b = 0; b < o.b; ++b)
    for (uint32_t d = 0; d < o.d; d += 32) {
      if constexpr (eight) {
        for (uint32_t kh = 0; kh < bh; ++kh)
          for (uint32_t rb = 0; 8 * rb < rows; ++rb) {
            uint32_t y0 = 8 * rb + (kh + bh - (8 * rb) % bh) % bh;
            const uint32_t y_end = std::min(rows, 8 * rb + 8);
            if (y0 >= y_end) continue;
            const uint32_t n = (y_end - y0 + bh - 1) / bh;
            for (uint32_t wc = 0; 8 * wc < cols; ++wc) {
              const int32_t width = int32_t(32 * std::min(8u, cols - 8 * wc));
              vmemcpy_2d_asm(width, int32_t(n), p.out_at(b, y0, 8 * wc, d), int32_t(256 * bh),
                             p.in_at(b, kh, y0 / bh, 8 * wc, d), 256);
            }
          }
      } else {
        for (uint32_t y = 0; y < rows; ++y)
          for (uint32_t wc = 0; 4 * wc < cols; ++wc) {
            const uint32_t live = std::min(4u, cols - 4 * wc);
            uint8_t* dst = p.out_at(b, y, 4 * wc, d);
            uint8_t const* src = p.in_at(b, y % bh, y / bh, 4 * wc, d);
            if (live >= 2) vmemcpy_2d_asm(int32_t(128 * (live / 2)), 1, dst, 128, src, 128);
            if (live % 2) {
              // The even column of the last pair: every other halfword.
              uint16_t* dh = reinterpret_cast<uint16_t*>(dst + 128 * (live / 2));
              uint16_t const* sh = reinterpret_cast<uint16_t const*>(src + 128 * (live / 2));
              for (uint32_t c = 0; c < 32; ++c) dh[2 * c] = sh[2 * c];
            }
          }
      }
    }
}

// 8-bit block widths 2 and 4: the plane interleave. For each group of bw
// planes of one phase kh, each input row and each half row of four slots,
// the planes' slots are interleaved 32 bytes at a time: output column
// w * bw + kw takes plane kw's column w. Whole 32-byte vector moves, the
// output pointer found once per output block row.
template <typename T>
void x2s_plane_interleave_b(CT<T>& out, CT<T> const& in, uint32_t bh, uint32_t bw, bool depth_mode) {
  const X2sPlanes<T> p(out, in, bw, depth_mode);
  const uint32_t out_cols = p.out_cols();
  p.each_row(bh, [&](uint32_t b, uint32_t d, uint32_t kh, uint32_t h, uint32_t y) {
    for (uint32_t w0 = 0; w0 * bw < out_cols; w0 += 8) {
      // Input columns w0 .. w0 + 7 of the bw planes (one block row each).
      uint8_t const* plane[4];
      for (uint32_t kw = 0; kw < bw; ++kw) plane[kw] = p.in_at(b, kh * bw + kw, h, w0, d);
      for (uint32_t x0 = w0 * bw; x0 < std::min(out_cols, (w0 + 8) * bw); x0 += 8) {
        uint8_t* row = p.out_at(b, y, x0, d);
        const uint32_t n = std::min(8u, out_cols - x0);
        for (uint32_t c = 0; c < n; ++c) {
          const uint32_t x = x0 + c, w = x / bw - w0, kw = x % bw;
          __m128i const* s = reinterpret_cast<__m128i const*>(plane[kw] + 32 * w);
          __m128i* t = reinterpret_cast<__m128i*>(row + 32 * c);
          _mm_store_si128(t, _mm_load_si128(s));
          _mm_store_si128(t + 1, _mm_load_si128(s + 1));
        }
      }
    }
  });
}

// 16-bit block width 2: the two-plane interleave of column pairs. Output
// column pair (2c, 2c + 1) at input column c takes column c of plane 0 and
// plane 1: the halfwords of c's parity are taken from each plane's column
// pair vector and interleaved channel by channel.
template <typename T>
void x2s_two_plane_h(CT<T>& out, CT<T> const& in, uint32_t bh, bool depth_mode) {
  const X2sPlanes<T> p(out, in, 2, depth_mode);
  const uint32_t out_cols = p.out_cols();
  const __m128i low = _mm_set1_epi32(0xFFFF);
  p.each_row(bh, [&](uint32_t b, uint32_t d, uint32_t kh, uint32_t h, uint32_t y) {
    for (uint32_t w = 0; 2 * w < out_cols; ++w) {
      uint8_t const* s0 = p.in_at(b, kh * 2, h, w & ~1u, d);
      uint8_t const* s1 = p.in_at(b, kh * 2 + 1, h, w & ~1u, d);
      uint8_t* t = p.out_at(b, y, 2 * w, d);
      const int shift = (w & 1) ? 16 : 0;
      if (2 * w + 1 < out_cols) {
        for (int q = 0; q < 8; q += 2) {
          // Four channels of column w from each plane: 32-bit lanes
          // hold (even, odd) column halfwords; keep w's, pack.
          const __m128i a0 = _mm_and_si128(_mm_srli_epi32(_mm_load_si128(reinterpret_cast<__m128i const*>(s0) + q), shift), low);
          const __m128i a1 = _mm_and_si128(_mm_srli_epi32(_mm_load_si128(reinterpret_cast<__m128i const*>(s0) + q + 1), shift), low);
          const __m128i b0 = _mm_and_si128(_mm_srli_epi32(_mm_load_si128(reinterpret_cast<__m128i const*>(s1) + q), shift), low);
          const __m128i b1 = _mm_and_si128(_mm_srli_epi32(_mm_load_si128(reinterpret_cast<__m128i const*>(s1) + q + 1), shift), low);
          // Output lanes: plane 0's halfword low, plane 1's high.
          __m128i* o4 = reinterpret_cast<__m128i*>(t) + q;
          _mm_store_si128(o4, _mm_or_si128(a0, _mm_slli_epi32(b0, 16)));
          _mm_store_si128(o4 + 1, _mm_or_si128(a1, _mm_slli_epi32(b1, 16)));
        }
      } else {
        // The output's last column alone (the pair's odd column lies
        // outside): the even halfwords only.
        uint16_t* th = reinterpret_cast<uint16_t*>(t);
        uint16_t const* sh = reinterpret_cast<uint16_t const*>(s0);
        for (uint32_t c = 0; c < 32; ++c) th[2 * c] = sh[2 * c + (w & 1)];
      }
    }
  });
}

// 8-bit, any block width, inputs off a block origin too: each output slot
// from its source pixel's element address (32 contiguous bytes, the input's
// depth starting on a slot), the output's block row found once per 8 pixels.
template <typename T>
void x2s_slots_b(CT<T>& out, CT<T> const& in, uint32_t bh, uint32_t bw, bool depth_mode) {
  const X2sPlanes<T> p(out, in, bw, depth_mode);
  const uint32_t out_cols = p.out_cols();
  p.each_row(bh, [&](uint32_t b, uint32_t d, uint32_t kh, uint32_t h, uint32_t y) {
    for (uint32_t x0 = 0; x0 < out_cols; x0 += 8) {
      uint8_t* row = p.out_at(b, y, x0, d);
      const uint32_t n = std::min(8u, out_cols - x0);
      for (uint32_t c = 0; c < n; ++c) {
        const uint32_t x = x0 + c;
        uint8_t const* s = p.in_at(b, kh * bw + x % bw, h, x / bw, d);
        __m128i* t = reinterpret_cast<__m128i*>(row + 32 * c);
        _mm_store_si128(t, _mm_loadu_si128(reinterpret_cast<__m128i const*>(s)));
        _mm_store_si128(t + 1, _mm_loadu_si128(reinterpret_cast<__m128i const*>(s + 16)));
      }
    }
  });
}

// 16-bit, any block width of 2 or more, inputs off a block origin too: the
// column-pair path. Output column pair (x, x + 1) (x even) takes column
// x div bw of plane kh * bw + x mod bw and column (x + 1) div bw of plane
// kh * bw + (x + 1) mod bw: each source's column pair vector (found from its
// element address) gives the halfwords of its column's parity, and the two
// are interleaved channel by channel into one 128-byte output vector. A
// last column alone (the pair's odd column outside the output) is written by
// its 32 elements.
template <typename T>
void x2s_column_pairs_h(CT<T>& out, CT<T> const& in, uint32_t bh, uint32_t bw, bool depth_mode) {
  const X2sPlanes<T> p(out, in, bw, depth_mode);
  const uint32_t out_cols = p.out_cols();
  const __m128i low = _mm_set1_epi32(0xFFFF);
  // The column pair vector holding an element of channel 0 of a slot, and
  // the element's parity in it.
  auto pair_of = [](uint8_t const* e, int& shift) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(e);
    shift = (a & 2) ? 16 : 0;
    return reinterpret_cast<__m128i const*>(a & ~uintptr_t{127});
  };
  p.each_row(bh, [&](uint32_t b, uint32_t d, uint32_t kh, uint32_t h, uint32_t y) {
    for (uint32_t x = 0; x < out_cols; x += 2) {
      uint8_t* t = p.out_at(b, y, x, d);
      int s0 = 0, s1 = 0;
      __m128i const* v0 = pair_of(p.in_at(b, kh * bw + x % bw, h, x / bw, d), s0);
      if (x + 1 < out_cols) {
        __m128i const* v1 = pair_of(p.in_at(b, kh * bw + (x + 1) % bw, h, (x + 1) / bw, d), s1);
        __m128i* o8 = reinterpret_cast<__m128i*>(t);
        for (int q = 0; q < 8; ++q) {
          const __m128i a = _mm_and_si128(_mm_srli_epi32(_mm_load_si128(v0 + q), s0), low);
          const __m128i c = _mm_and_si128(_mm_srli_epi32(_mm_load_si128(v1 + q), s1), low);
          _mm_store_si128(o8 + q, _mm_or_si128(a, _mm_slli_epi32(c, 16)));
        }
      } else {
        uint16_t* th = reinterpret_cast<uint16_t*>(t);
        uint16_t const* sh = reinterpret_cast<uint16_t const*>(v0);
        for (uint32_t c = 0; c < 32; ++c) th[2 * c] = sh[2 * c + (s0 ? 1 : 0)];
      }
    }
  });
}

}  // namespace kdu_sd
