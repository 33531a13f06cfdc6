// The rule-time builders of the ScatterNd op file on synthetic graphs:
// parameter blocks (exact words, and run through the row scatter against an
// element model), the canonical update shape, the re-made constants, the
// operand predicates, the TCM rewrite onto the registered z::ScatterNd.tcm
// (run through the op), and the window predicate.
#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>

#include "builder_graph.h"
#include "scatter_nd_builders.h"

namespace {

using namespace obtest;
using namespace tgtest;
using namespace Tdefs;

// The fixture adds two shorthands for Int32 constants to the graph helpers: one reads a node's
// words back, the other makes a [1, 1, 1, 4] node, the form in which these tests pass extents,
// origins and stand-alone parameter words.
class ScatterBuilders : public BuilderGraph {
 protected:
  // The type check is an EXPECT, so a node of the wrong type is reported and its values are still
  // read.
  std::vector<int32_t> words(OpRef r) {
    EXPECT_EQ(at(r).output_def.dtype, DType::Int32);
    return values<int32_t>(r);
  }
  OpRef ints4(std::vector<int32_t> const& v) { return constant<int32_t>(DType::Int32, {1, 1, 1, 4}, v); }
};

// The rank 4 block has 16 words: four describing the scatter, the caller's word (7 here), three
// leading index dims, four extents and four origin words. The rank 5 block takes no window
// operands and stops at 8 words, four describing the scatter and four leading index dims.
TEST_F(ScatterBuilders, ParameterBlocksWordForWord) {
  struct Case {
    char const* what;
    OutputDef data, idx, upd;
    unsigned rank;
    std::vector<int32_t> want;
  };
  // The second word is the tuple depth and the third the row size in bytes: 8 elements of 16 bits
  // give 16, one Float16 gives 2. The fourth is 1 for a row with a dim of its own and 0 for single
  // elements. In the third case the leading dims read 1, 1, 1 although the update has 1, 1, 2,
  // which shows that they come from the index node.
  const Case cases[] = {
      // Rows of 2 under tuples of 2: the row is found past the N tuples.
      {"rows no longer than the tuples", odef(DType::QUInt8, {1, 4, 4, 2}), odef(DType::Int32, {1, 1, 3, 2}),
       odef(DType::QUInt8, {1, 1, 3, 2}), 4, {1, 2, 2, 1, 7, 1, 1, 3, 1, 4, 4, 2, 0, 1, 0, 0}},
      {"rank 5, 16-bit rows", odef(DType::QUInt16, {1, 1, 4, 4, 8}), odef(DType::Int32, {1, 1, 1, 5, 2}),
       odef(DType::QUInt16, {1, 1, 1, 5, 8}), 5, {2, 2, 16, 1, 1, 1, 1, 5}},
      {"row depth held to the data's rank", odef(DType::QUInt8, {1, 1, 1, 6}), odef(DType::Int32, {1, 1, 1, 1}),
       odef(DType::QUInt8, {1, 1, 2, 3}), 4, {2, 1, 3, 1, 7, 1, 1, 1, 1, 4, 4, 2, 0, 1, 0, 0}},
      {"single elements: no row dims", odef(DType::Float16, {1, 1, 3, 1}), odef(DType::Int32, {1, 1, 3, 1}),
       odef(DType::Float16, {1, 1, 3, 1}), 4, {2, 1, 2, 0, 7, 1, 1, 3, 1, 4, 4, 2, 0, 1, 0, 0}},
  };
  // Extents and origin differ from each other so that swapped operands would show in the words.
  // They are copied as given: the third and fourth cases have other data shapes and still end in
  // 1, 4, 4, 2, 0, 1, 0, 0.
  const OpRef ext = ints4({1, 4, 4, 2});
  const OpRef org = ints4({0, 1, 0, 0});
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    const OpRef d = plain("Data", c.data), i = plain("Idx", c.idx), u = plain("Upd", c.upd);
    const OpRef p = c.rank == 5 ? kdu_rewrite::scatternd_params_rank5(rp, d, i, u)
                                : kdu_rewrite::scatternd_params_rank4(rp, d, i, u, 7, ext, org);
    EXPECT_EQ(words(p), c.want);
    EXPECT_EQ(dims_of(p), (std::vector<unsigned>{1, 1, 1, unsigned(c.want.size())}));
  }
  // Operands the block cannot be made from.
  const OpRef d = plain("Data", odef(DType::QUInt8, {1, 4, 4, 2}));
  const OpRef i = plain("Idx", odef(DType::Int32, {1, 1, 3, 2}));
  const OpRef u = plain("Upd", odef(DType::QUInt8, {1, 1, 3, 2}));
  // Extents must be a constant of four Int32 values. This one has the right type but is a word
  // short, the next has four values of the wrong type.
  const OpRef short_ext = constant<int32_t>(DType::Int32, {1, 1, 1, 3}, {1, 4, 4});
  const OpRef float_ext = constant<float>(DType::Float32, {1, 1, 1, 4}, {1, 4, 4, 2});
  EXPECT_THROW(kdu_rewrite::scatternd_params_rank4(rp, d, i, u, 0, short_ext, org), std::invalid_argument);
  EXPECT_THROW(kdu_rewrite::scatternd_params_rank4(rp, d, i, u, 0, float_ext, org), std::invalid_argument);
  // An origin with the right type and dims is still refused when its node holds no values, since
  // the words are needed while the block is being made.
  EXPECT_THROW(kdu_rewrite::scatternd_params_rank4(rp, d, i, u, 0, ext, plain("Org", odef(DType::Int32, {1, 1, 1, 4}))),
               std::invalid_argument);
  // A tuple depth of zero addresses nothing, so the block is refused.
  EXPECT_THROW(kdu_rewrite::scatternd_params_rank5(rp, d, plain("Idx", odef(DType::Int32, {1, 1, 3, 0})), u),
               std::invalid_argument);
  // An element type of UNKNOWN gives no element size from which to work out the row's bytes.
  EXPECT_THROW(kdu_rewrite::scatternd_params_rank5(rp, plain("Data", odef(DType::UNKNOWN, {1, 4, 4, 2})), i, u),
               std::invalid_argument);
}

