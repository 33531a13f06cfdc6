// The transposed twins of the 3-D convolution ops: the weight fold of frames
// into output channels (z::TransposeConv3D.weightsF2D), the block-banded
// rearrangement with the roles of rows and columns exchanged
// (z::TransposeConv3D.rearrange_weights) and the reference 3-D transposed
// convolution with bias and per-output-channel scale
// (z::ZEP_Transpose_Conv3d_w_scale, batched and unbatched). Conventions as
// in conv3d.cpp.
//
// A tap of the transposed convolution counts when t = o + p - k is a
// multiple of the stride and t / stride lies inside the input; a stride of
// 0 or below has no such taps and is refused at execute (255, after a
// message), before anything is written.
#include <cmath>
#include <algorithm>
#include <cstdint>

#include "op/op_table.h"
#include "conv3d_weight_fold.h"
#include "ref_tensor_access.h"
#include "tensor/tdefs_flat.h"
#include "util/logging.h"

// Two weight re-layouts and one convolution kernel are defined here and reach the runtime through
// the table at the end. The convolution is written once as a template over Batched, and thin
// wrappers pick the variant for each row. Its work is split in two: transpose_conv3d_any_check
// proves from shapes alone that the loops stay in bounds, and transpose_conv3d_any_impl then
// indexes without further tests. Stride values are tensor data, so they are judged when the op
// runs. The rearrangement has no separate check and validates its arguments itself before it
// writes.
static constexpr char kLogUnit[] = "transpose_conv3d";

