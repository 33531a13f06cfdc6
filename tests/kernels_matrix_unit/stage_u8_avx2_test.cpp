// The AVX2 form of the first generation's 8-bit output stage against the
// contract's scale word, at its edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <random>
#include <vector>

#include "matrix_unit_contract.h"
#include "ztu_conv_fast.h"

using namespace kdu_mu;

namespace {

TEST(ScaleStageU8Avx2, CodesEqualTheScaleWord) {
  // Shifts on both sides of 20, both rounding modes, mantissas at their
  // ends; sums at 0, at the first sum whose code is 255 and one below it,
  // at every magnitude, and sums that leave 32 bits (no store: the caller
  // takes the contract's form); live channels only; the group form too.
  if (!cpu_has_avx2_form()) GTEST_SKIP() << "no AVX2";
  const std::vector<uint32_t> shifts = {0, 1, 7, 19, 20, 21, 26, 31};
  const std::vector<uint32_t> mants = {0, 0x3FF, 0x155};
  const std::vector<int32_t> biases = {INT32_MAX, INT32_MIN, 0, -1, 1, 1 << 30, -(1 << 30), 12345, -77};
  std::mt19937 rng(5);
  uint32_t stored = 0, refused = 0;
  for (uint32_t round = 0; round < 256; ++round) {
    int32_t words[32], bias[32], acc[32];
    for (uint32_t o = 0; o < 32; ++o) {
      const uint32_t at = round * 32 + o;
      // Every fourth round right shifts only and no rounding, every fourth
      // right shifts only and rounding throughout (the stage's short forms);
      // the others mixed.
      const uint32_t form = round % 4;
      const uint32_t shift = form % 2 == 1 ? shifts[(at / 3) % 5] : shifts[(at / 3) % shifts.size()];
      const uint32_t rounded = form == 1 ? 0 : form == 3 ? 1 : (at / 24) % 2;
      words[o] = int32_t(mants[at % 3] | (shift << 10) | rounded << 22);
      bias[o] = round % 2 ? int32_t(rng() % 20001) - 10000 : biases[(at / 7) % biases.size()];
    }
    ScaleStageU8 st;
    scale_stage_u8(st, words, bias);
    const bool wide = round % 8 == 7;  // sums past 32 bits allowed
    for (uint32_t o = 0; o < 32; ++o) {
      const uint32_t pick = rng() % 5;
      // The 255 threshold found by a walk over the contract's code.
      int64_t v = pick == 0 ? 0 : int64_t(int32_t(rng()) >> (rng() % 31));
      if (pick == 1 || pick == 2) {
        int64_t lo = 1, hi = INT32_MAX;
        while (lo < hi) {
          const int64_t mid = (lo + hi) / 2;
          if (apply_scale_word_u8(0, int32_t(mid), uint32_t(words[o])) == 255)
            hi = mid;
          else
            lo = mid + 1;
        }
        v = lo - (pick == 2 ? 1 : 0);
      }
      int64_t a = v - bias[o];
      if (!wide) a = std::clamp<int64_t>(a, INT32_MIN - int64_t(std::min(bias[o], 0)), INT32_MAX - int64_t(std::max(bias[o], 0)));
      acc[o] = int32_t(std::clamp<int64_t>(a, INT32_MIN, INT32_MAX));
      if (wide && o % 8 == 0 && bias[o] != 0) acc[o] = bias[o] > 0 ? INT32_MAX : INT32_MIN;
    }
    const uint32_t live = round % 3 == 0 ? 20 : 32;
    std::vector<uint8_t> out(32, 0xA5);
    bool leaves = false;
    for (uint32_t o = 0; o < 32; ++o) {
      const int64_t s = int64_t(acc[o]) + bias[o];
      leaves = leaves || s < INT32_MIN || s > INT32_MAX;
    }
    const bool ok = store_scale_u8_avx2(out.data(), acc, st, live);
    ASSERT_EQ(ok, !leaves) << "round " << round;
    for (uint32_t o = 0; o < 32; ++o) {
      const uint32_t want = ok && o < live ? apply_scale_word_u8(acc[o], bias[o], uint32_t(words[o])) : 0xA5;
      ASSERT_EQ(out[o], want) << "channel " << o << " acc " << acc[o] << " bias " << bias[o] << " word " << std::hex
                              << words[o];
    }
    // The group form: the same pixel, a pixel with no destination and a
    // pixel whose sums stay inside 32 bits; the last is stored whatever the
    // first does.
    alignas(32) int32_t group[3 * 32];
    for (uint32_t o = 0; o < 32; ++o) {
      group[o] = group[32 + o] = acc[o];
      group[64 + o] = int32_t(std::clamp<int64_t>(acc[o], INT32_MIN - int64_t(std::min(bias[o], 0)),
                                                  INT32_MAX - int64_t(std::max(bias[o], 0))));
    }
    std::vector<uint8_t> first(32, 0xA5), last(32, 0xA5);
    uint8_t* dst[3] = {first.data(), nullptr, last.data()};
    ASSERT_EQ(store_scale_u8_pixels_avx2(dst, group, 3, st, live), !leaves) << "round " << round;
    for (uint32_t o = 0; o < 32; ++o) {
      ASSERT_EQ(first[o], out[o]) << "channel " << o;
      ASSERT_EQ(last[o], o < live ? apply_scale_word_u8(group[64 + o], bias[o], uint32_t(words[o])) : 0xA5)
          << "channel " << o;
    }
    (ok ? stored : refused) += 1;
  }
  EXPECT_GT(stored, 0u);
  EXPECT_GT(refused, 0u);
}

TEST(ScaleStageU8Avx2, BoundedSumsSkipTheTestOnlyWhereTheyFit) {
  // A bound on the accumulators lets the stage leave out the 32-bit test
  // where every bias plus or minus the bound stays inside 32 bits: at the
  // exact edge on both sides, and the codes at the bound's extremes are the
  // scale word's.
  if (!cpu_has_avx2_form()) GTEST_SKIP() << "no AVX2";
  const uint32_t bound = 18 * 32 * 255 * 128;
  struct Case {
    int32_t edge_bias;
    bool fits;
  };
  const Case cases[] = {{INT32_MAX - int32_t(bound), true},
                        {INT32_MAX - int32_t(bound) + 1, false},
                        {INT32_MIN + int32_t(bound), true},
                        {INT32_MIN + int32_t(bound) - 1, false}};
  for (Case const& c : cases) {
    int32_t words[32], bias[32];
    for (uint32_t o = 0; o < 32; ++o) {
      words[o] = int32_t((o * 37 % 1024) | ((o % 2 ? 12u : 25u) << 10) | (o % 3 == 0 ? 1u << 22 : 0));
      bias[o] = o == 13 ? c.edge_bias : int32_t(o * 1000) - 16000;
    }
    ScaleStageU8 st;
    scale_stage_u8(st, words, bias, bound);
    EXPECT_EQ(st.sums_fit, c.fits) << c.edge_bias;
    ScaleStageU8 unbounded;
    scale_stage_u8(unbounded, words, bias);
    EXPECT_FALSE(unbounded.sums_fit);
    if (!c.fits) continue;
    alignas(32) int32_t acc[3 * 32];
    for (uint32_t o = 0; o < 32; ++o) {
      acc[o] = int32_t(bound);
      acc[32 + o] = -int32_t(bound);
      acc[64 + o] = int32_t(o * 7919 % (2 * bound + 1)) - int32_t(bound);
    }
    std::vector<uint8_t> px[3];
    uint8_t* dst[3];
    for (uint32_t p = 0; p < 3; ++p) {
      px[p].assign(32, 0xA5);
      dst[p] = px[p].data();
    }
    ASSERT_TRUE(store_scale_u8_pixels_avx2(dst, acc, 3, st, 31));
    for (uint32_t p = 0; p < 3; ++p)
      for (uint32_t o = 0; o < 32; ++o)
        ASSERT_EQ(px[p][o], o < 31 ? apply_scale_word_u8(acc[32 * p + o], bias[o], uint32_t(words[o])) : 0xA5)
            << "pixel " << p << " channel " << o;
  }
}

}  // namespace
