// Quantised add and multiply of two 56x56x64 u8 crouton tensors (the block
// kernels the compiled crouton Add and mul_op call), against memcpy of the
// same number of bytes read plus written (each kernel reads two tensors and
// writes one: 3 x 200704 bytes; memcpy copies 1.5 x 200704 bytes, reading and
// writing as many). Both report bytes read plus written. Then the other hot
// kernels on the same 56 x 56 x 64 shape (u8 flat, u16 croutons and flat,
// broadcast operands, int32 flat), each as the median ratio to memcpy of the
// same bytes read plus written.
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

// The three block tables. Contiguous: each tensor's blocks in one region, as
// the memory plan lays a tensor out; otherwise one allocation per block.
struct Tables {
  std::vector<void*> a, b, out;
  std::vector<void*> regions;
  explicit Tables(bool contiguous = true) {
    for (auto* t : {&a, &b, &out}) {
      uint8_t* region = nullptr;
      if (contiguous) {
        region = static_cast<uint8_t*>(std::aligned_alloc(2048, size_t(kBlocks) * 2048));
        regions.push_back(region);
      }
      for (unsigned i = 0; i < kBlocks; ++i) {
        void* p = contiguous ? region + size_t(i) * 2048 : std::aligned_alloc(2048, 2048);
        std::memset(p, int(i * 7 + t->size()), 2048);
        if (!contiguous) regions.push_back(p);
        t->push_back(p);
      }
    }
  }
  ~Tables() {
    for (void* p : regions) std::free(p);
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

// The kernel and a memcpy of n bytes alternately, once per iteration: the
// median of the per-pair ratios of bandwidth (kernel / memcpy, from the
// times), so that load on the machine hits both alike.
template <typename F>
double median_ratio_to_memcpy(benchmark::State& state, size_t n, F&& kernel) {
  std::vector<uint8_t> src(n, 1), dst(n);
  std::vector<double> ratios;
  using clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = clock::now();
    kernel();
    benchmark::ClobberMemory();
    const auto t1 = clock::now();
    std::memcpy(dst.data(), src.data(), n);
    benchmark::ClobberMemory();
    const auto t2 = clock::now();
    ratios.push_back(std::chrono::duration<double>(t2 - t1).count() / std::chrono::duration<double>(t1 - t0).count());
  }
  std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
  return ratios.empty() ? 0.0 : ratios[ratios.size() / 2];
}

// The 8-bit add or multiply against a memcpy moving as many bytes (read
// plus written).
template <bool Mul>
void BM_ratio_to_memcpy(benchmark::State& state) {
  Tables t(state.range(0) == 0);
  const uint32_t pair = (3u | 5u << 8) * 0x10001u;
  state.counters["ratio_to_memcpy"] = median_ratio_to_memcpy(state, kBytes * 3 / 2, [&] {
    if (Mul) {
      elementwise_mul_crouton_u8(t.out.data(), t.a.data(), t.b.data(), kBlocks, 20000, pair, 15 - 30464, 100, 3);
    } else {
      elementwise_add_crouton_u8(t.out.data(), t.a.data(), t.b.data(), kBlocks, 4096, 4096, 4, 0, 8);
    }
  });
}
BENCHMARK(BM_ratio_to_memcpy<false>)->Name("BM_add_ratio_to_memcpy")->Arg(0)->Arg(1)->ArgName("scattered");
BENCHMARK(BM_ratio_to_memcpy<true>)->Name("BM_mul_ratio_to_memcpy")->Arg(0)->Arg(1)->ArgName("scattered");

// ---- the other kernels: the median ratio to memcpy, kernel and copy alternating ----

constexpr size_t kElems = 56 * 56 * 64;
constexpr unsigned kBlocks16 = 7 * 14 * 2;  // 8 x 4 x 32 halfwords per block

struct Buffers {
  std::vector<uint8_t> a, b, o;
  std::vector<void*> ta, tb, to;
  explicit Buffers(size_t bytes) : a(bytes + 64, 3), b(bytes + 64, 5), o(bytes + 64) {
    for (size_t i = 0; i < bytes; ++i) a[i] = uint8_t(i * 7), b[i] = uint8_t(i * 13 + 1);
    auto* pa = align(a.data()), *pb = align(b.data()), *po = align(o.data());
    for (size_t i = 0; i + 2048 <= bytes; i += 2048) ta.push_back(pa + i), tb.push_back(pb + i), to.push_back(po + i);
  }
  static uint8_t* align(uint8_t* p) { return p + ((64 - reinterpret_cast<uintptr_t>(p) % 64) % 64); }
  template <typename T>
  T* A() { return reinterpret_cast<T*>(align(a.data())); }
  template <typename T>
  T* B() { return reinterpret_cast<T*>(align(b.data())); }
  template <typename T>
  T* O() { return reinterpret_cast<T*>(align(o.data())); }
};

using KernelFn = void (*)(Buffers&);

// in_bytes: the bytes the kernel reads per operand; operands: how many it
// reads in full (a broadcast operand is not counted).
void ratio_bench(benchmark::State& state, KernelFn fn, size_t in_bytes, int operands) {
  Buffers buf(in_bytes);
  const size_t rw = in_bytes * size_t(operands + 1);
  state.counters["ratio_to_memcpy"] = median_ratio_to_memcpy(state, rw / 2, [&] { fn(buf); });
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(rw));
}

const uint32_t kPair = (3u | 5u << 8) * 0x10001u;

