#include "tensor/float16.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace {

uint32_t fbits(float f) { return std::bit_cast<uint32_t>(f); }
float ffrom(uint32_t u) { return std::bit_cast<float>(u); }
uint16_t h(float f) { return Float16(f).bits(); }
Float16 hb(uint16_t b) { return Float16::from_bits(b); }

// ---- independent reference models (double arithmetic) ----

// IEEE round-to-nearest-even conversion of a finite double to half bits.
uint16_t ref_ieee_half(double x) {
  uint16_t sign = std::signbit(x) ? 0x8000 : 0;
  double a = std::fabs(x);
  if (a >= 65520.0) return sign | 0x7C00;
  if (a < std::ldexp(1.0, -14)) {
    double q = std::nearbyint(a * std::ldexp(1.0, 24));  // may reach 1024 = smallest normal
    return static_cast<uint16_t>(sign | static_cast<uint16_t>(q));
  }
  int k;
  std::frexp(a, &k);
  int e = k - 1;
  double m = std::nearbyint(std::ldexp(a, 10 - e));
  if (m == 2048.0) {
    m = 1024.0;
    ++e;
  }
  if (e > 15) return sign | 0x7C00;
  return static_cast<uint16_t>(sign | ((e + 15) << 10) | (static_cast<int>(m) - 1024));
}

// The runtime's rule: round to 11 significant bits at the value's own
// exponent, then drop whatever falls below 2^-24 when the result is not normal.
uint16_t ref_runtime_half(float f) {
  uint32_t u = fbits(f);
  if (((u >> 23) & 0xFF) == 0) return static_cast<uint16_t>((u >> 16) & 0x8000);
  double a = std::fabs(static_cast<double>(f));
  uint16_t sign = std::signbit(f) ? 0x8000 : 0;
  int k;
  std::frexp(a, &k);
  int e = k - 1;
  double v = std::ldexp(std::nearbyint(std::ldexp(a, 10 - e)), e - 10);
  if (v < std::ldexp(1.0, -14)) {
    return static_cast<uint16_t>(sign | static_cast<uint16_t>(std::floor(std::ldexp(v, 24))));
  }
  return ref_ieee_half(static_cast<double>(f));
}

double half_value(uint16_t b) {
  int field = (b >> 10) & 0x1F;
  int frac = b & 0x3FF;
  double v = field == 0 ? std::ldexp(frac, -24) : std::ldexp(1024 + frac, field - 25);
  return (b & 0x8000) ? -v : v;
}

bool finite_half(uint16_t b) { return (b & 0x7C00) != 0x7C00; }

// Exponent e of a finite nonzero half, value in [2^e, 2^(e+1)).
int half_exponent(uint16_t b) {
  int k;
  std::frexp(half_value(b), &k);
  return k - 1;
}

struct Lcg {
  uint32_t s;
  uint32_t next() {
    s = s * 1664525u + 1013904223u;
    return s;
  }
};

// ---- conversion from float ----

