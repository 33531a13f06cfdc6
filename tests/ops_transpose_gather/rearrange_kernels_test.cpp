// The space, batch and short-depth rearrangement kernels against their
// element mappings: space-to-batch with and without a start code, followed
// by batch-to-space restoring the input; short-depth space-to-depth of flat
// sources (depth 5 writes nothing), on 8- and 16-bit croutons.
#include <gtest/gtest.h>

#include "kernels/rearrange_kernels.h"
#include "tg_util.h"
#include "vector_form.h"

namespace {

using namespace tgtest;
using namespace Tdefs;

template <typename T>
CroutonView view_of(CT<T>* t) {
  Shape<4> const& s = *t->shape();
  constexpr unsigned bw = T::layout::block_cols;
  CroutonView v;
  v.base = kdu::kernels::view_word(t->blocktab_ptr());
  v.stride_w = s.padded[3] / 32;
  v.stride_h = (s.padded[2] / bw) * (s.padded[3] / 32);
  v.width = s.dims[2];
  v.height = s.dims[1];
  v.depth = s.dims[3];
  return v;
}
template <typename T>
int32_t plane_entries(CT<T>* t) {
  Shape<4> const& s = *t->shape();
  return int32_t((s.padded[1] / 8) * (s.padded[2] / T::layout::block_cols) * (s.padded[3] / 32));
}

template <typename T>
void space_batch_round_trip(int32_t bh, int32_t bw, std::array<unsigned, 4> pads) {
  SCOPED_TRACE("block " + std::to_string(bh) + "x" + std::to_string(bw) + " pads " + std::to_string(pads[1]) + "," +
               std::to_string(pads[2]));
  constexpr bool eight = sizeof(typename CT<T>::element_type) == 1;
  constexpr unsigned cw = T::layout::block_cols;
  Chain c;
  const uint32_t H = uint32_t(bh) * 3, W = uint32_t(bw) * 5, D = 40;
  auto* in = c.crouton<T>({1, H, W, D}, pads);
  auto* mid = c.crouton<T>({uint32_t(bh * bw), 3, 5, D});
  auto* back = c.crouton<T>({1, H, W, D});
  using E = typename CT<T>::element_type;
  fill4<T>(in, [](long b, long h, long w, long d) { return E(pat8(b, h, w, d) + (d << 8)); });
  CroutonView iv = view_of(in), mv = view_of(mid), bv = view_of(back);
  // The input view starts at the block holding the first element.
  Shape<4> const& is = *in->shape();
  iv.base += 4u * ((pads[1] / 8) * iv.stride_h + (pads[2] / cw) * iv.stride_w);
  const int32_t P = plane_entries(mid);
  if constexpr (eight) {
    space_to_batch_crouton_b(&mv, &iv, 8, P, int32_t(kdu::kernels::start_code_b(is.pad[1] % 8, is.pad[2] % 8)), bh, bw);
    x2s_opt_general_b(&bv, &mv, 8, P, bh, bw, 0);
  } else {
    space_to_batch_crouton_h(&mv, &iv, P, int32_t(kdu::kernels::start_code_h(is.pad[1] % 8, is.pad[2] % 4)), bh, bw);
  }
  for (long i = 0; i < bh; ++i)
    for (long j = 0; j < bw; ++j)
      for (long y = 0; y < 3; ++y)
        for (long x = 0; x < 5; ++x)
          for (long d = 0; d < long(D); ++d)
            ASSERT_EQ(at(mid, {i * bw + j, y, x, d}), at(in, {0, y * bh + i, x * bw + j, d}));
  if constexpr (eight) {
    for (long h = 0; h < long(H); ++h)
      for (long w = 0; w < long(W); ++w)
        for (long d = 0; d < long(D); ++d) ASSERT_EQ(at(back, {0, h, w, d}), at(in, {0, h, w, d}));
  }
}

// Every case on the vector forms and on the plain element loops.
class RearrangeKernels : public ::testing::TestWithParam<kora::VectorForm> {
 protected:
  void SetUp() override { kora::force_vector_form(GetParam()); }
  void TearDown() override { kora::force_vector_form(kora::VectorForm::best); }
};

INSTANTIATE_TEST_SUITE_P(Forms, RearrangeKernels, ::testing::Values(kora::VectorForm::best, kora::VectorForm::avx2,
                                                                      kora::VectorForm::sse2, kora::VectorForm::plain));

TEST_P(RearrangeKernels, SpaceToBatchAndBack) {
  space_batch_round_trip<QUint8Crouton>(2, 3, {0, 0, 0, 0});
  space_batch_round_trip<QUint8Crouton>(3, 2, {0, 5, 3, 0});
  space_batch_round_trip<QUint16Crouton>(2, 2, {0, 0, 0, 0});
  space_batch_round_trip<QUint16Crouton>(4, 3, {0, 3, 1, 0});
}

// Batch-to-space of 8-bit croutons on each vector form against the plain
// loop, over every byte of the output's blocks: blocks 1 to 9 wide (runs of
// one pixel, runs cut by input and output blocks), an input with a start
// code, a depth that ends inside a block, outputs cut short of the planes'
// extent and wider than it (columns left as they were); blocks 2, 4 and 8
// wide whose output rows go by whole output blocks (start columns a multiple
// of 8 / bw) and by single slots (start columns that are not), a row one
// short of a whole block, one past it, and an exact fit.
TEST(BatchToSpaceForms, EveryVectorFormAsThePlainLoop) {
  struct Case {
    int32_t bh, bw;
    uint32_t out_h, out_w;
    std::array<unsigned, 4> pads;
  };
  const Case cases[] = {{2, 2, 6, 10, {0, 0, 0, 0}}, {2, 3, 5, 13, {0, 2, 3, 0}}, {1, 5, 3, 27, {0, 7, 7, 0}},
                        {3, 1, 9, 4, {0, 1, 6, 0}},  {1, 9, 2, 45, {0, 0, 1, 0}}, {2, 2, 7, 3, {0, 5, 0, 0}},
                        {2, 4, 4, 17, {0, 0, 4, 0}}, {1, 8, 2, 40, {0, 3, 0, 0}}, {2, 2, 4, 15, {0, 1, 4, 0}},
                        {2, 2, 4, 17, {0, 0, 2, 0}}, {1, 4, 3, 16, {0, 0, 6, 0}}, {1, 8, 2, 40, {0, 0, 1, 0}}};
  for (Case const& k : cases) {
    SCOPED_TRACE("block " + std::to_string(k.bh) + "x" + std::to_string(k.bw) + " out " + std::to_string(k.out_h) +
                 "x" + std::to_string(k.out_w));
    Chain c;
    const uint32_t D = 40;
    auto* in = c.crouton<QUint8Crouton>({uint32_t(k.bh * k.bw), 3, 5, D}, k.pads);
    fill4<QUint8Crouton>(in, [](long b, long h, long w, long d) { return uint8_t(pat8(b, h, w, d) + 3 * d); });
    CroutonView iv = view_of(in);
    Shape<4> const& is = *in->shape();
    const int32_t P = plane_entries(in);
    const int32_t start = int32_t(kdu::kernels::start_code_b(is.pad[1] % 8, is.pad[2] % 8));
    std::vector<uint8_t> want;
    for (auto form : {kora::VectorForm::plain, kora::VectorForm::sse2, kora::VectorForm::avx2, kora::VectorForm::best}) {
      auto* out = c.crouton<QUint8Crouton>({1, k.out_h, k.out_w, D});
      for (unsigned i = 0; i < out->blocktab_len(); ++i) std::memset(out->blocktab_ptr()[i], 0xA5, 2048);
      CroutonView ov = view_of(out);
      kora::force_vector_form(form);
      x2s_opt_general_b(&ov, &iv, 8, P, k.bh, k.bw, start);
      kora::force_vector_form(kora::VectorForm::best);
      std::vector<uint8_t> got;
      for (unsigned i = 0; i < out->blocktab_len(); ++i) {
        auto const* b = static_cast<uint8_t const*>(out->blocktab_ptr()[i]);
        got.insert(got.end(), b, b + 2048);
      }
      if (form == kora::VectorForm::plain) {
        want = got;
        continue;
      }
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(int(got[i]), int(want[i])) << "byte " << i;
    }
  }
}

template <typename T>
void short_depth_s2d(uint32_t cn) {
  SCOPED_TRACE(cn);
  using E = typename CT<T>::element_type;
  Chain c;
  const uint32_t Y = 3, X = 5;
  std::vector<E> src(size_t(4 * Y) * 4 * X * cn);
  for (size_t i = 0; i < src.size(); ++i) src[i] = E(i * 3 + 1 + (i << 9));
  auto* out = c.crouton<T>({1, Y, X, 16 * cn});
  fill4<T>(out, [](long, long, long, long) { return E(0); });
  CroutonView ov = view_of(out);
  if constexpr (sizeof(E) == 1)
    s2d4x4_shortd_crtout_b(src.data(), &ov, 8, 4);
  else
    s2d4x4_shortd_crtout_h(src.data(), &ov, 8, 4);
  for (long y = 0; y < long(Y); ++y)
    for (long x = 0; x < long(X); ++x)
      for (long i = 0; i < 4; ++i)
        for (long j = 0; j < 4; ++j)
          for (long ch = 0; ch < long(cn); ++ch) {
            const E want = cn > 4 ? 0 : src[((4 * y + i) * 4 * X + 4 * x + j) * cn + ch];
            ASSERT_EQ(at(out, {0, y, x, (i * 4 + j) * long(cn) + ch}), want);
          }
}

TEST_P(RearrangeKernels, ShortDepthSpaceToDepth) {
  for (uint32_t cn : {1u, 2u, 3u, 4u, 5u}) {
    short_depth_s2d<QUint8Crouton>(cn);
    short_depth_s2d<QUint16Crouton>(cn);
  }
}

// The crouton transposes (height-width and width-depth), 8- and 16-bit,
// depths over one block, against the element mapping.
template <typename T>
void crouton_transposes(uint32_t W, uint32_t D) {
  SCOPED_TRACE(std::to_string(W) + " x " + std::to_string(D));
  using E = typename CT<T>::element_type;
  Chain c;
  const uint32_t H = 5;
  auto* in = c.crouton<T>({1, H, W, D});
  fill4<T>(in, [](long b, long h, long w, long d) { return E(pat8(b, h, w, d) + (d << 8)); });
  auto* hw = c.crouton<T>({1, W, H, D});
  auto* wd = c.crouton<T>({1, H, D, W});
  CroutonView iv = view_of(in), hv = view_of(hw), wv = view_of(wd);
  // Every stored element of the outputs, the pads included, starts as a
  // sentinel that only the transposed elements may replace.
  const E mark = E(sizeof(E) == 1 ? 0xA5 : 0xA5C3);
  auto each_stored = [](CT<T>* t, CroutonView const& v, auto f) {
    Shape<4> const& s = *t->shape();
    for (uint32_t r = 0; r < s.padded[1]; ++r)
      for (uint32_t x = 0; x < s.padded[2]; ++x)
        for (uint32_t d = 0; d < s.padded[3]; ++d) {
          if constexpr (sizeof(E) == 1)
            f(r, x, d, *kdu::kernels::crouton_element_b(v, 0, r, x, d));
          else
            f(r, x, d, *kdu::kernels::crouton_element_h(v, 0, r, x, d));
        }
  };
  auto set_mark = [&](uint32_t, uint32_t, uint32_t, E& e) { e = mark; };
  each_stored(hw, hv, set_mark);
  each_stored(wd, wv, set_mark);
  if constexpr (sizeof(E) == 1) {
    transpose_hw_crouton_b(&hv, &iv, 0);
    transpose_wd_crouton_b(&wv, &iv, 0);
  } else {
    transpose_hw_crouton_h(&hv, &iv, 0);
    transpose_wd_crouton_h(&wv, &iv, 0);
  }
  for (long h = 0; h < long(H); ++h)
    for (long w = 0; w < long(W); ++w)
      for (long d = 0; d < long(D); ++d) {
        ASSERT_EQ(at(hw, {0, w, h, d}), at(in, {0, h, w, d}));
        ASSERT_EQ(at(wd, {0, h, d, w}), at(in, {0, h, w, d}));
      }
  auto pads_kept = [&](uint32_t r, uint32_t x, uint32_t d, E& e) {
    if (r >= hv.height || x >= hv.width || d >= hv.depth) {
      ASSERT_EQ(e, mark) << r << "," << x << "," << d;
    }
  };
  each_stored(hw, hv, pads_kept);
  auto pads_kept_wd = [&](uint32_t r, uint32_t x, uint32_t d, E& e) {
    if (r >= wv.height || x >= wv.width || d >= wv.depth) {
      ASSERT_EQ(e, mark) << r << "," << x << "," << d;
    }
  };
  each_stored(wd, wv, pads_kept_wd);
}

TEST_P(RearrangeKernels, CroutonTransposes) {
  // Whole 8 x 16 (8-bit) and 8 x 8 (16-bit) tiles and partial ones on both
  // axes, with the outputs' width and depth pads.
  for (auto [W, D] : {std::pair{7u, 40u}, std::pair{24u, 48u}, std::pair{19u, 37u}, std::pair{40u, 16u},
                      std::pair{35u, 66u}, std::pair{8u, 9u}}) {
    crouton_transposes<QUint8Crouton>(W, D);
    crouton_transposes<QUint16Crouton>(W, D);
  }
}

}  // namespace
