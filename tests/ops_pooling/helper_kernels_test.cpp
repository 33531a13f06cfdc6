// The average-pooling kernels without a caller in the system: the 8-bit 3x3
// kernels with their border factors, the window sums over block-table
// entries and the bitonic sorting networks, each against a model written
// out here.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "kernels/pooling_kernels.h"
#include "pool_models.h"

namespace {

using namespace ptest;
using namespace Tdefs;

// Nearest-even M x F / 65536 with F = nearest(4 x 65536 / n), written out.
int64_t border_m(int64_t m, int64_t n) {
  // For four cells F is exactly 65536 and the product would return M again.
  if (n == 4) return m;
  // The word passed in holds the ratio over 4, so F rescales it to n cells; adding n / 2 rounds
  // the division. Six cells give 262147 / 6 = 43691. n must not be 0, which the test's output
  // sizes ensure: each window keeps a live cell.
  const uint64_t f = (4u * 65536u + uint64_t(n) / 2) / uint64_t(n);
  const uint64_t p = uint64_t(m) * f;
  uint64_t q = p >> 16;
  const uint64_t rem = p & 0xFFFF;
  // A remainder of exactly half goes up only from an odd q, which makes the result even.
  if (rem > 0x8000 || (rem == 0x8000 && (q & 1))) ++q;
  return int64_t(q);
}

// Stride 1 (pad 1, row offset q) and stride 2 (pad 0) on 11 x 10 x 40.
TEST(AvgPoolKernels, EightBitThreeByThreeCountsOnlyLiveCells) {
  struct Case {
    uint32_t stride, row_offset;
    float ratio;
    int32_t zin, zout;
  } cases[] = {{1, 0, 0.8f, 7, 200}, {1, 1, 0.3f, 130, 9}, {2, 0, 1.7f, 0, 0}, {2, 0, 0.1f, 255, 255}};
  const uint32_t H = 11, W = 10, D = 40;
  for (Case const& c : cases) {
    SCOPED_TRACE(::testing::Message() << "stride " << c.stride << " q " << c.row_offset << " r " << c.ratio);
    // Stride 2 gives 6 rows for 11: the last window starts at row 10 and keeps one live row. The 5
    // output columns end likewise with a window at column 8 that keeps two.
    const uint32_t OH = c.stride == 1 ? H - c.row_offset : (H - 3) / 2 + 1 + 1;  // stride 2: last window cut
    const uint32_t OW = c.stride == 1 ? W : (W - 3) / 2 + 1 + 1;
    OneOp t;
    auto* in = t.crouton<QUint8Crouton>({1, H, W, D});
    auto* out = t.crouton<QUint8Crouton>({1, OH, OW, D});
    fill(in, c.stride * 11 + c.row_offset);
    mark(out, 0xA5);
    const CroutonView iv = view_at_first(in, W, H, D);
    const CroutonView ov = view_at_first(out, OW, OH, D);
    const Word w = word_for(c.ratio / 4.0f);
    const uint32_t rw = kdu::kernels::make_requant_word(c.ratio / 4.0f);
    const uint32_t zw = kdu::kernels::make_zero_word(c.zin, uint32_t(c.zout));
    if (c.stride == 1) {
      avgpoolb3x3_stride1(&ov, &iv, zw, rw, c.row_offset);
    } else {
      avgpoolb3x3_stride2(&ov, &iv, zw, rw);
    }
    int bad = 0;
    int counts[10] = {};
    for (long y = 0; y < long(OH); ++y)
      for (long x = 0; x < long(OW); ++x)
        for (long d = 0; d < long(D); ++d) {
          const long pad = c.stride == 1 ? 1 : 0;
          // Signed top left cell of the window: with pad 1 and row offset 0 the first one is -1,
          // which the live-cell test below must see as negative.
          const long r0 = y * c.stride + c.row_offset - pad, q0 = x * c.stride - pad;
          int64_t S = 0, N = 0;
          for (long i = 0; i < 3; ++i)
            for (long j = 0; j < 3; ++j) {
              // A dead cell leaves both the sum and the count, so the zero point comes off N times
              // and the multiplier fits N.
              if (r0 + i < 0 || r0 + i >= long(H) || q0 + j < 0 || q0 + j >= long(W)) continue;
              S += at(in, 0, r0 + i, q0 + j, d);
              ++N;
            }
          if (d == 0) ++counts[N];
          const int64_t want = fixed_requant(S, N, c.zin, c.zout, w, 16, 255, false, false, border_m(w.m, N));
          if (at(out, 0, y, x, d) != want && ++bad < 5)
            ADD_FAILURE() << y << "," << x << "," << d << ": " << int(at(out, 0, y, x, d)) << " want " << want;
        }
    EXPECT_EQ(bad, 0);
    // Corners of 4 cells, edges of 6, the inside 9 (stride 1 from the top).
    if (c.stride == 1 && c.row_offset == 0) {
      EXPECT_EQ(counts[4], 4);
      // For 10 columns and 11 rows that is 2 x 8 + 2 x 9 = 34 windows.
      EXPECT_EQ(counts[6], 2 * int(OW - 2) + 2 * int(OH - 2));
    }
  }
}

// Window sums: every variant against the sum of the entries' lanes, the
// live channels only written.
using WindowSum = void (*)(void*, void const* const*, uint32_t, uint32_t, uint32_t, uint32_t, uint64_t);

TEST(WindowSumKernels, SumsOfEntriesRequantisedPerLane) {
  // The wide kernels work on 64 halfword lanes instead of 128 byte lanes; the fold kernels add the
  // 32-channel groups of a vector together and write the same total to each group.
  struct K {
    WindowSum fn;
    bool wide, fold;
  } kernels[] = {{window_sum_b_v1, false, false}, {window_sum_b_v2, false, false}, {window_sum_b_v3, false, true},
                 {window_sum_b_v4, false, false}, {window_sum_b_v5, false, false}, {window_sum_h_v1, true, false},
                 {window_sum_h_v2, true, false},  {window_sum_h_v3, true, true},   {window_sum_h_v4, true, false},
                 {window_sum_h_v5, true, false}};
  constexpr uint32_t kBlocks = 7, kBytes = 2048;
  alignas(128) static uint8_t blocks[kBlocks][kBytes];
  for (uint32_t b = 0; b < kBlocks; ++b)
    for (uint32_t i = 0; i < kBytes; ++i) blocks[b][i] = uint8_t((i * 131 + b * 71 + g_seed_salt) % 256);
  void const* table[kBlocks];
  // The order 0, 3, 6, 2, 5, 1, 4 takes each block once but not in memory order, so a kernel that
  // stepped through memory instead of the table would give other sums.
  for (uint32_t b = 0; b < kBlocks; ++b) table[b] = blocks[(b * 3) % kBlocks];
  // z comes off the whole sum once, not once per entry. Offset 1920 is the last 128-byte vector of
  // a block. A count of 0 still writes: -5 x 0.2 + 40 gives 39.
  struct Q {
    uint32_t count, offset, depth;
    float ratio;
    int32_t z;
    uint32_t zout;
  } qs[] = {{7, 384, 32, 0.05f, 900, 128}, {4, 0, 9, 0.5f, -20, 3}, {1, 1920, 32, 1.5f, 0, 65535}, {0, 128, 32, 0.2f, 5, 40}};
  int k = 0;
  for (K const& kn : kernels)
    for (Q const& q : qs) {
      SCOPED_TRACE(::testing::Message() << "kernel " << k << " count " << q.count << " depth " << q.depth);
      const uint32_t lanes = kn.wide ? 64 : 128, slots = lanes / 32;
      const uint32_t rw = kdu::kernels::make_requant_word(q.ratio);
      const Word w = word_for(q.ratio);
      // The cast to 32 bits keeps a negative z, such as -20, from spreading its sign into the zout
      // half.
      const uint64_t zt = (uint64_t(q.zout) << 32) | uint32_t(q.z);
      alignas(128) uint8_t out[128];
      std::memset(out, 0x5A, 128);
      kn.fn(out, table, q.count, q.offset, q.depth, rw, zt);
      auto lane = [&](void const* blk, uint32_t l) -> int64_t {
        uint8_t const* p = static_cast<uint8_t const*>(blk) + q.offset;
        return kn.wide ? int64_t(p[2 * l] | (p[2 * l + 1] << 8)) : int64_t(p[l]);
      };
      for (uint32_t l = 0; l < lanes; ++l) {
        const uint32_t ch = l % 32;
        const int64_t got = kn.wide ? int64_t(out[2 * l] | (out[2 * l + 1] << 8)) : int64_t(out[l]);
        // Channels at or past the depth must keep the 0x5A bytes: with depth 9, lanes 9 to 31 of
        // each group.
        if (ch >= q.depth) {
          EXPECT_EQ(got, kn.wide ? 0x5A5A : 0x5A) << l;
          continue;
        }
        int64_t S = 0;
        for (uint32_t e = 0; e < q.count; ++e) {
          if (kn.fold) {
            for (uint32_t j = 0; j < slots; ++j) S += lane(table[e], 32 * j + ch);
          } else {
            S += lane(table[e], l);
          }
        }
        // zout << s taken whole in 32-bit lanes.
        const int64_t t1 = clampi((S - q.z) * (int64_t(1) << w.k), INT32_MIN, INT32_MAX);
        // t1 can reach 2^31 in size and M stays under 2^15, so the doubled product needs the
        // 64-bit type; adding 32768 rounds it to nearest.
        const int64_t p = clampi((2 * t1 * w.m + 32768) >> 16, INT32_MIN, INT32_MAX);
        const int64_t r = clampi(p + (int64_t(q.zout) << w.s), INT32_MIN, INT32_MAX);
        const int64_t want = clampi((r + (w.s ? int64_t(1) << (w.s - 1) : 0)) >> w.s, 0, kn.wide ? 65535 : 255);
        ASSERT_EQ(got, want) << "lane " << l << " S " << S;
      }
      ++k;
    }
}

// 300 entries of 255: only the 32-bit accumulation holds the sum; the
// 16-bit forms wrap, as their count limit says.
TEST(WindowSumKernels, ThirtyTwoBitAccumulationHoldsLongSums) {
  alignas(128) static uint8_t block[2048];
  std::memset(block, 255, sizeof block);
  std::vector<void const*> table(300, block);
  alignas(128) uint8_t a[128], b[128];
  // Ratio 1/256 on the sum less 300 x 128: (76500 - 38400) / 256 = 148.8.
  const uint32_t rw = kdu::kernels::make_requant_word(1.0f / 256.0f);
  // The upper half is 0, so zout is 0 and a negative result clamps to code 0.
  const uint64_t zt = 38400;
  window_sum_b_v5(a, table.data(), 300, 0, 32, rw, zt);
  window_sum_b_v1(b, table.data(), 300, 0, 32, rw, zt);
  EXPECT_EQ(a[0], 149);
  // Depth 32 makes all four channel groups live, so the last lane holds the result too.
  EXPECT_EQ(a[127], 149);
  EXPECT_EQ(b[0], 0);  // (76500 mod 65536) - 38400 < 0
}

TEST(BitonicSort, SortsBothWaysAndFillsTheOutputsUnlessAsked) {
  std::vector<uint32_t> v(64);
  uint32_t x = 12345 + g_seed_salt;
  for (auto& e : v) {
    x = x * 1103515245u + 12345u;
    e = x;
  }
  // All ones must sort as the largest word; a signed comparison would put it below 0.
  v[3] = 0, v[9] = 0xFFFFFFFFu, v[10] = v[20] = v[40] = 77;  // extremes and repeats
  for (bool min_first : {true, false}) {
    SCOPED_TRACE(min_first ? "min first" : "max first");
    alignas(128) uint32_t lanes[64];
    alignas(128) uint32_t idx[32], fill_words[32];
    std::copy(v.begin(), v.end(), lanes);
    std::fill(idx, idx + 32, 0xDEADu);
    std::fill(fill_words, fill_words + 32, 0xDEADu);
    auto fn = min_first ? bitonic_sort_u32_min_first : bitonic_sort_u32_max_first;
    fn(idx, fill_words, 0, lanes);
    std::vector<uint32_t> want = v;
    if (min_first) {
      std::sort(want.begin(), want.end());
    } else {
      std::sort(want.begin(), want.end(), std::greater<uint32_t>());
    }
    EXPECT_EQ(std::vector<uint32_t>(lanes, lanes + 64), want);
    for (uint32_t i = 0; i < 32; ++i) {
      // The first output is the plain count 0 to 31, whatever the data; the second is filled with
      // the word that sorts last in the chosen direction.
      EXPECT_EQ(idx[i], i);
      EXPECT_EQ(fill_words[i], min_first ? 0xFFFFFFFFu : 0u);
    }
    // Bit 0 set: the outputs are not touched; a sorted input stays sorted.
    std::fill(idx, idx + 32, 0xDEADu);
    fn(idx, fill_words + 0, 1, lanes);
    EXPECT_EQ(std::vector<uint32_t>(lanes, lanes + 64), want);
    EXPECT_EQ(idx[0], 0xDEADu);
  }
}

}  // namespace
