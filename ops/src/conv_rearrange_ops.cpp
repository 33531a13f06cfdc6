// Ops that prepare convolutions for the matrix unit: space-to-depth for
// stride-2 and 3x3 stride-4 convolutions with the matching weight order, and
// the input-layer im2col with its weight rearrangement.
#include <algorithm>
#include <cstring>

#include "conv_prep.h"
#include "kernels/conv_rearrange.h"
#include "kernels/crouton_width.h"
#include "op/load_checked_op.h"
#include "op/op_table.h"
#include "op/typical_op.h"
#include "tensor/layout_crouton.h"
#include "tensor/tensor_shape.h"
#include "util/logging.h"

// Rearranges activations and weights into the orders that the convolution kernels read. The
// activation ops describe a tensor's block table with a CroutonView, pass it to a kernel chosen by
// element size and filter shape, and step its base by one image per batch. The weight ops copy
// element by element; patch_of is shared by both im2col halves so that they agree on the window.
// Checked pairs each op body with a check function, and since the bodies do not test sizes
// themselves, the check has to pass first.
static constexpr char kLogUnit[] = "conv_rearrange";

namespace kdu_conv {

using kdu_prep::CT;

namespace {

// __VA_OPT__ drops the comma when a message has no arguments, as in the storage checks.
#define REARR_REJECT(fmt, ...) PREP_REJECT(fmt __VA_OPT__(, ) __VA_ARGS__)

// Columns per block: 8 x 8 x 32 one-byte elements and 8 x 4 x 32 two-byte elements both make 2048
// bytes, so the width halves as the element doubles.
template <typename T>
constexpr uint32_t block_cols() {
  return T::layout::elem_bytes == 1 ? 8u : 4u;
}

// The six-word view of a crouton tensor; with_dims false leaves the width,
// height and depth words 0.
template <typename T>
CroutonView view_of(CT<T> const& t, bool with_dims) {
  // The second word counts depth blocks, the third the table entries in one row of blocks. A
  // one-byte tensor padded to width 24 and depth 64 gives 2 and 3 x 2 = 6. Padded sizes are used
  // because the table covers the padding too.
  Shape<4> const& s = *t.shape();
  constexpr uint32_t bw = block_cols<T>();
  CroutonView v{uint32_t(reinterpret_cast<uintptr_t>(t.blocktab_ptr())), s.padded[3] / 32,
                (s.padded[2] / bw) * (s.padded[3] / 32), 0, 0, 0};
  if (with_dims) {
    v.width = s.dims[2];
    v.height = s.dims[1];
    v.depth = s.dims[3];
  }
  return v;
}
// Position of the first element inside its block, as row times block width plus column: row 3,
// column 5 of a one-byte block gives 29; row 3, column 2 of a two-byte block gives 14.
template <typename T>
uint32_t start_bits(CT<T> const& t) {
  Shape<4> const& s = *t.shape();
  return block_cols<T>() == 8 ? (s.pad[1] % 8) * 8 + s.pad[2] % 8 : (s.pad[1] % 8) * 4 + s.pad[2] % 4;
}
// Bytes of block table for one batch image, at four bytes per entry: padded 16 x 24 x 64 of
// one-byte elements takes 4 x 2 x 3 x 2 = 48. The view's base points at the table, not at
// elements, so this is the step between images.
template <typename T>
uint32_t batch_bytes(CT<T> const& t) {
  Shape<4> const& s = *t.shape();
  return 4 * (s.padded[1] / 8) * (s.padded[2] / block_cols<T>()) * (s.padded[3] / 32);
}

// The input starts inside its first block and the output at its corner.
template <typename T>
bool views_fit(CT<T> const& out, CT<T> const& in) {
  Shape<4> const& is = *in.shape();
  Shape<4> const& os = *out.shape();
  if (in.blocktab_ptr() == nullptr || out.blocktab_ptr() == nullptr) return REARR_REJECT("tensors without storage");
  // The view begins at the first table entry and start_bits keeps only the position inside a
  // block, so a pad of a whole block or more would be lost.
  if (is.pad[0] || is.pad[3] || is.pad[1] >= 8 || is.pad[2] >= block_cols<T>())
    return REARR_REJECT("input does not start in its first block");
  if (os.pad[0] || os.pad[1] || os.pad[2] || os.pad[3]) return REARR_REJECT("padded output");
  // The space-to-depth ops step the output view once per input image, so its table must reach that
  // far.
  if (os.padded[0] < is.dims[0]) return REARR_REJECT("output batch %u below the input's %u", os.padded[0], is.dims[0]);
  return true;
}

// What one output position takes from the input, ph rows by pw columns; s is 1 for an odd filter
// width above 1.
struct S2dShape {
  uint32_t ph, pw, s;
};
// A 3x3 filter gives {2, 2, 1}, 1x1 gives {1, 2, 0} and 5x1 gives {2, 1, 0}. conv_stride2_s2d
// repeats this case split on its own, so the two must change together.
S2dShape s2d_shape(TensorShape<4> const& f) {
  const uint32_t fh = f.dim(0), fw = f.dim(1);
  const uint32_t odd = fw != 1 ? fw % 2 : 0;
  if (fh != 1 && fw != 1) return {2, 2, odd};
  if (fh == 1) return {1, 2, odd};
  return {2, 1, 0};
}

template <typename T>
bool s2d_fits(CT<T>& out, CT<T> const& in, TensorShape<4> const& f) {
  if (!views_fit(out, in)) return false;
  Shape<4> const& is = *in.shape();
  Shape<4> const& os = *out.shape();
  const S2dShape q = s2d_shape(f);
  const uint32_t H = is.dims[1], W = is.dims[2];
  const uint32_t rows = (H + 1) / 2, cols = W > q.s ? (W - q.s + 1) / 2 : 0;
  const uint32_t blocks = (is.dims[3] + 31) / 32;
  // With nothing to write the check ends here; going on would wrap the unsigned rows - 1 or cols -
  // 1.
  if (rows == 0 || cols == 0 || blocks == 0) return true;
  const uint32_t r0 = is.pad[1], c0 = is.pad[2];
  // A 3x3 filter on a 7x7 input without pad gives 4 rows and 3 columns, so reads extend over 6 + 2
  // = 8 rows and 4 + 2 + 1 = 7 columns. The eighth row lies in the padding, hence the comparison
  // with padded sizes.
  if (r0 + 2 * (rows - 1) + q.ph > is.padded[1] || c0 + 2 * (cols - 1) + q.pw + q.s > is.padded[2])
    return REARR_REJECT("space-to-depth reads past the input");
  // Depth grows by whole blocks: 40 channels fill 2 blocks, and a 2x2 patch then needs 4 x 2 x 32
  // = 256 output channels.
  if (rows > os.padded[1] || cols > os.padded[2] || q.ph * q.pw * blocks * 32 > os.padded[3])
    return REARR_REJECT("space-to-depth output %ux%ux%u too small", os.padded[1], os.padded[2], os.padded[3]);
  return true;
}

template <typename T>
bool s4_fits(CT<T>& out, CT<T> const& in) {
  if (!views_fit(out, in)) return false;
  Shape<4> const& is = *in.shape();
  Shape<4> const& os = *out.shape();
  const uint32_t blocks = (is.dims[3] + 31) / 32;
  if (os.dims[1] == 0 || os.dims[2] == 0 || blocks == 0) return true;
  // Output rows start 4 input rows apart and read 3 each: five output rows need 16 + 3 = 19 input
  // rows, plus the top pad.
  if (is.pad[1] + 4 * (os.dims[1] - 1) + 3 > is.padded[1]) return REARR_REJECT("3x3 stride-4 rows past the input");
  // Each of the nine taps takes its own set of 32-channel blocks, so even 3 input channels need an
  // output depth of 288.
  if (9 * blocks * 32 > os.padded[3]) return REARR_REJECT("3x3 stride-4 output depth %u too small", os.padded[3]);
  return true;
}

}  // namespace

// Runs one kernel per batch image, relying on s2d_fits for the bounds. A filter one row high
// merges only columns, and one that is one column wide but taller merges only rows.
template <typename T>
int conv_stride2_s2d(CT<T>& out, CT<T> const& in, TensorShape<4> const& f) {
  CroutonView ov = view_of(out, false);
  CroutonView iv = view_of(in, true);
  const uint32_t start = start_bits(in);
  const uint32_t fh = f.dim(0), fw = f.dim(1);
  const uint32_t odd = fw != 1 ? fw % 2 : 0;
  const uint32_t B = in.shape()->dims[0];
  constexpr bool b8 = T::layout::elem_bytes == 1;
  for (uint32_t n = 0; n < B; ++n) {
    if (fh != 1 && fw != 1) {
      if constexpr (b8) space2x2todepth_b_stride2(&ov, &iv, start, odd);
      else space2x2todepth_h_stride2(&ov, &iv, start, odd);
    } else if (fh == 1) {
      if constexpr (b8) space1x2todepth_b_stride2(&ov, &iv, start, odd, 8);
      else space1x2todepth_h_stride2(&ov, &iv, start, odd);
    } else {
      if constexpr (b8) space2x1todepth_b_stride2(&ov, &iv, start, 0, 8);
      else space2x1todepth_h_stride2(&ov, &iv, start, odd);
    }
    // Only the bases move; the strides, dimensions and start position are the same for each image
    // of a tensor.
    iv.base += batch_bytes(in);
    ov.base += batch_bytes(out);
  }
  return 0;
}

// Walks the batch like conv_stride2_s2d, but the output view carries its dimensions here, and
// s4_fits bounds the input rows by them.
template <typename T>
int conv3x3s4_s2d(CT<T>& out, CT<T> const& in) {
  CroutonView ov = view_of(out, true);
  CroutonView iv = view_of(in, true);
  const uint32_t start = start_bits(in);
  const uint32_t B = in.shape()->dims[0];
  for (uint32_t n = 0; n < B; ++n) {
    if constexpr (T::layout::elem_bytes == 1) conv3x3s4_s2d_b(&ov, &iv, start);
    else conv3x3s4_s2d_h(&ov, &iv, start);  // every width pad: the kernel takes any start column
    iv.base += batch_bytes(in);
    ov.base += batch_bytes(out);
  }
  return 0;
}

namespace {

// Flat weights: element (ky, kx, i, o) of the input; the output addressed as
// rows of its padded dimension 3.
template <typename T>
bool s4w_fits(CT<T>& out, CT<T> const& in) {
  Shape<4> const& is = *in.shape();
  Shape<4> const& os = *out.shape();
  if (in.data_ptr() == nullptr || out.data_ptr() == nullptr) return REARR_REJECT("tensors without storage");
  // Each tap takes 32 rows per block of input channels: a 3x3 filter with 40 input channels needs
  // 2 x 9 x 32 = 576 rows. The count is kept in 64 bits so that the product with the row width
  // below does not wrap.
  const uint64_t rows = uint64_t((is.dims[2] + 31) / 32) * is.dims[0] * is.dims[1] * 32;
  if (os.padded[3] < is.dims[3]) return REARR_REJECT("rearranged weights narrower than %u outputs", is.dims[3]);
  if (rows * os.padded[3] > out.total_storage_elements())
    return REARR_REJECT("rearranged weights need %u rows", unsigned(rows));
  return true;
}

// The index counts elements from the start of the storage and ignores the output's own shape,
// which is why s4w_fits compares against the total storage.
template <typename T>
void store(CT<T>& out, uint64_t at, void const* src) {
  std::memcpy(static_cast<char*>(out.raw_data()) + at * T::layout::elem_bytes, src, T::layout::elem_bytes);
}

}  // namespace

template <typename T>
int conv3x3s4_rearrange_weights(CT<T>& out, CT<T> const& in) {
  Shape<4> const& is = *in.shape();
  const uint32_t fh = is.dims[0], fw = is.dims[1], ic = is.dims[2], oc = is.dims[3];
  const uint32_t P = out.shape()->padded[3];
  constexpr unsigned eb = T::layout::elem_bytes;
  // One-byte weights are padded with the input's offset, which stands for zero; wider ones with
  // zero bytes, which read as 0.0 in a 16-bit float.
  uint8_t pad[2] = {0, 0};
  if constexpr (eb == 1) pad[0] = uint8_t(in.interface_offset());
  const uint32_t icp = (ic + 31) / 32 * 32;
  for (uint32_t o = 0; o < oc; ++o)
    for (uint32_t ky = 0; ky < fh; ++ky)
      for (uint32_t kx = 0; kx < fw; ++kx)
        for (uint32_t i = 0; i < icp; ++i) {
          // Channel 33 at tap (1, 2) of a 3x3 filter goes to row (9 + 3 + 2) x 32 + 1 = 449.
          // Channels from ic up to the next multiple of 32 are written as padding, so no row of a
          // block is left unset.
          const uint64_t row = (uint64_t(i / 32) * fh * fw + ky * fw + kx) * 32 + i % 32;
          if (i < ic) {
            const long idx[4] = {long(ky), long(kx), long(i), long(o)};
            store(out, row * P + o, in.element_addr(4, idx));
          } else {
            store(out, row * P + o, pad);
          }
        }
  return 0;
}

// ---- im2col ----

namespace {

// The rows and columns of the filter window that share one slot of 32 elements.
struct Patch {
  uint32_t ph, pw;
};
// A filter of up to 32 taps stays whole, such as 3x3x3 with 27. A larger one is cut to two rows
// and at most 16 / ic columns: 7x7x3 gives {2, 5}, while 4x4x3 keeps its width as {2, 4}. In the
// cut form more than 16 input channels give width 0, which both im2col checks refuse.
Patch patch_of(uint32_t fh, uint32_t fw, uint32_t ic) {
  if (uint64_t(fh) * fw * ic <= 32) return {fh, fw};
  return {2, ic * fw > 16 ? (ic == 0 ? 0 : 16 / ic) : fw};
}

template <typename Out, typename In>
bool im2col_fits(CT<Out>& out, CT<In> const& in, TensorShape<4> const& f, Tensor const& strides) {
  Shape<4> const& is = *in.shape();
  Shape<4> const& os = *out.shape();
  if (in.data_ptr() == nullptr || out.blocktab_ptr() == nullptr) return REARR_REJECT("tensors without storage");
  // The general kernels receive only H, W and D and no row pitch, so the input has to be dense.
  for (unsigned i = 0; i < 4; ++i)
    if (is.pad[i] != 0 || is.padded[i] != is.dims[i]) return REARR_REJECT("im2col input with padding");
  if (os.pad[0] || os.pad[1] || os.pad[2] || os.pad[3]) return REARR_REJECT("padded im2col output");
  // Strides are read from this tensor's shape, not its contents: dimension 1 is the vertical step,
  // dimension 2 the horizontal.
  if (strides.rank() < 3 || strides.dim(1) == 0 || strides.dim(2) == 0) return REARR_REJECT("im2col strides");
  const uint32_t d = is.dims[3];
  const Patch p = patch_of(f.dim(0), f.dim(1), f.dim(2));
  // The activation depth is checked separately from the filter's ic, so the slot limit is tested
  // with the real depth: 2 x 5 x 3 = 30 fits.
  if (d == 0 || d > 32 || p.pw == 0 || uint64_t(p.ph) * p.pw * d > 32)
    return REARR_REJECT("im2col patch %ux%u of depth %u does not fit a slot", p.ph, p.pw, d);
  if (os.padded[0] < is.dims[0]) return REARR_REJECT("im2col output batch");
  return true;
}

}  // namespace

// Takes a specialised kernel when filter, stride and depth match exactly, and the general one
// otherwise. The largest special case, 4x4 with 2 channels, has 32 taps, so patch_of would keep
// the filter whole for all of them.
template <typename Out, typename In>
int inconv_im2col(CT<Out>& out, CT<In> const& in, TensorShape<4> const& f, Tensor const& strides) {
  const uint32_t sh = strides.dim(1), sw = strides.dim(2);
  const uint32_t fh = f.dim(0), fw = f.dim(1), ic = f.dim(2);
  const Patch p = patch_of(fh, fw, ic);
  Shape<4> const& is = *in.shape();
  const uint32_t H = is.dims[1], W = is.dims[2], D = is.dims[3];
  // E is the length of an input row in elements, not bytes; image below also counts elements,
  // because src is a typed pointer.
  const uint32_t E = is.padded[2] * is.padded[3];
  const uint32_t B = out.shape()->dims[0];
  CroutonView ov = view_of(out, true);
  auto const* src = static_cast<typename In::element_type const*>(in.data_ptr());
  const uint64_t image = uint64_t(is.padded[1]) * is.padded[2] * is.padded[3];
  // Output images beyond the input's batch are left as they were.
  for (uint32_t n = 0; n < B && n < is.dims[0]; ++n) {
    auto const* x = src + image * n;
    if constexpr (In::layout::elem_bytes == 1) {
      if (fh == 3 && fw == 3 && sh == 2 && sw == 2 && ic == 3 && D == 3) inconv_im2col_3x3s2d3_b(&ov, x, E, H, 0);
      else if (fh == 3 && fw == 3 && sh == 1 && sw == 1 && ic == 3 && D == 3) inconv_im2col_3x3s1d3_b(&ov, x, E, H, 0);
      else if (fh == 3 && fw == 3 && sh == 2 && sw == 2 && ic == 1 && D == 1) inconv_im2col_3x3s2d1_b(&ov, x, E, H, 0);
      else if (fh == 2 && fw == 2 && sh == 2 && sw == 2 && ic == 3 && D == 3) inconv_im2col_2x2s2d3_b(&ov, x, E, H, 0);
      else if (fh == 4 && fw == 4 && sh == 4 && sw == 4 && ic <= 2 && D == ic) inconv_im2col_4x4s4_b(&ov, x, E, H, ic);
      else inconv_im2col_general_b(&ov, 8, x, H, W, D, p.ph, p.pw, sh, sw);
    } else {
      // The two-byte set differs from the one above: it has 3x3 stride 1 with one channel, but
      // neither 2x2 nor 3x3 stride 2 with one channel, which go to the general kernel.
      if (fh == 3 && fw == 3 && sh == 2 && sw == 2 && ic == 3 && D == 3) inconv_im2col_3x3s2d3_h(&ov, x, E, H, 0);
      else if (fh == 3 && fw == 3 && sh == 1 && sw == 1 && ic == 3 && D == 3) inconv_im2col_3x3s1d3_h(&ov, x, E, H, 0);
      else if (fh == 3 && fw == 3 && sh == 1 && sw == 1 && ic == 1 && D == 1) inconv_im2col_3x3s1d1_h(&ov, x, E, H, 0);
      else if (fh == 4 && fw == 4 && sh == 4 && sw == 4 && ic == 1 && D == 1) inconv_im2col_4x4s4d1_h(&ov, x, H, W);
      else inconv_im2col_general_h(&ov, x, H, W, D, p.ph, p.pw, sh, sw);
    }
    ov.base += batch_bytes(out);
  }
  return 0;
}

namespace {

bool im2colw_fits(CT<Tdefs::QuantUint8>& out, CT<Tdefs::QuantUint8> const& in) {
  Shape<4> const& is = *in.shape();
  Shape<4> const& os = *out.shape();
  if (in.data_ptr() == nullptr || out.data_ptr() == nullptr) return REARR_REJECT("tensors without storage");
  const uint32_t fh = is.dims[0], fw = is.dims[1], ic = is.dims[2];
  const uint64_t P = uint64_t(fh) * fw * ic;
  const Patch p = patch_of(fh, fw, ic);
  // A 3x3x3 filter needs its 27 taps as rows, a 7x7x3 filter 2 x 5 x 3 = 30. Width 0 is tested
  // separately below, because need would then be 0 and pass.
  const uint64_t need = P <= 32 ? P : uint64_t(2) * p.pw * ic;
  if (os.dims[2] < need || (P > 32 && p.pw == 0)) return REARR_REJECT("im2col weights need %u rows", unsigned(need));
  if (os.dims[3] < is.dims[3]) return REARR_REJECT("im2col weights narrower than the filter");
  return true;
}

}  // namespace

// Orders the weights to match the slots of inconv_im2col. A filter of up to 32 taps becomes a
// single column of rows at (0, 0); a larger one is spread over positions (y, x), each with filter
// rows 2y and 2y + 1 and a window starting at column 2x.
int im2col_weights(CT<Tdefs::QuantUint8>& out, CT<Tdefs::QuantUint8> const& in) {
  Shape<4> const& is = *in.shape();
  Shape<4> const& os = *out.shape();
  const uint32_t fh = is.dims[0], fw = is.dims[1], ic = is.dims[2], oc = is.dims[3];
  const uint8_t pad = uint8_t(out.interface_offset());
  const uint32_t R = os.dims[2];
  auto put = [&](uint32_t y, uint32_t x, uint32_t r, uint32_t o, uint8_t v) {
    const long idx[4] = {long(y), long(x), long(r), long(o)};
    *static_cast<uint8_t*>(out.element_addr(4, idx)) = v;
  };
  // Filter taps outside the filter read as the pad value.
  auto get = [&](uint32_t ky, uint32_t kx, uint32_t c, uint32_t o) -> uint8_t {
    if (ky >= fh || kx >= fw) return pad;
    const long idx[4] = {long(ky), long(kx), long(c), long(o)};
    return *static_cast<uint8_t const*>(in.element_addr(4, idx));
  };
  const uint64_t P = uint64_t(fh) * fw * ic;
  if (P <= 32) {
    for (uint32_t o = 0; o < oc; ++o) {
      // Tap (1, 2), channel 1 of a 3x3x3 filter goes to row (3 + 2) x 3 + 1 = 16.
      for (uint32_t ky = 0; ky < fh; ++ky)
        for (uint32_t kx = 0; kx < fw; ++kx)
          for (uint32_t c = 0; c < ic; ++c) put(0, 0, (ky * fw + kx) * ic + c, o, get(ky, kx, c, o));
      // Rows after the last tap get the pad value, up to the output's full row count.
      for (uint32_t r = uint32_t(P); r < R; ++r) put(0, 0, r, o, pad);
    }
    return 0;
  }
  const uint32_t fwp = patch_of(fh, fw, ic).pw;
  for (uint32_t y = 0; y < os.dims[0]; ++y)
    for (uint32_t x = 0; x < os.dims[1]; ++x)
      for (uint32_t o = 0; o < oc; ++o) {
        for (uint32_t j = 0; j < fwp; ++j) {
          // Windows two columns apart overlap, so a later one takes only its last two columns and
          // a tap is not counted twice. With fw = 7 and fwp = 5, x = 0 takes columns 0 to 4, x = 1
          // takes j = 3 and 4, columns 5 and 6, and x = 2 starts past the filter and takes none.
          // Writing j + 2 >= fwp avoids wrapping an unsigned fwp - 2.
          const bool take = x == 0 || (j + 2 >= fwp && 2 * x + j < fw);
          for (uint32_t c = 0; c < ic; ++c) {
            put(y, x, j * ic + c, o, take ? get(2 * y, 2 * x + j, c, o) : pad);
            // The second half of the slot holds the odd filter row. With fh = 7 and y = 3 that is
            // row 7, outside the filter, so get returns the pad value.
            put(y, x, fwp * ic + j * ic + c, o, take ? get(2 * y + 1, 2 * x + j, c, o) : pad);
          }
        }
        // A 7x7x3 filter uses 30 rows, so with 32 output rows the last two are padded.
        for (uint32_t r = 2 * fwp * ic; r < R; ++r) put(y, x, r, o, pad);
      }
  return 0;
}

namespace {

template <auto F, auto Check, uint32_t Flags = 0x4u>
using Checked = kora::LoadCheckedOp<kora::TypicalOp<F, Flags>, &kora::typed_fits<F, Check>>;

using namespace Tdefs;

#define S2D_ROW(name, variant, T) \
  OP_TABLE_ENTRY_CLASS(name, variant, nullptr, Checked<&conv_stride2_s2d<T>, &s2d_fits<T>>)
#define S4_ROW(name, variant, T) \
  OP_TABLE_ENTRY_CLASS(name, variant, nullptr, Checked<&conv3x3s4_s2d<T>, &s4_fits<T>>)
#define S4W_ROW(T)                                                                                      \
  OP_TABLE_ENTRY_CLASS("z::ConvLayer.opt.conv3x3s4_weights", "ConvLayer.opt.conv3x3s4_weights", nullptr, \
                       Checked<&conv3x3s4_rearrange_weights<T>, &s4w_fits<T>>)
#define IM2COL_ROW(name, variant, O, I) \
  OP_TABLE_ENTRY_CLASS(name, variant, nullptr, Checked<&inconv_im2col<O, I>, &im2col_fits<O, I>>)

// Some names occur in more than one row, with different tensor types. The 16-bit float rows run
// the same kernels as the QUint16Crouton ones, because the functions branch on element size alone.
constexpr kora::op_table_row kConvRearrangeOps[] = {
    S2D_ROW("z::ConvLayer_SpaceToDepth_stride2", "ConvLayer_SpaceToDepth_stride2", QUint8Crouton),
    S2D_ROW("z::ConvLayer_SpaceToDepth_stride2.tcm", "ConvLayer_SpaceToDepth_stride2.tcm", QUint8Crouton_TCM),
    S2D_ROW("z::ConvLayer_SpaceToDepth_stride2", "ConvLayer_SpaceToDepth_stride2", QUint16Crouton),
    S2D_ROW("z::ConvLayer_SpaceToDepth_stride2.tcm", "ConvLayer_SpaceToDepth_stride2.tcm", QUint16Crouton_TCM),
    S4_ROW("z::ConvLayer.opt.conv3x3s4_s2d", "ConvLayer.opt.conv3x3s4_s2d", QUint8Crouton),
    S4_ROW("z::ConvLayer.opt.conv3x3s4_s2d", "ConvLayer.opt.conv3x3s4_s2d", QUint16Crouton),
    S4_ROW("z::ConvLayer.opt.conv3x3s4_s2d", "ConvLayer.opt.conv3x3s4_s2d", F16Crouton),
    S4_ROW("z::ConvLayer.opt.conv3x3s4_s2d.tcm", "ConvLayer.opt.conv3x3s4_s2d.tcm", QUint8Crouton_TCM),
    S4_ROW("z::ConvLayer.opt.conv3x3s4_s2d.tcm", "ConvLayer.opt.conv3x3s4_s2d.tcm", QUint16Crouton_TCM),
    S4_ROW("z::ConvLayer.opt.conv3x3s4_s2d.tcm", "ConvLayer.opt.conv3x3s4_s2d.tcm", F16Crouton_TCM),
    S4W_ROW(QuantUint8),
    S4W_ROW(PlainFloat16),
    IM2COL_ROW("z::ConvLayer.opt.inconv_im2col", "ConvLayer.opt.inconv_im2col", QUint8Crouton, QuantUint8),
    IM2COL_ROW("z::ConvLayer.opt.inconv_im2col.tcm", "ConvLayer.opt.inconv_im2col.tcm", QUint8Crouton_TCM,
               QuantUint8_TCM),
    IM2COL_ROW("z::ConvLayer.opt.inconv_im2col.tcmout", "ConvLayer.opt.inconv_im2col.tcmout", QUint8Crouton_TCM,
               QuantUint8),
    IM2COL_ROW("z::ConvLayer.opt.inconv_im2col.tcmout", "ConvLayer.opt.inconv_im2col.tcmout", QUint16Crouton_TCM,
               QuantUint16),
    IM2COL_ROW("z::ConvLayer.opt.inconv_im2col", "ConvLayer.opt.inconv_im2col", QUint8Crouton_TCM, QuantUint8_TCM),
    IM2COL_ROW("z::ConvLayer.opt.inconv_im2col", "ConvLayer.opt.inconv_im2col", QUint16Crouton, QuantUint16),
    IM2COL_ROW("z::ConvLayer.opt.inconv_im2col.tcm", "ConvLayer.opt.inconv_im2col.tcm", QUint16Crouton_TCM,
               QuantUint16_TCM),
    OP_TABLE_ENTRY_CLASS("z::ConvLayer.opt.weights_for_im2col", "ConvLayer.opt.weights_for_im2col", nullptr,
                         Checked<&im2col_weights, &im2colw_fits>),
};

}  // namespace

}  // namespace kdu_conv

KDU_OP_TABLE(conv_rearrange, kdu_conv::kConvRearrangeOps);
