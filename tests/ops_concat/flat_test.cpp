// Concat of flat tensors: block copies along every axis (in every DMA mode),
// the depth interleave, the requantising element loop, the 5-D forms, the
// stacking concat and the generic entry, and the records refused at execute.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "concat_test_util.h"
#include "fused_rounding.h"
#include "platform/dma_engine.h"

namespace {

using namespace concattest;
using namespace Tdefs;

// A run of one concat record; the result status.
template <typename TO>
GraphStatus run_concat(Chain& c, std::string const& signature, Tensor* axis, std::vector<Tensor const*> ins,
                       TO* out) {
  // The axis tensor comes first in a record, ahead of the data tensors.
  std::vector<Tensor const*> inputs{axis};
  inputs.insert(inputs.end(), ins.begin(), ins.end());
  auto ops = c.load({{signature, inputs, {out}, {}}});
  // A value apart from the 0 and 2 the tests compare with, so a record that fails to load is not
  // taken for one refused at execute.
  if (ops.size() != 1) return -1000;
  // EXPECT rather than ASSERT, because ASSERT can be used only in functions returning void.
  EXPECT_EQ(ops[0]->get_flag_word(), 0x4u);
  return c.run(ops);
}

// Runs each case in three DMA modes. Inputs and output share offset 3 and scale 0.25, so the
// expected output is the source bytes unchanged, for quantised types as well.
template <typename T>
void flat_axes_case(char const* code) {
  struct Case {
    int axis;
    std::vector<std::vector<uint32_t>> dims;
  };
  // The depth cases avoid a total equal to the number of inputs, which is the shape of the
  // interleave: 2 + 2 = 4 from two inputs, and 7 + 1 + 33 = 41 from three.
  const std::vector<Case> cases = {
      {0, {{1, 2, 3, 5}, {2, 2, 3, 5}}},        // batch 1 then 2: the second starts at batch 1
      {1, {{2, 1, 3, 5}, {2, 4, 3, 5}, {2, 2, 3, 5}}},
      {2, {{2, 3, 1, 5}, {2, 3, 6, 5}}},
      {3, {{2, 3, 4, 2}, {2, 3, 4, 2}}},        // total 4 from two inputs: block copies, not the interleave
      {3, {{2, 3, 4, 7}, {2, 3, 4, 1}, {2, 3, 4, 33}}},
  };
  for (int mode : {DMA_ENGINE_IMMEDIATE, DMA_ENGINE_DEFERRED, DMA_ENGINE_THREADED}) {
    // Declared outside the case loop, so it outlives the Chain and tensors of each case run in
    // this mode.
    iotest::ModeGuard guard(mode);
    for (Case const& k : cases) {
      Chain c;
      std::vector<CT<T> const*> ins;
      std::vector<Tensor const*> tins;
      std::vector<uint32_t> od = k.dims[0];
      od[k.axis] = 0;
      for (size_t i = 0; i < k.dims.size(); ++i) {
        auto* t = c.flat<T>(k.dims[i], 3, 0.25f);
        fill_storage<T>(*t, uint32_t(i + 1));
        ins.push_back(t);
        tins.push_back(t);
        od[k.axis] += k.dims[i][k.axis];
      }
      auto* out = c.flat<T>(od, 3, 0.25f);
      ASSERT_EQ(run_concat(c, sig("Concat", code, code), axis_tensor(c, float(k.axis)), tins, out), 0);
      expect_raw_concat<4, T>(*out, ins, k.axis, std::string(code) + " axis " + std::to_string(k.axis) + " " +
                                                     iotest::mode_name(mode));
    }
  }
}

// Each code names the type given beside it; the two must be changed together, since the signature
// is built from the code alone.
TEST(ConcatFlat, BlockCopiesAlongEveryAxisAndType) {
  flat_axes_case<PlainFloat>("ff");
  flat_axes_case<Int32_TCM>("Fi");
  flat_axes_case<PlainFloat16>("fe");
  flat_axes_case<QuantUint8>("fB");
  flat_axes_case<QuantInt8_TCM>("Fb");
  flat_axes_case<QuantUint16>("fH");
  flat_axes_case<QuantInt32>("fs");
}

// For b, code 10 stands for (10 - 7) / 3 = 1.0 and becomes 1.0 / 0.1 + 128 = 138, while code 255
// lands far above the range and is clamped to 255. Input a shares the output's encoding, so its
// codes map to themselves.
TEST(ConcatFlat, OtherEncodingsAreRequantisedHalfToEvenAndClamped) {
  Chain c;
  auto* a = c.flat<QuantUint8>({1, 2, 3, 4}, 128, 0.1f);  // the output's encoding: still requantised
  auto* b = c.flat<QuantUint8>({1, 2, 3, 5}, 7, 1.0f / 3.0f);
  fill_storage<QuantUint8>(*a, 1);
  fill_storage<QuantUint8>(*b, 2);
  auto* out = c.flat<QuantUint8>({1, 2, 3, 9}, 128, 0.1f);
  ASSERT_EQ(run_concat(c, "Concat@fB.t.fB*2", axis_tensor(c, 3), {a, b}, out), 0);
  expect_requantised_concat<4, QuantUint8>(*out, {a, b}, 3, "u8");
  // i8 and i32 on axis 1.
  Chain c2;
  auto* x = c2.flat<QuantInt8>({1, 2, 2, 3}, -5, 0.75f);
  auto* y = c2.flat<QuantInt8>({1, 3, 2, 3}, 9, 0.1f);
  fill_storage<QuantInt8>(*x, 3);
  fill_storage<QuantInt8>(*y, 4);
  auto* o2 = c2.flat<QuantInt8>({1, 5, 2, 3}, 1, 0.3f);
  ASSERT_EQ(run_concat(c2, "Concat@fb.t.fb*2", axis_tensor(c2, 1), {x, y}, o2), 0);
  expect_requantised_concat<4, QuantInt8>(*o2, {x, y}, 1, "i8");
}

// Every 8-bit code under encodings where one fused multiply-add and a
// separately rounded product and sum requantise some code differently.
TEST(ConcatFlat, RequantisingRoundsTheProductAndSumOnce) {
  for (fused_rounding::Encodings const& e : fused_rounding::split_rounding_encodings(3)) {
    Chain c;
    // Holds the 256 codes once each, so the result does not hang on which codes a fill pattern
    // happens to contain. The one element of b already has the output's encoding and brings the
    // depth to 257.
    auto* a = c.flat<QuantUint8>({1, 1, 1, 256}, e.o_in, e.s_in);
    auto* b = c.flat<QuantUint8>({1, 1, 1, 1}, e.o_out, e.s_out);
    for (uint32_t i = 0; i < 256; ++i) a->data_ptr()[i] = uint8_t(i);
    b->data_ptr()[0] = 9;
    auto* out = c.flat<QuantUint8>({1, 1, 1, 257}, e.o_out, e.s_out);
    ASSERT_EQ(run_concat(c, "Concat@fB.t.fB*2", axis_tensor(c, 3), {a, b}, out), 0);
    // The model computes the product and sum with a single std::fma, so an implementation that
    // rounds twice differs from it at the codes these encodings are picked for.
    expect_requantised_concat<4, QuantUint8>(*out, {a, b}, 3, "s_in " + std::to_string(e.s_in));
  }
}

// With inputs of depth 1 the total depth equals the number of inputs, and element i of output
// pixel p comes from input i. For n = 3, output index 2 * 3 + 1 = 7 must hold 1002, pixel 2 of
// input 1.
TEST(ConcatFlat, DepthInterleaveOfSingleChannelPlanes) {
  // 33 is odd, so a loop that handles several pixels at a time has some left over.
  for (uint32_t pixels : {16u, 33u, 200u}) {
    for (uint32_t n : {2u, 3u, 4u}) {
      Chain c;
      std::vector<CT<PlainFloat> const*> ins;
      std::vector<Tensor const*> tins;
      for (uint32_t i = 0; i < n; ++i) {
        auto* t = c.flat<PlainFloat>({1, 1, pixels, 1});
        // Pixel counts stay below 1000, so no two elements share a value and a misplaced one is
        // noticed. The values are small enough for a float to hold exactly.
        for (uint32_t p = 0; p < pixels; ++p) t->data_ptr()[p] = float(i * 1000 + p);
        ins.push_back(t);
        tins.push_back(t);
      }
      auto* out = c.flat<PlainFloat>({1, 1, pixels, n});
      ASSERT_EQ(run_concat(c, "Concat@ff.t.ff*2", axis_tensor(c, 3), tins, out), 0);
      for (uint32_t p = 0; p < pixels; ++p)
        for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(out->data_ptr()[p * n + i], float(i * 1000 + p)) << p;
    }
  }
  Chain c;  // 1-byte and 2-byte forms
  auto* a = c.flat<QuantUint8>({1, 4, 4, 1});
  auto* b = c.flat<QuantUint8>({1, 4, 4, 1});
  fill_storage<QuantUint8>(*a, 5);
  fill_storage<QuantUint8>(*b, 6);
  auto* out = c.flat<QuantUint8>({1, 4, 4, 2});
  ASSERT_EQ(run_concat(c, "Concat@fB.t.fB*2", axis_tensor(c, 3), {a, b}, out), 0);
  expect_raw_concat<4, QuantUint8>(*out, {a, b}, 3, "u8 interleave");
}

TEST(ConcatFlat, SingleDepthOneInputAndDepthZeroInputAreCopied) {
  Chain c;
  // Total depth 1 equals the input count 1, but there is no second plane to interleave with.
  auto* a = c.flat<PlainFloat>({1, 3, 3, 1});
  fill_storage<PlainFloat>(*a, 1);
  auto* out = c.flat<PlainFloat>({1, 3, 3, 1});
  ASSERT_EQ(run_concat(c, "Concat@ff.t.ff*2", axis_tensor(c, 3), {a}, out), 0);
  expect_raw_concat<4, PlainFloat>(*out, {a}, 3, "single depth-1");
  // Depths 0 and 2: total 2 equals the count, but the interleave would read
  // an input without elements.
  Chain c2;
  auto* z = c2.flat<PlainFloat>({1, 3, 3, 0});
  auto* two = c2.flat<PlainFloat>({1, 3, 3, 2});
  fill_storage<PlainFloat>(*two, 2);
  auto* o2 = c2.flat<PlainFloat>({1, 3, 3, 2});
  ASSERT_EQ(run_concat(c2, "Concat@ff.t.ff*2", axis_tensor(c2, 3), {z, two}, o2), 0);
  // The model passes over the empty input, as no coordinate is below its depth of 0, and takes the
  // expected elements from the second input.
  expect_raw_concat<4, PlainFloat>(*o2, {z, two}, 3, "depth 0 and 2");
}

// A whole number from 0 to 3 is taken as it is. A fraction, a NaN or an infinity selects the last
// axis, so 2.5 means 3 and not 2. Whole numbers outside the range are refused.
TEST(ConcatFlat, AxisRule) {
  struct Case {
    float v;
    int axis;  // -1: refused
  };
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  for (Case k : {Case{2.0f, 2}, Case{2.5f, 3}, Case{nan, 3}, Case{inf, 3}, Case{-inf, 3}, Case{0.0f, 0},
                 Case{-1.0f, -1}, Case{7.0f, -1}, Case{4.0f, -1}}) {
    Chain c;
    auto* a = c.flat<PlainFloat>({2, 2, 2, 2});
    auto* b = c.flat<PlainFloat>({2, 2, 2, 2});
    fill_storage<PlainFloat>(*a, 1);
    fill_storage<PlainFloat>(*b, 2);
    std::vector<uint32_t> od{2, 2, 2, 2};
    // Refused values get an output that fits a concat on axis 3. If one of them fell back to the
    // last axis, the run would succeed and the status check would catch it.
    od[k.axis < 0 ? 3 : k.axis] = 4;
    auto* out = c.flat<PlainFloat>(od);
    const GraphStatus r = run_concat(c, "Concat@ff.t.ff*2", axis_tensor(c, k.v), {a, b}, out);
    if (k.axis < 0) {
      EXPECT_EQ(r, 2) << k.v;
      // 2 * 2 * 2 * 4 = 64 elements, expected to be still zero as the output was not filled.
      for (unsigned i = 0; i < 64; ++i) ASSERT_EQ(out->data_ptr()[i], 0.0f);
    } else {
      ASSERT_EQ(r, 0) << k.v;
      expect_raw_concat<4, PlainFloat>(*out, {a, b}, k.axis, "axis " + std::to_string(k.v));
    }
  }
}

// The axis one past the last, with an output shaped like the inputs so that
// no shape check can refuse it: only the axis read speaks.
template <typename T>
void expect_axis_refused(std::vector<uint32_t> const& dims, std::string const& signature, float axis,
                         std::string const& message) {
  SCOPED_TRACE(signature);
  Chain c;
  auto* a = c.flat<T>(dims);
  auto* b = c.flat<T>(dims);
  fill_storage<T>(*a, 1);
  fill_storage<T>(*b, 2);
  auto* out = c.flat<T>(dims);
  // Nothing between here and the matching call returns early on a failed check, so the capture is
  // ended before the results are examined.
  testing::internal::CaptureStdout();
  const GraphStatus r = run_concat(c, signature, axis_tensor(c, axis), {a, b}, out);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r, 2);
  // A shape mismatch also gives status 2, so the message is what ties the refusal to the axis.
  EXPECT_NE(log.find(message), std::string::npos) << log;
  // Looked at as bytes so that the same check serves any element type. The loop gathers one flag,
  // which gives a single failure instead of one for each changed byte.
  auto const* bytes = static_cast<uint8_t const*>(out->raw_data());
  bool untouched = true;
  for (unsigned i = 0; i < out->total_storage_bytes(); ++i) untouched = untouched && bytes[i] == 0;
  EXPECT_TRUE(untouched);
}

