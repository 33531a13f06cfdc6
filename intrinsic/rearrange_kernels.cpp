// Space, batch and transpose rearrangement kernels over crouton views.
#include "kernels/rearrange_kernels.h"

namespace {

using kdu::kernels::crouton_element_b;
using kdu::kernels::crouton_element_h;

struct B8 {
  using T = uint8_t;
  static T* at(const CroutonView& v, uint32_t s, uint32_t r, uint32_t c, uint32_t d) {
    return crouton_element_b(v, s, r, c, d);
  }
};
struct H16 {
  using T = uint16_t;
  static T* at(const CroutonView& v, uint32_t s, uint32_t r, uint32_t c, uint32_t d) {
    return crouton_element_h(v, s, r, c, d);
  }
};

CroutonView plane(const CroutonView& v, uint32_t k, int32_t P) {
  CroutonView p = v;
  p.base = v.base + k * uint32_t(P) * 4u;
  return p;
}

template <typename K>
void space_to_batch(const CroutonView& out, const CroutonView& in, int32_t P, uint32_t start, int32_t bh,
                    int32_t bw) {
  if (bh <= 0 || bw <= 0) return;
  for (int32_t i = 0; i < bh; ++i)
    for (int32_t j = 0; j < bw; ++j) {
      const CroutonView o = plane(out, uint32_t(i * bw + j), P);
      for (uint32_t y = 0; y < out.height; ++y) {
        const uint32_t sy = y * uint32_t(bh) + uint32_t(i);
        if (sy >= in.height) break;
        for (uint32_t x = 0; x < out.width; ++x) {
          const uint32_t sx = x * uint32_t(bw) + uint32_t(j);
          if (sx >= in.width) break;
          for (uint32_t d = 0; d < out.depth && d < in.depth; ++d) *K::at(o, 0, y, x, d) = *K::at(in, start, sy, sx, d);
        }
      }
    }
}

template <typename K>
void batch_to_space(const CroutonView& out, const CroutonView& in, int32_t P, uint32_t start, int32_t bh,
                    int32_t bw) {
  if (bh <= 0 || bw <= 0) return;
  for (uint32_t Y = 0; Y < out.height; ++Y)
    for (uint32_t X = 0; X < out.width; ++X) {
      const uint32_t i = Y % uint32_t(bh), y = Y / uint32_t(bh), j = X % uint32_t(bw), x = X / uint32_t(bw);
      if (y >= in.height || x >= in.width) continue;
      const CroutonView p = plane(in, i * uint32_t(bw) + j, P);
      for (uint32_t d = 0; d < out.depth && d < in.depth; ++d) *K::at(out, 0, Y, X, d) = *K::at(p, start, y, x, d);
    }
}

template <typename K>
void s2d4x4(const typename K::T* src, const CroutonView& out) {
  const uint32_t cn = out.depth / 16;
  const uint32_t row = 4 * out.width * cn;  // elements per flat source row
  for (uint32_t y = 0; y < out.height; ++y)
    for (uint32_t x = 0; x < out.width; ++x)
      for (uint32_t i = 0; i < 4; ++i)
        for (uint32_t j = 0; j < 4; ++j)
          for (uint32_t c = 0; c < cn; ++c)
            *K::at(out, 0, y, x, (i * 4 + j) * cn + c) = src[(4 * y + i) * row + (4 * x + j) * cn + c];
}

template <typename K>
void transpose_hw(const CroutonView& out, const CroutonView& in) {
  for (uint32_t h = 0; h < in.height && h < out.width; ++h)
    for (uint32_t w = 0; w < in.width && w < out.height; ++w)
      for (uint32_t d = 0; d < in.depth && d < out.depth; ++d) *K::at(out, 0, w, h, d) = *K::at(in, 0, h, w, d);
}

template <typename K>
void transpose_wd(const CroutonView& out, const CroutonView& in) {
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
