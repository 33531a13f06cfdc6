// Depth-to-space kernels (plain forms; the crouton CRD kernels also have
// AVX2 forms chosen once at run time).
#include "kernels/depth_to_space_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "asm/avx2_primitives.h"
#include "asm/movement_internal.h"
#include "vector_form.h"

namespace {

using kdu::kernels::crouton_element_b;
using kdu::kernels::crouton_element_h;

template <typename E>
E const* in_elem(const CroutonView& v, uint32_t r, uint32_t c, uint32_t ch) {
  if constexpr (sizeof(E) == 1)
    return crouton_element_b(v, 0, r, c, ch);
  else
    return crouton_element_h(v, 0, r, c, ch);
}

// b * (out_h / b) packed rows of out_w pixels of D elements. Per input
// pixel the slots of its (at most two) depth blocks are found once; 16-bit
// channels lie two halfwords apart (the column pair interleave).
template <typename E, bool Crd>
void flatout_plain(void* out, const CroutonView* in, uint32_t out_h, uint32_t out_w, uint32_t depth, uint32_t b) {
  constexpr uint32_t cols = sizeof(E) == 1 ? 8 : 4;
  constexpr uint32_t step = sizeof(E) == 1 ? 1 : 2;
  uint8_t* const* table = kdu::kernels::view_table(*in);
  E* o = static_cast<E*>(out);
  const uint32_t rows = (out_h / b) * b;
  const uint32_t in_cols = (out_w + b - 1) / b;
  const uint32_t slots = (b * b * depth + 31) / 32;
  for (uint32_t oh = 0; oh < rows; ++oh) {
    const uint32_t ih = oh / b, dy = oh % b;
    for (uint32_t iw = 0; iw < in_cols; ++iw) {
      E const* slot[2] = {nullptr, nullptr};
      for (uint32_t q = 0; q < slots && q < 2; ++q) {
        E const* blk = reinterpret_cast<E const*>(table[(ih / 8) * in->stride_h + (iw / cols) * in->stride_w + q]);
        if constexpr (sizeof(E) == 1)
          slot[q] = blk + (ih % 8) * 256 + (iw % 8) * 32;
        else
          slot[q] = blk + (ih % 8) * 128 + ((iw / 2) % 2) * 64 + iw % 2;
      }
      for (uint32_t dx = 0; dx < b; ++dx) {
        const uint32_t ow = iw * b + dx;
        if (ow >= out_w) break;
        const uint32_t sub = dy * b + dx;
        E* dst = o + (size_t(oh) * out_w + ow) * depth;
        if constexpr (!Crd && sizeof(E) == 1) {
          // A run of D consecutive channels: one copy when it stays in a slot.
          const uint32_t first = sub * depth;
          if ((first & 31) + depth <= 32) {
            std::memcpy(dst, slot[first >> 5] + (first & 31), depth);
            continue;
          }
        }
        for (uint32_t od = 0; od < depth; ++od) {
          const uint32_t ic = Crd ? od * b * b + sub : sub * depth + od;
          dst[od] = slot[ic >> 5][(ic & 31) * step];
        }
      }
    }
  }
}


// The vector form: one output row segment per group of input pixels. The
// group's channels are the sources of two-source permutes whose controls
// (one per output row phase dy, built per call) place its output elements
// in order: 8-bit data with one depth block, four pixels (four adjacent
// 32-byte slots) when 4 * b * D <= 64; 8-bit data over two depth blocks, a
// pair of pixels from the first and the second block; 16-bit data, one
// column pair (channels interleaved by halfword), the second block merged
// by a lane mask. Needs b * b * D <= 64.
struct FlatoutControls {
  alignas(64) uint8_t lo[4][64];    // 8-bit: byte indices into the pair's two blocks
  alignas(64) uint16_t lo16[4][32];  // 16-bit: halfword indices into the first block's column pair
  uint32_t from_hi[4] = {};          // 16-bit: lanes taken from the second block (same indices)
};

template <typename E, bool Crd>
void flatout_controls(FlatoutControls& fc, uint32_t depth, uint32_t b, uint32_t group) {
  const uint32_t n = b * depth;  // elements of one pixel's run in a row
  constexpr uint32_t lanes = 64 / sizeof(E);
  for (uint32_t dy = 0; dy < b; ++dy)
    for (uint32_t k = 0; k < lanes; ++k) {
      uint32_t p = k / n, t = k % n;
      if (p >= group) p = group - 1, t = 0;  // beyond the group's elements: rewritten or masked off
      const uint32_t dx = t / depth, od = t % depth;
      const uint32_t ch = Crd ? od * b * b + dy * b + dx : dy * n + t;
      const uint32_t c = ch & 31, second = ch >> 5;
      if constexpr (sizeof(E) == 1) {
        fc.lo[dy][k] = uint8_t(second * 64 + p * 32 + c);
      } else {
        fc.lo16[dy][k] = uint16_t(2 * c + p);
        if (second) fc.from_hi[dy] |= uint32_t{1} << k;
      }
    }
}

template <typename E, bool Crd>
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi"))) void flatout_vbmi(void* out, const CroutonView* in,
                                                                                 uint32_t out_h, uint32_t out_w,
                                                                                 uint32_t depth, uint32_t b) {
  constexpr uint32_t cols = sizeof(E) == 1 ? 8 : 4;
  const bool two = b * b * depth > 32;
  const uint32_t group = sizeof(E) == 1 && !two && 4 * b * depth <= 64 ? 4 : 2;
  FlatoutControls fc;
  flatout_controls<E, Crd>(fc, depth, b, group);
  uint8_t* const* table = kdu::kernels::view_table(*in);
  uint8_t* o = static_cast<uint8_t*>(out);
  const uint32_t rows = (out_h / b) * b;
  const uint32_t in_cols = (out_w + b - 1) / b;
  const size_t row_bytes = size_t(out_w) * depth * sizeof(E);
  // Each input row's sources are loaded once for its b output rows.
  for (uint32_t ih = 0; ih < rows / b; ++ih) {
    uint8_t* const row0 = o + size_t(ih) * b * row_bytes;
    for (uint32_t bc = 0; bc * cols < in_cols; ++bc) {
      uint8_t const* blk = table[(ih / 8) * in->stride_h + bc * in->stride_w];
      uint8_t const* blk2 = two ? table[(ih / 8) * in->stride_h + bc * in->stride_w + 1] : blk;
      blk += (ih % 8) * 256;
      blk2 += (ih % 8) * 256;
      const uint32_t last = std::min(in_cols, (bc + 1) * cols);
      for (uint32_t iw = bc * cols; iw < last; iw += group) {
        const uint32_t at = sizeof(E) == 1 ? (iw % 8) * 32 : ((iw / 2) % 2) * 128;
        // 8-bit: four pixels are slots iw .. iw + 3 of one block, a pair the
        // pixels' slots in the first and the second block. 16-bit: the
        // column pair of each block.
        const __m512i a = _mm512_loadu_si512(blk + at);
        const __m512i a2 = _mm512_loadu_si512(sizeof(E) == 2 || group == 4 ? blk + at + 64 : blk2 + at);
        // Whole-vector stores inside the row: the bytes past the group's
        // elements are rewritten by the next group. The row's last group
        // writes exactly its elements.
        const size_t off = size_t(iw) * b * depth * sizeof(E);
        const bool whole = off + 64 <= row_bytes;
        const uint32_t bytes = std::min(group * b, out_w - iw * b) * depth * uint32_t(sizeof(E));
        const __mmask64 m = bytes >= 64 ? ~__mmask64{0} : (__mmask64{1} << bytes) - 1;
        for (uint32_t dy = 0; dy < b; ++dy) {
          const __m512i lo = _mm512_load_si512(sizeof(E) == 1 ? static_cast<void const*>(fc.lo[dy]) : fc.lo16[dy]);
          __m512i v;
          if constexpr (sizeof(E) == 1) {
            v = _mm512_permutex2var_epi8(a, lo, a2);
          } else {
            v = _mm512_permutex2var_epi16(a, lo, a2);
            if (two) {
              const __m512i w = _mm512_permutex2var_epi16(_mm512_loadu_si512(blk2 + at), lo,
                                                          _mm512_loadu_si512(blk2 + at + 64));
              v = _mm512_mask_blend_epi16(__mmask32(fc.from_hi[dy]), v, w);
            }
          }
          uint8_t* dst = row0 + dy * row_bytes + off;
          if (whole)
            _mm512_storeu_si512(dst, v);
          else
            _mm512_mask_storeu_epi8(dst, m, v);
        }
      }
    }
  }
}

