// The vector forms of the resize kernels against their plain forms, bit for
// bit, over lengths around the vector widths, weights at their limits and
// values at saturation.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <tuple>
#include <vector>

#include "kernels/resize_kernels.h"
#include "rr_util.h"

namespace {

using namespace kdu::kernels;

uint32_t next(uint32_t& k) {
  k = k * 1103515245u + 12345u;
  return k >> 8;
}

TEST(ResizeKernelsFast, RowStepsMatchThePlainForms) {
  const bool avx2 = resize_avx2_available(), avx512 = resize_avx512_available();
  if (!avx2) GTEST_SKIP() << "no AVX2";
  uint32_t k = 77 + rrtest::g_salt;
  std::vector<uint8_t> a8(4100), b8(4100);
  std::vector<uint16_t> a16(4100), b16(4100), p8(4100), q8(4100);
  std::vector<uint32_t> p16(4100), q16(4100);
  for (uint32_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 100u, 4096u})
    for (int extreme = 0; extreme < 2; ++extreme) {
      for (uint32_t i = 0; i < n; ++i) {
        a8[i] = extreme ? 255 : uint8_t(next(k));
        b8[i] = extreme ? 255 : uint8_t(next(k));
        a16[i] = extreme ? 65535 : uint16_t(next(k));
        b16[i] = extreme ? 65535 : uint16_t(next(k));
      }
      for (uint32_t w : {0u, 1u, 120u, 239u, 240u}) {
        resize_row_pass_u8_plain(p8.data(), a8.data(), b8.data(), n, w);
        for (auto fn : {&resize_row_pass_u8_avx2, &resize_row_pass_u8_avx512}) {
          if (fn == &resize_row_pass_u8_avx512 && !avx512) continue;
          std::fill(q8.begin(), q8.end(), 0xBEEF);
          fn(q8.data(), a8.data(), b8.data(), n, w);
          for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(p8[i], q8[i]) << n << " " << w << " " << i;
          ASSERT_EQ(q8[n], 0xBEEF) << "wrote past " << n;
        }
        // Two rows in one pass: each as the one-row step.
        for (uint32_t w2 : {0u, 1u, 239u}) {
          std::vector<uint16_t> u(4100, 0xBEEF), v(4100, 0xBEEF);
          resize_row_pass2_u8_avx2(u.data(), v.data(), a8.data(), b8.data(), n, w, w2);
          resize_row_pass_u8_plain(p8.data(), a8.data(), b8.data(), n, w2);
          for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(v[i], p8[i]) << n << " " << w2 << " " << i;
          resize_row_pass_u8_plain(p8.data(), a8.data(), b8.data(), n, w);
          for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(u[i], p8[i]) << n << " " << w << " " << i;
          ASSERT_EQ(u[n], 0xBEEF);
          ASSERT_EQ(v[n], 0xBEEF);
        }
      }
      for (uint32_t w : {0u, 1u, 0x4000u, 0x7FFFu, 0x8000u}) {
        resize_row_pass_u16_plain(p16.data(), a16.data(), b16.data(), n, w);
        for (auto fn : {&resize_row_pass_u16_avx2, &resize_row_pass_u16_avx512}) {
          if (fn == &resize_row_pass_u16_avx512 && !avx512) continue;
          std::fill(q16.begin(), q16.end(), 0xDEADBEEFu);
          fn(q16.data(), a16.data(), b16.data(), n, w);
          for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(p16[i], q16[i]) << n << " " << w << " " << i;
          ASSERT_EQ(q16[n], 0xDEADBEEFu) << "wrote past " << n;
        }
      }
    }
}