// The row scatter's element model: out = data, then row t (the last dim) at
// [0, i_t, j_t] replaced by update row t.
std::vector<uint8_t> scatter_model(std::vector<uint8_t> out, std::vector<int32_t> const& idx,
                                   std::vector<uint8_t> const& upd, unsigned W, unsigned D) {
  // With W = 4 and D = 2 the tuple (1, 2) selects bytes (1 * 4 + 2) * 2 = 12 and 13. Rows are
  // written in order, so a repeated tuple would keep its last update. Tuples are not range checked
  // and must lie inside the data.
  for (size_t t = 0; t * 2 < idx.size(); ++t)
    for (unsigned d = 0; d < D; ++d) out[(size_t(idx[2 * t]) * W + size_t(idx[2 * t + 1])) * D + d] = upd[t * D + d];
  return out;
}

// T must have 4-byte elements and dims must hold at least v.size() of them, because the words are
// copied in as raw bytes.
template <typename T>
CT<T>* int_tensor(Chain& c, std::vector<int32_t> const& v, std::vector<uint32_t> const& dims) {
  auto* t = c.flat<T>(dims);
  std::memcpy(t->raw_data(), v.data(), v.size() * 4);
  return t;
}

// A block built for rows of 2 bytes under tuples of 2 components runs
// through z::ScatterNd, with main-memory and with TCM tensors, to the model's
// result.
TEST_F(ScatterBuilders, ParameterBlockRunsThroughTheScatters) {
  const OpRef d = plain("Data", odef(DType::QUInt8, {1, 4, 4, 2}));
  const OpRef i = plain("Idx", odef(DType::Int32, {1, 1, 3, 2}));
  const OpRef u = plain("Upd", odef(DType::QUInt8, {1, 1, 3, 2}));
  // The extents equal the data shape and the origin is zero, so the window covers all of the data
  // and the model needs no window handling.
  const std::vector<int32_t> prm =
      words(kdu_rewrite::scatternd_params_rank4(rp, d, i, u, 0, ints4({1, 4, 4, 2}), ints4({0, 0, 0, 0})));
  // Three (row, column) pairs, (1, 2), (3, 0) and (0, 3), which replace the bytes starting at 12,
  // 24 and 6.
  const std::vector<int32_t> iv = {1, 2, 3, 0, 0, 3};
  for (bool tcm : {false, true}) {
    SCOPED_TRACE(tcm ? "TCM" : "main memory");
    Chain c;
    // The cast gives both arms of the conditional a common type, as the TCM and main-memory
    // tensors are different classes. Only output, index and updates move to TCM; data and the
    // parameter block stay in main memory in both passes.
    Tensor* out = tcm ? static_cast<Tensor*>(c.flat<QuantUint8_TCM>({1, 4, 4, 2})) : c.flat<QuantUint8>({1, 4, 4, 2});
    auto* data = c.flat<QuantUint8>({1, 4, 4, 2});
    Tensor* upd = tcm ? static_cast<Tensor*>(c.flat<QuantUint8_TCM>({1, 1, 3, 2})) : c.flat<QuantUint8>({1, 1, 3, 2});
    Tensor* idx = tcm ? static_cast<Tensor*>(int_tensor<Int32_TCM>(c, iv, {1, 1, 3, 2}))
                      : int_tensor<Int32>(c, iv, {1, 1, 3, 2});
    random_fill(data->raw_data(), 32, 11);
    random_fill(upd->raw_data(), 6, 12);
    // The signature has to agree with the tensors made above: capital letters mark the TCM
    // operands, and fB*2 covers an output and a data operand of the same main-memory type.
    auto ops = c.load({{tcm ? "ScatterNd@FB.fB.Fi.FB.fi" : "ScatterNd@fB*2.fi.fB.fi",
                        {data, idx, upd, ints(c, prm)},
                        {out},
                        {}}});
    ASSERT_EQ(ops.size(), 1u);
    ASSERT_EQ(c.run(ops), 0);
    auto const* db = static_cast<uint8_t const*>(data->raw_data());
    auto const* ub = static_cast<uint8_t const*>(upd->raw_data());
    auto const* ob = static_cast<uint8_t const*>(out->raw_data());
    EXPECT_EQ(std::vector<uint8_t>(ob, ob + 32),
              scatter_model(std::vector<uint8_t>(db, db + 32), iv, std::vector<uint8_t>(ub, ub + 6), 4, 2));
  }
}

