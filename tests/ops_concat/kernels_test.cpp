// Concat copy kernels against per-channel models; the fast forms against the
// plain ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kernels/concat_copy.h"

namespace {

struct Blocks {
  explicit Blocks(unsigned n, uint32_t seed) : mem(n * 2048 + 128), table(n) {
    auto* base = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(mem.data()) + 127) & ~uintptr_t(127));
    for (unsigned i = 0; i < n; ++i) table[i] = base + i * 2048;
    for (unsigned i = 0; i < n * 2048; ++i) base[i] = uint8_t((i * 131u + seed * 17u) >> 3 ^ seed);
  }
  CroutonView view(uint32_t stride_w, uint32_t stride_h, uint32_t w, uint32_t h, uint32_t d) const {
    return CroutonView{uint32_t(reinterpret_cast<uintptr_t>(table.data())), stride_w, stride_h, w, h, d};
  }
  uint8_t* at(unsigned i) { return table[i]; }
  std::vector<uint8_t> snapshot() const {
    std::vector<uint8_t> s;
    for (uint8_t* p : table) s.insert(s.end(), p, p + 2048);
    return s;
  }
  std::vector<uint8_t> mem;
  std::vector<uint8_t*> table;
};

using DepthFn = void (*)(const CroutonView*, const CroutonView*, uint32_t);

// 8-bit: one block row of 1 column block, input depth id, output depth blocks
// db; input channel c goes to output channel off + c, nothing else below or
// in other pixels' channels outside the written range changes.
void check_depth_b(DepthFn fn, uint32_t off, uint32_t id, uint32_t height) {
  const uint32_t ib = (id + 31) / 32, ob = (off + id + 31) / 32 + 1;
  Blocks in(ib, 3), out(ob, 5);
  const auto before = out.snapshot();
  const CroutonView iv = in.view(ib, ib, 8, height, id), ov = out.view(ob, ob, 8, height, off + id);
  fn(&ov, &iv, off);
  const auto after = out.snapshot();
  for (uint32_t r = 0; r < 8; ++r)
    for (uint32_t col = 0; col < 8; ++col)
      for (uint32_t ch = 0; ch < ob * 32; ++ch) {
        const size_t o = (ch / 32) * 2048 + r * 256 + col * 32 + ch % 32;
        if (r < height && ch >= off && ch < off + id) {
          const uint32_t c = ch - off;
          ASSERT_EQ(after[o], in.at(c / 32)[r * 256 + col * 32 + c % 32]) << off << " " << id << " ch " << ch;
        } else if (r >= height || ch < off || ch >= ((off + id + 31) / 32) * 32) {
          // Below the offset, past the last block touched, or rows past the height: kept.
          ASSERT_EQ(after[o], before[o]) << off << " " << id << " ch " << ch << " r " << r;
        }
      }
}

TEST(ConcatKernels, DepthCopy8BitAtEveryKindOfOffset) {
  for (DepthFn fn : {&concat_depth_crouton_b_plain, &concat_depth_crouton_b}) {
    check_depth_b(fn, 0, 32, 8);
    check_depth_b(fn, 32, 32, 8);   // r = 0: plain copies into chunk 1
    check_depth_b(fn, 20, 20, 8);   // channels 20..31 of chunk 0 and 0..7 of chunk 1
    check_depth_b(fn, 16, 40, 5);   // a partial block row
    check_depth_b(fn, 1, 63, 8);
    check_depth_b(fn, 31, 2, 3);
  }
}

// The vector form against the plain one over every byte of the output
// blocks (the channels past the input's that a shifted copy may write
// included): shifts one past a slot's start, one short of its middle, at
// it, one past it and one short of its end; depths that end inside the
// first block, one short of a block and past two; whole and partial block
// rows.
TEST(ConcatKernels, DepthCopy8BitVectorFormAsThePlainOne) {
  for (uint32_t off : {1u, 15u, 16u, 17u, 31u, 33u, 47u})
    for (uint32_t id : {5u, 31u, 70u})
      for (uint32_t height : {8u, 3u}) {
        const uint32_t ib = (id + 31) / 32, ob = (off + id + 31) / 32 + 1;
        Blocks in(ib, 7), plain(ob, 9), fast(ob, 9);
        const CroutonView iv = in.view(ib, ib, 8, height, id);
        const CroutonView pv = plain.view(ob, ob, 8, height, off + id), fv = fast.view(ob, ob, 8, height, off + id);
        concat_depth_crouton_b_plain(&pv, &iv, off);
        concat_depth_crouton_b(&fv, &iv, off);
        ASSERT_EQ(plain.snapshot(), fast.snapshot()) << "offset " << off << " depth " << id << " rows " << height;
      }
}

