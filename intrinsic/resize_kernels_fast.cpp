// AVX2 (and some AVX-512 BW) forms of the 8-bit nearest-neighbour upscales,
// the 16-bit x2 one and the 8-bit fixed-ratio bilinear kernels (x2, x4, x8,
// half-pixel, halving) on crouton views: 32 channels of a
// pixel are contiguous in a block, so each output pixel's channel group is a
// vector or two; a group cut short by the depth goes through a buffer or a
// mask. The plain forms in resize_kernels.cpp are the reference.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernels/resize_kernels.h"

namespace kdu::kernels {

namespace {

inline uint32_t clamp_to(int64_t x, uint32_t n) {
  return uint32_t(x < 0 ? 0 : (x >= int64_t(n) ? int64_t(n) - 1 : x));
}

}  // namespace

__attribute__((target("avx2"))) void resize_near_up_u8_avx2(const CroutonView* out, const CroutonView* in,
                                                            uint32_t factor, int32_t start_row, int32_t start_col) {
  if (factor != 2 && factor != 4 && factor != 8) return;
  for (uint32_t r = 0; r < out->height; ++r) {
    const uint32_t ir = uint32_t(start_row) + r / factor;
    for (uint32_t c = 0; c < out->width; ++c) {
      const uint32_t ic = uint32_t(start_col) + c / factor;
      for (uint32_t ch = 0; ch < out->depth; ch += 32) {
        uint8_t const* src = crouton_element_b(*in, 0, ir, ic, ch);
        uint8_t* dst = crouton_element_b(*out, 0, r, c, ch);
        const uint32_t n = std::min<uint32_t>(32, out->depth - ch);
        if (n == 32) {
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_loadu_si256(reinterpret_cast<__m256i const*>(src)));
        } else {
          std::memcpy(dst, src, n);
        }
      }
    }
  }
}

// Output (r, c) from taps n, n + 1 of each axis with weights (2f - k, k):
// the weighted sum of four codes (weights summing to 4 f^2, at most 256, so
// sums stay within 16-bit lanes) rounded and shifted by 2 log2(2f).
namespace {

struct Tap {
  int64_t n;
  uint32_t k;
};
// q = 2f is a power of two: floor division is an arithmetic shift.
inline Tap tap_of(uint32_t r, uint32_t f, bool half) {
  const int32_t lq = f == 2 ? 2 : (f == 4 ? 3 : 4);
  const int32_t p = half ? 2 * int32_t(r) + 1 - int32_t(f) : 2 * int32_t(r);
  return Tap{int64_t(p >> lq), uint32_t(p & ((1 << lq) - 1))};
}

// The 32 channels from ch of the four pixels (y0 | y1, x0 | x1); where fewer
// than 32 are live (n), their copies padded with zeros in buf, so nothing past
// the channels is read.
__attribute__((always_inline)) inline void four_taps(uint8_t const* p[4], uint8_t (&buf)[4][32],
                                                    CroutonView const& in, uint32_t y0, uint32_t y1, uint32_t x0,
                                                    uint32_t x1, uint32_t ch, uint32_t n) {
  p[0] = crouton_element_b(in, 0, y0, x0, ch);
  p[1] = crouton_element_b(in, 0, y0, x1, ch);
  p[2] = crouton_element_b(in, 0, y1, x0, ch);
  p[3] = crouton_element_b(in, 0, y1, x1, ch);
  if (n < 32)
    for (int k = 0; k < 4; ++k) {
      std::memset(buf[k], 0, 32);
      std::memcpy(buf[k], p[k], n);
      p[k] = buf[k];
    }
}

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

}  // namespace

