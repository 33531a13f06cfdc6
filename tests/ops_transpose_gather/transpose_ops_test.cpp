// The transpose ops through prepared blobs: Transpose_impl from planned
// records on every rank-4 permutation (1-, 2- and 4-byte elements), records
// that do not fit refused at load, the generic, rank-5 and typed crouton
// element-wise forms, and Transpose.2D on its kernel and fallback paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "kernels/transpose_nd.h"
#include "fused_rounding.h"
#include "tg_util.h"

namespace {

using namespace tgtest;
using namespace Tdefs;

// Output axis k runs along input axis p[k], so each output coordinate is put back at its input
// axis. With p = {0, 2, 1, 3}, output (0, 5, 3, 7) comes from input (0, 3, 5, 7).
std::array<long, 4> src_of(std::array<long, 4> const& o, std::array<int32_t, 4> const& p) {
  std::array<long, 4> c{};
  for (int k = 0; k < 4; ++k) c[p[k]] = o[k];
  return c;
}

// Builds the 25-word record that Transpose_impl reads. The planner fills the front, with the path
// code in word 0, and hands back the output dims separately; they are added here as words 21 to
// 24.
std::vector<int32_t> strategy(uint32_t eb, std::vector<uint32_t> const& d, std::array<int32_t, 4> const& p) {
  std::vector<int32_t> r(25, 0);
  uint32_t od[4];
  // EXPECT is needed here because the ASSERT macros return without a value, which a function
  // returning a vector cannot do.
  EXPECT_EQ(setup_transpose(r.data(), eb, 4, d.data(), p.data(), od), 0);
  for (int i = 0; i < 4; ++i) r[21 + i] = int32_t(od[i]);
  return r;
}

// Runs all 24 axis orders of one shape through a single chain and compares each output with the
// input by coordinates. The path codes the planner chose are gathered in codes, which the caller
// checks across shapes and types.
template <typename T>
void all_perms_by_record(std::string const& sig, std::vector<uint32_t> const& d, std::set<int>& codes) {
  SCOPED_TRACE(sig);
  Chain c;
  auto* in = c.flat<T>(d);
  using E = typename CT<T>::element_type;
  fill4<T>(in, [](long b, long h, long w, long dd) { return E(b * 1009 + h * 101 + w * 13 + dd + 3); });
  std::vector<OpSpec> ops;
  std::vector<CT<T>*> outs;
  std::vector<std::array<int32_t, 4>> perms;
  std::array<int32_t, 4> p = {0, 1, 2, 3};
  // next_permutation returns false once it wraps back to sorted order. Starting from {0, 1, 2, 3}
  // therefore visits each of the 24 orders once, the identity included.
  do {
    std::vector<int32_t> rec = strategy(sizeof(E), d, p);
    codes.insert(rec[0]);
    // The output tensor is sized from the record's own dims words, since a record whose dims
    // differ from the tensor's is refused at load.
    auto* out = c.flat<T>({uint32_t(rec[21]), uint32_t(rec[22]), uint32_t(rec[23]), uint32_t(rec[24])});
    ops.push_back({sig, {in, ints(c, rec), floats(c, {float(p[0]), float(p[1]), float(p[2]), float(p[3])})}, {out}, {}});
    outs.push_back(out);
    perms.push_back(p);
  } while (std::next_permutation(p.begin(), p.end()));
  std::vector<Op*> loaded = c.load(ops);
  ASSERT_EQ(loaded.size(), ops.size());
  ASSERT_EQ(c.run(loaded), 0);
  for (size_t i = 0; i < outs.size(); ++i) {
    CT<T>* o = outs[i];
    for (long b = 0; b < long(o->dim(0)); ++b)
      for (long h = 0; h < long(o->dim(1)); ++h)
        for (long w = 0; w < long(o->dim(2)); ++w)
          for (long dd = 0; dd < long(o->dim(3)); ++dd) {
            auto s = src_of({b, h, w, dd}, perms[i]);
            ASSERT_EQ(at(o, {b, h, w, dd}), at(in, {s[0], s[1], s[2], s[3]})) << "perm " << i;
          }
  }
}

TEST(TransposeImpl, AllPermutationsFromPlannedRecords) {
  std::set<int> codes;
  // Small dims, large planes and dims of 1 are mixed so that the planner chooses different paths
  // across the shapes and element sizes.
  for (auto const& d : {std::vector<uint32_t>{2, 3, 4, 5}, std::vector<uint32_t>{1, 3, 40, 50},
                        std::vector<uint32_t>{2, 1, 50, 3}, std::vector<uint32_t>{1, 5, 7, 64}}) {
    all_perms_by_record<QuantUint8>("Transpose_impl@fB*2.fi.t", d, codes);
    all_perms_by_record<QuantUint16>("Transpose_impl@fH*2.fi.t", d, codes);
    all_perms_by_record<PlainFloat>("Transpose_impl@ff*2.fi.t", d, codes);
    all_perms_by_record<Int32_TCM>("Transpose_impl@Fi*2.fi.t", d, codes);
  }
  // The four shapes together must reach path codes 1 to 6. If a planner change stops choosing one
  // of them, this fails even though all the outputs are right, and a shape that reaches the path
  // has to be added.
  EXPECT_EQ(codes, (std::set<int>{1, 2, 3, 4, 5, 6}));
}

// Records that break their own requirements or reach past a tensor are
// refused when the blob is loaded.
TEST(TransposeImpl, BadRecordsRefusedAtLoad) {
  const std::vector<uint32_t> d = {1, 1, 3, 5};
  const std::array<int32_t, 4> p = {0, 1, 3, 2};
  struct Case {
    char const* what;
    int word;
    int32_t value;
    std::vector<uint32_t> out_dims;
  };
  // Each case breaks one thing in a good record for 1x1x3x5 to 1x1x5x3. Word -1 leaves the record
  // whole and shrinks the output tensor instead; word 23 is the third output dim, changed from 5
  // to 4 so that it no longer matches the tensor.
  const Case cases[] = {
      {"output one row short", -1, 0, {1, 1, 4, 3}},
      {"output dims words differ", 23, 4, {1, 1, 5, 3}},
      {"plane side 5 for code 6", 9, 5, {1, 1, 5, 3}},
      {"input stride past the input", 10, 21, {1, 1, 5, 3}},
      {"row count 2", 1, 2, {1, 1, 5, 3}},
  };
  for (Case const& k : cases) {
    SCOPED_TRACE(k.what);
    Chain c;
    auto* in = c.flat<PlainFloat>(d);
    auto* out = c.flat<PlainFloat>(k.out_dims);
    std::vector<int32_t> rec = strategy(4, d, p);
    if (k.word >= 0) rec[k.word] = k.value;
    std::string err;
    // The load is expected to fail and put its reason in err; nothing is run.
    c.load({{"Transpose_impl@ff*2.fi.t", {in, ints(c, rec), floats(c, {0, 1, 3, 2})}, {out}, {}}}, true, &err);
    EXPECT_FALSE(err.empty());
  }
}

TEST(TransposeImpl, CodeZeroAndCroutonRowsIgnoreTheRecord) {
  Chain c;
  auto* in = c.flat<QuantUint8>({1, 1, 3, 5});
  auto* out = c.flat<QuantUint8>({1, 1, 5, 3});
  std::memset(out->raw_data(), 0x5A, out->total_storage_bytes());
  std::vector<int32_t> rec = strategy(1, {1, 1, 3, 5}, {0, 1, 3, 2});
  // Code 0 passes the load checks, but the op must then return 255 without touching the 15 output
  // bytes, which keep their 0x5A fill.
  rec[0] = 0;
  auto* cin = c.crouton<QUint8Crouton>({1, 4, 6, 40});
  auto* cout = c.crouton<QUint8Crouton>({1, 6, 4, 40});
  fill4<QUint8Crouton>(cin, pat8);
  // The crouton row takes its axis order from the float tensor, so a record of all zeros, whose
  // code fails on the flat row above, makes no difference here.
  std::vector<int32_t> junk(25, 0);
  std::vector<Op*> ops = c.load({{"Transpose_impl@fB*2.fi.t", {in, ints(c, rec), floats(c, {0, 1, 3, 2})}, {out}, {}},
                                 {"Transpose_impl@cB*2.fi.t", {cin, ints(c, junk), floats(c, {0, 2, 1, 3})}, {cout}, {}}});
  ASSERT_EQ(ops.size(), 2u);
  // The two ops are run apart because the first is meant to fail, and each status is checked on
  // its own.
  EXPECT_EQ(c.run({ops[0]}), 255);
  for (unsigned i = 0; i < 15; ++i) EXPECT_EQ(static_cast<uint8_t*>(out->raw_data())[i], 0x5A);
  ASSERT_EQ(c.run({ops[1]}), 0);
  for (long h = 0; h < 6; ++h)
    for (long w = 0; w < 4; ++w)
      for (long dd = 0; dd < 40; ++dd) ASSERT_EQ(at(cout, {0, h, w, dd}), pat8(0, w, h, dd));
}

// Entries are truncated to whole axes, so 2.7 stands for axis 2 and the first op is the order {0,
// 2, 1, 3}. A repeated axis, -1, 4, NaN, an output whose dims are not the permuted ones and a list
// of three entries must each fail.
TEST(TransposeGeneric, PermutationRuleAndFailures) {
  Chain c;
  auto* in = c.flat<PlainFloat>({1, 2, 3, 4});
  fill4<PlainFloat>(in, [](long b, long h, long w, long d) { return float(b * 1000 + h * 100 + w * 10 + d); });
  auto* out = c.flat<PlainFloat>({1, 3, 2, 4});
  auto* rev = c.flat<PlainFloat>({4, 3, 2, 1});
  auto* bad_out = c.flat<PlainFloat>({1, 2, 3, 4});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<OpSpec> ops = {
      {"Transpose@t*3", {in, floats(c, {0, 2.7f, 1, 3})}, {out}, {}},
      {"Transpose@t*3", {in, floats(c, {3, 2, 1, 0})}, {rev}, {}},
      {"Transpose@t*3", {in, floats(c, {0, 0, 1, 2})}, {bad_out}, {}},
      {"Transpose@t*3", {in, floats(c, {0, 1, 2, -1})}, {bad_out}, {}},
      {"Transpose@t*3", {in, floats(c, {0, 1, 2, 4})}, {bad_out}, {}},
      {"Transpose@t*3", {in, floats(c, {0, 1, 2, nan})}, {bad_out}, {}},
      {"Transpose@t*3", {in, floats(c, {0, 2, 1, 3})}, {bad_out}, {}},  // output not permuted
      {"Transpose@t*3", {in, floats(c, {0, 2, 1})}, {out}, {}},         // three entries only
  };
  std::vector<Op*> loaded = c.load(ops);
  ASSERT_EQ(loaded.size(), ops.size());
  EXPECT_EQ(c.run({loaded[0]}), 0);
  EXPECT_EQ(c.run({loaded[1]}), 0);
  for (long h = 0; h < 3; ++h)
    for (long w = 0; w < 2; ++w)
      for (long d = 0; d < 4; ++d) EXPECT_EQ(at(out, {0, h, w, d}), at(in, {0, w, h, d}));
  // Order {3, 2, 1, 0} reverses the axes, so output batch b is input depth b, and the output depth
  // of 1 matches the input batch.
  for (long b = 0; b < 4; ++b)
    for (long h = 0; h < 3; ++h)
      for (long w = 0; w < 2; ++w) EXPECT_EQ(at(rev, {b, h, w, 0}), at(in, {0, w, h, b}));
  // The fill goes in before the failing ops run. Whatever they reject, they must do so before
  // writing an element.
  std::memset(bad_out->raw_data(), 0x77, bad_out->total_storage_bytes());
  for (size_t i = 2; i < loaded.size(); ++i) EXPECT_EQ(c.run({loaded[i]}), 255) << i;
  for (unsigned i = 0; i < bad_out->total_storage_bytes(); ++i)
    ASSERT_EQ(static_cast<uint8_t*>(bad_out->raw_data())[i], 0x77);
}

TEST(TransposeGeneric, RequantisesAcrossEncodings) {
  Chain c;
  // Pads on three axes of a crouton input and a flat output make the two layouts differ, and both
  // the scale and the offset change, so no raw copy can pass.
  auto* in = c.crouton<QUint8Crouton>({1, 3, 5, 2}, {0, 1, 2, 0}, 10, 0.1f);
  auto* out = c.flat<QuantUint8>({1, 2, 5, 3}, 100, 1.0f / 3.0f);
  fill4<QUint8Crouton>(in, pat8);
  std::vector<Op*> ops = c.load({{"Transpose@t*3", {in, floats(c, {0, 3, 2, 1})}, {out}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  for (long h = 0; h < 2; ++h)
    for (long w = 0; w < 5; ++w)
      for (long d = 0; d < 3; ++d) {
        // The interfaces quantise with round-to-nearest of v / scale + offset.
        const float v = (float(pat8(0, d, w, h)) - 10.0f) * 0.1f;
        // The reciprocal of a scale of 1/3 is 3. Code 1 gives (1 - 10) * 0.1 = -0.9, then -0.9 * 3
        // + 100 = 97.3, which rounds to 97.
        const int32_t want = std::clamp(int32_t(std::nearbyint(std::fma(v, 3.0f, 100.0f))), 0, 255);
        // One step of tolerance is left because this model and the tensor interfaces may round
        // intermediate values differently near a half.
        EXPECT_NEAR(int(at(out, {0, h, w, d})), want, 1);
      }
}

TEST(Transpose5D, PermutesFiveAxesAndRequantises) {
  Chain c;
  auto* in = c.flat<QuantUint8_5D>({2, 1, 3, 2, 4}, 5, 0.5f);
  auto* out = c.flat<QuantUint8_5D>({4, 2, 2, 1, 3}, 7, 0.25f);
  auto* bad = c.flat<QuantUint8_5D>({4, 2, 2, 1, 3}, 7, 0.25f);
  // The 48 codes run from 3 to 238 in steps of 5 and are all different. At twice the output
  // resolution, codes from 129 up saturate at 255, so clamping is covered as well.
  for (long i = 0; i < 48; ++i) static_cast<uint8_t*>(in->raw_data())[i] = uint8_t(i * 5 + 3);
  std::memset(bad->raw_data(), 0x33, bad->total_storage_bytes());
  // The second op names axis 5, one past the last axis of a rank-5 tensor, and must leave its
  // output alone.
  std::vector<Op*> ops = c.load({{"Transpose@f5B*2.t", {in, floats(c, {4, 0, 3, 1, 2})}, {out}, {}},
                                 {"Transpose@f5B*2.t", {in, floats(c, {4, 0, 3, 1, 5})}, {bad}, {}}});
  ASSERT_EQ(c.run({ops[0]}), 0);
  const int32_t p[5] = {4, 0, 3, 1, 2};
  const uint32_t id[5] = {2, 1, 3, 2, 4}, od[5] = {4, 2, 2, 1, 3};
  // Takes each output byte back to its source: split the flat index by the output dims, put each
  // coordinate on its input axis, then fold them by the input dims.
  for (uint32_t f = 0; f < 48; ++f) {
    uint32_t o[5], cc[5], rem = f;
    for (int k = 4; k >= 0; --k) o[k] = rem % od[k], rem /= od[k];
    for (int k = 0; k < 5; ++k) cc[p[k]] = o[k];
    uint32_t s = 0;
    for (int k = 0; k < 5; ++k) s = s * id[k] + cc[k];
    const int32_t q = static_cast<uint8_t*>(in->raw_data())[s];
    // Code 3 becomes (3 - 5) * 0.5 = -1, then -1 / 0.25 + 7 = 3.
    EXPECT_EQ(static_cast<uint8_t*>(out->raw_data())[f], requant(q, 5, 0.5f, 7, 0.25f, 255));
  }
  EXPECT_EQ(c.run({ops[1]}), 255);
  for (unsigned i = 0; i < 48; ++i) ASSERT_EQ(static_cast<uint8_t*>(bad->raw_data())[i], 0x33);
}

// Every 8-bit code through the requantising 5-D form, under encodings where
// one fused multiply-add and a separately rounded product and sum part.
TEST(Transpose5D, RequantisingRoundsTheProductAndSumOnce) {
  for (fused_rounding::Encodings const& e : fused_rounding::split_rounding_encodings(3)) {
    Chain c;
    auto* in = c.flat<QuantUint8_5D>({4, 1, 4, 2, 8}, e.o_in, e.s_in);
    auto* out = c.flat<QuantUint8_5D>({8, 4, 2, 1, 4}, e.o_out, e.s_out);
    // The input has 4 * 1 * 4 * 2 * 8 = 256 elements, so each byte holds its own flat index. That
    // is why the source index src can be passed below as the code itself.
    for (long i = 0; i < 256; ++i) static_cast<uint8_t*>(in->raw_data())[i] = uint8_t(i);
    std::vector<Op*> ops = c.load({{"Transpose@f5B*2.t", {in, floats(c, {4, 0, 3, 1, 2})}, {out}, {}}});
    ASSERT_EQ(c.run(ops), 0);
    const int32_t p[5] = {4, 0, 3, 1, 2};
    const uint32_t id[5] = {4, 1, 4, 2, 8}, od[5] = {8, 4, 2, 1, 4};
    for (uint32_t f = 0; f < 256; ++f) {
      uint32_t o[5], cc[5], rem = f;
      for (int k = 4; k >= 0; --k) o[k] = rem % od[k], rem /= od[k];
      for (int k = 0; k < 5; ++k) cc[p[k]] = o[k];
      uint32_t src = 0;
      for (int k = 0; k < 5; ++k) src = src * id[k] + cc[k];
      // The comparison is exact: requant rounds once, through fma, so a separately rounded product
      // and sum would fail on some codes under these encodings.
      ASSERT_EQ(static_cast<uint8_t*>(out->raw_data())[f], requant(int32_t(src), e.o_in, e.s_in, e.o_out, e.s_out, 255))
          << "code " << src << " s_in " << e.s_in;
    }
  }
}

// Transpose.2D: the block kernels for (0, 2, 1, 3) and (0, 1, 3, 2) move raw
// codes; any other permutation or a padded tensor takes the requantising
// element-wise form.
template <typename T>
void two_d_case(std::string const& sig, std::vector<uint32_t> in_dims, std::array<int32_t, 4> p,
                std::array<unsigned, 4> in_pads, bool kernel_path) {
  // The trace names the order and the height pad, as one signature is used with several of both.
  SCOPED_TRACE(sig + " perm " + std::to_string(p[0]) + std::to_string(p[1]) + std::to_string(p[2]) +
               std::to_string(p[3]) + " hpad " + std::to_string(in_pads[1]));
  using E = typename CT<T>::element_type;
  // Half floats have no offset or scale, so their results are compared as bit patterns rather than
  // through requant.
  constexpr bool half = std::is_same_v<T, F16Crouton> || std::is_same_v<T, F16Crouton_TCM>;
  Chain c;
  std::vector<uint32_t> od(4);
  for (int i = 0; i < 4; ++i) od[i] = in_dims[p[i]];
  // The two encodings differ on purpose, so that the path taken shows in the result: code 4 stays
  // 4 when moved raw, but requantised it is (4 - 3) * 0.5 / 0.75 + 9 = 9.67, which gives 10.
  auto* in = c.crouton<T>(in_dims, in_pads, 3, 0.5f);
  auto* out = c.crouton<T>(od, {0, 0, 0, 0}, 9, 0.75f);
  // For half floats the low ten bits vary over 0x3C00, which gives values from 1.0 up to just
  // under 2.0. There are no infinities or NaNs, so the element path keeps the bits as well and one
  // check serves both paths.
  auto val = [](long b, long h, long w, long d) -> E {
    const uint32_t v = uint32_t(b * 97 + h * 31 + w * 7 + d * 3 + 1);
    if constexpr (half) return E::from_bits(uint16_t(0x3C00u + (v & 0x3FFu)));
    else return E(v & (sizeof(E) == 1 ? 0xFFu : 0xFFFFu));
  };
  fill4<T>(in, val);
  std::vector<Op*> ops = c.load({{sig, {in, floats(c, {float(p[0]), float(p[1]), float(p[2]), float(p[3])})}, {out}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  for (long b = 0; b < long(od[0]); ++b)
    for (long h = 0; h < long(od[1]); ++h)
      for (long w = 0; w < long(od[2]); ++w)
        for (long d = 0; d < long(od[3]); ++d) {
          auto s = src_of({b, h, w, d}, p);
          const E src = val(s[0], s[1], s[2], s[3]);
          const E got = at(out, {b, h, w, d});
          if constexpr (half) {
            ASSERT_EQ(got.bits(), src.bits());
          } else {
            // kernel_path is the caller's statement of which path must be taken. If an op chose
            // the other one, the codes would not match.
            const int32_t want = kernel_path ? int32_t(src)
                                             : requant(src, 3, 0.5f, 9, 0.75f, sizeof(E) == 1 ? 255 : 65535);
            ASSERT_EQ(int32_t(got), want) << b << "," << h << "," << w << "," << d;
          }
        }
}

TEST(Transpose2D, KernelsAndFallback) {
  two_d_case<QUint8Crouton>("Transpose.2D@cB*2.t", {2, 8, 16, 32}, {0, 2, 1, 3}, {0, 0, 0, 0}, true);
  // Height 11 reaches past one block of 8 into a second that is only partly filled, so the kernel
  // has to handle edge blocks as well as the whole ones above.
  two_d_case<QUint8Crouton_TCM>("Transpose.2D@CB*2.t", {1, 11, 5, 40}, {0, 2, 1, 3}, {0, 0, 0, 0}, true);
  two_d_case<QUint8Crouton>("Transpose.2D@cB*2.t", {1, 5, 9, 3}, {0, 1, 3, 2}, {0, 0, 0, 0}, true);
  two_d_case<QUint8Crouton>("Transpose.2D@cB*2.t", {2, 3, 40, 70}, {0, 1, 3, 2}, {0, 0, 0, 0}, true);
  two_d_case<QUint16Crouton>("Transpose.2D@cH*2.t", {2, 6, 9, 35}, {0, 2, 1, 3}, {0, 0, 0, 0}, true);
  two_d_case<QUint16Crouton_TCM>("Transpose.2D@CH*2.t", {1, 3, 37, 6}, {0, 1, 3, 2}, {0, 0, 0, 0}, true);
  two_d_case<F16Crouton>("Transpose.2D@ce*2.t", {1, 5, 6, 33}, {0, 2, 1, 3}, {0, 0, 0, 0}, true);
  two_d_case<F16Crouton_TCM>("Transpose.2D@Ce*2.t", {1, 5, 6, 33}, {0, 1, 3, 2}, {0, 0, 0, 0}, true);
  // Fallbacks: a leading pad (inside a block and a whole block), another
  // permutation.
  two_d_case<QUint8Crouton>("Transpose.2D@cB*2.t", {1, 8, 16, 32}, {0, 2, 1, 3}, {0, 4, 0, 0}, false);
  // A pad of a whole block leaves the data aligned to blocks, but the tensor still counts as
  // padded and must be requantised.
  two_d_case<QUint8Crouton>("Transpose.2D@cB*2.t", {1, 8, 16, 32}, {0, 2, 1, 3}, {0, 8, 0, 0}, false);
  two_d_case<QUint8Crouton>("Transpose.2D@cB*2.t", {2, 3, 4, 5}, {0, 3, 2, 1}, {0, 0, 0, 0}, false);
  // This order moves the batch axis as well: 1x3x4x5 becomes 5x3x1x4.
  two_d_case<QUint16Crouton>("Transpose.2D@cH*2.t", {1, 3, 4, 5}, {3, 1, 0, 2}, {0, 0, 0, 0}, false);
  two_d_case<F16Crouton>("Transpose.2D@ce*2.t", {1, 3, 4, 5}, {0, 2, 1, 3}, {0, 1, 2, 3}, false);
  // An empty batch must load and run with status 0. The comparison loops have no elements to
  // visit, so the status is all that is checked.
  two_d_case<QUint8Crouton>("Transpose.2D@cB*2.t", {0, 8, 8, 32}, {0, 2, 1, 3}, {0, 0, 0, 0}, true);
}

TEST(Transpose2D, HalfInfinitiesSaturateOnTheElementPath) {
  Chain c;
  // The height pad of 1 forces the element path, although the order {0, 2, 1, 3} used below has a
  // block kernel.
  auto* in = c.crouton<F16Crouton>({1, 1, 2, 2}, {0, 1, 0, 0});
  auto* out = c.crouton<F16Crouton>({1, 2, 1, 2});
  at(in, {0, 0, 0, 0}) = Float16::from_bits(0x7C00);
  at(in, {0, 0, 0, 1}) = Float16::from_bits(0xFC00);
  at(in, {0, 0, 1, 0}) = Float16::from_bits(0x7E01);
  at(in, {0, 0, 1, 1}) = Float16::from_bits(0x3555);
  std::vector<Op*> ops = c.load({{"Transpose.2D@ce*2.t", {in, floats(c, {0, 2, 1, 3})}, {out}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  // 0x7C00 and 0xFC00 are plus and minus infinity and become the largest finite halves, 0x7BFF and
  // 0xFBFF. The NaN keeps its payload bits and the ordinary value 0x3555 comes through unchanged.
  EXPECT_EQ(at(out, {0, 0, 0, 0}).bits(), 0x7BFF);
  EXPECT_EQ(at(out, {0, 0, 0, 1}).bits(), 0xFBFF);
  EXPECT_EQ(at(out, {0, 1, 0, 0}).bits(), 0x7E01);
  EXPECT_EQ(at(out, {0, 1, 0, 1}).bits(), 0x3555);
}

TEST(Transpose2D, RefusesUnpermutedOutputAndBadOrder) {
  Chain c;
  auto* in = c.crouton<QUint8Crouton>({1, 8, 16, 32});
  auto* out = c.crouton<QUint8Crouton>({1, 8, 16, 32});  // should be 16 x 8
  // The first op has a valid order but an output that was not permuted; the second repeats axis 0,
  // so it is no permutation. Both load and then return 255 when run.
  std::vector<Op*> ops = c.load({{"Transpose.2D@cB*2.t", {in, floats(c, {0, 2, 1, 3})}, {out}, {}},
                                 {"Transpose.2D@cB*2.t", {in, floats(c, {0, 0, 1, 2})}, {out}, {}}});
  EXPECT_EQ(c.run({ops[0]}), 255);
  EXPECT_EQ(c.run({ops[1]}), 255);
}

}  // namespace