TEST(ConcatKernels, DepthCopy16BitShiftsWholeColumnPairs) {
  const uint32_t off = 20, id = 20;
  Blocks in(1, 9), out(2, 11);
  const auto before = out.snapshot();
  const CroutonView iv = in.view(1, 1, 4, 8, id), ov = out.view(2, 2, 4, 8, off + id);
  concat_depth_crouton_h(&ov, &iv, off);
  const auto after = out.snapshot();
  auto at = [](uint32_t r, uint32_t col, uint32_t ch) { return r * 256 + 128 * (col / 2) + 4 * ch + 2 * (col % 2); };
  for (uint32_t r = 0; r < 8; ++r)
    for (uint32_t col = 0; col < 4; ++col)
      for (uint32_t ch = 0; ch < 64; ++ch) {
        const size_t o = (ch / 32) * 2048 + at(r, col, ch % 32);
        for (unsigned byte = 0; byte < 2; ++byte) {
          if (ch >= off && ch < off + id) {
            ASSERT_EQ(after[o + byte], in.at(0)[at(r, col, ch - off) + byte]) << ch;
          } else if (ch < off || ch >= 32 + off % 32) {  // the spill writes only channels below k
            ASSERT_EQ(after[o + byte], before[o + byte]) << ch;
          }
        }
      }
}

TEST(ConcatKernels, TwoInputMergeOfEqualDepths) {
  using MergeFn = void (*)(const CroutonView*, const CroutonView*, const CroutonView*);
  for (MergeFn fn : {&concat_depth2_pow2_crouton_b_plain, &concat_depth2_pow2_crouton_b})
    for (uint32_t d : {1u, 8u, 16u}) {
      Blocks a(2, 1), b(2, 2), out(2, 3);  // two column blocks, rows 5 of 8
      const auto before = out.snapshot();
      const CroutonView av = a.view(1, 1, 16, 5, d), bv = b.view(1, 1, 16, 5, d), ov = out.view(1, 1, 16, 5, 2 * d);
      fn(&ov, &av, &bv);
      for (uint32_t j = 0; j < 2; ++j)
        for (uint32_t p = 0; p < 64; ++p)
          for (uint32_t ch = 0; ch < 32; ++ch) {
            // channels from d on: in1's, its pad channels included
            const uint8_t want = p >= 40 ? before[j * 2048 + p * 32 + ch]
                                 : ch < d ? a.at(j)[p * 32 + ch]
                                          : b.at(j)[p * 32 + ch - d];
            ASSERT_EQ(out.at(j)[p * 32 + ch], want) << d << " " << p << " " << ch;
          }
    }
  // 16-bit, depth 4 each: channels 0-3, 4-7, zeros above.
  Blocks c(1, 4), d(1, 5), o16(1, 6);
  const CroutonView cv = c.view(1, 1, 4, 8, 4), dv = d.view(1, 1, 4, 8, 4), o16v = o16.view(1, 1, 4, 8, 8);
  concat_depth2_pow2_crouton_h(&o16v, &cv, &dv);
  for (uint32_t v = 0; v < 16; ++v)
    for (uint32_t ch = 0; ch < 32; ++ch)
      for (uint32_t k = 0; k < 4; ++k) {
        const uint8_t got = o16.at(0)[v * 128 + 4 * ch + k];
        const uint8_t want = ch < 4 ? c.at(0)[v * 128 + 4 * ch + k] : ch < 8 ? d.at(0)[v * 128 + 4 * (ch - 4) + k] : 0;
        ASSERT_EQ(got, want) << v << " " << ch;
      }
}

TEST(ConcatKernels, BlockInsertKeepsChannelsBelowTheOffset) {
  for (uint32_t off : {0u, 5u, 37u}) {
    Blocks in(1, 7), out(1, 8), out16(1, 8);
    const auto before = out.snapshot();
    concat_depth_block_b(out.at(0), in.at(0), off, 16);
    concat_depth_block_h(out16.at(0), in.at(0), off, 16);
    const uint32_t k = off % 32;
    for (uint32_t i = 0; i < 2048; ++i) {
      const uint32_t ch = i % 32;
      ASSERT_EQ(out.at(0)[i], ch < k ? before[i] : in.at(0)[i - k]) << off << " " << i;
      const uint32_t ch16 = (i % 128) / 4;
      ASSERT_EQ(out16.at(0)[i], ch16 < k ? before[i] : in.at(0)[i - 4 * k]) << off << " " << i;
    }
  }
}

