// Operand words of the builders and the tap maps.
#include <gtest/gtest.h>

#include "conv_prep.h"
#include "kernels/matrix_unit_conv.h"

namespace {

using namespace kdu_mu;

// Calls the operand-word builders with small filters and compares the words they write with values
// worked out by hand, then checks the maps from filter tap to weight slot. The builder tests start
// from fresh(), whose fill lets a word the builder skipped be told from one it set to zero. A
// second builder call in a test needs a new fresh(), or words left by the earlier call could pass
// as its own. The tap maps are compared with those of kdu_prep, since kernels and weight
// preparation must agree on the slot order.
ztu_conv_ctl fresh() {
  ztu_conv_ctl c;
  for (auto& w : c.w) w = 0xDEADBEEF;
  return c;
}
constexpr uint32_t kUntouched = 0xDEADBEEF;

TEST(OperandBuilders, Stride1AlignedLeavesAboveWordsUntouched) {
  auto c = fresh();
  ztu_conv_ctl_s1(&c, kModeU8, 3, 3, 64, 6, 0, 0);
  EXPECT_EQ(c.w[0], 6u * 32);
  EXPECT_EQ(c.w[1], 0x700u);
  EXPECT_EQ(c.w[2], ((2u * 8) + 2) * 32);  // off(2, 2)
  EXPECT_EQ(c.w[3], 0x71Fu);
  // At 64 channels a tap takes 1024 bytes per input block, and the word holds the size of nine
  // taps less one, 9215. With row argument 0 one part holds the whole filter, so the second part's
  // words keep their fill.
  EXPECT_EQ(c.w[6], 1024u * 9 - 1);
  EXPECT_EQ(c.w[4], kUntouched);
  EXPECT_EQ(c.w[5], kUntouched);
  EXPECT_EQ(c.w[7], kUntouched);
  EXPECT_EQ(c.w[8], kUntouched);
  EXPECT_EQ(c.w[12], 0u);
}

TEST(OperandBuilders, Stride1RowSplit) {
  auto c = fresh();
  ztu_conv_ctl_s1(&c, kModeU8, 3, 3, 16, 0, 2, 8);
  const uint32_t B = 512;
  EXPECT_EQ(c.w[3], 0x70Fu);
  // Row argument 2 splits the three filter rows: 3 - 2 = 1 row in the first part, 2 in the second,
  // at 512 bytes a tap for 16 channels. The first part's offset has row 3 - 1 - 2 = 0, the
  // second's 8 - 2 = 6.
  EXPECT_EQ(c.w[6], 3 * B - 1);
  EXPECT_EQ(c.w[7], 6 * B - 1);
  EXPECT_EQ(c.w[2], (0u * 8 + 2) * 32);  // off(0, 2)
  EXPECT_EQ(c.w[4], (6u * 8 + 2) * 32);  // off(6, 2)
  EXPECT_EQ(c.w[5], 0x70Fu);
  EXPECT_EQ(c.w[12], 8u);
}

TEST(OperandBuilders, ShortDepthFields) {
  auto c = fresh();
  // Bits 8-12 of 0x308 carry a channel count of 3. A tap then takes 32 * 3 = 96 bytes instead of a
  // whole 128-byte step, and the low five offset bits become 32 - 3 = 29.
  ztu_conv_ctl_s1(&c, kModeU8, 3, 3, 3, 0, 1, 0x308);
  EXPECT_EQ(c.w[3], 0x702u);
  EXPECT_EQ(c.w[5], 0x702u);
  EXPECT_EQ(c.w[2] & 31, 29u);
  EXPECT_EQ(c.w[4] & 31, 29u);
  EXPECT_EQ(c.w[6], 96u * 2 * 3 - 1);
  EXPECT_EQ(c.w[7], 96u * 1 * 3 - 1);
  EXPECT_EQ(c.w[12], 8u);  // bits 8-12 cleared
}

TEST(OperandBuilders, OneByOne) {
  auto c = fresh();
  ztu_conv_ctl_s1_1x1(&c, kModeU8, 64, 0, 0, 0x20);
  EXPECT_EQ(c.w[6], 2047u);
  EXPECT_EQ(c.w[3], 0x71Fu);
  c = fresh();
  ztu_conv_ctl_s1_1x1(&c, kModeU8, 40, 3, 5, 0);
  EXPECT_EQ(c.w[6], 2u * 128 - 1);  // the last block holds 8 channels
  EXPECT_EQ(c.w[3], 0x707u);
  EXPECT_EQ(c.w[2], (3u * 8) * 32);  // off(-5, 0): row 3
  EXPECT_EQ(c.w[0], 3u * 32);
  c = fresh();
  // The count 5 in the flags decides the sizes, not the 20 channels passed: 32 * 5 bytes, 0x700 +
  // 5 - 1, and 32 - 5 = 27 in the low offset bits.
  ztu_conv_ctl_s1_1x1(&c, kModeU8, 20, 0, 0, 0x500);
  EXPECT_EQ(c.w[6], 32u * 5 - 1);
  EXPECT_EQ(c.w[3], 0x704u);
  EXPECT_EQ(c.w[2] & 31, 27u);
  EXPECT_EQ(c.w[12], 0u);
}

TEST(OperandBuilders, SixteenBitReordering) {
  // For 16-bit elements bits 5-6 move to bits 0-1 and the low depth bits move up by two: 0x160
  // becomes 0x103, and the 0x0F in 0x70F becomes 0x3C.
  EXPECT_EQ(reorder16(0x160), 0x103u);
  EXPECT_EQ(reorder16(0x70F), 0x73Cu);
  for (uint32_t x = 0; x < 0x800; ++x) EXPECT_EQ(unorder16(reorder16(x)), x);
  auto c = fresh();
  ztu_conv_ctl_s1(&c, kModeU16, 2, 2, 16, 2, 0, 0);
  EXPECT_EQ(c.w[2], reorder16(operand_offset(1, 3)));
  EXPECT_EQ(c.w[2], 0x103u);
  EXPECT_EQ(c.w[3], 0x73Cu);
  EXPECT_EQ(c.w[0], reorder16(2 * 32));
}

TEST(OperandBuilders, SixteenBitWideFilterParts) {
  auto c = fresh();
  ztu_conv_ctl_s1(&c, kModeU16, 5, 7, 64, 0, 3, 8);
  const uint32_t B = 1024;
  // Rows split 2 + 3 and columns 4 + 3, so four parts hold 8 + 6 + 12 + 9 = 35 taps, the whole 5 x
  // 7 filter. Columns count in half elements: 2 * 4 - 1 = 7 and 2 * 7 - 1 = 13.
  EXPECT_EQ(c.w[6], B * 2 * 4 - 1);
  EXPECT_EQ(c.w[8], B * 2 * 3 - 1);
  EXPECT_EQ(c.w[7], B * 3 * 4 - 1);
  EXPECT_EQ(c.w[9], B * 3 * 3 - 1);
  EXPECT_EQ(c.w[2], reorder16(operand_offset(1, 7)));
  EXPECT_EQ(c.w[10], reorder16(operand_offset(1, 13)));
  EXPECT_EQ(c.w[4], reorder16(operand_offset(5, 7)));
  EXPECT_EQ(c.w[11], reorder16(operand_offset(5, 13)));
}

TEST(OperandBuilders, FourBitStride1) {
  auto c = fresh();
  ztu_conv_ctl_s1_bnb(&c, kModeU8, 3, 3, 64, 2, 0, 0);
  // Unlike in ztu_conv_ctl_s1, the column argument does not reach w[0]; it shows in the part
  // offsets.
  EXPECT_EQ(c.w[0], 0u);
  EXPECT_EQ(c.w[2], operand_offset(0, 2));
  EXPECT_EQ(c.w[4], operand_offset(2, 0));
  EXPECT_EQ(c.w[6], 1024u * 3 - 1);
  EXPECT_EQ(c.w[12], 0x40u);  // no second part
  c = fresh();
  ztu_conv_ctl_s1_bnb(&c, kModeU8, 3, 3, 64, 0, 1, 8);
  EXPECT_EQ(c.w[6], 1024u - 1);
  EXPECT_EQ(c.w[7], 2048u - 1);
  EXPECT_EQ(c.w[12], 8u);
  c = fresh();
  ztu_conv_ctl_s1_bnb(&c, kModeU16, 3, 3, 64, 0, 1, 8);
  EXPECT_EQ(c.w[2], kUntouched);
  EXPECT_EQ(c.w[1], 0x700u);
  c = fresh();
  ztu_conv_ctl_s1_1x1_bnb(&c, kModeU8, 64, 1, 0, 0x20);
  EXPECT_EQ(c.w[3], 0x71Fu);
  EXPECT_EQ(c.w[6], 2047u);
  EXPECT_EQ(c.w[2], operand_offset(0, 1));
}

TEST(OperandBuilders, Stride2Phases) {
  auto c = fresh();
  ztu_conv_ctl_s2(&c, kModeU8, 3, 3, 64, 7);
  const uint32_t B = 1024;
  EXPECT_EQ(c.w[2], operand_offset(1, 1));
  EXPECT_EQ(c.w[4], operand_offset(1, 0));
  EXPECT_EQ(c.w[10], operand_offset(0, 1));
  EXPECT_EQ(c.w[11], operand_offset(0, 0));
  // The parts are the even and odd filter rows and columns: 4 + 2 + 2 + 1 taps make up the nine.
  EXPECT_EQ(c.w[6], B * 2 * 2 - 1);
  EXPECT_EQ(c.w[7], B * 1 * 2 - 1);
  EXPECT_EQ(c.w[8], B * 2 * 1 - 1);
  EXPECT_EQ(c.w[9], B * 1 * 1 - 1);
  EXPECT_EQ(c.w[0], 7u * 32);
  EXPECT_EQ(c.w[12], 0u);
  c = fresh();
  ztu_conv_ctl_s2(&c, kModeU16, 3, 3, 64, 6);
  EXPECT_EQ(c.w[2], reorder16(operand_offset(1, 3)));
  EXPECT_EQ(c.w[4], reorder16(operand_offset(1, 1)));
  EXPECT_EQ(c.w[0], reorder16(6 * 32));
  c = fresh();
  ztu_conv_ctl_s2_bnb(&c, kModeU16, 3, 3, 64);
  // These offsets stay in plain order although the mode is kModeU16.
  EXPECT_EQ(c.w[2], operand_offset(1, -1));
  EXPECT_EQ(c.w[11], operand_offset(0, 1));
  EXPECT_EQ(c.w[6], B * 1 * 2 - 1);
  EXPECT_EQ(c.w[8], B * 2 - 1);
  EXPECT_EQ(c.w[9], B - 1);
}

TEST(OperandBuilders, Dilated) {
  auto c = fresh();
  ztu_conv_ctl_dilate(&c, kModeU8, 3, 3, 16, 3, 0x80000000u);
  EXPECT_EQ(c.w[0], 96u);
  // The start offset is zero because the tap table passed to the kernel supplies the positions.
  EXPECT_EQ(c.w[2], 0u);
  EXPECT_EQ(c.w[3], 0x70Fu);
  EXPECT_EQ(c.w[6], 512u * 9 - 1);
  EXPECT_EQ(c.w[7], 511u);
  EXPECT_EQ(c.w[12], 0x80000000u);
  EXPECT_EQ(c.w[4], kUntouched);
}

TEST(TapMaps, Stride2ThreeByThree) {
  // order[s] is the tap stored in slot s. The groups of 4, 2, 2 and 1 taps follow the even and odd
  // rows and columns, the same sizes as the parts in Stride2Phases.
  const uint32_t order[9][2] = {{0, 2}, {0, 0}, {2, 2}, {2, 0}, {0, 1}, {2, 1}, {1, 2}, {1, 0}, {1, 1}};
  for (uint32_t s = 0; s < 9; ++s) {
    uint32_t r, c;
    weights_tap_position_s2x2(&r, &c, order[s][0], order[s][1], 3, 3);
    EXPECT_EQ(r * 3 + c, s);
  }
}

TEST(TapMaps, BijectiveAndAgreeWithTheWeightPreparation) {
  for (uint32_t fh = 1; fh <= 7; ++fh)
    for (uint32_t fw = 1; fw <= 9; ++fw) {
      std::vector<int> seen(fh * fw, 0), seen2(fh * fw, 0);
      for (uint32_t i = 0; i < fh; ++i)
        for (uint32_t j = 0; j < fw; ++j) {
          uint32_t r, c, r2, c2;
          weights_tap_position(&r, &c, i, j, fh, fw);
          kdu_prep::weights_tap_position(&r2, &c2, i, j, fh, fw);
          EXPECT_EQ(r * fw + c, r2 * fw + c2);
          seen[r * fw + c]++;
          weights_tap_position_s2x2(&r, &c, i, j, fh, fw);
          kdu_prep::weights_tap_position_s2x2(&r2, &c2, i, j, fh, fw);
          EXPECT_EQ(r * fw + c, r2 * fw + c2) << fh << "x" << fw;
          seen2[r * fw + c]++;
        }
      // One hit per slot proves the map a bijection: a tap sent to a taken slot would leave
      // another at zero.
      for (uint32_t s = 0; s < fh * fw; ++s) {
        EXPECT_EQ(seen[s], 1);
        EXPECT_EQ(seen2[s], 1);
      }
    }
  // Wide filters: the last four columns of every row first.
  uint32_t r, c;
  weights_tap_position(&r, &c, 1, 6, 3, 7);
  // Row 1 starts at slot 4 and column 6 comes first in it; the three remaining columns of row 0
  // start after 3 * 4 = 12 slots.
  EXPECT_EQ(r * 7 + c, 4u);
  weights_tap_position(&r, &c, 0, 2, 3, 7);
  EXPECT_EQ(r * 7 + c, 12u);
}

}  // namespace
