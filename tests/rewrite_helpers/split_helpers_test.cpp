// The split rule-time helpers called from a rule context.
#include <gtest/gtest.h>

#include <stdexcept>

#include "rh_util.h"
#include "split_rewrite.h"

namespace {

using namespace rhtest;

// Runs the split helpers on small constants, checking the widened starts table, the five offset
// values for a negative axis, and a refused axis.
TEST(SplitHelpers, StartsConstAndOffsetDimsInARule) {
  RuleGraph t;
  OpRef starts = t.ints(10, {0, 2, 5});
  // A zero goes in front of the given starts, so three entries become four.
  OpRef made = kora::ops::split_starts_const(t.rp, starts);
  EXPECT_EQ(t.words(made), (std::vector<int32_t>{0, 0, 2, 5}));
  EXPECT_EQ(t.dims(made), (std::vector<uint32_t>{1, 1, 1, 4}));
  t.node("z::In", 20, {}, od(DType::Float32, {2, 4, 6, 8, 3}));
  t.node("z::Index", 21, {}, od(DType::Int32, {1, 1, 1, 2}));
  OpRef axis = t.ints(22, {-2});
  kora::ops::SplitOffsetDims r{};
  kora::ops::split_offset_dims(r, t.ctx(), 20, axis, starts, 21);
  EXPECT_EQ(r.count, 5u);
  EXPECT_EQ(std::vector<int32_t>(r.values, r.values + 5), (std::vector<int32_t>{0, 0, 5, 0, 3}));
  iotest::LogCapture log;
  // Counted from the end of a rank-5 input, -5 is axis 0; that axis is refused.
  EXPECT_THROW(kora::ops::split_offset_dims(r, t.ctx(), 20, t.ints(23, {-5}), starts, 21), std::runtime_error);
}

}  // namespace
