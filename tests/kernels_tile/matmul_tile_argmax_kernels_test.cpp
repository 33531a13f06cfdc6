// The 8-bit matrix-multiply row, the fast flat tile gathers and the depth
// arg-max / arg-min of 8-bit crouton tensors.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "kernels/argminmax_depth.h"
#include "kernels/matmul_row.h"
#include "kernels/tile_read_flat.h"

namespace {

// Each group yields 32 sums. The weights advance 128 bytes for every four input bytes, four
// consecutive weights per output column, and a group's weights follow the whole of the previous
// group's.
TEST(MatmulRow, MatchesTheSumOfProducts) {
  std::mt19937 rng(7);
  struct Case {
    uint32_t groups, k;
  };
  for (Case c : {Case{1, 4}, Case{1, 128}, Case{2, 140}, Case{3, 300}}) {
    const uint32_t quads = c.k / 4;
    std::vector<uint8_t> act(c.k);  // exactly K bytes: nothing past them is read
    std::vector<int8_t> w(size_t(c.groups) * quads * 128);
    std::vector<int32_t> bias(32 * c.groups);
    for (auto& a : act) a = uint8_t(rng());
    for (auto& x : w) x = int8_t(rng());
    // Biases run from -50000 to 49999, so both signs occur.
    for (auto& b : bias) b = int32_t(rng() % 100000) - 50000;
    // No correct sum can reach the filler: 300 products of at most 255 x 128 stay below ten
    // million, so an output left unwritten always fails.
    std::vector<int32_t> out(32 * c.groups, 0x5A5A5A5A);
    // The count of quads is passed as full runs of 32 plus a remainder. K = 4 gives 0 and 1, 128
    // gives 1 and 0, 140 gives 1 and 3, and 300 gives 2 and 11, so each part is also tested alone.
    matmul_qu8xqx8_cwu_row(out.data(), act.data(), w.data(), bias.data(), c.groups, quads / 32, quads % 32);
    for (uint32_t g = 0; g < c.groups; ++g) {
      for (uint32_t n = 0; n < 32; ++n) {
        int64_t s = bias[32 * g + n];
        // For K = 140, group 1, column 3 and input 6, the weight is at (35 + 1) * 128 + 12 + 2 =
        // 4622.
        for (uint32_t k = 0; k < c.k; ++k) s += int64_t(act[k]) * w[(size_t(g) * quads + k / 4) * 128 + 4 * n + k % 4];
        EXPECT_EQ(out[32 * g + n], int32_t(s)) << "K " << c.k << " group " << g << " column " << n;
      }
    }
  }
}

TEST(MatmulRow, ExtremeValuesStayExact) {
  // 255 x -128 over K = 128 and a large bias: within int32, summed exactly.
  std::vector<uint8_t> act(128, 255);
  // Two such products already sum to -65280, below the int16 range, so a kernel that saturates
  // pairs to 16 bits would give a different total.
  std::vector<int8_t> w(32 * 128, -128);
  std::vector<int32_t> bias(32, 1 << 30);
  std::vector<int32_t> out(32);
  matmul_qu8xqx8_cwu_row(out.data(), act.data(), w.data(), bias.data(), 1, 1, 0);
  for (int32_t v : out) EXPECT_EQ(v, (1 << 30) - 255 * 128 * 128);
}

// A tile of 8 rows of 256 bytes, filled with 0xEE so that bytes a gather should leave alone can be
// recognised.
struct TileBuf {
  alignas(128) uint8_t b[2048];
  TileBuf() { std::memset(b, 0xEE, sizeof b); }
};

TEST(FlatTileGather, CopiesWholeSegmentsToTheirRecords) {
  // 8-bit source: 5 rows of 7 columns of 40 channels; gather 3 rows x 5 columns.
  std::vector<uint8_t> src(5 * 7 * 40);
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 7 + 3);
  TileBuf t;
  // Source and destination start at different places: the gather reads from row 0, column 1 and
  // writes from tile row 1, column 1. Only the first 32 of each column's 40 channels are taken.
  tile_read_flat_b_vec(t.b + 256 + 32, src.data() + 40, 7 * 40, 40, 3, 5);
  for (unsigned r = 0; r < 8; ++r)
    for (unsigned c = 0; c < 8; ++c)
      for (unsigned k = 0; k < 32; ++k) {
        const bool inside = r >= 1 && r < 4 && c >= 1 && c < 6;
        // Tile row 2, column 3, channel 4 comes from source byte 280 + 40 + 80 + 4 = 404.
        const uint8_t want = inside ? src[(r - 1) * 280 + 40 + (c - 1) * 40 + k] : 0xEE;
        ASSERT_EQ(t.b[256 * r + 32 * c + k], want) << r << " " << c << " " << k;
      }
}

