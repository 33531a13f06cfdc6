// The flat allocators of main-memory placement: the range list, the bitmaps,
// the size classes and the map-based free-range allocator.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "alloc/flat_allocator.h"
#include "alloc/flat_bitmap.h"
#include "alloc/flat_range_list.h"

namespace {

using fa::FlatRangeList;

// Block sizes against their bitmap and class (-1: the range allocator).
TEST(FlatSizeClass, BlockSizesMapToBitmapsAndClasses) {
  struct Case {
    uint32_t size;
    int bitmap;
    int cls;
  };
  const Case cases[] = {
      {100, 0, 0},   {768, 0, 0},   {769, 2, 0},   {1024, 2, 0},    {1025, 0, 1},        {1537, 2, 1},
      {6145, 2, 3},  {8193, 1, 0},  {65537, 1, 3}, {3 * 32768 + 1, 3, 3}, {131072, 3, 3}, {131073, -1, -1},
      {1, 0, 0},     {0xFFFFFFFFu, -1, -1},
  };
  for (Case const& c : cases) {
    const unsigned code = fa::flat_size_code(c.size);
    if (c.bitmap < 0) {
      EXPECT_EQ(code, 32u) << c.size;
    } else {
      EXPECT_EQ(code, 16u + (unsigned(c.bitmap) << 2 | unsigned(c.cls))) << c.size;
    }
  }
}

// Every size up to the bitmap limit: the class holds the block and is the
// smallest of 768 * 2^k and 1024 * 2^k that does.
TEST(FlatSizeClass, SmallestHoldingClass) {
  std::vector<uint32_t> classes;
  for (uint32_t k = 0; k < 8; ++k) {
    classes.push_back(768u << k);
    classes.push_back(1024u << k);
  }
  for (uint32_t size = 1; size <= 131072; size += 37) {
    const unsigned code = fa::flat_size_code(size) - 16;
    const uint32_t bytes = fa::kBitmapUnit[code >> 2] << (code & 3);
    uint32_t best = UINT32_MAX;
    for (uint32_t c : classes)
      if (c >= size && c < best) best = c;
    ASSERT_EQ(bytes, best) << size;
  }
}

TEST(FlatRangeList, FreshListAllocatesFromTop) {
  FlatRangeList l;
  EXPECT_EQ(l.validate(), 0);
  EXPECT_TRUE(l.is_empty());
  EXPECT_EQ(l.alloc(1000), 0u);
  EXPECT_EQ(l.alloc(500), 1000u);
  EXPECT_EQ(l.top(), 1500u);
  EXPECT_EQ(l.high_water(), 1500u);
  EXPECT_EQ(l.words(), (std::vector<uint32_t>{0, 0, 1500}));
  EXPECT_EQ(l.validate(), 0);
}

TEST(FlatRangeList, FreeBelowTopLowersTop) {
  FlatRangeList l;
  l.alloc(100);
  l.alloc(200);
  l.free(100, 300);
  EXPECT_EQ(l.top(), 100u);
  EXPECT_EQ(l.words(), (std::vector<uint32_t>{0, 0, 100}));
  EXPECT_EQ(l.high_water(), 300u);
  l.free(0, 100);
  EXPECT_TRUE(l.is_empty());
  EXPECT_EQ(l.validate(), 0);
}

TEST(FlatRangeList, GapsMergeAndAreReused) {
  FlatRangeList l;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(l.alloc(100), uint32_t(100 * i));
  l.free(100, 200);
  l.free(300, 400);
  EXPECT_EQ(l.words(), (std::vector<uint32_t>{0, 0, 100, 200, 300, 400, 500}));
  EXPECT_EQ(l.validate(), 0);
  l.free(200, 300);  // joins the two gaps
  EXPECT_EQ(l.words(), (std::vector<uint32_t>{0, 0, 100, 400, 500}));
  EXPECT_EQ(l.largest_gap_bound(), 300u);
  EXPECT_EQ(l.alloc(300), 100u);  // used up exactly: the gap disappears
  EXPECT_EQ(l.words(), (std::vector<uint32_t>{0, 0, 500}));
  l.free(0, 100);  // the first gap grows upward from 0
  EXPECT_EQ(l.words(), (std::vector<uint32_t>{0, 100, 500}));
  EXPECT_EQ(l.alloc(40), 0u);  // the first gap keeps s0 = 0
  EXPECT_EQ(l.words(), (std::vector<uint32_t>{0, 0, 40, 100, 500}));
  EXPECT_EQ(l.validate(), 0);
}

TEST(FlatRangeList, FailedScanLowersTheBound) {
  FlatRangeList l;
  for (int i = 0; i < 6; ++i) l.alloc(100);
  l.free(100, 200);
  l.free(300, 400);
  EXPECT_EQ(l.largest_gap_bound(), 100u);
  // Larger than every gap but within the bound after a free of 150 bytes:
  l.free(500, 600);
  EXPECT_EQ(l.alloc(50), 100u);  // next fit from the rover
  // A request of 100 finds the gap at 300 or 500.
  const uint32_t a = l.alloc(100);
  EXPECT_TRUE(a == 300u || a == 500u);
  EXPECT_EQ(l.validate(), 0);
  // A request above every gap: a scan first, which lowers the bound ...
  const uint32_t top = l.top();
  EXPECT_EQ(l.alloc(90), top);
  EXPECT_LT(l.largest_gap_bound(), 90u);
  EXPECT_EQ(l.validate(), 0);
  // ... then straight to top.
  EXPECT_EQ(l.alloc(80), top + 90);
  EXPECT_EQ(l.validate(), 0);
}

TEST(FlatRangeList, TopReaching2To32Overflows) {
  FlatRangeList l;
  l.alloc(0xFFFFF000u);
  EXPECT_THROW(l.alloc(0x1000u), std::length_error);
  EXPECT_EQ(l.alloc(0xFFFu), 0xFFFFF000u);
  try {
    l.alloc(1);
    FAIL();
  } catch (std::length_error const& e) {
    EXPECT_STREQ(e.what(), "flat allocation");
  }
}

TEST(FlatRangeList, DeferredFreeCacheServesTheNextAllocation) {
  FlatRangeList l;
  for (int i = 0; i < 8; ++i) l.alloc(1000);
  l.free_deferred(2000, 1000);
  EXPECT_EQ(l.cache_count(), 1u);
  l.free_deferred(3000, 1000);  // touches A: merged
  EXPECT_EQ(l.cache_count(), 1u);
  l.free_deferred(6000, 500);  // apart: B
  EXPECT_EQ(l.cache_count(), 2u);
  EXPECT_EQ(l.validate(), 0);
  const auto before = l.words();
  EXPECT_EQ(l.alloc(500), 6000u);  // B: fits exactly and A is larger
  EXPECT_EQ(l.words(), before);    // no array touched
  EXPECT_EQ(l.cache_count(), 1u);
  l.free_deferred(6000, 500);
  l.free_deferred(4000, 2000);  // fills the space between A and B: one entry
  EXPECT_EQ(l.cache_count(), 1u);
  EXPECT_EQ(l.cached(0).start, 2000u);
  EXPECT_EQ(l.cached(0).end, 6500u);
  l.free_deferred(0, 1000);
  l.free_deferred(7500, 500);  // above B: A goes to the list
  EXPECT_EQ(l.cache_count(), 2u);
  EXPECT_EQ(l.cached(0).start, 2000u);
  EXPECT_EQ(l.validate(), 0);
  EXPECT_EQ(l.words(), (std::vector<uint32_t>{0, 1000, 8000}));
  l.flush();
  EXPECT_EQ(l.cache_count(), 0u);
  EXPECT_EQ(l.words(), (std::vector<uint32_t>{0, 1000, 2000, 6500, 7500}));
  EXPECT_EQ(l.validate(), 0);
}

// Random allocations and frees (direct and deferred) against a model of the
// used ranges: nothing handed out overlaps anything live, and the list
// validates after every step and is empty once everything is freed.
TEST(FlatRangeList, RandomWorkloadKeepsInvariants) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    FlatRangeList l;
    std::map<uint32_t, uint32_t> live;  // start -> end
    for (int step = 0; step < 600; ++step) {
      const bool do_alloc = live.empty() || rng() % 100 < 55;
      if (do_alloc) {
        const uint32_t size = 1 + rng() % (rng() % 4 == 0 ? 5000 : 300);
        const uint32_t s = l.alloc(size);
        auto it = live.upper_bound(s);
        if (it != live.end()) {
          ASSERT_LE(s + size, it->first);
        }
        if (it != live.begin()) {
          ASSERT_LE(std::prev(it)->second, s);
        }
        live[s] = s + size;
      } else {
        auto it = live.begin();
        std::advance(it, rng() % live.size());
        if (rng() & 1)
          l.free_deferred(it->first, it->second - it->first);
        else
          l.free(it->first, it->second);
        live.erase(it);
      }
      ASSERT_EQ(l.validate(), 0) << "round " << round << " step " << step;
    }
    for (auto const& [s, e] : live) l.free(s, e);
    EXPECT_TRUE(l.is_empty());
    EXPECT_EQ(l.validate(), 0);
  }
}

