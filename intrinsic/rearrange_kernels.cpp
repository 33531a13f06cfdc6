// Space, batch and transpose rearrangement kernels over crouton views. Each
// has the plain element loop (the reference) and a vector form that moves a
// pixel's channels of one depth block at a time: 8-bit pixels as 32-byte
// slots, 16-bit pixels as the halfwords of their column parity merged into
// the destination's column pair vector.
#include "kernels/rearrange_kernels.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <cstddef>
#include <cstring>

#include "column_pair_merge.h"
#include "vector_form.h"

namespace {

using kdu::kernels::crouton_element_b;
using kdu::kernels::crouton_element_h;

struct B8 {
  using T = uint8_t;
  static T* at(const CroutonView& v, uint32_t s, uint32_t r, uint32_t c, uint32_t d) {
    return crouton_element_b(v, s, r, c, d);
  }
  // Channels 0 .. n - 1 (n <= 32) of one pixel from the slot at src.
  static void move(T* dst, T const* src, uint32_t n) {
    if (n == 32) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<__m128i const*>(src));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<__m128i const*>(src + 16));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), a);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), b);
    } else {
      std::memcpy(dst, src, n);
    }
  }
  // The same from n contiguous elements.
  static void put(T* dst, T const* run, uint32_t n) { move(dst, run, n); }
};
struct H16 {
  using T = uint16_t;
  static T* at(const CroutonView& v, uint32_t s, uint32_t r, uint32_t c, uint32_t d) {
    return crouton_element_h(v, s, r, c, d);
  }
  // Channel c of a pixel lies at halfword 2c of its element pointer; the
  // pointer's halfword parity is its column's within the column pair. A
  // whole depth block goes as eight 16-byte pieces of the two pair vectors:
  // the source column's halfwords moved to the destination column's lane
  // half and merged under a mask.
  static void move(T* dst, T const* src, uint32_t n) {
    if (n < 32) {
      for (uint32_t c = 0; c < n; ++c) dst[2 * c] = src[2 * c];
      return;
    }
    kdu::kernels::merge_column_h(dst, src);
  }
  static void put(T* dst, T const* run, uint32_t n) {
    for (uint32_t c = 0; c < n; ++c) dst[2 * c] = run[c];
  }
};

// One pixel's channels below depth, a depth block at a time.
template <typename K>
inline void move_pixel(const CroutonView& ov, uint32_t os, uint32_t oy, uint32_t ox, const CroutonView& iv,
                       uint32_t is, uint32_t iy, uint32_t ix, uint32_t depth) {
  for (uint32_t q = 0; q < depth; q += 32)
    K::move(K::at(ov, os, oy, ox, q), K::at(iv, is, iy, ix, q), depth - q < 32 ? depth - q : 32);
}

CroutonView plane(const CroutonView& v, uint32_t k, int32_t P) {
  CroutonView p = v;
  p.base = v.base + k * uint32_t(P) * 4u;
  return p;
}

template <typename K>
void space_to_batch(const CroutonView& out, const CroutonView& in, int32_t P, uint32_t start, int32_t bh,
                    int32_t bw) {
  if (bh <= 0 || bw <= 0) return;
  const bool vec = kora::use_vectors();
  for (int32_t i = 0; i < bh; ++i)
    for (int32_t j = 0; j < bw; ++j) {
      const CroutonView o = plane(out, uint32_t(i * bw + j), P);
      for (uint32_t y = 0; y < out.height; ++y) {
        const uint32_t sy = y * uint32_t(bh) + uint32_t(i);
        if (sy >= in.height) break;
        for (uint32_t x = 0; x < out.width; ++x) {
          const uint32_t sx = x * uint32_t(bw) + uint32_t(j);
          if (sx >= in.width) break;
          if (vec) {
            move_pixel<K>(o, 0, y, x, in, start, sy, sx, out.depth < in.depth ? out.depth : in.depth);
            continue;
          }
          for (uint32_t d = 0; d < out.depth && d < in.depth; ++d) *K::at(o, 0, y, x, d) = *K::at(in, start, sy, sx, d);
        }
      }
    }
}