namespace {

using kdu_ref::elem_io;
using kdu_ref::weight_copier;
template <typename T>
using CT = ConcreteTensor<T>;

constexpr int kFail = 255;


// The fold itself lives in the shared helper; this wrapper supplies the message texts that name
// this op and returns the helper's status unchanged.
template <typename T>
int frame_to_channel_out_weights_impl(CT<T>& out, CT<T> const& w, CT<Tdefs::Int32> const& factor) {
  static constexpr kdu_ref::FrameFoldMessages kText{kLogUnit, "TransposeConv3D.weightsF2D", 164, 167, 170, 173, "input"};
  return kdu_ref::fold_frames_into_channels<4>(out, w, factor, kText);
}

// Copies frame 0 of the filter into a rank-4 output as n_ repeated blocks, each shifted down by F3
// rows and sideways by an amount derived from a_ * b_. Filter dim 3 runs along the output rows and
// dim 4 along the columns. Cells outside the band keep the zero written first.
template <typename TO, typename TI>
int transpose_conv3d_rearrange_weights(CT<TO>& out, CT<TI> const& w, Tensor const& A, Tensor const& B,
                                       Tensor const& N) {
  // Each parameter needs at least one value, because element 0 of all three is read right after
  // this test.
  if (!kdu_ref::holds_row(A, 1) || !kdu_ref::holds_row(B, 1) || !kdu_ref::holds_row(N, 1)) {
    NN_LOG("%s:%d:ERROR:TransposeConv3D.rearrange_weights: a block parameter without a value\n", __LINE__);
    return kFail;
  }
  const int64_t a_ = kdu_ref::trunc_value(kdu_ref::row_value(A, 0));
  const int64_t b_ = kdu_ref::trunc_value(kdu_ref::row_value(B, 0));
  const int64_t n_ = kdu_ref::trunc_value(kdu_ref::row_value(N, 0));
  const uint32_t F1 = w.dim(1), F2 = w.dim(2), F3 = w.dim(3), F4 = w.dim(4);
  const uint32_t G0 = out.dim(0), G1 = out.dim(1), G2 = out.dim(2), G3 = out.dim(3);
  // Kernel positions map one to one onto output dims 0 and 1, so those must be large enough: F1 =
  // 3 with G0 = 2 is refused. Frame 0 must exist because the copy reads index 0 there. G2 and G3
  // are not tested, since the copy loop clips rows and columns itself. When nothing would be
  // copied the test is skipped and the output is just zeroed.
  if (F1 != 0 && F2 != 0 && F3 != 0 && F4 != 0 && n_ > 0 && (w.dim(0) == 0 || G0 < F1 || G1 < F2)) {
    NN_LOG("%s:%d:ERROR:TransposeConv3D.rearrange_weights: output [%u,%u,..] for kernel positions [%u,%u]\n",
           __LINE__, G0, G1, F1, F2);
    return kFail;
  }
  weight_copier<CT<TO>, CT<TI>> cp(out, w);
  // The whole output is cleared before any copy, because the band leaves cells untouched and they
  // would otherwise keep stale contents. Clearing after the copy would erase the weights.
  for (uint32_t i0 = 0; i0 < G0; ++i0)
    for (uint32_t i1 = 0; i1 < G1; ++i1)
      for (uint32_t i2 = 0; i2 < G2; ++i2)
        for (uint32_t i3 = 0; i3 < G3; ++i3) {
          const long io[4] = {long(i0), long(i1), long(i2), long(i3)};
          cp.zero(io);
        }
  // Row i * F3 + k grows with i: past the output's rows nothing is
  // written, so the block count from the parameter stops there.
  const int64_t blocks = F3 == 0 ? 0 : std::min<int64_t>(n_, (int64_t(G2) + F3 - 1) / F3);
  // An empty filter copies nothing, whatever its other dims.
  if (F1 == 0 || F2 == 0 || F3 == 0 || F4 == 0 || blocks <= 0) return 0;
  // With G2 = 10, F3 = 4 and n_ = 5 the block count is min(5, 13 / 4) = 3. Those blocks span rows
  // 0 to 11, so the last one is partly outside and rows 10 and 11 are dropped inside the loop.
  for (uint32_t a = 0; a < F1; ++a)
    for (uint32_t b = 0; b < F2; ++b)
      for (int64_t i = 0; i < blocks; ++i)
        for (uint32_t j = 0; j < F4; ++j)
          for (uint32_t k = 0; k < F3; ++k) {
            // The row is 64-bit because i comes from a parameter and not from a shape. For F3 = 4,
            // block 2 and k = 1 it is 9.
            const int64_t row = i * F3 + k;
            int64_t col;
            // A tap that falls off the output is skipped, not treated as an error. The row test
            // comes first, and col is used just when position_within accepts it.
            if (row >= G2 || !kdu_ref::position_within(i, a_ * b_, j, G3, col)) continue;
            const long io[4] = {long(a), long(b), long(row), long(col)};
            // The source order is (frame, a, b, k, j) while the destination takes its row from k
            // and its column from j, so swapping the last two here would transpose each block.
            const long ii[5] = {0, long(a), long(b), long(k), long(j)};
            cp.copy(io, ii);
          }
  return 0;
}

// The input index of a transposed tap, or -1 when the tap does not count.
inline int64_t transposed_index(int64_t o, int64_t p, int64_t k, int64_t s, int64_t n) {
  // With p = 1, s = 2 and n = 4, o = 3 and k = 2 give t = 2 and index 1, while k = 1 gives t = 3,
  // which 2 does not divide, so -1. Division truncates toward zero, so t = -1 gives i = 0; the
  // product test rejects it, since 0 * 2 is not -1. An exact negative such as t = -4 is caught by
  // i >= 0. The caller must ensure s is not 0.
  const int64_t t = o + p - k;
  const int64_t i = t / s;
  return (i * s == t && i >= 0 && i < n) ? i : -1;
}

// Gathers for each output element the input elements that reach it, rather than scattering inputs
// over the output, so each output is written once and needs no prior clearing. The offset o shifts
// the dimension numbers by one when a batch dimension leads; the unbatched form runs the same
// loops with B = 1.
template <bool Batched>
int transpose_conv3d_any_impl(Tensor& out, Tensor const& act, Tensor const& w, Tensor const& bias,
                              Tensor const& stride, Tensor const& pad, Tensor const&, Tensor const& scale) {
  constexpr unsigned o = Batched ? 1 : 0;
  const uint32_t B = Batched ? act.dim(0) : 1;
  const uint32_t D = act.dim(o), H = act.dim(o + 1), W = act.dim(o + 2), Ch = act.dim(o + 3);
  const uint32_t Do = out.dim(o), Ho = out.dim(o + 1), Wo = out.dim(o + 2), Co = out.dim(o + 3);
  const uint32_t KD = w.dim(0), KH = w.dim(1), KW = w.dim(2);
  // These early returns mirror those of the check, which accepts such shapes without looking at
  // the parameters. Reading stride or pad before them could touch tensors that hold no values.
  if ((Batched ? B : Do) == 0) return 0;
  // An empty output reads no parameter (whose tensors then need hold none).
  for (unsigned i = 0; i < out.rank(); ++i)
    if (out.dim(i) == 0) return 0;
  int64_t s[3], p[3];
  // Stride is read along a row and pad along a column, the same orientations the check tests with
  // holds_row and holds_column. Change both places together.
  for (int i = 0; i < 3; ++i) {
    s[i] = kdu_ref::trunc_value(kdu_ref::row_value(stride, i));
    p[i] = kdu_ref::trunc_value(kdu_ref::column_value(pad, i));
  }
  // This must precede the loops, because transposed_index divides by the stride.
  if (s[0] <= 0 || s[1] <= 0 || s[2] <= 0) {
    NN_LOG("%s:%d:ERROR:ZEP_Transpose_Conv3d_w_scale: stride %lld x %lld x %lld is not positive\n", __LINE__,
           (long long)s[0], (long long)s[1], (long long)s[2]);
    return kFail;
  }
  elem_io<Tensor> xo(out), xa(act), xw(w);
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t od = 0; od < Do; ++od)
      for (uint32_t oh = 0; oh < Ho; ++oh)
        for (uint32_t ow = 0; ow < Wo; ++ow)
          for (uint32_t oc = 0; oc < Co; ++oc) {
            // The accumulator starts from the bias, so the final multiplication scales the bias
            // too: bias 2, products summing to 3 and scale 0.5 store 2.5.
            float acc = kdu_ref::row_value(bias, oc);
            const float sc = kdu_ref::row_value(scale, oc);
            for (uint32_t kd = 0; kd < KD; ++kd) {
              // Depth is resolved before the inner loops, so a plane that does not count is
              // skipped whole. With p = 0, stride 2, D = 3 and KD = 3, output depth 2 takes kd = 0
              // from input 1 and kd = 2 from input 0, while kd = 1 is skipped.
              const int64_t id = transposed_index(od, p[0], kd, s[0], D);
              if (id < 0) continue;
              for (uint32_t kh = 0; kh < KH; ++kh) {
                const int64_t ih = transposed_index(oh, p[1], kh, s[1], H);
                if (ih < 0) continue;
                for (uint32_t kw = 0; kw < KW; ++kw) {
                  const int64_t iw = transposed_index(ow, p[2], kw, s[2], W);
                  if (iw < 0) continue;
                  for (uint32_t ic = 0; ic < Ch; ++ic) {
                    long ia[5];
                    if constexpr (Batched) {
                      ia[0] = long(b), ia[1] = long(id), ia[2] = long(ih), ia[3] = long(iw), ia[4] = long(ic);
                    } else {
                      ia[0] = long(id), ia[1] = long(ih), ia[2] = long(iw), ia[3] = long(ic), ia[4] = 0;
                    }
                    const long iwt[5] = {long(kd), long(kh), long(kw), long(ic), long(oc)};
                    // The fused form rounds once per step, so replacing it with a separate
                    // multiply and add, or reordering the loops, can change the low bits of the
                    // result.
                    acc = std::fma(xa.get(ia), xw.get(iwt), acc);
                  }
                }
              }
            }
            long io[5];
            if constexpr (Batched) {
              io[0] = long(b), io[1] = long(od), io[2] = long(oh), io[3] = long(ow), io[4] = long(oc);
            } else {
              io[0] = long(od), io[1] = long(oh), io[2] = long(ow), io[3] = long(oc), io[4] = 0;
            }
            xo.put(io, sc * acc);
          }
  return 0;
}

