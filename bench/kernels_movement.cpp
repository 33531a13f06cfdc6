// Bandwidth of the data-movement kernels against memcpy / memset of the same
// bytes in the same binary. Every benchmark reports bytes moved per second;
// compare a kernel's median with the memcpy (or memset) median of the same
// size: e.g. BM_vmemcpy_h/65536 against BM_memcpy/65536.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernels/data_movement.h"

namespace {

// A 4096-byte aligned buffer touched once so that page faults stay out of the timings.
struct Buffer {
  explicit Buffer(size_t n) : bytes(n), ptr(static_cast<uint8_t*>(std::aligned_alloc(4096, round(n)))) {
    std::memset(ptr, 0x5A, round(n));
  }
  ~Buffer() { std::free(ptr); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  static size_t round(size_t n) { return (n + 4095) / 4096 * 4096 + 4096; }
  size_t bytes;
  uint8_t* ptr;
};

template <class F>
void run(benchmark::State& state, size_t moved, F&& f) {
  for (auto _ : state) {
    f();
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(moved));
}

// ---- single runs ------------------------------------------------------------------

// range(0): bytes; range(1): destination and source offsets from 4096-byte
// alignment, from this table. 0: both aligned; 1: destination +3, source +1
// (the destination two bytes ahead of the source modulo the page); 2 and 3:
// the destination two bytes behind, and 66 bytes ahead, of the source.
constexpr size_t kSkews[][2] = {{0, 0}, {3, 1}, {1, 3}, {67, 1}};

// The source and destination of one copy of range(0) bytes at the offsets of
// kSkews[range(1)].
struct SkewedCopy {
  explicit SkewedCopy(benchmark::State const& state)
      : n(static_cast<size_t>(state.range(0))), src(n + 64), dst(n + 64),
        d(dst.ptr + kSkews[state.range(1)][0]), s(src.ptr + kSkews[state.range(1)][1]) {}
  size_t n;
  Buffer src, dst;
  uint8_t* d;
  const uint8_t* s;
};

void BM_memcpy(benchmark::State& state) {
  SkewedCopy c(state);
  run(state, c.n, [&] {
    benchmark::DoNotOptimize(c.d);
    std::memcpy(c.d, c.s, c.n);
  });
}

void BM_vmemcpy_h(benchmark::State& state) {
  SkewedCopy c(state);
  run(state, c.n, [&] { vmemcpy_h(c.d, c.s, static_cast<int32_t>(c.n)); });
}

void SingleRunSizes(benchmark::internal::Benchmark* b) {
  for (int64_t skew : {0, 1})
    for (int64_t n : {4096, 65536, 1 << 20, 4 << 20, 16 << 20, 64 << 20}) b->Args({n, skew});
  for (int64_t skew : {2, 3})
    for (int64_t n : {65536, 1 << 20}) b->Args({n, skew});
}
BENCHMARK(BM_memcpy)->Apply(SingleRunSizes);
BENCHMARK(BM_vmemcpy_h)->Apply(SingleRunSizes);

// memcpy and vmemcpy_h over the same buffers (arguments as above), a block of
// calls of each per iteration: the median of the per-block ratios memcpy time
// / vmemcpy_h time, so that load on the machine hits both alike.
void BM_vmemcpy_h_ratio_to_memcpy(benchmark::State& state) {
  SkewedCopy c(state);
  const size_t n = c.n;
  uint8_t* d = c.d;
  const uint8_t* s = c.s;
  const int calls = static_cast<int>(std::max<size_t>(1, (256u << 10) / n));
  using clock = std::chrono::steady_clock;
  std::vector<double> ratios;
  for (auto _ : state) {
    const auto t0 = clock::now();
    for (int c = 0; c < calls; ++c) {
      benchmark::DoNotOptimize(d);
      std::memcpy(d, s, n);
      benchmark::ClobberMemory();
    }
    const auto t1 = clock::now();
    for (int c = 0; c < calls; ++c) {
      vmemcpy_h(d, s, static_cast<int32_t>(n));
      benchmark::ClobberMemory();
    }
    const auto t2 = clock::now();
    ratios.push_back(std::chrono::duration<double>(t1 - t0).count() / std::chrono::duration<double>(t2 - t1).count());
  }
  std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
  state.counters["ratio_to_memcpy"] = ratios.empty() ? 0.0 : ratios[ratios.size() / 2];
}
BENCHMARK(BM_vmemcpy_h_ratio_to_memcpy)->ArgsProduct({{4096, 65536, 1 << 20, 4 << 20}, {0, 1, 2, 3}});

// ---- 2-D and 3-D copies --------------------------------------------------------------

// range(0): row width; range(1): rows; range(2): extra bytes between rows
// (row stride = width + gap on both sides).
void BM_memcpy_2d_baseline(benchmark::State& state) {
  const auto width = static_cast<size_t>(state.range(0));
  const auto rows = static_cast<size_t>(state.range(1));
  const size_t n = width * rows;
  Buffer src(n), dst(n);
  run(state, n, [&] {
    benchmark::DoNotOptimize(dst.ptr);
    std::memcpy(dst.ptr, src.ptr, n);
  });
}

template <void (*Kernel)(int32_t, int32_t, void*, int32_t, const void*, int32_t)>
void BM_copy_2d(benchmark::State& state) {
  const auto width = static_cast<int32_t>(state.range(0));
  const auto rows = static_cast<int32_t>(state.range(1));
  const auto stride = width + static_cast<int32_t>(state.range(2));
  const size_t span = static_cast<size_t>(stride) * static_cast<size_t>(rows);
  Buffer src(span), dst(span);
  run(state, static_cast<size_t>(width) * static_cast<size_t>(rows),
      [&] { Kernel(width, rows, dst.ptr, stride, src.ptr, stride); });
}

void Copy2dShapes(benchmark::internal::Benchmark* b) {
  b->Args({1024, 1024, 0});   // 1 MiB, contiguous rows
  b->Args({1000, 1049, 24});  // 1 MiB, rows 1024 bytes apart, partial last vectors
  b->Args({4096, 1024, 0});   // 4 MiB
  b->Args({256, 4096, 0});    // 1 MiB of crouton-tile-sized rows
  b->Args({256, 4096, 256});  // every other 256-byte row
}
// memcpy row by row over the same strided rows.
void BM_memcpy_rows_baseline(benchmark::State& state) {
  const auto width = static_cast<size_t>(state.range(0));
  const auto rows = static_cast<size_t>(state.range(1));
  const size_t stride = width + static_cast<size_t>(state.range(2));
  Buffer src(stride * rows), dst(stride * rows);
  run(state, width * rows, [&] {
    for (size_t r = 0; r < rows; ++r) {
      benchmark::DoNotOptimize(dst.ptr);
      std::memcpy(dst.ptr + r * stride, src.ptr + r * stride, width);
    }
  });
}

BENCHMARK(BM_memcpy_2d_baseline)->Apply(Copy2dShapes);
BENCHMARK(BM_memcpy_rows_baseline)->Apply(Copy2dShapes);
BENCHMARK(BM_copy_2d<vmemcpy_2d_asm>)->Name("BM_vmemcpy_2d_asm")->Apply(Copy2dShapes);
BENCHMARK(BM_copy_2d<vmemcpy_2d_general_asm>)->Name("BM_vmemcpy_2d_general_asm")->Apply(Copy2dShapes);
// Strides that are not multiples of 128.
BENCHMARK(BM_copy_2d<vmemcpy_2d_general_asm>)
    ->Name("BM_vmemcpy_2d_general_asm_oddstride")
    ->Args({1000, 1049, 8})
    ->Args({1024, 1024, 1});
BENCHMARK(BM_memcpy_2d_baseline)->Name("BM_memcpy_2d_baseline_oddstride")->Args({1000, 1049, 8})->Args({1024, 1024, 1});
BENCHMARK(BM_memcpy_rows_baseline)->Name("BM_memcpy_rows_baseline_oddstride")->Args({1000, 1049, 8})->Args({1024, 1024, 1});
BENCHMARK(BM_copy_2d<vmemcpy_2d_short_general>)
    ->Name("BM_vmemcpy_2d_short_general")
    ->Args({256, 4096, 0})
    ->Args({96, 10923, 37});
BENCHMARK(BM_memcpy_2d_baseline)->Name("BM_memcpy_2d_baseline_short")->Args({256, 4096, 0})->Args({96, 10923, 37});
BENCHMARK(BM_memcpy_rows_baseline)->Name("BM_memcpy_rows_baseline_short")->Args({256, 4096, 0})->Args({96, 10923, 37});

// 32-byte segments: range(0) outer rows of range(1) segments 64 bytes apart.
void BM_vmemcpy_3d_short_general(benchmark::State& state) {
  const auto n_outer = static_cast<int32_t>(state.range(0));
  const auto n_inner = static_cast<int32_t>(state.range(1));
  const int32_t width = 32, inner = 64, outer = inner * n_inner;
  const size_t span = static_cast<size_t>(outer) * static_cast<size_t>(n_outer);
  Buffer src(span), dst(span);
  run(state, static_cast<size_t>(width) * static_cast<size_t>(n_outer * n_inner), [&] {
    vmemcpy_3d_short_general(dst.ptr, src.ptr, outer, outer, inner, inner, n_outer, n_inner, width);
  });
}
BENCHMARK(BM_vmemcpy_3d_short_general)->Args({256, 128});
BENCHMARK(BM_memcpy_2d_baseline)->Name("BM_memcpy_2d_baseline_3d")->Args({32, 256 * 128, 0});
BENCHMARK(BM_memcpy_rows_baseline)->Name("BM_memcpy_rows_baseline_3d")->Args({32, 256 * 128, 32});

// ---- fills -------------------------------------------------------------------------

void BM_memset(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  Buffer dst(n + 64);
  uint8_t* d = dst.ptr + state.range(1);
  run(state, n, [&] {
    benchmark::DoNotOptimize(d);
    std::memset(d, 0x11, n);
  });
}
void BM_vmemset_h(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  Buffer dst(n + 64);
  uint8_t* d = dst.ptr + state.range(1);
  run(state, n, [&] { vmemset_h(d, 0x11, static_cast<int32_t>(n)); });
}
void FillSizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {4096, 65536, 1 << 20, 16 << 20, 64 << 20}) b->Args({n, 0})->Args({n, 3});
}
BENCHMARK(BM_memset)->Apply(FillSizes);
BENCHMARK(BM_vmemset_h)->Apply(FillSizes);

