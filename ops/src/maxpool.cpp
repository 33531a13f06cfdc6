// z::MaxPool_valid and z::Maxpool_ub_Channel: 2-D max pooling with valid
// windows over rank-4 (batch, height, width, depth) tensors, and the
// channel-wise maximum of 8-bit croutons.
//
// Reference forms (any tensor, float): over the output's own dims, windows
// clipped at the input's far edges; NaN inputs are skipped, +0 wins over -0,
// an empty window leaves the lowest finite float.
// Crouton forms: the window and stride combinations with a kernel run it
// once per batch element; everything else (and ratios outside [1/256, 64))
// runs the crouton reference loop over the output's own dims. A kernel path
// is taken only when the output's dims are exactly the valid pooling size
// of the input (batch and depth included).
//
// Shapes come from the blob: an output with more batch elements or channels
// than its input, or tensors of another rank, are refused (-1, a message,
// nothing written).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "kernels/pooling_kernels.h"
#include "op_costs.h"
#include "pooling_graph_helpers.h"
#include "op/op_table.h"
#include "pooling_views.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tensor_shape.h"
#include "util/logging.h"

// Takes maxima over clipped 2-D windows or along the channels, one output element or one block row
// at a time. The reference functions share for_each_window, which hands a callback the output
// index and the clipped input window; the callback finds the maximum and writes one element.
// maxpool_opt asks maxpool_kernel_choice first whether a kernel exists, then calls it again to run
// that kernel for each batch element, and otherwise uses the crouton loop. maxpool_ub_ChannelWise
// walks 8 x 8 blocks through the block tables instead.
static constexpr char kLogUnit[] = "maxpool";

