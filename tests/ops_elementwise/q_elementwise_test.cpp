// The quantised elementwise ops (addsub_op, mul_op, minimax_op), their
// parameter block and its builder: each path against its own formula, the
// block words against the derivations, and the block checks.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "ew_test_util.h"
#include "fused_rounding.h"
#include "graph/graph.h"
#include "op/op_table.h"
#include "op_def.h"

namespace {

using namespace ewtest;
using namespace Tdefs;

// Saturates to the signed 16-bit range, where wrap16 keeps the low 16 bits: 32768 becomes 32767
// here and -32768 there. The models pick one or the other at each step, and swapping them changes
// results once a sum leaves the range.
int64_t s16(int64_t v) { return clampi(v, -32768, 32767); }
int64_t wrap16(int64_t v) { return int16_t(uint16_t(uint64_t(v) & 0xffff)); }
// Keeps the low 32 bits as a signed value, so a sum whose partial terms overflow still comes out
// right when its true total fits. mul_u16_model depends on this.
int64_t wrap32(int64_t v) { return int32_t(uint32_t(uint64_t(v) & 0xffffffffu)); }

// ---- independent models of the element arithmetic ----

int64_t add_u8_model(int64_t a, int64_t b, std::vector<int32_t> const& w) {
  // The helper offsets are byte positions in the block, not word indices. For u8 add the two
  // weights, the bias and the final shift are consecutive signed 16-bit fields from byte 6.
  const int64_t ma = i16(w, 6), mb = i16(w, 8), bias = i16(w, 10), s = i16(w, 12);
  // Splits each weight into 128 * h plus a remainder. Flooring keeps the remainder in 0..127 even
  // for the negative weight of a subtract: -300 gives h = -3 and remainder 84.
  const int64_t ha = floordiv(ma, 128), hb = floordiv(mb, 128);
  // Both remainders and both codes are non-negative, so this low sum is at most 2 * 255 * 127 =
  // 64770, and the plain division by 128 below is already a floor.
  const int64_t lo = a * (ma - 128 * ha) + b * (mb - 128 * hb);
  // The high parts are summed in 16 bits and may wrap, which is why this step uses wrap16 and not
  // s16.
  const int64_t hi = wrap16(a * ha + b * hb);
  // Joins the halves again. As long as hi has not wrapped, the nested floors equal floor((a * ma +
  // b * mb) / 256).
  const int64_t t = floordiv(hi + lo / 128, 2);
  // The bias is added with 16-bit saturation before the rounding shift. rs rounds halves upwards,
  // for negative values too: rs(5, 1) is 3 and rs(-5, 1) is -2. The clamp to the code range comes
  // last.
  return clampi(rs(s16(t + bias), int(s)), 0, 255);
}
int64_t add_u16_model(int64_t a, int64_t b, std::vector<int32_t> const& w) {
  // Weights are unsigned here and the bias is a full 32-bit field. A subtract therefore shows in
  // the mask at byte 16 and not in the sign of mb.
  const int64_t ma = u16(w, 6), mb = u16(w, 8), bias = i32(w, 12), mask = u16(w, 16), s = u16(w, 18);
  // With mask 0xffff, b ^ mask equals 65535 - b, so a subtract becomes a sum of non-negative terms
  // shifted by the constant 65535 * mb. Halving the sum keeps it within unsigned 32 bits, at most
  // 65535 * 65535 = 4294836225, but not within signed 32 bits, so the model computes in 64 bits
  // and clamps after the bias.
  const int64_t p = (a * ma + (b ^ mask) * mb) / 2;
  return clampi(rs(clampi(p + bias, INT32_MIN, INT32_MAX), int(s)), 0, 65535);
}
// The i16 form has no zero offsets and no bias. The weighted sum saturates to 32 bits and is then
// shifted with a floor, not rounded as in the u8 and u16 forms: a sum of -1 shifted by 1 stays -1.
int64_t add_i16_model(int64_t a, int64_t b, std::vector<int32_t> const& w) {
  // The weight of a is read as unsigned and that of b as signed, so the sign of a subtract can sit
  // only in mb.
  const int64_t ma = u16(w, 6), mb = i16(w, 8), s = i16(w, 12);
  const int64_t p = clampi(int16_t(a) * ma + int16_t(b) * mb, INT32_MIN, INT32_MAX);
  return s16(floordiv(p, int64_t(1) << s));
}
// u8 multiply: the tiled body rounds, the kernels floor.
int64_t mul_u8_tiled_model(int64_t a, int64_t b, std::vector<int32_t> const& w) {
  // The zero offsets are single unsigned bytes at 8 and 9, while h, o and s are signed 16-bit
  // fields. The field at byte 12 is skipped because this formula does not need it.
  const int64_t m = i16(w, 6), za = bytes(w)[8], zb = bytes(w)[9], h = i16(w, 10), o = i16(w, 14), s = i16(w, 16);
  // Subtracting h recentres the product so that it fits 16 bits. With za = zb = 0 the product
  // spans 0..65025, and h = 32512 moves that to -32512..32513.
  const int64_t d = (a - za) * (b - zb) - h;
  // The output term o is added at 15-bit scale before the shift, together with 16383, one less
  // than a half. Fractions above a half round up and exact halves round down: 16384 + 16383 =
  // 32767 still shifts to 0.
  const int64_t y = s16(floordiv(clampi(d * m + o * 32768 + 16383, INT32_MIN, INT32_MAX), 32768));
  return clampi(rs(y, int(s)), 0, 255);
}
int64_t mul_u8_floor_model(int64_t a, int64_t b, std::vector<int32_t> const& w) {
  const int64_t m = i16(w, 6), za = bytes(w)[8], zb = bytes(w)[9], h = i16(w, 10), o = i16(w, 14), s = i16(w, 16);
  const int64_t d = (a - za) * (b - zb) - h;
  // Here the product is floored and saturated on its own before o is added, so the 15-bit shift
  // never rounds up. For d * m = 24576, three quarters of a unit, this gives 0 where the tiled
  // model gives 1. Only the last shift by s rounds.
  return clampi(rs(s16(s16(floordiv(d * m, 32768)) + o), int(s)), 0, 255);
}
// F(x, M, r) by its definition.
int64_t frac(int64_t x, int64_t m, int64_t r) {
  // Works on the two 16-bit halves of M. The inner sum equals floor(x * M / 65536); it is doubled
  // after that floor, so the result is close to x * M / 2^31, with r = 32768 rounding to nearest.
  // For x = 32761 and M = 2^31 - 1 the doubled sum is 2147024894, which gives 32761 with r = 32768
  // and 32760 with r = 0.
  const int64_t mh = m >> 16, ml = m & 0xffff;
  return clampi(floordiv(2 * (x * mh + floordiv(x * ml, 65536)) + r, 65536), INT32_MIN, INT32_MAX);
}
// Shared by both u16 multiply paths; they differ only in how the 31-bit shift is done, which the
// rounded flag selects.
int64_t mul_u16_model(int64_t a, int64_t b, std::vector<int32_t> const& w, bool rounded) {
  // The multiplier is read as unsigned so that a full 32-bit pattern stays positive in the 64-bit
  // products below.
  const int64_t m = uint32_t(i32(w, 8)), za = u16(w, 12), zb = u16(w, 14), k = i32(w, 16), bias = i32(w, 20);
  // The expanded form of (a - za) * (b - zb), with the constant term taken from the block as k. a
  // * b alone can reach 4294836225, beyond signed 32 bits, so only the wrapped total is
  // meaningful.
  const int64_t d = wrap32(a * b + k - (a * zb + b * za));
  const int64_t e = rounded ? frac(d, m, 32768) : floordiv(d * m, int64_t(1) << 31);
  // The scaled value and the bias are in eighths of an output code: adding 4 and flooring by 8
  // rounds to the nearest code, halves upwards.
  return clampi(floordiv(clampi(e + bias, INT32_MIN, INT32_MAX) + 4, 8), 0, 65535);
}
// Requantises both operands to the output's codes first and compares afterwards. The u16 model
// does it the other way round, comparing the inputs and converting only the winner.
int64_t minmax_u8_model(int64_t a, int64_t b, std::vector<int32_t> const& w) {
  // Reads one operand's 8-byte record: mask, shift, input offset, multiplier and output offset.
  // The record of a starts at byte 6 and that of b at byte 14.
  auto req = [&](int64_t x, unsigned at) {
    const int64_t mask = int8_t(bytes(w)[at]), s2 = bytes(w)[at + 1], zi = i16(w, at + 2), mult = i16(w, at + 4),
                  zo = i16(w, at + 6);
    // The mask is a negative power of two, so this is (zero offset - x) shifted left, with zi
    // holding the offset already shifted. The multiplier is negative as well, which restores the
    // sign. A scale ratio of 1 can then be stored exactly as -32768, while +32768 would not fit
    // the 16-bit field.
    const int64_t t = wrap16(zi + x * mask);
    const int64_t p = s16(floordiv(t * mult + 16384, 32768));
    return clampi(rs(s16(p + zo), int(s2)), 0, 255);
  };
  const int64_t x = req(a, 6), y = req(b, 14);
  // Byte 22 is 1 for a minimum, which the builder sets for op 5; any other value takes the
  // maximum, as for op 4.
  return bytes(w)[22] == 1 ? std::min(x, y) : std::max(x, y);
}
int64_t minmax_u16_model(int64_t a, int64_t b, std::vector<int32_t> const& w) {
  // This block has no separate minimum or maximum flag among the fields read, so the direction of
  // the comparison has to come from the signs of wa, wb and k.
  const int64_t wa = i16(w, 24), wb = i16(w, 26), k = i32(w, 28);
  // Compares weighted codes, recentred by 32768 to be signed 16-bit values. The comparison is
  // strict, so a tie picks b.
  const bool pick_a = clampi(k + wa * (a - 32768), INT32_MIN, INT32_MAX) > wb * (b - 32768);
  // Only the chosen operand is requantised, with its own multiplier and bias: bytes 8 and 12 for
  // a, 16 and 20 for b.
  const int64_t x = (pick_a ? a : b) - 32768, m = i32(w, pick_a ? 8 : 16), bias = i32(w, pick_a ? 12 : 20);
  const int64_t y = clampi(floordiv(m * x, 32768), INT32_MIN, INT32_MAX);
  // As in mul_u16_model, the value before this step is in eighths of a code and is rounded here,
  // halves upwards.
  return clampi(floordiv(clampi(y + bias, INT32_MIN, INT32_MAX) + 4, 8), 0, 65535);
}

// ---- the builder ----

TEST(ElementwiseParams, BroadcastFlags) {
  // The expected flags combine four bits. 1 and 2 mark a and b as stretched along some axis; 4 and
  // 8 mark a and b as 1x1x1xD. A per-channel b against a full a gives 8 + 2 = 10, two per-channel
  // operands give 4 + 8 = 12 with nothing stretched, and a b of depth 1 alone gives 2.
  struct C {
    Dims a, b;
    int flags;
  } cases[] = {
      {{1, 4, 4, 8}, {1, 1, 1, 8}, 10}, {{1, 1, 1, 8}, {1, 4, 4, 8}, 5}, {{1, 1, 1, 8}, {1, 1, 1, 8}, 12},
      {{1, 4, 4, 8}, {1, 4, 4, 8}, 0},  {{1, 4, 4, 32}, {1, 4, 4, 1}, 2}, {{1, 4, 4, 1}, {1, 4, 4, 32}, 1},
  };
  for (auto const& c : cases) {
    uint16_t f = 0;
    ASSERT_TRUE(kora::ew::broadcast_flags(c.a.data(), c.b.data(), f));
    EXPECT_EQ(f, c.flags);
  }
  // Heights 3 and 2 differ and neither is 1, so the shapes cannot broadcast and the function
  // reports false.
  uint16_t f;
  const Dims a{1, 3, 4, 8}, b{1, 2, 4, 8};
  EXPECT_FALSE(kora::ew::broadcast_flags(a.data(), b.data(), f));
  std::vector<int32_t> w;
  LogCapture log;
  EXPECT_EQ(kora::ew::make_elementwise_params(def(DType::QUInt8, a, {0, 1}), def(DType::QUInt8, a, {0, 1}),
                                              def(DType::QUInt8, b, {0, 1}), 1, w),
            -1);
  // A refused request must leave no partial block behind for a caller to pass on.
  EXPECT_TRUE(w.empty());
  EXPECT_NE(log.text().find("ERROR:elementwise op applied to mismatched shapes"), std::string::npos);
}

// Pins single block words to values worked out by hand. The models read their constants from the
// same block, so a wrong constant would go unnoticed if the op and its model were merely compared
// with each other.
TEST(ElementwiseParams, MultiplyAndAddWords) {
  const Dims d{1, 2, 2, 8};
  // Multiply u8: H and J for the two extreme zero offsets.
  auto w = params(DType::QUInt8, d, d, d, {0, 0.05f}, {0, 0.1f}, {0, 0.2f}, 3);
  EXPECT_EQ(u16(w, 0), 0x301u);
  // The last field used by the u8 multiply model is the shift at bytes 16 and 17, so the block
  // needs 18 bytes, which round up to 5 words.
  EXPECT_EQ(w.size(), 5u);
  // Zero offsets of 0 let the product span 0..65025; its middle, 32512.5, is cut to 32512, so that
  // the recentred product fits 16 bits.
  EXPECT_EQ(i16(w, 10), 32512);
  EXPECT_EQ(i16(w, 12), -32512);
  w = params(DType::QUInt8, d, d, d, {0, 0.05f}, {128, 0.1f}, {128, 0.2f}, 3);
  // With both zero offsets at 128 the product spans -16256..16384, which already fits 16 bits, so
  // nothing is subtracted.
  EXPECT_EQ(i16(w, 10), 0);
  // Subtract u16 with equal quantisation: mask, equal multipliers.
  w = params(DType::QUInt16, d, d, d, {100, 0.5f}, {100, 0.5f}, {100, 0.5f}, 2);
  // The mask complements the codes of b, which is how the u16 form subtracts with unsigned
  // weights; equal scales then give the same weight for both operands.
  EXPECT_EQ(u16(w, 16), 0xffffu);
  EXPECT_EQ(u16(w, 6), u16(w, 8));
  EXPECT_EQ(bytes(w)[4], 1);
  // Add u8 of tiny scales: shift 7 at most.
  w = params(DType::QUInt8, d, d, d, {0, 1.0f}, {0, 1e-4f}, {0, 1e-4f}, 1);
  // Weights of 1e-4 would allow a much larger shift; the builder stops at 7.
  EXPECT_EQ(i16(w, 12), 7);
  // Add u8 whose g (1 + 2049 2^-23) just reaches 64 fails; just below gives shift 0.
  const float g64 = 64.0f / (1.0f + 2049.0f * 0x1p-23f);
  // The limit g64 is itself a rounded float, so the test uses its neighbours: one step above must
  // fail and two steps below must pass. With an output scale of 1 and a b scale of 1e-30, the
  // scale of a alone decides.
  const float above = std::nextafter(g64, 100.0f), below = std::nextafter(std::nextafter(g64, 0.0f), 0.0f);
  std::vector<int32_t> out;
  {
    // The capture has to exist before the call, or the message would not be recorded; the inner
    // scope ends it before the next build.
    LogCapture log;
    EXPECT_EQ(kora::ew::make_elementwise_params(def(DType::QUInt8, d, {0, 1}), def(DType::QUInt8, d, {0, above}),
                                                def(DType::QUInt8, d, {0, 1e-30f}), 1, out),
              -1);
    EXPECT_NE(log.text().find("ERROR:scale for add or sub is too large"), std::string::npos);
  }
  w = params(DType::QUInt8, d, d, d, {0, 1}, {0, below}, {0, 1e-30f}, 1);
  // Just under the limit the weight is as large as the format allows, which leaves no room for a
  // final shift.
  EXPECT_EQ(i16(w, 12), 0);
  // Multiply i16 with sa sb / so = 1.5: the note, M = 2^31 - 1.
  {
    LogCapture log;
    // The gain 1.5 * 1.0 / 1.0 is above 1 and cannot be expressed by a 31-bit fraction. The
    // builder still succeeds, since params expects a return of 0, and stores the largest
    // multiplier, just under 1.
    w = params(DType::QInt16, d, d, d, {0, 1.0f}, {0, 1.5f}, {0, 1.0f}, 3);
    EXPECT_NE(log.text().find("NOTE: scaling value of 1.500000 in mul:qint is infeasible!"), std::string::npos);
  }
  EXPECT_EQ(uint32_t(i32(w, 8)), 0x7fffffffu);
  // Minimum/maximum u8 with equal quantisation: r = 1 gives s1 = s2 = 6, mult -32768.
  w = params(DType::QUInt8, d, d, d, {3, 0.25f}, {3, 0.25f}, {3, 0.25f}, 5);
  // The minimum flag sits at byte 22, so 23 bytes are needed and round up to 6 words.
  EXPECT_EQ(w.size(), 6u);
  EXPECT_EQ(bytes(w)[7], 6);
  // -64 is 0xff shifted left by 6, which encodes s1 = 6. With equal quantisation the steps cancel:
  // (x - 3) * 64 times 1, plus 3 * 64, shifted right by 6, gives x back.
  EXPECT_EQ(int8_t(bytes(w)[6]), -64);
  EXPECT_EQ(i16(w, 10), -32768);
  EXPECT_EQ(bytes(w)[22], 1);
  // Unsupported pairs: minimum of i16.
  LogCapture log;
  // The refusal comes from the pairing of op and dtype; the shapes and scales are plain, so
  // nothing else could cause it.
  EXPECT_EQ(kora::ew::make_elementwise_params(def(DType::QInt16, d, {0, 1}), def(DType::QInt16, d, {0, 1}),
                                              def(DType::QInt16, d, {0, 1}), 4, out),
            -1);
  EXPECT_NE(log.text().find("ERROR:unsupported situation for elementwise: op=4 dt=3"), std::string::npos);
}

// r just above 1: r (1 - 252 2^-24) stays at or above 1, so E = 127 gives
// s1 = 7, s2 = 6, mask 0x80 and mult = round(-r 2^14); a factor a little
// smaller (1 - 504 2^-24) would drop E to 126.
TEST(ElementwiseParams, MinMaxExponentJustAboveAPowerOfTwo) {
  const Dims d{1, 1, 1, 4};
  // The words checked below follow one rule: mult is -r * 2^(15 + s2 - s1), where r is the
  // operand's scale over the output's. Shifts 7 and 6 give 2^14 for a; 7 and 5 give 2^13 for b.
  // Both multipliers therefore land on -16384 although the ratios differ by two.
  const auto w = params(DType::QUInt8, d, d, d, {5, 1.0f}, {9, 1.00002f}, {3, 2.00004f}, 4);
  EXPECT_EQ(int8_t(bytes(w)[6]), -128);  // mask of a: 0xff << 7
  EXPECT_EQ(bytes(w)[7], 6);
  // The input offset is stored already shifted by s1 and the output offset by s2, because each is
  // added at that stage of the arithmetic.
  EXPECT_EQ(i16(w, 8), 9 << 7);
  EXPECT_EQ(i16(w, 10), -16384);  // round(-1.00002 x 2^14) = round(-16384.33)
  // A trace for code 10 of a: t = (9 - 10) * 128 = -128, the product rounds to 64, 64 + 320 = 384,
  // and the rounding shift by 6 gives 6, which is 5 plus one step.
  EXPECT_EQ(i16(w, 12), 5 << 6);
  // b's r = 2.00004: E = 128, s1 = 7, s2 = 5, mult = round(-2.00004 x 2^13).
  EXPECT_EQ(int8_t(bytes(w)[14]), -128);
  EXPECT_EQ(bytes(w)[15], 5);
  EXPECT_EQ(i16(w, 16), 3 << 7);
  EXPECT_EQ(i16(w, 18), -16384);
  EXPECT_EQ(i16(w, 20), 5 << 5);
}

// The graph form reads the three nodes' output definitions and makes the
// block an int32 constant [1, 1, 1, N] for the output's node.
TEST(ElementwiseParams, GraphFormMakesTheBlockConstant) {
  Graph g(1, nullptr, 0);
  kora::GraphOpDefs& defs = kora::graph_opdefs(g);
  const Dims da{1, 4, 4, 8}, db{1, 1, 1, 8};
  const Q qo{12, 0.25f}, qa{7, 0.1f}, qb{200, 0.375f};
  // Makes a node that has no inputs and one output definition; the graph form needs nothing more
  // than that definition from it.
  auto node = [&](unsigned long long id, DType t, Dims const& dims, Q q) {
    const OutputDef o = def(t, dims, q);
    return OpRef(defs.make_op_node(kora::make_opname("In", "z"), id, nullptr, 0, &o)->id);
  };
  // The ids carry 1 in their upper 32 bits and a small number in the lower 32, so the check on the
  // made node can look at the lower half alone.
  const unsigned long long hi = 1ull << 32;
  const OpRef a = node(hi | 1, DType::QUInt8, da, qa), b = node(hi | 2, DType::QUInt8, db, qb);
  const OpRef out = node(hi | 3, DType::QUInt8, da, qo);
  const AnyGraphContext ctx{&g};
  // The same three nodes serve all five ops, so the differences between the blocks come from the
  // op code alone.
  for (int op : {1, 2, 3, 4, 5}) {
    SCOPED_TRACE(op);
    const OpRef made = kora::ew::make_elementwise_params(ctx, out, a, b, op);
    ASSERT_NE(made.id, 0u);
    EXPECT_EQ(uint32_t(made.id), 3u);  // an id derived from the output's node
    OpDef const& c = made.dereference(ctx);
    // The expected words come from the direct form of the builder, so this test proves that the
    // two forms agree; the words themselves are checked by the other tests.
    const auto want = params(DType::QUInt8, da, da, db, qo, qa, qb, op);
    EXPECT_EQ(c.output_def.rank, 4u);
    EXPECT_EQ(c.output_def.dtype, DType::Int32);
    EXPECT_EQ(std::vector<uint32_t>(c.output_def.dims, c.output_def.dims + 4),
              (std::vector<uint32_t>{1, 1, 1, uint32_t(want.size())}));
    EXPECT_EQ(c.output_def.zero_offset, 0);
    EXPECT_EQ(c.output_def.stepsize, 0.0f);
    ASSERT_EQ(c.const_data_len(), want.size() * 4);
    EXPECT_EQ(std::memcmp(c.const_data_ptr(), want.data(), want.size() * 4), 0);
    // The flags are the upper half of word 0, which is bytes 2 and 3 of the block.
    EXPECT_EQ(uint16_t(want[0] >> 16), 10);  // b is 1x1x1xD: bits 3 and 1
  }
  // A refused case makes no node; a reference that names no node throws.
  const OpRef wide = node(hi | 4, DType::QUInt16, da, qa);
  // The count is taken after the mismatched node has been added, so any growth found later can
  // come only from the refused call.
  const size_t before = defs.opdefs().size();
  {
    LogCapture log;
    // A refusal is reported as a reference with id 0, and the cause goes to the log.
    EXPECT_EQ(kora::ew::make_elementwise_params(ctx, out, wide, b, 1).id, 0u);
    EXPECT_NE(log.text().find("ERROR:dtype mismatch in elementwise"), std::string::npos);
  }
  EXPECT_EQ(defs.opdefs().size(), before);
  // No node was made with this id, so the lookup must throw and not return the id 0 used for
  // refusals.
  EXPECT_THROW(kora::ew::make_elementwise_params(ctx, out, OpRef(hi | 99), b, 1), std::runtime_error);
}

// ---- add and subtract ----

TEST(AddSub, TiledBodyBroadcastAndLayouts) {
  // The offsets and scales of a and b differ widely, so an implementation that swapped the
  // operands or dropped an offset would not match the model.
  const Q qa{7, 0.1f}, qb{200, 1.0f / 3}, qo{12, 0.3f};
  // b broadcast along depth, flat.
  run_q<QuantUint8, QuantUint8, QuantUint8>("addsub_op@fB*3.fi", {1, 4, 4, 32}, {1, 4, 4, 1}, qo, qa, qb, 1,
                                            add_u8_model);
  // Subtract, mixed layouts, rows below 8 and ragged width / depth.
  run_q<QUint8Crouton_TCM, QuantUint8, QUint8Crouton_TCM>("addsub_op@CB.fB.CB.fi", {1, 3, 11, 40}, {1, 3, 11, 40}, qo,
                                                          qa, qb, 2, add_u8_model, {0, 2, 5, 0}, {}, {0, 1, 2, 0});
  // Equal crouton shapes take the tiled body too.
  run_q<QUint8Crouton, QUint8Crouton, QUint8Crouton>("addsub_op@cB*3.fi", {2, 9, 9, 33}, {2, 9, 9, 33}, qo, qa, qb, 1,
                                                     add_u8_model, {0, 3, 0, 0}, {0, 3, 0, 0}, {0, 3, 0, 0});
  // Here b is stretched along height only, so it is not a 1x1x1xD operand. The second call covers
  // i16, whose zero offsets are 0 because its formula has none.
  run_q<QuantUint16, QuantUint16, QuantUint16>("addsub_op@fH*3.fi", {1, 5, 3, 7}, {1, 1, 3, 7}, {1000, 0.01f},
                                               {30000, 0.02f}, {40000, 0.005f}, 2, add_u16_model);
  run_q<QuantInt16_TCM, QuantInt16, QuantInt16_TCM>("addsub_op@Fh.fh.Fh.fi", {1, 2, 9, 5}, {1, 2, 9, 5}, {0, 0.02f},
                                                    {0, 0.01f}, {0, 0.03f}, 2, add_i16_model);
}

// Picks shapes and pads that lead to the different crouton kernels and checks them with the same
// models as the tiled body. For add and subtract the choice of path must not change a single code.
TEST(AddSub, CroutonKernelPathsWithLeadingHeightPad) {
  const Q qa{7, 0.1f}, qb{200, 1.0f / 3}, qo{12, 0.3f};
  // b (or a) 1x1x1xD: the broadcast kernel; the output's rows sit below a
  // leading height pad of 3 inside their blocks.
  for (unsigned h : {1u, 2u, 5u}) {
    // After a pad of 3, heights 1, 2 and 5 end at rows 4, 5 and 8, so the rows are partly or
    // completely used below the pad. Width 9 and depth 64 make the tensor span several blocks.
    run_q<QUint8Crouton_TCM, QUint8Crouton_TCM, QUint8Crouton>("addsub_op@CB*2.cB.fi", {1, h, 9, 64}, {1, 1, 1, 64},
                                                              qo, qa, qb, 1, add_u8_model, {0, 3, 0, 0}, {0, 3, 0, 0});
    // The roles are swapped and the op is a subtract, so a kernel that simply exchanged its
    // operands to broadcast a would give the wrong sign.
    run_q<QUint8Crouton_TCM, QUint8Crouton, QUint8Crouton_TCM>("addsub_op@CB.cB.CB.fi", {1, 1, 1, 64}, {1, h, 9, 64},
                                                              qo, qa, qb, 2, add_u8_model, {0, 3, 0, 0}, {},
                                                              {0, 3, 0, 0});
  }
  // Flat per-channel b against a crouton.
  run_q<QUint8Crouton_TCM, QUint8Crouton_TCM, QuantUint8>("addsub_op@CB*2.fB.fi", {1, 5, 3, 64}, {1, 1, 1, 64}, qo, qa,
                                                          qb, 1, add_u8_model);
  // Repeats the previous shapes as a subtract with pads of 8 in height and width on a and the
  // output, while the flat b has none.
  run_q<QUint8Crouton_TCM, QUint8Crouton_TCM, QuantUint8>("addsub_op@CB*2.fB.fi", {1, 5, 3, 64}, {1, 1, 1, 64}, qo, qa,
                                                          qb, 2, add_u8_model, {0, 8, 8, 0}, {0, 8, 8, 0});
  // b of depth 1 against a of depth 32: the tiled body.
  run_q<QUint8Crouton_TCM, QUint8Crouton_TCM, QuantUint8_TCM>("addsub_op@CB*2.FB.fi", {1, 5, 3, 32}, {1, 5, 3, 1}, qo,
                                                              qa, qb, 1, add_u8_model);
  // 16-bit: whole tensors, broadcast, constant.
  const Q wa{30000, 0.02f}, wb{1000, 0.005f}, wo{20000, 0.03f};
  run_q<QUint16Crouton, QUint16Crouton, QUint16Crouton>("addsub_op@cH*3.fi", {1, 3, 5, 40}, {1, 3, 5, 40}, wo, wa, wb,
                                                        2, add_u16_model, {0, 1, 1, 0}, {0, 1, 1, 0}, {0, 1, 1, 0});
  run_q<QUint16Crouton_TCM, QUint16Crouton_TCM, QUint16Crouton>("addsub_op@CH*2.cH.fi", {1, 2, 5, 64}, {1, 1, 1, 64},
                                                                wo, wa, wb, 1, add_u16_model, {0, 3, 0, 0},
                                                                {0, 3, 0, 0});
  // A b of one element stands for a constant and is stretched along all axes of a.
  run_q<QUint16Crouton, QUint16Crouton, QuantUint16>("addsub_op@cH*2.fH.fi", {1, 2, 5, 40}, {1, 1, 1, 1}, wo, wa, wb,
                                                     2, add_u16_model);
  run_q<QUint16Crouton_TCM, QUint16Crouton_TCM, QuantUint16>("addsub_op@CH*2.fH.fi", {1, 2, 5, 40}, {1, 1, 1, 1}, wo,
                                                             wa, wb, 1, add_u16_model, {0, 5, 3, 0}, {0, 5, 3, 0});
}

// The flat op derives its weights from the scales and offsets of the tensors. The test gives it a
// block with unrelated quantisation and checks the output against words built from the real one.
TEST(AddSub, FlatPathUsesTheTensorsQuantisation) {
  // Subtract of equal shapes: the multipliers from the interfaces; the block
  // is built for other scales and plays no part beyond its flags and mode.
  const Dims d{1, 3, 5, 7};
  OneOp t;
  auto* a = make<QuantUint8>(t, d, {7, 0.1f});
  auto* b = make<QuantUint8>(t, d, {200, 1.0f / 3});
  auto* out = make<QuantUint8>(t, d, {12, 0.3f});
  fill<QuantUint8>(a, 3);
  fill<QuantUint8>(b, 4);
  // With offsets 0 and scales 1 this block describes a plain a - b; an op that took its weights
  // from here would fail the comparison below.
  const auto w = params(DType::QUInt8, d, d, d, {0, 1}, {0, 1}, {0, 1}, 2);
  Op* o = t.load("addsub_op_flat@fB*3.fi", {a, b, block(t, w)}, {out});
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(t.run(o), 0);
  // The flat multipliers: wa = sa/so, wb = -sb/so with their own shift.
  const auto w2 = params(DType::QUInt8, d, d, d, {12, 0.3f}, {7, 0.1f}, {200, 1.0f / 3}, 2);
  for_each(d, [&](long const* i) {
    const int64_t x = *a->element_ptr(4, i), y = *b->element_ptr(4, i);
    ASSERT_EQ(*out->element_ptr(4, i), add_u8_model(x, y, w2));
    // A second check against the real-valued formula, independent of the block words. One code of
    // difference is allowed because the weights and the shifts are rounded.
    const double ideal = 12 + (0.1 * (x - 7) - (1.0 / 3) * (y - 200)) / 0.3;
    ASSERT_LE(std::fabs(double(*out->element_ptr(4, i)) - clampi(std::llround(ideal), 0, 255)), 1.0);
  });
}

// When the ratio of an input scale to the output scale reaches 64 the fixed-point weights no
// longer fit, and the flat op computes in float. Here the ratio of a is 8 / 0.125 = 64 exactly.
TEST(AddSub, FlatFloatPathWhenWeightsReach64) {
  const Dims d{1, 2, 3, 5};
  OneOp t;
  auto* a = make<QuantUint8>(t, d, {100, 8.0f});
  auto* b = make<QuantUint8>(t, d, {90, 0.1f});
  auto* out = make<QuantUint8>(t, d, {128, 0.125f});
  fill<QuantUint8>(a, 5);
  fill<QuantUint8>(b, 6);
  // The block uses scales of 1 because the builder refuses u8 add and subtract with ratios of 64
  // or more. Its flags and mode are still the right ones for these shapes.
  const auto w = params(DType::QUInt8, d, d, d, {0, 1}, {0, 1}, {0, 1}, 2);
  Op* o = t.load("addsub_op_flat@fB*3.fi", {a, b, block(t, w)}, {out});
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(t.run(o), 0);
  for_each(d, [&](long const* i) {
    const float A = 8.0f * float(int(*a->element_ptr(4, i)) - 100), B = 0.1f * float(int(*b->element_ptr(4, i)) - 90);
    // The model must keep this order of float steps, since the comparison is exact: both operands
    // are dequantised, subtracted, then scaled by the reciprocal and offset in one fused step.
    const float v = std::fma(A - B, 1.0f / 0.125f, 128.0f);
    // nearbyint follows the current rounding mode, by default halves to even, unlike rs, which
    // rounds halves upwards.
    ASSERT_EQ(*out->element_ptr(4, i), clampi(int64_t(std::nearbyint(v)), 0, 255));
  });
}

// Every pair of codes, under scales (the output's small enough for the
// float path) where one fused multiply-add and a separately rounded product
// and sum give different codes for some pairs.
TEST(AddSub, FlatFloatPathRoundsTheProductAndSumOnce) {
  // 256 by 256 elements give one element for each pair of u8 codes: width holds the code of a and
  // height the code of b.
  const Dims d{1, 1, 256, 256};
  const Q qa{100, 8.0f}, qb{90, 0.77f};
  const float so = 0.1f;
  // Counts the pairs on which fused and separate rounding disagree, before the op is run. If there
  // were none, the comparison below could not tell the two methods apart.
  int parting = 0;
  for (int h = 0; h < 256; ++h)
    for (int w = 0; w < 256; ++w) {
      const float v = qa.scale * float(w - qa.off) - qb.scale * float(h - qb.off);
      const float code = fused_rounding::fused_code(v, 1.0f / so, 128.0f);
      // Only codes within 0..255 count, because outside that range both methods could be clamped
      // to the same value and the difference would not show.
      parting += code >= 0.0f && code <= 255.0f && fused_rounding::codes_differ(v, 1.0f / so, 128.0f);
    }
  ASSERT_GT(parting, 0);
  const Q qo{128, so};
  OneOp t;
  auto* a = make<QuantUint8>(t, d, qa);
  auto* b = make<QuantUint8>(t, d, qb);
  auto* out = make<QuantUint8>(t, d, qo);
  for_each(d, [&](long const* i) {
    *a->element_ptr(4, i) = uint8_t(i[3]);
    *b->element_ptr(4, i) = uint8_t(i[2]);
  });
  const auto w = params(DType::QUInt8, d, d, d, {0, 1}, {0, 1}, {0, 1}, 2);
  Op* o = t.load("addsub_op_flat@fB*3.fi", {a, b, block(t, w)}, {out});
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(t.run(o), 0);
  // Gathers mismatches and prints no more than five, since a wrong rounding could otherwise report
  // a large share of the 65536 pairs.
  int bad = 0;
  for_each(d, [&](long const* i) {
    const float A = qa.scale * float(int(i[3]) - qa.off), B = qb.scale * float(int(i[2]) - qb.off);
    const float v = std::fma(A - B, 1.0f / so, 128.0f);
    if (*out->element_ptr(4, i) != clampi(int64_t(std::nearbyint(v)), 0, 255) && bad++ < 5)
      ADD_FAILURE() << "a " << i[3] << " b " << i[2];
  });
  EXPECT_EQ(bad, 0);
}

// ---- multiply ----

TEST(Mul, EachPathToItsOwnRounding) {
  // The gain 0.1 / 3 / 0.07 is about 0.48. It stays below 1, as the fractional multiplier
  // requires, and keeps enough of the result in range for the two roundings to matter.
  const Q qa{7, 0.1f}, qb{200, 1.0f / 3}, qo{12, 0.07f};
  // Tiled body (rounded): flat u8 with broadcasting, b 1x1x1x1.
  run_q<QuantUint8_TCM, QuantUint8_TCM, QuantUint8>("mul_op@FB*2.fB.fi", {1, 8, 8, 32}, {1, 1, 1, 1}, qo, qa, qb, 3,
                                                    mul_u8_tiled_model);
  // Both operands are stretched here, a along depth and b along height and width, giving an output
  // of 1x8x8x32.
  run_q<QuantUint8, QuantUint8, QuantUint8>("mul_op@fB*3.fi", {1, 8, 8, 1}, {1, 1, 1, 32}, qo, qa, qb, 3,
                                            mul_u8_tiled_model);
  // Whole-tensor and row kernels (floored).
  run_q<QuantUint8, QuantUint8, QuantUint8>("mul_op_flat@fB*3.fi", {1, 3, 5, 7}, {1, 3, 5, 7}, qo, qa, qb, 3,
                                            mul_u8_floor_model);
  run_q<QuantUint8_TCM, QuantUint8_TCM, QuantUint8_TCM>("mul_op_flat@FB*3.fi", {1, 8, 8, 32}, {1, 1, 1, 32}, qo, qa,
                                                        qb, 3, mul_u8_floor_model);
  // Here b has full rows and is stretched along height only, a second shape that the row kernel
  // accepts.
  run_q<QuantUint8_TCM, QuantUint8_TCM, QuantUint8>("mul_op_flat@FB*2.fB.fi", {1, 8, 8, 32}, {1, 1, 8, 32}, qo, qa,
                                                    qb, 3, mul_u8_floor_model);
  // Row path not taken (c = 1): the tiled body.
  run_q<QuantUint8_TCM, QuantUint8_TCM, QuantUint8_TCM>("mul_op_flat@FB*3.fi", {1, 8, 8, 32}, {1, 1, 1, 1}, qo, qa,
                                                        qb, 3, mul_u8_tiled_model);
  // Crouton blocks, whole and per-channel with a leading height pad.
  run_q<QUint8Crouton, QUint8Crouton, QUint8Crouton>("mul_op@cB*3.fi", {1, 9, 9, 40}, {1, 9, 9, 40}, qo, qa, qb, 3,
                                                     mul_u8_floor_model, {0, 1, 2, 0}, {0, 1, 2, 0}, {0, 1, 2, 0});
  // Pad 5 with 3 rows ends at row 8; with one row there is free space after the data as well.
  for (unsigned h : {1u, 3u})
    run_q<QUint8Crouton_TCM, QUint8Crouton_TCM, QUint8Crouton>("mul_op@CB*2.cB.fi", {1, h, 9, 64}, {1, 1, 1, 64}, qo,
                                                              qa, qb, 3, mul_u8_floor_model, {0, 5, 0, 0},
                                                              {0, 5, 0, 0});
  // Both operands are 1x1x1xD, so neither is stretched although both per-channel flags are set.
  // The floored kernel is still the one expected.
  run_q<QUint8Crouton_TCM, QUint8Crouton_TCM, QUint8Crouton_TCM>("mul_op@CB*3.fi", {1, 1, 1, 64}, {1, 1, 1, 64}, qo,
                                                                 qa, qb, 3, mul_u8_floor_model);
  // One flat input among croutons is enough to send the u8 multiply to the tiled body, so the
  // rounded model applies.
  run_q<QUint8Crouton, QuantUint8, QUint8Crouton>("mul_op@cB.fB.cB.fi", {1, 4, 4, 32}, {1, 4, 4, 32}, qo, qa, qb, 3,
                                                  mul_u8_tiled_model);
  // 16-bit: tiled (rounded) and block kernels (floored), same operands.
  const Q wa{30000, 0.02f}, wb{1000, 0.005f}, wo{20000, 100.0f};
  // These bind the last argument of mul_u16_model, giving the three-argument form that run_q
  // calls.
  auto rounded = [](int64_t a, int64_t b, std::vector<int32_t> const& w) { return mul_u16_model(a, b, w, true); };
  auto floored = [](int64_t a, int64_t b, std::vector<int32_t> const& w) { return mul_u16_model(a, b, w, false); };
  run_q<QUint16Crouton, QUint16Crouton, QUint16Crouton>("mul_op@cH*3.fi", {1, 3, 5, 40}, {1, 3, 5, 40}, wo, wa, wb, 3,
                                                        rounded);
  run_q<QUint16Crouton, QUint16Crouton, QUint16Crouton>("mul_op_crt@cH*3.fi", {1, 3, 5, 40}, {1, 3, 5, 40}, wo, wa,
                                                        wb, 3, floored);
  run_q<QUint16Crouton_TCM, QUint16Crouton_TCM, QUint16Crouton>("mul_op_crt@CH*2.cH.fi", {1, 3, 5, 40},
                                                                {1, 1, 1, 40}, wo, wa, wb, 3, floored, {0, 2, 0, 0},
                                                                {0, 2, 0, 0});
  // A one-element b takes a floored kernel here. The same signature with full-size operands is
  // expected to round, as the row table at the end shows, so the shape of b decides between the
  // two.
  run_q<QUint16Crouton_TCM, QUint16Crouton_TCM, QuantUint16>("mul_op@CH*2.fH.fi", {1, 3, 5, 40}, {1, 1, 1, 1}, wo, wa,
                                                             wb, 3, floored, {0, 6, 1, 0}, {0, 6, 1, 0});
  run_q<QUint16Crouton_TCM, QUint16Crouton_TCM, QUint16Crouton_TCM>("mul_op_crt@CH*3.fi", {1, 3, 5, 40}, {1, 3, 5, 40},
                                                                    wo, wa, wb, 3, floored, {0, 7, 3, 0}, {0, 7, 3, 0},
                                                                    {0, 7, 3, 0});
  run_q<QuantUint16_TCM, QuantUint16, QuantUint16_TCM>("mul_op_flat@FH.fH.FH.fi", {1, 3, 5, 7}, {1, 3, 5, 7}, wo, wa,
                                                       wb, 3, floored);
}

// Runs the same operands through both u16 paths. The scaled products differ by at most one eighth
// of a code, so the output changes only where that eighth crosses a rounding boundary, and then by
// one code.
TEST(Mul, RoundedAndFlooredDifferByOneCode) {
  // The same operands through "mul_op@cH*3.fi" and "mul_op_crt@cH*3.fi":
  // at least one element differs by exactly one code and none by more.
  const Dims d{1, 8, 4, 32};
  const Q wa{30000, 0.02f}, wb{1000, 0.005f}, wo{20000, 100.0f};
  std::vector<int64_t> got[2];
  // Each pass builds fresh tensors, but the fixed seeds 11 and 12 fill them with the same codes,
  // and for_each visits them in the same order, so equal positions in the two lists can be
  // compared.
  for (int k = 0; k < 2; ++k) {
    OneOp t;
    auto* a = make<QUint16Crouton>(t, d, wa);
    auto* b = make<QUint16Crouton>(t, d, wb);
    auto* out = make<QUint16Crouton>(t, d, wo);
    fill<QUint16Crouton>(a, 11);
    fill<QUint16Crouton>(b, 12);
    Op* o = t.load(k == 0 ? "mul_op@cH*3.fi" : "mul_op_crt@cH*3.fi",
                   {a, b, block(t, params(DType::QUInt16, d, d, d, wo, wa, wb, 3))}, {out});
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(t.run(o), 0);
    for_each(d, [&](long const* i) { got[k].push_back(*out->element_ptr(4, i)); });
  }
  int differ = 0;
  for (size_t i = 0; i < got[0].size(); ++i) {
    ASSERT_LE(std::abs(got[0][i] - got[1][i]), 1);
    differ += got[0][i] != got[1][i];
  }
  // Without this check the test would also pass if both signatures ran the same kernel.
  EXPECT_GT(differ, 0);
}

// The tiled u8 multiply adds O 2^15 + 16383 before the 15-bit shift, so a
// product that lands exactly halfway rounds down. sa sb / so = 0.5 gives
// M16 = 16384, s = 0; za = zb = 128 gives H = 0 and O = zo = 10; then
// d M16 = (a - 128)(b - 128) x 16384 is an exact half for odd d.
TEST(Mul, TiledU8TiesRoundDown) {
  const Dims d{1, 1, 1, 4};
  OneOp t;
  auto* a = make<QuantUint8>(t, d, {128, 1.0f});
  auto* b = make<QuantUint8>(t, d, {128, 0.5f});
  auto* out = make<QuantUint8>(t, d, {10, 1.0f});
  // Trace for 127: d = -1, so -16384 + 10 * 32768 + 16383 = 327679, just below 10 * 32768, and the
  // shift gives 9. For 129 the sum is 360447, which gives 10.
  const uint8_t av[4] = {129, 127, 131, 125}, want[4] = {10, 9, 11, 8};  // 10.5, 9.5, 11.5, 8.5
  for (long c = 0; c < 4; ++c) {
    const long i[4] = {0, 0, 0, c};
    *a->element_ptr(4, i) = av[c];
    *b->element_ptr(4, i) = 129;
  }
  const auto w = params(DType::QUInt8, d, d, d, {10, 1.0f}, {128, 1.0f}, {128, 0.5f}, 3);
  // Fixes the four words that the worked ties rest on. If the builder chose another split of
  // multiplier and shift, the products would no longer be exact halves.
  EXPECT_EQ(i16(w, 6), 16384);
  EXPECT_EQ(i16(w, 10), 0);
  EXPECT_EQ(i16(w, 14), 10);
  EXPECT_EQ(i16(w, 16), 0);
  Op* o = t.load("mul_op@fB*3.fi", {a, b, block(t, w)}, {out});
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(t.run(o), 0);
  for (long c = 0; c < 4; ++c) {
    const long i[4] = {0, 0, 0, c};
    EXPECT_EQ(*out->element_ptr(4, i), want[c]) << c;
  }
}

// With all scales 1 the gain is capped at 2^31 - 1 over 2^31, slightly less than 1. Products that
// fit 16 bits then fall just short of an integer, which separates flooring from rounding.
TEST(Mul, Int16ReferenceFloorsWhereTheTiledBodyRounds) {
  const Dims d{1, 1, 1, 2};
  for (int k = 0; k < 2; ++k) {
    OneOp t;
    auto* a = make<QuantInt16>(t, d, {0, 1});
    auto* b = make<QuantInt16>(t, d, {0, 1});
    auto* out = make<QuantInt16>(t, d, {0, 1});
    const long i0[4] = {0, 0, 0, 0}, i1[4] = {0, 0, 0, 1};
    *a->element_ptr(4, i0) = 181, *b->element_ptr(4, i0) = 181;
    *a->element_ptr(4, i1) = -32768, *b->element_ptr(4, i1) = 32767;
    auto w = params(DType::QInt16, d, d, d, {0, 1}, {0, 1}, {0, 1}, 3);
    EXPECT_EQ(uint32_t(i32(w, 8)), 0x7fffffffu);
    Op* o = t.load(k == 0 ? "mul_op_ref@fh*3.fi" : "mul_op@fh*3.fi", {a, b, block(t, w)}, {out});
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(t.run(o), 0);
    // 181 * 181 = 32761, and scaled by the capped multiplier it is about 32760.99998: the
    // reference floors it to 32760 and the tiled body rounds it to 32761.
    EXPECT_EQ(*out->element_ptr(4, i0), k == 0 ? 32760 : 32761);
    // -32768 * 32767 is far below the 16-bit range, so both paths must saturate and not wrap.
    EXPECT_EQ(*out->element_ptr(4, i1), -32768);
  }
}

// ---- minimum and maximum ----

TEST(MinMax, RequantisedThenCompared) {
  // With the same quantisation on all three tensors the requantisation changes nothing, so the
  // result must be the plain maximum of the codes and no block words are needed.
  run_q<QuantUint8, QuantUint8, QuantUint8>("minimax_op@fB*3.fi", {1, 4, 4, 8}, {1, 4, 4, 8}, {3, 0.25f}, {3, 0.25f},
                                            {3, 0.25f}, 4, [](int64_t a, int64_t b, auto const&) {
                                              return std::max(a, b);
                                            });
  // Here a has depth 1 and is stretched to depth 32, and op 5 takes the minimum.
  run_q<QUint8Crouton, QUint8Crouton, QUint8Crouton>("minimax_op@cB*3.fi", {1, 4, 4, 1}, {1, 4, 4, 32}, {10, 0.2f},
                                                     {7, 0.1f}, {200, 1.0f / 3}, 5, minmax_u8_model);
  run_q<QuantUint16_TCM, QuantUint16_TCM, QuantUint16>("minimax_op@FH*2.fH.fi", {1, 3, 5, 7}, {1, 3, 5, 7},
                                                       {20000, 0.03f}, {30000, 0.02f}, {1000, 0.005f}, 4,
                                                       minmax_u16_model);
  // The minimum for u16 with a per-channel b; the same model serves both directions because the
  // block's weights carry the choice.
  run_q<QUint16Crouton_TCM, QUint16Crouton_TCM, QuantUint16>("minimax_op@CH*2.fH.fi", {1, 3, 5, 7}, {1, 1, 1, 7},
                                                             {20000, 0.03f}, {30000, 0.02f}, {1000, 0.005f}, 5,
                                                             minmax_u16_model);
}

TEST(MinMax, EqualRealValuesPickB) {
  // a = 2 * (code - 0) with scale 1, b with scale 0.5: equal real values.
  const Dims d{1, 1, 1, 1};
  OneOp t;
  auto* a = make<QuantUint16>(t, d, {0, 1.0f});
  auto* b = make<QuantUint16>(t, d, {0, 0.5f});
  auto* out = make<QuantUint16>(t, d, {0, 0.25f});
  const long i0[4] = {0, 0, 0, 0};
  *a->element_ptr(4, i0) = 100, *b->element_ptr(4, i0) = 200;
  // Both inputs stand for the real value 100, which is code 400 at the output scale of 0.25. The
  // model's strict comparison sends the tie to b.
  const auto w = params(DType::QUInt16, d, d, d, {0, 0.25f}, {0, 1.0f}, {0, 0.5f}, 4);
  Op* o = t.load("minimax_op@fH*3.fi", {a, b, block(t, w)}, {out});
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(t.run(o), 0);
  EXPECT_EQ(*out->element_ptr(4, i0), minmax_u16_model(100, 200, w));
  // The literal value guards against an error shared by the op and the model, since the model
  // takes its constants from the same block.
  EXPECT_EQ(*out->element_ptr(4, i0), 400);
}

// ---- untrusted blocks and shapes ----

TEST(Blocks, ShortOrForeignBlocksAreRefusedAtLoad) {
  const Dims d{1, 2, 2, 32};
  // The length limits follow from the last field of each form: 5 words for u8 add, 6 for u16
  // multiply and 8 for u16 minimum and maximum. One word too few is refused and 9 words for the
  // last form are accepted, so extra words do no harm. A complete block made for another op is
  // refused as well.
  struct C {
    char const* sig;
    int op;
    DType dt;
    unsigned words;  // 0: as built
    bool ok;
  } cases[] = {
      {"addsub_op@fB*3.fi", 1, DType::QUInt8, 0, true},  {"addsub_op@fB*3.fi", 1, DType::QUInt8, 4, false},
      {"addsub_op@fB*3.fi", 3, DType::QUInt8, 0, false}, {"mul_op@fH*3.fi", 3, DType::QUInt16, 5, false},
      {"minimax_op@fH*3.fi", 4, DType::QUInt16, 7, false}, {"minimax_op@fH*3.fi", 4, DType::QUInt16, 9, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(c.sig) + " words " + std::to_string(c.words));
    auto w = params(c.dt, d, d, d, {0, 1}, {0, 0.5f}, {0, 0.5f}, c.op);
    // Resizing either cuts the built block or pads it with zeros, so its header stays that of a
    // valid block and the length is the one thing that changes.
    if (c.words) w.resize(c.words, 0);
    OneOp t;
    Tensor *a, *b, *out;
    if (c.dt == DType::QUInt8) {
      a = make<QuantUint8>(t, d, {0, 1}), b = make<QuantUint8>(t, d, {0, 1}), out = make<QuantUint8>(t, d, {0, 1});
    } else {
      a = make<QuantUint16>(t, d, {0, 1}), b = make<QuantUint16>(t, d, {0, 1}), out = make<QuantUint16>(t, d, {0, 1});
    }
    if (c.ok) {
      EXPECT_NE(t.load(c.sig, {a, b, block(t, w)}, {out}), nullptr);
    } else {
      LogCapture log;
      // The harness itself records a test failure when a load is refused. That failure is expected
      // here, so it is collected in this array and does not fail the test.
      testing::TestPartResultArray results;
      Op* o;
      {
        // The reporter lives in its own scope because it intercepts failures until it is
        // destroyed. The checks that follow must run after that, or their own failures would be
        // swallowed too.
        testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        o = t.load(c.sig, {a, b, block(t, w)}, {out});
      }
      EXPECT_EQ(o, nullptr);
      // Exactly one failure must have been caught, so an additional unexpected one is not hidden
      // by the interception.
      ASSERT_EQ(results.size(), 1);
      EXPECT_NE(std::string(results.GetTestPartResult(0).message()).find("does not fit"), std::string::npos);
      EXPECT_NE(log.text().find("ERROR:parameter block does not fit the op"), std::string::npos);
    }
  }
}

TEST(Blocks, FlatPathsCompareShapes) {
  // Flags say "no broadcast" but b is shorter: 255, output untouched.
  const Dims d{1, 2, 2, 32}, small{1, 2, 2, 16};
  struct C {
    char const* sig;
    int op;
  } cases[] = {{"addsub_op_flat@fB*3.fi", 1}, {"mul_op_flat@fB*3.fi", 3}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.sig);
    OneOp t;
    auto* a = make<QuantUint8>(t, d, {0, 1});
    auto* b = make<QuantUint8>(t, small, {0, 1});
    auto* out = make<QuantUint8>(t, d, {0, 1});
    // Marks the output so that the last loop can prove that the refused run wrote nothing.
    for_each(d, [&](long const* i) { *out->element_ptr(4, i) = 0xEE; });
    // The block is made for three equal shapes, so its flags claim no broadcasting although b has
    // only half the depth. Loading succeeds because the block has the right form.
    const auto w = params(DType::QUInt8, d, d, d, {0, 1}, {0, 0.5f}, {0, 0.5f}, c.op);
    Op* o = t.load(c.sig, {a, b, block(t, w)}, {out});
    ASSERT_NE(o, nullptr);
    LogCapture log;
    // The mismatch is found when the op runs and is reported as 255. Without comparing shapes, a
    // whole-tensor loop over the extent of a would read past the end of b.
    EXPECT_EQ(t.run(o), 255);
    EXPECT_NE(log.text().find("ERROR:"), std::string::npos);
    for_each(d, [&](long const* i) { ASSERT_EQ(*out->element_ptr(4, i), 0xEE); });
  }
}