// DCR, 8-bit, block 2 and depth 8: a pixel's slot holds its 16 bytes of
// output row 2 ih, then its 16 bytes of row 2 ih + 1. Two adjacent slots
// (one 32-byte load each, every slot read once) give 32 bytes of each row
// by two lane selections; a last lone pixel (and its part cut by the
// output's width) by run copies.
__attribute__((target("avx2"))) void flatout_dcr_b2_d8_avx2(uint8_t* o, uint8_t* const* table, uint32_t stride_h,
                                                            uint32_t stride_w, uint32_t in_rows, uint32_t out_w) {
  const uint32_t in_cols = (out_w + 1) / 2;
  const uint32_t pairs = out_w / 4;  // pixel pairs whose 4 output pixels all lie in the row
  const size_t row_bytes = size_t(out_w) * 8;
  for (uint32_t ih = 0; ih < in_rows; ++ih) {
    uint8_t* d0 = o + size_t(2 * ih) * row_bytes;
    uint8_t* d1 = d0 + row_bytes;
    uint8_t* const* row_blocks = table + (ih / 8) * stride_h;
    for (uint32_t k = 0; k < pairs; ++k) {
      const uint32_t iw = 2 * k;
      uint8_t const* src = row_blocks[(iw / 8) * stride_w] + (ih % 8) * 256 + (iw % 8) * 32;
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(src));
      const __m256i c = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(src + 32));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d0 + 32 * k), _mm256_permute2x128_si256(a, c, 0x20));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d1 + 32 * k), _mm256_permute2x128_si256(a, c, 0x31));
    }
    for (uint32_t iw = 2 * pairs; iw < in_cols; ++iw) {
      uint8_t const* src = row_blocks[(iw / 8) * stride_w] + (ih % 8) * 256 + (iw % 8) * 32;
      const uint32_t n = 2 * iw + 1 < out_w ? 16 : 8;  // the last pixel may have one output column
      kdu::movement::avx2_detail::copy_upto32(d0 + size_t(iw) * 16, src, n);
      kdu::movement::avx2_detail::copy_upto32(d1 + size_t(iw) * 16, src + 16, n);
    }
  }
}

