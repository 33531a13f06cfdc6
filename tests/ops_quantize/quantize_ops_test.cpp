// z::Quantize rows through a one-op blob: each row against the element
// formula of its own arithmetic, on values read at run time.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "fused_rounding.h"
#include "quant_models.h"

namespace {

using namespace iotest;
using namespace qtest;
using namespace Tdefs;

// A model's answer for an input too close to a rounding boundary to call.
constexpr int64_t kSkip = std::numeric_limits<int64_t>::min();

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Inputs of every class: zeros, subnormals, half-integer quotients for the
// scales used, values near and past every saturation limit, NaN, infinities.
std::vector<float> float_inputs() {
  std::vector<float> v = {0.0f, -0.0f, 1e-40f, -1e-40f, 1e-45f, 2.5f, -2.5f, 3.5f, 0.05f, 0.15f, 0.25f, -0.35f,
                          12.7f, 25.5f, 25.45f, 1e6f, -1e6f, 6553.5f, -3276.8f, 3276.7f, kInf, -kInf, kNaN, -kNaN,
                          1.0f / 3.0f, 85.0f, 84.99f, -12.75f, 127.49f, 200.49f};
  for (int i = 0; i < 96; ++i) v.push_back(float(i - 48) * 0.73f);
  return v;
}

template <typename T, typename E>
void put(ConcreteTensor<T>* t, std::vector<E> const& vals) {
  long i[4] = {0, 0, 0, 0};
  const unsigned W = t->dim(2), D = t->dim(3);
  for (size_t k = 0; k < vals.size(); ++k) {
    i[1] = long(k / (W * D));
    i[2] = long((k / D) % W);
    i[3] = long(k % D);
    *t->element_ptr(4, i) = vals[k];
  }
}
template <typename T>
auto get(ConcreteTensor<T>* t, size_t k) {
  const unsigned W = t->dim(2), D = t->dim(3);
  long i[4] = {0, long(k / (W * D)), long((k / D) % W), long(k % D)};
  return *t->element_ptr(4, i);
}

template <typename T>
ConcreteTensor<T>* make(OneOp& t, std::vector<uint32_t> const& dims, int32_t off = 0, float scale = 1.0f) {
  if constexpr (T::layout::chunked) {
    return t.crouton<T>(dims, {0, 0, 0, 0}, off, scale);
  } else {
    return t.flat<T>(dims, off, scale);
  }
}

// Runs one row on the float inputs (as float32 or as their half values) and
// compares every code with model(x).
template <typename TO, typename TI>
void run_row(char const* sig, float scale, int32_t off, std::function<int64_t(float)> model,
             std::vector<float> xs = float_inputs()) {
  SCOPED_TRACE(std::string(sig) + " scale " + std::to_string(scale) + " offset " + std::to_string(off));
  if (xs.size() % 2 != 0) xs.push_back(0.0f);
  const uint32_t n = uint32_t(xs.size());  // two rows (126 = 2 x 63 by default)
  OneOp t;
  auto* in = make<TI>(t, {1, 2, 1, n / 2});
  auto* out = make<TO>(t, {1, 2, 1, n / 2}, off, scale);
  std::vector<float> used(xs);
  if constexpr (TI::dtype == DType::Float16) {
    std::vector<Float16> hs;
    for (auto& x : used) {
      const _Float16 h = static_cast<_Float16>(x);
      x = float(h);
      hs.push_back(Float16::from_bits(hbits(h)));
    }
    put(in, hs);
  } else {
    put(in, used);
  }
  Op* op = t.load(sig, {in}, {out});
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->get_flag_word(), 0x4u);
  ASSERT_EQ(t.run(op), 0);
  for (uint32_t k = 0; k < n; ++k) {
    using E = typename ConcreteTensor<TO>::element_type;
    const int64_t got = int64_t(E(get(out, k)));
    if (model(used[k]) == kSkip) continue;
    EXPECT_EQ(got, model(used[k])) << "x = " << used[k] << " (" << k << ")";
  }
}