TEST(Float16Convert, TableOfEdgeCases) {
  struct Case {
    uint32_t in;
    uint16_t out;
  };
  const Case cases[] = {
      {fbits(1.0f), 0x3C00},
      {fbits(-2.0f), 0xC000},
      {fbits(65504.0f), 0x7BFF},
      {fbits(65519.0f), 0x7BFF},
      {fbits(65520.0f), 0x7C00},  // ties to even carries into the infinity
      {fbits(-65520.0f), 0xFC00},
      {fbits(1e-8f), 0x0000},
      {fbits(std::ldexp(1.0f, -14)), 0x0400},
      {fbits(1.0f + std::ldexp(1.0f, -11)), 0x3C00},      // exact tie, even
      {fbits(1.0f + 3 * std::ldexp(1.0f, -11)), 0x3C02},  // exact tie, odd rounds up
      {fbits(1.0f + 3 * std::ldexp(1.0f, -12)), 0x3C01},  // above half
      {0x80000001u, 0x8000},                              // smallest negative float subnormal
      {0x007FFFFFu, 0x0000},                              // largest float subnormal
      {0x00000000u, 0x0000},
      {0x80000000u, 0x8000},
      {fbits(std::ldexp(1.75f, -24)), 0x0001},  // nearest would be 2 units: truncated
      {fbits(std::ldexp(1.0f, -24)), 0x0001},
      {fbits(std::ldexp(1.0f, -25)), 0x0000},
      {fbits(std::ldexp(1.0f, -15)) - 1, 0x0200},  // rounds up to 2^-15 first
      {fbits(std::ldexp(1.0f, -16)) - 1, 0x0100},
      {fbits(std::ldexp(1023.0f, -24)), 0x03FF},
      {fbits(std::ldexp(2047.0f, -25)), 0x03FF},  // 1023.5 units: truncated to 1023
      {0x7F800000u, 0x7C00},
      {0xFF800000u, 0xFC00},
      {0x7FC00000u, 0x7E00},  // quiet NaN
      {0xFFC00000u, 0x7E00},  // the sign is dropped
      {0x7FFFFFFFu, 0x7E00},
      {0x7F800001u, 0x7D00},  // signalling NaN
      {0xFFBFFFFFu, 0x7D00},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(Float16::from_float_bits(c.in).bits(), c.out) << std::hex << "in 0x" << c.in;
    EXPECT_EQ(kora::float_bits_to_half(c.in), c.out) << std::hex << "in 0x" << c.in;
  }
  // The float constructor agrees with the bit form for non-NaN inputs.
  EXPECT_EQ(h(65520.0f), 0x7C00);
  EXPECT_EQ(h(-0.0f), 0x8000);
  EXPECT_EQ(h(std::ldexp(1.75f, -24)), 0x0001);
}

TEST(Float16Convert, MatchesIeeeExceptForTruncationBelowNormalRange) {
  int below_normal_diffs = 0;
  for (uint64_t v = 0; v < (1ull << 32); v += 4093) {
    uint32_t u = static_cast<uint32_t>(v);
    if (((u >> 23) & 0xFF) == 0xFF) continue;
    uint16_t got = Float16::from_float_bits(u).bits();
    ASSERT_EQ(got, ref_runtime_half(ffrom(u))) << std::hex << "in 0x" << u;
    uint16_t ieee = ref_ieee_half(static_cast<double>(ffrom(u)));
    if ((got & 0x7C00) != 0) {
      ASSERT_EQ(got, ieee) << std::hex << "in 0x" << u;  // normal or infinity: IEEE
    } else if (got != ieee) {
      // Never more than one unit smaller in magnitude.
      ASSERT_EQ((ieee & 0x7FFF) - (got & 0x7FFF), 1) << std::hex << "in 0x" << u;
      ++below_normal_diffs;
    }
  }
  EXPECT_GT(below_normal_diffs, 0);
}

TEST(Float16Convert, DenseSweepOfTheHalfRange) {
  // Every float whose exponent lies in or around the half range, in steps
  // that touch all rounding positions.
  for (uint32_t x = 90; x <= 145; ++x) {
    for (uint32_t g = 0; g < (1u << 23); g += 997) {
      for (uint32_t s = 0; s < 2; ++s) {
        uint32_t u = (s << 31) | (x << 23) | g;
        ASSERT_EQ(Float16::from_float_bits(u).bits(), ref_runtime_half(ffrom(u))) << std::hex << u;
      }
    }
  }
}

