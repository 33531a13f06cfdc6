// 2x2 stride-2 max pooling of a 112x112x64 8-bit crouton through the slice
// dispatcher (the op's kernel path), against memcpy of the bytes read and
// written (112 x 112 x 64 + 56 x 56 x 64). Then 3x3 stride-2 max pooling
// (from start codes 0 and 63), 3x3 and 5x5 stride-1 padded and global
// average pooling, 2x2 requantising decimation and 3x3 stride-2 depthwise
// convolution of the same input, and
// 16-bit 3x3 stride-1 average pooling of 56x56x64, each in its vector form
// and its plain form (argument 1 and 0); the max pooling op's crouton forms
// and the average pooling op's walk at column pad 4.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench_tensors.h"
#include "graph/graph.h"
#include "intrinsic/pooling_kernels_internal.h"
#include "kernels/pooling_kernels.h"
#include "maxpool_crouton_forms.h"

namespace {

struct Crouton {
  std::vector<void*> table;
  CroutonView view{};
  // 8-bit blocks hold 8 columns, 16-bit ones 4.
  Crouton(uint32_t h, uint32_t w, uint32_t d, uint32_t block_cols = 8) {
    const uint32_t hb = (h + 7) / 8, wb = (w + block_cols - 1) / block_cols, db = (d + 31) / 32;
    for (uint32_t i = 0; i < hb * wb * db; ++i) {
      void* p = std::aligned_alloc(2048, 2048);
      std::memset(p, int(i * 37), 2048);
      table.push_back(p);
    }
    view = CroutonView{kdu::kernels::view_word(table.data()), db, wb * db, w, h, d};
  }
  ~Crouton() {
    for (void* p : table) std::free(p);
  }
};

constexpr size_t kBytes = 112 * 112 * 64 + 56 * 56 * 64;

void BM_MaxPool2x2_112x112x64(benchmark::State& state) {
  Crouton in(112, 112, 64), out(56, 56, 64);
  const uint32_t zw = kdu::kernels::make_zero_word(3, 5);
  const uint32_t rw = kdu::kernels::make_requant_word(0.7f);
  for (auto _ : state) {
    maxpoolb_slice_dispatch(&out.view, &in.view, 2, 2, zw, rw, 0);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_MaxPool2x2_112x112x64);

// Vector form (argument 1) or plain form (0) of one kernel call.
template <typename F>
void run_form(benchmark::State& state, Crouton& out, F&& f) {
  kdu::poolk::use_plain_pooling_kernels(state.range(0) == 0);
  for (auto _ : state) {
    f();
    benchmark::ClobberMemory();
  }
  kdu::poolk::use_plain_pooling_kernels(false);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(112 * 112 * 64 + out.view.width * out.view.height * 64));
}

void BM_MaxPool3x3s2_112x112x64(benchmark::State& state) {
  Crouton in(112, 112, 64), out(55, 55, 64);
  const uint32_t zw = kdu::kernels::make_zero_word(3, 5), rw = kdu::kernels::make_requant_word(0.7f);
  run_form(state, out, [&] { maxpoolb_slice_dispatch(&out.view, &in.view, 3, 2, zw, rw, 0); });
}
BENCHMARK(BM_MaxPool3x3s2_112x112x64)->Arg(1)->Arg(0);

// The same from start code 63 (the input's first row and column at row and
// column 7 of their blocks: one pad row and column before them).
void BM_MaxPool3x3s2_Start63_112x112x64(benchmark::State& state) {
  Crouton in(119, 119, 64), out(55, 55, 64);
  in.view.width = in.view.height = 112;
  const uint32_t zw = kdu::kernels::make_zero_word(3, 5), rw = kdu::kernels::make_requant_word(0.7f);
  run_form(state, out, [&] { maxpoolb_slice_dispatch(&out.view, &in.view, 3, 2, zw, rw, 63); });
}
BENCHMARK(BM_MaxPool3x3s2_Start63_112x112x64)->Arg(1)->Arg(0);

void BM_AvgPool3x3s1_112x112x64(benchmark::State& state) {
  Crouton in(112, 112, 64), out(112, 112, 64);
  const uint32_t zw = kdu::kernels::make_zero_word(3, 5), rw = kdu::kernels::make_requant_word(0.7f / 4.0f);
  run_form(state, out, [&] { avgpoolb3x3_stride1(&out.view, &in.view, zw, rw, 0); });
}
BENCHMARK(BM_AvgPool3x3s1_112x112x64)->Arg(1)->Arg(0);

void BM_AvgPool5x5s1_112x112x64(benchmark::State& state) {
  Crouton in(112, 112, 64), out(112, 112, 64);
  const uint32_t zw = kdu::kernels::make_zero_word(3, 5), rw = kdu::kernels::make_requant_word(0.7f / 9.0f);
  run_form(state, out, [&] { avgpoolb5x5_stride1_pad2(&out.view, &in.view, zw, rw, 0); });
}
BENCHMARK(BM_AvgPool5x5s1_112x112x64)->Arg(1)->Arg(0);

void BM_AvgPoolGlobal_112x112x64(benchmark::State& state) {
  Crouton in(112, 112, 64), out(1, 1, 64);
  const uint32_t zw = kdu::kernels::make_zero_word(3, 5);
  const uint32_t rw = kdu::kernels::make_requant_word(0.7f / (112.0f * 112.0f));
  run_form(state, out, [&] { avgpoolb_global(&out.view, &in.view, zw, rw, 112, 112, 8); });
}
BENCHMARK(BM_AvgPoolGlobal_112x112x64)->Arg(1)->Arg(0);

// 16-bit data: twice the bytes of the 8-bit figures per element.
void BM_AvgPool3x3s1_16bit_56x56x64(benchmark::State& state) {
  Crouton in(56, 56, 64, 4), out(56, 56, 64, 4);
  const uint32_t zw = kdu::kernels::make_zero_word(300, 500), rw = kdu::kernels::make_requant_word(0.7f / 4.0f);
  kdu::poolk::use_plain_pooling_kernels(state.range(0) == 0);
  for (auto _ : state) {
    avgpoolh3x3_stride1(&out.view, &in.view, zw, rw, 0);
    benchmark::ClobberMemory();
  }
  kdu::poolk::use_plain_pooling_kernels(false);
  state.SetBytesProcessed(int64_t(state.iterations()) * 2 * 2 * 56 * 56 * 64);
}
BENCHMARK(BM_AvgPool3x3s1_16bit_56x56x64)->Arg(1)->Arg(0);

void BM_Decimate2x2_112x112x64(benchmark::State& state) {
  Crouton in(112, 112, 64), out(56, 56, 64);
  const uint32_t zw = kdu::kernels::make_zero_word(3, 5), rw = kdu::kernels::make_requant_word(0.7f);
  run_form(state, out, [&] { decimate2x2_b_00(&out.view, &in.view, zw, rw); });
}
BENCHMARK(BM_Decimate2x2_112x112x64)->Arg(1)->Arg(0);

void BM_Depthwise3x3s2_112x112x64(benchmark::State& state) {
  Crouton in(112, 112, 64), out(55, 55, 64);
  std::vector<int8_t> weights(2 * 384);
  for (size_t i = 0; i < weights.size(); ++i) weights[i] = int8_t(int(i * 37 % 255) - 127);
  alignas(128) uint32_t bias[128];
  for (uint32_t i = 0; i < 128; ++i) bias[i] = (i % 64) < 32 ? (uint32_t(20000) << 16) | 2u : i * 1000u;
  run_form(state, out, [&] { dwconvbbb3x3t_stride2(&out.view, &in.view, weights.data(), bias, 6, 0); });
}
BENCHMARK(BM_Depthwise3x3s2_112x112x64)->Arg(1)->Arg(0);

// The max pooling op's crouton forms for shapes no kernel takes: 2x2
// stride 2 over an input whose first column sits at column 4 of its block
// (a convolution output's column pad), by the vector walk (argument 1) and
// by the crouton reference loop (0); equal scales (codes copied) and a
// requantising pair.
struct PaddedCrouton {
  PaddedCrouton(Graph& g, std::vector<uint32_t> const& dims, std::array<unsigned, 4> pads, int32_t offset,
                float scale)
      : t(nullptr, benchutil::odef(Tdefs::QUint8Crouton::dtype, dims, offset, scale), g) {
    t.change_pad(pads, *g.allocator());
    buf = std::make_unique<benchutil::Buffer>(size_t{t.blocktab_len()} * 2048);
    for (unsigned i = 0; i < t.blocktab_len(); ++i) t.blocktab_ptr()[i] = buf->p + size_t{i} * 2048;
  }
  ConcreteTensor<Tdefs::QUint8Crouton> t;
  std::unique_ptr<benchutil::Buffer> buf;
};

void max_pool_column_pad4(benchmark::State& state, float out_scale, int32_t out_offset) {
  Graph g;
  PaddedCrouton in(g, {1, 112, 112, 64}, {0, 0, 4, 0}, 3, 0.7f);
  PaddedCrouton out(g, {1, 56, 56, 64}, {0, 0, 0, 0}, out_offset, out_scale);
  const uint32_t two[4] = {1, 2, 2, 1};
  const kdu::pool::Shape4 win(two), stride(two);
  for (auto _ : state) {
    if (state.range(0) == 1) {
      kdu::pool::maxpool_crouton_walk(out.t, in.t, win, stride);
    } else {
      kdu::pool::maxpool_crouton_ref(out.t, in.t, win, stride);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
void BM_MaxPool2x2_ColumnPad4_Copy_112x112x64(benchmark::State& state) { max_pool_column_pad4(state, 0.7f, 3); }
void BM_MaxPool2x2_ColumnPad4_Requant_112x112x64(benchmark::State& state) { max_pool_column_pad4(state, 0.3f, 5); }
BENCHMARK(BM_MaxPool2x2_ColumnPad4_Copy_112x112x64)->Arg(1)->Arg(0);
BENCHMARK(BM_MaxPool2x2_ColumnPad4_Requant_112x112x64)->Arg(1)->Arg(0);

// The average pooling op's walk for shapes no kernel takes: 3x3 stride 1
// with one pad row and column on each side, over an input whose first
// column sits at column 4 of its block.
void BM_AvgPool3x3s1_ColumnPad4_112x112x64(benchmark::State& state) {
  Crouton in(112, 116, 64), out(112, 112, 64);
  in.view.width = 112;
  const kdu::poolk::FloatRequant q{0.7f, 3, 1.0f / 0.3f, 5.0f};
  const kdu::poolk::FloatAvgWindows win{3, 3, 1, 1, -1, -1};
  for (auto _ : state) {
    kdu::poolk::avg_pool_float_b_avx2(out.view, 0, in.view, 4, win, q);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 2 * 112 * 112 * 64);
}
BENCHMARK(BM_AvgPool3x3s1_ColumnPad4_112x112x64);

void BM_Memcpy_SameBytes(benchmark::State& state) {
  std::vector<char> a(kBytes, 1), b(kBytes);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), kBytes / 2);
    std::memcpy(b.data() + kBytes / 2, a.data() + kBytes / 2, kBytes - kBytes / 2);
    benchmark::ClobberMemory();
  }
  // memcpy reads and writes: half the bytes copied count as read plus written.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes) * 2);
}
BENCHMARK(BM_Memcpy_SameBytes);

}  // namespace