// DCR, 8-bit, a pixel's b x b x depth channels in one slot: output row
// b ih + dy takes, from each input pixel of row ih, the b * depth channels
// from dy * b * depth on as one run (cut where the output row ends).
__attribute__((target("avx2"))) void flatout_dcr_b_avx2(void* out, const CroutonView* in, uint32_t out_h,
                                                        uint32_t out_w, uint32_t depth, uint32_t b) {
  uint8_t* const* table = kdu::kernels::view_table(*in);
  uint8_t* o = static_cast<uint8_t*>(out);
  const uint32_t run = b * depth;
  const uint32_t in_cols = (out_w + b - 1) / b;
  const uint32_t last = run - (in_cols * b - out_w) * depth;  // the run of the last input pixel
  const size_t row_bytes = size_t(out_w) * depth;
  if (b == 2 && depth == 8) {
    flatout_dcr_b2_d8_avx2(o, table, in->stride_h, in->stride_w, out_h / 2, out_w);
    return;
  }
  for (uint32_t ih = 0; ih < out_h / b; ++ih)
    for (uint32_t dy = 0; dy < b; ++dy) {
      uint8_t* dst = o + (size_t(ih) * b + dy) * row_bytes;
      uint8_t* const* row_blocks = table + (ih / 8) * in->stride_h;
      uint8_t const* src = nullptr;
      for (uint32_t iw = 0; iw < in_cols; ++iw, dst += run, src += 32) {
        if (iw % 8 == 0) src = row_blocks[(iw / 8) * in->stride_w] + (ih % 8) * 256 + dy * run;
        kdu::movement::avx2_detail::copy_upto32(dst, src, iw + 1 < in_cols ? run : last);
      }
    }
}

