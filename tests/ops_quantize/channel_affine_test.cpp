// The per-channel affine crouton kernels against an element model: every
// element of the view mapped through its channel's multiplier and offset and
// the requantisation steps written out here, 16-bit lane saturation of the
// 8-bit form, nothing written outside the view, and in-place use.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kernels/channel_affine.h"
#include "kernels/kernel_conventions.h"

namespace {

// Both bounds are inclusive, and lo must not exceed hi.
int64_t sat(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The requantisation of one value with no input zero point: pre-shift k,
// Q15 multiply rounded, output zero point at the final shift, rounding final
// shift, clamp to the output range; lanes of 16 or 32 bits saturate.
int64_t requant_model(int64_t v, uint32_t word, uint32_t zout, bool wide) {
  const int64_t lo = wide ? INT32_MIN : INT16_MIN, hi = wide ? INT32_MAX : INT16_MAX;
  // The low half of the word is a signed Q15 multiplier. Example: m = 16384, k = 1, s = 1, zout =
  // 10 and v = 100 give t = 200, p = 100, w = 100 + 20 = 120 and r = 121 >> 1 = 60, which is 100 *
  // 0.5 + 10.
  const int64_t m = int16_t(word & 0xFFFF);
  const uint32_t s = (word >> 16) & 0xFF, k = word >> 24;
  const int64_t t = sat(v * (int64_t(1) << k), lo, hi);
  // The clamp matters at the corner: in 16-bit lanes t = m = -32768 gives 32768, one past the top.
  const int64_t p = sat((2 * t * m + 32768) >> 16, lo, hi);
  // The zero point is scaled by 2^s so that the final shift brings it back whole. This uses up
  // lane range: zout = 255 at s = 7 is 32640, leaving 127 before 16-bit saturation.
  const int64_t w = sat(p + int64_t(zout) * (int64_t(1) << s), lo, hi);
  // Zero needs its own branch because s - 1 would wrap to a huge shift count. Halves round
  // upwards: at s = 1, 3 becomes 2 and -3 becomes -1.
  const int64_t r = s == 0 ? w : (w + (int64_t(1) << (s - 1))) >> s;
  return sat(r, 0, wide ? 65535 : 255);
}

// Backing store for a view: separate 2048-byte blocks filled with 0xEE, plus a table of pointers
// into them. The table points into this object's own vectors, so data must not be resized, and a
// copy would still point at the source's blocks.
struct Blocks {
  uint32_t rows, cols_per_block, col_blocks, depth_blocks;
  std::vector<std::vector<uint8_t>> data;
  std::vector<void*> table;
  Blocks(uint32_t row_blocks, uint32_t col_blocks_, uint32_t depth_blocks_, uint32_t cpb)
      : rows(row_blocks), cols_per_block(cpb), col_blocks(col_blocks_), depth_blocks(depth_blocks_) {
    data.assign(row_blocks * col_blocks * depth_blocks, std::vector<uint8_t>(2048, 0xEE));
    for (auto& b : data) table.push_back(b.data());
  }
  CroutonView view(uint32_t width, uint32_t height, uint32_t depth) const {
    // The two strides count table entries, from one column block to the next and from one row
    // block to the next, and must agree with the order used in block().
    return CroutonView{kdu::kernels::view_word(table.data()), depth_blocks, col_blocks * depth_blocks, width, height,
                       depth};
  }
  uint8_t* block(uint32_t r, uint32_t c, uint32_t ch) {
    // Depth blocks vary fastest, then column blocks, then row blocks. In a 2 x 2 x 2 grid with 8
    // columns per block, row 9, column 3, channel 39 lies in block 4 + 0 + 1 = 5.
    return data[(r / 8) * col_blocks * depth_blocks + (c / cols_per_block) * depth_blocks + ch / 32].data();
  }
  // Needs cols_per_block = 8. Row 9, column 3, channel 39 is byte 256 + 96 + 7 = 359 of its block.
  uint8_t& b8(uint32_t r, uint32_t c, uint32_t ch) { return block(r, c, ch)[(r % 8) * 256 + (c % 8) * 32 + ch % 32]; }
  uint16_t& h16(uint32_t r, uint32_t c, uint32_t ch) {
    // Needs cols_per_block = 4. Neighbouring columns are interleaved in pairs within each channel:
    // row 1, column 3, channel 5 is element 128 + 64 + 10 + 1 = 203.
    return reinterpret_cast<uint16_t*>(block(r, c, ch))[(r % 8) * 128 + ((c / 2) % 2) * 64 + (ch % 32) * 2 + c % 2];
  }
};

struct Case {
  float ratio;
  uint32_t zout;
  // Multipliers and offsets are drawn from -span to +span, both ends included.
  int mult_span;
  int32_t offset_span;
};

TEST(ChannelAffine, EightBitViewsAgainstTheModel) {
  // The last block is only partly used in every direction (2 of 8 rows, 4 of 8 columns, 8 of 32
  // channels), which leaves marker bytes to check.
  const uint32_t W = 12, H = 10, C = 40;
  // Only the second case can pass the 16-bit limits: 127 * 300 + 20000 = 58100 is clamped to
  // 32767.
  const Case cases[] = {{0.37f, 100, 200, 3000}, {1.0f / 3.0f, 0, 300, 20000}, {2.5f, 255, 40, 500}};
  std::mt19937 rng(3);
  for (Case const& k : cases) {
    for (bool in_place : {false, true}) {
      SCOPED_TRACE(testing::Message() << k.ratio << " in place " << in_place);
      Blocks in(2, 2, 2, 8), out(2, 2, 2, 8);
      std::vector<int16_t> mult(C);
      std::vector<int32_t> offs(C);
      for (uint32_t c = 0; c < C; ++c) {
        mult[c] = int16_t(int(rng() % uint32_t(2 * k.mult_span + 1)) - k.mult_span);
        offs[c] = int32_t(rng() % uint32_t(2 * k.offset_span + 1)) - k.offset_span;
      }
      // A separate copy of the input, since the in-place run overwrites the blocks the model would
      // otherwise read.
      std::vector<uint8_t> x(W * H * C);
      for (uint32_t r = 0; r < H; ++r)
        for (uint32_t col = 0; col < W; ++col)
          for (uint32_t c = 0; c < C; ++c) in.b8(r, col, c) = x[(r * W + col) * C + c] = uint8_t(rng());
      // Forces both extreme codes in; x and the block must change together or the model would see
      // other input.
      x[0] = 0, x[1] = 255, in.b8(0, 0, 0) = 0, in.b8(0, 0, 1) = 255;
      Blocks& dst = in_place ? in : out;
      const CroutonView vi = in.view(W, H, C), vo = dst.view(W, H, C);
      const uint32_t word = kdu::kernels::make_requant_word(k.ratio);
      channel_affine_b(&vo, &vi, mult.data(), offs.data(), word, kdu::kernels::make_zero_word(0, k.zout));
      for (uint32_t r = 0; r < 16; ++r)
        for (uint32_t col = 0; col < 16; ++col)
          for (uint32_t c = 0; c < 64; ++c) {
            if (r >= H || col >= W || c >= C) {
              ASSERT_EQ(dst.b8(r, col, c), 0xEE) << "written outside the view";
              continue;
            }
            // Flipping the top bit subtracts 128, so code 0 becomes -128 and code 255 becomes 127.
            const int64_t xs = int8_t(uint8_t(x[(r * W + col) * C + c] ^ 0x80));
            const int64_t v = sat(xs * mult[c] + offs[c], INT16_MIN, INT16_MAX);
            ASSERT_EQ(dst.b8(r, col, c), requant_model(v, word, k.zout, false)) << r << " " << col << " " << c;
          }
    }
  }
}

TEST(ChannelAffine, SixteenBitViewsAgainstTheModel) {
  const uint32_t W = 10, H = 9, C = 33;
  // The widest case stays just inside 32 bits: 32768 * 32767 + 2^30 = 2147450880.
  const Case cases[] = {{0.01f, 30000, 64, 1 << 20}, {1.0f / 3.0f, 100, 3, 5000}, {0.001f, 65535, 32767, 1 << 30}};
  std::mt19937 rng(9);
  for (Case const& k : cases) {
    SCOPED_TRACE(k.ratio);
    Blocks in(2, 3, 2, 4), out(2, 3, 2, 4);
    std::vector<int16_t> mult(C);
    std::vector<int32_t> offs(C);
    for (uint32_t c = 0; c < C; ++c) {
      mult[c] = int16_t(int(rng() % uint32_t(2 * k.mult_span + 1)) - k.mult_span);
      // Widened first because 2 * 2^30 + 1 does not fit in int32_t, nor does the largest
      // remainder, 2^31.
      offs[c] = int32_t(int64_t(rng() % uint32_t(2 * int64_t(k.offset_span) + 1)) - k.offset_span);
    }
    std::vector<uint16_t> x(W * H * C);
    for (uint32_t r = 0; r < H; ++r)
      for (uint32_t col = 0; col < W; ++col)
        for (uint32_t c = 0; c < C; ++c) in.h16(r, col, c) = x[(r * W + col) * C + c] = uint16_t(rng());
    const CroutonView vi = in.view(W, H, C), vo = out.view(W, H, C);
    const uint32_t word = kdu::kernels::make_requant_word(k.ratio);
    channel_affine_h(&vo, &vi, mult.data(), offs.data(), word, kdu::kernels::make_zero_word(0, k.zout));
    for (uint32_t r = 0; r < 16; ++r)
      for (uint32_t col = 0; col < 12; ++col)
        for (uint32_t c = 0; c < 64; ++c) {
          if (r >= H || col >= W || c >= C) {
            // Two untouched 0xEE marker bytes read as one 16-bit element.
            ASSERT_EQ(out.h16(r, col, c), 0xEEEE) << "written outside the view";
            continue;
          }
          const int64_t xs = int16_t(uint16_t(x[(r * W + col) * C + c] ^ 0x8000));
          const int64_t v = sat(xs * mult[c] + offs[c], INT32_MIN, INT32_MAX);
          ASSERT_EQ(out.h16(r, col, c), requant_model(v, word, k.zout, true)) << r << " " << col << " " << c;
        }
  }
}

}  // namespace
