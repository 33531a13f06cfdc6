// Main-memory placement: the replay of allocation and release events and
// the pools made from the allocators' high-water marks.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <vector>

#include "alloc/fancy_allocator.h"
#include "alloc/flat_bitmap.h"
#include "alloc/main_placement.h"
#include "graph/graph.h"

namespace {

// An empty graph, owner of the planner's tracked blocks.
struct FakeGraph {
  Graph graph{0u};
  Graph* get() { return &graph; }
};

// Bytes a placed block covers in its allocator's space.
uint32_t covered(uint32_t size, unsigned alloc_code) {
  if (alloc_code == 32) return size;
  const unsigned c = fa::flat_size_code(size) - 16;
  return fa::kBitmapUnit[c >> 2] << (c & 3);
}

TEST(MainReplay, SizeFiguresGiveTheirAllocators) {
  const uint32_t sizes[] = {100, 769, 1025, 1537, 6145, 8193, 65537, 3 * 32768 + 1, 131073};
  const unsigned codes[] = {16, 16 + 2, 16, 16 + 2, 16 + 2, 16 + 1, 16 + 1, 16 + 3, 32};
  std::vector<fa::main_block> blocks;
  for (uint32_t i = 0; i < 9; ++i) blocks.push_back({i + 1, sizes[i], i, i});
  fa::main_replay r = fa::replay_main_memory(blocks);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(r.code[size_t(i)], codes[i]) << sizes[i];
  EXPECT_EQ(r.range_high_water, 131073u);
  EXPECT_EQ(r.bitmap_bytes[0], 2u * 768);  // class 1 (1536 bytes) reuses bits 0-1
  EXPECT_EQ(r.bitmap_bytes[3], 8u * 16384);
  EXPECT_EQ(r.ranges.validate(), 0);
}

// An op's input (last use p) and output (first use p) never share memory:
// at one position every allocation comes before every release.
TEST(MainReplay, InputAndOutputOfOneOpDoNotShare) {
  for (uint32_t size : {512u, 4000u, 200000u}) {
    std::vector<fa::main_block> blocks = {{1, size, 0, 1}, {2, size, 1, 2}, {3, size, 2, 2}};
    fa::main_replay r = fa::replay_main_memory(blocks);
    EXPECT_NE(r.offset[0], r.offset[1]) << size;
    EXPECT_EQ(r.offset[0], r.offset[2]) << size;  // free by position 2
  }
}

// Random block tables: blocks live at once never overlap in their
// allocator's space, and the range list validates and is empty at the end.
TEST(MainReplay, RandomTablesNeverOverlapLiveBlocks) {
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    std::vector<fa::main_block> blocks;
    const uint32_t n = 20 + rng() % 200;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t first = rng() % 100;
      const uint32_t last = first + rng() % 20;
      const uint32_t size = rng() % 3 == 0 ? 131073 + rng() % 500000 : 1 + rng() % 131072;
      blocks.push_back({i + 1, size, first, last});
    }
    fa::main_replay r = fa::replay_main_memory(blocks);
    EXPECT_EQ(r.ranges.validate(), 0);
    EXPECT_TRUE(r.ranges.is_empty());
    for (uint32_t i = 0; i < n; ++i) {
      const unsigned ci = r.code[i];
      ASSERT_TRUE(ci == 32 || (ci >= 16 && ci <= 19));
      const uint32_t ei = r.offset[i] + covered(blocks[i].size, ci);
      ASSERT_LE(ei, ci == 32 ? r.range_high_water : r.bitmap_bytes[ci - 16]);
      for (uint32_t j = i + 1; j < n; ++j) {
        if (r.code[j] != ci) continue;
        const bool live_together = blocks[i].first_use <= blocks[j].last_use && blocks[j].first_use <= blocks[i].last_use;
        if (!live_together) continue;
        const uint32_t ej = r.offset[j] + covered(blocks[j].size, ci);
        ASSERT_TRUE(ei <= r.offset[j] || ej <= r.offset[i]) << "blocks " << i << " and " << j;
      }
    }
  }
}

TEST(MainPlacement, PoolsFromHighWaterMarksAndRefusals) {
  FakeGraph g;
  fa::FancyAllocator a(kora::Allocator::Mode0, g.get());
  const uint32_t b1 = fa::token_index(a.new_block(1000, 16, fa::kClassMain, 1));
  const uint32_t b2 = fa::token_index(a.new_block(1000, 16, fa::kClassMain, 1));
  const uint32_t b3 = fa::token_index(a.new_block(300000, 16, fa::kClassMain, 1));
  const uint32_t b4 = fa::token_index(a.new_block(0, 16, fa::kClassMain, 1));
  const uint32_t b5 = fa::token_index(a.new_block(64, 16, fa::kClassMain, 1));
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  const unsigned placed = a.place_main_blocks({{b1, 0, 0, 1}, {b2, 0, 1, 2}, {b3, 0, 0, 2}, {b4, 0, 0, 0}, {b5, 0, 3, 2}});
  const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_EQ(placed, 3u);
  EXPECT_NE(out.find("zero size"), std::string::npos) << out;
  EXPECT_NE(out.find("after last use"), std::string::npos) << out;
  // Pools: TCM, then the range pool (300000 bytes), then bitmap 2 (2 x 1024).
  ASSERT_EQ(a.pool_count(), 3u);
  EXPECT_EQ(a.pools()[1].size, 300032u);  // rounded up to its alignment
  EXPECT_EQ(a.pools()[2].size, 2048u);
  auto const& t = a.blocks();
  EXPECT_EQ(t[b3].pool, 2u);
  EXPECT_EQ(t[b1].pool, 3u);
  EXPECT_EQ(t[b2].pool, 3u);
  EXPECT_NE(t[b1].offset, t[b2].offset);
  EXPECT_EQ(t[b4].pool, 0u);
  EXPECT_EQ(t[b5].pool, 0u);
  for (uint32_t id : {b1, b2, b3}) EXPECT_LE(t[id].offset + t[id].size, a.pools()[t[id].pool - 1].size);
}

}  // namespace