TEST(ResizeKernelsFast, ColumnStepsMatchThePlainForm) {
  if (!resize_avx2_available()) GTEST_SKIP() << "no AVX2";
  const bool avx512 = resize_avx512_available();
  uint32_t k = 91 + rrtest::g_salt;
  // Rows of 64 columns of row-step values (the full 16-bit range, beyond
  // what the row step gives) and taps over the first, each writing 32 codes.
  std::vector<uint16_t> inter(2 * 64 * 32);
  for (int rep = 0; rep < 40; ++rep) {
    for (auto& v : inter) v = rep == 0 ? 65535 : rep == 1 ? 61200 : uint16_t(next(k));
    ResizeColTap taps[32];
    // Both weights below 2^15 from 2185 to 32767: the edges of the
    // multiply-add form, and either side of them.
    const uint32_t wts[] = {0u, 1u, 0x4444u, 0x8887u, 0x8888u, 2184u, 2185u, 0x7FFFu, 0x8000u};
    for (uint32_t x = 0; x < 32; ++x) {
      const uint32_t j = next(k) % 63;
      taps[x] = {j * 32, (j + 1) * 32, x < 9 ? wts[x] : next(k) % 0x8889u, (31 - x) * 32};
    }
    uint8_t p[1024], q[1024];
    resize_col_run_u8_plain(p, inter.data(), taps, 32);
    for (auto fn : {&resize_col_run_u8_avx2, &resize_col_run_u8_avx512}) {
      if (fn == &resize_col_run_u8_avx512 && !avx512) continue;
      std::memset(q, 0xEE, sizeof q);
      fn(q, inter.data(), taps, 32);
      ASSERT_EQ(std::memcmp(p, q, sizeof p), 0) << rep;
    }
    // Two rows per tap: the second row's values 64 columns on, its codes
    // 1024 bytes on.
    uint8_t r2p[2048], r2q[2048];
    resize_col_rows_u8_plain(r2p, 1024, inter.data(), 64 * 32, taps, 32, 2);
    std::memset(r2q, 0xEE, sizeof r2q);
    resize_col_rows_u8_avx2(r2q, 1024, inter.data(), 64 * 32, taps, 32, 2);
    ASSERT_EQ(std::memcmp(r2p, r2q, sizeof r2p), 0) << rep;
    ASSERT_EQ(std::memcmp(r2p, p, sizeof p), 0) << rep;
    for (uint32_t x = 0; x < 32; ++x) {
      uint8_t s[32];
      resize_col_pass_u8_avx2(s, inter.data() + taps[x].i0, inter.data() + taps[x].i1, taps[x].w1);
      ASSERT_EQ(std::memcmp(s, p + taps[x].out, 32), 0) << rep << " " << x;
      if (!avx512) continue;
      resize_col_pass_u8_avx512(s, inter.data() + taps[x].i0, inter.data() + taps[x].i1, taps[x].w1);
      ASSERT_EQ(std::memcmp(s, p + taps[x].out, 32), 0) << rep << " " << x;
    }
  }
}

TEST(ResizeKernelsFast, SixteenBitColumnStepMatchesThePlainForm) {
  if (!resize_avx2_available()) GTEST_SKIP() << "no AVX2";
  uint32_t k = 53 + rrtest::g_salt;
  std::vector<uint32_t> inter(64 * 32);
  for (int rep = 0; rep < 40; ++rep) {
    // Row-step values up to 65535 x 0x8000, the largest the row step gives.
    for (auto& v : inter) {
      k = k * 1103515245u + 12345u;
      v = rep == 0 ? 65535u * 0x8000u : rep == 1 ? 0u : (k ^ (k << 7)) % (65535u * 0x8000u + 1u);
    }
    if (rep == 2)
      for (size_t i = 0; i < inter.size(); ++i) inter[i] = (i / 32) % 2 ? 65535u * 0x8000u : 0u;  // full swings
    ResizeColTap taps[32];
    const uint32_t wts[] = {0u, 1u, 0x4000u, 0x7FFEu, 0x7FFFu};
    for (uint32_t x = 0; x < 32; ++x) {
      const uint32_t j = next(k) % 63;
      const bool down = x % 2 == 1;  // i1 before i0 as well
      taps[x] = {(down ? j + 1 : j) * 32, (down ? j : j + 1) * 32, x < 5 ? wts[x] : next(k) % 0x8000u,
                 (31 - x) * 64};
    }
    uint8_t p[2048], q[2048];
    resize_col_run_u16_plain(p, inter.data(), taps, 32);
    std::memset(q, 0xEE, sizeof q);
    resize_col_run_u16_avx2(q, inter.data(), taps, 32);
    ASSERT_EQ(std::memcmp(p, q, sizeof p), 0) << rep;
  }
  // Exactly on the rounding edges: i0 = 16382, i1 = 16383, w1 = 0x4000 give
  // dd = (0x8000 + 0x8000) >> 16 = 1, m = 8192, code (8192 + 8192) >> 14 = 1
  // (one unit less anywhere and the code is 0).
  for (size_t i = 0; i < 64; ++i) inter[i] = i < 32 ? 16382u : 16383u;
  const ResizeColTap edge{0, 32, 0x4000u, 0};
  for (auto fn : {&resize_col_run_u16_plain, &resize_col_run_u16_avx2}) {
    uint16_t codes[32];
    fn(reinterpret_cast<uint8_t*>(codes), inter.data(), &edge, 1);
    for (int c = 0; c < 32; ++c) ASSERT_EQ(codes[c], 1) << c;
  }
}

