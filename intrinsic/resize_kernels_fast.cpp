// AVX2 (and some AVX-512 BW) forms of the 8-bit nearest-neighbour upscales,
// the 16-bit x2 one, the 8-bit halving and the 4x zero-offset bilinear kernel
// (the other fixed-ratio upscales are in resize_fixed_up_avx2.cpp) on crouton
// views: 32 channels of a pixel are
// contiguous in a block, so each output pixel's channel group is one vector;
// the walks take block pointers once per block row and step through the
// pixels of a block by 32 bytes. A channel group cut short by the depth is
// read whole (it lies inside its block) and stored only up to the depth.
// The plain forms in resize_kernels.cpp are the reference.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kernels/resize_kernels.h"
#include "resize_crouton_pixels.h"

namespace kdu::kernels {

namespace {

using resize_pixels::clamp_to;
using resize_pixels::PixelsB;

// The first n (at most 32) bytes of v at dst.
__attribute__((target("avx2"), always_inline)) inline void store_channels(uint8_t* dst, __m256i v, uint32_t n) {
  if (n == 32) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), v);
  } else {
    alignas(32) uint8_t o[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(o), v);
    std::memcpy(dst, o, n);
  }
}

__attribute__((target("avx2"), always_inline)) inline __m256i load32(uint8_t const* p) {
  return _mm256_loadu_si256(reinterpret_cast<__m256i const*>(p));
}

}  // namespace

__attribute__((target("avx2"))) void resize_near_up_u8_avx2(const CroutonView* out, const CroutonView* in,
                                                            uint32_t factor, int32_t start_row, int32_t start_col) {
  if (factor != 2 && factor != 4 && factor != 8) return;
  const uint32_t lf = factor == 2 ? 1 : (factor == 4 ? 2 : 3);
  const PixelsB src(*in), dst(*out);
  const uint32_t W = out->width, H = out->height;
  // Block by block, each output block written front to back; the source
  // block and offset of each of its columns found once.
  for (uint32_t bx = 0; bx * 8 < W; ++bx) {
    const uint32_t cn = std::min<uint32_t>(8, W - bx * 8);
    uint32_t col_block[8], col_off[8];
    for (uint32_t k = 0; k < cn; ++k) {
      const uint32_t ic = uint32_t(start_col) + ((bx * 8 + k) >> lf);
      col_block[k] = (ic >> 3) * src.sw;
      col_off[k] = (ic & 7) * 32;
    }
    for (uint32_t db = 0; db * 32 < out->depth; ++db) {
      const uint32_t n = std::min<uint32_t>(32, out->depth - db * 32);
      for (uint32_t by = 0; by * 8 < H; ++by) {
        const uint32_t rn = std::min<uint32_t>(8, H - by * 8);
        uint8_t* o = dst.row(db, by * 8, bx);
        for (uint32_t i = 0; i < rn; ++i, o += 256) {
          const uint32_t ir = uint32_t(start_row) + ((by * 8 + i) >> lf);
          uint8_t* const* t = src.table + (ir >> 3) * src.sh + db;
          const uint32_t row_off = (ir & 7) * 256;
          if (n == 32) {
            for (uint32_t k = 0; k < cn; ++k)
              _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32 * k), load32(t[col_block[k]] + row_off + col_off[k]));
          } else {
            for (uint32_t k = 0; k < cn; ++k) store_channels(o + 32 * k, load32(t[col_block[k]] + row_off + col_off[k]), n);
          }
        }
      }
    }
  }
}

// The four codes of each 2 x 2 square summed in 16-bit lanes (pmaddubsw by
// ones on each interleaved row pair), plus 2, shifted by 2.
namespace {

// One output pixel of the halving from its four input pixels.
__attribute__((target("avx2"), always_inline)) inline __m256i down2_pixel(uint8_t const* p, uint8_t const* q,
                                                                          uint8_t const* r, uint8_t const* t) {
  const __m256i ones = _mm256_set1_epi8(1), two = _mm256_set1_epi16(2);
  const __m256i a = load32(p), b = load32(q), e = load32(r), f = load32(t);
  const __m256i lo = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpacklo_epi8(a, b), ones),
                                      _mm256_maddubs_epi16(_mm256_unpacklo_epi8(e, f), ones));
  const __m256i hi = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpackhi_epi8(a, b), ones),
                                      _mm256_maddubs_epi16(_mm256_unpackhi_epi8(e, f), ones));
  return _mm256_packus_epi16(_mm256_srli_epi16(_mm256_add_epi16(lo, two), 2),
                             _mm256_srli_epi16(_mm256_add_epi16(hi, two), 2));
}

}  // namespace

