// Space-to-depth and fixed-shape im2col kernels of the matrix-unit
// convolution preparation.
#include "kernels/conv_rearrange.h"

#include <cstring>

#include "kernels/crouton_width.h"

using kdu::kernels::crouton_element_b;
using kdu::kernels::crouton_element_h;

namespace {

// Selects the crouton accessor from the element type, so s2d and s4 are written once for both
// widths. Only the two specialisations exist; another element type does not compile.
template <typename E>
struct Elem;
template <>
struct Elem<uint8_t> {
  static uint8_t* at(CroutonView const& v, uint32_t start, uint32_t r, uint32_t c, uint32_t d) {
    return crouton_element_b(v, start, r, c, d);
  }
};
template <>
struct Elem<uint16_t> {
  static uint16_t* at(CroutonView const& v, uint32_t start, uint32_t r, uint32_t c, uint32_t d) {
    return crouton_element_h(v, start, r, c, d);
  }
};

// One 32-channel slot: 32 consecutive bytes (8-bit) or 32 halfwords two
// apart (16-bit).
template <typename E>
inline void zero_slot(E* dst) {
  // The 16-bit step of two leaves the halfwords in between alone, because they belong to the other
  // column of the pair.
  for (uint32_t k = 0; k < 32; ++k) dst[(sizeof(E) == 1 ? 1 : 2) * k] = 0;
}
// Copies all 32 channels even when the depth ends inside the slot, so the source's padding
// channels travel along.
template <typename E>
inline void copy_slot(E* dst, E const* src) {
  if constexpr (sizeof(E) == 1) {
    std::memcpy(dst, src, 32);
  } else {
    // Both pointers already sit on their own column's halfword, so even steps work whichever
    // column of a pair each one is in.
    for (uint32_t k = 0; k < 32; ++k) dst[2 * k] = src[2 * k];
  }
}

// rows x cols phases: phase (i, j) of output pixel (y, x) is input pixel
// (2y + i, 2x + j); with the column shift flag the odd-column phases (j = 1)
// take input column 2x - 1 instead (zeros at x = 0). The output's extent is
// its view's when the view gives one, else half the input's, rounded up;
// phases past the input's edge are left alone.
template <typename E>
void s2d(CroutonView const& out, CroutonView const& in, uint32_t start, uint32_t s, uint32_t ph, uint32_t pw) {
  const uint32_t rows = out.height != 0 ? out.height : (in.height + 1) / 2;
  const uint32_t cols = out.width != 0 ? out.width : (in.width + 1) / 2;
  // Without an input depth the count comes from the output: depth 256 with 2 x 2 phases gives 256
  // / 128 = 2 blocks. A given depth rounds up, so 40 channels also take 2.
  const uint32_t blocks = in.depth != 0 ? (in.depth + 31) / 32 : out.depth / (32 * ph * pw);
  for (uint32_t D = 0; D < blocks; ++D)
    for (uint32_t y = 0; y < rows; ++y)
      for (uint32_t x = 0; x < cols; ++x)
        for (uint32_t i = 0; i < ph; ++i)
          for (uint32_t j = 0; j < pw; ++j) {
            // Each phase fills a whole 32-channel slot, and the phases of one input block stay
            // together: with 2 x 2 phases, D = 1, i = 1, j = 0 starts at channel 32 * (4 + 2) =
            // 192.
            E* dst = Elem<E>::at(out, 0, y, x, 32 * (ph * pw * D + pw * i + j));
            const bool back = s != 0 && j == 1;
            // Handled before the column is computed, since 2 * x - 1 would wrap in unsigned
            // arithmetic. It also precedes the edge test, so this slot is zeroed even when its row
            // lies past the input.
            if (back && x == 0) {
              zero_slot(dst);
              continue;
            }
            // At x = 3 the even phase reads column 6; the odd one reads 7, or 5 with the shift.
            const uint32_t r = 2 * y + i, c = back ? 2 * x - 1 : 2 * x + j;
            // An input height of 5 gives 3 output rows, and the last one's i = 1 phase would need
            // row 5. That slot keeps its old contents, so a caller that reads it must fill it
            // beforehand.
            if (r >= in.height || c >= in.width) continue;
            copy_slot(dst, Elem<E>::at(in, start, r, c, 32 * D));
          }
}

// Takes the top left 3 x 3 pixels of each 4 x 4 input cell as nine 32-channel slots; the cell's
// fourth row and column are not read. The extent comes from the output view alone, and columns
// past the input's width leave their slots unwritten.
template <typename E>
void s4(CroutonView const& out, CroutonView const& in, uint32_t start) {
  const uint32_t blocks = (in.depth + 31) / 32;
  for (uint32_t D = 0; D < blocks; ++D)
    for (uint32_t y = 0; y < out.height; ++y)
      for (uint32_t x = 0; x < out.width; ++x)
        for (uint32_t i = 0; i < 3; ++i)
          for (uint32_t j = 0; j < 3 && 4 * x + j < in.width; ++j)
            copy_slot(Elem<E>::at(out, 0, y, x, 32 * (9 * D + 3 * i + j)),
                      Elem<E>::at(in, start, 4 * y + i, 4 * x + j, 32 * D));
}

}  // namespace

