// Resize kernels and slice cores against memcpy of the bytes they read and
// write (BM_Memcpy_SameBytes/N copies N bytes, so it reads and writes N
// bytes in all: pair a resize with the memcpy of its input plus output size).
//
// Slice cores (8-bit, 56x56x64 -> 112x112x64, slice by slice of 8 rows by 32
// columns, each slice reading its own input slice cut out beforehand as the
// graph's slicing op does, with the records preparation writes for it):
// bilinear 2x half-pixel and nearest 2x, flat (into the graph output through
// store windows) and crouton (one output tensor per slice); the 16-bit
// nearest core flat.
//
// Whole-view kernels on 8-bit croutons, chosen form (argument 1) against the
// plain form (0), every output 112x112x64: the fixed-ratio bilinear upscales
// (2x, 2x half-pixel, 4x half-pixel, 8x, the 4x zero-offset kernel), the
// halving from 112x112, and the nearest 2x, 4x and 8x upscales; on flat
// 8-bit data the general table-driven form (2x half-pixel, 64 and 48
// channels) and the 4x kernel.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "alloc/fake_allocator.h"
#include "bench_tensors.h"
#include "graph/graph.h"
#include "kernels/resize_kernels.h"
#include "reduce_axes.h"
#include "resize_bilinear_core.h"
#include "resize_nearest.h"
#include "resize_slice_record.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tile_store_window.h"

namespace {

using benchutil::odef;

constexpr uint32_t kIn = 56, kOut = 112, kD = 64;
constexpr size_t kBytes = size_t(kIn) * kIn * kD + size_t(kOut) * kOut * kD;

void BM_Memcpy_SameBytes(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  std::vector<char> a(n, 1), b(n);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), n / 2);
    std::memcpy(b.data() + n / 2, a.data() + n / 2, n - n / 2);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n) * 2);
}
// 2x and 4x / 8x upscales into 112x112x64 (and the 48-channel and 16-bit
// 2x), the halving from 112x112x64.
BENCHMARK(BM_Memcpy_SameBytes)
    ->Arg(int64_t(kBytes))
    ->Arg(int64_t(kBytes / kD * 48))
    ->Arg(int64_t(kBytes) * 2)
    ->Arg(28 * 28 * 64 + 112 * 112 * 64)
    ->Arg(14 * 14 * 64 + 112 * 112 * 64);

// ---- slice cores ----

enum class Core { bilinear, nearest };
enum class Out { window, crouton };

template <typename T>
struct SliceJob {
  kdu::resize::SliceRecord rows, cols;
  std::unique_ptr<ConcreteTensor<T>> in;
  std::unique_ptr<benchutil::Buffer> in_mem;
  std::unique_ptr<ConcreteTensor<T>> out;  // crouton outputs: one per slice
  std::unique_ptr<benchutil::Buffer> out_mem;
  uint32_t y0, x0, nx;
};

template <typename T>
std::unique_ptr<ConcreteTensor<T>> make_tensor(Graph& g, std::vector<uint32_t> const& dims,
                                               std::unique_ptr<benchutil::Buffer>& mem) {
  auto t = std::make_unique<ConcreteTensor<T>>(nullptr, odef(T::dtype, dims), g);
  if constexpr (std::is_same_v<T, Tdefs::QUint8Crouton>) {
    mem = std::make_unique<benchutil::Buffer>(size_t{t->blocktab_len()} * 2048);
    for (unsigned i = 0; i < t->blocktab_len(); ++i) t->blocktab_ptr()[i] = mem->p + size_t{i} * 2048;
  } else {
    mem = std::make_unique<benchutil::Buffer>(t->total_storage_bytes());
    t->set_raw_data_despite_danger(mem->p);
  }
  return t;
}

template <typename T, typename TS>
void copy_rect(ConcreteTensor<T>& dst, ConcreteTensor<TS> const& src, uint32_t r0, uint32_t c0) {
  for (uint32_t r = 0; r < dst.dim(1); ++r)
    for (uint32_t c = 0; c < dst.dim(2); ++c)
      for (uint32_t d = 0; d < kD; ++d) {
        const long i[4] = {0, long(r), long(c), long(d)}, s[4] = {0, long(r + r0), long(c + c0), long(d)};
        *dst.element_ptr(4, i) = *src.element_ptr(4, s);
      }
}

