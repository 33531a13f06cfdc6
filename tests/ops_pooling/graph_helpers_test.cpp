// The pooling files' cost functions on loaded ops.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "pool_models.h"
#include "pooling_graph_helpers.h"

namespace {

using namespace ptest;
using namespace Tdefs;

TEST(PoolingCosts, OutputElementsTimesWindowAndOverSixtyFour) {
  const kora::cost_function_t self{&kdu::pool::maxpool_cost, 0.0f};
  OneOp t;
  auto* in = t.crouton<QUint8Crouton>({2, 9, 9, 40}, {0, 0, 0, 0}, 3, 0.5f);
  auto* out = t.crouton<QUint8Crouton>({2, 3, 4, 40}, {0, 0, 0, 0}, 3, 0.5f);
  Op* op = t.load("MaxPool_valid@cB*2.s4*2", {in, t.shape<4>({1, 3, 2, 1}), t.shape<4>({1, 3, 2, 1})}, {out});
  ASSERT_NE(op, nullptr);
  // The batch counts too: 2 x 3 x 4 x 40 = 960 output elements times a 3 x 2 window make 5760.
  // Window and stride shapes are equal here, so the value does not tell which of the two the cost
  // reads.
  EXPECT_EQ(self(op), 2.0f * 3 * 4 * 40 * 3 * 2);
  EXPECT_EQ(kdu::pool::maxpool_cost(self, nullptr), 0.0f);

  OneOp d;
  auto* din = d.crouton<QUint8Crouton>({2, 8, 8, 32}, {0, 0, 0, 0}, 0, 1.0f);
  auto* dout = d.crouton<QUint8Crouton>({2, 4, 4, 32}, {0, 0, 0, 0}, 0, 1.0f);
  Op* dop = d.load("Decimate@cB*2.s4", {din, d.shape<4>({1, 2, 2, 1})}, {dout});
  ASSERT_NE(dop, nullptr);
  // The 1024 output elements over 64 give 16; the 2 x 2 step adds no factor.
  EXPECT_EQ(kdu::pool::decimate_cost(self, dop), 2.0f * 4 * 4 * 32 / 64);
}

}  // namespace
