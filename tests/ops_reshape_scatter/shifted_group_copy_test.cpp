// The copy between out-of-step 8-bit crouton groups: every form this CPU runs
// against a byte model at every shift, with whole and partial last groups;
// each input group its own buffer holding only the columns copied, the table
// only the groups that hold copied channels, the output guarded on each side.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "asm/movement_internal.h"
#include "shifted_group_copy.h"

namespace {

using namespace kdu::movement;

TEST(ShiftedGroupCopy, EveryFormMatchesTheByteModelAtEveryShift) {
  std::vector<std::pair<char const*, shifted_groups::CopyFn>> forms{{"plain", shifted_groups::plain},
                                                                    {"chosen", shifted_groups::chosen()}};
  if (cpu_has_avx2()) forms.push_back({"avx2", shifted_groups::avx2});
  constexpr uint32_t kOff = 64, kGuard = 40;
  for (auto const& [name, fn] : forms)
    for (uint32_t shift = 1; shift < 32; ++shift)
      for (uint32_t n : {1u, 31u - shift, 32u - shift, 33u - shift, 31u, 32u, 33u, 64u, 64u - shift, 65u + shift, 96u})
        for (uint32_t cols : {1u, 3u}) {
          if (n == 0) continue;
          SCOPED_TRACE(std::string(name) + " shift " + std::to_string(shift) + " n " + std::to_string(n) +
                       " cols " + std::to_string(cols));
          const uint32_t in_groups = (shift + n + 31) / 32, out_groups = (n + 31) / 32;
          const uint32_t bytes = kOff + 32 * cols;  // each block ends at the last column read
          std::vector<std::unique_ptr<uint8_t[]>> in(in_groups), out(out_groups);
          std::vector<uint8_t const*> st;
          std::vector<uint8_t*> dt;
          for (uint32_t g = 0; g < in_groups; ++g) {
            in[g] = std::make_unique<uint8_t[]>(bytes);
            for (uint32_t k = 0; k < bytes; ++k) in[g][k] = uint8_t(g * 71 + k * 13 + 1);
            st.push_back(in[g].get());
          }
          for (uint32_t g = 0; g < out_groups; ++g) {
            out[g] = std::make_unique<uint8_t[]>(bytes + 2 * kGuard);
            std::fill_n(out[g].get(), bytes + 2 * kGuard, uint8_t(0xA5));
            dt.push_back(out[g].get() + kGuard);
          }
          fn(dt.data(), kOff, st.data(), kOff, shift, n, cols);
          for (uint32_t g = 0; g < out_groups; ++g)
            for (uint32_t k = 0; k < bytes + 2 * kGuard; ++k) {
              const int32_t pos = int32_t(k) - int32_t(kGuard + kOff);  // byte in the output's columns
              const uint32_t c = uint32_t(pos) / 32, ch = 32 * g + uint32_t(pos) % 32;
              int want = 0xA5;
              if (pos >= 0 && c < cols && ch < n) {
                const uint32_t i = shift + ch;  // the input channel
                want = uint8_t((i / 32) * 71 + (kOff + 32 * c + i % 32) * 13 + 1);
              }
              ASSERT_EQ(int(out[g][k]), want) << "group " << g << " byte " << k;
            }
        }
}

}  // namespace
