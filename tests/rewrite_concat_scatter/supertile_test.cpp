// Supertile building on synthetic split graphs: which pieces are grouped,
// the tile counts and the new split entries, and the SuperTileOp's answers.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "../rewrite/rewrite_test_util.h"
#include "rewrite/split_history.h"
#include "rewrite/supertile.h"
#include "tensor/concrete_tensor.h"
#include "tensor/tdefs_flat.h"

namespace {

using namespace rw_test;

// A piece op: one input slot, one output of `bytes` bytes, a flag word.
class PieceOp : public Op {
 public:
  PieceOp(Graph& g, unsigned long long id, uint32_t flags, uint32_t bytes) : Op(g, id), flags_(flags) {
    out_ = std::make_unique<ConcreteTensor<Tdefs::QuantUint8>>(nullptr, odef(DType::QUInt8, {1, 1, 1, bytes}), g);
  }
  GraphStatus execute() const override { return 0; }
  GraphStatus prepare(kora::OpIoPtrs const&, bool) override { return 0; }
  GraphStatus allocate() override {
    ++allocated;
    return 0;
  }
  bool is_valid() const override { return true; }
  std::pair<uint32_t, uint32_t> num_inputs_outputs() const override { return {1, 1}; }
  uint32_t get_flag_word() const override { return flags_; }
  void serialize(kora::Serializer&) const override {}
  Tensor const* get_input_output(unsigned i, bool is_input) const override {
    return !is_input && i == 0 ? out_.get() : nullptr;
  }
  mutable int allocated = 0;

 private:
  uint32_t flags_;
  std::unique_ptr<Tensor> out_;
};

struct Split : GraphFixture {
  std::vector<unsigned long long> pieces;
  uint32_t first_key = 0;

