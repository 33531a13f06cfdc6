// Executing loaded graphs: outputs, statuses, resource order, vector workers,
// yields and aborts.
#include <gtest/gtest.h>

#include "graph_test_util.h"

#ifdef KDU_FULL_GRAPH_OBJECT

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "nn_debug.h"
#include "nn_os.h"
#include "os/nn_os_pool.h"
#include "platform/compute_resource.h"
#include "platform/ksv.h"
#include "platform/tolk.h"

namespace graphtest {
namespace {

using blobc::BlobComposer;
using blobc::GraphBlobSpec;
using blobc::OpEntry;
using blobc::OpSpec;

constexpr unsigned kElems = 16;

// A graph: input 0 -> TCM a (input op), the middle ops, a + k -> TCM b,
// b -> output 0; all main-list ops without dependencies unless the middle
// ops bring their own counters.
struct DataGraph {
  BlobComposer c;
  Tensor* in = nullptr;
  Tensor* a = nullptr;
  Tensor* b = nullptr;
  Tensor* out = nullptr;

  DataGraph() {
    c.set_tcm_bytes(4096);
    in = c.flat_tensor<Tdefs::Int32>({1, 1, 1, kElems}, c.main_block(kElems * 4));
    out = c.flat_tensor<Tdefs::Int32>({1, 1, 1, kElems}, c.main_block(kElems * 4));
    a = c.flat_tensor<Tdefs::Int32_TCM>({1, 1, 1, kElems}, c.tcm_block(kElems * 4));
    b = c.flat_tensor<Tdefs::Int32_TCM>({1, 1, 1, kElems}, c.tcm_block(kElems * 4));
  }
  std::vector<uint32_t> blob(std::vector<OpEntry> middle, int32_t k = 5, std::vector<uint32_t> counters = {0}) {
    GraphBlobSpec blob_desc;
    blob_desc.inputs = {in};
    blob_desc.outputs = {out};
    blob_desc.counters = std::move(counters);
    TestOpArgs input;
    input.kind = kInput;
    input.outputs = {a};
    blob_desc.listed.push_back(test_op(OpSpec{"", 0x501, 0, -1, -1, false}, input));
    for (OpEntry& e : middle) blob_desc.listed.push_back(std::move(e));
    TestOpArgs add;
    add.kind = kAddConst;
    add.param = uint32_t(k);
    add.inputs = {a};
    add.outputs = {b};
    blob_desc.listed.push_back(test_op(OpSpec{"", 0x502, 0, -1, -1, false}, add));
    TestOpArgs output;
    output.kind = kOutput;
    output.inputs = {b};
    blob_desc.listed.push_back(test_op(OpSpec{"", 0x503, 0, -1, -1, false}, output));
    return c.compose(blob_desc);
  }
};

OpEntry op_of(Kind kind, uint64_t id, int wait = 0, int signal = -1, bool vector = false, int32_t status = 0,
              uint32_t param = 0) {
  TestOpArgs a;
  a.kind = kind;
  a.status = status;
  a.param = param;
  return test_op(OpSpec{"", id, wait, signal, -1, vector}, a);
}

class ExecuteTest : public GraphTest {
 protected:
  void attach(Graph& g) {
    for (unsigned i = 0; i < kElems; ++i) in_[i] = int32_t(i * 3) - 7;
    std::fill(out_.begin(), out_.end(), 0);
    ASSERT_EQ(g.set_input_ptr_despite_danger(0, in_.data()), 0);
    ASSERT_EQ(g.set_output_ptr_despite_danger(0, out_.data()), 0);
  }
  void expect_outputs(int32_t k) {
    for (unsigned i = 0; i < kElems; ++i) EXPECT_EQ(out_[i], in_[i] + k) << i;
  }
  std::vector<int32_t> in_ = std::vector<int32_t>(kElems);
  std::vector<int32_t> out_ = std::vector<int32_t>(kElems);
};

// Every logged compute-resource call with whether the execution mutex was
// held at that moment.
struct LockLog {
  std::vector<std::pair<compute_resource_event_t, bool>> calls;
  static void observe(compute_resource_call_t const* call, void* arg) {
    auto* self = static_cast<LockLog*>(arg);
    if (call->event == CR_EV_CHECK_RELEASE) return;
    const bool held = __atomic_load_n(&Graph::exec_mutex(), __ATOMIC_ACQUIRE) != 0;
    self->calls.emplace_back(call->event, held);
  }
};

TEST_F(ExecuteTest, RunWritesTheOutputsAndStampsTheRecords) {
  DataGraph dg;
  auto g = load(dg.blob({}));
  ASSERT_EQ(g->state(), Graph::kPrepared);
  attach(*g);
  LockLog log;
  compute_resource_test_set_observer(&LockLog::observe, &log);
  EXPECT_EQ(g->execute(), 0);
  compute_resource_test_set_observer(nullptr, nullptr);
  expect_outputs(5);
  EXPECT_EQ(g->execution_count(), 1u);
  EXPECT_EQ(g->exec_flags() & Graph::kFlagDone, Graph::kFlagDone);
  EXPECT_EQ(g->exec_state().resume_index, 0u);
  EXPECT_EQ(g->get_exec_tid(), this_thread_word());

  // VTCM, then the mutex, then the matrix unit; given back in reverse.
  using P = std::pair<compute_resource_event_t, bool>;
  EXPECT_EQ(log.calls, (std::vector<P>{{CR_EV_ACQUIRE_CACHED, false},
                                       {CR_EV_ZTU_LOCK, true},
                                       {CR_EV_ZTU_UNLOCK, true},
                                       {CR_EV_RELEASE_CACHED, false}}));
  EXPECT_EQ(__atomic_load_n(&Graph::exec_mutex(), __ATOMIC_ACQUIRE), 0u);

  runevent const& ev = g->run_trace().storage[g->current_run_event()];
  EXPECT_EQ(g->run_trace().next, 1u);
  uint64_t const stamps[] = {ev.execute_entry, ev.vtcm_request, ev.vtcm_granted, ev.setup_done,
                             ev.ztu_locked,    ev.workers_started, ev.run_done, ev.execute_exit};
  for (size_t i = 1; i < std::size(stamps); ++i) EXPECT_LE(stamps[i - 1], stamps[i]) << i;

  // Trace: a time check, the six entries (start, preload, three ops, end), a time check.
  kora::OpTrace& t = g->op_trace();
  ASSERT_EQ(t.records(), 8u);
  EXPECT_EQ(t.begin()[0].w3, 0u);
  EXPECT_EQ(t.begin()[7].w3, 0u);
  for (unsigned i = 1; i <= 6; ++i) {
    OpTraceRecord const& r = t.begin()[i];
    EXPECT_EQ(r.w3, uint32_t(reinterpret_cast<uintptr_t>(&g->main_list()[i - 1]))) << i;
    EXPECT_EQ(r.w1, this_thread_word());
    EXPECT_LE(r.w0, r.w2);
  }
  // A second run starts from the first entry again.
  std::fill(out_.begin(), out_.end(), 0);
  EXPECT_EQ(g->execute(), 0);
  expect_outputs(5);
  EXPECT_EQ(g->execution_count(), 2u);
}

// With "nn_debug_graphs" set, the first execute makes the graph's debug dump
// state with the selection "#" and later executes keep it; without the
// option there is none. A prepared graph's graph file carries no serialised
// graph (G = 0) but the node snapshot all the same.
TEST_F(ExecuteTest, DebugGraphsOptionMakesTheDumpStateOnce) {
  DataGraph dg;
  auto plain = load(dg.blob({}));
  ASSERT_EQ(plain->state(), Graph::kPrepared);
  attach(*plain);
  EXPECT_EQ(plain->execute(), 0);
  EXPECT_EQ(plain->debug_graphs(), nullptr);

  nn_debug::reset_for_test();
  DataGraph dg2;
  auto g = load(dg2.blob({}), {optionpair{"nn_debug_graphs", 0, "1", 0}});
  ASSERT_EQ(g->state(), Graph::kPrepared);
  EXPECT_EQ(g->debug_graphs(), nullptr);
  attach(*g);
  EXPECT_EQ(g->execute(), 0);
  nn_debug::FrozenGraphList* list = g->debug_graphs();
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(nn_debug::selection_enabled());
  EXPECT_TRUE(nn_debug::selection().empty());
  EXPECT_EQ(g->execute(), 0);
  EXPECT_EQ(g->debug_graphs(), list);
  expect_outputs(5);

  char tmpl[] = "/tmp/kdu_graphfile_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(tmpl), 0);
  EXPECT_EQ(list->save_all_graphs(*g), 0);
  std::ifstream f("serialized_nndebug_graphs.bin", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(chdir(cwd), 0);
  std::remove((std::string(tmpl) + "/serialized_nndebug_graphs.bin").c_str());
  rmdir(tmpl);
  // N = 1, G = 0, one snapshot of no nodes.
  std::vector<uint32_t> w(bytes.size() / 4);
  std::memcpy(w.data(), bytes.data(), 4 * w.size());
  EXPECT_EQ(w, (std::vector<uint32_t>{1, 0, 0xBAADBAADu, 0, 4, 0}));
  nn_debug::reset_for_test();
}

TEST_F(ExecuteTest, StatusesOfFailingRuns) {
  struct Case {
    char const* what;
    std::function<void()> arrange;
    std::vector<OpEntry> middle;
    std::vector<uint32_t> counters;
    int status;
    uint32_t state_after;
  };
  std::vector<Case> cases;
  cases.push_back({"VTCM not granted", [] { compute_resource_test_refuse_cached_acquire(1); }, {}, {0}, 24,
                   Graph::kPrepared});
  cases.push_back({"matrix unit not locked", [] { compute_resource_test_fail_ztu_lock(1); }, {}, {0}, 25,
                   Graph::kPrepared});
  cases.push_back({"matrix unit not powered", [] { ksv_test_fail_power_set_next(1, 0x1234); }, {}, {0}, 26,
                   Graph::kPrepared});
  cases.push_back({"main op fails", [] {}, {op_of(kStep, 0x601, 0, -1, false, 2)}, {0}, 2, Graph::kPrepared});
  cases.push_back({"op throws", [] {}, {op_of(kThrow, 0x601)}, {0}, 99, Graph::kError});
  cases.push_back({"aborted", [] {}, {op_of(kAbort, 0x601), op_of(kStep, 0x602)}, {0}, 102, Graph::kPrepared});
  cases.push_back({"vector op fails with 255",
                   [] {},
                   {op_of(kStep, 0x601, 0, 1, true, 255), op_of(kStep, 0x602, 1)},
                   {0, 1},
                   -1,
                   Graph::kPrepared});
  cases.push_back({"vector op returns 101",
                   [] {},
                   {op_of(kStep, 0x601, 0, 1, true, 101), op_of(kStep, 0x602, 1)},
                   {0, 1},
                   101,
                   Graph::kPrepared});
  for (Case& k : cases) {
    SCOPED_TRACE(k.what);
    DataGraph dg;
    auto g = load(dg.blob(std::move(k.middle), 5, k.counters));
    ASSERT_EQ(g->state(), Graph::kPrepared);
    attach(*g);
    k.arrange();
    EXPECT_EQ(g->execute(), k.status);
    EXPECT_EQ(g->state(), k.state_after);
    EXPECT_EQ(__atomic_load_n(&Graph::exec_mutex(), __ATOMIC_ACQUIRE), 0u);
    EXPECT_EQ(__atomic_load_n(&Graph::vec_workers_busy(), __ATOMIC_ACQUIRE), 0u);
    EXPECT_EQ(compute_resource_test_ztu_owner(), 0u);
    if (k.state_after == Graph::kError) {
      // From state 5 on every execution ends with 8, after VTCM and mutex.
      EXPECT_EQ(g->execute(), 8);
    } else if (k.status != 102 && k.status != -1 && k.status != 101 && k.status != 2) {
      // The failure was the platform's: the next run succeeds.
      EXPECT_EQ(g->execute(), 0);
      expect_outputs(5);
    }
    exec_log().take();
  }
}

TEST_F(ExecuteTest, GraphWithoutOpsEndsWith21AndLeavesTheMatrixUnitAlone) {
  BlobComposer c;
  GraphBlobSpec blob_desc;
  auto g = load(c.compose(blob_desc));
  LockLog log;
  compute_resource_test_set_observer(&LockLog::observe, &log);
  EXPECT_EQ(g->execute(), 21);
  compute_resource_test_set_observer(nullptr, nullptr);
  using P = std::pair<compute_resource_event_t, bool>;
  EXPECT_EQ(log.calls, (std::vector<P>{{CR_EV_ACQUIRE_CACHED, false}, {CR_EV_RELEASE_CACHED, false}}));
}

TEST_F(ExecuteTest, NotPreparedRunStampsOnlyTheFirstEvents) {
  DataGraph dg;
  auto g = load(dg.blob({}));
  g->set_state(Graph::kError);
  runevent& ev = g->run_trace().storage[0];
  ev = runevent{};
  EXPECT_EQ(g->execute(), 8);
  EXPECT_NE(ev.execute_entry, 0u);
  EXPECT_NE(ev.vtcm_request, 0u);
  EXPECT_NE(ev.vtcm_granted, 0u);
  EXPECT_EQ(ev.setup_done, 0u);
  EXPECT_EQ(ev.execute_exit, 0u);
  EXPECT_EQ(g->execution_count(), 0u);
}

TEST_F(ExecuteTest, MainAndVectorOpsRunInCounterOrderOnTheWorkers) {
  // m0 releases counter 1; eight vector ops wait for it and each release
  // counter 2 (8 at the start); m1 waits for counter 2.
  BlobComposer c;
  GraphBlobSpec blob_desc;
  blob_desc.counters = {0, 1, 8};
  blob_desc.listed.push_back(step_op(0x700, 0, 1, false, 0, 300));
  for (int i = 0; i < 8; ++i) blob_desc.listed.push_back(step_op(0x710 + i, 1, 2, true, 0, 200));
  blob_desc.listed.push_back(step_op(0x720, 2, -1, false));
  auto g = load(c.compose(blob_desc));
  ASSERT_EQ(g->state(), Graph::kPrepared);
  ASSERT_EQ(nn_os_num_cwu_threads(), 4);
  EXPECT_EQ(g->execute(), 0);
  // The log is written by the ops themselves, in the order they ran: m1 ran
  // after every vector op, each of which ran after m0.
  const auto log = exec_log().take();
  ASSERT_EQ(log.size(), 10u);
  EXPECT_EQ(log.front().id, 0x700u);
  EXPECT_EQ(log.back().id, 0x720u);
  EXPECT_EQ(g->live_counters()[2], 0u);

  // From the trace: every vector op starts after m0 ended (a vector entry's
  // start is stamped after it has seen its counter released). A main entry
  // that did not have to wait is stamped as starting when the entry before
  // it ended, which may be before the vector ops ended: its order is the
  // log's, above.
  std::map<uint64_t, OpTraceRecord> by_id;
  std::set<uint32_t> workers;
  kora::OpTrace& t = g->op_trace();
  for (OpTraceRecord const* r = t.begin(); r != t.current(); ++r) {
    if (r->w3 == 0) continue;
    Op* op = g->locate_op(reinterpret_cast<void const*>(uintptr_t(r->w3)));
    if (op == nullptr) continue;
    const uint64_t id = g->op_map().at(op).id;
    by_id[id] = *r;
    if (id >= 0x710 && id < 0x718) {
      workers.insert(r->w1);
      EXPECT_NE(r->w1, this_thread_word());
    }
  }
  ASSERT_EQ(by_id.count(0x700), 1u);
  ASSERT_EQ(by_id.count(0x720), 1u);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(by_id.count(0x710 + i), 1u) << i;
  for (int i = 0; i < 8; ++i) {
    OpTraceRecord const& v = by_id[0x710 + i];
    EXPECT_GE(int32_t(v.w0 - by_id[0x700].w2), 0) << i;
  }
  EXPECT_GE(workers.size(), 1u);
  EXPECT_LE(workers.size(), 4u);
  // The wait of m1 was counted as stall time.
  EXPECT_GT(g->stall_cycles(), 0u);
}

TEST_F(ExecuteTest, YieldThroughTheResourceManagerParksAndRestoresTheVtcm) {
  DataGraph dg;
  auto g = load(dg.blob({op_of(kRaiseRelease, 0x601)}));
  ASSERT_EQ(g->state(), Graph::kPrepared);
  attach(*g);
  compute_resource_test_set_scribble(CR_SCRIBBLE_WHEN_PARKED, 0xA5);
  LockLog log;
  compute_resource_test_set_observer(&LockLog::observe, &log);
  EXPECT_EQ(g->execute(), 0);
  compute_resource_test_set_observer(nullptr, nullptr);
  EXPECT_EQ(compute_resource_test_scribbles(), 1u);
  expect_outputs(5);

  // Start: VTCM, mutex, matrix unit. Yield: matrix unit, mutex, VTCM given
  // back, then VTCM, mutex, matrix unit taken again. End: reverse order.
  using P = std::pair<compute_resource_event_t, bool>;
  EXPECT_EQ(log.calls, (std::vector<P>{{CR_EV_ACQUIRE_CACHED, false},
                                       {CR_EV_ZTU_LOCK, true},
                                       {CR_EV_ZTU_UNLOCK, true},
                                       {CR_EV_RELEASE_CACHED, false},
                                       {CR_EV_ACQUIRE_CACHED, false},
                                       {CR_EV_ZTU_LOCK, true},
                                       {CR_EV_ZTU_UNLOCK, true},
                                       {CR_EV_RELEASE_CACHED, false}}));

  // One yield record, indexed for execution 0.
  EXPECT_EQ(g->yield_queue().next, 1u);
  EXPECT_EQ(g->yield_queue().first, 0);
  ASSERT_EQ(g->yield_exec_records().size(), 1u);
  EXPECT_EQ(g->yield_exec_records()[0].execution_number, 0u);
  EXPECT_EQ(g->yield_exec_records()[0].first_slot, 0u);
  EXPECT_EQ(g->yield_exec_records()[0].last_slot, 0u);
  YieldProfileStat const& y = g->yield_queue().storage[0];
  EXPECT_LE(y.yield_start, y.save_start);
  EXPECT_LE(y.save_start, y.released);
  EXPECT_LE(y.released, y.relocked);
  EXPECT_LE(y.relocked, y.restored);
  EXPECT_EQ(y.release_cycles, y.released - y.yield_start);
  EXPECT_EQ(y.away_cycles, y.relocked - y.released);
  EXPECT_EQ(y.restore_cycles, y.restored - y.relocked);
  // The op after the yield point ran once: the run resumed where it stopped.
  auto entries = exec_log().take();
  EXPECT_EQ(entries.size(), 1u);

  // The next execution that parks gets a record of its own.
  std::fill(out_.begin(), out_.end(), 0);
  EXPECT_EQ(g->execute(), 0);
  expect_outputs(5);
  ASSERT_EQ(g->yield_exec_records().size(), 2u);
  EXPECT_EQ(g->yield_exec_records()[1].execution_number, 1u);
  EXPECT_EQ(g->yield_exec_records()[1].first_slot, 1u);
  EXPECT_EQ(g->yield_exec_records()[1].last_slot, 1u);
}

TEST_F(ExecuteTest, YieldWithoutPendingReleaseKeepsEverything) {
  DataGraph dg;
  auto g = load(dg.blob({op_of(kRequestYield, 0x601)}));
  attach(*g);
  compute_resource_test_set_scribble(CR_SCRIBBLE_WHEN_PARKED, 0xA5);
  LockLog log;
  compute_resource_test_set_observer(&LockLog::observe, &log);
  EXPECT_EQ(g->execute(), 0);
  compute_resource_test_set_observer(nullptr, nullptr);
  expect_outputs(5);
  EXPECT_EQ(compute_resource_test_scribbles(), 0u);
  EXPECT_EQ(g->yield_queue().next, 0u);
  EXPECT_TRUE(g->yield_exec_records().empty());
  EXPECT_EQ(log.calls.size(), 4u);
}

TEST_F(ExecuteTest, MainStatus101YieldsAndStopsTheWorkers) {
  // m0 returns 101 without a yield request; the vector op waits for m1,
  // which comes after the yield point. The run yields and completes.
  DataGraph dg;
  auto g = load(dg.blob({op_of(kYieldOnce, 0x601), op_of(kStep, 0x602, 0, 1), op_of(kStep, 0x603, 1, 2, true),
                         op_of(kStep, 0x604, 2)},
                        5, {0, 1, 1}));
  ASSERT_EQ(g->state(), Graph::kPrepared);
  attach(*g);
  EXPECT_EQ(g->execute(), 0);
  expect_outputs(5);
  std::vector<uint64_t> ids;
  for (LogEntry const& e : exec_log().take()) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{0x601, 0x602, 0x603, 0x604}));
}

TEST_F(ExecuteTest, MainFailureStopsWorkersWaitingForLaterEntries) {
  DataGraph dg;
  auto g = load(dg.blob({op_of(kStep, 0x601, 0, -1, false, 2), op_of(kStep, 0x602, 0, 1),
                         op_of(kStep, 0x603, 1, 2, true), op_of(kStep, 0x604, 2)},
                        5, {0, 1, 1}));
  attach(*g);
  EXPECT_EQ(g->execute(), 2);
  EXPECT_EQ(__atomic_load_n(&Graph::vec_workers_busy(), __ATOMIC_ACQUIRE), 0u);
  EXPECT_EQ(exec_log().take().size(), 1u);
}

TEST_F(ExecuteTest, WithoutVectorWorkersTheMainThreadRunsTheVectorList) {
  nn_os_set_max_cwu_threads(0);
  ASSERT_EQ(nn_os_num_cwu_threads(), 0);
  DataGraph dg;
  auto g = load(dg.blob({op_of(kStep, 0x601, 0, 1), op_of(kStep, 0x602, 1, 2, true), op_of(kStep, 0x603, 1, 2, true),
                         op_of(kStep, 0x604, 2)},
                        5, {0, 1, 2}));
  ASSERT_EQ(g->state(), Graph::kPrepared);
  attach(*g);
  EXPECT_EQ(g->execute(), 0);
  expect_outputs(5);
  auto entries = exec_log().take();
  ASSERT_EQ(entries.size(), 4u);
  for (LogEntry const& e : entries) EXPECT_EQ(e.thread, this_thread_word());
  EXPECT_EQ(entries[3].id, 0x604u);
}

// Holds a vector worker until the test releases it (or, so that a fault
// cannot hang the suite, a long bound of pauses has passed), noting whether
// the execute had returned by then.
struct WorkerHold {
  uint32_t released = 0;
  uint32_t execute_returned = 0;
  uint32_t saw_return = 0;
  uint32_t finished = 0;
  static int run(void* self, void*) {
    auto* h = static_cast<WorkerHold*>(self);
    for (uint32_t i = 0; i < (1u << 26) && __atomic_load_n(&h->released, __ATOMIC_ACQUIRE) == 0; ++i) tolk_pause(64);
    if (__atomic_load_n(&h->execute_returned, __ATOMIC_ACQUIRE) != 0) __atomic_add_fetch(&h->saw_return, 1u, __ATOMIC_ACQ_REL);
    __atomic_add_fetch(&h->finished, 1u, __ATOMIC_ACQ_REL);
    return 0;
  }
};

TEST_F(ExecuteTest, RunWithoutVectorEntriesDoesNotWaitOnTheWorkers) {
  DataGraph dg;
  auto g = load(dg.blob({op_of(kStep, 0x601, 0)}));
  ASSERT_EQ(g->state(), Graph::kPrepared);
  ASSERT_TRUE(g->vector_ops().empty());
  attach(*g);
  WorkerHold hold;
  const int held = kora::os_work_for_all_vector_threads(&WorkerHold::run, &hold);
  ASSERT_GT(held, 0);
  EXPECT_EQ(g->execute(), 0);
  __atomic_store_n(&hold.execute_returned, 1u, __ATOMIC_RELEASE);
  __atomic_store_n(&hold.released, 1u, __ATOMIC_RELEASE);
  while (__atomic_load_n(&hold.finished, __ATOMIC_ACQUIRE) != uint32_t(held)) tolk_pause(64);
  expect_outputs(5);
  // Every worker was still held when the run ended.
  EXPECT_EQ(hold.saw_return, uint32_t(held));
  EXPECT_EQ(__atomic_load_n(&Graph::vec_workers_busy(), __ATOMIC_ACQUIRE), 0u);
}

TEST_F(ExecuteTest, ExceptionWaitsForRunningWorkersBeforeReleasing) {
  // The main op throws once the second vector op has run; vector ops are
  // claimed in order, so the first one, a 20 ms spin, has started by then
  // and is still running.
  DataGraph dg;
  auto g = load(dg.blob({op_of(kSpin, 0x601, 0, 2, true, 0, 20000), op_of(kStep, 0x602, 0, 1, true),
                         op_of(kThrow, 0x603, 1), op_of(kStep, 0x604, 2)},
                        5, {0, 1, 1}));
  attach(*g);
  EXPECT_EQ(g->execute(), 99);
  EXPECT_EQ(__atomic_load_n(&Graph::vec_workers_busy(), __ATOMIC_ACQUIRE), 0u);
  // Both vector ops had finished when execute returned.
  auto entries = exec_log().take();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id + entries[1].id, 0x601u + 0x602u);
  EXPECT_EQ(g->state(), Graph::kError);
  EXPECT_EQ(compute_resource_test_ztu_owner(), 0u);
  EXPECT_EQ(__atomic_load_n(&Graph::exec_mutex(), __ATOMIC_ACQUIRE), 0u);
}

TEST_F(ExecuteTest, AbortedRunIsFollowedByACompleteOne) {
  DataGraph dg;
  TestOpArgs once;
  once.kind = kAbort;
  once.param = 1;  // aborts on its first run only
  auto g = load(dg.blob({test_op(OpSpec{"", 0x601, 0, -1, -1, false}, once), op_of(kStep, 0x602)}));
  attach(*g);
  EXPECT_EQ(g->execute(), 102);
  EXPECT_EQ(exec_log().take().size(), 1u);
  std::fill(out_.begin(), out_.end(), 0);
  EXPECT_EQ(g->execute(), 0);
  expect_outputs(5);
  EXPECT_EQ(exec_log().take().size(), 2u);
}

TEST_F(ExecuteTest, FullTraceDropsRecordsButTheRunGoesOn) {
  DataGraph dg;
  auto g = load(dg.blob({}));
  attach(*g);
  g->op_trace().resize(1);  // four records: the time check and three entries
  EXPECT_EQ(g->execute(), 0);
  expect_outputs(5);
  EXPECT_EQ(g->op_trace().records(), 4u);
}

}  // namespace
}  // namespace graphtest

#endif  // KDU_FULL_GRAPH_OBJECT
