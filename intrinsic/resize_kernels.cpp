// Fixed-ratio resize kernels on flat 8-bit data; see resize_kernels.h.
#include "kernels/resize_kernels.h"

#include <algorithm>

// Blends with integer weights out of 16. Output row R lies between input rows start_row + R / 4
// and the next one, and columns go the same way from column 0. Only the second row and column are
// clamped, so the caller must keep start_row + (out_rows - 1) / 4 below in_height and (out_width -
// 1) / 4 below in_width.
void kdu::kernels::resize_bilinear_flat_u8_x4_plain(uint8_t* out, uint8_t const* in, uint32_t batches,
                                                    uint32_t out_rows, uint32_t out_width, uint32_t in_height,
                                                    uint32_t in_width, uint32_t depth, int32_t start_row) {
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
        // The four weights sum to 16: for i = 1, j = 2 they are 6, 6, 2 and 2. The 8 added to the
        // sum is half of that and rounds halves up.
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

extern "C" void resize_bilinear_flat_u8_x4(uint8_t* out, uint8_t const* in, uint32_t batches, uint32_t out_rows,
                                           uint32_t out_width, uint32_t in_height, uint32_t in_width, uint32_t depth,
                                           int32_t start_row) {
  kdu::kernels::resize_flat_u8_x4()(out, in, batches, out_rows, out_width, in_height, in_width, depth, start_row);
}

// The taps give two input indices per output row and column, and the weight of the second one in
// units of 1 / 32768. The vertical blend comes first and is rounded before the horizontal one.
// Indices are used as given, so they must already lie inside the input.
void kdu::kernels::resize_general_flat_u8_plain(uint8_t* out, uint8_t const* in, uint32_t batches,
                                                uint32_t in_height, uint32_t in_width, uint32_t rows, uint32_t cols,
                                                uint32_t depth, ResizeFlatTaps const& taps) {
  auto sat16 = [](int64_t v) { return std::clamp<int64_t>(v, 0, 65535); };
  const size_t in_row = size_t(in_width) * depth;
  for (uint32_t b = 0; b < batches; ++b)
    for (uint32_t r = 0; r < rows; ++r) {
      uint8_t const* p1 = in + (size_t(b) * in_height + taps.r0[r]) * in_row;
      uint8_t const* p2 = in + (size_t(b) * in_height + taps.r1[r]) * in_row;
      const int64_t w = taps.wr[r];
      uint8_t* orow = out + (size_t(b) * rows + r) * cols * depth;
      for (uint32_t c = 0; c < cols; ++c) {
        const int64_t v = taps.wc[c];
        for (uint32_t d = 0; d < depth; ++d) {
          auto vert = [&](uint32_t col) {
            // The vertical result keeps 6 fraction bits: 100 becomes 12800, and with equal rows
            // (12800 x 32768 + 0x8000) >> 16 is 6400 = 100 x 64.
            const int64_t a = int64_t(p1[col * depth + d]) << 7, bb = int64_t(p2[col * depth + d]) << 7;
            return sat16((a * (32768 - w) + bb * w + 0x8000) >> 16);
          };
          const int64_t t1 = vert(taps.c0[c]), t2 = vert(taps.c1[c]);
          // This shift truncates and only the next one rounds: 6400 x 32768 >> 5 is 6553600, and
          // (6553600 + 32768) >> 16 is 100 again.
          const int64_t u = (t1 * (32768 - v) + t2 * v) >> 5;
          orow[c * depth + d] = uint8_t(std::min<int64_t>(sat16((u + 0x8000) >> 16), 255));
        }
      }
    }
}

namespace {

// Each input element fills an F x F block, as output (r, c) copies input (s + r / F, sc + c / F).
// Nothing is clamped, so the offsets and the output size must keep these indices inside the input.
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

// Turns the run-time factor into a template argument. A factor other than 2, 4 or 8 matches no
// branch and leaves the output untouched.
void kdu::kernels::resize_near_up_u8_plain(const CroutonView* out, const CroutonView* in, uint32_t factor,
                                           int32_t start_row, int32_t start_col) {
  if (factor == 2) near_up<uint8_t, 2>(out, in, start_row, start_col);
  if (factor == 4) near_up<uint8_t, 4>(out, in, start_row, start_col);
  if (factor == 8) near_up<uint8_t, 8>(out, in, start_row, start_col);
}
extern "C" void resize_near_crouton_u8_x2(const CroutonView* out, const CroutonView* in, int32_t start_row) {
  kdu::kernels::resize_near_up_u8()(out, in, 2, start_row, 0);
}
extern "C" void resize_near_crouton_u8_x4(const CroutonView* out, const CroutonView* in, int32_t start_row) {
  kdu::kernels::resize_near_up_u8()(out, in, 4, start_row, 0);
}
extern "C" void resize_near_crouton_u8_x8(const CroutonView* out, const CroutonView* in, int32_t start_row,
                                          int32_t start_col) {
  kdu::kernels::resize_near_up_u8()(out, in, 8, start_row, start_col);
}
void kdu::kernels::resize_near_u16_x2_plain(const CroutonView* out, const CroutonView* in, int32_t start_row) {
  near_up<uint16_t, 2>(out, in, start_row, 0);
}
extern "C" void resize_near_crouton_u16_x2(const CroutonView* out, const CroutonView* in, int32_t start_row) {
  kdu::kernels::resize_near_u16_x2()(out, in, start_row);
}

namespace {

template <typename E>
E& at(const CroutonView& v, uint32_t r, uint32_t c, uint32_t ch) {
  if constexpr (sizeof(E) == 1) {
    return *kdu::kernels::crouton_element_b(v, 0, r, c, ch);
  } else {
    return *kdu::kernels::crouton_element_h(v, 0, r, c, ch);
  }
}

// Reads past an edge repeat the edge element. n must be at least 1. The index is 64-bit and signed
// so that positions below 0 reach the clamp unwrapped.
uint32_t clampi(int64_t x, uint32_t n) { return uint32_t(x < 0 ? 0 : (x >= int64_t(n) ? int64_t(n) - 1 : x)); }

// Taps and weights of output index r for factor f (positions in units of
// 1 / 2f): n, n + 1 with weights (2f - k, k).
struct Tap {
  int64_t n;
  uint32_t k;
};
// With half, output centre r + 0.5 maps to (r + 0.5) / f - 0.5, which is (2r + 1 - f) / 2f;
// otherwise the position is r / f. Without half, f = 4 and r = 3 give p = 6, q = 8, so n = 0 and k
// = 6.
Tap tap(uint32_t r, unsigned f, bool half) {
  const int64_t q = 2 * int64_t(f), p = half ? 2 * int64_t(r) + 1 - int64_t(f) : 2 * int64_t(r);
  // Rounds down for negative p too, where plain division would round toward zero and make k
  // negative. With half, f = 2 and r = 0 give p = -1, q = 4, so n = -1 and k = 3.
  const int64_t n = p >= 0 ? p / q : -((-p + q - 1) / q);
  return Tap{n, uint32_t(p - n * q)};
}

// Takes a tap pair per row and column from tap(), moves it by s or sc, and applies the four weight
// products in one sum that is rounded once.
template <typename E>
void fixed_up(const CroutonView* out, const CroutonView* in, unsigned f, bool half, int32_t s, int32_t sc) {
  // The weights sum to q x q and shift is its base-2 logarithm: 16 and 4 for f = 2, 64 and 6 for f
  // = 4, 256 and 8 for f = 8. Other factors have no matching shift.
  const uint32_t q = 2 * f, shift = 2 * (f == 2 ? 2 : (f == 4 ? 3 : 4));
  const uint32_t top = sizeof(E) == 1 ? 255 : 65535;
  for (uint32_t r = 0; r < out->height; ++r) {
    const Tap ty = tap(r, f, half);
    // Each tap is clamped on its own from the unclamped position. With s = 0 and n = -1 both
    // become row 0, so the edge row is repeated whatever the weights.
    const uint32_t y0 = clampi(s + ty.n, in->height), y1 = clampi(s + ty.n + 1, in->height);
    for (uint32_t c = 0; c < out->width; ++c) {
      const Tap tx = tap(c, f, half);
      const uint32_t x0 = clampi(sc + tx.n, in->width), x1 = clampi(sc + tx.n + 1, in->width);
      const uint64_t w00 = uint64_t(q - ty.k) * (q - tx.k), w01 = uint64_t(q - ty.k) * tx.k;
      const uint64_t w10 = uint64_t(ty.k) * (q - tx.k), w11 = uint64_t(ty.k) * tx.k;
      for (uint32_t ch = 0; ch < out->depth; ++ch) {
        const uint64_t v = w00 * at<E>(*in, y0, x0, ch) + w01 * at<E>(*in, y0, x1, ch) +
                           w10 * at<E>(*in, y1, x0, ch) + w11 * at<E>(*in, y1, x1, ch) + (uint64_t(1) << (shift - 1));
        at<E>(*out, r, c, ch) = E(std::min<uint64_t>(v >> shift, top));
      }
    }
  }
}

// Takes the rounded mean of each 2 x 2 block, from input row s and column 0. Clamping covers odd
// sizes: with width 5, output column 2 reads column 4 twice.
template <typename E>
void down2(const CroutonView* out, const CroutonView* in, int32_t s) {
  const uint32_t top = sizeof(E) == 1 ? 255 : 65535;
  for (uint32_t r = 0; r < out->height; ++r) {
    const uint32_t y0 = clampi(int64_t(s) + 2 * r, in->height), y1 = clampi(int64_t(s) + 2 * r + 1, in->height);
    for (uint32_t c = 0; c < out->width; ++c) {
      const uint32_t x0 = clampi(2 * int64_t(c), in->width), x1 = clampi(2 * int64_t(c) + 1, in->width);
      for (uint32_t ch = 0; ch < out->depth; ++ch) {
        const uint32_t v = uint32_t(at<E>(*in, y0, x0, ch)) + at<E>(*in, y0, x1, ch) + at<E>(*in, y1, x0, ch) +
                           at<E>(*in, y1, x1, ch) + 2;
        at<E>(*out, r, c, ch) = E(std::min<uint32_t>(v >> 2, top));
      }
    }
  }
}

template <typename E>
void from1x1(const CroutonView* out, const CroutonView* in) {
  for (uint32_t r = 0; r < out->height; ++r)
    for (uint32_t c = 0; c < out->width; ++c)
      for (uint32_t ch = 0; ch < out->depth; ++ch) at<E>(*out, r, c, ch) = at<E>(*in, 0, 0, ch);
}

}  // namespace

extern "C" {

void resize_bilinear_crouton_u8_down2(const CroutonView* out, const CroutonView* in, int32_t start_row, int32_t) {
  kdu::kernels::resize_down2_u8()(out, in, start_row);
}
void resize_bilinear_crouton_u8_x2(const CroutonView* out, const CroutonView* in, int32_t start_row) {
  kdu::kernels::resize_fixed_up_u8()(out, in, 2, false, start_row, 0);
}
// With half-pixel positions the first tap of output row 0 is n = -1, so the added 1 makes
// start_row the row of that tap. A start_row of -1 thus puts output row 0 at the top edge of the
// input, where the clamp repeats row 0. Columns work the same way.
void resize_bilinear_crouton_u8_x2_halfpix(const CroutonView* out, const CroutonView* in, int32_t start_row,
                                           int32_t start_col) {
  kdu::kernels::resize_fixed_up_u8()(out, in, 2, true, start_row + 1, start_col + 1);
}
void resize_bilinear_crouton_u8_x4_halfpix(const CroutonView* out, const CroutonView* in, int32_t start_row,
                                           int32_t start_col) {
  kdu::kernels::resize_fixed_up_u8()(out, in, 4, true, start_row + 1, start_col + 1);
}
void resize_bilinear_crouton_u8_x8(const CroutonView* out, const CroutonView* in, int32_t start_row,
                                   int32_t start_col) {
  kdu::kernels::resize_fixed_up_u8()(out, in, 8, false, start_row, start_col);
}
void resizebilin_b_x4(const CroutonView* out, const CroutonView* in, int32_t row_offset) {
  kdu::kernels::resizebilin_b_x4_fast()(out, in, row_offset);
}
void resize_bilinear_crouton_u8_from1x1(const CroutonView* out, const CroutonView* in, uint32_t) {
  from1x1<uint8_t>(out, in);
}
void resize_bilinear_crouton_u16_down2(const CroutonView* out, const CroutonView* in, int32_t start_row, int32_t) {
  down2<uint16_t>(out, in, start_row);
}
// Uses averages of two, each rounded up, instead of one weighted sum. The result can differ from a
// single rounding: 0, 1 above 0, 0 gives avg(avg(0, 1), avg(0, 0)) = 1, while the rounded mean of
// the four is 0.
void resize_bilinear_crouton_u16_x2(const CroutonView* out, const CroutonView* in, int32_t start_row) {
  auto avg = [](uint32_t a, uint32_t b) { return (a + b + 1) >> 1; };
  for (uint32_t r = 0; r < out->height; ++r) {
    const uint32_t y0 = clampi(int64_t(start_row) + r / 2, in->height);
    // On even rows y1 equals y0, as x1 equals x0 on even columns. The average of a value with
    // itself is that value, so positions even both ways copy the input.
    const uint32_t y1 = (r & 1) ? clampi(int64_t(start_row) + r / 2 + 1, in->height) : y0;
    for (uint32_t c = 0; c < out->width; ++c) {
      const uint32_t x0 = clampi(c / 2, in->width), x1 = (c & 1) ? clampi(int64_t(c / 2) + 1, in->width) : x0;
      for (uint32_t ch = 0; ch < out->depth; ++ch) {
        const uint32_t top = avg(at<uint16_t>(*in, y0, x0, ch), at<uint16_t>(*in, y0, x1, ch));
        const uint32_t bottom = avg(at<uint16_t>(*in, y1, x0, ch), at<uint16_t>(*in, y1, x1, ch));
        uint32_t v;
        if (r & 1) {
          v = (c & 1) ? avg(top, bottom) : avg(at<uint16_t>(*in, y0, x0, ch), at<uint16_t>(*in, y1, x0, ch));
        } else {
          v = top;
        }
        at<uint16_t>(*out, r, c, ch) = uint16_t(v);
      }
    }
  }
}
void resize_bilinear_crouton_u16_x2_halfpix(const CroutonView* out, const CroutonView* in, int32_t start_row,
                                            int32_t start_col) {
  fixed_up<uint16_t>(out, in, 2, true, start_row + 1, start_col + 1);
}
void resize_bilinear_crouton_u16_x4(const CroutonView* out, const CroutonView* in, int32_t start_row) {
  fixed_up<uint16_t>(out, in, 4, false, start_row, 0);
}
void resize_bilinear_crouton_u16_from1x1(const CroutonView* out, const CroutonView* in) { from1x1<uint16_t>(out, in); }

// Rows advance by a 64-bit step with 32 fraction bits, columns by a constant. Columns from 512 on
// are not written. The blend is horizontal first, then vertical.
void resize_bilinear_crouton_u16_fracstep(const CroutonView* out, const CroutonView* in, uint32_t start_frac,
                                          int32_t start_row, uint32_t step_lo, uint32_t step_hi) {
  const uint64_t step = uint64_t(step_lo) | (uint64_t(step_hi) << 32);
  const uint32_t cols = std::min<uint32_t>(out->width, 512);
  for (uint32_t r = 0; r < out->height; ++r) {
    // The high word of P is the offset from start_row, and the top 15 bits of the low word weight
    // the next row. With step 0x80000000 and start_frac 0, row 3 lies at 1.5, giving offset 1 and
    // wv = 16384.
    const uint64_t P = uint64_t(start_frac) + step * r;
    const uint32_t n = clampi(int64_t(start_row) + int64_t(P >> 32), in->height);
    const uint32_t n1 = clampi(int64_t(n) + 1, in->height);
    const int64_t wv = int64_t(uint32_t(P) >> 17);
    for (uint32_t c = 0; c < cols; ++c) {
      // At c = 4, jp is 0xFF803FE0, so j0 is still 0 and f is 32704; c = 5 is the first to reach
      // column 1.
      const uint64_t jp = uint64_t(c) * 0x3FE00FF8u;
      const uint32_t j0 = clampi(int64_t(jp >> 32), in->width), j1 = clampi(int64_t(jp >> 32) + 1, in->width);
      const uint32_t f = uint32_t(jp) >> 17;
      for (uint32_t ch = 0; ch < out->depth; ++ch) {
        const uint32_t h0 = uint32_t(at<uint16_t>(*in, n, j0, ch)) * (32768 - f) + uint32_t(at<uint16_t>(*in, n, j1, ch)) * f;
        const uint32_t h1 = uint32_t(at<uint16_t>(*in, n1, j0, ch)) * (32768 - f) + uint32_t(at<uint16_t>(*in, n1, j1, ch)) * f;
        // The difference may be negative, hence the signed 64-bit product. With equal rows m is 0,
        // and a constant input V goes through as V x 32768, then V x 16384, then V.
        const int64_t m = std::clamp<int64_t>((2 * (int64_t(h1) - int64_t(h0)) * wv + 32768) >> 16, INT32_MIN, INT32_MAX);
        const int64_t a = (int64_t(h0) + m + 1) >> 1;
        at<uint16_t>(*out, r, c, ch) = uint16_t(std::clamp<int64_t>((a + 8192) >> 14, 0, 65535));
      }
    }
  }
}

}  // extern "C"

void kdu::kernels::resizebilin_b_x4_plain(const CroutonView* out, const CroutonView* in, int32_t row_offset) {
  fixed_up<uint8_t>(out, in, 4, false, row_offset, 0);
}

// Other factors write nothing, since fixed_up has a shift only for these three.
void kdu::kernels::resize_fixed_up_u8_plain(const CroutonView* out, const CroutonView* in, uint32_t factor, bool half,
                                            int32_t start_row, int32_t start_col) {
  if (factor == 2 || factor == 4 || factor == 8) fixed_up<uint8_t>(out, in, factor, half, start_row, start_col);
}

void kdu::kernels::resize_down2_u8_plain(const CroutonView* out, const CroutonView* in, int32_t start_row) {
  down2<uint8_t>(out, in, start_row);
}
