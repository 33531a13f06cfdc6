// Replacement builders applied through rules on synthetic graphs.
#include <gtest/gtest.h>

#include <stdexcept>

#include "rewrite/replacement.h"
#include "rewrite/split_history.h"
#include "rewrite_test_util.h"

namespace {

using namespace rw_test;
using namespace kora::repl;
using kora::entire_defopt;
using kora::GraphOptInfo;
using kora::replacement_fn;

// Node ids here have 1 in the upper half and a running number in the lower half; the tests compare
// the lower half by casting to uint32_t.
constexpr unsigned long long kHi = 1ull << 32;

bool is_float(constraint_lib::Constraint const& c) {
  // The cast is needed because get_outdef is called on a non-const object while the predicate
  // receives a const one.
  return const_cast<constraint_lib::Constraint&>(c).get_outdef(tag("x")).dtype == DType::Float32;
}

// Relu(Neg(x)) -> Relu_v(Cast(x) as u8), or x itself when x is not float.
entire_defopt rule_variant() {
  // The tree is built from the inside out: Cast over x, then Relu_v over the Cast. The u8 type
  // with offset 7 and step 0.5 is attached to the Cast alone, so Relu_v ends up with the Float32
  // output of the matched Relu.
  replacement_fn cast_in[] = {Operand(tag("x"))};
  replacement_fn cast = WITH_OUTPUT_TYPE(DType::QUInt8, 7, 0.5f, Op_inner("Cast", "t", 1, cast_in));
  replacement_fn v_in[] = {cast};
  replacement_fn made = Op_inner("Relu_v", "t", 1, v_in);
  return {P("Relu", {P("Neg", {"x"})}), {},
          SELECT_func(kora::bool_value_fn::from_plain(&is_float), made, ReplFunc_or_Operand("x"))};
}

entire_defopt rule_multi() {
  // The count 3 shows up later in zero_offset of the made node, whose type is Multi.
  replacement_fn in[] = {Operand(tag("x"))};
  return {P("Relu", {"x"}), {}, WITH_MULTI_OUT(3, Op_inner("Split3", "t", 1, in))};
}

entire_defopt rule_like() {
  // A name that starts with "$" is used as it stands, without the "t::" prefix that the package
  // argument gives to the others.
  replacement_fn in[] = {Operand(tag("x")), gen_ShapeOf("y")};
  return {P("Add", {"x", "y"}), {}, WITH_output_like("y", Op_inner("$Sum", "t", 2, in), 3)};
}

class Builders : public ::testing::Test, public GraphFixture {
 protected:
  // The process state is reset once for the suite, while the graph in the base class is new for
  // each test.
  static void SetUpTestSuite() { reset_process(); }
  OutputDef f = odef(DType::Float32, {1, 4});
  OutputDef q = odef(DType::QUInt8, {2, 2}, 3, 0.25f);
};

TEST_F(Builders, OperandsChoicesVariantNamesAndOutputTypes) {
  node("In", kHi | 1, {}, f);
  node("Neg", kHi | 2, {kHi | 1}, f);
  OpDef* r = node("Relu", kHi | 0x33, {kHi | 2}, f);
  auto& words = defs.split_history_words();
  // The matched node gets a real split key before the rule runs, so the test can see that the
  // replacement carries the same key on.
  const uint32_t key = kora::split_history_append(words, 1, r->id, 0, 2, 2, 0);
  r->split_history = key;
  // The rewrite redirects the input of this consumer, so following its first input is how the test
  // finds the node that took the place of r.
  node("Out", kHi | 4, {kHi | 0x33}, f);
  GraphOptInfo rule(1, 0, &rule_variant);
  // The pattern must be compiled before the attempt, since an uncompiled rule does not apply.
  rule.build_matchop();
  kora::GraphOptContext ctx(g);
  ASSERT_TRUE(ctx.attempt(rule, *r));
  OpDef const* made = defs.find(defs.find(kHi | 4)->inputs[0].id);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->name, tag("t::Relu_v"));
  EXPECT_EQ(uint32_t(made->id), 0x33u);        // the old node is the template
  EXPECT_EQ(made->split_history, key);
  EXPECT_EQ(made->output_def.dtype, DType::Float32);
  OpDef const* cast = defs.find(made->inputs[0].id);
  EXPECT_EQ(cast->name, tag("t::Cast"));
  EXPECT_EQ(cast->output_def.dtype, DType::QUInt8);
  EXPECT_EQ(cast->output_def.zero_offset, 7);
  EXPECT_EQ(cast->output_def.stepsize, 0.5f);
  // The Cast reads In directly: the Neg matched between them has dropped out.
  EXPECT_EQ(cast->inputs[0].id, kHi | 1);