// m (at most 8) whole 32-byte slots from their own addresses to m adjacent
// slots at dst: every load before the first store, so no load waits on a
// store to an address it only seems to share.
__attribute__((target("avx2"))) void gather_slots_avx2(uint8_t* dst, uint8_t const* const* src, uint32_t m) {
  if (m == 8) {
    // Named vectors, not an array: the compiler turns an array's loads and
    // stores into a stack copy by 16-byte halves.
    __m256i const* const* s = reinterpret_cast<__m256i const* const*>(src);
    auto* d = reinterpret_cast<__m256i*>(dst);
    const __m256i v0 = _mm256_loadu_si256(s[0]), v1 = _mm256_loadu_si256(s[1]);
    const __m256i v2 = _mm256_loadu_si256(s[2]), v3 = _mm256_loadu_si256(s[3]);
    const __m256i v4 = _mm256_loadu_si256(s[4]), v5 = _mm256_loadu_si256(s[5]);
    const __m256i v6 = _mm256_loadu_si256(s[6]), v7 = _mm256_loadu_si256(s[7]);
    _mm256_storeu_si256(d, v0), _mm256_storeu_si256(d + 1, v1), _mm256_storeu_si256(d + 2, v2);
    _mm256_storeu_si256(d + 3, v3), _mm256_storeu_si256(d + 4, v4), _mm256_storeu_si256(d + 5, v5);
    _mm256_storeu_si256(d + 6, v6), _mm256_storeu_si256(d + 7, v7);
    return;
  }
  for (uint32_t k = 0; k < m; ++k)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32 * k),
                        _mm256_loadu_si256(reinterpret_cast<__m256i const*>(src[k])));
}

// The whole output block rows of one output row and depth block from bw
// planes (bw = 2, 4 or 8), blocks X0 = 0, 8, .. below 8 * blocks, where the
// 8 / bw source slots of each plane lie side by side in one input block
// row: slot t of plane j goes to output slot t * bw + j. otab / itab: the
// row's first output and input block entries (input column block 0 of
// plane 0), col0 the input's start column. The rows two below the sources
// are fetched ahead while they lie in the same input blocks.
struct InterleaveRow {
  uint8_t* const* otab;
  uint8_t* const* itab;
  ptrdiff_t out_step, in_step, plane_step;
  uint32_t out_off, in_off, col0, blocks;
  bool ahead;
};

template <uint32_t BW>
__attribute__((target("avx2"))) void interleave_planes_avx2(InterleaveRow const& r) {
  constexpr uint32_t T = 8 / BW;
  for (uint32_t b = 0; b < r.blocks; ++b) {
    auto* d = reinterpret_cast<__m256i*>(r.otab[ptrdiff_t(b) * r.out_step] + r.out_off);
    const uint32_t c = r.col0 + b * T;
    uint8_t* const* icol = r.itab + ptrdiff_t(c / 8) * r.in_step;
    const uint32_t off = r.in_off + (c % 8) * 32;
    for (uint32_t j = 0; j < BW; ++j) {
      uint8_t const* src = icol[ptrdiff_t(j) * r.plane_step] + off;
      if (r.ahead) {
        _mm_prefetch(reinterpret_cast<char const*>(src + 512), _MM_HINT_T0);
        if (T > 2) _mm_prefetch(reinterpret_cast<char const*>(src + 512 + 64), _MM_HINT_T0);
      }
      for (uint32_t t = 0; t < T; ++t)
        _mm256_storeu_si256(d + t * BW + j, _mm256_loadu_si256(reinterpret_cast<__m256i const*>(src + 32 * t)));
    }
  }
}

