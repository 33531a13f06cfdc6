// Graph input and output on a 56x56x64 u8 activation (and the float frame a
// camera network takes): each op's run-list entry of a loaded graph, run on
// its own, against memcpy of the bytes it reads and writes (counter
// "vs_memcpy", the memcpy timed in the same iteration; "op_us" and
// "memcpy_us" the medians of each alone); and the input routes
// of a 3x3 convolution network (input op, layout op, the matrix-unit 3x3
// kernel, crouton output) against the kernel alone (counter "vs_kernel").
//
// Args of the op benches: the op's position in the route below.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "graph/graph.h"
#include "graph_io_lists.h"
#include "kernels/matrix_unit_conv.h"
#include "serialize/deserializer.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tensor_shape.h"
#include "ztu_conv_engine.h"
// The blob composer of the tests, built into this program.
#include "tests/support/blob_composer.cpp"

namespace {

constexpr uint32_t kH = 56, kW = 56, kD = 64, kElems = kH * kW * kD;

enum class Route { kInputU8, kInputFloat, kInputSlice, kInputCrouton, kFlatAndCrouton, kInputFloatCrouton };

// A loaded graph of one input route: graph input -> working tensor ->
// crouton in TCM -> graph output (flat u8). Entries 0, 1, 2: the input op,
// the layout op, the output op; the generic *Input writes the crouton
// itself (entries 0 and 1: the input op, the output op), from the u8 input
// or (kInputFloatCrouton) the float frame. kFlatAndCrouton:
// the input into flat main memory, flat TCM and a crouton in main memory,
// each followed by the output op of that layout (entries 0 to 5).
struct RouteGraph {
  std::unique_ptr<Graph> g;
  std::vector<uint8_t> input;
  std::vector<uint8_t> output = std::vector<uint8_t>(kElems);
  uint32_t input_bytes = 0;
  unsigned ops = 3;