// The axis equals the rank in both calls, 4 and 5, the smallest whole number out of range.
TEST(ConcatFlat, AxisOnePastTheLastIsRefusedByTheAxisRead) {
  expect_axis_refused<PlainFloat>({2, 2, 2, 2}, "Concat@ff.t.ff*2", 4.0f, ":331:ERROR:concat axis 4 outside 0..3");
  expect_axis_refused<QuantUint8_5D>({1, 2, 2, 3, 4}, "Concat@f5B.t.f5B*2", 5.0f,
                                     ":331:ERROR:concat axis 5 outside 0..4");
}

TEST(ConcatFlat, MismatchedDimsAndOutputsAreRefusedBeforeAnyWrite) {
  struct Case {
    std::vector<uint32_t> a, b, out;
  };
  for (Case const& k : {Case{{1, 2, 3, 4}, {1, 2, 3, 5}, {1, 2, 3, 9}},  // fine (control)
                        Case{{1, 2, 3, 4}, {1, 2, 4, 5}, {1, 2, 3, 9}},  // width differs (last tensor)
                        Case{{1, 2, 3, 4}, {2, 2, 3, 5}, {1, 2, 3, 9}},  // batch differs
                        Case{{1, 2, 3, 4}, {1, 2, 3, 5}, {1, 2, 3, 8}},  // output too shallow
                        Case{{1, 2, 3, 4}, {1, 2, 3, 5}, {1, 1, 3, 9}}}) {
    Chain c;
    auto* a = c.flat<QuantUint8>(k.a);
    auto* b = c.flat<QuantUint8>(k.b);
    fill_storage<QuantUint8>(*a, 1);
    fill_storage<QuantUint8>(*b, 2);
    auto* out = c.flat<QuantUint8>(k.out);
    // True just for the first case. It looks only at the dims that vary in this list, so a new
    // case that is wrong in another dim, such as b's height, needs a term here.
    const bool good = k.out[3] == 9 && k.out[1] == 2 && k.b[0] == 1 && k.b[2] == 3;
    const GraphStatus r = run_concat(c, "Concat@fB.t.fB*2", axis_tensor(c, 3), {a, b}, out);
    EXPECT_EQ(r, good ? 0 : 2);
    if (!good) {
      // Elements are one byte wide, so the storage size in bytes also serves as the element count.
      for (unsigned i = 0; i < out->total_storage_bytes(); ++i) ASSERT_EQ(out->data_ptr()[i], 0u);
    }
  }
}

