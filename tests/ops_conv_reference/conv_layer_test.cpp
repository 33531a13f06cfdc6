// z::ConvLayer, its activation variants, z::Conv2d_valid and the dilated
// convolution against a convolution written out here: products of the
// dequantised elements summed exactly (the test values are chosen so that
// every float sum is exact), then the bias, the per-channel scale product in
// float, the activation and the output's rounding.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "ref_model.h"

namespace {

using namespace convtest;
using namespace Tdefs;

struct Geo {
  uint32_t B, H, W, D, FH, FW, Co, SH, SW, Ho, Wo, DH = 1, DW = 1;
};

struct Quant {
  int32_t off;
  float scale;
  long lo, hi;  // code (or value) range of the pattern
};

enum class Act { nop, relu, relu6 };
float activate(Act a, float v) {
  if (a == Act::relu) return v > 0 ? v : 0.0f;
  if (a == Act::relu6) return v > 0 ? (v < 6 ? v : 6.0f) : 0.0f;
  return v;
}

// The expected output value at [b, oh, ow, oc]: taps beyond the input's last
// row or column count nothing.
template <typename TA, typename TW>
float model(CT<TA> const* a, CT<TW> const* w, Geo const& g, std::vector<float> const* bias,
            std::vector<float> const& scale, Act act, long b, long oh, long ow, long oc) {
  double acc = 0;
  for (uint32_t fy = 0; fy < g.FH; ++fy)
    for (uint32_t fx = 0; fx < g.FW; ++fx) {
      const long ih = oh * g.SH + long(fy) * g.DH, iw = ow * g.SW + long(fx) * g.DW;
      if (ih >= long(g.H) || iw >= long(g.W)) continue;
      for (uint32_t ic = 0; ic < g.D; ++ic)
        acc += value<TA>(a, {b, ih, iw, long(ic), 0}) * value<TW>(w, {long(fy), long(fx), long(ic), oc, 0});
    }
  const float sum = float(acc + (bias ? double((*bias)[size_t(oc)]) : 0.0));
  return activate(act, scale[size_t(oc)] * sum);
}

const std::vector<float> kBias = {1.5f, -2.25f, 0.125f, 40.0f};
const std::vector<float> kScale = {0.1f, 1.0f / 3.0f, 1.0f, 2.5f};

// Loads sig over the given activation and weight types and compares every
// output element. kind: 0 ConvLayer (7 inputs), 1 Conv2d_valid (4), 2 the
// dilated convolution (6).
template <typename TA, typename TW>
void run_case(std::string const& sig, Geo const& g, Quant qa, Quant qw, Quant qo, int kind = 0, Act act = Act::nop,
              std::vector<float> bias = kBias) {
  SCOPED_TRACE(sig);
  OneOp t;
  auto* a = make<TA>(t, {g.B, g.H, g.W, g.D}, qa.off, qa.scale);
  auto* w = make<TW>(t, {g.FH, g.FW, g.D, g.Co}, qw.off, qw.scale);
  auto* o = make<TA>(t, {g.B, g.Ho, g.Wo, g.Co}, qo.off, qo.scale);
  fill<TA>(a, 1, qa.lo, qa.hi);
  fill<TW>(w, 2, qw.lo, qw.hi);
  auto* stride = t.shape<4>({1, g.SH, g.SW, 1});
  auto* b = float_row(t, bias);
  auto* s = float_row(t, kScale);
  std::vector<Tensor const*> in;
  if (kind == 0) in = {a, w, stride, b, s, t.shape<4>({1, 1, 1, 1}), t.shape<4>({1, 2, 3, 4})};
  if (kind == 1) in = {a, w, stride, s};
  if (kind == 2) in = {a, w, stride, b, s, float_row(t, {float(g.DH) + 0.9f, float(g.DW) + 0.2f})};
  Op* op = t.load(sig, in, {o});
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->get_flag_word(), 0x4u);
  ASSERT_EQ(t.run(op), 0);
  int mismatches = 0;
  for (Idx const& i : all_indices(*o)) {
    const float v = model(a, w, g, kind == 1 ? nullptr : &bias, kScale, act, i[0], i[1], i[2], i[3]);
    const double want = expect_stored<TA>(o, v);
    if (raw<TA>(o, i) != want && ++mismatches < 5)
      ADD_FAILURE() << "at [" << i[0] << "," << i[1] << "," << i[2] << "," << i[3] << "] got " << raw<TA>(o, i)
                    << " want " << want << " (value " << v << ")";
  }
  EXPECT_EQ(mismatches, 0);
}

