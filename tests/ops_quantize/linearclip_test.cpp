// The linear clip parameter words and the z::linearclip rows: the identity is
// exact in every form, general parameters land within one code of the real
// result, the clip bounds hold exactly, and block and tile paths agree.
#include <gtest/gtest.h>

#include <vector>

#include "linearclip_params.h"
#include "quant_models.h"

namespace {

using namespace iotest;
using namespace qtest;
using namespace Tdefs;
using kdu::linearclip::linearclip_param_words;
using kdu::linearclip::Quantisation;

// Passed as lo or hi, it leaves that side unclipped, so the clip code falls back to the end of the
// output's range: 0 below, 255 or 65535 above.
const float kInf = std::numeric_limits<float>::infinity();

// A code c stands for the real value s * (c - o), so q8(20, 0.1f) reads code 30 as 1.0. The offset
// may lie outside the code range: identity_row gives an 8-bit output the offset 40000.
Quantisation q8(int32_t o, float s) { return {DType::QUInt8, o, s}; }
Quantisation q16(int32_t o, float s) { return {DType::QUInt16, o, s}; }

// ---- the parameter words ----

TEST(LinearClipParams, EightToEightClassesOfGain) {
  // The output's quantisation comes first, then the input's. The gain between codes is a * s_in /
  // s_out, here 1.
  auto one = linearclip_param_words(q8(0, 1.0f), q8(0, 1.0f), 1.0f, 0.0f, -kInf, kInf);
  EXPECT_TRUE(one.ok);
  EXPECT_EQ(one.words[0], 0x0101u);
  EXPECT_EQ(one.words[4], 6u);                       // s
  // -64 times the multiplier -32768 is 2^21, which is 1.0 at 15 + 6 fractional bits. The negative
  // gain below reaches -2^21 as 16384 * -128 with the same s.
  EXPECT_EQ(one.words[3] >> 16, (0xFFFFu << 6) & 0xFFFFu);  // f = -2^6
  EXPECT_EQ(int32_t(one.words[1]), -32768);
  // Word 5 packs both clip codes, the lower in the low half and the upper in the high half.
  EXPECT_EQ(one.words[5], 255u << 16);
  auto neg = linearclip_param_words(q8(0, 1.0f), q8(0, 1.0f), -1.0f, 0.0f, -kInf, kInf);
  EXPECT_EQ(neg.words[4], 6u);
  EXPECT_EQ(neg.words[3] >> 16, (0xFFFFu << 7) & 0xFFFFu);
  EXPECT_EQ(int32_t(neg.words[1]), 16384);
  // Words 10 and 11: packed gain 1.0 and the offsets.
  auto off = linearclip_param_words(q8(7, 0.5f), q8(3, 0.5f), 1.0f, 0.0f, -kInf, kInf);
  EXPECT_EQ(off.words[10], 0x4000u | (1u << 24));
  // The output offset 7 sits in the high half and the input offset 3 in the low half. The two
  // scales of 0.5 cancel, which is why the gain above is still 1.0, or 0x4000 at 14 fractional
  // bits.
  EXPECT_EQ(off.words[11], (7u << 16) | 3u);
}

TEST(LinearClipParams, MessagesReplacementsAndFailures) {
  {
    LogCapture log;
    // The gain is 300 / 1. It is reported, and word 6 then carries 128.0 in its place.
    auto big = linearclip_param_words(q8(0, 1.0f), q8(0, 300.0f), 1.0f, 0.0f, -kInf, kInf);
    EXPECT_EQ(log.text(), "linearclip:143:ERROR:scale too large for requant qu8->qu8: 300.000000\n");
    EXPECT_EQ(big.words[6], fbits(128.0f));
  }
  {
    LogCapture log;
    // A signed 16-bit input has no form here: ok is false and the arithmetic words stay zero, but
    // word 0 still records the pair, input type 3 above output type 1.
    auto r = linearclip_param_words(q8(0, 1.0f), {DType::QInt16, 0, 1.0f}, 1.0f, 0.0f, -kInf, kInf);
    EXPECT_EQ(log.text(), "linearclip:1549:ERROR:unsupported situation for requant: 3->1\n");
    EXPECT_FALSE(r.ok);
    for (int w : {1, 2, 3, 4, 5, 10, 11}) EXPECT_EQ(r.words[size_t(w)], 0u) << w;
    EXPECT_EQ(r.words[0], 0x0301u);
  }
  {
    LogCapture log;
    // The gain is 1.0 / 0.5 = 2. Unlike the unsupported type pair, this one is logged and still
    // leaves ok true.
    auto r = linearclip_param_words(q8(0, 0.5f), q16(0, 1.0f), 1.0f, 0.0f, -kInf, kInf);
    EXPECT_EQ(log.text(), "linearclip:519:ERROR:can't do u16->u8 scaling with overall gain of 2.000000\n");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(int32_t(r.words[1]), -32768);  // the gain replaced by 1.0
  }
  {
    LogCapture log;
    // Crossed bounds fail, yet both codes are stored as given, so a caller must look at ok and not
    // at word 5 alone.
    auto r = linearclip_param_words(q8(0, 1.0f), q8(0, 1.0f), 1.0f, 0.0f, 200.0f, 100.0f);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.words[5], 200u | (100u << 16));
  }
  // A negative 8-to-16 gain keeps a positive multiplier and a negative pre-scale.
  auto neg = linearclip_param_words(q16(0, 1.0f / 256.0f), q8(0, 1.0f), -1.0f, 0.0f, -kInf, kInf);
  EXPECT_GT(int32_t(neg.words[1]), 0);
  // The pre-scale is a signed 16-bit value in the high half of word 3, hence the cast through
  // uint16_t before its sign is tested.
  EXPECT_LT(int16_t(uint16_t(neg.words[3] >> 16)), 0);
  EXPECT_EQ(neg.words[5], 65535u << 16);
}