// The depths still add up, 2 + 3 = 5, so the shapes are valid and the run must report success
// rather than a refusal. There are no elements to compare.
TEST(ConcatFlat, EmptyBatchCopiesNothing) {
  Chain c;
  auto* a = c.flat<PlainFloat>({0, 2, 2, 2});
  auto* b = c.flat<PlainFloat>({0, 2, 2, 3});
  auto* out = c.flat<PlainFloat>({0, 2, 2, 5});
  EXPECT_EQ(run_concat(c, "Concat@ff.t.ff*2", axis_tensor(c, 3), {a, b}, out), 0);
}

// Axis 0 with an input of exactly 2^24 bytes: one linear descriptor cannot
// hold it.
TEST(ConcatFlat, AxisZeroInputOfSixteenMebibytes) {
  // 2^24 is one more than the largest 24-bit number, 16,777,215.
  const uint32_t n = 1u << 24;
  Chain c;
  auto* a = c.flat<QuantUint8>({1, 1, 1, n});
  auto* b = c.flat<QuantUint8>({1, 1, 1, n});
  // Sparse marks keep the setup short. The odd stride places them at changing alignments, so data
  // moved by a few bytes does not match.
  for (uint32_t i = 0; i < n; i += 4093) a->data_ptr()[i] = uint8_t(i / 4093 + 1);
  // The byte left over after a piece of 2^24 - 1 bytes. It falls on no mark of the loop above, and
  // without a value of its own its loss would go unseen among zeros.
  a->data_ptr()[n - 1] = 0xA5;
  b->data_ptr()[0] = 0x5A;
  b->data_ptr()[n - 1] = 0x3C;
  auto* out = c.flat<QuantUint8>({2, 1, 1, n});
  ASSERT_EQ(run_concat(c, "Concat@fB.t.fB*2", axis_tensor(c, 0), {a, b}, out), 0);
  EXPECT_EQ(std::memcmp(out->data_ptr(), a->data_ptr(), n), 0);
  // On axis 0 the inputs lie one after the other in the output, so b starts at byte n.
  EXPECT_EQ(std::memcmp(out->data_ptr() + n, b->data_ptr(), n), 0);
}