// A crouton view over freshly allocated 2 KB blocks (8 rows x 8 columns of
// 8-bit or 4 columns of 16-bit codes x 32 channels).
struct Blocks {
  std::vector<std::vector<uint8_t>> mem;
  std::vector<uint8_t*> table;
  CroutonView v{};
  Blocks(uint32_t H, uint32_t W, uint32_t D, uint32_t seed, uint32_t block_cols = 8) {
    const uint32_t nd = (D + 31) / 32, nw = (W + block_cols - 1) / block_cols, nh = (H + 7) / 8;
    uint32_t k = seed + rrtest::g_salt;
    for (uint32_t i = 0; i < nd * nw * nh; ++i) {
      mem.emplace_back(2048);
      for (auto& b : mem.back()) b = uint8_t(next(k));
      table.push_back(mem.back().data());
    }
    v = CroutonView{view_word(table.data()), nd, nw * nd, W, H, D};
  }
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> all;
    for (auto const& m : mem) all.insert(all.end(), m.begin(), m.end());
    return all;
  }
};

TEST(ResizeKernelsFast, NearestAndFixedRatioBilinearMatchThePlainForms) {
  if (!resize_avx2_available()) GTEST_SKIP() << "no AVX2";
  for (uint32_t D : {5u, 32u, 45u, 64u}) {
    SCOPED_TRACE(D);
    Blocks in(13, 9, D, 3 * D);
    for (uint32_t f : {2u, 4u, 8u})
      for (int32_t sr : {0, 3}) {
        const int32_t sc = f == 8 ? 1 : 0;
        Blocks a(16, 16, D, 1), b(16, 16, D, 1);  // same fill: untouched bytes compare too
        a.v.height = b.v.height = std::min<uint32_t>(16, (13 - sr) * f);
        resize_near_up_u8_plain(&a.v, &in.v, f, sr, sc);
        resize_near_up_u8_avx2(&b.v, &in.v, f, sr, sc);
        ASSERT_EQ(a.bytes(), b.bytes()) << "nearest x" << f << " from row " << sr;
      }
    for (int32_t off : {0, 1, 7}) {
      Blocks a(8, 32, D, 2), b(8, 32, D, 2);
      resizebilin_b_x4_plain(&a.v, &in.v, off);
      resizebilin_b_x4_avx2(&b.v, &in.v, off);
      ASSERT_EQ(a.bytes(), b.bytes()) << "x4 from row " << off;
      if (!resize_avx512_available()) continue;
      Blocks c(8, 32, D, 2);
      resizebilin_b_x4_avx512(&c.v, &in.v, off);
      ASSERT_EQ(a.bytes(), c.bytes()) << "x4 from row " << off;
    }
    for (uint32_t f : {2u, 4u, 8u})
      for (bool half : {false, true})
        for (auto [sr, sc] : {std::pair<int32_t, int32_t>{0, 0}, {1, 1}, {3, 2}}) {
          Blocks a(8, 32, D, 6), b(8, 32, D, 6);
          resize_fixed_up_u8_plain(&a.v, &in.v, f, half, sr, sc);
          resize_fixed_up_u8_avx2(&b.v, &in.v, f, half, sr, sc);
          ASSERT_EQ(a.bytes(), b.bytes()) << "x" << f << " half " << half << " from " << sr << "," << sc;
        }
    for (int32_t sr : {0, 1}) {
      Blocks a(6, 4, D, 6), b(6, 4, D, 6);
      resize_down2_u8_plain(&a.v, &in.v, sr);
      resize_down2_u8_avx2(&b.v, &in.v, sr);
      ASSERT_EQ(a.bytes(), b.bytes()) << "halving from row " << sr;
    }
    // All codes 255 at x8: sums of 256 x 255 + 128 still fit 16-bit lanes.
    Blocks sat(13, 9, D, 0), o8(8, 32, D, 6);
    for (auto& m : sat.mem) std::fill(m.begin(), m.end(), uint8_t(255));
    resize_fixed_up_u8_avx2(&o8.v, &sat.v, 8, true, 1, 1);
    for (uint32_t c = 0; c < D; ++c) ASSERT_EQ(*crouton_element_b(o8.v, 0, 5, 13, c), 255);
    // A 1 x 1 input: a constant patch.
    Blocks one(1, 1, D, 9), a(4, 4, D, 4), b(4, 4, D, 4);
    resizebilin_b_x4_plain(&a.v, &one.v, 0);
    resizebilin_b_x4_avx2(&b.v, &one.v, 0);
    ASSERT_EQ(a.bytes(), b.bytes());
    for (uint32_t c = 0; c < D; ++c)
      EXPECT_EQ(*crouton_element_b(b.v, 0, 3, 3, c), *crouton_element_b(one.v, 0, 0, 0, c));
  }
}

