// Copies of flat tensors by whole runs: every pair of encodings gives the
// bytes of the element-by-element copy (rounding ties, saturation, NaN and
// infinities, row tails past the vector width), and the run walker puts each
// element where the padded dims place it.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tensor/element_runs.h"
#include "tensor/tensor_utility.h"
#include "tensor_test_util.h"

namespace {

using kdu_test::odef;
using kdu_test::Storage;
using kdu_test::TestGraph;

// Source bytes: for float sources the values at the edges of the
// conversions, for half sources NaNs, infinities and the largest finite
// values, for codes every bit pattern; random bits fill the rest.
std::vector<uint8_t> source_bytes(DType t, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  const size_t e = t == DType::Float32 || t == DType::Int32 || t == DType::QInt32 ? 4 : (t == DType::QUInt8 || t == DType::QInt8 ? 1 : 2);
  std::vector<uint8_t> b(n * e);
  for (auto& x : b) x = uint8_t(rng());
  auto put32 = [&](size_t i, uint32_t v) { std::memcpy(&b[i * 4], &v, 4); };
  auto putf = [&](size_t i, float v) { std::memcpy(&b[i * 4], &v, 4); };
  if (t == DType::Float32) {
    const float specials[] = {1.25f, 1.75f, -1.25f, 0.25f, 0.75f, -0.0f, 0.0f, 1e30f, -1e30f, 122.75f, 122.25f,
                              std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                              1e-40f, 2147483648.0f, -2147483904.0f, 63.0f, -69.0f};
    size_t i = 0;
    for (float v : specials) putf(i++, v);
    put32(i++, 0x7FC00000u);  // quiet NaN
    put32(i++, 0x7F800001u);  // signalling NaN
    put32(i++, 0xFFA00001u);  // negative signalling NaN with a payload
    // Random values in the range the codes cover, most of the rest, and the
    // specials again every 41 elements, in every lane of the vector steps.
    std::uniform_real_distribution<float> u(-80.0f, 80.0f);
    const size_t specials_end = i;
    for (; i < n; ++i) putf(i, (i % 7 == 0) ? std::round(u(rng)) + 0.25f * float(i % 4) : u(rng));
    for (size_t j = 64, k = 0; j < n; j += 41, ++k) std::memcpy(&b[j * 4], &b[(k % specials_end) * 4], 4);
  } else if (t == DType::Float16) {
    const uint16_t specials[] = {0x7C00, 0xFC00, 0x7E00, 0x7D01, 0xFD55, 0x7BFF, 0xFBFF, 0x8000, 0x0001, 0x3C00};
    for (size_t i = 0; i < std::size(specials) && i < n; ++i) std::memcpy(&b[i * 2], &specials[i], 2);
  } else if (t == DType::Int32) {
    const uint32_t specials[] = {0x7FFFFFFFu, 0x80000000u, 16777217u, 0u, 0xFFFFFFFFu};
    for (size_t i = 0; i < std::size(specials) && i < n; ++i) put32(i, specials[i]);
  } else if (e == 1) {
    for (size_t i = 0; i < 256 && i < n; ++i) b[i] = uint8_t(i);
  }
  return b;
}

struct Enc {
  DType t;
  int32_t offset;
  float scale;
};

template <typename D, typename S>
void expect_runs_match_elements(Enc de, Enc se, std::array<uint32_t, 4> ddims, std::array<uint32_t, 4> sdims,
                                bool reshape) {
  TestGraph tg;
  Storage st;
  ConcreteTensor<S> src(nullptr, odef(S::dtype, sdims, se.offset, se.scale), tg.g());
  ConcreteTensor<D> fast(nullptr, odef(D::dtype, ddims, de.offset, de.scale), tg.g());
  ConcreteTensor<D> ref(nullptr, odef(D::dtype, ddims, de.offset, de.scale), tg.g());
  st.attach_flat(src);
  st.attach_flat(fast);
  st.attach_flat(ref);
  const size_t n = size_t(sdims[0]) * sdims[1] * sdims[2] * sdims[3];
  const std::vector<uint8_t> bytes = source_bytes(S::dtype, n, 7u + unsigned(D::dtype) * 31u);
  std::memcpy(src.raw_data(), bytes.data(), bytes.size());
  std::memset(fast.raw_data(), 0xA5, fast.total_storage_bytes());
  std::memset(ref.raw_data(), 0xA5, ref.total_storage_bytes());
  if (reshape) {
    kora::tensor_copy_4d(fast, src);
    kora::tensor_copy_4d_elements(ref, src);
  } else {
    EXPECT_EQ(kora::tensor_copy(fast, src), 0);
    EXPECT_EQ(kora::tensor_copy_elements(ref, src), 0);
  }
  ASSERT_EQ(fast.total_storage_bytes(), ref.total_storage_bytes());
  auto const* f = static_cast<uint8_t const*>(fast.raw_data());
  auto const* r = static_cast<uint8_t const*>(ref.raw_data());
  const unsigned eb = fast.total_storage_bytes() / unsigned(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t a = 0, b = 0;
    std::memcpy(&a, f + i * eb, eb);
    std::memcpy(&b, r + i * eb, eb);
    if (a != b) {
      uint32_t in = 0;
      std::memcpy(&in, bytes.data() + i * (bytes.size() / n), bytes.size() / n);
      ADD_FAILURE() << "element " << i << ": runs 0x" << std::hex << a << ", elements 0x" << b << ", source 0x" << in;
      return;
    }
  }
}

using namespace Tdefs;

TEST(ElementRuns, EveryEncodingPairMatchesTheElementCopy) {
  // Rows of 67: two 32-element vector steps and a tail of 3.
  const std::array<uint32_t, 4> d{1, 3, 1, 67};
  const Enc f{DType::Float32, 0, 1.0f}, h{DType::Float16, 0, 1.0f}, i{DType::Int32, 0, 1.0f};
  const Enc u8a{DType::QUInt8, 10, 0.5f}, u8b{DType::QUInt8, 128, 0.37f}, i8a{DType::QInt8, -3, 0.25f};
  const Enc u16a{DType::QUInt16, 300, 0.01f}, i16a{DType::QInt16, -7, 0.125f}, q32{DType::QInt32, 5, 0.75f};
  // Floats into codes: ties (1.25 and 1.75 land on 12.5 and 13.5), clamps,
  // NaNs to the offset's code.
  expect_runs_match_elements<QuantUint8, PlainFloat>(u8a, f, d, d, false);
  expect_runs_match_elements<QuantUint8, PlainFloat>(u8b, f, d, d, false);
  expect_runs_match_elements<QuantInt8, PlainFloat>(i8a, f, d, d, false);
  expect_runs_match_elements<QuantInt8, PlainFloat>(Enc{DType::QInt8, 200, 0.5f}, f, d, d, false);
  expect_runs_match_elements<QuantUint16, PlainFloat>(u16a, f, d, d, false);
  expect_runs_match_elements<QuantInt16, PlainFloat>(i16a, f, d, d, false);
  expect_runs_match_elements<QuantInt32, PlainFloat>(q32, f, d, d, false);
  expect_runs_match_elements<Int32, PlainFloat>(i, f, d, d, false);
  expect_runs_match_elements<PlainFloat16, PlainFloat>(h, f, d, d, false);
  expect_runs_match_elements<PlainFloat, PlainFloat>(f, f, d, d, false);
  // Codes into floats and into other codes (the 8-bit table).
  expect_runs_match_elements<PlainFloat, QuantUint8>(f, u8a, d, d, false);
  expect_runs_match_elements<QuantUint8, QuantUint8>(u8b, u8a, d, d, false);
  expect_runs_match_elements<QuantUint8, QuantUint8>(u8a, u8a, d, d, false);
  expect_runs_match_elements<QuantInt8, QuantUint8>(i8a, u8a, d, d, false);
  expect_runs_match_elements<QuantUint16, QuantInt8>(u16a, i8a, d, d, false);
  expect_runs_match_elements<Int32, QuantUint8>(i, u8b, d, d, false);
  expect_runs_match_elements<PlainFloat16, QuantInt8>(h, i8a, d, d, false);
  // A zero scale: every code reads as 0 and writes back as the offset's code.
  expect_runs_match_elements<QuantUint8, QuantUint8>(Enc{DType::QUInt8, 3, 0.0f}, Enc{DType::QUInt8, 3, 0.0f}, d,
                                                     d, false);
  // Wider codes, halves (infinities clamp to 65504) and integers past 2^24.
  expect_runs_match_elements<QuantUint16, QuantUint16>(u16a, u16a, d, d, false);
  expect_runs_match_elements<QuantInt16, QuantInt16>(i16a, i16a, d, d, false);
  expect_runs_match_elements<QuantInt16, QuantUint16>(i16a, u16a, d, d, false);
  expect_runs_match_elements<QuantUint8, QuantInt16>(u8a, i16a, d, d, false);
  expect_runs_match_elements<QuantInt32, QuantInt32>(q32, q32, d, d, false);
  expect_runs_match_elements<PlainFloat16, PlainFloat16>(h, h, d, d, false);
  expect_runs_match_elements<PlainFloat, PlainFloat16>(f, h, d, d, false);
  expect_runs_match_elements<QuantUint8, PlainFloat16>(u8a, h, d, d, false);
  expect_runs_match_elements<Int32, Int32>(i, i, d, d, false);
  expect_runs_match_elements<PlainFloat, Int32>(f, i, d, d, false);
}

TEST(ElementRuns, ReshapingCopiesMatchTheElementCopy) {
  const Enc f{DType::Float32, 0, 1.0f}, u8a{DType::QUInt8, 10, 0.5f}, u8b{DType::QUInt8, 0, 1.0f};
  expect_runs_match_elements<QuantUint8, PlainFloat>(u8a, f, {1, 5, 7, 3}, {1, 1, 35, 3}, true);
  expect_runs_match_elements<QuantUint8, QuantUint8>(u8b, u8b, {2, 2, 2, 33}, {1, 4, 33, 2}, true);
  expect_runs_match_elements<PlainFloat, QuantUint8>(f, u8a, {1, 1, 1, 1001}, {7, 11, 13, 1}, true);
}

TEST(ElementRuns, CodesIntoCodesOfAnotherEncodingMatchTheElementCopy) {
  // 8-bit codes into 8-bit codes: short runs (no whole vector), and all 256 codes
  // followed by tails of 0 to 33. Pairs whose sums land on exact halves
  // (ties to even), that saturate at both ends, step from 0 to 255 within a
  // code or two, keep nearly one code, have offsets outside the codes, and a
  // decreasing table (a negative scale).
  struct Pair {
    Enc to, from;
  };
  const Pair pairs[] = {
      {{DType::QUInt8, 128, 1.0f}, {DType::QUInt8, 10, 0.5f}},      // halves: ties
      {{DType::QUInt8, 100, 0.5f}, {DType::QUInt8, 128, 0.75f}},    // 1.5 a code: ties, both ends saturate
      {{DType::QUInt8, 128, 0.25f}, {DType::QUInt8, 128, 0.5f}},    // 2 a code: both ends saturate
      {{DType::QUInt8, 17, 0.0185f}, {DType::QUInt8, 120, 0.05f}},  // 0.37 a code
      {{DType::QUInt8, 0, 0.3f}, {DType::QUInt8, 0, 0.1f}},         // a third of a code
      {{DType::QUInt8, 3, 1.0f}, {DType::QUInt8, 0, 1.0f}},         // shifted by 3
      {{DType::QUInt8, 128, 0.01f}, {DType::QUInt8, 127, 3.0f}},    // a step from 0 to 255
      {{DType::QUInt8, 7, 1.0f}, {DType::QUInt8, 128, 0.001f}},     // nearly one code
      {{DType::QUInt8, 300, 0.5f}, {DType::QUInt8, 0, 0.25f}},      // offset above the codes
      {{DType::QUInt8, -50, 0.5f}, {DType::QUInt8, 0, 0.25f}},      // offset below the codes
      {{DType::QUInt8, 128, 0.5f}, {DType::QUInt8, 128, -0.5f}},    // decreasing
  };
  // The same pairs between signed and unsigned codes (the signed side's
  // offset moved by -128 to keep the values).
  auto runs = [](auto to_type, auto from_type, Enc to, Enc from) {
    using D = decltype(to_type);
    using S = decltype(from_type);
    if (D::dtype == DType::QInt8) to.t = DType::QInt8, to.offset -= 128;
    if (S::dtype == DType::QInt8) from.t = DType::QInt8, from.offset -= 128;
    SCOPED_TRACE(testing::Message() << "to (" << int(D::dtype) << ", " << to.offset << ", " << to.scale << ") from ("
                                    << int(S::dtype) << ", " << from.offset << ", " << from.scale << ")");
    for (uint32_t n = 1; n <= 33; ++n) {
      expect_runs_match_elements<D, S>(to, from, {1, 1, 1, n}, {1, 1, 1, n}, false);
      expect_runs_match_elements<D, S>(to, from, {1, 1, 1, 256 + n}, {1, 1, 1, 256 + n}, false);
    }
    expect_runs_match_elements<D, S>(to, from, {1, 1, 1, 256}, {1, 1, 1, 256}, false);
  };
  for (Pair const& p : pairs) {
    runs(QuantUint8{}, QuantUint8{}, p.to, p.from);
    runs(QuantInt8{}, QuantUint8{}, p.to, p.from);
    runs(QuantUint8{}, QuantInt8{}, p.to, p.from);
    runs(QuantInt8{}, QuantInt8{}, p.to, p.from);
  }
}

// A converter between two scale-offset encodings of 8-bit codes (signed
// where the offset's type says so), checked against the per-element form
// over every code followed by every tail of a vector step; whether the
// fitted map computes the codes.
void expect_codes_match_plain(kora::element_runs::RunConverter const& conv) {
  const unsigned eb = conv.dst_bytes();
  std::vector<uint8_t> codes(256 + 33);
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = uint8_t(i * 167u + 3u);
  for (uint32_t n : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 256u, 257u, 271u, 272u, 287u, 288u, 289u}) {
    std::vector<uint8_t> a((n + 1) * eb, 0x5A), b((n + 1) * eb, 0x5A);
    conv.convert(a.data(), codes.data(), n);
    conv.convert_plain(b.data(), codes.data(), n);
    ASSERT_EQ(a, b) << "n = " << n;
    EXPECT_EQ(a[n * eb], 0x5A) << "written past the run, n = " << n;
  }
}

