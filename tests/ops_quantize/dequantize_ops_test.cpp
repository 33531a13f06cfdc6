// z::Dequantize rows (and the dequantizing z::Quantize row) through one-op
// blobs, each against its own element formula.
#include <gtest/gtest.h>

#include <vector>

#include "quant_models.h"

namespace {

using namespace iotest;
using namespace qtest;
using namespace Tdefs;

template <typename T>
ConcreteTensor<T>* make(OneOp& t, std::vector<uint32_t> const& dims, int32_t off = 0, float scale = 1.0f) {
  if constexpr (T::layout::chunked) {
    return t.crouton<T>(dims, {0, 0, 0, 0}, off, scale);
  } else {
    return t.flat<T>(dims, off, scale);
  }
}
template <typename T>
long* at(ConcreteTensor<T>* t, size_t k, long* i) {
  const unsigned W = t->dim(2), D = t->dim(3);
  i[0] = 0;
  i[1] = long(k / (W * D));
  i[2] = long((k / D) % W);
  i[3] = long(k % D);
  return i;
}

// Every code of the input type (all 256, or 512 codes spread over 0..65535
// with both ends and the offset's neighbours), through one row; model gives
// the expected output bits from the raw code.
template <typename TO, typename TI>
void run_row(char const* sig, float scale, int32_t off, std::function<uint32_t(uint32_t)> model) {
  SCOPED_TRACE(std::string(sig) + " scale " + std::to_string(scale) + " offset " + std::to_string(off));
  using EI = typename ConcreteTensor<TI>::element_type;
  constexpr bool wide = sizeof(EI) == 2;
  std::vector<uint32_t> codes;
  if (wide) {
    for (uint32_t k = 0; k < 500; ++k) codes.push_back((k * 131u + k * k * 7u) & 0xFFFFu);
    for (int32_t d : {-2, -1, 0, 1, 2}) codes.push_back(uint32_t(off + d) & 0xFFFFu);
    codes.push_back(0);
    codes.push_back(0xFFFF);
    codes.push_back(0x8000);
    codes.push_back(0x7FFF);
    codes.push_back(1);
    while (codes.size() % 32) codes.push_back(0x1234);
  } else {
    for (uint32_t k = 0; k < 256; ++k) codes.push_back(k);
  }
  const uint32_t n = uint32_t(codes.size());
  OneOp t;
  auto* in = make<TI>(t, {1, 2, n / 64, 32}, off, scale);
  auto* out = make<TO>(t, {1, 2, n / 64, 32});
  long i[4];
  for (uint32_t k = 0; k < n; ++k) *in->element_ptr(4, at(in, k, i)) = EI(codes[k]);
  Op* op = t.load(sig, {in}, {out});
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->get_flag_word(), 0x4u);
  ASSERT_EQ(t.run(op), 0);
  for (uint32_t k = 0; k < n; ++k) {
    auto v = *out->element_ptr(4, at(out, k, i));
    uint32_t got;
    if constexpr (sizeof(v) == 4) {
      got = fbits(v);
    } else {
      got = v.bits();
    }
    ASSERT_EQ(got, model(codes[k])) << "code " << codes[k] << " at " << k;
  }
}

// s * (code - offset) rounded to single precision with ties away from zero;
// signed types read their raw code as signed.
template <bool Signed, unsigned Bits>
uint32_t to_float_model(uint32_t code, float s, int32_t o) {
  int64_t q = code;
  if (Signed) q = Bits == 16 ? int64_t(int16_t(uint16_t(code))) : int64_t(int8_t(uint8_t(code)));
  const int64_t d = q - o;
  if (d == 0) return 0;  // +0.0
  return fbits(round_away(double(s) * double(d)));
}

