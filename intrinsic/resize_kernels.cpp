// Fixed-ratio resize kernels on flat 8-bit data; see resize_kernels.h.
#include "kernels/resize_kernels.h"

#include <algorithm>

extern "C" void resize_bilinear_flat_u8_x4(uint8_t* out, uint8_t const* in, uint32_t batches, uint32_t out_rows,
                                           uint32_t out_width, uint32_t in_height, uint32_t in_width, uint32_t depth,
                                           int32_t start_row) {
  const size_t in_row = size_t(in_width) * depth, out_row = size_t(out_width) * depth;
  for (uint32_t b = 0; b < batches; ++b) {
    uint8_t const* ib = in + size_t(b) * in_height * in_row;
    uint8_t* ob = out + size_t(b) * out_rows * out_row;
    for (uint32_t R = 0; R < out_rows; ++R) {
      const uint32_t r = uint32_t(start_row) + R / 4, i = R % 4;
      const uint32_t r1 = std::min(r + 1, in_height - 1);
      uint8_t const* a = ib + size_t(r) * in_row;
      uint8_t const* c = ib + size_t(r1) * in_row;
      uint8_t* o = ob + size_t(R) * out_row;
      for (uint32_t C = 0; C < out_width; ++C) {
        const uint32_t x = C / 4, j = C % 4, x1 = std::min(x + 1, in_width - 1);
        const uint32_t w00 = (4 - i) * (4 - j), w01 = (4 - i) * j, w10 = i * (4 - j), w11 = i * j;
        for (uint32_t d = 0; d < depth; ++d) {
          const uint32_t s = w00 * a[x * depth + d] + w01 * a[x1 * depth + d] + w10 * c[x * depth + d] +
                             w11 * c[x1 * depth + d] + 8;
          o[C * depth + d] = uint8_t(std::min<uint32_t>(s >> 4, 255));
        }
      }
    }
  }
}

namespace {

template <typename E, unsigned F>
void near_up(const CroutonView* out, const CroutonView* in, int32_t s, int32_t sc) {
  for (uint32_t r = 0; r < out->height; ++r)
    for (uint32_t c = 0; c < out->width; ++c)
      for (uint32_t ch = 0; ch < out->depth; ++ch) {
        const uint32_t ir = uint32_t(s) + r / F, ic = uint32_t(sc) + c / F;
        if constexpr (sizeof(E) == 1) {
          *kdu::kernels::crouton_element_b(*out, 0, r, c, ch) = *kdu::kernels::crouton_element_b(*in, 0, ir, ic, ch);
        } else {
          *kdu::kernels::crouton_element_h(*out, 0, r, c, ch) = *kdu::kernels::crouton_element_h(*in, 0, ir, ic, ch);
        }
      }
}

}  // namespace

extern "C" void resize_near_crouton_u8_x2(const CroutonView* out, const CroutonView* in, int32_t start_row) {
  near_up<uint8_t, 2>(out, in, start_row, 0);
}
extern "C" void resize_near_crouton_u8_x4(const CroutonView* out, const CroutonView* in, int32_t start_row) {
  near_up<uint8_t, 4>(out, in, start_row, 0);
}
extern "C" void resize_near_crouton_u8_x8(const CroutonView* out, const CroutonView* in, int32_t start_row,
                                          int32_t start_col) {
  near_up<uint8_t, 8>(out, in, start_row, start_col);
}
extern "C" void resize_near_crouton_u16_x2(const CroutonView* out, const CroutonView* in, int32_t start_row) {
  near_up<uint16_t, 2>(out, in, start_row, 0);
}