// The 8-bit vector form: output pixel X of output row Y comes from plane
// i * bw + j (i = Y % bh, j = X % bw), pixel X / bw of that plane's row
// Y / bh. Each output row is written one output block row (8 adjacent
// slots) at a time: one table lookup for the output block, the sources by
// the planes' entries of the current input column block, which moves on
// every 8 input columns.
template <typename K>
void batch_to_space_runs(const CroutonView& out, const CroutonView& in, int32_t P, uint32_t start, uint32_t bh,
                         uint32_t bw) {
  using kdu::kernels::view_table;
  const uint32_t depth = out.depth < in.depth ? out.depth : in.depth;
  const uint32_t row0 = kdu::kernels::start_row_b(start), col0 = kdu::kernels::start_col_b(start);
  const bool avx2 = kora::use_avx2();
  uint8_t* const* const itab = view_table(in);
  uint8_t* const* const otab = view_table(out);
  const ptrdiff_t plane_step = view_table(plane(in, 1, P)) - itab;  // table entries between planes
  // Output columns with a source: X < out.width and X / bw < in.width.
  const uint64_t sourced = uint64_t(in.width) * bw;
  const uint32_t nX = sourced < out.width ? uint32_t(sourced) : out.width;
  // Blocks 2, 4 or 8 wide with the input's start column a multiple of
  // 8 / bw: every whole output block row takes 8 / bw adjacent slots of one
  // input block row from each plane.
  const bool whole_runs = avx2 && (bw == 2 || bw == 4 || bw == 8) && col0 % (8 / bw) == 0;
  for (uint32_t Y = 0; Y < out.height; ++Y) {
    const uint32_t i = Y % bh, y = Y / bh;
    if (y >= in.height) continue;
    const uint32_t r = row0 + y;
    uint8_t* const* const irow = itab + ptrdiff_t(i) * bw * plane_step + ptrdiff_t(r / 8) * in.stride_h;
    uint8_t* const* const orow = otab + ptrdiff_t(Y / 8) * out.stride_h;
    const uint32_t in_off = (r % 8) * 256, out_off = (Y % 8) * 256;
    const bool ahead = r % 8 < 6;
    for (uint32_t q = 0; q < depth; q += 32) {
      const uint32_t n = depth - q < 32 ? depth - q : 32;
      uint32_t X0 = 0;
      if (whole_runs && n == 32) {
        const InterleaveRow row{orow + q / 32, irow + q / 32, ptrdiff_t(out.stride_w), ptrdiff_t(in.stride_w), plane_step,
                                out_off,       in_off,       col0,         nX / 8,      ahead};
        if (bw == 2)
          interleave_planes_avx2<2>(row);
        else if (bw == 4)
          interleave_planes_avx2<4>(row);
        else
          interleave_planes_avx2<8>(row);
        X0 = nX / 8 * 8;
      }
      // The rest slot by slot, from output column X0 (j = 0 there).
      uint32_t j = 0, c = col0 + X0 / bw;
      uint8_t* const* icol = irow + ptrdiff_t(c / 8) * in.stride_w + q / 32;
      for (; X0 < nX; X0 += 8) {
        uint8_t* o = orow[ptrdiff_t(X0 / 8) * out.stride_w + q / 32] + out_off;
        const uint32_t m = nX - X0 < 8 ? nX - X0 : 8;
        uint8_t const* src[8];
        for (uint32_t k = 0; k < m; ++k) {
          src[k] = icol[ptrdiff_t(j) * plane_step] + in_off + (c % 8) * 32;
          if (ahead) _mm_prefetch(reinterpret_cast<char const*>(src[k] + 512), _MM_HINT_T0);
          if (++j == bw) {
            j = 0;
            if (++c % 8 == 0) icol += in.stride_w;
          }
        }
        if (avx2 && n == 32) {
          gather_slots_avx2(o, src, m);
        } else {
          for (uint32_t k = 0; k < m; ++k) K::move(o + 32 * k, src[k], n);
        }
      }
    }
  }
}

