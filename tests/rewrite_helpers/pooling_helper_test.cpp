// The partial-sum shape helper of the average-pool file.
#include <gtest/gtest.h>

#include <stdexcept>

#include "avgpool_rewrite.h"
#include "rh_util.h"

namespace {

using namespace rhtest;

// Derives the partial-sum shape from two nodes' dimensions: {3, 7, 9, 32} and {5, 6} give {3 x 7,
// 5 x 6}, a rank-2 {21, 30}.
TEST(PoolingHelper, PartialSumShapeFromTwoShapes) {
  RuleGraph t;
  t.node("z::A", 20, {}, od(DType::QUInt8, {3, 7, 9, 32}));
  t.node("z::B", 21, {}, od(DType::Int32, {5, 6}));
  t.node("z::C", 22, {}, od(DType::Int32, {5}));
  t.node("z::Big", 23, {}, od(DType::Int32, {65536, 65536, 1, 1}));
  OpRef made = kora::avgpool_rules::avgpool_partials_shape(t.rp, 20, 21);
  EXPECT_EQ(t.dims(made), (std::vector<uint32_t>{21, 30}));
  EXPECT_THROW(kora::avgpool_rules::avgpool_partials_shape(t.rp, 20, 22), std::runtime_error);
  // 65536 x 65536 is 2^32, which a uint32_t would wrap to 0, so the product is refused.
  EXPECT_THROW(kora::avgpool_rules::avgpool_partials_shape(t.rp, 23, 20), std::runtime_error);
}

}  // namespace
