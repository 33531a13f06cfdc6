// Fixed-ratio bilinear crouton forms against the exact resize (taps clamped
// to the input's edges) within one code, two after requantisation.
#include "op/op_table.h"
#include "rr_util.h"

namespace {

using namespace rrtest;
using namespace Tdefs;

// Positions are stated in input samples: output index i maps to i * step, or to (i + 0.5) * step -
// 0.5 when half is set. run_special uses a case twice, once packed into records for the op and
// once in double for the expected values, so a change to one side needs the other.
struct SCase {
  double step;
  bool half;
  uint32_t H, W, OH, OW;
  int32_t hs;  // row start integer word
  double tol;
};

// Step and start are Q32.32 numbers split into low and high words, and the step is stored twice,
// in words 2-3 and 10-11. A step of 0.5 gives low 0x80000000 and high 0; a start of -1/4 gives low
// 0xC0000000 and high -1, since the shift keeps the sign.
ConcreteTensor<Int32>* rec(OneOp& t, uint32_t I, uint32_t O, double step, int64_t start_q32) {
  const uint64_t s = uint64_t(std::llround(step * 4294967296.0));
  auto* x = t.flat<Int32>({1, 1, 1, 12});
  const int32_t w[12] = {int32_t(I), int32_t(O), int32_t(uint32_t(s)), int32_t(uint32_t(s >> 32)),
                         int32_t(uint32_t(uint64_t(start_q32))), int32_t(start_q32 >> 32), int32_t(I), 0, 0,
                         int32_t(I), int32_t(uint32_t(s)), int32_t(uint32_t(s >> 32))};
  for (unsigned i = 0; i < 12; ++i) x->data_ptr()[i] = w[i];
  return x;
}

template <typename T>
void run_special(char const* sig, SCase const& c, Quant qi, Quant qo, uint64_t exact_step = 0) {
  SCOPED_TRACE(::testing::Message() << sig << " step " << c.step << " half " << c.half << " " << c.H << "x" << c.W);
  using E = typename CT<T>::element_type;
  const double top = sizeof(E) == 1 ? 255 : 65535;
  OneOp t;
  const uint32_t D = 40;
  auto* in = t.crouton<T>({2, c.H, c.W, D}, {0, 0, 0, 0}, qi.off, qi.scale);
  auto* out = t.crouton<T>({2, c.OH, c.OW, D}, {0, 0, 0, 0}, qo.off, qo.scale);
  uint32_t k = 7 + g_salt;
  for (long b = 0; b < 2; ++b)
    for (long y = 0; y < long(c.H); ++y)
      for (long x = 0; x < long(c.W); ++x)
        for (long d = 0; d < long(D); ++d) {
          // The low bits of this kind of generator repeat after short periods, so the shift by 8
          // drops them before the value is reduced to the code range.
          k = k * 1103515245u + 12345u;
          const long i[4] = {b, y, x, d};
          *in->element_ptr(4, i) = E((k >> 8) % uint32_t(top + 1));
        }
  // The record start: half-pixel starts step / 2 - 1/2 past the row start.
  const double start = c.half ? c.step / 2 - 0.5 : 0.0;
  const int64_t sq = int64_t(std::llround((c.hs + start) * 4294967296.0));
  auto* rr = rec(t, c.H, c.OH, c.step, sq);
  auto* rc = rec(t, c.W, c.OW, c.step, int64_t(std::llround(start * 4294967296.0)));
  // An exact step replaces words 2 and 3 of both records only; words 10 and 11 and the start keep
  // what c.step gave. The expected positions below then use the exact step too.
  if (exact_step != 0) {
    rr->data_ptr()[2] = rc->data_ptr()[2] = int32_t(uint32_t(exact_step));
    rr->data_ptr()[3] = rc->data_ptr()[3] = 0;
  }
  Op* op = t.load(sig, {in, rr, rc}, {out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  const double step = exact_step != 0 ? double(exact_step) / 4294967296.0 : c.step;
  auto taps = [&](uint32_t I, long i, double s0, long& a, long& b2, double& f) {
    const double p = c.H == 1 && c.W == 1 ? 0.0 : s0 + (c.half ? (i + 0.5) * step - 0.5 : i * step);
    const long n = long(std::floor(p));
    // The fraction is taken before the taps are clamped. At -0.25 the floor is -1 and f is 0.75,
    // but both taps clamp to 0, so the weights sum to 1 on the same sample and the edge value
    // comes out unchanged.
    f = p - n;
    a = std::clamp<long>(n, 0, long(I) - 1);
    b2 = std::clamp<long>(n + 1, 0, long(I) - 1);
  };
  const bool requant = !(qi.off == qo.off && qi.scale == qo.scale);
  int bad = 0;
  for (long b = 0; b < 2; ++b)
    for (long y = 0; y < long(c.OH); ++y)
      for (long x = 0; x < long(c.OW); ++x) {
        long y0, y1, x0, x1;
        double fy, fx;
        taps(c.H, y, c.half ? c.hs + 0.0 : c.hs, y0, y1, fy);
        taps(c.W, x, 0.0, x0, x1, fx);
        for (long d = 0; d < long(D); ++d) {
          auto v = [&](long yy, long xx) {
            const long i[4] = {b, yy, xx, d};
            return double(*in->element_ptr(4, i));
          };
          double want = (1 - fy) * ((1 - fx) * v(y0, x0) + fx * v(y0, x1)) + fy * ((1 - fx) * v(y1, x0) + fx * v(y1, x1));
          // The blend is in input codes, so it is moved to output codes only when the two
          // quantisations differ. With input {128, 0.05} and output {120, 0.07}, code 200 becomes
          // 72 * 0.05 / 0.07 + 120, about 171.4.
          if (requant) want = std::clamp((want - qi.off) * qi.scale / qo.scale + qo.off, 0.0, top);
          const long i[4] = {b, y, x, d};
          const double got = double(*out->element_ptr(4, i));
          if (std::fabs(got - want) > c.tol + (requant ? 1.0 : 0.0) && ++bad < 5)
            ADD_FAILURE() << b << "," << y << "," << x << "," << d << ": " << got << " want " << want;
        }
      }
}

TEST(ResizeBilinearSpecial, EightBitKernels) {
  const char* sig = "ResizeBilinear_slice.tcm_special@CB*2.fi*2";
  const Quant q{128, 0.05f};
  run_special<QUint8Crouton_TCM>(sig, {0.5, true, 5, 9, 8, 16, 0, 1.0}, q, q);     // half-pixel 2x, first slice
  // Output rows 5 to 7 sit at 4.25, 4.75 and 5.25, at or beyond the last input row 4, so this case
  // also covers clamping at the bottom edge.
  run_special<QUint8Crouton_TCM>(sig, {0.5, true, 5, 9, 8, 16, 2, 1.0}, q, q);     // a later slice: start 0.75
  run_special<QUint8Crouton_TCM>(sig, {0.5, false, 5, 9, 8, 16, 1, 1.0}, q, q);    // 2x from row 1
  // Positions are 2i + 0.5, so an output is the plain mean of a 2 x 2 block of inputs.
  run_special<QUint8Crouton_TCM>(sig, {2.0, true, 16, 20, 8, 10, 0, 1.0}, q, q);   // halving
  run_special<QUint8Crouton_TCM>(sig, {0.125, false, 2, 3, 8, 24, 0, 1.0}, q, q);  // 8x
  run_special<QUint8Crouton_TCM>(sig, {0.25, true, 3, 5, 8, 20, 0, 1.0}, q, q);   // half-pixel 4x
  run_special<QUint8Crouton_TCM>(sig, {0.25, false, 3, 5, 8, 20, 0, 1.0}, q, {120, 0.07f});  // 4x, requantised
  run_special<QUint8Crouton_TCM>(sig, {0.3, false, 1, 1, 8, 16, 0, 0.0}, q, q);    // 1 x 1 input
}

TEST(ResizeBilinearSpecial, SixteenBitKernels) {
  const Quant q{30000, 0.0003f};
  for (char const* sig : {"ResizeBilinear_slice_special@cH*2.fi*2", "ResizeBilinear_slice.tcm_special@CH*2.fi*2"}) {
    if (std::string(sig).find("tcm") != std::string::npos) {
      run_special<QUint16Crouton_TCM>(sig, {0.25, false, 3, 5, 8, 20, 0, 1.0}, q, q);
      continue;
    }
    run_special<QUint16Crouton>(sig, {0.25, false, 3, 5, 8, 20, 0, 1.0}, q, q);
    run_special<QUint16Crouton>(sig, {0.5, true, 5, 9, 8, 16, 0, 1.0}, q, q);
    run_special<QUint16Crouton>(sig, {0.5, false, 5, 9, 8, 16, 0, 1.0}, q, q);
    run_special<QUint16Crouton>(sig, {2.0, true, 16, 20, 8, 10, 0, 1.0}, q, q);
    run_special<QUint16Crouton>(sig, {0.3, false, 1, 1, 8, 16, 0, 0.0}, q, q);
    // This step is 1/2052 below 1/4, so by column 15 the position has drifted by about 0.007.
    // Between neighbours 20000 codes apart that is some 146 codes, far over the tolerance of 5, so
    // treating the step as exactly 1/4 would fail.
    run_special<QUint16Crouton>(sig, {0.25, false, 3, 5, 8, 20, 0, 5.0}, q, q, 0x3FE00FF8u);  // 128/513
    run_special<QUint16Crouton>(sig, {0.5, false, 5, 9, 8, 16, 0, 1.0}, q, {30000, 0.00030002f});  // r inside
  }
}

TEST(ResizeBilinearSpecial, UnsupportedRatiosFail) {
  OneOp t;
  auto* in = t.crouton<QUint8Crouton_TCM>({1, 4, 4, 8});
  auto* out = t.crouton<QUint8Crouton_TCM>({1, 8, 8, 8});
  // The pattern is laid down before the run so that the loop at the end can show the failing op
  // left the output blocks as they were.
  for (unsigned i = 0; i < out->blocktab_len(); ++i) std::memset(out->blocktab_ptr()[i], 0xC3, 2048);
  Op* op = t.load("ResizeBilinear_slice.tcm_special@CB*2.fi*2", {in, rec(t, 4, 8, 0.5, 0x40000000), rec(t, 4, 8, 0.5, 0)},
                  {out});
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(run_logged(t, op).first, -1);  // step 0.5 with start 1/4: no kernel
  for (unsigned i = 0; i < out->blocktab_len(); ++i)
    for (unsigned j = 0; j < 2048; ++j) ASSERT_EQ(static_cast<uint8_t*>(out->blocktab_ptr()[i])[j], 0xC3);
}

}  // namespace
