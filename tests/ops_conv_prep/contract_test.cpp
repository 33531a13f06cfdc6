// The output stage of the contract on scale words written by the scale ops:
// accumulator + bias times the float scale, within one code, for the first
// generation (8-bit, and the 4-bit exponent base with 16 times the
// accumulator) and the second (single words with the zero offset, and pairs
// for 16-bit outputs with 8- and 16-bit weights).
#include <cmath>

#include "matrix_unit_contract.h"
#include "prep_test_util.h"

namespace {

using namespace preptest;
using namespace kdu_prep;

// The scales span several binary exponents, from 0.000123 to 2.5, and mix values that are exact in
// binary, such as 0.75, with ones that must be rounded, such as 1/3.
const float kScales[] = {0.1f, 1.0f / 3.0f, 0.0037f, 2.5f, 0.000123f, 0.75f};

// Rounds halves up and then clamps to the output range: 2.5 gives 3, -46.3 gives 0, and 300 gives
// 255 when hi is 255.
int model(double v, int hi) { return int(std::clamp(std::floor(v + 0.5), 0.0, double(hi))); }

TEST(OutputStage, FirstGenerationScaleWords) {
  Tensors ts;
  for (float sc : kScales) {
    const float s = opaque(sc);
    auto& w = ts.make<Tdefs::Int32>({1, 1, 1, 1});
    ASSERT_EQ(conv_scale_precompute(w, ts.floats({s}), ts.scalar(0.0f)), 0);
    auto& w4 = ts.make<Tdefs::Int32>({1, 1, 1, 1});
    // The argument 16 makes a word for accumulators 16 times as large, so below both the
    // accumulator and the bias are multiplied by 16 and compared with the same model value.
    ASSERT_EQ(conv_scale_precompute(w4, ts.floats({s}), ts.scalar(16.0f)), 0);
    const uint32_t word = uint32_t(w.data_ptr()[0]), word4 = uint32_t(w4.data_ptr()[0]);
    for (int acc = -500; acc < 300000; acc += 997) {
      const int bias = 37;
      const double v = double(acc + bias) * s;
      // The value grows with acc, so nothing after this point needs checking. Stopping at 300
      // rather than 255 lets some saturated values through; at scale 0.000123 the limit is never
      // reached.
      if (v > 300) break;
      EXPECT_LE(std::abs(kdu_mu::apply_scale_word_u8(acc, bias, word) - model(v, 255)), 1) << sc << " " << acc;
      EXPECT_LE(std::abs(kdu_mu::apply_scale_word_u8(16 * acc, 16 * bias, word4) - model(v, 255)), 1) << sc;
    }
    // Even the smallest scale turns 2^40 into about 1.35e8, far above 65535, so each word must
    // saturate.
    const uint16_t big = kdu_mu::apply_scale_word_u16(int64_t(1) << 40, 0, word);
    EXPECT_EQ(big, 65535);
  }
}

TEST(OutputStage, SecondGenerationWordsAndPairs) {
  Tensors ts;
  for (float sc : kScales) {
    const float s = opaque(sc);
    auto& w = ts.make<Tdefs::Int32>({1, 1, 1, 1});
    ASSERT_EQ(conv_gen2_scale_precompute(w, ts.floats({s}), ts.scalar(20.0f), ts.scalar(0.0f), ts.int_scalar(0)), 0);
    // A 16-bit output takes two words per channel, so one group of 32 channels needs 64 words, and
    // channel 0 uses words 0 and 1.
    auto& p = ts.make<Tdefs::Int32>({1, 1, 1, 64});
    ASSERT_EQ(conv_gen2_scale_precompute(p, ts.floats({s}), ts.scalar(1234.0f), ts.scalar(0.0f), ts.int_scalar(1)), 0);
    auto& p16 = ts.make<Tdefs::Int32>({1, 1, 1, 64});
    ASSERT_EQ(conv_gen2_scale_precompute(p16, ts.floats({s}), ts.scalar(1234.0f), ts.scalar(64.0f), ts.int_scalar(1)),
              0);
    const uint32_t word = uint32_t(w.data_ptr()[0]);
    for (int acc = -300000; acc < 300000; acc += 1009) {
      const int bias = -11;
      const double v = double(acc + bias) * s;
      // This has to skip rather than stop, because the sweep starts at large negative values. At
      // scale 0.1 the first value is about -30001, and leaving the loop there would test nothing.
      if (std::abs(v) > 400) continue;
      EXPECT_LE(std::abs(kdu_mu::convert_gen2_u8(acc, bias, word) - model(20 + v, 255)), 1) << sc << " " << acc;
    }
    for (int64_t acc = -(int64_t(1) << 30); acc < (int64_t(1) << 30); acc += 7777777) {
      const int bias = 5;
      const double v = double(acc + bias) * s;
      if (std::abs(v) < 70000) {
        EXPECT_LE(
            std::abs(kdu_mu::convert_gen2_u16(acc, bias, uint32_t(p.data_ptr()[0]), uint32_t(p.data_ptr()[1]), false) -
                     model(1234 + v, 65535)),
            1)
            << sc;
      }
      // With 16-bit weights one bias unit counts as 256 accumulator units, so the bias of 5 adds
      // 1280 before scaling. The flag passed as true below selects this weighting.
      const double v16 = (double(acc) + 256.0 * bias) * s;
      if (std::abs(v16) < 70000) {
        EXPECT_LE(std::abs(kdu_mu::convert_gen2_u16(acc, bias, uint32_t(p16.data_ptr()[0]), uint32_t(p16.data_ptr()[1]),
                                                    true) -
                           model(1234 + v16, 65535)),
                  1)
            << sc;
      }
    }
  }
}

}  // namespace
