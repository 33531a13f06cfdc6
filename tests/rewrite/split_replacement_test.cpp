// AUTOSPLIT and AUTOTHREAD: a Concat of slices with split keys recorded in
// the split history.
#include <gtest/gtest.h>

#include <stdexcept>

#include "rewrite/split_history.h"
#include "rewrite/split_replacement.h"
#include "rewrite_test_util.h"

namespace {

using namespace rw_test;
using namespace kora::repl;
using kora::entire_defopt;
using kora::GraphOptInfo;
using kora::replacement_fn;

constexpr unsigned long long kHi = 1ull << 32;

// Relu(x) -> Concat over pieces Relu(Slice(x)).
replacement_fn piece() {
  // The slice finds its start and size through the tag "s", so the split around it has to use the
  // same tag.
  replacement_fn in[] = {TYPICAL_SLICE("x", tag("s"))};
  return Op_inner("Relu", "t", 1, in);
}
entire_defopt rule_split_axis3_tile8() { return {P("Relu", {"x"}), {}, AUTOSPLIT(3, tag("s"), 8, piece())}; }
entire_defopt rule_split_tile64() { return {P("Relu", {"x"}), {}, AUTOSPLIT(3, tag("s"), 64, piece())}; }
// No tile size is given for threading; the piece size follows from the thread count of the graph.
entire_defopt rule_thread_axis3() { return {P("Relu", {"x"}), {}, AUTOTHREAD(3, tag("s"), piece())}; }
entire_defopt rule_thread_axis1() { return {P("Relu", {"x"}), {}, AUTOTHREAD(1, tag("s"), piece())}; }
// The reducing slice takes single steps along the axis and drops it from the shape, so a piece has
// rank 3 where x has rank 4.
entire_defopt rule_reduce_axis1() {
  replacement_fn in[] = {TYPICAL_SLICE_REDUCE("x", tag("s"))};
  return {P("Relu", {"x"}), {}, AUTOSPLIT_REDUCE(1, tag("s"), Op_inner("Relu", "t", 1, in))};
}
entire_defopt rule_bad_axis() { return {P("Relu", {"x"}), {}, AUTOSPLIT(6, tag("s"), 8, piece())}; }

class Split : public ::testing::Test, public GraphFixture {
 protected:
  static void SetUpTestSuite() { reset_process(); }

  // Applies the rule to Relu(In) of the given shape; the joining node or null.
  OpDef const* apply(entire_defopt (*def)(), std::vector<unsigned> dims, bool expect = true) {
    const OutputDef o = odef(DType::QUInt8, dims, 0, 0.5f);
    // Each call moves on by 0x10 and uses three ids from there. next_ still holds the base
    // afterwards, which is why the tests can name the matched Relu as kHi | (next_ + 1).
    const unsigned long long base = kHi * 0 + (next_ += 0x10);
    node("In", kHi | base, {}, o);
    OpDef* r = node("Relu", kHi | (base + 1), {kHi | base}, o);
    node("Out", kHi | (base + 2), {kHi | (base + 1)}, o);
    // The rule is kept in the fixture so that it outlives this call together with the nodes it
    // made.
    rules_.push_back(std::make_unique<GraphOptInfo>(1, 0, def));
    rules_.back()->build_matchop();
    kora::GraphOptContext ctx(g);
    const bool done = ctx.attempt(*rules_.back(), *r);
    EXPECT_EQ(done, expect);
    if (!done) return nullptr;
    // The joining node is found through the consumer, whose input was redirected from the Relu.
    return defs.find(defs.find(kHi | (base + 2))->inputs[0].id);
  }

  // (start, size) of every piece along axis, checking each piece and its key.
  std::vector<std::pair<unsigned, unsigned>> pieces(OpDef const* concat, int axis, unsigned long long origin) {
    std::vector<std::pair<unsigned, unsigned>> out;
    auto const& words = defs.split_history_words();
    EXPECT_EQ(concat->name, tag("z::Concat"));
    // Input 0 of the Concat is the axis constant, so the pieces start at 1 and piece i carries
    // position i - 1 in its split key.
    for (size_t i = 1; i < concat->inputs.size(); ++i) {
      OpDef const* p = defs.find(concat->inputs[i].id);
      EXPECT_EQ(p->name, tag("t::Relu"));
      OpDef const* slice = defs.find(p->inputs[0].id);
      EXPECT_EQ(slice->name, tag("z::Slice_shape"));
      OpDef const* start = defs.find(slice->inputs[1].id);
      OpDef const* size = defs.find(slice->inputs[2].id);
      // Start and size are shape nodes that carry their numbers in the dims of their output
      // definitions, not in tensor data.
      out.push_back({start->output_def.dims[axis], size->output_def.dims[axis]});
      EXPECT_EQ(p->output_def.dims[axis], size->output_def.dims[axis]);
      kora::SplitHistEntry e = kora::split_history_decode(words, p->split_history);
      EXPECT_EQ(e.position, i - 1);
      EXPECT_EQ(e.dim, uint32_t(axis));
      // The history stores the origin as 32 bits, so the lower half of the matched node's id is
      // compared.
      EXPECT_EQ(kora::split_history_value(words, e.index), uint32_t(origin));
    }
    return out;
  }

