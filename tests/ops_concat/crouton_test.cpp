// Concat of crouton tensors: every path (merge, depth, height, tiles,
// element) against an independent concatenation of the live elements, with
// start offsets, batch pads and mixed encodings.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "concat_test_util.h"

namespace {

using namespace concattest;
using namespace Tdefs;

// One data tensor of a case. The pads follow the axis order of dims, so {0, 3, 0, 0} puts the
// first live element at height 3 of the storage.
struct In {
  std::vector<uint32_t> dims;
  std::array<unsigned, 4> pads{0, 0, 0, 0};
  int32_t offset = 0;
  float scale = 1.0f;
};

// One concatenation to run. The output's dims are not listed: run_cases adds up the inputs along
// axis, so a case here cannot describe a wrong output shape.
struct Case {
  char const* what;
  int axis;
  std::vector<In> ins;
  std::array<unsigned, 4> out_pads{0, 0, 0, 0};
  int32_t out_offset = 0;
  float out_scale = 1.0f;
};

// Builds the tensors of a case, loads and runs one record, then picks the comparison: requantised
// codes for a quantised type with differing encodings, saturated values for fp16 on the batch
// axis, raw bytes otherwise. Passing false for the last parameter compares raw bytes even when
// encodings differ. A failed ASSERT returns from here, so the cases after it do not run.
template <typename T>
void run_cases(char const* code, std::vector<Case> const& cases, bool requantised_expected_when_differs = true) {
  for (Case const& k : cases) {
    Chain c;
    std::vector<CT<T> const*> ins;
    std::vector<Tensor const*> inputs{axis_tensor(c, float(k.axis))};
    std::vector<uint32_t> od = k.ins[0].dims;
    // Cleared because the loop below adds the first input's extent too: depths 48 and 40 give 88,
    // not 136.
    od[k.axis] = 0;
    bool same = true;
    for (size_t i = 0; i < k.ins.size(); ++i) {
      In const& x = k.ins[i];
      auto* t = c.crouton<T>(x.dims, x.pads, x.offset, x.scale);
      // A seed of its own for each input, so that swapped or repeated inputs show up. Pads are
      // filled as well, which makes an element read from a pad differ from the expected one.
      fill_storage<T>(*t, uint32_t(i + 11));
      ins.push_back(t);
      inputs.push_back(t);
      od[k.axis] += x.dims[k.axis];
      // One input with another encoding is enough to clear this, and then the whole case is
      // compared through the requantising model, including inputs that match the output.
      same = same && x.offset == k.out_offset && x.scale == k.out_scale;
    }
    auto* out = c.crouton<T>(od, k.out_pads, k.out_offset, k.out_scale);
    // A pattern unlike the inputs', so that output elements the run leaves unwritten do not pass
    // as copied.
    fill_storage<T>(*out, 99);
    auto ops = c.load({{sig("Concat", code, code), inputs, {out}, {}}});
    ASSERT_EQ(ops.size(), 1u) << k.what;
    ASSERT_EQ(c.run(ops), 0) << k.what;
    const std::string what = std::string(code) + ": " + k.what;
    if constexpr (T::scale_offset) {
      if (!same && requantised_expected_when_differs) {
        expect_requantised_concat<4, T>(*out, ins, k.axis, what);
        continue;
      }
    }
    if constexpr (std::is_same_v<Elem<T>, Float16>) {
      if (k.axis == 0) {  // the element path: infinities saturate, NaNs stay NaNs
        int bad = 0;
        for_each_output<4, T, T>(*out, ins, 0, [&](Float16 const& o, auto const&, Float16 const& x, std::string const& w) {
          // The fill writes arbitrary bytes, so NaNs and infinities can occur. A NaN has all
          // exponent bits set and a non-zero fraction; its payload and sign may change, so the
          // test asks just for some NaN. Other codes must match in every bit, once 0x7c00 has
          // become 0x7bff and 0xfc00 has become 0xfbff.
          const uint16_t xb = x.bits();
          const bool nan = (xb & 0x7c00) == 0x7c00 && (xb & 0x3ff) != 0;
          const bool ok = nan ? ((o.bits() & 0x7c00) == 0x7c00 && (o.bits() & 0x3ff) != 0)
                              : o.bits() == (xb == 0x7c00 ? 0x7bff : xb == 0xfc00 ? 0xfbff : xb);
          if (!ok && bad++ < 5) ADD_FAILURE() << what << " at " << w;
        });
        continue;
      }
    }
    // Also reached by fp16 on axes 1 to 3, where infinities and NaNs have to arrive with their
    // bits unchanged.
    expect_raw_concat<4, T>(*out, ins, k.axis, what);
  }
}

// Cases every 8-bit and 16-bit type runs (one block width or the other).
std::vector<Case> common_cases() {
  // No case sets an offset or scale, so inputs and output share the defaults and quantised types
  // are compared raw. Blocks are 32 channels deep: with depths 48 and 48, output channels 64 to 95
  // are channels 16 to 47 of the second input and cross its block edge at 32. The last two cases
  // pass a single data tensor.
  return {
      {"merge of two depth-16 inputs", 3, {{{2, 9, 11, 16}}, {{2, 9, 11, 16}}}},
      {"merge of two depth-4 inputs", 3, {{{1, 5, 6, 4}}, {{1, 5, 6, 4}}}},
      {"depth, three depth-8 inputs at 0, 8, 16", 3, {{{1, 9, 10, 8}}, {{1, 9, 10, 8}}, {{1, 9, 10, 8}}}},
      {"depth 48 then 40: the second from channel 16 of block 2", 3, {{{2, 7, 9, 48}}, {{2, 7, 9, 40}}}},
      {"depth, input with a height pad of 3 after 32 channels", 3,
       {{{1, 10, 9, 32}}, {{1, 10, 9, 20}, {0, 3, 0, 0}}}},
      {"depth, input with a start offset at channel 20 (straddles blocks)", 3,
       {{{1, 10, 9, 20}}, {{1, 10, 9, 40}, {0, 3, 0, 0}}, {{1, 10, 9, 9}}}},
      {"depth 48 and 48: block 1 from both inputs, block 2 from two blocks of the second", 3,
       {{{1, 9, 17, 48}}, {{1, 9, 17, 48}}}},
      {"depth, five inputs of 5, 3, 30, 1 and 33: four parts in block 1", 3,
       {{{1, 4, 9, 5}}, {{1, 4, 9, 3}}, {{1, 4, 9, 30}}, {{1, 4, 9, 1}}, {{1, 4, 9, 33}}}},
      {"depth, input with a depth start offset", 3, {{{1, 4, 5, 7}}, {{1, 4, 5, 30}, {0, 0, 0, 5}}}},
      {"depth into an output with a start offset", 3, {{{1, 6, 7, 12}}, {{1, 6, 7, 25}}}, {0, 1, 2, 5}},
      {"merge shape with a start offset on rest[0]", 3, {{{1, 6, 7, 8}}, {{1, 6, 7, 8}, {0, 0, 1, 0}}}},
      {"depth with batch pads on the output and an input", 3, {{{2, 5, 9, 10}, {2, 0, 0, 0}}, {{2, 5, 9, 33}}},
       {1, 0, 0, 0}},
      {"merge with batch pads", 3, {{{2, 5, 9, 2}, {1, 0, 0, 0}}, {{2, 5, 9, 2}}}, {3, 0, 0, 0}},
      {"depth with whole-block pads", 3, {{{1, 5, 9, 10}, {0, 8, 8, 32}}, {{1, 5, 9, 33}}}, {0, 8, 0, 32}},
      {"height, input with a height pad of 5", 1, {{{2, 3, 9, 40}, {0, 5, 0, 0}}, {{2, 9, 9, 40}}, {{2, 4, 9, 40}}}},
      {"height with a width start offset on an input", 1, {{{1, 3, 9, 40}}, {{1, 6, 9, 40}, {0, 0, 3, 0}}}},
      {"height into an output with a start offset", 1, {{{1, 3, 9, 40}}, {{1, 6, 9, 40}}}, {0, 2, 0, 0}},
      {"width, an input of width 5 first", 2, {{{2, 9, 5, 33}}, {{2, 9, 11, 33}}, {{2, 9, 3, 33}}}},
      {"width with start offsets everywhere", 2, {{{1, 9, 5, 33}, {0, 1, 2, 3}}, {{1, 9, 6, 33}}}, {0, 3, 1, 0}},
      {"batch (element path)", 0, {{{1, 3, 9, 40}}, {{2, 3, 9, 40}, {0, 2, 1, 0}}}},
      {"empty rest, depth", 3, {{{1, 3, 9, 40}}}},
      {"empty rest, height", 1, {{{1, 3, 9, 40}, {0, 4, 0, 0}}}},
  };
}

TEST(ConcatCrouton, Uint8EveryPath) { run_cases<QUint8Crouton>("cB", common_cases()); }
TEST(ConcatCrouton, Int8TcmEveryPath) { run_cases<QInt8Crouton_TCM>("Cb", common_cases()); }
TEST(ConcatCrouton, Uint16TcmEveryPath) { run_cases<QUint16Crouton_TCM>("CH", common_cases()); }
TEST(ConcatCrouton, Fp16EveryPath) { run_cases<F16Crouton>("ce", common_cases()); }
TEST(ConcatCrouton, Int32EveryAxisByElement) { run_cases<Int32Crouton_TCM>("Ci", common_cases()); }

TEST(ConcatCrouton, OtherEncodingsTakeTheElementPath) {
  const std::vector<Case> cases = {
      {"merge shape, rest[0] with another scale", 3, {{{1, 5, 9, 16}, {}, 3, 0.5f}, {{1, 5, 9, 16}, {}, 3, 0.1f}}, {},
       3, 0.5f},
      {"depth, another offset", 3, {{{1, 5, 9, 20}, {}, 0, 0.5f}, {{1, 5, 9, 30}, {}, 7, 0.5f}}, {}, 0, 0.5f},
      {"height, every input another scale", 1,
       {{{1, 3, 9, 20}, {0, 5, 0, 0}, 128, 1.0f / 3.0f}, {{1, 5, 9, 20}, {}, 100, 0.1f}}, {}, 128, 0.25f},
      {"width", 2, {{{1, 3, 5, 20}, {}, 1, 0.3f}, {{1, 3, 9, 20}, {}, 2, 0.3f}}, {}, 1, 0.3f},
  };
  run_cases<QUint8Crouton_TCM>("CB", cases);
  run_cases<QInt8Crouton>("cb", cases);
  run_cases<QUint16Crouton_TCM>("CH", cases);
}

// int32: raw values, also beyond 2^24 where a trip through float would round.
TEST(ConcatCrouton, Int32ValuesAboveTwoToTheTwentyFourAreExact) {
  Chain c;
  auto* a = c.crouton<Int32Crouton>({1, 2, 2, 3});
  auto* b = c.crouton<Int32Crouton>({1, 2, 2, 2});
  // A float would turn 16777217 into 16777216 and -16777219 into -16777220, so a conversion on the
  // way changes the stored value.
  const int32_t vals[] = {16777217, -16777219, 2147483647, -2147483647 - 1, 123456789, 1};
  // Runs on from a into b: the 12 elements of a use the six values twice, and b starts again at
  // the first.
  unsigned i = 0;
  for (auto* t : {a, b})
    for (long h = 0; h < 2; ++h)
      for (long w = 0; w < 2; ++w)
        for (long d = 0; d < long(t->dim(3)); ++d) {
          const long idx[4] = {0, h, w, d};
          *t->element_ptr(4, idx) = vals[i++ % 6];
        }
  auto* out = c.crouton<Int32Crouton>({1, 2, 2, 5});
  auto ops = c.load({{"Concat@ci.t.ci*2", {axis_tensor(c, 3), a, b}, {out}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  expect_raw_concat<4, Int32Crouton>(*out, {a, b}, 3, "int32");
}

// fp16 on the batch axis (the element path): infinities become +-65504.
TEST(ConcatCrouton, Fp16ElementPathSaturates) {
  Chain c;
  auto* a = c.crouton<F16Crouton_TCM>({1, 1, 2, 3});
  auto* b = c.crouton<F16Crouton_TCM>({1, 1, 2, 3});
  // Six codes for six elements, so both inputs hold the whole set. There is no NaN among them,
  // which allows a plain comparison of bits below.
  const uint16_t codes[] = {0x7c00, 0xfc00, 0x3c00, 0x7bff, 0x8001, 0x4000};
  unsigned i = 0;
  for (auto* t : {a, b})
    for (long w = 0; w < 2; ++w)
      for (long d = 0; d < 3; ++d) {
        const long idx[4] = {0, 0, w, d};
        *t->element_ptr(4, idx) = Float16::from_bits(codes[i++ % 6]);
      }
  auto* out = c.crouton<F16Crouton_TCM>({2, 1, 2, 3});
  auto ops = c.load({{"Concat@Ce.t.Ce*2", {axis_tensor(c, 0), a, b}, {out}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  for_each_output<4, F16Crouton_TCM, F16Crouton_TCM>(
      *out, {a, b}, 0, [](Float16 const& o, auto const&, Float16 const& x, std::string const& w) {
        const uint16_t want = x.bits() == 0x7c00 ? 0x7bff : x.bits() == 0xfc00 ? 0xfbff : x.bits();
        EXPECT_EQ(o.bits(), want) << w;
      });
}

// The first input stays {1, 3, 9, 8} while the axis, second input and output vary. In turn:
// heights 4 and 3 on a depth concat, output depth 15 instead of 16, axes -1 and 4, and output
// height 7 instead of 6.
TEST(ConcatCrouton, MismatchesAndBadAxesAreRefusedBeforeAnyWrite) {
  struct Bad {
    float axis;
    std::vector<uint32_t> b, out;
  };
  for (Bad const& k : {Bad{3, {1, 4, 9, 8}, {1, 3, 9, 16}}, Bad{3, {1, 3, 9, 8}, {1, 3, 9, 15}},
                       Bad{-1, {1, 3, 9, 8}, {1, 3, 9, 16}}, Bad{4, {1, 3, 9, 8}, {1, 3, 9, 16}},
                       Bad{1, {1, 3, 9, 8}, {1, 7, 9, 8}},
                       // one past the last axis, the output shaped like the inputs: only the axis read refuses
                       Bad{4, {1, 3, 9, 8}, {1, 3, 9, 8}}}) {
    Chain c;
    auto* a = c.crouton<QUint8Crouton>({1, 3, 9, 8});
    auto* b = c.crouton<QUint8Crouton>(k.b);
    fill_storage<QUint8Crouton>(*a, 1);
    fill_storage<QUint8Crouton>(*b, 2);
    auto* out = c.crouton<QUint8Crouton>(k.out);
    auto ops = c.load({{"Concat@cB.t.cB*2", {axis_tensor(c, k.axis), a, b}, {out}, {}}});
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(c.run(ops), 2);
    // The output is not filled beforehand: the check relies on new blocks being zero, and scans
    // them whole so that a write into padding counts too.
    for (unsigned j = 0; j < out->blocktab_len(); ++j)
      for (unsigned x = 0; x < 2048; ++x) ASSERT_EQ(static_cast<uint8_t*>(out->blocktab_ptr()[j])[x], 0u);
  }
}

}  // namespace

namespace {

// Records that cannot be run are refused when they are loaded.
TEST(ConcatRecords, TooFewInputsOrTensorsOfAnotherTypeAreRefusedAtLoad) {
  {
    Chain c;
    auto* out = c.crouton<QUint8Crouton>({1, 3, 9, 8});
    std::string error;
    // An empty list of ops is how load reports the refusal. This record has the axis tensor but no
    // data tensor.
    EXPECT_TRUE(c.load({{"Concat@cB.t.cB*2", {axis_tensor(c, 3)}, {out}, {}}}, true, &error).empty());
  }
  {
    Chain c;
    auto* a = c.crouton<QUint8Crouton>({1, 3, 9, 8});
    auto* f = c.flat<QuantUint8>({1, 3, 9, 8});
    auto* out = c.crouton<QUint8Crouton>({1, 3, 9, 16});
    std::string error;
    // The flat tensor has the right dims and element width; its layout is what the crouton
    // signature does not accept.
    EXPECT_TRUE(c.load({{"Concat@cB.t.cB*2", {axis_tensor(c, 3), a, f}, {out}, {}}}, true, &error).empty());
  }
  {
    Chain c;
    auto* a = c.crouton<QUint8Crouton>({1, 3, 9, 8});
    std::string error;
    // Here the record names no output tensor.
    EXPECT_TRUE(c.load({{"Concat_free@cB.t.cB*2", {axis_tensor(c, 3), a}, {}, {}}}, true, &error).empty());
  }
}

}  // namespace