  // x not float: the choice takes x itself.
  node("In", kHi | 10, {}, q);
  node("Neg", kHi | 11, {kHi | 10}, q);
  OpDef* r2 = node("Relu", kHi | 12, {kHi | 11}, q);
  node("Out", kHi | 13, {kHi | 12}, q);
  ASSERT_TRUE(ctx.attempt(rule, *r2));
  // When the choice falls on x, the consumer is linked straight to In and no node is made in place
  // of the Relu.
  EXPECT_EQ(defs.find(kHi | 13)->inputs[0].id, kHi | 10);
}

TEST_F(Builders, MultiOutputAndOutputLike) {
  node("In", kHi | 1, {}, f);
  OpDef* r = node("Relu", kHi | 2, {kHi | 1}, f);
  node("Out", kHi | 3, {kHi | 2}, f);
  GraphOptInfo m(1, 0, &rule_multi);
  m.build_matchop();
  kora::GraphOptContext ctx(g);
  ASSERT_TRUE(ctx.attempt(m, *r));
  OpDef const* s = defs.find(defs.find(kHi | 3)->inputs[0].id);
  EXPECT_EQ(s->output_def.dtype, DType::Multi);
  EXPECT_EQ(s->output_def.zero_offset, 3);

  node("In", kHi | 10, {}, q);
  // The two inputs differ in type and shape, x being Float32 {1, 4} and y QUInt8 {2, 2}, so the
  // checks below can tell whose output the new node took.
  OpDef* add = node("Add", kHi | 11, {kHi | 1, kHi | 10}, f);
  node("Out", kHi | 12, {kHi | 11}, f);
  GraphOptInfo l(1, 0, &rule_like);
  l.build_matchop();
  ASSERT_TRUE(ctx.attempt(l, *add));
  OpDef const* sum = defs.find(defs.find(kHi | 12)->inputs[0].id);
  EXPECT_EQ(sum->name, tag("$Sum"));
  EXPECT_EQ(sum->output_def.dtype, DType::QUInt8);  // mode 3: y's whole output
  EXPECT_EQ(sum->output_def.rank, 2u);
  EXPECT_EQ(sum->output_def.stepsize, 0.25f);
  OpDef const* shape = defs.find(sum->inputs[1].id);
  EXPECT_EQ(shape->name, tag("$Shape"));
  EXPECT_EQ(shape->output_def.dims[0], 2u);
}

TEST(BuildersDefinition, MalformedBuildersThrowAtDefinition) {
  EXPECT_THROW(Op_inner(nullptr, "t", 0, nullptr), std::invalid_argument);
  // A default-constructed replacement is an empty function; it is refused as an input when the
  // builder is made, not when the rule is applied.
  replacement_fn none[] = {replacement_fn()};
  EXPECT_THROW(Op_inner("A", "t", 1, none), std::invalid_argument);
  ReplFunc_or_Operand a("a"), b("b");
  // With a plain bool SELECT hands back the chosen alternative itself, so the targets can be
  // compared without a graph.
  EXPECT_EQ(SELECT(true, a, b).target(), a.target());  // decided now
}

}  // namespace
