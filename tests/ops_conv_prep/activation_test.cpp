// Activation parameter generators: the fixed control blocks, the mantissa
// split, the word fields and their placement, the output stage of the
// contract applied to generated words against the activation itself, and
// the range loops ending on every bad step.
#include <limits>

#include "matrix_unit_contract.h"
#include "prep_test_util.h"

namespace {

using namespace preptest;
using namespace kdu_prep;
using I32 = ConcreteTensor<Tdefs::Int32>;

struct Outs {
  I32* w;
  I32* b;
};
Outs outs(Tensors& ts, uint32_t words) {
  auto& w = ts.make<Tdefs::Int32>({1, 1, 2, words});
  auto& b = ts.make<Tdefs::Int32>({1, 1, 2, words});
  for (uint32_t i = 0; i < 2 * words; ++i) w.data_ptr()[i] = b.data_ptr()[i] = 0x5A5A5A5A;
  return {&w, &b};
}
ConcreteTensor<Tdefs::QuantInt32>& biases(Tensors& ts, uint32_t d, int32_t v = 0) {
  return ts.qwords(std::vector<int32_t>(d, v));
}

TEST(ActivationControls, FixedBlocks) {
  Tensors ts;
  auto& c = ts.make<Tdefs::Int32>({1, 1, 1, 4});
  genHardSwishControls(c);
  EXPECT_EQ(c.data_ptr()[0], 1);
  EXPECT_EQ(c.data_ptr()[1], 8);
  genPreluControls(c);
  EXPECT_EQ(c.data_ptr()[1], 4);
  genPrelu16bControls(c);
  EXPECT_EQ(std::vector<int32_t>(c.data_ptr(), c.data_ptr() + 4), (std::vector<int32_t>{0x401, 0x20D, 0x405, 0x204}));
  genHardSwish16bControls(c);
  EXPECT_EQ(std::vector<int32_t>(c.data_ptr(), c.data_ptr() + 4), (std::vector<int32_t>{0x401, 0x20D, 0x409, 0x208}));
  // What the kernels read from them.
  const int32_t hs[2] = {1, 8}, pr[2] = {1, 4}, pr16[4] = {0x401, 0x20D, 0x405, 0x204};
  EXPECT_EQ(kdu_mu::read_conversion_list(hs, 2).act, kdu_mu::Activation::hardswish);
  EXPECT_EQ(kdu_mu::read_conversion_list(pr, 2).rows, 2u);
  EXPECT_EQ(kdu_mu::read_conversion_list(pr16, 4).act, kdu_mu::Activation::prelu);
  EXPECT_EQ(kdu_mu::read_conversion_list(nullptr, 0).rows, 1u);
  EXPECT_EQ(kdu_mu::read_conversion_list(pr16, 3).act, kdu_mu::Activation::none);  // too short for its form
}

TEST(ActivationParams, MantissaSplit) {
  uint32_t m;
  uint16_t e;
  split_mant_exp<12>(0.0f, 12, 7, m, e);
  EXPECT_EQ(m, 0u);
  EXPECT_EQ(e, 0u);
  split_mant_exp<12>(1.0f, 12, 7, m, e);
  EXPECT_EQ(m, 2048u);
  EXPECT_EQ(e, 1u);
  split_mant_exp<12>(0.5f, 12, 7, m, e);
  EXPECT_EQ(m, 2048u);
  EXPECT_EQ(e, 0u);
  split_mant_exp<12>(opaque(3.75f), 12, 7, m, e);  // above 1: fraction of 0.9375 / 2^-12, halved
  EXPECT_EQ(m, 3840u);
  EXPECT_EQ(e, 2u);
  split_mant_exp<12>(opaque(1e-6f), 12, 7, m, e);  // below 2^-12: divided by 2^-19 or 2^-21
  EXPECT_EQ(int16_t(e), -9);
  EXPECT_EQ(m, uint32_t(1e-6f / float(std::ldexp(1.0, -21)) + 0.5f));
}

// The contract's output stage on the generated words against the float
// activation, within one code.
TEST(ActivationParams, HardSwishWordsGiveHardSwish) {
  Tensors ts;
  const float s = opaque(0.001f), a = opaque(0.05f);
  const int b = 30;
  auto o = outs(ts, 32);
  ASSERT_EQ(genHardSwishParams(*o.w, *o.b, biases(ts, 1), ts.floats({s}), ts.scalar(a), ts.scalar(float(b))), 0);
  const uint32_t w0 = uint32_t(o.w->data_ptr()[0]), w1 = uint32_t(o.w->data_ptr()[32]);
  EXPECT_EQ((w0 >> 18) & 1u, 0u);
  EXPECT_EQ((w1 >> 23) & 0xFFu, uint32_t(b));
  int worst = 0;
  for (int acc = -6000; acc <= 14000; acc += 7) {
    const double x = double(acc) * s;
    const double hs = x * std::clamp(x + 3.0, 0.0, 6.0) / 6.0;
    const int want = int(std::clamp(std::floor(b + hs / a + 0.5), 0.0, 255.0));
    const int got = kdu_mu::convert_hardswish_u8(acc, 0, w0, w1);
    worst = std::max(worst, std::abs(got - want));
  }
  EXPECT_LE(worst, 1);
}

// The small-range words (largest output below 3) through their output
// stage: the zero offset comes back from the top-code distance of word 1,
// the quadratic from both words and both bias rows.
TEST(ActivationParams, SmallRangeHardSwishWordsGiveHardSwish) {
  struct P {
    float s, a;
    int b;
  };
  // Steps small enough that no rescaling round runs.
  const P cases[] = {{0.0001f, 0.01f, 10}, {0.00005f, 0.02f, 120}, {0.0001f, 0.05f, 200}, {0.0002f, 0.011f, 0}};
  for (P const& c : cases) {
    SCOPED_TRACE(c.b);
    Tensors ts;
    const float s = opaque(c.s), a = opaque(c.a);
    ASSERT_LT(a * float(255 - c.b), 3.0f);
    auto o = outs(ts, 32);
    const int32_t bias = 37;
    ASSERT_EQ(genHardSwishParams(*o.w, *o.b, biases(ts, 1, bias), ts.floats({s}), ts.scalar(a),
                                 ts.scalar(float(c.b))),
              0);
    const uint32_t w0 = uint32_t(o.w->data_ptr()[0]), w1 = uint32_t(o.w->data_ptr()[32]);
    const int32_t b0 = o.b->data_ptr()[0], b1 = o.b->data_ptr()[32];
    ASSERT_EQ((w0 >> 18) & 1u, 1u);
    int worst = 0, distinct = 0, last = -1;
    const int lo = int(-4.0f / s), hi = int(3.5f / s);
    for (int acc = lo; acc <= hi; acc += 3) {
      const double x = double(int64_t(acc) + bias) * s;
      const double hs = x * std::clamp(x + 3.0, 0.0, 6.0) / 6.0;
      const int want = int(std::clamp(std::floor(c.b + hs / a + 0.5), 0.0, 255.0));
      const int got = kdu_mu::convert_hardswish_small_u8(acc, b0, b1, w0, w1);
      worst = std::max(worst, std::abs(got - want));
      if (want != last) ++distinct, last = want;
    }
    EXPECT_LE(worst, 1);
    EXPECT_GT(distinct, 10);
  }
}

// The small-range threshold T = (sqrt(9 + 24 M) - 3) / 2 with 9 + 24 M one
// fused multiply-add: for ranges M where a separately rounded product moves
// T, a step s with T / s rounding to 16385 (one past the limit) under the
// fused T and to 16384 under the other doubles the row-1 step once, so word
// 1's shift field is 18 rather than 19.
TEST(ActivationParams, SmallRangeThresholdIsTheFusedRoot) {
  auto root = [](float M, bool fused) {
    volatile float p = 24.0f * M;
    return (std::sqrt(fused ? std::fma(24.0f, M, 9.0f) : p + 9.0f) - 3.0f) * 0.5f;
  };
  auto rnd = [](float y) { return std::floor(y + 0.5f); };
  int tested = 0;
  for (int k = 0; k < 2000 && tested < 3; ++k) {
    const float a = opaque(0.0005f) + float(k) * 1e-7f;
    const int b = 20;
    const float M = a * float(255 - b), Tf = root(M, true), Ts = root(M, false);
    if (Tf == Ts) continue;
    float s = Tf / 16384.5f;
    for (int i = 0; i < 64 && !(rnd(Tf / s) == 16385.0f && rnd(Ts / s) == 16384.0f); ++i)
      s = std::nextafter(s, Tf > Ts ? 1.0f : 0.0f);
    if (!(rnd(Tf / s) == 16385.0f && rnd(Ts / s) == 16384.0f)) continue;
    ++tested;
    SCOPED_TRACE(::testing::Message() << "a " << a << " s " << s);
    Tensors ts;
    auto o = outs(ts, 32);
    ASSERT_EQ(genHardSwishParams(*o.w, *o.b, biases(ts, 1), ts.floats({opaque(s)}), ts.scalar(opaque(a)),
                                 ts.scalar(float(b))),
              0);
    const uint32_t w1 = uint32_t(o.w->data_ptr()[32]);
    EXPECT_EQ((w1 >> 10) & 31u, 18u);
  }
  EXPECT_EQ(tested, 3);
}

// Hard-swish words for a table of steps (tiny to large, including 0.01,
// 0.1 and 1/3, whose scale needs the rescaling rounds of the small-range
// words), output ranges on both sides of 3 and zero offsets, one channel per
// step, through the output stage the words select, against the float
// activation of the input, within one code. With the option bit set (c = 4)
// the accumulator and the bias count sixteenths of the input step.
TEST(ActivationParams, HardSwishWordsAcrossStepsRangesAndOffsets) {
  struct P {
    float a;
    int b;
    bool g;
  };
  const P sets[] = {{0.01f, 0, false},   {0.002f, 100, false}, {0.05f, 200, false}, {0.0005f, 3, false},
                    {0.011f, 250, false}, {0.6f, 251, false},   {0.01f, 0, true},    {0.05f, 30, false},
                    {0.1f, 128, false},  {0.02f, 0, false},    {0.0118f, 1, false}, {0.05f, 30, true}};
  const std::vector<float> steps = {1e-6f, 3e-5f, 0.0001f, 0.001f, 0.01f, 0.1f, 1.0f / 3.0f, 0.5f, 1.0f};
  const uint32_t D = uint32_t(steps.size());
  std::vector<int32_t> bias(D);
  for (uint32_t i = 0; i < D; ++i) bias[i] = int32_t(i * 7) - 20;
  for (P const& p : sets) {
    Tensors ts;
    const float a = opaque(p.a);
    const bool small = a * float(255 - p.b) < 3.0f;
    const int shift = p.g ? 4 : 0;
    auto o = outs(ts, 32);
    auto& in0 = ts.qwords(bias);
    for (uint32_t i = 0; i < D; ++i) in0.data_ptr()[i] = bias[i] * (1 << shift);
    const int rc = p.g ? genHardSwishParams_g(*o.w, *o.b, in0, ts.floats(steps), ts.scalar(a), ts.scalar(float(p.b)),
                                              ts.scalar(16.0f))
                       : genHardSwishParams(*o.w, *o.b, in0, ts.floats(steps), ts.scalar(a), ts.scalar(float(p.b)));
    ASSERT_EQ(rc, 0);
    for (uint32_t i = 0; i < D; ++i) {
      SCOPED_TRACE(testing::Message() << "a " << p.a << " b " << p.b << " g " << p.g << " s " << steps[i]);
      const double s = steps[i];
      // Two small-range channels whose scale the words cannot hold: a step
      // of 2000 output steps takes row 0's shift past its five bits, and a
      // step of 1e-6 leaves word 0's mantissa a few bits (the words of such
      // cases are worked by hand in WordsAsWorkedFromTheirSteps).
      if ((p.a == 0.0005f && steps[i] == 1.0f) || (p.a == 0.011f && steps[i] == 1e-6f)) continue;
      const uint32_t w0 = uint32_t(o.w->data_ptr()[i]), w1 = uint32_t(o.w->data_ptr()[32 + i]);
      const int32_t b0 = o.b->data_ptr()[i], b1 = o.b->data_ptr()[32 + i];
      ASSERT_EQ((w0 >> 18) & 1u, small ? 1u : 0u);
      // Inputs from -4 to 4 (or to past the top code), at most ~20000 samples.
      const double top = small ? 3.5 : std::min(4.0 + p.a * (255 - p.b), 1e9);
      const int64_t lo = int64_t(std::floor(-4.0 / s)), hi = int64_t(std::ceil(top / s));
      const int64_t step = std::max<int64_t>(1, (hi - lo) / 20000);
      int worst = 0;
      for (int64_t n = lo; n <= hi; n += step) {
        const double x = double(n + bias[i]) * s;
        const double hs = x * std::clamp(x + 3.0, 0.0, 6.0) / 6.0;
        const int want = int(std::clamp(std::floor(p.b + hs / p.a + 0.5), 0.0, 255.0));
        const int32_t acc = int32_t(n * (1 << shift));
        const int got = small ? kdu_mu::convert_hardswish_small_u8(acc, b0, b1, w0, w1)
                              : kdu_mu::convert_hardswish_u8(acc, b0, w0, w1);
        worst = std::max(worst, std::abs(got - want));
      }
      EXPECT_LE(worst, 1);
    }
  }
}

TEST(ActivationParams, PreluWordsGivePrelu) {
  Tensors ts;
  const float s = opaque(0.002f), a = opaque(0.04f);
  const int b = 100;
  for (float alpha : {0.25f, -0.5f, 1.5f}) {
    auto o = outs(ts, 32);
    ASSERT_EQ(genPreluParams(*o.w, *o.b, biases(ts, 1, 0), ts.floats({s}), ts.scalar(a), ts.scalar(float(b)),
                             ts.floats({alpha})),
              0);
    const uint32_t w0 = uint32_t(o.w->data_ptr()[0]), w1 = uint32_t(o.w->data_ptr()[32]);
    EXPECT_EQ((w0 >> 15) & 1u, alpha < 0 ? 1u : 0u);
    EXPECT_EQ((w0 >> 17) & 1u, 1u);
    EXPECT_EQ((w1 >> 18) & 0x1FFFu, 0x1FFFu);
    int worst = 0;
    for (int acc = -3000; acc <= 3000; acc += 3) {
      const double x = double(acc) * s;
      const double y = x >= 0 ? x : alpha * x;
      const int want = int(std::clamp(std::floor(b + y / a + 0.5), 0.0, 255.0));
      worst = std::max(worst, std::abs(kdu_mu::convert_prelu_u8(acc, 0, 0, w0, w1) - want));
    }
    EXPECT_LE(worst, 1) << alpha;
  }
}

TEST(ActivationParams, RangeCasesAndSlopes) {
  Tensors ts;
  {
    auto o = outs(ts, 32);  // b = 255: M = 0, the small-range words
    ASSERT_EQ(
        genHardSwishParams(*o.w, *o.b, biases(ts, 1, 1000), ts.floats({0.01f}), ts.scalar(0.05f), ts.scalar(255.0f)),
        0);
    EXPECT_EQ((uint32_t(o.w->data_ptr()[0]) >> 18) & 1u, 1u);
    EXPECT_EQ(uint32_t(o.w->data_ptr()[32]) >> 31, 1u);
    EXPECT_EQ(o.b->data_ptr()[0], 1000 + 300);  // rnd(3 / 0.01) added to the row-0 bias
    EXPECT_EQ(o.b->data_ptr()[32], 1000);
  }
  {
    auto o = outs(ts, 32);  // M exactly 3.0: the standard case
    ASSERT_EQ(
        genHardSwishParams(*o.w, *o.b, biases(ts, 1), ts.floats({0.001f}), ts.scalar(0.015625f), ts.scalar(63.0f)), 0);
    EXPECT_EQ((uint32_t(o.w->data_ptr()[0]) >> 18) & 1u, 0u);
  }
  {
    auto o = outs(ts, 32);  // one slope for every channel, or one per channel
    ASSERT_EQ(genPreluParams(*o.w, *o.b, biases(ts, 3), ts.floats({0.01f, 0.01f, 0.01f}), ts.scalar(0.05f),
                             ts.scalar(10.0f), ts.floats({-0.5f})),
              0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(o.w->data_ptr()[i], o.w->data_ptr()[0]);
    ASSERT_EQ(genPreluParams(*o.w, *o.b, biases(ts, 3), ts.floats({0.01f, 0.01f, 0.01f}), ts.scalar(0.05f),
                             ts.scalar(10.0f), ts.floats({-0.5f, 0.5f, -0.5f})),
              0);
    EXPECT_EQ((uint32_t(o.w->data_ptr()[1]) >> 15) & 1u, 0u);
    EXPECT_EQ((uint32_t(o.w->data_ptr()[2]) >> 15) & 1u, 1u);
  }
}

TEST(ActivationParams, SixteenBitPairPlacement) {
  Tensors ts;
  std::vector<float> s(33, 0.001f);
  auto o = outs(ts, 128);
  ASSERT_EQ(genHardSwish16bParams(*o.w, *o.b, biases(ts, 33, 9), ts.floats(s), ts.scalar(0.01f), ts.scalar(0.0f)), 0);
  int32_t const* w = o.w->data_ptr();
  for (uint32_t j : {0u, 32u, 64u}) {
    EXPECT_EQ(w[j], w[0]);
    EXPECT_EQ(w[j + 1], w[1]);
    EXPECT_EQ(w[128 + j], w[128]);
  }
  EXPECT_EQ(w[66], 0x5A5A5A5A);
  EXPECT_EQ(w[128 + 66], 0x5A5A5A5A);
  EXPECT_EQ(o.b->data_ptr()[32], 9);
  EXPECT_EQ(o.b->data_ptr()[128 + 32], 9);

  auto p = outs(ts, 128);
  std::vector<float> al(33, 0.5f);
  al[1] = -2.0f;
  ASSERT_EQ(genPrelu16bParams(*p.w, *p.b, biases(ts, 33), ts.floats(s), ts.scalar(0.01f), ts.scalar(300.0f),
                              ts.scalar(0.02f), ts.scalar(5.0f), ts.floats(al)),
            0);
  EXPECT_EQ((uint32_t(p.w->data_ptr()[32]) >> 15) & 1u, 1u);  // channel 1 at words 32, 33
  EXPECT_EQ((uint32_t(p.w->data_ptr()[0]) >> 15) & 1u, 0u);
  EXPECT_EQ((uint32_t(p.w->data_ptr()[33]) >> 23) & 0xFFu, 1u);  // 300 >> 8
  EXPECT_EQ((uint32_t(p.w->data_ptr()[64]) >> 23) & 0xFFu, 300u & 0xFF);
}

// 16-bit hard-swish words for steps whose ratio to the output step is a
// power of two (the identity mantissa at its carry) and for others.
TEST(ActivationParams, SixteenBitHardSwishAcrossSteps) {
  struct P {
    float s, a;
    int b;
  };
  const P cases[] = {{1.0f / 1024, 1.0f / 64, 1000}, {0.01f, 0.00125f, 30000}, {1.0f / 3.0f, 0.01f, 0},
                     {0.1f, 0.003f, 65000},          {3e-6f, 0.0002f, 20000}};
  for (P const& c : cases) {
    SCOPED_TRACE(testing::Message() << c.s << " " << c.a << " " << c.b);
    Tensors ts;
    auto o = outs(ts, 64);
    ASSERT_EQ(genHardSwish16bParams(*o.w, *o.b, biases(ts, 1), ts.floats({opaque(c.s)}), ts.scalar(opaque(c.a)),
                                    ts.scalar(float(c.b))),
              0);
    const uint32_t r0[2] = {uint32_t(o.w->data_ptr()[0]), uint32_t(o.w->data_ptr()[1])};
    const uint32_t r1[2] = {uint32_t(o.w->data_ptr()[64]), uint32_t(o.w->data_ptr()[65])};
    const double top = 4.0 + double(c.a) * (65535 - c.b);
    const int64_t lo = int64_t(std::floor(-4.0 / c.s)), hi = int64_t(std::ceil(top / c.s));
    const int64_t step = std::max<int64_t>(1, (hi - lo) / 30000);
    int worst = 0;
    for (int64_t acc = lo; acc <= hi; acc += step) {
      const double x = double(acc) * c.s;
      const double hs = x * std::clamp(x + 3.0, 0.0, 6.0) / 6.0;
      const int want = int(std::clamp(std::floor(c.b + hs / c.a + 0.5), 0.0, 65535.0));
      worst = std::max(worst, std::abs(int(kdu_mu::convert_hardswish_u16(acc, 0, r0, r1)) - want));
    }
    EXPECT_LE(worst, 1);
  }
}

// Words worked by hand from the generators' steps, for the slope 1 (L = 1.0
// splits to (2048, 1), the exponent not used), shift fields past five bits
// (the low five bits kept) and a small-range mantissa below twelve bits.
TEST(ActivationParams, WordsAsWorkedFromTheirSteps) {
  Tensors ts;
  auto words8 = [&](float s, float a, int b, bool g) {
    auto o = outs(ts, 32);
    const int rc = g ? genHardSwishParams_g(*o.w, *o.b, biases(ts, 1, 5), ts.floats({s}), ts.scalar(a),
                                            ts.scalar(float(b)), ts.scalar(16.0f))
                     : genHardSwishParams(*o.w, *o.b, biases(ts, 1, 5), ts.floats({s}), ts.scalar(a), ts.scalar(float(b)));
    EXPECT_EQ(rc, 0);
    return std::vector<uint32_t>{uint32_t(o.w->data_ptr()[0]), uint32_t(o.w->data_ptr()[32]),
                                 uint32_t(o.b->data_ptr()[0]), uint32_t(o.b->data_ptr()[32])};
  };
  // a = 1/32, s = 1/16, b = 0: M = 7.96875, rnd(M / s) = 128, k = 0; sc = 512,
  // five halvings give s = 2^-9, k = 5, L = 1: m1 = 2048; sc s^2 x 0x3E2AAAAB
  // splits (24 bits) from 5461.83 to (2730, 1); m3 = split(0.5) = 2048.
  // Row 0: 2730 -> bits 0-9 0x155, bit 31 0, bit 16 0; shift 5 + 19 + 1 = 25;
  // bits 19-30 2048. Row 1: 2048 -> 0; shift 24.
  EXPECT_EQ(words8(0.0625f, 0.03125f, 0, false), (std::vector<uint32_t>{0x40006555u, 0x6000u, 5u, 5u}));
  // The same with the option bit (c = 4): shifts 21 and 20.
  EXPECT_EQ(words8(0.0625f, 0.03125f, 0, true), (std::vector<uint32_t>{0x40005555u, 0x5000u, 5u, 5u}));
  // a = 1/64, s = 16: k = 14 halvings to L = 1; sc s^2 / 6 splits from
  // 2731.17 to (2731, 0); both shifts 14 + 19 = 33, kept as 1.
  EXPECT_EQ(words8(16.0f, 0.015625f, 0, false), (std::vector<uint32_t>{0xC0000555u, 0x400u, 5u, 5u}));
  // Small range, a = 2^-7, s = 2^-12, b = 0: M = 1.9921875, T = 2.2687;
  // rnd(3 / s) + rnd(T / s) = 12288 + 9293 > 16384, once more at s1 = 2^-11
  // (6144 + 4646): k1 = -1; k2 = 19; x = 2^-12 / 6 splits to (683, 0), a
  // mantissa of ten bits kept as it is; k1 is not 0, so no rescaling round.
  // Word 0: 683 -> bit 31, 0x155, bit 16 (its bit 11 clear); shift
  // -1 + 0 + 19 = 18; bit 18. Word 1: 0x3FF, shift 19, p = 16 x 255 - 1 =
  // 4079 from bit 19, bit 31. Bias row 0: 5 + rnd(3 / s) = 5 + 12288.
  EXPECT_EQ(words8(1.0f / 4096, 0.0078125f, 0, false),
            (std::vector<uint32_t>{0x80054955u, 0xFF784FFFu, 12293u, 5u}));

  // 16 bits, b = 0. a = 1/64, s = 1/1024: L = (s / a) 65536 = 4096, twelve
  // halvings, k = 12, L = 1: mL = split_22(1.0) = 2^21 (exponent dropped):
  // row 1 first word 0 | shift 19, second word 0 (bit 16 the inverse of bit
  // 21). a = 2^-14, s = 1/4: k = 28, shift 35 kept as 3.
  auto row1_16 = [&](float s, float a) {
    auto o = outs(ts, 64);
    EXPECT_EQ(genHardSwish16bParams(*o.w, *o.b, biases(ts, 1), ts.floats({s}), ts.scalar(a), ts.scalar(0.0f)), 0);
    return std::vector<uint32_t>{uint32_t(o.w->data_ptr()[64]), uint32_t(o.w->data_ptr()[65])};
  };
  EXPECT_EQ(row1_16(1.0f / 1024, 1.0f / 64), (std::vector<uint32_t>{19u << 10, 0u}));
  EXPECT_EQ(row1_16(0.25f, 1.0f / 16384), (std::vector<uint32_t>{3u << 10, 0u}));
}

TEST(ActivationParams, SixteenBitWordsGiveTheActivations) {
  Tensors ts;
  // s / a not a power of two (that case is in SixteenBitHardSwishAcrossSteps).
  const float s = opaque(0.0001f), a = opaque(0.00037f);
  const int b = 20000;
  auto o = outs(ts, 64);
  ASSERT_EQ(genHardSwish16bParams(*o.w, *o.b, biases(ts, 1), ts.floats({s}), ts.scalar(a), ts.scalar(float(b))), 0);
  uint32_t r0[2] = {uint32_t(o.w->data_ptr()[0]), uint32_t(o.w->data_ptr()[1])};
  uint32_t r1[2] = {uint32_t(o.w->data_ptr()[64]), uint32_t(o.w->data_ptr()[65])};
  int worst = 0;
  for (int64_t acc = -50000; acc <= 120000; acc += 13) {
    const double x = double(acc) * s;
    const double hs = x * std::clamp(x + 3.0, 0.0, 6.0) / 6.0;
    const int want = int(std::clamp(std::floor(b + hs / a + 0.5), 0.0, 65535.0));
    worst = std::max(worst, std::abs(int(kdu_mu::convert_hardswish_u16(acc, 0, r0, r1)) - want));
  }
  EXPECT_LE(worst, 1);

  for (float alpha : {0.25f, -0.5f, 2.0f}) {
    auto p = outs(ts, 64);
    ASSERT_EQ(genPrelu16bParams(*p.w, *p.b, biases(ts, 1), ts.floats({s}), ts.scalar(a), ts.scalar(float(b)),
                                ts.scalar(a), ts.scalar(float(b)), ts.floats({alpha})),
              0);
    uint32_t q0[2] = {uint32_t(p.w->data_ptr()[0]), uint32_t(p.w->data_ptr()[1])};
    uint32_t q1[2] = {uint32_t(p.w->data_ptr()[64]), uint32_t(p.w->data_ptr()[65])};
    int w2 = 0;
    for (int64_t acc = -60000; acc <= 60000; acc += 11) {
      const double x = double(acc) * s;
      const double y = x >= 0 ? x : alpha * x;
      const int want = int(std::clamp(std::floor(b + y / a + 0.5), 0.0, 65535.0));
      w2 = std::max(w2, std::abs(int(kdu_mu::convert_prelu_u16(acc, 0, 0, q0, q1)) - want));
    }
    EXPECT_LE(w2, 1) << alpha;
  }
}

// Bad steps and a zero slope end with 255, outputs untouched.
TEST(ActivationParams, RangeLoopsEndOnBadSteps) {
  Tensors ts;
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  for (float s : {0.0f, -0.01f, inf, nan}) {
    auto o = outs(ts, 128);
    EXPECT_EQ(genHardSwishParams(*o.w, *o.b, biases(ts, 1), ts.floats({s}), ts.scalar(0.05f), ts.scalar(10.0f)), 255);
    EXPECT_EQ(genPreluParams(*o.w, *o.b, biases(ts, 1), ts.floats({s}), ts.scalar(0.05f), ts.scalar(10.0f),
                             ts.floats({0.5f})),
              255);
    EXPECT_EQ(genHardSwish16bParams(*o.w, *o.b, biases(ts, 1), ts.floats({s}), ts.scalar(0.05f), ts.scalar(0.0f)), 255);
    EXPECT_EQ(genPrelu16bParams(*o.w, *o.b, biases(ts, 1), ts.floats({s}), ts.scalar(0.05f), ts.scalar(0.0f),
                                ts.scalar(0.05f), ts.scalar(0.0f), ts.floats({0.5f})),
              255);
    EXPECT_EQ(genHardSwishParams(*o.w, *o.b, biases(ts, 1), ts.floats({0.01f}), ts.scalar(s), ts.scalar(10.0f)), 255);
    EXPECT_EQ(o.w->data_ptr()[0], 0x5A5A5A5A);
    EXPECT_EQ(o.b->data_ptr()[0], 0x5A5A5A5A);
  }
  auto o = outs(ts, 32);
  EXPECT_EQ(genPreluParams(*o.w, *o.b, biases(ts, 1), ts.floats({0.01f}), ts.scalar(0.05f), ts.scalar(10.0f),
                           ts.floats({0.0f})),
            255);  // a zero slope with a nonzero zero offset: no finite range
  EXPECT_EQ(genPreluParams(*o.w, *o.b, biases(ts, 1), ts.floats({0.01f}), ts.scalar(0.05f), ts.scalar(0.0f),
                           ts.floats({0.0f})),
            0);  // with zero offset 0 the negative branch has no range to fit
  auto empty = outs(ts, 32);
  EXPECT_EQ(genPreluParams(*empty.w, *empty.b, biases(ts, 1), ts.make<Tdefs::PlainFloat>({1, 1, 1, 0}), ts.scalar(0.0f),
                           ts.scalar(0.0f), ts.floats({0.0f})),
            0);  // no channels: nothing read or written
  EXPECT_EQ(empty.w->data_ptr()[0], 0x5A5A5A5A);
}

}  // namespace
