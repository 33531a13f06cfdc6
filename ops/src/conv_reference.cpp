// The reference convolutions of the runtime: scalar-core 2-D convolutions in
// 32-bit float with one fused multiply-add per tap (fy, then fx, then ic,
// ascending), element by element through the conversions of
// ref_tensor_access.h. z::ConvLayer (bias, per-channel scale, activation),
// its dilated and stride-2 forms with the stride-2 space-to-depth packer,
// the bias-free z::Conv2d_valid, the bias quantiser z::requant_bias and the
// small weight operations z::SlicingWeights and z::ConvLayer.bcast_replicate.
//
// Tensors: activations and outputs (B, H, W, D), weights (FH, FW, Cin,
// Cout); strides are taken from a tensor's shape (dims 1 and 2), bias and
// channel scale are elements [0, 0, 0, oc].
//
// Shapes are checked against each other when the op is loaded (the blob is
// refused, with a message, when an output position would need an element an
// input does not have); the dilated convolution's taps depend on the
// dilation values and are checked at execute before any access (255).
//
// The space-to-depth packer writes the quantised zero (0.0 for float)
// everywhere before it scatters: packed positions that no input element
// reaches (column 0's odd quarters with shift 1, which stand for the column
// before the first one, and the odd-row quarters of the last packed row of
// an odd height) then read as zero padding in the stride-2 convolution,
// which expects the shift-1 packing whenever its filter is wider than one
// column.
#include <cmath>
#include <cstdint>

#include "op/op_table.h"
#include "ref_tensor_access.h"
#include "saturate.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tensor_shape.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "conv";

