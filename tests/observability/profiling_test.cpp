// Profiles from scripted op traces: level-1 cycles per op, the level-2
// sweep, the 64-bit time rebuild, the sweep order and the yield window.
#include "graph/profiling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace kora::profiling;

// A small op table: record key -> op.
struct Ops {
  std::map<uint32_t, OpInfo> table;
  OpLookup lookup() const {
    return [this](uint32_t key, OpInfo& out) {
      auto it = table.find(key);
      if (it == table.end()) return false;
      out = it->second;
      return true;
    };
  }
};

template <typename T>
T const& as(ProfileObjects const& v, size_t i) {
  auto const* p = dynamic_cast<T const*>(v.at(i).get());
  EXPECT_NE(p, nullptr);
  return *p;
}

std::vector<uint32_t> sorted(std::unordered_set<uint32_t> const& s) {
  std::vector<uint32_t> v(s.begin(), s.end());
  std::sort(v.begin(), v.end());
  return v;
}

TEST(DetailedProfile, SumsRecordsPerOpInIdOrderAndSkipsTimeChecksAndZeroIds) {
  Ops ops;
  ops.table[0x1000] = {0x0000000700000030ull, 4};
  ops.table[0x1010] = {0x0000000500000010ull, 0};
  ops.table[0x1020] = {0x0000000900000000ull, 0};  // a chunk preload: low word 0
  ops.table[0x1030] = {0x0000000600000030ull, 0};  // same low word as 0x1000
  const TraceRecord recs[] = {
      {0, 0x3000, 77, 0},            // time check
      {100, 1, 150, 0x1000},
      {200, 1, 260, 0x1010},
      {300, 1, 310, 0x1020},
      {0xFFFFFFF0u, 2, 0x10, 0x1010},  // the op ran again; 32-bit wrap
      {400, 1, 404, 0x1030},
      {500, 1, 600, 0x9999},         // names no op
  };
  ProfileObjects out;
  ASSERT_EQ(detailed_profile(recs, std::size(recs), ops.lookup(), 2, out), 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(as<ZelOpDetailedProfileObj>(out, 0).op_id, 0x10u);
  EXPECT_EQ(as<ZelOpDetailedProfileObj>(out, 0).cycles, 60u + 0x20u);
  EXPECT_EQ(as<ZelOpDetailedProfileObj>(out, 1).op_id, 0x30u);
  EXPECT_EQ(as<ZelOpDetailedProfileObj>(out, 1).cycles, 54u);
  EXPECT_EQ(as<ZelOpDetailedProfileObj>(out, 1).reserved, 0u);

  testing::internal::CaptureStdout();
  EXPECT_EQ(detailed_profile(recs, std::size(recs), ops.lookup(), 1, out), 255);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "graph:5215:ERROR:Incorrect number of op stats were find, more than allocated: 1\n\n");
  EXPECT_TRUE(out.empty());
}

TEST(Producers, MainOpsGetTheVectorOpsSignallingTheirWaitCounter) {
  const std::vector<ListOp> vec = {{0xA1, -1, 3}, {0xA2, 0, 3}, {0xA3, 0, 4}, {0xA4, 0, -1}};
  const std::vector<ListOp> main = {{0xB1, 3, -1}, {0xB2, 7, -1}, {0xB3, -1, 2}, {0xB4, 4, 1}};
  const ProducerMap p = build_producers(main, vec);
  EXPECT_EQ(p.at(0xB1), (std::vector<uint64_t>{0xA1, 0xA2}));
  EXPECT_TRUE(p.at(0xB2).empty());  // waits, nobody signals: an empty list
  EXPECT_EQ(p.count(0xB3), 0u);     // does not wait: no list
  EXPECT_EQ(p.at(0xB4), (std::vector<uint64_t>{0xA3}));

  // has_producers: a non-empty list, or flag bits 6 and 8 together.
  Ops ops;
  ops.table[1] = {0xB1, 0};
  ops.table[2] = {0xB2, 0};
  ops.table[3] = {0xB3, 320};
  ops.table[4] = {0xB4, 64};
  const TraceRecord recs[] = {{1, 1, 2, 1}, {3, 1, 4, 2}, {5, 1, 6, 3}, {7, 1, 8, 4}};
  std::unordered_map<uint32_t, uint8_t> kinds;
  auto ev = make_trace_events(recs, 4, ops.lookup(), p, kinds);
  ASSERT_EQ(ev.size(), 8u);
  EXPECT_EQ(ev[0].has_producers, 1);
  EXPECT_EQ(ev[2].has_producers, 0);
  EXPECT_EQ(ev[4].has_producers, 1);
  EXPECT_EQ(ev[6].has_producers, 1);
  EXPECT_EQ(ev[1].producers, (std::unordered_set<uint64_t>{0xA1, 0xA2}));
  EXPECT_EQ(ev[6].producers, (std::unordered_set<uint64_t>{0xA3}));
  EXPECT_EQ(kinds.at(uint32_t(0xB4)), 4);
}

