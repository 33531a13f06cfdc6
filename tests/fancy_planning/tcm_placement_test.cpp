// TCM placement: taken ranges, the lifetime interval tree, placing a group
// and the sorting of live groups for chopping.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "alloc/lifetime_tree.h"
#include "alloc/taken_ranges.h"
#include "alloc/tcm_placement.h"

namespace {

using fa::TakenRanges;
using R = std::vector<TakenRanges::range>;

TakenRanges make(R const& r) {
  TakenRanges t;
  for (auto const& [s, e] : r) t.add(s, e);
  return t;
}

TEST(TakenRanges, AddRemoveUnionSubtract) {
  TakenRanges t = make({{10, 20}, {30, 40}});
  t.add(20, 25);  // touches: merged
  EXPECT_EQ(t.ranges(), (R{{10, 25}, {30, 40}}));
  t.add(5, 35);
  EXPECT_EQ(t.ranges(), (R{{5, 40}}));
  t.remove(10, 12);
  EXPECT_EQ(t.ranges(), (R{{5, 10}, {12, 40}}));
  TakenRanges o = make({{0, 6}, {38, 50}});
  EXPECT_TRUE(t.overlaps(o));
  EXPECT_FALSE(t.overlaps(make({{10, 12}, {40, 41}})));
  TakenRanges u = t;
  u.unite(o);
  EXPECT_EQ(u.ranges(), (R{{0, 10}, {12, 50}}));
  t.subtract(o);
  EXPECT_EQ(t.ranges(), (R{{6, 10}, {12, 38}}));
}

TEST(TakenRanges, FirstFitAndLargestGap) {
  TakenRanges t = make({{2, 5}, {8, 10}, {13, 20}});
  EXPECT_EQ(t.first_fit(2), 0u);
  EXPECT_EQ(t.first_fit(3), 5u);
  EXPECT_EQ(t.first_fit(4), 20u);  // no gap holds it: after the last range
  // Gaps [0,2) [5,8) [10,13) and [20,limit): equal sizes, the lower wins.
  EXPECT_EQ(t.largest_gap(23), (std::pair<uint32_t, uint32_t>{3, 5}));
  EXPECT_EQ(t.largest_gap(30), (std::pair<uint32_t, uint32_t>{10, 20}));
  EXPECT_EQ(t.largest_gap(12).first, 3u);
  EXPECT_EQ(TakenRanges().largest_gap(16), (std::pair<uint32_t, uint32_t>{16, 0}));
}

// The tree against a plain list of intervals, through random inserts,
// removals and queries; the AVL shape and cached bounds hold throughout.
TEST(LifetimeTree, MatchesBruteForce) {
  std::mt19937 rng(3);
  fa::lifetime_tree_t tree;
  struct iv {
    uint32_t lo, hi;
    int v;
  };
  std::vector<iv> model;
  size_t largest_batch = 0;
  for (int step = 0; step < 4000; ++step) {
    const unsigned op = rng() % 10;
    if (op < 5 || model.empty()) {
      const uint32_t lo = rng() % 300;
      const uint32_t hi = lo + rng() % 40;
      ASSERT_TRUE(tree.insert(lo, hi, step));
      model.push_back({lo, hi, step});
    } else if (op < 8) {
      const size_t k = rng() % model.size();
      ASSERT_TRUE(tree.remove(model[k].lo, model[k].hi, model[k].v));
      model.erase(model.begin() + long(k));
    } else {
      const uint32_t lo = rng() % 340;
      const uint32_t hi = lo + rng() % 60;
      std::multiset<int> got, want;
      auto sink = kora::make_vfunctor<void, int const*, int>([&](int const* v, int n) {
        largest_batch = std::max(largest_batch, size_t(n));
        got.insert(v, v + n);
      });
      tree.query(lo, hi, sink);
      for (iv const& m : model)
        if (m.lo <= hi && lo <= m.hi) want.insert(m.v);
      ASSERT_EQ(got, want) << "query [" << lo << ", " << hi << "]";
    }
    ASSERT_TRUE(tree.check()) << step;
  }
  EXPECT_LE(largest_batch, 64u);
  EXPECT_FALSE(tree.remove(1000, 1000, 1));
  EXPECT_FALSE(tree.insert(5, 4, 0));  // first after last: refused
}

TEST(LifetimeTree, SlabsOf32AreRecycled) {
  fa::lifetime_tree_t tree;
  for (uint32_t i = 0; i < 33; ++i) tree.insert(i, i + 1, int(i));
  EXPECT_EQ(tree.slab_count(), 2u);
  tree.clear();
  EXPECT_TRUE(tree.empty());
  for (uint32_t i = 0; i < 64; ++i) tree.insert(i * 2, i * 2, int(i));
  EXPECT_EQ(tree.slab_count(), 2u);
  for (uint32_t i = 0; i < 64; ++i) EXPECT_TRUE(tree.remove(i * 2, i * 2, int(i)));
  EXPECT_TRUE(tree.empty());
  // A query over many values streams them in batches of at most 64.
  for (uint32_t i = 0; i < 200; ++i) tree.insert(7, 9, int(i));
  std::vector<int> sizes;
  auto sink = kora::make_vfunctor<void, int const*, int>([&](int const*, int n) { sizes.push_back(n); });
  tree.query(9, 9, sink);
  EXPECT_EQ(sizes, (std::vector<int>{64, 64, 64, 8}));
  EXPECT_EQ(tree.slab_count(), 2u);
}

// Groups over a record table: one member per group unless given.
struct Plan {
  std::vector<fa::plan_record> recs{1};
  std::vector<fa::block_group_t> groups;
  int group(uint32_t start, uint32_t end, std::vector<uint32_t> member_units) {
    fa::block_group_t g;
    g.start = g.wstart = start;
    g.end = g.wend = end;
    for (uint32_t u : member_units) {
      fa::plan_record r;
      r.units = u;
      r.first_use = start;
      r.last_use = end;
      g.members.push_back(uint32_t(recs.size()));
      g.units += u;
      recs.push_back(r);
    }
    groups.push_back(std::move(g));
    return int(groups.size() - 1);
  }
};

TEST(PlaceGroup, FirstFitThenSplitThenFail) {
  Plan p;
  const int g = p.group(0, 3, {2, 3, 1});
  // One piece at the first gap that holds all 6 units.
  EXPECT_TRUE(fa::place_group(make({{0, 2}, {4, 12}}), 20, p.groups[size_t(g)], p.recs));
  EXPECT_EQ(p.groups[size_t(g)].taken.ranges(), (R{{12, 18}}));
  EXPECT_EQ(p.recs[1].tcm_unit, 12u);
  EXPECT_EQ(p.recs[2].tcm_unit, 14u);
  EXPECT_EQ(p.recs[3].tcm_unit, 17u);
  EXPECT_LE(p.groups[size_t(g)].taken.last_end(), 18u);
  // Split: gaps [2,6) (4 units) and [10,13) (3) and [15,16) below U = 16.
  EXPECT_TRUE(fa::place_group(make({{0, 2}, {6, 10}, {13, 15}}), 16, p.groups[size_t(g)], p.recs));
  EXPECT_EQ(p.recs[1].tcm_unit, 2u);   // 2 units into the largest gap
  EXPECT_EQ(p.recs[2].tcm_unit, 10u);  // 3 do not fit after it: next largest
  EXPECT_EQ(p.recs[3].tcm_unit, 4u);   // back into what is left of the first
  EXPECT_EQ(p.groups[size_t(g)].taken.ranges(), (R{{2, 5}, {10, 13}}));
  // A member larger than every gap: the rest goes together past U.
  const int h = p.group(0, 3, {2, 5, 1});
  EXPECT_FALSE(fa::place_group(make({{0, 2}, {6, 10}, {13, 16}}), 16, p.groups[size_t(h)], p.recs));
  EXPECT_EQ(p.recs[4].tcm_unit, 2u);
  EXPECT_EQ(p.recs[5].tcm_unit, 16u);
  EXPECT_EQ(p.recs[6].tcm_unit, 21u);
  EXPECT_EQ(p.groups[size_t(h)].taken.last_end(), 22u);
}

// [3, 5] and [5, 9] overlap (closed intervals); [3, 4] and [5, 9] do not.
TEST(PlaceGroup, InclusiveLifetimesDecideSharing) {
  for (uint32_t first_end : {5u, 4u}) {
    Plan p;
    const int a = p.group(3, first_end, {4});
    const int b = p.group(5, 9, {4});
    fa::lifetime_tree_t tree;
    for (int g : {a, b}) {
      TakenRanges taken;
      fa::find_live_taken_ranges(taken, tree, p.groups, p.groups[size_t(g)].start, p.groups[size_t(g)].end);
      ASSERT_TRUE(fa::place_group(taken, 8, p.groups[size_t(g)], p.recs));
      tree.insert(p.groups[size_t(g)].start, p.groups[size_t(g)].end, g);
    }
    EXPECT_EQ(p.groups[size_t(b)].taken.overlaps(p.groups[size_t(a)].taken), first_end == 4) << first_end;
  }
}

TEST(FindChoppingBlocks, SortsBeforeLiveAfter) {
  Plan p;
  const int b1 = p.group(0, 2, {1});    // ends before 10
  const int b2 = p.group(1, 6, {1});    // ends before, later
  const int l1 = p.group(8, 12, {1});   // live
  const int a1 = p.group(21, 30, {1});  // starts after 20
  const int a2 = p.group(25, 28, {1});
  fa::lifetime_tree_t tree;
  uint32_t unit = 0;
  for (int g : {b1, b2, l1, a1, a2}) {
    p.groups[size_t(g)].taken.add(unit, unit + 1);
    ++unit;
    // Working windows reach over [10, 20] for all of them.
    tree.insert(0, 40, g);
  }
  TakenRanges live, before, after;
  std::vector<int> before_ids, after_ids;
  fa::find_chopping_blocks(live, before, after, before_ids, after_ids, tree, p.groups, 10, 20);
  EXPECT_EQ(before_ids, (std::vector<int>{b1, b2}));
  EXPECT_EQ(after_ids, (std::vector<int>{a2, a1}));
  EXPECT_EQ(before.ranges(), (R{{0, 2}}));
  EXPECT_EQ(live.ranges(), (R{{2, 3}}));
  EXPECT_EQ(after.ranges(), (R{{3, 5}}));
}

TEST(PlanningBlocks, RefusedInputsAreReported) {
  fa::plan_record ok{0, 2, 1, 3, 0};
  fa::plan_record backwards{0, 2, 4, 3, 0};
  fa::plan_record huge{0, 9, 1, 3, 0};
  EXPECT_EQ(fa::tcm_units(1), 1u);  // one byte takes a whole unit
  EXPECT_EQ(fa::tcm_units(2049), 2u);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(fa::plannable_block(1, 4000, ok, 8));
  EXPECT_FALSE(fa::plannable_block(2, 0, ok, 8));
  EXPECT_FALSE(fa::plannable_block(3, 4000, backwards, 8));
  EXPECT_FALSE(fa::plannable_block(4, 9 * 2048, huge, 8));
  const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("block 2 has zero size"), std::string::npos) << out;
  EXPECT_NE(out.find("block 3: first use 4 after last use 3"), std::string::npos) << out;
  EXPECT_NE(out.find("larger than the pool"), std::string::npos) << out;
}

