// Constant builders, constant reads, shape nodes and shape functions of
// replacements, on small synthetic graphs.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <stdexcept>

#include "rewrite/constant_builders.h"
#include "rewrite/constant_read.h"
#include "rewrite/replacement.h"
#include "rewrite/shape_functions.h"
#include "rewrite_test_util.h"
#include "tensor/tensor_factory.h"

namespace {

using namespace rw_test;
using kora::QuickShape;
using kora::replacement_fn;
using U = std::vector<unsigned>;

// Node ids in these tests are written kHi | n: the upper half holds 1 and the lower half the
// test's own number. Two nodes of one graph need different n, and a number that no node uses
// serves as an unknown id.
constexpr unsigned long long kHi = 1ull << 32;

// Only the first rank entries are taken, so a comparison checks the rank as well, while entries
// past it go unnoticed. Tests that care about the tail read dims[3] directly.
U dims_of(QuickShape const& s) { return U(s.dims, s.dims + s.rank); }
U dims_of(OutputDef const& o) { return U(o.dims, o.dims + o.rank); }

// Comparing bit patterns is needed for NaN, which is unequal to itself, so EXPECT_EQ on the floats
// would fail even when the result is right.
uint32_t float_bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// Fixture for tests that call the library directly on a small graph. model is the one node every
// test starts with, and it is handed to the ctx builders as the op on whose behalf new nodes are
// made. The helpers below build operands and read them back through the same constant reads that
// the first test checks.
class ConstShape : public ::testing::Test, public GraphFixture {
 protected:
  // This runs once before the first test of the suite, whereas SetUp runs before each one. State
  // that the process keeps can therefore carry over between tests, so they compare against a
  // starting value instead of assuming zero.
  static void SetUpTestSuite() { reset_process(); }
  void SetUp() override { model = node("In", kHi | 1, {}, odef(DType::Float32, {1, 4, 4, 2})); }

  // The lookup result is dereferenced without a check, so r must name a node that is already in
  // the graph.
  OpDef const& at(OpRef r) { return *defs.find(r.id); }
  OpRef shape(U d) { return ctx.gen_Shape_immed(*model, d); }
  OpRef floats(std::vector<float> v) { return ctx.gen_Const_1D_array_float_from_data(*model, v.data(), unsigned(v.size())); }
  // An int32 table of rows x (v.size() / rows).
  OpRef table(std::vector<int> v, unsigned rows) {
    // The builder takes the element count and the row count and works out the columns: six values
    // in 2 rows give [1, 1, 2, 3].
    return ctx.gen_Const_2D_array_int32_from_data(*model, v.data(), unsigned(v.size()), rows);
  }
  // Unlike table(), this spells out the shape itself and passes the data size in bytes, 4 per
  // float. Four values in 2 rows give [1, 1, 2, 2] and 16 bytes. rows must divide the number of
  // values, or shape and size would disagree.
  OpRef float_table(std::vector<float> v, unsigned rows) {
    OutputDef o = odef(DType::Float32, {1, 1, rows, unsigned(v.size()) / rows});
    return ctx.gen_Const_float_common(*model, o, v.data(), unsigned(v.size() * 4));
  }
  std::pair<int, bool> read_i(OpRef r, int i, int j) { return kora::getconst_int_impl(g, at(r), i, j); }
  std::pair<float, bool> read_f(OpRef r, int i, int j) { return kora::getconst_float_impl(g, at(r), i, j); }
  // Reads the constant row by row over dims[2] and dims[3], so it needs a rank-4 node. The success
  // flag is dropped; a failed read would show up as INT_MIN in the list.
  std::vector<int> ints(OpRef r) {
    std::vector<int> out;
    OutputDef const& o = at(r).output_def;
    for (unsigned i = 0; i < o.dims[2]; ++i) {
      for (unsigned j = 0; j < o.dims[3]; ++j) out.push_back(read_i(r, int(i), int(j)).first);
    }
    return out;
  }

