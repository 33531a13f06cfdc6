// Scale and bias routines: the float scale products, the int32 bias
// conversions (rounding, shifts, zero-offset tails), the scale words of both
// generations against an independent writer of their fields, and the
// 4-bit to 8-bit widening.
#include "prep_test_util.h"

namespace {

using namespace preptest;
using namespace kdu_prep;
using CTf = ConcreteTensor<Tdefs::PlainFloat>;

constexpr float kMarker = 0.99999994f;

TEST(CombineScales, MarkerZeroBitsAndTail) {
  Tensors ts;
  auto& out = ts.make<Tdefs::PlainFloat>({1, 1, 1, 32});
  for (uint32_t i = 0; i < 32; ++i) out.data_ptr()[i] = 7.0f;
  auto& a = ts.floats({kMarker, 5.0f});
  auto& b = ts.floats({2.0f, 0.0f});
  ASSERT_EQ(conv_combine_scales(out, a, b, ts.scalar(3.0f)), 0);
  EXPECT_EQ(out.data_ptr()[0], 6.0f);
  EXPECT_EQ(out.data_ptr()[1], 3.0f);
  for (uint32_t i = 2; i < 32; ++i) EXPECT_EQ(out.data_ptr()[i], 0.0f) << i;

  // Without the marker a[i] counts, and (A x B) x s is rounded twice.
  auto& a2 = ts.floats({opaque(0.1f), -0.0f});
  auto& b2 = ts.floats({opaque(1.0f / 3.0f), 4.0f});
  ASSERT_EQ(conv_combine_scales(out, a2, b2, ts.scalar(opaque(0.7f))), 0);
  EXPECT_EQ(out.data_ptr()[0], (opaque(0.1f) * opaque(1.0f / 3.0f)) * opaque(0.7f));
  EXPECT_EQ(out.data_ptr()[1], -0.0f * 4.0f * 0.7f);  // -0.0 is not the bits of +0.0
}

TEST(CombineScales, OutputTooSmallForTheVector) {
  Tensors ts;
  auto& out = ts.make<Tdefs::PlainFloat>({1, 1, 1, 3});
  EXPECT_EQ(conv_combine_scales(out, ts.floats({1, 1, 1}), ts.floats({1, 1, 1}), ts.scalar(1.0f)), 255);
}

TEST(ConvertBias, RoundsHalfAwayAndShifts) {
  Tensors ts;
  auto& out = ts.make<Tdefs::QuantInt32>({1, 1, 1, 32}, 17, 1.0f);
  auto& bias = ts.floats({-2.5f, 2.5f, 1000.0f, 0.0f}, 3);
  auto& a = ts.floats({kMarker});
  auto& b = ts.floats({1.0f, 1.0f, 1.0f});
  ASSERT_EQ(bias_convert_both(out, bias, a, b, ts.scalar(0.0f), 0), 0);
  EXPECT_EQ(out.data_ptr()[0], -3);
  EXPECT_EQ(out.data_ptr()[1], 3);
  EXPECT_EQ(out.data_ptr()[2], 1000);
  for (int i = 3; i < 32; ++i) EXPECT_EQ(out.data_ptr()[i], 17) << i;  // quantised 0.0
  ASSERT_EQ(bias_convert_both(out, bias, a, b, ts.scalar(0.0f), 8), 0);
  EXPECT_EQ(out.data_ptr()[2], 3);   // 1000 >> 8
  EXPECT_EQ(out.data_ptr()[0], -1);  // arithmetic shift of -3

  // Per-channel scales and the zero term: v = bias / (s * a) + t / b.
  auto& out2 = ts.make<Tdefs::QuantInt32>({1, 1, 1, 32}, 0, opaque(0.1f));
  auto& a2 = ts.floats({opaque(1.0f / 3.0f), 2.0f});
  auto& b2 = ts.floats({opaque(0.3f), 4.0f});
  auto& bias2 = ts.floats({opaque(5.0f), -7.0f});
  ASSERT_EQ(bias_convert_both(out2, bias2, a2, b2, ts.scalar(opaque(9.0f)), 0), 0);
  const float v0 = opaque(5.0f) / (opaque(0.1f) * opaque(1.0f / 3.0f)) + opaque(9.0f) / opaque(0.3f);
  EXPECT_EQ(out2.data_ptr()[0], int32_t(v0 + 0.5f));
  EXPECT_EQ(out2.data_ptr()[1], int32_t(-7.0f / (opaque(0.1f) * 2.0f) + 9.0f / 4.0f - 0.5f));
}

TEST(ConvertBias, RoundsExactlyWhereAHalfAddedInFloatWouldNot) {
  // 8388609 + 0.5 and 0.49999997 + 0.5 both round up in single precision;
  // the exact rounding keeps the whole number and drops the fraction below
  // one half. 1.5 and -1.5 are ties, away from zero.
  Tensors ts;
  auto& out = ts.make<Tdefs::QuantInt32>({1, 1, 1, 32}, 0, 1.0f);
  const float below_half = 0.49999997f;  // 0x3EFFFFFF
  auto& bias = ts.floats({8388609.0f, -8388609.0f, below_half, -below_half, 1.5f, -1.5f}, 6);
  auto& b = ts.floats({1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f});
  ASSERT_EQ(bias_convert_both(out, bias, ts.floats({kMarker}), b, ts.scalar(0.0f), 0), 0);
  const int32_t want[] = {8388609, -8388609, 0, 0, 2, -2};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out.data_ptr()[i], want[i]) << i;
}