  unsigned long long next_ = 0;
  std::vector<std::unique_ptr<GraphOptInfo>> rules_;
};

using Pieces = std::vector<std::pair<unsigned, unsigned>>;

TEST_F(Split, AutosplitMakesAConcatOfSlices) {
  OpDef const* c = apply(&rule_split_axis3_tile8, {1, 2, 2, 20});
  ASSERT_NE(c, nullptr);
  OpDef const* axis = defs.find(c->inputs[0].id);
  EXPECT_EQ(axis->name, tag("$Const"));
  // An extent of 20 in tiles of 8 gives two full pieces and a last one of 4. The last piece is cut
  // to the rest, not padded.
  EXPECT_EQ(pieces(c, 3, kHi | (next_ + 1)), (Pieces{{0, 8}, {8, 8}, {16, 4}}));
  EXPECT_EQ(c->output_def.dims[3], 20u);
  // A tile larger than the extent still makes a Concat, with a single piece of 20.
  OpDef const* one = apply(&rule_split_tile64, {1, 2, 2, 20});
  EXPECT_EQ(pieces(one, 3, kHi | (next_ + 1)), (Pieces{{0, 20}}));
  // Axis 6 does not exist in a rank-4 shape. apply both compiles and runs the rule, so the
  // exception may come from either step.
  EXPECT_THROW(apply(&rule_bad_axis, {1, 2, 2, 20}), std::out_of_range);
}

TEST_F(Split, AutosplitReduceDropsTheDimension) {
  OpDef const* c = apply(&rule_reduce_axis1, {1, 3, 2, 4});
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->name, tag("z::ConcatDim"));
  // Three steps along axis 1 and the axis constant in front make four inputs, so inputs[2] is the
  // second piece, which starts at 1.
  ASSERT_EQ(c->inputs.size(), 4u);
  OpDef const* p = defs.find(c->inputs[2].id);
  EXPECT_EQ(p->output_def.rank, 3u);
  OpDef const* slice = defs.find(p->inputs[0].id);
  EXPECT_EQ(slice->name, tag("z::Slice_reduce_batch"));
  EXPECT_EQ(defs.find(slice->inputs[1].id)->output_def.dims[1], 1u);  // start of the second piece
}

TEST_F(Split, AutothreadPiecesFollowTheThreadCount) {
  ASSERT_EQ(g.options().set("enable_autothread", "1"), 0);
  ASSERT_EQ(g.options().set("cwu_threads", "4"), 0);
  OpDef const* c = apply(&rule_thread_axis3, {1, 1, 1, 100});
  ASSERT_NE(c, nullptr);
  // A quarter of 100 is 25, which is raised to a chunk of 32 on axis 3. That leaves 32, 32, 32 and
  // a last piece of 4.
  EXPECT_EQ(pieces(c, 3, kHi | (next_ + 1)), (Pieces{{0, 32}, {32, 32}, {64, 32}, {96, 4}}));
  // A piece made for threading is not threaded again.
  OpDef const* piece_node = defs.find(c->inputs[1].id);
  // The same definition is compiled again and tried directly on a piece, which has the Relu name
  // and a rank-4 shape and would match the pattern.
  GraphOptInfo again(1, 0, &rule_thread_axis3);
  again.build_matchop();
  kora::GraphOptContext ctx(g);
  EXPECT_FALSE(ctx.attempt(again, *const_cast<OpDef*>(piece_node)));
  OpDef const* c1 = apply(&rule_thread_axis1, {1, 30, 1, 1});
  // On axis 1 the chunk is 8, from 30 / 4 = 7.5, so the fourth piece gets the remaining 6.
  EXPECT_EQ(pieces(c1, 1, kHi | (next_ + 1)), (Pieces{{0, 8}, {8, 8}, {16, 8}, {24, 6}}));
  EXPECT_EQ(apply(&rule_thread_axis3, {1, 1, 1, 32}, false), nullptr);  // chunk = D: not split
  ASSERT_EQ(g.options().set("enable_autothread", "0"), 0);
  // The shape is the one that was split above, so the refusal is due to the option alone.
  EXPECT_EQ(apply(&rule_thread_axis3, {1, 1, 1, 100}, false), nullptr);
}

}  // namespace

