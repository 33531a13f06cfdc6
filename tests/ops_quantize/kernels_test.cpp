// The requantize, quantize, table-lookup and width-conversion kernels against
// element-by-element models written here, and the fast forms against the
// plain ones.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "intrinsic/quantize_kernels_internal.h"
#include "kernels/crouton_width.h"
#include "kernels/quantize_kernels.h"

namespace {

// Values the compiler cannot fold.
volatile float g_float_sink;
float opaque(float x) {
  g_float_sink = x;
  return g_float_sink;
}

uint32_t lut_position(uint32_t i) { return (i & 128u) | ((2u * i) & 126u) | ((i >> 6) & 1u); }

std::vector<uint8_t> pattern(uint32_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t s = seed * 2654435761u + 1u;
  for (auto& b : v) {
    s = s * 1103515245u + 12345u;
    b = uint8_t(s >> 16);
  }
  return v;
}

// ---- table lookup ----

TEST(TableLookupFlat, EveryLengthAroundTheVectorAndNothingBeyond) {
  const auto table = pattern(256, 7);
  for (uint32_t n : {0u, 1u, 63u, 64u, 65u, 127u, 128u, 129u, 255u, 256u, 1000u, 4099u}) {
    SCOPED_TRACE(n);
    const auto in = pattern(n + 1, n);
    std::vector<uint8_t> out(n + 64, 0xA5);
    table_lookup_flat_b(out.data(), in.data(), table.data(), n);
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(out[i], table[lut_position(in[i])]) << i;
    for (uint32_t i = n; i < n + 64; ++i) ASSERT_EQ(out[i], 0xA5) << "written past the count at " << i;
    if (n == 0) continue;
    std::vector<uint8_t> plain(n + 64, 0xA5);
    kdu::qkernels::plain::table_lookup_flat_b(plain.data(), in.data(), table.data(), n);
    EXPECT_EQ(plain, out);
  }
}

TEST(TableLookupCrouton, RowsFromAnOffsetIntoRowZero) {
  // Input: 2 block rows x 1 block column x 1 depth block; output 1 block row.
  std::vector<uint8_t> in_blocks(2 * 2048), out_block(2048, 0xEE);
  for (uint32_t i = 0; i < in_blocks.size(); ++i) in_blocks[i] = uint8_t(i * 7 + (i >> 8));
  const auto table = pattern(256, 3);
  void* itab[2] = {in_blocks.data(), in_blocks.data() + 2048};
  void* otab[1] = {out_block.data()};
  for (uint32_t r : {0u, 3u, 7u}) {
    std::fill(out_block.begin(), out_block.end(), 0xEE);
    const CroutonView vin{kdu::kernels::view_word(itab), 1, 1, 8, 8, 32};
    const CroutonView vout{kdu::kernels::view_word(otab), 1, 1, 8, 6, 32};
    table_lookup_crouton_b(&vout, &vin, table.data(), r, 8);
    for (uint32_t row = 0; row < 8; ++row)
      for (uint32_t k = 0; k < 256; ++k) {
        const uint32_t src = r + row;
        const uint8_t want = row < 6 ? table[lut_position(in_blocks[(src / 8) * 2048 + (src % 8) * 256 + k])] : 0xEE;
        ASSERT_EQ(out_block[row * 256 + k], want) << "r " << r << " row " << row << " byte " << k;
      }
    // Any element width but 8 does nothing.
    std::fill(out_block.begin(), out_block.end(), 0xEE);
    table_lookup_crouton_b(&vout, &vin, table.data(), r, 16);
    EXPECT_EQ(out_block, std::vector<uint8_t>(2048, 0xEE));
  }
}

// ---- requantisation ----

// The four steps of requantisation for one code, written out.
uint32_t requant_model(int64_t v, uint32_t rw, uint32_t zw, bool wide) {
  const int64_t m = int16_t(uint16_t(rw));
  const uint32_t s = (rw >> 16) & 0xFF, k = rw >> 24;
  const int64_t zin = wide ? (zw & 0xFFFF) : (zw & 0xFF);
  const int64_t lo = wide ? INT32_MIN : INT16_MIN, hi = wide ? INT32_MAX : INT16_MAX;
  auto sat = [&](int64_t x) { return x < lo ? lo : (x > hi ? hi : x); };
  const int64_t t = sat((v - zin) * (int64_t(1) << k));
  const int64_t p = sat((2 * t * m + 32768) >> 16);
  int64_t zs = int64_t(zw >> 16) << s;
  if (!wide) zs = int16_t(uint16_t(zs));
  const int64_t w = sat(p + zs);
  const int64_t out = s == 0 ? w : (w + (int64_t(1) << (s - 1))) >> s;
  const int64_t top = wide ? 65535 : 255;
  return uint32_t(out < 0 ? 0 : (out > top ? top : out));
}

struct RequantCase {
  uint32_t rw, zw;
};
const RequantCase kRequantCases[] = {
    {16384u, 0u},                                   // one half: 255 -> 128 (half up)
    {(1u << 24) | (3u << 16) | 0x5555u, (3u << 16) | 17u},
    {(6u << 24) | (7u << 16) | 0x7FFFu, (255u << 16) | 200u},
    {(2u << 24) | 0x4000u, (250u << 16) | 0u},      // saturates high
    {0x4321u, (0u << 16) | 255u},                   // saturates low
};

TEST(RequantizeKernels, FlatAndBlocksFollowTheFourSteps) {
  {
    const uint8_t x = 255;
    uint8_t y = 0;
    requantize_flat_b(&y, &x, 1, 16384u, 0u);
    EXPECT_EQ(y, 128);
  }
  for (auto const& c : kRequantCases) {
    SCOPED_TRACE(c.rw);
    std::vector<uint8_t> in(300);
    for (uint32_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i);
    std::vector<uint8_t> out(in.size() + 8, 0x11), plain(in.size() + 8, 0x11);
    requantize_flat_b(out.data(), in.data(), 299, c.rw, c.zw);
    kdu::qkernels::plain::requantize_flat_b(plain.data(), in.data(), 299, c.rw, c.zw);
    EXPECT_EQ(out, plain);
    for (uint32_t i = 0; i < 299; ++i) ASSERT_EQ(out[i], requant_model(in[i], c.rw, c.zw, false)) << i;
    EXPECT_EQ(out[299], 0x11);
    // In place.
    std::vector<uint8_t> same = in;
    requantize_flat_b(same.data(), same.data(), 299, c.rw, c.zw);
    EXPECT_TRUE(std::equal(same.begin(), same.begin() + 299, out.begin()));

    std::vector<uint8_t> b_in(2 * 2048), b_out(2 * 2048);
    for (uint32_t i = 0; i < b_in.size(); ++i) b_in[i] = uint8_t(i * 13);
    void const* it[2] = {b_in.data() + 2048, b_in.data()};
    void* ot[2] = {b_out.data(), b_out.data() + 2048};
    requantize_crouton_blocks_b(ot, it, 2, c.rw, c.zw);
    for (uint32_t i = 0; i < 2048; ++i) {
      ASSERT_EQ(b_out[i], requant_model(b_in[2048 + i], c.rw, c.zw, false));
      ASSERT_EQ(b_out[2048 + i], requant_model(b_in[i], c.rw, c.zw, false));
    }
    std::vector<uint16_t> h_in(1024), h_out(1024);
    for (uint32_t i = 0; i < h_in.size(); ++i) h_in[i] = uint16_t(i * 64 + i);
    void const* hit[1] = {h_in.data()};
    void* hot[1] = {h_out.data()};
    requantize_crouton_blocks_h(hot, hit, 1, c.rw, c.zw);
    for (uint32_t i = 0; i < 1024; ++i) ASSERT_EQ(h_out[i], requant_model(h_in[i], c.rw, c.zw, true)) << i;
  }
}

// ---- float to u8 ----

// v = x * (1/scale) in single precision, rounded to half; |v| < 32768 rounds
// half up at 1/64 resolution, else saturates by sign; plus the zero point.
uint8_t quantize_u8_model(float x, float scale, int32_t zp) {
  const float r = 1.0f / scale;
  const _Float16 h = static_cast<_Float16>(x * r);
  const float v = static_cast<float>(h);
  int32_t q;
  if (std::isnan(v) || std::fabs(v) >= 32768.0f) {
    q = std::signbit(v) ? -32768 : 32767;
  } else {
    const float at64 = (v + 196608.0f) - 196608.0f;  // exact: the sum kept 1/64
    q = int32_t(std::floor(double(at64) + 0.5));
  }
  q += zp;
  return uint8_t(q < 0 ? 0 : (q > 255 ? 255 : q));
}

TEST(QuantizeKernel, RoundsHalfUpAfterTheHalfPrecisionStep) {
  struct C {
    float x, scale;
    int32_t zp;
    int want;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const C cases[] = {
      {2.5f, 1.0f, 10, 13}, {-2.5f, 1.0f, 10, 8}, {200.49f, 1.0f, 0, 201}, {inf, 0.1f, 255, 255},
      {-inf, 0.1f, 0, 0},   {inf, 0.1f, 0, 255},  {-inf, 0.1f, 255, 0},    {1.5f, 1.0f, 0, 2},
      {-0.5f, 1.0f, 5, 5},  {0.3f, 0.1f, 0, 3},   {1.0f, 1.0f / 3.0f, 0, 3}};
  for (auto const& c : cases) {
    const float x = opaque(c.x);
    uint8_t y = 0xEE;
    quantize_f32_to_u8_flat(&y, opaque(c.scale), c.zp, &x, 1);
    EXPECT_EQ(int(y), c.want) << c.x << " / " << c.scale << " + " << c.zp;
    EXPECT_EQ(y, quantize_u8_model(c.x, c.scale, c.zp));
  }
}

TEST(QuantizeKernel, FastFormAgreesWithPlainAndModelOnEveryLength) {
  std::vector<float> xs;
  const float specials[] = {0.0f, -0.0f, 1e-40f, -1e-40f, 1e-30f, 0.5f, -0.5f, 127.5f, 128.5f, 255.5f, 1e9f,
                            -1e9f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                            65504.0f, 65519.0f, 65520.0f, 3276.75f};
  for (float s : specials) xs.push_back(s);
  for (int i = 0; i < 700; ++i) xs.push_back(float(i - 350) * 0.37f + float(i % 7) * 0.125f);
  for (float scale : {1.0f, 0.1f, 1.0f / 3.0f, 0.0078125f}) {
    for (int32_t zp : {0, 128, 255}) {
      for (uint32_t n : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 65u, uint32_t(xs.size())}) {
        std::vector<uint8_t> fast(n + 16, 0x5A), plain(n + 16, 0x5A);
        quantize_f32_to_u8_flat(fast.data(), scale, zp, xs.data(), n);
        kdu::qkernels::plain::quantize_f32_to_u8_flat(plain.data(), scale, zp, xs.data(), n);
        ASSERT_EQ(fast, plain) << "n " << n << " scale " << scale;
        for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(plain[i], quantize_u8_model(xs[i], scale, zp)) << xs[i];
        for (uint32_t i = n; i < n + 16; ++i) ASSERT_EQ(fast[i], 0x5A);
      }
    }
  }
}

TEST(QuantizeKernel, U16FormRoundsToNearestEvenAndSaturates) {
  const float xs[] = {0.5f, 1.5f, 2.5f, -3.0f, 70000.0f, std::numeric_limits<float>::quiet_NaN(), 123.4f};
  uint16_t ys[7];
  quantize_f32_to_u16_flat(ys, opaque(1.0f), 2, xs, 7);
  EXPECT_EQ(ys[0], 2);  // 0 + 2
  EXPECT_EQ(ys[1], 4);
  EXPECT_EQ(ys[2], 4);
  EXPECT_EQ(ys[3], 0);
  EXPECT_EQ(ys[4], 65535);
  EXPECT_EQ(ys[5], 2);  // NaN converts to 0
  EXPECT_EQ(ys[6], 125);
}

// ---- scale words ----

TEST(ScaleWords, ShiftMultiplyAndRound) {
  // m = 0 (1024), e = 0: u8 result = (acc >> 20) * 1024 >> 14 = acc >> 24.
  EXPECT_EQ(apply_scale_word_u8(int32_t(5) << 24, 0, 0u), 5u);
  // e = 4, m = 512 (1536), round: ((acc << 4) >> 20) * 1536 + 8192 >> 14.
  const uint32_t w = 512u | (4u << 10) | (1u << 22);
  const int64_t t = (int64_t(1000000) + 7) << 4;
  EXPECT_EQ(apply_scale_word_u8(1000000, 7, w), uint32_t(std::min<int64_t>(255, (((t >> 20) * 1536) + 8192) >> 14)));
  EXPECT_EQ(apply_scale_word_u8(-1000000, 0, w), 0u);
  const int64_t t16 = ((int64_t(1) << 40) >> 8) + 3;
  EXPECT_EQ(apply_scale_word_u16(int64_t(1) << 40, 3, 0u), uint32_t(std::min<int64_t>(65535, (t16 * 1024) >> 26)));
  const int64_t tw = ((int64_t(123456789) + int64_t(2) * 65536) >> 16) << 2;  // e = 10: left by 2
  const uint32_t ww = 100u | (10u << 10);
  EXPECT_EQ(apply_scale_word_u16_wide(123456789, 2, ww), uint32_t(std::min<int64_t>(65535, (tw * 1124) >> 18)));
  EXPECT_EQ(apply_scale_word_u16_wide(int64_t(1) << 60, 0, 31u << 10), 65535u);
}

// ---- width converters ----

TEST(WidthConverters, PerCodeMappingOverABatch) {
  // 8 rows x 8 columns x 32 channels: one 8-bit block, two 16-bit blocks.
  std::vector<uint8_t> b8(2048), b8_out(2048, 0);
  std::vector<uint16_t> h16(2048), h16_out(2048, 0);
  for (uint32_t i = 0; i < 2048; ++i) {
    b8[i] = uint8_t(i * 11);
    h16[i] = uint16_t(i * 97);
  }
  void* t8[1] = {b8.data()};
  void* t16[2] = {h16.data(), h16.data() + 1024};
  void* t8o[1] = {b8_out.data()};
  void* t16o[2] = {h16_out.data(), h16_out.data() + 1024};
  const CroutonView v8{kdu::kernels::view_word(t8), 1, 1, 8, 8, 32};
  const CroutonView v16{kdu::kernels::view_word(t16), 1, 2, 8, 8, 32};
  const CroutonView v8o{kdu::kernels::view_word(t8o), 1, 1, 8, 8, 32};
  const CroutonView v16o{kdu::kernels::view_word(t16o), 1, 2, 8, 8, 32};
  auto at8 = [](std::vector<uint8_t> const& v, uint32_t r, uint32_t c, uint32_t d) { return v[r * 256 + c * 32 + d]; };
  auto at16 = [](std::vector<uint16_t> const& v, uint32_t r, uint32_t c, uint32_t d) {
    return v[(c / 4) * 1024 + r * 128 + ((c % 4) / 2) * 64 + d * 2 + c % 2];
  };
  convert_same_quant_crouton_u8_to_u16(&v16o, &v8);
  for (uint32_t r = 0; r < 8; ++r)
    for (uint32_t c = 0; c < 8; ++c)
      for (uint32_t d = 0; d < 32; ++d) ASSERT_EQ(at16(h16_out, r, c, d), at8(b8, r, c, d));
  convert_256_crouton_u8_to_u16(&v16o, &v8);
  for (uint32_t r = 0; r < 8; ++r)
    for (uint32_t c = 0; c < 8; ++c)
      for (uint32_t d = 0; d < 32; ++d) ASSERT_EQ(at16(h16_out, r, c, d), at8(b8, r, c, d) * 256);
  convert_same_quant_crouton_u16_to_u8(&v8o, &v16);
  for (uint32_t r = 0; r < 8; ++r)
    for (uint32_t c = 0; c < 8; ++c)
      for (uint32_t d = 0; d < 32; ++d) ASSERT_EQ(at8(b8_out, r, c, d), std::min<uint32_t>(at16(h16, r, c, d), 255));
  convert_256_crouton_u16_to_u8(&v8o, &v16);
  for (uint32_t r = 0; r < 8; ++r)
    for (uint32_t c = 0; c < 8; ++c)
      for (uint32_t d = 0; d < 32; ++d)
        ASSERT_EQ(at8(b8_out, r, c, d), std::min<uint32_t>((at16(h16, r, c, d) + 128) >> 8, 255));
}

}  // namespace