template <typename D, typename S>
void expect_fitted_codes_match(D const& to, S const& from, bool fitted) {
  kora::element_runs::RunConverter conv;
  ASSERT_TRUE(conv.choose(&to, &from));
  EXPECT_EQ(conv.maps_codes(), fitted);
  expect_codes_match_plain(conv);
}

TEST(ElementRuns, EightBitCodesOfEitherSignByTheFittedMap) {
  // u8 into i8, i8 into u8 and i8 into i8 by the map fitted to the unsigned
  // codes' table (the signed side's top bit flipped): ratios near 1, large
  // (saturating both ends) and small, zero, offsets at the codes' limits and
  // past them. A decreasing table and one that steps from one end to the
  // other are refused and looked up.
  using U8 = ScaleOffsetInterface<unsigned char>;
  using I8 = ScaleOffsetInterface<signed char>;
  struct Case {
    int32_t to_offset;
    float to_scale;
    int32_t from_offset;
    float from_scale;
    bool fitted;
  };
  const Case cases[] = {
      {-111, 0.37f * 0.0371f, 117, 0.0371f, true},  // 2.7 a code
      {3, 1.0f, 0, 1.0f, true},                     // shifted by 3
      {-128, 0.999f, 127, 1.0f, true},              // nearly one code, offsets at the limits
      {-3, 0.25f, 128, 0.75f, true},                // 3 a code: both ends saturate
      {127, 0.01f, -128, 0.005f, true},             // half a code: ties, saturating
      {0, 1.0f, 0, 0.5f, true},                     // half a code: ties to even, a bit a code
      {5, 1.0f, 0, 0.01f, true},                    // a hundredth of a code
      {200, 0.5f, -300, 0.25f, true},               // offsets past the codes
      {7, 1.0f, 0, 0.0f, true},                     // a zero scale: one code
      {0, 0.5f, 0, -0.5f, false},                   // decreasing
      {0, 0.01f, 100, 3.0f, false},                 // 300 a code: a step
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::Message() << "to (" << c.to_offset << ", " << c.to_scale << ") from (" << c.from_offset
                                    << ", " << c.from_scale << ")");
    expect_fitted_codes_match(I8(c.to_offset, c.to_scale), U8(c.from_offset + 128, c.from_scale), c.fitted);
    expect_fitted_codes_match(U8(c.to_offset + 128, c.to_scale), I8(c.from_offset, c.from_scale), c.fitted);
    expect_fitted_codes_match(I8(c.to_offset, c.to_scale), I8(c.from_offset, c.from_scale), c.fitted);
  }
}

