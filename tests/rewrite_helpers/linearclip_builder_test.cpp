// The rule-time builders of the linear-clip parameter constant: the words
// from the two nodes' quantisations, coefficients read from constant nodes,
// the messages of what cannot be represented, and built constants running
// z::linearclip from a blob against the real-valued model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "../ops_layout/layout_harness.h"
#include "linearclip_params.h"
#include "linearclip_rewrite.h"
#include "rh_util.h"

namespace {

using namespace rhtest;
using namespace kdu::linearclip;
using V = std::vector<int32_t>;
using D = std::vector<uint32_t>;
// An infinite bound means no clipping on that side, and run_built picks its builder by comparing
// against it.
constexpr float kInf = INFINITY;

V as_ints(ParamWords const& p) { return V(p.words.begin(), p.words.end()); }

// Nodes 20 to 23 carry the same types, offsets and scales as the four Quantisation values below,
// so a constant built from the nodes must equal, word for word, the one computed directly. Change
// a node and its Quantisation together.
TEST(LinearClipBuilder, WordsFromTheNodesQuantisations) {
  RuleGraph t;
  t.node("z::Out8", 20, {}, od(DType::QUInt8, {1, 2, 2, 32}, 20, 0.1f));
  t.node("z::In8", 21, {}, od(DType::QUInt8, {1, 2, 2, 32}, 128, 1.0f / 3.0f));
  t.node("z::Out16", 22, {}, od(DType::QUInt16, {1, 2, 2, 32}, 1000, 0.01f));
  t.node("z::In16", 23, {}, od(DType::QUInt16, {1, 2, 2, 32}, 30000, 0.001f));
  const Quantisation q8o{DType::QUInt8, 20, 0.1f}, q8i{DType::QUInt8, 128, 1.0f / 3.0f};
  const Quantisation q16o{DType::QUInt16, 1000, 0.01f}, q16i{DType::QUInt16, 30000, 0.001f};
  struct C {
    OpRef out, in;
    Quantisation qo, qi;
  };
  for (C const& c : {C{20, 21, q8o, q8i}, C{20, 23, q8o, q16i}, C{22, 23, q16o, q16i}, C{22, 21, q16o, q8i}}) {
    OpRef made = linearclip_param_const(t.rp, c.out, c.in, 0.7f, -1.5f, -3.0f, 15.0f);
    EXPECT_EQ(t.dims(made), (D{1, 1, 1, 12}));
    EXPECT_EQ(made.dereference(t.ctx()).output_def.dtype, DType::Int32);
    EXPECT_EQ(t.words(made), as_ints(linearclip_param_words(c.qo, c.qi, 0.7f, -1.5f, -3.0f, 15.0f)));
  }
  // The wrappers clip nothing: the whole output range.
  EXPECT_EQ(uint32_t(t.words(linearclip_param_const_ab(t.rp, 20, 21, 1.0f, 0.0f))[5]), 255u << 16);
  // Word 5 packs the lowest output code in its low half and the highest in its high half, so 65535
  // << 16 is the range 0 to 65535.
  EXPECT_EQ(uint32_t(t.words(linearclip_param_const_ab(t.rp, 22, 23, 1.0f, 0.0f))[5]), 65535u << 16);
  // Coefficients from constant nodes: their first element.
  OpRef a = t.floats(30, {0.75f, 9.0f});
  OpRef b = t.floats(31, {0.25f});
  const V want = as_ints(linearclip_param_words(q8o, q8i, 0.75f, 0.25f, -kInf, kInf));
  EXPECT_EQ(t.words(linearclip_param_const_aref(t.rp, 20, 21, a, 0.25f)), want);
  EXPECT_EQ(t.words(linearclip_param_const_refs(t.rp, 20, 21, a, b)), want);
  // The node has a float type and one element but holds no constant data, so there is no
  // coefficient to read.
  t.node("z::NotConst", 32, {}, od(DType::Float32, {1, 1, 1, 1}));
  EXPECT_THROW(linearclip_param_const_refs(t.rp, 20, 21, a, 32), std::runtime_error);
}

// Both failures still return a constant and only log an error. Each block has its own capture, so
// it compares just its own message.
TEST(LinearClipBuilder, UnsupportedPairsAndEmptyRangesAreReported) {
  RuleGraph t;
  t.node("z::Out8", 20, {}, od(DType::QUInt8, {1, 1, 1, 8}, 0, 1.0f));
  t.node("z::In8", 21, {}, od(DType::QUInt8, {1, 1, 1, 8}, 0, 1.0f));
  t.node("z::InS16", 22, {}, od(DType::QInt16, {1, 1, 1, 8}, 0, 1.0f));
  {
    iotest::LogCapture log;
    const V w = t.words(linearclip_param_const_ab(t.rp, 20, 22, 1.0f, 0.0f));
    // The message gives the input type code, then the output's: 3 is QInt16 and 1 is QUInt8. Word
    // 0 below holds the same pair, output in the low byte: 1 | (3 << 8) = 769.
    EXPECT_EQ(log.text(), "linearclip:1549:ERROR:unsupported situation for requant: 3->1\n");
    ASSERT_EQ(w.size(), 12u);
    for (int k : {1, 2, 3, 4, 5, 10, 11}) EXPECT_EQ(w[size_t(k)], 0) << "word " << k;
    EXPECT_EQ(w[0], 1 | (3 << 8));
  }
  {
    iotest::LogCapture log;
    // The types are supported here, but the lower bound lies above the upper one. With scale 1 and
    // offset 0 the bounds are their own codes, and word 5 keeps them in that reversed order.
    const V w = t.words(linearclip_param_const(t.rp, 20, 21, 1.0f, 0.0f, 200.0f, 100.0f));
    EXPECT_EQ(log.text(), "linearclip:1549:ERROR:unsupported situation for requant: 1->1\n");
    EXPECT_EQ(uint32_t(w[5]), 200u | (100u << 16));
  }
}

// min(max(a x + b, lo), hi) on the dequantised input, to the nearest output
// code.
int64_t clip_model(Quantisation qo, Quantisation qi, float a, float b, float lo, float hi, uint32_t code,
                   int64_t top) {
  // With offset 128 and scale 1/3, code 131 gives x = 1. For a = 0.7 and b = -1.5, y is -0.8,
  // which at output scale 0.1 and offset 20 is code 12.
  const double x = double(qi.scale) * (double(code) - qi.offset);
  const double y = std::min(std::max(double(a) * x + b, double(lo)), double(hi));
  return std::clamp<int64_t>(int64_t(std::floor(y / qo.scale + qo.offset + 0.5)), 0, top);
}

// Builds the constant from graph nodes, then runs the op on tensors with the same shapes and
// quantisations. TO and TI must match the signature and the dtypes in qo and qi, as element sizes
// and code ranges come from them.
template <typename TO, typename TI>
void run_built(char const* sig, Quantisation qo, Quantisation qi, float a, float b, float lo, float hi) {
  SCOPED_TRACE(sig);
  using EI = typename ConcreteTensor<TI>::element_type;
  using EO = typename ConcreteTensor<TO>::element_type;
  const uint32_t in_top = sizeof(EI) == 1 ? 255 : 65535, out_top = sizeof(EO) == 1 ? 255 : 65535;
  const std::vector<uint32_t> dims = {1, 3, 5, 37};
  RuleGraph t;
  t.node("z::Out", 20, {}, od(qo.dtype, dims, qo.offset, qo.scale));
  t.node("z::In", 21, {}, od(qi.dtype, dims, qi.offset, qi.scale));
  // One finite bound is enough to need the builder that takes bounds. Otherwise the coefficients
  // go through constant nodes, so that route is run too.
  const bool clipped = lo > -kInf || hi < kInf;
  OpRef made = clipped ? linearclip_param_const(t.rp, 20, 21, a, b, lo, hi)
                       : linearclip_param_const_refs(t.rp, 20, 21, t.floats(30, {a}), t.floats(31, {b}));
  const V w = t.words(made);

  layouttest::Chain c;
  auto* in = c.flat<TI>(dims, qi.offset, qi.scale);
  auto* out = c.flat<TO>(dims, qo.offset, qo.scale);
  auto* params = c.flat<Tdefs::Int32>({1, 1, 1, 12});
  std::memcpy(params->raw_data(), w.data(), 48);
  std::mt19937 rng(5);
  std::vector<uint32_t> codes(in->total_storage_elements());
  // The first two codes are the ends of the input range; the rest are random, repeatable through
  // the fixed seed.
  for (size_t k = 0; k < codes.size(); ++k) codes[k] = k < 2 ? (k == 0 ? 0 : in_top) : rng() % (in_top + 1);
  for (size_t k = 0; k < codes.size(); ++k) static_cast<EI*>(in->raw_data())[k] = EI(codes[k]);
  std::vector<Op*> ops = c.load({{sig, {in, params}, {out}, {}}});
  ASSERT_EQ(ops.size(), 1u);
  ASSERT_EQ(c.run(ops), 0);
  // The cast comes before the shift because a high code of 32768 or more makes the signed word
  // negative, and the shift would then carry the sign down.
  const int64_t lo_code = w[5] & 0xFFFF, hi_code = uint32_t(w[5]) >> 16;
  for (size_t k = 0; k < codes.size(); ++k) {
    const int64_t got = static_cast<EO const*>(out->raw_data())[k];
    const int64_t want = clip_model(qo, qi, a, b, lo, hi, codes[k], out_top);
    // The result may differ from the real-valued model by one code, but the packed bounds must
    // hold exactly.
    ASSERT_LE(std::llabs(got - want), 1) << "code " << codes[k];
    ASSERT_GE(got, lo_code);
    ASSERT_LE(got, hi_code);
  }
}

TEST(LinearClipBuilder, BuiltConstantsRunTheClipOp) {
  const Quantisation q8a{DType::QUInt8, 20, 0.1f}, q8b{DType::QUInt8, 128, 1.0f / 3.0f};
  const Quantisation q16a{DType::QUInt16, 1000, 0.01f}, q16b{DType::QUInt16, 30000, 1.0f / 300.0f};
  run_built<Tdefs::QuantUint8, Tdefs::QuantUint8>("linearclip@fB*2.fi", q8a, q8b, 0.7f, -1.5f, -3.0f, 15.0f);
  run_built<Tdefs::QuantUint8, Tdefs::QuantUint8>("linearclip@fB*2.fi", q8a, q8b, -0.4f, 2.0f, -kInf, kInf);
  // Input code 0 is -100, so y = -168 is raised to -5, which is output code 500. The largest y is
  // about 203, so the upper bound of 400 is never reached.
  run_built<Tdefs::QuantUint16, Tdefs::QuantUint16>("linearclip@fH*2.fi", q16a, q16b, 1.7f, 2.0f, -5.0f, 400.0f);
  run_built<Tdefs::QuantUint8, Tdefs::QuantUint16>("linearclip@fB.fH.fi", q8a, q16b, 0.9f, -0.3f, -kInf, kInf);
  run_built<Tdefs::QuantUint16, Tdefs::QuantUint8>("linearclip@fH.fB.fi", q16a, q8b, 1.0f, 0.5f, -2.0f, kInf);
}

}  // namespace