  // n pieces of size S from first position P of dim 1, named name, each
  // reading the source and read by one sink; piece bytes per piece.
  void make(unsigned n, unsigned S, unsigned P, uint32_t flags, std::vector<uint32_t> bytes = {},
            char const* name = "Conv", std::vector<unsigned> skip = {}) {
    node("In", 1, {}, odef(DType::QUInt8, {1, 1, 1, 8}));
    auto& words = defs.split_history_words();
    first_key = kora::split_history_append(words, 1, 0x77, 0, n, S, P);
    uint32_t key = first_key;
    std::vector<OpRef> outs;
    for (unsigned i = 0; i < n; ++i, key = kora::split_history_successor(key)) {
      bool skipped = false;
      for (unsigned s : skip) skipped |= s == i;
      if (skipped) continue;
      const unsigned long long id = 0x10 + i;
      OpDef* d = node(name, id, {1}, odef(DType::QUInt8, {1, 1, 1, 8}));
      d->split_history = key;
      defs.insert_op(id, kora::op_uptr(new PieceOp(g, id, flags, bytes.empty() ? 64 : bytes[i]),
                                       kora::DeleterWithDisable<Op>(false)),
                     false);
      pieces.push_back(id);
      outs.push_back(id);
    }
    node("Out", 0x100, outs, odef(DType::QUInt8, {1, 1, 1, 8}));
  }
  Op* op(unsigned long long id) {
    auto it = defs.op_map().find(id);
    return it == defs.op_map().end() ? nullptr : it->second.get();
  }
  // Member counts of the supertiles found at the piece ids, in id order.
  std::vector<size_t> tiles() {
    std::vector<size_t> v;
    for (unsigned long long id : pieces)
      if (auto const* m = g.get_supertiled_ops(op(id))) v.push_back(m->size());
    return v;
  }
  kora::splithist_t::level innermost(unsigned long long id) {
    kora::splithist_t h;
    EXPECT_TRUE(static_cast<kora::SpecialPrepOpBase*>(op(id))->get_splithist(id, h));
    return h.levels.back();
  }
};

TEST(Supertiles, ConsecutivePiecesAreCutIntoTilesOfADividingCount) {
  {  // four pieces at 4..7, T = 4: one tile of four at position 1, size 4 S
    Split s;
    s.g.options().supertile_ztu_ntiles = 4;
    s.make(4, 3, 4, 0x8);
    s.g.make_supertiles();
    EXPECT_EQ(s.tiles(), std::vector<size_t>{4});
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(s.op(s.pieces[i]), nullptr);
    auto l = s.innermost(s.pieces[0]);
    EXPECT_EQ(l.dim, 1u);
    EXPECT_EQ(l.piece_size, 12u);
    EXPECT_EQ(l.position, 1u);
  }
  {  // S = 1 at 2..5: 4 and 3 do not divide 2, so tiles of two at 1 and 2
    Split s;
    s.g.options().supertile_ztu_ntiles = 4;
    s.make(4, 1, 2, 0x8);
    s.g.make_supertiles();
    EXPECT_EQ(s.tiles(), (std::vector<size_t>{2, 2}));
    EXPECT_EQ(s.innermost(s.pieces[0]).position, 1u);
    EXPECT_EQ(s.innermost(s.pieces[2]).position, 2u);
    EXPECT_EQ(s.innermost(s.pieces[2]).piece_size, 2u);
  }
  {  // seven from 0 with T = 3 (compute unit): 3, 3 and a piece left alone
    Split s;
    s.g.options().supertile_cwu_ntiles = 3;
    s.make(7, 2, 0, 0x4);
    s.g.make_supertiles();
    EXPECT_EQ(s.tiles(), (std::vector<size_t>{3, 3}));
    EXPECT_NE(dynamic_cast<PieceOp*>(s.op(s.pieces[6])), nullptr);
    EXPECT_EQ(s.innermost(s.pieces[3]).position, 1u);
  }
  {  // the byte budget caps the count: 1 KiB over 400-byte pieces gives 2
    Split s;
    s.g.options().supertile_ztu_ntiles = 4;
    s.g.options().supertile_max_size_kb = 1;
    s.make(4, 1, 0, 0x8, {400, 400, 400, 400});
    s.g.make_supertiles();
    EXPECT_EQ(s.tiles(), (std::vector<size_t>{2, 2}));
  }
}

TEST(Supertiles, GroupsThatCannotBeTiledStayAsTheyWere) {
  struct Case {
    char const* what;
    int ztu, cwu;
    uint32_t flags;
    std::vector<uint32_t> bytes;
    std::vector<unsigned> skip;
    char const* name;
  };
  const Case cases[] = {
      {"tile counts of 0 and 1", 1, 0, 0xC, {}, {}, "Conv"},
      {"compute-unit op with 0x2000", 0, 4, 0x2004, {}, {}, "Conv"},
      {"compute-unit op with 0x20000", 0, 4, 0x20004, {}, {}, "Conv"},
      {"positions 0, 1, 3", 4, 0, 0x8, {}, {2}, "Conv"},
      {"a member above the budget", 4, 0, 0x8, {64, 64, 300000, 64}, {}, "Conv"},
      {"members without bytes", 4, 0, 0x8, {0, 0, 0, 0}, {}, "Conv"},  // used to divide by zero
      {"a boundary op", 4, 0, 0x8, {}, {}, "z::Concat"},
  };
  for (Case const& k : cases) {
    Split s;
    s.g.options().supertile_ztu_ntiles = k.ztu;
    s.g.options().supertile_cwu_ntiles = k.cwu;
    s.make(4, 1, 0, k.flags, k.bytes, k.name, k.skip);
    const size_t words = s.defs.split_history_words().size();
    s.g.make_supertiles();
    EXPECT_TRUE(s.tiles().empty()) << k.what;
    for (unsigned long long id : s.pieces) EXPECT_NE(dynamic_cast<PieceOp*>(s.op(id)), nullptr) << k.what;
    EXPECT_EQ(s.defs.split_history_words().size(), words) << k.what;
  }
}

TEST(Supertiles, AutothreadGroupsBecomeOneTileAndTheTileAnswersForItsMembers) {
  Split s;
  s.g.options().supertile_ztu_ntiles = 2;
  s.g.options().supertile_autothread_only = true;
  s.make(5, 1, 0, 0x8, {10, 20, 30, 40, 50});
  kora::graph_rewrite_state(s.g).autothread.insert(s.first_key >> 10);
  std::vector<PieceOp*> raw;
  for (unsigned long long id : s.pieces) raw.push_back(static_cast<PieceOp*>(s.op(id)));
  s.g.make_supertiles();
  ASSERT_EQ(s.tiles(), std::vector<size_t>{5});
  auto* t = static_cast<kora::SuperTileOp*>(s.op(s.pieces[0]));
  EXPECT_TRUE(s.g.is_SuperTileOp_ptr(t));
  EXPECT_FALSE(s.g.is_SuperTileOp_ptr(nullptr));
  EXPECT_EQ(t->split_key(), 0u);  // the parent of a top-level split
  EXPECT_EQ(t->num_inputs_outputs(), (std::pair<uint32_t, uint32_t>{5, 5}));
  EXPECT_EQ(t->get_input_output(3, false), raw[3]->get_input_output(0, false));
  EXPECT_EQ(t->get_input_output(5, false), nullptr);
  ASSERT_EQ(t->allocate(), 0);
  for (PieceOp* p : raw) EXPECT_EQ(p->allocated, 1);
  kora::string_tag_t name;
  EXPECT_TRUE(t->get_opdef_name(0, name));
  EXPECT_EQ(name, tag("t::Conv"));
  unsigned long flags = 0;
  EXPECT_TRUE(t->get_flags_word(0, flags));
  EXPECT_EQ(flags, 0x8u);
  float cost = 0, one = raw[0]->cost();
  EXPECT_TRUE(t->get_cost(0, cost));
  EXPECT_EQ(cost, one * 5);
  bool vol = true;
  EXPECT_TRUE(t->get_is_volatile(0, vol));
  EXPECT_FALSE(vol);
  EXPECT_EQ(t->compile().first, &kora::Executable::no_op_function);
}

}  // namespace

namespace {

// A piece that reads the other piece leaves no place for the tile between
// the producers and the consumers: nothing is built.
TEST(Supertiles, NoAnchorBetweenProducersAndConsumersBuildsNothing) {
  Split s;
  s.g.options().supertile_ztu_ntiles = 2;
  s.node("In", 1, {}, odef(DType::QUInt8, {1, 1, 1, 8}));
  auto& words = s.defs.split_history_words();
  const uint32_t key = kora::split_history_append(words, 1, 0x77, 0, 2, 1, 0);
  s.node("Conv", 0x10, {1}, odef(DType::QUInt8, {1, 1, 1, 8}))->split_history = key;
  s.node("Conv", 0x11, {0x10}, odef(DType::QUInt8, {1, 1, 1, 8}))->split_history = kora::split_history_successor(key);
  s.node("Out", 0x100, {0x11}, odef(DType::QUInt8, {1, 1, 1, 8}));
  for (unsigned long long id : {0x10ull, 0x11ull}) {
    s.defs.insert_op(id, kora::op_uptr(new PieceOp(s.g, id, 0x8, 64), kora::DeleterWithDisable<Op>(false)), false);
    s.pieces.push_back(id);
  }
  s.g.make_supertiles();
  EXPECT_TRUE(s.tiles().empty());
  EXPECT_NE(dynamic_cast<PieceOp*>(s.op(0x10)), nullptr);
  EXPECT_NE(dynamic_cast<PieceOp*>(s.op(0x11)), nullptr);
}

}  // namespace