TEST(ElementRuns, EightBitCodesIntoSixteenBitCodesByTheVectorForm) {
  // u8 and i8 codes into u16 and i16 codes by the vector form of the copy's
  // arithmetic, kept where it gives every code of the table: ratios near 1,
  // large (saturating both ends) and small, ties (1.5 a code), offsets at
  // the codes' limits, source offsets at +-2^22 (the widest the form that
  // puts codes under a float's exponent takes exactly) and just past them.
  // A NaN scale (the codes give the offset's code) and a rounding mode other
  // than to nearest (the codes still round to nearest even) are refused and
  // looked up.
  using U8 = ScaleOffsetInterface<unsigned char>;
  using I8 = ScaleOffsetInterface<signed char>;
  using U16 = ScaleOffsetInterface<unsigned short>;
  using I16 = ScaleOffsetInterface<short>;
  struct Case {
    int32_t to_offset;
    float to_scale;
    int32_t from_offset;
    float from_scale;
  };
  const Case cases[] = {
      {30000, 0.001f, 117, 0.0371f},         // 37.1 a code
      {3, 0.999f, 0, 1.0f},                  // nearly one code
      {65535, 0.5f, 255, 0.75f},             // 1.5 a code: ties, offsets at the limits
      {32768, 0.0001f, 128, 0.05f},          // 500 a code: both ends saturate
      {100, 1.0f, 0, 0.003f},                // a third of a hundredth of a code
      {(1 << 22) + 100, 1.0f, 1 << 22, 1.0f},     // offsets of 2^22
      {-(1 << 22) + 7, 1.0f, -(1 << 22), 1.0f},   // and of -2^22
      {(1 << 22) + 101, 1.0f, (1 << 22) + 1, 1.0f},  // past them
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::Message() << "to (" << c.to_offset << ", " << c.to_scale << ") from (" << c.from_offset
                                    << ", " << c.from_scale << ")");
    auto expect = [](Interface const& to, Interface const& from) {
      kora::element_runs::RunConverter conv;
      ASSERT_TRUE(conv.choose(&to, &from));
      EXPECT_TRUE(conv.widens_codes());
      expect_codes_match_plain(conv);
    };
    expect(U16(c.to_offset, c.to_scale), U8(c.from_offset, c.from_scale));
    expect(I16(c.to_offset - 32768, c.to_scale), U8(c.from_offset, c.from_scale));
    expect(U16(c.to_offset, c.to_scale), I8(c.from_offset - 128, c.from_scale));
    expect(I16(c.to_offset - 32768, c.to_scale), I8(c.from_offset - 128, c.from_scale));
  }
  auto expect_refused = [](Interface const& to, Interface const& from) {
    kora::element_runs::RunConverter conv;
    ASSERT_TRUE(conv.choose(&to, &from));
    EXPECT_FALSE(conv.widens_codes());
    expect_codes_match_plain(conv);
  };
  expect_refused(U16(30000, 0.001f), U8(117, std::numeric_limits<float>::quiet_NaN()));
  const int saved = std::fegetround();
  ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
  expect_refused(U16(30000, 0.001f), U8(117, 0.0371f));
  std::fesetround(saved);
}