// Separable: for each output row, the two input rows blended once per input
// column ((q - ky) top + ky bottom, 16-bit lanes, 32 channels a column),
// then each output column blends two of those ((q - kx) left + kx right).
// The products are the four-tap weights of the plain form and every sum
// fits its 16-bit lane, so the bits are the same.
__attribute__((target("avx2"))) void resize_fixed_up_u8_avx2(const CroutonView* out, const CroutonView* in,
                                                             uint32_t factor, bool half, int32_t start_row,
                                                             int32_t start_col) {
  if (factor != 2 && factor != 4 && factor != 8) return;
  if (out->width == 0 || out->height == 0 || in->width == 0 || in->height == 0) return;
  const uint32_t q = 2 * factor, shift = factor == 2 ? 4 : (factor == 4 ? 6 : 8);
  const __m256i rnd = _mm256_set1_epi16(short(1u << (shift - 1)));
  const __m128i sh = _mm_cvtsi32_si128(int(shift));
  // The input columns the output reads: [xa, xb].
  const uint32_t xa = clamp_to(start_col + tap_of(0, factor, half).n, in->width);
  const uint32_t xb = clamp_to(start_col + tap_of(out->width - 1, factor, half).n + 1, in->width);
  std::vector<uint16_t> blend(32 * size_t(xb - xa + 1));
  auto column = [&blend](uint32_t x, int h) { return reinterpret_cast<__m256i*>(blend.data() + 32 * size_t(x) + 16 * h); };
  for (uint32_t r = 0; r < out->height; ++r) {
    const Tap ty = tap_of(r, factor, half);
    const uint32_t y0 = clamp_to(start_row + ty.n, in->height), y1 = clamp_to(start_row + ty.n + 1, in->height);
    const __m256i wt = _mm256_set1_epi16(short(q - ty.k)), wb = _mm256_set1_epi16(short(ty.k));
    for (uint32_t ch = 0; ch < out->depth; ch += 32) {
      const uint32_t n = std::min<uint32_t>(32, out->depth - ch);
      for (uint32_t x = xa; x <= xb; ++x) {
        alignas(32) uint8_t buf[2][32];
        uint8_t const* top = crouton_element_b(*in, 0, y0, x, ch);
        uint8_t const* bot = crouton_element_b(*in, 0, y1, x, ch);
        if (n < 32) {
          std::memset(buf, 0, sizeof buf);
          std::memcpy(buf[0], top, n);
          std::memcpy(buf[1], bot, n);
          top = buf[0];
          bot = buf[1];
        }
        for (int h = 0; h < 2; ++h) {
          const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<__m128i const*>(top + 16 * h)));
          const __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<__m128i const*>(bot + 16 * h)));
          _mm256_storeu_si256(column(x - xa, h), _mm256_add_epi16(_mm256_mullo_epi16(a, wt), _mm256_mullo_epi16(b, wb)));
        }
      }
      for (uint32_t c = 0; c < out->width; ++c) {
        const Tap tx = tap_of(c, factor, half);
        const uint32_t x0 = clamp_to(start_col + tx.n, in->width) - xa;
        const uint32_t x1 = clamp_to(start_col + tx.n + 1, in->width) - xa;
        const __m256i wl = _mm256_set1_epi16(short(q - tx.k)), wr = _mm256_set1_epi16(short(tx.k));
        __m256i acc[2];
        for (int h = 0; h < 2; ++h) {
          const __m256i s = _mm256_add_epi16(_mm256_mullo_epi16(_mm256_loadu_si256(column(x0, h)), wl),
                                             _mm256_mullo_epi16(_mm256_loadu_si256(column(x1, h)), wr));
          acc[h] = _mm256_srl_epi16(_mm256_add_epi16(s, rnd), sh);
        }
        const __m256i v = _mm256_permute4x64_epi64(_mm256_packus_epi16(acc[0], acc[1]), 0xD8);
        store_channels(crouton_element_b(*out, 0, r, c, ch), v, n);
      }
    }
  }
}

__attribute__((target("avx2"))) void resize_down2_u8_avx2(const CroutonView* out, const CroutonView* in,
                                                          int32_t start_row) {
  const __m256i two = _mm256_set1_epi16(2);
  for (uint32_t r = 0; r < out->height; ++r) {
    const uint32_t y0 = clamp_to(int64_t(start_row) + 2 * r, in->height);
    const uint32_t y1 = clamp_to(int64_t(start_row) + 2 * r + 1, in->height);
    for (uint32_t c = 0; c < out->width; ++c) {
      const uint32_t x0 = clamp_to(2 * int64_t(c), in->width), x1 = clamp_to(2 * int64_t(c) + 1, in->width);
      for (uint32_t ch = 0; ch < out->depth; ch += 32) {
        const uint32_t n = std::min<uint32_t>(32, out->depth - ch);
        alignas(32) uint8_t buf[4][32];
        uint8_t const* p[4];
        four_taps(p, buf, *in, y0, y1, x0, x1, ch, n);
        __m256i acc[2];
        for (int h = 0; h < 2; ++h) {
          __m256i s = two;
          for (int k = 0; k < 4; ++k)
            s = _mm256_add_epi16(s, _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<__m128i const*>(p[k] + 16 * h))));
          acc[h] = _mm256_srli_epi16(s, 2);
        }
        const __m256i v = _mm256_permute4x64_epi64(_mm256_packus_epi16(acc[0], acc[1]), 0xD8);
        store_channels(crouton_element_b(*out, 0, r, c, ch), v, n);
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
  static const ResizeGeneralFlatFn fn = &resize_general_flat_u8_plain;
  return fn;
}

ResizeX4Fn resizebilin_b_x4_fast() {
  static const ResizeX4Fn fn = resize_avx512_available() ? &resizebilin_b_x4_avx512
                               : resize_avx2_available() ? &resizebilin_b_x4_avx2
                                                         : &resizebilin_b_x4_plain;
  return fn;
}

}  // namespace kdu::kernels