// Stride 2 down, 1 across, and an output reaching past the valid area at the
// bottom and the right, so that edge positions sum only some taps and the
// last row of outputs reads only its first filter row.
const Geo kGeo = {2, 5, 6, 3, 3, 2, 4, 2, 1, 3, 6};
const Quant kU8a = {3, 0.5f, 0, 255}, kU8w = {7, 0.25f, 0, 255}, kU8o = {10, 0.7f, 0, 0};
const Quant kU16a = {1000, 0.5f, 0, 2000}, kU16w = {100, 0.25f, 0, 300}, kU16o = {30000, 0.3f, 0, 0};
const Quant kF = {0, 1.0f, -3, 3}, kFw = {0, 1.0f, -2, 2};

TEST(ConvLayer, EveryTypedRowEqualsTheModel) {
  run_case<QuantUint8, QuantUint8>("ConvLayer@fB*3.t*5", kGeo, kU8a, kU8w, kU8o);
  run_case<QUint8Crouton, QuantUint8>("ConvLayer@cB*2.fB.t*5", kGeo, kU8a, kU8w, kU8o);
  run_case<QuantUint16, QuantUint8>("ConvLayer@fH*2.fB.t*5", kGeo, kU16a, kU8w, kU16o);
  run_case<QuantUint16, QuantUint16>("ConvLayer@fH*3.t*5", kGeo, kU16a, kU16w, kU16o);
  run_case<PlainFloat, PlainFloat>("ConvLayer@ff*3.t*5", kGeo, kF, kFw, kF);
  // Channel 3's bias drives the half output past 65504.
  const std::vector<float> big = {1.5f, -2.25f, 0.125f, 30000.0f};
  run_case<F16Crouton, F16Crouton>("ConvLayer@ce*3.t*5", kGeo, kF, kFw, kF, 0, Act::nop, big);
  run_case<F16Crouton, PlainFloat16>("ConvLayer@ce*2.fe.t*5", kGeo, kF, kFw, kF, 0, Act::nop, big);
}

// Float values whose products and sums are not exact: the output is the
// chain of fused multiply-adds in tap order (fy, fx, ic ascending) from the
// bias, times the channel scale, bit for bit; separately rounded products
// give other bits.
TEST(ConvLayer, FloatRowAccumulatesOneFusedMultiplyAddPerTap) {
  const Geo g = kGeo;
  OneOp t;
  auto* a = t.flat<PlainFloat>({g.B, g.H, g.W, g.D});
  auto* w = t.flat<PlainFloat>({g.FH, g.FW, g.D, g.Co});
  auto* o = t.flat<PlainFloat>({g.B, g.Ho, g.Wo, g.Co});
  auto val = [](uint32_t k) { return float(int32_t(k * 2654435761u >> 20) - 2048) * 0.0013f + 0.1f; };
  uint32_t k = 0;
  for (Idx const& i : all_indices(*a)) *a->element_ptr(4, i.data()) = val(k++);
  for (Idx const& i : all_indices(*w)) *w->element_ptr(4, i.data()) = val(k++);
  Op* op = t.load("ConvLayer@ff*3.t*5", {a, w, t.shape<4>({1, g.SH, g.SW, 1}), float_row(t, kBias),
                                          float_row(t, kScale), t.shape<4>({1, 1, 1, 1}), t.shape<4>({1, 2, 3, 4})},
                  {o});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  int parting = 0, bad = 0;
  for (Idx const& i : all_indices(*o)) {
    float fused = kBias[size_t(i[3])], split = fused;
    for (uint32_t fy = 0; fy < g.FH; ++fy)
      for (uint32_t fx = 0; fx < g.FW; ++fx) {
        const long ih = i[1] * g.SH + long(fy), iw = i[2] * g.SW + long(fx);
        if (ih >= long(g.H) || iw >= long(g.W)) continue;
        for (uint32_t ic = 0; ic < g.D; ++ic) {
          const long ia[4] = {i[0], ih, iw, long(ic)}, iwt[4] = {long(fy), long(fx), long(ic), i[3]};
          const float x = *a->element_ptr(4, ia), y = *w->element_ptr(4, iwt);
          fused = std::fma(x, y, fused);
          volatile float p = x * y;
          split = split + p;
        }
      }
    const float want = kScale[size_t(i[3])] * fused;
    parting += want != kScale[size_t(i[3])] * split;
    if (*o->element_ptr(4, i.data()) != want && ++bad < 5)
      ADD_FAILURE() << "at [" << i[0] << "," << i[1] << "," << i[2] << "," << i[3] << "]";
  }
  EXPECT_EQ(bad, 0);
  EXPECT_GT(parting, 0);
}