// The exact edges through the float constructor, read from a table at run
// time so that no conversion is folded: the largest float that still rounds to
// 65504 and the first that overflows, and both sides of the normal range.
TEST(Float16Convert, ExactEdgesFromARunTimeTable) {
  struct Case {
    uint32_t in;
    uint16_t out;
  };
  static const Case cases[] = {
      {0x477FEFFFu, 0x7BFF}, {0x477FF000u, 0x7C00}, {0xC77FEFFFu, 0xFBFF}, {0xC77FF000u, 0xFC00},
      {0x38800000u, 0x0400}, {0x387FFFFFu, 0x0400}, {0x387FC000u, 0x03FF}, {0x33800000u, 0x0001},
      {0x337FFFFFu, 0x0001}, {0x337FEFFFu, 0x0000}, {0x33FFFFFFu, 0x0002}, {0xB3800000u, 0x8001},
  };
  for (auto const& c : cases) {
    volatile uint32_t in = c.in;
    const float f = ffrom(in);
    EXPECT_EQ(Float16(f).bits(), c.out) << std::hex << "in 0x" << c.in;
    EXPECT_EQ(c.out, ref_runtime_half(ffrom(c.in))) << std::hex << "table entry 0x" << c.in;
    volatile uint16_t hbits = c.out;
    if (finite_half(c.out)) {
      EXPECT_EQ(kora::half_to_float_bits(hbits), fbits(static_cast<float>(half_value(c.out)))) << std::hex << c.out;
    }
  }
}

// ---- conversion to float ----

TEST(Float16Decode, ExactValuesAndSpecialPatterns) {
  struct Case {
    uint16_t in;
    uint32_t out;
  };
  const Case cases[] = {
      {0x0000, 0x00000000u},
      {0x8000, 0x80000000u},
      {0x0001, fbits(std::ldexp(1.0f, -24))},
      {0x03FF, fbits(std::ldexp(1023.0f, -24))},
      {0x0400, fbits(std::ldexp(1.0f, -14))},
      {0x3C00, fbits(1.0f)},
      {0xBC01, fbits(-(1.0f + std::ldexp(1.0f, -10)))},
      {0x7BFF, fbits(65504.0f)},
      {0x7C00, 0x7F800000u},
      {0xFC00, 0xFF800000u},
      {0x7E00, 0x7F800000u + 0x200000u + 1u},
      {0x7D00, 0x7F800001u},
      {0xFE01, 0xFFA00001u},
      {0x7C01, 0x7F800001u},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(hb(c.in).to_float_bits(), c.out) << std::hex << "in 0x" << c.in;
    EXPECT_EQ(kora::half_to_float_bits(c.in), c.out) << std::hex << "in 0x" << c.in;
  }
  EXPECT_EQ(hb(0x0001).to_float(), std::ldexp(1.0f, -24));
  EXPECT_EQ(static_cast<float>(hb(0xC500)), -5.0f);
}

TEST(Float16Decode, EveryFiniteHalfRoundTrips) {
  for (uint32_t b = 0; b < 0x10000; ++b) {
    uint16_t hbits = static_cast<uint16_t>(b);
    uint32_t f = hb(hbits).to_float_bits();
    if (!finite_half(hbits)) {
      EXPECT_EQ(f & 0x7F800000u, 0x7F800000u);
      EXPECT_EQ((f & 0x007FFFFFu) != 0, (hbits & 0x3FF) != 0);
      continue;
    }
    ASSERT_EQ(static_cast<double>(ffrom(f)), half_value(hbits)) << std::hex << b;
    ASSERT_EQ(Float16::from_float_bits(f).bits(), hbits) << std::hex << b;
  }
}

// ---- arithmetic ----