// Block by block, each output block written front to back; an output block
// whose 16 input columns all exist reads them from its two input blocks
// directly, others clamp column by column.
__attribute__((target("avx2"))) void resize_down2_u8_avx2(const CroutonView* out, const CroutonView* in,
                                                          int32_t start_row) {
  const PixelsB src(*in), dst(*out);
  for (uint32_t db = 0; db * 32 < out->depth; ++db) {
    const uint32_t n = std::min<uint32_t>(32, out->depth - db * 32);
    for (uint32_t by = 0; by * 8 < out->height; ++by)
      for (uint32_t bx = 0; bx * 8 < out->width; ++bx) {
        const uint32_t rn = std::min<uint32_t>(8, out->height - by * 8), cn = std::min<uint32_t>(8, out->width - bx * 8);
        const bool whole = n == 32 && cn == 8 && 16 * bx + 15 < in->width;
        uint8_t* o = dst.row(db, by * 8, bx);
        for (uint32_t i = 0; i < rn; ++i, o += 256) {
          const uint32_t r = by * 8 + i;
          const uint32_t y0 = clamp_to(int64_t(start_row) + 2 * r, in->height);
          const uint32_t y1 = clamp_to(int64_t(start_row) + 2 * r + 1, in->height);
          if (whole) {
            for (uint32_t h = 0; h < 2; ++h) {
              uint8_t const* t = src.row(db, y0, 2 * bx + h);
              uint8_t const* u = src.row(db, y1, 2 * bx + h);
              for (uint32_t j = 0; j < 4; ++j)
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32 * (4 * h + j)),
                                    down2_pixel(t + 64 * j, t + 64 * j + 32, u + 64 * j, u + 64 * j + 32));
            }
            continue;
          }
          for (uint32_t j = 0; j < cn; ++j) {
            const uint32_t c = bx * 8 + j;
            const uint32_t x0 = clamp_to(2 * int64_t(c), in->width), x1 = clamp_to(2 * int64_t(c) + 1, in->width);
            store_channels(o + 32 * j,
                           down2_pixel(src.at(db, y0, x0), src.at(db, y0, x1), src.at(db, y1, x0), src.at(db, y1, x1)),
                           n);
          }
        }
      }
  }
}

__attribute__((target("avx2"))) void resizebilin_b_x4_avx2(const CroutonView* out, const CroutonView* in,
                                                           int32_t row_offset) {
  resize_fixed_up_u8_avx2(out, in, 4, false, row_offset, 0);
}

// The same with 32 channels in one vector of 16-bit lanes; a group cut
// short by the depth is loaded and stored under a mask.
__attribute__((target("avx512f,avx512bw,avx512vl"))) void resizebilin_b_x4_avx512(const CroutonView* out,
                                                                                 const CroutonView* in,
                                                                                 int32_t row_offset) {
  const __m512i eight = _mm512_set1_epi16(8);
  for (uint32_t r = 0; r < out->height; ++r) {
    const uint32_t i = r % 4;
    const uint32_t y0 = clamp_to(int64_t(row_offset) + r / 4, in->height);
    const uint32_t y1 = clamp_to(int64_t(row_offset) + r / 4 + 1, in->height);
    for (uint32_t c = 0; c < out->width; ++c) {
      const uint32_t j = c % 4;
      const uint32_t x0 = clamp_to(c / 4, in->width), x1 = clamp_to(int64_t(c / 4) + 1, in->width);
      const __m512i w00 = _mm512_set1_epi16(short((4 - i) * (4 - j))), w01 = _mm512_set1_epi16(short((4 - i) * j));
      const __m512i w10 = _mm512_set1_epi16(short(i * (4 - j))), w11 = _mm512_set1_epi16(short(i * j));
      for (uint32_t ch = 0; ch < out->depth; ch += 32) {
        const uint32_t n = std::min<uint32_t>(32, out->depth - ch);
        const __mmask32 m = n == 32 ? ~__mmask32(0) : __mmask32((1u << n) - 1u);
        const __m512i p00 = _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(m, crouton_element_b(*in, 0, y0, x0, ch)));
        const __m512i p01 = _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(m, crouton_element_b(*in, 0, y0, x1, ch)));
        const __m512i p10 = _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(m, crouton_element_b(*in, 0, y1, x0, ch)));
        const __m512i p11 = _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(m, crouton_element_b(*in, 0, y1, x1, ch)));
        __m512i s = _mm512_add_epi16(_mm512_mullo_epi16(p00, w00), _mm512_mullo_epi16(p01, w01));
        s = _mm512_add_epi16(s, _mm512_add_epi16(_mm512_mullo_epi16(p10, w10), _mm512_mullo_epi16(p11, w11)));
        const __m512i v = _mm512_srli_epi16(_mm512_add_epi16(s, eight), 4);  // at most 255
        _mm256_mask_storeu_epi8(crouton_element_b(*out, 0, r, c, ch), m, _mm512_cvtepi16_epi8(v));
      }
    }
  }
}

