// The 16-bit word form's weight pairs: the byte parts of 16-bit weights at
// their ends and at the parts' ties worked by hand, each weight's place in
// the pairs, and the AVX2 form against the plain one.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "ztu_conv_fast.h"
#include "ztu_conv_weight_parts.h"

namespace {

using namespace kdu_mu;

struct Parts {
  int32_t w, hi, lo;
};
// w = 256 hi + lo, lo within [-128, 127].
constexpr Parts kParts[] = {{32767, 128, -1}, {-32768, -128, 0}, {-32767, -128, 1}, {127, 0, 127},
                            {128, 1, -128},   {-128, 0, -128},   {-129, -1, 127},   {0, 0, 0},
                            {255, 1, -1},     {256, 1, 0},       {-256, -1, 0},     {32640, 128, -128}};

TEST(WeightParts, BytePartsAndPlacesOfSixteenBitWeights) {
  if (!cpu_has_avx2_form()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(41);
  std::vector<int32_t> rows(32 * 32);
  for (auto& v : rows) v = int32_t(rng() % 65536) - 32768;
  // The hand-worked weights on channels of both parities and on the first
  // and last outputs of the octet.
  const uint32_t places[][2] = {{0, 0}, {1, 7}, {30, 3}, {31, 7}, {2, 1}, {17, 0},
                                {16, 5}, {5, 6}, {9, 2}, {22, 4}, {27, 1}, {12, 7}};
  for (uint32_t i = 0; i < std::size(kParts); ++i) rows[32 * places[i][0] + places[i][1]] = kParts[i].w;
  // Columns past the octet's eight outputs are never read into the pairs.
  for (uint32_t c = 0; c < 32; ++c) rows[32 * c + 8] = 99999;
  std::vector<int16_t> hi(256, 7), lo(256, 7), hi_v(256, 9), lo_v(256, 9);
  split_weight_pairs(hi.data(), lo.data(), rows.data());
  split_weight_pairs_avx2(hi_v.data(), lo_v.data(), rows.data());
  EXPECT_EQ(hi_v, hi);
  EXPECT_EQ(lo_v, lo);
  for (uint32_t i = 0; i < std::size(kParts); ++i) {
    const uint32_t c = places[i][0], k = places[i][1], at = (c / 2) * 16 + 2 * k + c % 2;
    EXPECT_EQ(hi[at], kParts[i].hi) << kParts[i].w;
    EXPECT_EQ(lo[at], kParts[i].lo) << kParts[i].w;
  }
  for (uint32_t c = 0; c < 32; ++c)
    for (uint32_t k = 0; k < 8; ++k) {
      const uint32_t at = (c / 2) * 16 + 2 * k + c % 2;
      EXPECT_EQ(256 * hi[at] + lo[at], rows[32 * c + k]);
    }
}

TEST(WeightParts, EightBitWeightsKeptAsTheyAre) {
  if (!cpu_has_avx2_form()) GTEST_SKIP() << "no AVX2";
  std::vector<int32_t> rows(32 * 32);
  for (uint32_t i = 0; i < rows.size(); ++i) rows[i] = int32_t(i * 37 % 256) - 128;
  rows[0] = -128;
  rows[32 * 31 + 7] = 127;
  std::vector<int16_t> plain(256, 7), avx2(256, 9);
  split_weight_pairs(plain.data(), nullptr, rows.data());
  split_weight_pairs_avx2(avx2.data(), nullptr, rows.data());
  EXPECT_EQ(avx2, plain);
  EXPECT_EQ(plain[0], -128);
  EXPECT_EQ(plain[15 * 16 + 2 * 7 + 1], 127);
  for (uint32_t c = 0; c < 32; ++c)
    for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(plain[(c / 2) * 16 + 2 * k + c % 2], rows[32 * c + k]);
}

}  // namespace
