// The 16-bit activations (tanh, sigmoid, swish, logarithm, ELU, rounding,
// arctangent), the sign, logical AND and float clamp, each against the
// function of the dequantised input, requantised, within the bound its file
// states, and against the worked values.
#include <bit>
#include <cmath>
#include <limits>

#include "lut_test_util.h"

namespace {

using namespace luttest;
using namespace Tdefs;

// Runs a one-input elementwise op over every element of a tensor of type T
// and checks model(code) within tol(code); extra inputs after the data.
template <typename T>
void elementwise16(std::string const& sig, std::vector<uint32_t> dims, Quant in_q, Quant out_q,
                   std::vector<Tensor const*> const& extra_fn_unused, std::function<std::vector<Tensor const*>(OneOp&)> extra,
                   std::function<double(int64_t code)> model, std::function<double(double want)> tol,
                   std::array<unsigned, 4> in_pads = {0, 0, 0, 0}) {
  (void)extra_fn_unused;
  SCOPED_TRACE(sig);
  using E = typename CT<T>::element_type;
  OneOp t;
  CT<T>* in;
  CT<T>* out;
  if constexpr (CT<T>::layout::chunked) {
    in = t.crouton<T>(dims, in_pads, in_q.off, in_q.scale);
    out = t.crouton<T>(dims, in_pads, out_q.off, out_q.scale);
  } else {
    in = t.flat<T>(dims, in_q.off, in_q.scale);
    out = t.flat<T>(dims, out_q.off, out_q.scale);
  }
  // The element count decides how far the counted codes go: {1, 16, 64, 64} holds 65536 elements,
  // so each 16-bit code is written exactly once and the generator is not drawn on.
  Codes c(dims[3] + 3);
  int64_t n = 0;
  for_each_index(dims, [&](long b, long h, long w, long d) {
    // Every code of the range in turn, then random ones.
    const uint32_t r = n < 65536 ? uint32_t(n) : c.next();
    // The conversion wraps for a signed 16-bit element type, so counting up from 0 also reaches
    // the negative codes: r = 40000 is stored as -25536.
    at(in, b, h, w, d) = E(r);
    ++n;
  });
  // The data tensor comes first and the extra inputs follow in the order extra returns them. extra
  // is handed t, so parameter blocks and scalars are made on the same OneOp that runs the op.
  std::vector<Tensor const*> inputs = {in};
  for (Tensor const* x : extra(t)) inputs.push_back(x);
  ASSERT_EQ(run_op(t, sig, inputs, {out}), 0);
  double worst = 0;
  for_each_index(dims, [&](long b, long h, long w, long d) {
    // The code is read back from the tensor and not recomputed from n, so the model sees the
    // wrapped, signed value where the element type is signed.
    const int64_t code = int64_t(at(in, b, h, w, d));
    const double want = model(code);
    const double got = double(at(out, b, h, w, d));
    // The worst error is updated before the assertion, so a failing element counts towards it too.
    worst = std::max(worst, std::fabs(got - want));
    // The assertion returns from the lambda only, so the walk goes on after a failure and each
    // further element out of bounds is reported as well.
    ASSERT_LE(std::fabs(got - want), tol(want)) << "code " << code << " want " << want << " got " << got;
  });
  // gtest keeps the last value recorded under a key, so in a test that runs several rows the
  // property holds the worst error of the final row.
  testing::Test::RecordProperty("worst", std::to_string(worst));
}

// This clamps without rounding: a model returns a fractional code, and the rounding of the op has
// to fit into the tolerance.
double clampq(double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; }

// ---- tanh and sigmoid ----

// The parameter block from the input step, as its definition gives it.
std::vector<int32_t> tanh_block(float step, int32_t in_off, bool sigmoid) {
  // K is the number of internal units per 1.0 of input. Since sigmoid(x) = (1 + tanh(x / 2)) / 2,
  // sigmoid can use the tanh curve at half the argument, which is why its K is half as large.
  const float K = sigmoid ? 6144.0f : 12288.0f;
  const float v = step * K;
  // E is the biased exponent of v after a nudge by 1 + 2^-15. Without the nudge a v just below a
  // power of two would give a multiplier that rounds up to 32768; with it such a v takes the next
  // exponent, and the multiplier stays at or below 32767.
  const int E = int((std::bit_cast<uint32_t>(v * std::bit_cast<float>(0x3F800100u)) >> 23) & 0xFF);
  const int shift = std::min(141 - E, 15);
  // For E from 126 up the shift brings v to a multiplier of 16384 or more; the cap at 15 leaves
  // smaller v with a smaller multiplier. Example: step 1/4096 for tanh gives v = 3, E = 128, shift
  // 13 and mult 3 x 8192 = 24576; for sigmoid v = 1.5, shift 14 and again 24576.
  const int32_t mult = int32_t(std::round(std::ldexp(v, shift)));
  return {mult, shift, in_off, sigmoid ? 1 : 0};
}

// The number of words becomes the depth of the tensor, which is how a test passes a block that is
// too short. The words are copied in as they stand, so their order must be the one the op reads.
Tensor const* block_tensor(OneOp& t, std::vector<int32_t> const& words) {
  auto* b = t.flat<Int32>({1, 1, 1, uint32_t(words.size())});
  std::memcpy(b->data_ptr(), words.data(), 4 * words.size());
  return b;
}

template <typename T>
void tanh_rows(std::string const& variant, std::string const& code, bool sigmoid) {
  constexpr bool is_signed = CT<T>::dtype == DType::QInt16;
  // With this step the signed codes cover -8 to 8 and the unsigned ones, offset 30000, about -7.3
  // to 8.7, so both flat tails of the curves are reached.
  const float step = 1.0f / 4096;
  const int32_t in_off = is_signed ? 0 : 30000;
  const auto words = tanh_block(step, in_off, sigmoid);
  // The expected codes use the fixed units of the function and not the quantisation of the output
  // tensor, which is set to offset 0 and scale 1. Where tanh rounds to 1 the signed result 32768
  // clamps to 32767.
  auto model = [&](int64_t c) {
    const double x = double(is_signed ? int16_t(c) : c - in_off) * step;
    const double y = sigmoid ? 1.0 / (1.0 + std::exp(-x)) : std::tanh(x);
    // Signed: units of 1/32768; unsigned: offset 32768 (tanh) or units of 1/65536 (sigmoid).
    if (is_signed) return clampq(y * 32768.0, -32768, 32767);
    return clampq(sigmoid ? y * 65536.0 : 32768.0 + y * 32768.0, 0, 65535);
  };
  // The tolerance is 8 codes for unsigned sigmoid and 6 otherwise. The unsigned sigmoid code is
  // the finer one, 1/65536 against 1/32768, so its 8 codes are a smaller error in value than the 6
  // of the others.
  elementwise16<T>(variant + "@" + code + "*2.fi", {1, 16, 64, 64}, {in_off, step}, {0, 1.0f}, {},
                   [&](OneOp& t) { return std::vector<Tensor const*>{block_tensor(t, words)}; }, model,
                   [&](double) { return sigmoid && !is_signed ? 8.0 : 6.0; });
}

// The letters of the signature must agree with the tensor type: f or F for flat, c or C for
// crouton, the capital for the TCM type, then h for signed and H for unsigned codes.
TEST(Tanh16, EveryRowAgainstTheFunction) {
  for (bool s : {false, true}) {
    const std::string v = s ? "sigmoid_16" : "tanh_16";
    tanh_rows<QuantInt16>(v, "fh", s);
    tanh_rows<QuantInt16_TCM>(v, "Fh", s);
    tanh_rows<QuantUint16>(v, "fH", s);
    tanh_rows<QuantUint16_TCM>(v, "FH", s);
    tanh_rows<QUint16Crouton>(v, "cH", s);
    tanh_rows<QUint16Crouton_TCM>(v, "CH", s);
  }
}

TEST(Tanh16, WorkedValues) {
  // The shift is 0 in these rows, so u is the plain product and 12288 units make 1.0 for tanh. The
  // row with x = 12288 therefore asks for tanh(1) x 32768 = 24955.9 and expects 24955.
  struct Row {
    char const* sig;
    bool is_signed, sigmoid;
    int32_t x;       // input code
    uint32_t mult;   // u = |x - off| x mult >> 0
    int32_t want;    // output code
  };
  // The saturated ends are symmetric about the midpoint and stop short of the limits of the type:
  // 32766 and -32766 for signed codes, 65534 and 1 for unsigned ones. In the row with code 31000,
  // u = 30000 x 3 = 90000, far out on the flat part.
  const Row rows[] = {
      {"tanh_16@fh*2.fi", true, false, 0, 1, 0},
      {"sigmoid_16@fh*2.fi", true, true, 0, 1, 16384},
      {"tanh_16@fH*2.fi", false, false, 1000, 1, 32768},
      {"sigmoid_16@fH*2.fi", false, true, 1000, 1, 32768},
      {"tanh_16@fh*2.fi", true, false, 12288, 1, 24955},
      {"tanh_16@fh*2.fi", true, false, 32767, 3, 32766},
      {"tanh_16@fh*2.fi", true, false, -32768, 3, -32766},
      {"tanh_16@fH*2.fi", false, false, 1000 + 30000, 3, 65534},
      {"tanh_16@fH*2.fi", false, false, 0, 65535, 1},
  };
  for (Row const& r : rows) {
    SCOPED_TRACE(std::string(r.sig) + " x " + std::to_string(r.x));
    OneOp t;
    // Base pointers let both branches share the run below; at() needs the concrete type, so each
    // branch writes its one input code through its own typed pointer.
    Tensor *in, *out;
    if (r.is_signed) {
      auto* i = t.flat<QuantInt16>({1, 1, 1, 1});
      in = i;
      out = t.flat<QuantInt16>({1, 1, 1, 1});
      at(i, 0, 0, 0, 0) = int16_t(r.x);
    } else {
      auto* i = t.flat<QuantUint16>({1, 1, 1, 1});
      in = i;
      out = t.flat<QuantUint16>({1, 1, 1, 1});
      at(i, 0, 0, 0, 0) = uint16_t(r.x);
    }
    // The block is written by hand as mult, shift 0, offset 1000 and the sigmoid flag. An unsigned
    // x of 1000 is thus the zero of the input, and those rows expect the midpoint 32768.
    ASSERT_EQ(run_op(t, r.sig, {in, block_tensor(t, {int32_t(r.mult), 0, 1000, r.sigmoid ? 1 : 0})}, {out}), 0);
    // There is a single element, so the first one of the raw data is the output. The cast has to
    // match the signedness of the row, or -32766 would be read as 32770.
    const int32_t got = r.is_signed ? int32_t(*static_cast<int16_t*>(out->raw_data()))
                                    : int32_t(*static_cast<uint16_t*>(out->raw_data()));
    EXPECT_EQ(got, r.want);
  }
  // Sigmoid on unsigned codes never writes an odd code.
  OneOp t;
  auto* in = t.flat<QuantUint16>({1, 1, 1, 65});
  auto* out = t.flat<QuantUint16>({1, 1, 1, 65});
  // Codes 0 to 64000 with step 0.001 and offset 30000 run from x = -30 to 34, so the parity check
  // covers both tails as well as the slope.
  for (long d = 0; d < 65; ++d) at(in, 0, 0, 0, d) = uint16_t(d * 1000);
  ASSERT_EQ(run_op(t, "sigmoid_16@fH*2.fi", {in, block_tensor(t, tanh_block(0.001f, 30000, true))}, {out}), 0);
  for (long d = 0; d < 65; ++d) EXPECT_EQ(at(out, 0, 0, 0, d) % 2, 0) << d;
  // A block of fewer than four words is refused.
  OneOp u;
  // Three words give a block of depth 3. The refusal is expected as status 255, unlike the -1 that
  // refused clamp bounds give further down.
  auto* a = u.flat<QuantUint16>({1, 1, 1, 4});
  auto* b = u.flat<QuantUint16>({1, 1, 1, 4});
  EXPECT_EQ(run_op(u, "tanh_16@fH*2.fi", {a, block_tensor(u, {1, 2, 3})}, {b}), 255);
}

// ---- swish ----

std::vector<int32_t> swish_block(float in_step, int32_t in_off, float out_step, int32_t out_off) {
  // Swish is x times sigmoid(x), so the multiplier and shift come from the sigmoid block; the
  // sigmoid flag itself is not passed on.
  auto w = tanh_block(in_step, in_off, true);
  // The output factor in units of 2^-31. The factor 8 keeps three fraction bits in the output
  // code, and bias_out below is scaled by 8 to match. With in_step 1/2048 and out_step 1/3000 this
  // is about 8 x 3000 / (2048 x 65536) x 2^31 = 384000.
  const double R = double(in_step * 8.0f * (1.0f / 65536) * (1.0f / out_step)) * 2147483648.0;
  // The cap keeps the factor within a positive int32, since the block carries it as a signed word.
  const uint32_t out_mult = uint32_t(std::min(std::nearbyint(R), 2147483647.0));
  // Two fused steps form bias_in = (2 in_off - 65535) x 32768 + 32768 - in_off. For in_off =
  // 32768, t is 1 and bias_in is 32768.
  const float t = std::fma(float(in_off), 2.0f, -65535.0f);
  const int32_t bias_in = int32_t(std::fma(t, 32768.0f, 32768.0f - float(in_off)));
  // Adding 2^30 before the shift by 31 rounds to nearest. With out_mult 384000 and bias_in 32768
  // the quotient is 5.86, so prod is 6, and for out_off 2000 the output bias is 8 x 2000 - 6 =
  // 15994.
  const int64_t prod = (int64_t(out_mult) * bias_in + (int64_t(1) << 30)) >> 31;
  const int32_t bias_out = int32_t(uint32_t(8 * out_off - prod));
  return {w[0], w[1], in_off, int32_t(out_mult), bias_in, bias_out};
}

template <typename T>
void swish_row(char const* sig, std::array<unsigned, 4> pads = {0, 0, 0, 0}) {
  const float in_step = 1.0f / 2048, out_step = 1.0f / 3000;
  const int32_t in_off = 32768, out_off = 2000;
  const auto words = swish_block(in_step, in_off, out_step, out_off);
  auto model = [&](int64_t c) {
    const double x = double(c - in_off) * in_step;
    return clampq(out_off + x / (1.0 + std::exp(-x)) / out_step, 0, 65535);
  };
  // The allowance grows with the distance from the output offset, because an error in the factor
  // scales with the result: 2000 codes away it is 2.8 codes.
  auto tol = [&](double want) { return 2.0 + std::fabs(want - out_off) * 4e-4; };
  elementwise16<T>(sig, {1, 5, 64, 64}, {in_off, in_step}, {out_off, out_step}, {},
                   [&](OneOp& t) { return std::vector<Tensor const*>{block_tensor(t, words)}; }, model, tol, pads);
}

TEST(Swish16, EveryRowAgainstTheFunction) {
  swish_row<QuantUint16>("Swish_16@fH*2.fi");
  swish_row<QuantUint16_TCM>("Swish_16@FH*2.fi");
  swish_row<QUint16Crouton>("Swish_16@cH*2.fi");
  swish_row<QUint16Crouton_TCM>("Swish_16@CH*2.fi");
  // A leading height pad: the rows holding data are computed.
  swish_row<QUint16Crouton>("Swish_16@cH*2.fi", {0, 3, 0, 0});
}

TEST(Swish16, CroutonRowsOutsideTheDataAreLeftAlone) {
  OneOp t;
  // A 16-bit block has 8 rows of 4 pixels by 32 channels. Width 4 and depth 32 fill a row
  // completely, and the height pad of 3 puts the two data rows at block rows 3 and 4.
  auto* in = t.crouton<QUint16Crouton>({1, 2, 4, 32}, {0, 3, 0, 0}, 32768, 1.0f / 2048);
  auto* out = t.crouton<QUint16Crouton>({1, 2, 4, 32}, {0, 3, 0, 0}, 2000, 1.0f / 3000);
  uint16_t* blk = static_cast<uint16_t*>(out->blocktab_ptr()[0]);
  // The marker 0xEEEE is 61166. With these steps an output cannot exceed 2000 + 16 x 3000 = 50000,
  // so a computed halfword cannot be mistaken for an untouched one, whatever the input holds.
  for (int i = 0; i < 1024; ++i) blk[i] = 0xEEEE;
  ASSERT_EQ(run_op(t, "Swish_16@cH*2.fi", {in, block_tensor(t, swish_block(1.0f / 2048, 32768, 1.0f / 3000, 2000))},
                   {out}),
            0);
  for (int r = 0; r < 8; ++r)
    for (int i = 0; i < 128; ++i) EXPECT_EQ(blk[128 * r + i] == 0xEEEE, r < 3 || r >= 5) << r;
}

// ---- logarithm ----

template <typename T>
void log_row(char const* sig) {
  const float in_step = 1.0f / 1024, out_step = 1.0f / 2000;
  const int32_t in_off = 100, out_off = 30000;
  auto model = [&](int64_t c) {
    // Codes at or below the offset would have no logarithm, so the input is floored at 2^-16. That
    // gives ln = -11.09 and the lowest expected code, 30000 - 22181 = 7819.
    const double x = std::max(double(c - in_off) * in_step, std::ldexp(1.0, -16));
    return clampq(out_off + std::log(x) / out_step, 0, 65535);
  };
  // ln within 2.3 / 32768 of the polynomial, the input quantised to Q15.
  auto tol = [&](double) { return 1.0 + (3.0 / 32768) / out_step; };
  // With 2000 codes per unit the tolerance comes to 1 + 3 x 2000 / 32768, about 1.18 codes.
  elementwise16<T>(sig, {1, 8, 64, 64}, {in_off, in_step}, {out_off, out_step}, {},
                   [](OneOp&) { return std::vector<Tensor const*>{}; }, model, tol);
}

TEST(Log16, EveryRowAgainstTheFunction) {
  log_row<QuantUint16>("Log_16@fH*2");
  log_row<QuantUint16_TCM>("Log_16@FH*2");
  log_row<QUint16Crouton>("Log_16@cH*2");
  log_row<QUint16Crouton_TCM>("Log_16@CH*2");
}

TEST(Log16, WorkedValuesAndReference) {
  OneOp t;
  auto* in = t.flat<QuantUint16>({1, 1, 1, 4}, 0, 1.0f / 64);
  auto* out = t.flat<QuantUint16>({1, 1, 1, 4}, 50000, 1.0f / 4096);
  at(in, 0, 0, 0, 0) = 64;   // 1.0
  at(in, 0, 0, 0, 1) = 256;  // 4.0 = 2^2: L = 2 x 22713 exactly
  at(in, 0, 0, 0, 2) = 0;    // 0: ln 2^-16
  at(in, 0, 0, 0, 3) = 16;   // 0.25
  ASSERT_EQ(run_op(t, "Log_16@fH*2", {in}, {out}), 0);
  EXPECT_EQ(at(out, 0, 0, 0, 0), 50000);
  // 22713 is ln 2 in units of 1/32768, so at 4096 codes per unit each factor of two moves the
  // output by 22713 / 8 = 2839.125 codes. This gives 55678.25 for 4.0, 4574 for the floored zero
  // and 44321.75 for 0.25.
  EXPECT_NEAR(at(out, 0, 0, 0, 1), 50000 + 2 * 22713.0 / 32768 * 4096, 1.0);
  EXPECT_NEAR(at(out, 0, 0, 0, 2), 50000 - 16 * 22713.0 / 32768 * 4096, 1.0);
  EXPECT_NEAR(at(out, 0, 0, 0, 3), 50000 - 2 * 22713.0 / 32768 * 4096, 1.0);
  // Reference: 0.0 for inputs at or below zero.
  OneOp r;
  auto* fi = r.flat<PlainFloat>({1, 1, 1, 3});
  auto* fo = r.flat<PlainFloat>({1, 1, 1, 3});
  at(fi, 0, 0, 0, 0) = 0.0f;
  at(fi, 0, 0, 0, 1) = -2.0f;
  at(fi, 0, 0, 0, 2) = opaque(2.5f);
  ASSERT_EQ(run_op(r, "Log_16@t*2", {fi}, {fo}), 0);
  // The float form differs from the quantised one here: zero and negative inputs give 0.0 and not
  // the logarithm of a floor value.
  EXPECT_EQ(at(fo, 0, 0, 0, 0), 0.0f);
  EXPECT_EQ(at(fo, 0, 0, 0, 1), 0.0f);
  // The comparison is exact, and the float argument selects the float overload of std::log.
  EXPECT_EQ(at(fo, 0, 0, 0, 2), std::log(2.5f));
}

// ---- ELU ----

template <typename T>
void elu_row(char const* sig, float alpha, int32_t out_off) {
  const float in_step = 1.0f / 4000, out_step = 1.0f / 5000;
  const int32_t in_off = 40000;
  // Inputs below the offset approach out_off - alpha / out_step. The 32768 elements carry codes 0
  // to 32767, all below 40000, so these rows exercise the exponential side; the positive side has
  // its own test below.
  auto model = [&](int64_t c) {
    const double x = double(c - in_off) * in_step;
    const double y = x >= 0 ? x : alpha * (std::exp(x) - 1.0);
    return clampq(out_off + y / out_step, 0, 65535);
  };
  auto tol = [&](double want) { return 2.0 + std::fabs(want - out_off) * 2e-4; };
  elementwise16<T>(sig, {1, 8, 64, 64}, {in_off, in_step}, {out_off, out_step}, {},
                   [&](OneOp& t) { return std::vector<Tensor const*>{t.scalar<DType::Float32>(opaque(alpha))}; },
                   model, tol);
}

// The offsets place the negative limit at different heights: 10000 - 5000 = 5000, 6000 - 2500 =
// 3500, 8000 - 6500 = 1500, and 5001 - 5000 = 1, just above the clamp.
TEST(Elu16, EveryRowAgainstTheFunction) {
  elu_row<QuantUint16>("Elu_16@fH*2.t", 1.0f, 10000);
  elu_row<QuantUint16_TCM>("Elu_16@FH*2.t", 0.5f, 6000);
  elu_row<QUint16Crouton>("Elu_16@cH*2.t", 1.3f, 8000);
  elu_row<QUint16Crouton_TCM>("Elu_16@CH*2.t", 1.0f, 5001);
  // An output offset below alpha / out_step: the negative side clamps at 0.
  elu_row<QuantUint16>("Elu_16@fH*2.t", 1.0f, 1000);
}

// The positive side at the top code: with in_step / out_step = 1.25 the
// multiplier is 0x5000 with a left shift of 1, so P = 2 floor(0.625 d);
// P + out_offset reaches 65535 between d = 44428 (65534) and 44430 (65536,
// saturated), and P itself passes 65535 from d = 52429 on.
TEST(Elu16, PositiveSideSaturatesAtTheTopCode) {
  const int32_t out_off = 10000;
  OneOp t;
  auto* in = t.flat<QuantUint16>({1, 1, 2, 64}, 0, 1.0f / 4000);
  auto* out = t.flat<QuantUint16>({1, 1, 2, 64}, out_off, 1.0f / 5000);
  // Two windows of codes: row 0 runs from 44400 to 44463 across the point where the sum with the
  // offset saturates, row 1 from 65472 to 65535, where the product alone is already too large.
  for (long d = 0; d < 64; ++d) {
    at(in, 0, 0, 0, d) = uint16_t(44400 + d);
    at(in, 0, 0, 1, d) = uint16_t(65472 + d);
  }
  ASSERT_EQ(run_op(t, "Elu_16@fH*2.t", {in, t.scalar<DType::Float32>(opaque(1.0f))}, {out}), 0);
  for (long w = 0; w < 2; ++w)
    for (long d = 0; d < 64; ++d) {
      const int64_t x = at(in, 0, 0, w, d);
      // The integer division must come before the doubling, because the op drops the fraction
      // before its left shift. For 44428: 44428 x 5 / 8 = 27767, doubled 55534, plus 10000 gives
      // 65534.
      const int64_t want = std::min<int64_t>(std::min<int64_t>(2 * (x * 5 / 8), 65535) + out_off, 65535);
      EXPECT_EQ(int64_t(at(out, 0, 0, w, d)), want) << "code " << x;
    }
}

// Far below the input offset the exponential term vanishes and the code is
// Cneg, out_offset - alpha / out_step truncated toward zero: alphas on which
// one fused multiply-subtract and a separately rounded product truncate to
// different integers.
TEST(Elu16, FarNegativeCodeIsTheFusedOffsetTruncated) {
  const float out_step = opaque(1.0f) / 5000.0f, r = 1.0f / out_step;
  const int32_t out_off = 60000;
  auto fused = [&](float a) { return std::trunc(std::fma(-a, r, float(out_off))); };
  auto split = [&](float a) {
    // The volatile forces the product to be rounded to float on its own. Without it the compiler
    // could contract both steps into one fused operation, and split would equal fused.
    volatile float p = -a * r;
    return std::trunc(p + float(out_off));
  };
  std::vector<float> alphas;
  // Each c is a target code. Alpha starts where the result lands on the integer c, since only next
  // to an integer can a tiny rounding difference change the truncated value. The search then steps
  // outwards through neighbouring floats both ways and takes at most one alpha per c.
  for (int c = 20001; c < 21000 && alphas.size() < 4; ++c) {
    float up = float(out_off - c) / r, down = up;
    for (int k = 0; k < 64; ++k) {
      if (fused(up) != split(up)) {
        alphas.push_back(up);
        break;
      }
      if (fused(down) != split(down)) {
        alphas.push_back(down);
        break;
      }
      up = std::nextafter(up, INFINITY);
      down = std::nextafter(down, 0.0f);
    }
  }
  // Guards the loop below, which would pass without testing anything if the search had found no
  // alpha.
  ASSERT_EQ(alphas.size(), 4u);
  for (float alpha : alphas) {
    SCOPED_TRACE(alpha);
    OneOp t;
    // With offset 65535 and step 0.01 the codes 0 to 63 lie near x = -655, where exp(x) is far
    // below the smallest float, so all 64 outputs must equal the same constant.
    auto* in = t.flat<QuantUint16>({1, 1, 1, 64}, 65535, 0.01f);
    auto* out = t.flat<QuantUint16>({1, 1, 1, 64}, out_off, out_step);
    for (long d = 0; d < 64; ++d) at(in, 0, 0, 0, d) = uint16_t(d);
    ASSERT_EQ(run_op(t, "Elu_16@fH*2.t", {in, t.scalar<DType::Float32>(opaque(alpha))}, {out}), 0);
    for (long d = 0; d < 64; ++d) EXPECT_EQ(long(at(out, 0, 0, 0, d)), long(fused(alpha))) << d;
  }
}

// ---- rounding ----

template <typename T>
void round_row(char const* sig, std::vector<uint32_t> dims, float in_step, float out_step) {
  const int32_t in_off = 30001, out_off = 20000;
  // nearbyint rounds halves to even in the default rounding mode, and the rounding happens on the
  // real value before the division by the output step.
  auto model = [&](int64_t c) {
    return clampq(out_off + std::nearbyint(double(c - in_off) * in_step) / out_step, 0, 65535);
  };
  // A tolerance of 0.5 asks for the nearest code. With out_step 2.0 an odd rounded value falls
  // between two codes, 3 giving 1.5, and either neighbour passes.
  elementwise16<T>(sig, dims, {in_off, in_step}, {out_off, out_step}, {},
                   [](OneOp&) { return std::vector<Tensor const*>{}; }, model, [](double) { return 0.5; });
}

TEST(Round16, EveryRowAgainstTheFunction) {
  round_row<QuantUint16>("Round16@fH*2", {1, 8, 64, 64}, 0.25f, 1.0f);
  round_row<QuantUint16_TCM>("Round16@FH*2", {1, 3, 64, 64}, 0.1f, 0.5f);
  round_row<QUint16Crouton>("Round16@cH*2", {2, 3, 32, 64}, 1.5f, 1.0f);
  round_row<QUint16Crouton_TCM>("Round16@CH*2", {1, 9, 30, 70}, 0.5f, 2.0f);
  // Half-way cases to even: in step 0.5, codes 5 and 7 above the offset (2.5 and 3.5).
  OneOp t;
  auto* in = t.flat<QuantUint16>({1, 1, 1, 4}, 100, 0.5f);
  auto* out = t.flat<QuantUint16>({1, 1, 1, 4}, 1000, 1.0f);
  // Around offset 100 these are 2.5, 3.5, -2.5 and -3.5. Ties to even give 2, 4, -2 and -4, hence
  // 1002, 1004, 998 and 996; rounding halves away from zero would give 1003 and 997 for the first
  // and third.
  const int codes[4] = {105, 107, 95, 93};
  for (long d = 0; d < 4; ++d) at(in, 0, 0, 0, d) = uint16_t(opaque(codes[d]));
  ASSERT_EQ(run_op(t, "Round16@fH*2", {in}, {out}), 0);
  EXPECT_EQ(at(out, 0, 0, 0, 0), 1002);
  EXPECT_EQ(at(out, 0, 0, 0, 1), 1004);
  EXPECT_EQ(at(out, 0, 0, 0, 2), 998);
  EXPECT_EQ(at(out, 0, 0, 0, 3), 996);
}

// ---- arctangent ----

template <typename T>
void atan_row(char const* sig, float in_step, float out_step) {
  const int32_t in_off = 32768, out_off = 32000;
  auto model = [&](int64_t c) {
    // The factor 0.99999 is part of the expected result and appears again in the worked value for
    // atan(1) below, so the two have to change together.
    return clampq(out_off + std::atan(double(c - in_off) * in_step) * 0.99999 / out_step, 0, 65535);
  };
  auto tol = [&](double want) { return 1.0 + std::fabs(want - out_off) / 4096; };
  elementwise16<T>(sig, {1, 8, 64, 64}, {in_off, in_step}, {out_off, out_step}, {},
                   [](OneOp&) { return std::vector<Tensor const*>{}; }, model, tol);
}

// At 20000 codes per radian the limit of -pi/2 lies 31416 codes below the offset 32000 and still
// fits. At 40000 codes per radian, in the last row, it lies 62832 below and clamps to 0.
TEST(Atan16, EveryRowAgainstTheFunction) {
  atan_row<QuantUint16>("Atan_16@fH*2", 1.0f / 1000, 1.0f / 20000);
  atan_row<QuantUint16_TCM>("Atan_16@FH*2", 1.0f / 8192, 1.0f / 16384);
  atan_row<QUint16Crouton>("Atan_16@cH*2", 0.3f, 1.0f / 20000);
  atan_row<QUint16Crouton_TCM>("Atan_16@CH*2", 1.0f / 30, 1.0f / 10000);
  // Saturation with a large reciprocal step.
  atan_row<QuantUint16>("Atan_16@fH*2", 0.01f, 1.0f / 40000);
}

TEST(Atan16, SymmetryAndExactOne) {
  OneOp t;
  auto* in = t.flat<QuantUint16>({1, 1, 1, 5}, 1000, 1.0f / 256);
  auto* out = t.flat<QuantUint16>({1, 1, 1, 5}, 30000, 1.0f / 8192);
  // One zero and two mirrored pairs about offset 1000: 1256 and 744 are +1 and -1, 1700 and 300
  // are 700 codes to either side. The pairs must come out at equal distances from 30000, so
  // rounding has to be symmetric about the offset.
  const int codes[5] = {1000, 1256, 744, 1700, 300};
  for (long d = 0; d < 5; ++d) at(in, 0, 0, 0, d) = uint16_t(codes[d]);
  ASSERT_EQ(run_op(t, "Atan_16@fH*2", {in}, {out}), 0);
  EXPECT_EQ(at(out, 0, 0, 0, 0), 30000);
  EXPECT_EQ(int(at(out, 0, 0, 0, 1)) - 30000, 30000 - int(at(out, 0, 0, 0, 2)));
  EXPECT_EQ(int(at(out, 0, 0, 0, 3)) - 30000, 30000 - int(at(out, 0, 0, 0, 4)));
  EXPECT_NEAR(at(out, 0, 0, 0, 1), 30000 + std::atan(1.0) * 8192 * 0.99999, 1.0);
}

// ---- sign ----

template <typename T>
void sign_row(char const* sig, int32_t out_off, float out_scale) {
  SCOPED_TRACE(std::string(sig) + " out offset " + std::to_string(out_off));
  using E = typename CT<T>::element_type;
  constexpr int64_t qmax = sizeof(E) == 1 ? 255 : 65535;
  const std::vector<uint32_t> dims = {2, 9, 10, 40};
  OneOp t;
  CT<T>* in;
  CT<T>* out;
  if constexpr (CT<T>::layout::chunked) {
    in = t.crouton<T>(dims, {0, 0, 0, 0}, 100, 0.5f);
    // The output has a height pad of 1 and the input none, so the same element lies in different
    // block rows of the two tensors and the op cannot copy positions across.
    out = t.crouton<T>(dims, {0, 1, 0, 0}, out_off, out_scale);
  } else {
    in = t.flat<T>(dims, 100, 0.5f);
    out = t.flat<T>(dims, out_off, out_scale);
  }
  Codes c(1);
  // Codes 95 to 105 lie closely around the input offset 100, so below, equal and above all occur
  // often.
  for_each_index(dims, [&](long b, long h, long w, long d) { at(in, b, h, w, d) = E(95 + c.next() % 11); });
  ASSERT_EQ(run_op(t, sig, {in}, {out}), 0);
  // The three possible outputs are -1, 0 and 1 requantised, then clamped. Offset 50 with scale
  // 0.05 gives 70, 30 and 50; an offset outside the code range, such as 300 or -5, makes all three
  // clamp to the same end.
  const int64_t plus = std::clamp<int64_t>(std::nearbyint(out_off + 1.0 / out_scale), 0, qmax);
  const int64_t minus = std::clamp<int64_t>(std::nearbyint(out_off - 1.0 / out_scale), 0, qmax);
  const int64_t zero = std::clamp<int64_t>(out_off, 0, qmax);
  for_each_index(dims, [&](long b, long h, long w, long d) {
    const int64_t x = at(in, b, h, w, d);
    ASSERT_EQ(int64_t(at(out, b, h, w, d)), x > 100 ? plus : x < 100 ? minus : zero);
  });
}

TEST(Sign, EveryRow) {
  sign_row<QuantUint8>("ElementWiseSign@fB*2", 128, 1.0f / 128);  // plus clamps to 255, minus is 0
  sign_row<QuantUint8_TCM>("ElementWiseSign@FB*2", 300, 0.1f);  // the zero code clamps, no wrap
  sign_row<QUint8Crouton>("ElementWiseSign@cB*2", 50, 0.05f);
  sign_row<QUint8Crouton_TCM>("ElementWiseSign@CB*2", -5, 1.0f);
  sign_row<QuantUint16>("ElementWiseSign@fH*2", 30000, 1.0f / 1000);
  sign_row<QuantUint16_TCM>("ElementWiseSign@FH*2", 70000, 0.001f);
  sign_row<QUint16Crouton>("ElementWiseSign@cH*2", 3, 0.25f);
  sign_row<QUint16Crouton_TCM>("ElementWiseSign@CH*2", 65535, 1.0f / 3);
  OneOp t;
  auto* in = t.flat<PlainFloat>({1, 1, 1, 4});
  auto* out = t.flat<QuantUint8>({1, 1, 1, 4}, 10, 0.5f);
  // NaN is neither above nor below zero, so it takes the code of zero, 10. The scale 0.5 puts -1
  // and 1 two codes away, at 8 and 12.
  const float v[4] = {-3.0f, 0.0f, 2.0f, std::numeric_limits<float>::quiet_NaN()};
  for (long d = 0; d < 4; ++d) at(in, 0, 0, 0, d) = v[d];
  ASSERT_EQ(run_op(t, "ElementWiseSign@t*2", {in}, {out}), 0);
  EXPECT_EQ(at(out, 0, 0, 0, 0), 8);
  EXPECT_EQ(at(out, 0, 0, 0, 1), 10);
  EXPECT_EQ(at(out, 0, 0, 0, 2), 12);
  EXPECT_EQ(at(out, 0, 0, 0, 3), 10);
}

// ---- logical AND ----

template <typename T>
void and_row(char const* sig, std::vector<uint32_t> da, std::vector<uint32_t> db) {
  SCOPED_TRACE(sig);
  std::vector<uint32_t> dm(4);
  // On each axis the sizes are equal or one of them is 1, so the larger is the broadcast size.
  for (int i = 0; i < 4; ++i) dm[size_t(i)] = std::max(da[size_t(i)], db[size_t(i)]);
  OneOp t;
  CT<T>*a, *b, *o;
  if constexpr (CT<T>::layout::chunked) {
    a = t.crouton<T>(da, {0, 0, 0, 0}, 3);
    b = t.crouton<T>(db, {0, 0, 0, 0}, 200);
    o = t.crouton<T>(dm, {0, 0, 0, 0}, 77, 0.3f);
  } else {
    // A code equal to its own tensor's offset counts as false, so the two inputs have different
    // false codes, 3 and 200. The output offset 77 and scale 0.3 must have no effect: the result
    // is the plain code 0 or 1.
    a = t.flat<T>(da, 3);
    b = t.flat<T>(db, 200);
    o = t.flat<T>(dm, 77, 0.3f);
  }
  Codes c(2);
  // About half the elements are pinned to the false code; with purely random bytes nearly all
  // would be true and the false cases hardly seen.
  for_each_index(da, [&](long i, long h, long w, long d) { at(a, i, h, w, d) = uint8_t(c.next() % 2 ? 3 : c.next()); });
  for_each_index(db, [&](long i, long h, long w, long d) { at(b, i, h, w, d) = uint8_t(c.next() % 2 ? 200 : c.next()); });
  ASSERT_EQ(run_op(t, sig, {a, b}, {o}), 0);
  for_each_index(dm, [&](long i, long h, long w, long d) {
    // An axis of size 1 is read at index 0 for each output position; other axes use the output
    // index itself.
    auto pick = [](std::vector<uint32_t> const& dd, long j, int k) { return dd[size_t(k)] == 1 ? 0 : j; };
    const uint8_t x = at(a, pick(da, i, 0), pick(da, h, 1), pick(da, w, 2), pick(da, d, 3));
    const uint8_t y = at(b, pick(db, i, 0), pick(db, h, 1), pick(db, w, 2), pick(db, d, 3));
    ASSERT_EQ(at(o, i, h, w, d), (x != 3 && y != 200) ? 1 : 0) << i << " " << h << " " << w << " " << d;
  });
}

// The rows cover broadcasting of the first input over height and width, equal shapes, the second
// input over height, and the second over width and depth together.
TEST(And, EveryRowWithBroadcasting) {
  and_row<QuantUint8>("And@fB*3", {1, 1, 1, 32}, {1, 4, 4, 32});
  and_row<QuantUint8_TCM>("And@FB*3", {2, 5, 9, 40}, {2, 5, 9, 40});
  and_row<QUint8Crouton>("And@cB*3", {1, 5, 7, 33}, {1, 1, 7, 33});
  and_row<QUint8Crouton_TCM>("And@CB*3", {1, 10, 9, 64}, {1, 10, 1, 1});
}

// ---- clamp ----

TEST(Clamp, BothRows) {
  for (char const* sig : {"Clamp@t*4", "Clamp@ff*4"}) {
    SCOPED_TRACE(sig);
    OneOp t;
    auto* in = t.flat<PlainFloat>({1, 1, 2, 4});
    auto* out = t.flat<PlainFloat>({1, 1, 2, 4});
    auto* lo = t.flat<PlainFloat>({1, 1, 1, 1});
    auto* hi = t.flat<PlainFloat>({1, 1, 1, 1});
    at(lo, 0, 0, 0, 0) = -1.0f;
    at(hi, 0, 0, 0, 0) = 2.0f;
    const float v[8] = {-5.0f, -1.0f, 0.5f, 2.0f, 7.0f, std::numeric_limits<float>::quiet_NaN(), -0.0f, 1e30f};
    // A NaN input is expected to come out as the upper bound, and -0.0 must keep its sign. That is
    // why the results are compared as bits: == would accept 0.0 for -0.0.
    const float want[8] = {-1.0f, -1.0f, 0.5f, 2.0f, 2.0f, 2.0f, -0.0f, 2.0f};
    for (long i = 0; i < 8; ++i) at(in, 0, 0, i / 4, i % 4) = opaque(v[i]);
    ASSERT_EQ(run_op(t, sig, {in, lo, hi}, {out}), 0);
    for (long i = 0; i < 8; ++i)
      EXPECT_EQ(std::bit_cast<uint32_t>(at(out, 0, 0, i / 4, i % 4)), std::bit_cast<uint32_t>(want[i])) << i;
    // lo = hi and NaN bounds are refused, nothing written.
    for (float h : {-1.0f, std::numeric_limits<float>::quiet_NaN()}) {
      OneOp u;
      auto* in2 = u.flat<PlainFloat>({1, 1, 1, 4});
      auto* out2 = u.flat<PlainFloat>({1, 1, 1, 4});
      auto* lo2 = u.flat<PlainFloat>({1, 1, 1, 1});
      auto* hi2 = u.flat<PlainFloat>({1, 1, 1, 1});
      at(lo2, 0, 0, 0, 0) = -1.0f;
      // Neither -1 < -1 nor -1 < NaN holds, so both bounds fail the same test. A check written as
      // lo >= hi would let the NaN through.
      at(hi2, 0, 0, 0, 0) = h;
      // The outputs are preset to 9.0 so that the check after the refused run can tell that they
      // were not written.
      for (long d = 0; d < 4; ++d) at(out2, 0, 0, 0, d) = 9.0f;
      std::string log;
      EXPECT_EQ(run_op(u, sig, {in2, lo2, hi2}, {out2}, &log), -1);
      EXPECT_NE(log.find("ERROR:clamp: lo -1.000000 not < hi"), std::string::npos) << log;
      for (long d = 0; d < 4; ++d) EXPECT_EQ(at(out2, 0, 0, 0, d), 9.0f);
    }
  }
}

}  // namespace
