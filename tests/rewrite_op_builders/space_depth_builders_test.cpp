// The transpose-strategy and shape builders of the frame, space and depth
// op files on synthetic graphs: each strategy constant is run through
// z::Transpose_impl on random data and compared with an element model of the
// op it stands for; refused configurations log their lines and still make
// the constant, all zero, and a rule whose builder throws leaves the graph as
// it was.
#include <gtest/gtest.h>

#include <stdexcept>

#include "builder_graph.h"
#include "rewrite/replacement.h"
#include "space_depth_builders.h"

namespace {

using namespace obtest;
using namespace tgtest;
using namespace Tdefs;
using kdu_rewrite::QuickShape;

using Bytes = std::vector<uint8_t>;
using Dims = std::vector<uint32_t>;

// ---- element models (E-byte elements, row-major [b, h, w, d]) ----

size_t at4(Dims const& d, size_t b, size_t h, size_t w, size_t c) { return ((b * d[1] + h) * d[2] + w) * d[3] + c; }

void put(Bytes& out, Bytes const& in, unsigned E, size_t o, size_t i) { std::memcpy(&out[o * E], &in[i * E], E); }

// FrameToDepth: in [F*B, H, W, D] -> [B, H, W, F*D].
Bytes frame_to_depth(Bytes const& in, Dims const& id, unsigned F, unsigned E) {
  const unsigned B = id[0] / F, H = id[1], W = id[2], D = id[3];
  const Dims od = {B, H, W, F * D};
  Bytes out(in.size());
  for (unsigned f = 0; f < F; ++f)
    for (unsigned b = 0; b < B; ++b)
      for (unsigned h = 0; h < H; ++h)
        for (unsigned w = 0; w < W; ++w)
          for (unsigned d = 0; d < D; ++d)
            put(out, in, E, at4(od, b, h, w, f * D + d), at4(id, f * B + b, h, w, d));
  return out;
}

// DepthToFrame: in [B, H, W, F*D] -> [B*F, H, W, D].
Bytes depth_to_frame(Bytes const& in, Dims const& id, unsigned F, unsigned E) {
  const unsigned B = id[0], H = id[1], W = id[2], D = id[3] / F;
  const Dims od = {B * F, H, W, D};
  Bytes out(in.size());
  for (unsigned b = 0; b < B; ++b)
    for (unsigned f = 0; f < F; ++f)
      for (unsigned h = 0; h < H; ++h)
        for (unsigned w = 0; w < W; ++w)
          for (unsigned d = 0; d < D; ++d)
            put(out, in, E, at4(od, b * F + f, h, w, d), at4(id, b, h, w, f * D + d));
  return out;
}

// SpaceToDepth: out (b, h / bh, w / bw, ((h % bh) bw + w % bw) D + d) = in (b, h, w, d).
Bytes space_to_depth(Bytes const& in, Dims const& id, unsigned bh, unsigned bw, unsigned E) {
  const unsigned D = id[3];
  const Dims od = {id[0], id[1] / bh, id[2] / bw, bh * bw * D};
  Bytes out(in.size());
  for (unsigned b = 0; b < id[0]; ++b)
    for (unsigned h = 0; h < id[1]; ++h)
      for (unsigned w = 0; w < id[2]; ++w)
        for (unsigned d = 0; d < D; ++d)
          put(out, in, E, at4(od, b, h / bh, w / bw, ((h % bh) * bw + w % bw) * D + d), at4(id, b, h, w, d));
  return out;
}

// DepthToSpace: out (b, h bh + kh, w bw + kw, d) = in (b, h, w, c) with
// c = (kh bw + kw) D + d (default order) or d bh bw + kh bw + kw (CRD).
Bytes depth_to_space(Bytes const& in, Dims const& id, unsigned bh, unsigned bw, unsigned E, bool crd) {
  const unsigned D = id[3] / (bh * bw);
  const Dims od = {id[0], id[1] * bh, id[2] * bw, D};
  Bytes out(in.size());
  for (unsigned b = 0; b < id[0]; ++b)
    for (unsigned h = 0; h < id[1]; ++h)
      for (unsigned w = 0; w < id[2]; ++w)
        for (unsigned kh = 0; kh < bh; ++kh)
          for (unsigned kw = 0; kw < bw; ++kw)
            for (unsigned d = 0; d < D; ++d) {
              const unsigned c = crd ? d * bh * bw + kh * bw + kw : (kh * bw + kw) * D + d;
              put(out, in, E, at4(od, b, h * bh + kh, w * bw + kw, d), at4(id, b, h, w, c));
            }
  return out;
}

// ---- running records through z::Transpose_impl ----

template <typename T>
char const* transpose_sig() {
  if constexpr (std::is_same_v<T, QuantUint8>) return "Transpose_impl@fB*2.fi.t";
  else if constexpr (std::is_same_v<T, QuantUint16>) return "Transpose_impl@fH*2.fi.t";
  else return "Transpose_impl@ff*2.fi.t";
}

// The input bytes through one Transpose_impl per record, in turn.
template <typename T>
Bytes run_records(Dims const& in_dims, Bytes const& in_bytes, std::vector<std::vector<int32_t>> const& recs) {
  Chain c;
  auto* in = c.flat<T>(in_dims);
  EXPECT_EQ(in->total_storage_bytes(), in_bytes.size());
  std::memcpy(in->raw_data(), in_bytes.data(), in_bytes.size());
  std::vector<OpSpec> ops;
  Tensor* prev = in;
  for (auto const& r : recs) {
    auto* out = c.flat<T>({uint32_t(r[21]), uint32_t(r[22]), uint32_t(r[23]), uint32_t(r[24])});
    ops.push_back({transpose_sig<T>(), {prev, ints(c, r), floats(c, {0, 1, 2, 3})}, {out}, {}});
    prev = out;
  }
  std::vector<Op*> loaded = c.load(ops);
  EXPECT_EQ(loaded.size(), ops.size());
  EXPECT_EQ(c.run(loaded), 0);
  auto const* p = static_cast<uint8_t const*>(prev->raw_data());
  return Bytes(p, p + prev->total_storage_bytes());
}

template <typename T>
DType dtype_of() {
  return T::dtype;
}

class SpaceDepthBuilders : public BuilderGraph {
 protected:
  // The 25 words of a strategy node, checked to be an Int32 [1, 1, 1, 25]
  // whose strategy code is set when it was planned.
  std::vector<int32_t> record(OpRef r, bool planned = true) {
    EXPECT_EQ(at(r).name, tag("$Const"));
    EXPECT_EQ(at(r).output_def.dtype, DType::Int32);
    EXPECT_EQ(dims_of(r), (std::vector<unsigned>{1, 1, 1, 25}));
    std::vector<int32_t> w = values<int32_t>(r);
    EXPECT_EQ(w.size(), 25u);
    w.resize(25);
    if (planned) {
      EXPECT_NE(w[0], 0);
    }
    return w;
  }
  static std::vector<int32_t> tail(std::vector<int32_t> const& w) { return {w[21], w[22], w[23], w[24]}; }
  static std::vector<int32_t> dims4(QuickShape const& s) {
    return {int32_t(s.dims[0]), int32_t(s.dims[1]), int32_t(s.dims[2]), int32_t(s.dims[3])};
  }
  Bytes random_bytes(size_t n, unsigned seed) {
    Bytes b(n);
    random_fill(b.data(), n, seed);
    return b;
  }

