// Blob values at their limits in one-op graphs: parameter words that would
// bound work beyond the data, batch dims and interface offsets whose
// arithmetic leaves 32 bits. Each case ends in its status with the values
// worked out here.
#include "recipe_util.h"

#ifdef KDU_FULL_GRAPH_OBJECT

#include <climits>
#include <cmath>

namespace damaged {
namespace {

using blobc::OpRecipe;
using blobc::RecipeTensor;

// z::ScatterNd (reference): data [1, 1, 2, 4] = 10..17, one tuple with index
// 1 for dim 2 (k0 = 2, n = 1), T = 1, updates [1, 1, 1, 4] = 100..103. Word
// 2 counts slice elements: the slice (dim 3) has 4, and of the steps the
// last 4 decide what the row holds.
OpRecipe scatter_recipe(int32_t word2) {
  OpRecipe r;
  r.key = "ScatterNd@t*4.fi";
  r.outputs = 1;
  r.tensors = {int32_tensor({1, 1, 2, 4}),
               int32_tensor({1, 1, 2, 4}, {10, 11, 12, 13, 14, 15, 16, 17}),
               int32_tensor({1, 1, 1, 1}, {1}),
               int32_tensor({1, 1, 1, 4}, {100, 101, 102, 103}),
               int32_tensor({1, 1, 1, 16}, {2, 1, word2, 1, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0})};
  return r;
}

TEST(DamagedBlobValues, ReferenceScatterStepsAreBoundedByTheSlice) {
  struct Case {
    int32_t word2;
    std::array<int32_t, 8> want;
  };
  const Case cases[] = {
      {3, {10, 11, 12, 13, 100, 101, 102, 17}},           // fewer steps than the slice
      {4, {10, 11, 12, 13, 100, 101, 102, 103}},          // exactly the slice
      {6, {10, 11, 12, 13, 100, 101, 102, 103}},          // steps 2..5 decide
      {INT_MAX, {10, 11, 12, 13, 100, 101, 102, 103}},    // 2^31 - 1 steps: the last 4 decide
  };
  for (Case const& c : cases) {
    auto g = load(scatter_recipe(c.word2));
    ASSERT_EQ(g->state(), Graph::kPrepared) << c.word2;
    ASSERT_EQ(g->execute(), 0) << c.word2;
    auto const* out = static_cast<int32_t const*>(output_data(*g));
    ASSERT_NE(out, nullptr);
    for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(out[i], c.want[i]) << c.word2 << " element " << i;
  }
}

// z::GatherNd over [1, 1, 1, 4] = 7..10 with one index 0 (K = 1): batch dims
// 0 gathers the whole input; batch dims that leave no dims to copy fail with
// 2 before anything is written.
TEST(DamagedBlobValues, GatherBatchDimsOfAnySizeEndInTheirStatus) {
  for (char const* key : {"GatherNd@t*2.fi*2", "GatherNd@fi*4"}) {
    for (int32_t batch : {0, 4, -1, INT_MIN, INT_MAX, INT_MAX - 2}) {
      OpRecipe r;
      r.key = key;
      r.tensors = {int32_tensor({1, 1, 1, 4}), int32_tensor({1, 1, 1, 4}, {7, 8, 9, 10}),
                   int32_tensor({1, 1, 1, 1}, {0}), int32_tensor({1, 1, 1, 1}, {batch})};
      auto g = load(r);
      ASSERT_EQ(g->state(), Graph::kPrepared) << key << " " << batch;
      auto const* out = static_cast<int32_t const*>(output_data(*g));
      ASSERT_NE(out, nullptr);
      const GraphStatus st = g->execute();
      if (batch == 0) {
        EXPECT_EQ(st, 0) << key;
        for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(out[i], int32_t(7 + i)) << key;
      } else {
        EXPECT_EQ(st, 2) << key << " " << batch;
        for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(out[i], 0) << key << " " << batch;
      }
    }
  }
}

// z::ConvLayer (reference) on one 8-bit pixel whose interface offset is
// INT_MIN with a step of 2^-31: code 3 stands for (3 + 2^31) x 2^-31, which
// rounds to 1.0 in float. Filter code 5, bias 2, scale 1: the output code is
// 1 x 5 + 2 = 7.
TEST(DamagedBlobValues, ReferenceConvolutionTakesAnOffsetOfAnySize) {
  auto u8 = [](int32_t offset, float scale, uint8_t code) {
    RecipeTensor t;
    t.code = "fB";
    t.offset = offset;
    t.scale = scale;
    t.contents = {code};
    return t;
  };
  auto f32 = [](float v) {
    RecipeTensor t;
    t.code = "ff";
    t.contents.resize(4);
    std::memcpy(t.contents.data(), &v, 4);
    return t;
  };
  auto shape = [](uint32_t v) {
    RecipeTensor t;
    t.code = "s4";
    t.dims = {v, v, v, v, 1, 1};
    return t;
  };
  OpRecipe r;
  r.key = "ConvLayer@fB*3.t*5";
  r.tensors = {u8(0, 1.0f, 0), u8(INT_MIN, std::ldexp(1.0f, -31), 3), u8(0, 1.0f, 5), shape(1),
               f32(2.0f),      f32(1.0f),                          shape(0), shape(0)};
  auto g = load(r);
  ASSERT_EQ(g->state(), Graph::kPrepared);
  ASSERT_EQ(g->execute(), 0);
  auto const* out = static_cast<uint8_t const*>(output_data(*g));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out[0], 7);
}

}  // namespace
}  // namespace damaged

#endif  // KDU_FULL_GRAPH_OBJECT
