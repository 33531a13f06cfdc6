// Run-list costs: one entry of the main list, one entry of the vector list
// shared by the vector workers, and the load time per op of a blob of small
// ops.
#include <benchmark/benchmark.h>

#include "graph/graph.h"

#ifdef KDU_FULL_GRAPH_OBJECT

// The blob composer of the tests (bench binaries link the runtime only).
#include "tests/support/blob_composer.cpp"

#include "crate.h"
#include "nn_os.h"
#include "os/nn_os_pool.h"
#include "serialize/deserializer.h"
#include "serialize/deserializer_registry.h"

namespace {

// An op whose run does nothing but return 0.
class BenchOp : public kora::MetaOpBase {
 public:
  BenchOp(Graph& g, kora::Deserializer& d) : MetaOpBase(g, d) {}
  GraphStatus execute() const override { return 0; }
};

kora::op_uptr make_bench_op(kora::Deserializer& d, Graph& g) {
  return kora::op_uptr(kora::graph_crate(g).emplace<BenchOp>(g, d), kora::DeleterWithDisable<Op>(true));
}

void register_bench_op() {
  static bool done = false;
  if (done) return;
  kora::deserialize_op_register(&typeid(BenchOp), "bench::op", &make_bench_op, false);
  done = true;
}

// n ops on one list: main ops wait on counter 0 and signal nothing; vector
// ops wait on counter 0 and release counter 1 (n at the start), which the
// end of the main list waits for.
std::vector<uint32_t> list_blob(unsigned n, bool vector) {
  register_bench_op();
  blobc::BlobComposer c(16u << 20);
  blobc::GraphBlobSpec blob_desc;
  blob_desc.counters = vector ? std::vector<uint32_t>{0, n} : std::vector<uint32_t>{0};
  for (unsigned i = 0; i < n; ++i) {
    blobc::OpSpec s{"bench::op", 0x100000000ull + i, 0, vector ? 1 : -1, -1, vector};
    blob_desc.listed.push_back(blobc::OpEntry{s, nullptr});
  }
  return c.compose(blob_desc);
}

std::unique_ptr<Graph> load(std::vector<uint32_t> const& blob) {
  kora::Deserializer d(reinterpret_cast<char const*>(blob.data()), unsigned(blob.size() * 4), nullptr);
  return std::make_unique<Graph>(1ul, d, true, nullptr, 0u);
}

// The main executor over a list of n entries, per entry.
void BM_MainListEntry(benchmark::State& state) {
  const unsigned n = unsigned(state.range(0));
  auto g = load(list_blob(n, false));
  if (g->state() != Graph::kPrepared) {
    state.SkipWithError("load failed");
    return;
  }
  const size_t entries = g->main_list().size() - 1;  // all but the guard
  uint32_t stall = 0;
  for (auto _ : state) {
    g->op_trace().reset_cursor();
    benchmark::DoNotOptimize(continue_execution_fast(g.get(), &stall));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(entries));
  state.counters["ns_per_entry"] =
      benchmark::Counter(double(entries), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MainListEntry)->Arg(1024)->Arg(4096);

// A whole execution of n vector entries on the workers, per entry.
void BM_VectorListEntry(benchmark::State& state) {
  const unsigned n = unsigned(state.range(0));
  auto g = load(list_blob(n, true));
  if (g->state() != Graph::kPrepared) {
    state.SkipWithError("load failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(g->execute());
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
  state.counters["workers"] = nn_os_num_cwu_threads();
  state.counters["ns_per_entry"] =
      benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_VectorListEntry)->Arg(1024)->Arg(4096)->UseRealTime();

// The same with the workers capped at one (the cost of an entry without
// contention between workers).
void BM_VectorListEntryOneWorker(benchmark::State& state) {
  nn_os_set_max_cwu_threads(1);
  BM_VectorListEntry(state);
  kora::vector_thread_pool().reset_threads_for_test();
}
BENCHMARK(BM_VectorListEntryOneWorker)->Arg(4096)->UseRealTime();

// Loading a blob of 1000 small ops (with its compile), per op.
void BM_LoadPerOp(benchmark::State& state) {
  const unsigned n = 1000;
  const std::vector<uint32_t> blob = list_blob(n, false);
  if (load(blob)->state() != Graph::kPrepared) {
    state.SkipWithError("load failed");
    return;
  }
  for (auto _ : state) {
    auto g = load(blob);
    benchmark::DoNotOptimize(g->state());
    state.PauseTiming();
    g.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
  state.counters["ns_per_op"] =
      benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LoadPerOp)->UseRealTime();

}  // namespace

#endif  // KDU_FULL_GRAPH_OBJECT