TEST(ConvertBias, SimpleReusesQuotientAndMarkerTail) {
  Tensors ts;
  auto& out = ts.make<Tdefs::QuantInt32>({1, 1, 1, 32}, 5, 1.0f);
  auto& b = ts.floats({2.0f, 2.0f, 4.0f});
  ASSERT_EQ(bias_convert_simple(out, ts.shape({1, 1, 1, 3}), ts.floats({1.0f}), b, ts.scalar(10.0f), ts.int_scalar(0)),
            0);
  EXPECT_EQ(out.data_ptr()[0], 5);
  EXPECT_EQ(out.data_ptr()[1], 5);
  EXPECT_EQ(out.data_ptr()[2], 3);  // 2.5 rounds away from zero
  EXPECT_EQ(out.data_ptr()[3], 5);  // the zero offset
  ASSERT_EQ(
      bias_convert_simple(out, ts.shape({1, 1, 1, 3}), ts.floats({kMarker}), b, ts.scalar(10.0f), ts.int_scalar(0)), 0);
  EXPECT_EQ(out.data_ptr()[2], 5);  // every channel takes b[0]
  EXPECT_EQ(out.data_ptr()[3], 0);  // the marker case pads with 0
}

TEST(ConvertBias, Gen2TruncatesAndScalesFor4Bit) {
  Tensors ts;
  auto& out = ts.make<Tdefs::QuantInt32>({1, 1, 1, 32}, 3, 1.0f);
  auto& bias = ts.floats({2.9f, -2.9f});
  auto& a = ts.floats({kMarker});
  ASSERT_EQ(bias_convert_gen2(out, bias, a, ts.int_scalar(0)), 0);
  EXPECT_EQ(out.data_ptr()[0], 2);
  EXPECT_EQ(out.data_ptr()[1], -2);
  EXPECT_EQ(out.data_ptr()[2], 3);
  ASSERT_EQ(bias_convert_gen2(out, bias, a, ts.int_scalar(-4)), 0);
  EXPECT_EQ(out.data_ptr()[0], 32);
  EXPECT_EQ(out.data_ptr()[1], -32);
  EXPECT_EQ(out.data_ptr()[31], 48);  // the tail is shifted too
  ASSERT_EQ(bias_convert_gen2(out, ts.floats({1024.0f}), a, ts.int_scalar(8)), 0);
  EXPECT_EQ(out.data_ptr()[0], 4);  // divided by 2^8
}

// Independent writer of the first-generation word: mantissa rounded to 10
// bits, exponent field (base + biased exponent) mod 32, bit 22.
uint32_t gen1_model(float s, bool four_bit) {
  const uint32_t b = fbits(s);
  uint32_t e = (b >> 23) & 0xFF;
  uint32_t m = ((b & 0x7FFFFF) + 0x1000) >> 13;
  if (m == 1024) {
    m = 0;
    e += 1;
  }
  return m | (((e + (four_bit ? 53 : 25)) % 32) << 10) | 0x400000;
}

