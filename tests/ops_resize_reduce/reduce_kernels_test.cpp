// The vector forms of the planned float sum against the plain form, bit for
// bit (NaN payloads, infinities and signed zeros included), over lane counts
// around the vector widths.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "asm/movement_internal.h"
#include "reduce_axes.h"
#include "rr_util.h"

namespace {

TEST(PlannedSumLanes, VectorFormsMatchThePlainForm) {
  if (!kdu::movement::cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
  const bool avx512 = kdu::movement::cpu_has_avx512();
  // Specials read at run time: quiet NaN with a payload, infinities, -0.
  static volatile uint32_t specials[] = {0x7FC01234u, 0x7F800000u, 0xFF800000u, 0x80000000u, 0x3DCCCCCDu};
  uint32_t k = 17 + rrtest::g_salt;
  for (int32_t K2 : {2, 7, 8, 9, 15, 16, 17, 33})
    for (auto [R0, K1, R1] : {std::tuple<int32_t, int32_t, int32_t>{1, 1, 1}, {3, 2, 5}, {2, 3, 1}}) {
      SCOPED_TRACE(::testing::Message() << K2 << " " << R0 << " " << K1 << " " << R1);
      std::vector<float> in(size_t(R0) * K1 * R1 * K2);
      for (size_t i = 0; i < in.size(); ++i) {
        k = k * 1103515245u + 12345u;
        uint32_t bits;
        if ((k >> 24) % 11 == 0) {
          bits = specials[(k >> 8) % 5];
        } else {
          const float v = float(int32_t(k >> 8) % 100000) / 3.0f;
          std::memcpy(&bits, &v, 4);
        }
        std::memcpy(&in[i], &bits, 4);
      }
      std::vector<float> p(size_t(K1) * K2 + 1), q(p.size());
      kdu::reduce::planned_sum_lanes_plain(p.data(), in.data(), R0, K1, R1, K2);
      for (auto fn : {&kdu::reduce::planned_sum_lanes_avx2, &kdu::reduce::planned_sum_lanes_avx512}) {
        if (fn == &kdu::reduce::planned_sum_lanes_avx512 && !avx512) continue;
        std::fill(q.begin(), q.end(), 1234.5f);
        fn(q.data(), in.data(), R0, K1, R1, K2);
        ASSERT_EQ(std::memcmp(p.data(), q.data(), 4 * (p.size() - 1)), 0);
        ASSERT_EQ(q.back(), 1234.5f) << "wrote past the output";
      }
    }
}

}  // namespace
