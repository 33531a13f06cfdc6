// The preparation ops from a prepared blob: one blob per family loaded and
// run, and a table of malformed records that the loader refuses before
// anything runs.
#include <gtest/gtest-spi.h>

#include "../ops_graph_io/io_test_util.h"
#include "prep_test_util.h"

namespace {

using iotest::OneOp;
using namespace Tdefs;

// Casts the raw storage without checking the element type, so the tensor must really hold floats.
// The integer helper below works the same way and serves both Int32 and QuantInt32 tensors.
float* fdata(Tensor* t) { return static_cast<float*>(t->raw_data()); }
int32_t* idata(Tensor* t) { return static_cast<int32_t*>(t->raw_data()); }

TEST(PrepBlob, ScaleBiasAndBlockOps) {
  OneOp t;
  auto* s = t.flat<PlainFloat>({1, 1, 1, 40});
  for (int i = 0; i < 40; ++i) fdata(s)[i] = 0.01f * float(i + 1);
  auto* flags = t.flat<PlainFloat>({1, 1, 1, 1});
  // The 40 scales go out as 64 words, the channel count rounded up to whole groups of 32.
  auto* words = t.flat<Int32>({1, 1, 1, 64});
  Op* op = t.load("ConvLayer.opt.scale_convert@fi.ff.t", {s, flags}, {words});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  // The result is read from output 0 of the loaded op, not through the tensor that was handed to
  // load.
  Tensor const* w = op->get_input_output(0, false);
  auto const* wp = static_cast<int32_t const*>(const_cast<Tensor*>(w)->raw_data());
  // Adding 0x1000, half the unit of the last mantissa bit kept, makes the shift by 13 round to
  // nearest. For 0.01f the bits 0x3C23D70A become 0x3C23E70A, so the mantissa field is 0x11F, the
  // exponent field (25 + 120) & 31 = 17, and the whole word 0x40451F.
  const uint32_t x = preptest::fbits(0.01f) + 0x1000;
  EXPECT_EQ(uint32_t(wp[0]), ((x >> 13) & 0x3FF) | (((25 + (x >> 23)) & 31) << 10) | 0x400000u);

  OneOp u;
  auto* sw = u.flat<Int32>({1, 1, 1, 64});
  auto* bias = u.flat<QuantInt32>({1, 1, 1, 64});
  for (int i = 0; i < 64; ++i) {
    // Scale words count up from 7000 and biases down from 0, so a value found in the block tells
    // both its source and its channel.
    idata(sw)[i] = 7000 + i;
    idata(bias)[i] = -i;
  }
  auto* block = u.flat<Int32>({1, 2, 1, 64});
  Op* sh = u.load("ConvLayer.opt.bias_scale_shuff@fi*2.fs", {sw, bias}, {block});
  ASSERT_NE(sh, nullptr);
  ASSERT_EQ(u.run(sh), 0);
  auto const* bp = static_cast<int32_t const*>(const_cast<Tensor*>(sh->get_input_output(0, false))->raw_data());
  // Each block row holds 32 scale words and then 32 biases. Channel 35 is entry 3 of the second
  // row, so its scale word sits at 64 + 3 and its bias at 64 + 32 + 3.
  EXPECT_EQ(bp[64 + 3], 7035);
  EXPECT_EQ(bp[64 + 32 + 3], -35);
}

TEST(PrepBlob, WeightConversionAndControls) {
  OneOp t;
  auto* f = t.flat<QuantUint8>({3, 3, 4, 32}, 120, 0.5f);
  iotest::fill_pattern(f, 3);
  auto* strides = t.flat<PlainFloat>({1, 1, 1, 1});
  auto* mult = t.flat<QuantInt32>({1, 1, 1, 32});
  // Multipliers count in 1/65536, so these run from about 0.76 to 1.24, with a different one for
  // each channel.
  for (int i = 0; i < 32; ++i) idata(mult)[i] = 50000 + 1000 * i;
  auto* opt = t.flat<PlainFloat>({1, 1, 1, 1});
  auto* out = t.flat<pkSWeights>({3, 3, 4, 32});
  Op* op = t.load("ConvLayer.opt.convert_weights_to_signed.packed@xpb.fB.t.fs.t", {f, strides, mult, opt}, {out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  std::vector<uint8_t> want(kdu_prep::relayout_bytes(3, 3, 4, 32, true));
  std::vector<int32_t> m(idata(mult), idata(mult) + 32);
  // The expected bytes come from a direct call of the re-layout with the same zero offset and
  // multipliers. The comparison therefore covers how the loaded op passes its arguments on, not
  // the arithmetic itself.
  kdu_prep::relayout_weights_u8_s1(static_cast<uint8_t*>(f->raw_data()), want.data(), 3, 3, 4, 32, 120, true, m.data(),
                                   0);
  auto const* got = static_cast<uint8_t const*>(const_cast<Tensor*>(op->get_input_output(0, false))->raw_data());
  EXPECT_EQ(std::memcmp(got, want.data(), want.size()), 0);

  OneOp c;
  auto* ctl = c.flat<Int32>({1, 1, 1, 4});
  Op* cop = c.load("genZTUPrelu16bControls@fi", {}, {ctl});
  ASSERT_NE(cop, nullptr);
  ASSERT_EQ(c.run(cop), 0);
  EXPECT_EQ(static_cast<int32_t const*>(const_cast<Tensor*>(cop->get_input_output(0, false))->raw_data())[2], 0x405);
}

// Malformed records: each refused when loaded.
OneOp* g_blob = nullptr;
// The record lives in globals because EXPECT_NONFATAL_FAILURE runs its statement inside a static
// function, which cannot refer to the caller's local variables.
std::string g_sig;
std::vector<Tensor const*> g_in, g_out;
// A refused record makes load report a failure of its own and return null. If an op came back
// instead, this check would fail with a message that lacks the text the caller expects.
void load_refused() { EXPECT_EQ(g_blob->load(g_sig, g_in, g_out), nullptr); }

TEST(PrepBlob, MalformedRecordsAreRefused) {
  struct Case {
    char const* what;
    // Sets the signature and the tensor lists. The tensors belong to the OneOp passed in, so the
    // pointers left in the globals are good only while that object lives.
    std::function<void(OneOp&)> build;
  };
  const std::vector<Case> cases = {
      {"weights not matching the input depth",
       [](OneOp& t) {
         g_sig = "ConvLayer.opt.convert_weights_to_signed@xwb.fB.t.fs.t";
         g_in = {t.flat<QuantUint8>({3, 3, 32, 32}), t.flat<PlainFloat>({1, 1, 1, 1}),
                 t.flat<QuantInt32>({1, 1, 1, 32}), t.flat<PlainFloat>({1, 1, 1, 1})};
         // The output claims 64 input channels where the filter has 32; the other dimensions and
         // the 32 multipliers agree.
         g_out = {t.flat<SWeights>({3, 3, 64, 32})};
       }},
      {"too few multipliers",
       [](OneOp& t) {
         g_sig = "ConvLayer.opt.convert_weights_to_signed@xwb.fB.t.fs.t";
         g_in = {t.flat<QuantUint8>({1, 1, 32, 64}), t.flat<PlainFloat>({1, 1, 1, 1}),
                 t.flat<QuantInt32>({1, 1, 1, 32}), t.flat<PlainFloat>({1, 1, 1, 1})};
         // The filter has 64 output channels but only 32 multipliers are given.
         g_out = {t.flat<SWeights>({1, 1, 32, 64})};
       }},
      {"4-bit packing at stride 3",
       [](OneOp& t) {
         g_sig = "ConvLayer.gen2.opt.pack_4bit_weights@xwb*2.s4.ni";
         g_in = {t.flat<SWeights>({3, 3, 32, 64}), t.shape<4>({1, 3, 3, 1}), t.scalar<DType::Int32>(0)};
         // The output has half the weights' 64 channels, as two 4-bit values share a byte, which
         // leaves the stride as the odd value.
         g_out = {t.flat<SWeights>({3, 3, 32, 32})};
       }},
      {"4-bit output without room for the pad group",
       [](OneOp& t) {
         g_sig = "ConvLayer.gen2.opt.pack_4bit_weights@xwb*2.s4.ni";
         g_in = {t.flat<SWeights>({1, 1, 32, 64}), t.shape<4>({1, 1, 1, 1}), t.scalar<DType::Int32>(1)};
         // The last scalar is 1 here and 0 in the case above. The 32 output channels hold the 64
         // packed weight channels and nothing more.
         g_out = {t.flat<SWeights>({1, 1, 32, 32})};
       }},
      {"grouped walk past the weights",
       [](OneOp& t) {
         g_sig = "ConvLayer.opt.grpconv_weights@xpb.xwb.t*2";
         auto* grp = t.flat<PlainFloat>({1, 1, 1, 1});
         fdata(grp)[0] = float(8 << 8);
         g_in = {t.flat<SWeights>({1, 1, 32, 32}), grp, t.flat<PlainFloat>({1, 1, 1, 1})};
         g_out = {t.flat<pkSWeights>({1, 1, 4, 32})};  // one vector, two needed
       }},
      {"bias block larger than its scale words",
       [](OneOp& t) {
         g_sig = "ConvLayer.opt.bias_scale_shuff@fi*2.fs";
         g_in = {t.flat<Int32>({1, 1, 1, 32}), t.flat<QuantInt32>({1, 1, 1, 64})};
         // The block has two rows for 64 biases, but the 32 scale words fill only the first.
         g_out = {t.flat<Int32>({1, 2, 1, 64})};
       }},
      {"bias update over a bias shorter than the output",
       [](OneOp& t) {
         g_sig = "ConvLayer.opt.bias_weight_update@fs.xwb.ni*2.t.fs";
         g_in = {t.flat<SWeights>({1, 1, 32, 64}), t.scalar<DType::Int32>(1), t.scalar<DType::Int32>(0),
                 t.flat<PlainFloat>({1, 1, 1, 1}), t.flat<QuantInt32>({1, 1, 1, 32})};
         // Weights and output agree on 64 channels; the bias stops at 32.
         g_out = {t.flat<QuantInt32>({1, 1, 1, 64})};
       }},
      {"activation words narrower than the channels",
       [](OneOp& t) {
         g_sig = "genZTUHardSwish16bParams@fi*2.fs.t*3";
         g_in = {t.flat<QuantInt32>({1, 1, 1, 40}), t.flat<PlainFloat>({1, 1, 1, 40}), t.flat<PlainFloat>({1, 1, 1, 1}),
                 t.flat<PlainFloat>({1, 1, 1, 1})};
         // The first output is 64 wide, 40 channels rounded up to whole groups of 32, while the
         // second stops at 40.
         g_out = {t.flat<Int32>({1, 1, 2, 64}), t.flat<Int32>({1, 1, 2, 40})};
       }},
      {"activation steps without elements",
       [](OneOp& t) {
         g_sig = "genZTUPreluParams@fi*2.fs.t*4";
         g_in = {t.flat<QuantInt32>({1, 1, 1, 8}), t.shape<4>({1, 1, 1, 8}), t.flat<PlainFloat>({1, 1, 1, 1}),
                 t.flat<PlainFloat>({1, 1, 1, 1}), t.flat<PlainFloat>({1, 1, 1, 1})};
         g_out = {t.flat<Int32>({1, 1, 2, 8}), t.flat<Int32>({1, 1, 2, 8})};
       }},
      {"scale output shorter than its vector",
       [](OneOp& t) {
         g_sig = "ConvLayer.opt.conv_scale_from_weights@ff.fB";
         g_in = {t.flat<QuantUint8>({1, 1, 4, 40})};
         // With 40 output channels the vector needs whole groups of 32, so 64 entries rather than
         // 40.
         g_out = {t.flat<PlainFloat>({1, 1, 1, 40})};
       }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh object for each case keeps one refused record from affecting the next. It must
    // outlive the load below, which reaches it through the global pointer.
    OneOp t;
    g_blob = &t;
    c.build(t);
    // Passes only if exactly one non-fatal failure is raised and its message contains "loading",
    // so both silent acceptance and an additional failure are caught.
    EXPECT_NONFATAL_FAILURE(load_refused(), "loading");
  }
}

}  // namespace