// Wide: 16-bit codes (flat, the nearest core only).
template <Core C, Out O, bool Wide = false>
void BM_SliceCore2x_56x56x64(benchmark::State& state) {
  using TF = std::conditional_t<Wide, Tdefs::QuantUint16, Tdefs::QuantUint8>;
  using TI = std::conditional_t<Wide || O == Out::window, TF, Tdefs::QUint8Crouton>;
  Graph g{0u};
  std::unique_ptr<benchutil::Buffer> full_in_mem, full_out_mem;
  auto full_in = make_tensor<TF>(g, {1, kIn, kIn, kD}, full_in_mem);
  auto full_out = make_tensor<TF>(g, {1, kOut, kOut, kD}, full_out_mem);
  for (unsigned i = 0; i < full_in->total_storage_bytes(); ++i) full_in_mem->p[i] = uint8_t(i * 7);
  const uint32_t full[4] = {1, kOut, kOut, kD};
  const TensorShape<4> full_shape(full);
  // Bilinear: argument 1 for half-pixel centres, 0 for corner-aligned positions
  // (every other column on an input column).
  const auto axis = C == Core::bilinear ? kdu::resize::bilinear_axis(kIn, kOut, false, int(state.range(0)))
                                        : kdu::resize::nearest_axis(kIn, kOut, false, 1);
  std::vector<SliceJob<TI>> jobs;
  for (uint32_t y0 = 0; y0 < kOut; y0 += 8)
    for (uint32_t x0 = 0; x0 < kOut; x0 += 32) {
      SliceJob<TI> j{};
      j.y0 = y0;
      j.x0 = x0;
      j.nx = kOut - x0 < 32 ? kOut - x0 : 32;
      j.rows = kdu::resize::slice_record(axis, kIn, y0, 8, 1);
      j.cols = kdu::resize::slice_record(axis, kIn, x0, j.nx, 1);
      j.in = make_tensor<TI>(g, {1, uint32_t(j.rows.w[0]), uint32_t(j.cols.w[0]), kD}, j.in_mem);
      copy_rect(*j.in, *full_in, uint32_t(j.rows.w[7]), uint32_t(j.cols.w[7]));
      if constexpr (O == Out::crouton) j.out = make_tensor<TI>(g, {1, 8, j.nx, kD}, j.out_mem);
      jobs.push_back(std::move(j));
    }
  const kdu::resize::SliceRecord axis0 = kdu::resize::kIdentityRecord;
  auto run = [&](Tensor& out, SliceJob<TI> const& j) {
    if constexpr (C == Core::bilinear) {
      kdu::resize::bilinear_slice_core_u8(out, *j.in, j.rows, j.cols, false, 0, 0);
    } else if constexpr (Wide) {
      kdu::resize::nearest_slice_core_u16(out, *j.in, axis0, j.rows, j.cols);
    } else {
      kdu::resize::nearest_slice_core_u8(out, *j.in, axis0, j.rows, j.cols);
    }
  };
  for (auto _ : state) {
    for (auto const& j : jobs) {
      if constexpr (O == Out::window) {
        const uint32_t ext[4] = {1, 8, j.nx, kD}, org[4] = {0, j.y0, j.x0, 0};
        const TensorShape<4> e(ext), o(org);
        tileExt::TileStoreWindowTensor<Wide ? DType::QUInt16 : DType::QUInt8> win(*full_out, e, o, full_shape);
        win.ifc = full_out->interface();
        run(win, j);
      } else {
        run(*j.out, j);
      }
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes) * (Wide ? 2 : 1));
}
void BM_ResizeBilinear2x_56x56x64(benchmark::State& state) { BM_SliceCore2x_56x56x64<Core::bilinear, Out::window>(state); }
void BM_ResizeBilinear2x_crouton_56x56x64(benchmark::State& state) {
  BM_SliceCore2x_56x56x64<Core::bilinear, Out::crouton>(state);
}
void BM_ResizeNearest2x_56x56x64(benchmark::State& state) { BM_SliceCore2x_56x56x64<Core::nearest, Out::window>(state); }
void BM_ResizeNearest2x_crouton_56x56x64(benchmark::State& state) {
  BM_SliceCore2x_56x56x64<Core::nearest, Out::crouton>(state);
}
BENCHMARK(BM_ResizeBilinear2x_56x56x64)->Arg(1)->Arg(0);
BENCHMARK(BM_ResizeBilinear2x_crouton_56x56x64)->Arg(1)->Arg(0);
BENCHMARK(BM_ResizeNearest2x_56x56x64);
BENCHMARK(BM_ResizeNearest2x_crouton_56x56x64);
void BM_ResizeNearest2x_u16_56x56x64(benchmark::State& state) {
  BM_SliceCore2x_56x56x64<Core::nearest, Out::window, true>(state);
}
BENCHMARK(BM_ResizeNearest2x_u16_56x56x64);