TEST(Float16Arith, TableOfEdgeCases) {
  struct Case {
    char op;
    uint16_t a, b, out;
  };
  const Case cases[] = {
      {'+', 0x0001, 0x0001, 0x0002},
      {'+', 0x0400, 0x83FF, 0x0001},  // 2^-14 - 1023 * 2^-24
      {'+', 0x3C00, 0x1000, 0x3C00},  // 11 exponents apart, exact tie, even
      {'+', 0x3C01, 0x1000, 0x3C02},  // the same tie from an odd significand
      {'+', 0x3C00, 0x0C00, 0x3C00},  // 12 apart: b ignored
      {'+', 0x0C00, 0xBC00, 0xBC00},  // 12 apart the other way round
      {'+', 0xBE85, 0x6C00, 0x6C00},  // 4096 - 1.63 stays 4096 (12 apart)
      {'+', 0x3C00, 0xBC00, 0x0000},
      {'+', 0xBC00, 0x3C00, 0x0000},  // exact cancellation is +0
      {'+', 0x0000, 0x8000, 0x8000},  // the second operand unchanged
      {'+', 0x8000, 0x0000, 0x0000},
      {'+', 0x8000, 0x3C00, 0x3C00},
      {'+', 0x3C00, 0x8000, 0x3C00},
      {'+', 0x3C00, 0x3C00, 0x4000},
      {'+', 0x7BFF, 0x7BFF, 0x7C00},  // overflow
      {'+', 0x7BFF, 0x4F80, 0x7C00},  // 65504 + 30: rounds up to 65536
      {'+', 0x7BFF, 0x4C00, 0x7C00},  // 65504 + 16: tie, the odd significand rounds up
      {'+', 0x7BFE, 0x4C00, 0x7BFE},  // 65472 + 16: tie, stays even
      {'+', 0xFBFF, 0xFBFF, 0xFC00},
      {'+', 0x7C00, 0xFC00, 0x7E00},
      {'+', 0xFC00, 0x7C00, 0x7E00},
      {'+', 0x7C00, 0x7C00, 0x7C00},
      {'+', 0x7C00, 0xBC00, 0x7C00},
      {'+', 0x3C00, 0xFC00, 0xFC00},
      {'+', 0x7D01, 0x7E02, 0x7D01},  // first NaN wins
      {'+', 0x3C00, 0xFE02, 0xFE02},
      {'+', 0x7C00, 0x7D55, 0x7D55},
      {'-', 0x3C00, 0x3C00, 0x0000},
      {'-', 0x3C00, 0x4000, 0xBC00},
      {'-', 0x7C00, 0x7C00, 0x7E00},
      {'*', 0x0000, 0x7C00, 0x7E00},
      {'*', 0xFC00, 0x8000, 0x7E00},
      {'*', 0x7BFF, 0x4000, 0x7C00},
      {'*', 0xFBFF, 0x4000, 0xFC00},
      {'*', 0x3C00, 0x3C00, 0x3C00},
      {'*', 0x4000, 0x4200, 0x4600},  // 2 * 3
      {'*', 0xC000, 0x4200, 0xC600},
      {'*', 0x8000, 0x3C00, 0x8000},
      {'*', 0x0000, 0xBC00, 0x8000},
      {'*', 0x7C00, 0xC000, 0xFC00},
      {'*', 0x3C00, 0x7E01, 0x7E01},
      {'*', 0x7D03, 0x7E01, 0x7D03},
      {'*', 0x0001, 0x3800, 0x0000},  // 2^-25 truncated
      {'*', 0x0003, 0x3800, 0x0001},  // 1.5 units truncated
      {'*', 0x0400, 0x3800, 0x0200},  // 2^-15
      {'*', 0x0400, 0x3BFF, 0x03FF},  // just below the smallest normal: truncated
      {'*', 0x1400, 0x1400, 0x0010},  // 2^-10 * 2^-10 = 2^-20
      {'*', 0x0400, 0x0400, 0x0000},  // 2^-28
      {'*', 0x3E00, 0x3E00, 0x4080},  // 1.5 * 1.5 = 2.25
  };
  for (auto const& c : cases) {
    Float16 r = c.op == '+' ? hb(c.a) + hb(c.b) : c.op == '-' ? hb(c.a) - hb(c.b) : hb(c.a) * hb(c.b);
    EXPECT_EQ(r.bits(), c.out) << std::hex << "0x" << c.a << ' ' << c.op << " 0x" << c.b;
  }
}

