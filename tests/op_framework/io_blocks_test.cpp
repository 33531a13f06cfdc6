// Op::input_output_blocks: what enumerate_blocks offers, filtered by memory
// class, for the inputs or the outputs; the block lists of TestEnumInput and
// TestEnumOutput; the node-building hook that gives an op back.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "graph/graph.h"
#include "op/op.h"
#include "op_def.h"
#include "string_tag.h"

namespace {

int g_blocks[6];

// Offers blocks 0-2 (class 0) and 3 (class 1) as its inputs, 4-5 (class 1)
// as its outputs, on behalf of two made-up tensor addresses.
class BlockOfferingOp : public Op {
 public:
  BlockOfferingOp(Graph& g, unsigned long long id) : Op(g, id) {}
  GraphStatus execute() const override { return 0; }
  GraphStatus prepare(kora::OpIoPtrs const&, bool) override { return 0; }
  GraphStatus allocate() override { return 0; }
  bool is_valid() const override { return true; }
  std::pair<uint32_t, uint32_t> num_inputs_outputs() const override { return {2, 1}; }
  void serialize(kora::Serializer&) const override {}
  Tensor const* get_input_output(unsigned, bool) const override { return nullptr; }
  // The input side makes two offers under different tensors and classes, so a class filter has
  // something to drop. The output side reuses first() as its tensor. The array b lives on the
  // stack, so the pointers must be taken out of it before this method returns.
  void enumerate_blocks(kora::MemBlockEnumerator& e, bool inputs) const override {
    void* const b[6] = {&g_blocks[0], &g_blocks[1], &g_blocks[2], &g_blocks[3], &g_blocks[4], &g_blocks[5]};
    if (inputs) {
      e.supply_blocks_func(first(), 0, b, 3);
      e.supply_blocks_func(second(), 1, b + 3, 1);
    } else {
      e.supply_blocks_func(first(), 1, b + 4, 2);
    }
  }
  // The result may be compared but never dereferenced, because an int lies at that address and not
  // a Tensor.
  static Tensor const* first() { return reinterpret_cast<Tensor const*>(&g_blocks[0]); }
  static Tensor const* second() { return reinterpret_cast<Tensor const*>(&g_blocks[1]); }
};

TEST(OpIoBlocks, CollectsWhatTheOpOffers) {
  auto g = std::make_unique<Graph>();
  BlockOfferingOp op(*g, 5);
  // A class of -1 lets both offers through, 3 + 1 = 4 blocks. The record has room for one class
  // only, and after this mixed result it is expected to hold 1, the class offered with second().
  const kora::OpIoBlocks all = op.input_output_blocks(true, -1);
  EXPECT_EQ(all.count, 4u);
  EXPECT_EQ(all.memory_class, 1);
  EXPECT_EQ(all.tensors, (std::vector<Tensor const*>{BlockOfferingOp::first(), BlockOfferingOp::second()}));
  EXPECT_EQ(all.blocks, (std::vector<void*>{&g_blocks[0], &g_blocks[1], &g_blocks[2], &g_blocks[3]}));

  // Filtering on class 0 drops the whole offer of second(), its tensor as well as its block.
  const kora::OpIoBlocks class0 = op.input_output_blocks(true, 0);
  EXPECT_EQ(class0.count, 3u);
  EXPECT_EQ(class0.memory_class, 0);
  EXPECT_EQ(class0.tensors.size(), 1u);

  const kora::OpIoBlocks outs = op.input_output_blocks(false, 1);
  EXPECT_EQ(outs.count, 2u);
  EXPECT_EQ(outs.blocks, (std::vector<void*>{&g_blocks[4], &g_blocks[5]}));

  // Nothing of the class: the record as it starts.
  const kora::OpIoBlocks none = op.input_output_blocks(false, 0);
  EXPECT_EQ(none.count, 0u);
  EXPECT_EQ(none.memory_class, -1);
  EXPECT_TRUE(none.tensors.empty());
  EXPECT_TRUE(none.blocks.empty());

  // An op that offers nothing (the base class's enumerate_blocks).
  struct Silent : BlockOfferingOp {
    using BlockOfferingOp::BlockOfferingOp;
    // Without this override the struct would inherit the offers of BlockOfferingOp. It calls the
    // version in Op by name to get past them.
    void enumerate_blocks(kora::MemBlockEnumerator& e, bool inputs) const override {
      Op::enumerate_blocks(e, inputs);
    }
  } silent(*g, 6);
  EXPECT_EQ(silent.input_output_blocks(true, -1).count, 0u);
}

TEST(OpIoBlocks, TestEnumListsTheBlocksOfEitherSide) {
  auto g = std::make_unique<Graph>();
  BlockOfferingOp op(*g, 7);
  // Blocks of class 0 and class 1 both appear, in the order offered, so this list is not filtered
  // by class.
  EXPECT_EQ(TestEnumInput(&op), (std::vector<void*>{&g_blocks[0], &g_blocks[1], &g_blocks[2], &g_blocks[3]}));
  EXPECT_EQ(TestEnumOutput(&op), (std::vector<void*>{&g_blocks[4], &g_blocks[5]}));
}

TEST(OpIoBlocks, SpecialOpHandlingGivesTheOpBack) {
  auto g = std::make_unique<Graph>();
  auto* raw = new BlockOfferingOp(*g, 8);
  // The op refers to the graph, so g is declared first and destroyed last. From here raw is only a
  // second pointer for the comparison, and ownership moves through the hook into back.
  kora::op_uptr op(raw, kora::DeleterWithDisable<Op>(false));
  const OpDef def(*g, 8, kora::string_tag_t::map_str("z::Relu"), {}, nullptr);
  kora::op_uptr back = g->special_op_handling(def, std::move(op));
  EXPECT_EQ(back.get(), raw);
  // The deleter must come back still enabled, or back would not delete the op at the end of the
  // test.
  EXPECT_FALSE(back.get_deleter().disable);
}

}  // namespace