namespace {

using kdu_ref::elem_io;
using kdu_ref::holds_row;
template <typename T>
using CT = ConcreteTensor<T>;

constexpr int kFail = 255;

struct act_nop {
  static float apply(float v) { return v; }
};
struct act_relu {
  static float apply(float v) { return v > 0.0f ? v : 0.0f; }  // NaN gives 0
};
struct act_relu6 {
  static float apply(float v) {
    if (!(v > 0.0f)) return 0.0f;
    return v < 6.0f ? v : 6.0f;
  }
};

bool rank4(Tensor const& t) { return t.rank() == 4; }
bool has_elements(Tensor const& t) {
  for (unsigned i = 0; i < t.rank(); ++i)
    if (t.dim(i) == 0) return false;
  return true;
}

// What every convolution of the file needs: rank-4 output, activations and
// weights, a stride shape of rank 3 or more, the output batch within the
// activations', Cin within the weights, Co within the weights, bias and
// scale. in_channels is the count of activation channels the taps read.
bool conv_shapes_ok(Tensor const& out, Tensor const& act, Tensor const& w, Tensor const& stride, Tensor const* bias,
                    Tensor const& scale, uint32_t in_channels, char const* op) {
  if (!rank4(out) || !rank4(act) || !rank4(w) || stride.rank() < 3) {
    NN_LOG("%s:%d:ERROR:%s: tensors of the wrong rank\n", __LINE__, op);
    return false;
  }
  if (!has_elements(out)) return true;
  if (!kdu_ref::addressable(out) || !kdu_ref::addressable(act) || !kdu_ref::addressable(w)) {
    NN_LOG("%s:%d:ERROR:%s: a tensor without elements\n", __LINE__, op);
    return false;
  }
  const uint32_t co = out.dim(3);
  if (out.dim(0) > act.dim(0)) {
    NN_LOG("%s:%d:ERROR:%s: output batch %u exceeds the input batch %u\n", __LINE__, op, out.dim(0), act.dim(0));
    return false;
  }
  if (w.dim(2) < in_channels || w.dim(3) < co) {
    NN_LOG("%s:%d:ERROR:%s: weights [%u,%u,%u,%u] do not cover %u input and %u output channels\n", __LINE__, op,
           w.dim(0), w.dim(1), w.dim(2), w.dim(3), in_channels, co);
    return false;
  }
  if ((bias != nullptr && !holds_row(*bias, co)) || !holds_row(scale, co)) {
    NN_LOG("%s:%d:ERROR:%s: bias or channel scale shorter than %u channels\n", __LINE__, op, co);
    return false;
  }
  return true;
}

// ---- z::ConvLayer and its activation variants ----

template <typename TT, typename Act, typename TW>
int conv_layer_impl(TT& out, TT const& act, TW const& w, Tensor const& stride, Tensor const& bias,
                    Tensor const& scale, Tensor const&, Tensor const&) {
  const uint32_t H = act.dim(1), W = act.dim(2), D = act.dim(3);
  const uint32_t FH = w.dim(0), FW = w.dim(1);
  const uint32_t SH = stride.dim(1), SW = stride.dim(2);
  const uint32_t Bo = out.dim(0), Ho = out.dim(1), Wo = out.dim(2), Co = out.dim(3);
  if (Bo == 0) return 0;
  elem_io<TT> xo(out), xa(act);
  elem_io<TW> xw(w);
  for (uint32_t b = 0; b < Bo; ++b)
    for (uint32_t oh = 0; oh < Ho; ++oh)
      for (uint32_t ow = 0; ow < Wo; ++ow)
        for (uint32_t oc = 0; oc < Co; ++oc) {
          const float s = kdu_ref::row_value(scale, oc);
          float acc = kdu_ref::row_value(bias, oc);
          for (uint32_t fy = 0; fy < FH; ++fy) {
            const uint64_t ih = uint64_t(oh) * SH + fy;
            if (ih >= H) continue;
            for (uint32_t fx = 0; fx < FW; ++fx) {
              const uint64_t iw = uint64_t(ow) * SW + fx;
              if (iw >= W) continue;
              for (uint32_t ic = 0; ic < D; ++ic) {
                const long ia[4] = {long(b), long(ih), long(iw), long(ic)};
                const long iwt[4] = {long(fy), long(fx), long(ic), long(oc)};
                acc = std::fma(xa.get(ia), xw.get(iwt), acc);
              }
            }
          }
          const long io[4] = {long(b), long(oh), long(ow), long(oc)};
          xo.put(io, Act::apply(s * acc));
        }
  return 0;
}

template <typename TT, typename Act, typename TW>
bool conv_layer_check(TT const& out, TT const& act, TW const& w, Tensor const& stride, Tensor const& bias,
                      Tensor const& scale, Tensor const&, Tensor const&) {
  return conv_shapes_ok(out, act, w, stride, &bias, scale, rank4(act) ? act.dim(3) : 0, "ConvLayer");
}

// ---- z::Conv2d_valid: no bias, no activation ----

template <typename TT, typename TW>
int conv_impl(TT& out, TT const& act, TW const& w, Tensor const& stride, Tensor const& scale) {
  const uint32_t H = act.dim(1), W = act.dim(2), D = act.dim(3);
  const uint32_t FH = w.dim(0), FW = w.dim(1);
  const uint32_t SH = stride.dim(1), SW = stride.dim(2);
  const uint32_t Bo = out.dim(0), Ho = out.dim(1), Wo = out.dim(2), Co = out.dim(3);
  if (Bo == 0) return 0;
  elem_io<TT> xo(out), xa(act);
  elem_io<TW> xw(w);
  for (uint32_t b = 0; b < Bo; ++b)
    for (uint32_t oh = 0; oh < Ho; ++oh)
      for (uint32_t ow = 0; ow < Wo; ++ow)
        for (uint32_t oc = 0; oc < Co; ++oc) {
          const float s = kdu_ref::row_value(scale, oc);
          float acc = 0.0f;
          for (uint32_t fy = 0; fy < FH; ++fy) {
            const uint64_t ih = uint64_t(oh) * SH + fy;
            if (ih >= H) continue;
            for (uint32_t fx = 0; fx < FW; ++fx) {
              const uint64_t iw = uint64_t(ow) * SW + fx;
              if (iw >= W) continue;
              for (uint32_t ic = 0; ic < D; ++ic) {
                const long ia[4] = {long(b), long(ih), long(iw), long(ic)};
                const long iwt[4] = {long(fy), long(fx), long(ic), long(oc)};
                acc = std::fma(xa.get(ia), xw.get(iwt), acc);
              }
            }
          }
          const long io[4] = {long(b), long(oh), long(ow), long(oc)};
          xo.put(io, s * acc);
        }
  return 0;
}

template <typename TT, typename TW>
bool conv_check(TT const& out, TT const& act, TW const& w, Tensor const& stride, Tensor const& scale) {
  return conv_shapes_ok(out, act, w, stride, nullptr, scale, rank4(act) ? act.dim(3) : 0, "Conv2d_valid");
}

// ---- z::ConvLayer_valid.dilated ----

// Whether every tap of the dilated convolution lies inside an input extent
// n: index o * s + f * d for o < no, f < nf (s >= 0, any d).
bool dilated_taps_inside(uint32_t no, uint32_t s, uint32_t nf, int32_t d, uint32_t n) {
  if (no == 0 || nf == 0) return true;
  const int64_t last_o = int64_t(no - 1) * s;
  const int64_t last_f = int64_t(nf - 1) * d;
  const int64_t lo = std::min<int64_t>(0, last_f);
  const int64_t hi = last_o + std::max<int64_t>(0, last_f);
  return lo >= 0 && hi < int64_t(n);
}

template <typename TT, typename TW>
int conv_layer_dil_impl(TT& out, TT const& act, TW const& w, Tensor const& stride, Tensor const& bias,
                        Tensor const& scale, Tensor const& dilation) {
  const uint32_t H = act.dim(1), W = act.dim(2), D = act.dim(3);
  const uint32_t FH = w.dim(0), FW = w.dim(1);
  const uint32_t SH = stride.dim(1), SW = stride.dim(2);
  const uint32_t Bo = out.dim(0), Ho = out.dim(1), Wo = out.dim(2), Co = out.dim(3);
  // An empty output reads no dilation (whose tensor then need hold none) and
  // walks none of its other dims, of any size.
  if (!has_elements(out)) return 0;
  const int32_t DH = kdu_ref::trunc_value(kdu_ref::row_value(dilation, 0));
  const int32_t DW = kdu_ref::trunc_value(kdu_ref::row_value(dilation, 1));
  if (Co != 0 && D != 0 &&
      (!dilated_taps_inside(Ho, SH, FH, DH, H) || !dilated_taps_inside(Wo, SW, FW, DW, W))) {
    NN_LOG("%s:%d:ERROR:dilated conv taps leave the input: out %ux%u stride %ux%u filter %ux%u dilation %dx%d "
           "input %ux%u\n",
           __LINE__, Ho, Wo, SH, SW, FH, FW, int(DH), int(DW), H, W);
    return kFail;
  }
  elem_io<TT> xo(out), xa(act);
  elem_io<TW> xw(w);
  for (uint32_t b = 0; b < Bo; ++b)
    for (uint32_t oh = 0; oh < Ho; ++oh)
      for (uint32_t ow = 0; ow < Wo; ++ow)
        for (uint32_t oc = 0; oc < Co; ++oc) {
          const float s = kdu_ref::row_value(scale, oc);
          float acc = kdu_ref::row_value(bias, oc);
          for (uint32_t fy = 0; fy < FH; ++fy)
            for (uint32_t fx = 0; fx < FW; ++fx)
              for (uint32_t ic = 0; ic < D; ++ic) {
                const long ia[4] = {long(b), long(int64_t(oh) * SH + int64_t(fy) * DH),
                                    long(int64_t(ow) * SW + int64_t(fx) * DW), long(ic)};
                const long iwt[4] = {long(fy), long(fx), long(ic), long(oc)};
                acc = std::fma(xa.get(ia), xw.get(iwt), acc);
              }
          const long io[4] = {long(b), long(oh), long(ow), long(oc)};
          xo.put(io, s * acc);
        }
  return 0;
}

template <typename TT, typename TW>
bool conv_layer_dil_check(TT const& out, TT const& act, TW const& w, Tensor const& stride, Tensor const& bias,
                          Tensor const& scale, Tensor const& dilation) {
  if (!conv_shapes_ok(out, act, w, stride, &bias, scale, rank4(act) ? act.dim(3) : 0, "ConvLayer_valid.dilated"))
    return false;
  if (has_elements(out) && !holds_row(dilation, 2)) {
    NN_LOG("%s:%d:ERROR:ConvLayer_valid.dilated: the dilation tensor holds no two values\n", __LINE__);
    return false;
  }
  return true;
}

// ---- z::ConvLayer_stride2 over the packed input ----

// The packed channel of input channel ic, filter row parity py and column
// parity px.
inline uint32_t packed_channel(uint32_t ic, uint32_t py, uint32_t px) {
  return 128u * (ic / 32u) + 64u * py + 32u * px + (ic % 32u);
}

template <typename TT, typename TW>
int conv_layer_impl_s2(TT& out, TT const& act, TW const& w, Tensor const& stride, Tensor const& bias,
                       Tensor const& scale) {
  const uint32_t H2 = act.dim(1), W2 = act.dim(2);
  if (stride.dim(1) != 2 || stride.dim(2) != 2) {
    NN_LOG("%s:231:ERROR:Oops: s2 conv is not stride 2?\n");
    return kFail;
  }
  const uint32_t FH = w.dim(0), FW = w.dim(1), Cin = w.dim(2);
  const uint32_t Bo = out.dim(0), Ho = out.dim(1), Wo = out.dim(2), Co = out.dim(3);
  if (Bo == 0) return 0;
  elem_io<TT> xo(out), xa(act);
  elem_io<TW> xw(w);
  for (uint32_t b = 0; b < Bo; ++b)
    for (uint32_t oh = 0; oh < Ho; ++oh)
      for (uint32_t ow = 0; ow < Wo; ++ow)
        for (uint32_t oc = 0; oc < Co; ++oc) {
          const float s = kdu_ref::row_value(scale, oc);
          float acc = kdu_ref::row_value(bias, oc);
          for (uint32_t fy = 0; fy < FH; ++fy) {
            const uint64_t r = uint64_t(oh) + fy / 2;
            if (r >= H2) continue;
            for (uint32_t fx = 0; fx < FW; ++fx) {
              const uint64_t k = uint64_t(ow) + (fx + fx % 2) / 2;
              if (k >= W2) continue;
              for (uint32_t ic = 0; ic < Cin; ++ic) {
                const long ia[4] = {long(b), long(r), long(k), long(packed_channel(ic, fy % 2, fx % 2))};
                const long iwt[4] = {long(fy), long(fx), long(ic), long(oc)};
                acc = std::fma(xa.get(ia), xw.get(iwt), acc);
              }
            }
          }
          const long io[4] = {long(b), long(oh), long(ow), long(oc)};
          xo.put(io, s * acc);
        }
  return 0;
}

template <typename TT, typename TW>
bool conv_layer_s2_check(TT const& out, TT const& act, TW const& w, Tensor const& stride, Tensor const& bias,
                         Tensor const& scale) {
  if (!conv_shapes_ok(out, act, w, stride, &bias, scale, 0, "ConvLayer_stride2")) return false;
  if (!has_elements(out)) return true;
  const uint32_t FH = w.dim(0), FW = w.dim(1), Cin = w.dim(2);
  if (FH == 0 || FW == 0 || Cin == 0) return true;
  // The highest packed channel a tap reads.
  const uint64_t top = packed_channel(Cin - 1, FH > 1 ? 1 : 0, FW > 1 ? 1 : 0);
  if (top >= act.dim(3)) {
    NN_LOG("%s:%d:ERROR:ConvLayer_stride2: %u input channels need %u packed channels, the input has %u\n",
           __LINE__, Cin, unsigned(top + 1), act.dim(3));
    return false;
  }
  return true;
}

// ---- z::ConvLayer_SpaceToDepth_stride2: the stride-2 packer ----

inline uint32_t pack_shift(Tensor const& param) {
  const uint32_t d1 = param.dim(1);
  return (d1 % 2 == 1 && d1 > 1) ? 1u : 0u;
}

// Float copies; u8 and u16 requantise from the input's quantisation to the
// output's; the generic form goes through both interfaces. All of these are
// the output conversion of the input's float value.
template <typename TT>
int conv_depthtospace(TT& out, TT const& in, TensorShape<4> const& param) {
  const uint32_t B = in.dim(0), H = in.dim(1), W = in.dim(2), D = in.dim(3);
  const uint32_t shift = pack_shift(param);
  if (B == 0) return 0;
  elem_io<TT> xo(out), xi(in);
  // Every output position first holds the zero the convolution pads with.
  // (Tensors without elements are walked by neither loop: their other dims
  // can be of any size.)
  const uint32_t OB = has_elements(out) ? out.dim(0) : 0, OH = out.dim(1), OW = out.dim(2), OD = out.dim(3);
  for (uint32_t b = 0; b < OB; ++b)
    for (uint32_t h = 0; h < OH; ++h)
      for (uint32_t w = 0; w < OW; ++w)
        for (uint32_t c = 0; c < OD; ++c) {
          const long io[4] = {long(b), long(h), long(w), long(c)};
          xo.put(io, 0.0f);
        }
  auto copy = [&](uint32_t b, uint32_t h, uint32_t w, uint32_t c, uint32_t oh, uint32_t ow, uint32_t oc) {
    const long ii[4] = {long(b), long(h), long(w), long(c)};
    const long io[4] = {long(b), long(oh), long(ow), long(oc)};
    xo.put(io, xi.get(ii));
  };
  if (!has_elements(in)) return 0;
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t h = 0; h < H; h += 2)
      for (uint32_t w = 0; w < W; w += 2)
        for (uint32_t c = 0; c < D; ++c) {
          const uint32_t base = 128u * (c / 32u) + (c % 32u);
          copy(b, h, w, c, h / 2, w / 2, base);
          if (w + 1 < W) copy(b, h, w + 1, c, h / 2, w / 2 + shift, base + 32);
          if (h + 1 < H) {
            copy(b, h + 1, w, c, h / 2, w / 2, base + 64);
            if (w + 1 < W) copy(b, h + 1, w + 1, c, h / 2, w / 2 + shift, base + 96);
          }
        }
  return 0;
}