// ---- the ops ----

template <typename T>
ConcreteTensor<T>* make(OneOp& t, std::vector<uint32_t> const& dims, int32_t off, float scale,
                        std::array<unsigned, 4> pads = {0, 0, 0, 0}) {
  // Chosen at compile time, so only the call that suits T's layout is instantiated. Flat tensors
  // take no padding and pads is dropped for them.
  if constexpr (T::layout::chunked) {
    return t.crouton<T>(dims, pads, off, scale);
  } else {
    return t.flat<T>(dims, off, scale);
  }
}

// Aggregate initialisation depends on this order: output, input, a, b, lo, hi, the same as the
// arguments of linearclip_param_words. The bounds are real values, not codes.
struct Clip {
  Quantisation out, in;
  float a, b, lo, hi;
};

// Runs one row over every index of dims; returns the output codes in index
// order (empty on a load or run failure).
template <typename TO, typename TI>
std::vector<int64_t> run_clip(char const* sig, Clip const& c, std::vector<uint32_t> const& dims,
                              std::vector<uint32_t> const& codes, std::array<unsigned, 4> in_pads = {0, 0, 0, 0},
                              int expect_status = 0, uint32_t param_words = 12) {
  OneOp t;
  auto* in = make<TI>(t, dims, c.in.offset, c.in.scale, in_pads);
  // The output is made without padding, so in_pads alone decides whether the input's blocks line
  // up with the output's.
  auto* out = make<TO>(t, dims, c.out.offset, c.out.scale);
  auto* params = t.flat<Int32>({1, 1, 1, param_words}, 0, 1.0f);
  const auto pw = linearclip_param_words(c.out, c.in, c.a, c.b, c.lo, c.hi);
  // Bounded by both sizes: a tensor shorter than 12 words gets only the leading words.
  for (uint32_t k = 0; k < param_words && k < 12; ++k) params->data_ptr()[k] = int32_t(pw.words[k]);
  // Depth varies fastest. Position k in this list ties an input code, codes[k % codes.size()], to
  // the result at the same position, whatever the memory layout of either tensor.
  std::vector<std::array<long, 4>> idx;
  for (long b = 0; b < long(dims[0]); ++b)
    for (long h = 0; h < long(dims[1]); ++h)
      for (long w = 0; w < long(dims[2]); ++w)
        for (long d = 0; d < long(dims[3]); ++d) idx.push_back({b, h, w, d});
  using EI = typename ConcreteTensor<TI>::element_type;
  using EO = typename ConcreteTensor<TO>::element_type;
  // Access goes through element_ptr, so padding and block order need no handling here. The output
  // is filled with 0x5A5A, cut to 0x5A for 8-bit elements, so that elements the op leaves alone
  // can be recognised.
  for (size_t k = 0; k < idx.size(); ++k) {
    *in->element_ptr(4, idx[k].data()) = EI(codes[k % codes.size()]);
    *out->element_ptr(4, idx[k].data()) = EO(0x5A5A);
  }
  Op* op = t.load(sig, {in, params}, {out});
  EXPECT_NE(op, nullptr) << sig;
  // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded by
  // EXPECT and signalled by an empty vector.
  if (op == nullptr) return {};
  EXPECT_EQ(op->get_flag_word(), 0x4u);
  int status;
  {
    LogCapture log;
    status = t.run(op);
  }
  EXPECT_EQ(status, expect_status) << sig;
  std::vector<int64_t> got;
  // The output is read back whatever the status was; the short parameter test needs this to see
  // that the fill is untouched.
  for (auto const& i : idx) got.push_back(int64_t(*out->element_ptr(4, i.data())));
  return got;
}

