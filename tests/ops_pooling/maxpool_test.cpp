// z::MaxPool_valid (reference and crouton forms) and z::Maxpool_ub_Channel
// against a max pooling written out here, each crouton case on the path its
// window, stride, start and scales select.
#include <gtest/gtest.h>

#include <limits>

#include "pool_models.h"

namespace {

using namespace ptest;
using namespace Tdefs;

// Picks the model for a case: fixed requantises the maximum in integer lanes, copy expects the
// maximum code unchanged, and floating goes through the real value and the output scale.
enum class Path { fixed, copy, floating };

// pads run batch, row, column, depth and move the first element inside its block. For 8-bit data
// the start code is row pad mod 8 times 8 plus column pad mod 8: pads 7,7 give 63, 1,1 give 9 and
// 8,8 give 0.
struct MaxCase {
  uint32_t h, w, d;
  std::array<unsigned, 4> pads;
  uint32_t wh, ww, sh, sw;
  Quant in, out;
  Path path;
};

// Runs one op on a patterned input and checks every output code. The path in the case does not
// steer the op, it only selects the expected value, so an op on another path fails only where the
// results differ.
template <typename T>
void run_max(char const* sig, MaxCase const& c) {
  SCOPED_TRACE(::testing::Message() << sig << " " << c.h << "x" << c.w << "x" << c.d << " pads " << c.pads[1] << ","
                                    << c.pads[2] << " win " << c.wh << "x" << c.ww << " stride " << c.sh << "x" << c.sw);
  using E = typename CT<T>::element_type;
  constexpr bool wide = sizeof(E) == 2;
  const int64_t hi = wide ? 65535 : 255;
  OneOp t;
  // The division drops a window that does not fit: 12 rows with window 3 and stride 2 give 9 / 2 +
  // 1 = 5. The window must not exceed the input, or the unsigned difference wraps.
  const uint32_t B = 2, OH = (c.h - c.wh) / c.sh + 1, OW = (c.w - c.ww) / c.sw + 1;
  const long LB = B, LOH = OH, LOW = OW, LD = c.d;
  auto* in = t.crouton<T>({B, c.h, c.w, c.d}, c.pads, c.in.off, c.in.scale);
  auto* out = t.crouton<T>({B, OH, OW, c.d}, {0, 0, 0, 0}, c.out.off, c.out.scale);
  fill(in, c.h * 7 + c.wh);
  Op* op = t.load(sig, {in, t.shape<4>({1, c.wh, c.ww, 1}), t.shape<4>({1, c.sh, c.sw, 1})}, {out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  // The word is cut from the bits of this float, and a direct division by the output scale could
  // round to other bits.
  const float ratio = c.in.scale * (1.0f / c.out.scale);
  const Word w = word_for(ratio);
  int bad = 0;
  for (long b = 0; b < LB; ++b)
    for (long y = 0; y < LOH; ++y)
      for (long x = 0; x < LOW; ++x)
        for (long d = 0; d < LD; ++d) {
          int64_t m = 0;
          for (uint32_t i = 0; i < c.wh; ++i)
            for (uint32_t j = 0; j < c.ww; ++j) m = std::max<int64_t>(m, at(in, b, y * c.sh + i, x * c.sw + j, d));
          int64_t want = m;
          // A maximum is one code, so the zero point comes off once. 16-bit data needs 32-bit
          // lanes: 65535 - 30000 = 35535 already passes the 16-bit limit of 32767.
          if (c.path == Path::fixed) want = fixed_requant(m, 1, c.in.off, c.out.off, w, wide ? 32 : 16, hi);
          if (c.path == Path::floating) want = float_code(c.in.scale * float(m - c.in.off), c.out.scale, c.out.off, hi);
          if (at(out, b, y, x, d) != want && ++bad < 5)
            ADD_FAILURE() << "(" << b << "," << y << "," << x << "," << d << ") " << int(at(out, b, y, x, d)) << " want "
                          << want << " max " << m;
        }
  EXPECT_EQ(bad, 0);
}

// From kA to kB the ratio is 1/3: code 40 stands for 3.0 and becomes 10 + 3 = 13.
const Quant kA{10, 0.1f}, kB{3, 0.3f}, kSame{10, 0.1f};

TEST(MaxPoolCrouton, EightBitPathsByWindowStrideAndStart) {
  // In the last two rows, ratio 64 would need a pre-shift of 7 and is expected from the float
  // model, while ratio 1/256 has exponent 119, so pre-shift 0 and final shift 7.
  const MaxCase cases[] = {
      {12, 20, 40, {0, 0, 0, 0}, 2, 2, 2, 2, kA, kB, Path::fixed},   // 2x2/2 kernel
      {12, 17, 40, {0, 8, 8, 0}, 3, 3, 2, 2, kA, kB, Path::fixed},   // 3x3/2, whole-block pads: code 0
      {12, 17, 33, {0, 7, 7, 0}, 3, 3, 2, 2, kA, kB, Path::fixed},   // 3x3/2 code 63
      {12, 17, 32, {0, 1, 1, 0}, 3, 3, 2, 2, kA, kB, Path::floating},  // 3x3/2 code 9: reference loop
      {10, 11, 32, {0, 0, 0, 0}, 3, 3, 1, 1, kA, kB, Path::fixed},   // 3x3/1 code 0: general stride 1
      {10, 11, 32, {0, 7, 7, 0}, 3, 3, 1, 1, kA, kB, Path::fixed},   // 3x3/1 code 63
      {13, 13, 32, {0, 6, 6, 0}, 5, 5, 2, 2, kA, kB, Path::fixed},   // 5x5/2 code 54
      {13, 13, 32, {0, 6, 6, 0}, 5, 5, 1, 1, kA, kB, Path::fixed},   // 5x5/1 code 54
      {15, 15, 32, {0, 6, 6, 0}, 7, 7, 4, 4, kA, kB, Path::fixed},   // 7x7/4 code 54
      {6, 40, 32, {0, 0, 0, 0}, 2, 32, 1, 1, kA, kB, Path::floating},  // 32 columns wide
      {8, 16, 32, {0, 0, 0, 0}, 2, 1, 2, 1, kSame, kSame, Path::copy},  // 2x1 (2,1), equal quantisation
      {8, 16, 32, {0, 0, 0, 0}, 1, 2, 1, 2, kSame, kSame, Path::copy},  // 1x2 (1,2)
      {8, 16, 32, {0, 0, 0, 0}, 2, 1, 2, 1, kA, kB, Path::floating},  // 2x1 with different scales
      {16, 16, 32, {0, 0, 0, 0}, 2, 2, 4, 4, kSame, kSame, Path::copy},  // 2x2 stride 4n
      {8, 8, 32, {0, 0, 0, 0}, 2, 2, 2, 2, {0, 64.0f}, {0, 1.0f}, Path::floating},  // ratio 64
      {8, 8, 32, {0, 0, 0, 0}, 2, 2, 2, 2, {5, 1.0f}, {7, 256.0f}, Path::fixed},     // ratio 1/256
  };
  for (auto const& c : cases) run_max<QUint8Crouton>("MaxPool_valid@cB*2.s4*2", c);
  run_max<QUint8Crouton_TCM>("MaxPool_valid.tcm@CB*2.s4*2", cases[2]);
}

TEST(MaxPoolCrouton, SixteenBitPaths) {
  const Quant a{30000, 0.01f}, b{100, 0.07f};
  // A 16-bit block is 4 columns wide, so the start code is row pad x 4 + column pad: 7 and 3 give
  // 31, 1 and 1 give 5.
  const MaxCase cases[] = {
      {12, 13, 40, {0, 0, 0, 0}, 3, 3, 2, 2, a, b, Path::fixed},
      {12, 13, 40, {0, 7, 3, 0}, 3, 3, 2, 2, a, b, Path::fixed},     // code 31
      {12, 13, 40, {0, 1, 1, 0}, 3, 3, 2, 2, a, b, Path::floating},  // code 5
      {12, 12, 32, {0, 0, 0, 0}, 2, 2, 2, 2, a, b, Path::fixed},
      {9, 10, 32, {0, 0, 2, 0}, 4, 3, 1, 1, a, b, Path::fixed},      // general stride 1
      {8, 8, 32, {0, 0, 0, 0}, 2, 1, 2, 1, a, a, Path::copy},
  };
  for (auto const& c : cases) run_max<QUint16Crouton>("MaxPool_valid@cH*2.s4*2", c);
  run_max<QUint16Crouton_TCM>("MaxPool_valid.tcm@CH*2.s4*2", cases[0]);
}

// An output larger than the valid size takes the reference loop, windows
// clipped at the far edges; past the input an empty window gives code 0.
TEST(MaxPoolCrouton, OutputLargerThanValidSizeClipsWindows) {
  OneOp t;
  // Five rows hold two whole windows. Output row 2 starts at input row 4 and keeps one live row;
  // output row 3 starts at row 6, past the input. Offset 0 and scale 1 on both sides let the
  // maxima compare as codes.
  auto* in = t.crouton<QUint8Crouton>({1, 5, 5, 32}, {0, 0, 0, 0}, 0, 1.0f);
  auto* out = t.crouton<QUint8Crouton>({1, 4, 4, 32}, {0, 0, 0, 0}, 0, 1.0f);
  fill(in, 3);
  Op* op = t.load("MaxPool_valid@cB*2.s4*2", {in, t.shape<4>({1, 2, 2, 1}), t.shape<4>({1, 2, 2, 1})}, {out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  for (long y = 0; y < 4; ++y)
    for (long x = 0; x < 4; ++x)
      for (long d = 0; d < 32; d += 7) {
        int64_t m = -1;
        for (long i = 0; i < 2; ++i)
          for (long j = 0; j < 2; ++j)
            if (2 * y + i < 5 && 2 * x + j < 5) m = std::max<int64_t>(m, at(in, 0, 2 * y + i, 2 * x + j, d));
        EXPECT_EQ(at(out, 0, y, x, d), m < 0 ? 0 : m) << y << "," << x;
      }
}

TEST(MaxPoolCrouton, WindowLargerThanInputDoesNotUnderflow) {
  OneOp t;
  auto* in = t.crouton<QUint8Crouton>({1, 2, 2, 32}, {0, 0, 0, 0}, 0, 1.0f);
  auto* out = t.crouton<QUint8Crouton>({1, 1, 1, 32}, {0, 0, 0, 0}, 0, 1.0f);
  fill(in, 5);
  // 2 - 3 would wrap in unsigned arithmetic, so the expected result is the maximum over the four
  // cells that exist.
  Op* op = t.load("MaxPool_valid@cB*2.s4*2", {in, t.shape<4>({1, 3, 3, 1}), t.shape<4>({1, 2, 2, 1})}, {out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  int64_t m = 0;
  for (long i = 0; i < 2; ++i)
    for (long j = 0; j < 2; ++j) m = std::max<int64_t>(m, at(in, 0, i, j, 0));
  EXPECT_EQ(at(out, 0, 0, 0, 0), m);
}

TEST(MaxPoolCrouton, OutputWithMoreBatchesThanInputIsRefused) {
  OneOp t;
  auto* in = t.crouton<QUint8Crouton>({1, 4, 4, 32});
  auto* out = t.crouton<QUint8Crouton>({2, 2, 2, 32});
  mark(out, 0xC3);
  Op* op = t.load("MaxPool_valid@cB*2.s4*2", {in, t.shape<4>({1, 2, 2, 1}), t.shape<4>({1, 2, 2, 1})}, {out});
  // Loading succeeds; the batch mismatch is reported by the run, which must leave every output
  // byte as it was.
  ASSERT_NE(op, nullptr);
  LogCapture log;
  EXPECT_EQ(t.run(op), -1);
  EXPECT_NE(log.text().find(":ERROR:"), std::string::npos);
  EXPECT_TRUE(all_marked(out, 0xC3));
}

// Float forms: NaN skipped, +0 over -0, clipped windows, empty windows keep
// the lowest finite float.
template <typename T>
void run_float_max(char const* sig) {
  SCOPED_TRACE(sig);
  OneOp t;
  // Element (b, r, c, d) sits at ((b x 3 + r) x 3 + c) x 2 + d. Along rows and columns, output
  // index 1 has one live cell and index 2 starts at 4, past the input.
  auto* in = t.flat<T>({2, 3, 3, 2});
  auto* out = t.flat<T>({2, 3, 3, 2});
  float* x = in->data_ptr();
  for (int i = 0; i < 36; ++i) x[i] = float((i * 7) % 11) - 5.0f;
  x[0] = std::numeric_limits<float>::quiet_NaN();
  // Elements 1, 3, 7 and 9 are channel 1 of the first window: four zeros of which only element 3
  // is positive, so the sign rule alone decides the result.
  x[1] = -0.0f;
  x[3] = 0.0f;  // (0,0,1,1)
  x[7] = -0.0f; // (0,1,0,1)
  x[9] = -0.0f; // (0,1,1,1)
  Op* op = t.load(sig, {in, t.shape<4>({1, 2, 2, 1}), t.shape<4>({1, 2, 2, 1})}, {out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  for (long b = 0; b < 2; ++b)
    for (long y = 0; y < 3; ++y)
      for (long xx = 0; xx < 3; ++xx)
        for (long d = 0; d < 2; ++d) {
          float m = -std::numeric_limits<float>::max();
          bool any = false;
          for (long i = 0; i < 2; ++i)
            for (long j = 0; j < 2; ++j) {
              const long r = 2 * y + i, c = 2 * xx + j;
              if (r >= 3 || c >= 3) continue;
              const float v = x[((b * 3 + r) * 3 + c) * 2 + d];
              if (v != v) continue;
              // +0 is not greater than -0, so a positive zero has to replace a zero maximum by its
              // sign bit.
              if (!any || v > m || (v == 0.0f && m == 0.0f && !std::signbit(v))) m = v;
              any = true;
            }
          const float got = out->data_ptr()[((b * 3 + y) * 3 + xx) * 2 + d];
          // Compared as bits, since -0 == +0 as floats would hide a wrong sign.
          EXPECT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(any ? m : -std::numeric_limits<float>::max()))
              << b << "," << y << "," << xx << "," << d;
        }
  EXPECT_FALSE(std::signbit(out->data_ptr()[1]));  // +0 wins over -0 at (0,0,0,1)
}

TEST(MaxPoolReference, FloatAndAnyTypeRows) {
  run_float_max<PlainFloat>("MaxPool_valid@ff*2.s4*2");
  run_float_max<PlainFloat_TCM>("MaxPool_valid.tcm@Ff*2.s4*2");
  // On float tensors the any-type signature must give the same bits, NaN and zero signs included.
  run_float_max<PlainFloat>("MaxPool_valid@t*2.s4*2");
}

TEST(MaxPoolReference, AnyTypeRowQuantisesThroughTheOutputInterface) {
  OneOp t;
  auto* in = t.flat<QuantUint8>({2, 4, 4, 3}, 10, 0.1f);
  auto* out = t.flat<QuantUint8>({2, 2, 2, 3}, 3, 0.3f);
  for (unsigned i = 0; i < 96; ++i) in->data_ptr()[i] = uint8_t((i * 53) % 256);
  Op* op = t.load("MaxPool_valid@t*2.s4*2", {in, t.shape<4>({1, 2, 2, 1}), t.shape<4>({1, 2, 2, 1})}, {out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  for (long b = 0; b < 2; ++b)
    for (long y = 0; y < 2; ++y)
      for (long x = 0; x < 2; ++x)
        for (long d = 0; d < 3; ++d) {
          // The maximum is taken over real values, 0.1 x (code - 10), and only the winner is
          // encoded with the output's offset 3 and scale 0.3.
          float m = -std::numeric_limits<float>::max();
          for (long i = 0; i < 2; ++i)
            for (long j = 0; j < 2; ++j)
              m = std::max(m, 0.1f * float(int(in->data_ptr()[((b * 4 + 2 * y + i) * 4 + 2 * x + j) * 3 + d]) - 10));
          EXPECT_EQ(out->data_ptr()[((b * 2 + y) * 2 + x) * 3 + d], encode<QuantUint8>(m, 3, 0.3f));
        }
}

// Channel-wise maximum: every pixel's maximum over its channels in all 32
// lanes; a block column of 4 or fewer columns only gets its first vector.
template <typename T>
void run_channelwise(char const* sig) {
  {
    SCOPED_TRACE(sig);
    OneOp t;
    // Depth 40 fills one 32-channel slice and 8 lanes of the next, so each maximum spans two
    // blocks. Equal offset and scale keep the codes unchanged.
    auto* in = t.crouton<T>({2, 10, 12, 40}, {0, 0, 0, 0}, 4, 0.5f);
    auto* out = t.crouton<T>({2, 10, 12, 1}, {0, 0, 0, 0}, 4, 0.5f);
    fill(in, 11);
    // Channels past depth 40 hold large codes that must not count.
    for (long b = 0; b < 2; ++b)
      for (long y = 0; y < 10; ++y)
        for (long x = 0; x < 12; ++x) {
          // Channel 39 is lane 7 of the second slice; the 24 bytes after it are lanes 8 to 31, the
          // padding.
          const long i[4] = {b, y, x, 39};
          uint8_t* p = in->element_ptr(4, i);
          for (int k = 1; k < 25; ++k) p[k] = 255;
        }
    mark(out, 0xC3);
    Op* op = t.load(sig, {in}, {out});
    ASSERT_NE(op, nullptr);
    ASSERT_EQ(t.run(op), 0);
    for (long b = 0; b < 2; ++b)
      for (long y = 0; y < 10; ++y)
        for (long x = 0; x < 12; ++x) {
          int64_t m = 0;
          for (long d = 0; d < 40; ++d) m = std::max<int64_t>(m, at(in, b, y, x, d));
          const long i[4] = {b, y, x, 0};
          uint8_t const* p = out->element_ptr(4, i);
          for (int k = 0; k < 32; ++k) ASSERT_EQ(p[k], m) << b << "," << y << "," << x;
        }
    // Columns 12..15 of block column 1 (its second vector) are not written.
    const long i[4] = {0, 0, 12, 0};
    // Four pixels of 32 lanes fill a 128-byte vector, so columns 8 to 11 need only the first one
    // of the row.
    EXPECT_EQ(*out->element_ptr(4, i), 0xC3);
  }
}

TEST(MaxPoolChannelWise, EveryPixelTakesTheMaximumOverItsChannels) {
  run_channelwise<QUint8Crouton>("Maxpool_ub_Channel@cB*2");
  run_channelwise<QUint8Crouton_TCM>("Maxpool_ub_Channel.tcm@CB*2");
}

}  // namespace