template <typename TT>
bool conv_depthtospace_check(TT const& out, TT const& in, TensorShape<4> const& param) {
  if (!rank4(out) || !rank4(in)) return false;
  if (!has_elements(in)) return true;
  const uint32_t H = in.dim(1), W = in.dim(2), D = in.dim(3);
  const uint32_t shift = pack_shift(param);
  const uint32_t last_even_w = (W - 1) / 2 * 2;
  const uint32_t cols = last_even_w / 2 + (last_even_w + 1 < W ? shift : 0) + 1;
  const uint32_t rows = (H - 1) / 2 + 1;
  const uint64_t chans = uint64_t(packed_channel(D - 1, H > 1 ? 1 : 0, W > 1 ? 1 : 0)) + 1;
  if (out.dim(0) < in.dim(0) || out.dim(1) < rows || out.dim(2) < cols || out.dim(3) < chans) {
    NN_LOG("%s:%d:ERROR:ConvLayer_SpaceToDepth_stride2: output [%u,%u,%u,%u] cannot hold [%u,%u,%u,%u] packed\n",
           __LINE__, out.dim(0), out.dim(1), out.dim(2), out.dim(3), in.dim(0), rows, cols, unsigned(chans));
    return false;
  }
  return true;
}

// ---- z::requant_bias ----

