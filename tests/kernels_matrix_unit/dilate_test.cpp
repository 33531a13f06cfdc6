// The dilated kernels against the element model of a dilated convolution:
// a tap table that places every filter tap (filter row i, column j) at input
// (rin + y + i * dh, cin + x + j * dw), the weights in the documented run
// format, then the contract's output stage.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "kernels/matrix_unit_conv.h"
#include "matrix_unit_contract.h"
#include "mu_fixture.h"

namespace {

using namespace mutest;
using namespace kdu_mu;

using Dilate = int (*)(const CroutonView*, const CroutonView*, const uint8_t*, const int32_t*, const ztu_conv_ctl*,
                       const int32_t*);
// Runs the dilated kernels on random activations, weights and conversion words and compares the
// whole output tensor with a scalar model. run_case packs the weights into runs, takes the tap
// positions from tap_table, calls the kernel through Case::fn, and then recomputes the output from
// the unpacked weights. Tap order ties the two together: the table must list taps in the same
// filter-row order in which the runs store them. The last test checks that a table whose tap count
// disagrees with the operand words is refused.
enum class Wt { w8, w16, w4 };

// One kernel call: filter size, dilations, depths, the first input row and column, and the first
// output column. With grouped set, each group of 32 outputs reads only its own 32 input channels.
struct Case {
  const char* name;
  Dilate fn;
  bool gen2, act16;
  Wt wt;
  uint32_t fh, fw, dh, dw, ic, oc, rin, cin, ocol;
  bool parts_by_row;  // one part per filter row (else one part holding every tap)
  bool grouped = false;
};

// The tap table for the case on an input of the given table strides.
std::vector<int32_t> tap_table(Case const& k, uint32_t sh, uint32_t sw) {
  const uint32_t K = k.act16 ? 4 : 8;
  auto col_bits = [&](uint32_t col) {
    // The in-block column sits in bits 5-7 for 8-bit elements; for 16-bit ones its low bit goes to
    // bit 1 and its high bit to bit 7. Column 3 gives 0x60 or 0x82.
    return k.act16 ? ((col & 1u) << 1) | ((col >> 1) << 7) : col << 5;
  };
  std::vector<int32_t> t;
  if (k.parts_by_row) {  // 8-bit only: rows by parts, columns by taps
    t = {int32_t(k.fw), int32_t(k.fh)};
    uint32_t prev = 0;
    for (uint32_t j = 0; j < k.fw; ++j) {
      // Adding a whole block K keeps the unsigned difference from wrapping when the output column
      // exceeds the input column: 8 + 0 - 7 = 1.
      const uint32_t cc = K + k.cin - k.ocol + j * k.dw;
      t.push_back(int32_t((cc / K) * sw));
      // Column fields are stored as the XOR with the previous one, while block offsets are
      // absolute. Columns 1, 3, 5 have fields 0x20, 0x60, 0xA0 and are stored as 0x20, 0x40, 0xC0.
      t.push_back(int32_t(col_bits(cc % K) ^ prev));
      prev = col_bits(cc % K);
    }
    uint32_t prev_row_block = 0;
    for (uint32_t i = 0; i < k.fh; ++i) {
      const uint32_t rr = k.rin + i * k.dh;
      // Here it is the other way round: the block offset is the step from the previous part and
      // the in-block row is stored whole. Rows 6 and 9 would give (0, 48) and (sh, 8).
      t.push_back(int32_t((rr / 8 - prev_row_block) * sh));
      t.push_back(int32_t((rr % 8) * 8));
      prev_row_block = rr / 8;
    }
    return t;
  }
  t = {int32_t(k.fh * k.fw), 1};
  uint32_t prev = 0;
  for (uint32_t i = 0; i < k.fh; ++i)
    for (uint32_t j = 0; j < k.fw; ++j) {
      const uint32_t rr = k.rin + i * k.dh, cc = K + k.cin - k.ocol + j * k.dw;
      // Row and column share one field. With input row 6, dilations 3 and 4, and output column 7,
      // tap (1, 1) lies at row 9, column 5: field 0x1A0, stored as 0x1A0 ^ 0x120 = 0x80.
      const uint32_t field = ((rr % 8) << 8) | col_bits(cc % K);
      t.push_back(int32_t((rr / 8) * sh + (cc / K) * sw));
      t.push_back(int32_t(field ^ prev));
      prev = field;
    }
  // The single part still needs its row pair; it is zero because the taps already carry their
  // rows.
  t.push_back(0);
  t.push_back(0);
  return t;
}

void run_case(Case const& k, uint32_t outH, uint32_t outW, uint32_t seed) {
  SCOPED_TRACE(k.name);
  std::mt19937 rng(seed);
  const uint32_t e = k.act16 ? 2 : 1, K = k.act16 ? 4 : 8;
  // The input must reach the last tap of the last pixel: first row 3, ten output rows and a 3-row
  // filter at dilation 2 need 3 + 10 + 4 = 17 rows, padded to 24.
  const uint32_t in_rows = k.rin + outH + (k.fh - 1) * k.dh, in_cols = k.cin + outW + (k.fw - 1) * k.dw;
  Crouton in(e, round_up(in_rows, 8), round_up(in_cols, K), round_up(k.ic, 32));
  Crouton out(e, round_up(outH, 8), round_up(k.ocol + outW, K), round_up(k.oc, 32));
  const uint32_t amax = k.act16 ? 65535 : 255;
  for (uint32_t y = 0; y < in.ph; ++y)
    for (uint32_t x = 0; x < in.pw; ++x)
      for (uint32_t d = 0; d < in.pd; ++d) in.set(y, x, d, rng() % (amax + 1));
  for (uint32_t y = 0; y < out.ph; ++y)
    for (uint32_t x = 0; x < out.pw; ++x)
      for (uint32_t d = 0; d < out.pd; ++d) out.set(y, x, d, 0xA5A5 & amax);

  ztu_conv_ctl ctl{};
  const uint32_t flags = k.grouped ? kOpfGrouped : 0;
  ztu_conv_ctl_dilate(&ctl, k.act16 ? kModeU16 : kModeU8, k.fh, k.fw, k.ic, k.act16 ? 2 * k.ocol : k.ocol, flags);
  // B is the bytes of one tap in one input block, 128 per started four channels: 12 channels give
  // 384, and 32 or more give 1024. At 40 channels the second block still takes 1024 bytes, its
  // unused part left zero.
  const uint32_t m = k.ic > 31 ? 7 : (k.ic - 1) / 4, B = (m + 1) * 128;
  const uint32_t taps = k.fh * k.fw, blocks = k.grouped ? 1 : (k.ic + 31) / 32;
  const uint32_t wic = k.grouped ? 32 : k.ic;
  // A weight group has 32 byte lanes, so it serves 16 outputs with 16-bit weights, 32 with 8-bit
  // and 64 with 4-bit.
  const uint32_t per = k.wt == Wt::w16 ? 16 : (k.wt == Wt::w4 ? 64 : 32);
  const uint32_t groups = (k.oc + per - 1) / per, group_bytes = blocks * taps * B;
  std::vector<int32_t> w(size_t(taps) * wic * k.oc);
  for (auto& v : w) {
    if (k.wt == Wt::w16) v = int32_t(rng() % 65536) - 32768;
    else if (k.wt == Wt::w4) v = 16 * (int32_t(rng() % 16) - 8);
    else v = int32_t(rng() % 256) - 128;
  }
  auto W = [&](uint32_t t, uint32_t c, uint32_t o) { return w[(size_t(t) * wic + c) * k.oc + o]; };
  // Runs in part-major tap order: filter row by filter row either way.
  std::vector<uint8_t> wb(size_t(groups) * group_bytes, 0);
  for (uint32_t o = 0; o < k.oc; ++o) {
    const uint32_t slot = k.wt == Wt::w16 ? 2 * (o % 16) : o % 32;
    for (uint32_t t = 0; t < taps; ++t)
      for (uint32_t c = 0; c < wic; ++c) {
        const uint32_t q = c % 32;
        // Four input channels lie side by side for each output slot. With 8-bit weights and B =
        // 1024, tap 1, channel 5, output 3 lands at 1024 + 128 + 12 + 1 = 1165.
        uint8_t* p = &wb[size_t(o / per) * group_bytes + (c / 32) * taps * B + t * B + (q / 4) * 128 + 4 * slot + q % 4];
        const int32_t v = W(t, c, o);
        if (k.wt == Wt::w16) {
          // The two bytes of a 16-bit weight go to neighbouring slots, four bytes apart, which is
          // why slot counts in twos.
          p[0] = uint8_t(v & 0xFF);
          p[4] = uint8_t((v >> 8) & 0xFF);
        } else if (k.wt == Wt::w4) {
          const uint8_t nib = uint8_t((v / 16) & 15);
          // Outputs 0-31 of a group take the low nibble and 32-63 the high one, so each write must
          // keep the other half.
          p[0] = uint8_t((o % 64) / 32 ? (p[0] & 0x0F) | (nib << 4) : (p[0] & 0xF0) | nib);
        } else {
          p[0] = uint8_t(v);
        }
      }
  }
  // Bias and scale block: plain conversion, one row of D words per group.
  const uint32_t D = (k.gen2 && k.act16) ? 128 : 64, G = (k.oc + 31) / 32;
  std::vector<int32_t> bias(size_t(G) * D);
  auto gen2_word = [&](uint32_t fmin, uint32_t fmax) {
    // Bits 10-14 and 23-30 are cleared first because the next line sets them within chosen ranges;
    // the other bits stay random.
    uint32_t wv = uint32_t(rng()) & ~(31u << 10) & ~(0xFFu << 23);
    return wv | ((rng() % 40) << 23) | ((fmin + rng() % (fmax - fmin + 1)) << 10);
  };
  for (uint32_t g = 0; g < G; ++g) {
    int32_t* row = &bias[size_t(g) * D];
    if (D == 64) {
      for (uint32_t q = 0; q < 32; ++q) {
        row[q] = int32_t(k.gen2 ? gen2_word(k.wt == Wt::w4 ? 2 : 6, k.wt == Wt::w4 ? 7 : 11)
                                : ((rng() % 1024) | ((k.act16 ? 5 + rng() % 5 : 10 + rng() % 5) << 10) |
                                   ((rng() & 1) << 22)));
        row[32 + q] = int32_t(rng() % 20001) - 10000;
      }
    } else {
      // This row has two halves of 64 words, each with 16 pairs of conversion words followed by 16
      // biases, each bias followed by a zero word.
      for (uint32_t h = 0; h < 2; ++h)
        for (uint32_t p = 0; p < 16; ++p) {
          row[64 * h + 2 * p] = int32_t(gen2_word(2, 9));
          row[64 * h + 2 * p + 1] = int32_t(rng());
          row[64 * h + 32 + 2 * p] = int32_t(rng() % 200001) - 100000;
          row[64 * h + 33 + 2 * p] = 0;
        }
    }
  }
  const std::vector<int32_t> table = tap_table(k, in.view(1, 1, 1).stride_h, in.view(1, 1, 1).stride_w);
  const CroutonView ov = out.view(outW, outH, k.oc), iv = in.view(in_cols, in_rows, round_up(k.ic, 32));
  ASSERT_EQ(k.fn(&ov, &iv, wb.data(), bias.data(), &ctl, table.data()), 0);

  Crouton exp(e, out.ph, out.pw, out.pd);
  for (uint32_t y = 0; y < out.ph; ++y)
    for (uint32_t x = 0; x < out.pw; ++x)
      for (uint32_t d = 0; d < out.pd; ++d) exp.set(y, x, d, 0xA5A5 & amax);
  for (uint32_t o = 0; o < k.oc; ++o) {
    const uint32_t g = o / 32, kk = o % 32;
    int32_t const* rec = &bias[size_t(g) * D];
    for (uint32_t y = 0; y < outH; ++y)
      for (uint32_t x = 0; x < outW; ++x) {
        // 64 bits are needed for 16-bit activations and weights, where two products can already
        // leave 32 bits. The 8-bit cases sum at most 384 products of 255 * 128, so narrowing them
        // below loses nothing.
        int64_t acc = 0;
        for (uint32_t i = 0; i < k.fh; ++i)
          for (uint32_t j = 0; j < k.fw; ++j)
            for (uint32_t c = 0; c < wic; ++c)
              acc += int64_t(in.get(k.rin + y + i * k.dh, k.cin + x + j * k.dw, k.grouped ? g * 32 + c : c)) *
                     W(i * k.fw + j, c, o);
        uint32_t v;
        if (!k.gen2) {
          v = k.act16 ? apply_scale_word_u16(acc, rec[32 + kk], uint32_t(rec[kk]))
                      : apply_scale_word_u8(int32_t(acc), rec[32 + kk], uint32_t(rec[kk]));
        } else if (!k.act16) {
          v = convert_gen2_u8(int32_t(acc), rec[32 + kk], uint32_t(rec[kk]));
        } else {
          const bool hhh = k.wt == Wt::w16;
          // With 16-bit weights the halves hold outputs 0-15 and 16-31; with 8-bit weights they
          // hold even and odd outputs. Output 5 is half 0, place 5 in the first case and half 1,
          // place 2 in the second.
          const uint32_t h = hhh ? kk / 16 : kk % 2, p = hhh ? kk % 16 : kk / 2;
          v = convert_gen2_u16(acc, rec[64 * h + 32 + 2 * p], uint32_t(rec[64 * h + 2 * p]),
                               uint32_t(rec[64 * h + 2 * p + 1]), hhh);
        }
        exp.set(y, k.ocol + x, o, v);
      }
  }
  uint32_t bad = 0, distinct = 0;
  std::vector<int> seen(amax + 1, 0);
  for (uint32_t y = 0; y < out.ph; ++y)
    for (uint32_t x = 0; x < out.pw; ++x)
      for (uint32_t d = 0; d < out.pd; ++d) {
        const uint32_t got = out.get(y, x, d), want = exp.get(y, x, d);
        if (!seen[want]++) ++distinct;
        if (got != want && bad++ < 5) ADD_FAILURE() << "at " << y << "," << x << "," << d << ": " << got << " vs " << want;
      }
  EXPECT_EQ(bad, 0u);
  // A nearly constant expected tensor would let a wrong kernel pass, so the case must yield more
  // than eight distinct codes.
  EXPECT_GT(distinct, 8u);
}

TEST(MatrixUnitDilated, EveryKernelEqualsTheDilatedConvolution) {
  // Odd (input column - output column) with even column dilations keeps
  // every tap off in-block column 0, which the first block column passes over.
  const Case cases[] = {
      {"bbb 3x3 d2 rows as parts", ztu_convbbb_dilate_stride1, false, false, Wt::w8, 3, 3, 2, 2, 40, 40, 3, 2, 1, true},
      {"bbb 3x3 d(3,4) one part", ztu_convbbb_dilate_stride1, false, false, Wt::w8, 3, 3, 3, 4, 16, 32, 6, 0, 7, false},
      {"hbh 3x3 d2", ztu_convhbh_dilate_stride1, false, true, Wt::w8, 3, 3, 2, 2, 32, 40, 1, 1, 0, false},
      {"gen2 bbb 2x3 d(5,6)", ztu_gen2_convbbb_dilate_stride1, true, false, Wt::w8, 2, 3, 5, 6, 64, 32, 0, 5, 2, true},
      {"gen2 bbb grouped", ztu_gen2_convbbb_dilate_stride1, true, false, Wt::w8, 3, 3, 2, 2, 64, 64, 2, 3, 0, true,
       true},
      {"gen2 bnb 3x3 d2", ztu_gen2_convbnb_dilate_stride1, true, false, Wt::w4, 3, 3, 2, 2, 32, 64, 1, 4, 3, true},
      {"gen2 hbh 3x2 d(2,4)", ztu_gen2_convhbh_dilate_stride1, true, true, Wt::w8, 3, 2, 2, 4, 40, 32, 5, 2, 1, false},
      {"gen2 hhh 2x2 d(3,2)", ztu_gen2_convhhh_dilate_stride1, true, true, Wt::w16, 2, 2, 3, 2, 12, 40, 0, 0, 3, false},
  };
  uint32_t seed = 300;
  // Ten rows and eleven columns make the output cross block borders in both directions.
  for (auto const& k : cases) run_case(k, 10, 11, seed++);
}

TEST(MatrixUnitDilated, TableThatDoesNotFillTheWeightRunsIsRefused) {
  ztu_conv_ctl ctl{};
  ztu_conv_ctl_dilate(&ctl, kModeU8, 3, 3, 32, 0, 0);
  const int32_t short_table[] = {3, 2, 0, 32, 0, 64, 0, 96, 0, 0, 0, 0};  // 6 taps for 9 runs
  const int32_t empty_table[] = {0, 1, 0, 0};
  CroutonView v{0, 1, 1, 8, 8, 32};
  // The data pointers are null, so the kernel has to compare the table with the operand words
  // before it reads any data.
  EXPECT_EQ(ztu_convbbb_dilate_stride1(&v, &v, nullptr, nullptr, &ctl, short_table), -1);
  EXPECT_EQ(ztu_convbbb_dilate_stride1(&v, &v, nullptr, nullptr, &ctl, empty_table), -1);
}

}  // namespace
