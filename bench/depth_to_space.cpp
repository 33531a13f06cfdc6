// Depth-to-space with a 2 x 2 block against memcpy of the bytes read and
// written: the CRD crouton kernels on an output of 56 x 56 x 64 (input
// 28 x 28 x 256; 8-bit, its plain form, and 16-bit), and the short-depth flat-output kernel on an
// input of 56 x 56 x 32 (output 112 x 112 x 8).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernels/depth_to_space_kernels.h"
#include "kernels/rearrange_kernels.h"
#include "vector_form.h"

namespace {

struct Aligned {
  explicit Aligned(size_t n) : ptr(static_cast<uint8_t*>(std::aligned_alloc(4096, (n + 4095) / 4096 * 4096))) {
    std::memset(ptr, 0x5A, (n + 4095) / 4096 * 4096);
  }
  ~Aligned() { std::free(ptr); }
  Aligned(const Aligned&) = delete;
  Aligned& operator=(const Aligned&) = delete;
  uint8_t* ptr;
};

struct Croutons {
  Croutons(uint32_t h, uint32_t w, uint32_t d)
      : blocks(((h + 7) / 8) * ((w + 7) / 8) * ((d + 31) / 32)), storage(size_t{blocks} * 2048), table(blocks) {
    for (uint32_t i = 0; i < blocks; ++i) table[i] = storage.ptr + size_t{i} * 2048;
    view = CroutonView{static_cast<uint32_t>(reinterpret_cast<uintptr_t>(table.data())), (d + 31) / 32,
                       ((w + 7) / 8) * ((d + 31) / 32), w, h, d};
  }
  uint32_t blocks;
  Aligned storage;
  std::vector<uint8_t*> table;
  CroutonView view{};
};

// 16-bit croutons: 8 x 4 x 32 blocks.
struct Croutons16 {
  Croutons16(uint32_t h, uint32_t w, uint32_t d)
      : blocks(((h + 7) / 8) * ((w + 3) / 4) * ((d + 31) / 32)), storage(size_t{blocks} * 2048), table(blocks) {
    for (uint32_t i = 0; i < blocks; ++i) table[i] = storage.ptr + size_t{i} * 2048;
    view = CroutonView{static_cast<uint32_t>(reinterpret_cast<uintptr_t>(table.data())), (d + 31) / 32,
                       ((w + 3) / 4) * ((d + 31) / 32), w, h, d};
  }
  uint32_t blocks;
  Aligned storage;
  std::vector<uint8_t*> table;
  CroutonView view{};
};

constexpr size_t kOutBytes = size_t{56} * 56 * 64;

template <class F>
void run(benchmark::State& state, size_t bytes, F&& f) {
  for (auto _ : state) {
    f();
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void BM_memcpy_d2s(benchmark::State& state) {
  Aligned a(kOutBytes), b(kOutBytes);
  run(state, 2 * kOutBytes, [&] { std::memcpy(b.ptr, a.ptr, kOutBytes); });
}
void BM_d2s_crd_block2_crouton_b(benchmark::State& state) {
  Croutons in(28, 28, 256), out(56, 56, 64);
  run(state, 2 * kOutBytes, [&] { d2s_crd_block2_crouton_b(&out.view, &in.view); });
}
void BM_d2s_crd_block2_crouton_b_plain(benchmark::State& state) {
  Croutons in(28, 28, 256), out(56, 56, 64);
  run(state, 2 * kOutBytes, [&] { kdu::kernels::d2s_crd_block2_crouton_b_plain(&out.view, &in.view); });
}
void BM_d2s_crd_block2_crouton_h(benchmark::State& state) {
  Croutons16 in(28, 28, 256), out(56, 56, 64);
  run(state, 4 * kOutBytes, [&] { d2s_crd_block2_crouton_h(&out.view, &in.view); });
}
void BM_memcpy_d2s_16(benchmark::State& state) {
  Aligned a(2 * kOutBytes), b(2 * kOutBytes);
  run(state, 4 * kOutBytes, [&] { std::memcpy(b.ptr, a.ptr, 2 * kOutBytes); });
}
void BM_d2s_flatout_b_block2(benchmark::State& state) {
  Croutons in(56, 56, 32);
  Aligned out(size_t{112} * 112 * 8);
  run(state, 2 * size_t{56} * 56 * 32, [&] { d2s_shortd_flatout_b(out.ptr, &in.view, 8, 112, 112, 8, 2); });
}
void BM_d2s_flatout_b_block2_plain(benchmark::State& state) {
  Croutons in(56, 56, 32);
  Aligned out(size_t{112} * 112 * 8);
  run(state, 2 * size_t{56} * 56 * 32,
      [&] { kdu::kernels::d2s_flatout_plain(out.ptr, &in.view, 112, 112, 8, 2, false, 1); });
}
// The batch-to-space kernel of any block (here 2 x 2 planes of depth blocks,
// the depth-to-space use: input 28 x 28 x 256, output 56 x 56 x 64), on its
// vector form (argument 0) and its plain loop (argument 3).
void BM_x2s_opt_general_b(benchmark::State& state) {
  Croutons in(28, 28, 256), out(56, 56, 64);
  kora::force_vector_form(kora::VectorForm(state.range(0)));
  run(state, 2 * kOutBytes, [&] { x2s_opt_general_b(&out.view, &in.view, 8, 2, 2, 2, 0); });
  kora::force_vector_form(kora::VectorForm::best);
}

BENCHMARK(BM_memcpy_d2s);
BENCHMARK(BM_x2s_opt_general_b)->Arg(0)->Arg(3);
BENCHMARK(BM_memcpy_d2s);
BENCHMARK(BM_d2s_crd_block2_crouton_b);
BENCHMARK(BM_d2s_crd_block2_crouton_b_plain);
BENCHMARK(BM_memcpy_d2s);
BENCHMARK(BM_d2s_flatout_b_block2);
BENCHMARK(BM_d2s_flatout_b_block2_plain);
BENCHMARK(BM_memcpy_d2s_16);
BENCHMARK(BM_d2s_crd_block2_crouton_h);

}  // namespace

BENCHMARK_MAIN();
