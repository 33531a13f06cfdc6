// The pad family's hot path against memcpy in the same run: a 56 x 56 x 64
// u8 activation padded by one pixel on every side (58 x 58 x 64) by the
// flat slice-pad copy, by the crouton slice-pad and by the element-wise
// pad of crouton tensors; the same for u16 croutons (also with channel
// groups out of step), and the 16-bit crouton mirror pad; z::Pad of u8
// and u16 croutons (kept and requantised codes), of quantised 32-bit
// croutons (requantised; against memcpy of their 784 KiB) and of flat half
// values; z::Pad of u8 and u16 croutons and the 16-bit mirror pad also on
// a 128 x 128 x 64 input (1 MiB of u8 codes) against memcpy of 1 and 2 MiB,
// and z::Pad of 32-bit croutons on a 64 x 64 x 64 input (1 MiB) against
// memcpy of 1 MiB. Bytes processed count what is read plus what is
// written, for memcpy (twice the bytes copied) and the ops alike; the u16
// figures compare with the memcpy of the u16 input.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_tensors.h"
#include "graph/graph.h"
#include "mirror_pad_16.h"
#include "mirror_pad_16_rows.h"
#include "pad_block_copy.h"
#include "pad_bodies.h"

namespace {

using namespace kora::pad_ops;

using benchutil::Buffer;
using benchutil::CroutonT;
using benchutil::FlatT;
using benchutil::odef;

constexpr size_t kIn = 56 * 56 * 64, kOut = 58 * 58 * 64;

void report(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void BM_memcpy_input(benchmark::State& state) {
  Buffer a(kIn), b(kIn);
  for (auto _ : state) {
    std::memcpy(b.p, a.p, kIn);
    benchmark::ClobberMemory();
  }
  report(state, 2 * kIn);
}

// range(0) bytes copied.
void BM_memcpy(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  Buffer a(n), b(n);
  for (auto _ : state) {
    std::memcpy(b.p, a.p, n);
    benchmark::ClobberMemory();
  }
  report(state, 2 * n);
}

void BM_memcpy_input_u16(benchmark::State& state) {
  Buffer a(2 * kIn), b(2 * kIn);
  for (auto _ : state) {
    std::memcpy(b.p, a.p, 2 * kIn);
    benchmark::ClobberMemory();
  }
  report(state, 4 * kIn);
}

struct Shapes {
  unsigned one[4] = {0, 1, 1, 0}, zero[4] = {0, 0, 0, 0}, size[4] = {1, 58, 58, 64};
  Shape4 pad_before{one}, window_start{zero}, out_size{size};
};

void BM_slicepad_flat_u8_pad1(benchmark::State& state) {
  Graph g;
  FlatT<Tdefs::QuantUint8> in(g, {1, 56, 56, 64});
  FlatT<Tdefs::QuantUint8> out(g, {1, 58, 58, 64});
  CroutonT<Tdefs::QUint8Crouton> pad(g, {1, 1, 1, 1});
  Shapes s;
  for (auto _ : state) {
    slicepad_shape_va_impl<Tdefs::QuantUint8, Tdefs::QUint8Crouton>(out.t, in.t, s.pad_before, s.window_start,
                                                                     s.out_size, pad.t);
    benchmark::ClobberMemory();
  }
  report(state, kIn + kOut);
}

// range(0): 0 the tile reads, 1 the element-by-element reference form,
// 2 the block-row rectangles.
void BM_slicepad_crouton_u8_pad1(benchmark::State& state) {
  set_pad_reference_paths(state.range(0) == 1);
  set_slicepad_form(state.range(0) == 0 ? SlicePadForm::tiles : SlicePadForm::rectangles);
  Graph g;
  CroutonT<Tdefs::QUint8Crouton> in(g, {1, 56, 56, 64});
  CroutonT<Tdefs::QUint8Crouton> out(g, {1, 58, 58, 64});
  CroutonT<Tdefs::QUint8Crouton> pad(g, {1, 1, 1, 1});
  Shapes s;
  for (auto _ : state) {
    slicepad_shape_va_impl<Tdefs::QUint8Crouton, Tdefs::QUint8Crouton>(out.t, in.t, s.pad_before, s.window_start,
                                                                       s.out_size, pad.t);
    benchmark::ClobberMemory();
  }
  set_pad_reference_paths(false);
  set_slicepad_form(SlicePadForm::automatic);
  report(state, kIn + kOut);
}

// range(0) = 1: the element-by-element reference form; 2: the channel
// groups out of step (output channel d reads input channel d - 4, the first
// four channels pad), which the column-pair form does not take.
void BM_slicepad_crouton_u16_pad1(benchmark::State& state) {
  set_pad_reference_paths(state.range(0) == 1);
  Graph g;
  CroutonT<Tdefs::QUint16Crouton> in(g, {1, 56, 56, 64});
  CroutonT<Tdefs::QUint16Crouton> out(g, {1, 58, 58, 64});
  CroutonT<Tdefs::QUint16Crouton> pad(g, {1, 1, 1, 1});
  Shapes s;
  if (state.range(0) == 2) {
    const unsigned before[4] = {0, 1, 1, 4};
    s.pad_before = Shape4(before);
  }
  for (auto _ : state) {
    slicepad_shape_va_impl<Tdefs::QUint16Crouton, Tdefs::QUint16Crouton>(out.t, in.t, s.pad_before,
                                                                         s.window_start, s.out_size, pad.t);
    benchmark::ClobberMemory();
  }
  set_pad_reference_paths(false);
  report(state, 2 * (kIn + kOut));
}

// The 16-bit crouton mirror pad (reflect) of 56 x 56 x 64 by one pixel:
// range(0) = 1 pads height and width (row runs), 0 width only (whole
// block rows, 56 x 58 x 64); range(1): 0 the vector kernel at its best,
// 1 its plain form, 2 the element-by-element reference; range(2): the
// input's height and width (56 when not given; 128 for 2 MiB of codes).
void BM_mirror_pad_crouton_u16(benchmark::State& state) {
  using kora::mirror_pad::VectorLevel;
  const bool rows = state.range(0) != 0;
  set_pad_reference_paths(state.range(1) == 2);
  kora::mirror_pad::set_mirror16_level_cap(state.range(1) == 1 ? VectorLevel::plain : VectorLevel::avx512);
  Graph g;
  const uint32_t side = state.range(2) != 0 ? uint32_t(state.range(2)) : 56;
  const uint32_t h2 = rows ? side + 2 : side;
  CroutonT<Tdefs::QUint16Crouton> in(g, {1, side, side, 64});
  CroutonT<Tdefs::QUint16Crouton> out(g, {1, h2, side + 2, 64});
  FlatT<Tdefs::Int32> pads(g, {1, 1, 4, 2});
  FlatT<Tdefs::PlainFloat> mode(g, {1, 1, 1, 1});
  const int32_t counts[8] = {0, 0, rows ? 1 : 0, rows ? 1 : 0, 1, 1, 0, 0};
  std::memcpy(pads.t.data_ptr(), counts, 32);
  const float reflect = 1.0f;
  std::memcpy(mode.t.data_ptr(), &reflect, 4);
  for (auto _ : state) {
    if (kora::mirror_pad::mirror_pad_cwu_16b<Tdefs::QUint16Crouton>(out.t, in.t, pads.t, mode.t) != 0)
      state.SkipWithError("mirror pad failed");
    benchmark::ClobberMemory();
  }
  set_pad_reference_paths(false);
  kora::mirror_pad::set_mirror16_level_cap(VectorLevel::avx512);
  report(state, 2 * 64 * (size_t(side) * side + size_t(h2) * (side + 2)));
}

// z::Pad of crouton tensors by one pixel on every side. range(0): 0 the
// same encoding in and out (block copies), 1 the element-by-element
// reference form, 2 a requantising pad; range(1): the input's height and
// width (56 when not given).
template <typename T>
void pad_crouton_pad1(benchmark::State& state, size_t elem_bytes) {
  set_pad_reference_paths(state.range(0) == 1);
  const uint32_t side = state.range(1) != 0 ? uint32_t(state.range(1)) : 56;
  Graph g;
  CroutonT<T> in(g, {1, side, side, 64}, 3, 0.5f);
  CroutonT<T> out(g, {1, side + 2, side + 2, 64}, state.range(0) == 2 ? 5 : 3, state.range(0) == 2 ? 0.75f : 0.5f);
  FlatT<Tdefs::PlainFloat> pads(g, {1, 1, 4, 2});
  const float amounts[8] = {0, 0, 1, 1, 1, 1, 0, 0};
  std::memcpy(pads.t.data_ptr(), amounts, 32);
  for (auto _ : state) {
    pad_impl<T>(out.t, in.t, pads.t);
    benchmark::ClobberMemory();
  }
  set_pad_reference_paths(false);
  report(state, elem_bytes * 64 * (size_t(side) * side + size_t(side + 2) * (side + 2)));
}
void BM_pad_crouton_u8_pad1(benchmark::State& state) { pad_crouton_pad1<Tdefs::QUint8Crouton>(state, 1); }
void BM_pad_crouton_u16_pad1(benchmark::State& state) { pad_crouton_pad1<Tdefs::QUint16Crouton>(state, 2); }
void BM_pad_crouton_i32_pad1(benchmark::State& state) { pad_crouton_pad1<Tdefs::QInt32Crouton>(state, 4); }

// z::Pad of a flat half-precision tensor by one pixel on every side.
// range(0): 0 the row copies, 1 the element-by-element reference form.
void BM_pad_flat_f16_pad1(benchmark::State& state) {
  set_pad_reference_paths(state.range(0) == 1);
  Graph g;
  FlatT<Tdefs::PlainFloat16> in(g, {1, 56, 56, 64});
  FlatT<Tdefs::PlainFloat16> out(g, {1, 58, 58, 64});
  FlatT<Tdefs::PlainFloat> pads(g, {1, 1, 4, 2});
  const float amounts[8] = {0, 0, 1, 1, 1, 1, 0, 0};
  std::memcpy(pads.t.data_ptr(), amounts, 32);
  for (auto _ : state) {
    pad_impl<Tdefs::PlainFloat16>(out.t, in.t, pads.t);
    benchmark::ClobberMemory();
  }
  set_pad_reference_paths(false);
  report(state, 2 * (kIn + kOut));
}

BENCHMARK(BM_memcpy_input);
BENCHMARK(BM_slicepad_flat_u8_pad1);
BENCHMARK(BM_slicepad_crouton_u8_pad1)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_memcpy_input_u16);
BENCHMARK(BM_slicepad_crouton_u16_pad1)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_mirror_pad_crouton_u16)
    ->Args({0, 0, 0})
    ->Args({0, 1, 0})
    ->Args({0, 2, 0})
    ->Args({1, 0, 0})
    ->Args({1, 1, 0})
    ->Args({1, 2, 0});
BENCHMARK(BM_pad_crouton_u8_pad1)->Args({0, 0})->Args({1, 0})->Args({2, 0});
BENCHMARK(BM_pad_crouton_u16_pad1)->Args({0, 0})->Args({1, 0})->Args({2, 0});
BENCHMARK(BM_memcpy)->Arg(1 << 20)->Arg(2 << 20)->Arg(4 * kIn);
BENCHMARK(BM_pad_crouton_i32_pad1)->Args({2, 0})->Args({2, 64});
BENCHMARK(BM_pad_crouton_u8_pad1)->Args({0, 128})->Args({2, 128});
BENCHMARK(BM_pad_crouton_u16_pad1)->Args({0, 128})->Args({2, 128});
BENCHMARK(BM_mirror_pad_crouton_u16)->Args({0, 0, 128})->Args({1, 0, 128});
BENCHMARK(BM_pad_flat_f16_pad1)->Arg(0)->Arg(1);

}  // namespace
