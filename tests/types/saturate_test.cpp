/*
 * Checks the saturating float and double to integer conversions, one rounding to nearest with ties
 * to even and one truncating toward zero. Hand-picked tables fix ties, limits, infinities and NaN,
 * and a pseudo-random sweep then compares both conversions with the standard library inside the
 * int32 range. The limits are tested once more with inputs loaded through volatile variables: two
 * template helpers walk a table, report each mismatch and return a count, and the tests expect
 * these counts to add up to zero.
 */
#include "saturate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(Saturate, RoundToNearestEvenInt32) {
  struct Case {
    float in;
    int32_t out;
  };
  // 0.49999997f is the largest float below 0.5: adding 0.5 to it in float arithmetic gives 1.0, so
  // an add-and-floor conversion would return 1 here, not 0. In the same way 8388609.0f is already
  // whole, but adding 0.5 would move it to 8388610. 2147483520.0f is the largest float below 2^31,
  // the last one that needs no clamping.
  const Case cases[] = {
      {0.0f, 0},         {-0.0f, 0},        {0.5f, 0},          {1.5f, 2},         {2.5f, 2},
      {-0.5f, 0},        {-1.5f, -2},       {-2.5f, -2},        {0.49999997f, 0},  {2.5000002f, 3},
      {-3.7f, -4},       {8388607.5f, 8388608},                 {8388609.0f, 8388609},
      {2147483520.0f, 2147483520},          {2147483648.0f, INT32_MAX},            {3e9f, INT32_MAX},
      {-2147483648.0f, INT32_MIN},          {-3e9f, INT32_MIN}, {kInf, INT32_MAX}, {-kInf, INT32_MIN},
  };
  for (auto const& c : cases) EXPECT_EQ(kora::sat_round_even<int32_t>(c.in), c.out) << c.in;
  EXPECT_EQ(kora::sat_round_even<int32_t>(kNaN), 0);
  // The optional second argument is what NaN converts to; without it the result is 0, as the line
  // above expects.
  EXPECT_EQ(kora::sat_round_even<int32_t>(kNaN, INT32_MIN), INT32_MIN);
}

TEST(Saturate, TruncateAndNarrowTypes) {
  EXPECT_EQ(kora::sat_trunc<int32_t>(-1.9f), -1);
  EXPECT_EQ(kora::sat_trunc<int32_t>(1.9f), 1);
  // -0.9 truncates to 0, which an unsigned type can hold, while -1.0 is truly out of range and is
  // clamped; both must end at 0.
  EXPECT_EQ(kora::sat_trunc<uint32_t>(-0.9f), 0u);
  EXPECT_EQ(kora::sat_trunc<uint32_t>(-1.0f), 0u);
  EXPECT_EQ(kora::sat_trunc<uint32_t>(4294967040.0f), 4294967040u);
  EXPECT_EQ(kora::sat_trunc<uint32_t>(4294967296.0f), UINT32_MAX);
  EXPECT_EQ(kora::sat_trunc<uint8_t>(255.9f), 255);
  EXPECT_EQ(kora::sat_trunc<uint8_t>(256.0f), 255);
  EXPECT_EQ(kora::sat_trunc<int8_t>(-128.9f), -128);
  EXPECT_EQ(kora::sat_trunc<int8_t>(-129.0f), -128);
  EXPECT_EQ(kora::sat_trunc<uint16_t>(kNaN, uint16_t{7}), 7);
  // 254.5 is a tie and goes to the even 254. 255.5 would go to 256, so it is clamped to 255.
  EXPECT_EQ(kora::sat_round_even<uint8_t>(254.5f), 254);
  EXPECT_EQ(kora::sat_round_even<uint8_t>(255.4f), 255);
  EXPECT_EQ(kora::sat_round_even<uint8_t>(255.5f), 255);
  EXPECT_EQ(kora::sat_round_even<uint8_t>(-0.5f), 0);
  EXPECT_EQ(kora::sat_round_even<uint8_t>(-0.7f), 0);
  EXPECT_EQ(kora::sat_round_even<int8_t>(127.5f), 127);
  EXPECT_EQ(kora::sat_round_even<int8_t>(-128.5f), -128);
  EXPECT_EQ(kora::sat_round_even<int16_t>(-32768.6f), -32768);
  EXPECT_EQ(kora::sat_round_even<uint32_t>(4294967040.0f), 4294967040u);
  // The literals without an f suffix are doubles, so these lines cover the double input. It is
  // needed for cases such as 2147483647.4, since floats just below 2^31 are 128 apart.
  EXPECT_EQ(kora::sat_round_even<int64_t>(-2.5), -2);
  EXPECT_EQ(kora::sat_round_even<int64_t>(9.3e18), INT64_MAX);
  EXPECT_EQ(kora::sat_round_even<int32_t>(2147483647.4), INT32_MAX);
  EXPECT_EQ(kora::sat_round_even<int32_t>(2147483646.5), 2147483646);
  EXPECT_EQ(kora::sat_round_even<int32_t>(-2147483648.5), INT32_MIN);
}

