// Softmax over 1,000 u8 channels per row (flat u8 in, float out: the fast
// row kernel, its plain form, and the 8-bit crouton kernel per pixel), and a
// 1 MiB byte-table lookup against memcpy of the same bytes in the same run.
// The softmax benchmarks report rows per second (items); the lookup and
// memcpy benchmarks bytes read plus written per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "byte_lookup.h"
#include "kernels/softmax.h"

namespace {

constexpr int32_t kDepth = 1000;

std::vector<uint8_t> row_codes(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t s = 12345;
  for (auto& x : v) {
    s = s * 1103515245u + 12345u;
    x = uint8_t(s >> 16);
  }
  return v;
}

void BM_softmax_row_u8_f32(benchmark::State& state) {
  const auto in = row_codes(kDepth);
  std::vector<float> out(kDepth);
  for (auto _ : state) {
    softmax_withbeta_row_u8_f32(out.data(), in.data(), 0.05f, kDepth);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_softmax_row_u8_f32);

void BM_softmax_row_u8_f32_plain(benchmark::State& state) {
  const auto in = row_codes(kDepth);
  std::vector<float> out(kDepth);
  for (auto _ : state) {
    kdu::kernels::softmax_withbeta_row_u8_f32_plain(out.data(), in.data(), 0.05f, kDepth);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_softmax_row_u8_f32_plain);

// The 16-bit row kernel and its plain form on 1,000 channels.
void BM_softmax_row_u16_f32(benchmark::State& state) {
  const auto bytes = row_codes(2 * kDepth);
  std::vector<uint16_t> in(kDepth);
  std::memcpy(in.data(), bytes.data(), 2 * kDepth);
  std::vector<float> out(kDepth);
  const bool plain = state.range(0) != 0;
  for (auto _ : state) {
    if (plain) {
      kdu::kernels::softmax_withbeta_row_u16_f32_plain(out.data(), in.data(), 0.0002f, kDepth);
    } else {
      softmax_withbeta_row_u16_f32(out.data(), in.data(), 0.0002f, kDepth);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_softmax_row_u16_f32)->Arg(0)->Arg(1);

// A row's chunks of 2,048 bytes (128-byte aligned), each holding the same
// pseudo-random codes, and as many output chunks.
template <typename T>
struct RowChunks {
  std::vector<T*> in, out;
  RowChunks() : in((kDepth + 31) / 32), out((kDepth + 31) / 32) {
    const auto codes = row_codes(2048);
    for (size_t c = 0; c < in.size(); ++c) {
      in[c] = static_cast<T*>(std::aligned_alloc(128, 2048));
      out[c] = static_cast<T*>(std::aligned_alloc(128, 2048));
      std::memcpy(in[c], codes.data(), 2048);
    }
  }
  ~RowChunks() {
    for (size_t c = 0; c < in.size(); ++c) {
      std::free(in[c]);
      std::free(out[c]);
    }
  }
  RowChunks(RowChunks const&) = delete;
  RowChunks& operator=(RowChunks const&) = delete;
};

// The crouton kernel on one half row (four pixels of 1,000 channels).
void BM_softmax_crouton_u8_per_pixel(benchmark::State& state) {
  RowChunks<uint8_t> rows;
  std::vector<uint8_t*>& in = rows.in, &out = rows.out;
  alignas(128) static uint8_t scratch[32768];
  for (auto _ : state) {
    softmax_b_approx_crouton(out.data(), in.data(), 128, 10, 256, kDepth, 0, scratch);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_softmax_crouton_u8_per_pixel);

// The 16-bit crouton kernel on one row (four pixels of 1,000 channels),
// vector form (0) and plain form (1).
void BM_softmax_crouton_u16_per_pixel(benchmark::State& state) {
  RowChunks<uint16_t> rows;
  std::vector<uint16_t*>& in = rows.in, &out = rows.out;
  alignas(128) static uint8_t scratch[65536];
  const bool plain = state.range(0) != 0;
  for (auto _ : state) {
    if (plain) {
      kdu::kernels::softmax_crouton_row_u16_plain(out.data(), in.data(), 3, 16, 256, 16, kDepth, 0, scratch);
    } else {
      softmax_crouton_row_u16(out.data(), in.data(), 3, 16, 256, 16, kDepth, 0, scratch);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_softmax_crouton_u16_per_pixel)->Arg(0)->Arg(1);

constexpr uint32_t kMiB = 1u << 20;

void BM_table_lookup_1MiB(benchmark::State& state) {
  auto* in = static_cast<uint8_t*>(std::aligned_alloc(4096, kMiB));
  auto* out = static_cast<uint8_t*>(std::aligned_alloc(4096, kMiB));
  const auto codes = row_codes(kMiB);
  std::memcpy(in, codes.data(), kMiB);
  std::memset(out, 0, kMiB);
  uint8_t table[256];
  for (int i = 0; i < 256; ++i) table[i] = uint8_t(255 - i);
  for (auto _ : state) {
    kora::ops::lookup_bytes(out, in, table, kMiB);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 2 * kMiB);
  std::free(in);
  std::free(out);
}
BENCHMARK(BM_table_lookup_1MiB);

void BM_memcpy_1MiB(benchmark::State& state) {
  auto* in = static_cast<uint8_t*>(std::aligned_alloc(4096, kMiB));
  auto* out = static_cast<uint8_t*>(std::aligned_alloc(4096, kMiB));
  std::memset(in, 1, kMiB);
  std::memset(out, 0, kMiB);
  for (auto _ : state) {
    std::memcpy(out, in, kMiB);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 2 * kMiB);
  std::free(in);
  std::free(out);
}
BENCHMARK(BM_memcpy_1MiB);

}  // namespace
