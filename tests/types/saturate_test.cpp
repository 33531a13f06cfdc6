#include "saturate.h"

#include <gtest/gtest.h>

#include <cmath>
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
  const Case cases[] = {
      {0.0f, 0},         {-0.0f, 0},        {0.5f, 0},          {1.5f, 2},         {2.5f, 2},
      {-0.5f, 0},        {-1.5f, -2},       {-2.5f, -2},        {0.49999997f, 0},  {2.5000002f, 3},
      {-3.7f, -4},       {8388607.5f, 8388608},                 {8388609.0f, 8388609},
      {2147483520.0f, 2147483520},          {2147483648.0f, INT32_MAX},            {3e9f, INT32_MAX},
      {-2147483648.0f, INT32_MIN},          {-3e9f, INT32_MIN}, {kInf, INT32_MAX}, {-kInf, INT32_MIN},
  };
  for (auto const& c : cases) EXPECT_EQ(kora::sat_round_even<int32_t>(c.in), c.out) << c.in;
  EXPECT_EQ(kora::sat_round_even<int32_t>(kNaN), 0);
  EXPECT_EQ(kora::sat_round_even<int32_t>(kNaN, INT32_MIN), INT32_MIN);
}

TEST(Saturate, TruncateAndNarrowTypes) {
  EXPECT_EQ(kora::sat_trunc<int32_t>(-1.9f), -1);
  EXPECT_EQ(kora::sat_trunc<int32_t>(1.9f), 1);
  EXPECT_EQ(kora::sat_trunc<uint32_t>(-0.9f), 0u);
  EXPECT_EQ(kora::sat_trunc<uint32_t>(-1.0f), 0u);
  EXPECT_EQ(kora::sat_trunc<uint32_t>(4294967040.0f), 4294967040u);
  EXPECT_EQ(kora::sat_trunc<uint32_t>(4294967296.0f), UINT32_MAX);
  EXPECT_EQ(kora::sat_trunc<uint8_t>(255.9f), 255);
  EXPECT_EQ(kora::sat_trunc<uint8_t>(256.0f), 255);
  EXPECT_EQ(kora::sat_trunc<int8_t>(-128.9f), -128);
  EXPECT_EQ(kora::sat_trunc<int8_t>(-129.0f), -128);
  EXPECT_EQ(kora::sat_trunc<uint16_t>(kNaN, uint16_t{7}), 7);
  EXPECT_EQ(kora::sat_round_even<uint8_t>(254.5f), 254);
  EXPECT_EQ(kora::sat_round_even<uint8_t>(255.4f), 255);
  EXPECT_EQ(kora::sat_round_even<uint8_t>(255.5f), 255);
  EXPECT_EQ(kora::sat_round_even<uint8_t>(-0.5f), 0);
  EXPECT_EQ(kora::sat_round_even<uint8_t>(-0.7f), 0);
  EXPECT_EQ(kora::sat_round_even<int8_t>(127.5f), 127);
  EXPECT_EQ(kora::sat_round_even<int8_t>(-128.5f), -128);
  EXPECT_EQ(kora::sat_round_even<int16_t>(-32768.6f), -32768);
  EXPECT_EQ(kora::sat_round_even<uint32_t>(4294967040.0f), 4294967040u);
  EXPECT_EQ(kora::sat_round_even<int64_t>(-2.5), -2);
  EXPECT_EQ(kora::sat_round_even<int64_t>(9.3e18), INT64_MAX);
  EXPECT_EQ(kora::sat_round_even<int32_t>(2147483647.4), INT32_MAX);
  EXPECT_EQ(kora::sat_round_even<int32_t>(2147483646.5), 2147483646);
  EXPECT_EQ(kora::sat_round_even<int32_t>(-2147483648.5), INT32_MIN);
}

TEST(Saturate, AgreesWithNearbyintInRange) {
  uint32_t s = 99;
  for (int i = 0; i < 200000; ++i) {
    s = s * 1664525u + 1013904223u;
    // Values up to about 2^25 with all kinds of fractions.
    float x = std::ldexp(static_cast<float>(static_cast<int32_t>(s) >> 6), -static_cast<int>(s & 15));
    ASSERT_EQ(kora::sat_round_even<int32_t>(x), static_cast<int32_t>(std::nearbyint(x))) << x;
    ASSERT_EQ(kora::sat_trunc<int32_t>(x), static_cast<int32_t>(std::trunc(x))) << x;
  }
}

}  // namespace