// Outputs over several block rows and more than one chunk of four blocks,
// the last block row and column cut short, the last channel group partial,
// inputs read to their last row and column (and past it, clamped).
TEST(ResizeKernelsFast, FixedRatioFormsOverPartialBlocksMatchThePlainForms) {
  if (!resize_avx2_available()) GTEST_SKIP() << "no AVX2";
  for (uint32_t D : {13u, 64u}) {
    Blocks in(11, 23, D, 7 * D);
    for (auto [OH, OW] : {std::pair<uint32_t, uint32_t>{13, 45}, {17, 33}, {1, 1}}) {
      SCOPED_TRACE(::testing::Message() << D << " channels, " << OH << "x" << OW);
      for (uint32_t f : {2u, 4u, 8u})
        for (bool half : {false, true})
          for (int32_t s : {0, 1, 9}) {
            Blocks a(OH, OW, D, 2), b(OH, OW, D, 2);
            resize_fixed_up_u8_plain(&a.v, &in.v, f, half, s, s);
            resize_fixed_up_u8_avx2(&b.v, &in.v, f, half, s, s);
            ASSERT_EQ(a.bytes(), b.bytes()) << "x" << f << " half " << half << " from " << s;
            if (f * (11 - uint32_t(s)) < OH || f * (23 - uint32_t(s)) < OW) continue;  // nearest names rows it has
            Blocks c(OH, OW, D, 2), d(OH, OW, D, 2);
            resize_near_up_u8_plain(&c.v, &in.v, f, s, s);
            resize_near_up_u8_avx2(&d.v, &in.v, f, s, s);
            ASSERT_EQ(c.bytes(), d.bytes()) << "nearest x" << f << " from " << s;
          }
      Blocks a(OH, OW, D, 3), b(OH, OW, D, 3);
      resize_down2_u8_plain(&a.v, &in.v, 1);
      resize_down2_u8_avx2(&b.v, &in.v, 1);
      ASSERT_EQ(a.bytes(), b.bytes()) << "halving";
    }
  }
}

// Outputs wider than one pass of eight output blocks (the blends of each pass
// start where the one before left off), starts before the first input row
// and column and past the last (every tap clamped to an edge), and inputs of
// only 0 and 255 in stripes, so neighbouring taps differ by the most.
TEST(ResizeKernelsFast, FixedRatioUpscalesAcrossPassesAndClampedEdges) {
  if (!resize_avx2_available()) GTEST_SKIP() << "no AVX2";
  Blocks in(10, 21, 64, 5);
  for (auto& m : in.mem)
    for (size_t i = 0; i < m.size(); ++i) m[i] = (i / 32 + i / 256) % 3 == 0 ? 255 : (i % 7 == 0 ? 0 : m[i]);
  for (auto [OH, OW] : {std::pair<uint32_t, uint32_t>{9, 131}, {16, 64}, {8, 65}})
    for (uint32_t f : {2u, 4u, 8u})
      for (bool half : {false, true})
        for (auto [sr, sc] : {std::pair<int32_t, int32_t>{-2, -3}, {0, 0}, {8, 19}, {12, 25}}) {
          SCOPED_TRACE(::testing::Message() << OH << "x" << OW << " x" << f << " half " << half << " from " << sr
                                            << "," << sc);
          Blocks a(OH, OW, 45, 2), b(OH, OW, 45, 2);
          resize_fixed_up_u8_plain(&a.v, &in.v, f, half, sr, sc);
          resize_fixed_up_u8_avx2(&b.v, &in.v, f, half, sr, sc);
          ASSERT_EQ(a.bytes(), b.bytes());
        }
}