TEST(ConvLayer, GenericRowsAndActivations) {
  run_case<QuantUint8, QuantUint8>("ConvLayer@t*8", kGeo, kU8a, kU8w, kU8o);
  run_case<PlainFloat, PlainFloat>("ConvLayer_valid_relu@ff*3.t*5", kGeo, kF, kFw, kF, 0, Act::relu);
  run_case<PlainFloat, PlainFloat>("ConvLayer_valid_relu6@ff*3.t*5", kGeo, kF, kFw, kF, 0, Act::relu6);
  run_case<PlainFloat, PlainFloat>("ConvLayer_valid_relu@t*8", kGeo, kF, kFw, kF, 0, Act::relu);
  run_case<QuantUint8, QuantUint8>("ConvLayer_valid_relu6@t*8", kGeo, kU8a, kU8w, {0, 0.03f, 0, 0}, 0, Act::relu6);
}

TEST(Conv2dValid, EveryRowEqualsTheModelWithoutBias) {
  // Output row 2 lies wholly below the input: s * 0 gives the offset.
  const Geo g = {1, 3, 4, 5, 2, 2, 4, 2, 1, 3, 4};
  run_case<QUint8Crouton, QuantUint8>("Conv2d_valid@cB*2.fB.t*2", g, kU8a, kU8w, kU8o, 1);
  run_case<QUint16Crouton, QuantUint8>("Conv2d_valid@cH*2.fB.t*2", g, kU16a, kU8w, kU16o, 1);
  run_case<PlainFloat, PlainFloat>("Conv2d_valid@ff*3.t*2", g, kF, kFw, kF, 1);
  run_case<QuantUint8, QuantUint8>("Conv2d_valid@t*5", g, kU8a, kU8w, kU8o, 1);
}

TEST(ConvLayerDilated, DilationTruncatesAndEveryRowEqualsTheModel) {
  // Dilation values 2.9 and 1.2 mean 2 and 1; the output fills the valid
  // area exactly: (4 - 1) * 1 + (2 - 1) * 2 = 5 < 6 rows.
  const Geo g = {1, 6, 5, 3, 2, 3, 2, 1, 1, 4, 3, 2, 1};
  run_case<QuantUint8, QuantUint8>("ConvLayer_valid.dilated@fB*3.t*4", g, kU8a, kU8w, kU8o, 2);
  run_case<QUint8Crouton, QuantUint8>("ConvLayer_valid.dilated@cB*2.fB.t*4", g, kU8a, kU8w, kU8o, 2);
  run_case<QuantUint16, QuantUint8>("ConvLayer_valid.dilated@fH*2.fB.t*4", g, kU16a, kU8w, kU16o, 2);
  run_case<PlainFloat, PlainFloat>("ConvLayer_valid.dilated@ff*3.t*4", g, kF, kFw, kF, 2);
  run_case<PlainFloat16, PlainFloat16>("ConvLayer_valid.dilated@fe*3.t*4", g, kF, kFw, kF, 2);
  run_case<QuantUint8, QuantUint8>("ConvLayer_valid.dilated@t*7", g, kU8a, kU8w, kU8o, 2);
}

