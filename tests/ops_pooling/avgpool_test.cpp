// z::AvgPool_same, z::AvgPool_valid and z::AvgPool_with_pad against an
// average pooling written out here: the reference forms in float, each
// crouton case by the arithmetic of the path it selects (the kernels'
// fixed point with their border factors, or the float reference loop).
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "pool_models.h"

namespace {

using namespace ptest;
using namespace Tdefs;

// ---- reference forms ----

template <typename T>
void run_same_valid(char const* sig, bool same) {
  // Runs one signature over a 3x3 window with stride 1 in rows and 2 in columns, then recomputes
  // each output cell from the input. The same flag only moves the window start back by one cell.
  SCOPED_TRACE(sig);
  OneOp t;
  auto* in = t.flat<T>({2, 4, 5, 3});
  // The output keeps all 5 columns although the column stride is 2, so its last columns look past
  // the input on purpose. Columns 3 and 4 start at input column 5 or later in both forms, which
  // produces the empty windows checked below.
  auto* out = t.flat<T>({2, 4, 5, 3});
  float* x = in->data_ptr();
  // The 120 values are multiples of 0.25 between -1.5 and 2.5. Sums of up to nine of them are
  // exact in float, so the result can be compared with EXPECT_EQ whatever order the op adds in.
  for (int i = 0; i < 120; ++i) x[i] = float((i * 13) % 17) * 0.25f - 1.5f;
  // The inputs are given as tensor, window, stride, with the output passed separately, although
  // the signature text names the output first.
  Op* op = t.load(sig, {in, t.shape<4>({1, 3, 3, 1}), t.shape<4>({1, 1, 2, 1})}, {out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  for (long b = 0; b < 2; ++b)
    for (long y = 0; y < 4; ++y)
      for (long xx = 0; xx < 5; ++xx)
        for (long d = 0; d < 3; ++d) {
          // For same, output row 0 covers input rows -1 to 1, of which two exist; for valid it
          // covers rows 0 to 2. Signed arithmetic is needed for the negative start.
          const long r0 = y - (same ? 1 : 0), c0 = 2 * xx - (same ? 1 : 0);
          float sum = 0.0f;
          int n = 0;
          for (long r = r0; r < r0 + 3; ++r)
            for (long c = c0; c < c0 + 3; ++c)
              if (r >= 0 && r < 4 && c >= 0 && c < 5) {
                sum += x[((b * 4 + r) * 5 + c) * 3 + d];
                ++n;
              }
          // With no live cell this is 0/0, a NaN, so want is not used for comparison in that case.
          const float want = sum / float(n);
          const float got = out->data_ptr()[((b * 4 + y) * 5 + xx) * 3 + d];
          if (n == 0) {
            // A NaN is unequal to itself, so this inequality is the test for it; EXPECT_EQ against
            // a NaN would fail even for the right result.
            EXPECT_TRUE(got != got) << "an empty window is 0/0";
          } else {
            EXPECT_EQ(got, want) << b << "," << y << "," << xx << "," << d;
          }
        }
}

TEST(AvgPoolReference, SameAndValidCountOnlyCellsInsideTheInput) {
  run_same_valid<PlainFloat>("AvgPool_same@ff*2.s4*2", true);
  run_same_valid<PlainFloat>("AvgPool_valid@ff*2.s4*2", false);
  run_same_valid<PlainFloat>("AvgPool_same@t*2.s4*2", true);
  run_same_valid<PlainFloat>("AvgPool_valid@t*2.s4*2", false);
}

TEST(AvgPoolReference, WithPadAnyTypeStepsChannelsAndStopsAtASmallerOutput) {
  OneOp t;
  auto* in = t.flat<QuantUint8>({3, 4, 4, 6}, 5, 0.2f);
  // Computed size (2, 3, 3, 3); the prepared output is smaller in rows.
  auto* out = t.flat<QuantUint8>({2, 2, 3, 3}, 7, 0.15f);
  for (unsigned i = 0; i < in->total_storage_elements(); ++i) in->data_ptr()[i] = uint8_t((i * 29 + 3) % 256);
  // The five shapes are window, stride, pad before, input offset and padded size. Rows and columns
  // give (6 - 2) / 2 + 1 = 3, while the channel count 3 is taken as it stands and not divided by
  // the channel step of 2.
  Op* op = t.load("AvgPool_with_pad@t*2.s4*5",
                  {in, t.shape<4>({1, 2, 2, 1}), t.shape<4>({1, 2, 2, 2}), t.shape<4>({0, 1, 1, 0}),
                   t.shape<4>({1, 0, 0, 1}), t.shape<4>({2, 6, 6, 3})},
                  {out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  for (long b = 0; b < 2; ++b)
    for (long y = 0; y < 2; ++y)
      for (long x = 0; x < 3; ++x)
        for (long d = 0; d < 3; ++d) {
          float sum = 0.0f;
          int n = 0;
          // Output row 0 starts at 2 * 0 - 1 = -1 because of the pad row, so the corner cell (0,
          // 0) averages a single input element.
          for (long r = 2 * y - 1; r < 2 * y + 1; ++r)
            for (long c = 2 * x - 1; c < 2 * x + 1; ++c)
              if (r >= 0 && r < 4 && c >= 0 && c < 4) {
                // The input offset shows up as b + 1 and 2 * d + 1: output batches 0 and 1 read
                // input batches 1 and 2, and output channels 0 to 2 read input channels 1, 3 and
                // 5. Codes are turned into real values (offset 5, scale 0.2) before they are
                // added.
                sum += 0.2f * float(int(in->data_ptr()[(((b + 1) * 4 + r) * 4 + c) * 6 + 2 * d + 1]) - 5);
                ++n;
              }
          EXPECT_EQ(out->data_ptr()[((b * 2 + y) * 3 + x) * 3 + d], encode<QuantUint8>(sum / float(n), 7, 0.15f));
        }
}

TEST(AvgPoolReference, OffsetsNamingNoInputElementAreRefused) {
  struct Bad {
    std::array<uint32_t, 4> stride, pb, io, ps;
  };
  // The window is fixed at 2x2, and each row breaks one condition. Row one would read batches 2
  // and 3 of an input with two; row two reaches channel 3 of channels 0 to 2; row three starts at
  // channel -1.
  const Bad bad[] = {
      {{1, 1, 1, 1}, {0, 0, 0, 0}, {2, 0, 0, 0}, {2, 4, 4, 2}},  // batch past the input
      {{1, 1, 1, 3}, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 4, 4, 2}},  // channel step past the input
      {{1, 1, 1, 1}, {0, 0, 0, 1}, {0, 0, 0, 0}, {1, 4, 4, 2}},  // channel before the input
      {{1, 0, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 4, 4, 2}},  // zero stride
      {{1, 1, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 1, 4, 2}},  // window above the padded size
  };
  for (auto const& c : bad) {
    OneOp t;
    auto* in = t.crouton<QUint8Crouton>({2, 4, 4, 3});
    auto* out = t.crouton<QUint8Crouton>({2, 4, 4, 3});
    // The output is filled with a known byte first, so that a write made before the refusal can be
    // seen.
    mark(out, 0xC3);
    Op* op = t.load("AvgPool_with_pad@cB*2.s4*5",
                    {in, t.shape<4>({1, 2, 2, 1}), t.shape<4>(c.stride), t.shape<4>(c.pb), t.shape<4>(c.io),
                     t.shape<4>(c.ps)},
                    {out});
    // Loading must succeed: the refusal is expected from the run, which returns -1, logs an error
    // and leaves the output as it was.
    ASSERT_NE(op, nullptr);
    LogCapture log;
    EXPECT_EQ(t.run(op), -1);
    EXPECT_NE(log.text().find(":ERROR:"), std::string::npos);
    EXPECT_TRUE(all_marked(out, 0xC3));
  }
}

// ---- crouton AvgPool_with_pad ----

enum class K { reference, small16, repeat16, global32, nonoverlap32, wide32, repeat32 };

// One crouton case: input size, crouton padding, window, stride, pad before, input offset and
// padded size, then the expected arithmetic. The batch is fixed at 2 in run_pad.
struct PadCase {
  uint32_t h, w, d;
  std::array<unsigned, 4> pads;
  uint32_t wh, ww, sh, sw;
  uint32_t pbh, pbw, ioh, iow;
  uint32_t psh, psw;
  // Selects how the expected value is computed. It does not steer the op, so a case whose geometry
  // takes another path shows up as wrong values.
  K kernel;
  // The cell count the multiplier is built for. For the bordered kernels it is the corner count: 4
  // for 3x3 with one pad row and column, 9 for 5x5 with two.
  uint32_t c0;
  // Passed to word_for. The callers overwrite both for global32 and nonoverlap32, so the numbers
  // in those rows are placeholders.
  int64_t cap, base;
};

template <typename T>
void run_pad(char const* sig, PadCase const& c, Quant qi, Quant qo) {
  SCOPED_TRACE(::testing::Message() << sig << " " << c.h << "x" << c.w << " win " << c.wh << "x" << c.ww << " s "
                                    << c.sh << " pb " << c.pbh << "," << c.pbw << " io " << c.ioh << "," << c.iow);
  using E = typename CT<T>::element_type;
  constexpr bool wide = sizeof(E) == 2;
  const int64_t hi = wide ? 65535 : 255;
  // Padded size 11, window 3 and stride 1 give 9 rows. The arithmetic is unsigned, so a case needs
  // a window no larger than the padded size and a nonzero stride.
  const uint32_t B = 2, OH = (c.psh - c.wh) / c.sh + 1, OW = (c.psw - c.ww) / c.sw + 1;
  OneOp t;
  auto* in = t.crouton<T>({B, c.h, c.w, c.d}, c.pads, qi.off, qi.scale);
  auto* out = t.crouton<T>({B, OH, OW, c.d}, {0, 8, 0, 0}, qo.off, qo.scale);
  fill(in, c.h + 31 * c.wh);
  Op* op = t.load(sig,
                  {in, t.shape<4>({1, c.wh, c.ww, 1}), t.shape<4>({1, c.sh, c.sw, 1}), t.shape<4>({0, c.pbh, c.pbw, 0}),
                   t.shape<4>({0, c.ioh, c.iow, 0}), t.shape<4>({B, c.psh, c.psw, c.d})},
                  {out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  const float r = qi.scale * (1.0f / qo.scale);
  // These two paths divide by the full window, 49 for 7x7; the others start from c0 and correct
  // for the live count later.
  const uint32_t Kc = (c.kernel == K::global32 || c.kernel == K::nonoverlap32) ? c.wh * c.ww : c.c0;
  const Word w = word_for(r / float(Kc), c.cap, c.base);
  const int lane = (wide || c.kernel == K::global32 || c.kernel == K::nonoverlap32) ? 32 : 16;
  int bad = 0;
  for (long b = 0; b < long(B); ++b)
    for (long y = 0; y < long(OH); ++y)
      for (long x = 0; x < long(OW); ++x)
        for (long d = 0; d < long(c.d); ++d) {
          // The casts keep a start before the input negative; in the first case row 0 starts at
          // -1.
          const long r0 = y * c.sh + long(c.ioh) - long(c.pbh), q0 = x * c.sw + long(c.iow) - long(c.pbw);
          int64_t S = 0, N = 0;
          float fsum = 0.0f;
          for (long i = 0; i < long(c.wh); ++i)
            for (long j = 0; j < long(c.ww); ++j) {
              long rr = r0 + i, cc = q0 + j;
              // The cut window reads its last row and column again, so N stays at the full count.
              // On 5 rows, output row 2 reads rows 4 and 4. Only the far side is clamped, so these
              // cases must have no pad before.
              if (c.kernel == K::repeat16 || c.kernel == K::repeat32) {
                rr = std::min<long>(rr, c.h - 1);
                cc = std::min<long>(cc, c.w - 1);
              } else if (rr < 0 || rr >= long(c.h) || cc < 0 || cc >= long(c.w)) {
                continue;
              }
              const int64_t code = at(in, b, rr, cc, d);
              S += code;
              ++N;
              fsum += qi.scale * float(int32_t(code) - qi.off);
            }
          int64_t want;
          if (c.kernel == K::reference) {
            int64_t n2 = 0;  // the reference counts live cells only
            for (long i = 0; i < long(c.wh); ++i)
              for (long j = 0; j < long(c.ww); ++j)
                if (r0 + i >= 0 && r0 + i < long(c.h) && q0 + j >= 0 && q0 + j < long(c.w)) ++n2;
            want = float_code(fsum / float(n2), qo.scale, qo.off, hi);
          } else {
            int64_t m = w.m;
            if (c.kernel == K::small16 || c.kernel == K::wide32) {
              if (N != int64_t(c.c0)) {
                // The border factor is c0 / N with 16 fraction bits, rounded to nearest. For c0 =
                // 4, an edge window of 6 gives 43691 and an interior window of 9 gives 29127. N
                // must not be zero, so the geometry has to leave a live cell in each window.
                const uint64_t f = (uint64_t(c.c0) * 65536 + uint64_t(N) / 2) / uint64_t(N);
                const uint64_t p = uint64_t(w.m) * f;
                m = int64_t(p >> 16);
                const uint64_t rem = p & 0xFFFF;
                // The product is rounded half to even: 2.5 becomes 2 and 3.5 becomes 4.
                if (rem > 0x8000 || (rem == 0x8000 && (m & 1))) ++m;
              }
            }
            want = fixed_requant(S, N, qi.off, qo.off, w, lane, hi, false, c.kernel == K::global32, m);
          }
          // The counter rises only on a mismatch, and the first four are printed; the total is
          // checked after the loops.
          if (at(out, b, y, x, d) != want && ++bad < 5)
            ADD_FAILURE() << "(" << b << "," << y << "," << x << "," << d << ") " << int(at(out, b, y, x, d))
                          << " want " << want << " S " << S << " N " << N;
        }
  EXPECT_EQ(bad, 0);
}

TEST(AvgPoolWithPadCrouton, EightBitPathsByWindowPaddingAndScale) {
  const Quant qi{10, 0.1f}, qo{3, 0.3f};
  const PadCase cases[] = {
      // 3x3/1 with one pad row and column: the stride-1 kernel (corners 4, edges 6, interior 9)
      {9, 10, 40, {0, 8, 0, 0}, 3, 3, 1, 1, 1, 1, 0, 0, 11, 12, K::small16, 4, 3, 119},
      // the same with input offset equal to pad before: reference loop
      {9, 10, 40, {0, 1, 1, 0}, 3, 3, 1, 1, 1, 1, 1, 1, 9, 10, K::reference, 4, 3, 119},
      // 7x7 over 7x7: whole-plane kernel, K = 49
      {7, 7, 40, {0, 0, 0, 0}, 7, 7, 1, 1, 0, 0, 0, 0, 7, 7, K::global32, 49, 0, 0},
      // 3x3/2 from (2y, 2x), bottom and right windows cut
      {8, 8, 32, {0, 8, 8, 0}, 3, 3, 2, 2, 0, 0, 0, 0, 9, 9, K::small16, 4, 3, 119},
      // 2x2/2 on odd sizes: the cut window repeats its last row and column
      {5, 5, 32, {0, 0, 0, 0}, 2, 2, 2, 2, 0, 0, 0, 0, 6, 6, K::repeat16, 4, 3, 119},
      // 2x2/2 with a pad before: the kernels start at (2y, 2x), so the reference loop
      {6, 6, 32, {0, 0, 0, 0}, 2, 2, 2, 2, 1, 1, 0, 0, 7, 7, K::reference, 4, 3, 119},
      // 5x5/2 with one and two pad rows and columns, 5x5/1 with two
      {11, 11, 32, {0, 0, 0, 0}, 5, 5, 2, 2, 1, 1, 0, 0, 13, 13, K::small16, 9, 2, 119},
      {11, 11, 32, {0, 0, 0, 0}, 5, 5, 2, 2, 2, 2, 0, 0, 15, 15, K::small16, 9, 2, 119},
      {9, 9, 32, {0, 0, 0, 0}, 5, 5, 1, 1, 2, 2, 0, 0, 13, 13, K::small16, 9, 2, 119},
      // 5x5/1 on an input exactly 5 columns wide: reference loop
      {9, 5, 32, {0, 0, 0, 0}, 5, 5, 1, 1, 2, 2, 0, 0, 13, 9, K::reference, 9, 2, 119},
      // 4x4/4 non-overlapping; 4x4/3 reference
      {12, 16, 32, {0, 0, 0, 0}, 4, 4, 4, 4, 0, 0, 0, 0, 12, 16, K::nonoverlap32, 16, 0, 0},
      {12, 16, 32, {0, 0, 0, 0}, 4, 4, 3, 3, 0, 0, 0, 0, 12, 16, K::reference, 16, 0, 0},
  };
  for (auto const& c : cases) {
    PadCase k = c;
    // Both assignments are joined by a comma, so both depend on the if. For 7x7, countl_zero(49)
    // is 26, so cap becomes 17.
    if (k.kernel == K::global32) k.cap = std::countl_zero(uint32_t(k.wh * k.ww)) - 9, k.base = 95;
    // This path takes its cap from the stride product: 4 * 4 = 16 has 27 leading zeros, giving 18.
    if (k.kernel == K::nonoverlap32) k.cap = std::countl_zero(uint32_t(k.sh * k.sw)) - 9, k.base = 111;
    run_pad<QUint8Crouton>("AvgPool_with_pad@cB*2.s4*5", k, qi, qo);
  }
  run_pad<QUint8Crouton_TCM>("AvgPool_with_pad.tcm@CB*2.s4*5", cases[0], qi, qo);
  // A ratio of exactly 32 excludes the 2x2 kernel: the non-overlapping one runs.
  PadCase n = {6, 6, 32, {0, 0, 0, 0}, 2, 2, 2, 2, 0, 0, 0, 0, 6, 6, K::nonoverlap32, 4, 0, 111};
  n.cap = std::countl_zero(4u) - 9;
  // The scale ratio 32 over 4 cells is a factor of 8 on the sum, so an average code of 8 already
  // reaches 256, beyond the 255 limit.
  run_pad<QUint8Crouton>("AvgPool_with_pad@cB*2.s4*5", n, {0, 32.0f}, {0, 1.0f});
}

TEST(AvgPoolWithPadCrouton, SixteenBitPaths) {
  const Quant qi{20000, 0.01f}, qo{1000, 0.03f};
  const PadCase cases[] = {
      {9, 10, 40, {0, 0, 0, 0}, 3, 3, 1, 1, 1, 1, 0, 0, 11, 12, K::wide32, 4, 3, 119},
      {8, 8, 32, {0, 0, 4, 0}, 3, 3, 2, 2, 0, 0, 0, 0, 9, 9, K::wide32, 4, 3, 119},
      {5, 5, 32, {0, 0, 0, 0}, 2, 2, 2, 2, 0, 0, 0, 0, 6, 6, K::repeat32, 4, 3, 119},
      {9, 9, 32, {0, 0, 0, 0}, 5, 5, 1, 1, 2, 2, 0, 0, 13, 13, K::reference, 9, 2, 119},  // no 16-bit 5x5 kernel
      {5, 6, 32, {0, 0, 0, 0}, 5, 6, 1, 1, 0, 0, 0, 0, 5, 6, K::global32, 30, 0, 0},
  };
  for (auto const& c : cases) {
    PadCase k = c;
    // The 5x6 window has 30 cells, so cap becomes 27 - 9 = 18. No 16-bit case here uses
    // nonoverlap32, so that adjustment is not repeated.
    if (k.kernel == K::global32) k.cap = std::countl_zero(uint32_t(k.wh * k.ww)) - 9, k.base = 95;
    run_pad<QUint16Crouton>("AvgPool_with_pad@cH*2.s4*5", k, qi, qo);
  }
  run_pad<QUint16Crouton_TCM>("AvgPool_with_pad.tcm@CH*2.s4*5", cases[0], qi, qo);
}

// A prepared output smaller than the computed size is written only inside
// its own dims (the rest of its blocks keeps its bytes).
TEST(AvgPoolWithPadCrouton, SmallerOutputIsWrittenOnlyInsideItsDims) {
  OneOp t;
  auto* in = t.crouton<QUint8Crouton>({1, 8, 8, 32}, {0, 0, 0, 0}, 0, 1.0f);
  auto* out = t.crouton<QUint8Crouton>({1, 2, 3, 32}, {0, 0, 0, 0}, 0, 1.0f);  // computed (1, 4, 4, 32)
  fill(in, 9);
  mark(out, 0xC3);
  Op* op = t.load("AvgPool_with_pad@cB*2.s4*5",
                  {in, t.shape<4>({1, 2, 2, 1}), t.shape<4>({1, 2, 2, 1}), t.shape<4>({0, 0, 0, 0}),
                   t.shape<4>({0, 0, 0, 0}), t.shape<4>({1, 8, 8, 32})},
                  {out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  // The block is read as raw bytes because cells outside the output's dims are not part of the
  // tensor. With zero padding, output cell (0, 0) sits at the block start.
  uint8_t const* blk = static_cast<uint8_t const*>(out->blocktab_ptr()[0]);
  for (unsigned r = 0; r < 8; ++r)
    for (unsigned c = 0; c < 8; ++c) {
      const bool inside = r < 2 && c < 3;
      if (inside) {
        float sum = 0.0f;
        for (long i = 0; i < 2; ++i)
          for (long j = 0; j < 2; ++j) sum += float(at(in, 0, 2 * r + i, 2 * c + j, 4));
        // Rows are 256 bytes apart and columns 32, so cell (1, 2) in channel 4 is byte 324.
        // Offsets are 0 and scales 1, so the expected code is the plain average of four input
        // codes.
        EXPECT_EQ(blk[r * 256 + c * 32 + 4], float_code(sum / 4.0f, 1.0f, 0, 255)) << r << "," << c;
      } else {
        EXPECT_EQ(blk[r * 256 + c * 32 + 4], 0xC3) << r << "," << c;
      }
    }
}

// Inputs equal to the zero point give the output zero point everywhere,
// border windows included.
TEST(AvgPoolWithPadCrouton, ZeroPointInputGivesZeroPointOutput) {
  OneOp t;
  auto* in = t.crouton<QUint8Crouton>({1, 9, 9, 32}, {0, 0, 0, 0}, 77, 0.1f);
  auto* out = t.crouton<QUint8Crouton>({1, 9, 9, 32}, {0, 0, 0, 0}, 12, 0.3f);
  long i[4];
  for (i[0] = 0; i[0] < 1; ++i[0])
    for (i[1] = 0; i[1] < 9; ++i[1])
      for (i[2] = 0; i[2] < 9; ++i[2])
        for (i[3] = 0; i[3] < 32; ++i[3]) *in->element_ptr(4, i) = 77;
  Op* op = t.load("AvgPool_with_pad@cB*2.s4*5",
                  {in, t.shape<4>({1, 5, 5, 1}), t.shape<4>({1, 1, 1, 1}), t.shape<4>({0, 2, 2, 0}),
                   t.shape<4>({0, 0, 0, 0}), t.shape<4>({1, 13, 13, 32})},
                  {out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  // Each live cell stands for the real value 0, so the average is 0 whether a window has 9 live
  // cells at a corner or 25 inside, and the output must be its own offset, 12.
  for (long y = 0; y < 9; ++y)
    for (long x = 0; x < 9; ++x) EXPECT_EQ(at(out, 0, y, x, 5), 12) << y << "," << x;
}

}  // namespace