namespace {

using namespace kdu::pool;
using Shape4 = TensorShape<4u>;

// Start value of each maximum. It is finite, so max_step and std::max can compare against it
// without a special first step.
constexpr float kLowest = -std::numeric_limits<float>::max();

int refuse_dims() {
  NN_LOG("%s:40:ERROR:max pool output does not fit its input\n");
  return -1;
}

// Only batch and depth are compared, because those two indices go from output to input unchanged.
// Height and width may differ freely, since for_each_window clips them.
bool output_within_input(Tensor const& out, Tensor const& in) {
  return out.rank() == 4 && in.rank() == 4 && out.dim(0) <= in.dim(0) && out.dim(3) <= in.dim(3);
}

// Maximum that skips NaN and prefers +0 over -0.
inline float max_step(float m, float x) {
  // NaN is the only value unequal to itself. As m starts finite and NaN is dropped here, m never
  // becomes NaN.
  if (x != x) return m;
  if (x > m) return x;
  // The two zeros compare equal, so the sign bit decides. With m = -0 and x = +0 the result turns
  // into +0, whatever the order of the elements.
  if (x == m && x == 0.0f && std::signbit(m) && !std::signbit(x)) return x;
  return m;
}

// Calls f once per output element, depth fastest, with the first row, row count, first column and
// column count of its window. With H = 5, a window of 3 and a stride of 2, output row 1 gives r0 =
// 2 and 3 rows, row 2 gives r0 = 4 and 1 row, and row 3 gives r0 = 6 and 0 rows.
template <typename F>
void for_each_window(Tensor const& out, Tensor const& in, Shape4 const& win, Shape4 const& stride, F&& f) {
  const uint64_t wh = win.dims[1], ww = win.dims[2], sh = stride.dims[1], sw = stride.dims[2];
  const uint64_t H = in.dim(1), W = in.dim(2);
  for (unsigned i = 0; i < 4; ++i)
    if (out.dim(i) == 0) return;  // the other dims of an empty output can be of any size
  long oi[4];
  for (oi[0] = 0; oi[0] < long(out.dim(0)); ++oi[0])
    for (oi[1] = 0; oi[1] < long(out.dim(1)); ++oi[1])
      for (oi[2] = 0; oi[2] < long(out.dim(2)); ++oi[2])
        for (oi[3] = 0; oi[3] < long(out.dim(3)); ++oi[3]) {
          // The products are 64-bit so that index times stride does not wrap at 32 bits. r0 < H is
          // tested before the subtraction, which would wrap for a window starting past the edge.
          const uint64_t r0 = uint64_t(oi[1]) * sh, c0 = uint64_t(oi[2]) * sw;
          f(static_cast<long const*>(oi), r0, std::min(wh, r0 < H ? H - r0 : 0), c0,
            std::min(ww, c0 < W ? W - c0 : 0));
        }
}

// ---- reference ----

template <bool Padded, typename T>
int maxpool_impl(T& out, T const& in, Shape4 const& win, Shape4 const& stride) {
  static_assert(!Padded, "only valid pooling");
  if (!output_within_input(out, in)) return refuse_dims();
  for_each_window(out, in, win, stride, [&](long const* oi, uint64_t r0, uint64_t nr, uint64_t c0, uint64_t nc) {
    float m = kLowest;
    for (uint64_t r = 0; r < nr; ++r)
      for (uint64_t c = 0; c < nc; ++c) {
        // r0 + r and c0 + c stay inside the input because the counts are already clipped; batch
        // and depth stay inside because of output_within_input.
        const long ii[4] = {oi[0], long(r0 + r), long(c0 + c), oi[3]};
        // The generic Tensor form converts through the tensor's interface, while the concrete
        // float form reads and writes the element in place.
        if constexpr (std::is_same_v<T, Tensor>) {
          m = max_step(m, in.interface()->read_float(in.element_addr(4, ii)));
        } else {
          m = max_step(m, *in.element_ptr(4, ii));
        }
      }
    if constexpr (std::is_same_v<T, Tensor>) {
      out.interface()->write_float(out.element_addr(4, oi), m);
    } else {
      *out.element_ptr(4, oi) = m;
    }
  });
  return 0;
}

// ---- crouton ----

template <typename T>
void maxpool_crouton_ref(CT<T>& out, CT<T> const& in, Shape4 const& win, Shape4 const& stride) {
  using E = typename CT<T>::element_type;
  // The maximum is taken on real values, not codes, as input and output may differ in scale and
  // offset. With s_in = 0.5 and z_in = 10, code 30 becomes 10.0, which is then coded again for the
  // output.
  const float s_in = in.interface_scale();
  const int32_t z_in = in.interface_offset();
  const float recip = 1.0f / out.interface_scale();
  const int32_t z_out = out.interface_offset();
  const int32_t hi = sizeof(E) == 1 ? 255 : 65535;
  for_each_window(out, in, win, stride, [&](long const* oi, uint64_t r0, uint64_t nr, uint64_t c0, uint64_t nc) {
    float m = kLowest;
    for (uint64_t r = 0; r < nr; ++r)
      for (uint64_t c = 0; c < nc; ++c) {
        const long ii[4] = {oi[0], long(r0 + r), long(c0 + c), oi[3]};
        // The 64-bit subtraction keeps a code minus an extreme offset from overflowing before the
        // conversion to float.
        m = std::max(m, s_in * float(int64_t(*in.element_ptr(4, ii)) - z_in));
      }
    *out.element_ptr(4, oi) = E(quantize_code(m, recip, z_out, hi));
  });
}

// The kernel for one batch element, or false when no kernel applies.
template <typename T>
bool maxpool_kernel_choice(CroutonView const& ov, CroutonView const& iv, uint32_t wh, uint32_t ww, uint32_t sh,
                           uint32_t sw, uint32_t zw, uint32_t rw, uint32_t code, bool equal, bool run) {
  // With run false only the answer counts and the views are not used, so the caller may pass empty
  // ones. With run true the same tests pick the same kernel and call it. A new branch must answer
  // alike in both modes, because the caller ignores the result of the running call.
  constexpr bool wide = sizeof(typename CT<T>::element_type) == 2;
  // Work memory for the general stride-1 kernels, one buffer per thread so that calls on different
  // threads do not overwrite each other.
  alignas(128) static thread_local uint8_t scratch[8192];
  // Unequal strides need start code 0 and equal quantisation. Past this block sh equals sw, so s
  // stands for both.
  if (sh != sw) {
    if (code != 0 || !equal) return false;
    if (wh == 2 && ww == 1 && sh == 2 && sw == 1) {
      if (run) (wide ? maxpoolh2x1_stride2x1 : maxpoolb2x1_stride2x1)(&ov, &iv, zw, rw);
      return true;
    }
    if (!wide && wh == 1 && ww == 2 && sh == 1 && sw == 2) {
      if (run) maxpoolb1x2_stride1x2(&ov, &iv, zw, rw);
      return true;
    }
    return false;
  }
  const uint32_t s = sh;
  // Only wh is passed on, so each use must first have checked that the window is square.
  auto dispatch = [&] {
    if (run) (wide ? maxpoolh_slice_dispatch : maxpoolb_slice_dispatch)(&ov, &iv, wh, s, zw, rw, code);
    return true;
  };
  const bool square = wh == ww;
  if constexpr (!wide) {
    if (square && wh == 3 && s == 2) {
      if (code == 0 || code == 63) return dispatch();
      return false;
    }
    // Other start codes fall through to the general stride-1 kernel below, as they do for 5 x 5.
    if (square && wh == 3 && s == 1 && code == 63) return dispatch();
    if (square && wh == 2 && s == 2 && code == 0) return dispatch();
    if (square && wh == 5 && s == 1 && code == 54) return dispatch();
    if (square && wh == 5 && s == 2) {
      if (code == 54 || code == 63) return dispatch();
      return false;
    }
    if (square && wh == 7 && s == 4 && code == 54) return dispatch();
  } else {
    if (square && wh == 3 && s == 2) {
      if (code == 0 || code == 31) return dispatch();
      return false;
    }
    if (square && wh == 2 && s == 2 && code == 0) return dispatch();
  }
  // Takes the remaining stride-1 windows, square or not, up to 31 columns wide; the height is not
  // limited here.
  if (ww <= 31 && s == 1) {
    if (run) (wide ? maxpoolh_stride1_general : maxpoolb_stride1_general)(&ov, &iv, 8, wh, ww, zw, rw, code, scratch);
    return true;
  }
  // Covers strides 4, 8, 12 and so on. 0 % 4 is 0 too, hence the separate test for zero.
  if (!wide && wh == 2 && ww == 2 && s % 4 == 0 && s != 0 && code == 0 && equal) {
    if (run) maxpoolb2x2_stride4n(&ov, &iv, s, s);
    return true;
  }
  return false;
}

template <typename T>
int maxpool_opt(CT<T>& out, CT<T> const& in, Shape4 const& win, Shape4 const& stride) {
  if (!output_within_input(out, in)) return refuse_dims();
  const uint32_t wh = win.dims[1], ww = win.dims[2], sh = stride.dims[1], sw = stride.dims[2];
  const uint32_t B = in.dim(0), H = in.dim(1), W = in.dim(2), D = in.dim(3);
  const float r = scale_ratio(out, in);
  // These tests guard the size formula below: H - wh would wrap for a window larger than the
  // input, and a zero stride would divide by zero.
  bool kernel = sh != 0 && sw != 0 && wh != 0 && ww != 0 && H >= wh && W >= ww && ratio_in(r, 1.0f / 256.0f, 64.0f);
  kernel = kernel && corner_aligned(out) && depth_aligned(in) && out.dim(0) == B && out.dim(3) == D;
  if (kernel) {
    // With H = 7, a window of 3 and a stride of 2, OH = (7 - 3) / 2 + 1 = 3.
    const uint32_t OH = (H - wh) / sh + 1, OW = (W - ww) / sw + 1;
    kernel = out.dim(1) == OH && out.dim(2) == OW;
    const uint32_t code = start_code(in);
    const uint32_t zw = zero_word(in.interface_offset(), out.interface_offset());
    const uint32_t rw = kdu::kernels::make_requant_word(r);
    const bool equal = equal_quant(out, in);
    // Asked before the first write, so the batch loop cannot find out halfway that no kernel
    // applies. The values the choice depends on are the same for each b.
    if (kernel && maxpool_kernel_choice<T>(CroutonView{}, CroutonView{}, wh, ww, sh, sw, zw, rw, code, equal, false)) {
      prefetch_table(in);
      prefetch_table(out);
      for (uint32_t b = 0; b < B; ++b) {
        const CroutonView iv = view_of(in, b, 0, 0, 0, W, H, D);
        const CroutonView ov = view_of(out, b, 0, 0, 0, OW, OH, D);
        maxpool_kernel_choice<T>(ov, iv, wh, ww, sh, sw, zw, rw, code, equal, true);
      }
      return 0;
    }
  }
  maxpool_crouton_ref(out, in, win, stride);
  return 0;
}

// ---- channel-wise maximum ----

template <typename TO, typename TI>
int maxpool_ub_ChannelWise(CT<TO>& out, CT<TI> const& in) {
  auto const& si = *in.shape();
  auto const& so = *out.shape();
  const uint32_t B = si.dims[0], H = si.dims[1], W = si.dims[2], D = si.dims[3];
  // Rounded up so that partly filled blocks count: H = 10 gives hb = 2.
  const uint32_t hb = (H + 7) / 8, wb = (W + 7) / 8, db = (D + 31) / 32;
  // The loops index the block tables without further checks, so both tensors must have storage for
  // each block position of the input. The output needs a depth of just 32, as it is addressed at
  // depth 0 only.
  if (so.padded[0] < B || so.padded[1] / 8 < hb || so.padded[2] / 8 < wb || si.padded[0] < B ||
      si.padded[1] / 8 < hb || si.padded[2] / 8 < wb || si.padded[3] / 32 < db ||
      (uint64_t(B) * hb * wb != 0 && so.padded[3] < 32)) {
    NN_LOG("%s:190:ERROR:channel-wise max output does not hold its input's blocks\n");
    return -1;
  }
  using L = typename CT<TI>::layout;
  void** it = in.blocktab_ptr();
  void** ot = out.blocktab_ptr();
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t hr = 0; hr < hb; ++hr)
      for (uint32_t wc = 0; wc < wb; ++wc) {
        // These point at block table entries, not at the blocks, and both start at depth 0.
        void const* const* ip = it + L::block_index(si, b, 8 * hr, 8 * wc, 0);
        void* const* op = ot + L::block_index(so, b, 8 * hr, 8 * wc, 0);
        const uint32_t rows = std::min<uint32_t>(8, H - 8 * hr);
        // The kernel's last argument counts half rows of four columns, 0 to 15 in a block. With W
        // = 11 the second block column holds 3 columns, so its odd halves are skipped.
        const bool both = W - 8 * wc > 4;
        for (uint32_t row = 0; row < rows; ++row) {
          maxpoolb_channelwise(op, ip, D, 2 * row);
          if (both) maxpoolb_channelwise(op, ip, D, 2 * row + 1);
        }
      }
  return 0;
}

