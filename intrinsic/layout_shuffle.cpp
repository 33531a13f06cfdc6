// Layout shuffle kernels: plain element loops (the reference) and vector
// forms chosen at run time (16-bit slot moves by masked merges, the 2 x 2
// interleaved block arrangement by byte interleaves, the 3 <-> 4 depth
// changers by byte shuffles).
#include "kernels/layout_shuffle.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <cstring>

#include "column_pair_merge.h"
#include "vector_form.h"

namespace {

using kdu::kernels::crouton_element_b;
using kdu::kernels::crouton_element_h;

template <typename E>
E* elem(const CroutonView& v, uint32_t start, uint32_t r, uint32_t c, uint32_t ch) {
  if constexpr (sizeof(E) == 1)
    return crouton_element_b(v, start, r, c, ch);
  else
    return crouton_element_h(v, start, r, c, ch);
}

uint32_t whole_slices(uint32_t depth) { return (depth + 31) / 32 * 32; }

// Whether input pixel (r, c) is inside the input view's extent (an extent of
// 0 does not bound).
bool inside(const CroutonView& in, uint32_t r, uint32_t c) {
  return (in.height == 0 || r < in.height) && (in.width == 0 || c < in.width);
}

CroutonView plane_of(const CroutonView& v, uint32_t k, uint32_t plane) {
  CroutonView p = v;
  p.base = v.base + 4u * k * plane;
  return p;
}

// The 32 channels of one pixel: 32 consecutive bytes (8-bit), or 32
// halfwords two apart (16-bit, interleaved with the other column of the pair;
// the vector form is kdu::kernels::merge_column_h).
template <typename E>
void copy_slot(E* dst, E const* src) {
  if constexpr (sizeof(E) == 1) {
    std::memcpy(dst, src, 32);
  } else if (kora::use_vectors()) {
    kdu::kernels::merge_column_h(dst, src);
  } else {
    for (uint32_t c = 0; c < 32; ++c) dst[2 * c] = src[2 * c];
  }
}

// Four 32-channel pixels a (r0 c0), b (r0 c1), c (r1 c0), d (r1 c1) as 128
// bytes, channel by channel: a d0 b d0 c d0 d d0 a d1 ...
inline void interleave_cell(uint8_t* out, uint8_t const* a, uint8_t const* b, uint8_t const* c, uint8_t const* d) {
  for (int half = 0; half < 2; ++half) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<__m128i const*>(a + 16 * half));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<__m128i const*>(b + 16 * half));
    const __m128i vc = _mm_loadu_si128(reinterpret_cast<__m128i const*>(c + 16 * half));
    const __m128i vd = _mm_loadu_si128(reinterpret_cast<__m128i const*>(d + 16 * half));
    const __m128i ab0 = _mm_unpacklo_epi8(va, vb), ab1 = _mm_unpackhi_epi8(va, vb);
    const __m128i cd0 = _mm_unpacklo_epi8(vc, vd), cd1 = _mm_unpackhi_epi8(vc, vd);
    __m128i* o = reinterpret_cast<__m128i*>(out + 64 * half);
    _mm_storeu_si128(o, _mm_unpacklo_epi16(ab0, cd0));
    _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(ab0, cd0));
    _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(ab1, cd1));
    _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(ab1, cd1));
  }
}

// 4-byte pixels to 3-byte ones and back, four pixels per 16-byte shuffle;
// the loops stop where a whole 16-byte load or store would leave the
// buffers, single pixels finish.
__attribute__((target("ssse3"))) uint32_t depth4to3_vec(uint8_t* o, uint8_t const* s, uint32_t pixels) {
  const __m128i ctl = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  uint32_t p = 0;
  for (; 3 * p + 16 <= 3 * pixels && p + 4 <= pixels; p += 4)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 3 * p),
                     _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<__m128i const*>(s + 4 * p)), ctl));
  return p;
}
__attribute__((target("ssse3"))) uint32_t depth3to4_vec(uint8_t* o, uint8_t const* s, uint32_t pixels, uint8_t fill) {
  const __m128i ctl = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i f = _mm_set1_epi32(int32_t(uint32_t(fill) << 24));
  uint32_t p = 0;
  for (; 3 * p + 16 <= 3 * pixels && p + 4 <= pixels; p += 4)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 4 * p),
                     _mm_or_si128(_mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<__m128i const*>(s + 3 * p)), ctl), f));
  return p;
}

template <typename E>
void s2b2x2(const CroutonView* out, const CroutonView* in, uint32_t plane, uint32_t start) {
  const uint32_t depth = whole_slices(out->depth);
  for (uint32_t k = 0; k < 4; ++k) {
    const CroutonView o = plane_of(*out, k, plane);
    const uint32_t i = k / 2, j = k % 2;
    for (uint32_t y = 0; y < out->height; ++y)
      for (uint32_t x = 0; x < out->width; ++x) {
        if (!inside(*in, 2 * y + i, 2 * x + j)) continue;
        for (uint32_t c = 0; c < depth; c += 32) copy_slot<E>(elem<E>(o, 0, y, x, c), elem<E>(*in, start, 2 * y + i, 2 * x + j, c));
      }
  }
}