// ---- float32 to u8 ----

int64_t fma_model(float x, float scale, int32_t o) {
  return clamp64(rne(double(std::fma(x, 1.0f / scale, float(o))), INT32_MIN, INT32_MAX), 0, 255);
}

TEST(QuantizeOps, ScalarRowRoundsToEvenAndKernelRowsRoundHalfUp) {
  for (float s : {1.0f, 0.1f, 1.0f / 3.0f, 0.05f}) {
    for (int32_t o : {0, 7, 128, 255}) {
      run_row<QuantUint8, PlainFloat>("Quantize_uint8@fB.ff", s, o, [&](float x) { return fma_model(x, s, o); });
      run_row<QuantUint8, PlainFloat>("Quantize@fB.ff", s, o, [&](float x) { return kernel_u8_model(x, s, o); });
      run_row<QuantUint8_TCM, PlainFloat_TCM>("Quantize@FB.Ff", s, o,
                                              [&](float x) { return kernel_u8_model(x, s, o); });
    }
  }
  // The two arithmetics part exactly at a half-integer quotient.
  EXPECT_EQ(fma_model(2.5f, 1.0f, 0), 2);
  EXPECT_EQ(kernel_u8_model(2.5f, 1.0f, 0), 3);
}

// Inputs on which one fused multiply-add and a separately rounded product
// and sum give different codes, for scales that are not powers of two.
TEST(QuantizeOps, ScalarRowRoundsTheProductAndSumOnce) {
  for (float s : {0.1f, 1.0f / 3.0f, 0.73f, 3.7f}) {
    for (int32_t o : {7, 128, 255}) {
      const std::vector<float> xs = fused_rounding::split_rounding_inputs(1.0f / s, float(o), 0, 255, 64);
      ASSERT_GE(xs.size(), 7u) << s << " " << o;
      run_row<QuantUint8, PlainFloat>("Quantize_uint8@fB.ff", s, o, [&](float x) { return fma_model(x, s, o); }, xs);
    }
  }
}

