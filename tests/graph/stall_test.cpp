// Blobs whose run lists could never run to their end: refused when compiled,
// or, where only the run shows it, stopped with a status instead of spinning
// for ever. Either way the runtime stays usable for the next graph.
#include <gtest/gtest.h>

#include "graph_test_util.h"

#ifdef KDU_FULL_GRAPH_OBJECT

#include <functional>

#include "nn_os.h"

namespace graphtest {
namespace {

using blobc::BlobComposer;
using blobc::GraphBlobSpec;

class StallTest : public GraphTest {
 protected:
  // A small graph that runs to its end: m0 releases c1, two vector ops wait
  // for it and each release c2 (2 at the start), m1 and the end of the list
  // wait for c2.
  static GraphBlobSpec good() {
    GraphBlobSpec s;
    s.counters = {0, 1, 2};
    s.listed = {step_op(0x700, 0, 1, false), step_op(0x710, 1, 2, true), step_op(0x711, 1, 2, true),
                step_op(0x720, 2, -1, false)};
    return s;
  }
  static void pin_indices(GraphBlobSpec& s) {
    for (blobc::OpEntry& e : s.listed) e.blob_desc.store_type = 0;  // both indices written as given
  }
  // A good graph loads and runs, all four ops in order.
  void expect_good_graph_runs() {
    BlobComposer c;
    GraphBlobSpec s = good();
    auto g = load(c.compose(s));
    ASSERT_EQ(g->state(), Graph::kPrepared);
    EXPECT_EQ(g->execute(), 0);
    const auto log = exec_log().take();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log.front().id, 0x700u);
    EXPECT_EQ(log.back().id, 0x720u);
  }
};

TEST_F(StallTest, TheGoodFixtureRuns) { expect_good_graph_runs(); }

TEST_F(StallTest, ListsThatCannotReachTheirEndAreRefusedWhenCompiled) {
  struct Case {
    char const* what;
    std::function<void(GraphBlobSpec&)> damage;
    char const* error;  // null: any error text
    uint32_t state = Graph::kBadBlob;
  };
  char const* const kCannotEnd = "checkpoint counters not usable by the run lists";
  char const* const kCounts = "op counts do not match the op records";
  const Case cases[] = {
      {"counter 0 starts at 0x100 (the start of the run never starts)", [](GraphBlobSpec& s) { s.counters[0] = 0x100; },
       kCannotEnd},
      {"counter 0 starts at 0xFFFFFFFF", [](GraphBlobSpec& s) { s.counters[0] = 0xFFFFFFFFu; }, kCannotEnd},
      {"c2 starts at 3 with two vector ops releasing it", [](GraphBlobSpec& s) { s.counters[2] = 3; }, kCannotEnd},
      {"c2 starts at 0x102", [](GraphBlobSpec& s) { s.counters[2] = 0x102; }, kCannotEnd},
      {"c2 starts at 1: the second release wraps it", [](GraphBlobSpec& s) { s.counters[2] = 1; }, kCannotEnd},
      {"c1 starts at 0xFFFFFFFF and nothing stores 0 into it",
       [](GraphBlobSpec& s) {
         s.counters[1] = 0xFFFFFFFFu;
         s.listed[0].blob_desc.signal = -1;
       },
       kCannotEnd},
      {"m0 waits for c2, which only comes after it", [](GraphBlobSpec& s) { s.listed[0].blob_desc.wait = 2; },
       kCannotEnd},
      {"a vector op waits for c2, which it releases itself", [](GraphBlobSpec& s) { s.listed[2].blob_desc.wait = 2; },
       kCannotEnd},
      {"m0 signals c0 instead of c1", [](GraphBlobSpec& s) { s.listed[0].blob_desc.signal = 0; }, kCannotEnd},
      {"a vector op signals c1 instead of c2", [](GraphBlobSpec& s) { s.listed[1].blob_desc.signal = 1; }, kCannotEnd},
      {"V one more than the vector ops (M + V above T)", [](GraphBlobSpec& s) { s.vector_override = 3; }, nullptr},
      {"V one less, M one more", [](GraphBlobSpec& s) {
         s.vector_override = 1;
         s.main_override = 3;
       },
       kCounts},
      {"M one less: m0 read as unlisted, so nothing releases c1", [](GraphBlobSpec& s) { s.main_override = 1; },
       kCannotEnd},
      {"V 256 more", [](GraphBlobSpec& s) { s.vector_override = 258; }, nullptr},
      {"T one less", [](GraphBlobSpec& s) { s.total_override = 3; }, nullptr},
      {"T 256 more: op records beyond the end of the blob", [](GraphBlobSpec& s) { s.total_override = 260; }, nullptr,
       Graph::kError},
  };
  for (Case const& k : cases) {
    SCOPED_TRACE(k.what);
    BlobComposer c;
    GraphBlobSpec s = good();
    pin_indices(s);
    k.damage(s);
    auto g = load(c.compose(s));
    EXPECT_EQ(g->state(), k.state);
    EXPECT_EQ(g->get_status(), k.state == Graph::kBadBlob ? 95 : 255);
    if (k.error != nullptr) {
      EXPECT_STREQ(last_error(), k.error);
    } else {
      EXPECT_NE(last_error(), nullptr);
    }
    g.reset();
    expect_good_graph_runs();
  }
}

// The order the compile-time walk assumes (the main list first) is not the
// order of the run: the vector op v0 runs while m0 waits for it, and its
// release wraps c1 (0 to 0xFFFFFFFF), which m1 then waits on for ever. v1
// waits for m1's release of c2, so the workers wait on v1 as well: every
// executor waits and none can release anything.
TEST_F(StallTest, ARunInWhichNoExecutorCanProceedEndsWithAStatus) {
  ASSERT_GE(nn_os_num_cwu_threads(), 1);
  BlobComposer c;
  GraphBlobSpec s;
  s.counters = {0, 0, 1, 1};
  TestOpArgs await;
  await.kind = kAwaitLogged;
  await.param = 0x810;
  s.listed = {step_op(0x810, 0, 1, true),
              test_op(blobc::OpSpec{"", 0x800, 0, -1, -1, false}, await),
              step_op(0x801, 1, 2, false),
              step_op(0x811, 2, 3, true)};
  pin_indices(s);
  auto g = load(c.compose(s));
  ASSERT_EQ(g->state(), Graph::kPrepared);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EQ(g->execute(), Graph::kStatusStalled);
    EXPECT_EQ(g->state(), Graph::kPrepared);
    EXPECT_EQ(g->exec_state().waiting, 0u);
    EXPECT_EQ(g->exec_state().executors, 1u);  // every worker has finished
    const auto log = exec_log().take();
    ASSERT_EQ(log.size(), 2u);  // v0 and m0; m1 and v1 never ran
    EXPECT_EQ(log[0].id, 0x810u);
    EXPECT_EQ(log[1].id, 0x800u);
  }
  g.reset();
  expect_good_graph_runs();
}

// A release that wraps a counter a later entry waits on, where the walk at
// compile time gets to the wrap as the run would.
TEST_F(StallTest, AReleaseThatWrapsAWaitedCounterIsRefused) {
  BlobComposer c;
  GraphBlobSpec s;
  // m0 runs v0 inline while it waits for c2 (1, released by v0 itself, whose
  // release of c1 wraps it); m1 then waits on c1 for ever.
  s.counters = {0, 0, 1};
  s.listed = {step_op(0x910, 0, 2, true), step_op(0x911, 0, 1, true), step_op(0x900, 2, -1, false),
              step_op(0x901, 1, -1, false)};
  pin_indices(s);
  auto g = load(c.compose(s));
  EXPECT_EQ(g->state(), Graph::kBadBlob);
}

}  // namespace
}  // namespace graphtest

#endif  // KDU_FULL_GRAPH_OBJECT
