// DMA-manager copies on the immediate engine against memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "dma/dma_manager.h"
#include "platform/dma_engine.h"

namespace {

void BM_DmaManagerCopy(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<char> src(n, 1), dst(n, 0);
  dma_engine_set_mode(DMA_ENGINE_IMMEDIATE);
  auto m = std::make_unique<kora::DMA_Manager>();
  for (auto _ : state) {
    // The length is narrowed to unsigned, which holds both registered sizes, 4096 and 1048576.
    const auto id = m->do_memcpy(dst.data(), src.data(), static_cast<unsigned>(n), 0);
    // Waiting inside the loop makes each iteration cover a finished copy, not just its submission,
    // and keeps copies from overlapping on the same buffers.
    m->wait_for(id);
    benchmark::ClobberMemory();
  }
  m->wait_all();
  // Counts the n bytes once, not as read plus written; BM_Memcpy does the same, so the two rates
  // compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void BM_Memcpy(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<char> src(n, 1), dst(n, 0);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

BENCHMARK(BM_DmaManagerCopy)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Memcpy)->Arg(4096)->Arg(1 << 20);

}  // namespace