  OpDef* model = nullptr;
  kora::GraphOptContext ctx{g};
};

// ---- constant reads and forwarders ----

TEST_F(ConstShape, ConstantReadsFindWholeValuesInsideTheTensor) {
  // Both powers of two are exact in a float, so they probe the edges of int: -2^31 is the smallest
  // int, while 2^31 is one more than INT_MAX.
  const OpRef f = floats({3.0f, 2.5f, -2147483648.0f, 2147483648.0f, -0.0f});
  EXPECT_EQ(read_i(f, 0, 0), std::make_pair(3, true));
  EXPECT_EQ(read_i(f, 0, 1), std::make_pair(INT_MIN, false));  // not a whole number
  // INT_MIN is also the value returned on a miss, so a caller can tell a real INT_MIN from a
  // failure only by the flag.
  EXPECT_EQ(read_i(f, 0, 2), std::make_pair(INT_MIN, true));
  EXPECT_EQ(read_i(f, 0, 3), std::make_pair(INT_MIN, false));  // beyond the int range
  EXPECT_EQ(read_i(f, 0, 4), std::make_pair(0, true));
  EXPECT_EQ(kora::getconst_int_impl(g, at(f), 0), std::make_pair(3, true));
  EXPECT_EQ(read_f(f, 0, 1), std::make_pair(2.5f, true));

  // INT_MAX is 2^31 - 1, which a float can only hold rounded up to 2^31. A read that went through
  // float would fail the range check here.
  const OpRef m = table({1, 2, 3, -4, 5, INT_MAX}, 2);  // [1, 1, 2, 3]
  EXPECT_EQ(dims_of(at(m).output_def), (U{1, 1, 2, 3}));
  // Row 1, column 0 is element 1 * 3 + 0 = 3 of the data.
  EXPECT_EQ(read_i(m, 1, 0), std::make_pair(-4, true));
  EXPECT_EQ(read_i(m, 1, 2), std::make_pair(INT_MAX, true));  // exact, not through a float
  EXPECT_EQ(read_f(m, 0, 2), std::make_pair(3.0f, true));

  const OpRef s = ctx.gen_Const_scalar_int32(*model, -7);
  EXPECT_EQ(at(s).output_def.rank, 0u);
  EXPECT_EQ(read_i(s, 0, 0), std::make_pair(-7, true));
  EXPECT_FALSE(read_i(s, 0, 1).second);  // a scalar has only (0, 0)
  const OpRef sf = ctx.gen_Const_scalar_float(*model, 0.25f);
  EXPECT_EQ(read_f(sf, 0, 0), std::make_pair(0.25f, true));

  // Outside the tensor, negative positions, and nodes without a tensor.
  struct Miss {
    OpRef r;
    int i, j;
  };
  const OpRef op = OpRef(model->id);
  // Empty in a leading dim: no element at [0, 0, 0, 0] although (0, 0) is
  // inside dims[2] and dims[3].
  const OutputDef eo = odef(DType::Float32, {0, 1, 1, 2});
  tensor_uptr et = kora::tensor_generator_lookup<Tensor>::make(nullptr, eo, g);
  ASSERT_NE(et, nullptr);
  // release() below drops the custom deleter, and a plain unique_ptr then frees the tensor with
  // delete. That is valid only for a tensor from the heap, so this must hold before ownership
  // moves.
  ASSERT_FALSE(et.get_deleter().disable);  // a heap tensor
  et->set_dims(eo.dims);
  // The node takes over the tensor but is never put in the graph. The reads accept the definition
  // itself, so no id lookup is needed.
  const kora::OpDef_Const empty_def(g, kHi | 98, std::unique_ptr<Tensor>(et.release()));
  ASSERT_NE(empty_def.get_tensor(), nullptr);
  EXPECT_FALSE(kora::getconst_int_impl(g, empty_def, 0, 0).second);
  EXPECT_FALSE(kora::getconst_float_impl(g, empty_def, 0, 1).second);
  // The positions sit just outside each tensor: f has columns 0 to 4 in one row, m has columns 0
  // to 2 in rows 0 and 1. The last two cases are an ordinary op and a shape node, which hold no
  // elements.
  for (Miss const& c : {Miss{f, 0, 5}, Miss{f, 1, 0}, Miss{f, -1, 0}, Miss{f, 0, -1}, Miss{m, 0, 3}, Miss{m, 2, 0},
                        Miss{op, 0, 0}, Miss{shape({1, 2, 3, 4}), 0, 0}}) {
    EXPECT_EQ(read_i(c.r, c.i, c.j), std::make_pair(INT_MIN, false)) << c.i << "," << c.j;
    const std::pair<float, bool> v = read_f(c.r, c.i, c.j);
    EXPECT_FALSE(v.second);
    // This is the bit pattern of a quiet NaN, the float counterpart of INT_MIN as the value of a
    // failed read.
    EXPECT_EQ(float_bits(v.first), 0x7FC00000u);
  }
}

TEST_F(ConstShape, ProducerForLooksAtTheReaders) {
  const OpRef c = floats({1.0f, 2.0f});
  node("Relu", kHi | 2, {OpRef(model->id)}, model->output_def);
  // Mul reads both model and c, while Relu reads only model. That difference is what lets the
  // checks below tell the readers of one node from those of another.
  node("Mul", kHi | 3, {OpRef(model->id), c}, model->output_def);
  std::string relu = "t::Relu", mul = "t::Mul", neg = "t::Neg";
  EXPECT_TRUE(kora::producer_for_impl(*model, relu));
  EXPECT_TRUE(kora::producer_for_impl(*model, mul));
  EXPECT_FALSE(kora::producer_for_impl(*model, neg));
  EXPECT_TRUE(kora::producer_for_impl(at(c), mul));
  EXPECT_FALSE(kora::producer_for_impl(at(c), relu));
  // The definition is built on its own and nothing refers to its id, so the search for readers has
  // to come back empty and not fail.
  const OpDef stray(g, kHi | 99, tag("t::Stray"), {}, &model->output_def);  // not in the graph
  EXPECT_FALSE(kora::producer_for_impl(stray, relu));
}

TEST_F(ConstShape, ShapeNodesFromShapesAndDimLists) {
  QuickShape q;
  q.rank = 3;
  q.dims[0] = 2, q.dims[1] = 5, q.dims[2] = 7, q.dims[3] = 99;  // dims beyond the rank are not taken
  const OpRef a = ctx.shapefn_adapt_result(*model, q);
  EXPECT_EQ(dims_of(at(a).output_def), (U{2, 5, 7}));
  EXPECT_EQ(at(a).output_def.dims[3], 0u);
  EXPECT_EQ(at(a).output_def.dtype, DType::Int32);
  // Sharing goes by content, not by the call used: the list form on the next line must also arrive
  // at the same id.
  EXPECT_EQ(ctx.shapefn_adapt_result(*model, q).id, a.id);  // equal shapes share one node
  EXPECT_EQ(shape({2, 5, 7}).id, a.id);
  EXPECT_EQ(at(shape({})).output_def.rank, 0u);
  // The parentheses make nine ones, one dim more than the eight an output definition can have. A
  // braced list would make the two dims 9 and 1.
  EXPECT_THROW(shape(U(9, 1)), std::invalid_argument);
  unsigned d[2] = {4, 6};
  EXPECT_EQ(dims_of(at(ctx.gen_Shape_in_graph(*model, 2, d)).output_def), (U{4, 6}));

  OutputDef o = odef(DType::QUInt8, {1, 2, 3, 4}, 5, 0.5f);
  // Only rank and dims are replaced. The old fourth dim, 4, must be cleared to 0, while the type
  // and the quantization stay as they were.
  q.to_outdef(o);
  EXPECT_EQ(dims_of(o), (U{2, 5, 7}));
  EXPECT_EQ(o.dims[3], 0u);
  EXPECT_EQ(o.dtype, DType::QUInt8);
  EXPECT_EQ(o.zero_offset, 5);
  // A rank that is too large is cut to 8 here, whereas building a shape node from nine dims
  // throws.
  q.rank = 12;
  q.to_outdef(o);
  EXPECT_EQ(o.rank, 8u);
}

// ---- constant builders ----

float three_halves(constraint_lib::Constraint const&) { return 1.5f; }
// These functions ignore the constraint they are given, so the expected constants do not depend on
// what was matched.
int minus_two(constraint_lib::Constraint const&) { return -2; }
int three(constraint_lib::Constraint const&) { return 3; }
int two(constraint_lib::Constraint const&) { return 2; }
int one(constraint_lib::Constraint const&) { return 1; }
int four(constraint_lib::Constraint const&) { return 4; }

TEST_F(ConstShape, ConstantBuildersMakeTheirConstantsWhenTheRuleFires) {
  using kora::float_value_fn;
  using kora::int_value_fn;
  // Expected values are kept as float for both types. The integers used are small enough to be
  // exact, so converting them back for the int check loses nothing.
  struct Case {
    replacement_fn fn;
    DType t;
    U dims;
    std::vector<float> values;
  };
  // In the matrix cases the first number is the row count and the rest are the elements in row
  // order: {2, 1, 2, 3, 4} gives 4 / 2 = 2 columns. A row count of zero or less is taken as one
  // row, so {-3, 8} gives a single element.
  const Case cases[] = {
      {kora::gen_ConstScalar_f32(0.1f), DType::Float32, {}, {0.1f}},
      {kora::gen_ConstScalar_f32_func(float_value_fn::from_plain(&three_halves)), DType::Float32, {}, {1.5f}},
      {kora::gen_ConstScalar_i32(-9), DType::Int32, {}, {-9}},
      {kora::gen_ConstScalar_i32_func(int_value_fn::from_plain(&minus_two)), DType::Int32, {}, {-2}},
      {kora::gen_ConstArr_f32(0.5f, 3), DType::Float32, {1, 1, 1, 3}, {0.5f, 0.5f, 0.5f}},
      {kora::gen_ConstArr_f32_func(float_value_fn::from_plain(&three_halves), int_value_fn::from_plain(&two)),
       DType::Float32, {1, 1, 1, 2}, {1.5f, 1.5f}},
      {kora::gen_ConstArr_i32(7, 2), DType::Int32, {1, 1, 1, 2}, {7, 7}},
      {kora::gen_ConstArr_i32_func(int_value_fn::from_plain(&minus_two), int_value_fn::from_plain(&three)),
       DType::Int32, {1, 1, 1, 3}, {-2, -2, -2}},
      {kora::gen_ConstMat_i32__func(std::vector<int>{2, 1, 2, 3, 4}), DType::Int32, {1, 1, 2, 2}, {1, 2, 3, 4}},
      {kora::gen_ConstMat_i32__func(std::vector<int>{1, 5, 6}), DType::Int32, {1, 1, 1, 2}, {5, 6}},
      {kora::gen_ConstMat_i32__func(std::vector<int>{0, 5, 6}), DType::Int32, {1, 1, 1, 2}, {5, 6}},
      {kora::gen_ConstMat_i32__func(std::vector<int>{-3, 8}), DType::Int32, {1, 1, 1, 1}, {8}},
      // 5 values in 2 rows: 2 columns, the fifth value is not part of the matrix.
      {kora::gen_ConstMat_i32__func(std::vector<int>{2, 1, 2, 3, 4, 5}), DType::Int32, {1, 1, 2, 2}, {1, 2, 3, 4}},
      {kora::gen_ConstMat_i32__func(std::vector<int_value_fn>{int_value_fn::from_plain(&two),
                                                              int_value_fn::from_plain(&one),
                                                              int_value_fn::from_plain(&two),
                                                              int_value_fn::from_plain(&three),
                                                              int_value_fn::from_plain(&four)}),
       DType::Int32, {1, 1, 2, 2}, {1, 2, 3, 4}},
  };
  int k = 0;
  for (Case const& c : cases) {
    // The running index names the failing case in the test output, since all cases share the same
    // checks.
    SCOPED_TRACE(k++);
    // Making the builder creates no node. The constant appears only when the returned function is
    // called, as happens when a rule fires.
    const OpRef r = c.fn(ctx, *model);
    OpDef const& d = at(r);
    EXPECT_EQ(d.name, tag("$Const"));
    EXPECT_EQ(d.output_def.dtype, c.t);
    EXPECT_EQ(dims_of(d.output_def), c.dims);
    // A scalar has no dims to index, so it is treated as one column and its value is read at (0,
    // 0).
    const unsigned cols = c.dims.empty() ? 1 : c.dims[3];
    for (size_t e = 0; e < c.values.size(); ++e) {
      // With 2 columns, element 3 is at row 1, column 1.
      const int i = int(e / cols), j = int(e % cols);
      EXPECT_EQ(read_f(r, i, j), std::make_pair(c.values[e], true)) << e;
      if (c.t == DType::Int32) {
        EXPECT_EQ(read_i(r, i, j), std::make_pair(int(c.values[e]), true));
      }
    }
  }
}

TEST_F(ConstShape, ConstantBuilderClosuresLiveInTheLambdaCrate) {
  kora::Crate& crate = kora::get_lambda_crate();
  // The crate is shared by the whole process and other builders have already added records, so
  // only the growth can be checked.
  const uint32_t before = crate.record_count();
  (void)kora::gen_ConstArr_i32(1, 2);
  EXPECT_EQ(crate.record_count(), before + 1);
  (void)kora::gen_ConstMat_i32__func(std::vector<int>{1, 2});
  EXPECT_EQ(crate.record_count(), before + 2);
  // The matrix closure owns a vector: the crate runs its destructor.
  auto* chunk = const_cast<kora::Crate::chunkhdr*>(crate.newest_chunk());
  // The newest record is the last entry of the newest chunk, so nothing else may add to the crate
  // between making the matrix builder and this check. A value above kErasing stands for a real
  // destructor.
  EXPECT_GT(chunk->entry(chunk->records - 1)->dtor, kora::Crate::kErasing);
}

TEST_F(ConstShape, MalformedConstantBuildersAreRefused) {
  using kora::int_value_fn;
  EXPECT_THROW(kora::gen_ConstMat_i32__func(std::vector<int>{}), std::invalid_argument);
  EXPECT_THROW(kora::gen_ConstMat_i32__func(std::vector<int_value_fn>{}), std::invalid_argument);
  // One empty function in the list is enough to refuse the builder, even though the row count
  // before it is valid. The failure comes when the builder is made, not later when the rule fires.
  EXPECT_THROW(kora::gen_ConstMat_i32__func(std::vector<int_value_fn>{int_value_fn::from_plain(&two), int_value_fn()}),
               std::invalid_argument);
  EXPECT_THROW(kora::gen_ConstScalar_f32_func(kora::float_value_fn()), std::invalid_argument);
  EXPECT_THROW(kora::gen_ConstScalar_i32_func(int_value_fn()), std::invalid_argument);
  EXPECT_THROW(kora::gen_ConstArr_i32_func(int_value_fn::from_plain(&two), int_value_fn()), std::invalid_argument);
  // 0x40000000 elements of 4 bytes are 2^32 bytes, which is 0 in 32 bits.
  EXPECT_THROW(kora::gen_ConstArr_f32(1.0f, 0x40000000u), std::invalid_argument);  // 4n bytes would wrap
  EXPECT_THROW(kora::gen_ConstArr_i32(1, 0x40000000u), std::invalid_argument);
  // A count function that gives a negative count fails when the rule fires.
  const replacement_fn neg = kora::gen_ConstArr_i32_func(int_value_fn::from_plain(&two), int_value_fn::from_plain(&minus_two));
  EXPECT_THROW(neg(ctx, *model), std::invalid_argument);
}

// Mul(x, y) -> Mul(x, 0.5) through a registered rule.
kora::entire_defopt rule_half() {
  // The order here is the input order of the new Mul. y is matched but not passed on, so the
  // constant takes its place.
  replacement_fn in[] = {kora::repl::Operand(tag("x")), kora::gen_ConstScalar_f32(0.5f)};
  return {P("Mul", {"x", "y"}), {}, kora::repl::Op_inner("Mul", "t", 2, in)};
}

TEST_F(ConstShape, AConstantBuilderInsideARule) {
  OpDef* y = node("Y", kHi | 4, {}, model->output_def);
  OpDef* mul = node("Mul", kHi | 5, {OpRef(model->id), OpRef(y->id)}, model->output_def);
  // Out exists so that the result can be found: the replacement gets an id the test does not know,
  // and Out's input leads to it.
  node("Out", kHi | 6, {OpRef(mul->id)}, model->output_def);
  kora::GraphOptInfo rule(1, 0, &rule_half);
  // The matcher has to be built from the rule's pattern before attempt can use the rule.
  rule.build_matchop();
  ASSERT_TRUE(ctx.attempt(rule, *mul));
  OpDef const& made = *defs.find(defs.find(kHi | 6)->inputs[0].id);
  EXPECT_EQ(made.name, tag("t::Mul"));
  ASSERT_EQ(made.inputs.size(), 2u);
  EXPECT_EQ(made.inputs[0].id, model->id);
  EXPECT_EQ(read_f(made.inputs[1], 0, 0), std::make_pair(0.5f, true));
}

// ---- shape functions ----

TEST_F(ConstShape, SamePadsSpaceToDepthAndBlockShapes) {
  // Height and width differ, and so do their strides, so mixing up the two axes would change the
  // results.
  const OpRef in = OpRef(node("X", kHi | 10, {}, odef(DType::QUInt8, {1, 224, 7, 3}))->id);
  const OpRef filter = shape({3, 3, 3, 16});
  // A pooling window keeps its height and width in dims 1 and 2, in the same places as the stride.
  const OpRef window = shape({1, 3, 3, 1});
  const OpRef stride = shape({1, 2, 1, 1});
  // H: ceil(224/2) = 112, total pad max(3 - 224 + 111*2, 0) = 1; W: 3 - 7 + 6 = 2.
  EXPECT_EQ(dims_of(kora::conv_same_padded_size(ctx, in, filter, stride)), (U{1, 225, 9, 3}));
  // The pad in front is half the total, rounded down: 1 / 2 = 0 for H and 2 / 2 = 1 for W. An odd
  // total leaves the extra row at the end.
  EXPECT_EQ(dims_of(kora::conv_same_before(ctx, in, filter, stride)), (U{0, 0, 1, 0}));
  EXPECT_EQ(dims_of(kora::pool_same_padded_size(ctx, in, window, stride)), (U{1, 225, 9, 3}));
  EXPECT_EQ(dims_of(kora::pool_same_before(ctx, in, window, stride)), (U{0, 0, 1, 0}));
  // A filter smaller than the stride needs no pad (the total is clamped at 0).
  const OpRef big_stride = shape({1, 4, 4, 1});
  // For H, ceil(224/4) = 56 and 1 - 224 + 55 * 4 = -3, which becomes 0, so the height stays 224.
  EXPECT_EQ(dims_of(kora::conv_same_padded_size(ctx, in, shape({1, 1, 3, 8}), big_stride)), (U{1, 224, 7, 3}));
  // Space-to-depth: ceil(224/2) + 1 - ceil(3/2) = 111; ceil(7/1) + 1 - 3 = 5.
  EXPECT_EQ(dims_of(kora::conv_s2d_shape(ctx, in, filter, stride)), (U{1, 111, 5, 16}));

  const OpRef x8 = OpRef(node("X8", kHi | 11, {}, odef(DType::QUInt8, {1, 8, 8, 64}))->id);
  const OpRef block = table({2, 2}, 1);
  // Height and width grow by the block, 8 * 2 = 16, and the depth shrinks by its area, 64 / (2 *
  // 2) = 16.
  EXPECT_EQ(dims_of(kora::shape_after_depthToSpace(ctx, x8, block)), (U{1, 16, 16, 16}));
  const OpRef x6 = OpRef(node("X6", kHi | 12, {}, odef(DType::QUInt8, {1, 8, 6, 3}))->id);
  const OpRef block23 = floats({2.0f, 3.0f});
  // The batch grows by the block area, 1 * 2 * 3 = 6, while H becomes 8 / 2 = 4 and W becomes 6 /
  // 3 = 2. Block sizes may come from a float constant.
  EXPECT_EQ(dims_of(kora::shape_after_spaceToBatch(ctx, x6, block23)), (U{6, 4, 2, 3}));
  // Padded first: H 8 + 1.5 + 0.5 = 10, W 6 + 3 = 9 (sums taken in float).
  EXPECT_EQ(dims_of(kora::shape_after_spaceToBatch_w_pad(ctx, x6, block23, float_table({1.5f, 0.5f, 1, 2}, 2))),
            (U{6, 5, 3, 3}));
  // Output dim i is the input dim named by entry i, so {0, 3, 1, 2} moves the depth, 3, to the
  // second place.
  EXPECT_EQ(dims_of(kora::shape_after_transpose(ctx, x6, table({0, 3, 1, 2}, 1))), (U{1, 3, 8, 6}));
  EXPECT_EQ(dims_of(kora::reshape_hw_to_4d(ctx, table({5, -1}, 1))), (U{1, 5, 0, 1}));  // negative as 0
  // Fractions are cut off, not rounded: 2.9 gives 2.
  EXPECT_EQ(dims_of(kora::reshape_bhw_to_4d(ctx, floats({2.9f, 3, 4}))), (U{2, 3, 4, 1}));
  EXPECT_EQ(dims_of(kora::gen_null_shape(ctx, x6)), (U{0, 0, 0, 0}));
  // The dims are added pairwise, 1+1, 2+8 and 3+6. The result has the rank of the first operand,
  // so the fourth dim of x6 plays no part.
  EXPECT_EQ(dims_of(kora::split_merge_start(ctx, shape({1, 2, 3}), x6)), (U{2, 10, 9}));
  // Only the chosen axis is summed, 6 + 8 = 14; the other dims come from the first operand and
  // need not agree with the second.
  EXPECT_EQ(dims_of(kora::shape_add_on_axis(ctx, x6, x8, 2)), (U{1, 8, 14, 3}));
}

TEST_F(ConstShape, PadTables) {
  const OpRef x = OpRef(node("X", kHi | 20, {}, odef(DType::QUInt8, {1, 5, 6, 3}))->id);
  // One row per dim, each holding the pad before and the pad after. H gets 1 and 2, so 5 + 1 + 2 =
  // 8, and W gets 3 and 4, so 6 + 3 + 4 = 13.
  const OpRef pads = table({0, 0, 1, 2, 3, 4, 0, 0}, 4);
  EXPECT_EQ(dims_of(kora::before_pad_shape(ctx, x, pads)), (U{0, 1, 3, 0}));
  EXPECT_EQ(dims_of(kora::shape_after_pad(ctx, x, pads)), (U{1, 8, 13, 3}));
  // The sum is taken in float and cut at the end: 5 + 0.5 + 0.75 = 6.25 gives 6, where cutting
  // each pad first would give 5. The table has three rows, so the depth has no pad and stays 3.
  EXPECT_EQ(dims_of(kora::shape_after_pad(ctx, x, float_table({0, 0, 0.5f, 0.75f, 1, 1}, 3))), (U{1, 6, 8, 3}));

  // Zero-extending pads: rows H, W; with a rank-5 tensor in front a leading row first.
  const OpRef zep = OpRef(node("Zep", kHi | 21, {x}, odef(DType::QUInt8, {2, 5, 6, 3}))->id);
  const OpRef x5 = OpRef(node("X5", kHi | 22, {}, odef(DType::QUInt8, {1, 2, 5, 6, 3}))->id);
  // The rank that decides the row layout is that of the producer's input, x5, not of this node,
  // which has rank 4 just like Zep above.
  const OpRef zep5 = OpRef(node("Zep", kHi | 23, {x5}, odef(DType::QUInt8, {2, 5, 6, 3}))->id);
  const OpRef hw = table({1, 2, 3, 4}, 2);
  const OpRef lhw = table({1, 1, 2, 2, 3, 3}, 3);
  const OpRef window = shape({2, 3, 4, 1});
  const OpRef on = table({1}, 1), off = table({0}, 1);
  EXPECT_EQ(dims_of(kora::pad_total_for_zep(ctx, zep, hw)), (U{2, 8, 13, 3}));
  EXPECT_EQ(dims_of(kora::pad_total_for_zep(ctx, x, hw)), (U{1, 8, 13, 3}));  // no producer inputs
  // The leading row pads the batch dim: 2 + 1 + 1 = 4, then 5 + 2 + 2 = 9 and 6 + 3 + 3 = 12.
  EXPECT_EQ(dims_of(kora::pad_total_for_zep(ctx, zep5, lhw)), (U{4, 9, 12, 3}));
  EXPECT_EQ(dims_of(kora::pad_total_for_zep_round(ctx, zep, window, hw, off)), (U{2, 8, 13, 3}));
  // With the flag on, each padded dim also grows by its window size less one: H 8 + (3 - 1) = 10
  // and W 13 + (4 - 1) = 16. The batch grows that way only when a leading row pads it, as on the
  // next line: 4 + (2 - 1) = 5.
  EXPECT_EQ(dims_of(kora::pad_total_for_zep_round(ctx, zep, window, hw, on)), (U{2, 10, 16, 3}));
  EXPECT_EQ(dims_of(kora::pad_total_for_zep_round(ctx, zep5, window, lhw, on)), (U{5, 11, 15, 3}));
  EXPECT_EQ(dims_of(kora::pad_before_for_zep(ctx, zep, hw)), (U{0, 1, 3, 0}));
  EXPECT_EQ(dims_of(kora::pad_before_for_zep(ctx, zep5, lhw)), (U{1, 2, 3, 0}));

  const OpRef ex = kora::explicit_pad_for_zep(ctx, zep, float_table({1, 2, 3, -4}, 2));
  EXPECT_EQ(at(ex).output_def.dtype, DType::Int32);
  EXPECT_EQ(dims_of(at(ex).output_def), (U{1, 1, 1, 8}));
  // The H and W pairs land in the middle, with zero pairs for batch and depth around them. A
  // negative pad is kept as it is, not raised to 0.
  EXPECT_EQ(ints(ex), (std::vector<int>{0, 0, 1, 2, 3, -4, 0, 0}));
}

TEST_F(ConstShape, SplitStartsAndSizes) {
  const OpRef x = OpRef(node("X", kHi | 30, {}, odef(DType::QUInt8, {1, 16, 12, 3}))->id);
  const OpRef stride = shape({1, 2, 3, 1});
  kora::Split_Context sc;
  // The slice starts at 4 and is 2 long on axis 1. Starts are zero on the other axes, and sizes
  // there are copied from x.
  sc.start = 4, sc.size = 2, sc.axis = 1;
  EXPECT_EQ(dims_of(kora::simple_split_start(ctx, sc, x)), (U{0, 4, 0, 0}));
  EXPECT_EQ(dims_of(kora::simple_split_size(ctx, sc, x)), (U{1, 2, 12, 3}));
  // The dim passed as the last argument decides here, and sc.axis, still 1, is ignored.
  EXPECT_EQ(dims_of(kora::simpledim_split_start(ctx, sc, x, 3)), (U{0, 0, 0, 4}));
  EXPECT_EQ(dims_of(kora::simpledim_split_size(ctx, sc, x, 2)), (U{1, 16, 2, 3}));
  // The start counts output rows, so it is scaled by the stride of the axis to give an input row:
  // 4 * 2 = 8.
  EXPECT_EQ(dims_of(kora::conv_valid_split_start(ctx, sc, x, stride)), (U{0, 8, 0, 0}));
  // (3 - 1) * 2 + (2 - 1) * 2 + 1 = 7 input rows for 2 output rows.
  EXPECT_EQ(dims_of(kora::conv_valid_split_size(ctx, sc, x, stride, 3, 2)), (U{1, 7, 12, 3}));
  sc.axis = 2;
  EXPECT_EQ(dims_of(kora::conv_valid_split_start(ctx, sc, x, stride)), (U{0, 0, 12, 0}));
  // A filter of size 1 still has to span the stride between two outputs: (1 - 1) * 1 + (2 - 1) * 3
  // + 1 = 4 columns.
  EXPECT_EQ(dims_of(kora::conv_valid_split_size(ctx, sc, x, stride, 1, 1)), (U{1, 16, 4, 3}));
}

// The exception type tells the cause: invalid_argument for a zero stride or block that would be a
// divisor, out_of_range for a position outside the dims, and runtime_error for an operand that
// cannot be read.
TEST_F(ConstShape, ShapeFunctionsRefuseWhatTheyCannotCompute) {
  const OpRef x = OpRef(node("X", kHi | 40, {}, odef(DType::QUInt8, {1, 8, 8, 4}))->id);
  const OpRef filter = shape({3, 3, 4, 4});
  EXPECT_THROW(kora::conv_same_padded_size(ctx, x, filter, shape({1, 0, 1, 1})), std::invalid_argument);
  EXPECT_THROW(kora::conv_s2d_shape(ctx, x, filter, shape({1, 1, 0, 1})), std::invalid_argument);
  EXPECT_THROW(kora::shape_after_spaceToBatch(ctx, x, table({0, 2}, 1)), std::invalid_argument);
  EXPECT_THROW(kora::shape_after_depthToSpace(ctx, x, table({2, 0}, 1)), std::invalid_argument);
  // Dims are numbered 0 to 7, so 8 is the first position that does not exist, both here and as an
  // axis below.
  EXPECT_THROW(kora::shape_after_transpose(ctx, x, table({0, 1, 2, 8}, 1)), std::out_of_range);
  EXPECT_THROW(kora::shape_add_on_axis(ctx, x, x, 8), std::out_of_range);
  // Eighteen values in 9 rows make one row more than there are dims to pad.
  EXPECT_THROW(kora::before_pad_shape(ctx, x, table(std::vector<int>(18, 1), 9)), std::out_of_range);
  // Operands that hold no constant, or too few elements.
  EXPECT_THROW(kora::reshape_hw_to_4d(ctx, x), std::runtime_error);
  EXPECT_THROW(kora::reshape_bhw_to_4d(ctx, table({1, 2}, 1)), std::runtime_error);
  // One row covers only H; the missing W row must raise an error and not count as no pad.
  EXPECT_THROW(kora::pad_total_for_zep(ctx, x, table({1, 2}, 1)), std::runtime_error);
  EXPECT_THROW(kora::explicit_pad_for_zep(ctx, x, filter), std::runtime_error);
  EXPECT_THROW(kora::gen_null_shape(ctx, OpRef(kHi | 999)), std::runtime_error);  // not in the graph
  kora::Split_Context sc;
  sc.axis = -1;
  EXPECT_THROW(kora::simple_split_size(ctx, sc, x), std::out_of_range);
  EXPECT_THROW(kora::conv_valid_split_size(ctx, sc, x, filter, 1, 1), std::out_of_range);
}

}  // namespace