void k_add_flat_u8(Buffers& b) { elementwise_addsub_flat_u8(b.O<uint8_t>(), b.A<uint8_t>(), b.B<uint8_t>(), kElems, 4096, -3000, 4, 7); }
void k_mul_flat_u8(Buffers& b) {
  elementwise_mul_flat_u8(b.O<uint8_t>(), b.A<uint8_t>(), b.B<uint8_t>(), kElems, 20000, kPair, 15 - 30464, 100, 3);
}
void k_add_bcast_u8(Buffers& b) {
  elementwise_add_crouton_bcast_u8(b.to.data(), b.ta.data(), b.tb.data(), kBlocks, 2, 7, 4, 0x4000u * 0x10001u,
                                   0x1010u * 0x10001u, 16);
}
void k_mul111d_u8(Buffers& b) {
  elementwise_mul111d_crouton_u8(b.to.data(), b.ta.data(), b.tb.data(), kBlocks / 2, 20000, kPair, 15 - 30464, 100, 3,
                                 2, 16);
}
void k_add_whole_u16(Buffers& b) {
  elementwise_add_crouton_whole_u16(b.to.data(), b.ta.data(), b.tb.data(), kBlocks16, 30000, 20000, 4, -5000, 0);
}
void k_mul_whole_u16(Buffers& b) {
  elementwise_mul_crouton_whole_u16(b.to.data(), b.ta.data(), b.tb.data(), kBlocks16, 0x50000000u, 300 * 0x10001u,
                                    700 * 0x10001u, 210000, 80000);
}
void k_add_bcast_u16(Buffers& b) {
  elementwise_add_crouton_bcast_u16(b.to.data(), b.ta.data(), b.tb.data(), kBlocks16, 2, -5000, 4, 30000, 20000, 0,
                                    0x8000);
}
void k_mul_bcast_u16(Buffers& b) {
  elementwise_mul_crouton_bcast_u16(b.to.data(), b.ta.data(), b.tb.data(), kBlocks16 / 2, 0x50000000u, 300 * 0x10001u,
                                    700 * 0x10001u, 210000, 80000, 2, 16);
}
void k_add_flat_u16(Buffers& b) {
  elementwise_add_flat_u16(b.O<uint16_t>(), b.A<uint16_t>(), b.B<uint16_t>(), kElems, 30000, 20000, 4, -5000);
}
void k_mul_flat_u16(Buffers& b) {
  elementwise_mul_flat_u16(b.O<uint16_t>(), b.A<uint16_t>(), b.B<uint16_t>(), kElems, 0x50000000u, 300 * 0x10001u,
                           700 * 0x10001u, 210000, 80000);
}
void k_add_i32(Buffers& b) { elementwise_add_flat_i32(b.O<int32_t>(), b.A<int32_t>(), b.B<int32_t>(), kElems); }
void k_mul_i32(Buffers& b) { elementwise_mul_flat_i32(b.O<int32_t>(), b.A<int32_t>(), b.B<int32_t>(), kElems); }

const uint8_t kAlpha[64] = {1, 200, 3, 150, 5, 100, 7, 50, 9, 10, 11, 12, 13, 14, 15, 16,
                            17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,
                            33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48,
                            49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64};
int16_t kCoef[128];
void k_prelu_u8(Buffers& b) {
  cwu_prelu_u8(b.to.data(), b.ta.data(), kAlpha, 2, kBlocks / 2, 100u | 128u << 8 | 10u << 16, 1 << 30, 1 << 29, 2);
}
void k_prelu_u16(Buffers& b) {
  for (int i = 0; i < 128; ++i) kCoef[i] = int16_t(i * 97 - 5000);
  prelu_h_111d(b.to.data(), b.ta.data(), kCoef, 6, 0, 2, 30000, 12, kBlocks16 / 2, 2);
}

void BM_kernel(benchmark::State& state, KernelFn fn, size_t in_bytes, int operands) {
  elementwise_kernels_use_plain(int(state.range(0)));
  ratio_bench(state, fn, in_bytes, operands);
  elementwise_kernels_use_plain(0);
}

#define KDU_EW_BENCH(name, fn, bytes, ops) \
  BENCHMARK_CAPTURE(BM_kernel, name, fn, bytes, ops)->Arg(0)->Arg(2)->Arg(1)->ArgName("plain")
KDU_EW_BENCH(add_flat_u8, k_add_flat_u8, kElems, 2);
KDU_EW_BENCH(mul_flat_u8, k_mul_flat_u8, kElems, 2);
KDU_EW_BENCH(add_bcast_u8, k_add_bcast_u8, kElems, 1);
KDU_EW_BENCH(mul111d_u8, k_mul111d_u8, kElems, 1);
KDU_EW_BENCH(add_whole_u16, k_add_whole_u16, 2 * kElems, 2);
KDU_EW_BENCH(mul_whole_u16, k_mul_whole_u16, 2 * kElems, 2);
KDU_EW_BENCH(add_bcast_u16, k_add_bcast_u16, 2 * kElems, 1);
KDU_EW_BENCH(mul_bcast_u16, k_mul_bcast_u16, 2 * kElems, 1);
KDU_EW_BENCH(add_flat_u16, k_add_flat_u16, 2 * kElems, 2);
KDU_EW_BENCH(mul_flat_u16, k_mul_flat_u16, 2 * kElems, 2);
KDU_EW_BENCH(add_flat_i32, k_add_i32, 4 * kElems, 2);
KDU_EW_BENCH(mul_flat_i32, k_mul_i32, 4 * kElems, 2);
KDU_EW_BENCH(prelu_u8, k_prelu_u8, kElems, 1);
KDU_EW_BENCH(prelu_u16, k_prelu_u16, 2 * kElems, 1);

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