TEST(ElementRuns, CodesIntoFloatsMatchTheElementCopy) {
  // u8 and i8 codes into floats: short runs (no whole vector), all 256 codes
  // followed by tails of 0 to 33, under every rounding mode. Differences
  // that round in float (offsets past 2^24), the lowest offset the 32-bit
  // difference covers and the one below it, zero, negative, NaN, infinite
  // and tiny scales (signed zeros, subnormal products).
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const Enc f{DType::Float32, 0, 1.0f};
  const Enc sources[] = {
      {DType::QUInt8, 10, 0.5f},         {DType::QUInt8, 128, 0.0371f},      {DType::QInt8, -3, 0.25f},
      {DType::QUInt8, 16777217, 1.0f},   {DType::QInt8, -16777219, 0.3f},    {DType::QUInt8, INT32_MIN + 256, 1.0f},
      {DType::QUInt8, INT32_MIN + 255, 1.0f}, {DType::QUInt8, 7, 0.0f},      {DType::QInt8, 0, -0.75f},
      {DType::QUInt8, 5, nan},           {DType::QUInt8, 5, inf},            {DType::QUInt8, 100, 1e-40f},
      {DType::QUInt8, 2147483647, 3.0f},
  };
  const int saved = std::fegetround();
  for (int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    ASSERT_EQ(std::fesetround(mode), 0);
    for (Enc const& se : sources) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << " from (" << se.offset << ", " << se.scale << ")");
      for (uint32_t n : {1u, 7u, 8u, 9u, 31u, 33u})
        if (se.t == DType::QInt8) {
          expect_runs_match_elements<PlainFloat, QuantInt8>(f, se, {1, 1, 1, n}, {1, 1, 1, n}, false);
        } else {
          expect_runs_match_elements<PlainFloat, QuantUint8>(f, se, {1, 1, 1, n}, {1, 1, 1, n}, false);
        }
      for (uint32_t n = 256; n <= 256 + 33; ++n)
        if (se.t == DType::QInt8) {
          expect_runs_match_elements<PlainFloat, QuantInt8>(f, se, {1, 1, 1, n}, {1, 1, 1, n}, false);
        } else {
          expect_runs_match_elements<PlainFloat, QuantUint8>(f, se, {1, 1, 1, n}, {1, 1, 1, n}, false);
        }
    }
  }
  std::fesetround(saved);
}

TEST(ElementRuns, CodesIntoWiderCodesMatchTheElementCopy) {
  // 8-bit codes into 16- and 32-bit elements by the table of their results:
  // all 256 codes followed by tails of 0 to 33 (the 16-bit form takes 16
  // codes a step, the 32-bit one 8), saturating ends included.
  const Enc u8a{DType::QUInt8, 10, 0.5f}, i8a{DType::QInt8, -3, 0.25f};
  const Enc u16a{DType::QUInt16, 300, 0.01f}, i16a{DType::QInt16, -7, 0.0001f}, q32{DType::QInt32, 5, 0.75f};
  const Enc h{DType::Float16, 0, 1.0f}, i{DType::Int32, 0, 1.0f}, hbig{DType::Float16, 0, 1.0f};
  const Enc u8big{DType::QUInt8, 0, 1000.0f};  // past the halves' 65504
  for (uint32_t n = 256; n <= 256 + 33; ++n) {
    SCOPED_TRACE(testing::Message() << "n " << n);
    const std::array<uint32_t, 4> d{1, 1, 1, n};
    expect_runs_match_elements<QuantUint16, QuantUint8>(u16a, u8a, d, d, false);
    expect_runs_match_elements<QuantInt16, QuantInt8>(i16a, i8a, d, d, false);
    expect_runs_match_elements<PlainFloat16, QuantUint8>(h, u8a, d, d, false);
    expect_runs_match_elements<PlainFloat16, QuantUint8>(hbig, u8big, d, d, false);
    expect_runs_match_elements<Int32, QuantInt8>(i, i8a, d, d, false);
    expect_runs_match_elements<QuantInt32, QuantUint8>(q32, u8a, d, d, false);
  }
}

TEST(ElementRuns, LongRowsOfFloatsMatchThePlainForm) {
  // Every length from 0 to 100 (vector steps and every tail), one long row.
  std::vector<float> in(4099);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-300.0f, 300.0f);
  for (auto& x : in) x = (rng() % 5 == 0) ? std::round(u(rng)) * 0.5f : u(rng);
  const uint32_t nan_bits = 0x7FA00000u;
  std::memcpy(&in[40], &nan_bits, 4);
  static const ScaleOffsetInterface<unsigned char> to_u8(128, 2.0f);
  static const ScaleOffsetInterface<signed char> to_i8(-1, 0.5f);
  static const PlainInterface<float> plain;
  for (Interface const* ifc : {static_cast<Interface const*>(&to_u8), static_cast<Interface const*>(&to_i8)}) {
    kora::element_runs::RunConverter conv;
    ASSERT_TRUE(conv.choose(ifc, &plain));
    for (uint32_t n : {0u, 1u, 31u, 32u, 33u, 63u, 64u, 95u, 100u, 4099u}) {
      std::vector<uint8_t> a(n + 1, 0x5A), b(n + 1, 0x5A);
      conv.convert(a.data(), in.data(), n);
      conv.convert_plain(b.data(), in.data(), n);
      EXPECT_EQ(a, b) << "n = " << n;
      EXPECT_EQ(a[n], 0x5A) << "written past the run, n = " << n;
    }
  }
}

