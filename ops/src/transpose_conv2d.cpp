// z::RotateHW180 (a rank-4 filter turned by 180 degrees in its first two
// dimensions) and z::TransposeConv2D, the reference 2-D transposed
// convolution with bias and per-output-channel scale: output row oh
// receives input row ih through filter row kh when ih * SH + kh = oh (no
// padding), likewise for columns. Strides come from the stride tensor's
// shape (dims 1 and 2); a stride of 0 is refused when the op is loaded, as
// are tensors whose shapes the loops would index past.
#include <cmath>
#include <cstdint>

#include "op/op_table.h"
#include "ref_tensor_access.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "transpose_conv2d";

namespace {

using kdu_ref::elem_io;

int rotate_filter_180(Tensor& out, Tensor const& in) {
  const int64_t F0 = in.dim(0), F1 = in.dim(1), F2 = in.dim(2), F3 = in.dim(3);
  if (F0 <= 0 || F1 <= 0 || F2 <= 0 || F3 <= 0) return 0;  // an empty filter's other dims can be of any size
  elem_io<Tensor> xo(out), xi(in);
  for (int64_t h = 0; h < F0; ++h)
    for (int64_t w = 0; w < F1; ++w)
      for (int64_t c = 0; c < F2; ++c)
        for (int64_t k = 0; k < F3; ++k) {
          const long ii[4] = {long(h), long(w), long(c), long(k)};
          const long io[4] = {long(F0 - 1 - h), long(F1 - 1 - w), long(c), long(k)};
          xo.put(io, xi.get(ii));
        }
  return 0;
}

bool rotate_filter_check(Tensor const& out, Tensor const& in) {
  if (out.rank() != 4 || in.rank() != 4) {
    NN_LOG("%s:%d:ERROR:RotateHW180: filters of rank 4 needed\n", __LINE__);
    return false;
  }
  for (unsigned i = 0; i < 4; ++i)
    if (in.dim(i) == 0) return true;
  for (unsigned i = 0; i < 4; ++i)
    if (out.dim(i) < in.dim(i)) {
      NN_LOG("%s:%d:ERROR:RotateHW180: output [%u,%u,%u,%u] for a filter [%u,%u,%u,%u]\n", __LINE__, out.dim(0),
             out.dim(1), out.dim(2), out.dim(3), in.dim(0), in.dim(1), in.dim(2), in.dim(3));
      return false;
    }
  return kdu_ref::addressable(out) && kdu_ref::addressable(in);
}

// t = o - k counts when t >= 0, t is a multiple of s and t / s < n.
inline int64_t transposed_index(int64_t o, int64_t k, int64_t s, int64_t n) {
  const int64_t t = o - k;
  if (t < 0 || t % s != 0) return -1;
  return t / s < n ? t / s : -1;
}

int transpose_conv2d_ref_impl(Tensor& out, Tensor const& act, Tensor const& w, Tensor const& bias,
                              Tensor const& stride, Tensor const& scale) {
  const uint32_t B = act.dim(0), H = act.dim(1), W = act.dim(2), Ch = act.dim(3);
  const uint32_t Ho = out.dim(1), Wo = out.dim(2), Co = out.dim(3);
  const uint32_t KH = w.dim(0), KW = w.dim(1);
  const uint32_t SH = stride.dim(1), SW = stride.dim(2);
  if (B == 0) return 0;
  elem_io<Tensor> xo(out), xa(act), xw(w);
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t oh = 0; oh < Ho; ++oh)
      for (uint32_t ow = 0; ow < Wo; ++ow)
        for (uint32_t oc = 0; oc < Co; ++oc) {
          float acc = kdu_ref::row_value(bias, oc);
          for (uint32_t kh = 0; kh < KH; ++kh) {
            const int64_t ih = transposed_index(oh, kh, SH, H);
            if (ih < 0) continue;
            for (uint32_t kw = 0; kw < KW; ++kw) {
              const int64_t iw = transposed_index(ow, kw, SW, W);
              if (iw < 0) continue;
              for (uint32_t ic = 0; ic < Ch; ++ic) {
                const long ia[4] = {long(b), long(ih), long(iw), long(ic)};
                const long iwt[4] = {long(kh), long(kw), long(ic), long(oc)};
                acc = std::fma(xa.get(ia), xw.get(iwt), acc);
              }
            }
          }
          const float s = kdu_ref::row_value(scale, oc);
          const long io[4] = {long(b), long(oh), long(ow), long(oc)};
          xo.put(io, acc * s);
        }
  return 0;
}

bool transpose_conv2d_check(Tensor const& out, Tensor const& act, Tensor const& w, Tensor const& bias,
                            Tensor const& stride, Tensor const& scale) {
  if (out.rank() != 4 || act.rank() != 4 || w.rank() != 4 || stride.rank() < 3) {
    NN_LOG("%s:%d:ERROR:TransposeConv2D: tensors of the wrong rank\n", __LINE__);
    return false;
  }
  if (stride.dim(1) == 0 || stride.dim(2) == 0) {
    NN_LOG("%s:%d:ERROR:TransposeConv2D: stride %u x %u\n", __LINE__, stride.dim(1), stride.dim(2));
    return false;
  }
  if (act.dim(0) == 0) return true;
  for (unsigned i = 1; i < 4; ++i)
    if (out.dim(i) == 0) return true;
  const uint32_t Co = out.dim(3);
  const bool ok = out.dim(0) >= act.dim(0) && w.dim(2) >= act.dim(3) && w.dim(3) >= Co &&
                  kdu_ref::holds_row(bias, Co) && kdu_ref::holds_row(scale, Co) && kdu_ref::addressable(out) &&
                  kdu_ref::addressable(act) && kdu_ref::addressable(w);
  if (!ok) NN_LOG("%s:%d:ERROR:TransposeConv2D: tensor shapes do not fit together\n", __LINE__);
  return ok;
}

constexpr kora::op_table_row kTransposeConv2dOps[] = {
    OP_TABLE_ENTRY_CLASS("z::RotateHW180", "RotateHW180", nullptr,
                         kora::TypedCheckedOp<&rotate_filter_180, 0x4u, &rotate_filter_check>),
    OP_TABLE_ENTRY_CLASS("z::TransposeConv2D", "TransposeConv2D", nullptr,
                         kora::TypedCheckedOp<&transpose_conv2d_ref_impl, 0x4u, &transpose_conv2d_check>),
};

}  // namespace

KDU_OP_TABLE(transpose_conv2d, kTransposeConv2dOps);