// The real result, quantised: min(max(a * x + b, lo), hi) on s_in * (x - o_in),
// to the nearest output code.
int64_t clip_model(Clip const& c, uint32_t code, int64_t top) {
  const double x = double(c.in.scale) * (double(code) - c.in.offset);
  double y = double(c.a) * x + c.b;
  y = std::min(std::max(y, double(c.lo)), double(c.hi));
  // Halves round up, then the code saturates. With c88 below, input code 128 is x = 0 and y =
  // -1.5, giving -15 + 20 = 5; input code 255 is capped at y = 15, giving 150 + 20 = 170.
  return clamp64(int64_t(std::floor(y / c.out.scale + c.out.offset + 0.5)), 0, top);
}

std::vector<uint32_t> all_codes(uint32_t top, uint32_t step) {
  std::vector<uint32_t> v;
  for (uint32_t k = 0; k <= top; k += step) v.push_back(k);
  // A step that does not divide top would miss the last code, as 61 does with 65535, so it is
  // appended. With step 3 and top 255 the loop has already reached it.
  if (v.back() != top) v.push_back(top);
  return v;
}

template <typename TO, typename TI>
void identity_row(char const* sig) {
  SCOPED_TRACE(sig);
  constexpr bool in8 = sizeof(typename ConcreteTensor<TI>::element_type) == 1;
  constexpr bool out8 = sizeof(typename ConcreteTensor<TO>::element_type) == 1;
  const Quantisation qi = in8 ? q8(37, 0.05f) : q16(40000, 0.001f);
  // Sharing offset and scale makes the output code equal the input code even across widths, so
  // only the narrowing rows change a value, by saturating at 255.
  const Quantisation qo = out8 ? q8(qi.offset, qi.scale) : q16(qi.offset, qi.scale);
  const Clip c{qo, qi, 1.0f, 0.0f, -kInf, kInf};
  const auto codes = all_codes(in8 ? 255 : 65535, in8 ? 1 : 61);
  // 1782 elements, enough for the 256 codes of an 8-bit input and the 1076 sampled codes of a
  // 16-bit one. Width 9 and depth 33 are each one past a power of two.
  const std::vector<uint32_t> dims = {2, 3, 9, 33};
  const auto got = run_clip<TO, TI>(sig, c, dims, codes);
  ASSERT_FALSE(got.empty());
  for (size_t k = 0; k < got.size(); ++k) {
    const uint32_t x = codes[k % codes.size()];
    // A failed ASSERT leaves only this helper, so the remaining rows of the calling test still
    // run.
    ASSERT_EQ(got[k], out8 ? std::min<uint32_t>(x, 255) : x) << "code " << x;
  }
}