// Random groups placed in order over the tree, as the default planner's
// first attempt does: groups live at once never share units, and every group
// that reports success lies below U.
TEST(PlaceGroup, RandomGroupsNeverShareUnitsWhileLive) {
  std::mt19937 rng(5);
  for (int round = 0; round < 30; ++round) {
    Plan p;
    const uint32_t U = 64;
    const int n = 10 + int(rng() % 60);
    for (int i = 0; i < n; ++i) {
      const uint32_t s = rng() % 50;
      std::vector<uint32_t> members(1 + rng() % 3);
      for (uint32_t& m : members) m = 1 + rng() % 6;
      p.group(s, s + rng() % 10, members);
    }
    fa::lifetime_tree_t tree;
    std::vector<bool> ok(static_cast<size_t>(n), false);
    for (int g = 0; g < n; ++g) {
      TakenRanges taken;
      fa::find_live_taken_ranges(taken, tree, p.groups, p.groups[size_t(g)].start, p.groups[size_t(g)].end);
      ok[size_t(g)] = fa::place_group(taken, U, p.groups[size_t(g)], p.recs);
      ASSERT_FALSE(taken.overlaps(p.groups[size_t(g)].taken));
      tree.insert(p.groups[size_t(g)].start, p.groups[size_t(g)].end, g);
    }
    for (int g = 0; g < n; ++g) {
      fa::block_group_t const& a = p.groups[size_t(g)];
      // Members cover exactly the group's ranges, without overlapping.
      TakenRanges m;
      uint32_t total = 0;
      for (uint32_t id : a.members) {
        TakenRanges one;
        one.add(p.recs[id].tcm_unit, p.recs[id].tcm_unit + p.recs[id].units);
        ASSERT_FALSE(m.overlaps(one));
        m.unite(one);
        total += p.recs[id].units;
      }
      ASSERT_EQ(m, a.taken);
      ASSERT_EQ(total, a.units);
      if (ok[size_t(g)]) {
        ASSERT_LE(a.taken.last_end(), U);
      }
      for (int h = g + 1; h < n; ++h) {
        fa::block_group_t const& b = p.groups[size_t(h)];
        if (a.start <= b.end && b.start <= a.end) {
          ASSERT_FALSE(a.taken.overlaps(b.taken)) << g << " " << h;
        }
      }
    }
  }
}

}  // namespace