TEST(ConvLayerDilated, TapsOutsideTheInputEndIn255BeforeAnyWrite) {
  // One output row too many: (5 - 1) + 1 * 2 = 6 is past the last row.
  for (char const* sig : {"ConvLayer_valid.dilated@fB*3.t*4", "ConvLayer_valid.dilated@t*7"}) {
    SCOPED_TRACE(sig);
    OneOp t;
    auto* a = t.flat<QuantUint8>({1, 6, 5, 3});
    auto* w = t.flat<QuantUint8>({2, 3, 3, 2});
    auto* o = t.flat<QuantUint8>({1, 5, 3, 2});
    std::memset(o->raw_data(), 0xEE, o->total_storage_bytes());
    Op* op = t.load(sig, {a, w, t.shape<4>({1, 1, 1, 1}), float_row(t, {0, 0}), float_row(t, {1, 1}),
                          float_row(t, {2, 1})},
                    {o});
    ASSERT_NE(op, nullptr);
    LogCapture log;
    EXPECT_EQ(t.run(op), 255);
    EXPECT_NE(log.text().find("conv:"), std::string::npos);
    EXPECT_NE(log.text().find(":ERROR:dilated conv taps leave the input"), std::string::npos);
    for (unsigned i = 0; i < o->total_storage_bytes(); ++i) ASSERT_EQ(bytes_of(o)[i], 0xEE);
  }
}

// Shapes that do not fit together: the blob is refused when the op is read.
TEST(ConvLayer, InconsistentShapesAreRefusedAtLoad) {
  struct Bad {
    char const* what;
    std::vector<uint32_t> act, w, out;
    uint32_t bias_n, scale_n;
  };
  const std::vector<Bad> cases = {
      {"weights with fewer input channels", {1, 4, 4, 3}, {2, 2, 2, 4}, {1, 3, 3, 4}, 4, 4},
      {"weights with fewer output channels", {1, 4, 4, 3}, {2, 2, 3, 3}, {1, 3, 3, 4}, 4, 4},
      {"short bias", {1, 4, 4, 3}, {2, 2, 3, 4}, {1, 3, 3, 4}, 3, 4},
      {"short channel scale", {1, 4, 4, 3}, {2, 2, 3, 4}, {1, 3, 3, 4}, 4, 2},
      {"output batch above the input's", {1, 4, 4, 3}, {2, 2, 3, 4}, {2, 3, 3, 4}, 4, 4},
  };
  for (char const* sig : {"ConvLayer@fB*3.t*5", "ConvLayer@t*8"}) {
    for (Bad const& c : cases) {
      SCOPED_TRACE(std::string(sig) + ": " + c.what);
      OneOp t;
      auto* a = t.flat<QuantUint8>(c.act);
      auto* w = t.flat<QuantUint8>(c.w);
      auto* o = t.flat<QuantUint8>(c.out);
      LogCapture log;
      Op* op = t.load(sig,
                      {a, w, t.shape<4>({1, 1, 1, 1}), float_row(t, std::vector<float>(c.bias_n, 1.0f)),
                       float_row(t, std::vector<float>(c.scale_n, 1.0f)), a, a},
                      {o}, false);
      EXPECT_EQ(op, nullptr);
      EXPECT_TRUE(t.refused());
      EXPECT_NE(log.text().find(":ERROR:ConvLayer:"), std::string::npos);
    }
  }
  // A generic bias that holds no elements (a shape) is refused the same way.
  OneOp t;
  auto* a = t.flat<QuantUint8>({1, 4, 4, 3});
  LogCapture log;
  EXPECT_EQ(t.load("ConvLayer@t*8",
                   {a, t.flat<QuantUint8>({2, 2, 3, 4}), t.shape<4>({1, 1, 1, 1}), t.shape<4>({1, 1, 1, 4}),
                    float_row(t, {1, 1, 1, 1}), a, a},
                   {t.flat<QuantUint8>({1, 3, 3, 4})}, false),
            nullptr);
}

}  // namespace