extern "C" {

// Only bit 0 of s selects the column shift; higher bits are ignored.
void space2x2todepth_b_stride2(const CroutonView* out, const CroutonView* in, uint32_t start, uint32_t s) {
  s2d<uint8_t>(*out, *in, start, s & 1u, 2, 2);
}
void space2x2todepth_h_stride2_align(const CroutonView* out, const CroutonView* in, uint32_t start, uint32_t s) {
  s2d<uint16_t>(*out, *in, start, s & 1u, 2, 2);
}
void space1x2todepth_b_stride2(const CroutonView* out, const CroutonView* in, uint32_t start, uint32_t s, uint32_t) {
  s2d<uint8_t>(*out, *in, start, s & 1u, 1, 2);
}
// With a single column phase there is no j = 1 to shift, so the flag is fixed at 0.
void space2x1todepth_b_stride2(const CroutonView* out, const CroutonView* in, uint32_t start, uint32_t, uint32_t) {
  s2d<uint8_t>(*out, *in, start, 0, 2, 1);
}
void space2x2todepth_h_stride2(const CroutonView* out, const CroutonView* in, uint32_t start, uint32_t s) {
  // Both routes run the same s2d instantiation, so the result does not depend on which is taken.
  if (start == 0) {
    space2x2todepth_h_stride2_align(out, in, 0, s);
    return;
  }
  s2d<uint16_t>(*out, *in, start, s & 1u, 2, 2);
}
void space2x1todepth_h_stride2(const CroutonView* out, const CroutonView* in, uint32_t start, uint32_t) {
  s2d<uint16_t>(*out, *in, start, 0, 2, 1);
}
void space1x2todepth_h_stride2(const CroutonView* out, const CroutonView* in, uint32_t start, uint32_t s) {
  s2d<uint16_t>(*out, *in, start, s & 1u, 1, 2);
}
void conv3x3s4_s2d_b(const CroutonView* out, const CroutonView* in, uint32_t start) { s4<uint8_t>(*out, *in, start); }
void conv3x3s4_s2d_h(const CroutonView* out, const CroutonView* in, uint32_t start) { s4<uint16_t>(*out, *in, start); }

// The division turns the row stride into a count of 3-channel pixels, so 672 is passed as 224; a
// remainder would be dropped.
void inconv_im2col_3x3s2d3_b(const CroutonView* out, const uint8_t* in, uint32_t stride, uint32_t h, uint32_t) {
  inconv_im2col_general_b(out, 8, in, h, stride / 3, 3, 3, 3, 2, 2);
}
void inconv_im2col_2x2s2d3_b(const CroutonView* out, const uint8_t* in, uint32_t stride, uint32_t h, uint32_t) {
  inconv_im2col_general_b(out, 8, in, h, stride / 3, 3, 2, 2, 2, 2);
}
void inconv_im2col_4x4s4_b(const CroutonView* out, const uint8_t* in, uint32_t stride, uint32_t h, uint32_t d) {
  // Guards the division below; out is left untouched.
  if (d == 0) return;
  inconv_im2col_general_b(out, 8, in, h, stride / d, d, 4, 4, 4, 4);
}
void inconv_im2col_3x3s1d3_b(const CroutonView* out, const uint8_t* in, uint32_t stride, uint32_t h, uint32_t) {
  inconv_im2col_general_b(out, 8, in, h, stride / 3, 3, 3, 3, 1, 1);
}
// With one channel the stride is already the pixel count and goes through undivided.
void inconv_im2col_3x3s2d1_b(const CroutonView* out, const uint8_t* in, uint32_t stride, uint32_t h, uint32_t) {
  inconv_im2col_general_b(out, 8, in, h, stride, 1, 3, 3, 2, 2);
}
void inconv_im2col_3x3s2d3_h(const CroutonView* out, const uint16_t* in, uint32_t stride, uint32_t h, uint32_t) {
  inconv_im2col_general_h(out, in, h, stride / 3, 3, 3, 3, 2, 2);
}
// Unlike its neighbours, this one takes the height first and then a width in place of a stride.
void inconv_im2col_4x4s4d1_h(const CroutonView* out, const uint16_t* in, uint32_t h, uint32_t w) {
  inconv_im2col_general_h(out, in, h, w, 1, 4, 4, 4, 4);
}
void inconv_im2col_3x3s1d3_h(const CroutonView* out, const uint16_t* in, uint32_t stride, uint32_t h, uint32_t) {
  inconv_im2col_general_h(out, in, h, stride / 3, 3, 3, 3, 1, 1);
}
void inconv_im2col_3x3s1d1_h(const CroutonView* out, const uint16_t* in, uint32_t stride, uint32_t h, uint32_t) {
  inconv_im2col_general_h(out, in, h, stride, 1, 3, 3, 1, 1);
}

}  // extern "C"