  template <typename T>
  void frames_case(unsigned F, unsigned B, unsigned H, unsigned W, unsigned D) {
    SCOPED_TRACE(testing::Message() << "F " << F << " B " << B << " H " << H << " W " << W << " D " << D);
    const unsigned E = DType_info(T::dtype) & 0xFF;
    const DType t = dtype_of<T>();
    const OpRef frames = constant<int32_t>(DType::Int32, {1, 1, 1, 1}, {int32_t(F)});
    // FrameToDepth: out gives B, H, W; in gives D.
    const Dims fin = {F * B, H, W, D};
    const OpRef f_in = plain("In", odef(t, {F * B, H, W, D}));
    const OpRef f_out = plain("FrameToDepth", odef(t, {B, H, W, F * D}), {f_in, frames});
    const auto fr = record(kdu_rewrite::f2d_strategy(rp, f_out, f_in, frames));
    EXPECT_EQ(tail(fr), (std::vector<int32_t>{int32_t(B), int32_t(H * W), int32_t(F), int32_t(D)}));
    EXPECT_EQ(dims4(kdu_rewrite::f2d_shape(rp, f_out, f_in, frames)), tail(fr));
    const Bytes fb = random_bytes(size_t(F) * B * H * W * D * E, F + 7 * D);
    EXPECT_EQ(run_records<T>(fin, fb, {fr}), frame_to_depth(fb, fin, F, E));
    // DepthToFrame: out gives H, W, D; in gives B.
    const Dims din = {B, H, W, F * D};
    const OpRef d_in = plain("In", odef(t, {B, H, W, F * D}));
    const OpRef d_out = plain("DepthToFrame", odef(t, {B * F, H, W, D}), {d_in, frames});
    const auto dr = record(kdu_rewrite::d2f_strategy(rp, d_out, d_in, frames));
    EXPECT_EQ(tail(dr), (std::vector<int32_t>{int32_t(B), int32_t(F), int32_t(H * W), int32_t(D)}));
    EXPECT_EQ(dims4(kdu_rewrite::d2f_shape(rp, d_out, d_in, frames)), tail(dr));
    EXPECT_EQ(run_records<T>(din, fb, {dr}), depth_to_frame(fb, din, F, E));
  }

