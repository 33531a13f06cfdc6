// The pad and mirror-pad rule-time helpers on small constant graphs: the
// tables they make, what they leave alone, and the constants they refuse.
#include <gtest/gtest.h>

#include <stdexcept>

#include "../ops_layout/layout_harness.h"
#include "mirror_pad_args.h"
#include "mirror_pad_rewrite.h"
#include "pad_rewrite.h"
#include "rh_util.h"

namespace {

using namespace rhtest;
using namespace kora::pad_ops;
using namespace kora::mirror_pad;
using V = std::vector<int32_t>;
using D = std::vector<uint32_t>;

TEST(PadHelpers, RightAlignFillsLeadingDimensionsWithZeroPads) {
  RuleGraph t;
  OpRef six = t.ints(10, {1, 1, 3, 2}, {1, 2, 3, 4, 5, 6});
  OpRef made = pads_right_align_4x2(t.rp, six);
  EXPECT_EQ(t.words(made), (V{0, 0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(t.dims(made), (D{1, 1, 4, 2}));
  OpRef two = t.ints(11, {7, 8});
  EXPECT_EQ(t.words(pads_right_align_4x2(t.rp, two)), (V{0, 0, 0, 0, 0, 0, 7, 8}));
  OpRef eight = t.ints(12, {1, 1, 4, 2}, {1, 2, 3, 4, 5, 6, 7, 8});
  const size_t nodes = t.defs.opdefs().size();
  EXPECT_EQ(pads_right_align_4x2(t.rp, eight), eight);
  EXPECT_EQ(t.defs.opdefs().size(), nodes);  // nothing made
}

// Pads of the two inner dimensions, right-aligned, pad only those through
// z::Pad.
TEST(PadHelpers, RightAlignedPadsRunThePadOp) {
  RuleGraph t;
  const V w = t.words(pads_right_align_4x2(t.rp, t.ints(10, {1, 1, 2, 2}, {1, 2, 0, 3})));
  layouttest::Chain c;
  auto* in = c.flat<Tdefs::PlainFloat>({2, 3, 4, 2});
  auto* out = c.flat<Tdefs::PlainFloat>({2, 3, 7, 5});
  auto* pads = c.flat<Tdefs::Int32>({1, 1, 4, 2});
  std::memcpy(pads->raw_data(), w.data(), 32);
  auto* x = static_cast<float*>(in->raw_data());
  for (int i = 0; i < 48; ++i) x[i] = float(i) * 0.25f - 3.0f;
  std::vector<Op*> ops = c.load({{"Pad@ff*2.t", {in, pads}, {out}, {}}});
  ASSERT_EQ(ops.size(), 1u);
  ASSERT_EQ(c.run(ops), 0);
  auto const* y = static_cast<float const*>(out->raw_data());
  for (int b = 0; b < 2; ++b)
    for (int h = 0; h < 3; ++h)
      for (int wi = 0; wi < 7; ++wi)
        for (int d = 0; d < 5; ++d) {
          const bool inside = wi >= 1 && wi < 5 && d < 2;
          const float want = inside ? x[((b * 3 + h) * 4 + (wi - 1)) * 2 + d] : 0.0f;
          ASSERT_EQ(y[((b * 3 + h) * 7 + wi) * 5 + d], want) << b << h << wi << d;
        }
}

TEST(PadHelpers, RightAlignRefusesDataThatAreNotItsValues) {
  RuleGraph t;
  // Six values whose data claim 40 bytes: copying them would overrun both the
  // constant and the eight-word table.
  OpRef lying = t.overlong(10, {1, 1, 3, 2}, {1, 2, 3, 4, 5, 6}, 40);
  const size_t nodes = t.defs.opdefs().size();
  EXPECT_THROW(pads_right_align_4x2(t.rp, lying), std::runtime_error);
  EXPECT_EQ(t.defs.opdefs().size(), nodes);  // the graph as it was
  // Byte-sized values are not pads words.
  OutputDef o = od(DType::QUInt8, {1, 1, 1, 6});
  const uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(t.defs.internal_const_node(11, &o, bytes, 6), 0);
  EXPECT_THROW(pads_right_align_4x2(t.rp, OpRef(11)), std::runtime_error);
  // Not a constant at all.
  t.node("z::Other", 12, {}, od(DType::Int32, {1, 1, 1, 2}));
  EXPECT_THROW(pads_right_align_4x2(t.rp, OpRef(12)), std::runtime_error);
}

TEST(PadHelpers, DropFirstDimKeepsTheLastFourPairs) {
  RuleGraph t;
  OpRef ten = t.ints(10, {1, 1, 5, 2}, {9, 9, 1, 2, 3, 4, 5, 6, 7, 8});
  OpRef made = pads_drop_first_dim_4x2(t.rp, ten);
  EXPECT_EQ(t.words(made), (V{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(t.dims(made), (D{1, 1, 4, 2}));
  OpRef eight = t.ints(11, {1, 1, 4, 2}, {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(pads_drop_first_dim_4x2(t.rp, eight), eight);
  EXPECT_THROW(pads_drop_first_dim_4x2(t.rp, t.overlong(12, {1, 1, 5, 2}, V(10, 1), 64)), std::runtime_error);
}

TEST(PadHelpers, PadValueCodes) {
  RuleGraph t;
  OpRef model = t.ints(10, {0});
  struct Case {
    int dtype;
    float value;
    int32_t want;
  };
  // Offsetting a signed pad value into the unsigned form of its type.
  const Case offs[] = {{7, -1.0f, 127},     {3, -40000.0f, 0},  {7, 200.0f, 255}, {7, -129.0f, 0},
                       {3, 32767.0f, 65535}, {3, 0.5f, 32768}, {3, 1.5f, 32770}};
  for (Case const& c : offs) {
    OpRef r = pad_value_offset_unsigned(t.rp, model, c.dtype, c.value);
    EXPECT_EQ(t.words(r), V{c.want}) << c.dtype << " " << c.value;
    EXPECT_EQ(t.dims(r), (D{1, 1, 1, 1}));
  }
  t.node("z::Src8", 20, {}, od(DType::QUInt8, {1, 2, 2, 1}, 10, 0.5f));
  t.node("z::Src16", 21, {}, od(DType::QUInt16, {1, 2, 2, 1}, 100, 0.5f));
  t.node("z::SrcF", 22, {}, od(DType::Float32, {1, 2, 2, 1}, 10, 0.5f));
  EXPECT_EQ(t.words(pad_value_quantize(t.rp, model, 20, 3.0f)), V{16});
  EXPECT_EQ(t.words(pad_value_quantize(t.rp, model, 20, 200.0f)), V{255});
  EXPECT_EQ(t.words(pad_value_quantize(t.rp, model, 20, -20.0f)), V{0});
  EXPECT_EQ(t.words(pad_value_quantize(t.rp, model, 21, 40000.0f)), V{65535});
  iotest::LogCapture log;
  EXPECT_EQ(t.words(pad_value_quantize(t.rp, model, 22, 200.0f)), V{410});
  EXPECT_EQ(log.text(), "pad:224:ERROR:Unsupported dtype for pad value. Casting to int\n");
}

TEST(MirrorPadHelpers, BatchAndDepthUnpadded) {
  RuleGraph t;
  EXPECT_TRUE(mirrorpad_batch_depth_unpadded(t.ctx(), t.ints(10, {1, 1, 4, 2}, {0, 0, 1, 2, 3, 4, 0, 0})));
  EXPECT_FALSE(mirrorpad_batch_depth_unpadded(t.ctx(), t.ints(11, {1, 1, 4, 2}, {0, 0, 1, 2, 3, 4, 0, 1})));
  EXPECT_FALSE(mirrorpad_batch_depth_unpadded(t.ctx(), t.ints(12, {1, 1, 4, 2}, {1, 0, 0, 0, 0, 0, 0, 0})));
  // Float counts are truncated toward zero.
  EXPECT_TRUE(mirrorpad_batch_depth_unpadded(t.ctx(), t.floats(13, {1, 1, 4, 2}, {0.9f, 0, 1, 2, 3, 4, -0.5f, 0})));
  t.node("z::NotConst", 14, {}, od(DType::Int32, {1, 1, 4, 2}));
  EXPECT_FALSE(mirrorpad_batch_depth_unpadded(t.ctx(), 14));
  EXPECT_FALSE(mirrorpad_batch_depth_unpadded(t.ctx(), t.ints(15, {1, 1, 2, 2}, {0, 0, 0, 0})));
}

TEST(MirrorPadHelpers, ExtentsFitAgainstTheInput) {
  RuleGraph t;
  t.node("z::In", 20, {}, od(DType::QUInt8, {1, 10, 1500, 32}));
  t.node("z::MirrorPad", 21, {20}, od(DType::QUInt8, {1, 15, 1500, 32}));
  t.node("z::Bare", 22, {}, od(DType::QUInt8, {1, 15, 1500, 32}));
  EXPECT_EQ(mirror_src_extent_before(3, 1, 8), 5);
  EXPECT_EQ(mirror_src_extent_after(3, 2, 1, 10, 8), 5);
  EXPECT_EQ(mirror_src_extent_after(3, 6, 1, 10, 8), 13);
  EXPECT_TRUE(mirrorpad_height_extents_fit(t.ctx(), 21, 3, 2, 1));    // 5 + 5 <= 10
  EXPECT_FALSE(mirrorpad_height_extents_fit(t.ctx(), 21, 3, 6, 1));   // after extent 13 > 10
  EXPECT_TRUE(mirrorpad_width_extents_fit(t.ctx(), 21, 3, 2, 1));     // 509 + 479 within 1500
  EXPECT_TRUE(mirrorpad_width_extents_fit(t.ctx(), 21, 400, 400, 1));  // 624 + 876: exactly 1500
  EXPECT_FALSE(mirrorpad_width_extents_fit(t.ctx(), 21, 600, 600, 1)); // 936 + 1076
  EXPECT_THROW(mirrorpad_height_extents_fit(t.ctx(), 22, 1, 1, 1), std::out_of_range);
}

TEST(MirrorPadHelpers, EdgeSliceDims) {
  RuleGraph t;
  t.node("z::In", 20, {}, od(DType::QUInt8, {2, 10, 600, 32}));
  OpRef pads = t.ints(21, {1, 1, 4, 2}, {0, 0, 3, 2, 4, 5, 0, 0});
  OpRef reflect = t.ints(22, {1});
  OpRef symmetric = t.ints(23, {2});  // any mode but 1 mirrors without offset
  kora::QuickShape q;
  // Height, before edge, the strip, as output sizes, as a start position:
  // only dims[1] = L + p0 remains.
  mirrorpad_edge_slice_dims(q, t.ctx(), 1 | 2 | 4 | 8 | 16, 20, pads, reflect);
  EXPECT_EQ(q.rank, 4u);
  EXPECT_EQ(std::vector<uint32_t>(q.dims, q.dims + 4), (D{0, 5 + 3, 0, 0}));
  // Height, before edge, the strip: dims[1] = L.
  mirrorpad_edge_slice_dims(q, t.ctx(), 1 | 2 | 4, 20, pads, reflect);
  EXPECT_EQ(std::vector<uint32_t>(q.dims, q.dims + 4), (D{2, 5, 600, 32}));
  // Height, after edge, the rest of the input: N - R, as output sizes (the
  // edge and strip bits agree, so plus p0; the width grows by its two
  // counts).
  mirrorpad_edge_slice_dims(q, t.ctx(), 1 | 8, 20, pads, reflect);
  EXPECT_EQ(std::vector<uint32_t>(q.dims, q.dims + 4), (D{2, 10 - 5 + 3, 600 + 9, 32}));
  // Height, after edge, the strip, as output sizes: R + p1.
  mirrorpad_edge_slice_dims(q, t.ctx(), 1 | 4 | 8, 20, pads, reflect);
  EXPECT_EQ(q.dims[1], 5u + 2u);
  // Width, before edge, mode 2 (m = 0): extent ceil(8 / 512) * 512 - 4.
  mirrorpad_edge_slice_dims(q, t.ctx(), 2 | 4, 20, pads, symmetric);
  EXPECT_EQ(q.dims[2], 508u);
  EXPECT_EQ(uint32_t(mirror_src_extent_before(4, 2, 512)), 508u);
}

TEST(MirrorPadHelpers, PadsWithOneCountCleared) {
  RuleGraph t;
  OpRef pads = t.ints(10, {1, 1, 4, 2}, {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(t.words(mirrorpad_pads_clear_h0(t.rp, pads)), (V{1, 2, 0, 4, 5, 6, 7, 8}));
  EXPECT_EQ(t.words(mirrorpad_pads_clear_h1(t.rp, pads)), (V{1, 2, 3, 0, 5, 6, 7, 8}));
  EXPECT_EQ(t.words(mirrorpad_pads_clear_w0(t.rp, pads)), (V{1, 2, 3, 4, 0, 6, 7, 8}));
  OpRef made = mirrorpad_pads_clear_w1(t.rp, pads);
  EXPECT_EQ(t.words(made), (V{1, 2, 3, 4, 5, 0, 7, 8}));
  EXPECT_EQ(t.dims(made), (D{1, 1, 4, 2}));
  // A longer constant gives its first eight words only.
  OpRef longer = t.ints(11, {1, 1, 6, 2}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  EXPECT_EQ(t.words(mirrorpad_pads_clear_h0(t.rp, longer)), (V{1, 2, 0, 4, 5, 6, 7, 8}));
}

}  // namespace
