// Recoding a constant-index ScatterNd into ScatterInverse: shape analysis,
// the inverse table, the constraint and the constants, and the recoded
// scatter run through the ops against the original.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "../ops_reshape_scatter/rs_util.h"
#include "cs_util.h"
#include "rewrite/scatter_recode.h"

namespace {

using namespace cstest;
using kora::ScatterShapeInfo;

// A scatter over data, indices, updates and a zero; no constants but the
// indices (when given) and the zero.
struct ScatterGraph : Nodes {
  // Null until build() has run; afterwards it points to the scatter node held by the graph.
  OpDef const* s = nullptr;
  void build(std::vector<unsigned> data, std::vector<unsigned> idx, std::vector<unsigned> upd,
             std::vector<int32_t> const* values = nullptr) {
    OpDef const& d = op("In", {}, odef(DType::QUInt8, data));
    OpDef const& i = values != nullptr ? constant<int32_t>(DType::Int32, idx, *values)
                                       : op("In", {}, odef(DType::Int32, idx));
    OpDef const& u = op("In", {}, odef(DType::QUInt8, upd));
    // A rank-0 constant as the fourth input. The constraint test further down shows that this
    // value has to be 0 for the recoding to apply.
    OpDef const& z = constant<float>(DType::Float32, {}, {0.0f});
    s = &op("ScatterNd", {d.id, i.id, u.id, z.id}, odef(DType::QUInt8, data));
  }
};

TEST(ScatterRecode, ShapeAnalysis) {
  struct Case {
    std::vector<unsigned> data, idx, upd;
    bool recodable;
    std::vector<uint32_t> words;  // 0..5, then the indexed dims
  };
  // In the second row the words read: tuples of 2 indices, one tuple dim and one slice dim in the
  // updates, 40 * 25 = 1000 rows, 1000 tuples, slices of 3 values, then the indexed dims 40 and
  // 25. In the fourth row the tuples span two dims, 10 * 100 = 1000, and there is no slice dim.
  // The first and third rows are well formed but too small to recode: 999 tuples are refused where
  // 1000 pass.
  const Case cases[] = {
      {{4, 6, 8}, {1, 1, 5, 2}, {5, 8}, false, {2, 1, 1, 24, 5, 8, 4, 6}},
      {{1, 40, 25, 3}, {1, 1000, 2}, {1, 1000, 3}, true, {2, 1, 1, 1000, 1000, 3, 40, 25}},
      {{1, 37, 27, 3}, {1, 999, 2}, {1, 999, 3}, false, {2, 1, 1, 999, 999, 3, 37, 27}},
      {{1, 50, 50}, {10, 100, 2}, {1, 10, 100}, true, {2, 2, 0, 2500, 1000, 1, 50, 50}},
      // degenerate: a whole-tensor replacement
      {{2, 3, 4}, {1, 1, 1, 3}, {2, 3, 4}, true, {0, 0, 0, 24, 1, 1}},
      {{2, 3, 4}, {1, 1, 1, 3}, {2, 3, 5}, false, {0, 0, 0}},
      // batch dims differ, slices too deep, a leading data dim not 1
      {{1, 40, 25, 3}, {1, 1000, 2}, {1, 999, 3}, false, {2, 1}},
      {{40, 25, 3}, {1, 1000, 3}, {1, 1000, 3}, false, {3, 1, 1}},
      {{2, 40, 25, 3}, {1, 1000, 2}, {1, 1000, 3}, false, {2, 1, 1}},
      // rows beyond what a table constant can hold
      {{1, 65536, 65536, 1}, {1, 1000, 2}, {1, 1000, 1}, false, {2, 1, 1}},
  };
  for (Case const& k : cases) {
    ScatterGraph sg;
    sg.build(k.data, k.idx, k.upd);
    ScatterShapeInfo info;
    EXPECT_EQ(kora::analyse_scatter_shape(info, sg.rp.ctx, *sg.s), k.recodable) << k.idx[1];
    // The words are compared even when the answer is false, because the analysis fills them in as
    // far as it gets. A shorter list in a case leaves the remaining words unchecked.
    for (size_t w = 0; w < k.words.size(); ++w) EXPECT_EQ(info.words[w], k.words[w]) << "word " << w;
  }
}

// Index values are normalised against their dims; a later tuple wins.
// Values outside both ranges fail (they used to land in row 0).
TEST(ScatterRecode, InverseTableNormalisesAndRefusesOutOfRange) {
  ScatterShapeInfo info;
  // Describes 4 tuples of 2 indices into dims 4 and 6, so the table has 24 entries, one for each
  // row of the data.
  info.words[0] = 2, info.words[1] = 1, info.words[3] = 4 * 6, info.words[4] = 4, info.words[6] = 4,
  info.words[7] = 6;
  auto run = [&](std::vector<int32_t> v, std::vector<int32_t>& table) {
    rstest::Chain c;
    auto* t = c.flat<Tdefs::Int32>({1, 1, uint32_t(v.size() / 2), 2});
    std::memcpy(t->raw_data(), v.data(), v.size() * 4);
    // Filled with 99 first, a value that is neither -1 nor one of the tuple numbers, so an entry
    // the function fails to write shows up in the comparison.
    table.assign(24, 99);
    iotest::LogCapture log;
    return kora::build_inverse_scatter_table(info, table.data(), *t);
  };
  std::vector<int32_t> table;
  ASSERT_EQ(run({0, -1, 3, 0, -4, 2, 0, 5}, table), 0);
  // An entry holds the number of the tuple that writes this row, or -1 where the data row stays.
  // With (i, j) at i * 6 + j, the four tuples name rows 5, 18, 2 and 5 again, which leaves 21
  // entries at -1.
  std::vector<int32_t> want(24, -1);
  want[0 * 6 + 5] = 3;  // (0, -1) -> (0, 5), then tuple 3 names it again
  want[3 * 6 + 0] = 1;
  want[0 * 6 + 2] = 2;  // -4 + 4
  EXPECT_EQ(table, want);
  // The bad values lie just outside their dims: 6 and -7 for a dim of 6, and 4 for a dim of 4. The
  // check has to be made per index: (0, 6) would give entry 6, which is inside the table but
  // belongs to (1, 0).
  for (std::vector<int32_t> bad : {std::vector<int32_t>{0, 0, 0, 6, 1, 1, 2, 2},
                                   std::vector<int32_t>{0, 0, 0, -7, 1, 1, 2, 2},
                                   std::vector<int32_t>{4, 0, 0, 1, 1, 1, 2, 2}}) {
    EXPECT_EQ(run(bad, table), 255);
  }
  EXPECT_EQ(run({0, 0, 1, 1}, table), 255);  // fewer tuples than the shape says
  // The tuples that follow are in range and match the expected count, so the refusal can only come
  // from this word, which the shape analysis also leaves at 0 for a whole-tensor replacement.
  info.words[1] = 0;
  EXPECT_EQ(run({0, 0, 1, 1, 2, 2, 3, 3}, table), 255);  // degenerate
}

TEST(ScatterRecode, CompressionEncodesOrKeepsTheTable) {
  Nodes n;
  OpDef const& a = n.constant<int32_t>(DType::Int32, {1, 1, 4, 1}, {0, 1, 2, 3});
  const OpRef ca = kora::compress_inverse_scatter_table(n.rp, a.id);
  // Four consecutive entries shrink to two words. The first, ~768 = -769, lies below -1 and so
  // cannot be mistaken for a table entry. The result is laid out flat, whatever the shape of the
  // input was.
  EXPECT_EQ(n.words(ca), (std::vector<int32_t>{~768, 0}));
  EXPECT_EQ(n.dims(ca), (std::vector<unsigned>{1, 1, 1, 2}));
  // Nothing here is consecutive, so packing gains nothing and the helper hands back the same node
  // instead of a copy.
  OpDef const& same = n.constant<int32_t>(DType::Int32, {1, 1, 1, 3}, {4, -1, 9});
  EXPECT_EQ(kora::compress_inverse_scatter_table(n.rp, same.id).id, same.id);
  // A table entry is a tuple number or -1, so -2 cannot be encoded and is refused.
  OpDef const& bad = n.constant<int32_t>(DType::Int32, {1, 1, 1, 2}, {3, -2});
  {
    iotest::LogCapture log;
    EXPECT_THROW(kora::compress_inverse_scatter_table(n.rp, bad.id), std::runtime_error);
    EXPECT_NE(log.text().find("Failed to compress inverse scatter table"), std::string::npos);
  }
  OpDef const& fl = n.constant<float>(DType::Float32, {1, 1, 1, 2}, {1.0f, 2.0f});
  // Caught by hand because the message is checked as well: a wrong type is reported differently
  // from a table that cannot be packed.
  try {
    kora::compress_inverse_scatter_table(n.rp, fl.id);
    ADD_FAILURE() << "a float table was accepted";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "bad const for scatter table");
  }
}

