// Requantize, quantize and table lookup of 1 MiB against memcpy of the same
// bytes read and written, in the same binary. Each benchmark reports the
// bytes read plus written per second: compare a kernel's median with
// BM_memcpy_quantize_pair of the same total.
//   requantize_flat_b, table_lookup_flat_b: 1 MiB in, 1 MiB out (memcpy of 1 MiB);
//     requantize_flat_b_map: a word the 16-bit lanes do not take (the byte map)
//   requantize_crouton_blocks_h: 512 16-bit blocks, 1 MiB in, 1 MiB out;
//     _zout_apart by a word whose sums with zout leave 32 bits
//   quantize_f32_to_u8_flat: 4 MiB of floats in, 1 MiB out (memcpy of 2.5 MiB)
//   dequantize_u8_to_f32_flat: 1 MiB in, 4 MiB of floats out (memcpy of 2.5 MiB);
//     /0 the AVX2 form, /1 the 256-entry result table of the element form
//   dequantize_u8_to_f16_flat: 1 MiB in, 2 MiB of halves out (memcpy of 1.5 MiB);
//     /0 the AVX2 form, /1 the element form
//   quantize_f16_to_u8_flat: 2 MiB of halves in, 1 MiB out (memcpy of 1.5 MiB);
//     /0 the AVX2 form, /1 the element form
//   requantize_op_u8: the Requantize op's copy (tensor_copy) of 1 MiB of u8
//     codes into u8 codes of another encoding (memcpy of 1 MiB);
//     /0 flat into flat, /1 crouton into crouton (1x64x64x256, 512 blocks)
//   copy_u8_to_f32: tensor_copy of 1 MiB of flat u8 codes into floats, as
//     graph output takes them (memcpy of 2.5 MiB)
//   copy_u8_to_u16: tensor_copy of 1 MiB of flat u8 codes into u16 codes
//     (memcpy of 1.5 MiB); copy_u8_to_i8: into i8 codes (memcpy of 1 MiB)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_tensors.h"
#include "dequantize_codes.h"
#include "quantize_hf_u8.h"
#include "kernels/kernel_conventions.h"
#include "kernels/quantize_kernels.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tensor_utility.h"

