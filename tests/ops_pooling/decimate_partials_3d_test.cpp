// z::Decimate, z::AvgPool.AccumPartials and the 3-D average pools against
// models written out here; the rebuilt AccumPartials signatures pinned.
#include <gtest/gtest.h>

#include "op/op_table.h"
#include "pool_models.h"

namespace {

using namespace ptest;
using namespace Tdefs;

// ---- rebuilt signatures: output crouton, int32 partial sums (flat, "fi"),
// float scalar s ("nf"), int32 scalars k1 and k2 ("ni*2").
template <typename T>
int accum(CT<T>&, CT<Int32> const&, TensorSclrDT<DType::Float32> const&, TensorSclrDT<DType::Int32> const&,
          TensorSclrDT<DType::Int32> const&) {
  // The body never runs: the function exists so that its parameter types can be turned into a
  // signature at compile time by the assertions below.
  return 0;
}
// The signature text is the key by which the tests below load the op, so a change to a parameter
// type or its order stops the build here instead of failing later at load.
static_assert(kora::op_signature<"AvgPool.AccumPartials", &accum<QUint8Crouton>>::view ==
              "AvgPool.AccumPartials@cB.fi.nf.ni*2");
static_assert(kora::op_signature<"AvgPool.AccumPartials", &accum<QUint16Crouton>>::view ==
              "AvgPool.AccumPartials@cH.fi.nf.ni*2");
static_assert(kora::op_signature<"AvgPool.AccumPartials.tcm", &accum<QUint8Crouton_TCM>>::view ==
              "AvgPool.AccumPartials.tcm@CB.fi.nf.ni*2");
static_assert(kora::op_signature<"AvgPool.AccumPartials.tcm", &accum<QUint16Crouton_TCM>>::view ==
              "AvgPool.AccumPartials.tcm@CH.fi.nf.ni*2");

// ---- decimation ----

enum class DPath { copy, fixed_round, fixed_trunc, floating };

// Runs one decimation and compares each logical output pixel with input pixel (y * fh, x * fw) of
// the same batch and channel. The path argument states which arithmetic the op is expected to use
// for this shape, start and quantisation; the model then computes that form only, so a case that
// takes another path fails wherever the two round differently.
template <typename T>
void run_decimate(char const* sig, uint32_t h, uint32_t w, std::array<unsigned, 4> pads, uint32_t fh, uint32_t fw,
                  Quant qi, Quant qo, DPath path) {
  SCOPED_TRACE(::testing::Message() << sig << " " << h << "x" << w << " by " << fh << "x" << fw);
  using E = typename CT<T>::element_type;
  constexpr bool wide = sizeof(E) == 2;
  // Output sizes round up, since a partial last step still has its first pixel: 7 rows by 2 give 4
  // rows (0, 2, 4, 6) and 13 columns give 7. Depth 40 fills one slice of 32 channels and 8
  // channels of a second.
  const uint32_t B = 2, D = 40, OH = (h + fh - 1) / fh, OW = (w + fw - 1) / fw;
  OneOp t;
  auto* in = t.crouton<T>({B, h, w, D}, pads, qi.off, qi.scale);
  auto* out = t.crouton<T>({B, OH, OW, D}, {0, 0, 0, 0}, qo.off, qo.scale);
  fill(in, h * 3 + fw);
  Op* op = t.load(sig, {in, t.shape<4>({1, fh, fw, 1})}, {out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  // The ratio is formed as a product with the reciprocal, not as a division, because the two can
  // differ in the last bit of the float and so give another word. Only the two fixed-point paths
  // read it.
  const Word wd = word_for(qi.scale * (1.0f / qo.scale));
  int bad = 0;
  for (long b = 0; b < long(B); ++b)
    for (long y = 0; y < long(OH); ++y)
      for (long x = 0; x < long(OW); ++x)
        for (long d = 0; d < long(D); ++d) {
          const int64_t v = code_at(in, b, y * fh, x * fw, d);
          // On the copy path this stays the input code itself, which is also how the
          // half-precision cases are compared.
          int64_t want = v;
          if (path == DPath::fixed_round || path == DPath::fixed_trunc)
            want = fixed_requant(v, 1, qi.off, qo.off, wd, wide ? 32 : 16, wide ? 65535 : 255,
                                 path == DPath::fixed_trunc);
          // The floating path goes through the real value: code 30 with offset 10 and scale 0.1 is
          // 2.0, which for scale 0.3 and offset 3 lies near 9.67 before rounding.
          if (path == DPath::floating)
            want = float_code(qi.scale * float(int32_t(v) - qi.off), qo.scale, qo.off, wide ? 65535 : 255);
          // The counter grows on a mismatch only, and the first four are printed; the check after
          // the loops still sees the full count.
          if (code_at(out, b, y, x, d) != want && ++bad < 5)
            ADD_FAILURE() << b << "," << y << "," << x << "," << d << ": " << code_at(out, b, y, x, d) << " want " << want;
        }
  EXPECT_EQ(bad, 0);
}

// Equal quantisation expects a copy, and differing ones expect truncation for 2x2 but rounding for
// 2x1 and 1x2. A pad of 8 skips a whole block, so the data still starts at a block edge and the
// expected path does not change.
TEST(DecimateCrouton, EightBitKernelsAndReferenceLoop) {
  const Quant a{10, 0.1f}, b{3, 0.3f};
  const char* sig = "Decimate@cB*2.s4";
  run_decimate<QUint8Crouton>(sig, 8, 16, {0, 0, 0, 0}, 2, 2, a, a, DPath::copy);
  run_decimate<QUint8Crouton>(sig, 7, 13, {0, 8, 8, 0}, 2, 2, a, b, DPath::fixed_trunc);
  run_decimate<QUint8Crouton>(sig, 7, 13, {0, 0, 0, 0}, 2, 1, a, b, DPath::fixed_round);
  run_decimate<QUint8Crouton>(sig, 9, 13, {0, 0, 0, 0}, 1, 2, a, b, DPath::fixed_round);
  run_decimate<QUint8Crouton>(sig, 9, 13, {0, 0, 0, 0}, 2, 1, a, a, DPath::copy);
  run_decimate<QUint8Crouton>(sig, 9, 13, {0, 8, 0, 0}, 1, 2, a, a, DPath::copy);
  run_decimate<QUint8Crouton>(sig, 8, 16, {0, 0, 1, 0}, 2, 2, a, a, DPath::floating);  // one column into its block
  run_decimate<QUint8Crouton>(sig, 8, 9, {0, 0, 0, 0}, 1, 1, a, b, DPath::floating);   // (1, 1) copies by the loop
  // Factor 3 over 8 rows samples rows 0, 3 and 6, a step that does not line up with the 8-row
  // blocks.
  run_decimate<QUint8Crouton>(sig, 8, 9, {0, 0, 0, 0}, 3, 2, a, b, DPath::floating);
  run_decimate<QUint8Crouton_TCM>("Decimate.tcm@CB*2.s4", 8, 16, {0, 0, 0, 0}, 2, 2, a, b, DPath::fixed_trunc);
}

// The 16-bit cases expect either a plain copy or the floating path, with no fixed-point form even
// for 1x2 and 2x2.
TEST(DecimateCrouton, SixteenBitAndHalfPrecision) {
  const Quant a{300, 0.1f}, b{30000, 0.3f};
  run_decimate<QUint16Crouton>("Decimate@cH*2.s4", 7, 9, {0, 0, 0, 0}, 2, 2, a, a, DPath::copy);
  run_decimate<QUint16Crouton>("Decimate@cH*2.s4", 7, 9, {0, 0, 0, 0}, 1, 2, a, b, DPath::floating);
  // Scales are equal and offsets differ by one, so a copy that compared scales alone would be
  // wrong by one code.
  run_decimate<QUint16Crouton>("Decimate@cH*2.s4", 7, 9, {0, 0, 0, 0}, 2, 2, a, {301, 0.1f}, DPath::floating);
  // A 16-bit block is 4 columns wide, so a column pad of 4 is again a block edge.
  run_decimate<QUint16Crouton_TCM>("Decimate.tcm@CH*2.s4", 8, 8, {0, 8, 4, 0}, 2, 2, a, a, DPath::copy);
  run_decimate<F16Crouton>("Decimate@ce*2.s4", 7, 9, {0, 0, 0, 0}, 2, 2, {0, 1.0f}, {0, 1.0f}, DPath::copy);
  run_decimate<F16Crouton_TCM>("Decimate.tcm@Ce*2.s4", 7, 9, {0, 1, 1, 0}, 2, 3, {0, 1.0f}, {0, 1.0f}, DPath::copy);
}

TEST(DecimateReference, AnyTypeStopsAtASmallerOutputAndRefusesZeroFactors) {
  OneOp t;
  auto* in = t.flat<QuantUint8>({2, 7, 5, 3}, 0, 1.0f);
  auto* out = t.flat<PlainFloat>({2, 3, 3, 3});  // computed (2, 4, 3, 3)
  // The input has 210 elements, so the remainder never wraps and each element has its own code; a
  // read from a wrong position cannot match by chance. With offset 0 and scale 1 the real value
  // equals the code.
  for (unsigned i = 0; i < in->total_storage_elements(); ++i) in->data_ptr()[i] = uint8_t(i % 251);
  Op* op = t.load("Decimate@t*2.s4", {in, t.shape<4>({1, 2, 2, 1})}, {out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  for (long b = 0; b < 2; ++b)
    for (long y = 0; y < 3; ++y)
      for (long x = 0; x < 3; ++x)
        for (long d = 0; d < 3; ++d)
          EXPECT_EQ(out->data_ptr()[((b * 3 + y) * 3 + x) * 3 + d], float(in->data_ptr()[((b * 7 + 2 * y) * 5 + 2 * x) * 3 + d]));
  OneOp u;
  auto* in2 = u.flat<PlainFloat>({1, 4, 4, 1});
  auto* out2 = u.flat<PlainFloat>({1, 4, 4, 1});
  // A row factor of 0 is accepted when the op is loaded and refused when it runs, with the result
  // -1.
  Op* op2 = u.load("Decimate.tcm@t*2.s4", {in2, u.shape<4>({1, 0, 2, 1})}, {out2});
  ASSERT_NE(op2, nullptr);
  LogCapture log;
  EXPECT_EQ(u.run(op2), -1);
}

// ---- partial accumulation ----

template <typename T>
void run_accum(char const* sig, float s, int32_t k1, int32_t k2, int32_t zout, std::array<unsigned, 4> pads) {
  // Models the op in the same float steps rather than in exact arithmetic, since the last bits
  // decide the rounding.
  SCOPED_TRACE(sig);
  using E = typename CT<T>::element_type;
  const int64_t top = sizeof(E) == 1 ? 255 : 65535;
  // The partial sums have two columns but the model reads column 0 only, so an op that also added
  // column 1 would fail.
  const uint32_t B = 2, N = 3, D = 40;
  OneOp t;
  auto* parts = t.flat<Int32>({B, N, 2, D});
  auto* out = t.crouton<T>({B, 1, 1, D}, pads, zout, 0.5f);
  for (unsigned i = 0; i < parts->total_storage_elements(); ++i) parts->data_ptr()[i] = int32_t((i * 7919u) % 2001u) - 1000;
  mark(out, 0xC3);
  Op* op = t.load(sig, {parts, t.scalar<DType::Float32>(s), t.scalar<DType::Int32>(k1), t.scalar<DType::Int32>(k2)}, {out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  // The correction is a float product truncated to an integer and added once per channel, not once
  // per partial: k1 = 3 and k2 = 7 give -21, k1 = -2 and k2 = 9 give 18.
  const int32_t corr = int32_t(float(k2) * float(-k1));
  // Adding 2^19 moves the value to where floats are 1/16 apart, and the extra 0.5 turns the later
  // truncation into rounding half up. The fraction is thus first rounded to sixteenths: 2.49 with
  // zero point 0 becomes 524291.0 and gives 3, where exact rounding would give 2. Dropping the
  // bias from the model would change such results.
  const float z = float(double(zout) + 524288.5);
  for (long b = 0; b < long(B); ++b)
    for (long d = 0; d < long(D); ++d) {
      int32_t v = corr;
      for (long n = 0; n < long(N); ++n) v += parts->data_ptr()[((b * N + n) * 2) * D + d];
      float y = float(v) * s + z;
      // Clamping comes before the bias is taken off, so the conversion to an integer only sees
      // values from 0 to the largest code.
      y = std::min(std::max(y, 524288.0f), 524288.0f + float(top));
      const int64_t want = int64_t(y - 524288.0f);
      EXPECT_EQ(at(out, b, 0, 0, d), want) << b << "," << d;
      // The other pixels of the vector that holds pixel (0, 0) get copies.
      const long col0 = long(pads[2] / (sizeof(E) == 1 ? 4 : 2) * (sizeof(E) == 1 ? 4 : 2)) - long(pads[2]);
      // col0 is the first column of that vector relative to pixel 0, with 4 pixels to a vector in
      // 8 bits and 2 in 16 bits. A column pad of 5 in 8 bits gives 4 - 5 = -1, so pixel 2 is
      // checked; a pad of 3 in 16 bits gives -1 + 1 = 0, which is pixel 0 again.
      EXPECT_EQ(at(out, b, 0, col0 + (sizeof(E) == 1 ? 3 : 1), d), want);
    }
}

TEST(AvgPoolAccumPartials, SumsCorrectsScalesAndRespectsLeadingPads) {
  run_accum<QUint8Crouton>("AvgPool.AccumPartials@cB.fi.nf.ni*2", 0.01f, 3, 7, 100, {0, 0, 0, 0});
  // Three partials of up to 1000 in size, scaled by 0.25 around 128, can pass both ends of the
  // 8-bit range, so this case can reach both clamps.
  run_accum<QUint8Crouton>("AvgPool.AccumPartials@cB.fi.nf.ni*2", 0.25f, 0, 0, 128, {0, 1, 5, 0});
  run_accum<QUint16Crouton>("AvgPool.AccumPartials@cH.fi.nf.ni*2", 3.5f, -2, 9, 30000, {0, 2, 3, 0});
  run_accum<QUint8Crouton_TCM>("AvgPool.AccumPartials.tcm@CB.fi.nf.ni*2", 0.05f, 1, 1, 0, {0, 0, 2, 0});
  run_accum<QUint16Crouton_TCM>("AvgPool.AccumPartials.tcm@CH.fi.nf.ni*2", 1.0f, 0, 0, 0, {0, 0, 0, 0});
}

// With one partial per channel and no correction, each result shows the rounding alone. Ties to
// even would give 254 and 2 for the two halves, so these values tell the two rules apart.
TEST(AvgPoolAccumPartials, HalfAboveRoundsUpAndNegativesClamp) {
  OneOp t;
  auto* parts = t.flat<Int32>({1, 1, 1, 3});
  auto* out = t.crouton<QUint8Crouton>({1, 1, 1, 3}, {0, 0, 0, 0}, 0, 1.0f);
  parts->data_ptr()[0] = 509;   // x 0.5 = 254.5 -> 255
  parts->data_ptr()[1] = -40;   // -> 0
  parts->data_ptr()[2] = 5;     // 2.5 -> 3 (half up)
  Op* op = t.load("AvgPool.AccumPartials@cB.fi.nf.ni*2",
                  {parts, t.scalar<DType::Float32>(0.5f), t.scalar<DType::Int32>(0), t.scalar<DType::Int32>(0)}, {out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  EXPECT_EQ(at(out, 0, 0, 0, 0), 255);
  EXPECT_EQ(at(out, 0, 0, 0, 1), 0);
  EXPECT_EQ(at(out, 0, 0, 0, 2), 3);
}

// ---- 3-D average pooling ----

TEST(AvgPool3d, WithPadCountsCellsInsideTheVolume) {
  // The divisor is the number of window cells that hold input, not the window's volume. Window (0,
  // 0, 0) starts at -1 on each axis and keeps 1 cell of 8, while (1, 1, 1) keeps all 8.
  OneOp t;
  auto* in = t.flat<QuantUint8>({3, 4, 5, 4}, 8, 0.2f);
  auto* out = t.flat<QuantUint8>({2, 3, 3, 2}, 5, 0.1f);  // computed (2, 3, 3, 2)
  for (unsigned i = 0; i < in->total_storage_elements(); ++i) in->data_ptr()[i] = uint8_t((i * 37 + 1) % 256);
  // The stride of 2 on the last axis makes output channels 0 and 1 read input channels 0 and 2, as
  // the model's 2 * c does.
  Op* op = t.load("AvgPool3d_with_pad@fB*2.s4*5",
                  {in, t.shape<4>({2, 2, 2, 1}), t.shape<4>({2, 2, 2, 2}), t.shape<4>({1, 1, 1, 0}),
                   t.shape<4>({0, 0, 0, 0}), t.shape<4>({4, 6, 7, 2})},
                  {out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  for (long a = 0; a < 2; ++a)
    for (long y = 0; y < 3; ++y)
      for (long x = 0; x < 3; ++x)
        for (long c = 0; c < 2; ++c) {
          float sum = 0.0f;
          int n = 0;
          for (long i = 2 * a - 1; i < 2 * a + 1; ++i)
            for (long j = 2 * y - 1; j < 2 * y + 1; ++j)
              for (long k = 2 * x - 1; k < 2 * x + 1; ++k)
                if (i >= 0 && i < 3 && j >= 0 && j < 4 && k >= 0 && k < 5) {
                  sum += 0.2f * float(int(in->data_ptr()[((i * 4 + j) * 5 + k) * 4 + 2 * c]) - 8);
                  ++n;
                }
          // Each window here keeps at least one cell, so n is never 0.
          EXPECT_EQ(out->data_ptr()[((a * 3 + y) * 3 + x) * 2 + c], float_code(sum / float(n), 0.1f, 5, 255))
              << a << "," << y << "," << x << "," << c;
        }
}

// The sum of the two inputs, 131008, is beyond the half-precision range, so the total must be held
// in a wider type for the mean to come back as 65504.
TEST(AvgPool3d, HalfPrecisionNearTheLargestFiniteStaysFinite) {
  OneOp t;
  auto* in = t.flat<PlainFloat16>({2, 1, 1, 1});
  auto* out = t.flat<PlainFloat16>({1, 1, 1, 1});
  in->data_ptr()[0] = Float16::from_bits(0x7BFF);  // 65504
  in->data_ptr()[1] = Float16::from_bits(0x7BFF);
  Op* op = t.load("AvgPool3d_with_pad@fe*2.s4*5",
                  {in, t.shape<4>({2, 1, 1, 1}), t.shape<4>({1, 1, 1, 1}), t.shape<4>({0, 0, 0, 0}),
                   t.shape<4>({0, 0, 0, 0}), t.shape<4>({2, 1, 1, 1})},
                  {out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  EXPECT_EQ(out->data_ptr()[0].bits(), 0x7BFF);
}

TEST(AvgPool3d, ValidIgnoresItsLastInputAndOtherRowsWork) {
  OneOp t;
  auto* in = t.flat<PlainFloat>({3, 3, 3, 2});
  auto* out = t.flat<PlainFloat>({2, 2, 2, 2});
  // The values are whole numbers from -2 to 4, so their sums are exact in any order and the float
  // results can be compared for equality.
  for (unsigned i = 0; i < 54; ++i) in->data_ptr()[i] = float(i % 7) - 2.0f;
  Op* op = t.load("AvgPool3d_valid@t*2.s4*2.t",
                  {in, t.shape<4>({2, 2, 2, 1}), t.shape<4>({2, 2, 2, 1}), t.scalar<DType::Float32>(1.0f)}, {out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  for (long a = 0; a < 2; ++a)
    for (long y = 0; y < 2; ++y)
      for (long x = 0; x < 2; ++x)
        for (long c = 0; c < 2; ++c) {
          float sum = 0.0f;
          int n = 0;
          // A window of 2 starting at index 2 of 3 is cut to one cell, so the divisor is 8, 4, 2
          // or 1 depending on how many axes are at their end.
          for (long i = 2 * a; i < std::min<long>(2 * a + 2, 3); ++i)
            for (long j = 2 * y; j < std::min<long>(2 * y + 2, 3); ++j)
              for (long k = 2 * x; k < std::min<long>(2 * x + 2, 3); ++k) {
                sum += in->data_ptr()[((i * 3 + j) * 3 + k) * 2 + c];
                ++n;
              }
          EXPECT_EQ(out->data_ptr()[((a * 2 + y) * 2 + x) * 2 + c], sum / float(n));
        }
  // The 16-bit row loads and runs.
  OneOp u;
  auto* in16 = u.flat<QuantUint16>({2, 2, 2, 1}, 100, 0.5f);
  auto* out16 = u.flat<QuantUint16>({1, 1, 1, 1}, 0, 1.0f);
  // Codes 100 to 114 in steps of 2, with offset 100 and scale 0.5, stand for the reals 0 to 7.
  for (unsigned i = 0; i < 8; ++i) in16->data_ptr()[i] = uint16_t(100 + 2 * i);
  Op* op16 = u.load("AvgPool3d_with_pad@fH*2.s4*5",
                    {in16, u.shape<4>({2, 2, 2, 1}), u.shape<4>({1, 1, 1, 1}), u.shape<4>({0, 0, 0, 0}),
                     u.shape<4>({0, 0, 0, 0}), u.shape<4>({2, 2, 2, 1})},
                    {out16});
  ASSERT_NE(op16, nullptr);
  ASSERT_EQ(u.run(op16), 0);
  EXPECT_EQ(out16->data_ptr()[0], 4);  // mean of 0..7 = 3.5 (x 0.5 x 2) -> 3.5 -> 4 (ties to even)
  // The same mean through the float row is not quantised, so it stays exactly 3.5.
  OneOp v;
  auto* inT = v.flat<PlainFloat>({2, 2, 2, 1});
  auto* outT = v.flat<PlainFloat>({1, 1, 1, 1});
  for (unsigned i = 0; i < 8; ++i) inT->data_ptr()[i] = float(i);
  Op* opT = v.load("AvgPool3d_with_pad@t*2.s4*5",
                   {inT, v.shape<4>({2, 2, 2, 1}), v.shape<4>({1, 1, 1, 1}), v.shape<4>({0, 0, 0, 0}),
                    v.shape<4>({0, 0, 0, 0}), v.shape<4>({2, 2, 2, 1})},
                   {outT});
  ASSERT_NE(opT, nullptr);
  ASSERT_EQ(v.run(opT), 0);
  EXPECT_EQ(outT->data_ptr()[0], 3.5f);
}

}  // namespace
