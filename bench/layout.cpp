// The layout and staging ops' hot paths, each against memcpy of the same
// bytes in the same run: staging 1 MiB into TCM and back (the whole copy of
// flat_to_vtcm / flat_from_vtcm), flat to crouton and crouton to flat of a
// 56 x 56 x 64 u8 activation (ForceFormat_Crouton_f2c, ForceFormat_Flat_c2f).
// Bytes processed count what each side moves once (equal for both).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "crouton_flat_copy.h"
#include "bench_tensors.h"
#include "graph/graph.h"
#include "staging_ops.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"

namespace {

using namespace kora::layout_ops;

using benchutil::Buffer;
using benchutil::CroutonT;
using benchutil::FlatT;
using benchutil::odef;

void report(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// Args: bytes. Two copies per iteration (there and back), as the staging ops.
void BM_memcpy_there_and_back(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  Buffer a(n), b(n);
  for (auto _ : state) {
    std::memcpy(b.p, a.p, n);
    std::memcpy(a.p, b.p, n);
    benchmark::ClobberMemory();
  }
  report(state, 2 * n);
}

void BM_stage_to_tcm_and_back(benchmark::State& state) {
  const uint32_t n = uint32_t(state.range(0));
  Graph g;
  FlatT<Tdefs::QuantUint8> main(g, {1, 1, 1, n});
  FlatT<Tdefs::QuantUint8_TCM> tcm(g, {1, 1, 1, n});
  for (auto _ : state) {
    flat_dma_copy(tcm.t, main.t);
    flat_dma_copy(main.t, tcm.t);
    benchmark::ClobberMemory();
  }
  report(state, 2 * size_t{n});
}

void BM_memcpy(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  Buffer a(n), b(n);
  for (auto _ : state) {
    std::memcpy(b.p, a.p, n);
    benchmark::ClobberMemory();
  }
  report(state, n);
}

void BM_flat_to_crouton_56x56x64(benchmark::State& state) {
  Graph g;
  FlatT<Tdefs::QuantUint8_TCM> f(g, {1, 56, 56, 64});
  CroutonT<Tdefs::QUint8Crouton_TCM> c(g, {1, 56, 56, 64});
  for (auto _ : state) {
    dense_to_crouton(c.t.layout_base(), f.t.data_ptr(), 1, 56, 56, 64, 56u * 56u * 64u);
    benchmark::ClobberMemory();
  }
  report(state, 56 * 56 * 64);
}

void BM_crouton_to_flat_56x56x64(benchmark::State& state) {
  Graph g;
  FlatT<Tdefs::QuantUint8_TCM> f(g, {1, 56, 56, 64});
  CroutonT<Tdefs::QUint8Crouton_TCM> c(g, {1, 56, 56, 64});
  for (auto _ : state) {
    crouton_to_dense(f.t.data_ptr(), c.t.layout_base());
    benchmark::ClobberMemory();
  }
  report(state, 56 * 56 * 64);
}

BENCHMARK(BM_memcpy_there_and_back)->Arg(1 << 20);
BENCHMARK(BM_stage_to_tcm_and_back)->Arg(1 << 20);
BENCHMARK(BM_memcpy)->Arg(56 * 56 * 64);
BENCHMARK(BM_flat_to_crouton_56x56x64);
BENCHMARK(BM_crouton_to_flat_56x56x64);

}  // namespace