TEST(DequantizeOps, SixteenBitToFloatRows) {
  for (float s : {1.0f, 0.1f, 1.0f / 3.0f, 3.0e-5f, 7.0e33f}) {
    for (int32_t o : {0, 1, 32768, 65535}) {
      auto m = [&](uint32_t c) { return to_float_model<false, 16>(c, s, o); };
      run_row<PlainFloat, QuantUint16>("Dequantize@ff.fH", s, o, m);
      run_row<PlainFloat_TCM, QuantUint16_TCM>("Dequantize@Ff.FH", s, o, m);
      run_row<PlainFloat, QUint16Crouton>("Dequantize@ff.cH", s, o, m);
      run_row<PlainFloat_TCM, QUint16Crouton_TCM>("Dequantize@Ff.CH", s, o, m);
    }
    for (int32_t o : {0, -1, 100, -32768, 32767}) {
      run_row<PlainFloat, QuantInt16>("Quantize@ff.fh", s, o, [&](uint32_t c) { return to_float_model<true, 16>(c, s, o); });
    }
  }
}

TEST(DequantizeOps, EightBitToFloatRowsRoundTiesAwayFromZero) {
  // 0x3F800003 = 1 + 3 * 2^-23: code 3 falls on a tie.
  for (float s : {1.0f, 0.1f, 1.0f / 3.0f, from_fbits(0x3F800003u), from_fbits(0x3FFFFFFFu), 1.0e-37f}) {
    for (int32_t o : {0, 17, 128, 255}) {
      auto m = [&](uint32_t c) { return to_float_model<false, 8>(c, s, o); };
      run_row<PlainFloat, QuantUint8>("Dequantize@ff.fB", s, o, m);
      run_row<PlainFloat_TCM, QuantUint8_TCM>("Dequantize@Ff.FB", s, o, m);
      run_row<PlainFloat, QUint8Crouton>("Dequantize@ff.cB", s, o, m);
      run_row<PlainFloat_TCM, QUint8Crouton_TCM>("Dequantize@Ff.CB", s, o, m);
    }
    for (int32_t o : {0, -128, 127, -5}) {
      auto m = [&](uint32_t c) { return to_float_model<true, 8>(c, s, o); };
      run_row<PlainFloat, QuantInt8>("Dequantize@ff.fb", s, o, m);
      run_row<PlainFloat_TCM, QuantInt8_TCM>("Dequantize@Ff.Fb", s, o, m);
      run_row<PlainFloat, QInt8Crouton>("Dequantize@ff.cb", s, o, m);
      run_row<PlainFloat_TCM, QInt8Crouton_TCM>("Dequantize@Ff.Cb", s, o, m);
    }
  }
  // A tie: 3 * (1 + 3 * 2^-23) = 3 + 4.5 units; ties to even would give 4.
  EXPECT_EQ((to_float_model<false, 8>(3, from_fbits(0x3F800003u), 0)), fbits(3.0f) + 5);
}

// Crouton inputs whose pads start a pixel's channels inside a 32-channel
// block and whose depth ends inside one: every pixel's channels split
// across blocks, each element against the model; a larger output.
TEST(DequantizeOps, EightBitCroutonWithDepthPadsPixelByPixel) {
  for (uint32_t dpad : {0u, 7u, 31u}) {
    SCOPED_TRACE(dpad);
    OneOp t;
    const float s = 0.0371f;
    const int32_t o = 117;
    auto* in = t.crouton<QUint8Crouton>({1, 3, 5, 45}, {0, 1, 2, dpad}, o, s);
    auto* out = t.flat<PlainFloat>({1, 4, 6, 47});
    long i[4] = {0, 0, 0, 0};
    auto code = [](long h, long w, long d) { return uint8_t(h * 77 + w * 31 + d * 5 + 3); };
    for (i[1] = 0; i[1] < 3; ++i[1])
      for (i[2] = 0; i[2] < 5; ++i[2])
        for (i[3] = 0; i[3] < 45; ++i[3]) *in->element_ptr(4, i) = code(i[1], i[2], i[3]);
    Op* op = t.load("Dequantize@ff.cB", {in}, {out});
    ASSERT_NE(op, nullptr);
    ASSERT_EQ(t.run(op), 0);
    for (i[1] = 0; i[1] < 3; ++i[1])
      for (i[2] = 0; i[2] < 5; ++i[2])
        for (i[3] = 0; i[3] < 45; ++i[3])
          ASSERT_EQ(fbits(*out->element_ptr(4, i)), (to_float_model<false, 8>(code(i[1], i[2], i[3]), s, o)))
              << i[1] << " " << i[2] << " " << i[3];
  }
}

