// The matrix-unit convolution ops on configurations beyond the common case,
// through one-op blobs against a direct model: filters taller or wider than
// 8, batch, depth and row pads, weights of one layout holding the runs in the
// order the kernel reads them, outputs whose leading pads are not where the
// kernel writes, and second-generation bias and scale blocks of two and more
// output groups. The model works in the tensors' storage: the kernel reads
// the input from row (row pad mod 8) and column (column pad mod the crouton
// width) of the first block of every batch's block table, writes the output
// from row 0 and its start column of the first block, and leaves every other
// output byte as it was.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>

#include "../ops_graph_io/io_test_util.h"
#include "kernels/matrix_unit_conv.h"
#include "matrix_unit_contract.h"
#include "ztu_conv_engine.h"
#include "ztu_conv_fast.h"
#include "ztu_conv_lanes_u8.h"
#include "tensor/layout_weight.h"

namespace {

using iotest::OneOp;
using namespace Tdefs;
using namespace kdu_mu;

enum class Kind { s1, s2, s1g2, s2g2 };
enum class Layout { blocked, packed, shuffled };
enum class Controls { plain, prelu };

struct Config {
  const char* what;
  const char* sig;
  Kind kind;
  bool act16;
  Layout layout;
  uint32_t fh, fw, ic, oc, oh, ow;
  std::array<unsigned, 4> in_pad{};
  std::array<unsigned, 4> out_pad{};  // column: the kernel's column plus this
  uint32_t batch = 1;
  Controls controls = Controls::plain;
  // Storage the kernel would pass: the output's column pad set outright, or
  // an input shorter than the window needs.
  int32_t out_col_pad = -1;
  uint32_t in_rows_less = 0;
};

bool stride2(Kind k) { return k == Kind::s2 || k == Kind::s2g2; }
bool gen2(Kind k) { return k == Kind::s1g2 || k == Kind::s2g2; }

// Storage position of an element counted from the first element of the
// block table of batch n (rows and columns inside the padded tensor).
template <typename Act>
uint8_t* stored(ConcreteTensor<Act> const& t, uint32_t n, uint32_t row, uint32_t col, uint32_t ch) {
  constexpr bool h16 = std::is_same_v<Act, QUint16Crouton_TCM>;
  constexpr uint32_t K = h16 ? 4 : 8;
  Shape<4> const& s = *t.shape();
  const size_t blk = ((size_t(n) * (s.padded[1] / 8) + row / 8) * (s.padded[2] / K) + col / K) * (s.padded[3] / 32) + ch / 32;
  auto* base = static_cast<uint8_t*>(t.blocktab_ptr()[blk]);
  if (h16) return base + 2 * ((row % 8) * 128 + ((col % 4) / 2) * 64 + (ch % 32) * 2 + col % 2);
  return base + (row % 8) * 256 + (col % 8) * 32 + ch % 32;
}

template <typename Act>
uint32_t element_at(uint8_t const* p) {
  if constexpr (std::is_same_v<Act, QUint16Crouton_TCM>) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  } else {
    return *p;
  }
}

// The runs as the kernel reads them (per output group of 32, per input block
// of 32 channels, per tap slot, 4-channel groups of 32 output channels by 4
// input channels), from logical weights w[((i * fw + j) * ic + c) * ocp + o].
std::vector<uint8_t> runs_in_kernel_order(std::vector<uint8_t> const& w, Config const& cf, uint32_t ocp) {
  const uint32_t blocks = (cf.ic + 31) / 32, taps = cf.fh * cf.fw;
  const uint32_t quads = blocks > 1 ? 8 : ((cf.ic - 1) / 4 + 1);
  const uint32_t B = 128 * quads;
  const size_t group = size_t(blocks) * taps * B;
  std::vector<uint8_t> out(group * (ocp / 32), 0);
  for (uint32_t i = 0; i < cf.fh; ++i)
    for (uint32_t j = 0; j < cf.fw; ++j) {
      uint32_t r = 0, c = 0;
      if (stride2(cf.kind)) weights_tap_position_s2x2(&r, &c, i, j, cf.fh, cf.fw);
      else weights_tap_position(&r, &c, i, j, cf.fh, cf.fw);
      const uint32_t slot = r * cf.fw + c;
      for (uint32_t ch = 0; ch < cf.ic; ++ch)
        for (uint32_t o = 0; o < ocp; ++o) {
          const uint32_t ib = ch / 32, q = ch % 32;
          out[(o / 32) * group + (size_t(ib) * taps + slot) * B + (q / 4) * 128 + 4 * (o % 32) + q % 4] =
              w[((size_t(i) * cf.fw + j) * cf.ic + ch) * ocp + o];
        }
    }
  return out;
}