namespace {

OpRef index_const(kora::Replacement& rp, OpDef const& d) {
  // The constant is the iteration index plus 100, so its value shows which step made it. The index
  // is looked up under the tag given to OP_ITER, and the two tags must agree.
  return kora::graph_opdefs(rp.graph()).gen_Const_scalar_int32(d, rp.find_context(tag("it")).start + 100);
}
entire_defopt rule_iter() {
  // The bounds 1 and 4 are half open: the steps are 1, 2 and 3, and their constants are 101, 102
  // and 103.
  return {P("Top", {"x"}), {}, OP_ITER("x", tag("it"), 1, 4, replacement_fn::from_plain(&index_const))};
}
entire_defopt rule_iter_bad() {
  return {P("Top", {"x"}), {}, OP_ITER("x", tag("it"), -1, 4, replacement_fn::from_plain(&index_const))};
}

TEST_F(Split, OpIterAppendsGeneratedInputs) {
  const OutputDef o = odef(DType::Int32, {1, 1, 1, 4});
  node("In", kHi | 0x901, {}, o);
  node("Pack", kHi | 0x902, {kHi | 0x901}, o);
  OpDef* top = node("Top", kHi | 0x903, {kHi | 0x902}, o);
  node("Out", kHi | 0x904, {kHi | 0x903}, o);
  GraphOptInfo bad(1, 0, &rule_iter_bad);
  bad.build_matchop();
  kora::GraphOptContext ctx(g);
  // The negative start is accepted when the rule is compiled and fails when it is applied.
  EXPECT_THROW(ctx.attempt(bad, *top), std::range_error);
  // The failed attempt must leave the matched node alive, since the good rule below is applied to
  // the same one.
  EXPECT_FALSE(top->has_flag(kOpDefDeleted));
  GraphOptInfo rule(1, 0, &rule_iter);
  rule.build_matchop();
  kora::GraphOptContext ctx2(g);
  ASSERT_TRUE(ctx2.attempt(rule, *top));
  OpDef const* made = defs.find(defs.find(kHi | 0x904)->inputs[0].id);
  EXPECT_EQ(made->name, tag("t::Pack"));
  // The operation of x is made again with its own input first and the three generated inputs
  // behind it.
  ASSERT_EQ(made->inputs.size(), 4u);
  EXPECT_EQ(made->inputs[0].id, kHi | 0x901);
  for (int i = 0; i < 3; ++i) {
    OpDef const* c = defs.find(made->inputs[size_t(i) + 1].id);
    ASSERT_NE(c->get_tensor(), nullptr);
    EXPECT_EQ(*static_cast<int32_t const*>(c->const_data_ptr()), 101 + i);
  }
}

TEST_F(Split, SplitHistoryNumbersThePiecesOfAConcat) {
  const OutputDef o = odef(DType::Float32, {1, 1, 1, 8});
  const OutputDef whole = odef(DType::Float32, {1, 1, 1, 16});
  OpDef* d = node("Relu", kHi | 0xA01, {}, whole);
  node("Piece", kHi | 0xA02, {}, o);
  node("Piece", kHi | 0xA03, {}, o);
  OpDef* axis = node("$Const", kHi | 0xA04, {}, o);
  // The name is already complete here, so the node is made directly. The temporary vector lives
  // until the end of this statement, long enough for the call to read the inputs.
  OpDef* x = defs.make_op_node(tag("z::Concat"), kHi | 0xA05, std::vector<OpRef>{kHi | 0xA04, kHi | 0xA02, kHi | 0xA03}.data(), 3, &whole);
  kora::GraphOptContext ctx(g);
  ctx.first_new_sequence = 0xFFFFFFFFu;
  do_SPLIT_HISTORY(ctx, *d, 3, *x);
  // The first input is the axis, not a piece. It keeps key 0, and numbering starts with the input
  // after it.
  EXPECT_EQ(axis->split_history, 0u);
  auto const& w = defs.split_history_words();
  const kora::SplitHistEntry e0 = kora::split_history_decode(w, defs.find(kHi | 0xA02)->split_history);
  const kora::SplitHistEntry e1 = kora::split_history_decode(w, defs.find(kHi | 0xA03)->split_history);
  EXPECT_EQ(e0.position, 0u);
  EXPECT_EQ(e1.position, 1u);
  // The piece size is the piece's own extent on axis 3, which is 8 of the 16 in the whole output.
  EXPECT_EQ(e1.piece_size, 8u);
  EXPECT_EQ(kora::split_history_value(w, e1.index), 0xA01u);
}

}  // namespace
