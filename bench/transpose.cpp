// The generic transpose's hot path against memcpy of the same bytes in the
// same run: a 1 MiB u8 activation [1, 64, 64, 256] from NHWC to NCHW
// (dimension map 0, 3, 1, 2: the bulk tile transposer, strategy 4), and the
// 2-D plane transposes of 16-bit and 32-bit elements of the same size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kernels/transpose_nd.h"
#include "vector_form.h"

namespace {

constexpr size_t kBytes = 1u << 20;

struct Buffers {
  Buffers() {
    in = static_cast<uint8_t*>(std::aligned_alloc(4096, kBytes));
    out = static_cast<uint8_t*>(std::aligned_alloc(4096, kBytes));
    for (size_t i = 0; i < kBytes; ++i) in[i] = uint8_t(i * 7);
    std::memset(out, 0, kBytes);
  }
  ~Buffers() {
    std::free(in);
    std::free(out);
  }
  uint8_t* in;
  uint8_t* out;
};

void copy_bytes(benchmark::State& st, size_t bytes) {
  Buffers b;
  for (auto _ : st) {
    std::memcpy(b.out, b.in, bytes);
    benchmark::DoNotOptimize(b.out);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(bytes));
  kora::force_vector_form(kora::VectorForm::best);
}

void BM_memcpy_1MiB(benchmark::State& st) { copy_bytes(st, kBytes); }
void BM_memcpy_64KiB(benchmark::State& st) { copy_bytes(st, kBytes / 16); }

void run_plan(benchmark::State& st, uint32_t eb, uint32_t const* dims, int32_t const* map) {
  Buffers b;
  const size_t bytes = size_t(dims[0]) * dims[1] * dims[2] * dims[3] * eb;
  int32_t rec[25] = {};
  if (setup_transpose(rec, eb, 4, dims, map, nullptr) != 0) {
    st.SkipWithError("planning failed");
    return;
  }
  st.counters["code"] = rec[0];
  // Argument: 0 the machine's best form, 1 at most AVX2, 2 SSE2 only, 3 the
  // plain loops.
  kora::force_vector_form(kora::VectorForm(st.range(0)));
  for (auto _ : st) {
    execute_transpose(rec, b.out, b.in);
    benchmark::DoNotOptimize(b.out);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(bytes));
  kora::force_vector_form(kora::VectorForm::best);
}

void BM_transpose_nhwc_to_nchw_u8(benchmark::State& st) {
  const uint32_t dims[4] = {1, 64, 64, 256};
  const int32_t map[4] = {0, 3, 1, 2};
  run_plan(st, 1, dims, map);
}

// The same map on 64 KiB [1, 16, 64, 64], cache-resident: the kernel's own
// rate without the memory system's.
void BM_transpose_nhwc_to_nchw_u8_64KiB(benchmark::State& st) {
  const uint32_t dims[4] = {1, 16, 64, 64};
  const int32_t map[4] = {0, 3, 1, 2};
  run_plan(st, 1, dims, map);
}

void BM_transpose_plane_u16(benchmark::State& st) {
  const uint32_t dims[4] = {1, 1, 512, 1024};
  const int32_t map[4] = {0, 1, 3, 2};
  run_plan(st, 2, dims, map);
}

void BM_transpose_plane_f32(benchmark::State& st) {
  const uint32_t dims[4] = {1, 1, 512, 512};
  const int32_t map[4] = {0, 1, 3, 2};
  run_plan(st, 4, dims, map);
}

BENCHMARK(BM_memcpy_1MiB);
BENCHMARK(BM_transpose_nhwc_to_nchw_u8)->Arg(0)->Arg(1);
BENCHMARK(BM_memcpy_64KiB);
BENCHMARK(BM_transpose_nhwc_to_nchw_u8_64KiB)->Arg(0)->Arg(1);
// 1 MiB of u8 [1, 1, 262144, 4] to [1, 1, 4, 262144] and back: four planes
// split out of one interleaved row (code 5) and interleaved again (code 6).
void BM_transpose_split_4_planes_u8(benchmark::State& st) {
  const uint32_t dims[4] = {1, 1, 262144, 4};
  const int32_t map[4] = {0, 1, 3, 2};
  run_plan(st, 1, dims, map);
}
void BM_transpose_interleave_4_planes_u8(benchmark::State& st) {
  const uint32_t dims[4] = {1, 1, 4, 262144};
  const int32_t map[4] = {0, 1, 3, 2};
  run_plan(st, 1, dims, map);
}

BENCHMARK(BM_memcpy_1MiB);
BENCHMARK(BM_transpose_split_4_planes_u8)->Arg(0)->Arg(3);
BENCHMARK(BM_transpose_interleave_4_planes_u8)->Arg(0)->Arg(3);
// The same planes on 64 KiB ([128 x 256] and [128 x 128]), cache-resident.
void BM_transpose_plane_u16_64KiB(benchmark::State& st) {
  const uint32_t dims[4] = {1, 1, 128, 256};
  const int32_t map[4] = {0, 1, 3, 2};
  run_plan(st, 2, dims, map);
}

void BM_transpose_plane_f32_64KiB(benchmark::State& st) {
  const uint32_t dims[4] = {1, 1, 128, 128};
  const int32_t map[4] = {0, 1, 3, 2};
  run_plan(st, 4, dims, map);
}

BENCHMARK(BM_memcpy_1MiB);
BENCHMARK(BM_transpose_plane_u16)->Arg(0)->Arg(1);
BENCHMARK(BM_transpose_plane_f32)->Arg(0)->Arg(1);
BENCHMARK(BM_memcpy_64KiB);
BENCHMARK(BM_transpose_plane_u16_64KiB)->Arg(0)->Arg(1);
BENCHMARK(BM_transpose_plane_f32_64KiB)->Arg(0)->Arg(1);

}  // namespace
