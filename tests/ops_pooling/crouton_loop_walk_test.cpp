// The 8-bit crouton max and average pooling ops on the shapes their kernels
// do not take: the vector walk against the crouton reference loop (the walk
// switched off with the plain kernels), bit for bit over whole output blocks
// (pad lanes and pixels included), at every input column start 0..7, row
// starts that cross block edges, output starts inside a block, odd widths,
// a partial last slice, several batch elements and clipped windows.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cstring>
#include <functional>
#include <string>

#include "intrinsic/pooling_kernels_internal.h"
#include "pool_models.h"

namespace {

using namespace ptest;
using namespace Tdefs;

struct PlainSwitch {
  explicit PlainSwitch(bool plain) { kdu::poolk::use_plain_pooling_kernels(plain); }
  ~PlainSwitch() { kdu::poolk::use_plain_pooling_kernels(false); }
};

struct Geometry {
  uint32_t b, h, w, d;
  std::array<unsigned, 4> in_pads, out_pads;
  uint32_t oh, ow;  // output rows and columns
};

// Runs the op (built by load for an output tensor) on two outputs of equal
// geometry, once with the walk and once through the reference loop.
template <typename T>
void walk_equals_loop(Geometry const& g, Quant qi, Quant qo,
                      std::function<Op*(OneOp&, CT<T>*, CT<T>*)> const& load) {
  SCOPED_TRACE(::testing::Message() << g.h << "x" << g.w << "x" << g.d << " in pads " << g.in_pads[1] << ","
                                    << g.in_pads[2] << " out pads " << g.out_pads[1] << "," << g.out_pads[2]
                                    << " out " << g.oh << "x" << g.ow << " scales " << qi.scale << "/" << qo.scale);
  OneOp t;
  auto* in = t.crouton<T>({g.b, g.h, g.w, g.d}, g.in_pads, qi.off, qi.scale);
  auto* walked = t.crouton<T>({g.b, g.oh, g.ow, g.d}, g.out_pads, qo.off, qo.scale);
  auto* looped = t.crouton<T>({g.b, g.oh, g.ow, g.d}, g.out_pads, qo.off, qo.scale);
  fill(in, g.w * 31 + g.in_pads[2]);
  mark(walked, 0x3C);
  mark(looped, 0x3C);
  Op* a = load(t, in, walked);
  Op* b = load(t, in, looped);
  ASSERT_TRUE(a != nullptr && b != nullptr);
  {
    PlainSwitch s(false);
    ASSERT_EQ(t.run(a), 0);
  }
  {
    PlainSwitch s(true);
    ASSERT_EQ(t.run(b), 0);
  }
  for (unsigned i = 0; i < walked->blocktab_len(); ++i)
    ASSERT_EQ(std::memcmp(walked->blocktab_ptr()[i], looped->blocktab_ptr()[i], 2048), 0) << "block " << i;
}

struct Window {
  uint32_t kh, kw, sh, sw;
};

void max_case(Geometry const& g, Window w, Quant qi, Quant qo) {
  SCOPED_TRACE(::testing::Message() << "max " << w.kh << "x" << w.kw << "/" << w.sh << "x" << w.sw);
  walk_equals_loop<QUint8Crouton>(g, qi, qo, [&](OneOp& t, CT<QUint8Crouton>* in, CT<QUint8Crouton>* out) {
    return t.load("MaxPool_valid@cB*2.s4*2",
                  {in, t.shape<4>({1, w.kh, w.kw, 1}), t.shape<4>({1, w.sh, w.sw, 1})}, {out});
  });
}

const Quant kSame{10, 0.1f}, kIn{10, 0.1f}, kOut{3, 0.3f};

// Scales and offsets: equal (codes copied), a requantising pair, one that
// clamps at both ends, one whose outputs all saturate, a tiny scale, input
// values that overflow to infinity, and an output scale of 0 (an infinite
// reciprocal: the largest code 255 gives 0 x infinity, NaN, stored as 0).
const std::pair<Quant, Quant> kQuants[] = {
    {kSame, kSame},           {kIn, kOut},           {{0, 1.0f}, {128, 0.05f}}, {{200, 0.5f}, {300, 0.5f}},
    {{7, 1e-30f}, {90, 3e-31f}}, {{100, 3e38f}, {9, 1e38f}}, {{255, 0.1f}, {5, 0.0f}},
};

bool walks() { return kdu::poolk::pooling_float_walks_available(); }

TEST(CroutonLoopWalk, MaxTwoByTwoAtEveryColumnStart) {
  if (!walks()) GTEST_SKIP() << "no AVX2 and FMA";
  for (unsigned col = 0; col < 8; ++col)
    for (unsigned row : {0u, 3u, 7u})
      for (auto const& q : kQuants) {
        const uint32_t W = 19 + col % 2;  // odd and even widths, the last block part filled
        if (col == 0 && row == 0) continue;  // the kernel's case
        max_case({2, 13, W, 40, {0, row, col, 0}, {0, 0, 0, 0}, 6, W / 2}, {2, 2, 2, 2}, q.first, q.second);
      }
}

// The walk requantises through a word where the word gives every code the
// float steps give: the requantising pairs above take both forms.
TEST(CroutonLoopWalk, RequantisingPairsTakeTheWordAndTheFloatForm) {
  if (!walks()) GTEST_SKIP() << "no AVX2 and FMA";
  std::string forms;
  for (auto const& q : kQuants) {
    const kdu::poolk::FloatRequant f{q.first.scale, q.first.off, 1.0f / q.second.scale, float(q.second.off)};
    uint32_t zw = 0, rw = 0;
    forms += kdu::poolk::max_codes_unchanged(f) ? 'c' : (kdu::poolk::max_codes_by_word(f, zw, rw) ? 'w' : 'f');
  }
  EXPECT_EQ(forms, "cwwfwff");  // copied, word, word, float (z_out 300), word, float, float
}

TEST(CroutonLoopWalk, MaxOtherWindowsAndOutputStarts) {
  if (!walks()) GTEST_SKIP() << "no AVX2 and FMA";
  for (auto const& q : kQuants) {
    // 2x2/2 written at output starts inside a block.
    max_case({1, 16, 17, 32, {0, 0, 4, 0}, {0, 1, 5, 0}, 8, 8}, {2, 2, 2, 2}, q.first, q.second);
    max_case({1, 16, 16, 64, {0, 0, 0, 0}, {0, 7, 3, 0}, 8, 8}, {2, 2, 2, 2}, q.first, q.second);
    // 3x3/2 at code 9, a 32-column window, 2x1 (2,1) with its own scales,
    // 3x3/3, and an output larger than the valid size (clipped and empty
    // windows).
    max_case({2, 17, 21, 33, {0, 1, 1, 0}, {0, 2, 6, 0}, 8, 10}, {3, 3, 2, 2}, q.first, q.second);
    max_case({1, 5, 40, 32, {0, 3, 5, 0}, {0, 0, 0, 0}, 4, 9}, {2, 32, 1, 1}, q.first, q.second);
    max_case({1, 12, 15, 32, {0, 2, 6, 0}, {0, 0, 1, 0}, 6, 15}, {2, 1, 2, 1}, q.first, q.second);
    max_case({1, 14, 23, 32, {0, 5, 2, 0}, {0, 0, 0, 0}, 4, 7}, {3, 3, 3, 3}, q.first, q.second);
    max_case({1, 5, 5, 32, {0, 0, 3, 0}, {0, 0, 0, 0}, 4, 4}, {2, 2, 2, 2}, q.first, q.second);
  }
}

// AvgPool_with_pad: pad before (rows, columns), input offset and the
// padded size from the input's dims plus pad_after.
struct AvgPad {
  uint32_t pb_h, pb_w, io_h, io_w, after_h, after_w;
};

void avg_case(Geometry g, Window w, AvgPad p, Quant qi, Quant qo, uint32_t io_d = 0) {
  SCOPED_TRACE(::testing::Message() << "avg " << w.kh << "x" << w.kw << "/" << w.sh << "x" << w.sw << " pad before "
                                    << p.pb_h << "," << p.pb_w << " offset " << p.io_h << "," << p.io_w);
  const uint32_t ph = g.h + p.pb_h + p.after_h, pw = g.w + p.pb_w + p.after_w;
  g.oh = (ph - w.kh) / w.sh + 1;
  g.ow = (pw - w.kw) / w.sw + 1;
  const uint32_t od = g.d - io_d;
  walk_equals_loop<QUint8Crouton>(g, qi, qo, [&](OneOp& t, CT<QUint8Crouton>* in, CT<QUint8Crouton>* out) {
    return t.load("AvgPool_with_pad@cB*2.s4*5",
                  {in, t.shape<4>({1, w.kh, w.kw, 1}), t.shape<4>({1, w.sh, w.sw, 1}),
                   t.shape<4>({0, p.pb_h, p.pb_w, 0}), t.shape<4>({0, p.io_h, p.io_w, io_d}),
                   t.shape<4>({g.b, ph, pw, od})},
                  {out});
  });
}

TEST(CroutonLoopWalk, AverageAtEveryColumnStart) {
  if (!walks()) GTEST_SKIP() << "no AVX2 and FMA";
  for (unsigned col = 0; col < 8; ++col)
    for (auto const& q : kQuants) {
      const uint32_t W = 17 + col % 2;
      // 3x3/1 with one pad row and column before and after; 2x2/2 without
      // padding; 3x3/2 with two pad columns before (its window starts two
      // columns left of the data).
      avg_case({2, 11, W, 40, {0, 2, col, 0}, {0, 0, 0, 0}, 0, 0}, {3, 3, 1, 1}, {1, 1, 0, 0, 1, 1}, q.first,
               q.second);
      avg_case({1, 12, W, 32, {0, 5, col, 0}, {0, 0, 0, 0}, 0, 0}, {2, 2, 2, 2}, {0, 0, 0, 0, 0, 0}, q.first,
               q.second);
      avg_case({1, 9, W, 33, {0, 7, col, 0}, {0, 1, 3, 0}, 0, 0}, {3, 3, 2, 2}, {0, 2, 0, 0, 0, 1}, q.first,
               q.second);
    }
}

TEST(CroutonLoopWalk, AverageOffsetsOutputStartsAndEmptyWindows) {
  if (!walks()) GTEST_SKIP() << "no AVX2 and FMA";
  for (auto const& q : kQuants) {
    // The input offset past the pad before (windows start inside the data),
    // an output starting inside its block, channels from the second slice.
    avg_case({1, 14, 19, 64, {0, 3, 4, 0}, {0, 2, 5, 0}, 0, 0}, {3, 3, 1, 1}, {1, 1, 2, 3, 0, 0}, q.first, q.second,
             32);
    // 5x5/2 with two pad rows and columns on each side, 4x4/4, and pads
    // after so wide that the last windows hold no input cell (0 / 0).
    avg_case({1, 13, 13, 32, {0, 6, 1, 0}, {0, 0, 0, 0}, 0, 0}, {5, 5, 2, 2}, {2, 2, 0, 0, 2, 2}, q.first, q.second);
    avg_case({1, 16, 16, 32, {0, 1, 4, 0}, {0, 0, 0, 0}, 0, 0}, {4, 4, 4, 4}, {0, 0, 0, 0, 0, 0}, q.first, q.second);
    avg_case({1, 5, 6, 32, {0, 0, 4, 0}, {0, 0, 0, 0}, 0, 0}, {2, 2, 2, 2}, {0, 0, 0, 0, 6, 7}, q.first, q.second);
  }
}

// The walk's whole-window forms for each window width (1 to 5 and a wider
// one), windows cut at both sides and the bottom, several bands of output
// columns in one row (75 columns), widths and depths that are not multiples
// of 8, at column starts 0..4; under the default rounding mode and rounding
// towards minus infinity (the walk's conversion rounds to nearest even in
// either).
struct RoundingMode {
  explicit RoundingMode(uint32_t bits) : saved(_mm_getcsr()) { _mm_setcsr((saved & ~0x6000u) | bits); }
  ~RoundingMode() { _mm_setcsr(saved); }
  uint32_t saved;
};

TEST(CroutonLoopWalk, AverageWindowWidthsAndBands) {
  if (!walks()) GTEST_SKIP() << "no AVX2 and FMA";
  const struct {
    Window w;
    AvgPad p;
  } cases[] = {
      {{1, 1, 1, 1}, {0, 0, 0, 0, 0, 0}}, {{3, 1, 1, 1}, {1, 0, 0, 0, 1, 0}}, {{1, 3, 1, 1}, {0, 1, 0, 0, 0, 1}},
      {{2, 2, 1, 1}, {1, 1, 0, 0, 0, 0}}, {{3, 3, 1, 1}, {1, 1, 0, 0, 1, 1}}, {{4, 4, 1, 1}, {2, 1, 0, 0, 1, 2}},
      {{5, 5, 1, 1}, {2, 2, 0, 0, 2, 2}}, {{6, 6, 1, 1}, {3, 2, 0, 0, 2, 3}}, {{5, 5, 3, 2}, {1, 2, 0, 0, 1, 1}},
  };
  for (uint32_t mode : {0u, 0x2000u}) {
    RoundingMode m(mode);
    for (auto const& c : cases)
      for (unsigned col = 0; col < 5; ++col)
        for (uint32_t W : {13u, 75u})
          for (auto const& q : {kQuants[1], kQuants[3], kQuants[6]}) {
            SCOPED_TRACE(::testing::Message() << "rounding bits " << mode);
            avg_case({1, 9, W, 37, {0, 1, col, 0}, {0, 0, 0, 0}, 0, 0}, c.w, c.p, q.first, q.second);
          }
  }
}

// Windows the blob may give: a max window without columns (every window
// empty, the empty code; with a stride of 1 the output reaches past the
// input's columns), and an average window of 2^27 rows over an input of 5
// (clipped to the input: the walk keeps a row slot per input row, not per
// window row).
TEST(CroutonLoopWalk, WindowsWithoutColumnsOrTallerThanTheInput) {
  if (!walks()) GTEST_SKIP() << "no AVX2 and FMA";
  for (auto const& q : {kQuants[0], kQuants[1]}) {
    max_case({1, 8, 9, 32, {0, 0, 4, 0}, {0, 0, 0, 0}, 4, 12}, {2, 0, 2, 1}, q.first, q.second);
    avg_case({1, 5, 6, 32, {0, 0, 2, 0}, {0, 0, 0, 0}, 0, 0}, {1u << 27, 2, 1, 1}, {0, 0, 0, 0, 1u << 27, 0},
             q.first, q.second);
  }
}

}  // namespace
