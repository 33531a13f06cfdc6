// The matrix-unit convolution ops from a prepared blob: every row, compiled
// (batch 1) and executed (batch 2), against a direct convolution on the
// tensors' elements and the contract's output stage; the kernel choice; the
// parameter block; and records whose kernel inputs do not fit their tensors.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "../ops_graph_io/io_test_util.h"
#include "conv_opt.h"
#include "conv_prep.h"
#include "matrix_unit_contract.h"
#include "op/op_table.h"

namespace {

using iotest::OneOp;
using namespace Tdefs;
using namespace kdu_mu;
using kdu_conv::Row;

// The kind fixes the stride, the layout of the bias block and the operand list: s2 alone goes
// without the float operand, and the two g2 kinds add a controls tensor at the end.
enum class Kind { s1, s2, s1g2, s2g2 };
// The flags restate what the signature says, because the tensor types are chosen from them; a flag
// that disagrees with its signature would build operands of the wrong type.
struct RowCase {
  const char* sig;
  Kind kind;
  bool act16;
  bool packed;
  bool shuffled;
};

// Tests below pick rows by position (0, 1, 2, 4, 9, 13 and 15), so a new row belongs at the end.
const RowCase kRows[] = {
    {"ConvLayer_s1.opt@CB*2.Xwb.Fi.t", Kind::s1, false, false, false},
    {"ConvLayer_s1.opt@CB*2.Xpb.Fi.t", Kind::s1, false, true, false},
    {"ConvLayer_s2.opt@CB*2.Xwb.Fi", Kind::s2, false, false, false},
    {"ConvLayer_s2.opt@CB*2.Xpb.Fi", Kind::s2, false, true, false},
    {"ConvLayer_s1.opt@CB*2.Xwb.Fi.t.fi", Kind::s1g2, false, false, false},
    {"ConvLayer_s1.opt@CB*2.Xpb.Fi.t.fi", Kind::s1g2, false, true, false},
    {"ConvLayer_s1.opt@CB*2.Xsb.Fi.t.fi", Kind::s1g2, false, false, true},
    {"ConvLayer_s2.opt@CB*2.Xwb.Fi.t.fi", Kind::s2g2, false, false, false},
    {"ConvLayer_s2.opt@CB*2.Xpb.Fi.t.fi", Kind::s2g2, false, true, false},
    {"ConvLayer_s1.opt@CH*2.Xwb.Fi.t", Kind::s1, true, false, false},
    {"ConvLayer_s1.opt@CH*2.Xpb.Fi.t", Kind::s1, true, true, false},
    {"ConvLayer_s2.opt@CH*2.Xwb.Fi", Kind::s2, true, false, false},
    {"ConvLayer_s2.opt@CH*2.Xpb.Fi", Kind::s2, true, true, false},
    {"ConvLayer_s1.opt@CH*2.Xwb.Fi.t.fi", Kind::s1g2, true, false, false},
    {"ConvLayer_s1.opt@CH*2.Xpb.Fi.t.fi", Kind::s1g2, true, true, false},
    {"ConvLayer_s2.opt@CH*2.Xwb.Fi.t.fi", Kind::s2g2, true, false, false},
    {"ConvLayer_s2.opt@CH*2.Xpb.Fi.t.fi", Kind::s2g2, true, true, false},
};

// The default 40 output channels fill one group of 32 and part of a second, so group indexing and
// channel padding are both exercised. r and c are the input's leading row and column pads; build
// drops them for stride 2.
struct ConvSetup {
  uint32_t batch = 1, fh = 3, fw = 3, ic = 32, oc = 40, oh = 5, ow = 11, r = 3, c = 2;
  uint32_t flags = 0;
  bool bad_bias = false, short_weights = false, short_controls = false;
};

// src keeps the weights in plain order, filter row, filter column, input channel, padded output
// channel, because the direct model needs them as they were before the relayout.
template <typename Act, typename Wt>
struct Built {
  std::vector<Tensor const*> in;
  ConcreteTensor<Act>* out;
  ConcreteTensor<Act>* x;
  ConcreteTensor<Wt>* w;
  ConcreteTensor<Int32_TCM>* b;
  std::vector<uint8_t> src;
  uint32_t ocol;
};

// Makes the operands of one row in signature order, filled with random data from rng. The same
// seed gives the same tensors. The setup's bad_bias and short_controls shrink one operand so that
// loading can be expected to fail.
template <typename Act, typename Wt>
Built<Act, Wt> build(OneOp& t, RowCase const& rc, ConvSetup const& su, std::mt19937& rng) {
  Built<Act, Wt> bt{};
  const bool s2 = rc.kind == Kind::s2 || rc.kind == Kind::s2g2;
  const bool gen2 = rc.kind == Kind::s1g2 || rc.kind == Kind::s2g2;
  // Crouton width in columns: 4 for 16-bit elements, 8 for 8-bit.
  const uint32_t K = rc.act16 ? 4 : 8;
  const uint32_t s = s2 ? 2 : 1, r = s2 ? 0 : su.r, c = s2 ? 0 : su.c % K;
  // The smallest input that holds the windows without padding: 5 output rows under a 3-row filter
  // need 7 input rows at stride 1 and 11 at stride 2.
  const uint32_t H = (su.oh - 1) * s + su.fh, W = (su.ow - 1) * s + su.fw;
  bt.x = t.crouton<Act>({su.batch, H, W, su.ic}, {0, r, c, 0}, 7);
  // The output's column pad has to be the column where the kernel starts writing. At stride 1 with
  // fw 3 and c 2 it is 60 % 8 = 4 for 8-bit; at stride 2 with fw 3 it is 63 % 8 = 7. The 64 is a
  // multiple of both widths, so it only keeps the unsigned subtraction from wrapping.
  bt.ocol = s2 ? (64 - (su.fw - 1) / 2) % K : (1 + 64 - su.fw - c) % K;
  bt.out = t.crouton<Act>({su.batch, su.oh, su.ow, su.oc}, {0, 0, bt.ocol, 0});
  const uint32_t amax = rc.act16 ? 65535 : 255;
  for (uint32_t n = 0; n < su.batch; ++n)
    for (uint32_t y = 0; y < H; ++y)
      for (uint32_t x = 0; x < W; ++x)
        for (uint32_t d = 0; d < su.ic; ++d) {
          const long idx[4] = {long(n), long(y), long(x), long(d)};
          void* p = bt.x->element_addr(4, idx);
          const uint32_t v = rng() % (amax + 1);
          // Copies the low half of v, which relies on a little-endian host, as does the read in
          // check_row.
          if (rc.act16) std::memcpy(p, &v, 2);
          else *static_cast<uint8_t*>(p) = uint8_t(v);
        }
  // Output channels are rounded up to whole groups of 32, so 40 becomes 64.
  const uint32_t ocp = (su.oc + 31) / 32 * 32;
  bt.w = t.flat<Wt>({su.fh, su.fw, su.ic, ocp});
  bt.src.resize(size_t(su.fh) * su.fw * su.ic * ocp);
  for (auto& v : bt.src) v = uint8_t(rng());
  // The output channel is the innermost index, so i % ocp recovers it; channels that exist only as
  // padding (40 to 63 by default) get zero weights.
  for (uint32_t i = 0; i < bt.src.size(); ++i)
    if (i % ocp >= su.oc) bt.src[i] = 0;
  std::vector<uint8_t> dst(kdu_prep::relayout_bytes(su.fh, su.fw, su.ic, ocp, rc.packed));
  // Stride is tested first because stride 2 has its own tap order for both blocked and packed
  // weights; the shuffled layout occurs in the table at stride 1 only.
  if (s2) kdu_prep::relayout_weights_u8_s2x2(bt.src.data(), dst.data(), su.fh, su.fw, su.ic, ocp, 0, rc.packed, nullptr);
  else if (rc.shuffled) kdu_prep::relayout_weights_u8_shuffled(bt.src.data(), dst.data(), su.fh, su.fw, su.ic, ocp, 0, nullptr);
  else kdu_prep::relayout_weights_u8_s1(bt.src.data(), dst.data(), su.fh, su.fw, su.ic, ocp, 0, rc.packed, nullptr, su.fw > 4 ? 4 : 0);
  // A size mismatch is reported here, and the copy below is then cut to the shorter length so that
  // it stays inside both buffers.
  EXPECT_EQ(dst.size(), bt.w->total_storage_bytes());
  std::memcpy(bt.w->raw_data(), dst.data(), std::min<size_t>(dst.size(), bt.w->total_storage_bytes()));
  // Words per output group: 32 scale words and 32 biases, or two such 64-word halves for 16-bit
  // second generation, one for even and one for odd channels.
  const uint32_t D = (gen2 && rc.act16) ? 128 : 64;
  const uint32_t words = (su.oc + 31) / 32 * D - (su.bad_bias ? 1 : 0);
  bt.b = t.flat<Int32_TCM>({1, 1, 1, words});
  auto* bw = static_cast<int32_t*>(bt.b->raw_data());
  // The scale words are random only within limited fields, and the biases stay small. The model
  // reads these same words back, so the order of the random draws does not affect the comparison.
  for (uint32_t i = 0; i < words; ++i) {
    const uint32_t k = i % 64;
    if (!gen2) {
      bw[i] = k < 32 ? int32_t((rng() % 1024) | ((rc.act16 ? 6 + rng() % 4 : 11 + rng() % 3) << 10)) : int32_t(rng() % 2001) - 1000;
    } else if (!rc.act16) {
      bw[i] = k < 32 ? int32_t(((rng() % 1024) | ((7 + rng() % 4) << 10) | ((rng() % 30) << 23)) | (rng() & 0x80010000u))
                     : int32_t(rng() % 2001) - 1000;
    } else {
      const uint32_t q = i % 128 % 64;
      // Here words go in pairs: an even scale word is followed by a second word that may hold any
      // bits, and a bias sits at the even position with zero after it.
      bw[i] = q < 32 ? ((q % 2 == 0) ? int32_t((rng() % 1024) | ((3 + rng() % 4) << 10)) : int32_t(rng()))
                     : ((q % 2 == 0) ? int32_t(rng() % 20001) - 10000 : 0);
    }
  }
  bt.in = {bt.x, bt.w, bt.b};
  // Since s2 has no float operand, su.flags has no effect on what those rows load.
  if (rc.kind != Kind::s2) {
    auto* f = t.flat<PlainFloat>({1, 1, 1, 1});
    static_cast<float*>(f->raw_data())[0] = float(su.flags);
    bt.in.push_back(f);
  }
  if (gen2) {
    auto* e = t.flat<Int32>({1, 1, 1, su.short_controls ? 1u : 2u});
    static_cast<int32_t*>(e->raw_data())[0] = 1;
    // The second word is written only when the tensor has room for it.
    if (!su.short_controls) static_cast<int32_t*>(e->raw_data())[1] = 0;
    bt.in.push_back(e);
  }
  return bt;
}

// Loads and runs one row, then recomputes each output element from the input tensor and the plain
// weights, passing the sum through the contract's output function for that generation and width.
// The comparison is exact, with no rounding tolerance.
template <typename Act, typename Wt>
void check_row(RowCase const& rc, ConvSetup const& su, uint32_t seed) {
  SCOPED_TRACE(rc.sig);
  std::mt19937 rng(seed);
  OneOp t;
  auto bt = build<Act, Wt>(t, rc, su, rng);
  Op* op = t.load(rc.sig, bt.in, {bt.out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  const bool s2 = rc.kind == Kind::s2 || rc.kind == Kind::s2g2;
  const bool gen2 = rc.kind == Kind::s1g2 || rc.kind == Kind::s2g2;
  const uint32_t s = s2 ? 2 : 1, ocp = (su.oc + 31) / 32 * 32;
  auto* out = const_cast<Tensor*>(op->get_input_output(0, false));
  int32_t const* bias = static_cast<int32_t const*>(bt.b->raw_data());
  uint32_t bad = 0;
  for (uint32_t n = 0; n < su.batch; ++n)
    for (uint32_t y = 0; y < su.oh; ++y)
      for (uint32_t x = 0; x < su.ow; ++x)
        for (uint32_t o = 0; o < su.oc; ++o) {
          // The sum needs 64 bits for 16-bit input: 3 x 3 x 64 products of up to 65535 x 128 reach
          // about 4.8 billion. The 8-bit sums stay near 19 million for that shape, so narrowing
          // them to int32_t below loses nothing.
          int64_t acc = 0;
          for (uint32_t i = 0; i < su.fh; ++i)
            for (uint32_t j = 0; j < su.fw; ++j)
              for (uint32_t c = 0; c < su.ic; ++c) {
                // These are logical coordinates, the same ones build used to fill the input, so
                // the leading pads do not appear here.
                const long idx[4] = {long(n), long(y * s + i), long(x * s + j), long(c)};
                void const* p = bt.x->element_addr(4, idx);
                uint32_t v = 0;
                if (rc.act16) std::memcpy(&v, p, 2);
                else v = *static_cast<uint8_t const*>(p);
                // Weights are kept as bytes but count as signed: 0xFF contributes -1 times the
                // input.
                acc += int64_t(v) * int8_t(bt.src[((i * su.fw + j) * su.ic + c) * ocp + o]);
              }
          const uint32_t g = o / 32, k = o % 32;
          uint32_t want;
          if (!gen2) {
            int32_t const* rec = bias + g * 64;
            want = rc.act16 ? apply_scale_word_u16(acc, rec[32 + k], uint32_t(rec[k]))
                            : apply_scale_word_u8(int32_t(acc), rec[32 + k], uint32_t(rec[k]));
          } else if (!rc.act16) {
            int32_t const* rec = bias + g * 64;
            want = convert_gen2_u8(int32_t(acc), rec[32 + k], uint32_t(rec[k]));
          } else {
            // Channel parity picks the 64-word half, and half the channel number picks the pair.
            // Output 37 is group 1, k 5, h 1, pi 2: its scale words are at 196 and 197 of the
            // block and its bias at 228.
            int32_t const* rec = bias + g * 128;
            const uint32_t h = k % 2, pi = k / 2;
            want = convert_gen2_u16(acc, rec[64 * h + 32 + 2 * pi], uint32_t(rec[64 * h + 2 * pi]),
                                    uint32_t(rec[64 * h + 2 * pi + 1]), false);
          }
          const long idx[4] = {long(n), long(y), long(x), long(o)};
          void const* p = out->element_addr(4, idx);
          uint32_t got = 0;
          if (rc.act16) std::memcpy(&got, p, 2);
          else got = *static_cast<uint8_t const*>(p);
          // Mismatches are all counted, but only the first four are printed.
          if (got != want && bad++ < 4) ADD_FAILURE() << n << "," << y << "," << x << "," << o << ": " << got << " vs " << want;
        }
  EXPECT_EQ(bad, 0u);
}

// Turns the row's flags into the weight tensor type. Packed rows asked for more than 32 input
// channels are cut to 12, so the 64 requested by the test over the whole table reaches only the
// blocked rows. su is a copy, so the caller's setup is unchanged.
template <typename Act>
void check_any(RowCase const& rc, ConvSetup su, uint32_t seed) {
  if (rc.packed) {
    if (su.ic > 32) su.ic = 12;
    check_row<Act, pkSWeights_TCM>(rc, su, seed);
  } else if (rc.shuffled) {
    check_row<Act, shflSWeights_TCM>(rc, su, seed);
  } else {
    check_row<Act, SWeights_TCM>(rc, su, seed);
  }
}

TEST(ConvOptOps, EveryRowCompiledAndExecuted) {
  uint32_t seed = 11;
  for (auto const& rc : kRows) {
    for (uint32_t batch : {1u, 2u}) {
      ConvSetup su;
      su.batch = batch;
      // 64 channels make two input blocks of 32; the shuffled row stays at one block.
      su.ic = rc.shuffled ? 32 : 64;
      if (rc.act16) check_any<QUint16Crouton_TCM>(rc, su, seed++);
      else check_any<QUint8Crouton_TCM>(rc, su, seed++);
    }
  }
}

TEST(ConvOptOps, FilterShapes) {
  struct S {
    uint32_t fh, fw, r, c;
  };
  // The pads vary the start position within a block. With r 6 and a 2-row filter, the 5 input rows
  // run from row 6 to row 10 and so cross a block row; with fw 7 and c 2 the 8-bit output starts
  // at column 0.
  const S shapes[] = {{1, 1, 0, 0}, {1, 1, 5, 3}, {1, 3, 2, 1}, {3, 1, 0, 0}, {5, 5, 3, 0}, {5, 5, 0, 1}, {2, 7, 6, 2}};
  uint32_t seed = 500;
  for (auto const& sh : shapes) {
    ConvSetup su;
    su.fh = sh.fh;
    su.fw = sh.fw;
    su.r = sh.r;
    su.c = sh.c;
    su.oh = 4;
    su.ow = 6;
    // Blocked-weight rows only: 8-bit at both strides, 16-bit first generation at stride 1, and
    // 16-bit second generation at stride 2.
    for (int ri : {0, 2, 9, 15}) {
      if (kRows[ri].act16) check_any<QUint16Crouton_TCM>(kRows[ri], su, seed++);
      else check_any<QUint8Crouton_TCM>(kRows[ri], su, seed++);
    }
  }
}

TEST(ConvOptOps, KernelChoice) {
  using kdu_conv::choose_kernel;
  // The name is turned into a std::string so that the checks compare text.
  auto name = [](Row r, bool h, uint32_t fh, uint32_t fw, uint32_t f, uint32_t rp) {
    return std::string(choose_kernel(r, h, fh, fw, f, rp).name);
  };
  // First generation keeps its plain name even with 0x10 set; in the second-generation cases below
  // that flag changes the name.
  EXPECT_EQ(name(Row::s1, false, 3, 3, 0x10, 0), "ztu_convbbb_stride1");
  EXPECT_EQ(name(Row::s1, false, 1, 1, 0, 0), "ztu_convbbb1x1_stride1");
  EXPECT_EQ(name(Row::s1, true, 3, 5, 0, 3), "ztu_convhbh_w5_stride1");
  // The w5 form needs more than a width of 5: with the last argument 0 the same filter gets the
  // wide form, and so does width 6 with a 3.
  EXPECT_EQ(name(Row::s1, true, 3, 5, 0, 0), "ztu_convhbh_wide_stride1");
  EXPECT_EQ(name(Row::s1, true, 3, 6, 0, 3), "ztu_convhbh_wide_stride1");
  EXPECT_EQ(name(Row::s1, true, 3, 4, 0, 3), "ztu_convhbh_stride1");
  // A 1x1 filter at stride 2 matches both narrow shapes, and the 1xN form wins.
  EXPECT_EQ(name(Row::s2, false, 1, 1, 0, 0), "ztu_convbbb1xN_stride2");
  EXPECT_EQ(name(Row::s2, false, 3, 1, 0, 0), "ztu_convbbbNx1_stride2");
  EXPECT_EQ(name(Row::s2_gen2, false, 1, 3, 0x10, 0), "ztu_gen2_convbbb1xN_stride2");
  EXPECT_EQ(name(Row::s2_gen2, false, 3, 3, 0x10, 0), "ztu_gen2_convbnb_stride2");
  EXPECT_EQ(name(Row::s1_gen2, false, 1, 1, 0x10, 0), "ztu_gen2_convbnb1x1_stride1");
  EXPECT_EQ(name(Row::s1_gen2, true, 3, 5, 0x40, 2), "ztu_gen2_convhhh_w5_stride1");
  EXPECT_EQ(name(Row::s1_gen2, true, 3, 3, 0x40, 2), "ztu_gen2_convhhh_stride1");
  EXPECT_EQ(name(Row::s2_gen2, true, 3, 1, 0x40, 0), "ztu_gen2_convhhhNx1_stride2");
  EXPECT_EQ(name(Row::s2_gen2, true, 3, 3, 0, 0), "ztu_gen2_convhbh_stride2");
}

// Calls the builder directly on unloaded tensors, so single words of the block can be checked
// without running a kernel.
TEST(ConvOptOps, ParameterBlock) {
  OneOp t;
  std::mt19937 rng(3);
  ConvSetup su;
  su.r = 3;
  su.c = 5;
  su.flags = 0x2000;
  auto bt = build<QUint8Crouton_TCM, SWeights_TCM>(t, kRows[0], su, rng);
  kdu_conv::conv_params p{};
  kdu_conv::fill_conv_params_s1_u8(p, *bt.out, *bt.x, *bt.w, *bt.b, su.flags, 0);
  Shape<4> const& is = *bt.x->shape();
  // The extents count the leading pads: 13 columns plus 5, and in the next check 7 rows plus 3.
  EXPECT_EQ(p.w[kCpInput + 3], is.dims[2] + 5);
  EXPECT_EQ(p.w[kCpInput + 4], is.dims[1] + 3);
  EXPECT_EQ(p.w[kCpRowPad], 5u);
  EXPECT_EQ(p.w[kCpOperands + 12] & 0xFu, 12u);  // base 12, 2 and 1 kept out by 0x2000
  EXPECT_EQ(p.w[kCpInput + 5], 32u);
  // The block holds 32-bit words, so only the low half of a 64-bit host address is compared.
  EXPECT_EQ(p.w[kCpWeights], uint32_t(reinterpret_cast<uintptr_t>(bt.w->raw_data())));
  EXPECT_EQ(p.w[kCpInBlockCount], p.w[kCpInput + 2] * (is.padded[1] / 8));
  // Without 0x2004 and with input zero offset 7, bit 2 is not added either.
  kdu_conv::fill_conv_params_s1_u8(p, *bt.out, *bt.x, *bt.w, *bt.b, 0x1302, 0);
  // The whole word is compared this time, not just its low four bits, so any additional bit would
  // fail the check.
  EXPECT_EQ(p.w[kCpOperands + 12], 12u | 0x80000000u) << std::hex << p.w[kCpOperands + 12];  // 0x1300 short depth consumed by the builder
}

// load_refused takes no arguments and reads its inputs from these. They point at tensors and a
// blob that live for one loop pass of the test below, so they must be set again before each call.
OneOp* g_blob = nullptr;
std::string g_sig;
std::vector<Tensor const*> g_in, g_out;
// The load must both return null and record one failure of its own. If it returned an op, this
// check would add a failure, and the caller's macro accepts exactly one, with the expected text.
void load_refused() { EXPECT_EQ(g_blob->load(g_sig, g_in, g_out), nullptr); }

TEST(ConvOptOps, MalformedRecordsAreRefused) {
  struct Bad {
    const char* what;
    int row;
    ConvSetup su;
  };
  // Starts from the default setup and changes one thing, so each case has a single reason to be
  // refused.
  auto mk = [](auto f) {
    ConvSetup s;
    f(s);
    return s;
  };
  const Bad cases[] = {
      {"bias block one word short", 0, mk([](ConvSetup& s) { s.bad_bias = true; })},
      {"gen2 bias block one word short", 13, mk([](ConvSetup& s) { s.bad_bias = true; })},
      {"controls of one word", 4, mk([](ConvSetup& s) { s.short_controls = true; })},
      {"packed weights for 40 input channels: the runs pass the storage", 1, mk([](ConvSetup& s) { s.ic = 40; })},
  };
  for (auto const& bc : cases) {
    SCOPED_TRACE(bc.what);
    std::mt19937 rng(1);
    OneOp t;
    RowCase const& rc = kRows[bc.row];
    g_blob = &t;
    g_sig = rc.sig;
    // The operands are built here rather than through check_any, which would cut the packed case's
    // 40 channels to 12. The 16-bit branch uses blocked weights, so a packed 16-bit row would need
    // a branch of its own.
    if (rc.act16) {
      auto bt = build<QUint16Crouton_TCM, SWeights_TCM>(t, rc, bc.su, rng);
      g_in = bt.in;
      g_out = {bt.out};
    } else if (rc.packed) {
      auto bt = build<QUint8Crouton_TCM, pkSWeights_TCM>(t, rc, bc.su, rng);
      g_in = bt.in;
      g_out = {bt.out};
    } else {
      auto bt = build<QUint8Crouton_TCM, SWeights_TCM>(t, rc, bc.su, rng);
      g_in = bt.in;
      g_out = {bt.out};
    }
    // Keeps the expected error output out of the test log. The capture has to be ended in the same
    // pass, since gtest allows only one at a time.
    testing::internal::CaptureStdout();
    EXPECT_NONFATAL_FAILURE(load_refused(), "op tensors do not fit");
    testing::internal::GetCapturedStdout();
  }
}

}  // namespace