// The general flat form's AVX2 passes against the plain form: weights at 0,
// either side of 16384 (where the base sample changes) and 32768, depths
// below, at and past the vector widths (the last channel group overlapping;
// whole 32-channel groups in paired order), odd widths, one-pixel inputs
// (rows of exactly 16 codes among them), the last input row and column used
// twice and reached with the full weight.
TEST(ResizeKernelsFast, GeneralFlatFormMatchesThePlainForm) {
  if (!resize_avx2_available()) GTEST_SKIP() << "no AVX2";
  uint32_t k = 29 + rrtest::g_salt;
  const uint32_t edge_w[] = {0u, 1u, 16383u, 16384u, 16385u, 32767u, 32768u};
  struct Shape {
    uint32_t H, W, R, C;
  };
  for (uint32_t D : {3u, 15u, 16u, 17u, 31u, 32u, 33u, 45u, 48u, 57u, 64u, 96u, 100u})
    for (auto [H, W, R, C] : {Shape{5, 7, 9, 13}, Shape{1, 1, 3, 5}, Shape{2, 3, 1, 1}, Shape{3, 9, 8, 17}}) {
      SCOPED_TRACE(::testing::Message() << D << " channels, " << H << "x" << W << " into " << R << "x" << C);
      const uint32_t B = 2;
      std::vector<uint8_t> in(size_t(B) * H * W * D);
      for (size_t i = 0; i < in.size(); ++i) in[i] = i % 11 == 0 ? 255 : (i % 13 == 0 ? 0 : uint8_t(next(k)));
      std::vector<uint32_t> r0(R), r1(R), wr(R), c0(C), c1(C), wc(C);
      // The last output row and column: the input's last row and column at
      // the full weight from the one before.
      for (uint32_t r = 0; r < R; ++r) {
        r0[r] = r + 1 == R ? (H > 1 ? H - 2 : 0) : r % H;
        r1[r] = r0[r] + 1 < H ? r0[r] + 1 : r0[r];
        wr[r] = r + 1 == R ? 32768u : (r < 7 ? edge_w[r] : next(k) % 32769u);
      }
      for (uint32_t c = 0; c < C; ++c) {
        c0[c] = c + 1 == C ? (W > 1 ? W - 2 : 0) : (c * 5) % W;
        c1[c] = c0[c] + 1 < W ? c0[c] + 1 : c0[c];
        wc[c] = c + 1 == C ? 32768u : (c < 7 ? edge_w[6 - c] : next(k) % 32769u);
      }
      const ResizeFlatTaps taps{r0.data(), r1.data(), wr.data(), c0.data(), c1.data(), wc.data()};
      std::vector<uint8_t> p(size_t(B) * R * C * D + 1, 0xA5), q(p.size(), 0xA5);
      resize_general_flat_u8_plain(p.data(), in.data(), B, H, W, R, C, D, taps);
      resize_general_flat_u8_avx2(q.data(), in.data(), B, H, W, R, C, D, taps);
      ASSERT_EQ(p, q);
    }
}

