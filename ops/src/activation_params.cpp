// Matrix-unit activation parameter generators: the per-channel activation
// words (hard-swish, PReLU; 8-bit and 16-bit outputs), the bias copies laid
// out as the scale-word and bias inputs of the bias and scale block, and the
// fixed control blocks that select the activation in the kernels' output
// stage (matrix_unit_contract.h).
//
// Every step and the output step must be positive and finite, and a PReLU
// range must be finite: the range loops below scale a step by two until a
// rounded ratio fits, which never ends for a zero or infinite step or an
// infinite range (a zero slope). Such parameters fail the op (255) with a
// message before anything is written, and every loop is bounded besides.
#include <cmath>
#include <cstdint>
#include <vector>

#include "conv_prep.h"

// Turns quantization steps, zero points and slopes into packed fixed-point words. A parameter
// generator checks the steps, then for each channel rescales the step until its range fits,
// keeping the powers of two in a counter, splits the remaining real factor into mantissa and
// exponent, and packs both with the zero point into bit fields. The words collect in a local
// vector and reach the output tensors after the last channel has succeeded. Generators index rows
// without bounds tests, so each is paired with a size check in the table at the end. The control
// generators write constants.
static constexpr char kLogUnit[] = "activation_params";

namespace kdu_prep {

// x ~ m * 2^(e - F): an integer mantissa below 2^W and a 16-bit exponent.
template <unsigned W>
void split_mant_exp(float x, int F, int X, uint32_t& m, uint16_t& e_out) {
  // The value of one mantissa unit at exponent 0. The three ranges below (above 1, below t,
  // between) choose the starting exponent; the final loop then narrows the mantissa to W bits.
  const float t = float(std::ldexp(1.0, -F));
  if (x == 0.0f) {
    m = 0;
    e_out = 0;
    return;
  }
  float y;
  int e;
  if (x > 1.0f) {
    const uint32_t b = bits_of(x);
    // Rebiasing by 126 instead of 127 puts f in [0.5, 1), so y has its top bit just below 2^F.
    // With F = 12, x = 3.0 gives e = 2, f = 0.75 and y = 3072, and 3072 * 2^(2 - 12) is 3 again.
    e = int((b >> 23) & 0xFFu) - 126;
    const float f = float_of((b & 0x807FFFFFu) | (126u << 23));
    y = f / t;
  } else if (x < t) {
    // Below one unit the exponent drops to -X for more precision, and by two more if the mantissa
    // would still be under 1. An x too small even for that rounds to mantissa 0 with a nonzero
    // exponent.
    const float u = float(double(t) * std::ldexp(1.0, -X));
    y = x / u;
    e = -X;
    if (!(y >= 1.0f)) {
      e = -X - 2;
      y = x / (u * 0.25f);
    }
    y = y + 0.5f;
  } else {
    // Adding a half makes the later truncation round to nearest. x = 1.0 with F = W = 12 yields
    // 4096, one past the 12-bit range, so the loop below turns it into 2048 with exponent 1.
    y = x / t + 0.5f;
    e = 0;
  }
  uint64_t v = uint64_t(kora::sat_trunc<int64_t>(y));
  // Each halving drops the low bit without rounding and is paid back in e, so m * 2^(e - F) stays
  // within one mantissa unit of x.
  for (int guard = 0; guard < 64 && int64_t(v) >= (int64_t(1) << W); ++guard) {
    v >>= 1;
    e += 1;
  }
  m = uint32_t(v);
  // A negative exponent is stored modulo 2^16; callers recover it with signed_exp, where 65529
  // reads back as -7.
  e_out = uint16_t(e);
}

namespace {

constexpr int kFail = 255;
// Enough for any finite float ratio: from the smallest subnormal, 2^-149, to the top of the range,
// 2^128, is 277 doublings.
constexpr int kMaxScaleSteps = 512;

// Halves go up, towards positive infinity: 2.5 becomes 3 and -2.5 becomes -2.
float rnd(float y) { return std::floor(y + 0.5f); }
// Five bits at 10 to 14. A value outside 0 to 31 wraps silently, so callers must keep the sum they
// pass in range.
uint32_t shift_field(int v) { return (uint32_t(v) & 31u) << 10; }
int signed_exp(uint16_t e) { return int(int16_t(e)); }

// 12-bit mantissa: bit 31 its bit 0, bits 0-9 its bits 1-10, bit 16 the
// inverse of its bit 11.
uint32_t mant12(uint32_t m) { return ((m & 1u) << 31) | ((m >> 1) & 0x3FFu) | ((((m >> 11) & 1u) ^ 1u) << 16); }
// 22-bit mantissa over a pair.
uint32_t mant22_first(uint32_t m) { return ((m & 1u) << 31) | ((m >> 1) & 0x3FFu); }
// Carries bits 11 to 20 in its low ten bits and the inverse of bit 21 in bit 16; mant22_first
// holds bits 0 to 10. For 0x300000 the first word is 0 and this one 0x200.
uint32_t mant22_second(uint32_t m) { return ((m >> 11) & 0x3FFu) | ((((m >> 21) & 1u) ^ 1u) << 16); }

// NaN fails too, through isfinite.
bool good_step(float s) { return std::isfinite(s) && s > 0.0f; }

// Doubles s (and decrements k) while the rounded ratio exceeds the limit.
// False when the ratio can never fit.
bool scale_down_f(float num, float& s, int& k, float limit) {
  // With num = 40000, s = 1 and a limit of 16384 the ratios run 40000, 20000, 10000, leaving s = 4
  // and k = -2. Since s * 2^k keeps its value, adding k to a shift field undoes the doubling.
  for (int i = 0; i < kMaxScaleSteps; ++i) {
    const float r = rnd(num / s);
    // A NaN ratio, such as 0 / 0, counts as fitting and leaves s and k as they are.
    if (std::isnan(r) || !(r > limit)) return true;
    // An infinite ratio from a finite num is only overflow and comes down as s grows; an infinite
    // num never does.
    if (std::isinf(r) && std::isinf(num)) return false;
    s = 2.0f * s;
    k -= 1;
  }
  return false;
}
// The same in double, the rounded value compared as a float converted to a
// 64-bit integer (2^63 and above count as above every limit).
bool scale_down_d(float num, double& s, int& k, int64_t limit) {
  for (int i = 0; i < kMaxScaleSteps; ++i) {
    const double q = std::floor(double(num) / s + 0.5);
    const float qf = float(q);
    if (std::isnan(qf)) return true;
    // The comparison with 2^63 comes first, so the conversion to a 64-bit integer sees only values
    // that it can hold.
    const bool above = !(qf < 9.2233720368547758e18f) || kora::sat_trunc<int64_t>(qf) > limit;
    if (!above) return true;
    if (std::isinf(num)) return false;
    s = 2.0 * s;
    k -= 1;
  }
  return false;
}

struct Rows {
  int32_t* p;
  uint32_t pitch;  // words from row 0 to row 1
};
Rows rows_of(CT<Tdefs::Int32>& t) { return {row_of(t).p, t.shape()->padded[3]}; }

float channel_value(Tensor const& t, uint32_t i) {
  const long idx[4] = {0, 0, 0, long(i)};
  return t.interface()->read_float(t.element_addr(4, idx));
}
float slope(Tensor const& alpha, uint32_t i) {
  // One slope per channel when the last dimension is not 1, otherwise a single slope shared by all
  // channels. slopes_fit tests the same condition and must change together with this one.
  return alpha.rank() >= 4 && alpha.dim(3) != 1 ? channel_value(alpha, i) : scalar_value(alpha);
}
// The result c is subtracted from the shift fields of the 8-bit words, and the small-range
// hard-swish offset is shifted left by it. Option bit 4 therefore stands for a factor of 16
// between accumulator and step.
uint32_t c_of_option(Tensor const& g) { return (scalar_u32(g) & 0x10u) ? 4u : 0u; }

// Position of channel i's pair in a row of a 16-bit op.
uint32_t pair_pos(uint32_t i) { return 64 * (i / 32) + 32 * (i % 2) + (i % 32 - i % 2); }

// Outputs large enough: two rows of at least `words` each.
bool two_rows_fit(CT<Tdefs::Int32>& t, uint64_t words, char const* what) {
  const uint64_t pitch = t.shape()->padded[3];
  // Row 1 starts a whole pitch after row 0, so the space needed is pitch + words, not twice words.
  if (pitch < words || row_of(t).avail < pitch + words)
    return PREP_REJECT("%s holds rows of %u words, %llu needed", what, unsigned(pitch), (unsigned long long)words);
  return true;
}
bool params_fit(CT<Tdefs::Int32>& out0, CT<Tdefs::Int32>& out1, CT<Tdefs::QuantInt32> const& in0, Tensor const& in1,
                bool wide) {
  const uint32_t d = in1.rank() >= 4 ? in1.dim(3) : 0;
  // Depth 0 needs no room: the generators return success for it before touching any row.
  if (d == 0) return true;
  const long zero[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (unsigned i = 0; i < 3; ++i)
    if (in1.dim(i) == 0 || in1.element_addr(4, zero) == nullptr)
      return PREP_REJECT("activation steps tensor has no elements");
  if (row_of(in0).avail < d) return PREP_REJECT("activation bias holds %u of %u words", row_of(in0).avail, d);
  // Wide rows are counted in whole groups of 64 words because pair_pos spreads 32 channels over 64
  // words. With d = 33, channel 32 lands at word 64, so 128 words are required.
  return two_rows_fit(out0, wide ? 64ull * ((d + 31) / 32) : d, "activation words") &&
         two_rows_fit(out1, d, "activation bias copy");
}
bool slopes_fit(Tensor const& alpha, uint32_t d) {
  const long zero[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  // Only per-channel slopes are measured here; a shared slope passes without a look at its
  // elements.
  if (alpha.rank() >= 4 && alpha.dim(3) != 1) {
    if (alpha.dim(3) < d || alpha.dim(0) == 0 || alpha.dim(1) == 0 || alpha.dim(2) == 0 ||
        alpha.element_addr(4, zero) == nullptr)
      return PREP_REJECT("PReLU slopes hold %u of %u channels", alpha.dim(3), d);
  }
  return true;
}
uint32_t depth(Tensor const& in1) { return in1.rank() >= 4 ? in1.dim(3) : 0; }

// Every channel's step and the output step positive and finite.
bool steps_ok(Tensor const& in1, float a, uint32_t d, char const* op) {
  // Runs before any division by a step, so the ratios computed later have a positive, finite
  // divisor.
  if (!good_step(a)) return PREP_REJECT("%s: output step %g is not positive and finite", op, double(a));
  for (uint32_t i = 0; i < d; ++i) {
    const float s = channel_value(in1, i);
    if (!good_step(s)) return PREP_REJECT("%s: step %g of channel %u is not positive and finite", op, double(s), i);
  }
  return true;
}

// ---- 8-bit hard-swish ----

struct HsWords {
  uint32_t w0, w1;
  int32_t bias_add;  // added to the row-0 bias copy
};

bool hardswish_small_range_words(float s, float a, int32_t b, uint32_t c, float M, HsWords& out) {
  // The input at which hard-swish reaches the largest output M, the positive root of T(T + 3) / 6
  // = M. M = 2/3 gives sqrt(25) = 5 and T = 1, and indeed 1 * 4 / 6 = 2/3. Callers pass M below 3,
  // which keeps T below 3, inside the quadratic part.
  const float T = (std::sqrt(std::fma(24.0f, M, 9.0f)) - 3.0f) * 0.5f;
  const float r3 = rnd(3.0f / s);
  const float rT = rnd(T / s);
  float s1 = s;
  int k1 = 0;
  // The factor x + 3 spans up to T + 3, so both rounded terms share the limit of 16384; the plain
  // factor x, scaled by s2 below, needs room for T alone.
  for (int i = 0; rnd(3.0f / s1) + rnd(T / s1) > 16384.0f; ++i) {
    if (i >= kMaxScaleSteps) return PREP_REJECT("hard-swish: step %g does not fit the range", double(s));
    s1 = 2.0f * s1;
    k1 -= 1;
  }
  float s2 = s;
  // Starts at the base shift of 19, which k1 receives only when row 0 is packed.
  int k2 = 19;
  for (int i = 0; rnd(T / s2) > 16384.0f; ++i) {
    if (i >= kMaxScaleSteps) return PREP_REJECT("hard-swish: step %g does not fit the range", double(s));
    s2 = 2.0f * s2;
    k2 -= 1;
  }
  const float x = ((s1 * s2) / (a * 6.0f)) * 16.0f;
  uint32_t m;
  uint16_t eu;
  split_mant_exp<12>(x, 24, 7, m, eu);
  int e = signed_exp(eu);
  const int32_t N = kora::sat_trunc<int32_t>(rT + rnd(3.0f / s1));
  int j = 0;
  // The most that j may grow before k2 + j - c passes 31 and wraps in its five-bit field. With k2
  // = 19 and c = 0 that is 12.
  const int f1_max = 31 - (k2 - int(c));
  // In 64 bits (a 32-bit product wraps and passes the test); from e = 24 on
  // any nonzero product is too large.
  auto too_big = [&]() { return (int64_t(N) << std::min(e, 24)) * int64_t(m) > 0xFFFFFF; };
  // The output stage scales the product by m 2^(e + j) / 2^24 (e in row 0's
  // shift, j in row 1's). A product too large for the unit moves powers of
  // two from row 0's shift into row 1's (the scale unchanged); with nothing
  // left in e the mantissa is halved into j. Halving x and raising e
  // together, or raising j alone, would leave the product as it is and the
  // loop without end; the move stops where row 1's shift field is full.
  if (e >= 0 && k1 == 0 && too_big()) {
    for (int guard = 0; too_big() && j < f1_max; ++guard) {
      if (guard > 64) return PREP_REJECT("hard-swish: small-range scale does not converge");
      if (e > 0) {
        e -= 1;
      } else {
        // The mantissa is rounded afresh from x for the next j instead of halving m, so rounding
        // errors do not add up.
        const float y = std::floor(std::ldexp(x, 24 - (e + j + 1)) + 0.5f);
        m = uint32_t(kora::sat_trunc<int32_t>(y));
      }
      j += 1;
    }
  }
  // For b from 0 to 255 the result is 0 to 4079 and fits the 12 bits from bit 19 up, clear of bit
  // 31. b = 0 gives 4080 - 1 = 4079; b = 255 gives 0 and is not decremented.
  int32_t p = 16 * (255 - b);
  if (int16_t(p) > 0) p -= 1;
  out.w0 = mant12(m) | shift_field(k1 + e + 19 - int(c)) | (1u << 18);
  // 0x3FF with bit 31 set and bit 16 clear is what mant12 returns for 4095, so row 1 scales by the
  // largest mantissa and j carries the rest of the scale.
  out.w1 = 0x3FFu | shift_field(k2 + j - int(c)) | (uint32_t(p) << 19) | (1u << 31);
  // Three in units of the original step s, not of s1, because the bias uses that unit. It makes
  // row 0 stand for x + 3 while row 1 stands for x. s = 0.5 and c = 4 give 6 << 4 = 96.
  out.bias_add = int32_t(uint32_t(kora::sat_trunc<int32_t>(r3)) << c);
  return true;
}

int hard_swish_8(CT<Tdefs::Int32>& out0, CT<Tdefs::Int32>& out1, CT<Tdefs::QuantInt32> const& in0, Tensor const& in1,
                 Tensor const& in2, Tensor const& in3, uint32_t c) {
  const float a = scalar_value(in2);
  const int32_t b = scalar_i32(in3);
  const uint32_t d = depth(in1);
  if (d == 0) return 0;
  if (!steps_ok(in1, a, d, "genZTUHardSwishParams")) return kFail;
  // The largest real output. Below 3 the output saturates while still in the quadratic part, and a
  // product of two factors is used; otherwise the expanded form x * x / 6 + x / 2 applies, with x
  // itself beyond it.
  const float M = a * float(255 - b);
  std::vector<HsWords> words(d);
  for (uint32_t i = 0; i < d; ++i) {
    float s = channel_value(in1, i);
    HsWords& w = words[i];
    if (M < 3.0f) {
      if (!hardswish_small_range_words(s, a, b, c, M, w)) return kFail;
      continue;
    }
    int k = 0;
    // The comma makes 255 the return value; returning the reject result itself would not give the
    // failure code.
    if (!scale_down_f(M, s, k, 16384.0f)) return PREP_REJECT("genZTUHardSwishParams: range does not fit"), kFail;
    const float sc = (1.0f / a) * 16.0f;
    // Brings 16 s / a down to at most 1, so that the exponents of m1 and m3 can be left out. a =
    // 0.5 and s = 0.09375 give 3, 1.5, 0.75: k rises by 2 and m1 is 0.75 * 4096 = 3072.
    for (int g = 0; sc * s > 1.0f; ++g) {
      if (g >= kMaxScaleSteps) return PREP_REJECT("genZTUHardSwishParams: step does not fit"), kFail;
      s = s * 0.5f;
      k += 1;
    }
    const float L = sc * s;
    // The exponents of m1 and m3 are not used (L = 1.0 splits to 2048 and 1).
    uint32_t m1, m2, m3;
    uint16_t e1, e2, e3;
    split_mant_exp<12>(L, 12, 7, m1, e1);
    // The square coefficient; 0x3E2AAAAB is the bit pattern of the float nearest 1/6. Its exponent
    // is kept and joins the shift, because s * s can be very small.
    split_mant_exp<12>((sc * (s * s)) * float_of(0x3E2AAAABu), 24, 7, m2, e2);
    split_mant_exp<12>(L * 0.5f, 12, 7, m3, e3);
    // m3, the coefficient of x / 2, occupies bits 19 to 30, between the shift field and the
    // mantissa's lowest bit in bit 31.
    w.w0 = mant12(m2) | shift_field(k + 19 + signed_exp(e2) - int(c)) | ((m3 & 0xFFFu) << 19);
    w.w1 = mant12(m1) | shift_field(k + 19 - int(c)) | ((uint32_t(b) & 0xFFu) << 23);
    w.bias_add = 0;
  }
  const Rows r0 = rows_of(out0), r1 = rows_of(out1);
  int32_t const* bias = row_of(in0).p;
  for (uint32_t i = 0; i < d; ++i) {
    r0.p[i] = int32_t(words[i].w0);
    r0.p[r0.pitch + i] = int32_t(words[i].w1);
    // Added as unsigned so that a large bias wraps instead of overflowing a signed integer.
    r1.p[i] = int32_t(uint32_t(words[i].bias_add) + uint32_t(bias[i]));
    r1.p[r1.pitch + i] = bias[i];
  }
  return 0;
}

// ---- 8-bit PReLU ----

int prelu_8(CT<Tdefs::Int32>& out0, CT<Tdefs::Int32>& out1, CT<Tdefs::QuantInt32> const& in0, Tensor const& in1,
            Tensor const& in2, Tensor const& in3, Tensor const& alpha_t, uint32_t c) {
  const float a = scalar_value(in2);
  const int32_t b = scalar_i32(in3);
  const uint32_t d = depth(in1);
  if (d == 0) return 0;
  if (!steps_ok(in1, a, d, "genZTUPreluParams")) return kFail;
  const float Mhi = a * float(255 - b), Mlo = a * float(-b);
  std::vector<uint32_t> w0(d), w1(d);
  for (uint32_t i = 0; i < d; ++i) {
    const float alpha = slope(alpha_t, i);
    const bool neg = alpha < 0.0f;
    const float A = std::fabs(alpha);
    // How far the negative inputs reach before the output saturates: a positive slope drives them
    // to the lowest output, a negative one to the highest. Mlo = -12.8 and a slope of 0.25 give R
    // = 51.2; with a step of 0.001 that is 51200, so two doublings follow. A zero slope gives
    // infinity and is rejected, unless Mlo is 0: then the ratio is NaN and passes with a zero
    // mantissa.
    const float R = std::fabs((neg ? Mhi : Mlo) / A);
    float sn = channel_value(in1, i);
    int kn = 0;
    if (!scale_down_f(R, sn, kn, 16384.0f))
      return PREP_REJECT("genZTUPreluParams: slope %g of channel %u gives no finite range", double(alpha), i), kFail;
    float sp = channel_value(in1, i);
    int kp = 0;
    if (!scale_down_f(std::fabs(Mhi), sp, kp, 16384.0f))
      return PREP_REJECT("genZTUPreluParams: range does not fit"), kFail;
    uint32_t mA, mB;
    uint16_t eA, eB;
    split_mant_exp<12>(((A * sn) / a) * 16.0f, 12, 7, mA, eA);
    split_mant_exp<12>((sp / a) * 16.0f, 12, 7, mB, eB);
    w0[i] = mant12(mA) | shift_field(kn + signed_exp(eA) + 19 - int(c)) | (uint32_t(neg) << 15) | (1u << 17) |
            ((uint32_t(b) & 0xFFu) << 23);
    // Bit 17 marks the negative-side word in row 0 and stays clear here. The thirteen ones fill
    // bits 18 to 30 and leave bit 31 to the mantissa.
    w1[i] = (mant12(mB) & ~(1u << 17)) | shift_field(kp + signed_exp(eB) + 19 - int(c)) | (0x1FFFu << 18);
  }
  const Rows r0 = rows_of(out0), r1 = rows_of(out1);
  int32_t const* bias = row_of(in0).p;
  for (uint32_t i = 0; i < d; ++i) {
    r0.p[i] = int32_t(w0[i]);
    r0.p[r0.pitch + i] = int32_t(w1[i]);
    r1.p[i] = bias[i];
    r1.p[r1.pitch + i] = bias[i];
  }
  return 0;
}

}  // namespace

// ---- the implementations ----

int genHardSwishParams(CT<Tdefs::Int32>& out0, CT<Tdefs::Int32>& out1, CT<Tdefs::QuantInt32> const& in0,
                       Tensor const& in1, Tensor const& in2, Tensor const& in3) {
  return hard_swish_8(out0, out1, in0, in1, in2, in3, 0);
}
int genHardSwishParams_g(CT<Tdefs::Int32>& out0, CT<Tdefs::Int32>& out1, CT<Tdefs::QuantInt32> const& in0,
                         Tensor const& in1, Tensor const& in2, Tensor const& in3, Tensor const& g) {
  return hard_swish_8(out0, out1, in0, in1, in2, in3, c_of_option(g));
}
int genPreluParams(CT<Tdefs::Int32>& out0, CT<Tdefs::Int32>& out1, CT<Tdefs::QuantInt32> const& in0, Tensor const& in1,
                   Tensor const& in2, Tensor const& in3, Tensor const& in4) {
  return prelu_8(out0, out1, in0, in1, in2, in3, in4, 0);
}
int genPreluParams_g(CT<Tdefs::Int32>& out0, CT<Tdefs::Int32>& out1, CT<Tdefs::QuantInt32> const& in0,
                     Tensor const& in1, Tensor const& in2, Tensor const& in3, Tensor const& in4, Tensor const& g) {
  return prelu_8(out0, out1, in0, in1, in2, in3, in4, c_of_option(g));
}

// Unlike prelu_8, the negative side takes its range from the input's own step and zero point and
// does not divide by the slope, so a zero slope is accepted and yields mantissa 0. Steps are
// rescaled in double against a limit of 2^26.
int genPrelu16bParams(CT<Tdefs::Int32>& out0, CT<Tdefs::Int32>& out1, CT<Tdefs::QuantInt32> const& in0,
                      Tensor const& in1, Tensor const& in2, Tensor const& in3, Tensor const& in4, Tensor const& in5,
                      Tensor const& in6) {
  const float a = scalar_value(in2);
  const int32_t b = scalar_i32(in3);
  const float ax = scalar_value(in4);
  const int32_t bx = scalar_i32(in5);
  const uint32_t d = depth(in1);
  if (d == 0) return 0;
  if (!steps_ok(in1, a, d, "genZTUPrelu16bParams")) return kFail;
  if (!good_step(ax))
    return PREP_REJECT("genZTUPrelu16bParams: input step %g is not positive and finite", double(ax)), kFail;
  const float Nhi = std::fabs(a * float(65535 - b));
  const float Mhi = std::fabs(ax * float(65535 - bx));
  const float Mlo = std::fabs(ax * float(-bx));
  std::vector<uint32_t> w(4 * size_t(d));
  for (uint32_t i = 0; i < d; ++i) {
    const float alpha = slope(in6, i);
    const bool neg = alpha < 0.0f;
    const float A = std::fabs(alpha);
    const float R = (neg && A > 1.0f) ? Mhi : Mlo;
    double sn = double(channel_value(in1, i));
    int kn = 0;
    if (!scale_down_d(R, sn, kn, int64_t(1) << 26))
      return PREP_REJECT("genZTUPrelu16bParams: range does not fit"), kFail;
    double sp = double(channel_value(in1, i));
    int kp = 0;
    if (!scale_down_d(Nhi, sp, kp, int64_t(1) << 26))
      return PREP_REJECT("genZTUPrelu16bParams: range does not fit"), kFail;
    uint32_t mA, mB;
    uint16_t eA, eB;
    // A factor of 0.75 becomes 0.75 * 2^26, four halvings bring it under 2^22, and the result is
    // mantissa 0x300000 with exponent 4.
    split_mant_exp<22>(float(((double(A) * sn) / double(a)) * 4096.0), 26, 7, mA, eA);
    split_mant_exp<22>(float((sp / double(a)) * 4096.0), 26, 7, mB, eB);
    w[4 * i + 0] = mant22_first(mA) | shift_field(kn + signed_exp(eA) + 7) | (uint32_t(neg) << 15) | (1u << 17) |
                   ((uint32_t(b) & 0xFFu) << 23);
    // The 16-bit zero point is split over the pair, low byte in the first word and high byte here:
    // 0x8000 is stored as 0 and 0x80.
    w[4 * i + 1] = mant22_second(mA) | (((uint32_t(b) >> 8) & 0xFFu) << 23);
    w[4 * i + 2] = mant22_first(mB) | shift_field(kp + signed_exp(eB) + 7) | (0x1FFFu << 18);
    w[4 * i + 3] = mant22_second(mB) | (0xFFu << 23);
  }
  const Rows r0 = rows_of(out0), r1 = rows_of(out1);
  int32_t const* bias = row_of(in0).p;
  for (uint32_t i = 0; i < d; ++i) {
    // Even channels fill the first 32 words of a group and odd ones the second: channels 0, 1, 2,
    // 3 start at words 0, 32, 2, 34, and channel 33 at 96.
    const uint32_t j = pair_pos(i);
    r0.p[j] = int32_t(w[4 * i]);
    r0.p[j + 1] = int32_t(w[4 * i + 1]);
    r0.p[r0.pitch + j] = int32_t(w[4 * i + 2]);
    r0.p[r0.pitch + j + 1] = int32_t(w[4 * i + 3]);
    // The bias rows hold one word a channel in plain order, not in the paired order of the
    // activation words.
    r1.p[i] = bias[i];
    r1.p[r1.pitch + i] = bias[i];
  }
  return 0;
}

// Uses the expanded form x * x / 6 + x / 2 for every range, with no separate path for a small M as
// in hard_swish_8.
int genHardSwish16bParams(CT<Tdefs::Int32>& out0, CT<Tdefs::Int32>& out1, CT<Tdefs::QuantInt32> const& in0,
                          Tensor const& in1, Tensor const& in2, Tensor const& in3) {
  const float a = scalar_value(in2);
  const int32_t b = scalar_i32(in3);
  const uint32_t d = depth(in1);
  if (d == 0) return 0;
  if (!steps_ok(in1, a, d, "genZTUHardSwish16bParams")) return kFail;
  const float M = a * float(65535 - b);
  std::vector<uint32_t> w(4 * size_t(d));
  for (uint32_t i = 0; i < d; ++i) {
    float s = channel_value(in1, i);
    int k = 0;
    if (!scale_down_f(M, s, k, 67108864.0f)) return PREP_REJECT("genZTUHardSwish16bParams: range does not fit"), kFail;
    float L = (s / a) * 65536.0f;
    // Keeps L at or below 1, since the shifts packed below take no exponent from mH or mL.
    for (int g = 0; L > 1.0f; ++g) {
      if (g >= kMaxScaleSteps) return PREP_REJECT("genZTUHardSwish16bParams: step does not fit"), kFail;
      s = s * 0.5f;
      k += 1;
      L = (s / a) * 65536.0f;
    }
    // The square coefficient s * s / (6 a) * 65536, multiplied in double and rounded to float
    // once.
    const float Qv = float((double(s) / 6.0) * double(L));
    uint32_t mQ, mH, mL;
    uint16_t eQ, eH, eL;
    split_mant_exp<22>(Qv, 54, 7, mQ, eQ);
    split_mant_exp<20>(L * 0.5f, 20, 7, mH, eH);
    split_mant_exp<22>(L, 22, 7, mL, eL);  // the exponents of mH and mL are not used
    w[4 * i + 0] = mant22_first(mQ) | shift_field(k + signed_exp(eQ) + 7) | ((mH & 0xFFFu) << 19);
    // mH has 20 bits, the low 12 in the first word and the high 8 here. L = 0.75 gives 0x60000,
    // stored as 0 and 0x60.
    w[4 * i + 1] = mant22_second(mQ) | (((mH >> 12) & 0xFFu) << 23);
    w[4 * i + 2] = mant22_first(mL) | shift_field(k + 7) | ((uint32_t(b) & 0xFFu) << 23);
    w[4 * i + 3] = mant22_second(mL) | (((uint32_t(b) >> 8) & 0xFFu) << 23);
  }
  const Rows r0 = rows_of(out0), r1 = rows_of(out1);
  int32_t const* bias = row_of(in0).p;
  for (uint32_t i = 0; i < d; ++i) {
    const uint32_t j = pair_pos(i);
    r0.p[j] = int32_t(w[4 * i]);
    r0.p[j + 1] = int32_t(w[4 * i + 1]);
    r0.p[r0.pitch + j] = int32_t(w[4 * i + 2]);
    r0.p[r0.pitch + j + 1] = int32_t(w[4 * i + 3]);
    r1.p[i] = bias[i];
    r1.p[r1.pitch + i] = bias[i];
  }
  return 0;
}

namespace {

template <size_t N>
int controls(CT<Tdefs::Int32>& out, uint32_t const (&words)[N]) {
  // Writes N words from the start of row 0 without a bounds test; the matching ctl_fits in the
  // table must name the same count.
  int32_t* p = row_of(out).p;
  for (size_t i = 0; i < N; ++i) p[i] = int32_t(words[i]);
  return 0;
}

}  // namespace

int genHardSwishControls(CT<Tdefs::Int32>& out) { return controls(out, {1u, 8u}); }
int genPreluControls(CT<Tdefs::Int32>& out) { return controls(out, {1u, 4u}); }
int genPrelu16bControls(CT<Tdefs::Int32>& out) { return controls(out, {0x401u, 0x20Du, 0x405u, 0x204u}); }
// Differs from the PReLU list in the last two words, where 8 replaces 4 in the low bits, just as
// in the 8-bit pair of lists.
int genHardSwish16bControls(CT<Tdefs::Int32>& out) { return controls(out, {0x401u, 0x20Du, 0x409u, 0x208u}); }

namespace {

using I32 = CT<Tdefs::Int32>;
using Q32 = CT<Tdefs::QuantInt32>;
using T = Tensor;

// The checks repeat their generator's parameter list, unused scalars included, so that both can be
// handed to CheckedOp together. Depth comes from the step tensor s.
bool hs_fits(I32& o0, I32& o1, Q32 const& b, T const& s, T const&, T const&) { return params_fit(o0, o1, b, s, false); }
bool hs_g_fits(I32& o0, I32& o1, Q32 const& b, T const& s, T const&, T const&, T const&) {
  return params_fit(o0, o1, b, s, false);
}
bool pr_fits(I32& o0, I32& o1, Q32 const& b, T const& s, T const&, T const&, T const& al) {
  return params_fit(o0, o1, b, s, false) && slopes_fit(al, depth(s));
}
bool pr_g_fits(I32& o0, I32& o1, Q32 const& b, T const& s, T const&, T const&, T const& al, T const&) {
  return params_fit(o0, o1, b, s, false) && slopes_fit(al, depth(s));
}
bool pr16_fits(I32& o0, I32& o1, Q32 const& b, T const& s, T const&, T const&, T const&, T const&, T const& al) {
  return params_fit(o0, o1, b, s, true) && slopes_fit(al, depth(s));
}
bool hs16_fits(I32& o0, I32& o1, Q32 const& b, T const& s, T const&, T const&) {
  return params_fit(o0, o1, b, s, true);
}
template <unsigned N>
bool ctl_fits(I32& o) {
  if (row_of(o).avail < N) return PREP_REJECT("activation controls hold %u of %u words", row_of(o).avail, N);
  return true;
}

#define ACT_ROW(name, impl, fits) OP_TABLE_ENTRY_CLASS("z::" name, name, nullptr, CheckedOp<&impl, &fits, 0x4u>)

// Two names appear twice; the second entry of each takes the extra option tensor that sets c. A
// new generator needs a check of the same parameters and, for controls, the right word count.
constexpr kora::op_table_row kActivationParamOps[] = {
    ACT_ROW("genZTUHardSwishParams", genHardSwishParams, hs_fits),
    ACT_ROW("genZTUHardSwishParams", genHardSwishParams_g, hs_g_fits),
    ACT_ROW("genZTUHardSwishControls", genHardSwishControls, ctl_fits<2>),
    ACT_ROW("genZTUPreluParams", genPreluParams, pr_fits),
    ACT_ROW("genZTUPreluParams", genPreluParams_g, pr_g_fits),
    ACT_ROW("genZTUPreluControls", genPreluControls, ctl_fits<2>),
    ACT_ROW("genZTUPrelu16bParams", genPrelu16bParams, pr16_fits),
    ACT_ROW("genZTUPrelu16bControls", genPrelu16bControls, ctl_fits<4>),
    ACT_ROW("genZTUHardSwish16bParams", genHardSwish16bParams, hs16_fits),
    ACT_ROW("genZTUHardSwish16bControls", genHardSwish16bControls, ctl_fits<4>),
};

#undef ACT_ROW

}  // namespace

// The template is defined in this source file, so other translation units can link only to the
// widths instantiated here; a new width needs its own line.
template void split_mant_exp<12>(float, int, int, uint32_t&, uint16_t&);
template void split_mant_exp<20>(float, int, int, uint32_t&, uint16_t&);
template void split_mant_exp<22>(float, int, int, uint32_t&, uint16_t&);

}  // namespace kdu_prep

KDU_OP_TABLE(activation_params, kdu_prep::kActivationParamOps);
