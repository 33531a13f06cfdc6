// Rule application, common-subexpression reuse, superseding and the
// constraint vocabulary on synthetic graphs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "rewrite_test_util.h"

namespace {

using namespace rw_test;
using kora::entire_defopt;
using kora::GraphOptInfo;

// Node ids here have 1 in the upper 32 bits and a small number below, so kHi | 4 prints as
// 0x100000004 in logs.
constexpr unsigned long long kHi = 1ull << 32;

// Tells a fresh replacement from a reused one: a reuse leaves the count unchanged. The Apply
// fixture zeroes it before each test.
int g_builder_calls = 0;

// Relu(Neg(x)) -> Abs-like "R"(x): a new node reading the bound parameter.
OpRef make_r(kora::Replacement& rp, OpDef const& n) {
  ++g_builder_calls;
  Graph& g = rp.graph();
  // x is the operand below Neg in the pattern, so the new node reads it directly and bypasses Neg.
  const OpRef x = rp.get_opref(tag("x"));
  // The new id is derived from the low 32 bits of the matched node's id; the cast drops the upper
  // half.
  const unsigned long long id = g.new_id(uint32_t(n.id));
  // The new node takes over the output definition of the node it replaces, so consumers see the
  // same type and shape.
  kora::graph_opdefs(g).make_op_node(kora::make_opname("R", "t"), id, &x, 1, &n.output_def);
  return OpRef(id);
}
// Returning the id of the matched node itself means that nothing is replaced, and the attempt then
// counts as not applied.
OpRef keep(kora::Replacement&, OpDef const& n) {
  ++g_builder_calls;
  return OpRef(n.id);
}
// Looks at the type of Neg's input and not of the Relu, which is what lets a float Relu be refused
// further down.
bool x_is_float(constraint_lib::Constraint const& c) {
  auto& cc = const_cast<constraint_lib::Constraint&>(c);
  return cc.get_outdef(tag("x")).dtype == DType::Float32;
}

entire_defopt relu_neg() {
  return {P("Relu", {P("Neg", {"x"})}), kora::constraint_fn::from_plain(&x_is_float),
          kora::replacement_fn::from_plain(&make_r)};
}
// The empty braces leave the rule without a constraint, so a matching name is enough to reach the
// builder.
entire_defopt relu_keep() { return {P("Relu", {"x"}), {}, kora::replacement_fn::from_plain(&keep)}; }

class Apply : public ::testing::Test, public GraphFixture {
 protected:
  static void SetUpTestSuite() { reset_process(); }
  void SetUp() override { g_builder_calls = 0; }
  OutputDef f = odef(DType::Float32, {1, 4});
  // Quantised with offset 3 and step 0.5; a node with this output as x fails the float constraint.
  OutputDef q = odef(DType::QUInt8, {1, 4}, 3, 0.5f);
};

TEST_F(Apply, SupersedeRemapAndCse) {
  node("In", kHi | 1, {}, f);
  node("Neg", kHi | 2, {kHi | 1}, f);
  OpDef* r1 = node("Relu", kHi | 3, {kHi | 2}, f);
  // Same op, input and output definition as r1, so both give the same reuse key under one rule.
  OpDef* r2 = node("Relu", kHi | 4, {kHi | 2}, f);
  node("Out", kHi | 5, {kHi | 3, kHi | 4}, f);
  GraphOptInfo rule(1, 0, &relu_neg);
  rule.build_matchop();
  std::FILE* trace = std::tmpfile();
  defs.set_rewrite_log(trace);
  kora::GraphOptContext ctx(g);
  ASSERT_TRUE(ctx.attempt(rule, *r1));
  EXPECT_EQ(g_builder_calls, 1);
  // Superseding marks the node and does not free it, so r1 can still be read.
  EXPECT_TRUE(r1->has_flag(kOpDefDeleted));
  OpDef const* out = defs.find(kHi | 5);
  const unsigned long long made = out->inputs[0].id;
  EXPECT_NE(made, kHi | 3);
  EXPECT_EQ(defs.find(made)->name, tag("t::R"));
  // The replacement hangs on "In", not on "Neg": the builder used the bound operand.
  EXPECT_EQ(defs.find(made)->inputs[0].id, kHi | 1);
  // The second Relu of the same Neg reuses the replacement.
  ASSERT_TRUE(ctx.attempt(rule, *r2));
  EXPECT_EQ(g_builder_calls, 1);
  EXPECT_EQ(out->inputs[1].id, made);
  // The reuse is one line naming the superseded node and the node reused.
  std::rewind(trace);
  char line[128] = {};
  std::vector<std::string> cse_lines;
  while (std::fgets(line, sizeof line, trace)) {
    if (std::string(line).starts_with("[\"cse\", ")) cse_lines.emplace_back(line);
  }
  char made_hex[24];
  std::snprintf(made_hex, sizeof made_hex, "%llx", made);
  // 0x100000004 is r2, the node superseded by the reuse. The first attempt built its node and so
  // adds no such line.
  EXPECT_EQ(cse_lines, std::vector<std::string>{"[\"cse\", \"0x100000004\", \"0x" + std::string(made_hex) + "\"],\n"});
  // The log is detached before the file is closed, since the attempt below would otherwise write
  // to a closed stream.
  defs.set_rewrite_log(nullptr);
  std::fclose(trace);
  // A stale entry is ignored: the builder runs again and the entry is renewed.
  OpDef* r3 = node("Relu", kHi | 6, {kHi | 2}, f);
  node("Out", kHi | 7, {kHi | 6}, f);
  // Marks the replacement dead by hand, which makes the remembered entry stale without removing
  // it.
  defs.find(made)->flags_part.flags |= kOpDefDeleted;
  // The lookup checks that the remembered node is still live; 0 means that there is nothing to
  // reuse.
  EXPECT_EQ(kora::get_cse(g, *r3, &rule, kHi | 2), 0u);
  ASSERT_TRUE(ctx.attempt(rule, *r3));
  EXPECT_EQ(g_builder_calls, 2);
  EXPECT_NE(kora::get_cse(g, *r3, &rule, kHi | 2), 0u);
}

TEST_F(Apply, FiltersConstraintAndKeptNode) {
  node("In", kHi | 1, {}, q);
  node("Neg", kHi | 2, {kHi | 1}, q);
  OpDef* r = node("Relu", kHi | 3, {kHi | 2}, f);
  OpDef* other = node("Neg", kHi | 4, {kHi | 1}, f);
  node("Out", kHi | 5, {kHi | 3}, f);
  GraphOptInfo rule(1, 0, &relu_neg);
  rule.build_matchop();
  kora::GraphOptContext ctx(g);
  EXPECT_FALSE(ctx.attempt(rule, *other));  // another op name
  EXPECT_FALSE(ctx.attempt(rule, *r));      // x is not float
  // Both refusals, by name and by constraint, must come before the builder, because a builder adds
  // nodes to the graph.
  EXPECT_EQ(g_builder_calls, 0);
  EXPECT_FALSE(r->has_flag(kOpDefDeleted));
  GraphOptInfo k(1, 0, &relu_keep);
  k.build_matchop();
  EXPECT_FALSE(ctx.attempt(k, *r));  // the builder kept the node
  EXPECT_EQ(g_builder_calls, 1);
  EXPECT_FALSE(r->has_flag(kOpDefDeleted));
  // A kept node is not remembered for reuse, since no replacement exists that another match could
  // share.
  EXPECT_EQ(kora::graph_rewrite_state(g).cse.size(), 0u);
}

TEST(CseKey, EqualityAndHash) {
  reset_process();
  GraphFixture fx;
  OutputDef a = odef(DType::QUInt8, {2, 3}, 1, 0.25f);
  OutputDef b = a;
  // The rank is 2, so dims[5] is leftover storage. It may influence neither equality nor the hash,
  // or equal nodes would miss each other.
  b.dims[5] = 99;  // beyond the rank
  OpDef* n1 = fx.node("X", kHi | 1, {}, a);
  OpDef* n2 = fx.node("X", kHi | 2, {}, b);
  OpDef* n3 = fx.node("Y", kHi | 3, {}, a);
  // An arbitrary address stands for the rule. The key may compare and hash it but must not
  // dereference it.
  GraphOptInfo const* rule = reinterpret_cast<GraphOptInfo const*>(0x1000);
  kora::CSE_Key k1(*n1, rule, 7), k2(*n2, rule, 7), k3(*n3, rule, 7);
  EXPECT_TRUE(k1 == k2);
  EXPECT_EQ(k1.hash(), k2.hash());
  EXPECT_FALSE(k1 == k3);
  // The op name takes part in equality but not in the hash, so X and Y collide on purpose and the
  // comparison tells them apart.
  EXPECT_EQ(k1.hash(), k3.hash());
  EXPECT_FALSE(k1 == kora::CSE_Key(*n1, rule, 8));
  kora::CSE_Key z1 = k1, z2 = k1;
  z1.odef.stepsize = 0.0f;
  z2.odef.stepsize = -0.0f;
  // 0.0f and -0.0f compare equal though their bits differ, so hashing the raw bits would break the
  // rule that equal keys hash alike.
  EXPECT_EQ(z1.hash(), z2.hash());
  EXPECT_TRUE(z1 == z2);
  kora::CSE_Key nan = k1;
  nan.odef.stepsize = std::numeric_limits<float>::quiet_NaN();
  // NaN differs from itself, so a key with such a step never equals another and cannot lead to a
  // reuse.
  EXPECT_FALSE(nan == nan);
}

// Every comparison of output shapes looks at the last dimension it uses:
// pairs that differ only there (rank 4, rank 8, and a rank above 8, whose
// eighth dimension is the last one kept) compare unequal, and the same pair
// with that dimension equal compares equal.
TEST(ShapeComparisons, TheLastDimensionCounts) {
  reset_process();
  GraphFixture fx;
  std::vector<unsigned> eight{2, 3, 4, 5, 6, 7, 8, 9};
  struct Pair {
    OutputDef x, y;
  };
  std::vector<Pair> pairs;
  for (unsigned rank : {4u, 8u, 10u}) {
    // At most eight dimensions are stored: rank 4 takes {2, 3, 4, 5}, while ranks 8 and 10 both
    // take the full list.
    std::vector<unsigned> d(eight.begin(), eight.begin() + (rank < 8 ? rank : 8));
    Pair p{odef(DType::QUInt8, d, 1, 0.25f), odef(DType::QUInt8, d, 1, 0.25f)};
    // The rank is set by hand because for rank 10 the list passed to odef has just eight entries.
    p.x.rank = p.y.rank = rank;
    // The index is 3 for rank 4 and 7 for ranks 8 and 10, so the last dimension goes from 5 to 6
    // or from 9 to 10.
    p.y.dims[(rank < 8 ? rank : 8) - 1] += 1;
    pairs.push_back(p);
  }
  kora::GraphOptContext ctx(fx.g);
  // Incremented before each use, so the first node gets 0x100000101 and no two nodes share an id.
  unsigned long long id = kHi | 0x100;
  for (Pair const& p : pairs) {
    const std::string what = "rank " + std::to_string(p.x.rank);
    OpDef* a = fx.node("X", ++id, {}, p.x);
    OpDef* b = fx.node("X", ++id, {}, p.y);
    OpDef* a2 = fx.node("X", ++id, {}, p.x);
    EXPECT_FALSE(oExp::op_compare_same_shape::eval(ctx, a, b)) << what;
    EXPECT_TRUE(oExp::op_compare_same_shape::eval(ctx, a, a2)) << what;
    EXPECT_FALSE(kora::compare_eq(p.x, p.y)) << what;
    EXPECT_TRUE(kora::compare_eq(p.x, a2->output_def)) << what;
    EXPECT_FALSE(OpDef::compare_eq(*a, *b)) << what;
    EXPECT_FALSE(a->exact_same_as(*b)) << what;
    EXPECT_TRUE(a->exact_same_as(*a2)) << what;
    // The larger last dimension orders after.
    EXPECT_TRUE(OpDef::compare_less(*a, *b)) << what;
    EXPECT_FALSE(OpDef::compare_less(*b, *a)) << what;
    EXPECT_FALSE(OpDef::compare_less(*a, *a2)) << what;
    GraphOptInfo const* rule = reinterpret_cast<GraphOptInfo const*>(0x1000);
    EXPECT_FALSE(kora::CSE_Key(*a, rule, 7) == kora::CSE_Key(*b, rule, 7)) << what;
    EXPECT_TRUE(kora::CSE_Key(*a, rule, 7) == kora::CSE_Key(*a2, rule, 7)) << what;
    // A shape node found under its id only when its dims are the ones asked for.
    const OpRef shape = fx.defs.gen_Shape(*a, int(p.x.rank < 8 ? p.x.rank : 8), p.x.dims);
    OutputDef const& so = fx.defs.find(shape.id)->output_def;
    // A copy, because so refers to the definition inside the graph and changing that would alter
    // the node being looked up.
    OutputDef other = so;
    other.dims[(so.rank < 8 ? so.rank : 8) - 1] += 1;
    EXPECT_TRUE(fx.defs.check_shape_already(shape.id, so).found) << what;
    EXPECT_FALSE(fx.defs.check_shape_already(shape.id, other).found) << what;
  }
}

TEST_F(Apply, SelectorStaysLiveButRedirects) {
  node("In", kHi | 1, {}, f);
  OpDef* sel = node("$Out", kHi | 2, {kHi | 1}, f);
  node("Out", kHi | 3, {kHi | 2}, f);
  node("In", kHi | 4, {}, f);
  ASSERT_TRUE(sel->has_flag(kOpDefOutSelector));
  kora::supersede_op(g, sel, kHi | 4);
  // A superseded selector gets kOpDefDeleted2 instead of the ordinary deleted flag, while its
  // consumers are still redirected.
  EXPECT_FALSE(sel->has_flag(kOpDefDeleted));
  EXPECT_TRUE(sel->has_flag(kOpDefDeleted2));
  EXPECT_EQ(defs.find(kHi | 3)->inputs[0].id, kHi | 4);
  EXPECT_TRUE(kora::graph_rewrite_state(g).selector_superseded);
}

TEST_F(Apply, OutputlessGroups) {
  const OutputDef none = no_output();
  node("In", kHi | 1, {}, f);
  OpDef* old = node("Sink", kHi | 2, {kHi | 1}, none);
  node("SinkA", kHi | 3, {kHi | 1}, none);
  node("SinkB", kHi | 4, {kHi | 1}, none);
  // The "$" node bundles two replacements without outputs under one id, which lets supersede_op
  // take both at once.
  OpDef* grp = node("$", kHi | 5, {kHi | 3, kHi | 4}, none);
  kora::supersede_op(g, old, kHi | 5);
  EXPECT_TRUE(old->has_flag(kOpDefDeleted));
  // The group is only a carrier. Once the hand-over is done it is deleted and its entry in the
  // consumers of its inputs is removed, while the members stay live.
  EXPECT_TRUE(grp->has_flag(kOpDefDeleted));
  EXPECT_TRUE(defs.opdefs().at(kHi | 3).consumers.empty());
  EXPECT_FALSE(defs.find(kHi | 3)->has_flag(kOpDefDeleted));

  // A replacement that names no node: the exception, the old node live.
  OpDef* old2 = node("Sink", kHi | 6, {kHi | 1}, none);
  EXPECT_THROW(kora::supersede_outputless_op(g, old2, kHi | 99), std::runtime_error);
  // The exception must come before the old node is marked, or a failed replacement would lose it.
  EXPECT_FALSE(old2->has_flag(kOpDefDeleted));

  // A group input that another live node also reads, and a group member
  // with an output: both reported, and the hand-over goes on.
  node("SinkC", kHi | 7, {kHi | 1}, none);
  // Id 10 is 0xa, the node the second expected message names. It has an output, which a member of
  // such a group should not have.
  node("Mid", kHi | 10, {kHi | 1}, f);
  node("$", kHi | 8, {kHi | 7, kHi | 10}, none);
  // This second group also reads node 7, which makes that input of group 8 a shared one and
  // triggers the first message.
  node("$", kHi | 9, {kHi | 7}, none);
  const size_t pending = defs.pending_deletions().size();
  testing::internal::CaptureStdout();
  kora::supersede_outputless_op(g, old2, kHi | 8);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("optimize:199:ERROR:bad Op(\"$\") input, replacing 0x100000008\n"), std::string::npos) << log;
  EXPECT_NE(log.find("optimize:182:ERROR:Replacement for outputless OpDef 0x10000000a has outputs\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(old2->has_flag(kOpDefDeleted));
  EXPECT_TRUE(defs.find(kHi | 8)->has_flag(kOpDefDeleted));
  EXPECT_FALSE(defs.find(kHi | 9)->has_flag(kOpDefDeleted));
  EXPECT_TRUE(defs.opdefs().at(kHi | 7).consumers.empty());
  // The two new pending deletions are the old node and group 8; group 9 stays live even though
  // node 7 no longer lists it as a consumer.
  EXPECT_EQ(defs.pending_deletions().size(), pending + 2);
}

// ---- constraint vocabulary ----

class Constraints : public ::testing::Test, public GraphFixture {
 protected:
  static void SetUpTestSuite() { reset_process(); }
};

TEST_F(Constraints, ResolutionPropertiesAndComparisons) {
  OutputDef q0 = odef(DType::QUInt8, {2, 3}, 0, 0.5f);
  OutputDef q1 = odef(DType::QUInt8, {2, 3}, 1, 0.5f);
  OutputDef fa = odef(DType::Float32, {2, 3}, 0, 0.5f);
  OutputDef fb = odef(DType::Float32, {2, 3}, 0, 0.25f);
  OutputDef odd = odef(DType(77), {2, 3});
  node("In", kHi | 1, {}, q0);
  node("$Shape", kHi | 2, {}, fa);
  OpDef* a = node("A", kHi | 3, {kHi | 1, kHi | 2}, fa);
  OpDef* b = node("B", kHi | 4, {kHi | 1}, odd);
  OpDef* c = node("In", kHi | 5, {}, q1);
  OpDef* d = node("In", kHi | 6, {}, fb);
  auto r = P("A", {"x", "y"});
  auto m = MatchBuilder::build_matcher(r);
  kora::GraphOptContext ctx(g);
  ASSERT_TRUE(m->try_match(ctx, *a));
  // Tags are resolved through the matched pattern, so it has to be set before get_opdef. The
  // matcher m must live as long as ctx uses it.
  ctx.matched = m.get();
  EXPECT_EQ(ctx.get_opdef(tag("*")), a);
  // Slot 1 is still empty after the match because a bound node is looked up on first request.
  EXPECT_EQ(ctx.defs[1], nullptr);
  OpDef const* x = ctx.get_opdef(tag("x"));
  EXPECT_EQ(x->id, kHi | 1);
  EXPECT_EQ(ctx.defs[1], x);  // cached
  EXPECT_THROW(ctx.get_opref(tag("nope")), std::runtime_error);
  EXPECT_THROW(ctx.lookup_opdef(kHi | 77), std::runtime_error);
  using namespace oExp;
  EXPECT_EQ(property_extract_elementsize::eval(ctx, tag("*")), 4u);
  // The node's own output is 2 * 3 * 4 = 24 bytes, and its quantised input adds 2 * 3 * 1 = 6.
  EXPECT_EQ(property_data_size::eval(ctx, *a), 24u + 6u);  // the "$Shape" input adds nothing
  EXPECT_EQ(property_data_size::eval(ctx, *b), 0u);        // unknown element type
  EXPECT_EQ(property_extract_n_outputs::eval_common(ctx, a), 1u);
  EXPECT_TRUE(op_compare_same_encoding::eval(ctx, a, d));   // floats: steps do not matter
  EXPECT_FALSE(op_compare_same_encoding::eval(ctx, x, c));  // quantised, offsets 0 and 1
  // The shapes are both {2, 3}; the different element types play no part in this comparison.
  EXPECT_TRUE(op_compare_same_shape::eval(ctx, a, b));
  OpDef r0a = *a, r0b = *b;
  r0a.output_def.rank = r0b.output_def.rank = 0;
  // With rank 0 no dimension is in use, so 9 against 2 must not matter. The nodes are copies,
  // which leaves the graph untouched.
  r0b.output_def.dims[0] = 9;
  EXPECT_TRUE(op_compare_same_shape::eval(ctx, &r0a, &r0b));
  // The node has two inputs, so index 2 is the first one out of range.
  EXPECT_THROW(opdef_accessor::get_input_of(ctx, a, 2), std::range_error);
  EXPECT_EQ(opdef_accessor::get_input_of(ctx, a, 1).id, kHi | 2);
  ctx.set_config_vars(1234, 567);
  EXPECT_EQ(opdef_accessor::get_option<unsigned>(ctx, tag("tcm_size")), 1234u);
  EXPECT_EQ(opdef_accessor::get_option<unsigned>(ctx, tag("tcm_size_for_tiling")), 567u);
  // An unknown option yields 0 and does not throw, unlike an unknown tag or split name.
  EXPECT_EQ(opdef_accessor::get_option<int>(ctx, tag("no_such_option_here")), 0);
  // Split contexts: the innermost of a name.
  ctx.push_split(tag("s")).start = 1;
  ctx.push_split(tag("s")).start = 2;
  EXPECT_EQ(ctx.find_context(tag("s")).start, 2);
  // Comparing addresses shows that both lookups return the same stored context and not equal
  // copies.
  EXPECT_EQ(&opdef_accessor::lookup_split(ctx, tag("s")), &ctx.find_context(tag("s")));
  ctx.pop_split();
  // Popping removes the innermost entry, and the outer "s" with start 1 becomes visible again.
  EXPECT_EQ(ctx.find_context(tag("s")).start, 1);
  EXPECT_EQ(opdef_accessor::lookup_split(ctx, tag("s")).start, 1);
  EXPECT_THROW(ctx.find_context(tag("t")), std::runtime_error);
  // lookup_split of an unregistered name, and of a match state outside a
  // rule application: the line and the exception of the split lookup.
  kora::MatchOpState bare(&g);
  // bare is a plain match state with no rule context around it. The cast gives both list elements
  // one pointer type, which the braced list needs.
  for (kora::MatchOpState* st : {static_cast<kora::MatchOpState*>(&ctx), &bare}) {
    testing::internal::CaptureStdout();
    try {
      opdef_accessor::lookup_split(*st, tag("t"));
      ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& e) {
      EXPECT_STREQ(e.what(), "no context found");
    }
    // The whole output is compared, so exactly one line may be printed per lookup, the same for
    // both kinds of state.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "optimize:1152:ERROR:no context found for t\n");
  }
}

}  // namespace