int transpose_conv3d_5d_impl(Tensor& out, Tensor const& act, Tensor const& w, Tensor const& bias,
                             Tensor const& stride, Tensor const& pad, Tensor const& unused, Tensor const& scale) {
  return transpose_conv3d_any_impl<true>(out, act, w, bias, stride, pad, unused, scale);
}
int transpose_conv3d_impl(Tensor& out, Tensor const& act, Tensor const& w, Tensor const& bias, Tensor const& stride,
                          Tensor const& pad, Tensor const& unused, Tensor const& scale) {
  return transpose_conv3d_any_impl<false>(out, act, w, bias, stride, pad, unused, scale);
}

// Proves at load what the kernel's indexing relies on. Spatial sizes need no mutual relation,
// because transposed_index discards taps outside the input.
template <bool Batched>
bool transpose_conv3d_any_check(Tensor const& out, Tensor const& act, Tensor const& w, Tensor const& bias,
                                Tensor const& stride, Tensor const& pad, Tensor const&, Tensor const& scale) {
  constexpr unsigned r = Batched ? 5 : 4, o = Batched ? 1 : 0;
  if (out.rank() != r || act.rank() != r || w.rank() != 5) {
    NN_LOG("%s:%d:ERROR:ZEP_Transpose_Conv3d_w_scale: activations and output of rank %u and weights of rank 5 "
           "needed\n",
           __LINE__, r);
    return false;
  }
  // Accepts the empty cases for which the kernel returns at once; ranks are tested first so that
  // these dims exist.
  for (unsigned i = 0; i < r; ++i)
    if (out.dim(i) == 0 || (Batched && act.dim(0) == 0)) return true;
  const uint32_t Co = out.dim(o + 3);
  // Weights may be larger than needed in both channel dims, and the output may have more batches
  // than the activations; the kernel then writes just the first B of them.
  bool ok = (!Batched || out.dim(0) >= act.dim(0)) && w.dim(3) >= act.dim(o + 3) && w.dim(4) >= Co;
  ok = ok && kdu_ref::holds_row(bias, Co) && kdu_ref::holds_row(scale, Co) && kdu_ref::holds_row(stride, 3) &&
       kdu_ref::holds_column(pad, 3);
  ok = ok && kdu_ref::addressable(out) && kdu_ref::addressable(act) && kdu_ref::addressable(w);
  if (!ok) NN_LOG("%s:%d:ERROR:ZEP_Transpose_Conv3d_w_scale: tensor shapes do not fit together\n", __LINE__);
  return ok;
}