template <typename K>
void batch_to_space(const CroutonView& out, const CroutonView& in, int32_t P, uint32_t start, int32_t bh,
                    int32_t bw) {
  if (bh <= 0 || bw <= 0) return;
  const bool vec = kora::use_vectors();
  if constexpr (sizeof(typename K::T) == 1) {
    if (vec) return batch_to_space_runs<K>(out, in, P, start, uint32_t(bh), uint32_t(bw));
  }
  if (vec) {
    // Block positions counted along, no division per pixel.
    const uint32_t depth = out.depth < in.depth ? out.depth : in.depth;
    for (uint32_t Y = 0; Y < out.height; ++Y) {
      const uint32_t i = Y % uint32_t(bh), y = Y / uint32_t(bh);
      if (y >= in.height) continue;
      uint32_t j = 0, x = 0;
      for (uint32_t X = 0; X < out.width && x < in.width; ++X) {
        move_pixel<K>(out, 0, Y, X, plane(in, i * uint32_t(bw) + j, P), start, y, x, depth);
        if (++j == uint32_t(bw)) j = 0, ++x;
      }
    }
    return;
  }
  for (uint32_t Y = 0; Y < out.height; ++Y)
    for (uint32_t X = 0; X < out.width; ++X) {
      const uint32_t i = Y % uint32_t(bh), y = Y / uint32_t(bh), j = X % uint32_t(bw), x = X / uint32_t(bw);
      if (y >= in.height || x >= in.width) continue;
      const CroutonView p = plane(in, i * uint32_t(bw) + j, P);
      if (vec) {
        move_pixel<K>(out, 0, Y, X, p, start, y, x, out.depth < in.depth ? out.depth : in.depth);
        continue;
      }
      for (uint32_t d = 0; d < out.depth && d < in.depth; ++d) *K::at(out, 0, Y, X, d) = *K::at(p, start, y, x, d);
    }
}

template <typename K>
void s2d4x4(const typename K::T* src, const CroutonView& out) {
  const uint32_t cn = out.depth / 16;
  const uint32_t row = 4 * out.width * cn;  // elements per flat source row
  if (kora::use_vectors() && cn >= 1 && cn <= 4) {
    // The patch's four rows of 4 * cn contiguous elements side by side, then
    // the pixel's 16 * cn channels a depth block at a time.
    typename K::T run[64];
    for (uint32_t y = 0; y < out.height; ++y)
      for (uint32_t x = 0; x < out.width; ++x) {
        for (uint32_t i = 0; i < 4; ++i)
          std::memcpy(run + i * 4 * cn, src + (4 * y + i) * row + 4 * x * cn, 4 * cn * sizeof(typename K::T));
        for (uint32_t q = 0; q < 16 * cn; q += 32)
          K::put(K::at(out, 0, y, x, q), run + q, 16 * cn - q < 32 ? 16 * cn - q : 32);
      }
    return;
  }
  for (uint32_t y = 0; y < out.height; ++y)
    for (uint32_t x = 0; x < out.width; ++x)
      for (uint32_t i = 0; i < 4; ++i)
        for (uint32_t j = 0; j < 4; ++j)
          for (uint32_t c = 0; c < cn; ++c)
            *K::at(out, 0, y, x, (i * 4 + j) * cn + c) = src[(4 * y + i) * row + (4 * x + j) * cn + c];
}

template <typename K>
void transpose_hw(const CroutonView& out, const CroutonView& in) {
  if (kora::use_vectors()) {
    const uint32_t depth = in.depth < out.depth ? in.depth : out.depth;
    for (uint32_t h = 0; h < in.height && h < out.width; ++h)
      for (uint32_t w = 0; w < in.width && w < out.height; ++w) move_pixel<K>(out, 0, w, h, in, 0, h, w, depth);
    return;
  }
  for (uint32_t h = 0; h < in.height && h < out.width; ++h)
    for (uint32_t w = 0; w < in.width && w < out.height; ++w)
      for (uint32_t d = 0; d < in.depth && d < out.depth; ++d) *K::at(out, 0, w, h, d) = *K::at(in, 0, h, w, d);
}