// The recoded scatter: ScatterInverse(data, compressed table, updates, row
// length). Both forms run through the ops on random data give the same
// output; a scatter with an index outside its dim is left alone.
TEST(ScatterRecode, RecodedScatterGivesTheSameOutputThroughTheOps) {
  constexpr unsigned H = 40, W = 30, D = 4, T = 1200;
  std::mt19937 rng(7);
  std::vector<int32_t> idx(T * 2);
  for (unsigned t = 0; t < T; ++t) {
    // mostly a run of consecutive rows, some random ones (duplicates too)
    const unsigned row = t < 700 ? t + 100 : unsigned(rng() % (H * W));
    // Splits the row back into two indices: t = 37 gives row 137, which is (4, 17) for W = 30.
    idx[2 * t] = int32_t(row / W);
    idx[2 * t + 1] = int32_t(row % W);
  }
  ScatterGraph sg;
  sg.build({1, H, W, D}, {1, 1, T, 2}, {1, 1, T, D}, &idx);
  ASSERT_TRUE(kora::scatter_recode_applies(sg.rp, sg.s->id));
  // The last argument picks which constant to build: 0 gives the inverse table, 1 the row length.
  const OpRef table = kora::scatter_recode(sg.rp, sg.s->id, 0);
  const OpRef len = kora::scatter_recode(sg.rp, sg.s->id, 1);
  EXPECT_EQ(sg.dims(table), (std::vector<unsigned>{1, H, W, 1}));
  EXPECT_EQ(sg.at(table).output_def.dtype, DType::Int32);
  std::vector<int32_t> want(H * W, -1);
  // Going up through t lets a later tuple overwrite an earlier one for the same row, which is the
  // rule the table has to follow.
  for (unsigned t = 0; t < T; ++t) want[size_t(idx[2 * t]) * W + size_t(idx[2 * t + 1])] = int32_t(t);
  EXPECT_EQ(sg.words(table), want);
  EXPECT_EQ(sg.words(len), std::vector<int32_t>{int32_t(D)});
  const OpRef packed = kora::compress_inverse_scatter_table(sg.rp, table);
  const std::vector<int32_t> enc = sg.words(packed);
  // The 700 consecutive rows at the start are what makes the packed form shorter, even though some
  // random tuples may break into that run.
  EXPECT_LT(enc.size(), want.size());

  // The number only labels a failing round. The generator is not reseeded and runs on, so each
  // round gets fresh data and updates.
  for (unsigned seed = 1; seed <= 3; ++seed) {
    rstest::Chain c;
    auto* data = c.flat<Tdefs::QuantUint8>({1, H, W, D});
    auto* upd = c.flat<Tdefs::QuantUint8>({1, 1, T, D});
    for (unsigned i = 0; i < H * W * D; ++i) data->data_ptr()[i] = uint8_t(rng());
    for (unsigned i = 0; i < T * D; ++i) upd->data_ptr()[i] = uint8_t(rng());
    auto* ix = c.flat<Tdefs::Int32>({1, 1, T, 2});
    std::memcpy(ix->raw_data(), idx.data(), idx.size() * 4);
    std::vector<int32_t> prm = {1, 2, int(D), 1, 0, 1, 1, int(T), 1, int(H), int(W), int(D), 0, 0, 0, 0};
    auto* p = c.flat<Tdefs::Int32>({1, 1, 1, 16});
    std::memcpy(p->raw_data(), prm.data(), 64);
    auto* tab = c.flat<Tdefs::Int32>({1, 1, 1, uint32_t(enc.size())});
    std::memcpy(tab->raw_data(), enc.data(), enc.size() * 4);
    auto* rl = c.flat<Tdefs::Int32>({1, 1, 1, 1});
    const int32_t rlv = sg.words(len)[0];
    std::memcpy(rl->raw_data(), &rlv, 4);
    auto* before = c.flat<Tdefs::QuantUint8>({1, H, W, D});
    auto* after = c.flat<Tdefs::QuantUint8>({1, H, W, D});
    // Both ops read the same data and update tensors, so a difference can only come from how the
    // indices are given: as tuples with a parameter block, or as the packed table with the row
    // length.
    auto ops = c.load({{"ScatterNd@fB*2.fi.fB.fi", {data, ix, upd, p}, {before}, {}},
                       {"ScatterInverse@fB*2.fi.fB.t", {data, tab, upd, rl}, {after}, {}}});
    ASSERT_EQ(ops.size(), 2u);
    ASSERT_EQ(c.run(ops), 0);
    ASSERT_EQ(std::memcmp(before->raw_data(), after->raw_data(), H * W * D), 0) << seed;
  }

  // One index outside its dim (or past the last row): no rewrite.
  for (auto [pos, v] : {std::pair<unsigned, int32_t>{5, int32_t(W)}, {8, int32_t(H)}, {9, -int32_t(W) - 1}}) {
    // Even positions hold the first index of a tuple and odd ones the second. So 5 sets the second
    // index of tuple 2 to 30, 8 the first of tuple 4 to 40, and 9 its second to -31, each one step
    // outside its dim.
    std::vector<int32_t> bad = idx;
    bad[pos] = v;
    ScatterGraph b;
    b.build({1, H, W, D}, {1, 1, T, 2}, {1, 1, T, D}, &bad);
    // Counted before the calls, so that a refused recoding is also shown to leave no half-built
    // constants in the graph.
    const size_t nodes = b.count();
    iotest::LogCapture log;
    EXPECT_FALSE(kora::scatter_recode_applies(b.rp, b.s->id));
    EXPECT_THROW(kora::scatter_recode(b.rp, b.s->id, 0), std::runtime_error);
    EXPECT_EQ(b.count(), nodes);
  }
}

