// 2x bilinear resize (half-pixel centres) of a 56x56x64 u8 flat tensor into
// 112x112x64, slice by slice (8 rows by 32 columns) through the 8-bit slice
// core writing through store windows, against memcpy of the bytes read and
// written (56 x 56 x 64 + 112 x 112 x 64). Each slice reads its own input
// slice (cut out beforehand, as the graph's slicing op does), with the
// records preparation writes for it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "alloc/fake_allocator.h"
#include "kernels/resize_kernels.h"
#include "reduce_axes.h"
#include "resize_bilinear_core.h"
#include "resize_slice_record.h"
#include "graph/graph.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tile_store_window.h"

namespace {

constexpr uint32_t kIn = 56, kOut = 112, kD = 64;
constexpr size_t kBytes = size_t(kIn) * kIn * kD + size_t(kOut) * kOut * kD;


struct Fixture {
  Graph graph{0u};
  Graph& g() { return graph; }
  ConcreteTensor<Tdefs::QuantUint8>* in = nullptr;
  ConcreteTensor<Tdefs::QuantUint8>* out = nullptr;
  void* a = nullptr;
  void* b = nullptr;
  Fixture() {
    OutputDef od{};
    od.rank = 4;
    od.dtype = DType::QUInt8;
    od.stepsize = 1.0f;
    const uint32_t id[4] = {1, kIn, kIn, kD}, odims[4] = {1, kOut, kOut, kD};
    for (unsigned i = 0; i < 4; ++i) od.dims[i] = id[i];
    in = new ConcreteTensor<Tdefs::QuantUint8>(nullptr, od, g());
    for (unsigned i = 0; i < 4; ++i) od.dims[i] = odims[i];
    out = new ConcreteTensor<Tdefs::QuantUint8>(nullptr, od, g());
    a = std::aligned_alloc(128, in->total_storage_bytes());
    b = std::aligned_alloc(128, out->total_storage_bytes());
    for (unsigned i = 0; i < in->total_storage_bytes(); ++i) static_cast<uint8_t*>(a)[i] = uint8_t(i * 7);
    in->set_raw_data_despite_danger(a);
    out->set_raw_data_despite_danger(b);
  }
  ~Fixture() {
    delete in;
    delete out;
    std::free(a);
    std::free(b);
  }
};

struct SliceJob {
  kdu::resize::SliceRecord rows, cols;
  ConcreteTensor<Tdefs::QuantUint8>* in;
  uint32_t y0, x0, nx;
};

void BM_ResizeBilinear2x_56x56x64(benchmark::State& state) {
  Fixture f;
  const uint32_t full[4] = {1, kOut, kOut, kD};
  const TensorShape<4> full_shape(full);
  const auto axis = kdu::resize::bilinear_axis(kIn, kOut, false, 1);
  std::vector<SliceJob> jobs;
  std::vector<void*> mem;
  for (uint32_t y0 = 0; y0 < kOut; y0 += 8)
    for (uint32_t x0 = 0; x0 < kOut; x0 += 32) {
      SliceJob j{};
      j.y0 = y0;
      j.x0 = x0;
      j.nx = kOut - x0 < 32 ? kOut - x0 : 32;
      j.rows = kdu::resize::slice_record(axis, kIn, y0, 8, 1);
      j.cols = kdu::resize::slice_record(axis, kIn, x0, j.nx, 1);
      OutputDef od{};
      od.rank = 4;
      od.dtype = DType::QUInt8;
      od.stepsize = 1.0f;
      const uint32_t d[4] = {1, uint32_t(j.rows.w[0]), uint32_t(j.cols.w[0]), kD};
      for (unsigned i = 0; i < 4; ++i) od.dims[i] = d[i];
      j.in = new ConcreteTensor<Tdefs::QuantUint8>(nullptr, od, f.g());
      void* p = std::aligned_alloc(128, (j.in->total_storage_bytes() + 127) / 128 * 128);
      mem.push_back(p);
      j.in->set_raw_data_despite_danger(p);
      for (uint32_t r = 0; r < d[1]; ++r)
        std::memcpy(static_cast<uint8_t*>(p) + size_t(r) * d[2] * kD,
                    static_cast<uint8_t*>(f.a) + (size_t(r + uint32_t(j.rows.w[7])) * kIn + uint32_t(j.cols.w[7])) * kD,
                    size_t(d[2]) * kD);
      jobs.push_back(j);
    }
  for (auto _ : state) {
    for (auto const& j : jobs) {
      const uint32_t ext[4] = {1, 8, j.nx, kD}, org[4] = {0, j.y0, j.x0, 0};
      const TensorShape<4> e(ext), o(org);
      tileExt::TileStoreWindowTensor<DType::QUInt8> win(*f.out, e, o, full_shape);
      win.ifc = f.out->interface();
      kdu::resize::bilinear_slice_core_u8(win, *j.in, j.rows, j.cols, false, 0, 0);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
  for (auto& j : jobs) delete j.in;
  for (void* p : mem) std::free(p);
}
BENCHMARK(BM_ResizeBilinear2x_56x56x64);

void BM_Memcpy_SameBytes(benchmark::State& state) {
  std::vector<char> a(kBytes, 1), b(kBytes);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), kBytes / 2);
    std::memcpy(b.data() + kBytes / 2, a.data() + kBytes / 2, kBytes - kBytes / 2);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes) * 2);
}
BENCHMARK(BM_Memcpy_SameBytes);

// The fixed-ratio 2x bilinear kernel on a 56x56x64 u8 crouton view (into
// 112x112x64), plain and the chosen form, against memcpy of the same bytes.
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

void BM_FixedRatio2x_56x56x64(benchmark::State& state) {
  CroutonBlocks in(kIn, kIn, kD), out(kOut, kOut, kD);
  const auto fn = state.range(0) ? kdu::kernels::resize_fixed_up_u8() : &kdu::kernels::resize_fixed_up_u8_plain;
  for (auto _ : state) {
    fn(&out.v, &in.v, 2, false, 0, 0);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_FixedRatio2x_56x56x64)->Arg(0)->Arg(1);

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
