// The reserving TCM planner: working windows, chopping and the sequence of
// reservation limits.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "alloc/fancy_allocator.h"
#include "alloc/plan_deps.h"
#include "graph/graph_options.h"
#include "graph/graph.h"

namespace {

struct FakeGraph {
  Graph graph{0u};
  Graph* get() { return &graph; }
};

struct Groups {
  std::vector<fa::plan_record> recs{1};
  std::vector<fa::block_group_t> groups;
  void add(uint32_t start, uint32_t end, uint32_t units) {
    fa::block_group_t g;
    g.start = g.wstart = start;
    g.end = g.wend = end;
    g.units = units;
    g.members.push_back(uint32_t(recs.size()));
    recs.push_back(fa::plan_record{0, units, start, end, 0});
    groups.push_back(std::move(g));
  }
};

// First attempt: a group keeps its units reserved from position 0; a later
// group living before it takes those units only by chopping its window.
TEST(ReservingPlanner, FirstAttemptReservesFromZeroAndChops) {
  FakeGraph fg;
  fa::FancyAllocator a(kora::Allocator::Mode0, fg.get());
  a.set_tcm_pool(nullptr, 16 * 2048);
  Groups g;
  g.add(5, 9, 8);  // placed first (later last use)
  g.add(0, 3, 8);
  std::vector<int64_t> limits;
  EXPECT_EQ(a.plan_tcm_reserving(g.groups, g.recs, 16, 10, &limits), 0);
  EXPECT_EQ(limits, (std::vector<int64_t>{15}));
  EXPECT_EQ(g.recs[1].tcm_unit, 0u);
  EXPECT_EQ(g.recs[2].tcm_unit, 0u);  // 8 + 8 > L = 15: the first group is chopped
  EXPECT_EQ(g.groups[0].wstart, 4u);  // its window starts past the second's end
  EXPECT_EQ(g.groups[0].wend, 9u);
  EXPECT_EQ(g.groups[1].wstart, 0u);
  EXPECT_EQ(g.groups[1].wend, 3u);
}

// Three groups live at once need 24 of 16 units: the attempts run with the
// limit 15U/16 three times, then 11U/16, 7U/16 and 3U/16, and the result is
// 14 when the limit falls below 0.
TEST(ReservingPlanner, LimitsFallUntilResult14) {
  FakeGraph fg;
  fa::FancyAllocator a(kora::Allocator::Mode0, fg.get());
  a.set_tcm_pool(nullptr, 16 * 2048);
  Groups g;
  for (int i = 0; i < 3; ++i) g.add(0, 4, 8);
  std::vector<int64_t> limits;
  EXPECT_EQ(a.plan_tcm_reserving(g.groups, g.recs, 16, 5, &limits), 14);
  EXPECT_EQ(limits, (std::vector<int64_t>{15, 15, 15, 11, 11, 11, 7, 7, 7, 3, 3, 3}));
}

// Random op lists planned by the reserving planner through allocate_oplist:
// blocks live at once never share TCM bytes and lie inside the TCM.
TEST(ReservingPlanner, RandomTablesGiveSoundPlans) {
  std::mt19937 rng(23);
  int fitted = 0;
  for (int round = 0; round < 60; ++round) {
    FakeGraph fg;
    fa::FancyAllocator a(kora::Allocator::Mode0, fg.get());
    const uint32_t units = 16 + rng() % 48;
    a.set_tcm_pool(nullptr, units * 2048);
    grdep deps;
    const uint32_t nops = 5 + rng() % 40;
    deps.ops.resize(nops);
    std::vector<std::pair<uint32_t, uint32_t>> life(1);
    const uint32_t nent = 5 + rng() % 40;
    for (uint32_t e = 0; e < nent; ++e) {
      const uint32_t p = rng() % nops;
      uint32_t last = p;
      for (uint32_t c = 0, nc = rng() % 3; c < nc; ++c) {
        const uint32_t q = p + rng() % (nops - p);
        deps.ops[q].consumes.push_back(e);
        last = std::max(last, q);
      }
      deps.ops[p].produces.push_back(e);
      grdep::entry_record r;
      r.tcm = true;
      const uint32_t nb = 1 + rng() % 3;
      for (uint32_t b = 0; b < nb; ++b) {
        const uint32_t id = fa::token_index(a.new_block(1 + rng() % (4 * 2048), 256, fa::kClassTcm, 1));
        if (b == 0) r.first_block = id;
        r.end_block = id + 1;
        life.push_back({p, last});
      }
      deps.entries.push_back(r);
    }
    GraphOptions o;
    ASSERT_EQ(o.set("allocator_version", "reserving"), 0);
    const int res = a.allocate_oplist(&deps, {}, &o);
    ASSERT_TRUE(res == 0 || res == 14);
    if (res != 0) continue;
    ++fitted;
    auto const& t = a.blocks();
    for (uint32_t i = 1; i < t.size(); ++i) {
      ASSERT_EQ(t[i].pool, 1u);
      ASSERT_LE(t[i].offset + t[i].size, units * 2048);
      for (uint32_t j = i + 1; j < t.size(); ++j) {
        if (!(life[i].first <= life[j].second && life[j].first <= life[i].second)) continue;
        ASSERT_TRUE(t[i].offset + t[i].size <= t[j].offset || t[j].offset + t[j].size <= t[i].offset)
            << i << " " << j;
      }
    }
  }
  EXPECT_GT(fitted, 20);
}

}  // namespace