TEST(LinearClipOps, IdentityIsExactInEveryForm) {
  // The template arguments must match the signature: output before input, f for flat and c for
  // crouton, capitals for the TCM types, B for 8 bits and H for 16. "*2" repeats one type for
  // both.
  identity_row<QuantUint8, QuantUint8>("linearclip@fB*2.fi");
  identity_row<QuantUint8_TCM, QuantUint8_TCM>("linearclip@FB*2.fi");
  identity_row<QUint8Crouton, QUint8Crouton>("linearclip@cB*2.fi");
  identity_row<QUint8Crouton_TCM, QUint8Crouton_TCM>("linearclip@CB*2.fi");
  identity_row<QuantUint16, QuantUint16>("linearclip@fH*2.fi");
  identity_row<QuantUint16_TCM, QuantUint16_TCM>("linearclip@FH*2.fi");
  identity_row<QUint16Crouton, QUint16Crouton>("linearclip@cH*2.fi");
  identity_row<QUint16Crouton_TCM, QUint16Crouton_TCM>("linearclip@CH*2.fi");
  identity_row<QUint16Crouton, QuantUint16>("linearclip@cH.fH.fi");
  identity_row<QuantUint16_TCM, QUint16Crouton_TCM>("linearclip@FH.CH.fi");
  identity_row<QuantUint16, QuantUint8>("linearclip@fH.fB.fi");
  identity_row<QUint16Crouton, QUint8Crouton>("linearclip@cH.cB.fi");
  identity_row<QuantUint8, QuantUint16>("linearclip@fB.fH.fi");
  identity_row<QUint8Crouton_TCM, QUint16Crouton_TCM>("linearclip@CB.CH.fi");
  identity_row<QUint8Crouton, QUint8Crouton>("linearclip_simple_rq@cB*2.fi");
  identity_row<QUint16Crouton_TCM, QUint16Crouton_TCM>("linearclip_simple_rq@CH*2.fi");
}

template <typename TO, typename TI>
void general_row(char const* sig, Clip const& c) {
  SCOPED_TRACE(std::string(sig) + " a " + std::to_string(c.a) + " b " + std::to_string(c.b));
  constexpr bool in8 = sizeof(typename ConcreteTensor<TI>::element_type) == 1;
  constexpr bool out8 = sizeof(typename ConcreteTensor<TO>::element_type) == 1;
  const auto codes = all_codes(in8 ? 255 : 65535, in8 ? 1 : 97);
  const auto got = run_clip<TO, TI>(sig, c, {1, 2, 8, 32}, codes);
  ASSERT_FALSE(got.empty());
  const auto pw = linearclip_param_words(c.out, c.in, c.a, c.b, c.lo, c.hi);
  // Taken from the parameter words because the tolerance of one code would hide an overshoot: with
  // an upper bound at code 170, a result of 171 passes the comparison with the model but not this
  // limit.
  const int64_t lo = pw.words[5] & 0xFFFF, hi = pw.words[5] >> 16;
  for (size_t k = 0; k < got.size(); ++k) {
    const uint32_t x = codes[k % codes.size()];
    const int64_t want = clip_model(c, x, out8 ? 255 : 65535);
    ASSERT_LE(std::llabs(got[k] - want), 1) << "code " << x;
    ASSERT_GE(got[k], lo);
    ASSERT_LE(got[k], hi);
  }
}

TEST(LinearClipOps, GeneralParametersWithinOneCodeAndClipsExact) {
  // The gain is 0.7 / 3 / 0.1, about 2.33. The lower bound of -3 lands at -30 + 20 = -10, so the
  // lower clip code is 0, while the upper one is 170.
  const Clip c88{q8(20, 0.1f), q8(128, 1.0f / 3.0f), 0.7f, -1.5f, -3.0f, 15.0f};
  general_row<QuantUint8, QuantUint8>("linearclip@fB*2.fi", c88);
  general_row<QUint8Crouton_TCM, QUint8Crouton_TCM>("linearclip@CB*2.fi", c88);
  // A negative gain of about -0.65 with no bounds, so falling results are limited by the code
  // range alone.
  const Clip c88n{q8(128, 0.1f), q8(100, 0.05f), -1.3f, 0.25f, -kInf, kInf};
  general_row<QUint8Crouton, QUint8Crouton>("linearclip@cB*2.fi", c88n);
  const Clip c1616{q16(1000, 0.01f), q16(30000, 1.0f / 300.0f), 1.7f, 2.0f, -5.0f, 400.0f};
  general_row<QuantUint16, QuantUint16>("linearclip@fH*2.fi", c1616);
  general_row<QUint16Crouton, QUint16Crouton>("linearclip@cH*2.fi", c1616);
  general_row<QuantUint16, QUint16Crouton>("linearclip@fH.cH.fi", c1616);
  const Clip c168{q8(10, 0.1f), q16(32768, 0.001f), 1.0f, 0.5f, -2.0f, kInf};
  general_row<QuantUint8, QuantUint16>("linearclip@fB.fH.fi", c168);
  general_row<QUint8Crouton, QUint16Crouton>("linearclip@cB.cH.fi", c168);
  // Widening with a gain of about 18: b = -0.3 moves the result by -300 codes. The case after it
  // turns the sign of the gain, with an offset of 60000 that keeps the results inside 16 bits.
  const Clip c816{q16(5000, 0.001f), q8(128, 0.02f), 0.9f, -0.3f, -kInf, 20.0f};
  general_row<QuantUint16, QuantUint8>("linearclip@fH.fB.fi", c816);
  general_row<QUint16Crouton_TCM, QUint8Crouton_TCM>("linearclip@CH.CB.fi", c816);
  const Clip c816n{q16(60000, 0.001f), q8(128, 0.02f), -0.9f, 0.0f, -kInf, kInf};
  general_row<QuantUint16, QuantUint8>("linearclip@fH.fB.fi", c816n);
}