namespace {

constexpr size_t kBytes = 1u << 20;

struct Buffer {
  explicit Buffer(size_t n) : ptr(static_cast<uint8_t*>(std::aligned_alloc(4096, (n + 4095) / 4096 * 4096))), n(n) {
    for (size_t i = 0; i < n; ++i) ptr[i] = uint8_t(i * 131u + (i >> 9));
  }
  ~Buffer() { std::free(ptr); }
  Buffer(Buffer const&) = delete;
  Buffer& operator=(Buffer const&) = delete;
  uint8_t* ptr;
  size_t n;
};

template <class F>
void run(benchmark::State& state, size_t moved, F&& f) {
  for (auto _ : state) {
    f();
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(moved));
}

void BM_memcpy_quantize_pair(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  Buffer src(n), dst(n);
  run(state, 2 * n, [&] { std::memcpy(dst.ptr, src.ptr, n); });
}
BENCHMARK(BM_memcpy_quantize_pair)->Arg(kBytes)->Arg(kBytes * 3 / 2)->Arg(kBytes * 5 / 2);

void BM_requantize_flat_b(benchmark::State& state) {
  Buffer src(kBytes), dst(kBytes);
  const uint32_t rw = kdu::kernels::make_requant_word(0.37f);
  const uint32_t zw = kdu::kernels::make_zero_word(120, 17);
  run(state, 2 * kBytes, [&] { requantize_flat_b(dst.ptr, src.ptr, uint32_t(kBytes), rw, zw); });
}
BENCHMARK(BM_requantize_flat_b);

// A word whose shifts exceed 7, which the 16-bit lanes do not take: the
// 256-entry byte map.
void BM_requantize_flat_b_map(benchmark::State& state) {
  Buffer src(kBytes), dst(kBytes);
  const uint32_t rw = kdu::kernels::make_requant_word(0.0037f);
  const uint32_t zw = kdu::kernels::make_zero_word(120, 17);
  if (kdu::kernels::requant_word_k(rw) <= 7 && kdu::kernels::requant_word_s(rw) <= 7) {
    state.SkipWithError("the word fits the 16-bit lanes");
    return;
  }
  run(state, 2 * kBytes, [&] { requantize_flat_b(dst.ptr, src.ptr, uint32_t(kBytes), rw, zw); });
}
BENCHMARK(BM_requantize_flat_b_map);

void requantize_blocks_h(benchmark::State& state, uint32_t rw, uint32_t zw) {
  Buffer src(kBytes), dst(kBytes);
  std::vector<void const*> in_blocks(kBytes / 2048);
  std::vector<void*> out_blocks(kBytes / 2048);
  for (size_t b = 0; b < in_blocks.size(); ++b) in_blocks[b] = src.ptr + 2048 * b, out_blocks[b] = dst.ptr + 2048 * b;
  run(state, 2 * kBytes, [&] {
    requantize_crouton_blocks_h(out_blocks.data(), in_blocks.data(), uint32_t(in_blocks.size()), rw, zw);
  });
}

void BM_requantize_crouton_blocks_h(benchmark::State& state) {
  requantize_blocks_h(state, kdu::kernels::make_requant_word(0.37f), kdu::kernels::make_zero_word(30000, 1700));
}
BENCHMARK(BM_requantize_crouton_blocks_h);

// A word whose one-shift sums leave 32 bits (ratio 0.99, zin 0, zout
// 32768): one shift, then zout added.
void BM_requantize_crouton_blocks_h_zout_apart(benchmark::State& state) {
  requantize_blocks_h(state, kdu::kernels::make_requant_word(0.99f), kdu::kernels::make_zero_word(0, 32768));
}
BENCHMARK(BM_requantize_crouton_blocks_h_zout_apart);

void BM_table_lookup_flat_b(benchmark::State& state) {
  Buffer src(kBytes), dst(kBytes), table(256);
  run(state, 2 * kBytes, [&] { table_lookup_flat_b(dst.ptr, src.ptr, table.ptr, uint32_t(kBytes)); });
}
BENCHMARK(BM_table_lookup_flat_b);

void BM_quantize_f32_to_u8_flat(benchmark::State& state) {
  const size_t count = kBytes;  // 1 Mi elements: 4 MiB in, 1 MiB out
  Buffer src(count * 4), dst(count);
  float* f = reinterpret_cast<float*>(src.ptr);
  for (size_t i = 0; i < count; ++i) f[i] = float(int(i % 4001) - 2000) * 0.0731f;
  run(state, 5 * count, [&] { quantize_f32_to_u8_flat(dst.ptr, 0.1f, 128, f, uint32_t(count)); });
}
BENCHMARK(BM_quantize_f32_to_u8_flat);

void BM_dequantize_u8_to_f32_flat(benchmark::State& state) {
  const size_t count = kBytes;  // 1 MiB of codes: 4 MiB of floats out
  Buffer src(count), dst(count * 4);
  const kdu::quant::X8Record r = kdu::quant::x8_record(0.0371f, 117, false);
  auto* y = reinterpret_cast<uint32_t*>(dst.ptr);
  if (state.range(0) == 0) {
    run(state, 5 * count, [&] { kdu::quant::dequantize_x8_run_avx2(y, src.ptr, uint32_t(count), r); });
  } else {
    run(state, 5 * count, [&] {
      uint32_t results[256];
      for (uint32_t c = 0; c < 256; ++c) results[c] = kdu::quant::dequantize_x8_one(c, r);
      for (size_t k = 0; k < count; ++k) y[k] = results[src.ptr[k]];
    });
  }
}
BENCHMARK(BM_dequantize_u8_to_f32_flat)->Arg(0)->Arg(1)->ArgName("table");

void BM_dequantize_u8_to_f16_flat(benchmark::State& state) {
  const size_t count = kBytes;  // 1 MiB of codes: 2 MiB of halves out
  Buffer src(count), dst(count * 2);
  auto* y = reinterpret_cast<uint16_t*>(dst.ptr);
  const float s_half = 0.0999755859375f;
  if (state.range(0) == 0) {
    run(state, 3 * count, [&] { kdu::quant::dequantize_u8_hf_run_avx2(y, src.ptr, uint32_t(count), 117, s_half); });
  } else {
    run(state, 3 * count, [&] {
      for (size_t k = 0; k < count; ++k) y[k] = kdu::quant::dequantize_u8_hf_one(src.ptr[k], 117, s_half);
    });
  }
}
BENCHMARK(BM_dequantize_u8_to_f16_flat)->Arg(0)->Arg(1)->ArgName("plain");

void BM_quantize_f16_to_u8_flat(benchmark::State& state) {
  const size_t count = kBytes;  // 1 Mi halves: 2 MiB in, 1 MiB out
  Buffer src(count * 2), dst(count);
  auto* x = reinterpret_cast<uint16_t*>(src.ptr);
  for (size_t i = 0; i < count; ++i) x[i] = uint16_t(0x2000u + (i * 7u) % 0x4000u);
  if (state.range(0) == 0) {
    run(state, 3 * count, [&] { kdu::quant::quantize_hf_u8_run_avx2(dst.ptr, x, uint32_t(count), 10.0f, 128); });
  } else {
    run(state, 3 * count, [&] {
      for (size_t k = 0; k < count; ++k) dst.ptr[k] = kdu::quant::quantize_hf_u8_main(x[k], 10.0f, 128);
    });
  }
}
BENCHMARK(BM_quantize_f16_to_u8_flat)->Arg(0)->Arg(1)->ArgName("plain");

template <typename T>
void fill_codes(T& t, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) t.buf.p[i] = uint8_t(i * 131u + (i >> 9));
}

