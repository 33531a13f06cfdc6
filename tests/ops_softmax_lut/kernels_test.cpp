// The arg-min and arg-max kernels over at most 32 channels, and the flag
// words of the ops that do not carry 0x4.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernels/argminmax_depth.h"
#include "kernels/softmax.h"
#include "lut_test_util.h"
#include "op_costs.h"

namespace {

using namespace luttest;

// The strict comparison keeps the lowest index on a tie: for 3, 5, 5 the maximum is at 1. A depth
// of 1 skips the loop and gives 0.
uint32_t model_best(uint8_t const* px, uint32_t depth, bool max) {
  uint32_t best = 0;
  for (uint32_t k = 1; k < depth; ++k)
    if (max ? px[k] > px[best] : px[k] < px[best]) best = k;
  return best;
}

TEST(ArgMinMaxShort, ViewAndBlockForms) {
  // Two block rows by two block columns of 8-bit blocks, one depth chunk.
  std::vector<uint8_t*> blocks;
  // An 8-bit block is 2048 bytes: 8 rows of 8 pixels with 32 channels each. The blocks are
  // 128-byte aligned and are released with std::free at the end.
  for (int i = 0; i < 4; ++i) blocks.push_back(static_cast<uint8_t*>(std::aligned_alloc(128, 2048)));
  Codes c(4);
  for (uint8_t* b : blocks)
    for (int i = 0; i < 2048; ++i) b[i] = uint8_t(c.next() % 7);  // many ties
  for (uint32_t depth : {1u, 5u, 32u}) {
    for (uint32_t mode : {0u, 1u}) {
      // The view is 13 wide and 11 high over two blocks per row, so the right and bottom blocks
      // are only partly used.
      CroutonView v{kdu::kernels::view_word(blocks.data()), 1, 2, 13, 11, depth};
      // -1 is not a valid index, so an element the kernel leaves out fails the comparison.
      std::vector<int32_t> out(13 * 11, -1);
      cwu_argminmax_depth_dLE32_crouton_b(out.data(), &v, 8, mode);
      for (uint32_t y = 0; y < 11; ++y)
        for (uint32_t x = 0; x < 13; ++x) {
          // Blocks are ordered row by row. For y = 10, x = 12 this is block 1 x 2 + 1 = 3 at byte
          // 2 x 256 + 4 x 32 = 640. Mode 1 selects the maximum, mode 0 the minimum.
          uint8_t const* px = blocks[(y / 8) * 2 + x / 8] + (y % 8) * 256 + (x % 8) * 32;
          ASSERT_EQ(out[y * 13 + x], int32_t(model_best(px, depth, mode != 0))) << y << " " << x;
        }
      std::vector<uint8_t*> outs;
      for (int i = 0; i < 2; ++i) outs.push_back(static_cast<uint8_t*>(std::aligned_alloc(128, 2048)));
      // The block form takes a block count, here 2, so it covers the first two input blocks with
      // all 64 pixels of each, without regard to a width or height.
      cwu_argminmax_depth_short_b(outs.data(), blocks.data(), depth, 2, mode);
      for (int i = 0; i < 2; ++i)
        for (int p = 0; p < 64; ++p) {
          ASSERT_EQ(outs[size_t(i)][32 * p], model_best(blocks[size_t(i)] + 32 * p, depth, mode != 0));
          // The index goes into channel 0 of each pixel. The output memory is not initialised, so
          // the kernel itself has to write the zeros into the other 31 channels.
          for (int k = 1; k < 32; ++k) ASSERT_EQ(outs[size_t(i)][32 * p + k], 0);
        }
      for (uint8_t* o : outs) std::free(o);
    }
  }
  for (uint8_t* b : blocks) std::free(b);
}

// The vector form of the 8-bit crouton softmax kernel equals its plain form,
// channels past the depth included.
TEST(SoftmaxCroutonKernel, VectorFormEqualsPlainForm) {
  Codes c(11);
  for (int32_t depth : {1, 5, 31, 32, 33, 100, 1000}) {
    // Rounds up to whole blocks of 32 channels: depth 32 needs one, 33 needs two and 1000 needs
    // 32.
    const uint32_t chunks = uint32_t(depth + 31) / 32;
    std::vector<std::vector<uint8_t>> in(chunks, std::vector<uint8_t>(2048)), a(chunks, std::vector<uint8_t>(2048)),
        b(chunks, std::vector<uint8_t>(2048));
    std::vector<uint8_t*> ip, ap, bp;
    for (uint32_t k = 0; k < chunks; ++k) {
      for (auto& v : in[k]) v = uint8_t(c.next());
      ip.push_back(in[k].data());
      ap.push_back(a[k].data());
      bp.push_back(b[k].data());
    }
    // Each form has its own scratch, so neither can pick up intermediate results of the other.
    // Being static, the buffers keep the leftovers of earlier cases, so results must not depend on
    // cleared scratch.
    alignas(128) static uint8_t s1[32768], s2[32768];
    struct P {
      uint32_t mult, shift, K;
    };
    for (P p : {P{128, 7, 256}, P{200, 12, 300}, P{3, 14, 65536}, P{90000, 14, 1}, P{0, 14, 200}, P{255, 0, 0},
                P{255, 0, 4095}, P{17, 3, 2}}) {
      // j selects a half row of four pixels, sixteen to a block, so 0 and 15 are the first and the
      // last.
      for (int32_t j : {0, 1, 6, 15}) {
        // Both outputs get the same fill before each pair of calls and are compared as whole
        // blocks, so a write outside half row j by just one of the forms shows up as a difference.
        for (uint32_t k = 0; k < chunks; ++k) {
          std::fill(a[k].begin(), a[k].end(), 0xEE);
          std::fill(b[k].begin(), b[k].end(), 0xEE);
        }
        softmax_b_approx_crouton(ap.data(), ip.data(), p.mult, p.shift, p.K, depth, j, s1);
        kdu::kernels::softmax_b_approx_crouton_plain(bp.data(), ip.data(), p.mult, p.shift, p.K, depth, j, s2);
        for (uint32_t k = 0; k < chunks; ++k) ASSERT_EQ(a[k], b[k]) << depth << " " << p.mult << " " << j;
      }
    }
  }
}

// The same for the 16-bit kernel (pixel pairs share words; factors whose
// shifts put the integer part at 0, inside and beyond 15; offsets inside and
// outside the vector form's range).
TEST(SoftmaxCroutonKernel, SixteenBitVectorFormEqualsPlainForm) {
  Codes c(12);
  for (int32_t depth : {1, 5, 16, 17, 31, 32, 33, 100, 1000}) {
    const uint32_t chunks = uint32_t(depth + 31) / 32;
    std::vector<std::vector<uint16_t>> in(chunks, std::vector<uint16_t>(1024)), a(chunks, std::vector<uint16_t>(1024)),
        b(chunks, std::vector<uint16_t>(1024));
    std::vector<uint16_t*> ip, ap, bp;
    for (uint32_t k = 0; k < chunks; ++k) {
      // At depth 100 the codes stay within 30000 to 30699, so the channels of a pixel lie close
      // together; the other depths draw from the full 16-bit range.
      for (auto& v : in[k]) v = uint16_t(depth == 100 ? 30000 + c.next() % 700 : c.next());
      ip.push_back(in[k].data());
      ap.push_back(a[k].data());
      bp.push_back(b[k].data());
    }
    alignas(128) static uint8_t s1[65536], s2[65536];
    struct P {
      uint32_t mult, shift, K;
      int32_t w;
    };
    for (P p : {P{128, 7, 256, 16}, P{200, 12, 300, 12}, P{3, 14, 65536, 16}, P{90000, 20, 1, 0}, P{0, 14, 200, 8},
                P{0x7FFFFFFFu, 40, 5000, 20}, P{1, 0, 1, 0}, P{12345, 70, 77, 3}, P{500, 9, 0x8000, 31},
                P{500, 9, 0x9000, 40}, P{500, 9, 0xFFFF, 60}}) {
      // In the last softmax test j = 6 addresses row 3, so 14 is the last of the eight rows of a
      // block.
      for (int32_t j : {0, 2, 7, 14}) {
        for (uint32_t k = 0; k < chunks; ++k) {
          std::fill(a[k].begin(), a[k].end(), 0xEEEE);
          std::fill(b[k].begin(), b[k].end(), 0xEEEE);
        }
        softmax_crouton_row_u16(ap.data(), ip.data(), p.mult, p.shift, p.K, p.w, depth, j, s1);
        kdu::kernels::softmax_crouton_row_u16_plain(bp.data(), ip.data(), p.mult, p.shift, p.K, p.w, depth, j, s2);
        for (uint32_t k = 0; k < chunks; ++k) ASSERT_EQ(a[k], b[k]) << depth << " " << p.mult << " " << p.shift << " " << j;
      }
    }
  }
}

// The fixed-point normalisation on pixels of equal codes (every exponential
// 32767), values worked from its steps: T, the leading zeros, five
// reciprocal steps from 2^15, the final shifts. Channels past the depth are 0.
TEST(SoftmaxCroutonKernel, FixedPointNormalisationOfEqualCodes) {
  struct Case {
    bool wide;
    int32_t depth;
    uint32_t K;
    int32_t w;
    uint32_t want;
  };
  // Equal codes share the output evenly, so want lies at or just below scale / depth: 65536 / 33 =
  // 1985.9 gives 1985 and 256 / 3 = 85.3 gives 85. T is depth x 32767, halved in the 16-bit form:
  // 33 x 32767 / 2 = 540655, against 3 x 32767 = 98301 in the 8-bit form.
  const Case cases[] = {
      {true, 32, 0x8000, 31, 2047},  // output scale 2^-16: T = 524272, lz 13, r = 32769
      {true, 33, 0x8000, 31, 1985},  // T = 540655, lz 12, r = 63552
      {true, 1, 0x8000, 31, 65534},  // probability 1 comes out just below 2^16
      {false, 1, 256, 0, 255},       // scale 1/256: 256 saturates
      {false, 2, 512, 0, 64},        // scale 1/128, probability 1/2
      {false, 3, 256, 0, 85},        // T = 98301, lz 15, r = 43692
  };
  alignas(128) static uint8_t scratch[4096];
  for (Case const& c : cases) {
    SCOPED_TRACE(std::to_string(c.depth) + (c.wide ? " 16-bit" : " 8-bit"));
    const uint32_t chunks = uint32_t(c.depth + 31) / 32;
    std::vector<std::vector<uint8_t>> in(chunks, std::vector<uint8_t>(2048)), out(chunks, std::vector<uint8_t>(2048));
    for (auto& b : in) std::fill(b.begin(), b.end(), uint8_t(0x4D));  // every code 0x4D or 0x4D4D
    for (auto& b : out) std::fill(b.begin(), b.end(), uint8_t(0xEE));
    std::vector<uint8_t*> ip, op;
    for (uint32_t k = 0; k < chunks; ++k) {
      ip.push_back(in[k].data());
      op.push_back(out[k].data());
    }
    // The tests above compare the two forms only with each other; here each is held to the worked
    // value, so an error common to both would show.
    for (bool plain : {false, true}) {
      if (c.wide) {
        // The byte blocks are passed on as blocks of 1024 halfwords; the pointer arrays are viewed
        // with the other element type and nothing is copied.
        auto** o = reinterpret_cast<uint16_t**>(op.data());
        auto** i = reinterpret_cast<uint16_t**>(ip.data());
        if (plain) {
          kdu::kernels::softmax_crouton_row_u16_plain(o, i, 300, 9, c.K, c.w, c.depth, 6, scratch);
        } else {
          softmax_crouton_row_u16(o, i, 300, 9, c.K, c.w, c.depth, 6, scratch);
        }
        // Row 3: halfwords 384 + 64 (pixel / 2) + 2 k + pixel % 2.
        for (uint32_t px = 0; px < 4; ++px)
          for (uint32_t ch = 0; ch < 32 * chunks; ++ch) {
            uint16_t v;
            // Two pixels share a word, so a pixel's channels are two halfwords apart. For px = 3,
            // ch = 33 this is block 1, halfword 384 + 64 + 2 + 1 = 451, byte 902. memcpy reads it
            // without accessing the byte buffer through another type.
            std::memcpy(&v, out[ch / 32].data() + 2 * (384 + 64 * (px / 2) + 2 * (ch % 32) + px % 2), 2);
            ASSERT_EQ(v, int32_t(ch) < c.depth ? c.want : 0u) << px << " " << ch;
          }
      } else {
        if (plain) {
          kdu::kernels::softmax_b_approx_crouton_plain(op.data(), ip.data(), 128, 7, c.K, c.depth, 5, scratch);
        } else {
          softmax_b_approx_crouton(op.data(), ip.data(), 128, 7, c.K, c.depth, 5, scratch);
        }
        // Half row 5: row 2, columns 4 to 7, bytes 640 + 32 pixel + k.
        for (uint32_t px = 0; px < 4; ++px)
          for (uint32_t ch = 0; ch < 32 * chunks; ++ch)
            ASSERT_EQ(out[ch / 32][640 + 32 * px + ch % 32], int32_t(ch) < c.depth ? c.want : 0u) << px << " " << ch;
      }
    }
  }
}

TEST(FlagWords, SwishAndTheFloatLog) {
  OneOp t;
  auto* in = t.flat<Tdefs::QuantUint16>({1, 1, 1, 4});
  auto* out = t.flat<Tdefs::QuantUint16>({1, 1, 1, 4});
  auto* blk = t.flat<Tdefs::Int32>({1, 1, 1, 6});
  Op* op = t.load("Swish_16@fH*2.fi", {in, blk}, {out});
  // A refused load returns null, so this must stop the test before op is dereferenced. The ops are
  // loaded but not run, so the tensors need no contents; the block has the six words of a swish
  // block.
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->get_flag_word(), 0x40004u);
  OneOp r;
  auto* fi = r.flat<Tdefs::PlainFloat>({1, 1, 1, 4});
  auto* fo = r.flat<Tdefs::PlainFloat>({1, 1, 1, 4});
  op = r.load("Log_16@t*2", {fi}, {fo});
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->get_flag_word(), 0x0u);
}

TEST(CostFunctions, FirstOutputElements) {
  OneOp t;
  auto* in = t.flat<Tdefs::QuantUint16>({2, 3, 5, 7});
  auto* out = t.flat<Tdefs::QuantUint16>({2, 3, 5, 7});
  Op* op = t.load("Round16@fH*2", {in}, {out});
  ASSERT_NE(op, nullptr);
  // Four cost functions are applied to the same rounding op, and each must give its element count,
  // 2 x 3 x 5 x 7 = 210. The sizes are distinct primes, so leaving out an axis or counting one
  // twice would change the product.
  const kora::cost_function_t rc{&kora::ops::round_cost, 0.0f}, ac{&kora::ops::and_cost, 0.0f};
  EXPECT_EQ(rc(op), 210.0f);
  EXPECT_EQ(ac(op), 210.0f);
  const kora::cost_function_t lc{&kora::ops::table_lookup_cost, 0.0f}, sc{&kora::ops::softmax_cost, 0.0f};
  EXPECT_EQ(lc(op), 210.0f);
  EXPECT_EQ(sc(op), 210.0f);
  // Without an op there is no output to count, and the cost is expected to be 0.
  EXPECT_EQ(sc(nullptr), 0.0f);
}

}  // namespace