TEST(LinearClipOps, BoundsRaiseAndCapExactly) {
  // lo above the output's zero code: every code below it is raised to it.
  const Clip c{q8(0, 1.0f), q8(0, 1.0f), 1.0f, 0.0f, 40.0f, 200.0f};
  // With unit scales and zero offsets the bounds are themselves codes, so the expected values are
  // exact: 10 becomes 40 and 255 becomes 200.
  const auto codes = all_codes(255, 1);
  for (char const* sig : {"linearclip@fB*2.fi", "linearclip@cB*2.fi"}) {
    // Index 11 is the first character after "linearclip@", the layout letter. Tensor types are
    // template arguments, so the run-time signature has to select between two instantiations.
    const auto got = sig[11] == 'c' ? run_clip<QUint8Crouton, QUint8Crouton>(sig, c, {1, 1, 8, 32}, codes)
                                    : run_clip<QuantUint8, QuantUint8>(sig, c, {1, 1, 8, 32}, codes);
    for (size_t k = 0; k < got.size(); ++k) {
      const int64_t x = codes[k % codes.size()];
      ASSERT_EQ(got[k], std::min<int64_t>(std::max<int64_t>(x, 40), 200)) << sig << " " << x;
    }
  }
}

TEST(LinearClipOps, BlockAndTilePathsAgree) {
  const Clip c{q8(20, 0.1f), q8(128, 1.0f / 3.0f), 0.7f, -1.5f, -3.0f, 15.0f};
  const auto codes = all_codes(255, 3);
  const std::vector<uint32_t> dims = {2, 9, 13, 40};
  const auto block = run_clip<QUint8Crouton, QUint8Crouton>("linearclip@cB*2.fi", c, dims, codes);
  // Three units of width padding on the input alone put its blocks out of step with the output's,
  // which forces the tile path.
  const auto tile = run_clip<QUint8Crouton, QUint8Crouton>("linearclip@cB*2.fi", c, dims, codes, {0, 0, 3, 0});
  EXPECT_EQ(block, tile);
  const Clip c16{q16(1000, 0.01f), q16(30000, 1.0f / 300.0f), 1.7f, 2.0f, -5.0f, 400.0f};
  const auto codes16 = all_codes(65535, 211);
  // The extra parentheses keep the commas of the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ((run_clip<QUint16Crouton, QUint16Crouton>("linearclip@cH*2.fi", c16, dims, codes16)),
            (run_clip<QUint16Crouton, QUint16Crouton>("linearclip@cH*2.fi", c16, dims, codes16, {0, 2, 1, 0})));
  const Clip c816{q16(5000, 0.001f), q8(128, 0.02f), 0.9f, -0.3f, -kInf, 20.0f};
  EXPECT_EQ((run_clip<QUint16Crouton, QUint8Crouton>("linearclip@cH.cB.fi", c816, dims, codes)),
            (run_clip<QUint16Crouton, QUint8Crouton>("linearclip@cH.cB.fi", c816, dims, codes, {0, 0, 5, 0})));
  const Clip c168{q8(10, 0.1f), q16(32768, 0.001f), 1.0f, 0.5f, -2.0f, kInf};
  EXPECT_EQ((run_clip<QUint8Crouton, QUint16Crouton>("linearclip@cB.cH.fi", c168, dims, codes16)),
            (run_clip<QUint8Crouton, QUint16Crouton>("linearclip@cB.cH.fi", c168, dims, codes16, {0, 1, 0, 0})));
  // Simple requantisation: the packed-gain block kernel and the general form.
  const Clip rq{q8(3, 0.25f), q8(100, 0.1f), 1.0f, 0.0f, -kInf, kInf};
  const auto a = run_clip<QUint8Crouton, QUint8Crouton>("linearclip_simple_rq@cB*2.fi", rq, dims, codes);
  const auto b = run_clip<QUint8Crouton, QUint8Crouton>("linearclip_simple_rq@cB*2.fi", rq, dims, codes, {0, 0, 1, 0});
  // Checked first because the loop indexes b by a's length.
  ASSERT_EQ(a.size(), b.size());
  for (size_t k = 0; k < a.size(); ++k) {
    // The two forms hold the gain of 0.4 differently, so they may part by one code where the
    // general rows above must be equal.
    ASSERT_LE(std::llabs(a[k] - b[k]), 1) << k;
    ASSERT_LE(std::llabs(a[k] - clip_model(rq, codes[k % codes.size()], 255)), 1) << k;
  }
}

