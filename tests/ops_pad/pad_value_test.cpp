// z::Pad and z::Pad_value against an independent pad of the live elements.
#include <limits>

#include "pad_harness.h"

namespace {

using namespace padtest;
using namespace Tdefs;

// u8 croutons, batch 2, input with leading pads, requantised: pads
// (0 1 | 2 1 | 1 3 | 0 2); with Pad the pad is 0.0 quantised (the output's
// zero point), with Pad_value the value (clamped).
TEST(Pad, U8CroutonRequantisesAndPadsWithTheQuantisedValue) {
  for (bool with_value : {false, true}) {
    Chain c;
    auto* in = c.crouton<QUint8Crouton>({2, 5, 6, 33}, {0, 3, 2, 1}, 10, 0.5f);
    auto* out = c.crouton<QUint8Crouton>({3, 8, 10, 35}, {0, 1, 3, 0}, 128, 1.0f / 3.0f);
    fill_pattern<uint8_t>(*in, 1, 0xFF);
    fill_blocks(*out, 0xEE);
    auto* pads = pads_f(c, {0, 1, 2, 1, 1, 3, 0, 2});
    auto* value = scalar_f(c, 1000.0f);
    auto ops = with_value ? c.load({{"Pad_value@cB*2.t*2", {in, pads, value}, {out}, {}}})
                          : c.load({{"Pad@cB*2.t", {in, pads}, {out}, {}}});
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0]->get_flag_word(), 4u);
    ASSERT_EQ(c.run(ops), 0);
    const long padcode = with_value ? 255 : 128;
    for (long b = 0; b < 3; ++b)
      for (long h = 0; h < 8; ++h)
        for (long w = 0; w < 10; ++w)
          for (long d = 0; d < 35; ++d) {
            const long sb = slice_src(b, 0, 2), sh = slice_src(h, -2, 5), sw = slice_src(w, -1, 6),
                       sd = slice_src(d, 0, 33);
            long want = padcode;
            if (sb >= 0 && sh >= 0 && sw >= 0 && sd >= 0)
              want = requant(el<uint8_t>(*in, sb, sh, sw, sd), 10, 0.5f, 128, 1.0f / 3.0f, 0, 255);
            ASSERT_EQ(long(el<uint8_t>(*out, b, h, w, d)), want) << b << " " << h << " " << w << " " << d;
          }
  }
}

// Every u8 code requantised, and a pad value, under encodings (and a value)
// where one fused multiply-add and a separately rounded product and sum part.
TEST(Pad, RequantisingAndThePadValueRoundTheProductAndSumOnce) {
  for (fused_rounding::Encodings const& e : fused_rounding::split_rounding_encodings(3)) {
    Chain c;
    const SplitRoundingPad p = split_rounding_pad(c, e);
    fill_blocks(*p.out, 0xEE);
    auto ops = c.load({{"Pad_value@cB*2.t*2", {p.in, pads_f(c, {0, 0, 0, 0, 0, 0, 0, 32}), scalar_f(c, p.value)},
                        {p.out}, {}}});
    ASSERT_EQ(ops.size(), 1u);
    ASSERT_EQ(c.run(ops), 0);
    for (long w = 0; w < 8; ++w)
      for (long d = 0; d < 64; ++d) {
        const long want = d < 32 ? requant(w * 32 + d, e.o_in, e.s_in, e.o_out, e.s_out, 0, 255) : p.value_code;
        ASSERT_EQ(long(el<uint8_t>(*p.out, 0, 0, w, d)), want) << w << " " << d << " s_in " << e.s_in;
      }
  }
}

// Amounts read as floats truncated toward zero: -2 is 0, 1.9 is 1. Flat
// float through the generic form and the typed one.
TEST(Pad, AmountsTruncateAndNegativeAmountsAreZero) {
  for (char const* sig : {"Pad@t*3", "Pad@ff*2.t"}) {
    Chain c;
    auto* in = c.flat<PlainFloat>({1, 2, 3, 2});
    auto* out = c.flat<PlainFloat>({1, 3, 4, 2});
    auto* pads = pads_f(c, {-2.0f, 0.0f, 1.9f, 0.0f, 0.0f, 1.2f, 0.0f, 0.0f});
    for (long i = 0; i < 12; ++i) static_cast<float*>(in->raw_data())[i] = float(i) + 0.5f;
    auto ops = c.load({{sig, {in, pads}, {out}, {}}});
    ASSERT_EQ(c.run(ops), 0) << sig;
    for (long h = 0; h < 3; ++h)
      for (long w = 0; w < 4; ++w)
        for (long d = 0; d < 2; ++d) {
          const float want = (h >= 1 && w < 3) ? el<float>(*in, 0, h - 1, w, d) : 0.0f;
          EXPECT_EQ(el<float>(*out, 0, h, w, d), want) << sig << h << w << d;
        }
  }
}