// Axis 1 with a batch slab of 16,777,218 bytes: split into pieces that go on
// exactly where the previous one ended.
TEST(ConcatFlat, AxisOneSlabAboveTheDescriptorLength) {
  // 2^23 + 1, so the two rows of a make a slab of 2^24 + 2 bytes, just past what a single 24-bit
  // length can state.
  const uint32_t d = 8388609u;
  for (int mode : {DMA_ENGINE_IMMEDIATE, DMA_ENGINE_THREADED}) {
    iotest::ModeGuard guard(mode);
    Chain c;
    auto* a = c.flat<QuantUint8>({1, 2, 1, d});
    auto* b = c.flat<QuantUint8>({1, 1, 1, d});
    for (uint32_t i = 0; i < 2 * d; i += 997) a->data_ptr()[i] = uint8_t(i / 997 + 1);
    // Neighbouring bytes around 2^24, up to the last byte of a, get the distinct values 253, 254,
    // 255, 0 and 1. A second piece that starts one byte early or late then shows in the
    // comparison.
    for (uint32_t i : {16777213u, 16777214u, 16777215u, 16777216u, 16777217u}) a->data_ptr()[i] = uint8_t(i);
    b->data_ptr()[0] = 0x11;
    b->data_ptr()[d - 1] = 0x22;
    auto* out = c.flat<QuantUint8>({1, 3, 1, d});
    ASSERT_EQ(run_concat(c, "Concat@fB.t.fB*2", axis_tensor(c, 1), {a, b}, out), 0);
    EXPECT_EQ(std::memcmp(out->data_ptr(), a->data_ptr(), 2 * size_t{d}), 0);
    // With batch 1 the output is a's two rows followed by b's single row, so b begins at 2 * d.
    EXPECT_EQ(std::memcmp(out->data_ptr() + 2 * size_t{d}, b->data_ptr(), d), 0);
  }
}