template <typename E, bool Crd>
void flatout(void* out, const CroutonView* in, uint32_t out_h, uint32_t out_w, uint32_t depth, uint32_t b) {
  if (kora::use_avx512_vbmi() && b >= 2 && depth > 0 && b * b * depth <= 64 && 2 * b * depth * sizeof(E) <= 64) {
    flatout_vbmi<E, Crd>(out, in, out_h, out_w, depth, b);
    return;
  }
  if constexpr (!Crd && sizeof(E) == 1) {
    if (kora::use_avx2() && b >= 1 && depth > 0 && b * b * depth <= 32) {
      flatout_dcr_b_avx2(out, in, out_h, out_w, depth, b);
      return;
    }
  }
  flatout_plain<E, Crd>(out, in, out_h, out_w, depth, b);
}

template <uint32_t B>
void crouton_dcr_b(const CroutonView* out, const CroutonView* in) {
  const uint32_t d = out->depth;
  for (uint32_t oh = 0; oh < out->height; ++oh)
    for (uint32_t ow = 0; ow < out->width; ++ow) {
      const uint32_t sub = (oh % B) * B + ow % B;
      for (uint32_t od = 0; od < d; ++od)
        *crouton_element_b(*out, 0, oh, ow, od) = *crouton_element_b(*in, 0, oh / B, ow / B, sub * d + od);
    }
}

// Output block (i, j, k), rows 2t and 2t + 1 for t < ceil(rows / 2), every
// column and channel: out (oh, ow, od) = in (oh / 2, ow / 2, 4 od + 2 (oh % 2) + ow % 2).
template <uint32_t Cols, typename E>
void crd_block2_crouton_plain(const CroutonView* out, const CroutonView* in) {
  uint8_t* const* ot = kdu::kernels::view_table(*out);
  uint8_t* const* it = kdu::kernels::view_table(*in);
  for (uint32_t k = 0; 32 * k < out->depth; ++k)
    for (uint32_t i = 0; 8 * i < out->height; ++i)
      for (uint32_t j = 0; Cols * j < out->width; ++j) {
        E* ob = reinterpret_cast<E*>(ot[i * out->stride_h + j * out->stride_w + k]);
        const uint32_t ib = (i / 2) * in->stride_h + (j / 2) * in->stride_w + 4 * k;
        const uint32_t rows = out->height - 8 * i < 8 ? out->height - 8 * i : 8;
        for (uint32_t r = 0; r < 2 * ((rows + 1) / 2); ++r)
          for (uint32_t c = 0; c < Cols; ++c)
            for (uint32_t x = 0; x < 32; ++x) {
              const uint32_t ic = 4 * x + 2 * (r % 2) + c % 2;
              const uint32_t irow = 4 * (i % 2) + r / 2, icol = (Cols / 2) * (j % 2) + c / 2;
              E const* src = reinterpret_cast<E const*>(it[ib + ic / 32]);
              if constexpr (sizeof(E) == 1) {
                ob[r * 256 + c * 32 + x] = src[irow * 256 + icol * 32 + ic % 32];
              } else {
                ob[r * 128 + (c / 2) * 64 + x * 2 + c % 2] = src[irow * 128 + (icol / 2) * 64 + (ic % 32) * 2 + icol % 2];
              }
            }
      }
}