TEST(ElementRuns, FloatsIntoCodesWithAnOutlierInEveryLane) {
  // One value the codes' range does not hold, in each lane of the middle of
  // three vector steps among ordinary values: NaNs, infinities, values past
  // int32, and sums at and around -32768 and 32767 (the packs' limits) with
  // ties, into u8 (t = 2x + 10) and i8 (t = 4x - 3) codes.
  static const ScaleOffsetInterface<unsigned char> to_u8(10, 0.5f);
  static const ScaleOffsetInterface<signed char> to_i8(-3, 0.25f);
  static const PlainInterface<float> plain;
  const uint32_t nan_bits[] = {0x7FC00000u, 0x7F800001u, 0xFFA00001u};
  std::vector<float> outliers = {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                 3e9f, -3e9f, 1e30f, -1e30f};
  for (float t : {-32768.0f, -32767.5f, -32768.5f, -32767.0f, -32766.5f, 32767.0f, 32767.5f, 32768.0f}) {
    outliers.push_back((t - 10.0f) * 0.5f);   // the u8 sum t
    outliers.push_back((t + 3.0f) * 0.25f);   // the i8 sum t
  }
  for (uint32_t bits : nan_bits) {
    float v;
    std::memcpy(&v, &bits, 4);
    outliers.push_back(v);
  }
  std::vector<float> in(96);
  for (size_t i = 0; i < in.size(); ++i) in[i] = float(int(i * 37 % 151) - 75) * 0.75f;
  for (Interface const* ifc : {static_cast<Interface const*>(&to_u8), static_cast<Interface const*>(&to_i8)}) {
    kora::element_runs::RunConverter conv;
    ASSERT_TRUE(conv.choose(ifc, &plain));
    for (float v : outliers)
      for (uint32_t lane = 0; lane < 32; ++lane) {
        std::vector<float> run = in;
        run[32 + lane] = v;
        std::vector<uint8_t> a(96, 0x5A), b(96, 0x5A);
        conv.convert(a.data(), run.data(), 96);
        conv.convert_plain(b.data(), run.data(), 96);
        ASSERT_EQ(a, b) << "outlier " << v << " in lane " << lane;
      }
  }
}

TEST(ElementRuns, FloatsIntoCodesUnderEveryRoundingMode) {
  // The fused sum rounds in the caller's mode, the code to nearest even in
  // every mode: the vector form (which lets the conversion round only in the
  // to-nearest mode) against the plain form, ties and NaNs included.
  const std::vector<uint8_t> bytes = source_bytes(DType::Float32, 4099, 9);
  static const ScaleOffsetInterface<unsigned char> to_u8(10, 0.5f);
  static const ScaleOffsetInterface<signed char> to_i8(-3, 0.3f);
  static const PlainInterface<float> plain;
  const int saved = std::fegetround();
  for (int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    ASSERT_EQ(std::fesetround(mode), 0);
    for (Interface const* ifc : {static_cast<Interface const*>(&to_u8), static_cast<Interface const*>(&to_i8)}) {
      kora::element_runs::RunConverter conv;
      ASSERT_TRUE(conv.choose(ifc, &plain));
      std::vector<uint8_t> a(4099), b(4099);
      conv.convert(a.data(), bytes.data(), 4099);
      conv.convert_plain(b.data(), bytes.data(), 4099);
      EXPECT_EQ(a, b) << "rounding mode " << mode;
    }
  }
  std::fesetround(saved);
}

TEST(ElementRuns, RunsFollowThePaddedDims) {
  // Source 2 x 3 rows of 5 bytes in rows padded to 8; destination 3 x 2 rows
  // of 5 in rows padded to 6: runs break at both sides' row ends, the pad
  // bytes stay as they were.
  std::vector<uint8_t> src(2 * 3 * 8), dst(3 * 2 * 6, 0xEE);
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i);
  kora::element_runs::FlatView s, d;
  s.data = reinterpret_cast<char*>(src.data());
  s.rank = 3;
  s.elem_bytes = 1;
  s.dims[0] = 2, s.dims[1] = 3, s.dims[2] = 5;
  s.padded[0] = 2, s.padded[1] = 3, s.padded[2] = 8;
  d.data = reinterpret_cast<char*>(dst.data());
  d.rank = 3;
  d.elem_bytes = 1;
  d.dims[0] = 3, d.dims[1] = 2, d.dims[2] = 5;
  d.padded[0] = 3, d.padded[1] = 2, d.padded[2] = 6;
  static const ScaleOffsetInterface<unsigned char> q(0, 1.0f);
  kora::element_runs::RunConverter conv;
  ASSERT_TRUE(conv.choose(&q, &q));
  EXPECT_TRUE(conv.is_byte_copy());
  kora::element_runs::copy_flat_runs(d, s, conv);
  // Element k of the 30 in row-major order: source row k / 5 at (k / 5) * 8,
  // destination row k / 5 at (k / 5) * 6.
  for (unsigned k = 0; k < 30; ++k) EXPECT_EQ(dst[(k / 5) * 6 + k % 5], uint8_t((k / 5) * 8 + k % 5)) << k;
  for (unsigned row = 0; row < 6; ++row) EXPECT_EQ(dst[row * 6 + 5], 0xEE) << row;
}

}  // namespace

