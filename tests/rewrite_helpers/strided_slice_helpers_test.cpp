// The strided-slice rule-time helpers: element counts and end fixing, the
// normalised begin, end and stride constants, tables widened and narrowed,
// masks moved between ranks, merged slices; and parameters made from a
// table running z::StridedSlice from a blob against an element model.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "../ops_layout/layout_harness.h"
#include "rh_util.h"
#include "strided_slice_rewrite.h"

namespace {

using namespace rhtest;
using namespace kora::strided_slice;
using V = std::vector<int32_t>;
using D = std::vector<uint32_t>;

// Pins the arithmetic that turns begins, ends, strides and bit masks into concrete slice
// constants, first helper by helper on hand-computed values, then end to end. In the last test a
// table of {begin, end, stride} rows is widened to four axes, split into columns and normalised
// against the input's dimensions. The resulting constants feed both the shape helper and a loaded
// StridedSlice op. The op's output is compared with the elements picked by visit(), which resolves
// the masks without calling the helpers.
TEST(StridedSliceHelpers, CountAndEndFixing) {
  struct C {
    int b, e, s, want;
  };
  // Empty or backward ranges count as 1, not 0. From 0 to 10 by 3 visits 0, 3, 6, 9; from 9 down
  // to -1 by -2 visits 9, 7, 5, 3, 1. In the last row end + stride - 1 would not fit an int, yet
  // the count must still be 2.
  const C counts[] = {{2, 2, 1, 1}, {5, 2, 1, 1}, {0, 10, 3, 4}, {9, -1, -2, 5}, {0, 1, 1, 1},
                      {0, 10, 1, 10}, {3, 0, -1, 3}, {0, 2147483647, 1073741824, 2}};
  for (C const& c : counts) EXPECT_EQ(stridedslice_count(c.b, c.e, c.s), c.want) << c.b << " " << c.e << " " << c.s;
  // A zero stride has no count: refused rather than divided by.
  EXPECT_THROW(stridedslice_count(0, 10, 0), std::invalid_argument);
  struct F {
    int dim, b, e, s, want;
  };
  // In the rows with a non-zero stride, a negative end gains dim only if the sum lies past begin
  // in the stride's direction. From begin 2, -1 becomes 9; from begin 9 it stays -1, as 9 is not
  // past 9. With stride -1, -8 becomes 2 from begin 9, while -3 stays from begin 5 because 7 lies
  // behind it.
  const F fixes[] = {{10, 2, -1, 1, 9}, {10, 9, -1, 1, -1}, {10, 5, -3, -1, -3}, {10, 9, -8, -1, 2},
                     {10, 0, 4, 1, 4},  {10, 0, -20, 0, -1}};
  for (F const& f : fixes) {
    // The helper changes its end argument in place, so it works on a copy and the failure message
    // can still print the original.
    int e = f.e;
    stridedslice_fix_end(f.dim, f.b, e, f.s);
    EXPECT_EQ(e, f.want) << f.dim << " " << f.b << " " << f.e << " " << f.s;
  }
  EXPECT_TRUE(stridedslice_axis_whole(7, 0, 7, 1));
  // Stride 2 spans the full range but skips elements, so the axis is not whole.
  EXPECT_FALSE(stridedslice_axis_whole(7, 0, 7, 2));
}

TEST(StridedSliceHelpers, ShapeAndZeroStrideRefusal) {
  RuleGraph t;
  OpRef b = t.ints(10, {0, 0, 1, 9}), e = t.ints(11, {1, 3, 8, -1}), s = t.ints(12, {1, 1, 3, -2});
  kora::QuickShape q = stridedslice_shape(t.ctx(), b, e, s, 4);
  EXPECT_EQ(q.rank, 4u);
  // Axis 2 visits 1, 4, 7 and axis 3 visits 9, 7, 5, 3, 1. Comparing eight entries also requires
  // zeros beyond the rank.
  EXPECT_EQ(std::vector<uint32_t>(q.dims, q.dims + 8), (D{1, 3, 3, 5, 0, 0, 0, 0}));
  OpRef b5 = t.ints(13, {0, 0, 0, 0, 2}), e5 = t.ints(14, {2, 1, 1, 1, 7}), s5 = t.ints(15, {1, 1, 1, 1, 2});
  q = stridedslice_shape(t.ctx(), b5, e5, s5, 5);
  EXPECT_EQ(q.rank, 5u);
  EXPECT_EQ(std::vector<uint32_t>(q.dims, q.dims + 5), (D{2, 1, 1, 1, 3}));
  EXPECT_THROW(stridedslice_shape(t.ctx(), b, e, t.ints(16, {1, 0, 1, 1}), 4), std::invalid_argument);
  EXPECT_THROW(stridedslice_shape(t.ctx(), b, e, s, 6), std::runtime_error);
}

TEST(StridedSliceHelpers, BeginEndStrideNormalisation) {
  RuleGraph t;
  t.node("z::In", 20, {}, od(DType::Float32, {1, 10, 10, 10}));
  // Adding the dimension 10 turns -3 into 7 but leaves -30 at -20, which is then clamped to 0.
  OpRef begin = t.ints(21, {0, -3, -30, 4});
  OpRef end = t.ints(22, {1, -1, 5, 7});
  OpRef stride = t.ints(23, {1, 1, -1, 1});
  // Begins: -3 -> 7, -30 -> 0; with the begin mask on axis 2 (negative
  // stride) 9, on axis 3 (positive) 0.
  EXPECT_EQ(t.words(stridedslice_begin_const(t.rp, 20, begin, stride, 0)), (V{0, 7, 0, 4}));
  // Bit k of a mask stands for axis k, so 0b1100 replaces the given begins of axes 2 and 3.
  OpRef bm = stridedslice_begin_const(t.rp, 20, begin, stride, 0b1100);
  EXPECT_EQ(t.words(bm), (V{0, 7, 9, 0}));
  EXPECT_EQ(t.dims(bm), (D{1, 1, 1, 4}));
  // Ends: -1 after begin -3 becomes 9; the end mask gives -1 for the
  // negative stride (kept) and 10 for the positive one; the single-element
  // mask sets begin + 1 whatever the end mask says, and its stride becomes 1.
  EXPECT_EQ(t.words(stridedslice_end_const(t.rp, 20, begin, end, stride, 0, 0)), (V{1, 9, 5, 7}));
  EXPECT_EQ(t.words(stridedslice_end_const(t.rp, 20, begin, end, stride, 0b1100, 0)), (V{1, 9, -1, 10}));
  // Axis 1 begins at 7 once resolved, so its single-element end is 8, although the end mask alone
  // would give 10.
  EXPECT_EQ(t.words(stridedslice_end_const(t.rp, 20, begin, end, stride, 0b1110, 0b0010)), (V{1, 8, -1, 10}));
  EXPECT_EQ(t.words(stridedslice_end_const(t.rp, 20, begin, end, stride, 0b1000, 0b1000)), (V{1, 9, 5, 5}));
  EXPECT_EQ(t.words(stridedslice_stride_const(t.rp, stride, 0b0100, 4)), (V{1, 1, 1, 1}));
  // The last argument is the number of entries kept, here the first three.
  EXPECT_EQ(t.words(stridedslice_stride_const(t.rp, stride, 0, 3)), (V{1, 1, -1}));
  // The made constants take the matched node as their model; an input of
  // rank above five is refused.
  t.node("z::In6", 24, {}, od(DType::Float32, {1, 1, 1, 1, 1, 1}));
  EXPECT_THROW(stridedslice_begin_const(t.rp, 24, begin, stride, 0), std::runtime_error);
  // A constant without the value read.
  EXPECT_THROW(stridedslice_begin_const(t.rp, 20, t.ints(25, {0, 0}), stride, 0), std::runtime_error);
}

TEST(StridedSliceHelpers, TablesMasksAndMerging) {
  RuleGraph t;
  OpRef two = t.ints(10, {1, 1, 2, 3}, {2, 5, 1, 0, 8, 2});
  OpRef wide = stridedslice_param_table(t.rp, two, 4);
  // Missing rows are added in front as {0, 1, 1}, so the table's own rows describe the trailing
  // axes.
  EXPECT_EQ(t.words(wide), (V{0, 1, 1, 0, 1, 1, 2, 5, 1, 0, 8, 2}));
  EXPECT_EQ(t.dims(wide), (D{1, 1, 4, 3}));
  OpRef twelve = t.ints(11, {1, 1, 4, 3}, V(12, 1));
  // Counted after the table constant is made, so an unchanged size shows that a table with enough
  // rows is returned as it is.
  const size_t nodes = t.defs.opdefs().size();
  EXPECT_EQ(stridedslice_param_table(t.rp, twelve, 4), twelve);
  EXPECT_EQ(t.defs.opdefs().size(), nodes);  // nothing made
  EXPECT_THROW(stridedslice_param_table(t.rp, two, 6), std::runtime_error);
  // Data that claim more than the table's entries would overrun the buffer.
  EXPECT_THROW(stridedslice_param_table(t.rp, t.overlong(12, {1, 1, 2, 3}, V(6, 0), 64), 4), std::runtime_error);
  // Column 1 holds the ends, one per row.
  EXPECT_EQ(t.words(stridedslice_param_column(t.rp, wide, 1, 4)), (V{1, 1, 5, 8}));

  // Going from four axes to five puts a new axis 0 in front, so each bit moves up by one; going
  // back moves them down.
  EXPECT_EQ(t.words(stridedslice_mask_rerank(t.rp, t.ints(13, {0b0101}), 4, 5)), V{0b1010});
  EXPECT_EQ(t.words(stridedslice_mask_rerank(t.rp, t.ints(14, {0b1010}), 5, 4)), V{0b0101});
  // The sign survives the move down: -4 becomes -2, keeping the high bits set.
  EXPECT_EQ(t.words(stridedslice_mask_rerank(t.rp, t.ints(15, {-4}), 5, 4)), V{-2});
  EXPECT_EQ(t.words(stridedslice_drop_first(t.rp, t.ints(16, {9, 1, 2, 3, 4}))), (V{1, 2, 3, 4}));

  // Slice 1 takes axes 0 and 3 whole: there slice 2's values count.
  t.node("z::In", 20, {}, od(DType::Float32, {2, 10, 10, 6}));
  OpRef b1 = t.ints(21, {0, 1, 2, 0}), e1 = t.ints(22, {2, 9, 8, 6}), s1 = t.ints(23, {1, 2, 1, 1});
  OpRef b2 = t.ints(24, {1, 0, 0, 3}), e2 = t.ints(25, {2, 3, 4, 5}), s2 = t.ints(26, {1, 1, 2, 2});
  // Begin, end and stride are chosen per axis by the same test on slice 1, so each triple stays
  // together. Axis 3 gets {3, 5, 2} from slice 2, and axis 1 gets {1, 9, 2} from slice 1.
  EXPECT_EQ(t.words(stridedslice_merge_begin(t.rp, 20, 0, b1, b2, e1, s1)), (V{1, 1, 2, 3}));
  EXPECT_EQ(t.words(stridedslice_merge_end(t.rp, 20, 0, b1, e1, e2, s1)), (V{2, 9, 8, 5}));
  EXPECT_EQ(t.words(stridedslice_merge_stride(t.rp, 20, 0, b1, e1, s1, s2)), (V{1, 2, 1, 2}));

  // Here an axis is covered when its bit is in both of the first two masks, or in the third.
  // Losing bit 1 of the second mask or bit 3 of the third leaves a gap.
  EXPECT_TRUE(stridedslice_masks_cover(0, 0, 4, 0b0011, 0b0011, 0b1100));
  EXPECT_FALSE(stridedslice_masks_cover(0, 0, 4, 0b0011, 0b0001, 0b1100));
  EXPECT_FALSE(stridedslice_masks_cover(0, 0, 4, 0b0011, 0b0011, 0b0100));
  EXPECT_TRUE(stridedslice_masks_cover(0, 0, 0, 0, 0, 0));
  // Refused even with all bits set: shifting a 32-bit value by 32 is undefined in C++.
  EXPECT_FALSE(stridedslice_masks_cover(0, 0, 32, -1, -1, -1));

  t.node("z::In5", 30, {}, od(DType::Float32, {2, 3, 4, 5, 6}));
  OpRef w0 = t.ints(31, {0, 1, 0, 0, 0}), w0e = t.ints(32, {2, 2, 4, 5, 6}), w0s = t.ints(33, {1, 1, 1, 1, 1});
  EXPECT_TRUE(stridedslice_5d_reducible(t.ctx(), 30, w0, w0e, w0s, 2, 3));   // axis 0 whole
  // Beginning at 1 takes one of axis 0's two elements, and axis 1 is already partial.
  OpRef n0 = t.ints(34, {1, 1, 0, 0, 0});
  EXPECT_FALSE(stridedslice_5d_reducible(t.ctx(), 30, n0, w0e, w0s, 2, 3));  // neither
  EXPECT_TRUE(stridedslice_5d_reducible(t.ctx(), 20, n0, w0e, w0s, 2, 3));   // not rank 5
}

// The indices an axis visits (independent of the helpers): masks resolved,
// then begin, begin + stride, ... while before end.
std::vector<int> visit(int d, int b, int e, int s, bool bmask, bool emask, bool single) {
  if (bmask) b = s > 0 ? 0 : d - 1;
  if (b < 0) b += d;
  // A masked end of -1 means one before index 0 and must not gain d, or a backward walk from d - 1
  // would stop at once.
  if (emask) e = s > 0 ? d : -1;
  else if (e < 0) e += d;
  // Comes last so that it overrides the end mask, and after begin was resolved with the sign of
  // the original stride.
  if (single) e = b + 1, s = 1;
  std::vector<int> v;
  for (int x = b; s > 0 ? x < e : x > e; x += s) v.push_back(x);
  return v;
}

TEST(StridedSliceHelpers, TableParametersRunTheSliceOp) {
  struct Axis {
    int b, e, s;
    bool bmask, emask, single;
  };
  struct Case {
    Axis h, w;
  };
  // With H = 9 and W = 11, the second case visits rows 8, 6, 4, 2 and columns 2, 4, 6, 8; the
  // fourth visits rows 5 to 8 and columns 10, 7, 4, 1.
  const Case cases[] = {
      {{1, 8, 3, false, false, false}, {0, 11, 1, false, false, false}},
      {{-1, 0, -2, false, false, false}, {2, -1, 2, false, false, false}},
      {{0, 0, -1, true, true, false}, {5, 0, 1, false, false, true}},
      {{-4, 0, 1, false, true, false}, {0, 0, -3, true, true, false}},
  };
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> val(-100.0f, 100.0f);
  const uint32_t H = 9, W = 11;
  for (Case const& k : cases) {
    RuleGraph t;
    t.node("z::In", 20, {}, od(DType::Float32, {1, 1, H, W}));
    OpRef table = t.ints(21, {1, 1, 2, 3}, {k.h.b, k.h.e, k.h.s, k.w.b, k.w.e, k.w.s});
    OpRef wide = stridedslice_param_table(t.rp, table, 4);
    OpRef b = stridedslice_param_column(t.rp, wide, 0, 4);
    OpRef e = stridedslice_param_column(t.rp, wide, 1, 4);
    OpRef s = stridedslice_param_column(t.rp, wide, 2, 4);
    // Height and width are axes 2 and 3 of the widened table, hence bits 4 and 8.
    const int bm = (k.h.bmask ? 4 : 0) | (k.w.bmask ? 8 : 0);
    const int em = (k.h.emask ? 4 : 0) | (k.w.emask ? 8 : 0);
    const int sm = (k.h.single ? 4 : 0) | (k.w.single ? 8 : 0);
    OpRef nb = stridedslice_begin_const(t.rp, 20, b, s, bm);
    // Takes the begins as given, not nb, and resolves them itself; a single element at 5 ends at
    // 6.
    OpRef ne = stridedslice_end_const(t.rp, 20, b, e, s, em, sm);
    OpRef ns = stridedslice_stride_const(t.rp, s, sm, 4);
    const kora::QuickShape q = stridedslice_shape(t.ctx(), nb, ne, ns, 4);

    const std::vector<int> hv = visit(int(H), k.h.b, k.h.e, k.h.s, k.h.bmask, k.h.emask, k.h.single);
    const std::vector<int> wv = visit(int(W), k.w.b, k.w.e, k.w.s, k.w.bmask, k.w.emask, k.w.single);
    // Must hold before the comparison below, which indexes the output by the sizes of hv and wv.
    ASSERT_EQ(std::vector<uint32_t>(q.dims, q.dims + 4), (D{1, 1, uint32_t(hv.size()), uint32_t(wv.size())}));

    layouttest::Chain c;
    auto* in = c.flat<Tdefs::PlainFloat>({1, 1, H, W});
    std::vector<float> x(H * W);
    for (float& f : x) f = val(rng);
    std::memcpy(in->raw_data(), x.data(), x.size() * 4);
    auto* out = c.flat<Tdefs::PlainFloat>({1, 1, q.dims[2], q.dims[3]});
    auto param = [&](OpRef r) {
      const std::vector<int32_t> w = t.words(r);
      auto* p = c.flat<Tdefs::Int32>({1, 1, 1, uint32_t(w.size())});
      std::memcpy(p->raw_data(), w.data(), w.size() * 4);
      return p;
    };
    std::vector<Op*> ops = c.load({{"StridedSlice@ff*2.fi*3", {in, param(nb), param(ne), param(ns)}, {out}, {}}});
    ASSERT_EQ(ops.size(), 1u);
    ASSERT_EQ(c.run(ops), 0);
    auto const* got = static_cast<float const*>(out->raw_data());
    for (size_t i = 0; i < hv.size(); ++i)
      for (size_t j = 0; j < wv.size(); ++j)
        ASSERT_EQ(got[i * wv.size() + j], x[size_t(hv[i]) * W + size_t(wv[j])]) << i << " " << j;
  }
}

}  // namespace