TEST(FlatBitmap, AlignedGroupsAndHints) {
  fa::FlatBitmapAllocator b;
  EXPECT_EQ(b.alloc(0), 0u);
  EXPECT_EQ(b.alloc(1), 2u);  // aligned pair
  EXPECT_EQ(b.alloc(2), 4u);
  EXPECT_EQ(b.alloc(3), 8u);
  EXPECT_EQ(b.alloc(0), 1u);
  EXPECT_EQ(b.used_bits(), 1u + 2 + 4 + 8 + 1);
  EXPECT_EQ(b.high_water_bits(), 16u);
  b.free(2, 4);
  EXPECT_EQ(b.used_bits(), 12u);
  EXPECT_EQ(b.alloc(1), 4u);
  EXPECT_EQ(b.high_water_bits(), 16u);
}

TEST(FlatBitmap, FullWordsAppendAWord) {
  fa::FlatBitmapAllocator b;
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(b.alloc(3), 8 * i);
  EXPECT_EQ(b.words().size(), 1u);
  EXPECT_EQ(b.alloc(0), 64u);  // every word full: a new word
  EXPECT_EQ(b.words().size(), 2u);
  EXPECT_EQ(b.alloc(3), 72u);
  b.free(3, 16);
  EXPECT_EQ(b.hint(3), 0u);
  EXPECT_EQ(b.alloc(3), 16u);
  EXPECT_EQ(b.high_water_bits(), 80u);
}

