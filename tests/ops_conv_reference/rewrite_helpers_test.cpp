// The rewrite-time helpers of the convolution and matrix-multiply files on
// constant nodes of a graph under construction.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "conv_rewrite.h"
#include "graph/graph.h"

namespace {

// Builds a rank 4 output description. The remaining fields stay zero from the value
// initialisation, and the step size is 1 unless a test needs another.
OutputDef def4(DType t, uint32_t d0, uint32_t d1, uint32_t d2, uint32_t d3, float step = 1.0f) {
  OutputDef o{};
  o.rank = 4;
  o.dtype = t;
  o.dims[0] = d0, o.dims[1] = d1, o.dims[2] = d2, o.dims[3] = d3;
  o.stepsize = step;
  return o;
}

// Holds a graph under construction and adds constant nodes to it, so each rewrite helper can be
// called on real nodes and its result read back through the same definitions. defs refers into g,
// so g has to stay declared before it.
struct Nodes {
  Graph g{1, nullptr, 0};
  kora::GraphOpDefs& defs = kora::graph_opdefs(g);
  unsigned long long next = 100;
  // Adds a float constant, shaped [1, 1, 1, n] unless dims are given. The byte length comes from v
  // alone, so explicit dims must multiply out to the number of values.
  OpDef const& floats(std::vector<float> const& v, float step = 1.0f, std::vector<uint32_t> dims = {}) {
    if (dims.empty()) dims = {1, 1, 1, uint32_t(v.size())};
    OutputDef o = def4(DType::Float32, dims[0], dims[1], dims[2], dims[3], step);
    defs.internal_const_node(next, &o, reinterpret_cast<unsigned char const*>(v.data()), unsigned(v.size() * 4));
    // Looks the new node up by the id just used and then advances it, so each node gets its own
    // id.
    return *defs.find(next++);
  }
  OpDef const& bytes(std::vector<uint8_t> const& v) {
    OutputDef o = def4(DType::QUInt8, 1, 1, 1, uint32_t(v.size()));
    defs.internal_const_node(next, &o, v.data(), unsigned(v.size()));
    return *defs.find(next++);
  }
  template <typename T>
  std::vector<T> values(OpRef r) {
    // Follows the id in the reference to the constant the helper created and copies its bytes out
    // as T. T must be the element type the helper wrote, because nothing here checks it. A missing
    // node fails the test and yields an empty vector.
    OpDef const* d = defs.find(r.id);
    EXPECT_NE(d, nullptr);
    if (d == nullptr) return {};
    std::vector<T> v(d->const_data_len() / sizeof(T));
    std::memcpy(v.data(), d->const_data_ptr(), v.size() * sizeof(T));
    return v;
  }
};

// Fixes how the quantisation helpers treat negative, empty and borderline inputs.
TEST(ConvRewrite, ScaleLargestValueBiasScaleAndFourBits) {
  Nodes n;
  OpDef const& vals = n.floats({1.0f, -2.0f, 0.5f});
  OpDef const& step = n.floats({0.0f}, 0.25f);
  OpDef const& mx = n.floats({-3.0f, 4.0f, 1.0f});
  // The scale is the step node's step size, not its stored 0, times the largest value of mx: 0.25
  // * 4 = 1. The three values therefore come back as they were.
  EXPECT_EQ(n.values<float>(kdu_rewrite::conv_per_channel_scale(vals, step, mx)),
            (std::vector<float>{0.25f * 4.0f * 1.0f, 0.25f * 4.0f * -2.0f, 0.25f * 4.0f * 0.5f}));
  EXPECT_EQ(n.values<float>(kdu_rewrite::conv_largest_value(mx)), std::vector<float>{4.0f});
  // With only negative values the result is 0, so the search starts from 0 and not from the first
  // element.
  EXPECT_EQ(n.values<float>(kdu_rewrite::conv_largest_value(n.floats({-3.0f, -1.0f}))), std::vector<float>{0.0f});
  // The largest magnitude counts, so -1024 wins over 3 and the scale is 1024 / 2^28 = 2^-18.
  EXPECT_EQ(n.values<float>(kdu_rewrite::conv_bias_scale(n.floats({3.0f, -1024.0f}))),
            std::vector<float>{1024.0f / 268435456.0f});
  // An empty bias gives minus infinity, unlike conv_largest_value, which never goes below 0.
  EXPECT_EQ(n.values<float>(kdu_rewrite::conv_bias_scale(n.floats({}, 1.0f, {1, 1, 1, 0}))),
            std::vector<float>{-std::numeric_limits<float>::infinity()});
  // Around the offset 128 the allowed range is -8 to 7, that is codes 120 to 135. Codes 136 and
  // 119 each miss it by one.
  EXPECT_TRUE(kdu_rewrite::conv_fits_four_bits(n.bytes({120, 127, 135}), 128));
  EXPECT_FALSE(kdu_rewrite::conv_fits_four_bits(n.bytes({120, 136}), 128));
  EXPECT_FALSE(kdu_rewrite::conv_fits_four_bits(n.bytes({119}), 128));
}

TEST(Conv3dRewrite, CostPaddingDilationAndDepthConstants) {
  Nodes n;
  OutputDef five = def4(DType::QUInt8, 1, 1, 1, 1);
  five.rank = 5;
  OpDef const& f = n.floats({0.0f});
  // The cost is 2^50 for a rank 4 output and 2^32 for the rank 5 copy below. Both are powers of
  // two, so the float comparison is exact.
  EXPECT_EQ(kdu_rewrite::conv3d_cost(f), 1125899906842624.0f);
  OpDef copy = f;
  copy.output_def = five;
  EXPECT_EQ(kdu_rewrite::conv3d_cost(copy), 4294967296.0f);
  // Padding [1, 1, 3, 2]: rows 1 and 2.
  OpDef const& pad = n.floats({9, 9, 1.5f, 2, 3, 4.9f}, 1.0f, {1, 1, 3, 2});
  // The first row is left out and the fractions are cut off, so 1.5 becomes 1 and 4.9 becomes 4.
  EXPECT_EQ(n.values<int32_t>(kdu_rewrite::conv3d_pad_constant(pad)), (std::vector<int32_t>{1, 2, 3, 4}));
  // Only the last two of the three dilations are kept.
  EXPECT_EQ(n.values<int32_t>(kdu_rewrite::conv3d_dilation_constant(n.floats({1, 2, 3}))),
            (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(n.values<int32_t>(kdu_rewrite::conv3d_out_depth_constant(n.floats({64}))),
            (std::vector<int32_t>{0, 0, 0, 64}));
  // A node without values.
  testing::internal::CaptureStdout();
  // Failure is reported as a reference with id 0, together with a message on standard output.
  EXPECT_EQ(kdu_rewrite::conv3d_pad_constant(n.floats({1, 2})).id, 0u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "conv3d:349:ERROR:Cannot get values of pad tensor!\n");
}

TEST(MatMulRewrite, OutputShapesAndQ31Multipliers) {
  const OutputDef a = def4(DType::Float32, 2, 3, 4, 5), b = def4(DType::Float32, 1, 6, 7, 10);
  // The flattened row count is 3 * 4 = 12 and the width comes from b. The leading 2 of a does not
  // enter, as that would give 24.
  const OutputDef flat = kdu_rewrite::matmul_2d_output_shape(a, b);
  EXPECT_EQ(flat.rank, 4u);
  EXPECT_EQ(std::vector<uint32_t>(flat.dims, flat.dims + 4), (std::vector<uint32_t>{1, 1, 12, 10}));
  const OutputDef batch = kdu_rewrite::matmul_batch_output_shape(a, b);
  EXPECT_EQ(std::vector<uint32_t>(batch.dims, batch.dims + 4), (std::vector<uint32_t>{2, 6, 4, 5}));
  Nodes n;
  // 1.0 would be 2^31, one more than int32 can hold, so it becomes 0x7FFFFFFF; the negative input
  // becomes 0.
  EXPECT_EQ(n.values<int32_t>(kdu_rewrite::matmul_q31_multipliers(n.floats({0.5f, 1.0f, 1.0f / 3.0f, -1.0f}))),
            (std::vector<int32_t>{1 << 30, 0x7FFFFFFF, int32_t(std::nearbyint(double(1.0f / 3.0f) * 2147483648.0)), 0}));
}

}  // namespace

namespace {

// Follows one example, a 3 by 5 filter with stride 2 on a 9 by 10 input of depth 20, through the
// padding, shape and crop helpers. Extra cases cover the branches it does not reach.
TEST(TransposeConv2dRewrite, PadsShapesAndConstants) {
  Nodes n;
  EXPECT_FALSE(kdu_rewrite::tconv2d_channel_pad(1, 1, 100));
  EXPECT_FALSE(kdu_rewrite::tconv2d_channel_pad(2, 2, 7));
  EXPECT_TRUE(kdu_rewrite::tconv2d_channel_pad(2, 2, 8));
  EXPECT_TRUE(kdu_rewrite::tconv2d_channel_pad(4, 4, 3));
  EXPECT_TRUE(kdu_rewrite::tconv2d_channel_pad(2, 1, 1));
  OpDef const& s22 = n.floats({2, 2});
  const OutputDef filter = def4(DType::QUInt8, 3, 5, 16, 20);
  // kh' = ceil(3 / 2) = 2, kw' = 3; depth 20 pads to 32.
  EXPECT_EQ(n.values<int32_t>(kdu_rewrite::tconv2d_act_pad_constant(s22, filter, false)),
            (std::vector<int32_t>{0, 0, 1, 1, 2, 2, 0, 12}));
  // The flag raises the height pads from 1 to 2 and leaves the width and depth entries as they
  // were.
  EXPECT_EQ(n.values<int32_t>(kdu_rewrite::tconv2d_act_pad_constant(s22, filter, true)),
            (std::vector<int32_t>{0, 0, 2, 2, 2, 2, 0, 12}));
  const OutputDef act = def4(DType::QUInt8, 1, 9, 10, 20);
  // The pads of the first variant are applied: 9 + 1 + 1 = 11, 10 + 2 + 2 = 14 and 20 + 12 = 32.
  const OutputDef padded = kdu_rewrite::tconv2d_padded_act_shape(act, s22, filter, false);
  EXPECT_EQ(std::vector<uint32_t>(padded.dims, padded.dims + 4), (std::vector<uint32_t>{1, 11, 14, 32}));
  EXPECT_EQ(n.values<int32_t>(kdu_rewrite::tconv2d_depth_pad_constant(s22, 20)),
            (std::vector<int32_t>{0, 0, 0, 0, 0, 0, 0, 12}));
  EXPECT_EQ(kdu_rewrite::tconv2d_depth_padded_shape(act, s22).dims[3], 32u);
  // Height 9 needs 3 more to be a multiple of 4, and width 10 needs 2 more to be a multiple of 3.
  EXPECT_EQ(n.values<int32_t>(kdu_rewrite::tconv2d_s2b_pad_constant(n.floats({4, 3}), act)),
            (std::vector<int32_t>{0, 3, 0, 2}));
  EXPECT_EQ(kdu_rewrite::tconv2d_pads_as_shape(n.floats({1, 2, 3, 4}, 1.0f, {1, 1, 4, 1})),
            (std::array<int32_t, 4>{1, 2, 3, 4}));
  // From a 2 by 2 tensor only the first two values are used, and they go to the middle places.
  EXPECT_EQ(kdu_rewrite::tconv2d_pads_as_shape(n.floats({5, 6, 7, 8}, 1.0f, {1, 1, 2, 2})),
            (std::array<int32_t, 4>{0, 5, 6, 0}));
  // The capture must start before the call and ends when its text is fetched, so each expected
  // message has a capture of its own.
  testing::internal::CaptureStdout();
  EXPECT_EQ(kdu_rewrite::tconv2d_pads_as_shape(n.floats({1, 2, 3}, 1.0f, {1, 1, 3, 1})),
            (std::array<int32_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "transpose_conv2d:301:ERROR:INVALID PAD TENSOR FORMAT!\n");
  // Without padding the sizes are 9 - 3 + 1 = 7 and 10 - 5 + 1 = 6.
  const OutputDef valid = kdu_rewrite::tconv2d_valid_shape(act, filter);
  EXPECT_EQ(std::vector<uint32_t>(valid.dims, valid.dims + 4), (std::vector<uint32_t>{1, 7, 6, 20}));
  EXPECT_EQ(kdu_rewrite::tconv2d_filter_pad(2, 3), (std::array<uint32_t, 2>{1, 0}));
  EXPECT_EQ(kdu_rewrite::tconv2d_filter_pad(4, 2), (std::array<uint32_t, 2>{1, 3}));
  EXPECT_EQ(kdu_rewrite::tconv2d_filter_pad(6, 2), (std::array<uint32_t, 2>{0, 0}));
  EXPECT_EQ(kdu_rewrite::tconv2d_filter_padded_shape(def4(DType::QUInt8, 2, 3, 1, 1)).dims[1], 4u);
  // The amounts 1 and 3 are those of tconv2d_filter_pad(4, 2) above, placed second in the first
  // two pairs, so the filter grows at the end only.
  EXPECT_EQ(n.values<int32_t>(kdu_rewrite::tconv2d_filter_pad_constant(s22, def4(DType::QUInt8, 4, 2, 1, 1))),
            (std::vector<int32_t>{0, 1, 0, 3, 0, 0, 0, 0}));
  // The 7 by 6 result doubles in both directions to 14 by 12, and the depth is divided by 2 * 2,
  // from 20 to 5.
  const OutputDef d2s = kdu_rewrite::tconv2d_d2s_shape(act, filter, n.floats({2, 2}));
  EXPECT_EQ(std::vector<uint32_t>(d2s.dims, d2s.dims + 4), (std::vector<uint32_t>{1, 14, 12, 5}));
  // Stride 2, KH = 3: pH = 1, h = (11 + 1 - 2) * 2 - 1 = 19; KW = 5: pW = 1, w = (14 + 1 - 3) * 2 - 1 = 23.
  const OutputDef res = kdu_rewrite::tconv2d_result_shape(padded, filter, s22);
  // The depth of 20 comes from the filter, not from the activation, which is already padded to 32.
  EXPECT_EQ(std::vector<uint32_t>(res.dims, res.dims + 4), (std::vector<uint32_t>{1, 19, 23, 20}));
  // With stride 1 the height is simply 11 - 3 + 1 = 9.
  EXPECT_EQ(kdu_rewrite::tconv2d_result_shape(padded, filter, n.floats({1, 1})).dims[1], 9u);
  // Excess 19 - (14 + 1 + 1) = 3 rows: 1 more on top, 2 below.
  EXPECT_EQ(n.values<int32_t>(kdu_rewrite::tconv2d_crop_constant(n.floats({1, 1, 0, 2}, 1.0f, {1, 1, 2, 2}), s22, res,
                                                                 def4(DType::QUInt8, 1, 14, 20, 16))),
            (std::vector<int32_t>{0, 0, 2, 3, 0, 3, 0, 4}));
  EXPECT_EQ(n.values<int32_t>(kdu_rewrite::tconv2d_block_count_constant(s22)), (std::vector<int32_t>{0, 0, 0, 4}));
  testing::internal::CaptureStdout();
  // One stride value is too few, so the helper returns id 0 and prints its message.
  EXPECT_EQ(kdu_rewrite::tconv2d_block_count_constant(n.floats({2})).id, 0u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "transpose_conv2d:524:ERROR:Cannot get values of stride tensor!\n");
}

}  // namespace
