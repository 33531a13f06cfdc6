// Colour conversion: the row kernels against a per-pixel model (exhaustively
// over luma and chroma), the plain form against the AVX2 one, exact reads and
// writes, and the frame entry points' walk over rows, chroma rows and strides.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "../kernels_movement/guarded_memory.h"
#include "asm/colour_internal.h"
#include "kernels/colour_conversion.h"

namespace {

using movement_test::byte_difference;
using movement_test::FencedBytes;
using movement_test::GuardedDest;

using Rgb = std::array<uint8_t, 3>;

// floor(x / 1024), clamped to a byte.
uint8_t model_channel(int64_t x) {
  // Integer division rounds toward zero, so a negative x with a remainder needs one more step down
  // to reach the floor: -1 / 1024 gives 0 with remainder -1 and q becomes -1, while -1024 divides
  // exactly and stays at -1.
  int64_t q = x / 1024;
  if (x % 1024 != 0 && x < 0) --q;
  return static_cast<uint8_t>(q < 0 ? 0 : q > 255 ? 255 : q);
}

// The weights are in units of 1/1024, and model_channel floors and clamps once per channel, after
// the whole sum. For (100, 128, 0), v is -128: R = 102400 - 184448 is negative and gives 0, G =
// 196352 / 1024 gives 191, and B stays 100.
Rgb model_pixel(int y, int cb, int cr) {
  const int64_t u = cb - 128, v = cr - 128;
  return {model_channel(1024 * y + 1441 * v), model_channel(1024 * y - 354 * u - 734 * v),
          model_channel(1024 * y + 1822 * u)};
}

using RowKernel = void (*)(const uint8_t*, const uint8_t*, uint8_t*, int32_t, uint32_t, uint32_t, const uint8_t*,
                           const uint8_t*);

// Splits a width the way the kernels take it, as a count of whole 128-pixel groups and the pixels
// left over: 300 becomes 2 and 44, and 100 becomes 0 and 100. The tables go in as vrdelta2 first,
// then vrdelta1.
void run_kernel(RowKernel k, const uint8_t* y, const uint8_t* c, uint8_t* out, uint32_t pixels) {
  k(y, c, out, static_cast<int32_t>(pixels >> 7), pixels & 127u, 128, vrdelta2, vrdelta1);
}

TEST(ColourRow, WorkedValues) {
  struct Case {
    uint8_t y, cb, cr;
    Rgb rgb;
  };
  const Case cases[] = {
      {0, 128, 128, {0, 0, 0}},
      {255, 128, 128, {255, 255, 255}},
      {128, 128, 255, {255, 36, 128}},  // R = 306 saturates; G = 37854 >> 10
      {0, 128, 0, {0, 91, 0}},          // R negative saturates to 0
      {100, 0, 128, {100, 144, 0}},     // u = -128: G = (102400 + 45312) >> 10, B negative
      {1, 129, 128, {1, 0, 2}},         // G = (1024 - 354) >> 10 = 0, B = 2846 >> 10
  };
  for (const Case& c : cases) {
    // Two pixels are the smallest run that uses a whole chroma pair, so both must come out with
    // the same colour. The second kernel gets the same pair with its bytes exchanged and has to
    // give identical RGB.
    const uint8_t y[2] = {c.y, c.y};
    const uint8_t cbcr[2] = {c.cb, c.cr};
    const uint8_t crcb[2] = {c.cr, c.cb};
    uint8_t a[6] = {}, b[6] = {};
    run_kernel(YCbCr420PseudoPlanarToRGB888_cwu_asm, y, cbcr, a, 2);
    run_kernel(YCrCb420PseudoPlanarToRGB888_cwu_asm, y, crcb, b, 2);
    for (int p = 0; p < 2; ++p)
      for (int ch = 0; ch < 3; ++ch) {
        EXPECT_EQ(a[3 * p + ch], c.rgb[ch]) << int(c.y) << " " << int(c.cb) << " " << int(c.cr) << " ch " << ch;
        EXPECT_EQ(b[3 * p + ch], c.rgb[ch]) << int(c.y) << " " << int(c.cb) << " " << int(c.cr) << " ch " << ch;
      }
    // The model is held to the same hand-computed table, which ties the exhaustive tests below to
    // known values and not just to another implementation.
    EXPECT_EQ(model_pixel(c.y, c.cb, c.cr), c.rgb);
  }
}

// Every (y, cb, cr) (every third chroma value for the second order): one row of
// 256 pixels per chroma pair, pixel p having luma p, all pixels sharing the pair.
void check_exhaustive(kdu::colour::RowFn row, bool cb_first, int chroma_step) {
  // The ASSERT in the innermost loop returns from this helper alone, so after a mismatch in one
  // byte order the calling test still goes on to check the other.
  std::vector<uint8_t> y(256), c(256), out(3 * 256);
  for (int p = 0; p < 256; ++p) y[p] = static_cast<uint8_t>(p);
  for (int cb = 0; cb < 256; cb += chroma_step)
    for (int cr = 0; cr < 256; cr += chroma_step) {
      // 256 pixels need 128 pairs. They are all equal, so every luma value meets the current
      // chroma pair in a single call.
      for (int k = 0; k < 128; ++k) {
        c[2 * k] = static_cast<uint8_t>(cb_first ? cb : cr);
        c[2 * k + 1] = static_cast<uint8_t>(cb_first ? cr : cb);
      }
      row(y.data(), c.data(), out.data(), 256);
      for (int p = 0; p < 256; ++p) {
        const Rgb want = model_pixel(p, cb, cr);
        for (int ch = 0; ch < 3; ++ch)
          ASSERT_EQ(out[3 * p + ch], want[ch]) << "y " << p << " cb " << cb << " cr " << cr << " ch " << ch;
      }
    }
}

TEST(ColourRow, PlainFormMatchesTheModelEverywhere) {
  // Step 1 covers all 65536 chroma pairs. Step 3 on the next line takes 86 values per component,
  // and since 255 is a multiple of 3 both extremes, 0 and 255, are still included.
  check_exhaustive(kdu::colour::plain::row_cbcr, true, 1);
  check_exhaustive(kdu::colour::plain::row_crcb, false, 3);
}

TEST(ColourRow, Avx2FormMatchesTheModelEverywhere) {
  // This check has to come before any call into the avx2 namespace, because executing those
  // instructions on a CPU without them would kill the whole test program.
  if (!kdu::colour::cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
  check_exhaustive(kdu::colour::avx2::row_cbcr, true, 1);
  check_exhaustive(kdu::colour::avx2::row_crcb, false, 3);
}

TEST(ColourRow, ReadsAndWritesExactlyTheRowAtEveryWidth) {
  // Luma and chroma end at an inaccessible page; the output sits between guards.
  std::mt19937 rng(5);
  for (uint32_t width = 0; width <= 300; ++width) {
    // An odd width still needs a full pair for its last pixel, so the chroma size is rounded up to
    // even: width 5 has 6 chroma bytes. Width 0 gives empty buffers, and the kernels must then
    // touch nothing.
    FencedBytes y(width, true), c((width + 1) / 2 * 2, true);
    for (uint32_t i = 0; i < width; ++i) y.data()[i] = static_cast<uint8_t>(rng());
    for (uint32_t i = 0; i < c.size(); ++i) c.data()[i] = static_cast<uint8_t>(rng());
    // The offset varies with the width to exercise unaligned output. Each destination compared
    // with this one uses the same size and offset, so the snapshots line up byte for byte.
    GuardedDest want(3 * width, width % 7);
    for (uint32_t p = 0; p < width; ++p) {
      // Clearing the low bit makes neighbours share a pair: pixels 4 and 5 both read chroma bytes
      // 4 and 5.
      const uint8_t* pair = c.data() + (p & ~1u);
      const Rgb px = model_pixel(y.data()[p], pair[0], pair[1]);
      for (int ch = 0; ch < 3; ++ch) want.at(3 * p + ch) = px[ch];
    }
    // The AVX2 entry is null on a CPU without it and is skipped in the loop, so the plain form and
    // the exported kernel are still tested there.
    const kdu::colour::RowFn forms[] = {kdu::colour::plain::row_cbcr,
                                        kdu::colour::cpu_has_avx2() ? kdu::colour::avx2::row_cbcr : nullptr};
    for (auto form : forms) {
      if (form == nullptr) continue;
      GuardedDest got(3 * width, width % 7);
      form(y.data(), c.data(), got.data(), width);
      ASSERT_EQ(byte_difference(got.snapshot(), want.snapshot()), "") << width;
    }
    GuardedDest got(3 * width, width % 7);
    run_kernel(YCbCr420PseudoPlanarToRGB888_cwu_asm, y.data(), c.data(), got.data(), width);
    ASSERT_EQ(byte_difference(got.snapshot(), want.snapshot()), "") << width;
  }
}

TEST(ColourRow, Width130WritesExactly390Bytes) {
  std::vector<uint8_t> y(130, 200), c(130, 128);
  GuardedDest got(390);
  const std::vector<uint8_t> before = got.snapshot();
  // The counts are written out here instead of going through run_kernel: one group of 128 pixels
  // plus 2 make 130 pixels, or 390 bytes.
  YCbCr420PseudoPlanarToRGB888_cwu_asm(y.data(), c.data(), got.data(), 1, 2, 128, vrdelta2, vrdelta1);
  const std::vector<uint8_t> after = got.snapshot();
  const size_t g = GuardedDest::kGuard;
  // The snapshot starts and ends with kGuard guard bytes. Comparing both ends with their state
  // before the call shows a write on either side of the 390 bytes.
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + g, before.begin()));
  EXPECT_TRUE(std::equal(after.end() - g, after.end(), before.end() - g));
  // With chroma at 128 both u and v are zero, so each channel equals the luma, 200.
  for (size_t i = 0; i < 390; ++i) ASSERT_EQ(got.at(i), 200) << i;
}