template <typename Wt>
constexpr uint32_t kWpMultiple = std::is_same_v<Wt, pkSWeights_TCM> ? 4 : 32;

template <typename Act, typename Wt>
void run_config(Config const& cf, uint32_t seed) {
  SCOPED_TRACE(cf.what);
  constexpr bool h16 = std::is_same_v<Act, QUint16Crouton_TCM>;
  constexpr uint32_t K = h16 ? 4 : 8;
  std::mt19937 rng(seed);
  OneOp t;
  const bool s2 = stride2(cf.kind), g2 = gen2(cf.kind);
  const uint32_t s = s2 ? 2 : 1;
  const uint32_t H = (cf.oh - 1) * s + cf.fh - cf.in_rows_less, W = (cf.ow - 1) * s + cf.fw;
  auto* x = t.crouton<Act>({cf.batch, H, W, cf.ic}, cf.in_pad, 7);
  const uint32_t r = s2 ? 0 : cf.in_pad[1] % 8, c = s2 ? 0 : cf.in_pad[2] % K;
  ASSERT_EQ(c, 0u) << "the configurations keep the input on a column boundary";
  const uint32_t ocol = s2 ? (64 - (cf.fw - 1) / 2) % K : (64 + 1 - cf.fw) % K;
  std::array<unsigned, 4> op = cf.out_pad;
  op[2] = cf.out_col_pad >= 0 ? unsigned(cf.out_col_pad) : op[2] + ocol;
  auto* y = t.crouton<Act>({cf.batch, cf.oh, cf.ow, cf.oc}, op);
  // Every stored input byte random, pads included; every output byte a mark.
  for (unsigned b = 0; b < x->blocktab_len(); ++b) {
    auto* p = static_cast<uint8_t*>(x->blocktab_ptr()[b]);
    for (unsigned i = 0; i < 2048; ++i) p[i] = uint8_t(rng());
  }
  for (unsigned b = 0; b < y->blocktab_len(); ++b) std::memset(y->blocktab_ptr()[b], 0xA5, 2048);

  const uint32_t ocp = (cf.oc + 31) / 32 * 32;
  // Weights as a prepared graph gives them: input channels padded to the
  // layout's multiple (32 blocked, 4 packed).
  const uint32_t icp = (cf.ic + kWpMultiple<Wt> - 1) / kWpMultiple<Wt> * kWpMultiple<Wt>;
  auto* w = t.flat<Wt>({cf.fh, cf.fw, icp, ocp});
  Shape<4> padded_shape = *w->shape();
  padded_shape.dims[2] = cf.ic;
  *w->shape_slot() = &padded_shape;
  std::vector<uint8_t> logical(size_t(cf.fh) * cf.fw * cf.ic * ocp);
  for (size_t i = 0; i < logical.size(); ++i) logical[i] = i % ocp < cf.oc ? uint8_t(rng()) : 0;
  const std::vector<uint8_t> runs = runs_in_kernel_order(logical, cf, ocp);
  std::memset(w->raw_data(), 0, w->total_storage_bytes());
  std::memcpy(w->raw_data(), runs.data(), std::min<size_t>(runs.size(), w->total_storage_bytes()));

  // Bias and scale block: J rows of D words per group.
  const uint32_t groups = (cf.oc + 31) / 32;
  const uint32_t D = g2 && h16 ? 128 : 64, J = cf.controls == Controls::prelu ? 2 : 1;
  auto* b = t.flat<Int32_TCM>({1, groups, J, D});
  auto* bw = static_cast<int32_t*>(b->raw_data());
  for (uint32_t i = 0; i < groups * J * D; ++i) {
    const uint32_t k = i % 64;
    if (!g2) {
      bw[i] = k < 32 ? int32_t((rng() % 1024) | ((h16 ? 6 + rng() % 4 : 11 + rng() % 3) << 10)) : int32_t(rng() % 2001) - 1000;
    } else if (!h16) {
      bw[i] = k < 32 ? int32_t(((rng() % 1024) | ((7 + rng() % 4) << 10) | ((rng() % 30) << 23)) | (rng() & 0x80010000u))
                     : int32_t(rng() % 2001) - 1000;
    } else {
      bw[i] = k < 32 ? ((k % 2 == 0) ? int32_t((rng() % 1024) | ((3 + rng() % 4) << 10)) : int32_t(rng()))
                     : ((k % 2 == 0) ? int32_t(rng() % 20001) - 10000 : 0);
    }
  }
  std::vector<Tensor const*> in = {x, w, b};
  if (cf.kind != Kind::s2) {
    auto* f = t.flat<PlainFloat>({1, 1, 1, 1});
    static_cast<float*>(f->raw_data())[0] = 0.0f;
    in.push_back(f);
  }
  if (g2) {
    // Plain: (1, 0); PReLU: (1, 4) for 8-bit output, the four-word 16-bit block.
    auto* e = t.flat<Int32>({1, 1, 1, 4});
    auto* ew = static_cast<int32_t*>(e->raw_data());
    const bool prelu = cf.controls == Controls::prelu;
    const int32_t words[4] = {h16 && prelu ? 0x401 : 1, h16 && prelu ? 0x20D : (prelu ? 4 : 0), 0x405, 0x204};
    std::memcpy(ew, words, sizeof words);
    in.push_back(e);
  }
  const bool refused = cf.out_col_pad >= 0 || cf.in_rows_less > 0;
  testing::internal::CaptureStdout();
  Op* o = t.load(cf.sig, in, {y}, !refused);
  const std::string log = testing::internal::GetCapturedStdout();
  if (refused) {
    EXPECT_EQ(o, nullptr);
    EXPECT_NE(log.find("ERROR:conv: "), std::string::npos) << log;
    return;
  }
  ASSERT_NE(o, nullptr) << log;
  ASSERT_EQ(t.run(o), 0);
  auto const& got = static_cast<ConcreteTensor<Act> const&>(*o->get_input_output(0, false));

  uint32_t bad = 0;
  auto expect = [&](uint32_t n, uint32_t yy, uint32_t xx, uint32_t oo, uint32_t want) {
    const uint32_t v = element_at<Act>(stored(got, n, yy, ocol + xx, oo));
    if (v != want && bad++ < 4) ADD_FAILURE() << n << "," << yy << "," << xx << "," << oo << ": " << v << " vs " << want;
  };
  for (uint32_t n = 0; n < cf.batch; ++n)
    for (uint32_t yy = 0; yy < cf.oh; ++yy)
      for (uint32_t xx = 0; xx < cf.ow; ++xx)
        for (uint32_t oo = 0; oo < cf.oc; ++oo) {
          int64_t acc = 0;
          for (uint32_t i = 0; i < cf.fh; ++i)
            for (uint32_t j = 0; j < cf.fw; ++j)
              for (uint32_t ch = 0; ch < cf.ic; ++ch)
                acc += int64_t(element_at<Act>(stored(*x, n, r + yy * s + i, c + xx * s + j, ch))) *
                       int8_t(logical[((size_t(i) * cf.fw + j) * cf.ic + ch) * ocp + oo]);
          const uint32_t g = oo / 32, k = oo % 32;
          int32_t const* rec = bw + size_t(g) * J * D;
          uint32_t want;
          if (!g2) {
            want = h16 ? apply_scale_word_u16(acc, rec[32 + k], uint32_t(rec[k]))
                       : apply_scale_word_u8(int32_t(acc), rec[32 + k], uint32_t(rec[k]));
          } else if (!h16) {
            want = cf.controls == Controls::prelu
                       ? convert_prelu_u8(int32_t(acc), rec[32 + k], rec[64 + 32 + k], uint32_t(rec[k]), uint32_t(rec[64 + k]))
                       : convert_gen2_u8(int32_t(acc), rec[32 + k], uint32_t(rec[k]));
          } else {
            // Pair (h, pi) of each 128-word row: channel 2 pi + h.
            const uint32_t h = k % 2, pi = k / 2;
            int32_t const* r0 = rec + 64 * h;
            const uint32_t p0[2] = {uint32_t(r0[2 * pi]), uint32_t(r0[2 * pi + 1])};
            if (cf.controls == Controls::prelu) {
              int32_t const* r1 = r0 + 128;
              const uint32_t p1[2] = {uint32_t(r1[2 * pi]), uint32_t(r1[2 * pi + 1])};
              want = convert_prelu_u16(acc, r0[32 + 2 * pi], r1[32 + 2 * pi], p0, p1);
            } else {
              want = convert_gen2_u16(acc, r0[32 + 2 * pi], p0[0], p0[1], false);
            }
          }
          expect(n, yy, xx, oo, want);
        }
  EXPECT_EQ(bad, 0u);
  // Nothing written outside the output's region.
  Shape<4> const& ys = *got.shape();
  uint32_t stray = 0;
  for (uint32_t n = 0; n < ys.padded[0]; ++n)
    for (uint32_t yy = 0; yy < ys.padded[1]; ++yy)
      for (uint32_t xx = 0; xx < ys.padded[2]; ++xx)
        for (uint32_t oo = 0; oo < ys.padded[3]; ++oo) {
          const bool inside = n < cf.batch && yy < cf.oh && xx >= ocol && xx < ocol + cf.ow && oo < cf.oc;
          const uint32_t mark = h16 ? 0xA5A5u : 0xA5u;
          if (!inside && element_at<Act>(stored(got, n, yy, xx, oo)) != mark) ++stray;
        }
  EXPECT_EQ(stray, 0u);
}

