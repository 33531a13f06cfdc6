// The AVX2 form of the fixed-point float-to-16-bit quantisation against the
// element form: random bit patterns of every exponent, values around the
// largest in range and around rounding points, NaNs, infinities and
// subnormals, through scales (negative ones too) and offsets of both
// signednesses; every tail length.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "quantize_x16.h"
#include "vector_form.h"

namespace {

using kdu::quant::quantize_x16_one;
using kdu::quant::x16_params;

TEST(Avx2Forms, QuantizeFloatTo16BitEqualsTheElementForm) {
  if (!kora::use_avx2()) GTEST_SKIP() << "no AVX2";
  std::vector<uint32_t> xs;
  uint32_t s = 7;
  for (int i = 0; i < 20000; ++i) {
    s = s * 1103515245u + 12345u;
    const uint32_t hi = s;
    s = s * 1103515245u + 12345u;
    xs.push_back((hi & 0xFFFF0000u) | (s >> 16));
  }
  for (int k = -3000; k <= 3000; ++k) {
    xs.push_back(std::bit_cast<uint32_t>(float(k) * 0.37f));
    xs.push_back(std::bit_cast<uint32_t>(float(k) * 21.5f));
  }
  for (uint32_t b : {0x7F800000u, 0xFF800000u, 0x7FC00000u, 0xFFC00001u, 0x00000001u, 0x80400000u, 0u, 0x80000000u})
    xs.push_back(b);
  const float scales[] = {1.0f, 0.1f, 3.0e-5f, 7.0e3f, -0.25f, 1.0e-30f};
  const int32_t offsets[] = {0, 1, 32768, 65535, -7, 40000, 1 << 30, -(1 << 30)};
  for (float sc : scales)
    for (int32_t o : offsets)
      for (bool is_signed : {false, true}) {
        const auto p = x16_params(sc, o, is_signed);
        SCOPED_TRACE(testing::Message() << "scale " << sc << " offset " << o << " signed " << is_signed);
        const uint32_t n = uint32_t(xs.size()) - 3;
        std::vector<uint16_t> got(n + 8, 0x5A5Au);
        if (!kdu::quant::quantize_x16_run_avx2(got.data(), xs.data() + 3, n, p)) {
          // Only an offset (raised for signed outputs) beyond 2^30 is left to the element form.
          ASSERT_TRUE(p.offset > (int64_t(1) << 30) || p.offset < -(int64_t(1) << 30));
          ASSERT_EQ(got, std::vector<uint16_t>(n + 8, 0x5A5Au));
          continue;
        }
        for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(got[i], quantize_x16_one(xs[3 + i], p)) << std::hex << xs[3 + i];
        for (uint32_t i = n; i < n + 8; ++i) ASSERT_EQ(got[i], 0x5A5Au);
      }
  for (uint32_t n = 0; n <= 40; ++n) {
    const auto p = x16_params(0.1f, 100, false);
    std::vector<uint16_t> got(n + 8, 0x5A5Au);
    ASSERT_TRUE(kdu::quant::quantize_x16_run_avx2(got.data(), xs.data() + 20001, n, p));
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(got[i], quantize_x16_one(xs[20001 + i], p));
    for (uint32_t i = n; i < n + 8; ++i) ASSERT_EQ(got[i], 0x5A5Au) << "written past n " << n;
  }
  // Offsets beyond 2^30 are left to the element form.
  uint16_t y = 7;
  const uint32_t one = 0x3F800000u;
  EXPECT_FALSE(kdu::quant::quantize_x16_run_avx2(&y, &one, 1, x16_params(1.0f, (1 << 30) + 1, false)));
  EXPECT_EQ(y, 7u);
}

}  // namespace
