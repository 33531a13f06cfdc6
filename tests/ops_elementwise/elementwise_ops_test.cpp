// The signatures of the elementwise families (the rebuilt ones pinned),
// the compiled crouton add, WeightedSum, the int32 ops, the reference
// arithmetic, the masking multiply and the kernels' vector forms.
#include <gtest/gtest.h>

#include <limits>

#include "elementwise_common.h"
#include "ew_test_util.h"
#include "fused_rounding.h"
#include "kernels/elementwise_quant.h"
#include "op/op_table.h"

namespace {

using namespace ewtest;
using namespace Tdefs;
using kora::op_signature;
using Blk = CT<Int32>;

// ---- rebuilt signatures: the builder on the rows' parameter types ----
template <typename TO, typename TA, typename TB>
int q3(CT<TO>&, CT<TA> const&, CT<TB> const&, Blk const&);
// The form without a parameter block: Add takes just its output and two inputs, while the
// quantised ops above end in an Int32 block that shows as fi.
template <typename TO, typename TA, typename TB>
int i3(CT<TO>&, CT<TA> const&, CT<TB> const&);

// F has to be passed in parentheses: the commas between its template arguments would otherwise
// split it into several macro arguments.
#define PIN(var, F, sig) static_assert(op_signature<var, &F>::view == sig)
// In each pinned row the output and second input share a type and the first input differs, so no
// neighbours fold and all entries are written out. Swapping the two inputs would give another
// string, CB*2.cB.fi, which is a separate row below.
PIN("addsub_op", (q3<QUint8Crouton_TCM, QUint8Crouton, QUint8Crouton_TCM>), "addsub_op@CB.cB.CB.fi");
PIN("addsub_op", (q3<QuantUint8_TCM, QuantUint8, QuantUint8_TCM>), "addsub_op@FB.fB.FB.fi");
PIN("addsub_op", (q3<QUint8Crouton, QuantUint8, QUint8Crouton>), "addsub_op@cB.fB.cB.fi");
PIN("addsub_op", (q3<QUint8Crouton_TCM, QuantUint8, QUint8Crouton_TCM>), "addsub_op@CB.fB.CB.fi");
PIN("addsub_op", (q3<QUint16Crouton_TCM, QUint16Crouton, QUint16Crouton_TCM>), "addsub_op@CH.cH.CH.fi");
PIN("addsub_op", (q3<QUint16Crouton_TCM, QuantUint16_TCM, QUint16Crouton_TCM>), "addsub_op@CH.FH.CH.fi");
PIN("addsub_op", (q3<QuantUint16_TCM, QuantUint16, QuantUint16_TCM>), "addsub_op@FH.fH.FH.fi");
PIN("addsub_op", (q3<QUint16Crouton, QuantUint16, QUint16Crouton>), "addsub_op@cH.fH.cH.fi");
PIN("addsub_op", (q3<QUint16Crouton_TCM, QuantUint16, QUint16Crouton_TCM>), "addsub_op@CH.fH.CH.fi");
PIN("addsub_op", (q3<QuantInt16_TCM, QuantInt16, QuantInt16_TCM>), "addsub_op@Fh.fh.Fh.fi");
PIN("addsub_op_flat", (q3<QuantUint8_TCM, QuantUint8, QuantUint8_TCM>), "addsub_op_flat@FB.fB.FB.fi");
PIN("mul_op_flat", (q3<QuantUint16_TCM, QuantUint16, QuantUint16_TCM>), "mul_op_flat@FH.fH.FH.fi");
PIN("mul_op", (q3<QuantUint8_TCM, QuantUint8, QuantUint8_TCM>), "mul_op@FB.fB.FB.fi");
PIN("mul_op", (q3<QuantUint16_TCM, QuantUint16, QuantUint16_TCM>), "mul_op@FH.fH.FH.fi");
PIN("mul_op", (q3<QUint8Crouton, QuantUint8, QUint8Crouton>), "mul_op@cB.fB.cB.fi");
PIN("mul_op", (q3<QUint16Crouton, QuantUint16, QUint16Crouton>), "mul_op@cH.fH.cH.fi");
PIN("mul_op", (q3<QUint16Crouton_TCM, QuantUint16, QUint16Crouton_TCM>), "mul_op@CH.fH.CH.fi");
PIN("mul_op", (q3<QuantInt16_TCM, QuantInt16, QuantInt16_TCM>), "mul_op@Fh.fh.Fh.fi");
PIN("minimax_op", (q3<QuantUint8_TCM, QuantUint8, QuantUint8_TCM>), "minimax_op@FB.fB.FB.fi");
PIN("Add", (i3<Int32_TCM, Int32, Int32_TCM>), "Add@Fi.fi.Fi");
PIN("Add", (i3<QuantInt32_TCM, QuantInt32, QuantInt32_TCM>), "Add@Fs.fs.Fs");
#undef PIN

// The first 21 strings repeat the pins above in the same order. The last six, for Sub, Mul and
// Div, are checked for registration alone.
const char* const kRebuilt[] = {
    "addsub_op@CB.cB.CB.fi", "addsub_op@FB.fB.FB.fi", "addsub_op@cB.fB.cB.fi", "addsub_op@CB.fB.CB.fi",
    "addsub_op@CH.cH.CH.fi", "addsub_op@CH.FH.CH.fi", "addsub_op@FH.fH.FH.fi", "addsub_op@cH.fH.cH.fi",
    "addsub_op@CH.fH.CH.fi", "addsub_op@Fh.fh.Fh.fi", "addsub_op_flat@FB.fB.FB.fi", "mul_op_flat@FH.fH.FH.fi",
    "mul_op@FB.fB.FB.fi",    "mul_op@FH.fH.FH.fi",    "mul_op@cB.fB.cB.fi",    "mul_op@cH.fH.cH.fi",
    "mul_op@CH.fH.CH.fi",    "mul_op@Fh.fh.Fh.fi",    "minimax_op@FB.fB.FB.fi", "Add@Fi.fi.Fi",
    "Add@Fs.fs.Fs",          "Sub@Fi.fi.Fi",          "Sub@Fs.fs.Fs",          "Mul@Fi.fi.Fi",
    "Mul@Fs.fs.Fs",          "Div@Fi.fi.Fi",          "Div@Fs.fs.Fs",
};
// Rows whose strings are stated directly, with no function type built for them in this file. The
// list is a set as far as the test goes: order has no effect.
const char* const kQuoted[] = {
    "Add.tcm@CB*3",
    "Add.tcm@CH*3",
    "Add@Fi*2.fi",
    "Add@Fi*3",
    "Add@Fs*2.fs",
    "Add@Fs*3",
    "Add@cB*3",
    "Add@ff*3",
    "Add@fi*3",
    "Add@fs*3",
    "Add@t*3",
    "Div@ff*3",
    "Div@t*3",
    "FloorDiv@ff*3",
    "FloorDiv@t*3",
    "MaskingMul@FB*2.s4",
    "MaskingMul@FH*2.s4",
    "MaskingMul@fB*2.s4",
    "MaskingMul@fH*2.s4",
    "MaskingMul@t*2.s4",
    "Maximum@ff*3",
    "Maximum@t*3",
    "Minimum@ff*3",
    "Minimum@t*3",
    "Mul@CH*3",
    "Mul@ff*3",
    "Mul@t*3",
    "SquaredDifference@ff*3",
    "SquaredDifference@t*3",
    "Sub@ff*3",
    "Sub@t*3",
    "WeightedSum@CB*3.t*2",
    "WeightedSum@FB*3.t*2",
    "WeightedSum@cB*3.t*2",
    "WeightedSum@fB*3.t*2",
    "addsub_op@CB*2.FB.fi",
    "addsub_op@CB*2.cB.fi",
    "addsub_op@CB*2.fB.fi",
    "addsub_op@CB*3.fi",
    "addsub_op@CH*2.FH.fi",
    "addsub_op@CH*2.cH.fi",
    "addsub_op@CH*2.fH.fi",
    "addsub_op@CH*3.fi",
    "addsub_op@FB*2.CB.fi",
    "addsub_op@FB*2.fB.fi",
    "addsub_op@Fh*2.fh.fi",
    "addsub_op@Fh*3.fi",
    "addsub_op@cB*2.fB.fi",
    "addsub_op@cB*3.fi",
    "addsub_op@cH*2.fH.fi",
    "addsub_op@cH*3.fi",
    "addsub_op@fB*3.fi",
    "addsub_op@fH*3.fi",
    "addsub_op@fh*3.fi",
    "addsub_op_flat@FB*2.fB.fi",
    "addsub_op_flat@FB*3.fi",
    "addsub_op_flat@FH*2.fH.fi",
    "addsub_op_flat@FH*3.fi",
    "addsub_op_flat@fB*3.fi",
    "addsub_op_flat@fH*3.fi",
    "minimax_op@CB*3.fi",
    "minimax_op@CH*2.fH.fi",
    "minimax_op@CH*3.fi",
    "minimax_op@FB*2.fB.fi",
    "minimax_op@FB*3.fi",
    "minimax_op@FH*2.fH.fi",
    "minimax_op@FH*3.fi",
    "minimax_op@cB*3.fi",
    "minimax_op@cH*3.fi",
    "minimax_op@fB*3.fi",
    "minimax_op@fH*3.fi",
    "mul_op@CB*2.FB.fi",
    "mul_op@CB*2.cB.fi",
    "mul_op@CB*2.fB.fi",
    "mul_op@CB*3.fi",
    "mul_op@CH*2.fH.fi",
    "mul_op@CH*3.fi",
    "mul_op@FB*2.fB.fi",
    "mul_op@FB*3.fi",
    "mul_op@FH*3.fi",
    "mul_op@Fh*2.fh.fi",
    "mul_op@Fh*3.fi",
    "mul_op@cB*2.fB.fi",
    "mul_op@cB*3.fi",
    "mul_op@cH*2.fH.fi",
    "mul_op@cH*3.fi",
    "mul_op@fB*3.fi",
    "mul_op@fH*3.fi",
    "mul_op@fh*3.fi",
    "mul_op_crt@CH*2.cH.fi",
    "mul_op_crt@CH*3.fi",
    "mul_op_crt@cH*3.fi",
    "mul_op_flat@FB*2.fB.fi",
    "mul_op_flat@FB*3.fi",
    "mul_op_flat@FH*2.fH.fi",
    "mul_op_flat@FH*3.fi",
    "mul_op_flat@fB*3.fi",
    "mul_op_flat@fH*3.fi",
    "mul_op_ref@fh*3.fi",
    "Sub@fi*3",
    "Sub@Fi*3",
    "Sub@Fi*2.fi",
    "Sub@fs*3",
    "Sub@Fs*3",
    "Sub@Fs*2.fs",
    "Mul@fi*3",
    "Mul@Fi*3",
    "Mul@Fi*2.fi",
    "Mul@fs*3",
    "Mul@Fs*3",
    "Mul@Fs*2.fs",
    "Div@fi*3",
    "Div@Fi*3",
    "Div@Fi*2.fi",
    "Div@fs*3",
    "Div@Fs*3",
    "Div@Fs*2.fs",
};

TEST(Signatures, EveryRowIsRegistered) {
  // Has to come before the lookups, which find nothing for tables that have not been entered yet.
  kora::ensure_op_tables_registered();
  auto& reg = kora::op_deserializer_registry();
  for (char const* s : kQuoted) EXPECT_EQ(reg.count(s), 1u) << s;
  for (char const* s : kRebuilt) EXPECT_EQ(reg.count(s), 1u) << s;
  // 117 quoted and 27 rebuilt rows. The total catches a string dropped from the lists, which the
  // loops alone would pass over.
  EXPECT_EQ(std::size(kQuoted) + std::size(kRebuilt), 144u);
}

// ---- the compiled crouton add ----

int64_t crouton_add_u8_model(int64_t a, int64_t b, Q qa, Q qb, Q qo, float wA = 1, float wB = 1) {
  // The multipliers as the derivation gives them, then the kernel arithmetic.
  const float ro = 1.0f / qo.scale;
  // These multipliers turn an input step into output steps. With the scales of crouton_add_case,
  // 0.1 and 1/3 into 0.3, mA is about 0.3333 and mB about 1.1111. The grouping of the products
  // matters, since each is rounded to float.
  const float mA = (qa.scale * wA) * ro, mB = (qb.scale * wB) * ro;
  uint32_t bits;
  const float f = (mA + mB) * 1.0002442598f;
  std::memcpy(&bits, &f, 4);
  // Reads the biased exponent of the slightly enlarged sum. For 1.4444 it is 127, so s = 5. A sum
  // of 64 or more has exponent 133 and would make s negative, which is why such scales are tested
  // on the float path.
  const int e = int((bits >> 23) & 0xff);
  const int s = std::min(132 - e, 7);
  // Weights carry 8 + s fraction bits: 0.3333 * 8192 gives 2731 and 1.1111 * 8192 gives 9102. When
  // s comes from the exponent, their sum stays below 16384 even after rounding, thanks to the
  // factor just above 1.
  const int64_t wa = clampi(std::llrint(std::ldexp(double(mA), 8 + s)), -32768, 32767);
  const int64_t wb = clampi(std::llrint(std::ldexp(double(mB), 8 + s)), -32768, 32767);
  // Folds both input zero points and the output offset into one constant, at the scale of t below.
  // For offsets 7, 200 and 12: 384 - floor((2731 * 7 + 9102 * 200 + 128) / 256) = 384 - 7186 =
  // -6802.
  const int64_t bias = (int64_t(qo.off) << s) - floordiv(wa * qa.off + wb * qb.off + 128, 256);
  // Splits a weight into a high part and a remainder from 0 to 127, as 2731 = 21 * 128 + 43. Floor
  // division keeps the remainder non-negative for negative weights too, so lo is never below zero
  // and its plain division by 128 rounds down.
  const int64_t ha = floordiv(wa, 128), hb = floordiv(wb, 128);
  const int64_t lo = a * (wa - 128 * ha) + b * (wb - 128 * hb);
  // The high sum is cut to 16 bits and wraps rather than saturating, so the model has to do the
  // same to agree on extreme weights.
  const int64_t hi = int16_t(uint16_t((a * ha + b * hb) & 0xffff));
  // Equals the weighted sum over 256, with the small losses of the two-step division. For a = 100,
  // b = 200: lo = 7100, hi = 16300, t = (16300 + 55) / 2 = 8177 rounded down.
  const int64_t t = floordiv(hi + lo / 128, 2);
  // The offset is added with 16-bit saturation before the rounding shift. Continuing the example:
  // 8177 - 6802 = 1375, (1375 + 16) >> 5 = 43, which is 0.1 * 93 / 0.3 + 12.
  return clampi(rs(clampi(t + int16_t(uint16_t(bias & 0xffff)), -32768, 32767), s), 0, 255);
}

// The 16-bit counterpart: 32-bit sums and a scale taken from the larger multiplier instead of the
// sum. The two models are not interchangeable at another width.
int64_t crouton_add_u16_model(int64_t a, int64_t b, Q qa, Q qb, Q qo) {
  const float ro = 1.0f / qo.scale;
  const float mA = qa.scale * ro, mB = qb.scale * ro;
  const float f = std::max(mA, mB) * 1.0000400543f;
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  // k is the power of two just above f, at least -1: f = 1.1112 has exponent 127 and gives k = 1,
  // s = 13. The floor keeps the final shift at 15 or less for small multipliers.
  const int k = std::max(-1, int((bits >> 23) & 0xff) - 126);
  const int s = 14 - k;
  // With 15 - k fraction bits the larger weight stays under 32768, and the minimum catches
  // rounding up to it. For the example scales the weights are 5461 and 18204.
  const int64_t wa = std::min<int64_t>(32767, std::llrint(std::ldexp(double(mA), 15 - k)));
  const int64_t wb = std::min<int64_t>(32767, std::llrint(std::ldexp(double(mB), 15 - k)));
  // The offset terms are halved to match the halved sum on the next line: weights have 15 - k
  // fraction bits, the result s = 14 - k. The cast keeps the low 32 bits.
  const int64_t bias = int32_t(uint32_t((int64_t(qo.off) << s) - ((wb * qb.off + wa * qa.off) >> 1)));
  const int64_t u = clampi((a * wa + b * wb) / 2 + bias, INT32_MIN, INT32_MAX);
  return clampi(rs(u, s), 0, 65535);
}

// Runs one crouton add and checks it against the model of its width. The same model serves both
// paths, so a compiled record and the tile path must produce identical codes.
template <typename T>
void crouton_add_case(char const* sig, Dims const& d, Pads pa, Pads pb, Pads po, bool compiled_run) {
  SCOPED_TRACE(std::string(sig) + (compiled_run ? " compiled" : " execute"));
  const Q qa{7, 0.1f}, qb{200, 1.0f / 3}, qo{12, 0.3f};
  OneOp t;
  auto* a = make<T>(t, d, qa, pa);
  auto* b = make<T>(t, d, qb, pb);
  auto* out = make<T>(t, d, qo, po);
  fill<T>(a, 21);
  fill<T>(b, 22);
  Op* o = t.load(sig, {a, b}, {out});
  ASSERT_NE(o, nullptr);
  // The expected flag word depends on the .tcm suffix of the name: bit 0x40000 is present for it,
  // and 0x4 in both forms.
  EXPECT_EQ(o->get_flag_word(), std::string(sig).find(".tcm") != std::string::npos ? 0x40004u : 0x4u);
  // compile returns a function and its argument. If the argument is the op itself, the ordinary
  // execute route was kept; another pointer means a compiled record.
  const auto item = o->compile();
  const bool default_item = item.second == static_cast<void const*>(o);
  EXPECT_EQ(default_item, !compiled_run);
  ASSERT_EQ(item.first(item.second, &t.graph()), 0);
  // Elements are addressed by logical index, so the same check works whatever padding each tensor
  // has.
  for_each(d, [&](long const* i) {
    const int64_t x = *a->element_ptr(4, i), y = *b->element_ptr(4, i);
    // The branch is on element size at compile time: one byte takes the u8 model, otherwise the
    // u16 one.
    if constexpr (CT<T>::E == 1) {
      ASSERT_EQ(*out->element_ptr(4, i), crouton_add_u8_model(x, y, qa, qb, qo));
    } else {
      ASSERT_EQ(*out->element_ptr(4, i), crouton_add_u16_model(x, y, qa, qb, qo));
    }
  });
}

// The last argument says which path is expected. In these cases it is true exactly when the three
// tensors have the same pads.
TEST(CroutonAdd, CompiledRecordAndExecutePaths) {
  // Equal grids: the run list calls the kernel with the compiled record.
  crouton_add_case<QUint8Crouton>("Add@cB*3", {1, 9, 13, 40}, {}, {}, {}, true);
  // Leading height pads: the one data row is not row 0 of its blocks.
  crouton_add_case<QUint8Crouton_TCM>("Add.tcm@CB*3", {1, 1, 9, 40}, {0, 3, 0, 0}, {0, 3, 0, 0}, {0, 3, 0, 0}, true);
  // Two batches, with height and width pads together: the data start inside a block in both
  // directions, and the compiled path is still expected.
  crouton_add_case<QUint8Crouton_TCM>("Add.tcm@CB*3", {2, 5, 9, 40}, {0, 6, 2, 0}, {0, 6, 2, 0}, {0, 6, 2, 0}, true);
  // Width pads 3 and 0: the tile path, same codes as the kernel's.
  crouton_add_case<QUint8Crouton>("Add@cB*3", {1, 9, 13, 40}, {0, 0, 3, 0}, {}, {}, false);
  // Three different height pads on a single row: the rows of a, b and the output sit at different
  // places in their blocks, so whole blocks cannot be paired.
  crouton_add_case<QUint8Crouton>("Add@cB*3", {1, 1, 5, 40}, {0, 1, 3, 0}, {0, 2, 0, 0}, {0, 5, 0, 0}, false);
  crouton_add_case<QUint16Crouton_TCM>("Add.tcm@CH*3", {1, 9, 7, 40}, {0, 1, 1, 0}, {0, 1, 1, 0}, {0, 1, 1, 0}, true);
  // Output without pads, inputs with unequal ones: the 16-bit version also falls back to the tile
  // path.
  crouton_add_case<QUint16Crouton_TCM>("Add.tcm@CH*3", {1, 9, 7, 40}, {0, 1, 0, 0}, {0, 2, 1, 0}, {}, false);
}

TEST(CroutonAdd, GenericFloatPath) {
  // Scales whose f reaches 64, and a b broadcast over height and width: the
  // float path (fused multiply-add, ties to even, clamped).
  struct C {
    // The first case leaves the fixed-point range by scale: (10 + 10) / 0.3 is about 66.7. The
    // second keeps the usual scales and differs in shape alone. Either condition must be enough to
    // select the float path.
    Dims db;
    Q qa, qb;
  } cases[] = {{{1, 4, 9, 40}, {7, 10.0f}, {200, 10.0f}}, {{1, 1, 1, 40}, {7, 0.1f}, {200, 1.0f / 3}}};
  for (auto const& c : cases) {
    const Dims d{1, 4, 9, 40};
    const Q qo{12, 0.3f};
    OneOp t;
    auto* a = make<QUint8Crouton>(t, d, c.qa);
    auto* b = make<QUint8Crouton>(t, c.db, c.qb);
    auto* out = make<QUint8Crouton>(t, d, qo);
    fill<QUint8Crouton>(a, 1);
    fill<QUint8Crouton>(b, 2);
    Op* o = t.load("Add@cB*3", {a, b}, {out});
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(t.run(o), 0);
    for_each(d, [&](long const* i) {
      // Maps an output index to the element of b that is used there, so a dimension of size 1 in b
      // stays at its single position.
      const auto ib = bidx(*b, i);
      const float A = c.qa.scale * float(int(*a->element_ptr(4, i)) - c.qa.off);
      const float B = c.qb.scale * float(int(*b->element_ptr(4, ib.data())) - c.qb.off);
      // The sum A + B is rounded to float first, then multiplied and offset with a single
      // rounding. Changing this to v * r + off could move a value across a tie and alter the code.
      const float v = std::fma(A + B, 1.0f / qo.scale, float(qo.off));
      ASSERT_EQ(*out->element_ptr(4, i), clampi(int64_t(std::nearbyint(v)), 0, 255));
    });
  }
}

// Every pair of codes under scales where one fused multiply-add and a
// separately rounded sum and product give different codes for some pair.
TEST(CroutonAdd, GenericFloatPathRoundsTheProductAndSumOnce) {
  // 16 * 16 positions times 256 channels is 65536, one element for each pair of u8 codes: the
  // channel is a's code and 16 * row + column is b's.
  const Dims d{1, 16, 16, 256};
  // (9.7 + 11.1) / 0.2 is 104, above the limit of 64, so these scales go through the float path
  // that this test is about.
  const Q qa{7, 9.7f}, qb{200, 11.1f}, qo{12, 0.2f};
  int parting = 0;
  for (int x = 0; x < 256; ++x)
    for (int y = 0; y < 256; ++y) {
      const float v = qa.scale * float(x - qa.off) + qb.scale * float(y - qb.off);
      const float code = fused_rounding::fused_code(v, 1.0f / qo.scale, float(qo.off));
      // Counts pairs where the two ways of rounding disagree. Codes outside 0 to 255 are left out,
      // because clamping would hide the difference in the output.
      parting += code >= 0.0f && code <= 255.0f && fused_rounding::codes_differ(v, 1.0f / qo.scale, float(qo.off));
    }
  // Without this check a change of scales could leave no distinguishing pair, and the test would
  // pass for either way of rounding.
  ASSERT_GT(parting, 0);
  OneOp t;
  auto* a = make<QUint8Crouton>(t, d, qa);
  auto* b = make<QUint8Crouton>(t, d, qb);
  auto* out = make<QUint8Crouton>(t, d, qo);
  for_each(d, [&](long const* i) {
    *a->element_ptr(4, i) = uint8_t(i[3]);
    *b->element_ptr(4, i) = uint8_t(i[1] * 16 + i[2]);
  });
  Op* o = t.load("Add@cB*3", {a, b}, {out});
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(t.run(o), 0);
  int bad = 0;
  for_each(d, [&](long const* i) {
    // The expected value is computed from the indices, which are the codes written above, and not
    // read back from the input tensors.
    const float A = qa.scale * float(int(i[3]) - qa.off), B = qb.scale * float(int(i[1] * 16 + i[2]) - qb.off);
    const float v = std::fma(A + B, 1.0f / qo.scale, float(qo.off));
    // The && order matters: bad goes up for mismatches alone, and the first five are reported so
    // that a wrong kernel does not print thousands of lines.
    if (*out->element_ptr(4, i) != clampi(int64_t(std::nearbyint(v)), 0, 255) && bad++ < 5)
      ADD_FAILURE() << "a " << i[3] << " b " << i[1] * 16 + i[2];
  });
  EXPECT_EQ(bad, 0);
}

TEST(CroutonAdd, Q16ScaleRangeIsLoggedOncePerExecute) {
  const Dims d{1, 2, 4, 32};
  OneOp t;
  // Ratio 8192.5 to the output scale of 1 is what triggers the message. The element values are
  // left unset, since the log is all that is checked.
  auto* a = make<QUint16Crouton_TCM>(t, d, {0, 8192.5f});
  auto* b = make<QUint16Crouton_TCM>(t, d, {0, 1.0f});
  auto* out = make<QUint16Crouton_TCM>(t, d, {0, 1.0f});
  Op* o = t.load("Add.tcm@CH*3", {a, b}, {out});
  ASSERT_NE(o, nullptr);
  LogCapture log;
  // The range message is not a failure: execute still returns 0. The capture starts after loading,
  // so it covers this one call.
  ASSERT_EQ(o->execute(), 0);
  const std::string s = log.text();
  EXPECT_NE(s.find("ERROR:add or sub q16 out of scaling range"), std::string::npos);
  // Searching again from just past the first hit shows that the message came once, not once per
  // tile or row.
  EXPECT_EQ(s.find("range", s.find("range") + 1), std::string::npos);
}

// ---- weighted sum ----

TEST(WeightedSum, CroutonAndFlat) {
  const Dims d{1, 5, 9, 40};
  for (int flat = 0; flat < 2; ++flat) {
    // The weights select the two expected rules below: 0.5 gives an average, 1.0 a saturating sum.
    // One scale for the three tensors keeps rescaling out of it.
    for (float wgt : {0.5f, 1.0f}) {
      SCOPED_TRACE(std::to_string(flat) + " " + std::to_string(wgt));
      OneOp t;
      // Plain Tensor pointers let both layouts share the code below; the typed pointers are needed
      // just for fill.
      Tensor *a, *b, *out;
      const Q q{0, 0.25f};
      if (flat) {
        a = make<QuantUint8>(t, d, q), b = make<QuantUint8>(t, d, q), out = make<QuantUint8>(t, d, q);
        fill<QuantUint8>(static_cast<CT<QuantUint8>*>(a), 3), fill<QuantUint8>(static_cast<CT<QuantUint8>*>(b), 4);
      } else {
        a = make<QUint8Crouton>(t, d, q), b = make<QUint8Crouton>(t, d, q), out = make<QUint8Crouton>(t, d, q);
        fill<QUint8Crouton>(static_cast<CT<QUint8Crouton>*>(a), 3);
        fill<QUint8Crouton>(static_cast<CT<QUint8Crouton>*>(b), 4);
      }
      // The two weights are scalar float tensors, the t*2 at the end of either signature.
      Op* o = t.load(flat ? "WeightedSum@fB*3.t*2" : "WeightedSum@cB*3.t*2",
                     {a, b, t.scalar<DType::Float32>(wgt), t.scalar<DType::Float32>(wgt)}, {out});
      ASSERT_NE(o, nullptr);
      ASSERT_EQ(t.run(o), 0);
      for_each(d, [&](long const* i) {
        const int64_t x = *static_cast<uint8_t const*>(a->element_addr(4, i));
        const int64_t y = *static_cast<uint8_t const*>(b->element_addr(4, i));
        const int64_t got = *static_cast<uint8_t const*>(out->element_addr(4, i));
        // The average rounds halves up: 2 and 3 give 3, where ties to even would give 2. The sum
        // stops at 255, so 200 and 100 give 255.
        ASSERT_EQ(got, wgt == 0.5f ? (x + y + 1) >> 1 : std::min<int64_t>(255, x + y));
      });
    }
  }
}

TEST(WeightedSum, FlatShapesAreCompared) {
  OneOp t;
  auto* a = make<QuantUint8>(t, {1, 2, 2, 8}, {0, 1});
  // Depth 4 against 8 must be refused. This op does not broadcast, and a mismatch shows as return
  // code 255.
  auto* b = make<QuantUint8>(t, {1, 2, 2, 4}, {0, 1});
  auto* out = make<QuantUint8>(t, {1, 2, 2, 8}, {0, 1});
  Op* o = t.load("WeightedSum@fB*3.t*2", {a, b, t.scalar<DType::Float32>(1), t.scalar<DType::Float32>(1)}, {out});
  ASSERT_NE(o, nullptr);
  LogCapture log;
  EXPECT_EQ(t.run(o), 255);
}

// ---- int32 ----

TEST(Int32, SaturationExactDivisionAndZeroDivisor) {
  // One operation on one pair of int32 values with the exact result wanted.
  struct C {
    char const* sig;
    int32_t a, b, want;
  };
  const int32_t mx = std::numeric_limits<int32_t>::max(), mn = std::numeric_limits<int32_t>::min();
  // The rows sit at the limits. 46340 * 46341 is just below 2^31 and must not saturate, while
  // 65536 * 65536 must. 33554433 is 2^25 + 1, which a float cannot hold, so a division through
  // float would lose the low bit. Quotients truncate toward zero, -7 / 2 = -3, and a zero divisor
  // gives the limit with the numerator's sign, or 0 for 0 / 0.
  std::vector<C> cases = {
      {"Add@fi*3", mx, 1, mx},          {"Sub@fi*3", mn, 1, mn},          {"Mul@fi*3", 65536, 65536, mx},
      {"Mul@fi*3", -65536, 65536, mn},  {"Mul@fi*3", mn, mn, mx},         {"Mul@fi*3", 65536, -32768, mn},
      {"Mul@fi*3", 46340, 46341, 2147441940}, {"Mul@fi*3", -5, 0, 0},     {"Div@fi*3", 7, 2, 3},
      {"Div@fi*3", -7, 2, -3},          {"Div@fi*3", 0x7ffffff1, 1, 0x7ffffff1}, {"Div@fi*3", 33554433, 3, 11184811},
      {"Div@fi*3", mn, -1, mx},         {"Div@fi*3", 5, 0, mx},           {"Div@fi*3", -5, 0, mn},
      {"Div@fi*3", 0, 0, 0},            {"Add@fs*3", 100, 23, 123},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(c.sig) + " " + std::to_string(c.a) + " " + std::to_string(c.b));
    OneOp t;
    // An fs signature needs quantised tensors. Their offsets 5 and 9 and unequal scales must have
    // no effect: 100 + 23 is wanted as plain 123.
    const bool q = std::string(c.sig).find("fs") != std::string::npos;
    Tensor *a, *b, *out;
    if (q) {
      a = make<QuantInt32>(t, {1, 1, 1, 3}, {5, 0.5f}), b = make<QuantInt32>(t, {1, 1, 1, 3}, {9, 2.0f});
      out = make<QuantInt32>(t, {1, 1, 1, 3}, {0, 1.0f});
    } else {
      a = make<Int32>(t, {1, 1, 1, 3}, {0, 1}), b = make<Int32>(t, {1, 1, 1, 3}, {0, 1});
      out = make<Int32>(t, {1, 1, 1, 3}, {0, 1});
    }
    // The values come from memory at run time; the last element is a tail.
    auto* pa = static_cast<int32_t*>(a->raw_data());
    auto* pb = static_cast<int32_t*>(b->raw_data());
    // Three equal elements, so each position must give the same result whether it is handled in a
    // vector or as a remainder.
    for (int i = 0; i < 3; ++i) pa[i] = c.a, pb[i] = c.b;
    Op* o = t.load(c.sig, {a, b}, {out});
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(t.run(o), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(static_cast<int32_t*>(out->raw_data())[i], c.want);
  }
}

TEST(Int32, ShapesAreCompared) {
  OneOp t;
  auto* a = make<Int32_TCM>(t, {1, 1, 2, 8}, {0, 1});
  // Width 1 against 2 would be a legal broadcast in the reference ops, but the int32 ops compare
  // shapes and return 255.
  auto* b = make<Int32>(t, {1, 1, 1, 8}, {0, 1});
  auto* out = make<Int32_TCM>(t, {1, 1, 2, 8}, {0, 1});
  Op* o = t.load("Div@Fi*2.fi", {a, b}, {out});
  ASSERT_NE(o, nullptr);
  LogCapture log;
  EXPECT_EQ(t.run(o), 255);
}

// ---- reference arithmetic ----

template <typename T>
std::vector<float> run_ref(char const* sig, Dims const& da, Dims const& db, Dims const& dout,
                           std::vector<float> const& va, std::vector<float> const& vb, std::string* log_text = nullptr) {
  // Builds a two-input float op, fills it, runs it and returns the output in logical order. Offset
  // 0 and scale 1 leave the values untouched.
  OneOp t;
  auto* a = make<T>(t, da, {0, 1});
  auto* b = make<T>(t, db, {0, 1});
  auto* out = make<T>(t, dout, {0, 1});
  size_t k = 0;
  // Values are used in turn and start over when the list runs out, so a short list can fill a
  // larger tensor: three values over a depth of 3 give each channel its own constant.
  for_each(da, [&](long const* i) { *a->element_ptr(4, i) = va[k++ % va.size()]; });
  k = 0;
  for_each(db, [&](long const* i) { *b->element_ptr(4, i) = vb[k++ % vb.size()]; });
  Op* o = t.load(sig, {a, b}, {out});
  // ASSERT cannot be used in a function that returns a value, hence EXPECT followed by an explicit
  // return of an empty vector.
  EXPECT_NE(o, nullptr);
  if (o == nullptr) return {};
  LogCapture log;
  EXPECT_EQ(t.run(o), 0);
  if (log_text) *log_text = log.text();
  std::vector<float> r;
  for_each(dout, [&](long const* i) { r.push_back(*out->element_ptr(4, i)); });
  return r;
}

TEST(ReferenceArith, BroadcastingAndSpecialValues) {
  // b 1x1x1x8 against a 1x4x4x8: every row uses the same b row.
  std::vector<float> va, vb;
  // Depth is the innermost dimension, so i % 8 is the channel and a holds its own flat index.
  for (int i = 0; i < 128; ++i) va.push_back(float(i));
  for (int i = 0; i < 8; ++i) vb.push_back(float(i) * 0.5f);
  auto r = run_ref<PlainFloat>("Sub@ff*3", {1, 4, 4, 8}, {1, 1, 1, 8}, {1, 4, 4, 8}, va, vb);
  for (int i = 0; i < 128; ++i) ASSERT_EQ(r[i], float(i) - float(i % 8) * 0.5f);
  // b of depth 3 against depth 8: channel 0 of b everywhere.
  r = run_ref<PlainFloat>("Mul@ff*3", {1, 4, 4, 8}, {1, 4, 4, 3}, {1, 4, 4, 8}, va, {2.0f, 3.0f, 4.0f});
  // The factor is 2 for all channels: 3 and 4, in channels 1 and 2 of b, must not appear, even
  // where the channel index exists in b.
  for (int i = 0; i < 128; ++i) ASSERT_EQ(r[i], float(i) * 2.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::string log;
  // Both signs of zero are among the divisors, and each gives plus 255 and not an infinity. A NaN
  // divisor is not a zero and passes through as NaN.
  r = run_ref<PlainFloat>("Div@ff*3", {1, 1, 1, 4}, {1, 1, 1, 4}, {1, 1, 1, 4}, {1, 1, 6, 1}, {-0.0f, 0.0f, 4, nan},
                          &log);
  EXPECT_EQ(r[0], 255.0f);
  EXPECT_EQ(r[1], 255.0f);
  EXPECT_EQ(r[2], 1.5f);
  EXPECT_TRUE(std::isnan(r[3]));
  // Division by zero logs once per run.
  const std::string msg = "ERROR:You shouldn't be dividing by 0... returning 255";
  ASSERT_NE(log.find(msg), std::string::npos);
  // Two elements divide by zero and one message is expected. The log pointer is passed to this
  // call alone.
  EXPECT_EQ(log.find(msg, log.find(msg) + 1), std::string::npos);
  r = run_ref<PlainFloat>("FloorDiv@ff*3", {1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}, {-7}, {2});
  // -3.5 goes down to -4, unlike the int32 Div, which truncates.
  EXPECT_EQ(r[0], -4.0f);
  r = run_ref<PlainFloat>("Minimum@ff*3", {1, 1, 1, 3}, {1, 1, 1, 3}, {1, 1, 1, 3}, {nan, 0.0f, -0.0f}, {3, -0.0f, 0.0f});
  // A NaN beside a number gives the number. Minimum then treats -0 as smaller than +0 in either
  // operand order, which a plain comparison would not, since the two compare equal.
  EXPECT_EQ(r[0], 3.0f);
  EXPECT_TRUE(std::signbit(r[1]) && std::signbit(r[2]));
  // The mirror case: Maximum prefers +0 in both orders, and two NaNs leave nothing else to return.
  r = run_ref<PlainFloat>("Maximum@ff*3", {1, 1, 1, 3}, {1, 1, 1, 3}, {1, 1, 1, 3}, {-0.0f, nan, 0.0f}, {0.0f, nan, -0.0f});
  EXPECT_FALSE(std::signbit(r[0]));
  EXPECT_TRUE(std::isnan(r[1]));
  EXPECT_FALSE(std::signbit(r[2]));
  r = run_ref<PlainFloat>("SquaredDifference@ff*3", {1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}, {1.5f}, {-2});
  EXPECT_EQ(r[0], 12.25f);
}

TEST(ReferenceArith, QuantisedThroughTheInterfaces) {
  // "Add@t*3" on quantised u8 tensors: dequantise, add, quantise (ties to even).
  const Dims d{1, 2, 3, 5};
  OneOp t;
  auto* a = make<QuantUint8>(t, d, {3, 0.5f});
  // Three different offsets and scales, and a b that is broadcast over rows and columns: mixing up
  // the parameters of a and b would show.
  auto* b = make<QuantUint8>(t, {1, 1, 1, 5}, {10, 0.25f});
  auto* out = make<QuantUint8>(t, d, {7, 1.0f / 3});
  fill<QuantUint8>(a, 1);
  fill<QuantUint8>(b, 2);
  Op* o = t.load("Add@t*3", {a, b}, {out});
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(t.run(o), 0);
  for_each(d, [&](long const* i) {
    const auto ib = bidx(*b, i);
    const float v = 0.5f * float(int(*a->element_ptr(4, i)) - 3) + 0.25f * float(int(*b->element_ptr(4, ib.data())) - 10);
    // encode turns the real value back into a code with the output's offset and scale, clamping
    // included.
    ASSERT_EQ(*out->element_ptr(4, i), encode<QuantUint8>(v, 7, 1.0f / 3));
  });
}

TEST(ReferenceArith, CroutonMulTiesToEven) {
  // Products 2.5 and 3.5 with output scale 1: codes 2 and 4 (ties to even),
  // at an output with leading pads.
  OneOp t;
  auto* a = make<QUint16Crouton_TCM>(t, {1, 1, 1, 2}, {0, 0.5f});
  auto* b = make<QUint16Crouton_TCM>(t, {1, 1, 1, 2}, {0, 0.5f});
  // The output alone has height and width pads, so input and output elements lie at different
  // places in their blocks.
  auto* out = make<QUint16Crouton_TCM>(t, {1, 1, 1, 2}, {0, 1.0f}, {0, 3, 1, 0});
  const long i0[4] = {0, 0, 0, 0}, i1[4] = {0, 0, 0, 1};
  *a->element_ptr(4, i0) = 5, *b->element_ptr(4, i0) = 2;  // 2.5 * 1
  *a->element_ptr(4, i1) = 7, *b->element_ptr(4, i1) = 2;  // 3.5 * 1
  Op* o = t.load("Mul@CH*3", {a, b}, {out});
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(t.run(o), 0);
  // Half-up rounding would give 3 here; the 3.5 beside it would round to 4 under either rule, so
  // this element is the one that separates them.
  EXPECT_EQ(*out->element_ptr(4, i0), 2);
  EXPECT_EQ(*out->element_ptr(4, i1), 4);
}

// Every pair of codes 0..255 through the 16-bit crouton multiply, under
// scales where one fused multiply-add and a separately rounded product and
// sum give different output codes for some pairs.
TEST(ReferenceArith, CroutonMulRoundsTheProductAndSumOnce) {
  const Q qa{128, 0.1f}, qb{100, 0.23f}, qo{1000, 0.07f};
  // The real product in float, grouped as the op is expected to compute it: both inputs are
  // dequantised first, then multiplied. It feeds the count of parting pairs and the expected
  // codes.
  auto value = [&](int x, int y) { return (qa.scale * float(x - qa.off)) * (qb.scale * float(y - qb.off)); };
  int parting = 0;
  for (int x = 0; x < 256; ++x)
    for (int y = 0; y < 256; ++y) {
      const float code = fused_rounding::fused_code(value(x, y), 1.0f / qo.scale, float(qo.off));
      // The upper limit is 65535 here, since the output is 16-bit although the input codes stop at
      // 255.
      parting += code >= 0.0f && code <= 65535.0f &&
                 fused_rounding::codes_differ(value(x, y), 1.0f / qo.scale, float(qo.off));
    }
  ASSERT_GT(parting, 0);
  const Dims d{1, 16, 16, 256};
  OneOp t;
  auto* a = make<QUint16Crouton_TCM>(t, d, qa);
  auto* b = make<QUint16Crouton_TCM>(t, d, qb);
  auto* out = make<QUint16Crouton_TCM>(t, d, qo);
  // Same layout of pairs as in the add test: channel for a, 16 * row + column for b.
  for_each(d, [&](long const* i) {
    *a->element_ptr(4, i) = uint16_t(i[3]);
    *b->element_ptr(4, i) = uint16_t(i[1] * 16 + i[2]);
  });
  Op* o = t.load("Mul@CH*3", {a, b}, {out});
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(t.run(o), 0);
  int bad = 0;
  for_each(d, [&](long const* i) {
    const int x = int(i[3]), y = int(i[1] * 16 + i[2]);
    const float v = std::fma(value(x, y), 1.0f / qo.scale, float(qo.off));
    if (*out->element_ptr(4, i) != clampi(int64_t(std::nearbyint(v)), 0, 65535) && bad++ < 5)
      ADD_FAILURE() << "a " << x << " b " << y;
  });
  EXPECT_EQ(bad, 0);
}

// ---- masking multiply ----

TEST(MaskingMul, VectorPathAndElementLoop) {
  // s_in = so = 1/255, offsets 0: m = 4/255, M = 16448, shift 5.
  const float s = 1.0f / 255;
  const uint8_t xs[4] = {100, 2, 1, 255};
  // k is the channel that multiplies the others. In this depth of 4, the last channel takes the
  // vector path and channel 0 the element loop.
  for (unsigned k : {3u, 0u}) {
    OneOp t;
    auto* in = make<QuantUint8>(t, {1, 1, 1, 4}, {0, s});
    auto* out = make<QuantUint8>(t, {1, 1, 1, 4}, {0, s});
    for (long d = 0; d < 4; ++d) {
      const long i[4] = {0, 0, 0, d};
      *in->element_ptr(4, i) = xs[d];
    }
    Op* o = t.load("MaskingMul@fB*2.s4", {in, t.shape<4>({1, 1, 1, k})}, {out});
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(t.run(o), 0);
    for (long d = 0; d < 4; ++d) {
      const long i[4] = {0, 0, 0, d};
      if (k == 3) {
        // The fixed-point path halves its inputs first, so 1 becomes 0. For 255: 127 * 127 * 2 *
        // 16448 / 65536 is 8096, and (8096 + 16) >> 5 = 253.
        const int want[4] = {100, 2, 0, 253};
        EXPECT_EQ(*out->element_ptr(4, i), want[d]) << d;
      } else {
        // The element loop is float and multiplies by channel 0, here code 100. The scale of 1/255
        // is applied as 255.
        const float v = std::fma((s * xs[d]) * (s * xs[0]), 255.0f, 0.0f);
        EXPECT_EQ(*out->element_ptr(4, i), clampi(int64_t(std::nearbyint(v)), 0, 255)) << d;
      }
    }
  }
}

// The element loop on every pair of codes (channel 1 against channel 0),
// under scales where one fused multiply-add and a separately rounded product
// and sum give different codes for some pairs.
TEST(MaskingMul, ElementLoopRoundsTheProductAndSumOnce) {
  // Offsets inside the code range give products of both signs, so rounding is tested on either
  // side of the output offset.
  const Q qi{100, 0.1f}, qo{128, 0.3f};
  auto value = [&](int x, int a) { return (qi.scale * float(x - qi.off)) * (qi.scale * float(a - qi.off)); };
  int parting = 0;
  for (int x = 0; x < 256; ++x)
    for (int a = 0; a < 256; ++a) {
      const float code = fused_rounding::fused_code(value(x, a), 1.0f / qo.scale, float(qo.off));
      parting += code >= 0.0f && code <= 255.0f &&
                 fused_rounding::codes_differ(value(x, a), 1.0f / qo.scale, float(qo.off));
    }
  ASSERT_GT(parting, 0);
  const Dims d{1, 256, 256, 2};
  OneOp t;
  auto* in = make<QuantUint8>(t, d, qi);
  auto* out = make<QuantUint8>(t, d, qo);
  // The row index goes to channel 0 and the column index to channel 1, so 256 * 256 positions hold
  // each pair of codes once in channel 1.
  for_each(d, [&](long const* i) { *in->element_ptr(4, i) = uint8_t(i[3] == 0 ? i[1] : i[2]); });
  Op* o = t.load("MaskingMul@fB*2.s4", {in, t.shape<4>({1, 1, 1, 0})}, {out});
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(t.run(o), 0);
  int bad = 0;
  for_each(d, [&](long const* i) {
    // In channel 0 the multiplier is the element itself, so that output is a square.
    const int x = int(i[3] == 0 ? i[1] : i[2]), a = int(i[1]);
    const float v = std::fma(value(x, a), 1.0f / qo.scale, float(qo.off));
    if (*out->element_ptr(4, i) != clampi(int64_t(std::nearbyint(v)), 0, 255) && bad++ < 5)
      ADD_FAILURE() << "x " << x << " a " << a;
  });
  EXPECT_EQ(bad, 0);
}

TEST(MaskingMul, ReferenceAndBadChannel) {
  OneOp t;
  auto* in = make<QuantUint16>(t, {1, 2, 2, 3}, {100, 0.01f});
  auto* out = make<QuantUint16>(t, {1, 2, 2, 3}, {50, 0.02f});
  fill<QuantUint16>(in, 9);
  Op* o = t.load("MaskingMul@t*2.s4", {in, t.shape<4>({1, 1, 1, 1})}, {out});
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(t.run(o), 0);
  for_each({1, 2, 2, 3}, [&](long const* i) {
    // The multiplier comes from the same row and column, channel 1. That channel is scaled by
    // itself as well.
    const long m[4] = {i[0], i[1], i[2], 1};
    const float x = 0.01f * float(int(*in->element_ptr(4, i)) - 100), y = 0.01f * float(int(*in->element_ptr(4, m)) - 100);
    ASSERT_EQ(*out->element_ptr(4, i), encode<QuantUint16>(x * y, 50, 0.02f));
  });
  // Depth is 3, so channel 3 is one past the end. Loading succeeds and the run returns 255.
  Op* bad = t.load("MaskingMul@fH*2.s4", {in, t.shape<4>({1, 1, 1, 3})}, {out});
  ASSERT_NE(bad, nullptr);
  LogCapture log;
  EXPECT_EQ(t.run(bad), 255);
}

// ---- kernels ----

std::vector<uint8_t*> blocks(std::vector<std::vector<uint8_t>>& store, unsigned n, unsigned seed) {
  // Makes n blocks of 2048 reproducible random bytes. The returned pointers stay valid when store
  // grows, because moving a vector keeps its heap buffer; resizing an inner vector would break
  // them.
  std::mt19937 g(seed);
  std::vector<uint8_t*> r;
  for (unsigned i = 0; i < n; ++i) {
    store.emplace_back(2048);
    for (auto& x : store.back()) x = uint8_t(g());
    r.push_back(store.back().data());
  }
  return r;
}

TEST(Kernels, VectorFormsMatchThePlainForms) {
  std::vector<std::vector<uint8_t>> st;
  // st then holds a in 0 to 2, b in 3 to 5, o1 in 6 to 8 and o2 in 9 to 11. Both outputs start
  // from seed 3, so bytes that neither form writes compare equal.
  auto a = blocks(st, 3, 1), b = blocks(st, 3, 2), o1 = blocks(st, 3, 3), o2 = blocks(st, 3, 3);
  auto* A = reinterpret_cast<void* const*>(a.data());
  auto* B = reinterpret_cast<void* const*>(b.data());
  auto* O1 = reinterpret_cast<void* const*>(o1.data());
  auto* O2 = reinterpret_cast<void* const*>(o2.data());
  // Weights, shift, offset and mode for one add. The rows include the extremes: weights near plus
  // and minus 16384, offsets at both 16-bit ends, and shifts 0 and 15.
  struct W {
    int32_t wa, wb, s, o;
    uint32_t mode;
  } adds[] = {{4096, 4096, 4, 0, 0},        {300, -2000, 7, 900, 0}, {16383, -16384, 0, -32768, 1},
              {128, 128, 0, 0, 0},          {-77, 5000, 3, 32767, 1}, {8191, -8192, 1, -100, 0},
              {5000, 3000, 2, 32000, 0},    {6000, 6000, 15, 5, 0},   {-8192, -8192, 1, 0, 0}};
  for (int level : {0, 2})
  for (auto const& w : adds) {
    // The setting is kept outside the call, so it has to be made before the kernel runs. The plain
    // form is called by name for the comparison.
    elementwise_kernels_use_plain(level);
    elementwise_add_crouton_u8(O1, A, B, 3, w.wa, w.wb, w.s, w.o, w.mode);
    elementwise_add_crouton_u8_plain(O2, A, B, 3, w.wa, w.wb, w.s, w.o, w.mode);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(st[6 + i], st[9 + i]) << w.wa;
  }
  // kz is za * zb less a centring term: 2500 - 1024 belongs to 10 * 250, and 15 - 30464 to 3 * 5.
  // A new row has to keep kz in step with its zero points.
  struct M {
    int32_t m, za, zb, kz, o, s;
  } muls[] = {{20000, 0, 0, -32512, 100, 3},      {32767, 128, 128, 16384, -5, 7},
              {-32767, 10, 250, 2500 - 1024, 0, 0}, {12345, 3, 5, 15 - 30464, 7, 1},
              {30000, 200, 100, 20000 - 7936, -900, 2}, {-20000, 0, 0, -32512, 32767, 15}};
  for (int level : {0, 2})
  for (auto const& m : muls) {
    elementwise_kernels_use_plain(level);
    // Packs zb into the low byte and za into the next, then repeats the pair in the upper half: za
    // 10 and zb 250 give 0x0AFA0AFA.
    const uint32_t pair = uint32_t(m.zb | m.za << 8) * 0x10001u;
    elementwise_mul_crouton_u8(O1, A, B, 3, m.m, pair, m.kz, m.o, m.s);
    elementwise_mul_crouton_u8_plain(O2, A, B, 3, m.m, pair, m.kz, m.o, m.s);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(st[6 + i], st[9 + i]) << m.m;
  }
  // Puts the setting back to 0, for the check below and for tests that run later.
  elementwise_kernels_use_plain(0);
  // Adding a tensor to itself with weights 128, offset 0, shift 0 returns it.
  elementwise_add_crouton_u8(O1, A, A, 3, 128, 128, 0, 0, 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(st[6 + i], st[i]);
}

TEST(Kernels, U8MultiplyDoesNotWrapAndFlatTailsStayInside) {
  // Kz = za zb (no centring): (a - za)(b - zb) up to 65025 is exact.
  uint8_t a[3] = {255, 0, 255}, b[3] = {255, 0, 0}, out[3] = {0, 0, 0};
  // 255 * 255 = 65025 read as a signed 16-bit number would be -511 and end as code 0, so the
  // wanted 127 shows that the product is kept whole.
  elementwise_mul_flat_u8(out, a, b, 3, 16384, 0, 0, 0, 8);  // y = P / 2, out = rs(sat16(y), 8)
  EXPECT_EQ(out[0], 127);  // 65025 / 2 = 32512, >> 8 with rounding: 127
  EXPECT_EQ(out[1], 0);
  // A one-element tail: nothing past it is read or written (sanitizer build).
  std::vector<uint8_t> x(1, 9), y(1, 9);
  std::vector<uint8_t> z(1, 0);
  elementwise_addsub_flat_u8(z.data(), x.data(), y.data(), 1, 128, 128, 0, 0);
  EXPECT_EQ(z[0], 9);
  // A count of 0 must leave the output alone: offset 77 would otherwise change the 9 left by the
  // call before.
  elementwise_addsub_flat_u8(z.data(), x.data(), y.data(), 0, 0, 0, 0, 77);
  EXPECT_EQ(z[0], 9);
  // u16 multiply divides by 8 with rounding at the end.
  uint16_t p[1] = {12}, q[1] = {1}, r[1] = {0};
  elementwise_mul_flat_u16(r, p, q, 1, 0x7fffffffu, 0, 0, 0, 0);  // P M / 2^31 = 11, (11 + 4) >> 3 = 1
  EXPECT_EQ(r[0], 1);
}

}  // namespace

namespace {

TEST(CostEstimators, ElementCountsAndTheProhibitiveCost) {
  using namespace ewtest;
  // One shape for b with the cost wanted from the row estimator. a and the output stay 1x8x8x32,
  // which is 2048 elements.
  struct C {
    Dims b;
    // Cost 32 needs b to match in width and depth; height 1 is still accepted. Width 1 or depth 1
    // gives 2^50, which prices that form out.
    float rows;
  } cases[] = {{{1, 8, 8, 32}, 32.0f}, {{1, 1, 8, 32}, 32.0f}, {{1, 1, 1, 32}, 0x1p50f}, {{1, 8, 8, 1}, 0x1p50f}};
  for (auto const& c : cases) {
    OneOp t;
    const Dims d{1, 8, 8, 32};
    auto* a = make<Tdefs::QuantUint8>(t, d, {0, 0.5f});
    auto* b = make<Tdefs::QuantUint8>(t, c.b, {0, 0.5f});
    auto* out = make<Tdefs::QuantUint8>(t, d, {0, 1});
    // The op is loaded so that the estimators can read its tensors. It is not run.
    Op* o = t.load("mul_op@fB*3.fi", {a, b, block(t, params(DType::QUInt8, d, d, c.b, {0, 1}, {0, 0.5f}, {0, 0.5f}, 3))},
                   {out});
    ASSERT_NE(o, nullptr);
    const kora::cost_function_t self{&kora::ew::elementwise_tile_cost, 0};
    // The tile cost is 64 for all four shapes: broadcasting b does not change it.
    EXPECT_EQ(kora::ew::elementwise_tile_cost(self, o), 64.0f);
    EXPECT_EQ(kora::ew::elementwise_rows_cost(self, o), c.rows);
  }
}

}  // namespace

namespace {

TEST(Kernels, PreluU8AndU16) {
  // One 8-bit block: zp 100, alpha zero 128, offset 10; positive values x 0.5,
  // negative ones x (alpha - 128) x 0.25.
  std::vector<uint8_t> in(2048), out(2048);
  // 7 has no factor in common with 256, so the input passes through all byte values, on both sides
  // of the zero point.
  for (unsigned i = 0; i < 2048; ++i) in[i] = uint8_t(i * 7);
  uint8_t alpha[32];
  for (unsigned k = 0; k < 32; ++k) alpha[k] = uint8_t(128 + k);
  void* ti[1] = {in.data()};
  void* to[1] = {out.data()};
  // The packed word holds zero point, alpha zero and offset in its three low bytes. 1 << 30 and 1
  // << 29 are 0.5 and 0.25 as fractions of 2^31.
  cwu_prelu_u8(to, ti, alpha, 1, 1, 100u | 128u << 8 | 10u << 16, 1 << 30, 1 << 29, 0);
  for (unsigned i = 0; i < 2048; ++i) {
    const int64_t d = int64_t(in[i]) - 100;
    // Both halves round halves up through floor division. Input 105 is d = 5, (5 + 1) / 2 = 3,
    // code 13. Channel i & 31 has alpha minus 128 equal to its own number, so channel 0 turns
    // negative inputs into the bare offset.
    const int64_t v = d >= 0 ? ewtest::floordiv(d + 1, 2) : ewtest::floordiv(d * int64_t(i & 31) + 2, 4);
    ASSERT_EQ(out[i], ewtest::clampi(v + 10, 0, 255)) << i;
  }
  // 16-bit: channel k's coefficients (k, 2k), shift 2, offset 3.
  std::vector<uint16_t> hi(1024), ho(1024);
  for (unsigned i = 0; i < 1024; ++i) hi[i] = uint16_t(i * 61);
  int16_t coef[64];
  // Two coefficients per channel lie side by side, the positive side first. Unequal values make a
  // swap visible.
  for (unsigned k = 0; k < 32; ++k) coef[2 * k] = int16_t(k), coef[2 * k + 1] = int16_t(2 * k);
  void* hti[1] = {hi.data()};
  void* hto[1] = {ho.data()};
  prelu_h_111d(hto, hti, coef, 2, 0, 1, 30000, 3, 1, 1);
  for (unsigned i = 0; i < 1024; ++i) {
    // In a 16-bit block neighbouring elements share a channel: positions 2k and 2k + 1 of each 64
    // belong to channel k.
    const int64_t x = hi[i], k = (i & 63) >> 1;
    // The offset of 3 enters before the shift as 3 << 2 = 12. At i = 514 the input is 31354 and k
    // = 1: 1354 + 12 = 1366, and (1366 + 2) >> 2 = 342.
    const int64_t v = (x > 30000 ? (x - 30000) * k : -(30000 - x) * 2 * k) + 12;
    ASSERT_EQ(ho[i], ewtest::clampi(ewtest::rs(v, 2), 0, 65535)) << i;
  }
}

}  // namespace

namespace {

TEST(MaskingMul, Vector16ToItsFormula) {
  // 16-bit, depth 4, k = 3: the fixed-point formula of the vector path.
  using namespace ewtest;
  const float s = 0.01f, so = 0.02f;
  const int32_t zi = 30000, zo = 1000;
  OneOp t;
  auto* in = make<Tdefs::QuantUint16_TCM>(t, {1, 3, 5, 4}, {zi, s});
  auto* out = make<Tdefs::QuantUint16_TCM>(t, {1, 3, 5, 4}, {zo, so});
  std::mt19937 g(5);
  // Inputs stay within 500 of the zero point, on both sides, so products of either sign occur and
  // the output does not run into its limits.
  for_each({1, 3, 5, 4}, [&](long const* i) { *in->element_ptr(4, i) = uint16_t(zi - 500 + int(g() % 1000)); });
  Op* o = t.load("MaskingMul@FH*2.s4", {in, t.shape<4>({1, 1, 1, 3})}, {out});
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->get_flag_word(), 0x40004u);
  ASSERT_EQ(t.run(o), 0);
  // The real multiplier s * s / so times 4, which makes up for halving both inputs. Here it is
  // 0.02.
  const float m = ((s * s) * (1.0f / so)) * 4.0f;
  uint32_t bits;
  std::memcpy(&bits, &m, 4);
  // Adds half of the last kept mantissa step before the low nine bits are dropped, so M is rounded
  // and not cut. A carry may move the exponent, which is why e is read afterwards.
  bits += 0x100;
  // 0.02 is 1.28 * 2^-6, so e = 121, shift = 5 and M = 1.28 * 16384, rounded to 20972.
  const int e = int((bits >> 23) & 0xff), shift = e <= 125 ? 126 - e : 0;
  ASSERT_TRUE(e >= 119 && e <= 126);
  const int64_t M = 16384 + ((bits >> 9) & 0x3fff);
  for_each({1, 3, 5, 4}, [&](long const* i) {
    const long mi[4] = {i[0], i[1], i[2], 3};
    // Floor halving, so -1 becomes -1 and +1 becomes 0: the lost bit pulls values down on both
    // sides of the zero point.
    const int64_t xh = floordiv(int64_t(*in->element_ptr(4, i)) - zi, 2);
    const int64_t ah = floordiv(int64_t(*in->element_ptr(4, mi)) - zi, 2);
    // Inputs 100 and 200 above zi: 2 * 50 * 100 * 20972 / 65536 rounds to 3200. Adding 1000 << 5
    // gives 35200, and the rounding shift by 5 gives 1100, equal to 1000 + 100 * 200 * 0.005.
    const int64_t tq = clampi(floordiv(2 * xh * ah * M + 32768, 65536), INT32_MIN, INT32_MAX);
    const int64_t r = clampi(tq + (int64_t(zo) << shift), INT32_MIN, INT32_MAX);
    ASSERT_EQ(*out->element_ptr(4, i), clampi(rs(r, shift), 0, 65535));
    // And near the real product (the halvings drop at most a few codes).
    const double ideal = zo + double(s) * s * (double(*in->element_ptr(4, i)) - zi) *
                                  (double(*in->element_ptr(4, mi)) - zi) / so;
    ASSERT_LE(std::fabs(double(*out->element_ptr(4, i)) - ideal), 4.0 + std::fabs(ideal - zo) * 0.01);
  });
}

}  // namespace

namespace {

// The quantised divide kernels against the exact rational quotient:
// (a - za) Ma 2^sb / ((b - zb) Mb), truncated toward zero, plus O, then
// the rounding shift by sa and the output range.
template <typename E>
int64_t div_model(int64_t a, int64_t b, int64_t za, int64_t zb, int64_t ma, int sa, int64_t mb, int sb, int64_t o) {
  // E decides nothing but the output limit; the arithmetic is the same for both widths.
  const int64_t top = sizeof(E) == 1 ? 255 : 65535;
  const int64_t da = a - za, den = (b - zb) * mb;
  // den is zero for a divisor at its zero point and also for mb = 0. The result then follows the
  // numerator's sign: top, 0, or the offset's own code when the numerator is zero too.
  if (den == 0) return da > 0 ? top : da < 0 ? 0 : ewtest::clampi(ewtest::rs(o, sa), 0, top);
  // With codes and multipliers of 16 bits and sb up to 31, the numerator reaches at most 65535 *
  // 65535 * 2^31, just under 2^63, so it fits. The quotient is then limited to 32 bits before the
  // offset is added.
  const int64_t y = ewtest::clampi(da * ma * (int64_t(1) << sb) / den, INT32_MIN, INT32_MAX);
  return ewtest::clampi(ewtest::rs(ewtest::clampi(y + o, INT32_MIN, INT32_MAX), sa), 0, top);
}

TEST(Kernels, QuantisedDivideToTheExactQuotient) {
  struct C {
    // The rows reach the edges of each field: multipliers 0 and 65535, shifts 0 and 31, and
    // offsets at both ends of int32. The multiplier mb of 0 forces the zero-divisor rule for the
    // whole run.
    uint32_t za, zb, ma, sa, mb, sb;
    int32_t o;
  } cases[] = {{0, 0, 1, 0, 1, 0, 0},           {128, 100, 40000, 8, 1, 0, 128 << 8},
               {7, 250, 65535, 31, 1, 0, 0},     {3, 3, 1000, 4, 3000, 9, -77},
               {255, 0, 65535, 0, 1, 31, 5},     {100, 200, 12345, 15, 54321, 20, INT32_MIN},
               {30, 40, 65535, 2, 0, 0, 1000},   {0, 255, 1, 1, 65535, 0, INT32_MAX}};
  std::mt19937 g(11);
  constexpr unsigned n = 300;
  // Each output has one element more than n, filled with a marker that shows a write past the end.
  std::vector<uint8_t> a8(n), b8(n), o8(n + 1, 0xA5);
  std::vector<uint16_t> a16(n), b16(n), o16(n + 1, 0xA5A5);
  for (unsigned i = 0; i < n; ++i) a8[i] = uint8_t(g()), b8[i] = uint8_t(g()), a16[i] = uint16_t(g()), b16[i] = uint16_t(g());
  for (auto const& c : cases) {
    // Divisors equal to the zero point and numerators equal to it, in every pairing.
    a8[0] = b8[0] = a8[1] = uint8_t(c.za), b8[2] = uint8_t(c.zb), b8[3] = uint8_t(c.zb), a8[3] = uint8_t(c.za);
    // Index 1 is a zero numerator over a small divisor. For zb = 255 the sum wraps to code 0,
    // still different from the zero point.
    b8[1] = uint8_t(c.zb + 1);
    // Multiplying by 257 carries an 8-bit zero point over to the 16-bit range: 0 stays 0, 255
    // becomes 65535.
    const uint32_t z16a = c.za * 257, z16b = c.zb * 257;
    a16[0] = a16[1] = a16[3] = uint16_t(z16a), b16[2] = b16[3] = uint16_t(z16b), b16[1] = uint16_t(z16b + 1);
    // The largest and smallest codes over divisors of plus and minus one step push the quotient
    // toward the 32-bit limits. When z16b is at an end of the range, the neighbour wraps to the
    // other end.
    a16[4] = 65535, b16[4] = uint16_t(z16b + 1), a16[5] = 0, b16[5] = uint16_t(z16b - 1);
    // Multiplier in the low 16 bits, shift above them, so a multiplier over 65535 would spill into
    // the shift.
    const uint32_t wa = c.ma | c.sa << 16, wb = c.mb | c.sb << 16;
    const uint32_t zpair = (c.zb | c.za << 8) * 0x10001u;
    for (int two = 0; two < 2; ++two) {
      // The one-multiplier kernels are modelled as mb = 1 and sb = 0, so a single formula covers
      // both pairs.
      const int64_t mb = two ? c.mb : 1;
      const int sb = two ? int(c.sb) : 0;
      if (two) {
        elementwise_div2_flat_u8(o8.data(), a8.data(), b8.data(), n, zpair, wa, wb, c.o);
        elementwise_div2_flat_u16(o16.data(), a16.data(), b16.data(), n, z16a * 0x10001u, z16b * 0x10001u, wa, wb, c.o);
      } else {
        elementwise_div_flat_u8(o8.data(), a8.data(), b8.data(), n, zpair, wa, c.o);
        elementwise_div_flat_u16(o16.data(), a16.data(), b16.data(), n, z16a * 0x10001u, z16b * 0x10001u, wa, c.o);
      }
      for (unsigned i = 0; i < n; ++i) {
        ASSERT_EQ(o8[i], div_model<uint8_t>(a8[i], b8[i], c.za, c.zb, c.ma, int(c.sa), mb, sb, c.o))
            << i << " ma " << c.ma << " two " << two;
        ASSERT_EQ(o16[i], div_model<uint16_t>(a16[i], b16[i], z16a, z16b, c.ma, int(c.sa), mb, sb, c.o))
            << i << " ma " << c.ma << " two " << two;
      }
      ASSERT_EQ(o8[n], 0xA5);
      ASSERT_EQ(o16[n], 0xA5A5);
    }
  }
  // 20 / 8 with scale 1: 2 (truncated); -20 / 8: -2; +O 100; zero divisor: the
  // largest code, 0, and the offset's code.
  const uint8_t na[4] = {120, 80, 110, 100}, nb[4] = {108, 108, 100, 100};
  uint8_t r[5] = {1, 1, 1, 1, 0xEE};
  // The word 1 means multiplier 1 with shift 0, and both zero points are 100. The fifth byte of r
  // is a marker.
  elementwise_div_flat_u8(r, na, nb, 4, (100u | 100u << 8) * 0x10001u, 1, 100);
  EXPECT_EQ(r[0], 102);
  EXPECT_EQ(r[1], 98);
  EXPECT_EQ(r[2], 255);
  EXPECT_EQ(r[3], 100);
  EXPECT_EQ(r[4], 0xEE);
  // With a count of 0, r[0] must still hold the 102 from the call before.
  elementwise_div_flat_u8(r, na, nb, 0, 0, 1, 100);
  EXPECT_EQ(r[0], 102);
}

}  // namespace