// 16-bit blocks hold column pairs: channel ch of columns 2m and 2m + 1 are
// the two halves of 32-bit word ch of the pair's 128 bytes. Output pair m is
// input column m (half m % 2 of input pair m / 2) in both halves. Pairs cut
// short by the width, or channel groups by the depth, go element by element.
__attribute__((target("avx2"))) void resize_near_u16_x2_avx2(const CroutonView* out, const CroutonView* in,
                                                             int32_t start_row) {
  const __m256i low = _mm256_set1_epi32(0xFFFF);
  for (uint32_t r = 0; r < out->height; ++r) {
    const uint32_t ir = uint32_t(start_row) + r / 2;
    for (uint32_t c = 0; c < out->width; c += 2) {
      const uint32_t m = c / 2;
      for (uint32_t ch = 0; ch < out->depth; ch += 32) {
        if (c + 1 < out->width && out->depth - ch >= 32) {
          uint16_t const* src = crouton_element_h(*in, 0, ir, m & ~1u, ch);
          uint16_t* dst = crouton_element_h(*out, 0, r, c, ch);
          for (int q = 0; q < 4; ++q) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(src) + q);
            const __m256i h = (m & 1) ? _mm256_srli_epi32(x, 16) : _mm256_and_si256(x, low);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst) + q, _mm256_or_si256(h, _mm256_slli_epi32(h, 16)));
          }
          continue;
        }
        for (uint32_t cc = c; cc < std::min(c + 2, out->width); ++cc)
          for (uint32_t k = ch; k < std::min(ch + 32, out->depth); ++k)
            *crouton_element_h(*out, 0, r, cc, k) = *crouton_element_h(*in, 0, ir, cc / 2, k);
      }
    }
  }
}

ResizeNearU16Fn resize_near_u16_x2() {
  static const ResizeNearU16Fn fn = resize_avx2_available() ? &resize_near_u16_x2_avx2 : &resize_near_u16_x2_plain;
  return fn;
}

ResizeNearUpFn resize_near_up_u8() {
  static const ResizeNearUpFn fn = resize_avx2_available() ? &resize_near_up_u8_avx2 : &resize_near_up_u8_plain;
  return fn;
}

ResizeFixedUpFn resize_fixed_up_u8() {
  static const ResizeFixedUpFn fn = resize_avx2_available() ? &resize_fixed_up_u8_avx2 : &resize_fixed_up_u8_plain;
  return fn;
}

ResizeDown2Fn resize_down2_u8() {
  static const ResizeDown2Fn fn = resize_avx2_available() ? &resize_down2_u8_avx2 : &resize_down2_u8_plain;
  return fn;
}

ResizeGeneralFlatFn resize_general_flat_u8() {
  static const ResizeGeneralFlatFn fn = resize_avx2_available() ? &resize_general_flat_u8_avx2
                                                                 : &resize_general_flat_u8_plain;
  return fn;
}

ResizeFlatX4Fn resize_flat_u8_x4() {
  static const ResizeFlatX4Fn fn = resize_avx2_available() ? &resize_bilinear_flat_u8_x4_avx2
                                                            : &resize_bilinear_flat_u8_x4_plain;
  return fn;
}

ResizeX4Fn resizebilin_b_x4_fast() {
  static const ResizeX4Fn fn = resize_avx2_available()     ? &resizebilin_b_x4_avx2
                               : resize_avx512_available() ? &resizebilin_b_x4_avx512
                                                           : &resizebilin_b_x4_plain;
  return fn;
}

}  // namespace kdu::kernels