TEST(ScatterRecode, ConstraintNeedsSameShapeZeroReductionAndConstInt32Indices) {
  constexpr unsigned T = 1000;
  std::vector<int32_t> idx(T * 2);
  // The tuples name the 40 * 25 rows once each and in order. Shape and values are therefore
  // acceptable, and each refusal below comes from the one thing that was changed.
  for (unsigned t = 0; t < T; ++t) idx[2 * t] = int32_t(t / 25), idx[2 * t + 1] = int32_t(t % 25);
  {
    ScatterGraph sg;  // indices not constant
    sg.build({1, 40, 25, 3}, {1, 1, T, 2}, {1, 1, T, 3});
    EXPECT_FALSE(kora::scatter_recode_applies(sg.rp, sg.s->id));
    // Asking for the constants without a passing constraint throws and logs the reason, so callers
    // have to test the constraint first.
    iotest::LogCapture log;
    EXPECT_THROW(kora::scatter_recode(sg.rp, sg.s->id, 0), std::runtime_error);
    EXPECT_NE(log.text().find("non-const index!"), std::string::npos);
  }
  {
    ScatterGraph sg;  // float indices
    OpDef const& d = sg.op("In", {}, odef(DType::QUInt8, {1, 40, 25, 3}));
    std::vector<float> fi(idx.begin(), idx.end());
    OpDef const& i = sg.constant<float>(DType::Float32, {1, 1, T, 2}, fi);
    OpDef const& u = sg.op("In", {}, odef(DType::QUInt8, {1, 1, T, 3}));
    OpDef const& z = sg.constant<float>(DType::Float32, {}, {0.0f});
    OpDef const& one = sg.constant<float>(DType::Float32, {}, {1.0f});
    EXPECT_FALSE(kora::scatter_recode_applies(sg.rp, sg.op("ScatterNd", {d.id, i.id, u.id, z.id},
                                                           odef(DType::QUInt8, {1, 40, 25, 3})).id));
    // The same index values as Int32, with the other inputs unchanged, are accepted. This shows
    // that the type alone caused the refusal above, and it is the base that the following cases
    // vary.
    OpDef const& ic = sg.constant<int32_t>(DType::Int32, {1, 1, T, 2}, idx);
    EXPECT_TRUE(kora::scatter_recode_applies(sg.rp, sg.op("ScatterNd", {d.id, ic.id, u.id, z.id},
                                                          odef(DType::QUInt8, {1, 40, 25, 3})).id));
    // a reduction constant that is not 0, an output unlike the data
    EXPECT_FALSE(kora::scatter_recode_applies(sg.rp, sg.op("ScatterNd", {d.id, ic.id, u.id, one.id},
                                                           odef(DType::QUInt8, {1, 40, 25, 3})).id));
    EXPECT_FALSE(kora::scatter_recode_applies(sg.rp, sg.op("ScatterNd", {d.id, ic.id, u.id, z.id},
                                                           odef(DType::QUInt8, {1, 40, 26, 3})).id));
    // an output unlike the data in its last dimension only
    EXPECT_FALSE(kora::scatter_recode_applies(sg.rp, sg.op("ScatterNd", {d.id, ic.id, u.id, z.id},
                                                           odef(DType::QUInt8, {1, 40, 25, 4})).id));
  }
}

}  // namespace