// 8-bit width-depth vector form: per row, blocks of 8 columns x 16 channels
// (eight 16-byte pieces of the columns' slots) are transposed by three
// rounds of interleaves into 16 runs of 8 bytes, each the 8 channels
// w0 .. w0 + 7 of output pixel d. Partial blocks by single elements.
void transpose_wd_b_vec(const CroutonView& out, const CroutonView& in) {
  const uint32_t H = in.height < out.height ? in.height : out.height;
  const uint32_t W = in.width < out.depth ? in.width : out.depth;
  const uint32_t D = in.depth < out.width ? in.depth : out.width;
  for (uint32_t h = 0; h < H; ++h) {
    uint32_t w0 = 0;
    for (; w0 + 8 <= W; w0 += 8) {
      uint32_t d0 = 0;
      for (; d0 + 16 <= D; d0 += 16) {
        __m128i r[8];
        for (uint32_t i = 0; i < 8; ++i)
          r[i] = _mm_loadu_si128(reinterpret_cast<__m128i const*>(crouton_element_b(in, 0, h, w0 + i, d0)));
        const __m128i t0 = _mm_unpacklo_epi8(r[0], r[1]), t1 = _mm_unpackhi_epi8(r[0], r[1]);
        const __m128i t2 = _mm_unpacklo_epi8(r[2], r[3]), t3 = _mm_unpackhi_epi8(r[2], r[3]);
        const __m128i t4 = _mm_unpacklo_epi8(r[4], r[5]), t5 = _mm_unpackhi_epi8(r[4], r[5]);
        const __m128i t6 = _mm_unpacklo_epi8(r[6], r[7]), t7 = _mm_unpackhi_epi8(r[6], r[7]);
        const __m128i u[8] = {_mm_unpacklo_epi16(t0, t2), _mm_unpackhi_epi16(t0, t2), _mm_unpacklo_epi16(t1, t3),
                              _mm_unpackhi_epi16(t1, t3), _mm_unpacklo_epi16(t4, t6), _mm_unpackhi_epi16(t4, t6),
                              _mm_unpacklo_epi16(t5, t7), _mm_unpackhi_epi16(t5, t7)};
        for (uint32_t k = 0; k < 4; ++k) {
          // Columns 4k .. 4k + 3 of the block, two per vector.
          const __m128i v0 = _mm_unpacklo_epi32(u[k], u[k + 4]), v1 = _mm_unpackhi_epi32(u[k], u[k + 4]);
          const uint32_t c = d0 + 4 * k;
          _mm_storel_epi64(reinterpret_cast<__m128i*>(crouton_element_b(out, 0, h, c, w0)), v0);
          _mm_storel_epi64(reinterpret_cast<__m128i*>(crouton_element_b(out, 0, h, c + 1, w0)),
                           _mm_unpackhi_epi64(v0, v0));
          _mm_storel_epi64(reinterpret_cast<__m128i*>(crouton_element_b(out, 0, h, c + 2, w0)), v1);
          _mm_storel_epi64(reinterpret_cast<__m128i*>(crouton_element_b(out, 0, h, c + 3, w0)),
                           _mm_unpackhi_epi64(v1, v1));
        }
      }
      for (uint32_t w = w0; w < w0 + 8; ++w)
        for (uint32_t d = d0; d < D; ++d) *crouton_element_b(out, 0, h, d, w) = *crouton_element_b(in, 0, h, w, d);
    }
    for (uint32_t w = w0; w < W; ++w)
      for (uint32_t d = 0; d < D; ++d) *crouton_element_b(out, 0, h, d, w) = *crouton_element_b(in, 0, h, w, d);
  }
}

// 16-bit width-depth vector form. A tile is 8 input columns (four column
// pairs) x 8 channels. Loaded as the pairs' 16-byte pieces, one piece holds
// four channels x two columns, a channel's two columns as one dword; a 4 x 4
// dword transpose of the four pairs' pieces gives each channel's eight
// columns in order, and interleaving the halfwords of two such channel rows
// gives the output column pair's piece (its eight channels w0 .. w0 + 7 as
// two pieces of four). Only whole tiles go by vectors; the rest by elements,
// so exactly the elements the plain loop writes are written.
inline void wd_h_rows4(__m128i a0, __m128i a1, __m128i a2, __m128i a3, __m128i* r) {
  const __m128i t0 = _mm_unpacklo_epi32(a0, a1), t1 = _mm_unpacklo_epi32(a2, a3);
  const __m128i t2 = _mm_unpackhi_epi32(a0, a1), t3 = _mm_unpackhi_epi32(a2, a3);
  r[0] = _mm_unpacklo_epi64(t0, t1);
  r[1] = _mm_unpackhi_epi64(t0, t1);
  r[2] = _mm_unpacklo_epi64(t2, t3);
  r[3] = _mm_unpackhi_epi64(t2, t3);
}

