// The block-row copy of the copying crouton reshape: every form this CPU runs
// against a byte model, on blocks in scattered order at every row offset.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "asm/movement_internal.h"
#include "block_row_copy.h"
#include "reshape_copy.h"
#include "rs_util.h"

namespace {

using namespace kdu::movement;

TEST(BlockRowCopy, EveryFormMatchesTheByteModel) {
  std::vector<std::pair<char const*, BlockRowsCopyFn>> forms{{"plain", block_rows::plain},
                                                             {"chosen", block_rows::chosen()}};
  if (cpu_has_avx2()) forms.push_back({"avx2", block_rows::avx2});
  if (cpu_has_avx512()) forms.push_back({"avx512", block_rows::avx512});
  constexpr uint32_t kBlocks = 13;
  std::mt19937 rng(25);
  for (auto const& [name, fn] : forms) {
    for (uint32_t n : {0u, 1u, 2u, 7u, kBlocks}) {
      // Source and destination blocks in a shuffled order, the destination
      // with one spare byte on each side to catch overruns.
      std::vector<uint8_t> src(kBlocks * 2048), dst(kBlocks * 2048 + 2, 0xA5);
      for (auto& b : src) b = uint8_t(rng());
      std::vector<uint32_t> perm(kBlocks);
      for (uint32_t i = 0; i < kBlocks; ++i) perm[i] = i;
      std::shuffle(perm.begin(), perm.end(), rng);
      std::vector<void*> dt(kBlocks);
      std::vector<void const*> st(kBlocks);
      for (uint32_t i = 0; i < kBlocks; ++i) {
        st[i] = src.data() + size_t{i} * 2048;
        dt[i] = dst.data() + 1 + size_t{perm[i]} * 2048;
      }
      const uint32_t so = 256 * (n % 8), dof = 256 * ((n + 3) % 8) + (n & 1);  // an unaligned row too
      fn(dt.data(), dof, st.data(), so, n);
      std::vector<uint8_t> want(kBlocks * 2048 + 2, 0xA5);
      for (uint32_t i = 0; i < n; ++i)
        for (uint32_t k = 0; k < 256; ++k) want[1 + size_t{perm[i]} * 2048 + dof + k] = src[size_t{i} * 2048 + so + k];
      ASSERT_EQ(dst, want) << name << " n=" << n;
    }
  }
}

// The first `bytes` of each row only: every form against the byte model at
// the edges of its 32-byte moves, the bytes past the part untouched.
TEST(BlockRowCopy, PartsOfRowsMatchTheByteModel) {
  std::vector<std::pair<char const*, block_rows::BlockRowPartsCopyFn>> forms{{"plain", block_rows::parts_plain},
                                                                              {"chosen", block_rows::parts_chosen()}};
  if (cpu_has_avx2()) forms.push_back({"avx2", block_rows::parts_avx2});
  constexpr uint32_t kBlocks = 5;
  std::mt19937 rng(31);
  for (auto const& [name, fn] : forms)
    for (uint32_t bytes : {1u, 31u, 32u, 33u, 96u, 160u, 255u, 256u}) {
      std::vector<uint8_t> src(kBlocks * 2048), dst(kBlocks * 2048, 0xA5);
      for (auto& b : src) b = uint8_t(rng());
      std::vector<void*> dt(kBlocks);
      std::vector<void const*> st(kBlocks);
      for (uint32_t i = 0; i < kBlocks; ++i) {
        st[i] = src.data() + size_t{kBlocks - 1 - i} * 2048;
        dt[i] = dst.data() + size_t{i} * 2048;
      }
      const uint32_t so = 256 * 7 + (256 - bytes), dof = 256 * 2 + 32 * (bytes % 3);
      fn(dt.data(), dof, st.data(), so, kBlocks, bytes);
      std::vector<uint8_t> want(kBlocks * 2048, 0xA5);
      for (uint32_t i = 0; i < kBlocks; ++i)
        for (uint32_t k = 0; k < bytes; ++k) want[size_t{i} * 2048 + dof + k] = src[size_t{kBlocks - 1 - i} * 2048 + so + k];
      ASSERT_EQ(dst, want) << name << " bytes=" << bytes;
    }
}

// Rows of two inputs' columns joined into one output row part: every form
// against the byte model for splits of a block row's columns, one row to a
// whole block, the bytes outside the parts untouched.
TEST(BlockRowCopy, JoinedPartsMatchTheByteModel) {
  std::vector<std::pair<char const*, block_rows::JoinedPartsCopyFn>> forms{{"plain", block_rows::joined_plain},
                                                                           {"chosen", block_rows::joined_chosen()}};
  if (cpu_has_avx2()) forms.push_back({"avx2", block_rows::joined_avx2});
  constexpr uint32_t kBlocks = 3;
  std::mt19937 rng(57);
  for (auto const& [name, fn] : forms)
    for (auto [a_cols, b_cols] : {std::pair{3u, 5u}, {1u, 7u}, {7u, 1u}, {8u, 0u}, {2u, 0u}, {2u, 3u}})
      for (uint32_t rows : {1u, 3u, 8u}) {
        std::vector<uint8_t> a(kBlocks * 2048), b(kBlocks * 2048), dst(kBlocks * 2048, 0xA5);
        for (auto& x : a) x = uint8_t(rng());
        for (auto& x : b) x = uint8_t(rng());
        std::vector<void*> dt(kBlocks);
        std::vector<void const*> at(kBlocks), bt(kBlocks);
        for (uint32_t i = 0; i < kBlocks; ++i) {
          dt[i] = dst.data() + size_t{i} * 2048;
          at[i] = a.data() + size_t{kBlocks - 1 - i} * 2048;
          bt[i] = b.data() + size_t{(i + 1) % kBlocks} * 2048;
        }
        // Each part ends its rows' last column on its side; the rows end the block.
        const uint32_t first = 8 - rows, dof = 256 * first + 32 * (8 - a_cols - b_cols);
        const uint32_t ao = 256 * first + 32 * (8 - a_cols), bo = 256 * first;
        fn(dt.data(), dof, at.data(), ao, a_cols, bt.data(), bo, b_cols, kBlocks, rows);
        std::vector<uint8_t> want(kBlocks * 2048, 0xA5);
        for (uint32_t i = 0; i < kBlocks; ++i)
          for (uint32_t r = 0; r < rows; ++r)
            for (uint32_t k = 0; k < 32 * (a_cols + b_cols); ++k)
              want[size_t{i} * 2048 + dof + 256 * r + k] =
                  k < 32 * a_cols ? a[size_t{kBlocks - 1 - i} * 2048 + ao + 256 * r + k]
                                  : b[size_t{(i + 1) % kBlocks} * 2048 + bo + 256 * r + k - 32 * a_cols];
        ASSERT_EQ(dst, want) << name << " columns " << a_cols << " + " << b_cols << " rows " << rows;
      }
}

TEST(BlockRowCopy, FormIsChosenOnlyWhereTheGridsAgree) {
  using namespace kora::reshape_scatter;
  using namespace Tdefs;
  struct Case {
    std::vector<uint32_t> in, out;
    std::array<unsigned, 4> pin, pout;
    float so;
    bool rows;
  } cases[] = {
      {{1, 4, 16, 64}, {2, 4, 8, 64}, {0, 0, 0, 0}, {0, 8, 8, 32}, 0.5f, true},
      {{1, 4, 16, 64}, {1, 8, 8, 64}, {0, 0, 0, 0}, {0, 0, 0, 0}, 1.0f, false},   // encodings differ
      {{1, 4, 4, 32}, {1, 2, 8, 32}, {0, 0, 0, 0}, {0, 0, 0, 0}, 0.5f, false},    // width 4 splits a block
      {{1, 4, 8, 40}, {1, 8, 8, 20}, {0, 0, 0, 0}, {0, 0, 0, 0}, 0.5f, false}, // depths differ
      {{1, 4, 8, 48}, {1, 2, 16, 48}, {0, 0, 0, 0}, {0, 0, 0, 0}, 0.5f, false},   // depth not whole blocks
      {{1, 4, 8, 32}, {1, 2, 16, 32}, {0, 0, 1, 0}, {0, 0, 0, 0}, 0.5f, false},   // pad inside a block
  };
  for (auto const& k : cases) {
    rstest::Chain c;
    auto* in = c.crouton<QUint8Crouton_TCM>(k.in, k.pin, 3, 0.5f);
    auto* out = c.crouton<QUint8Crouton_TCM>(k.out, k.pout, 3, k.so);
    EXPECT_EQ(reshape_copy_by_rows_applies(*out, *in), k.rows) << k.in[2] << " " << k.out[2];
  }
}

}  // namespace