int requantize_bias(CT<Tdefs::QuantInt32>& out, CT<Tdefs::PlainFloat> const& bias, CT<Tdefs::PlainFloat> const&) {
  const uint32_t n = bias.dim(3);
  const float recip = out.interface_scale_recip();
  const float off = float(out.interface_offset());
  int32_t* o = out.data_ptr();
  float const* b = bias.data_ptr();
  for (uint32_t i = 0; i < n; ++i) o[i] = kora::sat_round_even<int32_t>(std::fma(b[i], recip, off), int32_t(-1));
  return 0;
}

bool requantize_bias_check(CT<Tdefs::QuantInt32> const& out, CT<Tdefs::PlainFloat> const& bias,
                           CT<Tdefs::PlainFloat> const&) {
  if (out.total_storage_elements() < bias.dim(3) || bias.total_storage_elements() < bias.dim(3)) {
    NN_LOG("%s:%d:ERROR:requant_bias: the output holds fewer than %u values\n", __LINE__, bias.dim(3));
    return false;
  }
  return true;
}

// ---- scale normalising (registered without a factory) ----

int scale_normalizing_impl(CT<Tdefs::PlainFloat>& out, CT<Tdefs::PlainFloat> const& values,
                           CT<Tdefs::PlainFloat> const& divisor) {
  const uint32_t n = values.dim(3);
  if (n > out.total_storage_elements() || n > values.total_storage_elements() ||
      (n != 0 && divisor.total_storage_elements() == 0))
    return kFail;
  const float d = divisor.data_ptr()[0];
  for (uint32_t i = 0; i < n; ++i) out.data_ptr()[i] = values.data_ptr()[i] / d;
  return 0;
}