// AVX2 form of the 8-bit kernel: every output row pair of a block is made
// from one input row (4 columns x 128 channels, 512 bytes): per input column
// the 128 channels sort into the four sub-positions by an in-lane byte
// shuffle and a dword permute.
__attribute__((target("avx2"))) void crd_block2_crouton_b_avx2(const CroutonView* out, const CroutonView* in) {
  uint8_t* const* ot = kdu::kernels::view_table(*out);
  uint8_t* const* it = kdu::kernels::view_table(*in);
  // Within each 16-byte lane: bytes s, s + 4, s + 8, s + 12 for s = 0..3.
  const __m256i sort = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1, 5, 9,
                                        13, 2, 6, 10, 14, 3, 7, 11, 15);
  // Dwords of sub-position s from both lanes: s and s + 4.
  const __m256i gather = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (uint32_t k = 0; 32 * k < out->depth; ++k)
    for (uint32_t i = 0; 8 * i < out->height; ++i)
      for (uint32_t j = 0; 8 * j < out->width; ++j) {
        uint8_t* ob = ot[i * out->stride_h + j * out->stride_w + k];
        const uint32_t ib = (i / 2) * in->stride_h + (j / 2) * in->stride_w + 4 * k;
        uint8_t const* src[4] = {it[ib], it[ib + 1], it[ib + 2], it[ib + 3]};
        const uint32_t rows = out->height - 8 * i < 8 ? out->height - 8 * i : 8;
        const uint32_t pairs = (rows + 1) / 2;
        for (uint32_t t = 0; t < pairs; ++t) {
          const uint32_t off = (4 * (i % 2) + t) * 256 + 128 * (j % 2);
          for (uint32_t c = 0; c < 4; ++c) {
            // Input column c: channels 32q + 8m + 4l' ... as four 32-byte loads.
            // After sort + gather, each 32-byte value holds for each quarter
            // s the 8 channels 4x + s (x over 8 consecutive values).
            __m256i q[4];
            for (uint32_t b = 0; b < 4; ++b) {
              const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[b] + off + 32 * c));
              q[b] = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, sort), gather);
            }
            // q[b] 64-bit quarter s = channels 4x + s for x = 8b .. 8b + 7.
            const __m256i lo01 = _mm256_unpacklo_epi64(q[0], q[1]);  // s0: b0 b1 | s2: b0 b1
            const __m256i hi01 = _mm256_unpackhi_epi64(q[0], q[1]);  // s1 | s3
            const __m256i lo23 = _mm256_unpacklo_epi64(q[2], q[3]);
            const __m256i hi23 = _mm256_unpackhi_epi64(q[2], q[3]);
            const __m256i s0 = _mm256_permute2x128_si256(lo01, lo23, 0x20);
            const __m256i s2 = _mm256_permute2x128_si256(lo01, lo23, 0x31);
            const __m256i s1 = _mm256_permute2x128_si256(hi01, hi23, 0x20);
            const __m256i s3 = _mm256_permute2x128_si256(hi01, hi23, 0x31);
            // sub-position s = 2 (row parity) + column parity.
            uint8_t* r0 = ob + (2 * t) * 256 + (2 * c) * 32;
            uint8_t* r1 = r0 + 256;
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(r0), s0);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(r0 + 32), s1);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(r1), s2);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(r1 + 32), s3);
          }
        }
      }
}

// AVX2 form of the 16-bit kernel. An input half row (one column pair, 32
// channels x 2 columns interleaved by halfword) of each of the four input
// depth blocks gives, for output rows 2t + e and output column pair P, the
// 32-byte quarter of channels 8q .. 8q + 7: halfwords 4e + P and 4e + 2 + P of
// every 8-halfword group, gathered by an in-lane shuffle and a 4 x 4 dword
// transpose.
__attribute__((target("avx2"))) void crd_block2_crouton_h_avx2(const CroutonView* out, const CroutonView* in) {
  uint8_t* const* ot = kdu::kernels::view_table(*out);
  uint8_t* const* it = kdu::kernels::view_table(*in);
  const __m256i sort = _mm256_setr_epi8(0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15, 0, 1, 4, 5, 2, 3, 6, 7,
                                        8, 9, 12, 13, 10, 11, 14, 15);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (uint32_t k = 0; 32 * k < out->depth; ++k)
    for (uint32_t i = 0; 8 * i < out->height; ++i)
      for (uint32_t j = 0; 4 * j < out->width; ++j) {
        uint8_t* ob = ot[i * out->stride_h + j * out->stride_w + k];
        const uint32_t ib = (i / 2) * in->stride_h + (j / 2) * in->stride_w + 4 * k;
        const uint32_t rows = out->height - 8 * i < 8 ? out->height - 8 * i : 8;
        const uint32_t pairs = (rows + 1) / 2;
        for (uint32_t t = 0; t < pairs; ++t) {
          const uint32_t off = (4 * (i % 2) + t) * 256 + 128 * (j % 2);
          for (uint32_t q = 0; q < 4; ++q) {
            uint8_t const* src = it[ib + q] + off;
            __m256i v[4];
            for (uint32_t g = 0; g < 4; ++g)
              v[g] = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32 * g)), sort);
            const __m256i t0 = _mm256_unpacklo_epi32(v[0], v[1]), t1 = _mm256_unpackhi_epi32(v[0], v[1]);
            const __m256i t2 = _mm256_unpacklo_epi32(v[2], v[3]), t3 = _mm256_unpackhi_epi32(v[2], v[3]);
            const __m256i ep[4] = {_mm256_unpacklo_epi64(t0, t2), _mm256_unpackhi_epi64(t0, t2),
                                   _mm256_unpacklo_epi64(t1, t3), _mm256_unpackhi_epi64(t1, t3)};
            for (uint32_t n = 0; n < 4; ++n) {
              const uint32_t e = n / 2, pair = n % 2;
              _mm256_storeu_si256(reinterpret_cast<__m256i*>(ob + (2 * t + e) * 256 + pair * 128 + 32 * q),
                                  _mm256_permutevar8x32_epi32(ep[n], order));
            }
          }
        }
      }
}

}  // namespace