TEST(FlatTileGather, HalfwordsPlainAndInterleaved) {
  std::vector<uint16_t> src(2 * 4 * 32);
  // All 256 halfwords differ, and none equals the 0xEEEE filler, so a misplaced lane cannot pass
  // by chance.
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint16_t(0x1000 + i);
  auto at = [&](unsigned r, unsigned c, unsigned k) { return src[(r * 4 + c) * 32 + k]; };
  // memcpy reads a halfword from the byte buffer without breaking the aliasing rules.
  auto get = [](TileBuf const& t, unsigned off) {
    uint16_t v;
    std::memcpy(&v, t.b + off, 2);
    return v;
  };
  TileBuf plain;
  tile_read_flat_h_vec(plain.b, src.data(), 4 * 64, 64, 2, 4);
  TileBuf inter;
  // Bit 16 of the column argument selects the interleaved layout; the low bits still hold the
  // count. Strides are in bytes, so a row of four 32-halfword columns is 256.
  tile_read_flat_h_vec(inter.b, src.data(), 4 * 64, 64, 2, 4 | 0x10000);
  for (unsigned r = 0; r < 2; ++r)
    for (unsigned c = 0; c < 4; ++c)
      for (unsigned k = 0; k < 32; ++k) {
        EXPECT_EQ(get(plain, 256 * r + 64 * c + 2 * k), at(r, c, k));
        EXPECT_EQ(get(inter, 256 * r + 128 * (c / 2) + 4 * k + 2 * (c % 2)), at(r, c, k));
      }
  // Starting at the odd column of a pair: only that column's lanes are written.
  TileBuf odd;
  // The destination 64 bytes into a 128-byte pair marks the odd column. Source column 0 goes to
  // the odd lanes of the first pair, and columns 1 and 2 fill both lanes of the second.
  tile_read_flat_h_vec(odd.b + 64, src.data(), 4 * 64, 64, 1, 3 | 0x10000);
  for (unsigned k = 0; k < 32; ++k) {
    EXPECT_EQ(get(odd, 4 * k + 2), at(0, 0, k));
    EXPECT_EQ(get(odd, 4 * k), 0xEEEE);
    EXPECT_EQ(get(odd, 128 + 4 * k), at(0, 1, k));
    EXPECT_EQ(get(odd, 128 + 4 * k + 2), at(0, 2, k));
  }
}

TEST(FlatTileGather, WordsOneRecordPerColumn) {
  std::vector<uint32_t> src(3 * 2 * 48);
  // The multiplier is odd, so distinct indices give distinct 32-bit words.
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint32_t(i * 2654435761u);
  TileBuf t;
  // The source starts at channel 16 of 48, so each record takes channels 16 to 47; the last word
  // read is 16 + 192 + 48 + 31 = 287, the final one in src.
  tile_read_flat_w_vec(t.b, src.data() + 16, 2 * 48 * 4, 48 * 4, 3, 2);
  for (unsigned r = 0; r < 3; ++r)
    for (unsigned c = 0; c < 2; ++c)
      for (unsigned k = 0; k < 32; ++k) {
        uint32_t v;
        std::memcpy(&v, t.b + 256 * r + 128 * c + 4 * k, 4);
        ASSERT_EQ(v, src[16 + r * 96 + c * 48 + k]);
      }
}