// ---- z::SlicingWeights ----

int slicing_weights_impl(Tensor& out, Tensor const& src, Tensor const& offset) {
  const uint32_t k = offset.dim(3);
  const uint32_t S2 = src.dim(2);
  if (!has_elements(out)) return 0;  // the outer dims of an empty output can be of any size
  elem_io<Tensor> xo(out), xs(src);
  for (uint32_t a = 0; a < out.dim(0); ++a)
    for (uint32_t b = 0; b < out.dim(1); ++b)
      for (uint32_t c = 0; c < out.dim(2); ++c)
        for (uint32_t d = 0; d < out.dim(3); ++d) {
          const long io[4] = {long(a), long(b), long(c), long(d)};
          if (c >= k && c - k < S2) {
            const long is[4] = {long(a), long(b), long(c - k), long(d)};
            xo.put(io, xs.get(is));
          } else {
            xo.put(io, 0.0f);
          }
        }
  return 0;
}

bool slicing_weights_check(Tensor const& out, Tensor const& src, Tensor const& offset) {
  if (!rank4(out) || !rank4(src) || offset.rank() < 4 ||
      (has_elements(out) && (!kdu_ref::addressable(out) || !kdu_ref::addressable(src)))) {
    NN_LOG("%s:%d:ERROR:SlicingWeights: tensors of the wrong rank\n", __LINE__);
    return false;
  }
  if (has_elements(out) && (out.dim(0) > src.dim(0) || out.dim(1) > src.dim(1) || out.dim(3) > src.dim(3))) {
    NN_LOG("%s:%d:ERROR:SlicingWeights: output larger than the source\n", __LINE__);
    return false;
  }
  return true;
}