void wd_h_tile_sse2(const CroutonView& out, const CroutonView& in, uint32_t h, uint32_t w0, uint32_t d0) {
  for (uint32_t g = 0; g < 2; ++g) {
    auto ld = [&](uint32_t p) {
      return _mm_loadu_si128(reinterpret_cast<__m128i const*>(crouton_element_h(in, 0, h, w0 + 2 * p, d0 + 4 * g)));
    };
    __m128i r[4];
    wd_h_rows4(ld(0), ld(1), ld(2), ld(3), r);
    for (uint32_t q = 0; q < 2; ++q) {
      const uint32_t col = d0 + 4 * g + 2 * q;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(crouton_element_h(out, 0, h, col, w0)),
                       _mm_unpacklo_epi16(r[2 * q], r[2 * q + 1]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(crouton_element_h(out, 0, h, col, w0 + 4)),
                       _mm_unpackhi_epi16(r[2 * q], r[2 * q + 1]));
    }
  }
}

// The same with both channel halves of a tile in the two lanes of a 32-byte
// piece: output pieces are put together across lanes before the store.
__attribute__((target("avx2"))) void wd_h_tile_avx2(const CroutonView& out, const CroutonView& in, uint32_t h,
                                                    uint32_t w0, uint32_t d0) {
  __m256i const* src[4];
  for (uint32_t p = 0; p < 4; ++p) src[p] = reinterpret_cast<__m256i const*>(crouton_element_h(in, 0, h, w0 + 2 * p, d0));
  const __m256i a0 = _mm256_loadu_si256(src[0]), a1 = _mm256_loadu_si256(src[1]);
  const __m256i a2 = _mm256_loadu_si256(src[2]), a3 = _mm256_loadu_si256(src[3]);
  const __m256i t0 = _mm256_unpacklo_epi32(a0, a1), t1 = _mm256_unpacklo_epi32(a2, a3);
  const __m256i t2 = _mm256_unpackhi_epi32(a0, a1), t3 = _mm256_unpackhi_epi32(a2, a3);
  // Lane g of r<k> holds channel d0 + 4g + k's eight columns.
  const __m256i r0 = _mm256_unpacklo_epi64(t0, t1), r1 = _mm256_unpackhi_epi64(t0, t1);
  const __m256i r2 = _mm256_unpacklo_epi64(t2, t3), r3 = _mm256_unpackhi_epi64(t2, t3);
  // lo / hi: lane g the channels w0 .. w0 + 3 / w0 + 4 .. w0 + 7 of output
  // column col + 4g.
  for (uint32_t k = 0; k < 2; ++k) {
    const __m256i ra = k ? r2 : r0, rb = k ? r3 : r1;
    const __m256i lo = _mm256_unpacklo_epi16(ra, rb), hi = _mm256_unpackhi_epi16(ra, rb);
    const uint32_t col = d0 + 2 * k;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(crouton_element_h(out, 0, h, col, w0)),
                        _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(crouton_element_h(out, 0, h, col + 4, w0)),
                        _mm256_permute2x128_si256(lo, hi, 0x31));
  }
}

void transpose_wd_h_vec(const CroutonView& out, const CroutonView& in) {
  const uint32_t H = in.height < out.height ? in.height : out.height;
  const uint32_t W = in.width < out.depth ? in.width : out.depth;
  const uint32_t D = in.depth < out.width ? in.depth : out.width;
  const bool avx2 = kora::use_avx2();
  const uint32_t W8 = W & ~7u, D8 = D & ~7u;
  for (uint32_t h = 0; h < H; ++h) {
    for (uint32_t w0 = 0; w0 < W8; w0 += 8)
      for (uint32_t d0 = 0; d0 < D8; d0 += 8) {
        if (avx2)
          wd_h_tile_avx2(out, in, h, w0, d0);
        else
          wd_h_tile_sse2(out, in, h, w0, d0);
      }
    // What no whole tile covers, element by element.
    for (uint32_t w = 0; w < W; ++w)
      for (uint32_t d = w < W8 ? D8 : 0; d < D; ++d)
        *crouton_element_h(out, 0, h, d, w) = *crouton_element_h(in, 0, h, w, d);
  }
}