  explicit RouteGraph(Route r) {
    blobc::BlobComposer c(1u << 20);
    const bool float_frame = r == Route::kInputFloat || r == Route::kInputFloatCrouton;
    const uint32_t in_e = float_frame ? 4 : 1;
    input_bytes = kElems * in_e;
    c.set_tcm_bytes(2 * kElems + 4096);
    std::vector<std::unique_ptr<Tensor>> keep;
    auto od = [](DType t, int32_t off, float scale) {
      OutputDef o{};
      o.rank = 4;
      o.dtype = t;
      o.dims[0] = 1, o.dims[1] = kH, o.dims[2] = kW, o.dims[3] = kD;
      o.zero_offset = off;
      o.stepsize = scale;
      return o;
    };
    auto flat = [&](auto tag, DType t, int32_t off, float scale, void* storage) -> Tensor* {
      using T = decltype(tag);
      keep.push_back(std::make_unique<ConcreteTensor<T>>(
          nullptr, od(t, off, scale), *c.graph(), static_cast<typename ConcreteTensor<T>::element_type*>(storage)));
      return keep.back().get();
    };
    auto shape = [&](std::array<uint32_t, 4> s) {
      keep.push_back(std::make_unique<TensorShape<4>>(s.data()));
      return keep.back().get();
    };
    blobc::GraphBlobSpec blob_desc;
    uint64_t id = 1;
    auto unlisted = [&](Tensor* t) {
      blob_desc.unlisted.push_back({blobc::OpSpec{"Shape", id++}, [t](blobc::BlobComposer& b) { b.tensor(t); }});
      return t;
    };
    auto op = [&](char const* sig, std::vector<Tensor const*> in, std::vector<Tensor const*> out) {
      blob_desc.listed.push_back({blobc::OpSpec{sig, id++}, [in, out](blobc::BlobComposer& b) {
                               b.word(uint32_t(in.size() | out.size() << 16));
                               for (Tensor const* t : in) b.ref(t);
                               for (Tensor const* t : out) b.tensor(t);
                             }});
    };
    Tensor* gin = float_frame ? flat(Tdefs::PlainFloat{}, DType::Float32, 0, 1.0f, c.main_block(input_bytes))
                                          : flat(Tdefs::QuantUint8{}, DType::QUInt8, 128, 0.05f, c.main_block(kElems));
    Tensor* gout = flat(Tdefs::QuantUint8{}, DType::QUInt8, 128, 0.05f, c.main_block(kElems));
    blob_desc.inputs = {gin};
    blob_desc.outputs = {gout};
    keep.push_back(std::make_unique<ConcreteTensor<Tdefs::QUint8Crouton_TCM>>(nullptr, od(DType::QUInt8, 128, 0.05f),
                                                                              *c.graph()));
    auto* crouton = static_cast<ConcreteTensor<Tdefs::QUint8Crouton_TCM>*>(keep.back().get());
    for (unsigned b = 0; b < crouton->blocktab_len(); ++b) crouton->blocktab_ptr()[b] = c.tcm_block(2048, 2048);
    Tensor* zero = unlisted(shape({0, 0, 0, 0}));
    Tensor* unused = unlisted(shape({1, 1, 1, 1}));
    Tensor* full = unlisted(shape({1, kH, kW, kD}));
    if (r == Route::kFlatAndCrouton) {
      Tensor* work = flat(Tdefs::QuantUint8{}, DType::QUInt8, 128, 0.05f, c.main_block(kElems));
      Tensor* tcm = flat(Tdefs::QuantUint8_TCM{}, DType::QUInt8, 128, 0.05f, c.tcm_block(kElems, 2048));
      keep.push_back(std::make_unique<ConcreteTensor<Tdefs::QUint8Crouton>>(nullptr, od(DType::QUInt8, 128, 0.05f),
                                                                            *c.graph()));
      auto* main_crouton = static_cast<ConcreteTensor<Tdefs::QUint8Crouton>*>(keep.back().get());
      for (unsigned b = 0; b < main_crouton->blocktab_len(); ++b) main_crouton->blocktab_ptr()[b] = c.main_block(2048);
      op("*Input@fB.s4*3.", {zero, unused, unused}, {work});
      op("*Output@fB.s4*2.", {work, full, zero}, {});
      op("*InputSlice@FB.s4*6.", {zero, zero, unused, zero, unused, full}, {tcm});
      op("*Output@FB.s4*2.", {tcm, full, zero}, {});
      op("*Input@t.s4*3.", {zero, unused, unused}, {main_crouton});
      op("*Output@cB.s4*2.", {main_crouton, full, zero}, {});
      ops = 6;
    } else if (r == Route::kInputCrouton || r == Route::kInputFloatCrouton) {
      op("*Input@t.s4*3.", {zero, unused, unused}, {crouton});
      ops = 2;
    } else if (r == Route::kInputSlice) {
      Tensor* tcm = flat(Tdefs::QuantUint8_TCM{}, DType::QUInt8, 128, 0.05f, c.tcm_block(kElems, 2048));
      op("*InputSlice@FB.s4*6.", {zero, zero, unused, zero, unused, full}, {tcm});
      op("ForceFormat_Crouton_f2c@CB.FB", {tcm}, {crouton});
    } else {
      Tensor* work = flat(Tdefs::QuantUint8{}, DType::QUInt8, 128, 0.05f, c.main_block(kElems));
      op("*Input@fB.s4*3.", {zero, unused, unused}, {work});
      op("ConvLayer.opt.activations_to_vtcm@CB.fB.", {work}, {crouton});
    }
    if (r != Route::kFlatAndCrouton) op("*Output@CB.s4*2.", {crouton, full, zero}, {});
    const std::vector<uint32_t> words = c.compose(blob_desc);
    kora::Deserializer d(reinterpret_cast<char const*>(words.data()), unsigned(words.size() * 4), nullptr);
    g = std::make_unique<Graph>(1000ul + unsigned(r), d, true, nullptr, 0u);
    input.resize(input_bytes);
    std::mt19937 rng(5);
    if (float_frame) {
      std::uniform_real_distribution<float> u(-6.0f, 6.0f);
      for (uint32_t i = 0; i < kElems; ++i) {
        const float v = u(rng);
        std::memcpy(&input[size_t(i) * 4], &v, 4);
      }
    } else {
      for (auto& b : input) b = uint8_t(rng());
    }
    if (!ok()) return;
    g->set_input_ptr_despite_danger(0, input.data());
    g->set_output_ptr_despite_danger(0, output.data());
  }
  bool ok() const { return g != nullptr && g->state() == Graph::kPrepared; }
  // Op i's run-list entry (the ops come last before the end-of-list entry
  // and the guard), its transfers complete.
  GraphStatus run_entry(unsigned i) {
    RunListEntry const& e = g->main_list()[g->main_list().size() - 2 - ops + i];
    const GraphStatus s = e.function(e.argument, g.get());
    kora::graph_io::graph_dma_manager(*g).wait_all();
    return s;
  }
};

// Bytes each entry reads plus writes.
uint64_t entry_bytes(Route r, unsigned i) {
  const bool float_frame = r == Route::kInputFloat || r == Route::kInputFloatCrouton;
  return i == 0 && float_frame ? 5ull * kElems : 2ull * kElems;
}

using clock_type = std::chrono::steady_clock;
double seconds(clock_type::time_point a, clock_type::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double median(std::vector<double>& v) {
  if (v.empty()) return 0.0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// One entry of a route, each iteration paired with memcpy of its bytes
// (half read, half written: a copy of bytes / 2).
void entry_vs_memcpy(benchmark::State& st, Route r) {
  RouteGraph rg(r);
  if (!rg.ok()) {
    st.SkipWithError("graph did not load");
    return;
  }
  const unsigned i = unsigned(st.range(0));
  const size_t half = size_t(entry_bytes(r, i) / 2);
  std::vector<uint8_t> a(half, 1), b(half);
  std::vector<double> ratios, op_times, copy_times;
  double total = 0;
  for (auto _ : st) {
    const auto t0 = clock_type::now();
    if (rg.run_entry(i) != 0) {
      st.SkipWithError("entry failed");
      break;
    }
    const auto t1 = clock_type::now();
    std::memcpy(b.data(), a.data(), half);
    benchmark::ClobberMemory();
    const auto t2 = clock_type::now();
    total += seconds(t0, t1);
    ratios.push_back(seconds(t1, t2) / seconds(t0, t1));
    op_times.push_back(seconds(t0, t1));
    copy_times.push_back(seconds(t1, t2));
  }
  st.counters["us"] = total * 1e6 / double(std::max<int64_t>(1, st.iterations()));
  st.counters["op_us"] = median(op_times) * 1e6;
  st.counters["memcpy_us"] = median(copy_times) * 1e6;
  st.counters["vs_memcpy"] = median(ratios);
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(entry_bytes(r, i)));
}
void BM_InputU8(benchmark::State& st) { entry_vs_memcpy(st, Route::kInputU8); }
void BM_InputFloat(benchmark::State& st) { entry_vs_memcpy(st, Route::kInputFloat); }
void BM_InputSlice(benchmark::State& st) { entry_vs_memcpy(st, Route::kInputSlice); }
void BM_InputCrouton(benchmark::State& st) { entry_vs_memcpy(st, Route::kInputCrouton); }
void BM_FlatAndCrouton(benchmark::State& st) { entry_vs_memcpy(st, Route::kFlatAndCrouton); }
void BM_InputFloatCrouton(benchmark::State& st) { entry_vs_memcpy(st, Route::kInputFloatCrouton); }
BENCHMARK(BM_InputU8)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_InputFloat)->Arg(0);
BENCHMARK(BM_InputSlice)->Arg(0)->Arg(1);
BENCHMARK(BM_InputCrouton)->Arg(0);
BENCHMARK(BM_FlatAndCrouton)->DenseRange(0, 5);
BENCHMARK(BM_InputFloatCrouton)->Arg(0);

// The 3x3 56x56x64 -> 64 matrix-unit kernel on a crouton with one pixel of
// padding around the image, as the convolution network runs it.
struct Conv3x3 {
  static uint32_t up(uint32_t v, uint32_t m) { return (v + m - 1) / m * m; }
  struct Blocks {
    std::vector<uint8_t> mem;
    std::vector<uint32_t> table;
    uint32_t pw, pd;
    Blocks(uint32_t ph, uint32_t pw_, uint32_t pd_) : pw(pw_), pd(pd_) {
      const uint32_t n = (ph / 8) * (pw / 8) * (pd / 32);
      mem.resize(size_t(n) * 2048 + 2048, 1);
      const uintptr_t a = (reinterpret_cast<uintptr_t>(mem.data()) + 2047) & ~uintptr_t(2047);
      for (uint32_t i = 0; i < n; ++i) table.push_back(uint32_t(a + size_t(i) * 2048));
    }
    CroutonView view(uint32_t w, uint32_t h, uint32_t d) const {
      return {uint32_t(reinterpret_cast<uintptr_t>(table.data())), pd / 32, (pw / 8) * (pd / 32), w, h, d};
    }
  };
  Blocks in{up(kH + 2, 8), up(kW + 2, 8), 64};
  ztu_conv_ctl ctl{};
  uint32_t ocol = (1 + 64 - 3) % 8;
  Blocks out{up(kH, 8), up(ocol + kW, 8), 64};
  std::vector<uint8_t> w = std::vector<uint8_t>(size_t(2) * 2 * 9 * 1024 + 4096, 3);
  std::vector<int32_t> bias = std::vector<int32_t>(2 * 64, 0x3000);
  CroutonView ov = out.view(kW, kH, 64), iv = in.view(kW + 2, kH + 2, 64);
  Conv3x3() { ztu_conv_ctl_s1(&ctl, kdu_mu::kModeU8, 3, 3, 64, ocol, 0, 0); }
  void run() { benchmark::DoNotOptimize(ztu_convbbb_stride1(&ov, &iv, w.data(), bias.data(), &ctl)); }
};

// The route's three entries and the kernel against the kernel alone, timed
// in the same iteration.
void route_vs_kernel(benchmark::State& st, Route r) {
  RouteGraph rg(r);
  if (!rg.ok()) {
    st.SkipWithError("graph did not load");
    return;
  }
  Conv3x3 conv;
  std::vector<double> ratios;
  double total = 0, kernel = 0;
  for (auto _ : st) {
    const auto t0 = clock_type::now();
    GraphStatus s = 0;
    for (unsigned i = 0; i + 1 < rg.ops; ++i) s |= rg.run_entry(i);
    conv.run();
    s |= rg.run_entry(rg.ops - 1);
    const auto t1 = clock_type::now();
    conv.run();
    const auto t2 = clock_type::now();
    if (s != 0) {
      st.SkipWithError("entry failed");
      break;
    }
    total += seconds(t0, t1);
    kernel += seconds(t1, t2);
    ratios.push_back(seconds(t0, t1) / seconds(t1, t2));
  }
  const double it = double(std::max<int64_t>(1, st.iterations()));
  st.counters["network_us"] = total * 1e6 / it;
  st.counters["kernel_us"] = kernel * 1e6 / it;
  st.counters["vs_kernel"] = median(ratios);
}
void BM_ConvNetworkInputU8(benchmark::State& st) { route_vs_kernel(st, Route::kInputU8); }
void BM_ConvNetworkInputFloat(benchmark::State& st) { route_vs_kernel(st, Route::kInputFloat); }
void BM_ConvNetworkInputSlice(benchmark::State& st) { route_vs_kernel(st, Route::kInputSlice); }
void BM_ConvNetworkInputCrouton(benchmark::State& st) { route_vs_kernel(st, Route::kInputCrouton); }
void BM_ConvNetworkInputFloatCrouton(benchmark::State& st) { route_vs_kernel(st, Route::kInputFloatCrouton); }
BENCHMARK(BM_ConvNetworkInputU8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConvNetworkInputFloat)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConvNetworkInputSlice)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConvNetworkInputCrouton)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConvNetworkInputFloatCrouton)->Unit(benchmark::kMicrosecond);

}  // namespace
