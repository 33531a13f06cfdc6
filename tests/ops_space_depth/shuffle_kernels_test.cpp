// The layout shuffle kernels and the depth-to-space dispatchers called
// directly on one batch, against element-by-element models: 2 x 2
// space-to-depth (with and without the column shift), decimation with and
// without requantisation, crouton to flat, the 2 x 2 interleaved block
// arrangement, the flat depth changers, and the dispatchers' no-kernel cases.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernels/depth_to_space_kernels.h"
#include "kernels/layout_shuffle.h"
#include "kernels/pooling_kernels.h"
#include "sd_harness.h"
#include "vector_form.h"

namespace {

using namespace sdtest;
using namespace Tdefs;

template <typename T>
CroutonView view_of(CT<T> const* t) {
  Shape<4> const& s = *t->shape();
  const uint32_t cols = CT<T>::layout::block_cols;
  return CroutonView{kdu::kernels::view_word(t->blocktab_ptr()), s.padded[3] / 32,
                     (s.padded[2] / cols) * (s.padded[3] / 32), t->dim(2), t->dim(1), t->dim(3)};
}

template <typename T>
void space_to_depth_2x2(bool shift) {
  Chain c;
  auto* in = make<T>(c, {1, 10, 14, 64}, {0, 1, 2, 0});
  auto* out = make<T>(c, {1, 5, 7, 256});
  fill<T>(in, 3);
  fill<T>(out, 4);
  CroutonView iv = view_of(in);
  iv.width = 14;
  iv.height = 10;
  const CroutonView ov = view_of(out);
  if constexpr (CT<T>::layout::block_cols == 8)
    space2x2todepth_b_stride2(&ov, &iv, kdu::kernels::start_code_b(1, 2), shift);
  else
    space2x2todepth_h_stride2_align(&ov, &iv, kdu::kernels::start_code_h(1, 2), shift);
  for_each(dims_of(out), [&](Coord p) {
    const uint32_t blk = p.d / 32, k = blk % 4, d = blk / 4, i = k / 2, j = k % 2;
    uint32_t want;
    if (shift && j == 1 && p.w == 0)
      want = 0;
    else
      want = code_at<T>(in, Coord{0, 2 * p.h + i, shift && j == 1 ? 2 * p.w - 1 : 2 * p.w + j, 32 * d + p.d % 32});
    ASSERT_EQ(code_at<T>(out, p), want) << p.h << "," << p.w << "," << p.d;
  });
}

TEST(ShuffleKernels, SpaceToDepth2x2) {
  for (bool shift : {false, true}) {
    space_to_depth_2x2<QUint8Crouton>(shift);
    space_to_depth_2x2<QUint16Crouton>(shift);
  }
}

TEST(ShuffleKernels, Decimate2x2CopiesOrRequantises) {
  for (uint32_t rw : {0u, kdu::kernels::make_requant_word(0.37f)}) {
    Chain c;
    auto* in = make<QUint8Crouton>(c, {1, 9, 11, 40});
    auto* out = make<QUint8Crouton>(c, {1, 5, 6, 40});
    fill<QUint8Crouton>(in, 1);
    const CroutonView iv = view_of(in), ov = view_of(out);
    const uint32_t zw = kdu::kernels::make_zero_word(5, 9);
    decimate2x2_b_00(&ov, &iv, zw, rw);
    for_each(dims_of(out), [&](Coord p) {
      const uint32_t x = code_at<QUint8Crouton>(in, Coord{0, 2 * p.h, 2 * p.w, p.d});
      // Nonzero word: ((x - 5) * 0.37, rounded by the Q15 multiply) + 9,
      // truncated: the requantisation of the kernels with truncation.
      const uint32_t want = rw == 0 ? x : kdu::kernels::requantize_value(int32_t(x), 1, zw, rw, false, true);
      ASSERT_EQ(code_at<QUint8Crouton>(out, p), want);
      if (rw != 0) {
        const double exact = (double(x) - 5.0) * 0.37 + 9.0;
        EXPECT_NEAR(double(want), exact < 0 ? 0 : (exact > 255 ? 255 : exact), 1.01);
      }
    });
  }
}

// The layout kernels with vector forms run on each form and on the plain
// loops.
class ShuffleKernelForms : public ::testing::TestWithParam<kora::VectorForm> {
 protected:
  void SetUp() override { kora::force_vector_form(GetParam()); }
  void TearDown() override { kora::force_vector_form(kora::VectorForm::best); }
};

INSTANTIATE_TEST_SUITE_P(Forms, ShuffleKernelForms,
                         ::testing::Values(kora::VectorForm::best, kora::VectorForm::sse2, kora::VectorForm::plain));

TEST_P(ShuffleKernelForms, CroutonToFlatAndInterleavedBlocks) {
  Chain c;
  auto* in = make<QUint8Crouton>(c, {1, 9, 8, 128});
  fill<QUint8Crouton>(in, 2);
  const CroutonView iv = view_of(in);
  std::vector<uint8_t> flat(9 * 8 * 128 + 64, 0xEE);
  convert_from_crouton_b_align(flat.data(), &iv, 8, 8 * 128);
  for_each(dims_of(in), [&](Coord p) {
    ASSERT_EQ(flat[(p.h * 8 + p.w) * 128 + p.d], code_at<QUint8Crouton>(in, p));
  });
  EXPECT_EQ(flat[9 * 8 * 128], 0xEE);

  auto* src = make<QUint8Crouton>(c, {1, 8, 8, 32}, {0, 2, 3, 0});
  auto* dst = make<QUint8Crouton>(c, {1, 6, 5, 32});
  fill<QUint8Crouton>(src, 5);
  CroutonView sv = view_of(src);
  CroutonView dv = view_of(dst);
  crouton_cm_to_sm2x2(&dv, &sv, kdu::kernels::start_code_b(2, 3));
  auto* const* table = reinterpret_cast<uint8_t* const*>(dst->blocktab_ptr());
  for_each(dims_of(dst), [&](Coord p) {
    const uint8_t* blk = table[0];
    const uint32_t r = p.h, w = p.w;
    ASSERT_EQ(blk[512 * (r / 2) + 128 * (w / 2) + 4 * p.d + 2 * (r % 2) + w % 2], code_at<QUint8Crouton>(src, p));
  });
}

TEST_P(ShuffleKernelForms, FlatDepthChangers) {
  std::vector<uint8_t> src(33 * 4 + 8);
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 7 + 1);
  std::vector<uint8_t> out(33 * 4 + 8, 0xEE);
  depth3to4_fill_cwu(out.data(), src.data(), 132, 0x42);
  for (uint32_t p = 0; p < 33; ++p) {
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(out[4 * p + i], src[3 * p + i]);
    ASSERT_EQ(out[4 * p + 3], 0x42);
  }
  EXPECT_EQ(out[132], 0xEE);
  std::vector<uint8_t> narrow(33 * 3 + 8, 0xEE);
  depth4to3_cwu(narrow.data(), src.data(), 132);
  for (uint32_t p = 0; p < 33; ++p)
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(narrow[3 * p + i], src[4 * p + i]);
  EXPECT_EQ(narrow[99], 0xEE);
  for (uint32_t d_out : {2u, 4u, 3u}) {
    const uint32_t d_in = d_out == 3 ? 5 : 2 * d_out;
    std::vector<uint8_t> sl(10 * d_out + 4, 0xEE);
    depthslice_copy_cwu(d_out, 10, sl.data(), src.data(), d_in);
    for (uint32_t p = 0; p < 10; ++p)
      for (uint32_t i = 0; i < d_out; ++i) ASSERT_EQ(sl[p * d_out + i], src[p * d_in + i]);
    EXPECT_EQ(sl[10 * d_out], 0xEE);
  }
}

