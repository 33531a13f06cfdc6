// Slice ops and AlignedSlice.
#include <gtest/gtest.h>

#include <string>

#include "op/op.h"
#include "rs_util.h"

namespace {

using namespace rstest;
using namespace Tdefs;

// A size of 0 means up to the input's end. With start {0, 1, 2, 0} and size {0, 2, 0, 0} on a {1,
// 5, 5, 8} input, the box is 1 x 2 x (5 - 2) x 8, which is the output's shape.
TEST(SliceShape, GenericSizeZeroRunsToTheEndAndRequantises) {
  Chain c;
  auto* in = c.flat<QuantUint8>({1, 5, 5, 8}, 10, 0.1f);
  auto* out = c.flat<QuantUint8>({1, 2, 3, 8}, 7, 1.0f / 3.0f);
  layouttest::fill_bytes(in->raw_data(), 200, 5);
  auto ops = c.load({{"Slice_shape@t*2.s4*2", {in, shape4(c, {0, 1, 2, 0}), shape4(c, {0, 2, 0, 0})}, {out}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  for (long i = 0; i < 2; ++i)
    for (long j = 0; j < 3; ++j)
      for (long k = 0; k < 8; ++k) {
        const int x = el<uint8_t>(*in, {0, 1 + i, 2 + j, k});
        // For example, code 110 is (110 - 10) * 0.1 = 10.0, then 10.0 * 3 + 7 = 37. Input codes 0
        // to 255 land between about 4 and 81, so the clamp does not act with these encodings.
        const float v = float(x - 10) * 0.1f;  // through float: value, then the output's encoding
        const int want = int(std::clamp(std::nearbyint(double(v / (1.0f / 3.0f))) + 7, 0.0, 255.0));
        // One step of slack, because neither 0.1 nor 1/3 is exact in float and a value near a half
        // may round either way.
        ASSERT_NEAR(int(el<uint8_t>(*out, {0, i, j, k})), want, 1) << i << j << k;
      }
}

// Equal float encodings must keep each value exactly; croutons of unequal scale must round halves
// to the even code.
TEST(SliceShape, FloatWordsCopiedAndCroutonCodesRequantisedTiesToEven) {
  {
    Chain c;
    auto* in = c.flat<PlainFloat>({2, 3, 4, 5});
    // The output is deeper than the box: size 0 from channel 2 of 5 gives 3 channels, and the
    // comparison below stops at those.
    auto* out = c.flat<PlainFloat>({1, 2, 2, 5});
    for (int i = 0; i < 120; ++i) static_cast<float*>(in->raw_data())[i] = float(i) * 0.37f;
    auto ops = c.load({{"Slice_shape@ff*2.s4*2", {in, shape4(c, {1, 1, 2, 2}), shape4(c, {1, 2, 2, 0})}, {out}, {}}});
    ASSERT_EQ(c.run(ops), 0);
    for (long h = 0; h < 2; ++h)
      for (long w = 0; w < 2; ++w)
        for (long d = 0; d < 3; ++d) ASSERT_EQ(el<float>(*out, {0, h, w, d}), el<float>(*in, {1, 1 + h, 2 + w, 2 + d}));
  }
  Chain c;
  // The pads put the two sides out of step. Input channel 30 sits at 30 + 5 = 35, place 3 of the
  // second group of 32, while output channel 0 is at place 0. Input columns 2 to 5 sit at 5 to 8,
  // so the last one falls in the next block.
  auto* in = c.crouton<QUint8Crouton>({1, 3, 9, 40}, {0, 2, 3, 5}, 0, 0.5f);
  auto* out = c.crouton<QUint8Crouton>({1, 2, 4, 8}, {0, 0, 0, 0}, 0, 1.0f);
  fill4<uint8_t>(*in, [](unsigned, unsigned h, unsigned w, unsigned d) { return 100 + h * 3 + w + d; });
  // Halving the codes makes ties: 101 gives 50.5 and must become 50, 103 gives 51.5 and must
  // become 52. Rounding halves up would break the first, rounding them down the second. These
  // writes must follow the fill, which would otherwise overwrite them.
  el<uint8_t>(*in, {0, 1, 2, 30}) = 101;
  el<uint8_t>(*in, {0, 1, 2, 31}) = 103;
  auto ops = c.load({{"Slice_shape@cB*2.s4*2", {in, shape4(c, {0, 1, 2, 30}), shape4(c, {1, 2, 4, 8})}, {out}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  EXPECT_EQ(el<uint8_t>(*out, {0, 0, 0, 0}), 50);
  EXPECT_EQ(el<uint8_t>(*out, {0, 0, 0, 1}), 52);
  for (long h = 0; h < 2; ++h)
    for (long w = 0; w < 4; ++w)
      for (long d = 0; d < 8; ++d)
        ASSERT_EQ(int(el<uint8_t>(*out, {0, h, w, d})), requant(el<uint8_t>(*in, {0, 1 + h, 2 + w, 30 + d}), 0, 0.5f, 0, 1.0f, 255));
}

// Fault mended: boxes were not checked.
TEST(SliceShape, BoxesOutsideTheInputOrTheOutputAreRefused) {
  struct Case {
    std::vector<unsigned> start, size;
  };
  // In turn: rows 4 + 2 = 6 run past the input's 5, channels 1 + 8 = 9 run past its 8, and a box
  // of 3 rows fits the input but not the output's 2.
  for (Case const& k : {Case{{0, 4, 0, 0}, {1, 2, 3, 8}}, Case{{0, 0, 0, 1}, {1, 2, 3, 8}}, Case{{0, 0, 0, 0}, {1, 3, 3, 8}}}) {
    Chain c;
    auto* in = c.flat<PlainFloat>({1, 5, 5, 8});
    auto* out = c.flat<PlainFloat>({1, 2, 3, 8});
    iotest::LogCapture log;
    // Refusal comes at load: no op is handed back, so there is nothing to run. The capture has to
    // exist before the load to hold its message.
    EXPECT_TRUE(c.load({{"Slice_shape@ff*2.s4*2", {in, shape4(c, k.start), shape4(c, k.size)}, {out}, {}}}, true).empty());
    EXPECT_NE(log.text().find("does not fit the input or the output"), std::string::npos);
  }
}

TEST(SliceReduceBatch, FixesTheOutermostIndexAndRequantises) {
  Chain c;
  auto* in = c.flat<QuantUint8_5D>({4, 5, 2, 3, 4}, 3, 0.25f);
  auto* out = c.flat<QuantUint8>({3, 2, 3, 4}, 1, 0.1f);
  layouttest::fill_bytes(in->raw_data(), 480, 6);
  // The five-part start has one more index than the size. Its first entry picks outer index 2, and
  // the other four are the corner of the four-dimensional box.
  auto ops = c.load({{"Slice_reduce_batch@fB.f5B.s5.s4", {in, shape5(c, {2, 1, 0, 0, 0}), shape4(c, {3, 2, 3, 4})}, {out}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  for (long b = 0; b < 3; ++b)
    for (long h = 0; h < 2; ++h)
      for (long w = 0; w < 3; ++w)
        for (long d = 0; d < 4; ++d)
          ASSERT_EQ(int(el<uint8_t>(*out, {b, h, w, d})), requant(el<uint8_t>(*in, {2, 1 + b, h, w, d}), 3, 0.25f, 1, 0.1f, 255));
  // Outer index 4 is one past the last of the input's 4, so the load must fail although the rest
  // of the box fits.
  Chain e;
  auto* in2 = e.flat<Int32_5D>({4, 5, 2, 3, 4});
  auto* out2 = e.flat<Int32>({3, 2, 3, 4});
  iotest::LogCapture log;
  EXPECT_TRUE(e.load({{"Slice_reduce_batch@fi.f5i.s5.s4", {in2, shape5(e, {4, 1, 0, 0, 0}), shape4(e, {3, 2, 3, 4})}, {out2}, {}}}, true).empty());
}

TEST(SliceContig, OneCopyPerBatchFromTheBoxCorner) {
  Chain c;
  auto* in = c.flat<QuantUint8_TCM>({2, 3, 4, 32});
  auto* out = c.flat<QuantUint8_TCM>({2, 1, 4, 32});
  layouttest::fill_bytes(in->raw_data(), 768, 7);
  auto ops = c.load({{"Slice_contig.tcm@FB*2.s4*2", {in, shape4(c, {0, 1, 0, 0}), shape4(c, {2, 1, 4, 32})}, {out}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  // A row of the box is 4 * 32 = 128 bytes and an input batch 3 * 128 = 384. Starting at height 1,
  // batch 0 is read from byte 128 and batch 1 from 384 + 128 = 512, while the output batches lie
  // back to back.
  EXPECT_EQ(std::memcmp(out->data_ptr(), in->data_ptr() + 128, 128), 0);
  EXPECT_EQ(std::memcmp(out->data_ptr() + 128, in->data_ptr() + 512, 128), 0);
}

// Fault mended: the contiguous slice ignored its size and the contiguity.
TEST(SliceContig, NonContiguousOrMisSizedBoxesAreRefused) {
  struct Case {
    std::vector<unsigned> start, size;
    std::vector<uint32_t> out;
  };
  // In the first two cases the output holds as many elements as the box (256 and 128), so
  // comparing element counts alone would not refuse them.
  for (Case const& k : {Case{{0, 0, 1, 0}, {2, 2, 2, 32}, {2, 1, 4, 32}},   // rows of a partial width
                        Case{{0, 1, 0, 0}, {2, 1, 4, 16}, {2, 1, 2, 32}},   // partial depth under a width of 4
                        Case{{0, 2, 0, 0}, {2, 2, 4, 32}, {2, 2, 4, 32}},   // past the input's height
                        Case{{0, 1, 0, 0}, {2, 1, 4, 32}, {2, 1, 4, 16}}}) {  // output not the box
    Chain c;
    auto* in = c.flat<Int32_TCM>({2, 3, 4, 32});
    auto* out = c.flat<Int32_TCM>(k.out);
    iotest::LogCapture log;
    EXPECT_TRUE(c.load({{"Slice_contig.tcm@Fi*2.s4*2", {in, shape4(c, k.start), shape4(c, k.size)}, {out}, {}}}, true).empty());
    EXPECT_NE(log.text().find("contiguous slice box"), std::string::npos);
  }
}

// ---- AlignedSlice ----

template <typename T, typename E>
void expect_window(Tensor const& out, Tensor const& in, std::vector<long> s, bool requantised, int hi,
                   Interface const* qi = nullptr, Interface const* qo = nullptr) {
  // The loops follow the output's dimensions, so s plus those must stay inside the input. The
  // interfaces and hi are read only when requantised is set; then both pointers must be given,
  // otherwise they may stay null.
  for (long b = 0; b < long(out.dim(0)); ++b)
    for (long h = 0; h < long(out.dim(1)); ++h)
      for (long w = 0; w < long(out.dim(2)); ++w)
        for (long d = 0; d < long(out.dim(3)); ++d) {
          const int x = el<E>(in, {s[0] + b, s[1] + h, s[2] + w, s[3] + d});
          const int want = requantised ? requant(x, qi->get_offset(), qi->get_scale(), qo->get_offset(), qo->get_scale(), hi) : x;
          ASSERT_EQ(int(el<E>(out, {b, h, w, d})), want) << b << " " << h << " " << w << " " << d;
        }
}

TEST(AlignedSlice, CroutonRealignmentCopiesCodesAndMismatchedEncodingsRequantise) {
  for (float so : {0.5f, 0.75f}) {
    Chain c;
    // The window's corner sits at row 3 + 3 = 6 and column 5 + 5 = 10, which is place 2 of its
    // block, while the output starts at place 0 of both. Output blocks therefore draw on several
    // input blocks. Depth 40 leaves a second group of only 8 channels.
    auto* in = c.crouton<QUint8Crouton>({2, 13, 19, 40}, {0, 3, 5, 0}, 4, 0.5f);
    auto* out = c.crouton<QUint8Crouton>({2, 6, 9, 40}, {0, 0, 0, 0}, 4, so);
    fill4<uint8_t>(*in, [](unsigned b, unsigned h, unsigned w, unsigned d) { return (b * 7 + h * 29 + w * 13 + d * 3) & 0xFF; });
    auto ops = c.load({{"AlignedSlice@cB*2.s4", {in, shape4(c, {0, 3, 5, 0})}, {out}, {}}});
    ASSERT_EQ(c.run(ops), 0);
    // 0.5 is exact in float, so this comparison reliably tells the copying pass from the
    // requantising one.
    expect_window<QUint8Crouton, uint8_t>(*out, *in, {0, 3, 5, 0}, so != 0.5f, 255, in->interface(), out->interface());
  }
  Chain c;  // 16-bit through the 16-bit kernel
  auto* in = c.crouton<QUint16Crouton_TCM>({1, 11, 9, 33}, {0, 1, 1, 0});
  auto* out = c.crouton<QUint16Crouton_TCM>({1, 5, 6, 33});
  // The largest value is 10 * 1000 + 8 * 50 + 32 = 10432, so no code wraps and each element has
  // its own.
  fill4<uint16_t>(*in, [](unsigned, unsigned h, unsigned w, unsigned d) { return h * 1000 + w * 50 + d; });
  auto ops = c.load({{"AlignedSlice@CH*2.s4", {in, shape4(c, {0, 5, 3, 0})}, {out}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  expect_window<QUint16Crouton_TCM, uint16_t>(*out, *in, {0, 5, 3, 0}, false, 65535);
}

TEST(AlignedSlice, DepthWindowShiftsAndZeroesTheRestOfTheGroup) {
  Chain c;
  auto* in = c.crouton<F16Crouton>({1, 8, 8, 30});
  auto* out = c.crouton<F16Crouton>({1, 8, 8, 16});
  // No value is zero, so input channels 20 to 29 carried along by the shift would show up in the
  // tail checked below.
  fill4<uint16_t>(*in, [](unsigned, unsigned h, unsigned w, unsigned d) { return 0x4000 + h * 256 + w * 32 + d; });
  auto ops = c.load({{"AlignedSlice@ce*2.s4", {in, shape4(c, {0, 0, 0, 4})}, {out}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  expect_window<F16Crouton, uint16_t>(*out, *in, {0, 0, 0, 4}, false, 65535);
  // Reads past the output's depth of 16 on purpose: the crouton stores whole groups of 32, so
  // channels 16 to 31 exist as padding.
  for (long w = 0; w < 8; ++w)
    for (long d = 16; d < 32; ++d) ASSERT_EQ(el<uint16_t>(*out, {0, 3, w, d}), 0u) << w << " " << d;
}

TEST(AlignedSlice, ElementPathsRequantise) {
  {  // depth window of a deep input: element path on a crouton
    Chain c;
    auto* in = c.crouton<QUint8Crouton_TCM>({1, 4, 4, 64}, {0, 0, 0, 0}, 0, 0.3f);
    auto* out = c.crouton<QUint8Crouton_TCM>({1, 4, 4, 20}, {0, 0, 0, 0}, 2, 0.1f);
    // The mask keeps codes at 63 or less. The scale ratio is 3, so the highest result is 63 * 3 +
    // 2 = 191 and nothing saturates at 255.
    fill4<uint8_t>(*in, [](unsigned, unsigned h, unsigned w, unsigned d) { return (h * 31 + w * 7 + d) & 0x3F; });
    auto ops = c.load({{"AlignedSlice@CB*2.s4", {in, shape4(c, {0, 0, 0, 40})}, {out}, {}}});
    ASSERT_EQ(c.run(ops), 0);
    expect_window<QUint8Crouton_TCM, uint8_t>(*out, *in, {0, 0, 0, 40}, true, 255, in->interface(), out->interface());
  }
  Chain c;
  auto* in = c.flat<QuantUint16>({2, 3, 4, 5}, 100, 1.0f / 3.0f);
  // The window ends exactly at the input's last element in every dimension: 1 + 1 = 2, 1 + 2 = 3,
  // 2 + 2 = 4 and 2 + 3 = 5.
  auto* out = c.flat<QuantUint16>({1, 2, 2, 3}, 7, 0.1f);
  fill4<uint16_t>(*in, [](unsigned b, unsigned h, unsigned w, unsigned d) { return b * 20000 + h * 3000 + w * 500 + d * 97; });
  auto ops = c.load({{"AlignedSlice@fH*2.s4", {in, shape4(c, {1, 1, 2, 2})}, {out}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  expect_window<QuantUint16, uint16_t>(*out, *in, {1, 1, 2, 2}, true, 65535, in->interface(), out->interface());
}

// Fault mended: the window was not checked.
TEST(AlignedSlice, WindowsLeavingTheInputAreRefusedAndFreeFormsRunNothing) {
  {
    Chain c;
    auto* in = c.crouton<QUint8Crouton>({1, 8, 8, 32});
    auto* out = c.crouton<QUint8Crouton>({1, 4, 4, 32});
    iotest::LogCapture log;
    // Rows 5 + 4 = 9 pass the input's 8.
    EXPECT_TRUE(c.load({{"AlignedSlice@cB*2.s4", {in, shape4(c, {0, 5, 0, 0})}, {out}, {}}}, true).empty());
    EXPECT_NE(log.text().find("leaves the input"), std::string::npos);
  }
  Chain c;
  auto* in = c.flat<QuantUint8>({1, 8, 8, 32});
  auto* out = c.flat<QuantUint8>({1, 4, 4, 32});
  // The free form still loads as one op, but its compiled entry must be the shared no-op function.
  // The chain is not run and no output is compared.
  auto ops = c.load({{"AlignedSlice_free@fB*2.s4", {in, shape4(c, {0, 0, 0, 0})}, {out}, {}}});
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0]->get_flag_word(), 0x200u);
  EXPECT_EQ(ops[0]->compile().first, &kora::Executable::no_op_function);
}

}  // namespace