TEST_F(ScatterBuilders, CanonicalUpdateShape) {
  struct Case {
    std::vector<unsigned> idx, upd;
    unsigned rank;
    std::vector<unsigned> want;
  };
  // The tuple count becomes one dim, followed by the row dims, with ones padded in front up to the
  // rank. Index {2, 3, 2} holds 2 * 3 = 6 tuples, so update {2, 3, 5, 7} becomes {1, 1, 6, 5, 7}.
  // A single-element row adds no dim, which leaves the count last, as in {1, 1, 1, 3}.
  const Case cases[] = {
      {{1, 1, 3, 2}, {1, 1, 3, 16}, 4, {1, 1, 3, 16}},
      {{1, 1, 3, 2}, {1, 1, 3, 16}, 5, {1, 1, 1, 3, 16}},
      {{1, 1, 3, 1}, {3, 4, 8}, 4, {1, 3, 4, 8}},
      {{1, 1, 3, 1}, {1, 1, 3, 1}, 4, {1, 1, 1, 3}},
      {{2, 3, 2}, {2, 3, 5, 7}, 5, {1, 1, 6, 5, 7}},
  };
  for (Case const& c : cases) {
    const kora::QuickShape s = kdu_rewrite::scatternd_update_shape(rp, plain("Idx", odef(DType::Int32, c.idx)),
                                                                   plain("Upd", odef(DType::QUInt8, c.upd)), c.rank);
    EXPECT_EQ(std::vector<unsigned>(s.dims, s.dims + s.rank), c.want);
  }
  // No tuples: every update dim is a row dim, one too many for rank 4.
  EXPECT_THROW(kdu_rewrite::scatternd_update_shape(rp, plain("Idx", odef(DType::Int32, {1, 1, 0, 2})),
                                                   plain("Upd", odef(DType::QUInt8, {1, 1, 1, 1})), 4),
               std::invalid_argument);
  // Three tuples of rows of 2 would fit in three dims, so it is the rank itself that is refused
  // here.
  EXPECT_THROW(kdu_rewrite::scatternd_update_shape(rp, plain("Idx", odef(DType::Int32, {1, 1, 3, 2})),
                                                   plain("Upd", odef(DType::QUInt8, {1, 1, 3, 2})), 3),
               std::invalid_argument);
}

