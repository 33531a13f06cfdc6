// In-place, copying and crouton reshapes.
#include <gtest/gtest.h>

#include <string>

#include "op/op.h"
#include "rs_util.h"

namespace {

using namespace rstest;
using namespace Tdefs;

// No op is run here, so equal bytes can only come from both tensors sharing one buffer. The 192
// elements of 1x2x3x4x8 are read back as 1x6x4x8 at position (i * 4 + j) * 8 + k.
TEST(ReshapeFree, RankChangeAliasesTheInputAndRunsNothing) {
  Chain c;
  auto* in = c.flat<QuantUint8_5D>({1, 2, 3, 4, 8}, 3, 0.5f);
  auto* out = c.own(std::make_unique<CT<QuantUint8>>(nullptr, layouttest::odef(DType::QUInt8, {1, 6, 4, 8}), c.writer()));
  layouttest::fill_bytes(in->raw_data(), 192, 2);
  // The signature names the output's type before the dot and the input's after it: a rank-5 input
  // goes into a rank-4 output.
  auto ops = c.load({{"Reshape_free@fB.f5B", {in}, {out}, {}}});
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0]->get_flag_word(), 0x200u);
  EXPECT_EQ(ops[0]->compile().first, &kora::Executable::no_op_function);
  // The output's data pointer is looked at after this step, because by then a free reshape must
  // have taken over the input's address.
  c.allocate(ops);
  Tensor* lout = const_cast<Tensor*>(ops[0]->get_input_output(0, false));
  ASSERT_EQ(lout->raw_data(), in->raw_data());
  for (long i = 0; i < 6; ++i)
    for (long j = 0; j < 4; ++j)
      for (long k = 0; k < 8; ++k) ASSERT_EQ(el<uint8_t>(*lout, {0, i, j, k}), in->data_ptr()[(i * 4 + j) * 8 + k]);
  // Byte 77 is (2 * 4 + 1) * 8 + 5, so a write through the input has to show at (0, 2, 1, 5) of
  // the output.
  in->data_ptr()[77] = 0xA5;  // one buffer
  EXPECT_EQ(el<uint8_t>(*lout, {0, 2, 1, 5}), 0xA5);
  // The input was made with offset 3. Sharing its bytes must not carry its encoding over to the
  // output.
  EXPECT_EQ(lout->interface()->get_offset(), 0);
}

// The aliasing pairs hold 24 elements on both sides, so their byte counts agree. The last pair has
// a larger output, which must be refused at load because it would run past the end of the input's
// buffer.
TEST(ReshapeFree, EveryFlatTypeAliasesAndLargerOutputsAreRefused) {
  // The value of tag is not used; it lets the lambda pick up the tensor type through decltype.
  auto alias = [](auto tag, std::string const& sig, std::vector<uint32_t> id, std::vector<uint32_t> od) {
    using T = decltype(tag);
    Chain c;
    auto* in = c.flat<T>(id);
    auto* out = c.flat<T>(od);
    auto ops = c.load({{sig, {in}, {out}, {}}});
    ASSERT_EQ(ops.size(), 1u) << sig;
    c.allocate(ops);
    EXPECT_EQ(const_cast<Tensor*>(ops[0]->get_input_output(0, false))->raw_data(), in->raw_data()) << sig;
  };
  alias(QuantInt8{}, "Reshape_free@fb*2", {1, 2, 3, 4}, {1, 1, 4, 6});
  alias(QuantInt16_TCM{}, "Reshape_free@Fh*2", {1, 2, 3, 4}, {2, 1, 3, 4});
  alias(QuantInt32{}, "Reshape_free@fs*2", {1, 2, 3, 4}, {24, 1, 1, 1});
  alias(Int32_5D{}, "Reshape_free@f5i*2", {1, 2, 3, 4, 1}, {1, 1, 2, 3, 4});
  alias(PlainFloat16_5D_TCM{}, "Reshape_free@F5e*2", {1, 1, 2, 3, 4}, {2, 1, 1, 3, 4});
  alias(PlainFloat_TCM{}, "Reshape_free@Ff*2", {1, 2, 3, 4}, {1, 1, 1, 24});
  Chain c;
  // The input takes 24 * 2 = 48 bytes and the output 25 * 2 = 50. The log capture opens before the
  // load because the refusal is reported there.
  auto* in = c.flat<QuantUint16>({1, 2, 3, 4});
  auto* out = c.flat<QuantUint16>({1, 1, 1, 25});
  iotest::LogCapture log;
  EXPECT_TRUE(c.load({{"Reshape_free@fH*2", {in}, {out}, {}}}, true).empty());
  EXPECT_NE(log.text().find("reshape output of 50 bytes over an input of 48 bytes"), std::string::npos);
}