template <typename Act>
void run_any(Config const& cf, uint32_t seed) {
  switch (cf.layout) {
    case Layout::blocked: return run_config<Act, SWeights_TCM>(cf, seed);
    case Layout::packed: return run_config<Act, pkSWeights_TCM>(cf, seed);
    case Layout::shuffled: return run_config<Act, shflSWeights_TCM>(cf, seed);
  }
}

constexpr const char* kS1b = "ConvLayer_s1.opt@CB*2.Xwb.Fi.t";
constexpr const char* kS1p = "ConvLayer_s1.opt@CB*2.Xpb.Fi.t";
constexpr const char* kS2b = "ConvLayer_s2.opt@CB*2.Xwb.Fi";
constexpr const char* kG1b = "ConvLayer_s1.opt@CB*2.Xwb.Fi.t.fi";
constexpr const char* kG1s = "ConvLayer_s1.opt@CB*2.Xsb.Fi.t.fi";
constexpr const char* kG2b = "ConvLayer_s2.opt@CB*2.Xwb.Fi.t.fi";
constexpr const char* kH1b = "ConvLayer_s1.opt@CH*2.Xwb.Fi.t";
constexpr const char* kH1p = "ConvLayer_s1.opt@CH*2.Xpb.Fi.t";
constexpr const char* kH2p = "ConvLayer_s2.opt@CH*2.Xpb.Fi";
constexpr const char* kHG1b = "ConvLayer_s1.opt@CH*2.Xwb.Fi.t.fi";
constexpr const char* kHG2b = "ConvLayer_s2.opt@CH*2.Xwb.Fi.t.fi";

