// Memory planning of a 1,000-op graph: each op produces one TCM entry of 1 to
// 3 blocks and one main-memory entry, consumed by the next one to three ops
// (and every 50th entry much later), planned by the default and by the
// reserving TCM planner over an 8 MiB TCM. Time per op is the time of one
// allocate_oplist divided by the op count.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "alloc/fancy_allocator.h"
#include "alloc/plan_deps.h"
#include "graph/graph_options.h"
#include "graph/graph.h"

namespace {

constexpr uint32_t kOps = 1000;
constexpr uint32_t kTcmBytes = 8u << 20;

struct FakeGraph {
  Graph graph{0u};
  Graph* get() { return &graph; }
};

struct Case {
  grdep deps;
  std::vector<std::pair<uint32_t, bool>> blocks;  // size, tcm
};

Case make_case() {
  std::mt19937 rng(1);
  Case c;
  c.deps.ops.resize(kOps);
  uint32_t next_block = 1;
  for (uint32_t p = 0; p < kOps; ++p) {
    for (int tcm = 1; tcm >= 0; --tcm) {
      grdep::entry_record r;
      r.tcm = tcm != 0;
      const uint32_t nb = tcm ? 1 + rng() % 3 : 1;
      r.first_block = next_block;
      for (uint32_t b = 0; b < nb; ++b) {
        c.blocks.push_back({tcm ? 2048 * (1 + rng() % 64) : 256 * (1 + rng() % 2000), tcm != 0});
        ++next_block;
      }
      r.end_block = next_block;
      const uint32_t e = uint32_t(c.deps.entries.size());
      c.deps.entries.push_back(r);
      c.deps.ops[p].produces.push_back(e);
      const uint32_t nc = 1 + rng() % 3;
      for (uint32_t k = 1; k <= nc && p + k < kOps; ++k) c.deps.ops[p + k].consumes.push_back(e);
      if (p % 50 == 0 && p + 200 < kOps) c.deps.ops[p + 200].consumes.push_back(e);
    }
  }
  return c;
}

void plan(benchmark::State& state, char const* version) {
  static const Case c = make_case();
  GraphOptions o;
  o.set("allocator_version", version);
  int result = 0;
  for (auto _ : state) {
    state.PauseTiming();
    FakeGraph g;
    auto a = std::make_unique<fa::FancyAllocator>(kora::Allocator::Mode0, g.get());
    a->set_tcm_pool(nullptr, kTcmBytes);
    for (auto const& [size, tcm] : c.blocks) a->new_block(size, 256, tcm ? fa::kClassTcm : fa::kClassMain, 1);
    state.ResumeTiming();
    result = a->allocate_oplist(&c.deps, {}, &o);
    benchmark::DoNotOptimize(result);
    state.PauseTiming();
    a.reset();
    state.ResumeTiming();
  }
  state.counters["result"] = result;
}

void BM_PlanDefault(benchmark::State& s) { plan(s, "simple"); }
void BM_PlanReserving(benchmark::State& s) { plan(s, "reserving"); }
BENCHMARK(BM_PlanDefault)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanReserving)->Unit(benchmark::kMillisecond);

}  // namespace
