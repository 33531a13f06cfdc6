// 3-D convolution ops on the scalar core: the weight fold of frames into
// input channels (z::Conv3D.weightsF2D), the block-banded rearrangement of
// 5-D weights into rank-4 weights (z::Conv3D.rearrange_weights) and the
// reference 3-D convolution with stride, leading padding, dilation, bias and
// per-output-channel scale (z::ZEP_Conv3d_w_scale, batched and unbatched).
//
// 5-D weights are (frames, rows, columns, input channels, output channels);
// activations and outputs (batch, depth, height, width, channels), the
// unbatched forms without the batch. u8 weights are requantised from the
// input's quantisation to the output's, half weights copied bit for bit.
// Scalar parameters are read as floats at fixed indices and truncated
// toward zero; the fold factor is int32 element 0 of its input.
//
// The convolution checks its tensors against each other when it is loaded
// (the blob is refused when the loops would index past a tensor); taps that
// fall outside the input are skipped, so stride, padding and dilation values
// need no check. The weight operations check their shapes at execute and
// return 255 after a message, writing nothing.
#include <cmath>
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "op/op_table.h"
#include "conv3d_weight_fold.h"
#include "ref_tensor_access.h"
#include "saturate.h"
#include "tensor/tdefs_flat.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "conv3d";