TEST(ColourRow, SwappingTheKernelsSwapsTheChromaBytes) {
  std::mt19937 rng(17);
  std::vector<uint8_t> y(200), cbcr(200), crcb(200), a(600), b(600), c(600);
  for (auto& v : y) v = static_cast<uint8_t>(rng());
  for (auto& v : cbcr) v = static_cast<uint8_t>(rng());
  for (size_t k = 0; k < 100; ++k) {
    crcb[2 * k] = cbcr[2 * k + 1];
    crcb[2 * k + 1] = cbcr[2 * k];
  }
  run_kernel(YCbCr420PseudoPlanarToRGB888_cwu_asm, y.data(), cbcr.data(), a.data(), 200);
  run_kernel(YCrCb420PseudoPlanarToRGB888_cwu_asm, y.data(), crcb.data(), b.data(), 200);
  // Feeding the unswapped bytes to the other kernel must change the picture; without this check,
  // two kernels that both ignored the chroma order could not be told from correct ones. The fixed
  // seed keeps the inequality repeatable.
  run_kernel(YCrCb420PseudoPlanarToRGB888_cwu_asm, y.data(), cbcr.data(), c.data(), 200);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

TEST(ColourRow, ControlTablesDescribeThePackedOrder) {
  for (uint32_t i = 0; i < 128; ++i) {
    // Byte i of packed RGB belongs to pixel i / 3 and channel i % 3. Byte 127, for example, is
    // channel 1 of pixel 42.
    EXPECT_EQ(vrdelta1[i], i / 3);
    EXPECT_EQ(vrdelta2[i], i % 3);
  }
}

// ---- frame entry points --------------------------------------------------------

struct Frame {
  Frame(uint32_t w, uint32_t h, uint32_t ls, uint32_t cs, uint32_t seed)
      : width(w), height(h), luma_stride(ls), chroma_stride(cs), luma(ls * h), chroma(cs * ((h + 1) / 2)) {
    // The padding at the end of each row is random too, so a walk that uses a wrong stride picks
    // up bytes that are unlikely to match the model.
    std::mt19937 rng(seed);
    for (auto& v : luma) v = static_cast<uint8_t>(rng());
    for (auto& v : chroma) v = static_cast<uint8_t>(rng());
  }
  // The expected RGB image with rows dst_stride apart, the bytes between the
  // rows left as they are in `img`.
  void expect_into(uint8_t* img, uint32_t dst_stride, bool cb_first) const {
    for (uint32_t r = 0; r < height; ++r)
      for (uint32_t p = 0; p < width; ++p) {
        // Two luma rows share a chroma row, so r / 2 selects it: rows 2 and 3 both use chroma row
        // 1. With an odd height the last chroma row serves a single luma row, which is why the
        // constructor rounds the row count up.
        const uint8_t* pair = &chroma[(r / 2) * chroma_stride + (p & ~1u)];
        const Rgb px = model_pixel(luma[r * luma_stride + p], cb_first ? pair[0] : pair[1], cb_first ? pair[1] : pair[0]);
        std::memcpy(img + r * dst_stride + 3 * p, px.data(), 3);
      }
  }
  uint32_t width, height, luma_stride, chroma_stride;
  std::vector<uint8_t> luma, chroma;
};

void check_frame(uint32_t width, uint32_t height, uint32_t extra, bool cb_first) {
  // The two strides differ from each other and from the width, so exchanging them or ignoring one
  // shows up in the output.
  const Frame f(width, height, width + 5, width + 9, width * 31 + height);
  const uint32_t dst_stride = 3 * width + extra;
  // The last row has no padding after it. For 127x3 with 7 extra bytes the stride is 388 and the
  // size 2 * 388 + 381 = 1157, so a write into padding past the last row lands in the guard.
  // Height 0 is handled apart because height - 1 would wrap.
  const size_t bytes = height == 0 ? 0 : size_t(height - 1) * dst_stride + 3 * width;
  GuardedDest got(bytes, 3), want(bytes, 3);
  f.expect_into(want.data(), dst_stride, cb_first);
  auto* entry = cb_first ? convert_ycbcr420_rgb888 : convert_ycrcb420_rgb888;
  EXPECT_EQ(entry(static_cast<int32_t>(width), height, static_cast<int32_t>(f.luma_stride), f.chroma_stride,
                  f.luma.data(), f.chroma.data(), got.data(), dst_stride),
            0);
  EXPECT_EQ(byte_difference(got.snapshot(), want.snapshot()), "")
      << width << "x" << height << " extra " << extra << (cb_first ? " CbCr" : " CrCb");
}

TEST(ColourFrame, RowsChromaRowsAndStrides) {
  struct Case {
    uint32_t w, h, extra;
  };
  const Case cases[] = {{200, 4, 0}, {127, 3, 7}, {128, 1, 0}, {130, 5, 1}, {1, 2, 3}, {33, 7, 0}, {256, 6, 64}};
  for (const Case& c : cases)
    for (bool cb_first : {true, false}) check_frame(c.w, c.h, c.extra, cb_first);
}

TEST(ColourFrame, Height4AdvancesTheChromaRowOnceAfterRow1) {
  // Chroma row 0 neutral, row 1 saturating red: rows 0 and 1 grey, rows 2 and 3 red.
  const uint32_t w = 4;
  // Row 1 holds the pair (128, 255) twice. At luma 128 its red value is 306 before clamping, hence
  // the 255 expected in rows 2 and 3.
  std::vector<uint8_t> luma(4 * w, 128), chroma = {128, 128, 128, 128, 128, 255, 128, 255};
  std::vector<uint8_t> dst(4 * 3 * w, 0);
  EXPECT_EQ(convert_ycbcr420_rgb888(w, 4, w, w, luma.data(), chroma.data(), dst.data(), 3 * w), 0);
  for (uint32_t r = 0; r < 4; ++r)
    for (uint32_t p = 0; p < w; ++p) EXPECT_EQ(dst[r * 3 * w + 3 * p], r < 2 ? 128 : 255) << r << " " << p;
}

TEST(ColourFrame, NothingToConvert) {
  std::vector<uint8_t> luma(64, 1), chroma(64, 1);
  // Empty and negative sizes must return 0 and write nothing. A negative width needs the sign test
  // before it is split: -200 & 127 is 56, which would pass for a valid remainder.
  for (auto [w, h] : {std::pair<int32_t, uint32_t>{16, 0}, {0, 4}, {-1, 4}, {-200, 2}}) {
    GuardedDest got(64), want(64);
    EXPECT_EQ(convert_ycbcr420_rgb888(w, h, 16, 16, luma.data(), chroma.data(), got.data(), 48), 0);
    EXPECT_EQ(convert_ycrcb420_rgb888(w, h, 16, 16, luma.data(), chroma.data(), got.data(), 48), 0);
    EXPECT_EQ(byte_difference(got.snapshot(), want.snapshot()), "") << w << " " << h;
  }
}

TEST(ColourFrame, NegativeLumaStrideWalksTheLumaPlaneUpwards) {
  const uint32_t w = 6, h = 3;
  std::vector<uint8_t> luma = {10, 10, 10, 10, 10, 10, 20, 20, 20, 20, 20, 20, 30, 30, 30, 30, 30, 30};
  std::vector<uint8_t> chroma(2 * w, 128), dst(h * 3 * w, 0);
  // The luma pointer starts at the last stored row and moves back 6 bytes per row, giving 30, 20,
  // 10, while chroma and destination still advance forwards.
  convert_ycbcr420_rgb888(w, h, -static_cast<int32_t>(w), w, luma.data() + 2 * w, chroma.data(), dst.data(), 3 * w);
  for (uint32_t r = 0; r < h; ++r) EXPECT_EQ(dst[r * 3 * w], 30 - 10 * r) << r;
}

}  // namespace