// Half precision: infinity saturates to 65504, NaN becomes 0x7E00; the pad
// value 1e6 saturates too.
TEST(Pad, HalfPrecisionSaturates) {
  Chain c;
  auto* in = c.crouton<F16Crouton>({1, 1, 3, 1});
  auto* out = c.crouton<F16Crouton>({1, 1, 4, 1}, {0, 0, 1, 0});
  auto* pads = pads_f(c, {0, 0, 0, 0, 1, 0, 0, 0});
  auto* value = scalar_f(c, 1.0e6f);
  el<uint16_t>(*in, 0, 0, 0, 0) = 0x7C00;  // +inf
  el<uint16_t>(*in, 0, 0, 1, 0) = 0x7D01;  // signalling NaN
  el<uint16_t>(*in, 0, 0, 2, 0) = 0x3C00;  // 1.0
  auto ops = c.load({{"Pad_value@ce*2.t*2", {in, pads, value}, {out}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  EXPECT_EQ(el<uint16_t>(*out, 0, 0, 0, 0), 0x7BFF);
  EXPECT_EQ(el<uint16_t>(*out, 0, 0, 1, 0), 0x7BFF);
  EXPECT_TRUE(el<uint16_t>(*out, 0, 0, 2, 0) == 0x7E00 || el<uint16_t>(*out, 0, 0, 2, 0) == 0x7D00);
  EXPECT_EQ(el<uint16_t>(*out, 0, 0, 3, 0), 0x3C00);
}

// 32-bit quantised: saturation to the int32 range.
TEST(Pad, QInt32SaturatesAtTheLimits) {
  Chain c;
  auto* in = c.flat<QuantInt32>({1, 1, 1, 2}, 0, 1.0f);
  auto* out = c.flat<QuantInt32>({1, 1, 1, 3}, 5, 1.0e-3f);
  auto* pads = pads_f(c, {0, 0, 0, 0, 0, 0, 0, 1});
  static volatile int32_t table[2] = {std::numeric_limits<int32_t>::max(), -7};
  static_cast<int32_t*>(in->raw_data())[0] = table[0];
  static_cast<int32_t*>(in->raw_data())[1] = table[1];
  auto ops = c.load({{"Pad@fs*2.t", {in, pads}, {out}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  auto const* o = static_cast<int32_t const*>(out->raw_data());
  EXPECT_EQ(o[0], std::numeric_limits<int32_t>::max());
  EXPECT_EQ(o[1], int32_t(std::nearbyint(double(std::fma(-7.0f, 1.0f / 1.0e-3f, 5.0f)))));
  EXPECT_EQ(o[2], 5);
}

// A NaN amount, and amounts whose padded size is not the output's, end the
// op with status 2 before anything is written.
TEST(Pad, NaNAmountOrWrongOutputDimsIsRefusedWithoutWriting) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::array<float, 8> cases[] = {{0, 0, nan, 0, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 4e9f, 0}};
  for (auto const& amounts : cases) {
    for (char const* sig : {"Pad@cB*2.t", "Pad@t*3"}) {
      Chain c;
      auto* in = c.crouton<QUint8Crouton>({1, 2, 2, 2});
      auto* out = c.crouton<QUint8Crouton>({1, 2, 2, 2});
      fill_blocks(*out, 0xA5);
      auto* pads = pads_f(c, amounts);
      iotest::LogCapture log;
      auto ops = c.load({{sig, {in, pads}, {out}, {}}});
      EXPECT_EQ(c.run(ops), 2) << sig;
      for (unsigned i = 0; i < out->blocktab_len(); ++i)
        for (unsigned k = 0; k < 2048; ++k) ASSERT_EQ(static_cast<uint8_t*>(out->blocktab_ptr()[i])[k], 0xA5);
      EXPECT_NE(log.text().find("ERROR"), std::string::npos);
    }
  }
}

// A padded batch size of 0: nothing is written, result 0.
TEST(Pad, EmptyBatchWritesNothing) {
  Chain c;
  auto* in = c.crouton<QUint16Crouton>({0, 2, 2, 2});
  auto* out = c.crouton<QUint16Crouton>({0, 3, 2, 2});
  auto* pads = pads_f(c, {0, 0, 1, 0, 0, 0, 0, 0});
  auto ops = c.load({{"Pad@cH*2.t", {in, pads}, {out}, {}}});
  EXPECT_EQ(c.run(ops), 0);
}

}  // namespace

namespace {

using namespace padtest;
using namespace Tdefs;

// Every typed row on one case (batch 2, leading pads on crouton inputs,
// pads before and after in height, width and depth), with equal encodings
// in and out so that live values come through unchanged: each cell read as
// a value against the input's value or the pad value.
template <typename T>
void every_row_case(char const* sig, bool with_value) {
  Chain c;
  CT<T>* in;
  CT<T>* out;
  if constexpr (CT<T>::layout::chunked) {
    in = c.crouton<T>({2, 3, 5, 33}, {0, 1, 3, 2}, 4, 0.5f);
    out = c.crouton<T>({2, 6, 7, 35}, {0, 2, 1, 0}, 4, 0.5f);
  } else {
    in = c.flat<T>({2, 3, 5, 33}, 4, 0.5f);
    out = c.flat<T>({2, 6, 7, 35}, 4, 0.5f);
  }
  Interface const* ii = in->interface();
  for (long b = 0; b < 2; ++b)
    for (long h = 0; h < 3; ++h)
      for (long w = 0; w < 5; ++w)
        for (long d = 0; d < 33; ++d) ii->write_float(addr(*in, b, h, w, d), float((b * 3 + h * 5 + w * 7 + d) % 40) - 1.5f);
  auto* pads = pads_f(c, {0, 0, 2, 1, 1, 1, 0, 2});
  std::vector<Tensor const*> inputs{in, pads};
  if (with_value) inputs.push_back(scalar_f(c, 3.0f));
  auto ops = c.load({{sig, inputs, {out}, {}}});
  ASSERT_EQ(ops.size(), 1u) << sig;
  ASSERT_EQ(c.run(ops), 0) << sig;
  const float pad = with_value ? 3.0f : 0.0f;
  for (long b = 0; b < 2; ++b)
    for (long h = 0; h < 6; ++h)
      for (long w = 0; w < 7; ++w)
        for (long d = 0; d < 35; ++d) {
          const bool live = h >= 2 && h < 5 && w >= 1 && w < 6 && d < 33;
          const float want = live ? ii->read_float(addr(*in, b, h - 2, w - 1, d)) : pad;
          ASSERT_EQ(out->interface()->read_float(addr(*out, b, h, w, d)), want) << sig << b << h << w << d;
        }
}

TEST(Pad, EveryTypedRowPadsTheLiveElements) {
  every_row_case<PlainFloat>("Pad@ff*2.t", false);
  every_row_case<PlainFloat16>("Pad@fe*2.t", false);
  every_row_case<F16Crouton>("Pad@ce*2.t", false);
  every_row_case<QUint8Crouton>("Pad@cB*2.t", false);
  every_row_case<QUint16Crouton>("Pad@cH*2.t", false);
  every_row_case<QuantInt32>("Pad@fs*2.t", false);
  every_row_case<QInt32Crouton>("Pad@cs*2.t", false);
  every_row_case<QUint8Crouton>("Pad_value@cB*2.t*2", true);
  every_row_case<QUint16Crouton>("Pad_value@t*4", true);
  every_row_case<PlainFloat>("Pad_value@ff*2.t*2", true);
  every_row_case<PlainFloat16>("Pad_value@fe*2.t*2", true);
  every_row_case<F16Crouton>("Pad_value@ce*2.t*2", true);
  every_row_case<QInt32Crouton>("Pad@t*3", false);
}

}  // namespace