namespace {

// Every byte of every block of two croutons.
template <typename C>
bool same_blocks(C const& a, C const& b, std::string& where) {
  for (unsigned i = 0; i < a.blocktab_len(); ++i) {
    if (std::memcmp(a.blocktab_ptr()[i], b.blocktab_ptr()[i], 2048) != 0) {
      where = "block " + std::to_string(i);
      return false;
    }
  }
  return true;
}

// Two croutons of one encoding, dims and pads, their blocks filled alike.
template <typename C>
struct CroutonPair {
  ConcreteTensor<C> fast, ref;
  CroutonPair(TestGraph& tg, Storage& st, Enc de, std::array<uint32_t, 4> dims, std::array<unsigned, 4> pads)
      : fast(nullptr, odef(C::dtype, dims, de.offset, de.scale), tg.g()),
        ref(nullptr, odef(C::dtype, dims, de.offset, de.scale), tg.g()) {
    fast.change_pad(pads, tg.alloc());
    ref.change_pad(pads, tg.alloc());
    st.attach_blocks(fast, 0x5C);
    st.attach_blocks(ref, 0x5C);
  }
};

template <typename C, typename S>
void expect_crouton_runs_match_elements(Enc de, Enc se, std::array<uint32_t, 4> dims, std::array<unsigned, 4> pads) {
  TestGraph tg;
  Storage st;
  ConcreteTensor<S> src(nullptr, odef(S::dtype, dims, se.offset, se.scale), tg.g());
  st.attach_flat(src);
  const size_t n = size_t(dims[0]) * dims[1] * dims[2] * dims[3];
  const std::vector<uint8_t> bytes = source_bytes(S::dtype, n, 11);
  std::memcpy(src.raw_data(), bytes.data(), bytes.size());
  CroutonPair<C> pair(tg, st, de, dims, pads);
  ConcreteTensor<C>& fast = pair.fast;
  ConcreteTensor<C>& ref = pair.ref;
  kora::tensor_copy_4d(fast, src);
  kora::tensor_copy_4d_elements(ref, src);
  std::string where;
  EXPECT_TRUE(same_blocks(fast, ref, where)) << where;
}

TEST(ElementRuns, FlatIntoCroutonMatchesTheElementCopy) {
  const Enc f{DType::Float32, 0, 1.0f}, u8a{DType::QUInt8, 10, 0.5f}, u8b{DType::QUInt8, 3, 0.25f};
  const Enc u16a{DType::QUInt16, 300, 0.01f}, h{DType::Float16, 0, 1.0f}, i{DType::Int32, 0, 1.0f};
  // Pads of whole blocks, inside blocks, and a depth pad that splits every
  // pixel's channels across two groups; depths with partial groups.
  for (std::array<unsigned, 4> p :
       {std::array<unsigned, 4>{0, 0, 0, 0}, {1, 8, 8, 32}, {0, 3, 5, 0}, {0, 1, 2, 7}}) {
    expect_crouton_runs_match_elements<QUint8Crouton_TCM, QuantUint8>(u8a, u8a, {2, 9, 10, 70}, p);
    expect_crouton_runs_match_elements<QUint8Crouton, QuantUint8>(u8b, u8a, {1, 5, 9, 64}, p);
    expect_crouton_runs_match_elements<QUint8Crouton_TCM, PlainFloat>(u8a, f, {1, 3, 9, 67}, p);
    expect_crouton_runs_match_elements<QUint16Crouton_TCM, QuantUint16>(u16a, u16a, {1, 9, 5, 33}, p);
    expect_crouton_runs_match_elements<F16Crouton_TCM, PlainFloat16>(h, h, {1, 2, 5, 40}, p);
    expect_crouton_runs_match_elements<Int32Crouton_TCM, Int32>(i, i, {2, 3, 3, 35}, p);
    // Whole channel groups (depths of whole blocks).
    expect_crouton_runs_match_elements<QUint8Crouton_TCM, QuantUint8>(u8a, u8a, {1, 9, 11, 64}, p);
    expect_crouton_runs_match_elements<QUint8Crouton_TCM, PlainFloat>(u8a, f, {2, 9, 11, 64}, p);
    expect_crouton_runs_match_elements<QUint8Crouton, PlainFloat>(u8b, f, {1, 17, 5, 32}, p);
    expect_crouton_runs_match_elements<Int32Crouton_TCM, Int32>(i, i, {1, 3, 5, 64}, p);
  }
}

}  // namespace

