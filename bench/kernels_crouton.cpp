// Throughput of the layout conversions between flat and crouton tensors and
// of the colour conversion. Each benchmark reports the bytes of flat data
// converted per second; BM_memcpy of the same byte count is the yardstick.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "asm/colour_internal.h"
#include "intrinsic/crouton_width_internal.h"
#include "intrinsic/short_depth_pack_internal.h"
#include "kernels/colour_conversion.h"
#include "kernels/crouton_packing.h"
#include "kernels/crouton_width.h"

namespace {

// Page-aligned heap buffer. The size is rounded up to whole 4096-byte pages, since aligned_alloc
// takes a multiple of the alignment, and one more page is added: 1 byte gives 8192, 0 bytes gives
// 4096. Filling it up front touches each page, so page faults stay out of the timed loops.
struct Aligned {
  explicit Aligned(size_t n) : ptr(static_cast<uint8_t*>(std::aligned_alloc(4096, (n + 4095) / 4096 * 4096 + 4096))) {
    std::memset(ptr, 0x5A, (n + 4095) / 4096 * 4096 + 4096);
  }
  ~Aligned() { std::free(ptr); }
  // The destructor frees ptr, so a copy would free the same memory twice. This also keeps Croutons
  // from being copied, whose view holds the address of its own table.
  Aligned(const Aligned&) = delete;
  Aligned& operator=(const Aligned&) = delete;
  uint8_t* ptr;
};

// One batch of a crouton tensor of h x w x d elements of e bytes.
struct Croutons {
  // A block is 8 rows by bw columns by 32 channels and takes 2048 bytes at either width: 8*8*32*1
  // or 8*4*32*2. Each dimension is padded up to whole blocks, so 28 x 28 x 130 in bytes becomes 32
  // x 32 x 160, or 4*4*5 = 80 blocks.
  Croutons(uint32_t e, uint32_t h, uint32_t w, uint32_t d)
      : bw(e == 1 ? 8 : 4), ph((h + 7) / 8 * 8), pw((w + bw - 1) / bw * bw), pd((d + 31) / 32 * 32),
        blocks((ph / 8) * (pw / bw) * (pd / 32)), storage(size_t{blocks} * 2048), table(blocks) {
    for (uint32_t i = 0; i < blocks; ++i) table[i] = storage.ptr + size_t{i} * 2048;
    // The view gets the unpadded h, w and d, but its block counts come from the padded sizes: for
    // 28 x 28 x 130 in bytes, 5 blocks in depth and 20 per row of blocks.
    view = CroutonView{static_cast<uint32_t>(reinterpret_cast<uintptr_t>(table.data())), pd / 32,
                       (pw / bw) * (pd / 32), w, h, d};
  }
  // Members initialise in declaration order, so these sizes must stay ahead of storage and table,
  // which are sized from blocks.
  uint32_t bw, ph, pw, pd, blocks;
  Aligned storage;
  std::vector<uint8_t*> table;
  CroutonView view{};
};

// Times f alone; callers allocate beforehand. ClobberMemory makes the compiler treat the written
// memory as observed, and bytes is the amount credited to one iteration.
template <class F>
void run(benchmark::State& state, size_t bytes, F&& f) {
  for (auto _ : state) {
    f();
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// Args: height, width, depth.
void BM_to_crouton_b(benchmark::State& state) {
  const auto h = static_cast<uint32_t>(state.range(0)), w = static_cast<uint32_t>(state.range(1)),
             d = static_cast<uint32_t>(state.range(2));
  Croutons c(1, h, w, d);
  Aligned src(size_t{h} * w * d);
  // The padding is not credited: 1 x 1 x 1000 counts 1000 bytes, though its crouton has 32 blocks,
  // 65536 bytes.
  run(state, size_t{h} * w * d, [&] { convert_to_crouton_b(&c.view, 8, src.ptr); });
}
void BM_from_crouton_b(benchmark::State& state) {
  const auto h = static_cast<uint32_t>(state.range(0)), w = static_cast<uint32_t>(state.range(1)),
             d = static_cast<uint32_t>(state.range(2));
  Croutons c(1, h, w, d);
  Aligned dst(size_t{h} * w * d);
  run(state, size_t{h} * w * d, [&] { convert_from_crouton_b(dst.ptr, &c.view, 8, static_cast<int32_t>(w * d)); });
}
void BM_to_crouton_h(benchmark::State& state) {
  const auto h = static_cast<uint32_t>(state.range(0)), w = static_cast<uint32_t>(state.range(1)),
             d = static_cast<uint32_t>(state.range(2));
  Croutons c(2, h, w, d);
  Aligned src(size_t{h} * w * d * 2);
  run(state, size_t{h} * w * d * 2,
      [&] { convert_to_crouton_h(&c.view, reinterpret_cast<const uint16_t*>(src.ptr)); });
}
void BM_from_crouton_h(benchmark::State& state) {
  const auto h = static_cast<uint32_t>(state.range(0)), w = static_cast<uint32_t>(state.range(1)),
             d = static_cast<uint32_t>(state.range(2));
  Croutons c(2, h, w, d);
  Aligned dst(size_t{h} * w * d * 2);
  run(state, size_t{h} * w * d * 2, [&] {
    // The row stride is in uint16_t elements, w * d, while the byte count above doubles it.
    convert_from_crouton_h(reinterpret_cast<uint16_t*>(dst.ptr), &c.view, static_cast<int32_t>(w * d));
  });
}
void BM_realign_b(benchmark::State& state) {
  const auto h = static_cast<uint32_t>(state.range(0)), w = static_cast<uint32_t>(state.range(1)),
             d = static_cast<uint32_t>(state.range(2));
  // Eight more rows and columns give the input one extra block each way: 8 x 8 blocks against 7 x
  // 7 for a 56 x 56 output.
  Croutons in(1, h + 8, w + 8, d);
  Croutons out(1, h, w, d);
  const uint32_t code = static_cast<uint32_t>(state.range(3));
  run(state, size_t{h} * w * d, [&] { crouton_realign_hw_b(&out.view, &in.view, code); });
}
// Width converters over 56 x 56 x 64: 8-bit bytes converted per second
// (compare with BM_memcpy/200704). range(0): 0 the plain form, 1 the
// exported kernel.
void BM_width_u16_to_u8(benchmark::State& state) {
  Croutons in(2, 56, 56, 64), out(1, 56, 56, 64);
  const auto fn = state.range(0) == 0 ? kdu::width::plain::by256_u16_to_u8 : convert_256_crouton_u16_to_u8;
  run(state, size_t{56} * 56 * 64, [&] { fn(&out.view, &in.view); });
}
void BM_width_u8_to_u16(benchmark::State& state) {
  Croutons in(1, 56, 56, 64), out(2, 56, 56, 64);
  const auto fn = state.range(0) == 0 ? kdu::width::plain::same_quant_u8_to_u16 : convert_same_quant_crouton_u8_to_u16;
  run(state, size_t{56} * 56 * 64, [&] { fn(&out.view, &in.view); });
}
BENCHMARK(BM_width_u16_to_u8)->Arg(0)->Arg(1);
BENCHMARK(BM_width_u8_to_u16)->Arg(0)->Arg(1);

// im2col of a 224 x 224 x 3 8-bit image, 3 x 3 patches at stride 2, into a
// 112 x 112 crouton: output bytes (32 per pixel) per second. range(0): 0 the
// plain form, 1 the exported kernel.
void BM_im2col_b(benchmark::State& state) {
  Croutons out(1, 112, 112, 32);
  Aligned in(size_t{224} * 224 * 3);
  const bool plain = state.range(0) == 0;
  // A 3 x 3 patch of 3 channels is 27 bytes, which fits the 32 channels of one output pixel. The
  // two forms take different arguments, hence a branch here instead of a shared function pointer.
  run(state, size_t{112} * 112 * 32, [&] {
    if (plain) {
      kdu::short_depth::plain::im2col_b(&out.view, in.ptr, 224, 224, 3, 3, 3, 2, 2);
    } else {
      inconv_im2col_general_b(&out.view, 8, in.ptr, 224, 224, 3, 3, 3, 2, 2);
    }
  });
}
BENCHMARK(BM_im2col_b)->Arg(0)->Arg(1);

void BM_memcpy(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  Aligned a(n), b(n);
  run(state, n, [&] { std::memcpy(a.ptr, b.ptr, n); });
}

// Mixes shapes that fill their blocks exactly (56 x 56 x 32 and x 64) with ones that leave padding
// in depth, in height and width, or in all three.
#define CROUTON_SHAPES                                                                                         \
  Args({480, 640, 3})->Args({112, 112, 16})->Args({56, 56, 32})->Args({56, 56, 64})->Args({28, 28, 130})->Args( \
      {14, 14, 256})->Args({1, 1, 1000})

BENCHMARK(BM_to_crouton_b)->CROUTON_SHAPES;
BENCHMARK(BM_from_crouton_b)->CROUTON_SHAPES;
BENCHMARK(BM_to_crouton_h)->Args({240, 320, 3})->Args({56, 56, 32})->Args({28, 28, 96});
BENCHMARK(BM_from_crouton_h)->Args({240, 320, 3})->Args({56, 56, 32})->Args({28, 28, 96});
BENCHMARK(BM_realign_b)->Args({56, 56, 64, 0})->Args({56, 56, 64, 9})->Args({28, 28, 128, 63});
// Sizes match flat shapes above: 921600 is 480*640*3, 200704 is 56*56*64 or 112*112*16, 100352 is
// 56*56*32 and 50176 is 14*14*256.
BENCHMARK(BM_memcpy)->Arg(921600)->Arg(200704)->Arg(100352)->Arg(50176);

// One 640-pixel row and one 640 x 480 frame (bytes: RGB output).
void BM_colour_row(benchmark::State& state) {
  const bool avx2 = state.range(0) != 0;
  // Must come before the AVX2 row function is run, as its instructions would fault on a CPU
  // lacking them.
  if (avx2 && !kdu::colour::cpu_has_avx2()) {
    state.SkipWithError("no AVX2");
    return;
  }
  std::vector<uint8_t> y(640, 90), c(640, 100), out(1920);
  auto row = avx2 ? kdu::colour::avx2::row_cbcr : kdu::colour::plain::row_cbcr;
  run(state, 1920, [&] { row(y.data(), c.data(), out.data(), 640); });
}
BENCHMARK(BM_colour_row)->Arg(0)->Arg(1);

void BM_colour_frame(benchmark::State& state) {
  Aligned luma(640 * 480 * 3 / 2), dst(640 * 480 * 3);
  run(state, 640 * 480 * 3, [&] {
    // The chroma plane follows the 640*480 luma bytes in the same buffer and takes half as many,
    // hence the 3 / 2 in its size. The output stride of 1920 is 640 pixels of 3 bytes.
    convert_ycbcr420_rgb888(640, 480, 640, 640, luma.ptr, luma.ptr + 640 * 480, dst.ptr, 1920);
  });
}
BENCHMARK(BM_colour_frame);

}  // namespace