// An 8-bit crouton batch of h x w pixels and depth channels, blocks in a
// table (depth fastest, then width, then height).
struct CroutonImage {
  uint32_t h, w, depth, bh, bw, bd;
  std::vector<std::vector<uint8_t>> blocks;
  // Points into the storage of blocks, so the blocks must not be resized or replaced once the
  // table is built.
  std::vector<uint8_t*> table;
  // Partial blocks are rounded up: 9 x 10 pixels of 33 channels take 2 x 2 x 2 = 8 blocks. The
  // fill value stays in the padding lanes, which at() is not used to write.
  CroutonImage(uint32_t hh, uint32_t ww, uint32_t dd, uint8_t fill)
      : h(hh), w(ww), depth(dd), bh((hh + 7) / 8), bw((ww + 7) / 8), bd((dd + 31) / 32) {
    blocks.assign(size_t(bh) * bw * bd, std::vector<uint8_t>(2048, fill));
    for (auto& b : blocks) table.push_back(b.data());
  }
  // In a 9 x 10 x 33 image, pixel (8, 9) channel 32 is in block (1 * 2 + 1) * 2 + 1 = 7, at byte
  // 32.
  uint8_t& at(uint32_t y, uint32_t x, uint32_t c) {
    return table[((y / 8) * bw + x / 8) * bd + c / 32][(y % 8) * 256 + (x % 8) * 32 + c % 32];
  }
  // The steps count table entries: bd to the next block across, bw * bd to the next block row. The
  // image must outlive the view.
  CroutonView view() {
    return CroutonView{kdu::kernels::view_word(table.data()), bd, bw * bd, w, h, depth};
  }
};

// Checks every pixel against a scan that replaces the best only on a strict improvement, so ties
// keep the lowest channel. Outputs start at -1, which is never a valid index.
void expect_argminmax(CroutonImage& im, uint32_t max_flag) {
  std::vector<int32_t> out(size_t(im.h) * im.w, -1);
  const CroutonView v = im.view();
  cwu_argminmax_depth_crouton_b(out.data(), &v, 8, max_flag);
  for (uint32_t y = 0; y < im.h; ++y)
    for (uint32_t x = 0; x < im.w; ++x) {
      uint32_t best = 0;
      for (uint32_t c = 1; c < im.depth; ++c) {
        const bool better = max_flag != 0 ? im.at(y, x, c) > im.at(y, x, best) : im.at(y, x, c) < im.at(y, x, best);
        if (better) best = c;
      }
      ASSERT_EQ(out[y * im.w + x], int32_t(best)) << y << " " << x;
    }
}

TEST(DepthArgMax, MatchesTheLowestIndexOfTheExtreme) {
  std::mt19937 rng(3);
  for (uint32_t depth : {5u, 32u, 33u, 70u, 96u}) {
    for (uint32_t max_flag : {0u, 1u}) {
      // Lanes past the depth hold the value that would win if they counted.
      CroutonImage im(9, 10, depth, max_flag != 0 ? 255 : 0);
      // Values are multiples of 40 up to 240, so for the maximum the 255 in the padding would beat
      // any real channel.
      for (uint32_t y = 0; y < 9; ++y)
        for (uint32_t x = 0; x < 10; ++x)
          for (uint32_t c = 0; c < depth; ++c) im.at(y, x, c) = uint8_t(rng() % 7 * 40);  // many ties
      expect_argminmax(im, max_flag);
    }
  }
}

TEST(DepthArgMax, TiesAndTheLastBlock) {
  CroutonImage im(1, 2, 33, 200);
  for (uint32_t c = 0; c < 33; ++c) {
    im.at(0, 0, c) = 10;
    im.at(0, 1, c) = 10;
  }
  im.at(0, 0, 4) = 90;
  im.at(0, 0, 20) = 90;  // equal maxima: the lower index
  im.at(0, 1, 32) = 11;  // the only channel of the second block wins
  std::vector<int32_t> out(2);
  const CroutonView v = im.view();
  cwu_argminmax_depth_crouton_b(out.data(), &v, 8, 1);
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(out[1], 32);
  // The minimum over the same data: every channel but the raised ones holds 10, so both pixels
  // answer channel 0.
  cwu_argminmax_depth_crouton_b(out.data(), &v, 8, 0);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);
}

// The lowest index of the extreme of n values read through at().
template <typename At>
uint32_t model_argminmax(uint32_t n, uint32_t max_flag, At at) {
  // Starting at index 0 means a single value needs no comparison.
  uint32_t best = 0;
  for (uint32_t c = 1; c < n; ++c) {
    const bool better = max_flag != 0 ? at(c) > at(best) : at(c) < at(best);
    if (better) best = c;
  }
  return best;
}

