// z::Split and z::NonZero through prepared blobs, against independent
// models: split blocks, bad axes and starts failing with nothing written;
// nonzero rows of the reference, general and fast forms, the repeated last
// row, more nonzero elements than rows, and the rebuilt signatures.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "nonzero_ops.h"
#include "op/op_table.h"
#include "tg_util.h"

namespace {

using namespace tgtest;
using namespace Tdefs;

// The three signatures rebuilt from their implementations' parameter types:
// output first ("Fi" int32 in TCM, "Fs" quantised int32 in TCM), then the
// 8-bit quantised input in TCM ("FB"); different codes are joined by ".".
static_assert(kora::op_signature<"NonZero", &nonzero_cwu_impl<Int32_TCM, nonzero_general_decoder>>::view ==
              "NonZero@Fi.FB");
// The general and fast decoders take the same parameter types, so the two signatures differ only
// in the name given as the first template argument.
static_assert(kora::op_signature<"NonZero.fast", &nonzero_cwu_impl<Int32_TCM, nonzero_fast_decoder>>::view ==
              "NonZero.fast@Fi.FB");
// This form shares the name "NonZero" with the general Int32 one; only the output code, Fs against
// Fi, keeps the two signatures apart.
static_assert(kora::op_signature<"NonZero", &nonzero_cwu_impl<QuantInt32_TCM, nonzero_general_decoder>>::view ==
              "NonZero@Fs.FB");

// Each output takes a block of the input along one axis: the block begins at that output's entry
// in the starts tensor, and its length is the output's own size on that axis. Here widths 2, 3 and
// 1 at starts 0, 2 and 5 cover input columns 0-1, 2-4 and 5.
TEST(Split, BlocksAlongTheAxis) {
  Chain c;
  auto* in = c.flat<QuantUint8>({1, 4, 6, 8}, 2, 0.5f);
  // The 192 codes run from 3 to 194, so no two elements are equal and a copy from the wrong place
  // shows up.
  for (unsigned i = 0; i < 192; ++i) static_cast<uint8_t*>(in->raw_data())[i] = uint8_t(i + 3);
  auto* o0 = c.flat<QuantUint8>({1, 4, 2, 8}, 2, 0.5f);
  auto* o1 = c.flat<QuantUint8>({1, 4, 3, 8}, 2, 0.5f);
  auto* o2 = c.flat<QuantUint16>({1, 4, 1, 8}, 100, 0.25f);  // re-encoded
  auto* single = c.flat<QuantUint8>({1, 4, 6, 5}, 2, 0.5f);
  // The second op counts its axis from the end: -1 is axis 3, and start 3 with an output depth of
  // 5 takes depths 3 to 7.
  std::vector<Op*> ops = c.load({{"Split@t.t*.t*3", {in, floats(c, {2}), floats(c, {0, 2, 5})}, {o0, o1, o2}, {}},
                                 {"Split@t.t*.t*3", {in, floats(c, {-1}), floats(c, {3})}, {single}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  for (long h = 0; h < 4; ++h)
    for (long d = 0; d < 8; ++d) {
      for (long w = 0; w < 2; ++w) EXPECT_EQ(at(o0, {0, h, w, d}), at(in, {0, h, w, d}));
      for (long w = 0; w < 3; ++w) EXPECT_EQ(at(o1, {0, h, w, d}), at(in, {0, h, w + 2, d}));
      // The scale goes from 0.5 to 0.25, so each input step becomes two output steps around the
      // new offset. Input element (0, 0, 5, 0) is byte 40 with code 43, which gives (43 - 2) * 2 +
      // 100 = 182. The largest code, 194, gives 484, which needs the 16-bit output.
      EXPECT_EQ(at(o2, {0, h, 0, d}), uint16_t((int32_t(at(in, {0, h, 5, d})) - 2) * 2 + 100));
    }
  for (long h = 0; h < 4; ++h)
    for (long w = 0; w < 6; ++w)
      for (long d = 0; d < 5; ++d) EXPECT_EQ(at(single, {0, h, w, d}), at(in, {0, h, w, d + 3}));
}

TEST(Split, BadAxisOrStartFailsWithNothingWritten) {
  struct Bad {
    char const* what;
    float axis;
    std::vector<float> starts;
  };
  // Both outputs are wide enough to make the limits exact: start 4 with o1's width 3 would end at
  // column 7 of 6. In that case o0's own block, 0 to 1, is valid, yet o0 must stay untouched too,
  // so all blocks have to be checked before the first copy.
  const Bad bad[] = {{"axis 4", 4, {0, 2}},       {"axis -5", -5, {0, 2}},     {"start past the end", 2, {0, 4}},
                     {"negative start", 2, {-1, 2}}, {"too few starts", 2, {0}}, {"NaN axis", std::nanf(""), {0, 2}}};
  for (Bad const& k : bad) {
    SCOPED_TRACE(k.what);
    Chain c;
    auto* in = c.flat<QuantUint8>({1, 4, 6, 8});
    auto* o0 = c.flat<QuantUint8>({1, 4, 2, 8});
    auto* o1 = c.flat<QuantUint8>({1, 4, 3, 8});
    poison(o0, 0xEE);
    poison(o1, 0xEE);
    std::vector<Op*> ops = c.load({{"Split@t.t*.t*3", {in, floats(c, {k.axis}), floats(c, k.starts)}, {o0, o1}, {}}});
    // The op reports a bad parameter as status 2 when it runs; the blob itself still loads.
    EXPECT_EQ(c.run(ops), 2);
    EXPECT_TRUE(all_bytes(o0, 0xEE));
    EXPECT_TRUE(all_bytes(o1, 0xEE));
  }
  // Axis -4 is accepted.
  Chain c;
  // Axis -4 is axis 0 of a rank-4 tensor. Start 1 plus the output's 2 batches reaches exactly the
  // input's 3, the largest block that fits.
  auto* in = c.flat<QuantUint8>({3, 1, 1, 2});
  auto* o0 = c.flat<QuantUint8>({2, 1, 1, 2});
  std::vector<Op*> ops = c.load({{"Split@t.t*.t*3", {in, floats(c, {-4}), floats(c, {1})}, {o0}, {}}});
  EXPECT_EQ(c.run(ops), 0);
}

// Independent model: the last k coordinates of each nonzero element, rows
// after the last one repeating it, only the first N rows.
std::vector<int32_t> nonzero_model(std::vector<uint8_t> const& v, std::array<uint32_t, 4> d, uint8_t z, uint32_t N,
                                   uint32_t k) {
  std::vector<int32_t> rows;
  for (uint32_t f = 0; f < v.size(); ++f) {
    if (v[f] == z) continue;
    // Splits the flat row-major index into four coordinates. With dims 1x2x2x4, index 12 gives
    // 12/16 = 0, 12/8 % 2 = 1, 12/4 % 2 = 1 and 12 % 4 = 0; k = 3 then keeps (1, 1, 0).
    const uint32_t c[4] = {f / (d[1] * d[2] * d[3]), f / (d[2] * d[3]) % d[1], f / d[3] % d[2], f % d[3]};
    for (uint32_t j = 0; j < k; ++j) rows.push_back(int32_t(c[4 - k + j]));
  }
  std::vector<int32_t> out(size_t(N) * k, 0);
  const size_t have = rows.size() / (k == 0 ? 1 : k);
  // With no nonzero element the output stays all zero, and the test on have also keeps have - 1
  // from wrapping. Otherwise min(r, have - 1) repeats the last row: two nonzero elements and N = 6
  // give rows 0, 1, 1, 1, 1, 1.
  for (uint32_t r = 0; r < N && have != 0; ++r)
    for (uint32_t j = 0; j < k; ++j) out[size_t(r) * k + j] = rows[std::min<size_t>(r, have - 1) * k + j];
  return out;
}

// One input shape with the flat row-major indices of its nonzero elements. N is the number of
// output rows and k the number of trailing coordinates in each; the reference test works out its
// own k from the dims.
struct NzCase {
  char const* what;
  std::array<uint32_t, 4> d;
  std::vector<uint32_t> nonzero_at;
  uint32_t N, k;
};

// Several indices sit on group edges. The 200-element case has 127 and 128 on either side of the
// first 128-element group. The large case has 4 * 4 * 64 * 150 = 153600 elements, so 76800 opens
// group 600 and 153599 is the very last element.
const NzCase kNzCases[] = {
    {"two nonzero elements in six", {1, 1, 2, 3}, {1, 5}, 6, 2},
    {"k 4, one element", {2, 1, 1, 4}, {6}, 5, 4},
    {"k 1", {1, 1, 1, 8}, {0, 3, 7}, 4, 1},
    {"none", {1, 2, 3, 4}, {}, 3, 3},
    {"200 elements: second group partly past the end", {1, 1, 8, 25}, {5, 127, 128, 150, 199}, 7, 2},
    {"power-of-two dims", {1, 1, 4, 8}, {3, 9, 31}, 4, 2},
    {"k 3 on 1x2x2x4", {1, 2, 2, 4}, {12}, 2, 3},
    {"odd dims, k 3", {1, 3, 5, 7}, {0, 8, 50, 104}, 6, 3},
    {"more nonzero elements than rows", {1, 2, 4, 8}, {1, 2, 3, 4, 5, 40, 63}, 3, 3},
    {"exactly N", {1, 2, 4, 8}, {1, 2, 63}, 3, 3},
    {"large: 1200 groups", {4, 4, 64, 150}, {0, 1, 5000, 76799, 76800, 150000, 153599}, 9, 4},
};

template <typename OutT>
void nonzero_case(std::string const& sig, NzCase const& k, bool fast) {
  SCOPED_TRACE(sig + " " + k.what);
  // v & (v - 1) clears the lowest set bit, so it is zero for 8 but 24 for 25. The fast form is run
  // only on cases where all four dims pass.
  const bool pow2 = std::all_of(k.d.begin(), k.d.end(), [](uint32_t v) { return (v & (v - 1)) == 0; });
  if (fast && !pow2) return;
  Chain c;
  // Nonzero means a code other than the input's zero offset, so the background is filled with 128.
  // The marked elements get 7, 8 and so on, which stay well below it.
  const uint8_t z = 128;
  std::vector<uint32_t> dims(k.d.begin(), k.d.end());
  auto* in = c.flat<QuantUint8_TCM>(dims, z, 0.5f);
  const uint32_t E = k.d[0] * k.d[1] * k.d[2] * k.d[3];
  std::vector<uint8_t> v(E, z);
  for (uint32_t i = 0; i < k.nonzero_at.size(); ++i) v[k.nonzero_at[i]] = uint8_t(7 + i);
  std::memcpy(in->raw_data(), v.data(), E);
  auto* out = c.flat<OutT>({1, 1, k.N, k.k});
  poison(out, 0xEE);
  std::vector<Op*> ops = c.load({{sig, {in}, {out}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  // The repeated rows go out by DMA, so the run is finished before the output and its guard bytes
  // are read.
  c.finish_run();
  // For the case without nonzero elements this expects zeros over the 0xEE fill, so the vector
  // forms must write the rows even then; the reference form leaves them alone.
  std::vector<int32_t> want = nonzero_model(v, k.d, z, k.N, k.k);
  auto* got = static_cast<int32_t*>(out->raw_data());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "word " << i;
  EXPECT_TRUE(guard_intact(out, 0xEE));
}

// The repeated rows go by DMA: every engine mode.
TEST(NonZero, VectorFormsAgainstModel) {
  for (int mode : {DMA_ENGINE_IMMEDIATE, DMA_ENGINE_DEFERRED, DMA_ENGINE_THREADED}) {
    SCOPED_TRACE(iotest::mode_name(mode));
    iotest::ModeGuard guard(mode);
    for (NzCase const& k : kNzCases) {
      nonzero_case<Int32_TCM>("NonZero@Fi.FB", k, false);
      nonzero_case<QuantInt32_TCM>("NonZero@Fs.FB", k, false);
      nonzero_case<Int32_TCM>("NonZero.fast@Fi.FB", k, true);
    }
  }
}

TEST(NonZero, FastRowReducesEveryAxis) {
  // [1, 2, 2, 4], the nonzero element at flat index 12: (1, 1, 0).
  Chain c;
  auto* in = c.flat<QuantUint8_TCM>({1, 2, 2, 4}, 0, 1.0f);
  // Index 12 divided by depth 4 is 3, which becomes width coordinate 1 only after reduction by the
  // width of 2. A decoder that skipped that step would give 3 in r[1].
  static_cast<uint8_t*>(in->raw_data())[12] = 1;
  auto* out = c.flat<Int32_TCM>({1, 1, 1, 3});
  std::vector<Op*> ops = c.load({{"NonZero.fast@Fi.FB", {in}, {out}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  auto* r = static_cast<int32_t*>(out->raw_data());
  EXPECT_EQ(r[0], 1);
  EXPECT_EQ(r[1], 1);
  EXPECT_EQ(r[2], 0);
}

TEST(NonZero, VectorRowsRefuseOutputsAndDimsTheyCannotServe) {
  struct Bad {
    char const* sig;
    std::vector<uint32_t> in, out;
  };
  // In turn: dims 3 and 5 are not powers of two, which the fast form needs; five coordinates are
  // asked of a rank-4 input; and the output has height 2 where the rows expect 1.
  const Bad bad[] = {{"NonZero.fast@Fi.FB", {1, 1, 3, 5}, {1, 1, 4, 2}},
                     {"NonZero@Fi.FB", {1, 1, 4, 4}, {1, 1, 4, 5}},
                     {"NonZero@Fs.FB", {1, 1, 4, 4}, {1, 2, 4, 2}}};
  for (Bad const& k : bad) {
    SCOPED_TRACE(k.sig);
    Chain c;
    auto* in = c.flat<QuantUint8_TCM>(k.in);
    auto* out = c.flat<Int32_TCM>(k.out);
    auto* qout = c.flat<QuantInt32_TCM>(k.out);
    std::string err;
    // The cast to Tensor* gives the conditional a common type, as the two output pointers are of
    // unrelated classes. The output has to match the signature's type code, so that only the dims
    // can be at fault.
    c.load({{k.sig, {in}, {std::string(k.sig).find("Fs") != std::string::npos ? static_cast<Tensor*>(qout) : out}, {}}},
           true, &err);
    EXPECT_FALSE(err.empty());
  }
}

TEST(NonZero, ReferenceAgainstModel) {
  for (NzCase const& k : kNzCases) {
    SCOPED_TRACE(k.what);
    Chain c;
    std::vector<uint32_t> dims(k.d.begin(), k.d.end());
    auto* in = c.flat<PlainFloat>(dims);
    const uint32_t E = k.d[0] * k.d[1] * k.d[2] * k.d[3];
    std::vector<uint8_t> v(E, 0);
    auto* f = static_cast<float*>(in->raw_data());
    // Both 0.0 and NaN must count as zero here: v stays 0 for them, and only the -1.5 elements set
    // below are marked.
    for (uint32_t i = 0; i < E; ++i) f[i] = (i % 3 == 0) ? 0.0f : std::numeric_limits<float>::quiet_NaN();
    for (uint32_t i : k.nonzero_at) f[i] = -1.5f, v[i] = 1;
    // The row length is the rank left after dropping leading dims of 1: 1x2x2x4 gives 3, 1x1x8x25
    // gives 2 and 1x1x1x8 gives 1.
    const uint32_t kk = k.d[0] != 1 ? 4 : k.d[1] != 1 ? 3 : k.d[2] != 1 ? 2 : 1;
    auto* out = c.flat<Int32>({1, 1, k.N, kk});
    poison(out, 0xEE);
    std::vector<Op*> ops = c.load({{"NonZero.ref@t*2", {in}, {out}, {}}});
    ASSERT_EQ(c.run(ops), 0);
    std::vector<int32_t> want = nonzero_model(v, k.d, 0, k.N, kk);
    auto* got = static_cast<int32_t*>(out->raw_data());
    if (k.nonzero_at.empty()) {
      EXPECT_TRUE(all_bytes(out, 0xEE));  // nothing written
      continue;
    }
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "word " << i;
    EXPECT_TRUE(guard_intact(out, 0xEE));
  }
}

}  // namespace

#include <stdexcept>

#include "graph/graph.h"
#include "split_rewrite.h"

namespace {

TEST(SplitRewrite, OffsetDimsAndStartsConst) {
  Graph g;
  kora::GraphOpDefs& defs = kora::graph_opdefs(g);
  auto add = [&](unsigned long long id, std::vector<uint32_t> const& dims, std::vector<int32_t> vals) {
    OutputDef od = iotest::odef(DType::Int32, dims);
    return defs.internal_const_node(id, &od, reinterpret_cast<unsigned char const*>(vals.data()),
                                    unsigned(vals.size() * 4));
  };
  ASSERT_EQ(add(101, {1, 4, 6, 8}, std::vector<int32_t>(192, 0)), 0);
  ASSERT_EQ(add(102, {1, 1, 1, 1}, {2}), 0);
  ASSERT_EQ(add(103, {1, 1, 1, 3}, {0, 2, 5}), 0);
  ASSERT_EQ(add(104, {1, 1, 1, 2}, {0, 0}), 0);  // dims[3] = 2: output 2
  ASSERT_EQ(add(105, {1, 1, 1, 1}, {4}), 0);
  ASSERT_EQ(add(106, {1, 1, 1, 9}, std::vector<int32_t>(9, 0)), 0);  // index past the starts
  const AnyGraphContext ctx{&g};
  kora::ops::SplitOffsetDims r{};
  // Axis 2 comes from constant 102. The output index is the last dim of constant 104, not its
  // contents: 2 picks start 5 out of {0, 2, 5}, giving offsets {0, 0, 5, 0}.
  kora::ops::split_offset_dims(r, ctx, 101, 102, 103, 104);
  EXPECT_EQ(r.count, 4u);
  EXPECT_EQ(std::vector<int32_t>(r.values, r.values + 4), (std::vector<int32_t>{0, 0, 5, 0}));
  // Axis 4 is outside a rank-4 input, and below it index 9 is past the three starts; both must
  // throw.
  EXPECT_THROW(kora::ops::split_offset_dims(r, ctx, 101, 105, 103, 104), std::runtime_error);
  EXPECT_THROW(kora::ops::split_offset_dims(r, ctx, 101, 102, 103, 106), std::runtime_error);
  // The rebuilt constant has a zero put in front of the starts, so {0, 2, 5} becomes {0, 0, 2, 5}
  // and the last dim grows from 3 to 4.
  OpRef made = kora::ops::split_starts_const(defs, OpRef(103).dereference(ctx), ctx, 103);
  OutputDef const* od = made.output_def(ctx);
  ASSERT_NE(od, nullptr);
  EXPECT_EQ(od->dims[3], 4u);
  Tensor const* t = made.dereference(ctx).get_tensor();
  ASSERT_NE(t, nullptr);
  std::vector<int32_t> got;
  for (long j = 0; j < 4; ++j) {
    const long idx[4] = {0, 0, 0, j};
    got.push_back(int32_t(t->interface()->read_float(t->element_addr(4, idx))));
  }
  EXPECT_EQ(got, (std::vector<int32_t>{0, 0, 2, 5}));
}

}  // namespace