// ---- every row, against the model of its path ----

int64_t mul_u16_floor(int64_t a, int64_t b, std::vector<int32_t> const& w) { return mul_u16_model(a, b, w, false); }
// The fixed-rounding versions are plain functions so that the row lambdas can name them without
// capturing anything.
int64_t mul_u16_rounded(int64_t a, int64_t b, std::vector<int32_t> const& w) { return mul_u16_model(a, b, w, true); }
int64_t mul_i16_tiled_model(int64_t a, int64_t b, std::vector<int32_t> const& w) {
  // The i16 multiply has no offsets or bias: the scaled product is rounded and then saturated to
  // 16 bits.
  return s16(frac(int64_t(int16_t(a)) * int16_t(b), uint32_t(i32(w, 8)), 32768));
}
int64_t mul_i16_ref_model(int64_t a, int64_t b, std::vector<int32_t> const& w) {
  // The reference form floors the full 64-bit product. Its size is at most 2^30 * 2^32 = 2^62, so
  // it cannot overflow.
  return s16(floordiv(int64_t(int16_t(a)) * int16_t(b) * int64_t(uint32_t(i32(w, 8))), int64_t(1) << 31));
}

// Default quantisation for the row table, chosen by dtype. The last branch serves i16 and uses
// offset 0, since the i16 formulas have no offsets.
template <typename T>
Q quant_a() {
  return T::dtype == DType::QUInt8 ? Q{7, 0.1f} : T::dtype == DType::QUInt16 ? Q{30000, 0.02f} : Q{0, 0.01f};
}
template <typename T>
Q quant_b() {
  return T::dtype == DType::QUInt8 ? Q{200, 0.375f} : T::dtype == DType::QUInt16 ? Q{1000, 0.005f} : Q{0, 0.03f};
}
template <typename T>
Q quant_o() {
  // With these scales the multiply gains stay below 1, for instance 0.1 * 0.375 / 0.25 = 0.15 for
  // u8, and the u8 add weights 0.4 and 1.5 stay far below 64, so one set of values serves all ops.
  return T::dtype == DType::QUInt8 ? Q{12, 0.25f} : T::dtype == DType::QUInt16 ? Q{20000, 0.25f} : Q{0, 0.25f};
}

