// Matrix-unit convolutions against the peak loop of the same run (VNNI, or
// AVX2 on machines without it), in multiply-accumulates per second (counter
// "GMACs").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "kernels/matrix_unit_conv.h"
#include "ztu_conv_engine.h"
#include "ztu_conv_fast.h"
#include "ztu_conv_fast_u8.h"
#include "ztu_conv_fast_u16.h"
#include "ztu_conv_words_u8.h"

namespace {

struct Crouton {
  uint32_t bw, ph, pw, pd;
  std::vector<uint8_t> mem;
  std::vector<uint32_t> table;
  Crouton(uint32_t e, uint32_t ph_, uint32_t pw_, uint32_t pd_) : bw(e == 1 ? 8 : 4), ph(ph_), pw(pw_), pd(pd_) {
    const uint32_t n = (ph / 8) * (pw / bw) * (pd / 32);
    mem.resize(size_t(n) * 2048 + 2048);
    std::mt19937 rng(1);
    for (auto& b : mem) b = uint8_t(rng());
    const uintptr_t a = (reinterpret_cast<uintptr_t>(mem.data()) + 2047) & ~uintptr_t(2047);
    for (uint32_t i = 0; i < n; ++i) table.push_back(uint32_t(a + size_t(i) * 2048));
  }
  CroutonView view(uint32_t w, uint32_t h, uint32_t d) const {
    return {uint32_t(reinterpret_cast<uintptr_t>(table.data())), pd / 32, (pw / bw) * (pd / 32), w, h, d};
  }
};
uint32_t up(uint32_t v, uint32_t m) { return (v + m - 1) / m * m; }

void BM_PeakLoopVnni(benchmark::State& st) {
  const uint32_t accs = uint32_t(st.range(0));
  const uint32_t n = 1u << 16;
  for (auto _ : st) benchmark::DoNotOptimize(kdu_mu::vnni_peak_loop(n, accs));
  st.counters["GMACs"] = benchmark::Counter(double(n) * accs * 64 * double(st.iterations()) / 1e9,
                                            benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PeakLoopVnni)->Arg(6)->Arg(7);

void BM_PeakLoopAvx2(benchmark::State& st) {
  const uint32_t n = 1u << 16;
  for (auto _ : st) benchmark::DoNotOptimize(kdu_mu::avx2_peak_loop(n));
  st.counters["GMACs"] = benchmark::Counter(double(n) * 4 * 32 * double(st.iterations()) / 1e9,
                                            benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PeakLoopAvx2);

// The steps of one output row of the 3x3 56x56x64 -> 64 convolution (9 taps
// x 16 channel groups) in the lanes forms' layout: each step's activation
// address and its weight run.
struct RowSteps {
  static constexpr uint32_t colsP = 56 + 16 + 3, NQ = 16;
  std::vector<uint8_t> act = std::vector<uint8_t>(size_t(3) * NQ * colsP * 4 + 64, 1);
  std::vector<int8_t> w = std::vector<int8_t>(size_t(9) * 2 * 1024, 1);
  std::vector<uint32_t> list;
  std::vector<int8_t const*> wlist;
  RowSteps() {
    for (uint32_t i = 0; i < 3; ++i)
      for (uint32_t j = 0; j < 3; ++j)
        for (uint32_t q = 0; q < NQ; ++q) {
          list.push_back(uint32_t(reinterpret_cast<uintptr_t>(&act[((i * NQ + q) * colsP + j) * 4])));
          wlist.push_back(&w[((i * 3 + j) * 2 + q / 8) * 1024 + (q % 8) * 128]);
        }
  }
};

// The lanes form's inner loop alone on the steps of one output row of the
// 3x3 56x56x64 -> 64 convolution (9 taps x 16 channel groups), 16 pixels a
// call: what the accumulation reaches before the copy and the output stage.
void BM_LanesInnerLoop(benchmark::State& st) {
  if (!kdu_mu::cpu_has_vnni()) {
    st.SkipWithError("no VNNI");
    return;
  }
  RowSteps steps;
  std::vector<uint32_t>& list = steps.list;
  std::vector<int8_t const*>& wlist = steps.wlist;
  const uint32_t n = uint32_t(list.size());
  std::vector<int8_t> packed(size_t(n) * 128);
  kdu_mu::pack_lane_weights(packed.data(), wlist.data(), n);
  alignas(64) int32_t acc[32 * 16];
  for (auto _ : st) {
    kdu_mu::accumulate_lanes_vnni(acc, list.data(), packed.data(), n, 0, 16);
    benchmark::DoNotOptimize(acc);
  }
  st.counters["GMACs"] = benchmark::Counter(double(n) * 4 * 16 * 32 * double(st.iterations()) / 1e9,
                                            benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LanesInnerLoop);

// The first generation's 8-bit loop on the same steps: seven pixels times
// 16 channels a call, the channels in the lanes.
void BM_PixelsInnerLoopU8(benchmark::State& st) {
  if (!kdu_mu::cpu_has_vnni()) {
    st.SkipWithError("no VNNI");
    return;
  }
  // 9 taps x 2 input blocks, each entry's eight groups side by side, the
  // blocks' planes as far apart as the kernel's (58 x 58 pixels).
  RowSteps steps;
  const uint32_t n = uint32_t(steps.list.size());
  std::vector<uint8_t> act(size_t(2) * 58 * 58 * 32 + 4096, 1);
  std::vector<uint32_t> list;
  for (uint32_t i = 0; i < 3; ++i)
    for (uint32_t j = 0; j < 3; ++j)
      for (uint32_t ib = 0; ib < 2; ++ib)
        list.push_back(uint32_t(reinterpret_cast<uintptr_t>(&act[(size_t(ib) * 58 * 58 + i * 58 + j) * 32])));
  std::vector<int8_t> packed(kdu_mu::u8_pixel_weight_bytes(n));
  int32_t bias[32] = {}, start[32], pixel[7] = {};
  kdu_mu::pack_pixel_weights_u8(packed.data(), start, steps.wlist.data(), n, bias);
  alignas(64) int32_t acc[7 * 16];
  for (auto _ : st) {
    kdu_mu::accumulate_pixels_u8_vnni(acc, list.data(), packed.data(), n, 0, start, pixel);
    benchmark::DoNotOptimize(acc);
  }
  st.counters["GMACs"] = benchmark::Counter(double(n) * 4 * 16 * 7 * double(st.iterations()) / 1e9,
                                            benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PixelsInnerLoopU8);

// The 16-bit word form's inner loop alone on the steps of the same
// convolution (9 taps x 2 input blocks x 16 channel pairs, 7 pixels a call)
// against one half's weights, in the kernel's layout (rows of two blocks'
// 58 pixels of 16 words): Arg 0 the eight groups of one output row again
// and again (all in L1), Arg 1 the 64 groups of a band of eight output
// rows. 16-bit multiply-accumulates.
void BM_PairsInnerLoop(benchmark::State& st) {
  if (!kdu_mu::cpu_has_vnni()) {
    st.SkipWithError("no VNNI");
    return;
  }
  const uint32_t L = 58, NB = 2, RS = NB * L, orows = st.range(0) != 0 ? 8 : 1;
  std::vector<uint32_t> act(size_t(orows + 2) * RS * 16 + 256, 0x00010001u);
  std::vector<uint32_t> list;
  for (uint32_t i = 0; i < 3; ++i)
    for (uint32_t j = 0; j < 3; ++j)
      for (uint32_t ib = 0; ib < NB; ++ib) list.push_back((i * RS + ib * L + j) * 64);
  const uint32_t n = uint32_t(list.size()) * 16;
  std::vector<int8_t> wmem(size_t(n) * 32 + 64, 1);
  int8_t const* w = wmem.data() + (64 - reinterpret_cast<uintptr_t>(wmem.data()) % 64) % 64;
  alignas(64) int32_t acc[7 * 16];
  const uint32_t base = uint32_t(reinterpret_cast<uintptr_t>(act.data()));
  for (auto _ : st) {
    for (uint32_t y = 0; y < orows; ++y)
      for (uint32_t g = 0; g < 8; ++g) kdu_mu::pair_dot7_vnni(acc, list.data(), n, base + (y * RS + g * 7) * 64, w);
    benchmark::DoNotOptimize(acc);
  }
  st.counters["GMACs"] = benchmark::Counter(double(n) * 2 * 7 * 16 * 8 * orows * double(st.iterations()) / 1e9,
                                            benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PairsInnerLoop)->Arg(0)->Arg(1);

// The 8-bit word form's inner loop alone (AVX2), groups of six pixels of
// one output row against all four octets of outputs, in the kernel's layout:
// Arg 0 the 3x3 56x56x64 -> 64 convolution (9 taps x 2 input blocks, rows
// of two blocks' 58 pixels), Arg 1 the 1x1 28x28x128 -> 128 one (4 input
// blocks of 28 pixels).
void BM_WordsInnerLoop(benchmark::State& st) {
  if (!kdu_mu::cpu_has_avx2_form()) {
    st.SkipWithError("no AVX2");
    return;
  }
  const bool one = st.range(0) != 0;
  const uint32_t L = one ? 28 : 58, NB = one ? 4 : 2, RS = NB * L, taps = one ? 1 : 3;
  std::vector<uint32_t> act(size_t(taps) * RS * 16 + 256, 0x00010001u);
  std::vector<uint32_t> list;
  for (uint32_t i = 0; i < taps; ++i)
    for (uint32_t j = 0; j < taps; ++j)
      for (uint32_t ib = 0; ib < NB; ++ib) list.push_back((i * RS + ib * L + j) * 64);
  const uint32_t n = uint32_t(list.size());
  std::vector<int16_t> wmem(size_t(n) * 4 * 256 + 32, 1);
  int16_t const* w = wmem.data() + (32 - reinterpret_cast<uintptr_t>(wmem.data()) % 32) % 32 / 2;
  alignas(32) int32_t acc[kdu_mu::kWordsGroup * 32];
  const uint32_t base = uint32_t(reinterpret_cast<uintptr_t>(act.data()));
  const uint32_t groups = (L - 2 * (taps / 2)) / kdu_mu::kWordsGroup;
  for (auto _ : st) {
    for (uint32_t g = 0; g < groups; ++g)
      kdu_mu::words_dot_avx2(acc, list.data(), n, base + g * kdu_mu::kWordsGroup * 64, w, kdu_mu::kWordsGroup, 4);
    benchmark::DoNotOptimize(acc);
  }
  st.counters["GMACs"] = benchmark::Counter(double(n) * 32 * 32 * kdu_mu::kWordsGroup * groups * double(st.iterations()) / 1e9,
                                            benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WordsInnerLoop)->Arg(0)->Arg(1);

// The stride-2 minimal filtering's passes alone (3x3 stride 2 56x56x64 ->
// 64): the 25 positions of 2 input blocks over the 28 tiles of a band, each
// position's own tiles and weights, all four octets of outputs in one pass.
void BM_WordsPositionPasses(benchmark::State& st) {
  if (!kdu_mu::cpu_has_avx2_form()) {
    st.SkipWithError("no AVX2");
    return;
  }
  const uint32_t P = 25, NB = 2, NT = 28;
  std::vector<uint32_t> act(size_t(P) * NB * NT * 16 + 256, 0x00010001u);
  std::vector<int16_t> wmem(size_t(P) * NB * 4 * 256 + 32, 1);
  int16_t const* w = wmem.data() + (32 - reinterpret_cast<uintptr_t>(wmem.data()) % 32) % 32 / 2;
  std::vector<int32_t> sums(size_t(P) * NT * 32 + 8);
  int32_t* const sp = sums.data() + (8 - reinterpret_cast<uintptr_t>(sums.data()) % 32 / 4) % 8;
  const uint32_t list[2] = {0, NT * 64};
  const uint32_t base = uint32_t(reinterpret_cast<uintptr_t>(act.data()));
  for (auto _ : st) {
    for (uint32_t x = 0; x < P; ++x)
      kdu_mu::words_dot_octets4_avx2(sp + size_t(x) * NT * 32, list, NB, base + uint32_t(size_t(x) * NB * NT * 64),
                                     w + size_t(x) * NB * 4 * 256, NT);
    benchmark::DoNotOptimize(sp);
  }
  st.counters["GMACs"] = benchmark::Counter(double(P) * NT * NB * 32 * 32 * double(st.iterations()) / 1e9,
                                            benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WordsPositionPasses);

// Each iteration times the kernel and then the peak loop (about as long):
// the 7-accumulator VNNI loop, or the AVX2 loop on machines without VNNI,
// so both see the same state of a shared machine.
template <typename F>
void pair_with_peak(benchmark::State& st, double macs, F const& kernel) {
  using clock = std::chrono::steady_clock;
  const bool vnni = kdu_mu::cpu_has_vnni();
  const double per_round = vnni ? 7 * 64 : 4 * 32;
  const uint32_t n = uint32_t(std::max(1.0, macs / per_round));
  double tk = 0, tp = 0;
  std::vector<double> ratios;
  for (auto _ : st) {
    const auto t0 = clock::now();
    kernel();
    const auto t1 = clock::now();
    benchmark::DoNotOptimize(vnni ? kdu_mu::vnni_peak_loop(n, 7) : kdu_mu::avx2_peak_loop(n));
    const auto t2 = clock::now();
    const double dk = std::chrono::duration<double>(t1 - t0).count();
    const double dp = std::chrono::duration<double>(t2 - t1).count();
    tk += dk;
    tp += dp;
    ratios.push_back((macs / dk) / (double(n) * per_round / dp));
  }
  const double it = double(st.iterations());
  st.counters["GMACs"] = macs * it / tk / 1e9;
  st.counters["peak"] = double(n) * per_round * it / tp / 1e9;
  st.counters["ratio"] = (macs / tk) / (double(n) * per_round / tp);
  // The median of the pairs: a pair that a neighbour on the machine
  // disturbed does not move it.
  std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
  st.counters["pair_median"] = ratios.empty() ? 0.0 : ratios[ratios.size() / 2];
}

using Gen1 = int (*)(const CroutonView*, const CroutonView*, const uint8_t*, const int32_t*, const ztu_conv_ctl*);

// k: a first-generation kernel, or any callable with its arguments.
template <typename Kernel>
void conv(benchmark::State& st, Kernel const& k, bool h16, uint32_t fh, uint32_t fw, uint32_t s, uint32_t oh,
          uint32_t ow, uint32_t ic, uint32_t oc, bool paired = false) {
  const uint32_t e = h16 ? 2 : 1, K = h16 ? 4 : 8;
  const uint32_t ih = (oh - 1) * s + fh, iw = (ow - 1) * s + fw;
  Crouton in(e, up(ih, 8), up(iw, K), up(ic, 32));
  ztu_conv_ctl ctl{};
  const uint32_t mode = h16 ? kdu_mu::kModeU16 : kdu_mu::kModeU8;
  uint32_t ocol;
  if (s == 2) {
    ocol = (64 - (fw - 1) / 2) % K;
    ztu_conv_ctl_s2(&ctl, mode, fh, fw, ic, h16 ? 2 * ocol : ocol);
  } else if (fh == 1 && fw == 1) {
    ocol = 0;
    ztu_conv_ctl_s1_1x1(&ctl, mode, ic, 0, 0, 0);
  } else {
    ocol = (1 + 64 - fw) % K;
    ztu_conv_ctl_s1(&ctl, mode, fh, fw, ic, h16 ? 2 * ocol : ocol, 0, 0);
  }
  Crouton out(e, up(oh, 8), up(ocol + ow, K), up(oc, 32));
  std::vector<uint8_t> w(size_t(up(oc, 32) / 32) * up(ic, 32) / 32 * fh * fw * 1024 + 4096);
  std::mt19937 rng(2);
  for (auto& b : w) b = uint8_t(rng());
  std::vector<int32_t> bias(size_t(up(oc, 32) / 32) * 64);
  for (uint32_t i = 0; i < bias.size(); ++i) bias[i] = i % 64 < 32 ? int32_t(0x3000 | (i * 37 % 1024)) : int32_t(i);
  const CroutonView ov = out.view(ow, oh, oc), iv = in.view(iw, ih, up(ic, 32));
  const double macs = double(oh) * ow * oc * fh * fw * ic;
  if (!paired) {
    for (auto _ : st) benchmark::DoNotOptimize(k(&ov, &iv, w.data(), bias.data(), &ctl));
    st.counters["GMACs"] = benchmark::Counter(macs * double(st.iterations()) / 1e9, benchmark::Counter::kIsRate);
    return;
  }
  pair_with_peak(st, macs, [&] { benchmark::DoNotOptimize(k(&ov, &iv, w.data(), bias.data(), &ctl)); });
}

// The second generation's 16-bit-activation 3x3 stride-1 kernels (plain
// conversion) on the same shape, 16-bit weights (hhh) or 8-bit ones (hbh):
// Arg 0 the machine's best form, Arg 1 the plain reference form, Arg 2 the
// best form paired with the peak loop, as the shapes below.
using Gen2 = int (*)(const CroutonView*, const CroutonView*, const uint8_t*, const int32_t*, const ztu_conv_ctl*,
                     const int32_t*);
void conv_gen2_16(benchmark::State& st, Gen2 k, uint32_t weight_bytes) {
  const uint32_t oh = 56, ow = 56, ic = 64, oc = 64;
  Crouton in(2, up(oh + 2, 8), up(ow + 2, 4), ic);
  ztu_conv_ctl ctl{};
  const uint32_t ocol = (1 + 64 - 3) % 4;
  ztu_conv_ctl_s1(&ctl, kdu_mu::kModeU16, 3, 3, ic, 2 * ocol, 0, 0);
  Crouton out(2, up(oh, 8), up(ocol + ow, 4), oc);
  std::vector<uint8_t> w(size_t(oc / 32) * weight_bytes * (ic / 32) * 9 * 1024 + 4096);
  std::mt19937 rng(3);
  for (auto& b : w) b = uint8_t(rng());
  std::vector<int32_t> bias(size_t(oc / 32) * 128);
  for (uint32_t i = 0; i < bias.size(); ++i)
    bias[i] = (i % 64) < 32 ? ((i % 2) == 0 ? int32_t(0x1000 | (i * 37 % 1024)) : int32_t(i * 7919)) : int32_t(i % 2 ? 0 : i);
  const CroutonView ov = out.view(ow, oh, oc), iv = in.view(ow + 2, oh + 2, ic);
  const double macs = double(oh) * ow * oc * 9 * ic;
  auto run = [&] { benchmark::DoNotOptimize(k(&ov, &iv, w.data(), bias.data(), &ctl, nullptr)); };
  if (st.range(0) == 2) {
    pair_with_peak(st, macs, run);
    return;
  }
  if (st.range(0) != 0) kdu_mu::force_kernel_form(kdu_mu::KernelForm::reference);
  for (auto _ : st) run();
  kdu_mu::force_kernel_form(kdu_mu::KernelForm::best);
  st.counters["GMACs"] = benchmark::Counter(macs * double(st.iterations()) / 1e9, benchmark::Counter::kIsRate);
}
void BM_Conv3x3_56x56x64_hhh(benchmark::State& st) { conv_gen2_16(st, &ztu_gen2_convhhh_stride1, 2); }
void BM_Conv3x3_56x56x64_gen2_hbh(benchmark::State& st) { conv_gen2_16(st, &ztu_gen2_convhbh_stride1, 1); }
BENCHMARK(BM_Conv3x3_56x56x64_gen2_hbh)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Conv3x3_56x56x64_hhh)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_Conv3x3_56x56x64_u8(benchmark::State& st) { conv(st, &ztu_convbbb_stride1, false, 3, 3, 1, 56, 56, 64, 64); }
void BM_Conv1x1_28x28x128_u8(benchmark::State& st) {
  conv(st, &ztu_convbbb1x1_stride1, false, 1, 1, 1, 28, 28, 128, 128);
}
void BM_Conv3x3s2_56x56x64_u8(benchmark::State& st) { conv(st, &ztu_convbbb_stride2, false, 3, 3, 2, 28, 28, 64, 64); }
void BM_Conv3x3_56x56x64_u16(benchmark::State& st) { conv(st, &ztu_convhbh_stride1, true, 3, 3, 1, 56, 56, 64, 64); }
// The same 8-bit shapes through the common lanes form (without the first
// generation's own 8-bit path), for comparison in the same run.
template <typename F>
void common_form(F const& run) {
  kdu_mu::force_kernel_form(kdu_mu::KernelForm::vnni_common);
  run();
  kdu_mu::force_kernel_form(kdu_mu::KernelForm::best);
}
void BM_Conv3x3_56x56x64_u8_common(benchmark::State& st) {
  common_form([&] { conv(st, &ztu_convbbb_stride1, false, 3, 3, 1, 56, 56, 64, 64); });
}
void BM_Conv1x1_28x28x128_u8_common(benchmark::State& st) {
  common_form([&] { conv(st, &ztu_convbbb1x1_stride1, false, 1, 1, 1, 28, 28, 128, 128); });
}
void BM_Conv3x3s2_56x56x64_u8_common(benchmark::State& st) {
  common_form([&] { conv(st, &ztu_convbbb_stride2, false, 3, 3, 2, 28, 28, 64, 64); });
}
// Each shape and the peak loop alternating in every iteration: counter
// "ratio" is the kernel's rate over the peak loop's.
void BM_Conv3x3_56x56x64_u8_vs_peak(benchmark::State& st) {
  conv(st, &ztu_convbbb_stride1, false, 3, 3, 1, 56, 56, 64, 64, true);
}
void BM_Conv1x1_28x28x128_u8_vs_peak(benchmark::State& st) {
  conv(st, &ztu_convbbb1x1_stride1, false, 1, 1, 1, 28, 28, 128, 128, true);
}
void BM_Conv3x3s2_56x56x64_u8_vs_peak(benchmark::State& st) {
  conv(st, &ztu_convbbb_stride2, false, 3, 3, 2, 28, 28, 64, 64, true);
}
// The second generation's 8-bit 3x3 kernel (plain conversion list of count
// 1) on the same shape.
void BM_Conv3x3_56x56x64_gen2_u8_vs_peak(benchmark::State& st) {
  const int32_t cvt[2] = {1, 0};
  auto k = [&](CroutonView const* o, CroutonView const* i, uint8_t const* w, int32_t const* b, ztu_conv_ctl const* c) {
    return ztu_gen2_convbbb_stride1(o, i, w, b, c, cvt);
  };
  conv(st, k, false, 3, 3, 1, 56, 56, 64, 64, true);
}
void BM_Conv3x3_56x56x64_u16_vs_peak(benchmark::State& st) {
  conv(st, &ztu_convhbh_stride1, true, 3, 3, 1, 56, 56, 64, 64, true);
}
BENCHMARK(BM_Conv3x3_56x56x64_u8_vs_peak)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Conv1x1_28x28x128_u8_vs_peak)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Conv3x3s2_56x56x64_u8_vs_peak)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Conv3x3_56x56x64_gen2_u8_vs_peak)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Conv3x3_56x56x64_u16_vs_peak)->Unit(benchmark::kMillisecond);
// The same on the byte-plane form (the 16-bit form before the word form).
void BM_Conv3x3_56x56x64_u16_byte_planes(benchmark::State& st) {
  kdu_mu::force_kernel_form(kdu_mu::KernelForm::vnni_byte_planes);
  conv(st, &ztu_convhbh_stride1, true, 3, 3, 1, 56, 56, 64, 64);
  kdu_mu::force_kernel_form(kdu_mu::KernelForm::best);
}
BENCHMARK(BM_Conv3x3_56x56x64_u16_byte_planes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Conv3x3_56x56x64_u8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Conv1x1_28x28x128_u8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Conv3x3s2_56x56x64_u8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Conv3x3_56x56x64_u16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Conv3x3_56x56x64_u8_common)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Conv1x1_28x28x128_u8_common)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Conv3x3s2_56x56x64_u8_common)->Unit(benchmark::kMillisecond);

}  // namespace
