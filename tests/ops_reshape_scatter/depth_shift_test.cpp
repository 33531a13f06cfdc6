// The aligned slice's depth shift on one block: every form this CPU runs
// against a byte model, for both group sizes and every window that fits.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "asm/movement_internal.h"
#include "depth_shift.h"

namespace {

using namespace kdu::movement;

TEST(DepthShift, EveryFormMatchesTheByteModel) {
  std::vector<std::pair<char const*, DepthShiftFn>> forms{{"plain", depth_shift::plain},
                                                          {"chosen", depth_shift::chosen()}};
  if (cpu_has_avx512()) forms.push_back({"avx512", depth_shift::avx512});
  std::mt19937 rng(209);
  std::vector<uint8_t> in(2048);
  for (auto& b : in) b = uint8_t(rng());
  for (auto const& [name, fn] : forms)
    for (uint32_t unit : {1u, 4u}) {  // 8-bit channels, 16-bit channel slots
      const uint32_t group = 32 * unit;
      for (uint32_t d = 1; d <= 32; ++d)
        for (uint32_t sd = 0; sd + d <= 32; ++sd) {
          const uint32_t keep = d * unit, shift = sd * unit;
          std::vector<uint8_t> out(2048, 0xEE), want(2048);
          for (uint32_t i = 0; i < 2048; ++i) {
            const uint32_t k = i % group;
            want[i] = k < keep ? in[i - k + k + shift] : 0;
          }
          fn(out.data(), in.data(), group, keep, shift);
          ASSERT_EQ(out, want) << name << " group " << group << " d " << d << " sd " << sd;
        }
    }
}

}  // namespace
