// The depthwise-convolution kernels against a depthwise convolution written
// out here (bias, taps, left shift, Q15 multiplier, rounding final shift,
// saturation), at the start codes that select their forms.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "intrinsic/pooling_kernels_internal.h"
#include "kernels/pooling_kernels.h"
#include "pool_models.h"

namespace {

using namespace ptest;
using namespace Tdefs;

struct Dw {
  uint32_t k;
  std::array<unsigned, 4> pads;
  uint32_t final_shift;
};

template <typename T>
void run_dw(Dw const& c, void (*kernel)(const CroutonView*, const CroutonView*, const int8_t*, const void*, uint32_t,
                                        uint32_t),
            void (*kernel5)(const CroutonView*, const CroutonView*, const int8_t*, const void*, uint32_t)) {
  SCOPED_TRACE(::testing::Message() << c.k << "x" << c.k << " pads " << c.pads[1] << "," << c.pads[2]);
  using E = typename CT<T>::element_type;
  constexpr bool wide = sizeof(E) == 2;
  const uint32_t H = 13, W = 11, D = 40, OH = (H - c.k) / 2 + 1, OW = (W - c.k) / 2 + 1;
  OneOp t;
  auto* in = t.crouton<T>({1, H, W, D}, c.pads);
  auto* out = t.crouton<T>({1, OH, OW, D});
  fill(in, 17);
  const uint32_t groups = (D + 31) / 32;
  std::vector<int8_t> wts(groups * (c.k == 3 ? 384 : 1280));
  for (size_t i = 0; i < wts.size(); ++i) wts[i] = int8_t(int((i * 97 + 13) % 255) - 127);
  std::vector<uint32_t> bias(groups * 64);
  for (uint32_t g = 0; g < groups; ++g)
    for (uint32_t ch = 0; ch < 32; ++ch) {
      const uint32_t shift = (ch * 3) % 5;
      const int32_t mult = wide ? 9000 + int32_t(ch) * 300 : 20000 - int32_t(ch) * 900;
      bias[64 * g + ch] = (uint32_t(uint16_t(int16_t(mult))) << 16) | shift;
      bias[64 * g + 32 + ch] = uint32_t(int32_t(ch * 1000) - 12000 + int32_t(g) * 77);
    }
  const CroutonView ov = view_at_first(out, OW, OH, D);
  const CroutonView iv = view_at_first(in, W, H, D);
  const uint32_t code = (c.pads[1] % 8) * 8 + (c.pads[2] % 8);
  const uint32_t code16 = (c.pads[1] % 8) * 4 + (c.pads[2] % 4);
  if (kernel5 != nullptr) {
    kernel5(&ov, &iv, wts.data(), bias.data(), c.final_shift);
  } else {
    kernel(&ov, &iv, wts.data(), bias.data(), c.final_shift, wide ? code16 : code);
  }
  int bad = 0;
  for (long y = 0; y < long(OH); ++y)
    for (long x = 0; x < long(OW); ++x)
      for (long d = 0; d < long(D); ++d) {
        const uint32_t g = uint32_t(d) / 32, ch = uint32_t(d) % 32;
        int64_t acc = int32_t(bias[64 * g + 32 + ch]);
        for (uint32_t i = 0; i < c.k; ++i)
          for (uint32_t j = 0; j < c.k; ++j) {
            int8_t w;
            if (c.k == 3) {
              w = wts[384 * g + 128 * i + 4 * ch + j];
            } else {
              w = j < 4 ? wts[1280 * g + 256 * i + 4 * ch + j] : wts[1280 * g + 256 * i + 128 + 4 * ch];
            }
            acc += int64_t(at(in, 0, 2 * y + i, 2 * x + j, d)) * w;
          }
        acc = int32_t(uint32_t(acc));
        const uint32_t shift = bias[64 * g + ch] & 0xFFFF;
        const int64_t mult = int16_t(uint16_t(bias[64 * g + ch] >> 16));
        acc = clampi(acc * (int64_t(1) << shift), INT32_MIN, INT32_MAX);
        acc = clampi((acc * mult + 16384) >> 15, INT32_MIN, INT32_MAX);
        const int64_t r = (acc + (c.final_shift ? (int64_t(1) << (c.final_shift - 1)) : 0)) >> c.final_shift;
        const int64_t want = wide ? clampi(r, 0, 65535) : clampi(clampi(r, -32768, 32767), 0, 255);
        if (at(out, 0, y, x, d) != want && ++bad < 5)
          ADD_FAILURE() << y << "," << x << "," << d << ": " << int(at(out, 0, y, x, d)) << " want " << want;
      }
  EXPECT_EQ(bad, 0);
}

TEST(DepthwiseKernels, EightBitThreeByThreeAtEachStartCode) {
  run_dw<QUint8Crouton>({3, {0, 0, 0, 0}, 4}, dwconvbbb3x3t_stride2, nullptr);
  run_dw<QUint8Crouton>({3, {0, 7, 7, 0}, 3}, dwconvbbb3x3t_stride2, nullptr);  // "_11"
  run_dw<QUint8Crouton>({3, {0, 0, 7, 0}, 5}, dwconvbbb3x3t_stride2, nullptr);  // "_01"
  run_dw<QUint8Crouton>({3, {0, 7, 7, 0}, 2}, nullptr, dwconvbbb3x3t_stride2_11);
  run_dw<QUint8Crouton>({3, {0, 0, 7, 0}, 0}, nullptr, dwconvbbb3x3t_stride2_01);
}

TEST(DepthwiseKernels, EightBitFiveByFiveAndSixteenBit) {
  run_dw<QUint8Crouton>({5, {0, 0, 0, 0}, 6}, nullptr, dwconvbbb5x5t_stride2_00);
  run_dw<QUint16Crouton>({3, {0, 0, 0, 0}, 1}, dwconvhbh3x3t_stride2, nullptr);
  run_dw<QUint16Crouton>({3, {0, 7, 3, 0}, 0}, dwconvhbh3x3t_stride2, nullptr);  // continues in the compiled form
}

// Two runs of 2x2 stride-2 max pooling over one H x W x D input: equal
// output blocks, every byte (the output starts marked).
using PoolRun = std::function<void(CroutonView const*, CroutonView const*)>;
void expect_equal_2x2_runs(uint32_t H, uint32_t W, uint32_t D, uint32_t seed, PoolRun const& fast,
                           PoolRun const& plain) {
  OneOp t;
  auto* in = t.crouton<QUint8Crouton>({1, H, W, D});
  auto* a = t.crouton<QUint8Crouton>({1, H / 2, W / 2, D});
  auto* b = t.crouton<QUint8Crouton>({1, H / 2, W / 2, D});
  fill(in, seed);
  mark(a, 0x11);
  mark(b, 0x11);
  const CroutonView iv = view_at_first(in, W, H, D);
  const CroutonView av = view_at_first(a, W / 2, H / 2, D);
  const CroutonView bv = view_at_first(b, W / 2, H / 2, D);
  fast(&av, &iv);
  plain(&bv, &iv);
  for (unsigned k = 0; k < a->blocktab_len(); ++k)
    ASSERT_EQ(std::memcmp(a->blocktab_ptr()[k], b->blocktab_ptr()[k], 2048), 0) << "block " << k;
}

// The vector forms of the 2x2 stride-2 max pooling slice kernel against
// the plain form, on odd and even output widths: pre-shifts 0 to 14 (from 8
// on the shifted maximum saturates), final shifts 0 to 7, and output zero
// points whose shifted sum with a result leaves the halfword.
using SliceKernel = void (*)(const CroutonView*, const CroutonView*, uint32_t, uint32_t);
void compare_with_plain(SliceKernel fast) {
  for (uint32_t rw : {0x01004000u, 0x0000599au, 0x07024123u, 0x06037fffu, 0x00054321u, 0x08004000u, 0x0e074abcu})
    for (uint32_t zw : {kdu::kernels::make_zero_word(17, 9), kdu::kernels::make_zero_word(250, 0x7FF0),
                        kdu::kernels::make_zero_word(0, 0x3FFF)}) {
      SCOPED_TRACE(::testing::Message() << std::hex << zw << " " << rw);
      expect_equal_2x2_runs(
          30, 26, 32, rw & 0xFF, [&](CroutonView const* o, CroutonView const* i) { fast(o, i, zw, rw); },
          [&](CroutonView const* o, CroutonView const* i) { kdu::kernels::maxpoolb2x2_slice_plain(o, i, zw, rw); });
    }
}

// Depth 33 takes only channel 0 of the last block; depth 64 every lane.
TEST(MaxPoolKernels, ChannelWiseMasksLanesPastTheDepth) {
  alignas(128) static uint8_t blocks[3][2048];
  for (int b = 0; b < 3; ++b)
    for (int i = 0; i < 2048; ++i) blocks[b][i] = uint8_t((i * 7 + b * 29) % 200);
  blocks[1][128 * 5 + 32 * 2 + 1] = 250;  // pixel 2 of vector 5, channel 33
  blocks[1][128 * 5 + 32 * 3 + 0] = 251;  // pixel 3 of vector 5, channel 32
  void* in[2] = {blocks[0], blocks[1]};
  void* out[1] = {blocks[2]};
  for (uint32_t depth : {33u, 64u}) {
    maxpoolb_channelwise(out, in, depth, 5);
    for (int p = 0; p < 4; ++p) {
      int m = 0;
      for (uint32_t d = 0; d < depth; ++d) m = std::max<int>(m, blocks[d / 32][128 * 5 + 32 * p + d % 32]);
      for (int c = 0; c < 32; ++c) ASSERT_EQ(blocks[2][128 * 5 + 32 * p + c], m) << depth << " " << p;
    }
  }
  EXPECT_EQ(blocks[2][128 * 5 + 32 * 2], 250);  // depth 64
}

TEST(MaxPoolKernels, VectorTwoByTwoFormsMatchThePlainForm) {
  compare_with_plain(maxpoolb2x2t_slice_stride2x2_00);
  if (kdu::poolk::pooling_avx2_available()) compare_with_plain(kdu::poolk::maxpoolb2x2_slice_avx2);
  if (kdu::poolk::pooling_avx512_available()) compare_with_plain(kdu::poolk::maxpoolb2x2_slice_avx512);
}

// The dispatcher walks every slice of a block position in turn: two whole
// slices and 8 channels of a third, against the plain forms, over a last
// block row and column of 1 and 3 output pixels.
TEST(MaxPoolKernels, VectorTwoByTwoDispatchMatchesThePlainFormOnEverySlice) {
  const uint32_t zw = kdu::kernels::make_zero_word(40, 7);
  for (uint32_t rw : {0x0000599au, 0x07024123u, 0x0e074abcu}) {
    SCOPED_TRACE(::testing::Message() << std::hex << rw);
    auto dispatch = [&](bool plain) {
      return [=](CroutonView const* o, CroutonView const* i) {
        kdu::poolk::use_plain_pooling_kernels(plain);
        maxpoolb_slice_dispatch(o, i, 2, 2, zw, rw, 0);
        kdu::poolk::use_plain_pooling_kernels(false);
      };
    };
    expect_equal_2x2_runs(18, 22, 72, rw & 0xFF, dispatch(false), dispatch(true));
  }
}

}  // namespace
