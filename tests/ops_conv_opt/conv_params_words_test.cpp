// The stride-1 fillers' column words: the output column of the general and
// 1x1 operand blocks and the column pad of the 4-bit-weight blocks, worked
// by hand from the input's start column and the filter width.
#include <gtest/gtest.h>

#include "../ops_graph_io/io_test_util.h"
#include "conv_opt.h"
#include "kernels/matrix_unit_conv.h"
#include "matrix_unit_contract.h"

namespace {

using iotest::OneOp;
using namespace Tdefs;
using namespace kdu_mu;

struct WordCase {
  bool act16;
  uint32_t pw, fh, fw, flags;
  uint32_t word0;  // operand word 0 as worked by hand
  uint32_t word2;  // operand word 2 of the 4-bit-weight blocks (0: not checked)
};

// Input start column c = pw mod K: general 8-bit column (1 - fw - c) mod 8,
// 16-bit 2 * ((1 - fw - c) mod 4) byte columns through the 16-bit
// reordering; the 4-bit-weight blocks
// take the column pad (-c) mod 8 in word 2 (with row pad 5: off(-5, pad) =
// (3 * 8 + pad) * 32) and write 0 to word 0.
const WordCase kCases[] = {
    {false, 5, 3, 3, 0, 1 * 32, 0},     // (1 - 3 - 5) mod 8 = 1
    {false, 2, 3, 3, 0, 4 * 32, 0},     // (1 - 3 - 2) mod 8 = 4
    {false, 7, 3, 5, 0, 5 * 32, 0},     // (1 - 5 - 7) mod 8 = 5
    {false, 0, 3, 3, 0, 6 * 32, 0},     // (1 - 3 - 0) mod 8 = 6
    {false, 5, 1, 1, 0, 3 * 32, 0},     // 1x1: (-5) mod 8 = 3
    {false, 1, 1, 1, 0, 7 * 32, 0},     // 1x1: (-1) mod 8 = 7
    {true, 5, 3, 3, 0, 0x2, 0},         // c = 1: 2 * ((1 - 3 - 1) mod 4) = 2: 0x40, reordered 0x2
    {true, 3, 3, 3, 0, 0x82, 0},        // c = 3: 2 * ((1 - 3 - 3) mod 4) = 6: 0xC0, reordered 0x82
    {true, 3, 1, 1, 0, 0x2, 0},         // 1x1, c = 3: 2 * ((-3) mod 4) = 2
    {false, 5, 3, 3, 0x10, 0, (24 + 3) * 32},  // 4-bit weights: pad (-5) mod 8 = 3
    {false, 2, 1, 1, 0x10, 0, (24 + 6) * 32},  // 4-bit weights, 1x1: pad 6
};

template <typename Act>
uint32_t fill_and_read(OneOp& t, WordCase const& wc, uint32_t word) {
  const uint32_t K = wc.act16 ? 4 : 8;
  auto* in = t.crouton<Act>({1, 6, 12, 32}, {0, 3, wc.pw, 0}, 9);
  const uint32_t ow = 12 - wc.fw + 1;
  auto* out = t.crouton<Act>({1, 6 - wc.fh + 1, ow, 32}, {0, 0, (1u - wc.fw - wc.pw % K) % K, 0});
  auto* w = t.flat<SWeights_TCM>({wc.fh, wc.fw, 32, 32});
  auto* b = t.flat<Int32_TCM>({1, 1, 1, 128});
  kdu_conv::conv_params p{};
  if constexpr (std::is_same_v<Act, QUint16Crouton_TCM>)
    kdu_conv::fill_conv_params_s1_u16(p, *out, *in, *w, *b, wc.flags, 0);
  else
    kdu_conv::fill_conv_params_s1_u8(p, *out, *in, *w, *b, wc.flags, 0);
  return p.w[kCpOperands + word];
}

TEST(ConvParamsWords, StrideOneColumnWords) {
  for (auto const& wc : kCases) {
    SCOPED_TRACE(testing::Message() << (wc.act16 ? "16-bit" : "8-bit") << " pw " << wc.pw << " " << wc.fh << "x"
                                    << wc.fw << " flags " << wc.flags);
    OneOp t;
    auto rd = [&](uint32_t word) {
      return wc.act16 ? fill_and_read<QUint16Crouton_TCM>(t, wc, word) : fill_and_read<QUint8Crouton_TCM>(t, wc, word);
    };
    EXPECT_EQ(rd(0), wc.word0);
    if (wc.word2 != 0) {
      EXPECT_EQ(rd(2), wc.word2);
    }
  }
}

}  // namespace
