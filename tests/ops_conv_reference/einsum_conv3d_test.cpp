// z::Einsum, the 3-D convolution family and the transposed convolutions
// against loops written out here.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "ref_model.h"

// Declared at global scope rather than inside the unnamed namespace below, where the declaration
// would have internal linkage and the calls would no longer reach the op's own function. The three
// strings are outputs and get replaced: the parser test reuses them and expects an empty result
// after an earlier "nctw".
void einsum_parse_equation(std::string_view eq, std::string& first, std::string& second, std::string& result);

namespace {

using namespace convtest;
using namespace Tdefs;

// Output elements that differ from sum over k < K, v < V of a(i, k, v) x
// B[n, k, v, w], stored once with the output's conversion.
template <typename A>
int einsum_mismatches(CT<QuantUint8> const* o, CT<QuantUint8> const* b, long K, long V, A const& a) {
  // The scales 1/16 and 1/8 that the callers use make every product a multiple of 1/128. The
  // largest product is 135 * 248 = 33480 such units, and 3 * 6 of them reach 602640, below 2^24,
  // so narrowing the double sum to float loses nothing and the output's conversion is the only
  // rounding.
  int bad = 0;
  for (Idx const& i : all_indices(*o)) {
    double acc = 0;
    // With K = 0 the loop adds nothing, so each output is expected to hold the stored form of 0.
    for (long k = 0; k < K; ++k)
      for (long v = 0; v < V; ++v) acc += a(i, k, v) * value<QuantUint8>(b, {i[0], k, v, i[3], 0});
    if (raw<QuantUint8>(o, i) != expect_stored<QuantUint8>(o, float(acc))) ++bad;
  }
  return bad;
}

TEST(Einsum, ParserSplitsTheEquation) {
  std::string a, b, r;
  einsum_parse_equation("nkctv,nkvw->nctw", a, b, r);
  EXPECT_EQ(a, "nkctv");
  EXPECT_EQ(b, "nkvw");
  EXPECT_EQ(r, "nctw");
  einsum_parse_equation("ab-c,cd", a, b, r);  // no "->": no result labels
  EXPECT_EQ(a, "ab-c");
  EXPECT_EQ(b, "cd");
  EXPECT_EQ(r, "");
  // A lone "-" belongs to the operand's labels; only the pair "->" ends the second operand. Here
  // that leaves "c" as the second operand and "d" as the result.
  einsum_parse_equation("a-b,c->d", a, b, r);
  EXPECT_EQ(b, "c");
  EXPECT_EQ(r, "d");
}

TEST(Einsum, TypedAndGenericRowsContractKAndV) {
  for (char const* sig : {"Einsum@fB.f5B.fB", "Einsum@t*3"}) {
    // K = 0 gives both operands no elements. The op must still load, run with status 0 and write
    // the whole output.
    for (uint32_t K : {3u, 0u}) {
      SCOPED_TRACE(std::string(sig) + " K " + std::to_string(K));
      OneOp t;
      // The labels n, k, c, t, v and w have the extents 2, 3, 4, 5, 6 and 7, all different, so an
      // op that mixes up two of them cannot match by accident.
      auto* a = t.flat<QuantUint8_5D>({2, K, 4, 5, 6}, 120, 0.0625f);
      auto* b = t.flat<QuantUint8>({2, K, 6, 7}, 7, 0.125f);
      auto* o = t.flat<QuantUint8>({2, 4, 5, 7}, 99, 0.3f);
      fill<QuantUint8_5D>(a, 31, 0, 255);
      fill<QuantUint8>(b, 32, 0, 255);
      Op* op = t.load(sig, {a, b}, {o});
      ASSERT_NE(op, nullptr);
      // Captured after the load, so the empty text below covers the run alone: a rank-5 first
      // operand must not raise the label-count message that the rank-4 test expects.
      LogCapture log;
      ASSERT_EQ(t.run(op), 0);
      EXPECT_EQ(log.text(), "");
      EXPECT_EQ(einsum_mismatches(o, b, K, 6,
                                  [&](Idx const& i, long k, long v) {
                                    // An output index is [n, c, t, w], so i[1] and i[2] supply c
                                    // and t here, while i[3] is w and selects only within the
                                    // second operand.
                                    return value<QuantUint8_5D>(a, {i[0], k, i[1], i[2], v});
                                  }),
                0);
    }
  }
}

// A rank-4 first operand carries the labels n, k, c, t; v comes from the
// second operand alone: out[n, c, t, w] = sum over k, v of A[n, k, c, t] x
// B[n, k, v, w], with the label-count message on every run.
TEST(Einsum, RankFourFirstOperandSumsVOverTheSecondAlone) {
  for (char const* sig : {"Einsum@fB*3", "Einsum@t*3"}) {
    SCOPED_TRACE(sig);
    OneOp t;
    auto* a = t.flat<QuantUint8>({2, 3, 4, 5}, 120, 0.0625f);
    auto* b = t.flat<QuantUint8>({2, 3, 6, 7}, 7, 0.125f);
    auto* o = t.flat<QuantUint8>({2, 4, 5, 7}, 99, 0.5f);
    fill<QuantUint8>(a, 41, 0, 255);
    fill<QuantUint8>(b, 42, 0, 255);
    Op* op = t.load(sig, {a, b}, {o});
    ASSERT_NE(op, nullptr);
    // Each pass has its own LogCapture, and the whole text is compared, so the message must appear
    // exactly once per run. A message kept back after the first run would fail the second pass.
    // The status stays 0 although the text says ERROR.
    for (int run = 0; run < 2; ++run) {
      LogCapture log;
      ASSERT_EQ(t.run(op), 0);
      EXPECT_EQ(log.text(), "einsum:99:ERROR:input tensor's label counts should be equal to the tensor's dimension\n");
    }
    // The lambda ignores v, so each element of the first operand is multiplied by all six v
    // entries of the second: the result is the sum over k of A times the sum over v of B.
    EXPECT_EQ(einsum_mismatches(o, b, 3, 6,
                                [&](Idx const& i, long k, long) { return value<QuantUint8>(a, {i[0], k, i[1], i[2], 0}); }),
              0);
  }
}

TEST(Einsum, RowsTheEquationCannotServeAreRefusedAtLoad) {
  struct Bad {
    char const* sig;
    // Chooses a rank-5 first operand when true and a rank-4 one when false.
    bool a5;
    std::vector<uint32_t> a, b, o;
  };
  const std::vector<Bad> cases = {
      {"Einsum@fB*3", false, {2, 3, 4, 6}, {2, 3, 5, 7}, {2, 4, 5, 7}},     // rank-4 first operand, t of 6 and 5
      {"Einsum@t*3", false, {2, 2, 4, 5}, {2, 3, 5, 7}, {2, 4, 5, 7}},      // the same, generic, k of 2 and 3
      {"Einsum@fB.f5B.fB", true, {2, 3, 4, 5, 6}, {2, 3, 5, 7}, {2, 4, 5, 7}},  // v of extents 6 and 5
      {"Einsum@t*3", true, {2, 3, 4, 5, 6}, {2, 3, 6, 7}, {2, 4, 6, 7}},   // t of extents 5 and 6
  };
  for (Bad const& c : cases) {
    SCOPED_TRACE(c.sig);
    OneOp t;
    // The casts give both branches one pointer type; the two concrete tensor types are unrelated
    // to each other, so the conditional would not compile without them.
    Tensor* a = c.a5 ? static_cast<Tensor*>(t.flat<QuantUint8_5D>(c.a)) : static_cast<Tensor*>(t.flat<QuantUint8>(c.a));
    // The capture has to exist before the load, because the refusal and its message happen there
    // and no run follows.
    LogCapture log;
    EXPECT_EQ(t.load(c.sig, {a, t.flat<QuantUint8>(c.b)}, {t.flat<QuantUint8>(c.o)}, false), nullptr);
    EXPECT_TRUE(t.refused());
    EXPECT_NE(log.text().find("einsum:"), std::string::npos);
  }
}

// ---- 3-D convolution ----

struct P3 {
  // Stride, padding and dilation, each in the order depth, height, width.
  long s[3], p[3], d[3];
};

// Loads the reference 3-D convolution (batched or not) on u8 tensors and
// compares every output element with the written-out loops.
void conv3d_case(bool batched, P3 const& q, std::vector<uint32_t> act_dims, std::vector<uint32_t> out_dims) {
  SCOPED_TRACE(batched ? "batched" : "unbatched");
  OneOp t;
  // Channels come last in both layouts, [D, H, W, C] and [B, D, H, W, C], so back() serves either
  // rank.
  const uint32_t Ch = act_dims.back(), Cout = out_dims.back();
  // Held as base pointers because the rank depends on batched. Each later cast back to a concrete
  // type must be chosen by the same flag.
  Tensor *a, *o;
  if (batched) {
    a = t.flat<QuantUint8_5D>(act_dims, 5, 0.5f);
    o = t.flat<QuantUint8_5D>(out_dims, 60, 0.9f);
    fill<QuantUint8_5D>(static_cast<CT<QuantUint8_5D>*>(a), 41, 0, 255);
  } else {
    a = t.flat<QuantUint8>(act_dims, 5, 0.5f);
    o = t.flat<QuantUint8>(out_dims, 60, 0.9f);
    fill<QuantUint8>(static_cast<CT<QuantUint8>*>(a), 41, 0, 255);
  }
  // With these scales a product is a multiple of 1/16, at most 250 * 128 = 32000 units. The
  // largest case sums 27 taps over 3 channels, 2592000 units, and the bias values are multiples of
  // 1/16 too, so float(acc + bias) below is exact.
  auto* w = t.flat<QuantUint8_5D>({3, 3, 3, Ch, Cout}, 128, 0.125f);
  fill<QuantUint8_5D>(w, 42, 0, 255);
  // Both lists have four entries and are indexed by output channel, so out_dims must not end in
  // more than 4.
  const std::vector<float> bias = {0.5f, -1.0f, 3.25f, 0.0f}, scale = {0.1f, 1.0f / 3.0f, 1.0f, 0.7f};
  auto* stride = float_row(t, {float(q.s[0]), float(q.s[1]), float(q.s[2])});
  auto* pad = t.flat<PlainFloat>({1, 1, 3, 1});
  // A padding of 1 is stored as 1.5, while the loops below use 1. An op that rounded to nearest
  // would read 2 and shift every tap.
  for (int i = 0; i < 3; ++i) pad->data_ptr()[i] = float(q.p[i]) + 0.5f;  // truncated
  auto* dil = float_row(t, {float(q.d[0]), float(q.d[1]), float(q.d[2])});
  // The count in the signature takes inputs and output together: eight inputs and one output make
  // t*9.
  Op* op = t.load(batched ? "ZEP_Conv3d_w_scale_batch@t*9" : "ZEP_Conv3d_w_scale@t*9",
                  {a, w, float_row(t, bias), stride, pad, t.shape<4>({1, 1, 1, 1}), dil, float_row(t, scale)}, {o});
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->get_flag_word(), 0x0u);
  ASSERT_EQ(t.run(op), 0);
  // Skips the batch dimension, so that i[off] to i[off + 3] and a->dim(off) onwards mean depth,
  // height, width and channel in both ranks.
  const unsigned off = batched ? 1 : 0;
  int bad = 0;
  for (Idx const& i : all_indices(*o)) {
    const long b = batched ? i[0] : 0;
    const long od = i[off], oh = i[off + 1], ow = i[off + 2], oc = i[off + 3];
    double acc = 0;
    for (long kd = 0; kd < 3; ++kd)
      for (long kh = 0; kh < 3; ++kh)
        for (long kw = 0; kw < 3; ++kw) {
          // For example, with height stride 2 and padding 1, output row 2 reads rows 3, 4 and 5,
          // and row 5 of a 5-row input is skipped below. With width dilation 2 and padding 1,
          // output column 0 reads columns -1, 1 and 3.
          const long id = od * q.s[0] - q.p[0] + kd * q.d[0], ih = oh * q.s[1] - q.p[1] + kh * q.d[1],
                     iw = ow * q.s[2] - q.p[2] + kw * q.d[2];
          if (id < 0 || ih < 0 || iw < 0 || id >= long(a->dim(off)) || ih >= long(a->dim(off + 1)) ||
              iw >= long(a->dim(off + 2)))
            continue;
          for (long ic = 0; ic < long(Ch); ++ic) {
            const double x = batched ? value<QuantUint8_5D>(static_cast<CT<QuantUint8_5D>*>(a), {b, id, ih, iw, ic})
                                     : value<QuantUint8>(static_cast<CT<QuantUint8>*>(a), {id, ih, iw, ic, 0});
            acc += x * value<QuantUint8_5D>(w, {kd, kh, kw, ic, oc});
          }
        }
    // The order matters for the bits: the bias joins the sum before the channel scale, and the
    // scale product is taken in float.
    const float v = scale[size_t(oc)] * float(acc + bias[size_t(oc)]);
    const double got = batched ? raw<QuantUint8_5D>(static_cast<CT<QuantUint8_5D>*>(o), i)
                               : raw<QuantUint8>(static_cast<CT<QuantUint8>*>(o), i);
    const double want = batched ? expect_stored<QuantUint8_5D>(static_cast<CT<QuantUint8_5D>*>(o), v)
                                : expect_stored<QuantUint8>(static_cast<CT<QuantUint8>*>(o), v);
    if (got != want) ++bad;
  }
  EXPECT_EQ(bad, 0);
}