namespace {

using kdu_ref::elem_io;
using kdu_ref::weight_copier;
template <typename T>
using CT = ConcreteTensor<T>;

constexpr int kFail = 255;


// ---- z::Conv3D.weightsF2D ----

template <typename T>
int frame_to_depth_weights_impl(CT<T>& out, CT<T> const& w, CT<Tdefs::Int32> const& factor) {
  static constexpr kdu_ref::FrameFoldMessages kText{kLogUnit, "Conv3D.weightsF2D", 175, 178, 181, 184, "output"};
  return kdu_ref::fold_frames_into_channels<3>(out, w, factor, kText);
}

// ---- z::Conv3D.rearrange_weights ----

template <typename TO, typename TI>
int conv3d_rearrange_weights(CT<TO>& out, CT<TI> const& w, Tensor const& A, Tensor const& B, Tensor const& N) {
  if (!kdu_ref::holds_row(A, 1) || !kdu_ref::holds_row(B, 1) || !kdu_ref::holds_row(N, 1)) {
    NN_LOG("%s:%d:ERROR:Conv3D.rearrange_weights: a block parameter without a value\n", __LINE__);
    return kFail;
  }
  const int64_t a_ = kdu_ref::trunc_value(kdu_ref::row_value(A, 0));
  const int64_t b_ = kdu_ref::trunc_value(kdu_ref::row_value(B, 0));
  const int64_t n_ = kdu_ref::trunc_value(kdu_ref::row_value(N, 0));
  const uint32_t F1 = w.dim(1), F2 = w.dim(2), F3 = w.dim(3), F4 = w.dim(4);
  const uint32_t G0 = out.dim(0), G1 = out.dim(1), G2 = out.dim(2), G3 = out.dim(3);
  if (F1 != 0 && F2 != 0 && F3 != 0 && F4 != 0 && n_ > 0 && (w.dim(0) == 0 || G0 < F1 || G1 < F2)) {
    NN_LOG("%s:%d:ERROR:Conv3D.rearrange_weights: output [%u,%u,..] for kernel positions [%u,%u]\n", __LINE__, G0,
           G1, F1, F2);
    return kFail;
  }
  weight_copier<CT<TO>, CT<TI>> cp(out, w);
  for (uint32_t i0 = 0; i0 < G0; ++i0)
    for (uint32_t i1 = 0; i1 < G1; ++i1)
      for (uint32_t i2 = 0; i2 < G2; ++i2)
        for (uint32_t i3 = 0; i3 < G3; ++i3) {
          const long io[4] = {long(i0), long(i1), long(i2), long(i3)};
          cp.zero(io);
        }
  // Column i * F4 + j grows with i: past the output's columns nothing is
  // written, so the block count from the parameter stops there.
  const int64_t blocks = F4 == 0 ? 0 : std::min<int64_t>(n_, (int64_t(G3) + F4 - 1) / F4);
  // An empty filter copies nothing, whatever its other dims.
  if (F1 == 0 || F2 == 0 || F3 == 0 || F4 == 0 || blocks <= 0) return 0;
  for (uint32_t a = 0; a < F1; ++a)
    for (uint32_t b = 0; b < F2; ++b)
      for (int64_t i = 0; i < blocks; ++i)
        for (uint32_t j = 0; j < F4; ++j)
          for (uint32_t k = 0; k < F3; ++k) {
            const int64_t col = i * F4 + j;
            int64_t row;
            if (col >= G3 || !kdu_ref::position_within(i, a_ * b_, k, G2, row)) continue;
            const long io[4] = {long(a), long(b), long(row), long(col)};
            const long ii[5] = {0, long(a), long(b), long(k), long(j)};
            cp.copy(io, ii);
          }
  return 0;
}

// ---- z::ZEP_Conv3d_w_scale ----

struct conv3d_params {
  int64_t s[3], p[3], d[3];
};

conv3d_params read_conv3d_params(Tensor const& stride, Tensor const& pad, Tensor const& dil) {
  conv3d_params q{};
  for (int i = 0; i < 3; ++i) {
    q.s[i] = kdu_ref::trunc_value(kdu_ref::row_value(stride, i));
    q.p[i] = kdu_ref::trunc_value(kdu_ref::column_value(pad, i));
    q.d[i] = kdu_ref::trunc_value(kdu_ref::row_value(dil, i));
  }
  return q;
}

template <bool Batched>
int conv3d_any_impl(Tensor& out, Tensor const& act, Tensor const& w, Tensor const& bias, Tensor const& stride,
                    Tensor const& pad, Tensor const&, Tensor const& dil, Tensor const& scale) {
  constexpr unsigned o = Batched ? 1 : 0;
  const uint32_t D = act.dim(o), H = act.dim(o + 1), W = act.dim(o + 2), Ch = act.dim(o + 3);
  const uint32_t B = Batched ? out.dim(0) : 1;
  const uint32_t Do = out.dim(o), Ho = out.dim(o + 1), Wo = out.dim(o + 2);
  const uint32_t KD = w.dim(0), KH = w.dim(1), KW = w.dim(2), Cout = w.dim(4);
  if ((Batched ? B : Do) == 0) return 0;
  const conv3d_params q = read_conv3d_params(stride, pad, dil);
  elem_io<Tensor> xo(out), xa(act), xw(w);
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t od = 0; od < Do; ++od)
      for (uint32_t oh = 0; oh < Ho; ++oh)
        for (uint32_t ow = 0; ow < Wo; ++ow)
          for (uint32_t oc = 0; oc < Cout; ++oc) {
            float acc = kdu_ref::row_value(bias, oc);
            const float s = kdu_ref::row_value(scale, oc);
            for (uint32_t kd = 0; kd < KD; ++kd) {
              const int64_t id = int64_t(od) * q.s[0] - q.p[0] + int64_t(kd) * q.d[0];
              if (id < 0 || id >= D) continue;
              for (uint32_t kh = 0; kh < KH; ++kh) {
                const int64_t ih = int64_t(oh) * q.s[1] - q.p[1] + int64_t(kh) * q.d[1];
                if (ih < 0 || ih >= H) continue;
                for (uint32_t kw = 0; kw < KW; ++kw) {
                  const int64_t iw = int64_t(ow) * q.s[2] - q.p[2] + int64_t(kw) * q.d[2];
                  if (iw < 0 || iw >= W) continue;
                  for (uint32_t ic = 0; ic < Ch; ++ic) {
                    long ia[5];
                    if constexpr (Batched) {
                      ia[0] = long(b), ia[1] = long(id), ia[2] = long(ih), ia[3] = long(iw), ia[4] = long(ic);
                    } else {
                      ia[0] = long(id), ia[1] = long(ih), ia[2] = long(iw), ia[3] = long(ic), ia[4] = 0;
                    }
                    const long iwt[5] = {long(kd), long(kh), long(kw), long(ic), long(oc)};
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
            xo.put(io, s * acc);
          }
  return 0;
}

int conv3d_5d_impl(Tensor& out, Tensor const& act, Tensor const& w, Tensor const& bias, Tensor const& stride,
                   Tensor const& pad, Tensor const& unused, Tensor const& dil, Tensor const& scale) {
  return conv3d_any_impl<true>(out, act, w, bias, stride, pad, unused, dil, scale);
}
int conv3d_impl(Tensor& out, Tensor const& act, Tensor const& w, Tensor const& bias, Tensor const& stride,
                Tensor const& pad, Tensor const& unused, Tensor const& dil, Tensor const& scale) {
  return conv3d_any_impl<false>(out, act, w, bias, stride, pad, unused, dil, scale);
}

template <bool Batched>
bool conv3d_any_check(Tensor const& out, Tensor const& act, Tensor const& w, Tensor const& bias,
                      Tensor const& stride, Tensor const& pad, Tensor const&, Tensor const& dil, Tensor const& scale) {
  constexpr unsigned r = Batched ? 5 : 4, o = Batched ? 1 : 0;
  if (out.rank() != r || act.rank() != r || w.rank() != 5) {
    NN_LOG("%s:%d:ERROR:ZEP_Conv3d_w_scale: activations and output of rank %u and weights of rank 5 needed\n",
           __LINE__, r);
    return false;
  }
  for (unsigned i = 0; i < r; ++i)
    if (out.dim(i) == 0) return true;
  const uint32_t Cout = w.dim(4);
  bool ok = (!Batched || out.dim(0) <= act.dim(0)) && w.dim(3) >= act.dim(o + 3) && out.dim(o + 3) >= Cout;
  ok = ok && kdu_ref::holds_row(bias, Cout) && kdu_ref::holds_row(scale, Cout) && kdu_ref::holds_row(stride, 3) &&
       kdu_ref::holds_column(pad, 3) && kdu_ref::holds_row(dil, 3);
  ok = ok && kdu_ref::addressable(out) && (Cout == 0 || (kdu_ref::addressable(act) && kdu_ref::addressable(w)));
  if (!ok) NN_LOG("%s:%d:ERROR:ZEP_Conv3d_w_scale: tensor shapes do not fit together\n", __LINE__);
  return ok;
}

bool conv3d_5d_check(Tensor const& out, Tensor const& act, Tensor const& w, Tensor const& bias, Tensor const& stride,
                     Tensor const& pad, Tensor const& unused, Tensor const& dil, Tensor const& scale) {
  return conv3d_any_check<true>(out, act, w, bias, stride, pad, unused, dil, scale);
}
bool conv3d_check(Tensor const& out, Tensor const& act, Tensor const& w, Tensor const& bias, Tensor const& stride,
                  Tensor const& pad, Tensor const& unused, Tensor const& dil, Tensor const& scale) {
  return conv3d_any_check<false>(out, act, w, bias, stride, pad, unused, dil, scale);
}

using namespace Tdefs;

constexpr kora::op_table_row kConv3dOps[] = {
    OP_TABLE_ENTRY("z::Conv3D.weightsF2D", "Conv3D.weightsF2D", frame_to_depth_weights_impl<QuantUint8_5D>),
    OP_TABLE_ENTRY("z::Conv3D.weightsF2D", "Conv3D.weightsF2D", frame_to_depth_weights_impl<PlainFloat16_5D>),
    OP_TABLE_ENTRY("z::Conv3D.rearrange_weights", "Conv3D.rearrange_weights",
                   conv3d_rearrange_weights<QuantUint8, QuantUint8_5D>),
    OP_TABLE_ENTRY("z::Conv3D.rearrange_weights", "Conv3D.rearrange_weights",
                   conv3d_rearrange_weights<PlainFloat16, PlainFloat16_5D>),
    OP_TABLE_ENTRY_CLASS("z::ZEP_Conv3d_w_scale", "ZEP_Conv3d_w_scale_batch", nullptr,
                         kora::TypedCheckedOp<&conv3d_5d_impl, 0x0u, &conv3d_5d_check>),
    OP_TABLE_ENTRY_CLASS("z::ZEP_Conv3d_w_scale", "ZEP_Conv3d_w_scale", nullptr,
                         kora::TypedCheckedOp<&conv3d_impl, 0x0u, &conv3d_check>),
};

}  // namespace

KDU_OP_TABLE(conv3d, kConv3dOps);
