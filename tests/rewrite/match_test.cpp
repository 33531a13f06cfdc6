// Compiling match patterns and running them on synthetic graphs.
#include <gtest/gtest.h>

#include <stdexcept>

#include "rewrite_test_util.h"

namespace {

using namespace rw_test;
using kora::MatchOpBase;
using kora::MatchOpGeneral;
using kora::MatchOpSimple;

constexpr unsigned long long kHi = 1ull << 32;

// The tree is taken by reference because building changes it: the root is left tagged "*". A
// pattern can therefore be compiled only once.
std::unique_ptr<MatchOpBase> compile(std::unique_ptr<MatchAstNode>& root) { return MatchBuilder::build_matcher(root); }

TEST(MatchCompile, SimpleAndGeneralForms) {
  {  // no inputs: simple, one slot; variadic raises the maximum
    auto r = P("A", {});
    auto m = compile(r);
    ASSERT_NE(dynamic_cast<MatchOpSimple*>(m.get()), nullptr);
    EXPECT_EQ(m->min_inputs, 0);
    EXPECT_EQ(m->max_inputs, 0);
    EXPECT_EQ(m->slot_count, 1);
    EXPECT_EQ(m->op_record_count(), 1);
    EXPECT_EQ(m->root_tag, tag("t::A"));
    // The root can be looked up under the reserved tag "*" and has slot 0.
    EXPECT_EQ(m->lookup_opertag(tag("*")), 0);
    auto v = P("A", {}, true);
    EXPECT_EQ(compile(v)->max_inputs, 60000);
  }
  {  // two parameters of one name: general, no op records
    // Both parameters have a record, but they share one slot, which together with the root makes
    // 2. same_as is 0 at the first use of a name; the second use has 1, the slot of x.
    auto r = P("A", {"x", "x"});
    auto m = compile(r);
    auto* g = dynamic_cast<MatchOpGeneral*>(m.get());
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->op_record_count(), 0);
    ASSERT_EQ(g->parm_records.size(), 2u);
    EXPECT_EQ(g->parm_records[0].op_slot, 0);
    EXPECT_EQ(g->parm_records[0].position, 0);
    EXPECT_EQ(g->parm_records[0].same_as, 0);
    EXPECT_EQ(g->parm_records[1].op_slot, 0);
    EXPECT_EQ(g->parm_records[1].position, 1);
    EXPECT_EQ(g->parm_records[1].same_as, 1);
    EXPECT_EQ(g->slot_count, 2);
  }
  {  // a nested pattern: ops in preorder, then parameters
    // The slots are A 0, B 1, C 2, p 3 and q 4. The second "B" refers back to the LET-bound op and
    // takes no slot, so the count stays at 5.
    auto r = P("A", {Let("B", P("B", {P("C", {"p"}), "q"})), "B"});
    auto m = compile(r);
    auto* g = dynamic_cast<MatchOpGeneral*>(m.get());
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->op_record_count(), 2);
    EXPECT_EQ(g->lookup_opertag(tag("B")), 1);
    EXPECT_EQ(g->lookup_opertag(tag("p")), 3);
    EXPECT_EQ(g->lookup_opertag(tag("q")), 4);
    EXPECT_EQ(g->lookup_opertag(tag("nothing")), -1);
    // Record 1 belongs to C, whose parent B is in slot 1. The root has no record of its own here.
    EXPECT_EQ(g->op_records[1].parent_slot, 1);
    EXPECT_EQ(g->slot_count, 5);
  }
}

TEST(MatchCompile, MalformedPatternsThrow) {
  // "*" is reserved for the root, so an input by that name would refer to the op that contains it.
  // The inner handler checks the message and rethrows, so that the outer check still sees the
  // exception type.
  auto star = P("A", {"*"});
  EXPECT_THROW(
      {
        try {
          compile(star);
        } catch (std::runtime_error const& e) {
          EXPECT_STREQ(e.what(), "ref is root op?");
          throw;
        }
      },
      std::runtime_error);
  auto twice = P("A", {"x"});
  (void)compile(twice);
  EXPECT_THROW(compile(twice), std::runtime_error);  // the root already carries "*"
  // A tag may be bound to one node only, even when the ops differ.
  auto dup = P("A", {Let("L", P("B", {})), Let("L", P("C", {}))});
  EXPECT_THROW(compile(dup), std::runtime_error);
  auto let_root = Let("R", P("A", {}));
  EXPECT_THROW(compile(let_root), std::runtime_error);
  EXPECT_THROW(MatchAstNode(nullptr, "t", MatchAstNode::fixed, 0, nullptr), std::invalid_argument);
  std::unique_ptr<MatchAstNode> none;
  EXPECT_THROW(compile(none), std::runtime_error);
}

