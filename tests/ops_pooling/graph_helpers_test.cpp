// The pooling files' cost functions on loaded ops, and the two-entry shape
// of the partial-accumulation file on a small node graph.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "../rewrite/rewrite_test_util.h"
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
  EXPECT_EQ(self(op), 2.0f * 3 * 4 * 40 * 3 * 2);
  EXPECT_EQ(kdu::pool::maxpool_cost(self, nullptr), 0.0f);

  OneOp d;
  auto* din = d.crouton<QUint8Crouton>({2, 8, 8, 32}, {0, 0, 0, 0}, 0, 1.0f);
  auto* dout = d.crouton<QUint8Crouton>({2, 4, 4, 32}, {0, 0, 0, 0}, 0, 1.0f);
  Op* dop = d.load("Decimate@cB*2.s4", {din, d.shape<4>({1, 2, 2, 1})}, {dout});
  ASSERT_NE(dop, nullptr);
  EXPECT_EQ(kdu::pool::decimate_cost(self, dop), 2.0f * 4 * 4 * 32 / 64);
}

class PartialsShape : public ::testing::Test, public rw_test::GraphFixture {
 protected:
  static void SetUpTestSuite() { rw_test::reset_process(); }
  OpDef const& shape(std::vector<unsigned> d) { return *defs.find(ctx.gen_Shape_immed(*model, d).id); }
  OpDef* model = node("In", (1ull << 32) | 1, {}, rw_test::odef(DType::Float32, {1, 4, 4, 2}));
  kora::GraphOptContext ctx{g};
};

TEST_F(PartialsShape, ProductsOfTheFirstTwoDimsOfEachShape) {
  const OpRef r = kdu::pool::avgpool_partials_shape(ctx, shape({2, 3, 5, 7}), shape({4, 6}));
  OutputDef const& o = defs.find(r.id)->output_def;
  EXPECT_EQ(o.rank, 2u);
  EXPECT_EQ(o.dtype, DType::Int32);
  EXPECT_EQ(std::vector<unsigned>(o.dims, o.dims + 2), (std::vector<unsigned>{6, 24}));
  // A zero dim gives a zero entry; equal results share one node.
  const OpRef z = kdu::pool::avgpool_partials_shape(ctx, shape({0, 9}), shape({1, 1, 1}));
  EXPECT_EQ(std::vector<unsigned>(defs.find(z.id)->output_def.dims, defs.find(z.id)->output_def.dims + 2),
            (std::vector<unsigned>{0, 1}));
  EXPECT_EQ(kdu::pool::avgpool_partials_shape(ctx, shape({3, 2}), shape({24, 1})).id, r.id);
  // 65536 x 65536 does not fit an entry.
  EXPECT_THROW(kdu::pool::avgpool_partials_shape(ctx, shape({65536, 65536}), shape({1, 1})), std::overflow_error);
  EXPECT_THROW(kdu::pool::avgpool_partials_shape(ctx, shape({1, 1}), shape({65536, 65537})), std::overflow_error);
}

}  // namespace