// 1 MiB in rows: range(0) row bytes, range(1) rows, range(2) gap bytes.
void BM_vmemset_2d_h(benchmark::State& state) {
  const auto width = static_cast<int32_t>(state.range(0));
  const auto rows = static_cast<int32_t>(state.range(1));
  const auto stride = width + static_cast<int32_t>(state.range(2));
  Buffer dst(static_cast<size_t>(stride) * static_cast<size_t>(rows));
  run(state, static_cast<size_t>(width) * static_cast<size_t>(rows),
      [&] { vmemset_2d_h(dst.ptr, 0x1234, stride / 2, width / 2, rows, 2); });
}
void BM_vmemset_32_2d_asm(benchmark::State& state) {
  const auto width = static_cast<int32_t>(state.range(0));
  const auto rows = static_cast<int32_t>(state.range(1));
  const auto stride = width + static_cast<int32_t>(state.range(2));
  Buffer dst(static_cast<size_t>(stride) * static_cast<size_t>(rows));
  run(state, static_cast<size_t>(width) * static_cast<size_t>(rows),
      [&] { vmemset_32_2d_asm(dst.ptr, 0x01020304u, width, rows, stride); });
}
void BM_memset_2d_baseline(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0) * state.range(1));
  Buffer dst(n);
  run(state, n, [&] {
    benchmark::DoNotOptimize(dst.ptr);
    std::memset(dst.ptr, 0x11, n);
  });
}
BENCHMARK(BM_vmemset_2d_h)->Args({1024, 1024, 0})->Args({1000, 1049, 24});
BENCHMARK(BM_vmemset_32_2d_asm)->Args({1024, 1024, 0})->Args({1000, 1049, 24});
BENCHMARK(BM_memset_2d_baseline)->Args({1024, 1024, 0})->Args({1000, 1049, 24});