TEST(MatchCompile, SlotLimit) {
  // The root takes one slot, so 79 parameters fill the limit of 80 exactly and the 80th parameter
  // goes over it.
  for (int parms : {79, 80}) {
    std::vector<std::string> names;
    for (int i = 0; i < parms; ++i) {
      names.push_back("p");
      names.back() += std::to_string(i);
    }
    std::vector<In> ins;
    // The pointers are taken only after names is complete, because a growing vector can move its
    // strings and leave earlier pointers dangling.
    for (auto const& n : names) ins.emplace_back(n.c_str());
    auto r = P("A", std::move(ins));
    if (parms == 79) {
      EXPECT_EQ(compile(r)->slot_count, 80);
    } else {
      EXPECT_THROW(compile(r), std::length_error);
    }
  }
}

TEST(MatchCompile, LetRefusalsLeaveTheNodeUnchanged) {
  auto n = P("A", {"x"});
  // A refused LET does not throw; the only sign is that let_tag keeps its old value.
  MatchBuilder::implement_LET(tag(""), n);
  EXPECT_TRUE(n->let_tag.empty());
  MatchBuilder::implement_LET(tag("x"), n);  // the node holds "x"
  EXPECT_TRUE(n->let_tag.empty());
  MatchBuilder::implement_LET(tag("L"), n);
  // The first binding wins, and a second tag does not replace it.
  MatchBuilder::implement_LET(tag("M"), n);
  EXPECT_EQ(n->let_tag, tag("L"));
}

class MatchRun : public ::testing::Test, public GraphFixture {
 protected:
  static void SetUpTestSuite() { reset_process(); }
  // Output definition shared by the nodes, since these tests are about names and inputs, not
  // shapes.
  OutputDef f = odef(DType::Float32, {1, 2});
};

TEST_F(MatchRun, GeneralMatchBindsAndRefuses) {
  node("In", kHi | 1, {}, f);
  node("In", kHi | 2, {}, f);
  node("C", kHi | 3, {kHi | 1}, f);
  node("B", kHi | 4, {kHi | 3, kHi | 2}, f);
  // Both inputs are the same node, as the pattern demands by naming B again. a2 differs only in
  // its second input, so its refusal can come from nothing else.
  OpDef* a = node("A", kHi | 5, {kHi | 4, kHi | 4}, f);
  OpDef* a2 = node("A", kHi | 6, {kHi | 4, kHi | 2}, f);
  auto r = P("A", {Let("B", P("B", {P("C", {"p"}), "q"})), "B"});
  auto m = compile(r);
  kora::MatchOpState st(&g);
  ASSERT_TRUE(m->try_match(st, *a));
  // The refs follow the compiled slot order: the ops A, B, C, then the parameters p and q.
  EXPECT_EQ(st.refs[0].id, kHi | 5);
  EXPECT_EQ(st.refs[1].id, kHi | 4);
  EXPECT_EQ(st.refs[2].id, kHi | 3);
  EXPECT_EQ(st.refs[3].id, kHi | 1);
  EXPECT_EQ(st.refs[4].id, kHi | 2);
  // A parameter slot records which output was bound but has no op definition, because the pattern
  // does not look at what produced it.
  EXPECT_EQ(st.defs[3], nullptr);
  EXPECT_FALSE(st.single_op_input);  // the root also has a parameter
  EXPECT_FALSE(m->try_match(st, *a2));  // input 1 is not the LET-bound op
}

TEST_F(MatchRun, VariadicAndSingleOpInput) {
  node("In", kHi | 1, {}, f);
  node("V", kHi | 2, {kHi | 1, kHi | 1, kHi | 1}, f);
  node("V", kHi | 3, {kHi | 1}, f);
  OpDef* a = node("A", kHi | 4, {kHi | 2}, f);
  OpDef* b = node("A", kHi | 5, {kHi | 3}, f);
  OpDef* c = node("A", kHi | 6, {kHi | 1}, f);
  // The variadic V needs at least the two inputs it names and accepts more, so the node with three
  // inputs matches.
  auto r = P("A", {P("V", {"x", "y"}, true)});
  auto m = compile(r);
  kora::MatchOpState st(&g);
  ASSERT_TRUE(m->try_match(st, *a));
  // The flag is set because the root's only input is itself an op pattern.
  EXPECT_TRUE(st.single_op_input);
  EXPECT_FALSE(m->try_match(st, *b));  // one input below the minimum
  EXPECT_FALSE(m->try_match(st, *c));  // another op name
}

}  // namespace