namespace {

TEST(ElementRuns, ConvertingCopiesIntoCroutonsCrossTheirPixelBuffer) {
  // Rows longer than the pixels converted at a time (256 pixels of 64 u8
  // channels, 64 of 64 Int32 channels, 128 of 64 u16 channels): the pieces
  // meet inside a block column, with and without pads; floats into u8 codes,
  // quantised straight into their blocks, over the same long rows.
  const Enc f{DType::Float32, 0, 1.0f}, u8a{DType::QUInt8, 10, 0.5f}, u8b{DType::QUInt8, 3, 0.25f};
  const Enc u16a{DType::QUInt16, 300, 0.01f}, i{DType::Int32, 0, 1.0f};
  for (std::array<unsigned, 4> p : {std::array<unsigned, 4>{0, 0, 0, 0}, {0, 1, 3, 0}, {0, 0, 5, 32}}) {
    expect_crouton_runs_match_elements<QUint8Crouton_TCM, PlainFloat>(u8a, f, {1, 2, 300, 64}, p);
    expect_crouton_runs_match_elements<QUint8Crouton, QuantUint8>(u8b, u8a, {1, 2, 261, 64}, p);
    expect_crouton_runs_match_elements<Int32Crouton_TCM, PlainFloat>(i, f, {1, 2, 70, 64}, p);
    expect_crouton_runs_match_elements<QUint16Crouton_TCM, PlainFloat>(u16a, f, {1, 1, 131, 64}, p);
  }
}

// A flat source whose pixels are padded_depth elements apart, its first
// dims[3] channels the logical ones, into a crouton; against the element copy
// of a dense source holding the same elements.
template <typename C, typename S>
void expect_padded_source_matches_dense(Enc de, Enc se, std::array<uint32_t, 4> dims, uint32_t padded_depth,
                                        std::array<unsigned, 4> pads) {
  TestGraph tg;
  Storage st;
  ConcreteTensor<S> dense(nullptr, odef(S::dtype, dims, se.offset, se.scale), tg.g());
  st.attach_flat(dense);
  const size_t pixels = size_t(dims[0]) * dims[1] * dims[2], n = pixels * dims[3];
  const std::vector<uint8_t> bytes = source_bytes(S::dtype, n, 5);
  std::memcpy(dense.raw_data(), bytes.data(), bytes.size());
  const size_t eb = bytes.size() / n;
  std::vector<uint8_t> padded(pixels * padded_depth * eb, 0xC3);
  for (size_t px = 0; px < pixels; ++px) {
    std::memcpy(&padded[px * padded_depth * eb], &bytes[px * dims[3] * eb], dims[3] * eb);
  }
  kora::element_runs::FlatView v;
  v.data = reinterpret_cast<char*>(padded.data());
  v.rank = 4;
  v.elem_bytes = unsigned(eb);
  for (unsigned k = 0; k < 4; ++k) v.dims[k] = v.padded[k] = dims[k];
  v.padded[3] = padded_depth;
  CroutonPair<C> pair(tg, st, de, dims, pads);
  ConcreteTensor<C>& fast = pair.fast;
  ConcreteTensor<C>& ref = pair.ref;
  kora::element_runs::RunConverter conv;
  ASSERT_TRUE(conv.choose(fast.interface(), dense.interface()));
  ASSERT_TRUE(kora::element_runs::copy_flat_to_crouton(fast, v, conv));
  ASSERT_EQ(kora::tensor_copy_elements(ref, dense), 0);
  std::string where;
  EXPECT_TRUE(same_blocks(fast, ref, where)) << where;
}

TEST(ElementRuns, FlatIntoCroutonFollowsTheSourcesPaddedDepth) {
  const Enc f{DType::Float32, 0, 1.0f}, u8a{DType::QUInt8, 10, 0.5f}, u8b{DType::QUInt8, 3, 0.25f};
  for (std::array<unsigned, 4> p : {std::array<unsigned, 4>{0, 0, 0, 0}, {0, 2, 3, 0}, {0, 0, 1, 5}}) {
    expect_padded_source_matches_dense<QUint8Crouton_TCM, QuantUint8>(u8a, u8a, {1, 3, 19, 64}, 70, p);
    expect_padded_source_matches_dense<QUint8Crouton_TCM, QuantUint8>(u8b, u8a, {1, 3, 19, 64}, 96, p);
    expect_padded_source_matches_dense<QUint8Crouton, PlainFloat>(u8a, f, {1, 2, 11, 64}, 65, p);
  }
}

TEST(ElementRuns, FloatsIntoCroutonCodesUnderEveryRoundingMode) {
  // Whole groups of floats quantised straight into their blocks, against the
  // element copy in each rounding mode.
  const Enc f{DType::Float32, 0, 1.0f}, u8a{DType::QUInt8, 10, 0.5f}, i8a{DType::QInt8, -3, 0.3f};
  const int saved = std::fegetround();
  for (int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    ASSERT_EQ(std::fesetround(mode), 0);
    expect_crouton_runs_match_elements<QUint8Crouton_TCM, PlainFloat>(u8a, f, {1, 2, 20, 64}, {0, 0, 3, 0});
    expect_crouton_runs_match_elements<QInt8Crouton_TCM, PlainFloat>(i8a, f, {1, 2, 9, 96}, {0, 1, 0, 0});
    // One depth block a pixel, whole and partial block columns.
    expect_crouton_runs_match_elements<QUint8Crouton_TCM, PlainFloat>(u8a, f, {1, 3, 27, 32}, {0, 0, 2, 0});
  }
  std::fesetround(saved);
}

TEST(ElementRuns, GroupRowVectorFormMatchesThePlainForm) {
  // Every start column of a block row, runs that end inside a block column
  // and cross several, one to five depth blocks, dense and padded source
  // pixels; 32-byte (8-bit) and 128-byte (32-bit) groups.
  for (uint32_t group : {32u, 128u}) {
    const uint32_t cols = 256 / group;
    for (uint32_t depth_blocks = 1; depth_blocks <= 5; ++depth_blocks)
      for (uint32_t pixel_pad : {0u, 8u})
        for (uint32_t first = 0; first < cols; ++first)
          for (uint32_t n : {1u, cols - first, cols - first + 1, 3 * cols + 1}) {
            const uint32_t columns = (first + n + cols - 1) / cols, blocks = columns * depth_blocks;
            const uint32_t stride = depth_blocks * group + pixel_pad;
            std::vector<uint8_t> src(size_t(n) * stride);
            for (size_t k = 0; k < src.size(); ++k) src[k] = uint8_t(k * 7 + k / 251);
            Storage st;
            std::vector<char*> plain_tab(blocks), fast_tab(blocks);
            for (uint32_t k = 0; k < blocks; ++k) {
              plain_tab[k] = reinterpret_cast<char*>(st.get(2048, 64));
              fast_tab[k] = reinterpret_cast<char*>(st.get(2048, 64));
              std::memset(plain_tab[k], 0x5C, 2048);
              std::memset(fast_tab[k], 0x5C, 2048);
            }
            kora::element_runs::GroupRow r;
            r.column_entries = depth_blocks;
            r.depth_blocks = depth_blocks;
            r.cols = cols;
            r.first_col = first;
            r.row_offset = 5 * 256;
            r.pixels = n;
            r.group_bytes = group;
            r.src = reinterpret_cast<char const*>(src.data());
            r.src_pixel_bytes = stride;
            r.column = plain_tab.data();
            kora::element_runs::move_group_row(r);
            r.column = fast_tab.data();
            kora::element_runs::move_group_row_fast(r);
            for (uint32_t k = 0; k < blocks; ++k) {
              ASSERT_EQ(std::memcmp(plain_tab[k], fast_tab[k], 2048), 0)
                  << "group " << group << " depth blocks " << depth_blocks << " pad " << pixel_pad << " first " << first
                  << " n " << n;
            }
            // The last pixel's last group at its place: an independent look at
            // the plain form.
            const uint32_t last = first + n - 1;
            char const* at =
                plain_tab[(last / cols) * depth_blocks + depth_blocks - 1] + 5 * 256 + (last % cols) * group;
            EXPECT_EQ(std::memcmp(at, src.data() + size_t(n - 1) * stride + (depth_blocks - 1) * group, group), 0);
          }
  }
}

}  // namespace