TEST(DequantizeOps, HugeScalesTakeTheInterfaceRoute) {
  // Exponent field 247: the generic form (the interface's single multiply,
  // so no ties-away rounding and overflow to infinity); 246 keeps the fast
  // form.
  const float s247 = from_fbits((247u << 23) | 0x7FFFFFu);
  const float s246 = from_fbits((246u << 23) | 0x7FFFFFu);
  run_row<PlainFloat, QuantUint8>("Dequantize@ff.fB", s247, 0, [&](uint32_t c) {
    return fbits(s247 * float(int32_t(c)));
  });
  run_row<PlainFloat, QuantUint8>("Dequantize@ff.fB", s246, 0, [&](uint32_t c) {
    return to_float_model<false, 8>(c, s246, 0);
  });
}

TEST(DequantizeOps, AnyInputThroughItsInterface) {
  run_row<PlainFloat, QuantUint8>("Dequantize@ff.t", 0.1f, 3, [](uint32_t c) {
    return fbits(0.1f * float(int32_t(c) - 3));
  });
  run_row<PlainFloat, QUint16Crouton>("Dequantize@ff.t", 1.0f / 3.0f, 40000, [](uint32_t c) {
    return fbits((1.0f / 3.0f) * float(int32_t(c) - 40000));
  });
}

// qf32 of (qv - o) times s, rounded once to half.
uint32_t u16_to_half_model(uint32_t c, float s, int32_t o) {
  return hbits(static_cast<_Float16>(float(int32_t(c) - o) * s));
}
// The scale rounded to half first; the difference times it, to half.
uint32_t u8_to_half_model(uint32_t c, float s, int32_t o) {
  const float sh = float(static_cast<_Float16>(s));
  return hbits(static_cast<_Float16>(float(int32_t(c) - o) * sh));
}

TEST(DequantizeOps, SixteenBitToHalfRows) {
  for (float s : {1.0f, 0.1f, 1.0f / 3.0f, 1e-7f, 2.0f}) {
    for (int32_t o : {0, 32768, 65535}) {
      auto m = [&](uint32_t c) { return u16_to_half_model(c, s, o); };
      run_row<PlainFloat16, QuantUint16>("Dequantize@fe.fH", s, o, m);
      run_row<PlainFloat16_TCM, QuantUint16_TCM>("Dequantize@Fe.FH", s, o, m);
      run_row<F16Crouton, QUint16Crouton>("Dequantize.good@ce.cH", s, o, m);
      run_row<F16Crouton_TCM, QUint16Crouton_TCM>("Dequantize.good@Ce.CH", s, o, m);
      run_row<F16Crouton, QUint16Crouton>("Dequantize@ce.cH", s, o, m);
      run_row<F16Crouton_TCM, QUint16Crouton_TCM>("Dequantize@Ce.CH", s, o, m);
    }
  }
}

TEST(DequantizeOps, EightBitToHalfRowsRoundTheScaleFirst) {
  for (float s : {1.0f, 0.1f, 1.0f / 3.0f, 300.0f}) {
    for (int32_t o : {0, 128, 255}) {
      auto m = [&](uint32_t c) { return u8_to_half_model(c, s, o); };
      run_row<PlainFloat16, QuantUint8>("Dequantize@fe.fB", s, o, m);
      run_row<PlainFloat16_TCM, QuantUint8_TCM>("Dequantize@Fe.FB", s, o, m);
      run_row<F16Crouton, QUint8Crouton>("Dequantize@ce.cB", s, o, m);
      run_row<F16Crouton_TCM, QUint8Crouton_TCM>("Dequantize@Ce.CB", s, o, m);
    }
  }
  // The two half paths part where the scale is not a half value.
  int differ = 0;
  for (uint32_t c = 0; c < 256; ++c) differ += u8_to_half_model(c, 0.1f, 0) != u16_to_half_model(c, 0.1f, 0);
  EXPECT_GT(differ, 0);
}

}  // namespace