TEST(ConcatFlat, WideRowsTakeTheSlowPath) {
  Chain c;  // destination rows of 70,000 bytes
  // A row of this input takes 30,000 bytes and one of b takes 39,999. Each fits in 16 bits, but
  // the joined output row does not.
  auto* a = c.flat<QuantUint8>({1, 3, 10000, 3});
  auto* b = c.flat<QuantUint8>({1, 3, 13333, 3});
  fill_storage<QuantUint8>(*a, 1);
  fill_storage<QuantUint8>(*b, 2);
  auto* out = c.flat<QuantUint8>({1, 3, 23333, 3});
  ASSERT_EQ(run_concat(c, "Concat@fB.t.fB*2", axis_tensor(c, 2), {a, b}, out), 0);
  expect_raw_concat<4, QuantUint8>(*out, {a, b}, 2, "wide rows");
}

// ---- 5-D ----

TEST(ConcatFlat5D, BatchAxisCopiesBytesOtherAxesRequantise) {
  // The three encodings differ, yet axis 0 is expected to carry the codes over unchanged, without
  // regard to what they stand for in the output.
  Chain c;
  auto* a = c.flat<QuantUint8_5D>({1, 2, 2, 3, 4}, 10, 0.5f);
  auto* b = c.flat<QuantUint8_5D>({2, 2, 2, 3, 4}, 0, 0.1f);
  fill_storage<QuantUint8_5D>(*a, 1);
  fill_storage<QuantUint8_5D>(*b, 2);
  auto* out = c.flat<QuantUint8_5D>({3, 2, 2, 3, 4}, 3, 1.0f / 3.0f);
  ASSERT_EQ(run_concat(c, "Concat@f5B.t.f5B*2", axis_tensor(c, 0.0f), {a, b}, out), 0);
  expect_raw_concat<5, QuantUint8_5D>(*out, {a, b}, 0, "5-D u8 axis 0");
  Chain c2;
  // Off the batch axis the same encodings do matter: code 12 of x is (12 - 10) * 0.5 = 1.0, stored
  // as 1.0 * 3 + 3 = 6.
  auto* x = c2.flat<QuantUint16_5D>({1, 2, 2, 3, 4}, 10, 0.5f);
  auto* y = c2.flat<QuantUint16_5D>({1, 3, 2, 3, 4}, 0, 0.1f);
  fill_storage<QuantUint16_5D>(*x, 3);
  fill_storage<QuantUint16_5D>(*y, 4);
  auto* o2 = c2.flat<QuantUint16_5D>({1, 5, 2, 3, 4}, 3, 1.0f / 3.0f);
  ASSERT_EQ(run_concat(c2, "Concat@f5H.t.f5H*2", axis_tensor(c2, 1.0f), {x, y}, o2), 0);
  expect_requantised_concat<5, QuantUint16_5D>(*o2, {x, y}, 1, "5-D u16 axis 1");
}

