// The arg-min and arg-max kernels over at most 32 channels, and the flag
// words of the ops that do not carry 0x4.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernels/argminmax_depth.h"
#include "kernels/softmax.h"
#include "lut_test_util.h"
#include "op_costs.h"

namespace {

using namespace luttest;

uint32_t model_best(uint8_t const* px, uint32_t depth, bool max) {
  uint32_t best = 0;
  for (uint32_t k = 1; k < depth; ++k)
    if (max ? px[k] > px[best] : px[k] < px[best]) best = k;
  return best;
}

TEST(ArgMinMaxShort, ViewAndBlockForms) {
  // Two block rows by two block columns of 8-bit blocks, one depth chunk.
  std::vector<uint8_t*> blocks;
  for (int i = 0; i < 4; ++i) blocks.push_back(static_cast<uint8_t*>(std::aligned_alloc(128, 2048)));
  Codes c(4);
  for (uint8_t* b : blocks)
    for (int i = 0; i < 2048; ++i) b[i] = uint8_t(c.next() % 7);  // many ties
  for (uint32_t depth : {1u, 5u, 32u}) {
    for (uint32_t mode : {0u, 1u}) {
      CroutonView v{kdu::kernels::view_word(blocks.data()), 1, 2, 13, 11, depth};
      std::vector<int32_t> out(13 * 11, -1);
      cwu_argminmax_depth_dLE32_crouton_b(out.data(), &v, 8, mode);
      for (uint32_t y = 0; y < 11; ++y)
        for (uint32_t x = 0; x < 13; ++x) {
          uint8_t const* px = blocks[(y / 8) * 2 + x / 8] + (y % 8) * 256 + (x % 8) * 32;
          ASSERT_EQ(out[y * 13 + x], int32_t(model_best(px, depth, mode != 0))) << y << " " << x;
        }
      std::vector<uint8_t*> outs;
      for (int i = 0; i < 2; ++i) outs.push_back(static_cast<uint8_t*>(std::aligned_alloc(128, 2048)));
      cwu_argminmax_depth_short_b(outs.data(), blocks.data(), depth, 2, mode);
      for (int i = 0; i < 2; ++i)
        for (int p = 0; p < 64; ++p) {
          ASSERT_EQ(outs[size_t(i)][32 * p], model_best(blocks[size_t(i)] + 32 * p, depth, mode != 0));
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
    alignas(128) static uint8_t s1[32768], s2[32768];
    struct P {
      uint32_t mult, shift, K;
      int32_t off;
    };
    for (P p : {P{128, 7, 256, 0}, P{0x80000000u | 200, 12, 300, 4}, P{3, 14, 65536, 0}, P{90000, 14, 1, -3},
                P{0, 14, 200, 9}, P{255, 0, 0, 0}, P{255, 0, 0, -(1 << 20) - 100}}) {
      for (int32_t j : {0, 1, 6, 15}) {
        for (uint32_t k = 0; k < chunks; ++k) {
          std::fill(a[k].begin(), a[k].end(), 0xEE);
          std::fill(b[k].begin(), b[k].end(), 0xEE);
        }
        softmax_b_approx_crouton(ap.data(), ip.data(), p.mult, p.shift, p.K, depth, j, s1, p.off);
        kdu::kernels::softmax_b_approx_crouton_plain(bp.data(), ip.data(), p.mult, p.shift, p.K, depth, j, s2, p.off);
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
      for (auto& v : in[k]) v = uint16_t(depth == 100 ? 30000 + c.next() % 700 : c.next());
      ip.push_back(in[k].data());
      ap.push_back(a[k].data());
      bp.push_back(b[k].data());
    }
    alignas(128) static uint8_t s1[65536], s2[65536];
    struct P {
      uint32_t mult, shift, K;
      int32_t w, off;
    };
    for (P p : {P{128, 7, 256, 16, 0}, P{0x80000000u | 200, 12, 300, 12, 4}, P{3, 14, 65536, 16, 0},
                P{90000, 20, 1, 0, -3}, P{0, 14, 200, 8, 9}, P{0x7FFFFFFFu, 40, 5000, 20, 70000}, P{1, 0, 1, 0, 0},
                P{12345, 70, 77, 3, 32768}, P{500, 9, 4096, 16, -(1 << 21)}}) {
      for (int32_t j : {0, 2, 7, 14}) {
        for (uint32_t k = 0; k < chunks; ++k) {
          std::fill(a[k].begin(), a[k].end(), 0xEEEE);
          std::fill(b[k].begin(), b[k].end(), 0xEEEE);
        }
        softmax_crouton_row_u16(ap.data(), ip.data(), p.mult, p.shift, p.K, p.w, depth, j, s1, p.off);
        kdu::kernels::softmax_crouton_row_u16_plain(bp.data(), ip.data(), p.mult, p.shift, p.K, p.w, depth, j, s2,
                                                    p.off);
        for (uint32_t k = 0; k < chunks; ++k) ASSERT_EQ(a[k], b[k]) << depth << " " << p.mult << " " << p.shift << " " << j;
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
  const kora::cost_function_t rc{&kora::ops::round_cost, 0.0f}, ac{&kora::ops::and_cost, 0.0f};
  EXPECT_EQ(rc(op), 210.0f);
  EXPECT_EQ(ac(op), 210.0f);
  const kora::cost_function_t lc{&kora::ops::table_lookup_cost, 0.0f}, sc{&kora::ops::softmax_cost, 0.0f};
  EXPECT_EQ(lc(op), 210.0f);
  EXPECT_EQ(sc(op), 210.0f);
  EXPECT_EQ(sc(nullptr), 0.0f);
}

}  // namespace