namespace {

// A crouton of encoding se copied into one of de by the block path and by the
// element walk: every byte of every block alike (pads untouched).
template <typename C, typename S>
void expect_crouton_copy_matches_elements(Enc de, Enc se, std::array<uint32_t, 4> dims, std::array<unsigned, 4> pads) {
  TestGraph tg;
  Storage st;
  ConcreteTensor<S> src(nullptr, odef(S::dtype, dims, se.offset, se.scale), tg.g());
  src.change_pad(pads, tg.alloc());
  st.attach_blocks(src);
  std::mt19937 rng(5);
  for (unsigned i = 0; i < src.blocktab_len(); ++i) {
    auto* b = static_cast<uint8_t*>(src.blocktab_ptr()[i]);
    for (unsigned k = 0; k < 2048; ++k) b[k] = uint8_t(rng());
  }
  CroutonPair<C> pair(tg, st, de, dims, pads);
  EXPECT_EQ(kora::tensor_copy(pair.fast, src), 0);
  EXPECT_EQ(kora::tensor_copy_elements(pair.ref, src), 0);
  std::string where;
  EXPECT_TRUE(same_blocks(pair.fast, pair.ref, where)) << where;
}

TEST(ElementRuns, CroutonIntoCroutonMatchesTheElementCopy) {
  const Enc u8a{DType::QUInt8, 10, 0.5f}, u8b{DType::QUInt8, 128, 1.0f}, u8c{DType::QUInt8, 100, 0.5f};
  const Enc u8d{DType::QUInt8, 128, 0.75f}, i8a{DType::QInt8, -3, 0.25f};
  const Enc u16a{DType::QUInt16, 300, 0.01f}, u16b{DType::QUInt16, 7, 0.003f}, i16a{DType::QInt16, -7, 0.125f};
  const Enc h{DType::Float16, 0, 1.0f}, i{DType::Int32, 0, 1.0f}, q32{DType::QInt32, 5, 0.75f};
  // Whole blocks only, pads of whole blocks, pads inside blocks, and a depth
  // pad that splits every pixel's channels across two blocks.
  for (std::array<unsigned, 4> p :
       {std::array<unsigned, 4>{0, 0, 0, 0}, {1, 8, 8, 32}, {0, 3, 5, 0}, {0, 1, 2, 7}}) {
    SCOPED_TRACE(testing::Message() << "pads " << p[0] << " " << p[1] << " " << p[2] << " " << p[3]);
    // u8 codes: ties to even (halves), both ends saturated (1.5 a code).
    expect_crouton_copy_matches_elements<QUint8Crouton, QUint8Crouton>(u8b, u8a, {1, 16, 16, 64}, p);
    expect_crouton_copy_matches_elements<QUint8Crouton_TCM, QUint8Crouton_TCM>(u8c, u8d, {2, 9, 10, 70}, p);
    expect_crouton_copy_matches_elements<QUint8Crouton, QUint8Crouton>(u8a, u8a, {1, 9, 10, 33}, p);
    expect_crouton_copy_matches_elements<QInt8Crouton, QUint8Crouton>(i8a, u8a, {1, 9, 10, 33}, p);
    // Wider codes; 16-bit croutons keep a column pair's channels interleaved.
    expect_crouton_copy_matches_elements<QUint16Crouton, QUint16Crouton>(u16b, u16a, {1, 9, 5, 33}, p);
    expect_crouton_copy_matches_elements<QInt16Crouton, QUint16Crouton>(i16a, u16a, {1, 8, 8, 32}, p);
    expect_crouton_copy_matches_elements<F16Crouton, F16Crouton>(h, h, {1, 2, 5, 40}, p);
    expect_crouton_copy_matches_elements<QInt32Crouton, Int32Crouton>(q32, i, {2, 3, 3, 35}, p);
  }
}

TEST(ElementRuns, CroutonCopiesInPlaceAndOverOverlappingBlocks) {
  TestGraph tg;
  Storage st;
  const Enc from{DType::QUInt8, 10, 0.5f}, to{DType::QUInt8, 128, 1.0f};
  const std::array<uint32_t, 4> dims{1, 8, 16, 32};
  ConcreteTensor<QUint8Crouton> src(nullptr, odef(DType::QUInt8, dims, from.offset, from.scale), tg.g());
  ConcreteTensor<QUint8Crouton> dst(nullptr, odef(DType::QUInt8, dims, to.offset, to.scale), tg.g());
  ConcreteTensor<QUint8Crouton> ref(nullptr, odef(DType::QUInt8, dims, to.offset, to.scale), tg.g());
  st.attach_blocks(src);
  st.attach_blocks(ref);
  ASSERT_EQ(src.blocktab_len(), 2u);
  for (unsigned i = 0; i < 2; ++i)
    for (unsigned k = 0; k < 2048; ++k) static_cast<uint8_t*>(src.blocktab_ptr()[i])[k] = uint8_t(k * 7 + i);
  ASSERT_EQ(kora::tensor_copy_elements(ref, src), 0);
  kora::element_runs::RunConverter conv;
  ASSERT_TRUE(conv.choose(dst.interface(), src.interface()));
  // The second block of the destination is the first of the source: the
  // block path declines (the element walk copies).
  dst.blocktab_ptr()[0] = src.blocktab_ptr()[1];
  dst.blocktab_ptr()[1] = src.blocktab_ptr()[0];
  EXPECT_FALSE(kora::element_runs::copy_crouton_to_crouton(dst, src, conv));
  // The same blocks on both sides: each code converted in place.
  dst.blocktab_ptr()[0] = src.blocktab_ptr()[0];
  dst.blocktab_ptr()[1] = src.blocktab_ptr()[1];
  EXPECT_TRUE(kora::element_runs::copy_crouton_to_crouton(dst, src, conv));
  std::string where;
  EXPECT_TRUE(same_blocks(dst, ref, where)) << where;
}

TEST(ElementRuns, CroutonBlocksThatFollowInMemoryConvertAlike) {
  // Blocks laid one after another in one buffer on both sides (one run per
  // stretch), a destination whose order breaks after the second block, and
  // width blocks of 8 and 4 columns (whole and partial blocks alternate).
  const Enc from{DType::QUInt8, 10, 0.5f}, to{DType::QUInt8, 100, 0.75f};
  for (std::array<uint32_t, 4> dims : {std::array<uint32_t, 4>{2, 16, 16, 64}, {1, 16, 12, 64}}) {
    TestGraph tg;
    Storage st;
    ConcreteTensor<QUint8Crouton> src(nullptr, odef(DType::QUInt8, dims, from.offset, from.scale), tg.g());
    ConcreteTensor<QUint8Crouton> fast(nullptr, odef(DType::QUInt8, dims, to.offset, to.scale), tg.g());
    ConcreteTensor<QUint8Crouton> ref(nullptr, odef(DType::QUInt8, dims, to.offset, to.scale), tg.g());
    const unsigned n = src.blocktab_len();
    uint8_t* in = st.get(size_t(n) * 2048, 2048);
    uint8_t* out = st.get(size_t(n) * 2048, 2048);
    std::memset(out, 0x5C, size_t(n) * 2048);
    for (size_t k = 0; k < size_t(n) * 2048; ++k) in[k] = uint8_t(k * 13 + k / 2048);
    for (unsigned i = 0; i < n; ++i) {
      src.blocktab_ptr()[i] = in + size_t(i) * 2048;
      const unsigned j = i == 2 ? n - 1 : (i == n - 1 ? 2 : i);
      fast.blocktab_ptr()[i] = out + size_t(j) * 2048;
    }
    st.attach_blocks(ref, 0x5C);
    EXPECT_EQ(kora::tensor_copy(fast, src), 0);
    EXPECT_EQ(kora::tensor_copy_elements(ref, src), 0);
    std::string where;
    EXPECT_TRUE(same_blocks(fast, ref, where)) << where;
  }
}

}  // namespace