namespace kdu::kernels {
void d2s_crd_block2_crouton_b_plain(const CroutonView* out, const CroutonView* in) {
  crd_block2_crouton_plain<8, uint8_t>(out, in);
}
void d2s_flatout_plain(void* out, const CroutonView* in, uint32_t out_h, uint32_t out_w, uint32_t depth,
                       uint32_t block, bool crd, uint32_t element_bytes) {
  if (element_bytes == 1)
    crd ? flatout_plain<uint8_t, true>(out, in, out_h, out_w, depth, block)
        : flatout_plain<uint8_t, false>(out, in, out_h, out_w, depth, block);
  else
    crd ? flatout_plain<uint16_t, true>(out, in, out_h, out_w, depth, block)
        : flatout_plain<uint16_t, false>(out, in, out_h, out_w, depth, block);
}

void d2s_crd_block2_crouton_h_plain(const CroutonView* out, const CroutonView* in) {
  crd_block2_crouton_plain<4, uint16_t>(out, in);
}
}  // namespace kdu::kernels

extern "C" {

void d2s_flatout_b_block2(void* out, const CroutonView* in, uint32_t, uint32_t out_h, uint32_t out_w, uint32_t d) {
  flatout<uint8_t, false>(out, in, out_h, out_w, d, 2);
}
void d2s_flatout_b_block3(void* out, const CroutonView* in, uint32_t, uint32_t out_h, uint32_t out_w, uint32_t d) {
  flatout<uint8_t, false>(out, in, out_h, out_w, d, 3);
}
void d2s_flatout_b_block4_d2(void* out, const CroutonView* in, uint32_t, uint32_t out_h, uint32_t out_w,
                             uint32_t d) {
  flatout<uint8_t, false>(out, in, out_h, out_w, d, 4);
}
void d2s_flatout_b_block4_d4(void* out, const CroutonView* in, uint32_t, uint32_t out_h, uint32_t out_w,
                             uint32_t d) {
  flatout<uint8_t, false>(out, in, out_h, out_w, d, 4);
}
void d2s_shortd_flatout_b(void* out, const CroutonView* in, uint32_t rows, uint32_t out_h, uint32_t out_w,
                          uint32_t d, int32_t block) {
  if (block == 2)
    d2s_flatout_b_block2(out, in, rows, out_h, out_w, d);
  else if (block == 3)
    d2s_flatout_b_block3(out, in, rows, out_h, out_w, d);
  else if (block == 4 && d <= 2)
    d2s_flatout_b_block4_d2(out, in, rows, out_h, out_w, d);
  else if (block == 4 && d <= 4)
    d2s_flatout_b_block4_d4(out, in, rows, out_h, out_w, d);
}

void d2s_flatout_h_block2(void* out, const CroutonView* in, uint32_t, uint32_t out_h, uint32_t out_w, uint32_t d) {
  flatout<uint16_t, false>(out, in, out_h, out_w, d, 2);
}
void d2s_flatout_h_block4_d1_wide(void* out, const CroutonView* in, uint32_t out_h, uint32_t out_w) {
  flatout<uint16_t, false>(out, in, out_h, out_w, 1, 4);
}
void d2s_flatout_h_block4_d2(void* out, const CroutonView* in, uint32_t out_h, uint32_t out_w, uint32_t d) {
  flatout<uint16_t, false>(out, in, out_h, out_w, d, 4);
}
void d2s_flatout_h_block4_d4(void* out, const CroutonView* in, uint32_t out_h, uint32_t out_w, uint32_t d) {
  flatout<uint16_t, false>(out, in, out_h, out_w, d, 4);
}
void d2s_shortd_flatout_h(void* out, const CroutonView* in, uint32_t rows, uint32_t out_h, uint32_t out_w,
                          uint32_t d, int32_t block) {
  if (block == 2)
    d2s_flatout_h_block2(out, in, rows, out_h, out_w, d);
  else if (block == 4 && d == 1 && out_w > 63)
    d2s_flatout_h_block4_d1_wide(out, in, out_h, out_w);
  else if (block == 4 && d <= 2)
    d2s_flatout_h_block4_d2(out, in, out_h, out_w, d);
  else if (block == 4 && d <= 4)
    d2s_flatout_h_block4_d4(out, in, out_h, out_w, d);
}

void d2s_crd_flatout_b_block2(void* out, const CroutonView* in, uint32_t, uint32_t out_h, uint32_t out_w,
                              uint32_t d) {
  if (out_h < 2 || out_w < 2) return;
  flatout<uint8_t, true>(out, in, out_h, out_w, d, 2);
}
void d2s_crd_flatout_h_block2(void* out, const CroutonView* in, uint32_t, uint32_t out_h, uint32_t out_w,
                              uint32_t d) {
  if (out_h < 2 || out_w < 2) return;
  flatout<uint16_t, true>(out, in, out_h, out_w, d, 2);
}
void d2s_crd_shortd_flatout_b(void* out, const CroutonView* in, uint32_t rows, uint32_t out_h, uint32_t out_w,
                              uint32_t d, int32_t block) {
  if (block == 2) d2s_crd_flatout_b_block2(out, in, rows, out_h, out_w, d);
}
void d2s_crd_shortd_flatout_h(void* out, const CroutonView* in, uint32_t rows, uint32_t out_h, uint32_t out_w,
                              uint32_t d, int32_t block) {
  if (block == 2) d2s_crd_flatout_h_block2(out, in, rows, out_h, out_w, d);
}

void d2s_crouton_b_block2(const CroutonView* out, const CroutonView* in, uint32_t) { crouton_dcr_b<2>(out, in); }
void d2s_crouton_b_block3(const CroutonView* out, const CroutonView* in, uint32_t) { crouton_dcr_b<3>(out, in); }
void d2s_crouton_b_block4(const CroutonView* out, const CroutonView* in, uint32_t) { crouton_dcr_b<4>(out, in); }
void d2s_shortd_crouton_b(const CroutonView* out, const CroutonView* in, uint32_t rows, int32_t block) {
  if (block == 3)
    d2s_crouton_b_block3(out, in, rows);
  else if (block == 2)
    d2s_crouton_b_block2(out, in, rows);
  else if (block == 4 && in->depth <= 32)
    d2s_crouton_b_block4(out, in, rows);
}

void d2s_crd_block2_crouton_b(const CroutonView* out, const CroutonView* in) {
  static const bool avx2 = kdu::movement::cpu_has_avx2();
  if (avx2)
    crd_block2_crouton_b_avx2(out, in);
  else
    crd_block2_crouton_plain<8, uint8_t>(out, in);
}
void d2s_crd_block2_crouton_h(const CroutonView* out, const CroutonView* in) {
  static const bool avx2 = kdu::movement::cpu_has_avx2();
  if (avx2)
    crd_block2_crouton_h_avx2(out, in);
  else
    crd_block2_crouton_plain<4, uint16_t>(out, in);
}

}  // extern "C"