template <typename E>
void b2s2x2(const CroutonView* out, const CroutonView* in, uint32_t plane) {
  const uint32_t depth = whole_slices(out->depth);
  for (uint32_t y = 0; y < out->height; ++y)
    for (uint32_t x = 0; x < out->width; ++x) {
      const CroutonView p = plane_of(*in, (y % 2) * 2 + x % 2, plane);
      for (uint32_t c = 0; c < depth; c += 32) copy_slot<E>(elem<E>(*out, 0, y, x, c), elem<E>(p, 0, y / 2, x / 2, c));
    }
}


}  // namespace

extern "C" {

void space2x2tobatch_b_00(const CroutonView* out, const CroutonView* in, uint32_t plane) {
  s2b2x2<uint8_t>(out, in, plane, 0);
}
void space2x2tobatch_b(const CroutonView* out, const CroutonView* in, uint32_t plane, uint32_t start) {
  if (start == 0) return space2x2tobatch_b_00(out, in, plane);
  s2b2x2<uint8_t>(out, in, plane, start);
}
void space2x2tobatch_h_00(const CroutonView* out, const CroutonView* in, uint32_t plane) {
  s2b2x2<uint16_t>(out, in, plane, 0);
}
void space2x2tobatch_h(const CroutonView* out, const CroutonView* in, uint32_t plane, uint32_t start) {
  if (start == 0) return space2x2tobatch_h_00(out, in, plane);
  s2b2x2<uint16_t>(out, in, plane, start);
}
void batch2space2x2_b(const CroutonView* out, const CroutonView* in, uint32_t plane) {
  b2s2x2<uint8_t>(out, in, plane);
}
void batch2space2x2_h(const CroutonView* out, const CroutonView* in, uint32_t plane) {
  b2s2x2<uint16_t>(out, in, plane);
}
void convert_from_crouton_b_align(uint8_t* out, const CroutonView* in, uint32_t, int32_t row_stride) {
  for (uint32_t h = 0; h < in->height; ++h)
    for (uint32_t w = 0; w < in->width; ++w)
      for (uint32_t d0 = 0; d0 < in->depth; d0 += 32)
        std::memcpy(out + int32_t(h) * row_stride + w * in->depth + d0, crouton_element_b(*in, 0, h, w, d0),
                    in->depth - d0 < 32 ? in->depth - d0 : 32);
}

void crouton_cm_to_sm2x2(const CroutonView* out, const CroutonView* in, uint32_t start) {
  uint8_t* const* ot = kdu::kernels::view_table(*out);
  const uint32_t depth = whole_slices(out->depth);
  const bool vec = kora::use_vectors();
  for (uint32_t h = 0; h < out->height; ++h)
    for (uint32_t w = 0; w < out->width; ++w) {
      // Whole 2 x 2 cells at once: the cell's four pixels per depth block.
      if (vec && h % 2 == 0 && w % 2 == 0 && h + 1 < out->height && w + 1 < out->width) {
        for (uint32_t d = 0; d < depth; d += 32) {
          uint8_t* block = ot[(h / 8) * out->stride_h + (w / 8) * out->stride_w + d / 32];
          interleave_cell(block + 512 * ((h % 8) / 2) + 128 * ((w % 8) / 2), crouton_element_b(*in, start, h, w, d),
                          crouton_element_b(*in, start, h, w + 1, d), crouton_element_b(*in, start, h + 1, w, d),
                          crouton_element_b(*in, start, h + 1, w + 1, d));
        }
        ++w;  // the cell's second column is done; its second row too
        continue;
      }
      if (vec && h % 2 == 1 && w + 1 < out->width && w % 2 == 0 && h < out->height) {
        // Row h - 1 ran this cell whole.
        ++w;
        continue;
      }
      for (uint32_t d = 0; d < depth; ++d) {
        uint8_t* block = ot[(h / 8) * out->stride_h + (w / 8) * out->stride_w + d / 32];
        const uint32_t r = h % 8, c = w % 8;
        block[512 * (r / 2) + 128 * (c / 2) + 4 * (d % 32) + 2 * (r % 2) + c % 2] =
            *crouton_element_b(*in, start, h, w, d);
      }
    }
}

void depthslice_copy_cwu(uint32_t d_out, uint32_t pixels, void* dst, const void* src, uint32_t d_in) {
  auto* o = static_cast<uint8_t*>(dst);
  auto const* s = static_cast<uint8_t const*>(src);
  if (pixels == 1 || d_out == d_in) {
    std::memcpy(o, s, size_t(pixels) * d_out);
    return;
  }
  for (uint32_t p = 0; p < pixels; ++p) std::memcpy(o + size_t(p) * d_out, s + size_t(p) * d_in, d_out);
}

void depth3to4_fill_cwu(void* dst, const void* src, uint32_t out_bytes, uint32_t fill) {
  auto* o = static_cast<uint8_t*>(dst);
  auto const* s = static_cast<uint8_t const*>(src);
  const uint32_t done = kora::use_avx2() ? 4 * depth3to4_vec(o, s, out_bytes / 4, uint8_t(fill)) : 0;
  for (uint32_t i = done; i < out_bytes; ++i) o[i] = i % 4 == 3 ? uint8_t(fill) : s[(i / 4) * 3 + i % 4];
}

void depth4to3_cwu(void* dst, const void* src, uint32_t in_bytes) {
  auto* o = static_cast<uint8_t*>(dst);
  auto const* s = static_cast<uint8_t const*>(src);
  const uint32_t done = kora::use_avx2() ? depth4to3_vec(o, s, in_bytes / 4) : 0;
  for (uint32_t p = done; p < in_bytes / 4; ++p) std::memcpy(o + 3 * p, s + 4 * p, 3);
}

}  // extern "C"