TEST(ScaleWords, FirstGeneration) {
  Tensors ts;
  auto& out = ts.make<Tdefs::Int32>({1, 1, 1, 5});
  const float vals[] = {1.0f, opaque(0.1f), opaque(1.0f / 3.0f), 0.0019531250f * 1.9999f};
  auto& s = ts.floats({vals[0], vals[1], vals[2], vals[3]});
  ASSERT_EQ(conv_scale_precompute(out, s, ts.scalar(0.0f)), 0);
  EXPECT_EQ(uint32_t(out.data_ptr()[0]), 0x400000u | (24u << 10));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(uint32_t(out.data_ptr()[i]), gen1_model(vals[i], false)) << i;
  EXPECT_EQ(uint32_t(out.data_ptr()[4]), 0x400000u | (25u << 10));  // beyond the scales: bits 0
  ASSERT_EQ(conv_scale_precompute(out, s, ts.scalar(16.0f)), 0);
  EXPECT_EQ((uint32_t(out.data_ptr()[0]) >> 10) & 31, 20u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(uint32_t(out.data_ptr()[i]), gen1_model(vals[i], true)) << i;
}

TEST(ScaleWords, SecondGenerationSingleAndPairs) {
  Tensors ts;
  auto& out = ts.make<Tdefs::Int32>({1, 1, 1, 3});
  auto& s = ts.floats({opaque(0.1f), 1.0f});
  ASSERT_EQ(conv_gen2_scale_precompute(out, s, ts.scalar(130.0f), ts.scalar(0.0f), ts.int_scalar(0)), 0);
  const uint32_t x = fbits(opaque(0.1f)) + 0x800;
  EXPECT_EQ(uint32_t(out.data_ptr()[0]),
            ((x >> 13) & 0x3FF) | (((25 + (x >> 23)) & 31) << 10) | 0x400000u | (130u << 23) | (((x >> 12) & 1) << 31));

  // Pairs: 40 channels in 128 words; channel 2j of a group at 2j, 2j + 1,
  // channel 2j + 1 at 32 + 2j, 33 + 2j.
  auto& pairs = ts.make<Tdefs::Int32>({1, 1, 1, 128});
  std::vector<float> sv(40);
  for (int i = 0; i < 40; ++i) sv[i] = opaque(0.01f * float(i + 1));
  auto& s40 = ts.floats(sv);
  ASSERT_EQ(conv_gen2_scale_precompute(pairs, s40, ts.scalar(0x1234), ts.scalar(64.0f), ts.int_scalar(1)), 0);
  for (uint32_t i = 0; i < 64; ++i) {
    const uint32_t xi = (i < 40 ? fbits(sv[i]) : 0u) + 2;
    const uint32_t pos = (i / 32) * 64 + (i % 2 ? 32 + (i % 32 - 1) : i % 32);
    const uint32_t lo =
        ((xi >> 3) & 0x3FF) | (((33 + (xi >> 23)) & 31) << 10) | 0x400000u | (0x34u << 23) | (((xi >> 2) & 1) << 31);
    const uint32_t hi = ((xi >> 13) & 0x3FF) | (0x12u << 23);
    EXPECT_EQ(uint32_t(pairs.data_ptr()[pos]), lo) << i;
    EXPECT_EQ(uint32_t(pairs.data_ptr()[pos + 1]), hi) << i;
  }
  ASSERT_EQ(conv_scale_precompute_gen2(pairs, s40, ts.scalar(0.0f)), 0);
  const uint32_t x1 = fbits(sv[1]) + 2;
  EXPECT_EQ(uint32_t(pairs.data_ptr()[32]),
            ((x1 >> 3) & 0x3FF) | (((25 + (x1 >> 23)) & 31) << 10) | 0x400000u | (((x1 >> 2) & 1) << 31));
}

TEST(CastInt4ToInt8, SignExtendsTheLowNibble) {
  Tensors ts;
  auto& in = ts.make<Tdefs::QuantUint8>({1, 2, 3, 16});
  auto& out = ts.make<Tdefs::QuantUint8>({1, 2, 3, 16});
  for (uint32_t i = 0; i < 96; ++i) in.data_ptr()[i] = uint8_t(i % 16);
  ASSERT_EQ(castInt4toInt8(out, in), 0);
  for (uint32_t i = 0; i < 96; ++i) {
    const int q = int(i % 16) >= 8 ? int(i % 16) - 16 : int(i % 16);
    EXPECT_EQ(int8_t(out.data_ptr()[i]), q) << i;
  }
  auto& small = ts.make<Tdefs::QuantUint8>({1, 2, 3, 8});
  EXPECT_EQ(castInt4toInt8(small, in), 255);
}

}  // namespace