// Axis 2 turns infinities into the largest finite values, while axis 0 copies bytes and has to
// keep them. The same inputs are used for both, so the expected value depends on the axis alone.
TEST(ConcatFlat5D, Fp16SaturatesOnTheElementPathOnly) {
  for (float axis : {2.0f, 0.0f}) {
    Chain c;
    auto* a = c.flat<PlainFloat16_5D>({1, 1, 2, 2, 3});
    auto* b = c.flat<PlainFloat16_5D>({1, 1, 2, 2, 3});
    const uint16_t codes[] = {0x7c00, 0xfc00, 0x3c00, 0x0001, 0x7bff, 0xc000};
    for (unsigned i = 0; i < 12; ++i) {
      a->data_ptr()[i] = Float16::from_bits(codes[i % 6]);
      // Shifted by three places against a, so the infinities of the two inputs sit at different
      // positions and mixing up the inputs is noticed.
      b->data_ptr()[i] = Float16::from_bits(uint16_t(codes[(i + 3) % 6]));
    }
    auto* out = c.flat<PlainFloat16_5D>(axis == 0.0f ? std::vector<uint32_t>{2, 1, 2, 2, 3}
                                                     : std::vector<uint32_t>{1, 1, 4, 2, 3});
    ASSERT_EQ(run_concat(c, "Concat@f5e.t.f5e*2", axis_tensor(c, axis), {a, b}, out), 0);
    for_each_output<5, PlainFloat16_5D, PlainFloat16_5D>(
        *out, {a, b}, int(axis), [&](Float16 const& o, auto const&, Float16 const& x, std::string const& w) {
          uint16_t want = x.bits();
          if (axis != 0.0f && want == 0x7c00) want = 0x7bff;
          if (axis != 0.0f && want == 0xfc00) want = 0xfbff;
          EXPECT_EQ(o.bits(), want) << w;
        });
  }
}