TEST(LinearClipOps, WidthChangesKeepOrScaleTheCode) {
  const auto codes8 = all_codes(255, 1);
  const auto codes16 = all_codes(65535, 37);
  const std::vector<uint32_t> dims = {1, 9, 12, 33};
  // Block path (aligned) and the tile path (form 4 or 3 with matching words).
  for (std::array<unsigned, 4> pads : {std::array<unsigned, 4>{0, 0, 0, 0}, std::array<unsigned, 4>{0, 0, 2, 0}}) {
    const Clip same8to16{q16(0, 1.0f), q8(0, 1.0f), 1.0f, 0.0f, -kInf, kInf};
    auto got = run_clip<QUint16Crouton, QUint8Crouton>("linearclip_same@cH.cB.fi", same8to16, dims, codes8, pads);
    for (size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], codes8[k % codes8.size()]);
    // The gain is 256, and the largest result, 255 * 256 = 65280, still fits in 16 bits.
    const Clip by256{q16(0, 1.0f / 256.0f), q8(0, 1.0f), 1.0f, 0.0f, -kInf, kInf};
    got = run_clip<QUint16Crouton_TCM, QUint8Crouton_TCM>("linearclip_256@CH.CB.fi", by256, dims, codes8, pads);
    for (size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], codes8[k % codes8.size()] * 256);
    const Clip same16to8{q8(0, 1.0f), q16(0, 1.0f), 1.0f, 0.0f, -kInf, kInf};
    got = run_clip<QUint8Crouton, QUint16Crouton>("linearclip_same@cB.cH.fi", same16to8, dims, codes16, pads);
    for (size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], std::min<uint32_t>(codes16[k % codes16.size()], 255));
    const Clip by256d{q8(0, 256.0f), q16(0, 1.0f), 1.0f, 0.0f, -kInf, kInf};
    got = run_clip<QUint8Crouton, QUint16Crouton>("linearclip_256@cB.cH.fi", by256d, dims, codes16, pads);
    for (size_t k = 0; k < got.size(); ++k) {
      const uint32_t x = codes16[k % codes16.size()];
      // The gain is 1/256, rounded half up: 384 gives 512 >> 8 = 2, and 65535 gives 256, capped at
      // 255. The aligned path must match exactly; the padded one may differ by one.
      ASSERT_LE(std::llabs(got[k] - int64_t(std::min<uint32_t>((x + 128) >> 8, 255))), pads[2] ? 1 : 0) << x;
    }
  }
}

TEST(LinearClipOps, ShortParameterTensorIsRefused) {
  const Clip c{q8(0, 1.0f), q8(0, 1.0f), 1.0f, 0.0f, -kInf, kInf};
  // Eleven words are one too few, and the run must return -1. The 64 elements take codes 0 to 63,
  // so an identity result could not be mistaken for the fill value 0x5A = 90.
  const auto got = run_clip<QuantUint8, QuantUint8>("linearclip@fB*2.fi", c, {1, 1, 1, 64}, all_codes(255, 1),
                                                    {0, 0, 0, 0}, -1, 11);
  for (auto v : got) EXPECT_EQ(v, 0x5A);
}

}  // namespace
