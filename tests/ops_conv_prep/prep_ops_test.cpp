// Scale-from-weights, inverse scales, the bias update, the bias and scale
// block, and the grouped and 4-bit weight packing, each against a model of
// its documented format.
#include <limits>

#include "prep_test_util.h"

namespace {

using namespace preptest;
using namespace kdu_prep;

// Goes through element_addr, so a test can name a weight by its four indices whatever block order
// T stores it in. The result refers to the raw stored byte, with no offset or scale applied.
template <typename T>
uint8_t& wbyte(ConcreteTensor<T>& t, long h, long w, long i, long o) {
  const long idx[4] = {h, w, i, o};
  return *reinterpret_cast<uint8_t*>(t.element_addr(4, idx));
}

TEST(ScaleFromWeights, MarkerRangesAndRounding) {
  Tensors ts;
  auto& out = ts.make<Tdefs::PlainFloat>({1, 1, 1, 32});
  auto& f = ts.make<Tdefs::QuantUint8>({1, 2, 3, 5}, 128, 1.0f);
  // With zero point 128 the window [zp - 128, zp + 127] is [0, 255], so no byte of this pattern
  // can fall outside it. No channel then needs scaling, which word 0 reports as the marker while
  // the other words read 1.0.
  for (uint32_t k = 0; k < 30; ++k) f.data_ptr()[k] = uint8_t(k * 37);
  ASSERT_EQ(conv_scale_from_weight_conversion(out, f), 0);
  EXPECT_EQ(fbits(out.data_ptr()[0]), kdu_mu::kNoScaleMarkerBits);
  for (int i = 1; i < 32; ++i) EXPECT_EQ(out.data_ptr()[i], 1.0f);

  auto& g = ts.make<Tdefs::QuantUint8>({1, 1, 2, 3}, 100, 1.0f);
  const uint8_t w[6] = {0, 228, 50, 255, 100, 100};  // ch0 0..255, ch1 100..228, ch2 50..100
  std::memcpy(g.data_ptr(), w, 6);
  ASSERT_EQ(conv_scale_from_weight_conversion(out, g), 0);
  // Channel 0 lies furthest from the zero point at 255: (255 - 100) x 128 = 19840. The divisor
  // 16256 is 127 x 128, so the scale is 155 / 127.
  const float s0 = 19840.0f / 16256.0f;
  // Adding 0x800 and clearing the low 12 bits rounds the float's mantissa to its top 11 bits. The
  // bit comparison pins that rounding, the loose one below it the value itself.
  EXPECT_EQ(fbits(out.data_ptr()[0]), (fbits(s0) + 0x800u) & ~0xFFFu);
  EXPECT_NEAR(out.data_ptr()[0], 1.2204724f, 1e-3f);
  EXPECT_EQ(out.data_ptr()[1], bfloat((fbits(128.0f * 128.0f / 16256.0f) + 0x800u) & ~0xFFFu));
  EXPECT_EQ(out.data_ptr()[2], 1.0f);  // inside [zp - 128, zp + 127]
  for (int i = 3; i < 32; ++i) EXPECT_EQ(out.data_ptr()[i], 1.0f);

  auto& h = ts.make<Tdefs::QuantUint16>({1, 1, 1, 2}, 1000, 1.0f);
  h.data_ptr()[0] = 65535;
  h.data_ptr()[1] = 1000;
  ASSERT_EQ(conv_scale_from_weight_conversion(out, h), 0);
  // 64535 x 32768 = 2114682880 still fits int32, and the divisor is 32767 x 32768, which gives
  // about 1.97. For 16-bit weights only the two lowest mantissa bits are rounded away.
  const float s16 = float(int32_t(64535 * 32768)) / 1073709056.0f;
  EXPECT_EQ(fbits(out.data_ptr()[0]), (fbits(s16) + 2u) & ~3u);
  EXPECT_EQ(out.data_ptr()[1], 1.0f);
}

TEST(InverseScale, RoundsSaturatesAndPads) {
  Tensors ts;
  auto& out = ts.make<Tdefs::QuantInt32>({1, 1, 1, 32});
  for (int i = 0; i < 32; ++i) out.data_ptr()[i] = 99;
  // Each result is 65536 / scale, so 0.5 gives 131072. The zeros and 1e-30 overflow int32 and
  // saturate, the sign of the zero choosing the end. Words past these five inputs must change from
  // the fill of 99 to 0.
  auto& in = ts.floats({0.5f, opaque(1.0f / 3.0f), 0.0f, -0.0f, 1e-30f});
  ASSERT_EQ(inverse_wtscale_to_qint32(out, in), 0);
  EXPECT_EQ(out.data_ptr()[0], 131072);
  EXPECT_EQ(out.data_ptr()[1], 196608);
  EXPECT_EQ(out.data_ptr()[2], std::numeric_limits<int32_t>::max());
  EXPECT_EQ(out.data_ptr()[3], std::numeric_limits<int32_t>::min());
  EXPECT_EQ(out.data_ptr()[4], std::numeric_limits<int32_t>::max());
  for (int i = 5; i < 32; ++i) EXPECT_EQ(out.data_ptr()[i], 0) << i;
}

TEST(BiasWeightUpdate, ModesFlagsAndRows) {
  Tensors ts;
  auto& w = ts.make<Tdefs::SWeights>({1, 1, 32, 32});
  // Only three weights are set, and the expected values need the others to be zero: channel 1 has
  // to keep its bias of 101.
  wbyte(w, 0, 0, 3, 0) = uint8_t(-12);
  wbyte(w, 0, 0, 31, 0) = 2;  // channel 0 sums to -10
  wbyte(w, 0, 0, 0, 5) = 7;
  auto& bias = ts.make<Tdefs::QuantInt32>({1, 1, 2, 32});
  for (int i = 0; i < 64; ++i) bias.data_ptr()[i] = 100 + i;
  auto& out = ts.make<Tdefs::QuantInt32>({1, 1, 2, 32});
  auto& flags0 = ts.scalar(0.0f);
  ASSERT_EQ(sumweight_bias_update(out, w, ts.int_scalar(3), ts.int_scalar(0), flags0, bias), 0);
  // Mode 0 subtracts a x S, S being the channel's weight sum: 100 - 3 x (-10) = 130, and 105 - 3 x
  // 7 = 84 for channel 5.
  EXPECT_EQ(out.data_ptr()[0], 100 + 30);
  EXPECT_EQ(out.data_ptr()[5], 105 - 21);
  EXPECT_EQ(out.data_ptr()[32], 132 + 30);  // every row
  EXPECT_EQ(out.data_ptr()[1], 101);
  ASSERT_EQ(sumweight_bias_update(out, w, ts.int_scalar(3), ts.int_scalar(0), ts.scalar(16.0f), bias), 0);
  EXPECT_EQ(out.data_ptr()[0], 100 + 480);  // 4-bit weights count 16 times
  ASSERT_EQ(sumweight_bias_update(out, w, ts.int_scalar(0x30000 + 1000), ts.int_scalar(1), flags0, bias), 0);
  // mode 1: (S x a) / 2^24 rounded half up, a its low 16 bits (1000)
  const int64_t s5 = 7 * 1000;
  // Shifting by 23, adding 1 and halving rounds a division by 2^24. Here 7000 is far below half a
  // step (2^23), so the correction is 0 and channel 5 stays at 105.
  EXPECT_EQ(out.data_ptr()[5], int32_t(105 - ((((s5) >> 23) + 1) >> 1)));

  // Mode 2: 16-bit weights as byte pairs.
  auto& w2 = ts.make<Tdefs::SWeights>({1, 1, 32, 64});
  for (int i = 0; i < 32; ++i) {
    wbyte(w2, 0, 0, i, 0) = 0xFF;  // low byte of channel 0, unsigned
    wbyte(w2, 0, 0, i, 1) = 0x7F;  // high byte
  }
  auto& bias1 = ts.make<Tdefs::QuantInt32>({1, 1, 1, 32});
  bias1.data_ptr()[0] = 100;
  auto& out1 = ts.make<Tdefs::QuantInt32>({1, 1, 1, 32});
  ASSERT_EQ(sumweight_bias_update(out1, w2, ts.int_scalar(65535), ts.int_scalar(2), flags0, bias1), 0);
  // The low bytes' sum is rounded into units of the high byte: (8160 + 128) >> 8 = 32, so S = 4064
  // + 32 = 4096. 4096 x 65535 is just under 2^28, so the shift gives 31, the rounding 16, and the
  // result is 84.
  const int64_t S = 32 * 127 + ((32 * 255 + 128) >> 8);
  EXPECT_EQ(out1.data_ptr()[0], int32_t(100 - ((((S * 65535) >> 23) + 1) >> 1)));
}

TEST(BiasScaleBlock, DepthsAndFormats) {
  Tensors ts;
  auto& s = ts.make<Tdefs::Int32>({1, 1, 1, 128});
  auto& b = ts.make<Tdefs::QuantInt32>({1, 1, 1, 64});
  for (int i = 0; i < 128; ++i) s.data_ptr()[i] = 1000 + i;
  for (int i = 0; i < 64; ++i) b.data_ptr()[i] = -i;
  auto& bad = ts.make<Tdefs::Int32>({1, 2, 1, 96});
  EXPECT_EQ(conv_scale_bias_shuff_ex(bad, s, b, ts.scalar(0.0f)), 255);

  auto& o64 = ts.make<Tdefs::Int32>({1, 2, 1, 64});  // 40 channels in two groups
  ASSERT_EQ(conv_scale_bias_shuff_ex(o64, s, b, ts.scalar(0.0f)), 0);
  for (int g = 0; g < 2; ++g)
    for (int k = 0; k < 32; ++k) {
      // At depth 64 each group is 32 scales followed by the biases of the same channels, so word
      // 64 is scale 32 and word 96 is bias 32.
      EXPECT_EQ(o64.data_ptr()[64 * g + k], 1000 + 32 * g + k);
      EXPECT_EQ(o64.data_ptr()[64 * g + 32 + k], -(32 * g + k));
    }
  for (int format : {0, 2}) {
    auto& o128 = ts.make<Tdefs::Int32>({1, 1, 1, 128});
    ASSERT_EQ(conv_scale_bias_shuff_ex(o128, s, b, ts.scalar(float(format))), 0);
    for (int k = 0; k < 16; ++k) {
      // At depth 128 each bias takes two words, the second zero. Format 2 keeps the biases
      // consecutive: word 34 holds b[1] and word 96 b[16]. Format 0 puts even channels in the
      // first half and odd ones in the second: word 34 holds b[2] and word 96 b[1].
      EXPECT_EQ(o128.data_ptr()[32 + 2 * k], format == 2 ? -k : -2 * k);
      EXPECT_EQ(o128.data_ptr()[96 + 2 * k], format == 2 ? -(16 + k) : -(2 * k + 1));
      EXPECT_EQ(o128.data_ptr()[33 + 2 * k], 0);
      EXPECT_EQ(o128.data_ptr()[97 + 2 * k], 0);
    }
    for (int k = 0; k < 32; ++k) {
      EXPECT_EQ(o128.data_ptr()[k], 1000 + k);
      EXPECT_EQ(o128.data_ptr()[64 + k], 1032 + k);
    }
  }
}

TEST(GroupedWeights, SubGroupsKeepTheirInputChannels) {
  Tensors ts;
  auto& in = ts.make<Tdefs::SWeights>({1, 1, 32, 32});
  for (int i = 0; i < 32; ++i)
    for (int o = 0; o < 32; ++o) wbyte(in, 0, 0, i, o) = uint8_t(i * 32 + o);
  auto& out = ts.make<Tdefs::pkSWeights>({1, 1, 12, 32});  // three vectors, two used
  std::memset(out.data_ptr(), 0xEE, 3 * 128);
  // The group size 8 sits above the low 8 bits of the parameter. Eight input channels at four per
  // vector fill two vectors, so the third must keep its 0xEE.
  ASSERT_EQ((pack_to_grpconvweights(out, in, ts.scalar(8 << 8), ts.scalar(0.0f))), 0);
  auto const* o = reinterpret_cast<uint8_t const*>(out.data_ptr());
  for (int j = 0; j < 2; ++j)
    for (int r = 0; r < 32; ++r)
      for (int t = 0; t < 4; ++t) {
        // Output r reads only the inputs of its own sub-group: r = 9 in vector 0 has u = 1 and
        // takes input channels 8 to 11.
        const int u = r / 8;
        EXPECT_EQ(o[128 * j + 4 * r + t], uint8_t((8 * u + 4 * j + t) * 32 + r)) << j << " " << r << " " << t;
      }
  EXPECT_EQ(o[256], 0xEE);                            // two vectors per tap
  EXPECT_EQ(o[128 + 4 * 16], uint8_t(20 * 32 + 16));  // sub-group 2 of vector 1: input channels 20 to 23

  std::memset(out.data_ptr(), 0xEE, 3 * 128);
  ASSERT_EQ((pack_to_grpconvweights(out, in, ts.scalar(0.0f), ts.scalar(0.0f))), 0);
  EXPECT_EQ(o[0], 0xEE);  // g = 0 writes nothing
}

TEST(FourBitWeights, StrideOnePairsAndPadGroup) {
  Tensors ts;
  auto& in = ts.make<Tdefs::SWeights>({1, 1, 32, 96});
  for (int i = 0; i < 32; ++i)
    for (int o = 0; o < 96; ++o) wbyte(in, 0, 0, i, o) = uint8_t(i * 7 + o);
  auto& out = ts.make<Tdefs::SWeights>({1, 1, 32, 64});
  auto& s1 = ts.shape({1, 1, 1, 1});
  ASSERT_EQ(pack_4bit_weights(out, in, s1, ts.int_scalar(1)), 0);
  for (int i = 0; i < 32; ++i)
    for (int r = 0; r < 32; ++r) {
      const uint8_t a = uint8_t(i * 7 + r), b = uint8_t(i * 7 + 32 + r), c = uint8_t(i * 7 + 64 + r);
      // The first 32 channels of a pair supply the low nibbles and the next 32 the high ones. For
      // i = 1, r = 2: a = 9, b = 41 (0x29), and the byte is 0x99, the upper nibble of b being lost
      // in the cast.
      EXPECT_EQ(wbyte(out, 0, 0, i, r), uint8_t((a & 0xF) | (b << 4)));
      EXPECT_EQ(wbyte(out, 0, 0, i, 32 + r), uint8_t(c & 0xF));  // no partner: low nibbles only
    }
  auto& in64 = ts.make<Tdefs::SWeights>({1, 1, 32, 64});
  std::memset(in64.data_ptr(), 0x33, 32 * 64);
  // Refilled so that the zeros of the pad group can only come from the next call: 64 channels pack
  // into 32 bytes per input channel, and the second output group has no source.
  std::memset(out.data_ptr(), 0xEE, 32 * 64);
  ASSERT_EQ(pack_4bit_weights(out, in64, s1, ts.int_scalar(1)), 0);
  EXPECT_EQ(wbyte(out, 0, 0, 5, 3), 0x33);
  EXPECT_EQ(wbyte(out, 0, 0, 5, 40), 0x00);  // the pad group
}

TEST(FourBitWeights, StrideTwoReslotsTaps) {
  Tensors ts;
  const uint32_t fh = 3, fw = 3;
  auto& in = ts.make<Tdefs::SWeights>({fh, fw, 32, 32});
  for (uint32_t n = 0; n < 9; ++n) wbyte(in, n / 3, n % 3, 0, 0) = uint8_t(n + 1);
  auto& out = ts.make<Tdefs::SWeights>({fh, fw, 32, 32});
  ASSERT_EQ(pack_4bit_weights(out, in, ts.shape({1, 2, 2, 1}), ts.int_scalar(0)), 0);
  // Phases of a 3x3 filter: (even, even) 2x2, (even, odd) 2x1, (odd, even)
  // 1x2, (odd, odd) 1x1, at stored taps 0-3, 4-5, 6-7, 8. Slots: EE c < 1 ->
  // r, c = 1 -> 2 + r; EO (1 column) plain; OE (even columns) 0 -> 0, 1 -> 1;
  // OO plain.
  const uint32_t slot[9] = {0, 2, 1, 3, 4, 5, 6, 7, 8};
  // Only taps 1 and 2 trade places. Tap 1 carries the value 2, which must turn up at row 0, column
  // 2.
  for (uint32_t n = 0; n < 9; ++n) EXPECT_EQ(wbyte(out, slot[n] / 3, slot[n] % 3, 0, 0), (n + 1) & 0xF) << n;
  EXPECT_EQ(pack_4bit_weights(out, in, ts.shape({1, 3, 3, 1}), ts.int_scalar(0)), 255);
}

}  // namespace