// The rule of the 4-D form with five axes: 4.5 and NaN select the last axis, 4, while the whole
// numbers 5 and -1 are refused.
TEST(ConcatFlat5D, AxisFourByDefaultAndRangeAndShapeChecks) {
  for (float v : {4.5f, std::numeric_limits<float>::quiet_NaN(), 5.0f, -1.0f}) {
    Chain c;
    auto* a = c.flat<QuantUint8_5D>({1, 2, 2, 3, 4});
    auto* b = c.flat<QuantUint8_5D>({1, 2, 2, 3, 2});
    fill_storage<QuantUint8_5D>(*a, 1);
    fill_storage<QuantUint8_5D>(*b, 2);
    // Depth 4 + 2 = 6 fits the last axis for every value tried, so a refusal cannot come from the
    // shapes.
    auto* out = c.flat<QuantUint8_5D>({1, 2, 2, 3, 6});
    const GraphStatus r = run_concat(c, "Concat@f5B.t.f5B*2", axis_tensor(c, v), {a, b}, out);
    if (v == 5.0f || v == -1.0f) {
      EXPECT_EQ(r, 2) << v;
    } else {
      ASSERT_EQ(r, 0);
      expect_raw_concat<5, QuantUint8_5D>(*out, {a, b}, 4, "5-D default axis");
    }
  }
  Chain c;
  auto* a = c.flat<QuantUint8_5D>({1, 2, 2, 3, 4});
  // Differs from a in dim 2, which is not the concat axis. The output depth 8 is right, leaving
  // this mismatch as the reason for the refusal.
  auto* b = c.flat<QuantUint8_5D>({1, 2, 3, 3, 4});
  auto* out = c.flat<QuantUint8_5D>({1, 2, 2, 3, 8});
  EXPECT_EQ(run_concat(c, "Concat@f5B.t.f5B*2", axis_tensor(c, 4), {a, b}, out), 2);
}

// ---- stacking and the generic entry ----

