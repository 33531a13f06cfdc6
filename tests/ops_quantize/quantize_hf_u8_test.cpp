// The AVX2 forms of the main half-to-u8 quantisation against the element
// form: every half bit pattern (NaNs, infinities, subnormals included)
// through several scales and offsets, every tail length, and crouton blocks
// against the element walk.
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cstdint>
#include <limits>
#include <vector>

#include "crouton_block_walk.h"
#include "quantize_hf_u8.h"
#include "vector_form.h"

namespace {

using kdu::quant::quantize_hf_u8_main;

TEST(Avx2Forms, QuantizeHalfToU8EqualsTheElementFormForEveryHalf) {
  if (!kora::use_avx2()) GTEST_SKIP() << "no AVX2";
  std::vector<uint16_t> halves(65536 + 31);
  for (uint32_t i = 0; i < halves.size(); ++i) halves[i] = uint16_t(i < 65536 ? i : i * 4099u);
  // Products of both signs past the half range and to both infinities, 0
  // and NaN products (a zero or NaN r, infinite halves).
  const float rs[] = {1.0f,  10.0f, 0.3333333f, 1e-3f, 3000.0f, 65504.0f, -7.5f, -65504.0f, 0.0f,
                      std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
  const int16_t offsets[] = {0, 128, 255, -3, -32768, 32767};
  for (float r : rs)
    for (int16_t o : offsets) {
      SCOPED_TRACE(testing::Message() << "r " << r << " o " << o);
      const uint32_t n = uint32_t(halves.size());
      std::vector<uint8_t> got(n + 8, 0x5A);
      ASSERT_TRUE(kdu::quant::quantize_hf_u8_run_avx2(got.data(), halves.data(), n, r, o));
      for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(got[i], quantize_hf_u8_main(halves[i], r, o)) << "half " << halves[i];
      for (uint32_t i = n; i < n + 8; ++i) ASSERT_EQ(got[i], 0x5A);
    }
  for (uint32_t n = 0; n <= 40; ++n) {
    std::vector<uint8_t> got(n + 8, 0x5A);
    ASSERT_TRUE(kdu::quant::quantize_hf_u8_run_avx2(got.data(), halves.data() + 15000, n, 10.0f, 7));
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(got[i], quantize_hf_u8_main(halves[15000 + i], 10.0f, 7)) << n;
    for (uint32_t i = n; i < n + 8; ++i) ASSERT_EQ(got[i], 0x5A) << "written past n " << n;
  }
}

TEST(Avx2Forms, QuantizeHalfToU8BlocksEqualTheElementWalk) {
  if (!kora::use_avx2()) GTEST_SKIP() << "no AVX2";
  std::vector<uint16_t> block16(1024);
  for (uint32_t i = 0; i < 1024; ++i) block16[i] = uint16_t(0x3000u + i * 13u);
  for (unsigned half : {0u, 1u})
    for (int16_t o : {int16_t(0), int16_t(100)}) {
      std::vector<uint8_t> got(2048 + 8, 0xEE), want(2048 + 8, 0xEE);
      ASSERT_TRUE(kdu::quant::quantize_hf_u8_block_avx2(got.data(), block16.data(), half, 20.0f, o));
      kdu::quant::for_each_pair_element(want.data(), half, block16.data(),
                                        [&](uint8_t& y, uint16_t& x) { y = quantize_hf_u8_main(x, 20.0f, o); });
      ASSERT_EQ(got, want) << "half " << half << " o " << o;
    }
}

// To u16: every half through scales whose products overflow 32 bits, and
// offsets at the ends of 32 bits, where the saturations decide.
TEST(Avx2Forms, QuantizeHalfToU16EqualsTheElementFormForEveryHalf) {
  if (!kora::use_avx2()) GTEST_SKIP() << "no AVX2";
  std::vector<uint16_t> halves(65536 + 19);
  for (uint32_t i = 0; i < halves.size(); ++i) halves[i] = uint16_t(i < 65536 ? i : i * 4099u);
  const float rs[] = {1.0f, 300.0f, 0.3333333f, 65536.0f, 4.0e9f, std::bit_cast<float>(0x7F800000u)};
  const int32_t offsets[] = {0, 32768, 65535, -65535, INT32_MAX, INT32_MIN, INT32_MIN + 100, INT32_MAX - 100};
  for (float r : rs)
    for (int32_t o : offsets) {
      SCOPED_TRACE(testing::Message() << "r " << r << " o " << o);
      const uint32_t n = uint32_t(halves.size()) - 1;
      std::vector<uint16_t> got(n + 8, 0x5A5Au);
      ASSERT_TRUE(kdu::quant::quantize_hf_u16_run_avx2(got.data(), halves.data() + 1, n, r, o));
      for (uint32_t i = 0; i < n; ++i)
        ASSERT_EQ(got[i], kdu::quant::quantize_hf_u16_one(halves[1 + i], r, o)) << "half " << halves[1 + i];
      for (uint32_t i = n; i < n + 8; ++i) ASSERT_EQ(got[i], 0x5A5Au);
    }
}

}  // namespace