TEST(TraceEvents, TimesAreRebuiltToSixtyFourBitsPerThread) {
  Ops ops;
  ops.table[1] = {1, 0};
  const TraceRecord recs[] = {
      {0xFFFFFF00u, 7, 0xFFFFFFF0u, 1},
      {0x10, 7, 0x110, 1},          // start below the last end: wrapped
      {0xFFFFFFF8u, 7, 0x8, 1},     // no wrap between records, within it
      {0xFFFFFF00u, 8, 0xFFFFFF80u, 1},  // another thread keeps its own epoch
  };
  std::unordered_map<uint32_t, uint8_t> kinds;
  auto ev = make_trace_events(recs, 4, ops.lookup(), {}, kinds);
  ASSERT_EQ(ev.size(), 8u);
  const uint64_t k = 1ull << 32;
  const uint64_t want[8] = {0xFFFFFF00u, 0xFFFFFFF0u, k + 0x10, k + 0x110, 2 * k - 8, 2 * k + 8, 0xFFFFFF00u,
                            0xFFFFFF80u};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(ev[i].time, want[i]) << i;
    EXPECT_EQ(ev[i].is_begin, i % 2 == 0 ? 1 : 0);
    EXPECT_EQ(ev[i].is_special, 1);
  }

  // The level-2 intervals across the wrap keep their lengths.
  ProfileObjects out;
  const TraceRecord two[] = {recs[0], {0x10, 7, 0x110, 2}};
  ops.table[2] = {2, 0};
  ASSERT_EQ(linting_profile(two, 2, ops.lookup(), {}, out), 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(as<ZelOpLintingProfileObj>(out, 0).span_cycles, 0xF0u);
  EXPECT_EQ(as<ZelOpLintingProfileObj>(out, 1).gap_cycles, 0x20u);
  EXPECT_EQ(as<ZelOpLintingProfileObj>(out, 1).span_cycles, 0x100u);
}

// Every combination of begin/end and regular/special at one time, plus one
// later event: the order is a strict weak order, and it agrees with the
// stated comparison wherever that comparison is one-sided.
TEST(TraceEvents, SweepOrderIsAStrictWeakOrderAgreeingWithTheStatedRule) {
  std::vector<TraceEvent> ev;
  for (int rep = 0; rep < 2; ++rep)
    for (uint8_t b = 0; b < 2; ++b)
      for (uint8_t s = 0; s < 2; ++s) ev.push_back(TraceEvent{uint64_t(ev.size()), 10, b, s, 0, {}});
  ev.push_back(TraceEvent{99, 11, 0, 0, 0, {}});

  auto stated = [](TraceEvent const& a, TraceEvent const& b) {
    if (a.time != b.time) return a.time < b.time;
    if (a.is_special && b.is_special) return a.is_begin == 0;
    if (a.is_special) return b.is_begin == 1;
    if (b.is_special) return b.is_begin == 0;
    return true;
  };
  const size_t n = ev.size();
  for (size_t i = 0; i < n; ++i) {
    EXPECT_FALSE(event_before(ev[i], ev[i]));
    for (size_t j = 0; j < n; ++j) {
      if (event_before(ev[i], ev[j])) {
        EXPECT_FALSE(event_before(ev[j], ev[i]));
      }
      if (i != j && stated(ev[i], ev[j]) && !stated(ev[j], ev[i])) {
        EXPECT_TRUE(event_before(ev[i], ev[j])) << i << " before " << j;
      }
      for (size_t k = 0; k < n; ++k) {
        if (event_before(ev[i], ev[j]) && event_before(ev[j], ev[k])) {
          EXPECT_TRUE(event_before(ev[i], ev[k]));
        }
        auto equiv = [&](size_t x, size_t y) { return !event_before(ev[x], ev[y]) && !event_before(ev[y], ev[x]); };
        if (equiv(i, j) && equiv(j, k)) {
          EXPECT_TRUE(equiv(i, k));
        }
      }
    }
  }
  std::vector<TraceEvent> s = ev;
  std::stable_sort(s.begin(), s.end(), event_before);
  std::string order;
  for (auto const& e : s) order += std::string(e.is_special ? "S" : "R") + (e.is_begin ? "b " : "e ");
  EXPECT_EQ(order, "Re Re Se Se Sb Sb Rb Rb Re ");
}

