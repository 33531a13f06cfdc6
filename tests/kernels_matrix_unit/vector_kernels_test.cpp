// The vector-unit depthwise convolutions of 16-bit activations against a
// depthwise convolution written out here (bias, taps, left shift, Q15
// multiplier, rounding final shift, saturation), the selector, and the
// diagonal expansion.
#include <gtest/gtest.h>

#include <vector>

#include "kernels/depthwise_vec_kernels.h"
#include "mu_fixture.h"

namespace {

using namespace mutest;
using DwFn = void (*)(const CroutonView*, const CroutonView*, const int8_t*, const void*, uint32_t, uint32_t);

int64_t clampi(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// One kernel run: a k x k window walked with the given stride from input row r0 and column c0,
// with out8 choosing 8-bit codes over 16-bit ones.
struct Dw {
  const char* name;
  DwFn fn;
  uint32_t k, stride;
  bool out8;
  uint32_t r0, c0, final_shift;
  uint32_t code = ~0u;  // the start code passed (default: the one of r0, c0)
};

// Runs one kernel on synthetic data and checks the whole padded output, recomputing each live
// element from the same weight and bias blocks.
void run_dw(Dw const& c) {
  SCOPED_TRACE(c.name);
  const uint32_t OH = 5, OW = 6, D = 40;
  // The smallest input that holds the last window: with r0 5, stride 2 and k 3, H is 5 + 4 * 2 + 3
  // = 16 rows.
  const uint32_t H = c.r0 + (OH - 1) * c.stride + c.k, W = c.c0 + (OW - 1) * c.stride + c.k;
  Crouton in(2, round_up(H, 8), round_up(W, 4), 64);
  Crouton out(c.out8 ? 1 : 2, 8, 8, 64);
  for (uint32_t y = 0; y < in.ph; ++y)
    for (uint32_t x = 0; x < in.pw; ++x)
      for (uint32_t d = 0; d < in.pd; ++d) in.set(y, x, d, (y * 7919u + x * 104729u + d * 31u) % 65536u);
  // Filling the padding too shows up writes outside the 5 x 6 x 40 live part; depth 40 leaves the
  // second group of 32 channels only partly live.
  for (uint32_t y = 0; y < out.ph; ++y)
    for (uint32_t x = 0; x < out.pw; ++x)
      for (uint32_t d = 0; d < out.pd; ++d) out.set(y, x, d, 0x5A);
  const uint32_t groups = 2;
  std::vector<int8_t> wts(groups * (c.k == 3 ? 384 : 1280));
  for (size_t i = 0; i < wts.size(); ++i) wts[i] = int8_t(int((i * 97 + 13) % 255) - 127);
  std::vector<uint32_t> bias(groups * 64);
  for (uint32_t g = 0; g < groups; ++g)
    for (uint32_t ch = 0; ch < 32; ++ch) {
      const int32_t mult = c.out8 ? 300 + int32_t(ch) * 20 : 9000 + int32_t(ch) * 300;
      // The high half is a signed multiplier, negative on every third channel, and the low half a
      // left shift of 0 to 4; channel 1 of a 16-bit case gets 9300 and 3.
      bias[64 * g + ch] = (uint32_t(uint16_t(int16_t(ch % 3 ? mult : -mult))) << 16) | ((ch * 3) % 5);
      bias[64 * g + 32 + ch] = uint32_t(int32_t(ch * 1000) - 12000 + int32_t(g) * 77);
    }
  const CroutonView ov = out.view(OW, OH, D), iv = in.view(W, H, 64);
  // Start row and column packed into one code: 6 and 2 give 26, 7 and 3 give 31, the two codes the
  // selector cases rely on.
  const uint32_t code = c.code != ~0u ? c.code : (c.r0 << 2) | c.c0;
  c.fn(&ov, &iv, wts.data(), bias.data(), c.final_shift, code);
  int bad = 0, distinct = 0, last = -1;
  for (uint32_t y = 0; y < out.ph; ++y)
    for (uint32_t x = 0; x < out.pw; ++x)
      for (uint32_t d = 0; d < out.pd; ++d) {
        int64_t want = 0x5A;
        if (y < OH && x < OW && d < D) {
          const uint32_t g = d / 32, ch = d % 32;
          int64_t acc = int32_t(bias[64 * g + 32 + ch]);
          for (uint32_t i = 0; i < c.k; ++i)
            for (uint32_t j = 0; j < c.k; ++j) {
              // A 3x3 row takes 128 bytes, four per channel with the fourth unused. A 5x5 row
              // takes 256: taps 0 to 3 in the first half, tap 4 in the first byte of the channel's
              // four in the second.
              const int8_t w = c.k == 3 ? wts[384 * g + 128 * i + 4 * ch + j]
                                        : (j < 4 ? wts[1280 * g + 256 * i + 4 * ch + j]
                                                 : wts[1280 * g + 256 * i + 128 + 4 * ch]);
              acc += int64_t(in.get(c.r0 + c.stride * y + i, c.c0 + c.stride * x + j, d)) * w;
            }
          acc = int32_t(uint32_t(acc));
          const uint32_t shift = bias[64 * g + ch] & 0xFFFF;
          const int64_t mult = int16_t(uint16_t(bias[64 * g + ch] >> 16));
          // Saturation comes before the multiplier, since a left shift of 4 can take a large sum
          // past 32 bits.
          acc = clampi(acc * (int64_t(1) << shift), INT32_MIN, INT32_MAX);
          acc = clampi((acc * mult + 16384) >> 15, INT32_MIN, INT32_MAX);
          // Halves round up: with a final shift of 3, 20 becomes (20 + 4) >> 3 = 3. Shift 0 needs
          // its own case because 1 << -1 is undefined.
          const int64_t r = (acc + (c.final_shift ? (int64_t(1) << (c.final_shift - 1)) : 0)) >> c.final_shift;
          want = c.out8 ? clampi(clampi(r, -32768, 32767), 0, 255) : clampi(r, 0, 65535);
          // Counts changes between successive expected values, so that a run saturated to one
          // constant can't pass.
          if (want != last) ++distinct, last = int(want);
        }
        // Only the first four mismatches are printed, but all are counted.
        if (int64_t(out.get(y, x, d)) != want && ++bad < 5)
          ADD_FAILURE() << y << "," << x << "," << d << ": " << out.get(y, x, d) << " want " << want;
      }
  EXPECT_EQ(bad, 0);
  EXPECT_GT(distinct, 20);
}

TEST(DepthwiseVectorKernels, EachWalkEqualsTheDepthwiseConvolution) {
  const Dw cases[] = {
      {"3x3 s2 any start", dwconvhbh3x3_stride2_vec, 3, 2, false, 5, 2, 3},
      {"vec_a centred 3x3", dwconvhbh_vec_a, 3, 2, false, 7, 3, 2},
      {"vec_b centred 5x5", dwconvhbh_vec_b, 5, 2, false, 6, 2, 4},
      {"vec_d 3x3 s1", dwconvhbh_vec_d, 3, 1, false, 1, 1, 0},
      {"vec_c 8-bit out", dwconvhbb_vec_c, 3, 2, true, 0, 0, 6},
      {"select 26", dwconv_vec_select, 5, 2, false, 6, 2, 5},
      {"select 31", dwconv_vec_select, 3, 2, false, 7, 3, 1},
  };
  for (auto const& c : cases) run_dw(c);
}

TEST(DepthwiseVectorKernels, SelectorDoesNothingForOtherCodes) {
  Crouton in(2, 16, 16, 32), out(2, 8, 8, 32);
  for (uint32_t d = 0; d < 32; ++d) out.set(0, 0, d, 0x1234);
  // With zero input, these blocks would give (65536 + 16384) >> 15 = 2, so a kernel that ran would
  // overwrite the 0x1234 marker.
  std::vector<int8_t> w(1280, 1);
  std::vector<uint32_t> b(64, 1u << 16);
  const CroutonView ov = out.view(4, 4, 32), iv = in.view(16, 16, 32);
  for (uint32_t code : {0u, 25u, 27u, 30u}) dwconv_vec_select(&ov, &iv, w.data(), b.data(), 0, code);
  for (uint32_t d = 0; d < 32; ++d) EXPECT_EQ(out.get(0, 0, d), 0x1234u);
}

TEST(DepthwiseVectorKernels, DiagonalExpansion) {
  std::vector<uint16_t> v(64);
  for (uint32_t k = 0; k < 64; ++k) v[k] = uint16_t(1000 + k);
  std::vector<uint16_t> m(70 * 64, 0xFFFF);
  // 66 rows go past the 64 values, so the diagonal must wrap: row 65 holds v[1] in column 1.
  expand_diagonal_h(m.data(), v.data(), 66);
  for (uint32_t r = 0; r < 66; ++r)
    for (uint32_t k = 0; k < 64; ++k) ASSERT_EQ(m[r * 64 + k], k == r % 64 ? 1000 + k : 0u) << r << "," << k;
  EXPECT_EQ(m[66 * 64], 0xFFFF);  // nothing past the rows asked for
}

}  // namespace