TEST_F(ScatterBuilders, RemadeConstants) {
  const std::vector<int32_t> v = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // The leading dims fold into one tuple count, 1 * 2 * 3 = 6, while the tuple depth of 2 and the
  // order of the words stay.
  const OpRef m = kdu_rewrite::scatternd_index_matrix(rp, constant<int32_t>(DType::Int32, {1, 2, 3, 2}, v));
  EXPECT_EQ(words(m), v);
  EXPECT_EQ(dims_of(m), (std::vector<unsigned>{1, 1, 6, 2}));
  EXPECT_THROW(kdu_rewrite::scatternd_index_matrix(rp, constant<float>(DType::Float32, {1, 1, 1, 2}, {1, 2})),
               std::invalid_argument);
  EXPECT_THROW(kdu_rewrite::scatternd_index_matrix(rp, plain("Idx", odef(DType::Int32, {1, 1, 3, 2}))),
               std::invalid_argument);

  const OpRef four = ints4({1, 2, 3, 4});
  EXPECT_EQ(words(kdu_rewrite::scatternd_replace_word(rp, four, 2, -9)), (std::vector<int32_t>{1, 2, -9, 4}));
  // The replacement goes into a new constant; the source node must keep its words, since other
  // nodes may read it.
  EXPECT_EQ(words(four), (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_THROW(kdu_rewrite::scatternd_replace_word(rp, four, 4, 0), std::invalid_argument);
  // Word 0 exists in this node, yet it is refused: the source has to hold four words.
  EXPECT_THROW(kdu_rewrite::scatternd_replace_word(rp, constant<int32_t>(DType::Int32, {1, 1, 1, 3}, {1, 2, 3}), 0, 0),
               std::invalid_argument);
}

TEST_F(ScatterBuilders, OperandPredicates) {
  const OutputDef f = odef(DType::QUInt8, {1, 4, 4, 2});
  const OpRef c = ints4({0, 0, 0, 0});
  const OpRef x = plain("In", f);
  const OpRef staged = plain("z::flat_from_vtcm", f, {x});
  struct Case {
    std::vector<OpRef> ins;
    bool constant, from_tcm;
  };
  // The constant test looks at the second operand, the index, so a constant in first place does
  // not count. The TCM test accepts a staging node as data or as updates, and both tests must cope
  // with a node of a single input.
  const Case cases[] = {
      {{x, c, x}, true, false}, {{c, x, x}, false, false}, {{staged, x}, false, true},
      {{x, x, staged}, false, true}, {{x}, false, false},
  };
  for (Case const& k : cases) {
    OpDef const& n = at(plain("ScatterNd", f, k.ins));
    EXPECT_EQ(kdu_rewrite::scatternd_constant_operand(rp, n), k.constant);
    EXPECT_EQ(kdu_rewrite::scatternd_operand_from_tcm(rp, n), k.from_tcm);
  }
}

TEST_F(ScatterBuilders, TcmRewriteKeepsTheScatterInTcm) {
  const OutputDef f = odef(DType::QUInt8, {1, 4, 4, 2}, 5, 0.5f);
  const OpRef x = plain("In", f), i = plain("Idx", odef(DType::Int32, {1, 1, 3, 2}));
  const OpRef y = plain("In", odef(DType::QUInt8, {1, 1, 3, 2}));
  const OpRef sx = plain("z::flat_from_vtcm", f, {x});
  const OpRef sy = plain("z::flat_from_vtcm", odef(DType::QUInt8, {1, 1, 3, 2}), {y});
  const OpRef prm = ints4({0, 0, 0, 0});
  const OpRef s = plain("z::ScatterNd", f, {sx, i, sy, prm});
  // The rewrite reads past the staging nodes on data and updates, makes the scatter on their
  // sources and puts one staging node behind the result, so readers still get a main-memory
  // tensor.
  const OpRef w = kdu_rewrite::scatternd_to_tcm(rp, at(s));
  OpDef const& wrap = at(w);
  EXPECT_EQ(wrap.name, tag("z::flat_from_vtcm"));
  EXPECT_TRUE(kora::compare_eq(wrap.output_def, f));
  ASSERT_EQ(wrap.inputs.size(), 1u);
  OpDef const& t = at(wrap.inputs[0]);
  EXPECT_EQ(t.name, tag("z::ScatterNd.tcm"));
  EXPECT_TRUE(kora::compare_eq(t.output_def, f));
  EXPECT_EQ(t.inputs, (std::vector<OpRef>{x, i, y, prm}));
  // A scatter that is in TCM already is not wrapped again.
  const OpRef again = kdu_rewrite::scatternd_to_tcm(rp, at(plain("z::ScatterNd.tcm", f, {x, i, sy, prm})));
  EXPECT_EQ(at(again).name, tag("z::ScatterNd.tcm"));
  EXPECT_EQ(at(again).inputs, (std::vector<OpRef>{x, i, y, prm}));
  // A staging producer without inputs.
  const OpRef bare = plain("z::flat_from_vtcm", f, {});
  // The exception comes from asking the staging node for its first input, which is the source the
  // new scatter would read.
  EXPECT_THROW(kdu_rewrite::scatternd_to_tcm(rp, at(plain("z::ScatterNd", f, {bare, i, y, prm}))), std::out_of_range);
}

// The TCM rewrite as a rule: it applies to a scatter fed from TCM and keeps
// (rule not applied, graph as it was) one that is not.
OpRef scatter_to_tcm_or_keep(kora::Replacement& rp, OpDef const& d) {
  // Returning the node's own id is how the rule declines. The test comes before any node is made,
  // so a declined attempt leaves nothing behind in the graph.
  if (!kdu_rewrite::scatternd_operand_from_tcm(rp, d)) return d.id;
  return kdu_rewrite::scatternd_to_tcm(rp, d);
}

kora::entire_defopt tcm_rule() {
  return {rw_test::P("ScatterNd", {"d", "i", "u", "p"}), {}, kora::replacement_fn::from_plain(&scatter_to_tcm_or_keep)};
}

TEST_F(ScatterBuilders, TcmRuleAppliesOnlyToStagedScatters) {
  kora::GraphOptInfo rule(1, 0, &tcm_rule);
  rule.build_matchop();
  const OutputDef f = odef(DType::QUInt8, {1, 4, 4, 2});
  const OpRef x = plain("In", f), i = plain("Idx", odef(DType::Int32, {1, 1, 3, 2}));
  const OpRef u = plain("In", odef(DType::QUInt8, {1, 1, 3, 2}));
  const OpRef prm = ints4({0, 0, 0, 0});
  OpDef* plain_scatter = defs.find(plain("ScatterNd", f, {x, i, u, prm}).id);
  // The reader makes the outcome visible: its input must still name the old scatter after a
  // declined attempt and the new wrapper after an applied one.
  const OpRef sink = plain("Out", f, {plain_scatter->id});
  // Counted after all the set-up nodes, so a difference can only come from the attempt.
  const size_t before = node_count();
  EXPECT_FALSE(rp.attempt(rule, *plain_scatter));
  EXPECT_EQ(node_count(), before);
  EXPECT_EQ(at(sink).inputs[0], OpRef(plain_scatter->id));

  const OpRef sx = plain("z::flat_from_vtcm", f, {x});
  OpDef* staged = defs.find(plain("ScatterNd", f, {sx, i, u, prm}).id);
  const OpRef sink2 = plain("Out", f, {staged->id});
  ASSERT_TRUE(rp.attempt(rule, *staged));
  // The result is reached through the reader and not through the old scatter, which the rewrite
  // has replaced.
  OpDef const& wrap = at(at(sink2).inputs[0]);
  EXPECT_EQ(wrap.name, tag("z::flat_from_vtcm"));
  EXPECT_EQ(at(wrap.inputs[0]).name, tag("z::ScatterNd.tcm"));
  EXPECT_EQ(at(wrap.inputs[0]).inputs, (std::vector<OpRef>{x, i, u, prm}));
}

TEST(ScatterWindow, InsideSubtractsTheOrigin) {
  struct Case {
    int32_t v, origin, extent;
    bool outside;
    int32_t after;
  };
  // A value is inside when origin <= v < origin + extent, and only then is it changed: 6 becomes
  // 3, while 7 is one past the end and stays 7. An extent of 0 holds nothing. The last two rows
  // guard against overflow: INT_MAX - 1 + 5 does not fit in 32 bits, and INT_MIN - INT_MAX would
  // wrap to 1 and look inside.
  const Case cases[] = {
      {5, 3, 4, false, 2},  {3, 3, 4, false, 0},   {6, 3, 4, false, 3},     {7, 3, 4, true, 7},
      {2, 3, 4, true, 2},   {3, 3, 0, true, 3},    {-1, -2, 2, false, 1},
      {INT_MAX, INT_MAX - 1, 5, false, 1},         {INT_MIN, INT_MAX, INT_MAX, true, INT_MIN},
  };
  for (Case const& c : cases) {
    // The predicate writes through its argument, so it gets a copy and the case table stays
    // constant.
    int32_t v = c.v;
    EXPECT_EQ(kdu_rewrite::scatternd_outside_window(v, c.origin, c.extent), c.outside) << c.v << " " << c.origin;
    EXPECT_EQ(v, c.after);
  }
}

}  // namespace