// Two special ops on the main thread, regular ops on a vector thread; the
// second special op waits for one of them. Hand-computed sweep.
TEST(LintingProfile, SpansGapsAndOverlapsOfASmallRun) {
  Ops ops;
  const uint64_t S1 = 0x100000010ull, V1 = 0x200000020ull, V2 = 0x300000030ull, S2 = 0x400000040ull,
                 V3 = 0x500000050ull, S3 = 0x600000060ull;
  ops.table[0x10] = {S1, 0};
  ops.table[0x20] = {V1, 4};
  ops.table[0x30] = {V2, 4 | 8};
  ops.table[0x40] = {S2, 16};
  ops.table[0x50] = {V3, 4};
  ops.table[0x60] = {S3, 0};
  ProducerMap producers;
  producers[S2] = {V1};
  const TraceRecord recs[] = {
      {100, 1, 200, 0x10}, {150, 2, 400, 0x20}, {250, 3, 300, 0x30}, {300, 1, 500, 0x40},
      {0, 9, 0, 0},  // time check
      {550, 2, 650, 0x50}, {600, 1, 700, 0x60},
  };
  ProfileObjects out;
  ASSERT_EQ(linting_profile(recs, std::size(recs), ops.lookup(), producers, out), 0);
  ASSERT_EQ(out.size(), 6u);
  auto const& s1 = as<ZelOpLintingProfileObj>(out, 0);
  EXPECT_EQ(s1.op_id, 0x10u);
  EXPECT_EQ(s1.span_cycles, 100u);
  EXPECT_EQ(s1.span_overlap_cycles, 50u);
  EXPECT_EQ(sorted(s1.span_overlap_ops), (std::vector<uint32_t>{0x20}));
  EXPECT_EQ(s1.gap_cycles, 0u);  // its begin was the first event: no interval
  EXPECT_EQ(s1.kind, 0);

  auto const& v1 = as<ZelOpLintingProfileObj>(out, 1);
  EXPECT_EQ(v1.op_id, 0x20u);
  EXPECT_EQ(v1.kind, 1);
  EXPECT_EQ(v1.span_cycles + v1.gap_cycles + v1.span_overlap_cycles + v1.gap_overlap_cycles, 0u);
  EXPECT_EQ(as<ZelOpLintingProfileObj>(out, 2).kind, 3);

  auto const& s2 = as<ZelOpLintingProfileObj>(out, 3);
  EXPECT_EQ(s2.op_id, 0x40u);
  EXPECT_EQ(s2.kind, 4);
  EXPECT_EQ(s2.span_cycles, 300u);  // begin has producers: both cuts are span
  EXPECT_EQ(s2.span_overlap_cycles, 50u);
  EXPECT_EQ(sorted(s2.span_overlap_ops), (std::vector<uint32_t>{0x30}));
  EXPECT_EQ(s2.gap_cycles, 0u);

  auto const& s3 = as<ZelOpLintingProfileObj>(out, 5);
  EXPECT_EQ(s3.gap_cycles, 100u);
  EXPECT_EQ(s3.gap_overlap_cycles, 50u);
  EXPECT_EQ(sorted(s3.gap_overlap_ops), (std::vector<uint32_t>{0x50}));
  EXPECT_EQ(s3.span_cycles, 100u);
  EXPECT_EQ(s3.span_overlap_cycles, 50u);
  EXPECT_EQ(sorted(s3.span_overlap_ops), (std::vector<uint32_t>{0x50}));
}

TEST(LintingProfile, OnlyRegularOpsGiveKindsAndNothingElse) {
  Ops ops;
  ops.table[1] = {0x11, 4};
  ops.table[2] = {0x12, 4 | 64};
  const TraceRecord recs[] = {{10, 1, 20, 1}, {15, 2, 40, 2}, {30, 1, 50, 1}};
  ProfileObjects out;
  ASSERT_EQ(linting_profile(recs, 3, ops.lookup(), {}, out), 0);
  ASSERT_EQ(out.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    auto const& o = as<ZelOpLintingProfileObj>(out, i);
    EXPECT_EQ(o.span_cycles + o.gap_cycles + o.span_overlap_cycles + o.gap_overlap_cycles, 0u);
    EXPECT_TRUE(o.span_overlap_ops.empty());
    EXPECT_TRUE(o.gap_overlap_ops.empty());
  }
  EXPECT_EQ(as<ZelOpLintingProfileObj>(out, 0).kind, 1);
  EXPECT_EQ(as<ZelOpLintingProfileObj>(out, 1).kind, 5);

  ASSERT_EQ(linting_profile(nullptr, 0, ops.lookup(), {}, out), 0);
  EXPECT_TRUE(out.empty());
}

TEST(YieldWindow, LatestRecordsOfTheLastExecutionUpToCapacity) {
  const struct {
    uint32_t first, last, cap;
    std::vector<uint32_t> want;
  } cases[] = {
      {4, 6, 10, {4, 5, 6}},
      {4, 6, 2, {5, 6}},  // parked three times, room for two: the last two
      {4, 6, 0, {}},
      {0, 31, 32, std::vector<uint32_t>(32)},
      {30, 1, 10, {30, 31, 0, 1}},  // the execution's records wrapped the queue
      {30, 1, 3, {31, 0, 1}},
      {5, 5, 1, {5}},
      {40, 1, 3, {}},  // outside the queue
  };
  for (auto const& c : cases) {
    std::vector<uint32_t> want = c.want;
    if (c.first == 0 && c.last == 31)
      for (uint32_t i = 0; i < 32; ++i) want[i] = i;
    EXPECT_EQ(yield_slots(c.first, c.last, c.cap, 32), want) << c.first << ".." << c.last << " cap " << c.cap;
  }
}

}  // namespace