// ---- whole-view crouton kernels ----

struct CroutonBlocks {
  std::vector<uint8_t*> table;
  CroutonView v{};
  CroutonBlocks(uint32_t H, uint32_t W, uint32_t D) {
    const uint32_t nd = (D + 31) / 32, nw = (W + 7) / 8, nh = (H + 7) / 8;
    for (uint32_t i = 0; i < nd * nw * nh; ++i) {
      auto* b = static_cast<uint8_t*>(std::aligned_alloc(128, 2048));
      for (unsigned k = 0; k < 2048; ++k) b[k] = uint8_t(k * 13 + i);
      table.push_back(b);
    }
    v = CroutonView{kdu::kernels::view_word(table.data()), nd, nw * nd, W, H, D};
  }
  ~CroutonBlocks() {
    for (auto* b : table) std::free(b);
  }
};

template <typename F>
void run_view(benchmark::State& state, uint32_t in_hw, uint32_t out_hw, F&& f) {
  CroutonBlocks in(in_hw, in_hw, kD), out(out_hw, out_hw, kD);
  for (auto _ : state) {
    f(&out.v, &in.v);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size_t(in_hw) * in_hw * kD + size_t(out_hw) * out_hw * kD));
}

// range(0): plain (0) or chosen (1) form; range(1): factor; range(2): half-pixel.
void BM_FixedRatioUp(benchmark::State& state) {
  const auto fn = state.range(0) ? kdu::kernels::resize_fixed_up_u8() : &kdu::kernels::resize_fixed_up_u8_plain;
  const uint32_t f = uint32_t(state.range(1));
  const bool half = state.range(2) != 0;
  run_view(state, kOut / f, kOut, [&](CroutonView const* o, CroutonView const* i) { fn(o, i, f, half, half ? 1 : 0, half ? 1 : 0); });
}
BENCHMARK(BM_FixedRatioUp)->ArgsProduct({{0, 1}, {2}, {0, 1}})->Args({0, 4, 1})->Args({1, 4, 1})->Args({0, 8, 0})->Args({1, 8, 0});

void BM_FixedRatio4x(benchmark::State& state) {
  const auto fn = state.range(0) ? kdu::kernels::resizebilin_b_x4_fast() : &kdu::kernels::resizebilin_b_x4_plain;
  run_view(state, kOut / 4, kOut, [&](CroutonView const* o, CroutonView const* i) { fn(o, i, 0); });
}
BENCHMARK(BM_FixedRatio4x)->Arg(0)->Arg(1);

void BM_FixedRatioDown2(benchmark::State& state) {
  const auto fn = state.range(0) ? kdu::kernels::resize_down2_u8() : &kdu::kernels::resize_down2_u8_plain;
  run_view(state, kOut, kOut / 2, [&](CroutonView const* o, CroutonView const* i) { fn(o, i, 0); });
}
BENCHMARK(BM_FixedRatioDown2)->Arg(0)->Arg(1);

