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

// Two input runs' columns into one output run, several block rows at once:
// every form against the byte model at every shift; each input group of
// each run its own buffer ending at the last byte the rows read, the table
// only the groups that hold copied channels, the output guarded.
TEST(ShiftedGroupCopy, JoinedFormsMatchTheByteModelAtEveryShift) {
  std::vector<std::pair<char const*, shifted_groups::JoinedCopyFn>> forms{{"plain", shifted_groups::joined_plain},
                                                                          {"chosen", shifted_groups::joined_chosen()}};
  if (cpu_has_avx2()) forms.push_back({"avx2", shifted_groups::joined_avx2});
  constexpr uint32_t kOff = 32, kGuard = 40, kRow = 256;
  struct Run {
    std::vector<std::unique_ptr<uint8_t[]>> groups;
    std::vector<uint8_t const*> tab;
  };
  for (auto const& [name, fn] : forms)
    for (uint32_t shift = 1; shift < 32; ++shift)
      for (uint32_t n : {1u, 32u - shift, 33u - shift, 32u, 64u, 65u + shift})
        for (auto [a_cols, b_cols] : {std::pair{3u, 5u}, {1u, 0u}, {2u, 1u}})
          for (uint32_t rows : {1u, 3u}) {
            SCOPED_TRACE(std::string(name) + " shift " + std::to_string(shift) + " n " + std::to_string(n) +
                         " columns " + std::to_string(a_cols) + " + " + std::to_string(b_cols) + " rows " +
                         std::to_string(rows));
            const uint32_t in_groups = (shift + n + 31) / 32, out_groups = (n + 31) / 32;
            auto make_run = [&](uint32_t cols, uint32_t seed) {
              Run r;
              const uint32_t bytes = kOff + kRow * (rows - 1) + 32 * cols;
              for (uint32_t g = 0; g < in_groups; ++g) {
                r.groups.push_back(std::make_unique<uint8_t[]>(bytes));
                for (uint32_t k = 0; k < bytes; ++k) r.groups[g][k] = uint8_t(g * 71 + k * 13 + seed);
                r.tab.push_back(r.groups[g].get());
              }
              return r;
            };
            Run a = make_run(a_cols, 1), b = make_run(b_cols == 0 ? a_cols : b_cols, 101);
            const uint32_t out_bytes = kOff + kRow * (rows - 1) + 32 * (a_cols + b_cols);
            std::vector<std::unique_ptr<uint8_t[]>> out(out_groups);
            std::vector<uint8_t*> dt;
            for (uint32_t g = 0; g < out_groups; ++g) {
              out[g] = std::make_unique<uint8_t[]>(out_bytes + 2 * kGuard);
              std::fill_n(out[g].get(), out_bytes + 2 * kGuard, uint8_t(0xA5));
              dt.push_back(out[g].get() + kGuard);
            }
            fn(dt.data(), kOff, a.tab.data(), kOff, a_cols, b.tab.data(), kOff, b_cols, shift, n, rows);
            for (uint32_t g = 0; g < out_groups; ++g)
              for (uint32_t k = 0; k < out_bytes + 2 * kGuard; ++k) {
                const int32_t pos = int32_t(k) - int32_t(kGuard + kOff);  // byte from the first row's column 0
                const uint32_t r = uint32_t(pos) / kRow, c = uint32_t(pos) % kRow / 32;
                const uint32_t ch = 32 * g + uint32_t(pos) % 32;
                int want = 0xA5;
                if (pos >= 0 && r < rows && c < a_cols + b_cols && ch < n) {
                  const uint32_t i = shift + ch, col = c < a_cols ? c : c - a_cols;  // the input channel and column
                  want = uint8_t((i / 32) * 71 + (kOff + kRow * r + 32 * col + i % 32) * 13 + (c < a_cols ? 1 : 101));
                }
                ASSERT_EQ(int(out[g][k]), want) << "group " << g << " byte " << k;
              }
          }
}

}  // namespace