TEST(ConcatDim, StacksInputsAlongANewLeadingDimension) {
  Chain c;
  std::vector<Tensor const*> ins;
  std::vector<CT<QuantUint8> const*> typed;
  for (unsigned k = 0; k < 3; ++k) {
    auto* t = c.flat<QuantUint8>({1, 2, 2, 3}, 0, 0.5f);
    // Gives the inputs the separate ranges 0 to 11, 20 to 31 and 40 to 51, so a value shows which
    // input it came from.
    for (unsigned i = 0; i < 12; ++i) t->data_ptr()[i] = uint8_t(k * 20 + i);
    ins.push_back(t);
    typed.push_back(t);
  }
  auto* out = c.flat<QuantUint8_5D>({3, 1, 2, 2, 3}, 0, 0.5f);
  // The axis value 2.5 has no effect on the expected layout: input k still fills the 12 elements
  // from k * 12, as the leading dimension is the one stacked.
  ASSERT_EQ(run_concat(c, "ConcatDim@t*4", axis_tensor(c, 2.5f), ins, out), 0);
  for (unsigned k = 0; k < 3; ++k)
    for (unsigned i = 0; i < 12; ++i) ASSERT_EQ(out->data_ptr()[k * 12 + i], uint8_t(k * 20 + i));
  // Shapes that do not stack are refused.
  Chain c2;
  auto* a = c2.flat<QuantUint8>({1, 2, 2, 3});
  auto* b = c2.flat<QuantUint8>({1, 2, 3, 3});
  auto* o2 = c2.flat<QuantUint8_5D>({2, 1, 2, 2, 3});
  EXPECT_EQ(run_concat(c2, "ConcatDim@t*4", axis_tensor(c2, 0), {a, b}, o2), 2);
  Chain c3;
  auto* p = c3.flat<QuantUint8>({1, 2, 2, 3});
  // Wrong twice: two inputs need a leading dimension of 2, and the depth should be 3 as in p.
  auto* o3 = c3.flat<QuantUint8_5D>({1, 1, 2, 2, 2});
  EXPECT_EQ(run_concat(c3, "ConcatDim@t*4", axis_tensor(c3, 0), {p, p}, o3), 2);
}

// This signature takes a quantised and a float input in one record. Each element is turned into
// its real value and then encoded for the output.
TEST(ConcatGeneric, ConvertsEveryElementToTheOutputsEncoding) {
  Chain c;
  auto* a = c.flat<QuantUint8>({1, 2, 2, 2}, 4, 0.5f);
  auto* f = c.flat<PlainFloat>({1, 2, 2, 1});
  for (unsigned i = 0; i < 8; ++i) a->data_ptr()[i] = uint8_t(i * 3);
  // The values -1.5, -0.5, 0.5 and 1.5 become 4, 8, 12 and 16 at scale 0.25 and offset 10. They
  // come out whole and in range, so neither rounding nor clamping enters the expected numbers.
  for (unsigned i = 0; i < 4; ++i) f->data_ptr()[i] = float(i) - 1.5f;
  auto* out = c.flat<QuantUint8>({1, 2, 2, 3}, 10, 0.25f);
  ASSERT_EQ(run_concat(c, "Concat@t*4", axis_tensor(c, 3), {a, f}, out), 0);
  for (unsigned p = 0; p < 4; ++p) {
    for (unsigned d = 0; d < 2; ++d)  // (x - 4) * 0.5 / 0.25 + 10, exact
      EXPECT_EQ(int(out->data_ptr()[p * 3 + d]), (int(a->data_ptr()[p * 2 + d]) - 4) * 2 + 10);
    EXPECT_EQ(int(out->data_ptr()[p * 3 + 2]), int((float(p) - 1.5f) * 4 + 10));
  }
  // A rank-5 data tensor is refused.
  Chain c2;
  auto* x = c2.flat<QuantUint8>({1, 2, 2, 2});
  // The record still loads, since the signature does not fix the tensor type; the rank is turned
  // down when it runs, with status 2.
  auto* y = c2.flat<QuantUint8_5D>({1, 1, 2, 2, 2});
  auto* o2 = c2.flat<QuantUint8>({1, 2, 2, 4});
  EXPECT_EQ(run_concat(c2, "Concat@t*4", axis_tensor(c2, 3), {x, y}, o2), 2);
}

}  // namespace
