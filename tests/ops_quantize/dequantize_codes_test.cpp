// The AVX2 form of 8-bit dequantisation against the element form, code by
// code, over scales across the exponent range, mantissas that make ties,
// offsets at the edges of the covered range, both signednesses and every
// tail length.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "crouton_block_walk.h"
#include "dequantize_codes.h"
#include "vector_form.h"

namespace {

using kdu::quant::dequantize_u16_hf_one;
using kdu::quant::dequantize_u16_hf_run_avx2;
using kdu::quant::dequantize_u8_hf_one;
using kdu::quant::dequantize_u8_hf_run_avx2;
using kdu::quant::dequantize_x16_one;
using kdu::quant::dequantize_x16_run_avx2;
using kdu::quant::dequantize_x8_one;
using kdu::quant::dequantize_x8_run_avx2;
using kdu::quant::x16_record;
using kdu::quant::x8_record;

bool avx2_here() { return kora::use_avx2(); }

// Worked by hand: scale 1 + 3 * 2^-23 times 3 is 3 + 4.5 * 2^-22, a tie
// between mantissas 0x400004 (even, nearer zero) and 0x400005: the element
// form rounds away from zero.
TEST(DequantizeX8, TiesRoundAwayFromZero) {
  const float scale = std::bit_cast<float>(0x3F800003u);
  const auto r = x8_record(scale, 3, false);
  EXPECT_EQ(dequantize_x8_one(6, r), 0x40400005u);
  EXPECT_EQ(dequantize_x8_one(0, r), 0xC0400005u);
  EXPECT_EQ(dequantize_x8_one(3, r), 0u);
  if (!avx2_here()) GTEST_SKIP() << "no AVX2";
  const uint8_t codes[9] = {6, 0, 3, 6, 0, 3, 6, 0, 3};
  uint32_t out[9] = {};
  ASSERT_TRUE(dequantize_x8_run_avx2(out, codes, 9, r));
  for (int i = 0; i < 9; ++i) EXPECT_EQ(out[i], dequantize_x8_one(codes[i], r)) << i;
}

TEST(Avx2Forms, DequantizeX8EqualsTheElementForm) {
  if (!avx2_here()) GTEST_SKIP() << "no AVX2";
  std::vector<uint8_t> codes(256 + 40);
  for (uint32_t i = 0; i < codes.size(); ++i) codes[i] = uint8_t(i < 256 ? i : i * 97u + 5u);
  // Mantissas: none, all ones, odd low bits (ties), a few others.
  const uint32_t mantissas[] = {0u, 0x7FFFFFu, 0x000003u, 0x000001u, 0x400001u, 0x2AAAABu, 0x5D1745u};
  const uint32_t exponents[] = {46u, 47u, 60u, 100u, 120u, 127u, 140u, 200u, 230u, 238u};
  const int32_t offsets[] = {0, 3, 128, 255, -1, 300, 255 - 32767, 32768, -20000};
  uint32_t checked = 0;
  for (uint32_t e : exponents)
    for (uint32_t m : mantissas)
      for (uint32_t sign : {0u, 0x80000000u})
        for (int32_t o : offsets)
          for (bool is_signed : {false, true}) {
            const float scale = std::bit_cast<float>(sign | (e << 23) | m);
            const auto r = x8_record(scale, o, is_signed);
            SCOPED_TRACE(testing::Message() << "scale bits " << std::hex << std::bit_cast<uint32_t>(scale) << std::dec
                                            << " offset " << o << " signed " << is_signed);
            std::vector<uint32_t> out(codes.size() + 8, 0xA5A5A5A5u);
            if (!dequantize_x8_run_avx2(out.data(), codes.data(), uint32_t(codes.size()), r)) {
              // Only an offset reaching past 16 bits with some code is left to the table.
              const int32_t q = is_signed ? o + 128 : o;
              ASSERT_TRUE(q < 255 - 32767 || q > 32768);
              ASSERT_EQ(out, std::vector<uint32_t>(codes.size() + 8, 0xA5A5A5A5u));
              continue;
            }
            for (uint32_t i = 0; i < codes.size(); ++i) ASSERT_EQ(out[i], dequantize_x8_one(codes[i], r)) << i;
            for (uint32_t i = uint32_t(codes.size()); i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5A5A5A5u);
            ++checked;
          }
  EXPECT_GT(checked, 1000u);
  // Scales whose exponent field lies outside 46..238 are left to the table.
  const uint8_t c = 1;
  uint32_t y = 7;
  for (uint32_t e : {0u, 1u, 45u, 239u, 246u}) {
    EXPECT_FALSE(dequantize_x8_run_avx2(&y, &c, 1, x8_record(std::bit_cast<float>(e << 23), 0, false)));
    EXPECT_EQ(y, 7u);
  }
}

TEST(Avx2Forms, DequantizeX8TailsAndUnalignedStarts) {
  if (!avx2_here()) GTEST_SKIP() << "no AVX2";
  std::vector<uint8_t> codes(64);
  for (uint32_t i = 0; i < codes.size(); ++i) codes[i] = uint8_t(i * 37u + 11u);
  const auto r = x8_record(0.0371f, 117, false);
  for (uint32_t start : {0u, 1u, 3u})
    for (uint32_t n = 0; n <= 40; ++n) {
      std::vector<uint32_t> out(n + 9, 0x5A5A5A5Au);
      ASSERT_TRUE(dequantize_x8_run_avx2(out.data() + 1, codes.data() + start, n, r));
      ASSERT_EQ(out[0], 0x5A5A5A5Au);
      for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(out[1 + i], dequantize_x8_one(codes[start + i], r)) << n << " " << i;
      for (uint32_t i = n + 1; i < out.size(); ++i) ASSERT_EQ(out[i], 0x5A5A5A5Au) << "written past n " << n;
    }
}

// 16-bit codes: every code, both signednesses, offsets at the ends and
// inside, scales across the covered exponents with mantissas that make ties.
TEST(Avx2Forms, DequantizeX16EqualsTheElementForm) {
  if (!avx2_here()) GTEST_SKIP() << "no AVX2";
  std::vector<uint16_t> codes(65536 + 21);
  for (uint32_t i = 0; i < codes.size(); ++i) codes[i] = uint16_t(i < 65536 ? i : i * 40503u);
  const uint32_t scale_bits[] = {0x3F800003u, 0x3DCCCCCDu, 0x2E000001u, 0x23000000u, 0x5D7FFFFFu, 0xBF7FFFFFu,
                                 0x76800005u};
  for (uint32_t sb : scale_bits)
    for (int32_t o : {0, 1, 32768, 65535, 12345})
      for (bool is_signed : {false, true}) {
        const auto r = x16_record(std::bit_cast<float>(sb), o, is_signed);
        SCOPED_TRACE(testing::Message() << std::hex << "scale bits " << sb << std::dec << " offset " << o << " signed "
                                        << is_signed);
        const uint32_t n = uint32_t(codes.size()) - 5;
        std::vector<uint32_t> out(n + 8, 0xA5A5A5A5u);
        ASSERT_TRUE(dequantize_x16_run_avx2(out.data(), codes.data() + 5, n, r));
        for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(out[i], dequantize_x16_one(codes[5 + i], r)) << "code " << codes[5 + i];
        for (uint32_t i = n; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5A5A5A5u);
      }
  uint32_t y = 7;
  const uint16_t c = 1;
  for (uint32_t e : {0u, 45u, 239u}) {
    EXPECT_FALSE(dequantize_x16_run_avx2(&y, &c, 1, x16_record(std::bit_cast<float>(e << 23), 0, false)));
    EXPECT_EQ(y, 7u);
  }
}

// To half: scales already rounded to half (subnormal, largest, infinite,
// zero, negative), offsets either side of the 2048 bound below which every
// difference is exact in half precision, every code and tail.
TEST(Avx2Forms, DequantizeU8ToHalfEqualsTheElementForm) {
  if (!avx2_here()) GTEST_SKIP() << "no AVX2";
  std::vector<uint8_t> codes(256 + 23);
  for (uint32_t i = 0; i < codes.size(); ++i) codes[i] = uint8_t(i < 256 ? i : i * 97u + 5u);
  const float inf = std::bit_cast<float>(0x7F800000u);
  const float scales[] = {1.0f, 0.0999755859375f, -0.333251953125f, 5.9604644775390625e-8f, 65504.0f, inf, -inf, 0.0f,
                          -0.0f, 3.0517578125e-5f, 1024.0f};
  const int32_t offsets[] = {0, 17, 128, 255, -1, 2048, 2049, 255 - 2048, 254 - 2048, -32768, 32767};
  for (float s : scales)
    for (int32_t o : offsets) {
      SCOPED_TRACE(testing::Message() << "scale " << s << " offset " << o);
      for (uint32_t start : {0u, 3u}) {
        const uint32_t n = uint32_t(codes.size()) - start;
        std::vector<uint16_t> out(n + 8, 0xA5A5u);
        ASSERT_TRUE(dequantize_u8_hf_run_avx2(out.data(), codes.data() + start, n, o, s));
        for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(out[i], dequantize_u8_hf_one(codes[start + i], o, s)) << i;
        for (uint32_t i = n; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5A5u);
      }
    }
  // A NaN scale is left to the element form (its payload is the element
  // form's to set).
  uint16_t y = 7;
  const uint8_t c = 1;
  EXPECT_FALSE(dequantize_u8_hf_run_avx2(&y, &c, 1, 0, std::bit_cast<float>(0x7FE00000u)));
  EXPECT_EQ(y, 7u);
}

// 16-bit codes to half: every code, offsets at the ends and inside, scales
// whose products overflow, underflow to half subnormals, or are NaN (0 times
// an infinite scale).
TEST(Avx2Forms, DequantizeU16ToHalfEqualsTheElementForm) {
  if (!avx2_here()) GTEST_SKIP() << "no AVX2";
  std::vector<uint16_t> codes(65536 + 13);
  for (uint32_t i = 0; i < codes.size(); ++i) codes[i] = uint16_t(i < 65536 ? i : i * 40503u);
  const float scales[] = {1.0f, 0.1f, -3.0e-5f, 1.0e-9f, 7.0f, std::bit_cast<float>(0x7F800000u), 0.0f};
  for (float s : scales)
    for (int32_t o : {0, 1, 32768, 65535, 777}) {
      SCOPED_TRACE(testing::Message() << "scale " << s << " offset " << o);
      const uint32_t n = uint32_t(codes.size()) - 3;
      std::vector<uint16_t> out(n + 8, 0xA5A5u);
      ASSERT_TRUE(dequantize_u16_hf_run_avx2(out.data(), codes.data() + 3, n, o, s));
      for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(out[i], dequantize_u16_hf_one(codes[3 + i], o, s)) << codes[3 + i];
      for (uint32_t i = n; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5A5u);
    }
  uint16_t y = 7;
  const uint16_t c = 1;
  EXPECT_FALSE(dequantize_u16_hf_run_avx2(&y, &c, 1, 0, std::bit_cast<float>(0x7FC00001u)));
  EXPECT_EQ(y, 7u);
}

// A crouton block's column halves into 16-bit blocks: each element where
// the element walk puts it, through the element form.
TEST(Avx2Forms, DequantizeU8ToHalfBlocksEqualTheElementWalk) {
  if (!avx2_here()) GTEST_SKIP() << "no AVX2";
  std::vector<uint8_t> block8(2048);
  for (uint32_t i = 0; i < 2048; ++i) block8[i] = uint8_t(i * 37u + (i >> 8));
  for (float s : {0.0999755859375f, -3.0f, 65504.0f})
    for (int32_t o : {0, 200, 3000, -32768})
      for (unsigned half : {0u, 1u}) {
        std::vector<uint16_t> got(1024 + 8, 0xA5A5u), want(1024 + 8, 0xA5A5u);
        ASSERT_TRUE(kdu::quant::dequantize_u8_hf_block_avx2(got.data(), block8.data(), half, o, s));
        kdu::quant::for_each_pair_element(block8.data(), half, want.data(),
                                          [&](uint8_t& x, uint16_t& y) { y = dequantize_u8_hf_one(x, o, s); });
        ASSERT_EQ(got, want) << "scale " << s << " offset " << o << " half " << half;
      }
}

}  // namespace
