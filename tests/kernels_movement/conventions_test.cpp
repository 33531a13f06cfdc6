// Kernel conventions: quantisation words, the requantisation steps, start
// codes and element addressing through a crouton view.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kernels/kernel_conventions.h"

namespace {

using namespace kdu::kernels;

TEST(RequantWord, FieldsFromTheScaleRatio) {
  struct Case {
    float ratio;
    int32_t m;
    uint32_t s, k;
  };
  const Case cases[] = {
      {1.0f, 16384, 0, 1},         // equal scales
      {0.5f, 16384, 0, 0},         // exponent 126
      {1.0f / 256.0f, 16384, 7, 0},  // the smallest ratio in use
      {0.75f, 0x6000, 0, 0},       // 0.75 = 0.5 * 1.5
      {3.0f, 0x6000, 0, 2},        // E = 128
      {48.0f, 0x6000, 0, 6},       // E = 132, the largest pre-shift
      {0.3f, 0x4CCD, 7, 6},        // E = 125: k = 6, s = k + 126 - E; mantissa rounded to 14 bits
      {0.01f, 0x51EC, 7, 1},       // E = 120
  };
  for (const auto& c : cases) {
    const uint32_t w = make_requant_word(c.ratio);
    EXPECT_EQ(requant_word_m(w), c.m) << c.ratio;
    EXPECT_EQ(requant_word_s(w), c.s) << c.ratio;
    EXPECT_EQ(requant_word_k(w), c.k) << c.ratio;
    EXPECT_EQ(w & 0x8000u, 0u);
    EXPECT_NE(w & 0x4000u, 0u);
  }
  // Rounding the mantissa up to the next power of two moves the exponent.
  const uint32_t up = make_requant_word(std::bit_cast<float>(0x3FFFFFFFu));  // just below 2.0
  EXPECT_EQ(requant_word_m(up), 16384);
  EXPECT_EQ(requant_word_k(up), 2u);
  EXPECT_EQ(make_requant_word_from_scales(0.25f, 0.25f), make_requant_word(1.0f));
}

TEST(RequantWord, ZeroWordPacksBothZeroPoints) {
  EXPECT_EQ(make_zero_word(128, 3), 0x00030080u);
  EXPECT_EQ(make_zero_word(-1, 65535), 0xFFFFFFFFu);
  EXPECT_EQ(zero_word_zin(make_zero_word(0x1234, 0xAB)), 0x1234u);
  EXPECT_EQ(zero_word_zout(make_zero_word(0x1234, 0xAB)), 0xABu);
}

TEST(Requantize, UnitRatioWithEqualZeroPointsIsTheIdentity) {
  const uint32_t rw = make_requant_word(1.0f);
  for (uint32_t z : {0u, 77u, 255u}) {
    const uint32_t zw = make_zero_word(static_cast<int32_t>(z), z);
    for (int32_t v = 0; v < 256; ++v) ASSERT_EQ(requantize_value(v, 1, zw, rw, false), static_cast<uint32_t>(v));
    for (int32_t v : {0, 1, 300, 32767, 40000, 65535})
      ASSERT_EQ(requantize_value(v, 1, make_zero_word(static_cast<int32_t>(z), z), rw, true),
                static_cast<uint32_t>(v));
  }
}

TEST(Requantize, HalfRatioRoundsHalfUp) {
  const uint32_t rw = make_requant_word(0.5f);
  for (int32_t v = 0; v < 256; ++v) ASSERT_EQ(requantize_value(v, 1, 0, rw, false), static_cast<uint32_t>((v + 1) >> 1));
  EXPECT_EQ(requantize_value(255, 1, 0, rw, false), 128u);
}

TEST(Requantize, ShiftedRatiosZeroPointsAndSaturation) {
  // 1/256 (s = 7): the output zero point is added before the final shift.
  const uint32_t small = make_requant_word(1.0f / 256.0f);
  // The Q15 multiply by one half rounds first, so 127 / 256 already rounds up.
  EXPECT_EQ(requantize_value(255, 1, make_zero_word(0, 10), small, false), 11u);
  EXPECT_EQ(requantize_value(126, 1, make_zero_word(0, 10), small, false), 10u);
  EXPECT_EQ(requantize_value(127, 1, make_zero_word(0, 10), small, false), 11u);
  // Ratio 2: values past 127 above the zero point saturate at 255; below 0 at 0.
  const uint32_t twice = make_requant_word(2.0f);
  EXPECT_EQ(requantize_value(100, 1, make_zero_word(50, 50), twice, false), 150u);
  EXPECT_EQ(requantize_value(250, 1, make_zero_word(50, 50), twice, false), 255u);
  EXPECT_EQ(requantize_value(10, 1, make_zero_word(50, 50), twice, false), 0u);
  // A window sum of four elements with 1/4 folded into the ratio.
  const uint32_t quarter = make_requant_word(0.25f);
  EXPECT_EQ(requantize_value(4 * 100, 4, make_zero_word(100, 100), quarter, false), 100u);
  EXPECT_EQ(requantize_value(4 * 100 + 6, 4, make_zero_word(100, 0), quarter, false), 2u);  // 1.5 rounds up
  // 8-bit readers take the input zero point as a byte.
  EXPECT_EQ(requantize_value(10, 1, 0x0000FF0Au, make_requant_word(1.0f), false), 0u);
  EXPECT_EQ(requantize_value(10, 1, 0x0000FF0Au, make_requant_word(1.0f), false),
            requantize_value(10, 1, 0x0000000Au, make_requant_word(1.0f), false));
  // Truncating readers drop the rounding of the last step.
  EXPECT_EQ(requantize_value(200, 1, make_zero_word(0, 10), small, false), 11u);
  EXPECT_EQ(requantize_value(200, 1, make_zero_word(0, 10), small, false, true), 10u);
}

TEST(StartCodes, WindowSuffixesAndPads) {
  EXPECT_EQ(window_start_code_b(0, 0), 0u);
  EXPECT_EQ(window_start_code_b(0, 1), 7u);
  EXPECT_EQ(window_start_code_b(1, 1), 63u);
  EXPECT_EQ(window_start_code_b(2, 2), 54u);
  EXPECT_EQ(window_start_code_h(1, 1), 31u);
  EXPECT_EQ(window_start_code_h(0, 1), 3u);
  EXPECT_EQ(start_code_from_pads_b(13, 4), (5u << 3) | 4u);
  EXPECT_EQ(start_code_from_pads_h(13, 6), (5u << 2) | 2u);
}

TEST(CroutonViewAddressing, StartCode63ReadsTheLastCornerFirst) {
  // A 16 x 16 x 64 8-bit tensor: 2 x 2 block positions, 2 slices each.
  constexpr uint32_t kBlocks = 2 * 2 * 2;
  std::vector<uint8_t> storage(kBlocks * kCroutonBlockBytes);
  std::vector<uint8_t*> table(kBlocks);
  for (uint32_t i = 0; i < kBlocks; ++i) table[i] = storage.data() + i * kCroutonBlockBytes;
  const CroutonView v{view_word(table.data()), view_stride_w(64), view_stride_h_b(16, 64), 9, 9, 64};
  EXPECT_EQ(v.stride_w, 2u);
  EXPECT_EQ(v.stride_h, 4u);
  // First element: row 7, column 7 of the first block.
  EXPECT_EQ(crouton_element_b(v, 63, 0, 0, 0), table[0] + 7 * 256 + 7 * 32);
  // Next row from the block stride_h entries on, next column from stride_w on.
  EXPECT_EQ(crouton_element_b(v, 63, 1, 0, 0), table[4] + 0 * 256 + 7 * 32);
  EXPECT_EQ(crouton_element_b(v, 63, 0, 1, 0), table[2] + 7 * 256 + 0 * 32);
  // Channel 33 is in the next slice, one entry on.
  EXPECT_EQ(crouton_element_b(v, 63, 1, 1, 33), table[4 + 2 + 1] + 1);
  EXPECT_EQ(crouton_element_b(v, 0, 3, 5, 7), table[0] + 3 * 256 + 5 * 32 + 7);
}

TEST(CroutonViewAddressing, SixteenBitBlocksInterleaveColumnPairs) {
  constexpr uint32_t kBlocks = 2 * 2;  // 16 rows x 8 columns x 32 channels, 16-bit
  std::vector<uint8_t> storage(kBlocks * kCroutonBlockBytes);
  std::vector<uint8_t*> table(kBlocks);
  for (uint32_t i = 0; i < kBlocks; ++i) table[i] = storage.data() + i * kCroutonBlockBytes;
  const CroutonView v{view_word(table.data()), view_stride_w(32), view_stride_h_h(8, 32), 8, 16, 32};
  auto hw = [&](uint32_t block, uint32_t index) { return reinterpret_cast<uint16_t*>(table[block]) + index; };
  EXPECT_EQ(crouton_element_h(v, 0, 0, 0, 5), hw(0, 10));
  EXPECT_EQ(crouton_element_h(v, 0, 0, 1, 5), hw(0, 11));
  EXPECT_EQ(crouton_element_h(v, 0, 0, 2, 5), hw(0, 64 + 10));
  EXPECT_EQ(crouton_element_h(v, 0, 2, 3, 0), hw(0, 2 * 128 + 64 + 1));
  // Start code 31: row 7, column 3; the next column is column 0 of the block to the right.
  EXPECT_EQ(crouton_element_h(v, 31, 0, 0, 0), hw(0, 7 * 128 + 64 + 1));
  EXPECT_EQ(crouton_element_h(v, 31, 0, 1, 0), hw(1, 7 * 128));
  EXPECT_EQ(crouton_element_h(v, 31, 1, 0, 0), hw(2, 64 + 1));
}

}  // namespace