using L = Layout;
const Config kConfigs[] = {
    // Filters taller or wider than 8.
    {"9x9, rows in one block row", kS1b, Kind::s1, false, L::blocked, 9, 9, 8, 32, 3, 4},
    {"1x9 beside its 9x1 companion", kS1b, Kind::s1, false, L::blocked, 1, 9, 8, 32, 3, 4},
    {"9x1 from row 3", kS1b, Kind::s1, false, L::blocked, 9, 1, 8, 32, 4, 3, {0, 3, 0, 0}},
    {"10x3 from row 5", kG1b, Kind::s1g2, false, L::blocked, 10, 3, 12, 32, 3, 5, {0, 5, 0, 0}},
    {"9x3, 16-bit", kH1b, Kind::s1, true, L::blocked, 9, 3, 16, 32, 2, 5},
    {"3x10, 16-bit", kH1b, Kind::s1, true, L::blocked, 3, 10, 16, 32, 3, 3},
    {"3x10 from row 2, 16-bit", kHG1b, Kind::s1g2, true, L::blocked, 3, 10, 8, 32, 3, 3, {0, 2, 0, 0}},
    {"10x9, stride 2", kS2b, Kind::s2, false, L::blocked, 10, 9, 8, 32, 2, 3},
    {"17x3, stride 2", kG2b, Kind::s2g2, false, L::blocked, 17, 3, 8, 32, 2, 3},
    {"17x1, stride 2", kS2b, Kind::s2, false, L::blocked, 17, 1, 8, 32, 2, 3},
    {"9x3, stride 2, 16-bit", kHG2b, Kind::s2g2, true, L::blocked, 9, 3, 8, 32, 2, 3},
    // Batch, depth and row pads.
    {"batch pads", kS1b, Kind::s1, false, L::blocked, 3, 3, 32, 32, 3, 5, {1, 0, 0, 0}, {2, 0, 0, 0}, 2},
    {"depth pads", kS1b, Kind::s1, false, L::blocked, 3, 3, 32, 40, 3, 5, {0, 0, 0, 8}, {0, 0, 0, 16}},
    {"input rows from pad 11", kG1b, Kind::s1g2, false, L::blocked, 3, 3, 32, 32, 3, 5, {0, 11, 0, 0}},
    {"stride-2 input with pads", kS2b, Kind::s2, false, L::blocked, 3, 3, 32, 32, 3, 3, {0, 2, 3, 0}},
    {"16-bit depth and column pads", kH1b, Kind::s1, true, L::blocked, 3, 3, 32, 32, 2, 3, {0, 0, 4, 4}},
    // Weights of one layout holding the kernel's runs.
    {"blocked weights for 16 channels, 3x3", kS1b, Kind::s1, false, L::blocked, 3, 3, 16, 32, 3, 5},
    {"blocked weights for 12 channels, 3x3, 16-bit", kH1b, Kind::s1, true, L::blocked, 3, 3, 12, 32, 2, 3},
    {"blocked weights for 8 channels, stride 2", kS2b, Kind::s2, false, L::blocked, 3, 3, 8, 32, 2, 3},
    {"packed weights for 64 channels", kS1p, Kind::s1, false, L::packed, 3, 3, 64, 32, 3, 5},
    {"packed weights for 64 channels, 16-bit", kH1p, Kind::s1, true, L::packed, 2, 2, 64, 32, 2, 3},
    {"packed weights for 64 channels, stride 2", kH2p, Kind::s2, true, L::packed, 3, 3, 64, 32, 2, 2},
    {"shuffled weights, 2 input and 2 output groups", kG1s, Kind::s1g2, false, L::shuffled, 3, 3, 64, 64, 3, 5},
    // Outputs whose pads are not the kernel's start.
    {"output column pad 1 past the kernel's", kS1b, Kind::s1, false, L::blocked, 3, 3, 32, 32, 3, 5, {}, {0, 0, 1, 0}},
    {"output row pad 3", kG1b, Kind::s1g2, false, L::blocked, 3, 3, 32, 32, 3, 5, {}, {0, 3, 0, 0}},
    {"16-bit output column pad 1 past the kernel's", kH1b, Kind::s1, true, L::blocked, 3, 3, 32, 32, 2, 3, {}, {0, 0, 1, 0}},
    // Second-generation blocks of two and more groups.
    {"3 groups, 8-bit", kG1b, Kind::s1g2, false, L::blocked, 3, 3, 32, 72, 3, 5},
    {"2 groups, 8-bit 1x1", kG1b, Kind::s1g2, false, L::blocked, 1, 1, 32, 64, 3, 5},
    {"2 groups, 8-bit stride 2", kG2b, Kind::s2g2, false, L::blocked, 3, 3, 32, 64, 2, 3},
    {"2 groups, 8-bit PReLU rows", kG1b, Kind::s1g2, false, L::blocked, 3, 3, 32, 64, 3, 5, {}, {}, 1, Controls::prelu},
    {"2 groups, 16-bit PReLU rows", kHG1b, Kind::s1g2, true, L::blocked, 3, 3, 32, 64, 2, 3, {}, {}, 1, Controls::prelu},
    {"2 groups, 16-bit", kHG1b, Kind::s1g2, true, L::blocked, 3, 3, 32, 40, 2, 3},
    {"3 groups, 16-bit stride 2", kHG2b, Kind::s2g2, true, L::blocked, 3, 3, 32, 80, 2, 2},
};