// The flat 4x kernel: output widths and heights not a multiple of 4, the
// last input row and column used twice, depths below, at and past the
// vector widths, all codes 255.
TEST(ResizeKernelsFast, FlatFourTimesMatchesThePlainForm) {
  if (!resize_avx2_available()) GTEST_SKIP() << "no AVX2";
  uint32_t k = 41 + rrtest::g_salt;
  for (uint32_t D : {3u, 16u, 17u, 20u, 40u, 45u, 64u})
    for (int full = 0; full < 2; ++full)
      for (auto [R, C, s] : {std::tuple<uint32_t, uint32_t, int32_t>{20, 28, 0}, {7, 27, 2}, {1, 1, 4}}) {
        SCOPED_TRACE(::testing::Message() << D << " channels, " << R << "x" << C << " from row " << s);
        const uint32_t B = 2, H = 5, W = 7;
        std::vector<uint8_t> in(size_t(B) * H * W * D);
        for (auto& v : in) v = full ? 255 : uint8_t(next(k));
        std::vector<uint8_t> p(size_t(B) * R * C * D + 1, 0xA5), q(p.size(), 0xA5);
        resize_bilinear_flat_u8_x4_plain(p.data(), in.data(), B, R, C, H, W, D, s);
        resize_bilinear_flat_u8_x4_avx2(q.data(), in.data(), B, R, C, H, W, D, s);
        ASSERT_EQ(p, q);
      }
}

TEST(ResizeKernelsFast, SixteenBitNearestMatchesThePlainForm) {
  if (!resize_avx2_available()) GTEST_SKIP() << "no AVX2";
  for (uint32_t D : {7u, 32u, 40u, 64u})
    for (uint32_t OW : {7u, 8u, 14u})
      for (int32_t sr : {0, 2}) {
        SCOPED_TRACE(::testing::Message() << D << " " << OW << " " << sr);
        Blocks in(12, 9, D, 5 * D, 4), a(16, 16, D, 8, 4), b(16, 16, D, 8, 4);
        a.v.width = b.v.width = OW;
        resize_near_u16_x2_plain(&a.v, &in.v, sr);
        resize_near_u16_x2_avx2(&b.v, &in.v, sr);
        ASSERT_EQ(a.bytes(), b.bytes());
        // Both halves of an output pair are the input column.
        EXPECT_EQ(*crouton_element_h(b.v, 0, 3, 5, 1), *crouton_element_h(in.v, 0, sr + 1, 2, 1));
        EXPECT_EQ(*crouton_element_h(b.v, 0, 3, 4, 1), *crouton_element_h(in.v, 0, sr + 1, 2, 1));
      }
}

}  // namespace

namespace {

// Output columns in reverse slot order, each reading one of 8 input columns
// (repeats included) of a 4-row window, at the window's last row, into 1 to
// 8 output rows a tile row apart; bytes no column writes keep their fill.
TEST(ResizeKernelsFast, NearestGatherCopiesEachColumnsRun) {
  uint32_t k = 29 + rrtest::g_salt;
  std::vector<uint8_t> src(4 * 8 * 64);
  for (auto& v : src) v = uint8_t(next(k));
  for (uint32_t run : {32u, 64u})
    for (uint32_t copies : {1u, 2u, 3u, 4u, 5u, 8u})
      for (uint32_t n : {0u, 1u, 3u, 4u, 5u, 31u, 32u}) {
        // Columns in slots of run bytes, 256 / run slots to a tile row, 8
        // rows to a 2 KB block, as the cores lay out their output blocks.
        const uint32_t per_row = 256 / run;
        uint32_t dst_at[32];
        uint8_t const* src_at[32];
        uint32_t col[32];
        for (uint32_t x = 0; x < n; ++x) {
          col[x] = x < 2 ? 7u : next(k) % 8;
          src_at[x] = src.data() + col[x] * run;
          const uint32_t slot = 31 - x;
          dst_at[x] = (slot / per_row) * 2048 + (slot % per_row) * run;
        }
        const uint32_t off = 3 * 8 * run;
        std::vector<uint8_t> want(32 / per_row * 2048 + 64, 0xEE);
        for (uint32_t i = 0; i < copies; ++i)
          for (uint32_t x = 0; x < n; ++x)
            for (uint32_t b = 0; b < run; ++b) want[dst_at[x] + 256 * i + b] = src[off + col[x] * run + b];
        for (auto fn : {&resize_near_gather_plain, &resize_near_gather_avx2}) {
          if (fn == &resize_near_gather_avx2 && !resize_avx2_available()) continue;
          std::vector<uint8_t> got(want.size(), 0xEE);
          fn(got.data(), dst_at, src_at, off, n, run, copies);
          ASSERT_EQ(got, want) << run << " " << n << " columns, " << copies << " copies"
                               << (fn == &resize_near_gather_plain ? " plain" : " avx2");
        }
      }
}

}  // namespace
