// The AVX2 form of the second generation's plain 16-bit conversion from a
// pixel's exact sums against the contract's convert_gen2_u16.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "matrix_unit_contract.h"
#include "ztu_conv_fast.h"
#include "ztu_conv_stage_gen2.h"

using namespace kdu_mu;

namespace {

TEST(Gen2PlainStageU16, SumsConvertAsTheContract) {
  // 16-bit weights: every shift, both rounding modes, both ends of the
  // mantissa and zero codes, biases at their ends, weight sums of either
  // sign; sums at 0, -1, halfway points of the shift and near the 2^40 the
  // conversion allows, so that codes land below 0, inside and past 65535.
  if (!cpu_has_avx2_form()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(11);
  const std::vector<int32_t> biases = {0, 1, -1, INT32_MAX, INT32_MIN, 4096, -777};
  for (uint32_t round = 0; round < 64; ++round) {
    std::vector<int32_t> rec(128, 0);
    int64_t ws[32];
    uint32_t lo[32], hi[32];
    for (uint32_t kk = 0; kk < 32; ++kk) {
      const uint32_t at = round * 32 + kk;
      const uint32_t shift = at % 32, rounded = (at / 32) % 2, mant = (at / 64) % 2 ? 0x3FF : 0;
      lo[kk] = mant | (shift << 10) | (rounded << 22) | ((at * 37 % 256) << 23) | (at % 3 == 0 ? 1u << 31 : 0);
      hi[kk] = (rng() & 0x3FF) | ((at % 5 == 0) ? 1u << 16 : 0) | ((at * 11 % 256) << 23);
      const uint32_t h = kk / 16, c = kk % 16;
      rec[64 * h + 2 * c] = int32_t(lo[kk]);
      rec[64 * h + 2 * c + 1] = int32_t(hi[kk]);
      rec[64 * h + 32 + 2 * c] = round % 2 ? int32_t(rng() % 2001) - 1000 : biases[at % biases.size()];
      ws[kk] = int64_t(rng() % 4000001) - 2000000;
    }
    Gen2PlainStage st;
    gen2_plain_stage_u16(st, rec.data(), ws, true);
    for (uint32_t pick = 0; pick < 8; ++pick) {
      alignas(32) int64_t sums[32];
      for (uint32_t kk = 0; kk < 32; ++kk) {
        const int sh = 53 - int(word_shift(lo[kk]));
        const int64_t half = sh > 0 && sh < 40 ? int64_t(1) << (sh - 1) : 1;
        const int64_t r = int64_t(rng() % 2000001) - 1000000;
        const int64_t choices[8] = {0, -1, half, -half, half - 1, (int64_t(1) << 39) - r * r, -(int64_t(1) << 39) + r,
                                    r * int64_t(rng() % 65536)};
        sums[kk] = choices[(pick + kk) % 8];
      }
      alignas(32) uint32_t codes[32];
      convert_sums_u16_avx2(codes, sums, st);
      for (uint32_t kk = 0; kk < 32; ++kk) {
        const int32_t b = rec[64 * (kk / 16) + 32 + 2 * (kk % 16)];
        ASSERT_EQ(codes[kk], convert_gen2_u16(sums[kk] + 32768 * ws[kk], b, lo[kk], hi[kk], true))
            << "round " << round << " channel " << kk << " sum " << sums[kk];
      }
    }
  }
}

}  // namespace