// ---- AVX2 forms ----

// The AVX2 forms against the plain ones, whatever form the exported kernels
// choose on this CPU: every code through several maps, lengths around the
// 32-byte step, and nothing written past n.
TEST(Avx2Forms, ByteMapsEqualThePlainForms) {
  if (!kdu::qkernels::cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
  std::vector<uint8_t> in(600);
  for (uint32_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i < 256 ? i : i * 167u + 3u);
  const auto table = pattern(256, 9);
  struct Words {
    uint32_t rw, zw;
  } words[] = {{kdu::kernels::make_requant_word(0.37f), kdu::kernels::make_zero_word(120, 17)},
               {kdu::kernels::make_requant_word(2.5f), kdu::kernels::make_zero_word(0, 255)},
               {kdu::kernels::make_requant_word(1.0f), kdu::kernels::make_zero_word(128, 128)}};
  for (uint32_t n : {0u, 1u, 31u, 32u, 33u, 255u, 256u, 257u, 600u}) {
    std::vector<uint8_t> a(n + 40, 0xC3), b(n + 40, 0xC3);
    kdu::qkernels::avx2::table_lookup_flat_b(a.data(), in.data(), table.data(), n);
    kdu::qkernels::plain::table_lookup_flat_b(b.data(), in.data(), table.data(), n);
    ASSERT_EQ(a, b) << "table, n " << n;
    for (auto const& w : words) {
      std::fill(a.begin(), a.end(), 0xC3);
      std::fill(b.begin(), b.end(), 0xC3);
      kdu::qkernels::avx2::requantize_flat_b(a.data(), in.data(), n, w.rw, w.zw);
      kdu::qkernels::plain::requantize_flat_b(b.data(), in.data(), n, w.rw, w.zw);
      ASSERT_EQ(a, b) << "requantize, n " << n;
    }
  }
}

// The AVX2 byte map against out[i] = map[in[i]] with a map of 256 distinct
// entries: every code at every byte of the two-vector step and of the single
// vector left over, every tail of 1 to 31 bytes, unaligned starts, and
// nothing written past n.
TEST(Avx2Forms, ByteMapTakesEveryCodeAtEveryPosition) {
  if (!kdu::qkernels::cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
  uint8_t map[256];
  for (uint32_t v = 0; v < 256; ++v) map[v] = uint8_t(v * 167u + 91u);
  // Byte j is (j mod 256) + (j / 256): across 64 blocks of 256 bytes every
  // code reaches every position of a 64-byte step.
  std::vector<uint8_t> in(16384 + 64 + 256);
  for (uint32_t j = 0; j < in.size(); ++j) in[j] = uint8_t(j % 256 + j / 256);
  auto check = [&](uint32_t start, uint32_t n) {
    std::vector<uint8_t> out(n + 64, 0xC3);
    kdu::qkernels::avx2::map_bytes(out.data(), in.data() + start, map, n);
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(out[i], map[in[start + i]]) << "start " << start << " n " << n << " at " << i;
    for (uint32_t i = n; i < n + 64; ++i) ASSERT_EQ(out[i], 0xC3) << "start " << start << " n " << n << " past at " << i;
  };
  for (uint32_t start : {0u, 1u, 31u})
    for (uint32_t tail = 0; tail < 64; ++tail) check(start, 16384 + tail);
  // The vector left over after the two-vector steps (n from 32 to 63), from
  // every start: each code reaches each of its positions.
  for (uint32_t start = 0; start < 256; ++start) check(start, 32 + start % 32);
  for (uint32_t start = 0; start < 256; ++start) check(start, 96 + start % 32);
  for (uint32_t n = 1; n < 32; ++n) check(n, n);
}

// Every code through words of every pre-shift and final shift (the lane form
// covers k and s up to 7, larger ones take the map), multipliers of both
// signs and the extremes, zero points at the ends; every tail length from
// unaligned starts, in place too, and nothing written past n.
TEST(Avx2Forms, RequantizeLanesEqualThePlainFormForEveryWord) {
  if (!kdu::qkernels::cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
  std::vector<uint8_t> in(256 + 64 + 40);
  for (uint32_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i < 256 ? i : i * 167u + 3u);
  const uint32_t multipliers[] = {0x4000u, 0x7FFFu, 0x5555u, 0x8000u, 0xC001u, 0xFFFFu, 0u, 1u};
  const uint32_t zeros[] = {kdu::kernels::make_zero_word(0, 0), kdu::kernels::make_zero_word(255, 255),
                            kdu::kernels::make_zero_word(128, 3), kdu::kernels::make_zero_word(7, 250),
                            kdu::kernels::make_zero_word(0x1FF, 0xFFFF)};
  for (uint32_t k = 0; k <= 8; ++k)
    for (uint32_t s = 0; s <= 8; ++s)
      for (uint32_t m : multipliers)
        for (uint32_t zw : zeros) {
          const uint32_t rw = kdu::kernels::make_requant_word_fields(m, s, k);
          SCOPED_TRACE(testing::Message() << "k " << k << " s " << s << " m " << m << " zw " << zw);
          // All 256 codes at once, then a 32-byte step plus every tail.
          for (uint32_t n : {256u + 64u, 33u, 31u}) {
            for (uint32_t start : {0u, 1u, 7u}) {
              std::vector<uint8_t> a(n + 40, 0xC3), b(n + 40, 0xC3);
              kdu::qkernels::avx2::requantize_flat_b(a.data() + start, in.data() + start, n - start, rw, zw);
              kdu::qkernels::plain::requantize_flat_b(b.data() + start, in.data() + start, n - start, rw, zw);
              ASSERT_EQ(a, b) << "n " << n << " start " << start;
            }
          }
          std::vector<uint8_t> same(in.begin(), in.begin() + 300), want(300);
          kdu::qkernels::plain::requantize_flat_b(want.data(), in.data(), 300, rw, zw);
          kdu::qkernels::avx2::requantize_flat_b(same.data(), same.data(), 300, rw, zw);
          ASSERT_EQ(same, want) << "in place";
        }
  for (uint32_t tail = 1; tail < 32; ++tail) {
    const uint32_t rw = kdu::kernels::make_requant_word(0.37f), zw = kdu::kernels::make_zero_word(120, 17);
    std::vector<uint8_t> a(64 + 40, 0xC3), b(64 + 40, 0xC3);
    kdu::qkernels::avx2::requantize_flat_b(a.data() + 3, in.data() + 250, 32 + tail, rw, zw);
    kdu::qkernels::plain::requantize_flat_b(b.data() + 3, in.data() + 250, 32 + tail, rw, zw);
    ASSERT_EQ(a, b) << "tail " << tail;
  }
}

// 16-bit blocks: every code through words of every pre-shift and final
// shift up to 16 (the lane form covers 15), multipliers of both signs and
// the extremes, zero points at the ends; in place too. The words whose
// result is one shift of a 32-bit sum are taken up to the exact fit: with
// zin 65535, M = -32768 and k 15, code 0 gives 2147450880 + (zout << s)
// (+ 1 for s = 1), INT32_MAX for zout 32767 at s = 0 and 16383 at s = 1,
// one beyond for the next zout.
TEST(Avx2Forms, RequantizeSixteenBitBlocksEqualTheFourStepsForEveryWord) {
  if (!kdu::qkernels::cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
  std::vector<uint16_t> codes(65536), out(65536);
  for (uint32_t i = 0; i < 65536; ++i) codes[i] = uint16_t(i);
  std::vector<void const*> in_blocks(64);
  std::vector<void*> out_blocks(64);
  for (uint32_t b = 0; b < 64; ++b) in_blocks[b] = codes.data() + 1024 * b, out_blocks[b] = out.data() + 1024 * b;
  auto check = [&](uint32_t rw, uint32_t zw) {
    requantize_crouton_blocks_h(out_blocks.data(), in_blocks.data(), 64, rw, zw);
    for (uint32_t v = 0; v < 65536; ++v)
      ASSERT_EQ(out[v], kdu::kernels::requantize_value(int32_t(v), 1, zw, rw, true))
          << "k " << (rw >> 24) << " s " << ((rw >> 16) & 0xFFu) << " m " << (rw & 0xFFFFu) << " zw " << zw
          << " code " << v;
  };
  const uint32_t multipliers[] = {0x4000u, 0x7FFFu, 0x8000u, 0xC001u, 0xFFFFu, 0x5555u};
  const uint32_t zeros[] = {kdu::kernels::make_zero_word(0, 0),         kdu::kernels::make_zero_word(65535, 65535),
                            kdu::kernels::make_zero_word(32768, 3),     kdu::kernels::make_zero_word(7, 60000),
                            kdu::kernels::make_zero_word(65535, 32767), kdu::kernels::make_zero_word(65535, 32768),
                            kdu::kernels::make_zero_word(65535, 16383), kdu::kernels::make_zero_word(65535, 16384)};
  for (uint32_t k : {0u, 1u, 6u, 14u, 15u, 16u})
    for (uint32_t s : {0u, 1u, 7u, 15u, 16u})
      for (uint32_t m : multipliers)
        for (uint32_t zw : zeros) check(kdu::kernels::make_requant_word_fields(m, s, k), zw);
  for (uint32_t k = 0; k <= 16; ++k)
    for (uint32_t s = 0; s <= 16; ++s) {
      check(kdu::kernels::make_requant_word_fields(0x5555u, s, k), kdu::kernels::make_zero_word(30000, 1700));
      check(kdu::kernels::make_requant_word_fields(0xC001u, s, k), kdu::kernels::make_zero_word(100, 65535));
    }
  check(kdu::kernels::make_requant_word(0.37f), kdu::kernels::make_zero_word(30000, 1700));
  std::vector<uint16_t> same = codes;
  void* same_block[1] = {same.data()};
  void const* same_in[1] = {same.data()};
  const uint32_t rw = kdu::kernels::make_requant_word_fields(0x5555u, 3, 2), zw = kdu::kernels::make_zero_word(100, 9);
  requantize_crouton_blocks_h(same_block, same_in, 1, rw, zw);
  for (uint32_t v = 0; v < 1024; ++v) ASSERT_EQ(same[v], kdu::kernels::requantize_value(int32_t(v), 1, zw, rw, true));
}

TEST(Avx2Forms, QuantizeEqualsThePlainForm) {
  if (!kdu::qkernels::cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
  std::vector<float> xs = {0.0f, -0.0f, 1e-40f, -1e-40f, 0.5f, -0.5f, 1.5f, 2.5f, -2.5f, 127.5f, 128.5f,
                           255.5f, 1e9f, -1e9f, 32767.0f, 32767.5f, -32768.0f, -32769.0f, 65504.0f, 65520.0f,
                           std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN()};
  uint32_t bits = 0xFFC00001u;  // a negative NaN with payload
  float neg_nan;
  std::memcpy(&neg_nan, &bits, 4);
  xs.push_back(neg_nan);
  for (int i = 0; i < 500; ++i) xs.push_back(float(i - 250) * 0.37f + float(i % 5) * 0.0625f);
  for (float scale : {1.0f, 0.1f, 1.0f / 3.0f, 0.0078125f, 1e-4f}) {
    for (int32_t zp : {0, 128, 255, -3}) {
      for (uint32_t n : {0u, 1u, 31u, 32u, 33u, 64u, uint32_t(xs.size())}) {
        std::vector<uint8_t> a(n + 40, 0x5A), b(n + 40, 0x5A);
        kdu::qkernels::avx2::quantize_f32_to_u8_flat(a.data(), scale, zp, xs.data(), n);
        kdu::qkernels::plain::quantize_f32_to_u8_flat(b.data(), scale, zp, xs.data(), n);
        ASSERT_EQ(a, b) << "n " << n << " scale " << scale << " zp " << zp;
      }
    }
  }
}

// Floats at the edges of each rounding step, against the plain form: every
// exponent from random bit patterns, values a little either side of half
// precision's rounding midpoints and of the 1/64 and integer half points,
// the saturation edges, NaNs of both signs with payloads, subnormals; scale
// 1 so that the products are the inputs themselves; zero points across the
// 16 bits the kernel takes, and those around which a saturated result of
// 32767 lands on the codes' top (-32513 gives 254, -32512 255, -32514 253;
// 33023 is -32513 in the 16 bits taken).
TEST(Avx2Forms, QuantizeEdgesOfEveryRoundingStep) {
  if (!kdu::qkernels::cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
  std::vector<float> xs;
  auto from_bits = [](uint32_t b) {
    float f;
    std::memcpy(&f, &b, 4);
    return f;
  };
  auto bits_of = [](float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
  };
  uint32_t s = 99;
  for (int i = 0; i < 4000; ++i) {
    s = s * 1103515245u + 12345u;
    const uint32_t hi = s;
    s = s * 1103515245u + 12345u;
    xs.push_back(from_bits((hi & 0xFFFF0000u) | (s >> 16)));
  }
  for (uint32_t e = 100; e <= 143; ++e)  // 2^-27 .. 2^16
    for (uint32_t m : {0x000000u, 0x001000u, 0x002000u, 0x003000u, 0x7FF000u, 0x5AB000u, 0x5AA000u})
      for (int32_t d : {-1, 0, 1})
        for (uint32_t sign : {0u, 0x80000000u}) xs.push_back(from_bits(sign | ((e << 23) + m + uint32_t(d))));
  for (int k = -600; k <= 600; ++k) {
    const float base = float(k) * 0.5f, step = float(k) / 128.0f;
    for (float v : {base, step})
      for (int d : {-2, -1, 0, 1, 2}) xs.push_back(from_bits(bits_of(v) + uint32_t(d)));
  }
  const float tail[] = {32752.0f, 32751.99f, 32767.0f, 32768.0f, -32768.0f, -32776.0f, -32784.0f, 65504.0f,
                        65519.0f, 65520.0f, 65536.0f, -65520.0f, 1e38f, -1e38f, 6.1e-5f, 5.9e-5f, 1e-45f};
  for (float v : tail) xs.push_back(v);
  for (uint32_t nan : {0x7F800001u, 0x7FC00000u, 0x7FFFFFFFu, 0xFF800001u, 0xFFC00000u, 0xFFFFFFFFu, 0x7F800000u,
                       0xFF800000u})
    xs.push_back(from_bits(nan));
  for (float scale : {1.0f, 0.25f, 3.0f})
    for (int32_t zp : {0, 128, 255, -3, -32768, 32767, 0x12345, 40000, -32513, -32512, -32514, 33023}) {
      const uint32_t n = uint32_t(xs.size());
      std::vector<uint8_t> a(n + 40, 0x5A), b(n + 40, 0x5A);
      kdu::qkernels::avx2::quantize_f32_to_u8_flat(a.data(), scale, zp, xs.data(), n);
      kdu::qkernels::plain::quantize_f32_to_u8_flat(b.data(), scale, zp, xs.data(), n);
      for (uint32_t i = 0; i < n + 40; ++i)
        ASSERT_EQ(a[i], b[i]) << "x bits " << std::hex << (i < n ? bits_of(xs[i]) : 0u) << std::dec << " scale "
                              << scale << " zp " << zp << " at " << i;
    }
}