// The 16-bit 2 x 2 space-to-batch and batch-to-space kernels (slot moves
// between column pairs of either parity), a start code on the way in, and the
// way back restoring the input.
TEST_P(ShuffleKernelForms, SixteenBit2x2RoundTrip) {
  Chain c;
  auto* in = make<QUint16Crouton>(c, {1, 10, 14, 40}, {0, 1, 3, 0});
  auto* mid = make<QUint16Crouton>(c, {4, 5, 7, 40});
  auto* back = make<QUint16Crouton>(c, {1, 10, 14, 40});
  fill<QUint16Crouton>(in, 6);
  CroutonView iv = view_of(in);
  iv.width = 14;
  iv.height = 10;
  CroutonView mv = view_of(mid);
  const CroutonView bv = view_of(back);
  Shape<4> const& ms = *mid->shape();
  const uint32_t plane = (ms.padded[1] / 8) * (ms.padded[2] / 4) * (ms.padded[3] / 32);
  space2x2tobatch_h(&mv, &iv, plane, kdu::kernels::start_code_h(1, 3));
  for_each(dims_of(mid), [&](Coord p) {
    ASSERT_EQ(code_at<QUint16Crouton>(mid, p),
              code_at<QUint16Crouton>(in, Coord{0, 2 * p.h + p.b / 2, 2 * p.w + p.b % 2, p.d}));
  });
  batch2space2x2_h(&bv, &mv, plane);
  for_each(dims_of(back), [&](Coord p) { ASSERT_EQ(code_at<QUint16Crouton>(back, p), code_at<QUint16Crouton>(in, p)); });
}

