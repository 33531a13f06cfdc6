// The 8-bit matrix-multiply row kernel (the inner loop of z::MatMul_u8_x8)
// against the peak loop of this ABI: a chain of vpdpbusd with seven
// independent accumulators (the eighth vector register holds the operand).
// BM_matmul_rows is the many-row entry z::MatMul_u8_x8 calls. Each benchmark reports multiply-accumulates per second ("MAC/s"); the
// ratio of the kernel to BM_peak_vnni in the same run is the figure.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <immintrin.h>

#include "kernels/matmul_row.h"

namespace {

__attribute__((target("avx512f,avx512vnni"), noinline)) void peak_loop(int64_t iters, int32_t* sink) {
  __m512i x = _mm512_set1_epi32(0x01020304);
  __m512i a0 = x, a1 = x, a2 = x, a3 = x, a4 = x, a5 = x, a6 = x;
  for (int64_t i = 0; i < iters; ++i) {
    a0 = _mm512_dpbusd_epi32(a0, x, x);
    a1 = _mm512_dpbusd_epi32(a1, x, x);
    a2 = _mm512_dpbusd_epi32(a2, x, x);
    a3 = _mm512_dpbusd_epi32(a3, x, x);
    a4 = _mm512_dpbusd_epi32(a4, x, x);
    a5 = _mm512_dpbusd_epi32(a5, x, x);
    a6 = _mm512_dpbusd_epi32(a6, x, x);
    __asm__ volatile("" : "+v"(a0), "+v"(a1), "+v"(a2), "+v"(a3), "+v"(a4), "+v"(a5), "+v"(a6));
  }
  __m512i s = _mm512_add_epi32(_mm512_add_epi32(_mm512_add_epi32(a0, a1), _mm512_add_epi32(a2, a3)),
                               _mm512_add_epi32(_mm512_add_epi32(a4, a5), a6));
  _mm512_storeu_si512(sink, s);
}

void BM_peak_vnni(benchmark::State& state) {
  constexpr int64_t kIters = 1 << 16;
  alignas(64) int32_t sink[16];
  for (auto _ : state) {
    peak_loop(kIters, sink);
    benchmark::DoNotOptimize(sink);
  }
  // 7 instructions x 16 lanes x 4 products per iteration.
  state.counters["MAC/s"] = benchmark::Counter(double(state.iterations()) * kIters * 7 * 64, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_peak_vnni);

// rows x K activations times K x (32 groups) weights.
struct Problem {
  Problem(uint32_t rows_, uint32_t k_, uint32_t groups_)
      : rows(rows_), k(k_), groups(groups_), act(size_t(rows) * k), w(size_t(groups) * (k / 4) * 128),
        bias(32 * groups), out(size_t(rows) * 32 * groups) {
    for (size_t i = 0; i < act.size(); ++i) act[i] = uint8_t(i * 7 + 1);
    for (size_t i = 0; i < w.size(); ++i) w[i] = int8_t(i * 13 + 5);
    for (size_t i = 0; i < bias.size(); ++i) bias[i] = int32_t(i);
  }
  uint32_t rows, k, groups;
  std::vector<uint8_t> act;
  std::vector<int8_t> w;
  std::vector<int32_t> bias, out;
};

template <bool Plain>
void BM_matmul_row(benchmark::State& state) {
  Problem p(uint32_t(state.range(0)), uint32_t(state.range(1)), uint32_t(state.range(2)));
  const uint32_t quads = p.k / 4;
  for (auto _ : state) {
    for (uint32_t r = 0; r < p.rows; ++r) {
      int32_t* o = p.out.data() + size_t(r) * 32 * p.groups;
      const uint8_t* a = p.act.data() + size_t(r) * p.k;
      if constexpr (Plain) {
        matmul_qu8xqx8_cwu_row_plain(o, a, p.w.data(), p.bias.data(), p.groups, quads / 32, quads % 32);
      } else {
        matmul_qu8xqx8_cwu_row(o, a, p.w.data(), p.bias.data(), p.groups, quads / 32, quads % 32);
      }
    }
    benchmark::DoNotOptimize(p.out.data());
  }
  state.counters["MAC/s"] =
      benchmark::Counter(double(state.iterations()) * p.rows * p.k * 32.0 * p.groups, benchmark::Counter::kIsRate);
}
template <bool Plain>
void BM_matmul_rows(benchmark::State& state) {
  Problem p(uint32_t(state.range(0)), uint32_t(state.range(1)), uint32_t(state.range(2)));
  const uint32_t quads = p.k / 4;
  for (auto _ : state) {
    if constexpr (Plain) {
      matmul_qu8xqx8_cwu_rows_plain(p.out.data(), 32 * p.groups, p.act.data(), p.k, p.rows, p.w.data(),
                                    p.bias.data(), p.groups, quads / 32, quads % 32);
    } else {
      matmul_qu8xqx8_cwu_rows(p.out.data(), 32 * p.groups, p.act.data(), p.k, p.rows, p.w.data(), p.bias.data(),
                              p.groups, quads / 32, quads % 32);
    }
    benchmark::DoNotOptimize(p.out.data());
  }
  state.counters["MAC/s"] =
      benchmark::Counter(double(state.iterations()) * p.rows * p.k * 32.0 * p.groups, benchmark::Counter::kIsRate);
}

// 64 rows, K = 512, 256 columns (weights 128 KiB: L2-resident) and a
// cache-resident 24 KiB case.
BENCHMARK_TEMPLATE(BM_matmul_row, false)->Args({64, 512, 8})->Args({64, 256, 3});
BENCHMARK_TEMPLATE(BM_matmul_row, true)->Args({64, 512, 8});
// What z::MatMul_u8_x8 runs: all rows through the many-row entry.
BENCHMARK_TEMPLATE(BM_matmul_rows, false)->Args({64, 512, 8})->Args({64, 256, 3})->Args({256, 1024, 8});

}  // namespace
