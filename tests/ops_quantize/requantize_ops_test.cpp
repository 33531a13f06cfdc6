// z::Requantize, z::Cast, the table generator of z::Requant_TableGen and
// z::Requantize_qi16_to_qu8.
#include <gtest/gtest.h>

#include <vector>

#include "fused_rounding.h"
#include "quant_models.h"

// Runs requantising ops as one-op blobs over chosen inputs and compares every output with a
// formula worked out in the test. Most expected codes decode the input with its scale and offset,
// apply one fused multiply-add with the reciprocal output scale, round ties to even and clamp to
// the output type. The 16-to-8-bit op has an integer model instead, with its own multiplier and
// shift. The table generator declared here is called directly on tensors, without a blob. Inputs
// are filled before the op runs, and refused runs must leave a prefilled output alone.
int requantize_tablegen_impl(ConcreteTensor<Tdefs::QuantUint8>& table, Tensor const& step, Tensor const& offset);

namespace {

using namespace iotest;
using namespace qtest;
using namespace Tdefs;

TEST(RequantizeOps, SixteenBitCroutonThroughOneFusedMultiplyAdd) {
  OneOp t;
  auto* in = t.crouton<QUint16Crouton_TCM>({1, 3, 5, 40}, {0, 2, 1, 0}, 30000, 0.1f);
  auto* out = t.crouton<QUint16Crouton_TCM>({1, 3, 5, 40}, {0, 0, 0, 0}, 100, 1.0f / 3.0f);
  std::vector<std::array<long, 4>> idx;
  for (long h = 0; h < 3; ++h)
    for (long w = 0; w < 5; ++w)
      for (long d = 0; d < 40; ++d) idx.push_back({0, h, w, d});
  // The 600 elements take codes 0 to 58103 in steps of 97, on both sides of the input offset
  // 30000. Code 0 decodes to -3000 and clamps to 0; code 30070 decodes to about 7 and gives 7 * 3
  // + 100 = 121.
  for (size_t k = 0; k < idx.size(); ++k) *in->element_ptr(4, idx[k].data()) = uint16_t(k * 97 % 65536);
  Op* op = t.load("Requantize@CH*2", {in}, {out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  for (size_t k = 0; k < idx.size(); ++k) {
    const float x = 0.1f * float(int32_t(k * 97 % 65536) - 30000);
    const int64_t want = clamp64(rne(double(std::fma(x, 1.0f / (1.0f / 3.0f), 100.0f)), INT32_MIN, INT32_MAX), 0, 65535);
    EXPECT_EQ(*out->element_ptr(4, idx[k].data()), want) << k;
  }
}

// Every 16-bit code, under an output encoding where one fused multiply-add
// and a separately rounded product and sum part for some codes.
TEST(RequantizeOps, SixteenBitCroutonRoundsTheProductAndSumOnce) {
  const float s_in = 0.1f;
  const int32_t o_in = 30000;
  float s_out = 0.0f;
  int32_t o_out = 0;
  for (float s : {1.0f / 3.0f, 0.37f, 0.0123f, 0.73f}) {
    for (int32_t o : {100, 20000, 40000}) {
      int parting = 0;
      for (int32_t q = 0; q < 65536; ++q) {
        const float x = s_in * float(q - o_in);
        const float code = fused_rounding::fused_code(x, 1.0f / s, float(o));
        // A difference counts only where the fused code lies inside 0 to 65535, because codes past
        // a limit are clamped and the difference would not show in the output.
        parting += code >= 0.0f && code <= 65535.0f && fused_rounding::codes_differ(x, 1.0f / s, float(o));
      }
      // Zero means nothing chosen yet, so the first encoding with a parting code is kept and later
      // ones are ignored.
      if (parting > 0 && s_out == 0.0f) s_out = s, o_out = o;
    }
  }
  // Without a parting code the comparison below could not tell one rounding from two.
  ASSERT_NE(s_out, 0.0f);
  OneOp t;
  // 8 * 8 * 1024 = 65536 elements, one for each 16-bit code, so the counter k ends its run just as
  // the code range does.
  auto* in = t.crouton<QUint16Crouton_TCM>({1, 8, 8, 1024}, {0, 0, 0, 0}, o_in, s_in);
  auto* out = t.crouton<QUint16Crouton_TCM>({1, 8, 8, 1024}, {0, 0, 0, 0}, o_out, s_out);
  uint32_t k = 0;
  for (long h = 0; h < 8; ++h)
    for (long w = 0; w < 8; ++w)
      for (long d = 0; d < 1024; ++d) {
        const long i[4] = {0, h, w, d};
        *in->element_ptr(4, i) = uint16_t(k++);
      }
  Op* op = t.load("Requantize@CH*2", {in}, {out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  int bad = 0;
  for (long h = 0; h < 8; ++h)
    for (long w = 0; w < 8; ++w)
      for (long d = 0; d < 1024; ++d) {
        const long i[4] = {0, h, w, d};
        const float x = s_in * float(int32_t(*in->element_ptr(4, i)) - o_in);
        const int64_t want = clamp64(rne(double(std::fma(x, 1.0f / s_out, float(o_out))), INT32_MIN, INT32_MAX), 0, 65535);
        // The counter goes up only on a mismatch, so at most five codes are printed while the
        // final check still sees the full count.
        if (*out->element_ptr(4, i) != want && bad++ < 5) ADD_FAILURE() << "code " << *in->element_ptr(4, i);
      }
  EXPECT_EQ(bad, 0);
}

TEST(RequantizeOps, GenericAndCastGoThroughBothInterfaces) {
  for (char const* sig : {"Requantize@t*2", "Cast@t*2"}) {
    OneOp t;
    auto* in = t.flat<PlainFloat>({1, 2, 3, 4});
    auto* out = t.flat<QuantUint8>({1, 2, 3, 4}, 20, 0.1f);
    // With scale 0.1 and offset 20, -2.0 lands on code 0 and 23.5 on code 255, so -2.05 and 23.55
    // probe just past both limits; others, such as 0.05 and 0.15, lie near half-integer quotients.
    const float xs[24] = {0.0f, 0.05f, 0.15f, -2.0f, -2.05f, 23.5f, 23.55f, 100.0f, -100.0f, 1.0f / 3.0f, 12.25f, 7.0f,
                          0.25f, 0.35f, 0.45f, 1e-30f, -1e-30f, 3.14159f, 2.5f, -0.05f, 11.1f, 22.2f, 0.95f, 1.05f};
    for (int k = 0; k < 24; ++k) in->data_ptr()[k] = xs[k];
    Op* op = t.load(sig, {in}, {out});
    ASSERT_NE(op, nullptr);
    ASSERT_EQ(t.run(op), 0);
    for (int k = 0; k < 24; ++k) EXPECT_EQ(out->data_ptr()[k], encode<QuantUint8>(xs[k], 20, 0.1f)) << sig << " " << k;
  }
  // Mismatched dims are refused without a write.
  OneOp t;
  auto* in = t.flat<QuantUint8>({1, 1, 1, 8}, 0, 1.0f);
  auto* out = t.flat<PlainFloat>({1, 1, 1, 4});
  for (int k = 0; k < 4; ++k) out->data_ptr()[k] = -7.0f;
  Op* op = t.load("Cast@t*2", {in}, {out});
  // Loading succeeds even with eight inputs and four outputs; the dims are refused only when the
  // op runs.
  ASSERT_NE(op, nullptr);
  LogCapture log;
  EXPECT_NE(t.run(op), 0);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(out->data_ptr()[k], -7.0f);
}

TEST(RequantizeOps, TableGeneratorFillsTheInterleavedTable) {
  OneOp t;
  auto* table = t.flat<QuantUint8>({1, 1, 1, 256}, 10, 0.5f);
  auto* step = t.scalar<DType::Float32>(0.25f);
  auto* offset = t.scalar<DType::Float32>(128.0f);
  ASSERT_EQ(requantize_tablegen_impl(*table, *step, *offset), 0);
  for (uint32_t i = 0; i < 256; ++i) {
    const float x = 0.25f * (float(i) - 128.0f);
    // 2.0 is the reciprocal of the table's scale 0.5. Odd i give exact ties that go to even: i =
    // 129 makes 10.5 and stores 10, i = 131 makes 11.5 and stores 12.
    const int64_t want = clamp64(rne(double(std::fma(x, 2.0f, 10.0f)), INT32_MIN, INT32_MAX), 0, 255);
    // Bit 7 stays, bits 0 to 5 move up one place and bit 6 drops to bit 0, so entries i and i + 64
    // of one half sit side by side: i = 1 goes to 2 and i = 65 to 3. The mapping is one to one, so
    // every table byte gets checked.
    const uint32_t pos = (i & 128u) | ((2u * i) & 126u) | ((i >> 6) & 1u);
    EXPECT_EQ(table->data_ptr()[pos], want) << i;
  }
}

// Every code under encodings where one fused multiply-add and a separately
// rounded product and sum give different table entries.
TEST(RequantizeOps, TableGeneratorRoundsTheProductAndSumOnce) {
  for (fused_rounding::Encodings const& e : fused_rounding::split_rounding_encodings(3)) {
    OneOp t;
    auto* table = t.flat<QuantUint8>({1, 1, 1, 256}, e.o_out, e.s_out);
    auto* step = t.scalar<DType::Float32>(e.s_in);
    auto* offset = t.scalar<DType::Float32>(float(e.o_in));
    ASSERT_EQ(requantize_tablegen_impl(*table, *step, *offset), 0);
    for (uint32_t i = 0; i < 256; ++i) {
      const float x = e.s_in * (float(i) - float(e.o_in));
      const int64_t want = clamp64(rne(double(std::fma(x, 1.0f / e.s_out, float(e.o_out))), INT32_MIN, INT32_MAX), 0, 255);
      const uint32_t pos = (i & 128u) | ((2u * i) & 126u) | ((i >> 6) & 1u);
      EXPECT_EQ(table->data_ptr()[pos], want) << i << " s_in " << e.s_in;
    }
  }
}

// ---- z::Requantize_qi16_to_qu8 ----

struct Qi16Setup {
  // The scale ratio times 2^(15 + sh), rounded to an integer.
  int64_t m;
  // Extra fraction bits beyond 15, from 0 to 7 for the ratios used with this model.
  uint32_t sh;
};
// The shift and multiplier by their rules, from the ratio and output offset.
Qi16Setup qi16_setup(float s_in, float s_out, int32_t o_out) {
  const float ratio = s_in / s_out;
  // Shrinking by 1/16384 puts an exact power of two in the exponent range below. Ratio 0.5 then
  // has exponent field 125 and sh = 0, where unshrunk it would have 126 and sh = -1.
  const float shrunk = ratio * 0.99993896484375f;
  // Ratio 1/4 gives field 124 and sh = 1; ratio 1/2048 would give 10 and is capped at 7. The loop
  // then lowers sh until the shifted offset fits in 32767, which 255 << 7 = 32640 already does.
  int sh = std::min(7, 125 - int((fbits(shrunk) >> 23) & 0xFF));
  while (sh > 0 && (int64_t(o_out) << sh) > 32767) --sh;
  const float scaled = ratio * float(1 << (15 + sh));
  return {int64_t(std::trunc(scaled + 0.5f)), uint32_t(sh)};
}

TEST(RequantizeQi16Qu8, RoundsOnceAndAppliesTheInputOffset) {
  struct C {
    float s_in, s_out;
    int32_t o_in, o_out;
  };
  const C cases[] = {{1.0f, 4.0f, 0, 10}, {1.0f, 2.0f, 0, 0},      {0.1f, 0.3f, -50, 128},
                     {1.0f, 2048.0f, 7, 255}, {1.0f, 3.0f, 1000, 3}, {0.001f, 0.25f, 0, 77}};
  std::vector<int16_t> xs;
  for (int v = -32768; v <= 32767; v += 97) xs.push_back(int16_t(v));
  for (int v = -40; v <= 40; ++v) xs.push_back(int16_t(v));
  // The sweep in steps of 97 ends at 32707, so the top code has to be added by hand.
  xs.push_back(32767);
  xs.push_back(-32768);
  for (auto const& c : cases) {
    for (char const* sig : {"Requantize_qi16_to_qu8@fB.fh", "Requantize_qi16_to_qu8@FB.Fh"}) {
      SCOPED_TRACE(std::string(sig) + " " + std::to_string(c.s_in / c.s_out));
      OneOp t;
      const uint32_t n = uint32_t(xs.size());
      int16_t* x;
      uint8_t* y;
      Op* op;
      // Index 23 is the first letter after the '@', a capital for the TCM form.
      if (sig[23] == 'F') {
        auto* in = t.flat<QuantInt16_TCM>({1, 1, 1, n}, c.o_in, c.s_in);
        auto* out = t.flat<QuantUint8_TCM>({1, 1, 1, n}, c.o_out, c.s_out);
        x = in->data_ptr();
        y = out->data_ptr();
        std::copy(xs.begin(), xs.end(), x);
        op = t.load(sig, {in}, {out});
      } else {
        auto* in = t.flat<QuantInt16>({1, 1, 1, n}, c.o_in, c.s_in);
        auto* out = t.flat<QuantUint8>({1, 1, 1, n}, c.o_out, c.s_out);
        x = in->data_ptr();
        y = out->data_ptr();
        std::copy(xs.begin(), xs.end(), x);
        op = t.load(sig, {in}, {out});
      }
      ASSERT_NE(op, nullptr);
      ASSERT_EQ(t.run(op), 0);
      const Qi16Setup st = qi16_setup(c.s_in, c.s_out, c.o_out);
      const int64_t unit = int64_t(1) << (15 + st.sh);
      for (uint32_t k = 0; k < n; ++k) {
        // One output code is worth unit, and the half unit goes in once before the floor. For
        // ratio 1/4, offset 10 and x = 2: 2 * 16384 + 10 * 65536 + 32768 = 720896, which is 11
        // units.
        const int64_t v = (int64_t(xs[k]) - c.o_in) * st.m + int64_t(c.o_out) * unit + unit / 2;
        const int64_t want = clamp64(v >= 0 ? v / unit : -((-v + unit - 1) / unit), 0, 255);
        ASSERT_EQ(y[k], want) << "x " << xs[k];
      }
    }
  }
}

TEST(RequantizeQi16Qu8, ExactRatioGivesTheNearestCode) {
  // ratio 1/4: x = 1 is 0.25 above the offset and must stay at it (adding the
  // half unit twice made it 11); x = 2 is a tie and rounds up.
  OneOp t;
  auto* in = t.flat<QuantInt16>({1, 1, 1, 6}, 100, 1.0f);
  auto* out = t.flat<QuantUint8>({1, 1, 1, 6}, 10, 4.0f);
  const int16_t xs[6] = {101, 102, 103, 100, 99, 98};
  std::copy(xs, xs + 6, in->data_ptr());
  Op* op = t.load("Requantize_qi16_to_qu8@fB.fh", {in}, {out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  // Less the input offset 100, the inputs are 1, 2, 3, 0, -1 and -2. The last gives 9.5, a tie
  // that also rounds up, to 10.
  const uint8_t want[6] = {10, 11, 11, 10, 10, 10};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(out->data_ptr()[k], want[k]) << k;
}

TEST(RequantizeQi16Qu8, InfeasibleRatiosFailWithNothingWritten) {
  struct C {
    float s_in, s_out;
    int status;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Ratios from 1/2048 to 1/2 are accepted with both ends included; 1/1.999 and 1/2048.5 fall just
  // outside. NaN and negative ratios must fail too.
  const C cases[] = {{1.0f, 2.0f, 0},         {1.0f, 2048.0f, 0},    {1.0f, 1.999f, 7}, {1.0f, 2048.5f, 7},
                     {1.0f, 1.0f, 7},         {nan, 1.0f, 7},        {-1.0f, 4.0f, 7}, {1.0f, -4.0f, 7},
                     {0.5f, 1.0f, 0}};
  for (auto const& c : cases) {
    SCOPED_TRACE(std::to_string(c.s_in) + " / " + std::to_string(c.s_out));
    OneOp t;
    auto* in = t.flat<QuantInt16>({1, 1, 1, 3}, 0, c.s_in);
    auto* out = t.flat<QuantUint8>({1, 1, 1, 3}, 5, c.s_out);
    std::fill(out->data_ptr(), out->data_ptr() + 3, 0xEE);
    Op* op = t.load("Requantize_qi16_to_qu8@fB.fh", {in}, {out});
    ASSERT_NE(op, nullptr);
    // Capturing starts after the load, so the exact text comparisons cover the run alone.
    LogCapture log;
    EXPECT_EQ(t.run(op), c.status);
    if (c.status == 7) {
      EXPECT_EQ(log.text(), "requantize_opt:33:ERROR:Requantize_qi16_to_qu8 got infeasible scaling parameters!\n");
      for (int k = 0; k < 3; ++k) EXPECT_EQ(out->data_ptr()[k], 0xEE);
    } else {
      EXPECT_EQ(log.text(), "");
      EXPECT_EQ(out->data_ptr()[0], 5);
    }
  }
}

}  // namespace