TEST(FlatAllocatorMap, NextFitGrowAndMerge) {
  fa::FlatAllocator a;
  EXPECT_EQ(a.alloc(100, 0), (std::pair<bool, uint32_t>{false, 0}));
  EXPECT_EQ(a.alloc(100, fa::FlatAllocator::kGrow), (std::pair<bool, uint32_t>{true, 0}));
  EXPECT_EQ(a.alloc(100, fa::FlatAllocator::kGrow), (std::pair<bool, uint32_t>{true, 100}));
  EXPECT_EQ(a.alloc(100, fa::FlatAllocator::kGrow), (std::pair<bool, uint32_t>{true, 200}));
  EXPECT_EQ(a.top(), 300u);
  a.free(0, 100);
  EXPECT_EQ(a.alloc(60, 0), (std::pair<bool, uint32_t>{true, 0}));
  a.free(100, 100);  // merges with [60, 100)
  EXPECT_EQ(a.alloc(140, 0), (std::pair<bool, uint32_t>{true, 60}));
  EXPECT_EQ(a.alloc(1, 0).first, false);
  a.free(200, 100);  // merges into the last gap: top's gap
  EXPECT_EQ(a.alloc(100, fa::FlatAllocator::kGrow), (std::pair<bool, uint32_t>{true, 200}));
  a.reset();
  EXPECT_EQ(a.gaps(), (std::map<uint32_t, uint32_t>{{0, 0}}));
  a.alloc(0xFFFFF000u, fa::FlatAllocator::kGrow);
  EXPECT_THROW(a.alloc(0x1000u, fa::FlatAllocator::kGrow), std::length_error);
}

}  // namespace