TEST(ConcatKernels, HeightCopyAcrossABlockRow) {
  // Input 6 rows from stored row 2, output rows from 5: input row 3 (stored 5)
  // lands in row 0 of the second output block row.
  Blocks in(2, 1), out(4, 2);  // input: 1 block row x 1 col x 2 depth; output: 2 block rows
  const auto before = out.snapshot();
  const CroutonView iv = in.view(2, 2, 8, 6, 64), ov = out.view(2, 2, 8, 11, 64);
  concat_height_crouton_b(&ov, &iv, 5, 2);
  for (uint32_t r = 0; r < 16; ++r)
    for (uint32_t j = 0; j < 2; ++j)
      for (uint32_t i = 0; i < 256; ++i) {
        const uint8_t got = out.at((r / 8) * 2 + j)[(r % 8) * 256 + i];
        if (r >= 5 && r < 11) {
          ASSERT_EQ(got, in.at(j)[(r - 5 + 2) * 256 + i]) << r;
        } else {
          ASSERT_EQ(got, before[((r / 8) * 2 + j) * 2048 + (r % 8) * 256 + i]) << r;
        }
      }
}

}  // namespace

namespace {

using PairFn = void (*)(const CroutonView*, uint32_t, const CroutonView*, uint32_t, const CroutonView*, uint32_t,
                        uint32_t, uint32_t, uint32_t);

// Two column blocks of one block row; inputs of two depth blocks, output of
// three with block 1 written: every byte of the output checked against the
// per-channel rule (blocks 0 and 2 and the channels outside begin .. end - 1
// kept), for a part start at the first, a middle and the last place its
// length allows in its input slot, in depth block 0 and 1 of its input.
void check_pair(PairFn fn, uint32_t begin, uint32_t k, uint32_t end, uint32_t lo_first, uint32_t hi_first,
                uint32_t height) {
  Blocks lo(4, 21), hi(4, 22), out(6, 23);
  const auto before = out.snapshot();
  // Depth block j of column block wc at table entry wc * depth blocks + j.
  const CroutonView lv = lo.view(2, 4, 16, height, 64), hv = hi.view(2, 4, 16, height, 64);
  const CroutonView ov = out.view(3, 6, 16, height, 96);
  fn(&ov, 1, &lv, lo_first, &hv, hi_first, begin, k, end);
  const auto after = out.snapshot();
  for (uint32_t wc = 0; wc < 2; ++wc)
    for (uint32_t j = 0; j < 3; ++j)
      for (uint32_t i = 0; i < 2048; ++i) {
        const uint32_t p = i / 32, c = i % 32;
        const size_t o = (wc * 3 + j) * 2048 + i;
        uint8_t want = before[o];
        if (j == 1 && p < 8 * height && c >= begin && c < k) {
          const uint32_t ch = lo_first + c - begin;
          want = lo.at(wc * 2 + ch / 32)[p * 32 + ch % 32];
        } else if (j == 1 && p < 8 * height && c >= k && c < end) {
          const uint32_t ch = hi_first + c - k;
          want = hi.at(wc * 2 + ch / 32)[p * 32 + ch % 32];
        }
        ASSERT_EQ(after[o], want) << "begin " << begin << " k " << k << " end " << end << " lo " << lo_first
                                  << " hi " << hi_first << " rows " << height << " block " << wc << "," << j
                                  << " byte " << i;
      }
}

// Every split k of the block, with the block written whole (0 .. 32) and
// with channels kept at both ends (3 .. 29); each part's input place at the
// start of its slot, in the middle and flush with its end (every shift
// class, both directions), in input depth block 0 and 1; whole, partial and
// one-row blocks.
TEST(ConcatKernels, PairCopyOfOneOutputBlockFromTwoParts) {
  for (PairFn fn : {&concat_depth_pair_crouton_b_plain, &concat_depth_pair_crouton_b})
    for (auto [begin, end] : {std::pair{0u, 32u}, std::pair{3u, 29u}})
      for (uint32_t k = begin; k <= end; ++k)
        for (uint32_t height : {8u, 3u, 1u}) {
          const uint32_t lo_len = k - begin, hi_len = end - k;
          for (uint32_t lo_at : {0u, (32 - lo_len) / 2, 32 - lo_len})
            for (uint32_t hi_at : {0u, 32 - hi_len}) {
              check_pair(fn, begin, k, end, lo_at, 32 + hi_at, height);
              if (HasFatalFailure()) return;
            }
          check_pair(fn, begin, k, end, 32 + (32 - lo_len) / 2, (32 - hi_len) / 3, height);
          if (HasFatalFailure()) return;
        }
}

}  // namespace
