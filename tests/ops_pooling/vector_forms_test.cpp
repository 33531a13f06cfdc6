// The vector forms of the 8-bit pooling and decimation kernels against
// their plain forms, bit for bit over whole output blocks (pad lanes and
// pixels included): every window walk with a vector form, start codes that
// cross block edges, a partial last slice and requantisation words at
// their limits (pre-shift saturation, no final shift, multipliers next to
// 2^15, zero points at 0 and 255).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "intrinsic/pooling_kernels_internal.h"
#include "kernels/pooling_kernels.h"
#include "pool_models.h"

namespace {

using namespace ptest;
using namespace Tdefs;

using Run = std::function<void(CroutonView const*, CroutonView const*, uint32_t zw, uint32_t rw)>;

struct Kernel {
  char const* name;
  uint32_t kh, kw, sh, sw;  // output size from the input's: (H - kh) / sh + 1, ...
  uint32_t start;           // start code of the input view (row x 8 + column)
  Run run;
};

class PlainAfter {
 public:
  PlainAfter() { kdu::poolk::use_plain_pooling_kernels(false); }
  ~PlainAfter() { kdu::poolk::use_plain_pooling_kernels(false); }
};

// Words past the conventional shifts (s 11, 24; k 18) run the plain forms
// in 16-bit lanes and the vector forms in 32-bit lanes; the last but one
// saturates the zero point addition of 16-bit data.
// fill_byte: every input byte that value (else a pattern).
template <typename T = QUint8Crouton>
void compare(Kernel const& k, uint32_t H = 21, uint32_t W = 19, uint32_t D = 40, int fill_byte = -1) {
  SCOPED_TRACE(::testing::Message() << k.name << " " << H << "x" << W << "x" << D);
  PlainAfter restore;
  constexpr bool wide = sizeof(typename CT<T>::element_type) == 2;
  const uint32_t OH = (H - k.kh) / k.sh + 1, OW = (W - k.kw) / k.sw + 1;
  const int32_t zmax = wide ? 65535 : 255;
  const uint32_t words[][2] = {
      {kdu::kernels::make_zero_word(17, 9), 0x01004000u},
      {kdu::kernels::make_zero_word(0, uint32_t(zmax)), 0x0000599au},
      {kdu::kernels::make_zero_word(zmax, 0), 0x06077fffu},
      {kdu::kernels::make_zero_word(zmax / 2, uint32_t(zmax / 2)), 0x03027123u},
      {kdu::kernels::make_zero_word(3, 200), 0x00054001u},
      {kdu::kernels::make_zero_word(0, 40), 0x06004000u},
      {kdu::kernels::make_zero_word(zmax - 5, 40), 0x05014000u},
      {kdu::kernels::make_zero_word(200, 13), 0x09034000u},  // a pre-shift past 7 that fits 16-bit lanes
      {kdu::kernels::make_zero_word(zmax / 3, 1000), 0x000b5b05u},
      {kdu::kernels::make_zero_word(zmax / 3, 1000), 0x12185b05u},
      {kdu::kernels::make_zero_word(0, uint32_t(zmax)), 0x12017fffu},  // p + (zout << s) past 2^31
      {kdu::kernels::make_zero_word(9, 77), 0x00000000u},
  };
  for (auto const& wd : words) {
    SCOPED_TRACE(::testing::Message() << std::hex << wd[0] << " " << wd[1]);
    OneOp t;
    const uint32_t cols = wide ? 4 : 8;
    auto* in = t.crouton<T>({1, H, W, D}, {0, k.start / cols, k.start % cols, 0});
    auto* a = t.crouton<T>({1, OH, OW, D});
    auto* b = t.crouton<T>({1, OH, OW, D});
    if (fill_byte < 0) {
      fill(in, wd[1] ^ k.kh);
    } else {
      mark(in, uint8_t(fill_byte));
    }
    mark(a, 0x3C);
    mark(b, 0x3C);
    const CroutonView iv = view_at_first(in, W, H, D);
    const CroutonView av = view_at_first(a, OW, OH, D);
    const CroutonView bv = view_at_first(b, OW, OH, D);
    kdu::poolk::use_plain_pooling_kernels(false);
    k.run(&av, &iv, wd[0], wd[1]);
    kdu::poolk::use_plain_pooling_kernels(true);
    k.run(&bv, &iv, wd[0], wd[1]);
    for (unsigned i = 0; i < a->blocktab_len(); ++i)
      ASSERT_EQ(std::memcmp(a->blocktab_ptr()[i], b->blocktab_ptr()[i], 2048), 0) << "block " << i;
  }
}

TEST(PoolingVectorForms, MaxWindowsEqualThePlainForms) {
  if (!kdu::poolk::pooling_avx2_available()) GTEST_SKIP() << "no AVX2";
  auto dispatch = [](uint32_t w, uint32_t s, uint32_t code) {
    return [=](CroutonView const* o, CroutonView const* i, uint32_t zw, uint32_t rw) {
      maxpoolb_slice_dispatch(o, i, w, s, zw, rw, code);
    };
  };
  const Kernel kernels[] = {
      {"3x3 s2 00", 3, 3, 2, 2, 0, dispatch(3, 2, 0)},
      {"3x3 s2 11", 3, 3, 2, 2, 63, dispatch(3, 2, 63)},
      {"2x2 s2", 2, 2, 2, 2, 0, dispatch(2, 2, 0)},
      {"3x3 s1", 3, 3, 1, 1, 63, dispatch(3, 1, 63)},
      {"5x5 s1", 5, 5, 1, 1, 54, dispatch(5, 1, 54)},
      {"5x5 s2 63", 5, 5, 2, 2, 63, dispatch(5, 2, 63)},
      {"7x7 s4", 7, 7, 4, 4, 54, dispatch(7, 4, 54)},
      {"general 4x6", 4, 6, 1, 1, 13,
       [](CroutonView const* o, CroutonView const* i, uint32_t zw, uint32_t rw) {
         maxpoolb_stride1_general(o, i, 8, 4, 6, zw, rw, 13, nullptr);
       }},
      {"2x1 copy", 2, 1, 2, 1, 0, [](CroutonView const* o, CroutonView const* i, uint32_t zw, uint32_t rw) {
         maxpoolb2x1_stride2x1(o, i, zw, rw);
       }},
      {"1x2 copy", 1, 2, 1, 2, 0, [](CroutonView const* o, CroutonView const* i, uint32_t zw, uint32_t rw) {
         maxpoolb1x2_stride1x2(o, i, zw, rw);
       }},
      {"2x2 s4 copy", 2, 2, 4, 4, 0,
       [](CroutonView const* o, CroutonView const* i, uint32_t, uint32_t) { maxpoolb2x2_stride4n(o, i, 4, 4); }},
  };
  for (Kernel const& k : kernels) compare(k);
}

TEST(PoolingVectorForms, AverageWindowsEqualThePlainForms) {
  if (!kdu::poolk::pooling_avx2_available()) GTEST_SKIP() << "no AVX2";
  using K5 = void (*)(const CroutonView*, const CroutonView*, uint32_t, uint32_t, uint32_t);
  using K4 = void (*)(const CroutonView*, const CroutonView*, uint32_t, uint32_t);
  auto with_q = [](K5 f, uint32_t q) {
    return [=](CroutonView const* o, CroutonView const* i, uint32_t zw, uint32_t rw) { f(o, i, zw, rw, q); };
  };
  auto plain = [](K4 f) { return [=](CroutonView const* o, CroutonView const* i, uint32_t zw, uint32_t rw) { f(o, i, zw, rw); }; };
  // Outputs sized so that windows reach past the far edges (border counts).
  const Kernel kernels[] = {
      {"2x2 s2 repeat", 1, 1, 2, 2, 0, plain(avgpoolb2x2t_stride2_00)},
      {"3x3 s2", 1, 1, 2, 2, 0, plain(avgpoolb3x3t_stride2x2_00)},
      {"3x3 s2 compiled", 1, 1, 2, 2, 0, plain(avgpoolb3x3_stride2)},
      {"3x3 s1 slice q0", 1, 1, 1, 1, 0, with_q(avgpoolb3x3t_slice_stride1x1_11, 0)},
      {"3x3 s1 q1", 2, 1, 1, 1, 0, with_q(avgpoolb3x3_stride1, 1)},
      {"5x5 s1 pad2", 1, 1, 1, 1, 0, with_q(avgpoolb5x5_stride1_pad2, 0)},
      {"5x5 s2 pad1 q2", 3, 1, 2, 2, 0, with_q(avgpoolb5x5_stride2_pad1, 2)},
      {"5x5 s2 pad2", 1, 1, 2, 2, 0, with_q(avgpoolb5x5_stride2_pad2, 0)},
      {"non-overlapping 2x3", 2, 3, 2, 3, 0,
       [](CroutonView const* o, CroutonView const* i, uint32_t zw, uint32_t rw) {
         avgpoolb_nonoverlap(o, i, zw, rw, 2, 3, 2, 3);
       }},
      {"non-overlapping 4x4 cut", 1, 1, 4, 4, 0,
       [](CroutonView const* o, CroutonView const* i, uint32_t zw, uint32_t rw) {
         avgpoolb_nonoverlap(o, i, zw, rw, 4, 4, 4, 4);
       }},
      {"global", 21, 19, 1, 1, 0,
       [](CroutonView const* o, CroutonView const* i, uint32_t zw, uint32_t rw) {
         avgpoolb_global(o, i, zw, rw, 21, 19, 8);
       }},
  };
  for (Kernel const& k : kernels) compare(k);
}

using K4 = void (*)(const CroutonView*, const CroutonView*, uint32_t, uint32_t);
Run words_only(K4 f) {
  return [=](CroutonView const* o, CroutonView const* i, uint32_t zw, uint32_t rw) { f(o, i, zw, rw); };
}

// The 8-bit decimation kernels that take every second row and column.
const Kernel kDecimations2x2[] = {
    {"decimate 2x2", 1, 1, 2, 2, 0, words_only(decimate2x2_b_00)},
    {"decimate 2x2 scaling", 1, 1, 2, 2, 0, words_only(decimate2x2_b_withscaling_00)},
    {"decimate w2 f2", 1, 1, 2, 2, 0,
     [](CroutonView const* o, CroutonView const* i, uint32_t zw, uint32_t rw) {
       decimate_crouton_b_w2_f2(o, i, zw, rw, 8);
     }},
};

// Windows of codes all 255 or all 0: the largest and smallest sums (less
// N zin at zero points 0 and 255), where the pre-shift saturates or just
// fits; interior windows of whole rows and columns and the border ones;
// then inputs of few columns.
TEST(PoolingVectorForms, AverageWindowsAtTheLargestSumsAndNarrowInputs) {
  if (!kdu::poolk::pooling_avx2_available()) GTEST_SKIP() << "no AVX2";
  auto with_q = [](void (*f)(const CroutonView*, const CroutonView*, uint32_t, uint32_t, uint32_t), uint32_t q) {
    return [=](CroutonView const* o, CroutonView const* i, uint32_t zw, uint32_t rw) { f(o, i, zw, rw, q); };
  };
  const Kernel kernels[] = {
      {"3x3 s1", 1, 1, 1, 1, 0, with_q(avgpoolb3x3_stride1, 0)},
      {"5x5 s1 pad2", 1, 1, 1, 1, 0, with_q(avgpoolb5x5_stride1_pad2, 0)},
      {"5x5 s2 pad1", 1, 1, 2, 2, 0, with_q(avgpoolb5x5_stride2_pad1, 0)},
  };
  for (Kernel const& k : kernels)
    for (int byte : {255, 0}) compare(k, 13, 12, 32, byte);
  // A global window of 399 codes 255: its halfword sums carried into 32-bit
  // lanes before they pass 65535.
  const Kernel global{"global", 21, 19, 1, 1, 0,
                      [](CroutonView const* o, CroutonView const* i, uint32_t zw, uint32_t rw) {
                        avgpoolb_global(o, i, zw, rw, 21, 19, 8);
                      }};
  compare(global, 21, 19, 40, 255);
  // Inputs narrower than a window (no window inside the columns), as wide
  // as one, and a block and a half wide.
  const uint32_t sizes[][3] = {{4, 2, 32}, {5, 5, 32}, {9, 3, 64}, {7, 12, 40}};
  for (Kernel const& k : kernels)
    for (auto const& sz : sizes) compare(k, sz[0], sz[1], sz[2]);
}

TEST(PoolingVectorForms, DecimationEqualsThePlainForms) {
  if (!kdu::poolk::pooling_avx2_available()) GTEST_SKIP() << "no AVX2";
  const Kernel kernels[] = {
      {"w1", 1, 1, 2, 1, 0, words_only(decimate_crouton_b_w1)},
      {"w2", 1, 1, 1, 2, 0, words_only(decimate_crouton_b_w2)},
  };
  for (Kernel const& k : kernels) compare(k);
  for (Kernel const& k : kDecimations2x2) compare(k);
}

// The block-by-block forms (whole slices, start code 0, and 63 for max
// pooling): outputs that end inside a quarter block, fill one exactly, or
// whose last windows read the first row and column of the next blocks (the
// first windows the last row and column of the previous ones); one slice,
// two, and a partial last slice left to the walks.
TEST(PoolingVectorForms, QuarterBlockFormsEqualThePlainFormsAtBlockEdges) {
  if (!kdu::poolk::pooling_avx2_available()) GTEST_SKIP() << "no AVX2";
  const Kernel kernels[] = {
      {"max 3x3 s2 00", 3, 3, 2, 2, 0,
       [](CroutonView const* o, CroutonView const* i, uint32_t zw, uint32_t rw) {
         maxpoolb_slice_dispatch(o, i, 3, 2, zw, rw, 0);
       }},
      {"max 3x3 s2 00 slice", 3, 3, 2, 2, 0, words_only(maxpoolb3x3t_slice_stride2x2_00)},
      {"max 3x3 s2 11", 3, 3, 2, 2, 63,
       [](CroutonView const* o, CroutonView const* i, uint32_t zw, uint32_t rw) {
         maxpoolb_slice_dispatch(o, i, 3, 2, zw, rw, 63);
       }},
      {"max 3x3 s2 11 slice", 3, 3, 2, 2, 63, words_only(maxpoolb3x3_slice_stride2x2_11)},
  };
  const uint32_t sizes[][3] = {{9, 9, 32}, {17, 17, 64}, {16, 18, 40}, {23, 25, 32}, {3, 3, 64}};
  for (auto const& sz : sizes) {
    for (Kernel const& k : kernels) compare(k, sz[0], sz[1], sz[2]);
    for (Kernel const& k : kDecimations2x2) compare(k, sz[0], sz[1], sz[2]);
  }
}

TEST(PoolingVectorForms, SixteenBitWindowsEqualThePlainForms) {
  if (!kdu::poolk::pooling_avx2_available()) GTEST_SKIP() << "no AVX2";
  using K5 = void (*)(const CroutonView*, const CroutonView*, uint32_t, uint32_t, uint32_t);
  using K4 = void (*)(const CroutonView*, const CroutonView*, uint32_t, uint32_t);
  auto plain = [](K4 f) { return [=](CroutonView const* o, CroutonView const* i, uint32_t zw, uint32_t rw) { f(o, i, zw, rw); }; };
  auto with_q = [](K5 f, uint32_t q) {
    return [=](CroutonView const* o, CroutonView const* i, uint32_t zw, uint32_t rw) { f(o, i, zw, rw, q); };
  };
  // Start codes of 16-bit views: row x 4 + column.
  const Kernel kernels[] = {
      {"max 3x3 s2 00", 3, 3, 2, 2, 0, plain(maxpoolh3x3_slice_stride2x2_00)},
      {"max 3x3 s2 11", 3, 3, 2, 2, 31, plain(maxpoolh3x3_slice_stride2x2_11)},
      {"max 2x2 s2", 2, 2, 2, 2, 0, plain(maxpoolh2x2_slice_stride2x2)},
      {"max general 3x5", 3, 5, 1, 1, 13,
       [](CroutonView const* o, CroutonView const* i, uint32_t zw, uint32_t rw) {
         maxpoolh_stride1_general(o, i, 8, 3, 5, zw, rw, 13, nullptr);
       }},
      {"max 2x1 copy", 2, 1, 2, 1, 0, plain(maxpoolh2x1_stride2x1)},
      {"avg 3x3 s1 q1", 2, 1, 1, 1, 0, with_q(avgpoolh3x3_stride1, 1)},
      {"avg 3x3 s2", 1, 1, 2, 2, 0, plain(avgpoolh3x3_stride2)},
      {"avg 2x2 s2 repeat", 1, 1, 2, 2, 0, plain(avgpoolh2x2_stride2)},
      {"avg non-overlapping 3x2", 3, 2, 3, 2, 0,
       [](CroutonView const* o, CroutonView const* i, uint32_t zw, uint32_t rw) {
         avgpoolh_nonoverlap(o, i, zw, rw, 3, 2, 3, 2);
       }},
      {"avg global", 21, 19, 1, 1, 0,
       [](CroutonView const* o, CroutonView const* i, uint32_t zw, uint32_t rw) {
         avgpoolh_global(o, i, zw, rw, 21, 19, 8);
       }},
      {"decimate 2x2", 1, 1, 2, 2, 0,
       [](CroutonView const* o, CroutonView const* i, uint32_t, uint32_t) { decimate2x2_crouton_h(o, i); }},
  };
  for (Kernel const& k : kernels) compare<QUint16Crouton>(k);
}

// Depthwise convolution: biases, left shifts and multipliers at their
// limits (sums that saturate in the shift, multipliers of +-32767, final
// shifts 0, 1 and 30), every start code form and the 5x5 kernel.
TEST(PoolingVectorForms, DepthwiseEqualsThePlainForm) {
  if (!kdu::poolk::pooling_avx2_available()) GTEST_SKIP() << "no AVX2";
  PlainAfter restore;
  const uint32_t H = 19, W = 17, D = 40, groups = 2;
  std::vector<int8_t> wts(groups * 1280);
  for (size_t i = 0; i < wts.size(); ++i) wts[i] = int8_t(int((i * 113 + 7 + g_seed_salt) % 256) - 128);
  const int32_t biases[] = {INT32_MAX, INT32_MIN, 0, -1, 123456, -9999999, 1 << 30, -(1 << 30)};
  const uint32_t shifts[] = {0, 1, 7, 16, 24, 30};
  const int16_t mults[] = {32767, -32767, 1, -1, 16384, 0, 21000, -12345};
  alignas(128) uint32_t bias[groups * 64];
  for (uint32_t g = 0; g < groups; ++g)
    for (uint32_t c = 0; c < 32; ++c) {
      bias[64 * g + c] = (uint32_t(uint16_t(mults[(c + g) % 8])) << 16) | shifts[(c * 5 + g) % 6];
      bias[64 * g + 32 + c] = uint32_t(biases[(c * 3 + g) % 8]);
    }
  for (uint32_t code : {0u, 63u, 7u, 5u}) {
    for (uint32_t f : {0u, 1u, 9u, 30u}) {
      SCOPED_TRACE(::testing::Message() << "start " << code << " final shift " << f);
      const uint32_t k = code == 5 ? 5 : 3, start = code == 5 ? 0 : code;
      const uint32_t OH = (H - k) / 2 + 1, OW = (W - k) / 2 + 1;
      OneOp t;
      auto* in = t.crouton<QUint8Crouton>({1, H, W, D}, {0, start / 8, start % 8, 0});
      auto* a = t.crouton<QUint8Crouton>({1, OH, OW, D});
      auto* b = t.crouton<QUint8Crouton>({1, OH, OW, D});
      fill(in, code + f);
      mark(a, 0x3C);
      mark(b, 0x3C);
      const CroutonView iv = view_at_first(in, W, H, D);
      const CroutonView av = view_at_first(a, OW, OH, D);
      const CroutonView bv = view_at_first(b, OW, OH, D);
      for (int plain = 0; plain < 2; ++plain) {
        kdu::poolk::use_plain_pooling_kernels(plain == 1);
        CroutonView const* ov = plain ? &bv : &av;
        if (code == 5) {
          dwconvbbb5x5t_stride2_00(ov, &iv, wts.data(), bias, f);
        } else {
          dwconvbbb3x3t_stride2(ov, &iv, wts.data(), bias, f, code);
        }
      }
      for (unsigned i = 0; i < a->blocktab_len(); ++i)
        ASSERT_EQ(std::memcmp(a->blocktab_ptr()[i], b->blocktab_ptr()[i], 2048), 0) << "block " << i;
    }
  }
}

}  // namespace