// Fault mended: the flat batch-to-width ops copied nothing into an output of
// their own.
TEST(ReshapeB2WFlat, CopiesWhenTheOutputHasItsOwnMemory) {
  Chain c;
  auto* in = c.flat<PlainFloat>({6, 1, 1, 4});
  auto* out = c.flat<PlainFloat>({2, 1, 3, 4});
  // The values run from -7.25 to 15.75 without repeating, so a missing or misplaced element
  // changes the byte comparison.
  for (int i = 0; i < 24; ++i) static_cast<float*>(in->raw_data())[i] = float(i) - 7.25f;
  auto ops = c.load({{"Reshape_B2W@ff*2", {in}, {out}, {}}});
  ASSERT_EQ(ops.size(), 1u);
  // The word differs from the 0x200 of the free reshape: this op has work to do when run.
  EXPECT_EQ(ops[0]->get_flag_word(), 0x4u);
  ASSERT_EQ(c.run(ops), 0);
  EXPECT_EQ(std::memcmp(out->raw_data(), in->raw_data(), 96), 0);
}

// Fault mended: int32 elements went through float and lost their low bits
// above 2^24.
TEST(ReshapeCopy, Int32CroutonCopiesValuesExactly) {
  Chain c;
  auto* in = c.crouton<Int32Crouton_TCM>({1, 2, 3, 40});
  auto* out = c.crouton<Int32Crouton_TCM>({1, 3, 2, 40});
  // A float has 24 significant bits, so 2^24 + 1 = 16777217 would come back from it as 16777216.
  // Steps of 3 give both odd and even values above that limit.
  fill4<int32_t>(*in, [](unsigned, unsigned h, unsigned w, unsigned d) { return (1 << 24) + 1 + int(h * 1000 + w * 100 + d) * 3; });
  // The largest int32 would round up to 2^31 as a float, which no longer fits the type.
  el<int32_t>(*in, {0, 1, 2, 39}) = 2147483647;
  auto ops = c.load({{"Reshape@Ci*2", {in}, {out}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  // Position k is turned into coordinates separately for each shape: k = 80 is (0, 0, 2, 0) in the
  // input and (0, 1, 0, 0) in the output.
  for (uint64_t k = 0; k < 240; ++k)
    ASSERT_EQ(el<int32_t>(*out, coords({1, 3, 2, 40}, k)), el<int32_t>(*in, coords({1, 2, 3, 40}, k))) << k;
}

// At output scale 0.5 the encodings match and codes pass unchanged. At 1.0 they are requantised:
// code 25 stands for 0.5 * (25 - 5) = 10 and becomes 10 + 5 = 15, while code 6 gives 5.5 and
// rounds to the even 6.
TEST(ReshapeCopy, CroutonReshapeCopiesOrRequantisesInRowMajorOrder) {
  // Block-aligned pads take the dense-buffer form, others the element walk.
  for (std::array<unsigned, 4> pads : {std::array<unsigned, 4>{0, 0, 0, 0}, std::array<unsigned, 4>{0, 1, 2, 3}})
  for (float so : {0.5f, 1.0f}) {
    Chain c;
    auto* in = c.crouton<QUint8Crouton_TCM>({1, 4, 4, 32}, pads, 5, 0.5f);
    auto* out = c.crouton<QUint8Crouton_TCM>({1, 2, 8, 32}, {0, 0, 0, 0}, 5, so);
    fill4<uint8_t>(*in, [](unsigned, unsigned h, unsigned w, unsigned d) { return (h * 61 + w * 17 + d * 7) & 0xFF; });
    auto ops = c.load({{"Reshape@CB*2", {in}, {out}, {}}});
    ASSERT_EQ(c.run(ops), 0);
    for (long i = 0; i < 2; ++i)
      for (long j = 0; j < 8; ++j)
        for (long k = 0; k < 32; ++k) {
          // For i = 1, j = 2, k = 3 the position is (8 + 2) * 32 + 3 = 323, which is (0, 2, 2, 3)
          // in the 4x4x32 input.
          const int x = el<uint8_t>(*in, coords({1, 4, 4, 32}, uint64_t((i * 8 + j) * 32 + k)));
          ASSERT_EQ(int(el<uint8_t>(*out, {0, i, j, k})), requant(x, 5, 0.5f, 5, so, 255)) << so;
        }
  }
}

// Pairs whose block grids agree on depth and columns move whole block rows;
// the element at row-major position k must land at position k of the output,
// whatever the batches, rows and block-aligned pads on either side.
template <typename T, typename E>
void check_block_row_reshape(std::vector<uint32_t> const& di, std::array<unsigned, 4> pi,
                             std::vector<uint32_t> const& dout, std::array<unsigned, 4> po, char const* sig) {
  Chain c;
  // Both sides get the same encoding, so the codes must arrive unchanged and can be compared
  // directly.
  auto* in = c.crouton<T>(di, pi, 3, 0.25f);
  auto* out = c.crouton<T>(dout, po, 3, 0.25f);
  fill4<E>(*in, [](unsigned b, unsigned h, unsigned w, unsigned d) { return E((b * 7919 + h * 613 + w * 37 + d * 5 + 1) & 0x7FFF); });
  // The output is filled with a known value first, so a block row that is not copied leaves 0x55
  // behind instead of chance contents.
  fill4<E>(*out, [](unsigned, unsigned, unsigned, unsigned) { return E(0x55); });
  auto ops = c.load({{sig, {in}, {out}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  const std::vector<unsigned> vi(di.begin(), di.end()), vo(dout.begin(), dout.end());
  const uint64_t n = uint64_t(di[0]) * di[1] * di[2] * di[3];
  for (uint64_t k = 0; k < n; ++k) ASSERT_EQ(el<E>(*out, coords(vo, k)), el<E>(*in, coords(vi, k))) << sig << " " << k;
}

// The width pads follow the element size: multiples of 8 for bytes, 4 for 16-bit elements and 2
// for int32. Row pads come in multiples of 8 and depth pads in multiples of 32.
TEST(ReshapeCopy, BlockRowFormKeepsRowMajorOrder) {
  check_block_row_reshape<QUint8Crouton_TCM, uint8_t>({1, 4, 16, 64}, {0, 0, 0, 0}, {2, 4, 8, 64}, {0, 0, 0, 0},
                                                      "Reshape@CB*2");
  // Two batches of three 8-wide rows become one row of 48, so batch 1, row 1, column 2 lands at
  // column (3 + 1) * 8 + 2 = 34.
  check_block_row_reshape<QUint8Crouton_TCM, uint8_t>({2, 3, 8, 32}, {1, 8, 8, 32}, {1, 1, 48, 32}, {0, 0, 16, 0},
                                                      "Reshape@CB*2");
  check_block_row_reshape<QUint8Crouton, uint8_t>({1, 9, 24, 96}, {0, 0, 0, 0}, {1, 27, 8, 96}, {0, 8, 0, 32},
                                                  "Reshape@cB*2");
  check_block_row_reshape<QUint16Crouton_TCM, uint16_t>({1, 3, 8, 64}, {0, 8, 4, 0}, {1, 6, 4, 64}, {0, 0, 0, 0},
                                                        "Reshape@CH*2");
  check_block_row_reshape<F16Crouton_TCM, uint16_t>({3, 2, 4, 32}, {0, 0, 0, 0}, {1, 2, 12, 32}, {0, 0, 4, 32},
                                                    "Reshape@Ce*2");
  // Position 453 = 7 * 64 + 5 is (0, 3, 1, 5) in the input and (0, 0, 7, 5) in the output.
  check_block_row_reshape<Int32Crouton_TCM, int32_t>({1, 5, 2, 64}, {0, 0, 0, 0}, {1, 1, 10, 64}, {0, 0, 2, 0},
                                                     "Reshape@Ci*2");
}

TEST(ReshapeCopy, RawCopiesTakeTheInputsStorageAndRefuseSmallOutputs) {
  {
    Chain c;
    auto* in = c.flat<PlainFloat_TCM>({1, 2, 3, 4});
    auto* out = c.flat<PlainFloat_TCM>({1, 1, 5, 6});
    layouttest::fill_bytes(in->raw_data(), 96, 3);
    // The output has 120 bytes and the input 96. The filler shows that the copy stops at the
    // input's size and leaves the last 24 bytes alone.
    std::memset(out->raw_data(), 0xEE, 120);
    auto ops = c.load({{"Reshape@Ff*2", {in}, {out}, {}}});
    ASSERT_EQ(c.run(ops), 0);
    EXPECT_EQ(std::memcmp(out->raw_data(), in->raw_data(), 96), 0);
    for (int i = 96; i < 120; ++i) ASSERT_EQ(static_cast<uint8_t*>(out->raw_data())[i], 0xEE);
  }
  {
    Chain c;
    auto* in = c.flat<QuantUint8>({1, 2, 3, 4});
    auto* out = c.flat<QuantUint8_5D>({1, 1, 2, 3, 4});
    layouttest::fill_bytes(in->raw_data(), 24, 4);
    auto ops = c.load({{"Reshape@f5B.fB", {in}, {out}, {}}});
    ASSERT_EQ(c.run(ops), 0);
    EXPECT_EQ(std::memcmp(out->raw_data(), in->raw_data(), 24), 0);
  }
  Chain c;
  auto* in = c.flat<PlainFloat5D>({1, 1, 2, 3, 4});
  // 23 floats take 92 bytes, 4 short of the input's 96, so the load must refuse the pair.
  auto* out = c.flat<PlainFloat>({1, 1, 1, 23});
  iotest::LogCapture log;
  EXPECT_TRUE(c.load({{"Reshape@ff.f5f", {in}, {out}, {}}}, true).empty());
  EXPECT_NE(log.text().find("cannot hold an input of 96 bytes"), std::string::npos);
}

// Fault mended: a crouton-to-flat encoding mismatch was only logged.
TEST(ReshapeCopy, CroutonToFlatConvertsAndRequantisesMismatchedEncodings) {
  {
    Chain c;
    // A depth of 100 is three blocks of 32 and 4 elements more, so padding in the last block must
    // be left out when the second batch follows at flat position 100.
    auto* in = c.crouton<QUint8Crouton>({2, 1, 1, 100});
    auto* out = c.flat<QuantUint8>({1, 1, 1, 200});
    fill4<uint8_t>(*in, [](unsigned b, unsigned, unsigned, unsigned d) { return (b * 100 + d) & 0xFF; });
    auto ops = c.load({{"Reshape@fB.cB", {in}, {out}, {}}});
    ASSERT_EQ(c.run(ops), 0);
    for (unsigned k = 0; k < 200; ++k) ASSERT_EQ(out->data_ptr()[k], k & 0xFF);
  }
  Chain c;
  // Going from scale 0.5 to 0.25 doubles the distance from the offset: 40000 becomes (40000 - 100)
  // * 2 + 3 = 79803, which is clamped to 65535.
  auto* in = c.crouton<QUint16Crouton>({1, 3, 5, 40}, {0, 0, 0, 0}, 100, 0.5f);
  auto* out = c.flat<QuantUint16>({1, 1, 1, 600}, 3, 0.25f);
  fill4<uint16_t>(*in, [](unsigned, unsigned h, unsigned w, unsigned d) { return 40000 + h * 7001 + w * 301 + d; });
  el<uint16_t>(*in, {0, 0, 0, 0}) = 65535;
  auto ops = c.load({{"Reshape@fH.cH", {in}, {out}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  for (uint64_t k = 0; k < 600; ++k)
    ASSERT_EQ(int(out->data_ptr()[k]), requant(el<uint16_t>(*in, coords({1, 3, 5, 40}, k)), 100, 0.5f, 3, 0.25f, 65535)) << k;
}

TEST(ReshapeB2W, CroutonBatchesFoldIntoTheWidth) {
  Chain c;
  auto* in = c.crouton<QUint8Crouton>({6, 1, 1, 32});
  auto* out = c.crouton<QUint8Crouton>({2, 1, 3, 32});
  // The largest value is 5 * 40 + 31 = 231, so nothing wraps in a byte and each batch and depth
  // has its own code.
  fill4<uint8_t>(*in, [](unsigned b, unsigned, unsigned, unsigned d) { return b * 40 + d; });
  auto ops = c.load({{"Reshape_B2W@cB*2", {in}, {out}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  // The walk goes one column past the width of 3. That padding column must repeat the first pixel
  // of its group, so for b = 1 it holds input batch 3.
  for (long b = 0; b < 2; ++b)
    for (long w = 0; w < 4; ++w)
      for (long d = 0; d < 32; ++d)
        ASSERT_EQ(el<uint8_t>(*out, {b, 0, w, d}), el<uint8_t>(*in, {b * 3 + (w < 3 ? w : 0), 0, 0, d})) << b << w;
  EXPECT_EQ(el<uint8_t>(*out, {1, 0, 2, 0}), el<uint8_t>(*in, {5, 0, 0, 0}));
}

TEST(ReshapeB2W, SixteenBitOddWidthAndTwoDepthBlocks) {
  Chain c;
  auto* in = c.crouton<F16Crouton_TCM>({3, 1, 1, 40});
  auto* out = c.crouton<F16Crouton_TCM>({1, 1, 3, 40});
  fill4<uint16_t>(*in, [](unsigned b, unsigned, unsigned, unsigned d) { return 0x3C00 + b * 64 + d; });
  auto ops = c.load({{"Reshape_B2W.tcm@Ce*2", {in}, {out}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  // Here the padding column 3 repeats the last pixel, batch 2, unlike the 8-bit case, which
  // repeats the first. Depth 40 makes the copy cross from one 32-deep block into the next.
  for (long w = 0; w < 4; ++w)
    for (long d = 0; d < 40; ++d)
      ASSERT_EQ(el<uint16_t>(*out, {0, 0, w, d}), el<uint16_t>(*in, {w < 3 ? w : 2, 0, 0, d})) << w << " " << d;
}

// Fault mended: batch-to-width read past the input's batches.
TEST(ReshapeB2W, InputWithTooFewPixelsIsRefused) {
  Chain c;
  // The output needs 2 * 3 = 6 pixels and the five batches supply one each.
  auto* in = c.crouton<QUint16Crouton>({5, 1, 1, 32});
  auto* out = c.crouton<QUint16Crouton>({2, 1, 3, 32});
  iotest::LogCapture log;
  EXPECT_TRUE(c.load({{"Reshape_B2W@cH*2", {in}, {out}, {}}}, true).empty());
  EXPECT_NE(log.text().find("cannot give 6 pixels"), std::string::npos);
}

// Rows cut from one row and laid side by side; shapes the block walk does
// not take (fault mended: they were left unwritten) regroup the same way.
TEST(ReshapeHw, RegroupsRowsInRowMajorOrder) {
  // Block walks (one batch, no pads), block rows pixel group by pixel group
  // (batches, more than 8 rows, block-aligned pads) and the element walk
  // (depth 40 with batches, width 20, a pad inside a block).
  struct Case {
    std::vector<uint32_t> in, out;
    // Pads default to zero, so a case lists them just when it needs them.
    std::array<unsigned, 4> pin{0, 0, 0, 0}, pout{0, 0, 0, 0};
  };
  for (Case const& k : {Case{{1, 1, 32, 32}, {1, 4, 8, 32}}, Case{{1, 2, 16, 32}, {1, 1, 32, 32}},
                        Case{{1, 1, 64, 40}, {1, 8, 8, 40}}, Case{{1, 8, 8, 64}, {1, 1, 64, 64}},
                        Case{{1, 1, 20, 32}, {1, 4, 5, 32}}, Case{{2, 1, 16, 40}, {2, 2, 8, 40}},
                        Case{{2, 1, 32, 32}, {2, 4, 8, 32}}, Case{{1, 16, 8, 32}, {1, 2, 64, 32}},
                        Case{{2, 2, 16, 64}, {2, 1, 32, 64}, {1, 8, 8, 32}, {0, 8, 16, 0}},
                        Case{{1, 1, 32, 32}, {1, 4, 8, 32}, {0, 0, 4, 0}, {0, 0, 0, 0}}}) {
    Chain c;
    auto* in = c.crouton<QUint8Crouton>(k.in, k.pin);
    auto* out = c.crouton<QUint8Crouton>(k.out, k.pout);
    fill4<uint8_t>(*in, [](unsigned b, unsigned h, unsigned w, unsigned d) { return (b * 91 + h * 53 + w * 11 + d) & 0xFF; });
    auto ops = c.load({{"Reshape.hw@cB*2", {in}, {out}, {}}});
    ASSERT_EQ(c.run(ops), 0);
    // In the first case input column 19 becomes row 2, column 3 of the output, since 19 = 2 * 8 +
    // 3.
    const std::vector<unsigned> id(k.in.begin(), k.in.end()), od(k.out.begin(), k.out.end());
    uint64_t n = 1;
    for (unsigned x : id) n *= x;
    for (uint64_t e = 0; e < n; ++e) ASSERT_EQ(el<uint8_t>(*out, coords(od, e)), el<uint8_t>(*in, coords(id, e))) << e;
  }
}

}  // namespace
