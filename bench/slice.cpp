// The typed slices of 1 MiB against memcpy of the same bytes in the same run:
// a u8 crouton box (1, 32, 64, 512) out of (1, 40, 72, 640) at (0, 3, 5, 64)
// (partial blocks, whole depth groups) and at (0, 3, 5, 77) (every run split
// by the groups of both sides); a float box (1, 64, 64, 64) out of
// (1, 72, 72, 80) at (0, 4, 4, 8) (pixel rows) and (1, 64, 1024, 4) of
// (1, 66, 1024, 4) (whole rows). Bytes count the box once on each side.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench_tensors.h"
#include "graph/graph.h"
#include "slice_copy.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"

namespace {

using namespace kora::reshape_scatter;
constexpr size_t kBytes = size_t(1) << 20;

void report(benchmark::State& state) { state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * kBytes)); }

void BM_memcpy_1MiB(benchmark::State& state) {
  benchutil::Buffer a(kBytes), b(kBytes);
  for (auto _ : state) {
    std::memcpy(b.p, a.p, kBytes);
    benchmark::ClobberMemory();
  }
  report(state);
}

// Arg: the box's first channel.
void BM_slice_crouton_u8(benchmark::State& state) {
  Graph g;
  benchutil::CroutonT<Tdefs::QUint8Crouton> in(g, {1, 40, 72, 640}), out(g, {1, 32, 64, 512});
  const unsigned st[4] = {0, 3, unsigned(state.range(1)), unsigned(state.range(0))}, sz[4] = {1, 32, 64, 512};
  const S4 start(st), size(sz);
  for (auto _ : state) {
    slice_shape_impl(out.t, in.t, start, size);
    benchmark::ClobberMemory();
  }
  report(state);
}

// Arg: 0 pixel rows, 1 whole rows.
void BM_slice_flat_f32(benchmark::State& state) {
  Graph g;
  const bool whole = state.range(0) == 1;
  benchutil::FlatT<Tdefs::PlainFloat> in(g, whole ? std::vector<uint32_t>{1, 66, 1024, 4} : std::vector<uint32_t>{1, 72, 72, 80});
  benchutil::FlatT<Tdefs::PlainFloat> out(g, whole ? std::vector<uint32_t>{1, 64, 1024, 4} : std::vector<uint32_t>{1, 64, 64, 64});
  const unsigned st0[4] = {0, 4, 4, 8}, sz0[4] = {1, 64, 64, 64}, st1[4] = {0, 1, 0, 0}, sz1[4] = {1, 64, 1024, 4};
  const S4 start(whole ? st1 : st0), size(whole ? sz1 : sz0);
  for (auto _ : state) {
    slice_shape_impl(out.t, in.t, start, size);
    benchmark::ClobberMemory();
  }
  report(state);
}

BENCHMARK(BM_memcpy_1MiB);
BENCHMARK(BM_slice_crouton_u8)->Args({64, 5})->Args({77, 5})->Args({64, 0});
BENCHMARK(BM_slice_flat_f32)->Arg(0)->Arg(1);

}  // namespace