TEST(Conv3d, StridePaddingDilationAgainstTheLoops) {
  // The output extents follow from (in + 2 * pad - reach) / stride + 1 with reach = dilation * 2 +
  // 1: depth (4 + 2 - 3) / 1 + 1 = 4, height (5 + 2 - 3) / 2 + 1 = 3, width (5 + 2 - 5) / 1 + 1 =
  // 3.
  const P3 q = {{1, 2, 1}, {1, 1, 1}, {1, 1, 2}};
  conv3d_case(true, q, {2, 4, 5, 5, 3}, {2, 4, 3, 3, 4});
  conv3d_case(false, q, {4, 5, 5, 3}, {4, 3, 3, 4});
  // Borders with padding 1, stride 1 and dilation 1: edge outputs sum only
  // the taps inside.
  conv3d_case(false, {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, {3, 3, 3, 2}, {3, 3, 3, 4});
}

TEST(Conv3d, OutputChannelsBeyondTheOutputAreRefusedAtLoad) {
  OneOp t;
  LogCapture log;
  // The weights, bias and scale agree on 4 output channels; only the output tensor, with 3, is too
  // short.
  EXPECT_EQ(t.load("ZEP_Conv3d_w_scale@t*9",
                   {t.flat<QuantUint8>({3, 3, 3, 2}), t.flat<QuantUint8_5D>({3, 3, 3, 2, 4}), float_row(t, {0, 0, 0, 0}),
                    float_row(t, {1, 1, 1}), t.flat<PlainFloat>({1, 1, 3, 1}), float_row(t, {0}),
                    float_row(t, {1, 1, 1}), float_row(t, {1, 1, 1, 1})},
                   {t.flat<QuantUint8>({3, 3, 3, 3})}, false),
            nullptr);
  EXPECT_NE(log.text().find("conv3d:"), std::string::npos);
}

TEST(Conv3dWeights, FoldFramesIntoInputOrOutputChannels) {
  for (bool transposed : {false, true}) {
    SCOPED_TRACE(transposed ? "transposed" : "forward");
    OneOp t;
    auto* w = t.flat<QuantUint8_5D>({4, 3, 3, 8, 16}, 10, 0.5f);
    fill<QuantUint8_5D>(w, 51, 0, 255);
    // Four frames folded by 2 form two groups. The forward op stacks them on the input channels (2
    // * 8 = 16), the transposed one on the output channels (2 * 16 = 32), and two frames remain.
    auto* o = transposed ? t.flat<QuantUint8_5D>({2, 3, 3, 8, 32}, 10, 0.5f) : t.flat<QuantUint8_5D>({2, 3, 3, 16, 16}, 10, 0.5f);
    Op* op = t.load(transposed ? "TransposeConv3D.weightsF2D@f5B*2.fi" : "Conv3D.weightsF2D@f5B*2.fi",
                    {w, int_tensor(t, {1, 1, 1, 1}, {2})}, {o});
    ASSERT_NE(op, nullptr);
    ASSERT_EQ(t.run(op), 0);
    for (Idx const& i : all_indices(*w)) {
      // Frame 3 is group 1, remaining frame 1: its input channel 5 goes to input channel 13 in the
      // forward case, and its output channel 5 to output channel 21 in the transposed one. The
      // mapping is one to one and the element counts are equal, so walking the weights also covers
      // the whole output.
      const long g = i[0] / 2, f = i[0] % 2;
      const Idx to = transposed ? Idx{f, i[1], i[2], i[3], g * 16 + i[4]} : Idx{f, i[1], i[2], g * 8 + i[3], i[4]};
      ASSERT_EQ(raw<QuantUint8_5D>(o, to), raw<QuantUint8_5D>(w, i));
    }
    // Half weights are copied bit for bit (a NaN pattern included).
    auto* wh = t.flat<PlainFloat16_5D>({2, 1, 1, 1, 1});
    auto* oh = t.flat<PlainFloat16_5D>(transposed ? std::vector<uint32_t>{1, 1, 1, 1, 2} : std::vector<uint32_t>{1, 1, 1, 2, 1});
    // This NaN has its quiet bit clear, and a conversion through float would normally set it and
    // give 0x7F01. The second pattern is the smallest negative subnormal, which flushing to zero
    // would lose.
    wh->data_ptr()[0] = Float16::from_bits(0x7D01);
    wh->data_ptr()[1] = Float16::from_bits(0x8001);
    op = t.load(transposed ? "TransposeConv3D.weightsF2D@f5e*2.fi" : "Conv3D.weightsF2D@f5e*2.fi",
                {wh, int_tensor(t, {1, 1, 1, 1}, {2})}, {oh});
    ASSERT_NE(op, nullptr);
    ASSERT_EQ(t.run(op), 0);
    EXPECT_EQ(oh->data_ptr()[0].bits(), 0x7D01);
    EXPECT_EQ(oh->data_ptr()[1].bits(), 0x8001);
  }
}

TEST(Conv3dWeights, FoldShapeMessagesAndStatus255) {
  struct Bad {
    char const* sig;
    std::vector<uint32_t> out;
    int32_t factor;
    char const* message;
  };
  // Each case departs from a valid fold in one value only, so no case depends on the order of the
  // checks. The expected depth is the factor itself, 2 or 0; the expected channels are 4 / 2 * 8 =
  // 16 forward and 4 / 2 * 16 = 32 transposed. Factor 0 must end in a status, not in a division.
  const std::vector<Bad> cases = {
      {"Conv3D.weightsF2D@f5B*2.fi", {3, 3, 3, 16, 16}, 2, "conv3d:181:ERROR:Expected spatial depth to be 2 got 3\n"},
      {"Conv3D.weightsF2D@f5B*2.fi", {2, 3, 3, 12, 16}, 2, "conv3d:184:ERROR:Expected out depth to be 16 got 12\n"},
      {"Conv3D.weightsF2D@f5B*2.fi", {2, 3, 2, 16, 16}, 2, "conv3d:178:ERROR:Expected matching in and out height\n"},
      {"Conv3D.weightsF2D@f5B*2.fi", {2, 3, 3, 16, 16}, 0, "conv3d:181:ERROR:Expected spatial depth to be 0 got 2\n"},
      {"TransposeConv3D.weightsF2D@f5B*2.fi", {2, 3, 3, 8, 30}, 2,
       "transpose_conv3d:173:ERROR:Expected out depth to be 32 got 30\n"},
      {"TransposeConv3D.weightsF2D@f5B*2.fi", {2, 2, 3, 8, 32}, 2,
       "transpose_conv3d:164:ERROR:Expected matching in and out height\n"},
  };
  for (Bad const& c : cases) {
    SCOPED_TRACE(c.message);
    OneOp t;
    auto* o = t.flat<QuantUint8_5D>(c.out);
    std::memset(o->raw_data(), 0xEE, o->total_storage_bytes());
    Op* op = t.load(c.sig, {t.flat<QuantUint8_5D>({4, 3, 3, 8, 16}), int_tensor(t, {1, 1, 1, 1}, {c.factor})}, {o});
    // These shapes load without complaint; the mismatch is reported only by the run.
    ASSERT_NE(op, nullptr);
    LogCapture log;
    EXPECT_EQ(t.run(op), 255);
    // The whole text is compared, including the number after the source tag, so a change to that
    // number in the op has to be made here as well.
    EXPECT_EQ(log.text(), c.message);
    for (unsigned i = 0; i < o->total_storage_bytes(); ++i) ASSERT_EQ(bytes_of(o)[i], 0xEE);
  }
}

TEST(Conv3dWeights, BlockRearrangementForwardAndTransposed) {
  for (bool transposed : {false, true}) {
    SCOPED_TRACE(transposed ? "transposed" : "forward");
    OneOp t;
    // N = 2, A x B = 8, F3 = 8 input channels, F4 = 4 output channels.
    auto* w = t.flat<QuantUint8_5D>({2, 2, 2, 8, 4}, 3, 0.5f);
    fill<QuantUint8_5D>(w, 61, 0, 255);
    const uint32_t rows = transposed ? 16 : 16, cols = transposed ? 12 : 8;
    auto* o = t.flat<QuantUint8>({2, 2, rows, cols}, 20, 0.25f);
    // Filled with other values first, so that a position the op fails to set to the zero point
    // shows up.
    fill<QuantUint8>(o, 62, 0, 255);
    Op* op = t.load(transposed ? "TransposeConv3D.rearrange_weights@fB.f5B.t*3" : "Conv3D.rearrange_weights@fB.f5B.t*3",
                    {w, float_row(t, {2.7f}), float_row(t, {4.0f}), float_row(t, {2.0f})}, {o});
    ASSERT_NE(op, nullptr);
    ASSERT_EQ(t.run(op), 0);
    for (Idx const& i : all_indices(*o)) {
      double want = 20;  // the zero point
      for (long blk = 0; blk < 2; ++blk)
        for (long j = 0; j < 4; ++j)
          for (long k = 0; k < 8; ++k) {
            const long row = transposed ? blk * 8 + k : blk * 8 + k;
            // The blocks lie on a diagonal: row 11 is block 1, input channel 3, and output channel
            // 2 of that block is column 6 forward and column 10 transposed. Transposed blocks
            // start 8 columns apart but are 4 wide, so columns 4 to 7 keep the zero point; 12
            // columns just hold the second block. Both blocks are read from frame 0 of the
            // weights.
            const long col = transposed ? blk * 8 + j : blk * 4 + j;
            if (row == i[2] && col == i[3])
              want = expect_stored<QuantUint8>(o, float(value<QuantUint8_5D>(w, {0, i[0], i[1], k, j})));
          }
      ASSERT_EQ(raw<QuantUint8>(o, i), want) << i[0] << i[1] << " " << i[2] << "," << i[3];
    }
  }
}

// ---- transposed convolutions ----

TEST(TransposeConv3d, TapsCountWhereTheStrideDividesAndStrideZeroIs255) {
  for (bool batched : {true, false}) {
    SCOPED_TRACE(batched);
    OneOp t;
    const long S[3] = {1, 2, 2}, Pd[3] = {1, 0, 1};
    // The output is one column wider than the taps reach. For column 5, tt below is 6 or 5: 6 / 2
    // = 3 lies past the last input column and 5 is odd, so that column holds only the scaled bias.
    std::vector<uint32_t> ad = {3, 2, 3, 2}, od = {4, 5, 6, 3};
    if (batched) ad.insert(ad.begin(), 2), od.insert(od.begin(), 2);
    // Also allocated in the unbatched case, where it is neither filled nor given to the op,
    // because the in_at lambda below names both tensors.
    auto* a = t.flat<PlainFloat5D>(batched ? ad : std::vector<uint32_t>{1, 3, 2, 3, 2});
    Tensor* act = a;
    CT<PlainFloat>* a4 = nullptr;
    if (!batched) {
      a4 = t.flat<PlainFloat>(ad);
      fill<PlainFloat>(a4, 71, -4, 4);
      act = a4;
    } else {
      fill<PlainFloat5D>(a, 71, -4, 4);
    }
    auto* w = t.flat<PlainFloat5D>({3, 3, 2, 2, 3});
    fill<PlainFloat5D>(w, 72, -3, 3);
    Tensor* o = batched ? static_cast<Tensor*>(t.flat<PlainFloat5D>(od)) : static_cast<Tensor*>(t.flat<PlainFloat>(od));
    auto* pad = t.flat<PlainFloat>({1, 1, 3, 1});
    for (int i = 0; i < 3; ++i) pad->data_ptr()[i] = float(Pd[i]);
    const std::vector<float> bias = {1, -2, 0.5f}, scale = {1, 0.5f, 2};
    Op* op = t.load(batched ? "ZEP_Transpose_Conv3d_w_scale_batch@t*8" : "ZEP_Transpose_Conv3d_w_scale@t*8",
                    {act, w, float_row(t, bias), float_row(t, {float(S[0]), float(S[1]), float(S[2])}), pad,
                     t.shape<4>({1, 1, 1, 1}), float_row(t, scale)},
                    {o});
    ASSERT_NE(op, nullptr);
    ASSERT_EQ(t.run(op), 0);
    const unsigned off = batched ? 1 : 0;
    auto in_at = [&](long b, long d, long h, long x, long c) {
      return batched ? value<PlainFloat5D>(a, {b, d, h, x, c}) : value<PlainFloat>(a4, {d, h, x, c, 0});
    };
    for (Idx const& i : all_indices(*o)) {
      double acc = bias[size_t(i[off + 3])];
      const long ov[3] = {i[off], i[off + 1], i[off + 2]};
      const long n[3] = {3, 2, 3};
      for (long kd = 0; kd < 3; ++kd)
        for (long kh = 0; kh < 3; ++kh)
          for (long kw = 0; kw < 2; ++kw) {
            const long k[3] = {kd, kh, kw};
            long in[3];
            bool ok = true;
            for (int j = 0; j < 3; ++j) {
              // Seen from the output, a tap counts when some input position times the stride,
              // minus the padding, plus the tap index lands on it. With width stride 2 and padding
              // 1, output column 2 gets tt = 3 from tap 0, which is odd and dropped, and tt = 2
              // from tap 1, which is input column 1.
              const long tt = ov[j] + Pd[j] - k[j];
              // The sign test is needed in its own right: output row 0 with tap 2 gives tt = -2,
              // which 2 divides and whose quotient -1 is below n.
              ok = ok && tt >= 0 && tt % S[j] == 0 && tt / S[j] < n[j];
              in[j] = ok ? tt / S[j] : 0;
            }
            if (!ok) continue;
            for (long c = 0; c < 2; ++c)
              acc += in_at(batched ? i[0] : 0, in[0], in[1], in[2], c) * value<PlainFloat5D>(w, {kd, kh, kw, c, i[off + 3]});
          }
      const double got = batched ? value<PlainFloat5D>(static_cast<CT<PlainFloat5D>*>(o), i)
                                 : value<PlainFloat>(static_cast<CT<PlainFloat>*>(o), i);
      // Exact equality holds because the scales 1, 0.5 and 2 are powers of two, so the last
      // product does not round.
      ASSERT_EQ(got, double(scale[size_t(i[off + 3])] * float(acc)));
    }
    // Stride 0: refused before anything is written.
    std::memset(o->raw_data(), 0xEE, o->total_storage_bytes());
    // Only the height stride is 0. Unlike TransposeConv2D below, this op still loads, and it is
    // the run that refuses with 255.
    op = t.load(batched ? "ZEP_Transpose_Conv3d_w_scale_batch@t*8" : "ZEP_Transpose_Conv3d_w_scale@t*8",
                {act, w, float_row(t, bias), float_row(t, {1, 0, 1}), pad, t.shape<4>({1, 1, 1, 1}),
                 float_row(t, scale)},
                {o});
    ASSERT_NE(op, nullptr);
    LogCapture log;
    EXPECT_EQ(t.run(op), 255);
    EXPECT_NE(log.text().find("transpose_conv3d:"), std::string::npos);
    for (unsigned i = 0; i < o->total_storage_bytes(); ++i) ASSERT_EQ(bytes_of(o)[i], 0xEE);
  }
}

TEST(TransposeConv2d, WorkedTapsOfAStride2Filter) {
  OneOp t;
  auto* a = t.flat<PlainFloat>({1, 2, 2, 1});
  // Powers of ten keep the four inputs apart, so a wrong sum shows which input met which tap.
  const float x[4] = {1, 10, 100, 1000};
  std::memcpy(a->raw_data(), x, sizeof x);
  auto* w = t.flat<PlainFloat>({3, 3, 1, 1});
  for (int i = 0; i < 9; ++i) w->data_ptr()[i] = float(i + 1);  // tap (kh, kw) = 3 kh + kw + 1
  auto* o = t.flat<PlainFloat>({1, 5, 5, 1});
  Op* op = t.load("TransposeConv2D@t*6", {a, w, float_row(t, {0.5f}), t.shape<4>({1, 2, 2, 1}), float_row(t, {2.0f})},
                  {o});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  auto at = [&](long h, long w_) { return value<PlainFloat>(o, {0, h, w_, 0, 0}); };
  EXPECT_EQ(at(0, 0), (0.5 + 1 * 1) * 2);                                      // tap (0,0) of x[0,0]
  EXPECT_EQ(at(1, 1), (0.5 + 1 * 5) * 2);                                      // only tap (1,1) of x[0,0]
  // Position 2 is reached from input 0 by tap 2 and from input 1 by tap 0, in both directions. The
  // sum is 9 + 70 + 300 + 1000 = 1379, and with the bias and scale the output is 1379.5 * 2 =
  // 2759.
  EXPECT_EQ(at(2, 2), (0.5 + 1 * 9 + 10 * 7 + 100 * 3 + 1000 * 1) * 2);      // four taps
  EXPECT_EQ(at(4, 4), (0.5 + 1000 * 9) * 2);
  // A stride of 0 is refused when the op is loaded.
  OneOp u;
  LogCapture log;
  EXPECT_EQ(u.load("TransposeConv2D@t*6",
                   {u.flat<PlainFloat>({1, 2, 2, 1}), u.flat<PlainFloat>({3, 3, 1, 1}), float_row(u, {0.5f}),
                    u.shape<4>({1, 0, 2, 1}), float_row(u, {2.0f})},
                   {u.flat<PlainFloat>({1, 5, 5, 1})}, false),
            nullptr);
  EXPECT_NE(log.text().find("transpose_conv2d:"), std::string::npos);
}

TEST(TransposeConv2d, RotateHW180) {
  OneOp t;
  auto* in = t.flat<PlainFloat>({3, 3, 2, 2});
  fill<PlainFloat>(in, 81, -50, 50);
  // Codes 0 to 255 span the values -30 to 97.5 here, so inputs between -50 and -30 fall below the
  // range and test the conversion's lower limit along with the rotation.
  auto* o = t.flat<QuantUint8>({3, 3, 2, 2}, 60, 0.5f);
  Op* op = t.load("RotateHW180@t*2", {in}, {o});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  // Only the first two dimensions are reversed: [0, 0] moves to [2, 2] and [1, 1] stays in place,
  // while both channel indices are kept.
  for (Idx const& i : all_indices(*in))
    ASSERT_EQ(raw<QuantUint8>(o, {2 - i[0], 2 - i[1], i[2], i[3], 0}),
              expect_stored<QuantUint8>(o, float(value<PlainFloat>(in, i))));
}

}  // namespace