TEST(Float16Arith, NegationFlipsOnlyTheSign) {
  EXPECT_EQ((-hb(0x0000)).bits(), 0x8000);
  EXPECT_EQ((-hb(0x7BFF)).bits(), 0xFBFF);
  EXPECT_EQ((-hb(0x7E00)).bits(), 0xFE00);
  EXPECT_EQ((-hb(0xFC00)).bits(), 0x7C00);
}

uint16_t random_finite_half(Lcg& g) {
  for (;;) {
    uint16_t b = static_cast<uint16_t>(g.next() >> 16);
    if (finite_half(b)) return b;
  }
}

TEST(Float16Arith, SumRoundsTheExactSumToNearestEven) {
  Lcg g{12345};
  for (int i = 0; i < 400000; ++i) {
    uint16_t a = random_finite_half(g);
    uint16_t b = random_finite_half(g);
    // Bias half the pairs towards nearby exponents, where rounding happens.
    if (i & 1) b = static_cast<uint16_t>((b & 0x83FF) | (a & 0x7C00));
    uint16_t got = (hb(a) + hb(b)).bits();
    uint16_t want;
    if ((a & 0x7FFF) == 0) {
      want = b;
    } else if ((b & 0x7FFF) == 0) {
      want = a;
    } else if (std::abs(half_exponent(a) - half_exponent(b)) > 11) {
      // Too far apart to interact: the larger operand, even where an opposite
      // sign just below a power of two would round to the next lower half.
      want = half_exponent(a) > half_exponent(b) ? a : b;
    } else {
      double s = half_value(a) + half_value(b);  // exact in double
      want = s == 0.0 ? 0 : ref_ieee_half(s);
    }
    ASSERT_EQ(got, want) << std::hex << "0x" << a << " + 0x" << b;
  }
}

// Product rounded as the runtime does: to 11 bits when the significand
// product has 21 bits, else to 12 bits and then once more to 11 bits; below
// the normal range the rounded value is truncated to the 2^-24 grid.
uint16_t ref_runtime_mul(uint16_t a, uint16_t b) {
  uint16_t sign = (a ^ b) & 0x8000;
  double p = std::fabs(half_value(a) * half_value(b));  // exact in double
  if (p == 0.0) return sign;
  int k;
  std::frexp(p, &k);
  int e = k - 1;
  // Significand of the product with respect to the exponents of the operands:
  // p = P * 2^(e - 20) with P the 21- or 22-bit integer product.
  double r11 = std::nearbyint(std::ldexp(p, 10 - e));  // 11 bits
  double r12 = std::nearbyint(std::ldexp(p, 11 - e));  // 12 bits
  double v;
  // Whether the integer product has 22 bits depends on the significands.
  auto unpack_m = [](uint16_t x) {
    int field = (x >> 10) & 0x1F;
    int frac = x & 0x3FF;
    if (field) return 1024 + frac;
    while (frac < 1024) frac <<= 1;
    return frac;
  };
  double P = static_cast<double>(unpack_m(a)) * unpack_m(b);
  if (P >= 2097152.0) {  // 22 bits: first to 12 bits, then to 11
    v = std::ldexp(r12, e - 11);
    double second = std::nearbyint(std::ldexp(v, 10 - e));
    double v11 = std::ldexp(second, e - 10);
    if (v >= std::ldexp(1.0, -14)) v = v11;
  } else {
    v = std::ldexp(r11, e - 10);
  }
  if (v < std::ldexp(1.0, -14)) {
    return static_cast<uint16_t>(sign | static_cast<uint16_t>(std::floor(std::ldexp(v, 24))));
  }
  return static_cast<uint16_t>(sign | ref_ieee_half(v));
}