template <typename K>
void transpose_wd(const CroutonView& out, const CroutonView& in) {
  if constexpr (sizeof(typename K::T) == 1) {
    if (kora::use_vectors()) return transpose_wd_b_vec(out, in);
  } else {
    if (kora::use_vectors()) return transpose_wd_h_vec(out, in);
  }
  for (uint32_t h = 0; h < in.height && h < out.height; ++h)
    for (uint32_t w = 0; w < in.width && w < out.depth; ++w)
      for (uint32_t d = 0; d < in.depth && d < out.width; ++d) *K::at(out, 0, h, d, w) = *K::at(in, 0, h, w, d);
}

}  // namespace

extern "C" {

void space_to_batch_crouton_b(const CroutonView* out, const CroutonView* in, int32_t, int32_t P, int32_t start,
                              int32_t bh, int32_t bw) {
  space_to_batch<B8>(*out, *in, P, uint32_t(start) & 63u, bh, bw);
}
void space_to_batch_crouton_h(const CroutonView* out, const CroutonView* in, int32_t P, int32_t start, int32_t bh,
                              int32_t bw) {
  space_to_batch<H16>(*out, *in, P, uint32_t(start) & 31u, bh, bw);
}
void space4x4tobatch_h(const CroutonView* out, const CroutonView* in, int32_t P) {
  space_to_batch<H16>(*out, *in, P, 0, 4, 4);
}
void space8x8tobatch_h(const CroutonView* out, const CroutonView* in, int32_t P) {
  space_to_batch<H16>(*out, *in, P, 0, 8, 8);
}
void space16x16tobatch_h(const CroutonView* out, const CroutonView* in, int32_t P) {
  space_to_batch<H16>(*out, *in, P, 0, 16, 16);
}
void space24x24tobatch_h(const CroutonView* out, const CroutonView* in, int32_t P) {
  space_to_batch<H16>(*out, *in, P, 0, 24, 24);
}

void x2s_opt_w3_b(const CroutonView* out, const CroutonView* in, int32_t P, int32_t bh) {
  batch_to_space<B8>(*out, *in, P, 0, bh, 3);
}
void x2s_opt_general_b(const CroutonView* out, const CroutonView* in, int32_t, int32_t P, int32_t bh, int32_t bw,
                       int32_t start) {
  batch_to_space<B8>(*out, *in, P, uint32_t(start) & 63u, bh, bw);
}

void s2d4x4_shortd_d2_b(const uint8_t* src, const CroutonView* out, int32_t) { s2d4x4<B8>(src, *out); }
void s2d4x4_shortd_d4_b(const uint8_t* src, const CroutonView* out, int32_t) { s2d4x4<B8>(src, *out); }
void s2d4x4_shortd_crtout_b(const uint8_t* src, const CroutonView* out, int32_t eight, int32_t) {
  const uint32_t cn = out->depth / 16;
  if (cn <= 2)
    s2d4x4_shortd_d2_b(src, out, eight);
  else if (cn <= 4)
    s2d4x4_shortd_d4_b(src, out, eight);
}
void s2d4x4_shortd_d2_h(const uint16_t* src, const CroutonView* out, int32_t) { s2d4x4<H16>(src, *out); }
void s2d4x4_shortd_d4_h(const uint16_t* src, const CroutonView* out, int32_t) { s2d4x4<H16>(src, *out); }
void s2d4x4_shortd_crtout_h(const uint16_t* src, const CroutonView* out, int32_t eight, int32_t) {
  const uint32_t cn = out->depth / 16;
  if (cn <= 2)
    s2d4x4_shortd_d2_h(src, out, eight);
  else if (cn <= 4)
    s2d4x4_shortd_d4_h(src, out, eight);
}

void transpose_hw_crouton_b(const CroutonView* out, const CroutonView* in, int32_t) { transpose_hw<B8>(*out, *in); }
void transpose_wd_crouton_b(const CroutonView* out, const CroutonView* in, int32_t) { transpose_wd<B8>(*out, *in); }
void transpose_hw_crouton_h(const CroutonView* out, const CroutonView* in, int32_t) { transpose_hw<H16>(*out, *in); }
void transpose_wd_crouton_h(const CroutonView* out, const CroutonView* in, int32_t) { transpose_wd<H16>(*out, *in); }
}
