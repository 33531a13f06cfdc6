// Planning helpers: duplicated block runs, token rewriting, accessors, names,
// run sizes and the TCM ranges of intervals with their masks.
#include <gtest/gtest.h>

#include <vector>

#include "alloc/fa_plan_helpers.h"
#include "alloc/plan_deps.h"
#include "graph/graph.h"

namespace {

// Supplies the Graph pointer that each FancyAllocator is constructed with. The tests declare it
// before the allocator, so it is destroyed after it.
struct FakeGraph {
  Graph graph{0u};
  Graph* get() { return &graph; }
};

// P and W carry 32-bit words through pointer type: W keeps the low 32 bits, so W(P(w)) gives w
// back.
inline void* P(uint32_t w) { return reinterpret_cast<void*>(uintptr_t(w)); }
inline uint32_t W(void const* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

TEST(PlanHelpers, DuplicateBlocksAndRewriteTokens) {
  FakeGraph g;
  fa::FancyAllocator a(kora::Allocator::Mode0, g.get());
  for (int i = 0; i < 4; ++i) a.new_block(1000u * (i + 1), 256, fa::kClassTcm, 1);  // ids 1-4
  a.new_block(64, 256, fa::kClassMain, 1);                                          // id 5
  const fa::block_interval iv[] = {{1, 3}, {4, 5}};
  // Intervals are half-open, so these name blocks 1, 2 and 4, which is the 3 passed as the block
  // count. The copies take consecutive ids 6, 7 and 8 in interval order, and the call returns the
  // first.
  EXPECT_EQ(fa::allocate_duplicate_blocks(a, iv, 2, 3), 6u);
  // Ids index the table directly and entry 0 is no block: 1 + 5 originals + 3 copies.
  ASSERT_EQ(a.blocks().size(), 9u);
  EXPECT_EQ(a.blocks()[6].size, 1000u);
  EXPECT_EQ(a.blocks()[8].size, 4000u);
  EXPECT_EQ(a.blocks()[8].pool, 0u);
  // A token moves to the first copy's id plus its block's position in the run. Block 2 is at
  // position 1 and becomes 7; block 4 follows the two blocks of the first interval and becomes 8.
  // 0x1000 is no token and stays as it is.
  void* ptrs[] = {P(fa::block_token(2)), P(fa::block_token(4)), P(fa::block_token(3)), P(0x1000)};
  fa::rewrite_block_tokens(ptrs, 4, iv, 2, 6);
  EXPECT_EQ(W(ptrs[0]), fa::block_token(7));
  EXPECT_EQ(W(ptrs[1]), fa::block_token(8));
  EXPECT_EQ(W(ptrs[2]), fa::block_token(3));  // outside every interval
  EXPECT_EQ(W(ptrs[3]), 0x1000u);

  testing::internal::CaptureStdout();
  const fa::block_interval bad[] = {{0, 2}};
  const fa::block_interval main_block[] = {{5, 6}};
  // Four refusals, each returning 0: no intervals, an interval starting at id 0, a block outside
  // TCM, and a count of 4 for three blocks.
  EXPECT_EQ(fa::allocate_duplicate_blocks(a, iv, 0, 3), 0u);
  EXPECT_EQ(fa::allocate_duplicate_blocks(a, bad, 1, 2), 0u);
  EXPECT_EQ(fa::allocate_duplicate_blocks(a, main_block, 1, 1), 0u);
  EXPECT_EQ(fa::allocate_duplicate_blocks(a, iv, 2, 4), 0u);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(":534:ERROR:bad allocate_duplicate_blocks call"), std::string::npos) << out;
  EXPECT_NE(out.find(":545:ERROR:allocate_duplicate_blocks: bad interval[0] : 0:2"), std::string::npos);
  EXPECT_NE(out.find(":556:ERROR:allocate_duplicate_block refers to block 5 which is non-tcm"), std::string::npos);
  EXPECT_NE(out.find(":564:ERROR:allocate_duplicate_blocks: n_blocks doesn't match"), std::string::npos);
  // A refused call adds no blocks, so the table keeps its size.
  EXPECT_EQ(a.blocks().size(), 9u);
}

TEST(PlanHelpers, AccessorsNamesAndRunSizes) {
  FakeGraph g;
  fa::FancyAllocator a(kora::Allocator::Mode0, g.get());
  a.set_tcm_pool(nullptr, 65536);
  const uint32_t t1 = a.new_block(1000, 128, fa::kClassTcm, 3);
  const uint32_t t2 = a.new_block(20, 0, fa::kClassMain, 1);
  EXPECT_EQ(fa::token_size(a, t1), 1000u);
  EXPECT_EQ(fa::token_align(a, t1), 128u);
  EXPECT_TRUE(fa::token_is_tcm(a, t1));
  EXPECT_FALSE(fa::token_is_tcm(a, t2));
  EXPECT_EQ(fa::token_size(a, 0x1000), 0u);           // not a token
  EXPECT_EQ(fa::token_size(a, fa::block_token(9)), 0u);  // out of range
  EXPECT_EQ(fa::block_description(a.blocks()[1]), "block_size:1000, alignment:128, mem_class:TCM");
  // 65536 bytes are 32 units of 2048, and 11 is the shift: 32 << 11 = 65536.
  EXPECT_EQ(fa::tcm_size_units(a), (std::pair<uint32_t, uint32_t>{32, 11}));
  // Names have four hex digits, and eight once the id no longer fits in four.
  EXPECT_EQ(fa::block_id_name(0x2a), "i002a");
  EXPECT_EQ(fa::block_id_name(0x10000), "i00010000");
  std::vector<fa::run_entry> list;
  // Sizes count in steps of 16 bytes: 1000 becomes 1008 and 20 becomes 32, so the second block
  // starts at 1008.
  EXPECT_EQ(fa::run_total_size(a, 1, 3, 0, &list), 1008u + 32u);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].offset, 1008u);
  EXPECT_EQ(list[1].type_class, 1u);
  testing::internal::CaptureStdout();
  // Block 1 was created but never placed, so there is no address to give.
  EXPECT_EQ(fa::placed_block_address(a, 1), 0u);
  EXPECT_NE(testing::internal::GetCapturedStdout().find(":3491:ERROR:block id 1 not allocated!"), std::string::npos);
}

