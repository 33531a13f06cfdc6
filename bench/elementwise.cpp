// Quantised add and multiply of two 56x56x64 u8 crouton tensors (the block
// kernels the compiled crouton Add and mul_op call), against memcpy of the
// same number of bytes read plus written (each kernel reads two tensors and
// writes one: 3 x 200704 bytes; memcpy copies 1.5 x 200704 bytes, reading and
// writing as many). Both report bytes read plus written.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernels/elementwise_quant.h"

namespace {

constexpr unsigned kBlocks = 7 * 7 * 2;  // 56 x 56 x 64, 8 x 8 x 32 blocks
constexpr size_t kBytes = size_t(kBlocks) * 2048;

struct Tables {
  std::vector<void*> a, b, out;
  Tables() {
    for (auto* t : {&a, &b, &out})
      for (unsigned i = 0; i < kBlocks; ++i) {
        void* p = std::aligned_alloc(2048, 2048);
        std::memset(p, int(i * 7 + t->size()), 2048);
        t->push_back(p);
      }
  }
  ~Tables() {
    for (auto* t : {&a, &b, &out})
      for (void* p : *t) std::free(p);
  }
};

void BM_add_u8_crouton(benchmark::State& state) {
  Tables t;
  elementwise_kernels_use_plain(int(state.range(0)));
  for (auto _ : state) {
    elementwise_add_crouton_u8(t.out.data(), t.a.data(), t.b.data(), kBlocks, 4096, 4096, 4, 0, 8);
    benchmark::ClobberMemory();
  }
  elementwise_kernels_use_plain(0);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(3 * kBytes));
}
BENCHMARK(BM_add_u8_crouton)->Arg(0)->Arg(1)->ArgName("plain");

void BM_mul_u8_crouton(benchmark::State& state) {
  Tables t;
  elementwise_kernels_use_plain(int(state.range(0)));
  const uint32_t pair = (3u | 5u << 8) * 0x10001u;
  for (auto _ : state) {
    elementwise_mul_crouton_u8(t.out.data(), t.a.data(), t.b.data(), kBlocks, 20000, pair, 15 - 30464, 100, 3);
    benchmark::ClobberMemory();
  }
  elementwise_kernels_use_plain(0);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(3 * kBytes));
}
BENCHMARK(BM_mul_u8_crouton)->Arg(0)->Arg(1)->ArgName("plain");

// The kernel and memcpy of the same bytes alternately, many times: the
// median of the per-pair ratios of bandwidth (kernel / memcpy) is reported,
// so that load on the machine hits both alike.
template <bool Mul>
void BM_ratio_to_memcpy(benchmark::State& state) {
  Tables t;
  const size_t n = kBytes * 3 / 2;
  std::vector<uint8_t> src(n, 1), dst(n);
  const uint32_t pair = (3u | 5u << 8) * 0x10001u;
  std::vector<double> ratios;
  using clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = clock::now();
    if (Mul) {
      elementwise_mul_crouton_u8(t.out.data(), t.a.data(), t.b.data(), kBlocks, 20000, pair, 15 - 30464, 100, 3);
    } else {
      elementwise_add_crouton_u8(t.out.data(), t.a.data(), t.b.data(), kBlocks, 4096, 4096, 4, 0, 8);
    }
    benchmark::ClobberMemory();
    const auto t1 = clock::now();
    std::memcpy(dst.data(), src.data(), n);
    benchmark::ClobberMemory();
    const auto t2 = clock::now();
    ratios.push_back(std::chrono::duration<double>(t2 - t1).count() / std::chrono::duration<double>(t1 - t0).count());
  }
  std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
  state.counters["ratio_to_memcpy"] = ratios.empty() ? 0.0 : ratios[ratios.size() / 2];
}
BENCHMARK(BM_ratio_to_memcpy<false>)->Name("BM_add_ratio_to_memcpy");
BENCHMARK(BM_ratio_to_memcpy<true>)->Name("BM_mul_ratio_to_memcpy");

void BM_memcpy_same_bytes(benchmark::State& state) {
  const size_t n = kBytes * 3 / 2;
  std::vector<uint8_t> src(n, 1), dst(n);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * n));
}
BENCHMARK(BM_memcpy_same_bytes);

}  // namespace
