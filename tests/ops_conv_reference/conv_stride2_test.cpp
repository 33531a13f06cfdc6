// The stride-2 packer followed by z::ConvLayer_stride2 against a plain
// stride-2 convolution, the packer's layout and zero fill, and the small ops
// of the convolution file (z::requant_bias, z::SlicingWeights,
// z::ConvLayer.bcast_replicate).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fused_rounding.h"
#include "ref_model.h"

namespace {

using namespace convtest;
using namespace Tdefs;

// Packs in (shift from the parameter's dim 1) and returns the packed tensor
// of the given dims, pre-filled with 0xEE so that the zero fill shows.
template <typename T>
void pack(OneOp& t, CT<T>* in, CT<T>* packed, uint32_t param_d1, char const* sig) {
  std::memset(packed->raw_data(), 0xEE, packed->total_storage_bytes());
  Op* op = t.load(sig, {in, t.shape<4>({1, param_d1, 1, 1})}, {packed});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
}

TEST(ConvStride2, PackerThenStride2ConvEqualsThePlainStride2Convolution) {
  // Odd height, even width, 40 channels: two channel groups, a packed row
  // with odd-row quarters beyond the input, a packed column beyond it.
  const uint32_t B = 2, H = 7, W = 8, D = 40, FH = 3, FW = 3, Co = 5, Ho = 4, Wo = 4;
  const int32_t off = 9;
  const float sc = 0.5f;
  OneOp t;
  auto* in = t.flat<QuantUint8>({B, H, W, D}, off, sc);
  fill<QuantUint8>(in, 3, 0, 255);
  auto* packed = t.flat<QuantUint8>({B, 4, 5, 256}, off, sc);
  pack<QuantUint8>(t, in, packed, 3, "ConvLayer_SpaceToDepth_stride2@fB*2.s4");
  // Layout: [b, h, w, c] at [b, h/2, col, 128 (c/32) + 64 (h%2) + 32 (w%2) + c%32], col = w/2 or (w-1)/2 + 1.
  for (Idx const& i : all_indices(*in)) {
    const long h = i[1], w = i[2], c = i[3];
    const long col = w % 2 == 0 ? w / 2 : (w - 1) / 2 + 1;
    const Idx p = {i[0], h / 2, col, 128 * (c / 32) + 64 * (h % 2) + 32 * (w % 2) + c % 32, 0};
    ASSERT_EQ(raw<QuantUint8>(packed, p), raw<QuantUint8>(in, i));
  }
  // Unreached positions hold the zero point: column 0's odd quarters (the
  // column before the first), the odd rows past row 6, channels 40 to 63.
  EXPECT_EQ(raw<QuantUint8>(packed, {0, 0, 0, 32, 0}), off);
  EXPECT_EQ(raw<QuantUint8>(packed, {1, 3, 2, 64, 0}), off);
  EXPECT_EQ(raw<QuantUint8>(packed, {0, 1, 1, 128 + 8, 0}), off);

  OneOp c;
  auto* a = c.flat<QuantUint8>({B, 4, 5, 256}, off, sc);
  std::memcpy(a->raw_data(), packed->raw_data(), a->total_storage_bytes());
  auto* w = c.flat<QuantUint8>({FH, FW, D, Co}, 120, 0.25f);
  fill<QuantUint8>(w, 4, 0, 255);
  auto* o = c.flat<QuantUint8>({B, Ho, Wo, Co}, 77, 11.0f / 3.0f);
  const std::vector<float> bias = {0.5f, -3.0f, 12.25f, 0.0f, 100.0f};
  const std::vector<float> scale = {0.1f, 1.0f / 3.0f, 0.7f, 1.0f, 0.01f};
  Op* op = c.load("ConvLayer_stride2@fB*3.t*3", {a, w, c.shape<4>({1, 2, 2, 1}), float_row(c, bias), float_row(c, scale)},
                  {o});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(c.run(op), 0);
  // Plain stride-2 convolution of the unpacked input, no leading padding;
  // taps past the last row or column count nothing.
  int bad = 0;
  for (Idx const& i : all_indices(*o)) {
    double acc = 0;
    for (long fy = 0; fy < long(FH); ++fy)
      for (long fx = 0; fx < long(FW); ++fx) {
        const long ih = 2 * i[1] + fy, iw = 2 * i[2] + fx;
        if (ih >= long(H) || iw >= long(W)) continue;
        for (long ic = 0; ic < long(D); ++ic)
          acc += value<QuantUint8>(in, {i[0], ih, iw, ic, 0}) * value<QuantUint8>(w, {fy, fx, ic, i[3], 0});
      }
    const float v = scale[size_t(i[3])] * float(acc + bias[size_t(i[3])]);
    if (raw<QuantUint8>(o, i) != expect_stored<QuantUint8>(o, v)) ++bad;
  }
  EXPECT_EQ(bad, 0);
}

// Packs small float values with the float packer, stores the packed values
// into the row's activation type, runs the row and compares with the plain
// stride-2 convolution of the unpacked values.
template <typename TA, typename TW>
void stride2_row(char const* sig, int32_t aoff, float ascale, int32_t woff, float wscale, int32_t ooff, float oscale) {
  SCOPED_TRACE(sig);
  const uint32_t H = 5, W = 6, D = 33, FH = 3, FW = 2, Co = 3, Ho = 3, Wo = 3;
  OneOp t;
  auto* in = t.flat<PlainFloat>({1, H, W, D});
  fill<PlainFloat>(in, 9, -3, 3);
  auto* packed = t.flat<PlainFloat>({1, 3, 4, 256});
  pack<PlainFloat>(t, in, packed, 3, "ConvLayer_SpaceToDepth_stride2@ff*2.s4");
  auto* a = make<TA>(t, {1, 3, 4, 256}, aoff, ascale);
  for (Idx const& i : all_indices(*packed)) {
    const double v = value<PlainFloat>(packed, i);
    set<TA>(a, i, is_float<TA> ? v : v / ascale + aoff);
  }
  auto* w = make<TW>(t, {FH, FW, D, Co}, woff, wscale);
  fill<TW>(w, 10, is_float<TW> ? -2 : 0, is_float<TW> ? 2 : 60);
  auto* o = make<TA>(t, {1, Ho, Wo, Co}, ooff, oscale);
  const std::vector<float> bias = {0.5f, -3.0f, 2.25f}, scale = {0.1f, 1.0f / 3.0f, 1.0f};
  Op* op = t.load(sig, {a, w, t.shape<4>({1, 2, 2, 1}), float_row(t, bias), float_row(t, scale)}, {o});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  int bad = 0;
  for (Idx const& i : all_indices(*o)) {
    double acc = 0;
    for (long fy = 0; fy < long(FH); ++fy)
      for (long fx = 0; fx < long(FW); ++fx) {
        const long ih = 2 * i[1] + fy, iw = 2 * i[2] + fx;
        if (ih >= long(H) || iw >= long(W)) continue;
        for (long ic = 0; ic < long(D); ++ic)
          acc += value<PlainFloat>(in, {0, ih, iw, ic, 0}) * value<TW>(w, {fy, fx, ic, i[3], 0});
      }
    const float v = scale[size_t(i[3])] * float(acc + bias[size_t(i[3])]);
    if (raw<TA>(o, i) != expect_stored<TA>(o, v)) ++bad;
  }
  EXPECT_EQ(bad, 0);
}

TEST(ConvStride2, EveryRowEqualsThePlainStride2Convolution) {
  stride2_row<PlainFloat, PlainFloat>("ConvLayer_stride2@ff*3.t*3", 0, 1.0f, 0, 1.0f, 0, 1.0f);
  stride2_row<QuantUint8, QuantUint8>("ConvLayer_stride2@t*6", 10, 0.5f, 30, 0.25f, 100, 0.3f);
  stride2_row<QUint8Crouton, QuantUint8>("ConvLayer_stride2@cB*2.fB.t*3", 10, 0.5f, 30, 0.25f, 100, 0.3f);
  stride2_row<QuantUint16, QuantUint8>("ConvLayer_stride2@fH*2.fB.t*3", 1000, 0.5f, 30, 0.25f, 30000, 0.01f);
}

TEST(ConvStride2, PackerShiftFollowsTheParameter) {
  // Dim 1 = 3 (odd, > 1): column 1 to packed column 1; 1 or 2: to column 0.
  for (uint32_t d1 : {1u, 2u, 3u}) {
    SCOPED_TRACE(d1);
    OneOp t;
    auto* in = t.flat<PlainFloat>({1, 4, 4, 1});
    fill<PlainFloat>(in, 5, 1, 9);
    auto* packed = t.flat<PlainFloat>({1, 2, 3, 128});
    pack<PlainFloat>(t, in, packed, d1, "ConvLayer_SpaceToDepth_stride2@ff*2.s4");
    const long shift = d1 == 3 ? 1 : 0;
    EXPECT_EQ(value<PlainFloat>(packed, {0, 0, shift, 32, 0}), value<PlainFloat>(in, {0, 0, 1, 0, 0}));
    EXPECT_EQ(value<PlainFloat>(packed, {0, 0, 1 + shift, 32, 0}), value<PlainFloat>(in, {0, 0, 3, 0, 0}));
    EXPECT_EQ(value<PlainFloat>(packed, {0, 0, 2, 0, 0}), 0.0);  // beyond the input: zero
  }
}

TEST(ConvStride2, PackerOddExtentsBothShiftsEveryPositionWrittenOnce) {
  // Odd height and width: every packed position is either one input element
  // or the zero point, for both shifts and the generic row.
  for (uint32_t d1 : {2u, 3u})
    for (char const* sig : {"ConvLayer_SpaceToDepth_stride2@fB*2.s4", "ConvLayer_SpaceToDepth_stride2@t*2.s4"}) {
      SCOPED_TRACE(std::string(sig) + " dim1 " + std::to_string(d1));
      OneOp t;
      auto* in = t.flat<QuantUint8>({1, 5, 5, 33}, 4, 0.25f);
      fill<QuantUint8>(in, 8, 0, 255);
      const long shift = d1 == 3 ? 1 : 0;
      auto* packed = t.flat<QuantUint8>({1, 3, 3 + uint32_t(shift), 256}, 4, 0.25f);
      pack<QuantUint8>(t, in, packed, d1, sig);
      std::vector<int> hits(packed->total_storage_elements(), 0);
      for (Idx const& i : all_indices(*in)) {
        const long h = i[1], w = i[2], c = i[3];
        const long col = w % 2 == 0 ? w / 2 : (w - 1) / 2 + shift;
        const Idx p = {0, h / 2, col, 128 * (c / 32) + 64 * (h % 2) + 32 * (w % 2) + c % 32, 0};
        ASSERT_EQ(raw<QuantUint8>(packed, p), raw<QuantUint8>(in, i));
        ++hits[size_t((p[1] * packed->dim(2) + p[2]) * 256 + p[3])];
      }
      for (size_t k = 0; k < hits.size(); ++k) {
        ASSERT_LE(hits[k], 1);
        if (hits[k] == 0) {
          ASSERT_EQ(packed->data_ptr()[k], 4) << k;
        }
      }
    }
}

TEST(ConvStride2, StrideOtherThanTwoEndsIn255WithTheMessage) {
  OneOp t;
  auto* a = t.flat<QuantUint8>({1, 3, 3, 128});
  auto* o = t.flat<QuantUint8>({1, 2, 2, 2});
  std::memset(o->raw_data(), 0xEE, o->total_storage_bytes());
  Op* op = t.load("ConvLayer_stride2@fB*3.t*3",
                  {a, t.flat<QuantUint8>({2, 2, 8, 2}), t.shape<4>({1, 2, 1, 1}), float_row(t, {0, 0}),
                   float_row(t, {1, 1})},
                  {o});
  ASSERT_NE(op, nullptr);
  LogCapture log;
  EXPECT_EQ(t.run(op), 255);
  EXPECT_EQ(log.text(), "conv:231:ERROR:Oops: s2 conv is not stride 2?\n");
  for (unsigned i = 0; i < o->total_storage_bytes(); ++i) ASSERT_EQ(bytes_of(o)[i], 0xEE);
}

TEST(ConvStride2, PackedInputWithTooFewChannelsOrOutputTooSmallIsRefusedAtLoad) {
  {
    // 40 channels with a 2 x 2 filter read packed channel 128 + 64 + 32 + 7.
    OneOp t;
    LogCapture log;
    EXPECT_EQ(t.load("ConvLayer_stride2@fB*3.t*3",
                     {t.flat<QuantUint8>({1, 3, 3, 231}), t.flat<QuantUint8>({2, 2, 40, 2}), t.shape<4>({1, 2, 2, 1}),
                      float_row(t, {0, 0}), float_row(t, {1, 1})},
                     {t.flat<QuantUint8>({1, 2, 2, 2})}, false),
              nullptr);
  }
  {
    // An even width packed with shift 1 needs W / 2 + 1 columns.
    OneOp t;
    LogCapture log;
    EXPECT_EQ(t.load("ConvLayer_SpaceToDepth_stride2@fB*2.s4",
                     {t.flat<QuantUint8>({1, 4, 4, 32}), t.shape<4>({1, 3, 1, 1})},
                     {t.flat<QuantUint8>({1, 2, 2, 128})}, false),
              nullptr);
    EXPECT_NE(log.text().find("ERROR:ConvLayer_SpaceToDepth_stride2"), std::string::npos);
  }
}

TEST(RequantBias, RoundsToEvenSaturatesAndMapsNaNToMinusOne) {
  struct Case {
    int32_t off;
    float scale;
    float in;
    int32_t want;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      {0, 0.5f, 1.3f, 3},           {0, 0.5f, -1.25f, -2}, {0, 0.5f, 2.0e10f, 2147483647},
      {0, 0.5f, -2.0e10f, INT32_MIN}, {0, 0.5f, nan, -1},  {5, 1.0f / 3.0f, 0.5f, 6},
      {-4, 0.1f, 0.25f, -2},        {0, 0.5f, 1.25f, 2},
  };
  for (Case const& k : cases) {
    OneOp t;
    auto* o = t.flat<QuantInt32>({1, 1, 1, 3}, k.off, k.scale);
    Op* op = t.load("requant_bias@fs.ff*2", {float_row(t, {k.in, k.in, 0.0f}), float_row(t, {9.0f})}, {o});
    ASSERT_NE(op, nullptr);
    ASSERT_EQ(t.run(op), 0);
    // The written-out rule: nearest even of fma(b, 1/scale, offset).
    const float y = std::fma(k.in, 1.0f / k.scale, float(k.off));
    const int32_t model = std::isnan(y) ? -1
                          : y >= 2147483648.0f ? INT32_MAX
                          : y < -2147483648.0f ? INT32_MIN
                                               : int32_t(std::nearbyint(y));
    EXPECT_EQ(model, k.want) << k.in;
    EXPECT_EQ(o->data_ptr()[0], k.want) << k.in;
    EXPECT_EQ(o->data_ptr()[1], k.want) << k.in;
  }
}

// Bias values on which one fused multiply-add and a separately rounded
// product and sum give different codes.
TEST(RequantBias, RoundsTheProductAndSumOnce) {
  for (float scale : {0.1f, 1.0f / 3.0f, 0.73f}) {
    for (int32_t off : {7, 128, 1000}) {
      const std::vector<float> xs = fused_rounding::split_rounding_inputs(1.0f / scale, float(off), -2000, 2000, 8);
      ASSERT_EQ(xs.size(), 8u);
      OneOp t;
      auto* o = t.flat<QuantInt32>({1, 1, 1, 8}, off, scale);
      Op* op = t.load("requant_bias@fs.ff*2", {float_row(t, xs), float_row(t, {9.0f})}, {o});
      ASSERT_NE(op, nullptr);
      ASSERT_EQ(t.run(op), 0);
      for (size_t i = 0; i < xs.size(); ++i)
        EXPECT_EQ(o->data_ptr()[i], int32_t(fused_rounding::fused_code(xs[i], 1.0f / scale, float(off))))
            << xs[i] << " scale " << scale << " offset " << off;
    }
  }
}

TEST(WeightOps, SlicingWeightsShiftsAlongDimensionTwo) {
  OneOp t;
  auto* src = t.flat<PlainFloat>({2, 1, 3, 2});
  fill<PlainFloat>(src, 6, 1, 50);
  auto* o = t.flat<QuantUint8>({2, 1, 6, 2}, 4, 0.5f);
  Op* op = t.load("SlicingWeights@t*3", {src, t.shape<4>({1, 1, 1, 2})}, {o});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  for (Idx const& i : all_indices(*o)) {
    const bool copied = i[2] >= 2 && i[2] - 2 < 3;
    const float v = copied ? float(value<PlainFloat>(src, {i[0], i[1], i[2] - 2, i[3], 0})) : 0.0f;
    EXPECT_EQ(raw<QuantUint8>(o, i), expect_stored<QuantUint8>(o, v));
  }
}

TEST(WeightOps, BcastReplicateCopiesDepthZeroOnly) {
  OneOp t;
  auto* src = t.flat<PlainFloat>({1, 2, 2, 5});
  fill<PlainFloat>(src, 7, -20, 20);
  auto* o = t.flat<PlainFloat>({1, 2, 2, 3});
  Op* op = t.load("ConvLayer.bcast_replicate@t*2", {src}, {o});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  for (Idx const& i : all_indices(*o))
    EXPECT_EQ(value<PlainFloat>(o, i), value<PlainFloat>(src, {i[0], i[1], i[2], 0, 0}));
  // An output with more rows than the source is refused.
  OneOp u;
  LogCapture log;
  EXPECT_EQ(u.load("ConvLayer.bcast_replicate@t*2", {u.flat<PlainFloat>({1, 2, 2, 5})},
                   {u.flat<PlainFloat>({1, 3, 2, 3})}, false),
            nullptr);
}

}  // namespace
