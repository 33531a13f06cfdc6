// 2x bilinear resize (half-pixel centres) of a 56x56x64 u8 flat tensor into
// 112x112x64, slice by slice (8 rows by 32 columns) through the 8-bit slice
// core writing through store windows, against memcpy of the bytes read and
// written (56 x 56 x 64 + 112 x 112 x 64).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "alloc/fake_allocator.h"
#include "resize_bilinear_core.h"
#include "tensor/graph_tables.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tile_store_window.h"

namespace {

constexpr uint32_t kIn = 56, kOut = 112, kD = 64;
constexpr size_t kBytes = size_t(kIn) * kIn * kD + size_t(kOut) * kOut * kD;

// The full-axis record of a 2x half-pixel upscale, cut to [o0, o0 + n) with
// the input slice the whole input.
kdu::resize::SliceRecord axis_record(uint32_t o0, uint32_t n) {
  const uint64_t step = ((uint64_t(kIn) << 32) + kOut / 2) / kOut;
  const int64_t p0 = (int64_t(step) >> 1) - 0x80000000ll + int64_t(step) * o0;
  kdu::resize::SliceRecord r{};
  r.w[0] = int32_t(kIn);
  r.w[1] = int32_t(n);
  r.w[2] = r.w[10] = int32_t(uint32_t(step));
  r.w[3] = r.w[11] = int32_t(uint32_t(step >> 32));
  r.w[4] = int32_t(uint32_t(uint64_t(p0)));
  r.w[5] = int32_t(p0 >> 32);
  r.w[6] = int32_t(kIn);
  r.w[9] = int32_t(kIn);
  return r;
}

struct Fixture {
  alignas(16) unsigned char graph_bytes[16] = {};
  Graph& g() { return *reinterpret_cast<Graph*>(graph_bytes); }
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
    kora::release_graph_standin(g());
  }
};

void BM_ResizeBilinear2x_56x56x64(benchmark::State& state) {
  Fixture f;
  const uint32_t full[4] = {1, kOut, kOut, kD};
  const TensorShape<4> full_shape(full);
  for (auto _ : state) {
    for (uint32_t y0 = 0; y0 < kOut; y0 += 8)
      for (uint32_t x0 = 0; x0 < kOut; x0 += 32) {
        const uint32_t nx = kOut - x0 < 32 ? kOut - x0 : 32;
        const uint32_t ext[4] = {1, 8, nx, kD}, org[4] = {0, y0, x0, 0};
        const TensorShape<4> e(ext), o(org);
        tileExt::TileStoreWindowTensor<DType::QUInt8> win(*f.out, e, o, full_shape);
        win.ifc = f.out->interface();
        kdu::resize::bilinear_slice_core_u8(win, *f.in, axis_record(y0, 8), axis_record(x0, nx), false, 0, 0);
      }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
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

}  // namespace