TEST(PlanHelpers, TcmRangesMergeAndMasks) {
  FakeGraph g;
  fa::FancyAllocator a(kora::Allocator::Mode0, g.get());
  // 1 MiB TCM: 4096 units of 256 bytes, groups of 16 KiB.
  a.set_tcm_pool(nullptr, 1u << 20);
  // Unplaced blocks have offset 0: sizes 100 and 300 cover [0, 256) and
  // [0, 512), merged into one range.
  a.new_block(100, 256, fa::kClassTcm, 1);
  a.new_block(300, 256, fa::kClassTcm, 1);
  const fa::block_interval iv[] = {{1, 3}};
  fa::tcm_ranges r = fa::tcm_ranges_of_intervals(a, iv, 1);
  EXPECT_EQ(r.bounds, (std::vector<uint32_t>{0, 512}));
  // Each group bit stands for 16 KiB and each unit bit for 256 bytes: [0, 512) lies in group 0 and
  // fills units 0 and 1.
  EXPECT_EQ(r.group_mask, 1u);
  EXPECT_EQ(r.unit_mask, 3u);
  // An interval past the block table stops the walk.
  const fa::block_interval past[] = {{1, 9}};
  fa::tcm_ranges e = fa::tcm_ranges_of_intervals(a, past, 1);
  // Blocks 1 and 2 exist, yet the interval adds no partial range.
  EXPECT_TRUE(e.bounds.empty());
  EXPECT_EQ(e.group_mask, 0u);
  EXPECT_EQ(e.unit_mask, 0u);
  // A block of 64 units or more sets every group it spans and the whole unit mask.
  a.new_block(64 * 256 + 1, 256, fa::kClassTcm, 1);
  const fa::block_interval big[] = {{3, 4}};
  fa::tcm_ranges b = fa::tcm_ranges_of_intervals(a, big, 1);
  // 16385 bytes round up to 65 units, one more than a 16 KiB group holds, so the range also
  // reaches group 1.
  EXPECT_EQ(b.bounds, (std::vector<uint32_t>{0, 65 * 256}));
  EXPECT_EQ(b.group_mask, 3u);
  EXPECT_EQ(b.unit_mask, ~uint64_t(0));
}

// Placed blocks: separate ranges stay apart, touching ones merge.
TEST(PlanHelpers, TcmRangesOfPlacedBlocks) {
  FakeGraph g;
  fa::FancyAllocator a(kora::Allocator::Mode0, g.get());
  a.set_tcm_pool(nullptr, 1u << 20);
  grdep deps;
  deps.ops.resize(1);
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t id = fa::token_index(a.new_block(2048, 256, fa::kClassTcm, 1));
    // One entry per block, all produced by op 0; i is the entry's index because deps starts empty.
    deps.entries.push_back({id, id + 1, true});
    deps.ops[0].produces.push_back(i);
  }
  // Placement must come first, since the ranges are built from the blocks' offsets.
  ASSERT_EQ(a.allocate_oplist(&deps, {}, nullptr), 0);
  // Four blocks of one op: one group, consecutive units in entry order.
  for (uint32_t id = 1; id <= 4; ++id) ASSERT_EQ(a.blocks()[id].offset, (id - 1) * 2048);
  const fa::block_interval iv[] = {{1, 2}, {3, 5}};
  fa::tcm_ranges r = fa::tcm_ranges_of_intervals(a, iv, 2);
  // Block 2 is left out, which leaves the hole from 2048 to 4096 between the two ranges.
  EXPECT_EQ(r.bounds, (std::vector<uint32_t>{0, 2048, 4096, 8192}));
  EXPECT_EQ(r.group_mask, 1u);
  // Units of 256 bytes: 0-7 and 16-31.
  EXPECT_EQ(r.unit_mask, 0xFFull | (0xFFFFull << 16));
  // The intervals are not in address order, yet the touching blocks still merge into one range.
  const fa::block_interval all[] = {{2, 3}, {1, 2}, {3, 5}};
  EXPECT_EQ(fa::tcm_ranges_of_intervals(a, all, 3).bounds, (std::vector<uint32_t>{0, 8192}));
}

}  // namespace
