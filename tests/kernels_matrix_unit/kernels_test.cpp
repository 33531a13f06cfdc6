// Every kernel family against a direct convolution: exact accumulators from
// the crouton model and the weights as the documented run format holds them,
// then the contract's output stage. The whole output tensor is compared, so
// that a write outside the output region shows too.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <string>
#include <vector>

#include "conv_prep.h"
#include "kernels/matrix_unit_conv.h"
#include "matrix_unit_contract.h"
#include "mu_fixture.h"
#include "ztu_conv_engine.h"
#include "ztu_conv_fast.h"
#include "ztu_conv_lanes_u8.h"
#include "ztu_conv_fast_u16.h"
#include "ztu_conv_winograd_u8.h"
#include "ztu_conv_words_u16.h"
#include "ztu_conv_words_u8.h"

namespace {

using namespace mutest;
using namespace kdu_mu;

using Gen1 = int (*)(const CroutonView*, const CroutonView*, const uint8_t*, const int32_t*, const ztu_conv_ctl*);
using Gen2 = int (*)(const CroutonView*, const CroutonView*, const uint8_t*, const int32_t*, const ztu_conv_ctl*,
                     const int32_t*);

enum class Fam { s1, one, bnb_s1, bnb_one, s2, bnb_s2 };
enum class Wt { w8, w16, w4 };

struct Case {
  const char* name;
  Gen1 g1;
  Gen2 g2;
  bool act16;
  Wt wt;
  Fam fam;
  uint32_t fh, fw, ic, oc, r, c;
  uint32_t short_n = 0;
  bool grouped = false, deep = false;
  std::vector<int32_t> cvt = {};
  int32_t bias_limit = 0;  // nonzero: every fourth channel's bias is +-bias_limit
  // Weights: 0 random; 1 at the bound of the 16-bit word form (per output
  // at most 512 weights of -128 or 127, so sum |w| <= 65536); 2 past it
  // (every weight -128 or 127); 3 16-bit weights at their ends, one sign an
  // output (-32768 or 32767), most activations near 65535: sums far past
  // 32 bits in each byte part; 4 the same with 8-bit weights (-128 or 127).
  uint32_t wmode = 0;
};

// The documented run format: bytes per tap of a 32-channel input block.
struct Runs {
  uint32_t B, B_last, blocks, taps;
  bool one;
  uint32_t block_off(uint32_t ib) const { return one ? ib * 1024 : ib * taps * B; }
  uint32_t group_bytes() const { return one ? (blocks - 1) * 1024 + B_last : blocks * taps * B; }
};

struct Built {
  ztu_conv_ctl ctl;
  uint32_t ocol;
  Runs runs;
};

Built build(Case const& k) {
  Built b{};
  const uint32_t mode = k.act16 ? kModeU16 : kModeU8;
  const uint32_t K = k.act16 ? 4 : 8;
  const uint32_t row = (8 - k.r) % 8;
  uint32_t flags = (k.r ? kOpfRowOffset : 0) | (k.c ? kOpfColOffset : 0) | (k.short_n << 8) |
                   (k.grouped ? kOpfGrouped : 0) | (k.deep ? kOpfDeep : 0);
  const uint32_t m = k.ic > 31 ? 7 : (k.ic - 1) / 4;
  const uint32_t taps = k.fh * k.fw;
  const uint32_t blocks = k.grouped ? 1 : (k.ic + 31) / 32;
  auto colarg = [&](uint32_t v) { return k.act16 ? 2 * (v % 4) : v % 8; };
  switch (k.fam) {
    case Fam::s1: {
      const uint32_t ca = colarg((1 + 64 - k.fw - k.c) % K);
      ztu_conv_ctl_s1(&b.ctl, mode, k.fh, k.fw, k.ic, ca, row, flags);
      b.ocol = k.act16 ? ca / 2 : ca;
      const uint32_t B = k.short_n >= 3 ? 32 * k.short_n : (m + 1) * 128;
      b.runs = {B, B, blocks, taps, false};
      break;
    }
    case Fam::one: {
      const uint32_t ca = colarg((K - k.c) % K);
      ztu_conv_ctl_s1_1x1(&b.ctl, mode, k.ic, ca, row, flags);
      b.ocol = (K - k.c) % K;
      uint32_t last = (((k.ic - 1) / 4) % 8 + 1) * 128;
      if (k.deep && !k.act16 && k.ic > 32) last = 1024;
      if (k.short_n >= 3) last = 32 * k.short_n;
      b.runs = {1024, last, blocks, 1, true};
      break;
    }
    case Fam::bnb_s1:
      ztu_conv_ctl_s1_bnb(&b.ctl, mode, k.fh, k.fw, k.ic, (8 - k.c) % 8, row, flags);
      b.ocol = 0;
      b.runs = {(m + 1) * 128, (m + 1) * 128, blocks, taps, false};
      break;
    case Fam::bnb_one: {
      ztu_conv_ctl_s1_1x1_bnb(&b.ctl, mode, k.ic, (8 - k.c) % 8, row, flags);
      b.ocol = 0;
      const uint32_t last = (k.deep && k.ic > 32) ? 1024 : (m + 1) * 128;
      b.runs = {1024, last, blocks, 1, true};
      break;
    }
    case Fam::s2: {
      const uint32_t ca = colarg((64 - (k.fw - 1) / 2) % K);
      ztu_conv_ctl_s2(&b.ctl, mode, k.fh, k.fw, k.ic, ca);
      b.ocol = k.act16 ? ca / 2 : ca;
      b.runs = {(m + 1) * 128, (m + 1) * 128, blocks, taps, false};
      break;
    }
    case Fam::bnb_s2:
      ztu_conv_ctl_s2_bnb(&b.ctl, mode, k.fh, k.fw, k.ic);
      b.ocol = 0;
      b.runs = {(m + 1) * 128, (m + 1) * 128, blocks, taps, false};
      break;
  }
  return b;
}

uint32_t rnd_word(std::mt19937& g) { return uint32_t(g()); }

// probe: also report in *words whether the 16-bit word form takes the case
// (its VNNI loop, or its AVX2 loop without probe_vnni).
void run_case(Case const& k, uint32_t outH, uint32_t outW, uint32_t seed, KernelKind const* probe = nullptr,
              bool* words = nullptr, bool probe_vnni = true) {
  SCOPED_TRACE(k.name);
  std::mt19937 rng(seed);
  const Built b = build(k);
  const uint32_t s = (k.fam == Fam::s2 || k.fam == Fam::bnb_s2) ? 2 : 1;
  const uint32_t e = k.act16 ? 2 : 1, K = k.act16 ? 4 : 8;
  const uint32_t r0 = s == 2 ? 0 : k.r, c0 = s == 2 ? 0 : k.c;
  const uint32_t in_rows = r0 + (outH - 1) * s + k.fh, in_cols = c0 + (outW - 1) * s + k.fw;
  Crouton in(e, round_up(in_rows, 8), round_up(in_cols, K), round_up(k.ic, 32));
  Crouton out(e, round_up(outH, 8), round_up(b.ocol + outW, K), round_up(k.oc, 32));
  const uint32_t amax = k.act16 ? 65535 : 255;
  for (uint32_t y = 0; y < in.ph; ++y)
    for (uint32_t x = 0; x < in.pw; ++x)
      for (uint32_t d = 0; d < in.pd; ++d)
        in.set(y, x, d, k.wmode != 0 && (k.wmode >= 3 ? rng() % 8 != 0 : rng() % 2 != 0) ? amax - rng() % 16
                                                                                         : rng() % (amax + 1));
  for (uint32_t y = 0; y < out.ph; ++y)
    for (uint32_t x = 0; x < out.pw; ++x)
      for (uint32_t d = 0; d < out.pd; ++d) out.set(y, x, d, 0xA5A5 & amax);

  // Weights w[i][j][c][o] (c counted within the input blocks the group reads).
  const uint32_t wic = k.grouped ? 32 : k.ic;
  std::vector<int32_t> w(size_t(k.fh) * k.fw * wic * k.oc);
  auto W = [&](uint32_t i, uint32_t j, uint32_t c, uint32_t o) -> int32_t& {
    return w[((size_t(i) * k.fw + j) * wic + c) * k.oc + o];
  };
  for (size_t e = 0; e < w.size(); ++e) {
    int32_t& v = w[e];
    if (k.wmode == 3) v = (e % k.oc) % 2 ? 32767 : -32768;
    else if (k.wmode == 4) v = (e % k.oc) % 2 ? 127 : -128;
    else if (k.wmode != 0) v = (k.wmode == 2 || e / k.oc < 512) ? (rng() % 2 ? -128 : 127) : 0;
    else if (k.wt == Wt::w16) v = int32_t(rng() % 65536) - 32768;
    else if (k.wt == Wt::w4) v = 16 * (int32_t(rng() % 16) - 8);
    else v = int32_t(rng() % 256) - 128;
  }
  const uint32_t per = k.wt == Wt::w16 ? 16 : (k.wt == Wt::w4 ? 64 : 32);
  const uint32_t groups = (k.oc + per - 1) / per;
  std::vector<uint8_t> wbytes(size_t(groups) * b.runs.group_bytes() + 256, 0);
  for (uint32_t o = 0; o < k.oc; ++o) {
    const uint32_t wg = o / per;
    const uint32_t slot = k.wt == Wt::w16 ? 2 * (o % 16) : o % 32;
    for (uint32_t i = 0; i < k.fh; ++i)
      for (uint32_t j = 0; j < k.fw; ++j) {
        uint32_t tr, tc;
        if (s == 2) kdu_prep::weights_tap_position_s2x2(&tr, &tc, i, j, k.fh, k.fw);
        else kdu_prep::weights_tap_position(&tr, &tc, i, j, k.fh, k.fw);
        const uint32_t t = tr * k.fw + tc;
        for (uint32_t c = 0; c < wic; ++c) {
          const uint32_t ib = c / 32;
          const uint32_t Bb = ib + 1 == b.runs.blocks ? b.runs.B_last : b.runs.B;
          const uint32_t n = Bb / 32, q = t * n + c % 32;
          uint8_t* p = &wbytes[size_t(wg) * b.runs.group_bytes() + b.runs.block_off(ib) + (q / 4) * 128 + 4 * slot +
                               q % 4];
          const int32_t v = W(i, j, c, o);
          if (k.wt == Wt::w16) {
            p[0] = uint8_t(v & 0xFF);
            p[4] = uint8_t((v >> 8) & 0xFF);
          } else if (k.wt == Wt::w4) {
            const uint8_t nib = uint8_t((v / 16) & 15);
            p[0] = uint8_t((o % 64) / 32 ? (p[0] & 0x0F) | (nib << 4) : (p[0] & 0xF0) | nib);
          } else {
            p[0] = uint8_t(v);
          }
        }
      }
  }

  // Bias and scale block.
  const Conversion cv = k.g2 ? read_conversion_list(k.cvt.empty() ? nullptr : k.cvt.data(), unsigned(k.cvt.size()))
                             : Conversion{};
  const uint32_t D = (k.g2 && k.act16) ? 128 : 64;
  const uint32_t J = cv.rows;
  const uint32_t G = (k.oc + 31) / 32;
  std::vector<int32_t> bias(size_t(G) * J * D);
  auto scale_word = [&](int fmin, int fmax) {
    uint32_t wv = rnd_word(rng) & ~(31u << 10);
    wv = (wv & ~(0xFFu << 23)) | ((rng() % 40) << 23);
    wv |= uint32_t(fmin + int(rng() % uint32_t(fmax - fmin + 1))) << 10;
    return wv;
  };
  for (uint32_t g = 0; g < G; ++g)
    for (uint32_t j = 0; j < J; ++j) {
      int32_t* row = &bias[(size_t(g) * J + j) * D];
      if (D == 64) {
        for (uint32_t q = 0; q < 32; ++q) {
          row[q] = int32_t(k.g2 ? scale_word(k.wt == Wt::w4 ? 2 : 6, k.wt == Wt::w4 ? 7 : 11)
                                : ((rng() % 1024) | ((k.act16 ? 5 + rng() % 5 : 10 + rng() % 5) << 10) | ((rng() & 1) << 22)));
          row[32 + q] = int32_t(rng() % 20001) - 10000;
          if (k.bias_limit != 0 && q % 4 == 1) row[32 + q] = (q / 4) % 2 ? k.bias_limit : -k.bias_limit;
        }
      } else {
        for (uint32_t h = 0; h < 2; ++h)
          for (uint32_t p = 0; p < 16; ++p) {
            row[64 * h + 2 * p] = int32_t(scale_word(2, 9));
            row[64 * h + 2 * p + 1] = int32_t(rnd_word(rng));
            row[64 * h + 32 + 2 * p] = int32_t(rng() % 200001) - 100000;
            row[64 * h + 33 + 2 * p] = 0;
          }
      }
    }

  const CroutonView ov = out.view(outW, outH, k.oc);
  const CroutonView iv = in.view(in_cols, in_rows, s == 1 ? round_up(k.ic, 32) : k.ic);
  const int rc = k.g1 ? k.g1(&ov, &iv, wbytes.data(), bias.data(), &b.ctl)
                      : k.g2(&ov, &iv, wbytes.data(), bias.data(), &b.ctl, k.cvt.empty() ? nullptr : k.cvt.data());
  ASSERT_EQ(rc, 0);
  if (probe != nullptr) {
    Geometry g;
    ASSERT_TRUE(decode_geometry(*probe, b.ctl, iv.depth, ov.depth, g));
    Crouton scratch(e, out.ph, out.pw, out.pd);
    const CroutonView sv = scratch.view(outW, outH, k.oc);
    *words = run_pairs_u16(*probe, g, sv, iv, wbytes.data(), bias.data(), k.cvt.empty() ? nullptr : k.cvt.data(),
                           probe_vnni);
  }

  // Expected tensor.
  Crouton exp(e, out.ph, out.pw, out.pd);
  for (uint32_t y = 0; y < out.ph; ++y)
    for (uint32_t x = 0; x < out.pw; ++x)
      for (uint32_t d = 0; d < out.pd; ++d) exp.set(y, x, d, 0xA5A5 & amax);
  for (uint32_t o = 0; o < k.oc; ++o) {
    const uint32_t g = o / 32, kk = o % 32;
    int32_t const* rec = &bias[size_t(g) * J * D];
    int32_t const* rec1 = rec + (J > 1 ? D : 0);
    for (uint32_t y = 0; y < outH; ++y)
      for (uint32_t x = 0; x < outW; ++x) {
        int64_t acc = 0;
        for (uint32_t i = 0; i < k.fh; ++i)
          for (uint32_t j = 0; j < k.fw; ++j)
            for (uint32_t c = 0; c < wic; ++c) {
              const uint32_t ch = k.grouped ? g * 32 + c : c;
              acc += int64_t(in.get(r0 + y * s + i, c0 + x * s + j, ch)) * W(i, j, c, o);
            }
        uint32_t v;
        if (!k.g2) {
          v = k.act16 ? apply_scale_word_u16(acc, rec[32 + kk], uint32_t(rec[kk]))
                      : apply_scale_word_u8(int32_t(acc), rec[32 + kk], uint32_t(rec[kk]));
        } else if (!k.act16) {
          if (cv.act == Activation::prelu)
            v = convert_prelu_u8(int32_t(acc), rec[32 + kk], rec1[32 + kk], uint32_t(rec[kk]), uint32_t(rec1[kk]));
          else if (cv.act == Activation::hardswish && ((uint32_t(rec[kk]) >> 18) & 1u))
            v = convert_hardswish_small_u8(int32_t(acc), rec[32 + kk], rec1[32 + kk], uint32_t(rec[kk]),
                                           uint32_t(rec1[kk]));
          else if (cv.act == Activation::hardswish)
            v = convert_hardswish_u8(int32_t(acc), rec[32 + kk], uint32_t(rec[kk]), uint32_t(rec1[kk]));
          else
            v = convert_gen2_u8(int32_t(acc), rec[32 + kk], uint32_t(rec[kk]));
        } else {
          const bool hhh = k.wt == Wt::w16;
          const uint32_t h = hhh ? kk / 16 : kk % 2, p = hhh ? kk % 16 : kk / 2;
          const uint32_t p0[2] = {uint32_t(rec[64 * h + 2 * p]), uint32_t(rec[64 * h + 2 * p + 1])};
          const uint32_t p1[2] = {uint32_t(rec1[64 * h + 2 * p]), uint32_t(rec1[64 * h + 2 * p + 1])};
          if (cv.act == Activation::prelu)
            v = convert_prelu_u16(acc, rec[64 * h + 32 + 2 * p], rec1[64 * h + 32 + 2 * p], p0, p1);
          else if (cv.act == Activation::hardswish)
            v = convert_hardswish_u16(acc, rec[64 * h + 32 + 2 * p], p0, p1);
          else
            v = convert_gen2_u16(acc, rec[64 * h + 32 + 2 * p], p0[0], p0[1], hhh);
        }
        exp.set(y, b.ocol + x, o, v);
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
  EXPECT_GT(distinct, 8u) << "the scale words leave too few distinct codes to tell outputs apart";
}

#define G1(f) f, nullptr
#define G2(f) nullptr, f

TEST(MatrixUnitKernels, EightBitFamilies) {
  const Case cases[] = {
      {"bbb s1 3x3 aligned", G1(ztu_convbbb_stride1_aligned), false, Wt::w8, Fam::s1, 3, 3, 64, 40, 0, 0},
      {"bbb s1 3x3 row 3 col 5", G1(ztu_convbbb_stride1), false, Wt::w8, Fam::s1, 3, 3, 40, 32, 3, 5},
      {"bbb s1 1x5 packed 16ch", G1(ztu_convbbb_stride1), false, Wt::w8, Fam::s1, 1, 5, 16, 33, 6, 1},
      {"bbb s1 5x1", G1(ztu_convbbb_stride1), false, Wt::w8, Fam::s1, 5, 1, 32, 32, 2, 0},
      {"bbb s1 short depth 3", G1(ztu_convbbb_stride1), false, Wt::w8, Fam::s1, 3, 3, 3, 32, 1, 2, 3},
      {"bbb 1x1", G1(ztu_convbbb1x1_stride1), false, Wt::w8, Fam::one, 1, 1, 72, 64, 0, 0},
      {"bbb 1x1 unaligned", G1(ztu_convbbb1x1_stride1_unaligned), false, Wt::w8, Fam::one, 1, 1, 40, 40, 5, 3},
      {"bbb s2 3x3", G1(ztu_convbbb_stride2), false, Wt::w8, Fam::s2, 3, 3, 40, 40, 0, 0},
      {"bbb s2 1x3", G1(ztu_convbbb1xN_stride2), false, Wt::w8, Fam::s2, 1, 3, 32, 32, 0, 0},
      {"bbb s2 1x1", G1(ztu_convbbb1xN_stride2), false, Wt::w8, Fam::s2, 1, 1, 64, 32, 0, 0},
      {"bbb s2 3x1", G1(ztu_convbbbNx1_stride2), false, Wt::w8, Fam::s2, 3, 1, 32, 32, 0, 0},
      {"gen2 bbb s1 grouped", G2(ztu_gen2_convbbb_stride1), false, Wt::w8, Fam::s1, 3, 3, 64, 64, 2, 0, 0, true},
      {"gen2 bbb s1 prelu", G2(ztu_gen2_convbbb_stride1), false, Wt::w8, Fam::s1, 2, 2, 32, 40, 0, 3, 0, false,
       false, {1, 4}},
      {"gen2 bbb s1 hard-swish", G2(ztu_gen2_convbbb_stride1), false, Wt::w8, Fam::s1, 3, 3, 32, 64, 1, 2, 0, false,
       false, {1, 8}},
      {"gen2 bbb 1x1 deep", G2(ztu_gen2_convbbb1x1deep_stride1), false, Wt::w8, Fam::one, 1, 1, 96, 32, 0, 0, 0,
       false, true, {1, 0}},
      {"gen2 bbb 1x1 short 20", G2(ztu_gen2_convbbb1x1_stride1), false, Wt::w8, Fam::one, 1, 1, 20, 32, 0, 0, 20},
      {"gen2 bbb s2 3x3", G2(ztu_gen2_convbbb_stride2), false, Wt::w8, Fam::s2, 3, 3, 32, 64, 0, 0},
      {"gen2 bbb s2 5x1", G2(ztu_gen2_convbbbNx1_stride2), false, Wt::w8, Fam::s2, 5, 1, 32, 32, 0, 0},
      {"gen2 bnb s1 3x3 col 2", G2(ztu_gen2_convbnb_stride1), false, Wt::w4, Fam::bnb_s1, 3, 3, 64, 96, 3, 2},
      {"gen2 bnb s1 3x3 col 0", G2(ztu_gen2_convbnb_stride1), false, Wt::w4, Fam::bnb_s1, 3, 3, 32, 64, 0, 0},
      {"gen2 bnb 1x1", G2(ztu_gen2_convbnb1x1_stride1), false, Wt::w4, Fam::bnb_one, 1, 1, 48, 64, 1, 1},
      {"gen2 bnb 1x1 deep", G2(ztu_gen2_convbnb1x1deep_stride1), false, Wt::w4, Fam::bnb_one, 1, 1, 64, 64, 0, 0, 0,
       false, true},
      {"gen2 bnb s2 3x3", G2(ztu_gen2_convbnb_stride2), false, Wt::w4, Fam::bnb_s2, 3, 3, 32, 64, 0, 0},
      {"gen2 bnb s2 4x4", G2(ztu_gen2_convbnb_stride2), false, Wt::w4, Fam::bnb_s2, 4, 4, 32, 40, 0, 0},
  };
  // Every form of the hot loop against the same independent model: the
  // reference, the blocked plain form, AVX2 and VNNI (where the CPU has them).
  const KernelForm forms[] = {KernelForm::reference, KernelForm::plain_blocks, KernelForm::avx2, KernelForm::vnni};
  for (KernelForm f : forms) {
    if (f == KernelForm::avx2 && !cpu_has_avx2_form()) continue;
    if (f == KernelForm::vnni && !cpu_has_vnni()) continue;
    SCOPED_TRACE(int(f));
    force_kernel_form(f);
    uint32_t seed = 1;
    for (auto const& k : cases) run_case(k, 10, 13, seed++);
  }
  force_kernel_form(KernelForm::best);
}

TEST(MatrixUnitKernels, SixteenBitFamilies) {
  const Case cases[] = {
      {"hbh s1 3x3 aligned", G1(ztu_convhbh_stride1_aligned), true, Wt::w8, Fam::s1, 3, 3, 32, 40, 0, 0},
      {"hbh s1 3x3 row 5 col 3", G1(ztu_convhbh_stride1), true, Wt::w8, Fam::s1, 3, 3, 64, 32, 5, 3},
      {"hbh 1x1", G1(ztu_convhbh1x1_stride1), true, Wt::w8, Fam::one, 1, 1, 40, 32, 0, 2},
      {"hbh s2 3x3", G1(ztu_convhbh_stride2), true, Wt::w8, Fam::s2, 3, 3, 32, 32, 0, 0},
      {"hbh s2 1x2", G1(ztu_convhbh1xN_stride2), true, Wt::w8, Fam::s2, 1, 2, 32, 32, 0, 0},
      {"hbh w5 row 3", G1(ztu_convhbh_w5_stride1), true, Wt::w8, Fam::s1, 5, 5, 32, 40, 3, 1},
      {"hbh wide 7x7 aligned", G1(ztu_convhbh_wide_stride1), true, Wt::w8, Fam::s1, 7, 7, 32, 32, 0, 0},
      {"hbh wide 3x6 above", G1(ztu_convhbh_wide_stride1_above), true, Wt::w8, Fam::s1, 3, 6, 32, 32, 2, 2},
      {"gen2 hbh s1", G2(ztu_gen2_convhbh_stride1), true, Wt::w8, Fam::s1, 3, 3, 32, 40, 1, 0},
      {"gen2 hhh s1", G2(ztu_gen2_convhhh_stride1), true, Wt::w16, Fam::s1, 3, 3, 32, 40, 0, 1},
      {"gen2 hhh 1x1", G2(ztu_gen2_convhhh1x1_stride1), true, Wt::w16, Fam::one, 1, 1, 64, 32, 0, 0},
      {"gen2 hbh 1x1 unaligned prelu", G2(ztu_gen2_convhbh1x1_stride1_unaligned), true, Wt::w8, Fam::one, 1, 1, 32,
       32, 3, 1, 0, false, false, {0x401, 0x20D, 0x405, 0x204}},
      {"gen2 hbh s2 3x3", G2(ztu_gen2_convhbh_stride2), true, Wt::w8, Fam::s2, 3, 3, 32, 32, 0, 0},
      {"gen2 hhh s2 4x1", G2(ztu_gen2_convhhhNx1_stride2), true, Wt::w16, Fam::s2, 4, 1, 32, 32, 0, 0},
      {"gen2 hhh s2 1x3", G2(ztu_gen2_convhhh1xN_stride2), true, Wt::w16, Fam::s2, 1, 3, 32, 32, 0, 0},
      {"gen2 hhh s2 3x3", G2(ztu_gen2_convhhh_stride2), true, Wt::w16, Fam::s2, 3, 3, 40, 32, 0, 0},
      {"gen2 hbh w5", G2(ztu_gen2_convhbh_w5_stride1), true, Wt::w8, Fam::s1, 5, 5, 32, 32, 4, 0},
      {"gen2 hhh wide", G2(ztu_gen2_convhhh_wide_stride1), true, Wt::w16, Fam::s1, 3, 5, 32, 32, 0, 3},
      {"gen2 hhh wide above", G2(ztu_gen2_convhhh_wide_stride1_above), true, Wt::w16, Fam::s1, 2, 8, 32, 32, 6, 0},
  };
  // The 8-bit-weight cases run the byte-plane fast forms too, and the
  // first generation's the word form (vnni).
  const KernelForm forms[] = {KernelForm::reference, KernelForm::plain_blocks, KernelForm::avx2, KernelForm::vnni,
                              KernelForm::vnni_byte_planes};
  for (KernelForm f : forms) {
    if (f == KernelForm::avx2 && !cpu_has_avx2_form()) continue;
    if ((f == KernelForm::vnni || f == KernelForm::vnni_byte_planes) && !cpu_has_vnni()) continue;
    SCOPED_TRACE(int(f));
    force_kernel_form(f);
    uint32_t seed = 100;
    for (auto const& k : cases) run_case(k, 9, 6, seed++);
  }
  force_kernel_form(KernelForm::best);
}

TEST(MatrixUnitKernels, OutputShapesAcrossTheVectorRuns) {
  // Widths around the 16-pixel runs of the fast forms: a last run of 8 or
  // fewer, of 9 to 15, whole runs, one pixel, and shapes where runs cross
  // output rows; odd and even first output columns for the 16-bit pairs;
  // odd pixel counts for the AVX2 form's pixel pairs.
  const Case cases[] = {
      {"bbb s1 3x3 row 3 col 5", G1(ztu_convbbb_stride1), false, Wt::w8, Fam::s1, 3, 3, 64, 40, 3, 5},
      {"bbb s1 3x3 aligned", G1(ztu_convbbb_stride1_aligned), false, Wt::w8, Fam::s1, 3, 3, 32, 32, 0, 0},
      {"bbb 1x1", G1(ztu_convbbb1x1_stride1), false, Wt::w8, Fam::one, 1, 1, 64, 40, 0, 0},
      {"bbb s2 3x3", G1(ztu_convbbb_stride2), false, Wt::w8, Fam::s2, 3, 3, 32, 32, 0, 0},
      {"gen2 bbb s2 3x3", G2(ztu_gen2_convbbb_stride2), false, Wt::w8, Fam::s2, 3, 3, 32, 40, 0, 0},
      {"hbh s1 3x3 aligned", G1(ztu_convhbh_stride1_aligned), true, Wt::w8, Fam::s1, 3, 3, 32, 40, 0, 0},
      {"hbh s1 3x3 row 5 col 3", G1(ztu_convhbh_stride1), true, Wt::w8, Fam::s1, 3, 3, 32, 32, 5, 3},
      {"hbh 1x1", G1(ztu_convhbh1x1_stride1), true, Wt::w8, Fam::one, 1, 1, 32, 40, 0, 2},
      {"hbh s2 3x3", G1(ztu_convhbh_stride2), true, Wt::w8, Fam::s2, 3, 3, 32, 32, 0, 0},
  };
  // 65: a whole 64-pixel run of the AVX2 form and one pixel more.
  const uint32_t shapes[][2] = {{3, 24}, {2, 56}, {4, 17}, {1, 1}, {3, 9}, {2, 33}, {5, 7}, {2, 65}};
  const KernelForm forms[] = {KernelForm::reference, KernelForm::avx2, KernelForm::vnni, KernelForm::vnni_byte_planes};
  for (KernelForm f : forms) {
    if (f == KernelForm::avx2 && !cpu_has_avx2_form()) continue;
    if (f != KernelForm::reference && f != KernelForm::avx2 && !cpu_has_vnni()) continue;
    SCOPED_TRACE(int(f));
    force_kernel_form(f);
    uint32_t seed = 300;
    for (auto const& sh : shapes) {
      SCOPED_TRACE(testing::Message() << sh[0] << "x" << sh[1]);
      for (auto const& k : cases) run_case(k, sh[0], sh[1], seed++);
    }
  }
  force_kernel_form(KernelForm::best);
}

TEST(MatrixUnitKernels, FirstGenerationEightBitPath) {
  // The first generation's own 8-bit VNNI path (whole weight runs) across
  // the widths and run kinds, and the common lanes form it stands in for. A
  // bias whose sum with the accumulators could leave 32 bits sends the call
  // to the common form; one just inside stays.
  if (!cpu_has_vnni()) GTEST_SKIP() << "no VNNI";
  constexpr int32_t kNear = INT32_MAX - 144 * 4 * 255 * 128;  // 3x3 x 64 channels: 144 steps
  const Case cases[] = {
      {"bbb s1 3x3 64ch", G1(ztu_convbbb_stride1), false, Wt::w8, Fam::s1, 3, 3, 64, 64, 0, 0},
      {"bbb s1 3x3 row 3 col 5 40ch", G1(ztu_convbbb_stride1), false, Wt::w8, Fam::s1, 3, 3, 40, 40, 3, 5},
      {"bbb s1 5x1 96ch", G1(ztu_convbbb_stride1), false, Wt::w8, Fam::s1, 5, 1, 96, 33, 2, 0},
      {"bbb s1 1x3 col 7", G1(ztu_convbbb_stride1_aligned), false, Wt::w8, Fam::s1, 1, 3, 32, 32, 0, 7},
      {"bbb 1x1 128ch", G1(ztu_convbbb1x1_stride1), false, Wt::w8, Fam::one, 1, 1, 128, 64, 0, 0},
      {"bbb 1x1 unaligned 64ch", G1(ztu_convbbb1x1_stride1_unaligned), false, Wt::w8, Fam::one, 1, 1, 64, 40, 5, 3},
      {"bbb s2 3x3 64ch", G1(ztu_convbbb_stride2), false, Wt::w8, Fam::s2, 3, 3, 64, 64, 0, 0},
      {"bbb s2 1x3", G1(ztu_convbbb1xN_stride2), false, Wt::w8, Fam::s2, 1, 3, 32, 40, 0, 0},
      {"bbb s2 3x1", G1(ztu_convbbbNx1_stride2), false, Wt::w8, Fam::s2, 3, 1, 64, 32, 0, 0},
      {"bbb s1 3x3 biases just inside 32 bits", G1(ztu_convbbb_stride1), false, Wt::w8, Fam::s1, 3, 3, 64, 64, 0,
       0, 0, false, false, {}, kNear},
  };
  const Case past = {"bbb s1 3x3 bias past 32 bits", G1(ztu_convbbb_stride1), false, Wt::w8, Fam::s1, 3, 3, 64, 64,
                     0, 0, 0, false, false, {}, kNear + 1};
  const uint32_t shapes[][2] = {{3, 24}, {2, 56}, {4, 17}, {1, 1}, {3, 9}, {2, 33}, {5, 7}};
  for (KernelForm f : {KernelForm::vnni, KernelForm::vnni_common}) {
    SCOPED_TRACE(int(f));
    force_kernel_form(f);
    uint32_t seed = 500;
    for (auto const& sh : shapes) {
      SCOPED_TRACE(testing::Message() << sh[0] << "x" << sh[1]);
      for (auto const& k : cases) {
        const uint64_t before = lanes_u8_calls();
        run_case(k, sh[0], sh[1], seed++);
        EXPECT_EQ(lanes_u8_calls() - before, f == KernelForm::vnni ? 1u : 0u) << k.name;
      }
    }
    const uint64_t before = lanes_u8_calls();
    run_case(past, 4, 17, seed++);
    EXPECT_EQ(lanes_u8_calls(), before);
  }
  force_kernel_form(KernelForm::best);
}

TEST(MatrixUnitKernels, SixteenBitWordFormAtItsBounds) {
  // The word form on the 56-wide shape and widths around its 7-pixel groups
  // (odd first columns for the pixel pairs), with weights random, at the
  // bound of its wrapped sums (sums far outside 32 bits), and past it (the
  // byte-plane form takes over); 16-bit weights (two byte parts, summed over
  // segments) random and at their ends; every result against the model. On
  // the VNNI loop and on the AVX2 one.
  if (!cpu_has_vnni() && !cpu_has_avx2_form()) GTEST_SKIP() << "neither VNNI nor AVX2";
  const KernelKind kind{true, Weights::w8, false, Family::s1, FilterShape::general};
  const KernelKind kind1{true, Weights::w8, false, Family::s1x1, FilterShape::general};
  const KernelKind wide_s1{true, Weights::w16, true, Family::s1, FilterShape::general};
  const KernelKind wide_s2{true, Weights::w16, true, Family::s2, FilterShape::general};
  struct Probe {
    Case c;
    KernelKind const* k;
  };
  std::vector<Probe> cases;
  for (uint32_t wmode = 0; wmode < 3; ++wmode) {
    Case a{"hbh s1 3x3 64ch", G1(ztu_convhbh_stride1), true, Wt::w8, Fam::s1, 3, 3, 64, 64, 0, 0};
    Case b{"hbh s1 3x3 row 5 col 3", G1(ztu_convhbh_stride1), true, Wt::w8, Fam::s1, 3, 3, 64, 40, 5, 3};
    Case c{"hbh 1x1 col 1 short 20", G1(ztu_convhbh1x1_stride1), true, Wt::w8, Fam::one, 1, 1, 20, 24, 0, 1, 20};
    Case d{"hbh s1 3x3 grouped", G1(ztu_convhbh_stride1), true, Wt::w8, Fam::s1, 3, 3, 64, 64, 1, 2, 0, true};
    a.wmode = b.wmode = c.wmode = wmode;
    cases.push_back({a, &kind});
    cases.push_back({b, &kind});
    if (wmode == 0) cases.push_back({c, &kind1});
    if (wmode == 0) cases.push_back({d, &kind});
  }
  for (uint32_t wmode : {0u, 3u}) {
    Case a{"gen2 hhh s1 3x3 64ch", G2(ztu_gen2_convhhh_stride1), true, Wt::w16, Fam::s1, 3, 3, 64, 40, 0, 1};
    Case b{"gen2 hhh s1 prelu", G2(ztu_gen2_convhhh_stride1), true, Wt::w16, Fam::s1, 3, 3, 32, 32, 2, 3, 0, false,
           false, {0x401, 0x20D, 0x405, 0x204}};
    Case c{"gen2 hhh s2 3x3", G2(ztu_gen2_convhhh_stride2), true, Wt::w16, Fam::s2, 3, 3, 40, 32, 0, 0};
    a.wmode = b.wmode = c.wmode = wmode;
    cases.push_back({a, &wide_s1});
    if (wmode == 0) cases.push_back({b, &wide_s1});
    cases.push_back({c, &wide_s2});
  }
  // Heights past one band of eight rows too.
  const uint32_t shapes[][2] = {{2, 56}, {3, 7}, {2, 17}, {2, 33}, {3, 12}, {17, 14}};
  for (KernelForm f : {KernelForm::vnni, KernelForm::avx2}) {
    const bool vnni = f == KernelForm::vnni;
    if (vnni ? !cpu_has_vnni() : !cpu_has_avx2_form()) continue;
    SCOPED_TRACE(int(f));
    force_kernel_form(f);
    uint32_t seed = 500;
    for (auto const& sh : shapes)
      for (auto const& pc : cases) {
        SCOPED_TRACE(testing::Message() << sh[0] << "x" << sh[1] << " weights " << pc.c.wmode);
        bool words = false;
        run_case(pc.c, sh[0], sh[1], seed++, pc.k, &words, vnni);
        // 16-bit weights take this form on VNNI only: AVX2 machines run them
        // in the six-pixel word form.
        EXPECT_EQ(words, pc.c.wmode != 2 && (vnni || pc.c.wt != Wt::w16));
      }
  }
  force_kernel_form(KernelForm::best);
}

TEST(MatrixUnitKernels, SixteenBitWeightsWordFormOnAvx2) {
  // The 16-bit-weight word form on the AVX2 loop (the machine's best form
  // without VNNI): random weights and weights at both ends of their range
  // with activations near the top (segment sums at their bound), widths
  // around the 7-pixel groups, odd first columns, heights past one band,
  // every result against the model.
  if (!cpu_has_avx2_form()) GTEST_SKIP() << "no AVX2";
  const KernelKind wide_s1{true, Weights::w16, true, Family::s1, FilterShape::general};
  const KernelKind wide_1x1{true, Weights::w16, true, Family::s1x1, FilterShape::general};
  const KernelKind wide_s2{true, Weights::w16, true, Family::s2, FilterShape::general};
  struct Probe {
    Case c;
    KernelKind const* k;
  };
  std::vector<Probe> cases;
  for (uint32_t wmode : {0u, 3u}) {
    Case a{"gen2 hhh s1 3x3 64ch", G2(ztu_gen2_convhhh_stride1), true, Wt::w16, Fam::s1, 3, 3, 64, 40, 0, 1};
    Case b{"gen2 hhh s1 prelu", G2(ztu_gen2_convhhh_stride1), true, Wt::w16, Fam::s1, 3, 3, 32, 32, 2, 3, 0, false,
           false, {0x401, 0x20D, 0x405, 0x204}};
    Case c{"gen2 hhh s2 3x3", G2(ztu_gen2_convhhh_stride2), true, Wt::w16, Fam::s2, 3, 3, 40, 32, 0, 0};
    Case d{"gen2 hhh 1x1 96ch", G2(ztu_gen2_convhhh1x1_stride1), true, Wt::w16, Fam::one, 1, 1, 96, 48, 0, 2};
    a.wmode = b.wmode = c.wmode = d.wmode = wmode;
    cases.push_back({a, &wide_s1});
    if (wmode == 0) cases.push_back({b, &wide_s1});
    cases.push_back({c, &wide_s2});
    cases.push_back({d, &wide_1x1});
  }
  // Widths 9 and 10 either side of the pairs form's narrow-output limit,
  // which the six-pixel word form does not have.
  const uint32_t shapes[][2] = {{2, 56}, {3, 7}, {2, 9}, {2, 10}, {2, 15}, {3, 12}, {17, 14}};
  for (KernelForm f : {KernelForm::avx2, KernelForm::best}) {
    if (f == KernelForm::best && cpu_has_vnni()) continue;
    SCOPED_TRACE(int(f));
    force_kernel_form(f);
    uint32_t seed = 700;
    for (auto const& sh : shapes)
      for (auto const& pc : cases) {
        SCOPED_TRACE(testing::Message() << sh[0] << "x" << sh[1] << " weights " << pc.c.wmode);
        const uint64_t before = words_u16w_calls();
        run_case(pc.c, sh[0], sh[1], seed++);
        EXPECT_EQ(words_u16w_calls() - before, 1u);
      }
  }
  force_kernel_form(KernelForm::best);
}

TEST(MatrixUnitKernels, SixteenBitWordStageAtItsEdges) {
  // The word form's output stage against the contract's 16-bit stage: the
  // exact accumulator rebuilt from its wrapped sum at both ends of the
  // weights' range, shifts either side of 26, both rounding modes, biases up
  // to the 32-bit bound, both clamps; the VNNI and the AVX2 form.
  using Convert = void (*)(uint32_t*, int32_t const*, U16PairStage const&, uint32_t);
  std::vector<Convert> converts;
  if (cpu_has_vnni()) converts.push_back(&convert_u16_pairs_vnni);
  if (cpu_has_avx2_form()) converts.push_back(&convert_u16_pairs_avx2);
  if (converts.empty()) GTEST_SKIP() << "neither VNNI nor AVX2";
  // Odd rounds keep every shift >= 12 (the 32-bit lanes of the stage).
  const std::vector<uint32_t> shifts = {0, 1, 5, 9, 12, 20, 25, 26, 27, 31};
  const std::vector<uint32_t> narrow = {12, 13, 20, 25, 26, 27, 31};
  const std::vector<uint32_t> mants = {0, 0x3FF, 0x155};
  const std::vector<std::pair<int64_t, int64_t>> sums = {{-65536, 0}, {0, 65536}, {-32768, 32768}, {-1, 0},
                                                         {0, 0},      {-100, 300}, {-40000, 25536}};
  const std::vector<int32_t> biases = {0, 1, -1, 10000, -10000, INT32_MAX - (1 << 25), INT32_MIN + (1 << 25) + 1};
  std::mt19937 rng(21);
  uint32_t checked = 0;
  for (uint32_t round = 0; round < 96; ++round) {
    int32_t words[32], bias[32];
    int64_t wneg[32], wpos[32];
    for (uint32_t o = 0; o < 32; ++o) {
      const uint32_t at = round * 32 + o;
      auto const& sh = round % 2 ? narrow : shifts;
      words[o] = int32_t(mants[at % mants.size()] | (sh[(at / 3) % sh.size()] << 10) | ((at / 30) % 2) << 22);
      bias[o] = round % 2 ? int32_t(rng() % 20001) - 10000 : biases[(at / 7) % biases.size()];
      wneg[o] = sums[(at / 5) % sums.size()].first;
      wpos[o] = sums[(at / 5) % sums.size()].second;
    }
    U16PairStage st;
    ASSERT_TRUE(u16_pair_stage(st, words, bias, wneg, wpos));
    EXPECT_EQ(st.half[0].narrow && st.half[1].narrow, round % 2 == 1);
    for (uint32_t h = 0; h < 2; ++h) {
      alignas(64) int32_t wrapped[16];
      int64_t acc[16];
      for (uint32_t c = 0; c < 16; ++c) {
        const uint32_t o = 16 * h + c;
        const int64_t lo = 65535 * wneg[o], hi = 65535 * wpos[o];
        // The ends, around the code's lower edge (-256 bias), and anywhere.
        const int64_t pick[] = {lo, hi, 0, -256 * int64_t(bias[o]) + int64_t(rng() % 1201) - 600,
                                lo + int64_t(rng() % uint32_t(hi - lo + 1))};
        acc[c] = std::clamp<int64_t>(pick[rng() % 5], lo, hi);
        wrapped[c] = int32_t(uint32_t(uint64_t(acc[c] - 32768 * (wneg[o] + wpos[o]))));
      }
      for (Convert convert : converts) {
        alignas(64) uint32_t codes[16];
        convert(codes, wrapped, st, h);
        for (uint32_t c = 0; c < 16; ++c, ++checked) {
          const uint32_t o = 16 * h + c;
          ASSERT_EQ(codes[c], apply_scale_word_u16(acc[c], bias[o], uint32_t(words[o])))
              << "acc " << acc[c] << " bias " << bias[o] << " word " << std::hex << words[o];
        }
      }
    }
  }
  EXPECT_EQ(checked, 96u * 32 * converts.size());
  // Outside the form: weights past sum |w| = 65536, a bias that can leave 32 bits.
  int32_t words[32], bias[32] = {};
  int64_t wneg[32] = {}, wpos[32] = {};
  for (auto& w : words) w = 9 << 10;
  U16PairStage st;
  wneg[3] = -65537;
  EXPECT_FALSE(u16_pair_stage(st, words, bias, wneg, wpos));
  wneg[3] = -32769;
  wpos[3] = 32768;
  EXPECT_FALSE(u16_pair_stage(st, words, bias, wneg, wpos));
  wpos[3] = 32767;
  EXPECT_TRUE(u16_pair_stage(st, words, bias, wneg, wpos));
  wpos[7] = 65536;
  bias[7] = int32_t(INT32_MAX - ((int64_t(65535) * 65536) >> 8) + 1);
  EXPECT_FALSE(u16_pair_stage(st, words, bias, wneg, wpos));
  bias[7] -= 1;
  EXPECT_TRUE(u16_pair_stage(st, words, bias, wneg, wpos));
}

TEST(MatrixUnitKernels, LanesOutputStageAtItsEdges) {
  // The 32-bit form of the first generation's 8-bit stage against the
  // contract: shifts on both sides of 20, sums that leave 32 bits (the
  // 64-bit fallback), and codes at both clamps; channels past `live` untouched.
  if (!cpu_has_vnni()) GTEST_SKIP() << "no VNNI";
  const std::vector<uint32_t> shifts = {0, 1, 7, 19, 20, 21, 26, 31};
  const std::vector<uint32_t> mants = {0, 0x3FF, 0x155};
  const std::vector<int32_t> biases = {INT32_MAX, INT32_MIN, 0, -1, 1, 1 << 30, -(1 << 30), 12345, -77};
  const std::vector<int32_t> edges = {INT32_MAX, INT32_MIN, 0, -1, 1, 4095 << 19, -(1 << 20), 1 << 20, (1 << 20) - 1,
                                      16 << 20, 15 << 20, 4096, 4095, 16, 15};
  std::mt19937 rng(11);
  uint32_t checked = 0;
  for (uint32_t round = 0; round < 64; ++round) {
    alignas(64) int32_t acc[32 * 16];
    int32_t words[32], bias[32];
    for (uint32_t o = 0; o < 32; ++o) {
      const uint32_t at = round * 32 + o;
      words[o] = int32_t(mants[at % mants.size()] | (shifts[(at / 3) % shifts.size()] << 10) | ((at / 24) % 2) << 22);
      bias[o] = round % 2 ? int32_t(rng() % 20001) - 10000 : biases[(at / 7) % biases.size()];
      for (uint32_t p = 0; p < 16; ++p) {
        const uint32_t pick = rng() % 4;
        acc[o * 16 + p] = pick == 0 ? edges[rng() % edges.size()]
                                    : int32_t(rng()) >> (rng() % 31);  // every magnitude
      }
    }
    alignas(64) int64_t prm[5 * 32];
    alignas(64) int32_t prm32[8 * 32];
    lane_params_u8(prm, words, bias, false);
    // Half the rounds claim accumulators small enough for the unchecked sum
    // (their accumulators kept within the claim).
    const uint32_t bound = round % 4 < 2 ? 1u << 24 : uint32_t(INT32_MAX);
    if (bound != uint32_t(INT32_MAX))
      for (auto& v : acc) v = std::clamp<int32_t>(v, -int32_t(bound), int32_t(bound));
    lane_params32_u8(prm32, words, bias, bound);
    const uint32_t live = round % 3 == 0 ? 20 : 32;
    std::vector<uint8_t> out(16 * 32, 0xA5);
    uint8_t* dst[16];
    for (uint32_t p = 0; p < 16; ++p) dst[p] = p == 5 ? nullptr : &out[p * 32];
    store_u8_lanes_vnni(dst, live, acc, prm, prm32, false);
    for (uint32_t p = 0; p < 16; ++p)
      for (uint32_t o = 0; o < 32; ++o) {
        const uint32_t want = p != 5 && o < live ? apply_scale_word_u8(acc[o * 16 + p], bias[o], uint32_t(words[o])) : 0xA5;
        ASSERT_EQ(out[p * 32 + o], want) << "pixel " << p << " channel " << o << " acc " << acc[o * 16 + p]
                                         << " bias " << bias[o] << " word " << std::hex << words[o];
        ++checked;
      }
  }
  EXPECT_EQ(checked, 64u * 16 * 32);
}

TEST(MatrixUnitKernels, FourBitAlignedEntryIsAStub) {
  ztu_conv_ctl c{};
  CroutonView v{};
  EXPECT_EQ(ztu_gen2_convbnb_stride1_aligned(&v, &v, nullptr, nullptr, &c, nullptr), -1);
}

TEST(MatrixUnitKernels, WeightRunsAreTheWeightPreparationsLayouts) {
  // The blocked layout (64 input channels) and the packed layout (12 input
  // channels) of the preparation's re-layout are the runs the kernels read.
  for (bool packed : {false, true}) {
    const uint32_t fh = 3, fw = 3, ic = packed ? 12 : 64, oc = 32;
    std::mt19937 rng(7);
    std::vector<uint8_t> src(fh * fw * ic * oc);
    for (auto& v : src) v = uint8_t(rng());
    std::vector<uint8_t> dst(kdu_prep::relayout_bytes(fh, fw, ic, oc, packed));
    kdu_prep::relayout_weights_u8_s1(src.data(), dst.data(), fh, fw, ic, oc, 0, packed, nullptr, 0);
    const uint32_t B = packed ? 3 * 128 : 1024;
    for (uint32_t i = 0; i < fh; ++i)
      for (uint32_t j = 0; j < fw; ++j)
        for (uint32_t c = 0; c < ic; ++c)
          for (uint32_t o = 0; o < oc; ++o) {
            uint32_t tr, tc;
            weights_tap_position(&tr, &tc, i, j, fh, fw);
            const uint32_t t = tr * fw + tc, n = B / 32, ib = c / 32, q = t * n + c % 32;
            const size_t at = size_t(ib) * fh * fw * B + (q / 4) * 128 + 4 * o + q % 4;
            ASSERT_EQ(dst[at], src[((i * fw + j) * ic + c) * oc + o]);
          }
  }
}

}  // namespace

TEST(MatrixUnitKernels, EightBitWordForm) {
  // The 8-bit word form on AVX2 machines across widths one short of, at and
  // one past its six-pixel groups, heights past a band of eight rows, whole
  // and short weight runs, grouped filters, weights at their ends, and
  // first-generation biases whose sum with the accumulators leaves 32 bits
  // (those pixels take the contract's stage one channel at a time); the
  // second generation's conversions and 4-bit weights; 3 x 3 filters of
  // stride 1 and 2 by minimal filtering, odd output sizes leaving part of
  // the last tiles unwritten.
  if (!cpu_has_avx2_form()) GTEST_SKIP() << "no AVX2";
  constexpr int32_t kWrap = INT32_MAX - 1000;
  std::vector<Case> cases = {
      {"bbb s1 3x3 64ch", G1(ztu_convbbb_stride1), false, Wt::w8, Fam::s1, 3, 3, 64, 64, 0, 0},
      {"bbb s1 3x3 row 3 col 5 40ch", G1(ztu_convbbb_stride1), false, Wt::w8, Fam::s1, 3, 3, 40, 40, 3, 5},
      {"bbb s1 5x1 96ch", G1(ztu_convbbb_stride1), false, Wt::w8, Fam::s1, 5, 1, 96, 33, 2, 0},
      {"bbb s1 1x3 col 7", G1(ztu_convbbb_stride1_aligned), false, Wt::w8, Fam::s1, 1, 3, 32, 32, 0, 7},
      {"bbb s1 short depth 3", G1(ztu_convbbb_stride1), false, Wt::w8, Fam::s1, 3, 3, 3, 32, 1, 2, 3},
      {"bbb s1 3x3 grouped", G1(ztu_convbbb_stride1), false, Wt::w8, Fam::s1, 3, 3, 64, 64, 1, 2, 0, true},
      {"bbb 1x1 128ch", G1(ztu_convbbb1x1_stride1), false, Wt::w8, Fam::one, 1, 1, 128, 64, 0, 0},
      {"bbb 1x1 unaligned 64ch", G1(ztu_convbbb1x1_stride1_unaligned), false, Wt::w8, Fam::one, 1, 1, 64, 40, 5, 3},
      {"bbb 1x1 short 20", G1(ztu_convbbb1x1_stride1), false, Wt::w8, Fam::one, 1, 1, 20, 24, 0, 1, 20},
      {"bbb s2 3x3 64ch", G1(ztu_convbbb_stride2), false, Wt::w8, Fam::s2, 3, 3, 64, 64, 0, 0},
      {"bbb s2 1x3", G1(ztu_convbbb1xN_stride2), false, Wt::w8, Fam::s2, 1, 3, 32, 40, 0, 0},
      {"bbb s2 3x1", G1(ztu_convbbbNx1_stride2), false, Wt::w8, Fam::s2, 3, 1, 64, 32, 0, 0},
      {"bbb s1 3x3 biases past 32 bits", G1(ztu_convbbb_stride1), false, Wt::w8, Fam::s1, 3, 3, 64, 64, 0, 0, 0,
       false, false, {}, kWrap},
  };
  cases.push_back({"gen2 bbb s1 prelu", G2(ztu_gen2_convbbb_stride1), false, Wt::w8, Fam::s1, 2, 2, 32, 40, 0, 3, 0,
                   false, false, {1, 4}});
  cases.push_back({"gen2 bbb s1 hard-swish", G2(ztu_gen2_convbbb_stride1), false, Wt::w8, Fam::s1, 3, 3, 32, 64, 1, 2,
                   0, false, false, {1, 8}});
  cases.push_back({"gen2 bbb 1x1 deep", G2(ztu_gen2_convbbb1x1deep_stride1), false, Wt::w8, Fam::one, 1, 1, 96, 32, 0,
                   0, 0, false, true, {1, 0}});
  cases.push_back({"gen2 bbb s2 3x3", G2(ztu_gen2_convbbb_stride2), false, Wt::w8, Fam::s2, 3, 3, 32, 64, 0, 0});
  cases.push_back({"gen2 bnb s1 3x3 col 2", G2(ztu_gen2_convbnb_stride1), false, Wt::w4, Fam::bnb_s1, 3, 3, 64, 96, 3,
                   2});
  cases.push_back({"gen2 bnb 1x1", G2(ztu_gen2_convbnb1x1_stride1), false, Wt::w4, Fam::bnb_one, 1, 1, 48, 64, 1, 1});
  cases.push_back({"gen2 bnb s2 4x4", G2(ztu_gen2_convbnb_stride2), false, Wt::w4, Fam::bnb_s2, 4, 4, 32, 40, 0, 0});
  Case ends{"bbb s1 3x3 weights at their ends", G1(ztu_convbbb_stride1), false, Wt::w8, Fam::s1, 3, 3, 64, 32, 2, 1};
  ends.wmode = 2;
  cases.push_back(ends);
  const uint32_t shapes[][2] = {{2, 56}, {3, 5}, {2, 6}, {3, 7}, {1, 1}, {2, 12}, {2, 13}, {9, 11}, {17, 4}};
  force_kernel_form(KernelForm::avx2);
  uint32_t seed = 700;
  for (auto const& sh : shapes) {
    SCOPED_TRACE(testing::Message() << sh[0] << "x" << sh[1]);
    for (auto const& k : cases) {
      // 3 x 3 filters take the minimal filtering.
      const bool tiles = (k.fam == Fam::s1 || k.fam == Fam::bnb_s1 || k.fam == Fam::s2 || k.fam == Fam::bnb_s2) &&
                         k.fh == 3 && k.fw == 3;
      const uint64_t words = words_u8_calls(), winograd = winograd_u8_calls();
      run_case(k, sh[0], sh[1], seed++);
      EXPECT_EQ(words_u8_calls() - words, tiles ? 0u : 1u) << k.name;
      EXPECT_EQ(winograd_u8_calls() - winograd, tiles ? 1u : 0u) << k.name;
    }
  }
  // Stride 2 by minimal filtering with weights at their ends, three input
  // blocks and an output depth short of two groups.
  Case ends_s2{"bbb s2 3x3 weights at their ends", G1(ztu_convbbb_stride2), false, Wt::w8, Fam::s2, 3, 3, 96, 40, 0, 0};
  ends_s2.wmode = 2;
  for (auto const& sh : shapes) {
    SCOPED_TRACE(testing::Message() << sh[0] << "x" << sh[1]);
    const uint64_t winograd = winograd_u8_calls();
    run_case(ends_s2, sh[0], sh[1], seed++);
    EXPECT_EQ(winograd_u8_calls() - winograd, 1u);
  }
  force_kernel_form(KernelForm::best);
}

TEST(MatrixUnitKernels, SecondGenerationSixteenBitWordForm) {
  // The second generation's 16-bit-activation word form on AVX2 machines:
  // entry lists of one segment exactly (15 taps x 1 block), one entry past
  // it, and several segments (3x3 x 2 blocks); widths one short of, at and one past its six-pixel
  // groups; heights past a band of eight rows; weights and activations at
  // their ends (every segment's sums near its 32-bit bound, the whole sums
  // far past 32 bits); the plain conversion and the activations.
  if (!cpu_has_avx2_form()) GTEST_SKIP() << "no AVX2";
  std::vector<Case> cases;
  for (uint32_t wmode : {0u, 4u}) {
    std::vector<Case> some = {
        {"gen2 hbh s1 3x3 64ch", G2(ztu_gen2_convhbh_stride1), true, Wt::w8, Fam::s1, 3, 3, 64, 40, 0, 1},
        {"gen2 hbh s1 5x3 one segment", G2(ztu_gen2_convhbh_stride1), true, Wt::w8, Fam::s1, 5, 3, 32, 32, 1, 0},
        {"gen2 hbh s2 3x3", G2(ztu_gen2_convhbh_stride2), true, Wt::w8, Fam::s2, 3, 3, 40, 32, 0, 0},
    };
    for (Case& c : some) {
      c.wmode = wmode;
      cases.push_back(c);
    }
  }
  cases.push_back({"gen2 hbh 1x1 unaligned prelu", G2(ztu_gen2_convhbh1x1_stride1_unaligned), true, Wt::w8, Fam::one,
                   1, 1, 32, 32, 3, 1, 0, false, false, {0x401, 0x20D, 0x405, 0x204}});
  cases.push_back({"gen2 hbh s1 grouped", G2(ztu_gen2_convhbh_stride1), true, Wt::w8, Fam::s1, 3, 3, 64, 64, 0, 0, 0,
                   true});
  for (uint32_t wmode : {0u, 3u}) {
    std::vector<Case> some = {
        {"gen2 hhh s1 3x3 64ch", G2(ztu_gen2_convhhh_stride1), true, Wt::w16, Fam::s1, 3, 3, 64, 40, 0, 1},
        {"gen2 hhh s1 5x3 one segment", G2(ztu_gen2_convhhh_stride1), true, Wt::w16, Fam::s1, 5, 3, 32, 32, 1, 0},
        {"gen2 hhh s1 4x4 a segment and one entry", G2(ztu_gen2_convhhh_stride1), true, Wt::w16, Fam::s1, 4, 4, 32, 32,
         0, 2},
        {"gen2 hhh s1 1x8", G2(ztu_gen2_convhhh_wide_stride1), true, Wt::w16, Fam::s1, 1, 8, 32, 32, 0, 2},
        {"gen2 hhh s2 3x3", G2(ztu_gen2_convhhh_stride2), true, Wt::w16, Fam::s2, 3, 3, 40, 32, 0, 0},
        {"gen2 hhh 1x1 short 20", G2(ztu_gen2_convhhh1x1_stride1), true, Wt::w16, Fam::one, 1, 1, 20, 24, 0, 1, 20},
    };
    for (Case& c : some) {
      c.wmode = wmode;
      cases.push_back(c);
    }
  }
  cases.push_back({"gen2 hhh s1 prelu", G2(ztu_gen2_convhhh_stride1), true, Wt::w16, Fam::s1, 3, 3, 32, 32, 2, 3, 0,
                   false, false, {0x401, 0x20D, 0x405, 0x204}});
  cases.push_back({"gen2 hhh s1 hard-swish", G2(ztu_gen2_convhhh_stride1), true, Wt::w16, Fam::s1, 3, 3, 32, 40, 1, 2,
                   0, false, false, {1, 8}});
  cases.push_back({"gen2 hhh s1 grouped", G2(ztu_gen2_convhhh_stride1), true, Wt::w16, Fam::s1, 3, 3, 64, 64, 0, 0, 0,
                   true});
  const uint32_t shapes[][2] = {{2, 56}, {3, 5}, {2, 6}, {3, 7}, {1, 1}, {9, 13}};
  force_kernel_form(KernelForm::avx2);
  uint32_t seed = 900;
  for (auto const& sh : shapes) {
    SCOPED_TRACE(testing::Message() << sh[0] << "x" << sh[1]);
    for (auto const& k : cases) {
      SCOPED_TRACE(testing::Message() << "weights " << k.wmode);
      const uint64_t before = words_u16w_calls();
      run_case(k, sh[0], sh[1], seed++);
      EXPECT_EQ(words_u16w_calls() - before, 1u) << k.name;
    }
  }
  force_kernel_form(KernelForm::best);
}