  template <typename T>
  void space_case(OpRef block, unsigned bh, unsigned bw, unsigned B, unsigned H, unsigned W, unsigned D) {
    SCOPED_TRACE(testing::Message() << "block " << bh << "x" << bw << " B " << B << " H " << H << " W " << W
                                    << " D " << D);
    const unsigned E = DType_info(T::dtype) & 0xFF;
    const DType t = dtype_of<T>();
    const Dims sp = {B, H * bh, W * bw, D};   // the space side
    const Dims dp = {B, H, W, D * bh * bw};   // the depth side
    const Bytes bytes = random_bytes(size_t(B) * H * W * D * bh * bw * E, bh * 31 + bw + D);
    // SpaceToDepth.
    const OpRef s_in = plain("In", odef(t, {sp[0], sp[1], sp[2], sp[3]}));
    const OpRef s_out = plain("SpaceToDepth", odef(t, {dp[0], dp[1], dp[2], dp[3]}), {s_in, block});
    const auto sr = record(kdu_rewrite::s2d_strategy(rp, s_out, s_in, block));
    EXPECT_EQ(tail(sr), (std::vector<int32_t>{int32_t(B * H), int32_t(W), int32_t(bh), int32_t(bw * D)}));
    EXPECT_EQ(dims4(kdu_rewrite::s2d_shape(rp, s_out, s_in, block)), tail(sr));
    EXPECT_EQ(run_records<T>(sp, bytes, {sr}), space_to_depth(bytes, sp, bh, bw, E));
    // Default-order depth-to-space in one transpose.
    const OpRef x_in = plain("In", odef(t, {dp[0], dp[1], dp[2], dp[3]}));
    const OpRef x_out = plain("x2s_opt", odef(t, {sp[0], sp[1], sp[2], sp[3]}), {x_in, block});
    const auto xr = record(kdu_rewrite::x2s_strategy(rp, x_out, x_in, block));
    EXPECT_EQ(tail(xr), (std::vector<int32_t>{int32_t(B * H), int32_t(bh), int32_t(W), int32_t(bw * D)}));
    EXPECT_EQ(run_records<T>(dp, bytes, {xr}), depth_to_space(bytes, dp, bh, bw, E, false));
    // CRD depth-to-space in two transposes.
    const auto c0 = record(kdu_rewrite::d2s_crd_strategy(rp, x_out, x_in, block, 0));
    const auto c1 = record(kdu_rewrite::d2s_crd_strategy(rp, x_out, x_in, block, 1));
    EXPECT_EQ(tail(c0), (std::vector<int32_t>{int32_t(B * H), int32_t(W), int32_t(bw), int32_t(bh * D)}));
    EXPECT_EQ(tail(c1), (std::vector<int32_t>{int32_t(B * H), int32_t(bh), int32_t(W * bw), int32_t(D)}));
    EXPECT_EQ(run_records<T>(dp, bytes, {c0, c1}), depth_to_space(bytes, dp, bh, bw, E, true));
  }
};

TEST_F(SpaceDepthBuilders, FrameStrategiesMatchTheOps) {
  frames_case<QuantUint8>(3, 2, 4, 5, 7);
  frames_case<QuantUint16>(2, 1, 3, 3, 16);
  frames_case<PlainFloat>(4, 3, 1, 2, 3);
  frames_case<QuantUint8>(1, 2, 2, 2, 5);  // one frame: a plain copy
  // The shapes keep the first operand's rank and the dims past the fourth.
  const OpRef frames = constant<float>(DType::Float32, {1, 1, 1, 1}, {3.75f});
  const OpRef out5 = plain("Out", odef(DType::QUInt8, {2, 3, 4, 5, 6}));
  const OpRef in4 = plain("In", odef(DType::QUInt8, {9, 3, 4, 7}));
  const QuickShape f = kdu_rewrite::f2d_shape(rp, out5, in4, frames);
  EXPECT_EQ(std::vector<unsigned>(f.dims, f.dims + f.rank), (std::vector<unsigned>{2, 12, 3, 7, 6}));
  const QuickShape d = kdu_rewrite::d2f_shape(rp, out5, in4, frames);
  EXPECT_EQ(std::vector<unsigned>(d.dims, d.dims + d.rank), (std::vector<unsigned>{9, 3, 12, 5, 6}));
}

TEST_F(SpaceDepthBuilders, SpaceAndDepthStrategiesMatchTheOps) {
  // Int32 block {bh, bw}; a float block of one value serves as both, truncated.
  space_case<QuantUint8>(constant<int32_t>(DType::Int32, {1, 1, 1, 2}, {2, 3}), 2, 3, 2, 3, 4, 5);
  space_case<QuantUint16>(constant<int32_t>(DType::Int32, {1, 1, 1, 2}, {3, 2}), 3, 2, 1, 2, 5, 8);
  space_case<PlainFloat>(constant<float>(DType::Float32, {1, 1, 1, 1}, {2.9f}), 2, 2, 2, 3, 3, 3);
  space_case<QuantUint8>(constant<int32_t>(DType::Int32, {1, 1, 1, 2}, {1, 4}), 1, 4, 1, 4, 2, 32);
  space_case<QuantUint16>(constant<float>(DType::Float32, {1, 1, 1, 2}, {2.5f, 3.99f}), 2, 3, 1, 3, 2, 4);
}

// Every refused configuration logs the file's two lines (a bad mode only the
// second) and still makes the constant, all 25 words zero.
TEST_F(SpaceDepthBuilders, RefusedConfigurationsGiveAnAllZeroConstant) {
  const OpRef block = constant<int32_t>(DType::Int32, {1, 1, 1, 2}, {2, 2});
  const OpRef frames = constant<int32_t>(DType::Int32, {1, 1, 1, 1}, {2});
  const OpRef not_const = plain("Block", odef(DType::Int32, {1, 1, 1, 2}));
  const OpRef in4 = plain("In", odef(DType::QUInt8, {1, 4, 4, 4}));
  const OpRef in3 = plain("In", odef(DType::QUInt8, {4, 4, 4}));
  const OpRef in16 = plain("In", odef(DType::QUInt16, {1, 4, 4, 4}));
  const OpRef out8 = plain("Out", odef(DType::QUInt8, {1, 2, 2, 16}));
  const OpRef bad_t_in = plain("In", odef(DType::UNKNOWN, {1, 4, 4, 4}));
  const OpRef bad_t_out = plain("Out", odef(DType::UNKNOWN, {1, 2, 2, 16}));
  const std::vector<int32_t> zeros(25, 0);
  using Fn = OpRef (*)(kora::Replacement&, OpRef const&, OpRef const&, OpRef const&);
  struct Builder {
    char const* name;
    Fn fn;
    OpRef k;
    char const* lines;
  };
  const Builder builders[] = {
      {"f2d", &kdu_rewrite::f2d_strategy, frames,
       "frame_to_depth:250:ERROR:bad transpose configuration\n"
       "frame_to_depth:272:ERROR:making invalid transpose strategy\n"},
      {"d2f", &kdu_rewrite::d2f_strategy, frames,
       "depth_to_frame:244:ERROR:bad transpose configuration\n"
       "depth_to_frame:266:ERROR:making invalid transpose strategy\n"},
      {"s2d", &kdu_rewrite::s2d_strategy, block,
       "space_to_depth:171:ERROR:bad transpose configuration\n"
       "space_to_depth:200:ERROR:making invalid transpose strategy\n"},
      {"x2s", &kdu_rewrite::x2s_strategy, block,
       "batch_to_space_opt:1405:ERROR:bad transpose configuration\n"
       "batch_to_space_opt:1434:ERROR:making invalid transpose strategy\n"},
  };
  struct Config {
    char const* what;
    OpRef out, in;
    bool constant;
  };
  const Config configs[] = {
      {"constant without tensor", out8, in4, false},
      {"input of rank 3", out8, in3, true},
      {"element types differ", out8, in16, true},
      {"no element size", bad_t_out, bad_t_in, true},
  };
  for (Builder const& b : builders) {
    for (Config const& c : configs) {
      SCOPED_TRACE(std::string(b.name) + ": " + c.what);
      const size_t before = node_count();
      OpRef made;
      const std::string log = captured([&] { made = b.fn(rp, c.out, c.in, c.constant ? b.k : not_const); });
      EXPECT_EQ(log, b.lines);
      EXPECT_EQ(node_count(), before + 1);
      EXPECT_EQ(record(made, false), zeros);
    }
  }
  // The CRD builder: its own lines; a mode other than 0 and 1 logs the second alone.
  const OpRef crd_out = plain("Out", odef(DType::QUInt8, {1, 8, 8, 1}));
  OpRef made;
  std::string log = captured([&] { made = kdu_rewrite::d2s_crd_strategy(rp, crd_out, in3, block, 0); });
  EXPECT_EQ(log,
            "depth_to_space:572:ERROR:bad transpose configuration\n"
            "depth_to_space:613:ERROR:making invalid transpose strategy\n");
  EXPECT_EQ(record(made, false), zeros);
  log = captured([&] { made = kdu_rewrite::d2s_crd_strategy(rp, crd_out, in4, block, 2); });
  EXPECT_EQ(log, "depth_to_space:613:ERROR:making invalid transpose strategy\n");
  EXPECT_EQ(record(made, false), zeros);
  // The shape builders refuse a frames or block node without values.
  EXPECT_THROW(kdu_rewrite::f2d_shape(rp, out8, in4, not_const), std::runtime_error);
  EXPECT_THROW(kdu_rewrite::d2f_shape(rp, out8, in4, not_const), std::runtime_error);
  EXPECT_THROW(kdu_rewrite::s2d_shape(rp, out8, in4, not_const), std::runtime_error);
  // A reference that names no node.
  EXPECT_THROW(kdu_rewrite::s2d_strategy(rp, out8, OpRef(0x77), block), std::runtime_error);
}

// SpaceToDepth(x, block) -> Transpose_impl(x, strategy, perm) as a rule: it
// applies with a constant block; with a block that is not constant the
// strategy is all zero and the shape builder throws out of the attempt, and
// the graph keeps the old node.
OpRef s2d_to_transpose(kora::Replacement& rp, OpDef const& d) {
  const OpRef strategy = kdu_rewrite::s2d_strategy(rp, d.id, d.inputs[0], d.inputs[1]);
  OutputDef o = d.output_def;
  kdu_rewrite::s2d_shape(rp, d.id, d.inputs[0], d.inputs[1]).to_outdef(o);
  const unsigned perm[4] = {0, 2, 1, 3};
  const OpRef p = rp.gen_Shape_in_graph(d, 4, perm);
  const OpDef like = d.make_output_exemplar(&o, nullptr);
  return kora::repl::gen_node(tag("Transpose_impl"), {d.inputs[0], strategy, p}, like, "z");
}

kora::entire_defopt s2d_rule() {
  return {rw_test::P("SpaceToDepth", {"x", "b"}), {}, kora::replacement_fn::from_plain(&s2d_to_transpose)};
}

TEST_F(SpaceDepthBuilders, RuleAppliesOnlyWithAPlannableStrategy) {
  kora::GraphOptInfo rule(1, 0, &s2d_rule);
  rule.build_matchop();
  const OpRef block = constant<int32_t>(DType::Int32, {1, 1, 1, 2}, {2, 2});
  const OpRef x = plain("In", odef(DType::QUInt8, {1, 4, 6, 3}));
  OpDef* s2d = defs.find(plain("SpaceToDepth", odef(DType::QUInt8, {1, 2, 3, 12}), {x, block}).id);
  const OpRef sink = plain("Out", odef(DType::QUInt8, {1, 2, 3, 12}), {s2d->id});
  ASSERT_TRUE(rp.attempt(rule, *s2d));
  OpDef const& t = at(at(sink).inputs[0]);
  EXPECT_EQ(t.name, tag("z::Transpose_impl"));
  EXPECT_EQ(t.inputs[0], x);
  EXPECT_EQ(dims_of(t.id), (std::vector<unsigned>{2, 3, 2, 6}));
  EXPECT_EQ(tail(record(t.inputs[1])), (std::vector<int32_t>{2, 3, 2, 6}));

  const OpRef dyn = plain("Block", odef(DType::Int32, {1, 1, 1, 2}));
  OpDef* s2 = defs.find(plain("SpaceToDepth", odef(DType::QUInt8, {1, 2, 3, 12}), {x, dyn}).id);
  const OpRef sink2 = plain("Out", odef(DType::QUInt8, {1, 2, 3, 12}), {s2->id});
  const std::string log = captured([&] { EXPECT_THROW(rp.attempt(rule, *s2), std::runtime_error); });
  EXPECT_NE(log.find("space_to_depth:171:ERROR:bad transpose configuration"), std::string::npos);
  EXPECT_EQ(at(sink2).inputs[0], OpRef(s2->id));
  EXPECT_FALSE(s2->has_flag(kOpDefDeleted));
}

// The depth-to-space consumer test and the aligned-slice insertion.
TEST_F(SpaceDepthBuilders, AlignedSliceAfterDepthToSpaceInputs) {
  const OutputDef f = odef(DType::QUInt8, {1, 4, 4, 8});
  const OutputDef big = odef(DType::QUInt8, {1, 2, 2, 32});
  const OpRef x = plain("In", big);
  const OpRef y = plain("In", big);
  const OpRef k = constant<int32_t>(DType::Int32, {1, 1, 1, 2}, {2, 2});
  const OpRef d2s = plain("z::DepthToSpace", f, {x, k});
  const OpRef d2s_b = plain("z::DepthToSpace", odef(DType::QUInt8, {1, 4, 4, 8}, 3, 0.5f), {y, k});
  const OpRef crd = plain("z::DepthToSpace_crd", f, {y, k});
  const OpRef other = plain("In", f);
  struct Case {
    std::vector<OpRef> ins;
    bool feeds;
  };
  const Case cases[] = {
      {{other, d2s}, true}, {{d2s, other}, false}, {{other, crd}, false}, {{d2s}, false}, {{}, false},
      {{other, crd, d2s_b}, true},
  };
  for (Case const& c : cases) {
    OpDef const& n = at(plain("Add", f, c.ins));
    EXPECT_EQ(kdu_rewrite::d2s_feeds_node(rp, n), c.feeds) << c.ins.size();
  }

  const OpRef add = plain("Add", odef(DType::QUInt8, {1, 4, 4, 8}, 1, 0.25f), {d2s, crd, other, d2s_b});
  const OpRef made = kdu_rewrite::d2s_insert_aligned_slice(rp, at(add));
  OpDef const& m = at(made);
  EXPECT_NE(made, add);
  EXPECT_EQ(m.name, at(add).name);
  EXPECT_TRUE(kora::compare_eq(m.output_def, at(add).output_def));
  ASSERT_EQ(m.inputs.size(), 4u);
  EXPECT_EQ(m.inputs[1], crd);
  EXPECT_EQ(m.inputs[2], other);
  for (int i : {0, 3}) {
    const OpRef src = i == 0 ? d2s : d2s_b;
    OpDef const& s = at(m.inputs[i]);
    EXPECT_EQ(s.name, tag("z::AlignedSlice"));
    ASSERT_EQ(s.inputs.size(), 2u);
    EXPECT_EQ(s.inputs[0], src);
    EXPECT_TRUE(kora::compare_eq(s.output_def, at(src).output_def));
    OpDef const& z = at(s.inputs[1]);
    EXPECT_EQ(z.name, tag("$Shape"));
    EXPECT_EQ(dims_of(z.id), (std::vector<unsigned>{0, 0, 0, 0}));
  }
}

}  // namespace
