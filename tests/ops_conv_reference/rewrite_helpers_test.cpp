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

OutputDef def4(DType t, uint32_t d0, uint32_t d1, uint32_t d2, uint32_t d3, float step = 1.0f) {
  OutputDef o{};
  o.rank = 4;
  o.dtype = t;
  o.dims[0] = d0, o.dims[1] = d1, o.dims[2] = d2, o.dims[3] = d3;
  o.stepsize = step;
  return o;
}

struct Nodes {
  Graph g{1, nullptr, 0};
  kora::GraphOpDefs& defs = kora::graph_opdefs(g);
  unsigned long long next = 100;
  OpDef const& floats(std::vector<float> const& v, float step = 1.0f, std::vector<uint32_t> dims = {}) {
    if (dims.empty()) dims = {1, 1, 1, uint32_t(v.size())};
    OutputDef o = def4(DType::Float32, dims[0], dims[1], dims[2], dims[3], step);
    defs.internal_const_node(next, &o, reinterpret_cast<unsigned char const*>(v.data()), unsigned(v.size() * 4));
    return *defs.find(next++);
  }
  OpDef const& bytes(std::vector<uint8_t> const& v) {
    OutputDef o = def4(DType::QUInt8, 1, 1, 1, uint32_t(v.size()));
    defs.internal_const_node(next, &o, v.data(), unsigned(v.size()));
    return *defs.find(next++);
  }
  template <typename T>
  std::vector<T> values(OpRef r) {
    OpDef const* d = defs.find(r.id);
    EXPECT_NE(d, nullptr);
    if (d == nullptr) return {};
    std::vector<T> v(d->const_data_len() / sizeof(T));
    std::memcpy(v.data(), d->const_data_ptr(), v.size() * sizeof(T));
    return v;
  }
};

TEST(ConvRewrite, ScaleLargestValueBiasScaleAndFourBits) {
  Nodes n;
  OpDef const& vals = n.floats({1.0f, -2.0f, 0.5f});
  OpDef const& step = n.floats({0.0f}, 0.25f);
  OpDef const& mx = n.floats({-3.0f, 4.0f, 1.0f});
  EXPECT_EQ(n.values<float>(kdu_rewrite::conv_per_channel_scale(vals, step, mx)),
            (std::vector<float>{0.25f * 4.0f * 1.0f, 0.25f * 4.0f * -2.0f, 0.25f * 4.0f * 0.5f}));
  EXPECT_EQ(n.values<float>(kdu_rewrite::conv_largest_value(mx)), std::vector<float>{4.0f});
  EXPECT_EQ(n.values<float>(kdu_rewrite::conv_largest_value(n.floats({-3.0f, -1.0f}))), std::vector<float>{0.0f});
  EXPECT_EQ(n.values<float>(kdu_rewrite::conv_bias_scale(n.floats({3.0f, -1024.0f}))),
            std::vector<float>{1024.0f / 268435456.0f});
  EXPECT_EQ(n.values<float>(kdu_rewrite::conv_bias_scale(n.floats({}, 1.0f, {1, 1, 1, 0}))),
            std::vector<float>{-std::numeric_limits<float>::infinity()});
  EXPECT_TRUE(kdu_rewrite::conv_fits_four_bits(n.bytes({120, 127, 135}), 128));
  EXPECT_FALSE(kdu_rewrite::conv_fits_four_bits(n.bytes({120, 136}), 128));
  EXPECT_FALSE(kdu_rewrite::conv_fits_four_bits(n.bytes({119}), 128));
}

TEST(Conv3dRewrite, CostPaddingDilationAndDepthConstants) {
  Nodes n;
  OutputDef five = def4(DType::QUInt8, 1, 1, 1, 1);
  five.rank = 5;
  OpDef const& f = n.floats({0.0f});
  EXPECT_EQ(kdu_rewrite::conv3d_cost(f), 1125899906842624.0f);
  OpDef copy = f;
  copy.output_def = five;
  EXPECT_EQ(kdu_rewrite::conv3d_cost(copy), 4294967296.0f);
  // Padding [1, 1, 3, 2]: rows 1 and 2.
  OpDef const& pad = n.floats({9, 9, 1.5f, 2, 3, 4.9f}, 1.0f, {1, 1, 3, 2});
  EXPECT_EQ(n.values<int32_t>(kdu_rewrite::conv3d_pad_constant(pad)), (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(n.values<int32_t>(kdu_rewrite::conv3d_dilation_constant(n.floats({1, 2, 3}))),
            (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(n.values<int32_t>(kdu_rewrite::conv3d_out_depth_constant(n.floats({64}))),
            (std::vector<int32_t>{0, 0, 0, 64}));
  // A node without values.
  testing::internal::CaptureStdout();
  EXPECT_EQ(kdu_rewrite::conv3d_pad_constant(n.floats({1, 2})).id, 0u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "conv3d:349:ERROR:Cannot get values of pad tensor!\n");
}

TEST(MatMulRewrite, OutputShapesAndQ31Multipliers) {
  const OutputDef a = def4(DType::Float32, 2, 3, 4, 5), b = def4(DType::Float32, 1, 6, 7, 10);
  const OutputDef flat = kdu_rewrite::matmul_2d_output_shape(a, b);
  EXPECT_EQ(flat.rank, 4u);
  EXPECT_EQ(std::vector<uint32_t>(flat.dims, flat.dims + 4), (std::vector<uint32_t>{1, 1, 12, 10}));
  const OutputDef batch = kdu_rewrite::matmul_batch_output_shape(a, b);
  EXPECT_EQ(std::vector<uint32_t>(batch.dims, batch.dims + 4), (std::vector<uint32_t>{2, 6, 4, 5}));
  Nodes n;
  EXPECT_EQ(n.values<int32_t>(kdu_rewrite::matmul_q31_multipliers(n.floats({0.5f, 1.0f, 1.0f / 3.0f, -1.0f}))),
            (std::vector<int32_t>{1 << 30, 0x7FFFFFFF, int32_t(std::nearbyint(double(1.0f / 3.0f) * 2147483648.0)), 0}));
}

}  // namespace