TEST(Saturate, AgreesWithNearbyintInRange) {
  uint32_t s = 99;
  for (int i = 0; i < 200000; ++i) {
    // The sequence relies on unsigned wraparound. The top 26 bits become a signed integer and the
    // low four bits choose how far it is scaled down, so the two come from separate bits: an
    // integer of 5 with a shift of 1 gives 2.5.
    s = s * 1664525u + 1013904223u;
    // Values up to about 2^25 with all kinds of fractions.
    float x = std::ldexp(static_cast<float>(static_cast<int32_t>(s) >> 6), -static_cast<int>(s & 15));
    // The casts on the reference side are defined because x stays far inside the int32 range.
    // std::nearbyint follows the current rounding mode, so the comparison needs the default,
    // nearest even.
    ASSERT_EQ(kora::sat_round_even<int32_t>(x), static_cast<int32_t>(std::nearbyint(x))) << x;
    ASSERT_EQ(kora::sat_trunc<int32_t>(x), static_cast<int32_t>(std::trunc(x))) << x;
  }
}

// The limits again, read from a table at run time: with a literal argument the
// compiler folds the whole conversion and the code under test never runs.
template <typename I, typename F>
struct LimitCase {
  F in;
  I out;
};

// I, F and N are deduced from the table, so an entry's types choose the conversion under test. A
// mismatch does not stop the loop, and the remaining entries are still checked.
template <typename I, typename F, size_t N>
unsigned trunc_failures(LimitCase<I, F> const (&cases)[N]) {
  unsigned bad = 0;
  for (size_t i = 0; i < N; ++i) {
    // The volatile variable forces a real load, so the compiler cannot work out the result from
    // the constant table.
    volatile F in = cases[i].in;
    const I got = kora::sat_trunc<I>(static_cast<F>(in));
    if (got != cases[i].out) {
      ++bad;
      // Widening to int64_t prints 8-bit results as numbers; streamed directly they would appear
      // as characters.
      ADD_FAILURE() << "sat_trunc(" << double(cases[i].in) << ") = " << int64_t(got) << ", not "
                    << int64_t(cases[i].out);
    }
  }
  return bad;
}

template <typename I, typename F, size_t N>
unsigned round_failures(LimitCase<I, F> const (&cases)[N]) {
  unsigned bad = 0;
  for (size_t i = 0; i < N; ++i) {
    volatile F in = cases[i].in;
    const I got = kora::sat_round_even<I>(static_cast<F>(in));
    if (got != cases[i].out) {
      ++bad;
      ADD_FAILURE() << "sat_round_even(" << double(cases[i].in) << ") = " << int64_t(got) << ", not "
                    << int64_t(cases[i].out);
    }
  }
  return bad;
}