// The dispatchers write nothing for a shape they have no kernel for.
TEST(ShuffleKernels, DispatchersWithoutAKernelWriteNothing) {
  Chain c;
  auto* in = make<QUint8Crouton>(c, {1, 2, 2, 80});
  const CroutonView iv = view_of(in);
  std::vector<uint8_t> flat(8 * 8 * 5, 0xEE);
  d2s_shortd_flatout_b(flat.data(), &iv, 8, 8, 8, 5, 4);
  d2s_shortd_flatout_h(flat.data(), &iv, 8, 8, 8, 5, 4);
  d2s_shortd_flatout_b(flat.data(), &iv, 8, 8, 8, 1, 5);
  d2s_crd_shortd_flatout_b(flat.data(), &iv, 8, 6, 6, 2, 3);
  d2s_crd_shortd_flatout_h(flat.data(), &iv, 8, 6, 6, 2, 3);
  for (uint8_t b : flat) ASSERT_EQ(b, 0xEE);
  auto* out = make<QUint8Crouton>(c, {1, 8, 8, 5});
  fill<QUint8Crouton>(out, 9);
  std::vector<uint32_t> before;
  for_each(dims_of(out), [&](Coord p) { before.push_back(code_at<QUint8Crouton>(out, p)); });
  const CroutonView ov = view_of(out);
  d2s_shortd_crouton_b(&ov, &iv, 8, 4);  // input depth 80 > 32
  d2s_shortd_crouton_b(&ov, &iv, 8, 5);
  size_t k = 0;
  for_each(dims_of(out), [&](Coord p) { ASSERT_EQ(code_at<QUint8Crouton>(out, p), before[k++]); });
}

}  // namespace

namespace {

// The vector forms of the flat-output kernels against their element loop:
// every block and depth the dispatchers take, DCR and CRD, 8- and 16-bit,
// two block rows and a partial last block column, output widths that end
// inside the last input pixel, widths that take whole input pixels (an even
// and an odd count of them), and nothing written after the output.
template <typename T>
void flatout_forms_case(bool crd, uint32_t b, uint32_t d, uint32_t out_w, uint32_t iw = 11) {
  constexpr bool byte = CT<T>::layout::block_cols == 8;
  Chain c;
  const uint32_t ih = 9, out_h = b * ih + 1;  // one row past the last whole input row
  auto* in = make<T>(c, {1, ih, iw, b * b * d});
  fill<T>(in, b * 7 + d);
  const CroutonView iv = view_of(in);
  const size_t bytes = size_t(b * ih) * out_w * d * (byte ? 1 : 2);
  std::vector<uint8_t> want(bytes + 80, 0xEE), got(bytes + 80, 0xEE);
  SCOPED_TRACE(std::string(crd ? "crd" : "dcr") + " b " + std::to_string(b) + " d " + std::to_string(d) + " w " + std::to_string(out_w) + (byte ? " u8" : " u16"));
  kdu::kernels::d2s_flatout_plain(want.data(), &iv, out_h, out_w, d, b, crd, byte ? 1 : 2);
  kora::force_vector_form(kora::VectorForm::best);
  if (crd)
    byte ? d2s_crd_shortd_flatout_b(got.data(), &iv, 8, out_h, out_w, d, b)
         : d2s_crd_shortd_flatout_h(got.data(), &iv, 8, out_h, out_w, d, b);
  else
    byte ? d2s_shortd_flatout_b(got.data(), &iv, 8, out_h, out_w, d, b)
         : d2s_shortd_flatout_h(got.data(), &iv, 8, out_h, out_w, d, b);
  ASSERT_EQ(want, got) << (crd ? "crd" : "dcr") << " b " << b << " d " << d << " out_w " << out_w;
  // The element loop itself against the DCR / CRD mapping at a few points.
  for (uint32_t oh : {0u, b * ih - 1})
    for (uint32_t ow : {0u, out_w - 1})
      for (uint32_t od : {0u, d - 1}) {
        const uint32_t sub = (oh % b) * b + ow % b;
        const uint32_t ch = crd ? od * b * b + sub : sub * d + od;
        const uint32_t x = code_at<T>(in, Coord{0, oh / b, ow / b, ch});
        const size_t at = (size_t(oh) * out_w + ow) * d + od;
        const uint32_t y = byte ? got[at] : uint32_t(got[2 * at] | got[2 * at + 1] << 8);
        ASSERT_EQ(x, y);
      }
}

TEST(ShuffleKernels, FlatOutputVectorFormsMatchTheElementLoop) {
  struct Case {
    bool crd;
    uint32_t b, d;
  };
  for (Case k : {Case{false, 2, 1}, Case{false, 2, 3}, Case{false, 2, 8}, Case{false, 3, 1}, Case{false, 3, 3},
                 Case{false, 4, 1}, Case{false, 4, 2}, Case{false, 4, 3}, Case{false, 4, 4}, Case{true, 2, 1},
                 Case{true, 2, 3}, Case{true, 2, 8}})
    for (uint32_t out_w : {k.b * 11, k.b * 11 - 1, k.b * 8 + 1, k.b * 8}) {
      flatout_forms_case<QUint8Crouton>(k.crd, k.b, k.d, out_w);
      if (k.b != 3) flatout_forms_case<QUint16Crouton>(k.crd, k.b, k.d, out_w);
    }
  flatout_forms_case<QUint16Crouton>(false, 4, 1, 67, 17);  // the wide single-channel kernel
}

}  // namespace