// ---- z::ConvLayer.bcast_replicate ----

int bcast_replicate(Tensor& out, Tensor const& src) {
  if (!has_elements(out)) return 0;  // the outer dims of an empty output can be of any size
  elem_io<Tensor> xo(out), xs(src);
  for (uint32_t a = 0; a < out.dim(0); ++a)
    for (uint32_t b = 0; b < out.dim(1); ++b)
      for (uint32_t c = 0; c < out.dim(2); ++c)
        for (uint32_t d = 0; d < out.dim(3); ++d) {
          const long io[4] = {long(a), long(b), long(c), long(d)};
          const long is[4] = {long(a), long(b), long(c), 0};
          xo.put(io, xs.get(is));
        }
  return 0;
}

bool bcast_replicate_check(Tensor const& out, Tensor const& src) {
  if (!rank4(out) || !rank4(src) ||
      (has_elements(out) && (!kdu_ref::addressable(out) || !kdu_ref::addressable(src)))) {
    NN_LOG("%s:%d:ERROR:ConvLayer.bcast_replicate: tensors of the wrong rank\n", __LINE__);
    return false;
  }
  if (has_elements(out) &&
      (out.dim(0) > src.dim(0) || out.dim(1) > src.dim(1) || out.dim(2) > src.dim(2) || src.dim(3) == 0)) {
    NN_LOG("%s:%d:ERROR:ConvLayer.bcast_replicate: output larger than the source\n", __LINE__);
    return false;
  }
  return true;
}

using namespace Tdefs;

template <auto F, auto C>
using Checked = kora::TypedCheckedOp<F, 0x4u, C>;

#define CONV_LAYER(V, TT, A, TW) \
  OP_TABLE_ENTRY_CLASS("z::ConvLayer" V, "ConvLayer" V, nullptr, \
                       Checked<&conv_layer_impl<TT, A, TW>, &conv_layer_check<TT, A, TW>>)