// ---- tile scatter ------------------------------------------------------------------

// A whole 8 x 8 x 32 u8 tile per call into a 64-column flat tensor of
// range(0) channels (32: packed rows, 64: every other 32-byte record), the
// tiles of one tile row side by side; 2048 bytes moved per tile.
void BM_scatter_tile_u8(benchmark::State& state) {
  const auto depth = static_cast<int32_t>(state.range(0));
  constexpr int32_t kWidth = 64, kTiles = kWidth / 8;
  const int32_t row_stride = kWidth * depth;
  Buffer tile(2048), dst(static_cast<size_t>(8 * row_stride));
  run(state, 2048u * kTiles, [&] {
    for (int32_t t = 0; t < kTiles; ++t)
      scatter_tile_u8(dst.ptr + t * 8 * depth, tile.ptr, row_stride, depth, (32u << 16) | 8u, 8u);
  });
}
void BM_memcpy_tile_baseline(benchmark::State& state) {
  constexpr int32_t kTiles = 8;
  Buffer tile(2048), dst(2048 * kTiles);
  size_t n = 2048;  // opaque, so that the library's memcpy runs
  benchmark::DoNotOptimize(n);
  run(state, 2048u * kTiles, [&] {
    for (int32_t t = 0; t < kTiles; ++t) {
      benchmark::DoNotOptimize(dst.ptr);
      std::memcpy(dst.ptr + t * 2048, tile.ptr, n);
    }
  });
}
BENCHMARK(BM_scatter_tile_u8)->Arg(32)->Arg(64);
BENCHMARK(BM_memcpy_tile_baseline);

}  // namespace