TEST(Float16Arith, ProductFollowsTheRoundingRule) {
  Lcg g{777};
  int double_rounding_seen = 0;
  for (int i = 0; i < 400000; ++i) {
    uint16_t a = random_finite_half(g);
    uint16_t b = random_finite_half(g);
    // Keep most products inside the half range.
    if (i & 1) b = static_cast<uint16_t>((b & 0x83FF) | ((30 - ((a >> 10) & 0x1F) + (i % 7)) % 31 << 10));
    uint16_t got = (hb(a) * hb(b)).bits();
    uint16_t want = ref_runtime_mul(a, b);
    ASSERT_EQ(got, want) << std::hex << "0x" << a << " * 0x" << b;
    if ((got & 0x7C00) != 0 && (got & 0x7C00) != 0x7C00) {
      double exact = half_value(a) * half_value(b);
      if (got != (ref_ieee_half(exact) | (exact < 0 ? 0x8000 : 0))) ++double_rounding_seen;
    }
  }
  EXPECT_GT(double_rounding_seen, 0);  // the second rounding is observable
}

// ---- alternative encoding ----

TEST(Float16Alt, ExtendedRangeWithoutInfinities) {
  EXPECT_EQ(Float16::from_float_alt(65520.0f).bits(), 0x7C00);
  EXPECT_EQ(hb(0x7C00).to_float_alt(), 65536.0f);
  EXPECT_EQ(Float16::from_float_alt(131008.0f).bits(), 0x7FFF);
  EXPECT_EQ(hb(0x7FFF).to_float_alt(), 131008.0f);
  EXPECT_EQ(hb(0xFFFF).to_float_alt(), -131008.0f);
  EXPECT_EQ(Float16::from_float_alt(200000.0f).bits(), 0x7FFF);
  EXPECT_EQ(Float16::from_float_alt(-200000.0f).bits(), 0xFFFF);
  EXPECT_EQ(Float16::from_float_alt(-65536.0f).bits(), 0xFC00);
  EXPECT_EQ(Float16::from_float_alt(65600.0f).bits(), 0x7C01);   // 65600 = 1025 * 64
  EXPECT_EQ(Float16::from_float_alt(65631.0f).bits(), 0x7C01);   // below the midpoint
  EXPECT_EQ(Float16::from_float_alt(65632.0f).bits(), 0x7C02);   // midpoint of 1025 and 1026: even
  EXPECT_EQ(Float16::from_float_alt(65568.0f).bits(), 0x7C00);   // midpoint of 1024 and 1025: even
  EXPECT_EQ(Float16::from_float_alt(1.0f).bits(), 0x3C00);        // ordinary range
  EXPECT_EQ(Float16::from_float_alt(std::numeric_limits<float>::infinity()).bits(), 0x7FFF);
  EXPECT_EQ(Float16::from_float_alt(-std::numeric_limits<float>::infinity()).bits(), 0xFFFF);
  EXPECT_EQ(Float16::from_float_alt(std::numeric_limits<float>::quiet_NaN()).bits(), 0x7FFF);
  EXPECT_EQ(Float16::from_float_alt(-std::numeric_limits<float>::quiet_NaN()).bits(), 0x7FFF);
  EXPECT_EQ(hb(0x3C00).to_float_alt(), 1.0f);
  EXPECT_EQ(hb(0x0001).to_float_alt(), std::ldexp(1.0f, -24));
  // Every alternative word of the top exponent round-trips.
  for (uint32_t f = 0; f < 0x400; ++f) {
    for (uint32_t s : {0u, 0x8000u}) {
      uint16_t w = static_cast<uint16_t>(s | 0x7C00u | f);
      ASSERT_EQ(Float16::from_float_alt(hb(w).to_float_alt()).bits(), w) << std::hex << w;
    }
  }
}

TEST(Float16Type, PlainValueType) {
  static_assert(std::is_trivially_copyable_v<Float16>);
  static_assert(std::is_trivially_default_constructible_v<Float16>);
  EXPECT_EQ(Float16{}.bits(), 0);
  Float16 x = 2.5f;
  EXPECT_EQ(x.bits(), 0x4100);
}

}  // namespace