#define CONV_LAYER_ACT(NAME, TT, A, TW)                  \
  OP_TABLE_ENTRY_CLASS("z::" NAME, NAME, nullptr, \
                       Checked<&conv_layer_impl<TT, A, TW>, &conv_layer_check<TT, A, TW>>)
#define CONV2D(TT, TW) \
  OP_TABLE_ENTRY_CLASS("z::Conv2d_valid", "Conv2d_valid", nullptr, Checked<&conv_impl<TT, TW>, &conv_check<TT, TW>>)
#define DILATED(TT, TW)                                                                  \
  OP_TABLE_ENTRY_CLASS("z::ConvLayer_valid.dilated", "ConvLayer_valid.dilated", nullptr, \
                       Checked<&conv_layer_dil_impl<TT, TW>, &conv_layer_dil_check<TT, TW>>)
#define STRIDE2(TT, TW)                                                    \
  OP_TABLE_ENTRY_CLASS("z::ConvLayer_stride2", "ConvLayer_stride2", nullptr, \
                       Checked<&conv_layer_impl_s2<TT, TW>, &conv_layer_s2_check<TT, TW>>)
#define S2D(TT)                                                                                  \
  OP_TABLE_ENTRY_CLASS("z::ConvLayer_SpaceToDepth_stride2", "ConvLayer_SpaceToDepth_stride2", nullptr, \
                       Checked<&conv_depthtospace<TT>, &conv_depthtospace_check<TT>>)

using T_ = Tensor;
using FF = CT<PlainFloat>;
using FE = CT<PlainFloat16>;
using FB = CT<QuantUint8>;
using FH = CT<QuantUint16>;
using CB = CT<QUint8Crouton>;
using CH = CT<QUint16Crouton>;
using CE = CT<F16Crouton>;

constexpr kora::op_table_row kConvOps[] = {
    CONV2D(T_, T_),
    CONV2D(FF, FF),
    CONV2D(CB, FB),
    CONV2D(CH, FB),
    CONV_LAYER("", T_, act_nop, T_),
    CONV_LAYER("", FF, act_nop, FF),
    CONV_LAYER("", CE, act_nop, CE),
    CONV_LAYER("", FB, act_nop, FB),
    CONV_LAYER("", CB, act_nop, FB),
    CONV_LAYER("", FH, act_nop, FB),
    CONV_LAYER("", FH, act_nop, FH),
    CONV_LAYER("", CE, act_nop, FE),
    DILATED(T_, T_),
    DILATED(FF, FF),
    DILATED(FB, FB),
    DILATED(FH, FB),
    DILATED(CB, FB),
    DILATED(FE, FE),
    STRIDE2(T_, T_),
    STRIDE2(FF, FF),
    STRIDE2(FB, FB),
    STRIDE2(FH, FB),
    STRIDE2(CB, FB),
    CONV_LAYER_ACT("ConvLayer_valid_relu", T_, act_relu, T_),
    CONV_LAYER_ACT("ConvLayer_valid_relu6", T_, act_relu6, T_),
    CONV_LAYER_ACT("ConvLayer_valid_relu", FF, act_relu, FF),
    CONV_LAYER_ACT("ConvLayer_valid_relu6", FF, act_relu6, FF),
    kora::op_table_row{nullptr, nullptr, "z::scale_normalizing",
                       kora::op_signature<"scale_normalizing", &scale_normalizing_impl>::value.data()},
    OP_TABLE_ENTRY_CLASS("z::requant_bias", "requant_bias", nullptr,
                         Checked<&requantize_bias, &requantize_bias_check>),
    S2D(T_),
    S2D(FF),
    S2D(FB),
    S2D(FH),
    OP_TABLE_ENTRY_CLASS("z::SlicingWeights", "SlicingWeights", nullptr,
                         Checked<&slicing_weights_impl, &slicing_weights_check>),
    OP_TABLE_ENTRY_CLASS("z::ConvLayer.bcast_replicate", "ConvLayer.bcast_replicate", nullptr,
                         Checked<&bcast_replicate, &bcast_replicate_check>),
};

#undef CONV_LAYER
#undef CONV_LAYER_ACT
#undef CONV2D
#undef DILATED
#undef STRIDE2
#undef S2D

}  // namespace

KDU_OP_TABLE(conv, kConvOps);