// range(0): plain (0) or chosen (1) form; range(1): factor.
void BM_NearestUp(benchmark::State& state) {
  const auto fn = state.range(0) ? kdu::kernels::resize_near_up_u8() : &kdu::kernels::resize_near_up_u8_plain;
  const uint32_t f = uint32_t(state.range(1));
  run_view(state, kOut / f, kOut, [&](CroutonView const* o, CroutonView const* i) { fn(o, i, f, 0, 0); });
}
BENCHMARK(BM_NearestUp)->ArgsProduct({{0, 1}, {2, 4, 8}});

// ---- flat kernels ----

// The general flat form, 2x half-pixel over the whole 56x56xD input: D = 64
// (whole 32-channel groups) and 48 (the last group of a pixel overlapping).
void general_flat_2x(benchmark::State& state, uint32_t depth) {
  const auto fn = state.range(0) ? kdu::kernels::resize_general_flat_u8() : &kdu::kernels::resize_general_flat_u8_plain;
  std::vector<uint8_t> in(size_t(kIn) * kIn * depth), out(size_t(kOut) * kOut * depth);
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i * 7);
  std::vector<uint32_t> i0(kOut), i1(kOut), w(kOut);
  const auto axis = kdu::resize::bilinear_axis(kIn, kOut, false, 1);
  for (uint32_t k = 0; k < kOut; ++k) {
    const int64_t p = axis.start + 256 + int64_t(axis.step) * k;
    const int64_t n = p >> 32;
    i0[k] = uint32_t(n < 0 ? 0 : (n > kIn - 1 ? kIn - 1 : n));
    i1[k] = i0[k] + 1 < kIn ? i0[k] + 1 : i0[k];
    w[k] = (n < 0 || n >= kIn - 1) ? 0 : uint32_t(uint64_t(p) & 0xFFFFFFFFu) >> 17;
  }
  const kdu::kernels::ResizeFlatTaps taps{i0.data(), i1.data(), w.data(), i0.data(), i1.data(), w.data()};
  for (auto _ : state) {
    fn(out.data(), in.data(), 1, kIn, kIn, kOut, kOut, depth, taps);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size() + out.size()));
}
void BM_GeneralFlat2x_56x56x64(benchmark::State& state) { general_flat_2x(state, kD); }
void BM_GeneralFlat2x_56x56x48(benchmark::State& state) { general_flat_2x(state, 48); }
BENCHMARK(BM_GeneralFlat2x_56x56x64)->Arg(0)->Arg(1);
BENCHMARK(BM_GeneralFlat2x_56x56x48)->Arg(0)->Arg(1);

void BM_Flat4x_28x28x64(benchmark::State& state) {
  const auto fn = state.range(0) ? kdu::kernels::resize_flat_u8_x4() : &kdu::kernels::resize_bilinear_flat_u8_x4_plain;
  constexpr uint32_t I = kOut / 4;
  std::vector<uint8_t> in(size_t(I) * I * kD), out(size_t(kOut) * kOut * kD);
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i * 7);
  for (auto _ : state) {
    fn(out.data(), in.data(), 1, kOut, kOut, I, I, kD, 0);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size() + out.size()));
}
BENCHMARK(BM_Flat4x_28x28x64)->Arg(0)->Arg(1);

// The planned float sum of a 56x56x64 float tensor over its rows and
// columns (64 lanes summed over 3136 pixels): plain and the chosen form,
// against memcpy of the bytes read.
constexpr size_t kSumFloats = size_t(kIn) * kIn * kD;

void BM_PlannedSum_56x56x64(benchmark::State& state) {
  std::vector<float> in(kSumFloats), out(kD);
  for (size_t i = 0; i < in.size(); ++i) in[i] = float(i % 97) * 0.25f;
  const auto fn = state.range(0) ? kdu::reduce::planned_sum_lanes() : &kdu::reduce::planned_sum_lanes_plain;
  for (auto _ : state) {
    fn(out.data(), in.data(), 1, 1, int32_t(kIn * kIn), int32_t(kD));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSumFloats * 4));
}
BENCHMARK(BM_PlannedSum_56x56x64)->Arg(0)->Arg(1);

void BM_Memcpy_SumBytes(benchmark::State& state) {
  std::vector<char> a(kSumFloats * 4, 1), b(kSumFloats * 4);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(a.size()));
}
BENCHMARK(BM_Memcpy_SumBytes);

}  // namespace