TEST(QuantizeOps, EightBitInputRequantisesThroughFloat) {
  OneOp t;
  auto* in = t.flat<QuantUint8>({1, 1, 1, 256}, 100, 0.1f);
  auto* out = t.flat<QuantUint8>({1, 1, 1, 256}, 30, 1.0f / 3.0f);
  for (uint32_t i = 0; i < 256; ++i) in->data_ptr()[i] = uint8_t(i);
  Op* op = t.load("Quantize@fB*2", {in}, {out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  for (uint32_t i = 0; i < 256; ++i) {
    const float x = 0.1f * float(int32_t(i) - 100);
    EXPECT_EQ(out->data_ptr()[i], fma_model(x, 1.0f / 3.0f, 30)) << i;
  }
}

// An output larger than the input in every dimension: each pixel's channels
// requantised into the output's own rows, everything past the input's dims
// left as it was.
TEST(QuantizeOps, EightBitInputIntoALargerOutputPixelByPixel) {
  OneOp t;
  auto* in = t.flat<QuantUint8>({1, 2, 3, 37}, 100, 0.1f);
  auto* out = t.flat<QuantUint8>({1, 3, 4, 40}, 30, 1.0f / 3.0f);
  const uint32_t n_out = 3 * 4 * 40;
  for (uint32_t k = 0; k < n_out; ++k) out->data_ptr()[k] = 0xEE;
  auto code = [](long h, long w, long d) { return uint8_t(h * 101 + w * 57 + d * 7 + 1); };
  long i[4] = {0, 0, 0, 0};
  for (i[1] = 0; i[1] < 2; ++i[1])
    for (i[2] = 0; i[2] < 3; ++i[2])
      for (i[3] = 0; i[3] < 37; ++i[3]) *in->element_ptr(4, i) = code(i[1], i[2], i[3]);
  Op* op = t.load("Quantize@fB*2", {in}, {out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  for (i[1] = 0; i[1] < 3; ++i[1])
    for (i[2] = 0; i[2] < 4; ++i[2])
      for (i[3] = 0; i[3] < 40; ++i[3]) {
        const bool inside = i[1] < 2 && i[2] < 3 && i[3] < 37;
        const uint8_t want =
            inside ? uint8_t(fma_model(0.1f * float(int32_t(code(i[1], i[2], i[3])) - 100), 1.0f / 3.0f, 30)) : 0xEE;
        ASSERT_EQ(*out->element_ptr(4, i), want) << i[1] << " " << i[2] << " " << i[3];
      }
}

// Encodings (searched over a grid of scales that are not powers of two)
// under which some 8-bit code requantises to another code when the product
// and the sum are rounded separately: every code of each against the model.
TEST(QuantizeOps, EightBitInputRoundsTheProductAndSumOnce) {
  const std::vector<fused_rounding::Encodings> found = fused_rounding::split_rounding_encodings(3);
  ASSERT_EQ(found.size(), 3u);
  for (fused_rounding::Encodings const& e : found) {
    OneOp t;
    auto* in = t.flat<QuantUint8>({1, 1, 1, 256}, e.o_in, e.s_in);
    auto* out = t.flat<QuantUint8>({1, 1, 1, 256}, e.o_out, e.s_out);
    for (uint32_t i = 0; i < 256; ++i) in->data_ptr()[i] = uint8_t(i);
    Op* op = t.load("Quantize@fB*2", {in}, {out});
    ASSERT_NE(op, nullptr);
    ASSERT_EQ(t.run(op), 0);
    for (uint32_t i = 0; i < 256; ++i) {
      const float x = e.s_in * float(int32_t(i) - e.o_in);
      EXPECT_EQ(out->data_ptr()[i], fma_model(x, e.s_out, e.o_out)) << i << " s_in " << e.s_in;
    }
  }
}

// ---- float32 to 16-bit by fixed point ----

// round(x / s + o') saturated, where the quotient is far enough from a
// half-integer that 6 fractional bits decide it; -1 marks "too close to call".
int64_t x16_model(float x, float s, int32_t o, bool is_signed) {
  const int64_t op = is_signed ? o + 32768 : o;
  int64_t q;
  if (std::isnan(x)) {
    q = std::signbit(x) ? 0 : 65535;
  } else {
    const double v = double(x) / double(s) + double(op);
    const double frac = v - std::floor(v);
    if (std::fabs(frac - 0.5) < 2.0 / 64.0 && std::fabs(v) < 1e6) return kSkip;
    q = v >= 65535.0 ? 65535 : (v <= 0.0 ? 0 : int64_t(std::floor(v + 0.5)));
    if (q > 65535) q = 65535;
  }
  return is_signed ? int64_t(int16_t(uint16_t(uint32_t(q) ^ 0x8000u))) : q;
}

template <typename TO, typename TI>
void x16_row(char const* sig, float s, int32_t o) {
  constexpr bool is_signed = TO::dtype == DType::QInt16;
  run_row<TO, TI>(sig, s, o, [&](float x) {
    return x16_model(x, s, o, is_signed);
  });
}

TEST(QuantizeOps, FloatTo16BitTileRows) {
  for (float s : {0.5f, 0.001f, 1.0f / 64.0f, 0.0625f}) {
    for (int32_t o : {0, 1000, 32768, 65535}) {
      x16_row<QuantUint16, PlainFloat>("Quantize@fH.ff", s, o);
      x16_row<QuantUint16_TCM, PlainFloat_TCM>("Quantize@FH.Ff", s, o);
      x16_row<QUint16Crouton, PlainFloat>("Quantize@cH.ff", s, o);
      x16_row<QUint16Crouton_TCM, PlainFloat_TCM>("Quantize@CH.Ff", s, o);
    }
    for (int32_t o : {0, -1000, 5, -32768, 32767}) {
      x16_row<QuantInt16, PlainFloat>("Quantize@fh.ff", s, o);
      x16_row<QuantInt16, PlainFloat_TCM>("Quantize@fh.Ff", s, o);
    }
  }
}

TEST(QuantizeOps, SignedSixteenBitThroughTheOffsetShift) {
  OneOp t;
  auto* in = t.flat<PlainFloat>({1, 1, 1, 6});
  auto* out = t.flat<QuantInt16>({1, 1, 1, 6}, 0, 0.25f);
  const float xs[6] = {0.0f, -0.25f, 0.25f, 1e30f, -1e30f, 1e-42f};
  for (int i = 0; i < 6; ++i) in->data_ptr()[i] = xs[i];
  Op* op = t.load("Quantize@fh.ff", {in}, {out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  EXPECT_EQ(out->data_ptr()[0], 0);
  EXPECT_EQ(uint16_t(out->data_ptr()[1]), 0xFFFF);
  EXPECT_EQ(out->data_ptr()[2], 1);
  EXPECT_EQ(out->data_ptr()[3], 32767);
  EXPECT_EQ(out->data_ptr()[4], -32768);
  EXPECT_EQ(out->data_ptr()[5], 0);  // a subnormal gives the offset
}

TEST(QuantizeOps, TileRowsHandleWidthOneAndZero) {
  for (uint32_t w : {0u, 1u, 3u}) {
    OneOp t;
    auto* in = t.flat<PlainFloat>({1, 2, w, 5});
    auto* out = t.crouton<QUint16Crouton>({1, 2, w, 5}, {0, 0, 0, 0}, 10, 0.5f);
    for (uint32_t k = 0; k < 2 * w * 5; ++k) in->data_ptr()[k] = float(k);
    Op* op = t.load("Quantize@cH.ff", {in}, {out});
    ASSERT_NE(op, nullptr);
    ASSERT_EQ(t.run(op), 0);
    for (uint32_t k = 0; k < 2 * w * 5; ++k) EXPECT_EQ(get(out, k), 10 + 2 * k);
  }
}

// ---- float16 to u16 and u8 ----

int64_t hf_u16_model(float x, float s, int32_t o) {
  const float r = 1.0f / s;
  return clamp64(rne(double(x * r), INT32_MIN, INT32_MAX) + o, 0, 65535);
}
int64_t hf_u8_main_model(float x, float s, int32_t o) {
  const float r = 1.0f / s;
  const float h = float(static_cast<_Float16>(x * r));
  return clamp64(clamp64(rne(double(h), -32768, 32767) + o, -32768, 32767), 0, 255);
}
int64_t hf_u8_tail_model(float x, float s, int32_t o) {
  const float r = 1.0f / s;
  return clamp64(rne(double(x * r), INT32_MIN, INT32_MAX) + o, 0, 255);
}

TEST(QuantizeOps, HalfToSixteenBitRows) {
  for (float s : {1.0f, 0.1f, 1.0f / 3.0f, 0.002f}) {
    for (int32_t o : {0, 300, 65535}) {
      auto m = [&](float x) { return hf_u16_model(x, s, o); };
      run_row<QuantUint16, PlainFloat16>("Quantize@fH.fe", s, o, m);
      run_row<QuantUint16_TCM, PlainFloat16_TCM>("Quantize@FH.Fe", s, o, m);
      run_row<QUint16Crouton, F16Crouton>("Quantize.good@cH.ce", s, o, m);
      run_row<QUint16Crouton_TCM, F16Crouton_TCM>("Quantize.good@CH.Ce", s, o, m);
      run_row<QUint16Crouton, F16Crouton>("Quantize@cH.ce", s, o, m);
      run_row<QUint16Crouton_TCM, F16Crouton_TCM>("Quantize@CH.Ce", s, o, m);
    }
  }
}

TEST(QuantizeOps, HalfToEightBitCroutonRowsUseTheMainArithmetic) {
  for (float s : {1.0f, 0.1f, 1.0f / 3.0f}) {
    for (int32_t o : {0, 128, 255}) {
      auto m = [&](float x) { return hf_u8_main_model(x, s, o); };
      run_row<QUint8Crouton, F16Crouton>("Quantize.direct@cB.ce", s, o, m);
      run_row<QUint8Crouton_TCM, F16Crouton_TCM>("Quantize.direct@CB.Ce", s, o, m);
      run_row<QUint8Crouton, F16Crouton>("Quantize@cB.ce", s, o, m);
      run_row<QUint8Crouton_TCM, F16Crouton_TCM>("Quantize@CB.Ce", s, o, m);
    }
  }
}

// The flat rows: the first count - count mod 128 elements by the main form,
// the rest by the single-precision form, whose saturation reaches 255 for
// every quotient from 256 up (33000 among them).
TEST(QuantizeOps, HalfToEightBitFlatMainLoopAndTail) {
  for (char const* sig : {"Quantize@fB.fe", "Quantize@FB.Fe"}) {
    const bool tcm = sig[9] == 'F';
    OneOp t;
    const uint32_t n = 131;
    const float s = 1.0f / 201.49f;
    std::vector<float> xs(n);
    for (uint32_t k = 0; k < n; ++k) xs[k] = float(static_cast<_Float16>(float(k % 40) * 0.25f - 3.0f));
    const float over = 33000.0f * s;  // quotient in [32768, 33023)
    xs[1] = float(static_cast<_Float16>(1.0f));
    xs[129] = float(static_cast<_Float16>(1.0f));
    xs[130] = float(static_cast<_Float16>(over));
    xs[2] = xs[130];
    ConcreteTensor<PlainFloat16>* in = nullptr;
    ConcreteTensor<QuantUint8>* out = nullptr;
    ConcreteTensor<PlainFloat16_TCM>* in_t = nullptr;
    ConcreteTensor<QuantUint8_TCM>* out_t = nullptr;
    Float16* xp;
    uint8_t* yp;
    if (tcm) {
      in_t = t.flat<PlainFloat16_TCM>({1, 1, 1, n});
      out_t = t.flat<QuantUint8_TCM>({1, 1, 1, n}, 0, s);
      xp = in_t->data_ptr();
      yp = out_t->data_ptr();
    } else {
      in = t.flat<PlainFloat16>({1, 1, 1, n});
      out = t.flat<QuantUint8>({1, 1, 1, n}, 0, s);
      xp = in->data_ptr();
      yp = out->data_ptr();
    }
    for (uint32_t k = 0; k < n; ++k) xp[k] = Float16::from_bits(hbits(static_cast<_Float16>(xs[k])));
    Op* op = tcm ? t.load(sig, {in_t}, {out_t}) : t.load(sig, {in}, {out});
    ASSERT_NE(op, nullptr);
    ASSERT_EQ(t.run(op), 0);
    for (uint32_t k = 0; k < n; ++k) {
      const int64_t want = k < 128 ? hf_u8_main_model(xs[k], s, 0) : hf_u8_tail_model(xs[k], s, 0);
      EXPECT_EQ(yp[k], want) << k;
    }
    EXPECT_EQ(yp[130], 255);  // the tail saturates like the main loop
    EXPECT_EQ(yp[2], 255);
    // 1.0 * 201.49: the main form rounds to half (201.5) first, then to even.
    EXPECT_EQ(yp[1], 202);
    EXPECT_EQ(yp[129], 201);
  }
}

TEST(QuantizeOps, OutputSmallerThanTheInputIsRefused) {
  OneOp t;
  auto* in = t.flat<PlainFloat>({1, 1, 1, 64});
  auto* out = t.flat<QuantUint8>({1, 1, 1, 32}, 0, 1.0f);
  Op* op = t.load("Quantize@fB.ff", {in}, {out});
  ASSERT_NE(op, nullptr);
  LogCapture log;
  EXPECT_EQ(t.run(op), -1);
  EXPECT_NE(log.text().find("ERROR"), std::string::npos);
}

}  // namespace