using namespace Tdefs;

// Rows that share a name differ in the tensor types their function accepts.
constexpr kora::op_table_row kMaxPoolOps[] = {
    OP_TABLE_ENTRY("z::MaxPool_valid", "MaxPool_valid", maxpool_impl<false, Tensor>),
    OP_TABLE_ENTRY("z::MaxPool_valid", "MaxPool_valid", maxpool_impl<false, CT<PlainFloat>>),
    OP_TABLE_ENTRY("z::MaxPool_valid.tcm", "MaxPool_valid.tcm", maxpool_impl<false, CT<PlainFloat_TCM>>),
    OP_TABLE_ENTRY("z::MaxPool_valid", "MaxPool_valid", maxpool_opt<QUint8Crouton>),
    OP_TABLE_ENTRY("z::MaxPool_valid.tcm", "MaxPool_valid.tcm", maxpool_opt<QUint8Crouton_TCM>),
    OP_TABLE_ENTRY("z::MaxPool_valid", "MaxPool_valid", maxpool_opt<QUint16Crouton>),
    OP_TABLE_ENTRY("z::MaxPool_valid.tcm", "MaxPool_valid.tcm", maxpool_opt<QUint16Crouton_TCM>),
    OP_TABLE_ENTRY("z::Maxpool_ub_Channel", "Maxpool_ub_Channel", maxpool_ub_ChannelWise<QUint8Crouton, QUint8Crouton>),
    OP_TABLE_ENTRY("z::Maxpool_ub_Channel.tcm", "Maxpool_ub_Channel.tcm",
                   maxpool_ub_ChannelWise<QUint8Crouton_TCM, QUint8Crouton_TCM>),
};

}  // namespace

// Estimates the work as output elements times window area: 128 output elements and a 3 x 3 window
// give 1152. The window size is read from the dims of input 1, not its data, and a missing or too
// low-ranked window costs 0.
float kdu::pool::maxpool_cost(kora::cost_function_t const&, Op const* op) {
  if (op == nullptr || op->num_inputs_outputs().first < 2) return 0.0f;
  Tensor const* win = op->get_input_output(1, true);
  if (win == nullptr || win->rank() < 3) return 0.0f;
  return kora::ops::first_output_elements(op) * float(win->dim(1)) * float(win->dim(2));
}

KDU_OP_TABLE(maxpool, kMaxPoolOps);