const Config kPastTheStorage[] = {
    {"output columns from the kernel's start column 6 pass the output", kS1b, Kind::s1, false, L::blocked, 3, 3, 32,
     32, 3, 11, {}, {}, 1, Controls::plain, 0},
    {"16-bit output columns from the kernel's start column 2 pass the output", kH1b, Kind::s1, true, L::blocked, 3, 3,
     32, 32, 2, 7, {}, {}, 1, Controls::plain, 0},
    {"input one row short of the window", kG1b, Kind::s1g2, false, L::blocked, 3, 3, 32, 32, 7, 5, {}, {}, 1,
     Controls::plain, -1, 1},
    {"stride-2 input one row short", kS2b, Kind::s2, false, L::blocked, 3, 3, 32, 32, 4, 3, {}, {}, 1,
     Controls::plain, -1, 1},
};

TEST(ConvOptConfigurations, ReadsAndWritesPastTheStorageAreRefused) {
  uint32_t seed = 1900;
  for (auto const& cf : kPastTheStorage) {
    if (cf.act16) run_any<QUint16Crouton_TCM>(cf, seed++);
    else run_any<QUint8Crouton_TCM>(cf, seed++);
  }
}

// The shapes of the convolution benches (3x3, 1x1 and 3x3 stride 2 on 64
// channels, first generation, 8-bit) still take the 8-bit VNNI path.
TEST(ConvOptConfigurations, BenchShapesTakeTheVnniPath) {
  if (!cpu_has_vnni()) GTEST_SKIP() << "no VNNI";
  const Config shapes[] = {
      {"3x3", kS1b, Kind::s1, false, L::blocked, 3, 3, 64, 64, 6, 9},
      {"1x1", kS1b, Kind::s1, false, L::blocked, 1, 1, 128, 64, 4, 9},
      {"3x3 stride 2", kS2b, Kind::s2, false, L::blocked, 3, 3, 64, 64, 3, 5},
  };
  force_kernel_form(KernelForm::best);
  uint32_t seed = 2900;
  for (auto const& cf : shapes) {
    const uint64_t before = lanes_u8_calls();
    run_any<QUint8Crouton_TCM>(cf, seed++);
    EXPECT_GT(lanes_u8_calls(), before) << cf.what;
  }
}

// The machine's fast forms where they apply, and the reference form.
TEST(ConvOptConfigurations, EveryConfigurationEqualsTheDirectModel) {
  for (KernelForm form : {KernelForm::best, KernelForm::reference}) {
    SCOPED_TRACE(form == KernelForm::best ? "best form" : "reference form");
    force_kernel_form(form);
    uint32_t seed = 900;
    for (auto const& cf : kConfigs) {
      if (cf.act16) run_any<QUint16Crouton_TCM>(cf, seed++);
      else run_any<QUint8Crouton_TCM>(cf, seed++);
    }
  }
  force_kernel_form(KernelForm::best);
}

}  // namespace