void BM_requantize_op_u8(benchmark::State& state) {
  Graph g;
  const std::vector<uint32_t> dims{1, 64, 64, 256};
  const OutputDef in_def = benchutil::odef(DType::QUInt8, dims, 120, 0.05f);
  const OutputDef out_def = benchutil::odef(DType::QUInt8, dims, 17, 0.37f * 0.05f);
  if (state.range(0) == 0) {
    ConcreteTensor<Tdefs::QuantUint8> in(nullptr, in_def, g), out(nullptr, out_def, g);
    benchutil::Buffer ib(kBytes), ob(kBytes);
    in.set_raw_data_despite_danger(ib.p);
    out.set_raw_data_despite_danger(ob.p);
    for (size_t i = 0; i < kBytes; ++i) ib.p[i] = uint8_t(i * 131u + (i >> 9));
    run(state, 2 * kBytes, [&] { benchmark::DoNotOptimize(kora::tensor_copy(out, in)); });
  } else {
    benchutil::CroutonT<Tdefs::QUint8Crouton> in(g, dims, 120, 0.05f), out(g, dims, 17, 0.37f * 0.05f);
    fill_codes(in, kBytes);
    run(state, 2 * kBytes, [&] { benchmark::DoNotOptimize(kora::tensor_copy(out.t, in.t)); });
  }
}
BENCHMARK(BM_requantize_op_u8)->Arg(0)->Arg(1)->ArgName("crouton");

// tensor_copy of 1 MiB of flat u8 codes into a flat tensor of type Out
// (elem_bytes a code).
template <typename Out>
void copy_u8_into(benchmark::State& state, OutputDef const& out_def, size_t elem_bytes) {
  Graph g;
  const std::vector<uint32_t> dims{1, 64, 64, 256};
  ConcreteTensor<Tdefs::QuantUint8> in(nullptr, benchutil::odef(DType::QUInt8, dims, 117, 0.0371f), g);
  ConcreteTensor<Out> out(nullptr, out_def, g);
  benchutil::Buffer ib(kBytes), ob(elem_bytes * kBytes);
  in.set_raw_data_despite_danger(ib.p);
  out.set_raw_data_despite_danger(ob.p);
  for (size_t i = 0; i < kBytes; ++i) ib.p[i] = uint8_t(i * 131u + (i >> 9));
  run(state, (1 + elem_bytes) * kBytes, [&] { benchmark::DoNotOptimize(kora::tensor_copy(out, in)); });
}

void BM_copy_u8_to_f32(benchmark::State& state) {
  copy_u8_into<Tdefs::PlainFloat>(state, benchutil::odef(DType::Float32, {1, 64, 64, 256}), 4);
}
BENCHMARK(BM_copy_u8_to_f32);

void BM_copy_u8_to_u16(benchmark::State& state) {
  copy_u8_into<Tdefs::QuantUint16>(state, benchutil::odef(DType::QUInt16, {1, 64, 64, 256}, 30000, 0.001f), 2);
}
BENCHMARK(BM_copy_u8_to_u16);

void BM_copy_u8_to_i8(benchmark::State& state) {
  copy_u8_into<Tdefs::QuantInt8>(state, benchutil::odef(DType::QInt8, {1, 64, 64, 256}, -111, 0.37f * 0.0371f), 1);
}
BENCHMARK(BM_copy_u8_to_i8);

}  // namespace