bool transpose_conv3d_5d_check(Tensor const& out, Tensor const& act, Tensor const& w, Tensor const& bias,
                               Tensor const& stride, Tensor const& pad, Tensor const& unused, Tensor const& scale) {
  return transpose_conv3d_any_check<true>(out, act, w, bias, stride, pad, unused, scale);
}
bool transpose_conv3d_check(Tensor const& out, Tensor const& act, Tensor const& w, Tensor const& bias,
                            Tensor const& stride, Tensor const& pad, Tensor const& unused, Tensor const& scale) {
  return transpose_conv3d_any_check<false>(out, act, w, bias, stride, pad, unused, scale);
}

using namespace Tdefs;

// Rows with the same names differ in their tensor types. The two convolution rows carry a check
// function; the rearrangement rows do not, hence the tests in its body.
constexpr kora::op_table_row kTransposeConv3dOps[] = {
    OP_TABLE_ENTRY("z::TransposeConv3D.weightsF2D", "TransposeConv3D.weightsF2D",
                   frame_to_channel_out_weights_impl<QuantUint8_5D>),
    OP_TABLE_ENTRY("z::TransposeConv3D.weightsF2D", "TransposeConv3D.weightsF2D",
                   frame_to_channel_out_weights_impl<PlainFloat16_5D>),
    OP_TABLE_ENTRY("z::TransposeConv3D.rearrange_weights", "TransposeConv3D.rearrange_weights",
                   transpose_conv3d_rearrange_weights<QuantUint8, QuantUint8_5D>),
    OP_TABLE_ENTRY("z::TransposeConv3D.rearrange_weights", "TransposeConv3D.rearrange_weights",
                   transpose_conv3d_rearrange_weights<PlainFloat16, PlainFloat16_5D>),
    OP_TABLE_ENTRY_CLASS("z::ZEP_Transpose_Conv3d_w_scale", "ZEP_Transpose_Conv3d_w_scale_batch", nullptr,
                         kora::TypedCheckedOp<&transpose_conv3d_5d_impl, 0x0u, &transpose_conv3d_5d_check>),
    OP_TABLE_ENTRY_CLASS("z::ZEP_Transpose_Conv3d_w_scale", "ZEP_Transpose_Conv3d_w_scale", nullptr,
                         kora::TypedCheckedOp<&transpose_conv3d_impl, 0x0u, &transpose_conv3d_check>),
};

}  // namespace

KDU_OP_TABLE(transpose_conv3d, kTransposeConv3dOps);