TEST(Saturate, TruncationAtTheExactLimitsFromARunTimeTable) {
  // 255.99998f is the largest float below 256 and must truncate to 255 without clamping; 256.0f is
  // the first value that needs the clamp.
  const LimitCase<uint8_t, float> u8[] = {{255.99998f, 255}, {256.0f, 255}, {-0.99999994f, 0}, {-1.0f, 0}};
  const LimitCase<int8_t, float> i8[] = {{127.99999f, 127}, {128.0f, 127}, {-128.99998f, -128}, {-129.0f, -128}};
  const LimitCase<uint16_t, float> u16[] = {{65535.996f, 65535}, {65536.0f, 65535}};
  const LimitCase<int16_t, float> i16[] = {{32767.998f, 32767}, {32768.0f, 32767}, {-32768.998f, -32768},
                                           {-32769.0f, -32768}};
  const LimitCase<uint32_t, float> u32[] = {{4294967040.0f, 4294967040u}, {4294967296.0f, UINT32_MAX},
                                            {-1.0f, 0u}, {kInf, UINT32_MAX}};
  // Floats beyond 2^31 in magnitude are 256 apart, so -2147483904.0f is the first one below
  // INT32_MIN.
  const LimitCase<int32_t, float> i32[] = {{2147483520.0f, 2147483520},  {2147483648.0f, INT32_MAX},
                                           {-2147483648.0f, INT32_MIN},  {-2147483904.0f, INT32_MIN},
                                           {kInf, INT32_MAX},            {-kInf, INT32_MIN}};
  const LimitCase<int32_t, double> i32d[] = {{2147483647.9, INT32_MAX}, {2147483648.0, INT32_MAX},
                                             {-2147483648.9, INT32_MIN}, {-2147483649.0, INT32_MIN}};
  const LimitCase<uint32_t, double> u32d[] = {{4294967295.9, UINT32_MAX}, {4294967296.0, UINT32_MAX},
                                              {-0.9, 0u}};
  // Doubles just below 2^63 are 1024 apart, so 2^63 - 1024 is the largest that converts without
  // clamping.
  const LimitCase<int64_t, double> i64d[] = {{9223372036854774784.0, 9223372036854774784LL},
                                             {9223372036854775808.0, INT64_MAX},
                                             {-9223372036854775808.0, INT64_MIN}};
  EXPECT_EQ(trunc_failures(u8) + trunc_failures(i8) + trunc_failures(u16) + trunc_failures(i16) +
                trunc_failures(u32) + trunc_failures(i32) + trunc_failures(i32d) + trunc_failures(u32d) +
                trunc_failures(i64d),
            0u);
  volatile float nan = kNaN;
  EXPECT_EQ(kora::sat_trunc<uint8_t>(static_cast<float>(nan), uint8_t{9}), 9);
}

TEST(Saturate, RoundingAtTheExactLimitsFromARunTimeTable) {
  // A tie just below a limit rounds (to even) onto the limit or past it.
  const LimitCase<uint8_t, float> u8[] = {{255.49998f, 255}, {255.5f, 255}, {254.5f, 254}, {256.0f, 255},
                                          {-0.5f, 0},        {-0.50000006f, 0}};
  // 127.5 ties to 128 and is clamped, but -128.5 ties to the even -128, which fits. -128.50002f is
  // past the tie, rounds to -129 and is clamped.
  const LimitCase<int8_t, float> i8[] = {{127.49999f, 127}, {127.5f, 127}, {-128.5f, -128}, {-128.50002f, -128}};
  const LimitCase<uint16_t, float> u16[] = {{65535.5f, 65535}, {65534.5f, 65534}, {65536.0f, 65535}};
  const LimitCase<int16_t, float> i16[] = {{32767.5f, 32767}, {-32768.5f, -32768}, {-32767.5f, -32768}};
  const LimitCase<int32_t, float> i32[] = {{2147483520.0f, 2147483520}, {2147483648.0f, INT32_MAX},
                                           {-2147483648.0f, INT32_MIN}, {8388607.5f, 8388608},
                                           {8388608.0f, 8388608},       {-8388607.5f, -8388608}};
  const LimitCase<uint32_t, float> u32[] = {{4294967040.0f, 4294967040u}, {4294967296.0f, UINT32_MAX}};
  // 2147483647.49 rounds down to INT32_MAX itself, whereas 2147483647.5 rounds up to 2^31 and
  // reaches the same result only through the clamp.
  const LimitCase<int32_t, double> i32d[] = {{2147483647.5, INT32_MAX},  {2147483646.5, 2147483646},
                                             {2147483647.49, INT32_MAX}, {-2147483648.5, INT32_MIN},
                                             {-2147483647.5, -2147483648}, {2147483648.0, INT32_MAX}};
  const LimitCase<uint32_t, double> u32d[] = {{4294967295.5, UINT32_MAX}, {4294967294.5, 4294967294u},
                                              {4294967296.0, UINT32_MAX}, {-0.5, 0u}};
  EXPECT_EQ(round_failures(u8) + round_failures(i8) + round_failures(u16) + round_failures(i16) +
                round_failures(i32) + round_failures(u32) + round_failures(i32d) + round_failures(u32d),
            0u);
  volatile float nan = kNaN;
  EXPECT_EQ(kora::sat_round_even<int16_t>(static_cast<float>(nan), int16_t{-3}), -3);
}

}  // namespace