// Runs each listed signature once with equal, unpadded shapes and the model of the path it takes
// for them. Broadcasting and pads are left to the tests above.
TEST(AllRows, EachRowAgainstItsPathsModel) {
  using Runner = void (*)();
  // A lambda without captures converts to a plain function pointer, so rows with different tensor
  // types fit into one array.
  struct R {
    char const* sig;
    Runner run;
  };
// The quantisation is looked up by the output type for all three tensors, which works because the
// three types of a row share a dtype. Depth 40 is not a multiple of 32, so a partly filled block
// is covered too.
#define ROW(sig, TO, TA, TB, op, model)                                                                     \
  R {                                                                                                       \
    sig, [] {                                                                                               \
      run_q<TO, TA, TB>(sig, {1, 3, 5, 40}, {1, 3, 5, 40}, quant_o<TO>(), quant_a<TO>(), quant_b<TO>(), op, \
                        model);                                                                             \
    }                                                                                                       \
  }
  // The model column records which paths round. For u8, mul_op floors when all tensors are
  // croutons and rounds as soon as one is flat. For u16, mul_op rounds in all layouts, while
  // mul_op_crt and mul_op_flat floor. For add and subtract the dtype alone picks the model.
  const R rows[] = {
      ROW("addsub_op@cB*3.fi", QUint8Crouton, QUint8Crouton, QUint8Crouton, 1, add_u8_model),
      ROW("addsub_op@CB*3.fi", QUint8Crouton_TCM, QUint8Crouton_TCM, QUint8Crouton_TCM, 1, add_u8_model),
      ROW("addsub_op@CB*2.cB.fi", QUint8Crouton_TCM, QUint8Crouton_TCM, QUint8Crouton, 1, add_u8_model),
      ROW("addsub_op@CB.cB.CB.fi", QUint8Crouton_TCM, QUint8Crouton, QUint8Crouton_TCM, 1, add_u8_model),
      ROW("addsub_op@CB*2.fB.fi", QUint8Crouton_TCM, QUint8Crouton_TCM, QuantUint8, 1, add_u8_model),
      ROW("addsub_op@CB*2.FB.fi", QUint8Crouton_TCM, QUint8Crouton_TCM, QuantUint8_TCM, 1, add_u8_model),
      ROW("addsub_op@fB*3.fi", QuantUint8, QuantUint8, QuantUint8, 1, add_u8_model),
      ROW("addsub_op@FB.fB.FB.fi", QuantUint8_TCM, QuantUint8, QuantUint8_TCM, 1, add_u8_model),
      ROW("addsub_op@FB*2.fB.fi", QuantUint8_TCM, QuantUint8_TCM, QuantUint8, 1, add_u8_model),
      ROW("addsub_op@FB*2.CB.fi", QuantUint8_TCM, QuantUint8_TCM, QUint8Crouton_TCM, 1, add_u8_model),
      ROW("addsub_op@cB.fB.cB.fi", QUint8Crouton, QuantUint8, QUint8Crouton, 1, add_u8_model),
      ROW("addsub_op@cB*2.fB.fi", QUint8Crouton, QUint8Crouton, QuantUint8, 1, add_u8_model),
      ROW("addsub_op@CB.fB.CB.fi", QUint8Crouton_TCM, QuantUint8, QUint8Crouton_TCM, 1, add_u8_model),
      ROW("addsub_op@cH*2.fH.fi", QUint16Crouton, QUint16Crouton, QuantUint16, 1, add_u16_model),
      ROW("addsub_op@CH*2.fH.fi", QUint16Crouton_TCM, QUint16Crouton_TCM, QuantUint16, 1, add_u16_model),
      ROW("addsub_op@fH*3.fi", QuantUint16, QuantUint16, QuantUint16, 1, add_u16_model),
      ROW("addsub_op@cH*3.fi", QUint16Crouton, QUint16Crouton, QUint16Crouton, 1, add_u16_model),
      ROW("addsub_op@CH*3.fi", QUint16Crouton_TCM, QUint16Crouton_TCM, QUint16Crouton_TCM, 1, add_u16_model),
      ROW("addsub_op@CH*2.cH.fi", QUint16Crouton_TCM, QUint16Crouton_TCM, QUint16Crouton, 1, add_u16_model),
      ROW("addsub_op@CH.cH.CH.fi", QUint16Crouton_TCM, QUint16Crouton, QUint16Crouton_TCM, 1, add_u16_model),
      ROW("addsub_op@CH*2.FH.fi", QUint16Crouton_TCM, QUint16Crouton_TCM, QuantUint16_TCM, 1, add_u16_model),
      ROW("addsub_op@CH.FH.CH.fi", QUint16Crouton_TCM, QuantUint16_TCM, QUint16Crouton_TCM, 1, add_u16_model),
      ROW("addsub_op@FH.fH.FH.fi", QuantUint16_TCM, QuantUint16, QuantUint16_TCM, 1, add_u16_model),
      ROW("addsub_op@cH.fH.cH.fi", QUint16Crouton, QuantUint16, QUint16Crouton, 1, add_u16_model),
      ROW("addsub_op@CH.fH.CH.fi", QUint16Crouton_TCM, QuantUint16, QUint16Crouton_TCM, 1, add_u16_model),
      ROW("addsub_op@fh*3.fi", QuantInt16, QuantInt16, QuantInt16, 1, add_i16_model),
      ROW("addsub_op@Fh*3.fi", QuantInt16_TCM, QuantInt16_TCM, QuantInt16_TCM, 1, add_i16_model),
      ROW("addsub_op@Fh*2.fh.fi", QuantInt16_TCM, QuantInt16_TCM, QuantInt16, 1, add_i16_model),
      ROW("addsub_op@Fh.fh.Fh.fi", QuantInt16_TCM, QuantInt16, QuantInt16_TCM, 1, add_i16_model),
      ROW("addsub_op_flat@fB*3.fi", QuantUint8, QuantUint8, QuantUint8, 1, add_u8_model),
      ROW("addsub_op_flat@FB*3.fi", QuantUint8_TCM, QuantUint8_TCM, QuantUint8_TCM, 1, add_u8_model),
      ROW("addsub_op_flat@FB*2.fB.fi", QuantUint8_TCM, QuantUint8_TCM, QuantUint8, 1, add_u8_model),
      ROW("addsub_op_flat@FB.fB.FB.fi", QuantUint8_TCM, QuantUint8, QuantUint8_TCM, 1, add_u8_model),
      ROW("addsub_op_flat@fH*3.fi", QuantUint16, QuantUint16, QuantUint16, 1, add_u16_model),
      ROW("addsub_op_flat@FH*3.fi", QuantUint16_TCM, QuantUint16_TCM, QuantUint16_TCM, 1, add_u16_model),
      ROW("addsub_op_flat@FH*2.fH.fi", QuantUint16_TCM, QuantUint16_TCM, QuantUint16, 1, add_u16_model),
      ROW("mul_op_flat@fB*3.fi", QuantUint8, QuantUint8, QuantUint8, 3, mul_u8_floor_model),
      ROW("mul_op_flat@FB*3.fi", QuantUint8_TCM, QuantUint8_TCM, QuantUint8_TCM, 3, mul_u8_floor_model),
      ROW("mul_op_flat@FB*2.fB.fi", QuantUint8_TCM, QuantUint8_TCM, QuantUint8, 3, mul_u8_floor_model),
      ROW("mul_op_flat@fH*3.fi", QuantUint16, QuantUint16, QuantUint16, 3, mul_u16_floor),
      ROW("mul_op_flat@FH*3.fi", QuantUint16_TCM, QuantUint16_TCM, QuantUint16_TCM, 3, mul_u16_floor),
      ROW("mul_op_flat@FH*2.fH.fi", QuantUint16_TCM, QuantUint16_TCM, QuantUint16, 3, mul_u16_floor),
      ROW("mul_op_flat@FH.fH.FH.fi", QuantUint16_TCM, QuantUint16, QuantUint16_TCM, 3, mul_u16_floor),
      ROW("mul_op@cB*3.fi", QUint8Crouton, QUint8Crouton, QUint8Crouton, 3, mul_u8_floor_model),
      ROW("mul_op@CB*3.fi", QUint8Crouton_TCM, QUint8Crouton_TCM, QUint8Crouton_TCM, 3, mul_u8_floor_model),
      ROW("mul_op@CB*2.cB.fi", QUint8Crouton_TCM, QUint8Crouton_TCM, QUint8Crouton, 3, mul_u8_floor_model),
      ROW("mul_op@fB*3.fi", QuantUint8, QuantUint8, QuantUint8, 3, mul_u8_tiled_model),
      ROW("mul_op@FB*2.fB.fi", QuantUint8_TCM, QuantUint8_TCM, QuantUint8, 3, mul_u8_tiled_model),
      ROW("mul_op@FB*3.fi", QuantUint8_TCM, QuantUint8_TCM, QuantUint8_TCM, 3, mul_u8_tiled_model),
      ROW("mul_op@FB.fB.FB.fi", QuantUint8_TCM, QuantUint8, QuantUint8_TCM, 3, mul_u8_tiled_model),
      ROW("mul_op@cH*2.fH.fi", QUint16Crouton, QUint16Crouton, QuantUint16, 3, mul_u16_rounded),
      ROW("mul_op@CH*2.fH.fi", QUint16Crouton_TCM, QUint16Crouton_TCM, QuantUint16, 3, mul_u16_rounded),
      ROW("mul_op@fH*3.fi", QuantUint16, QuantUint16, QuantUint16, 3, mul_u16_rounded),
      ROW("mul_op@FH*3.fi", QuantUint16_TCM, QuantUint16_TCM, QuantUint16_TCM, 3, mul_u16_rounded),
      ROW("mul_op@FH.fH.FH.fi", QuantUint16_TCM, QuantUint16, QuantUint16_TCM, 3, mul_u16_rounded),
      ROW("mul_op@cH*3.fi", QUint16Crouton, QUint16Crouton, QUint16Crouton, 3, mul_u16_rounded),
      ROW("mul_op_crt@cH*3.fi", QUint16Crouton, QUint16Crouton, QUint16Crouton, 3, mul_u16_floor),
      ROW("mul_op_crt@CH*3.fi", QUint16Crouton_TCM, QUint16Crouton_TCM, QUint16Crouton_TCM, 3, mul_u16_floor),
      ROW("mul_op_crt@CH*2.cH.fi", QUint16Crouton_TCM, QUint16Crouton_TCM, QUint16Crouton, 3, mul_u16_floor),
      ROW("mul_op@cB.fB.cB.fi", QUint8Crouton, QuantUint8, QUint8Crouton, 3, mul_u8_tiled_model),
      ROW("mul_op@cB*2.fB.fi", QUint8Crouton, QUint8Crouton, QuantUint8, 3, mul_u8_tiled_model),
      ROW("mul_op@CB*2.fB.fi", QUint8Crouton_TCM, QUint8Crouton_TCM, QuantUint8, 3, mul_u8_tiled_model),
      ROW("mul_op@CB*2.FB.fi", QUint8Crouton_TCM, QUint8Crouton_TCM, QuantUint8_TCM, 3, mul_u8_tiled_model),
      ROW("mul_op@cH.fH.cH.fi", QUint16Crouton, QuantUint16, QUint16Crouton, 3, mul_u16_rounded),
      ROW("mul_op@CH.fH.CH.fi", QUint16Crouton_TCM, QuantUint16, QUint16Crouton_TCM, 3, mul_u16_rounded),
      ROW("mul_op@CH*3.fi", QUint16Crouton_TCM, QUint16Crouton_TCM, QUint16Crouton_TCM, 3, mul_u16_rounded),
      ROW("mul_op@fh*3.fi", QuantInt16, QuantInt16, QuantInt16, 3, mul_i16_tiled_model),
      ROW("mul_op@Fh*3.fi", QuantInt16_TCM, QuantInt16_TCM, QuantInt16_TCM, 3, mul_i16_tiled_model),
      ROW("mul_op@Fh*2.fh.fi", QuantInt16_TCM, QuantInt16_TCM, QuantInt16, 3, mul_i16_tiled_model),
      ROW("mul_op@Fh.fh.Fh.fi", QuantInt16_TCM, QuantInt16, QuantInt16_TCM, 3, mul_i16_tiled_model),
      ROW("minimax_op@fB*3.fi", QuantUint8, QuantUint8, QuantUint8, 4, minmax_u8_model),
      ROW("minimax_op@FB*3.fi", QuantUint8_TCM, QuantUint8_TCM, QuantUint8_TCM, 4, minmax_u8_model),
      ROW("minimax_op@cB*3.fi", QUint8Crouton, QUint8Crouton, QUint8Crouton, 4, minmax_u8_model),
      ROW("minimax_op@CB*3.fi", QUint8Crouton_TCM, QUint8Crouton_TCM, QUint8Crouton_TCM, 4, minmax_u8_model),
      ROW("minimax_op@FB*2.fB.fi", QuantUint8_TCM, QuantUint8_TCM, QuantUint8, 4, minmax_u8_model),
      ROW("minimax_op@FB.fB.FB.fi", QuantUint8_TCM, QuantUint8, QuantUint8_TCM, 4, minmax_u8_model),
      ROW("minimax_op@fH*3.fi", QuantUint16, QuantUint16, QuantUint16, 4, minmax_u16_model),
      ROW("minimax_op@FH*3.fi", QuantUint16_TCM, QuantUint16_TCM, QuantUint16_TCM, 4, minmax_u16_model),
      ROW("minimax_op@FH*2.fH.fi", QuantUint16_TCM, QuantUint16_TCM, QuantUint16, 4, minmax_u16_model),
      ROW("minimax_op@cH*3.fi", QUint16Crouton, QUint16Crouton, QUint16Crouton, 4, minmax_u16_model),
      ROW("minimax_op@CH*3.fi", QUint16Crouton_TCM, QUint16Crouton_TCM, QUint16Crouton_TCM, 4, minmax_u16_model),
      ROW("minimax_op@CH*2.fH.fi", QUint16Crouton_TCM, QUint16Crouton_TCM, QuantUint16, 4, minmax_u16_model),
      ROW("mul_op_ref@fh*3.fi", QuantInt16, QuantInt16, QuantInt16, 3, mul_i16_ref_model),
  };
#undef ROW
  // Catches a row lost or added by accident; a deliberate change to the table has to change this
  // number too.
  EXPECT_EQ(std::size(rows), 83u);
  // A fatal check inside run_q leaves only that call, so the remaining rows still run, and its
  // trace names the signature that failed.
  for (auto const& r : rows) r.run();
}

}  // namespace