TEST(DepthArgMax, FlatRowOfBytes) {
  std::mt19937 rng(5);
  for (uint32_t depth : {1u, 7u, 32u, 33u, 100u}) {
    const uint32_t pixels = 13;
    std::vector<uint8_t> in(size_t(pixels) * depth);
    // The optional 15 turns 240 into 255, so both ends of the byte range can occur.
    for (auto& b : in) b = uint8_t(rng() % 5 * 60 + (rng() % 3 == 0 ? 255 - 240 : 0));  // ties and extremes
    for (uint32_t max_flag : {0u, 1u}) {
      std::vector<int32_t> out(pixels, -1);
      argminmax_depth_flat_b(out.data(), in.data(), pixels, depth, max_flag);
      for (uint32_t p = 0; p < pixels; ++p) {
        const uint32_t want = model_argminmax(depth, max_flag, [&](uint32_t c) { return in[size_t(p) * depth + c]; });
        ASSERT_EQ(out[p], int32_t(want)) << depth << " " << max_flag << " " << p;
      }
    }
  }
  // Equal maxima at 0 and 255: the lower index, for both extremes.
  const uint8_t row[4] = {255, 0, 255, 0};
  int32_t one = -1;
  argminmax_depth_flat_b(&one, row, 1, 4, 1);
  EXPECT_EQ(one, 0);
  argminmax_depth_flat_b(&one, row, 1, 4, 0);
  EXPECT_EQ(one, 1);
}

// A 16-bit crouton batch: blocks of 8 rows x 4 columns x 32 channels, the
// two columns of a pair interleaved by channel.
struct CroutonImage16 {
  // Same block order as the 8-bit image, but a block spans 4 columns, so bw rounds up by four and
  // a block holds 1024 halfwords.
  uint32_t h, w, depth, bh, bw, bd;
  std::vector<std::vector<uint16_t>> blocks;
  std::vector<uint16_t*> table;
  CroutonImage16(uint32_t hh, uint32_t ww, uint32_t dd, uint16_t fill)
      : h(hh), w(ww), depth(dd), bh((hh + 7) / 8), bw((ww + 3) / 4), bd((dd + 31) / 32) {
    blocks.assign(size_t(bh) * bw * bd, std::vector<uint16_t>(1024, fill));
    for (auto& b : blocks) table.push_back(b.data());
  }
  uint16_t& at(uint32_t y, uint32_t x, uint32_t c) {
    // With w = 6 and depth = 70, pixel (2, 5) channel 33 is in block (0 * 2 + 1) * 3 + 1 = 4, at
    // halfword 256 + 0 + 2 + 1 = 259.
    return table[((y / 8) * bw + x / 4) * bd + c / 32][(y % 8) * 128 + ((x / 2) % 2) * 64 + (c % 32) * 2 + x % 2];
  }
  CroutonView view() { return CroutonView{kdu::kernels::view_word(table.data()), bd, bw * bd, w, h, depth}; }
};

TEST(DepthArgMax, HalfwordCroutonByValuesAndByKeys) {
  std::mt19937 rng(9);
  for (uint32_t depth : {3u, 32u, 33u, 70u}) {
    for (uint32_t max_flag : {0u, 1u}) {
      // Lanes past the depth hold the value that would win if they counted.
      CroutonImage16 im(9, 6, depth, max_flag != 0 ? 0xFFFF : 0);
      for (uint32_t y = 0; y < 9; ++y)
        for (uint32_t x = 0; x < 6; ++x)
          for (uint32_t c = 0; c < depth; ++c) {
            // The formula gives 32752, 44752, 56752 and, after wrapping, 3216. These lie on both
            // sides of 0x8000, so comparing them as signed values would pick the wrong channel.
            const uint32_t r = rng() % 6;
            im.at(y, x, c) = r == 5 ? 0xFFFF : r == 4 ? 0 : uint16_t(r * 12000 + 0x7FF0);
          }
      const CroutonView v = im.view();
      std::vector<int32_t> by_value(9 * 6, -1), by_key(9 * 6, -1);
      // Both entries run on the same view and must agree with the model, ties included.
      argminmax_depth_crouton_h(by_value.data(), &v, 8, max_flag);
      argminmax_depth_crouton_h_keys(by_key.data(), &v, 8, max_flag);
      for (uint32_t y = 0; y < 9; ++y)
        for (uint32_t x = 0; x < 6; ++x) {
          const uint32_t want = model_argminmax(depth, max_flag, [&](uint32_t c) { return im.at(y, x, c); });
          ASSERT_EQ(by_value[y * 6 + x], int32_t(want)) << depth << " " << max_flag << " " << y << " " << x;
          ASSERT_EQ(by_key[y * 6 + x], int32_t(want)) << depth << " " << max_flag << " " << y << " " << x;
        }
    }
  }
}

}  // namespace
