// The preparation chain end to end: a quantised filter, bias and scales
// through the weight conversion, scale and bias ops and the block shuffle,
// then a direct convolution that reads the prepared weights in the
// contract's order and applies the contract's output stage, against the
// float convolution of the dequantised values; and the same prepared
// weights and block through the matrix-unit kernel, which must give those
// codes exactly.
#include "../kernels_matrix_unit/mu_fixture.h"
#include "kernels/matrix_unit_conv.h"
#include "matrix_unit_contract.h"
#include "prep_test_util.h"

namespace {

using namespace preptest;
using namespace kdu_prep;

struct Shape {
  uint32_t H, W, IC, FH, FW;
};

void run_chain(Shape const& sh) {
  SCOPED_TRACE(testing::Message() << sh.FH << "x" << sh.FW << " ic " << sh.IC);
  Tensors ts;
  const uint32_t H = sh.H, W = sh.W, IC = sh.IC, OC = 32, FH = sh.FH, FW = sh.FW;
  const float s_in = opaque(0.02f), s_w = opaque(0.01f), s_o = opaque(0.07f);
  const int z_in = 17, z_w = 128, z_o = 100;

  // Activations and the filter.
  std::vector<uint8_t> x(H * W * IC);
  for (size_t k = 0; k < x.size(); ++k) x[k] = uint8_t((k * 2654435761u) >> 24);
  auto& f = ts.make<Tdefs::QuantUint8>({FH, FW, IC, OC}, z_w, s_w);
  for (uint32_t k = 0; k < FH * FW * IC * OC; ++k) f.data_ptr()[k] = uint8_t(1 + (k * 40503u >> 5) % 255);
  std::vector<float> bias_f(OC);
  for (uint32_t o = 0; o < OC; ++o) bias_f[o] = 0.3f * float(int(o) - 12);

  // Weights: per-channel scale (all ones for zero offset 128), multipliers
  // of 1.0 (2^16), signed re-layout.
  auto& wscale = ts.make<Tdefs::PlainFloat>({1, 1, 1, 32});
  ASSERT_EQ(conv_scale_from_weight_conversion(wscale, f), 0);
  auto& mult = ts.qwords(std::vector<int32_t>(OC, 65536));
  auto& wts = ts.make<Tdefs::SWeights>({FH, FW, IC, OC});
  ASSERT_EQ((weights_rearrange_convert2signed<Tdefs::SWeights, Tdefs::QuantUint8>(
                wts, f, ts.make<Tdefs::PlainFloat>({1, 1, 1, 1}), mult, ts.scalar(0.0f))),
            0);

  // Scales: the weight scale (marker) times s_in s_w / s_o per channel.
  auto& comb = ts.make<Tdefs::PlainFloat>({1, 1, 1, 32});
  auto& ones = ts.floats(std::vector<float>(OC, s_in * s_w / s_o));
  ASSERT_EQ(conv_combine_scales(comb, wscale, ones, ts.scalar(1.0f)), 0);
  auto& words = ts.make<Tdefs::Int32>({1, 1, 1, 32});
  ASSERT_EQ(conv_scale_precompute(words, comb, ts.scalar(0.0f)), 0);

  // Bias in accumulator units with the output zero folded in, then the
  // activation zero times the weight sums taken out.
  auto& bq = ts.make<Tdefs::QuantInt32>({1, 1, 1, 32}, 0, s_in * s_w);
  ASSERT_EQ(bias_convert_both(bq, ts.floats(bias_f), wscale, comb, ts.scalar(float(z_o)), 0), 0);
  auto& bu = ts.make<Tdefs::QuantInt32>({1, 1, 1, 32});
  ASSERT_EQ(sumweight_bias_update(bu, wts, ts.int_scalar(z_in), ts.int_scalar(0), ts.scalar(0.0f), bq), 0);

  // The block.
  auto& block = ts.make<Tdefs::Int32>({1, 1, 1, 64});
  auto& bu_i = ts.make<Tdefs::Int32>({1, 1, 1, 32});
  std::memcpy(bu_i.data_ptr(), bu.data_ptr(), 32 * 4);
  ASSERT_EQ(conv_scale_bias_shuff_ex(block, words, bu, ts.scalar(0.0f)), 0);
  int32_t const* blk = block.data_ptr();

  // Direct convolution on the prepared formats: weight (ky, kx, i, o) read at
  // tap (ky, fw - 1 - kx) of the blocked layout.
  auto const* wb = reinterpret_cast<int8_t const*>(wts.data_ptr());
  const uint32_t OH = H - FH + 1, OW = W - FW + 1;
  std::vector<int> codes(size_t(OH) * OW * OC);
  int worst = 0;
  for (uint32_t y = 0; y + FH <= H; ++y)
    for (uint32_t xo = 0; xo + FW <= W; ++xo)
      for (uint32_t o = 0; o < OC; ++o) {
        int32_t acc = 0;
        double ref = 0;
        for (uint32_t ky = 0; ky < FH; ++ky)
          for (uint32_t kx = 0; kx < FW; ++kx)
            for (uint32_t i = 0; i < IC; ++i) {
              const uint32_t tap = ky * FW + (FW - 1 - kx);
              const size_t pos = size_t(((o / 32) * (IC / 32) + i / 32) * FH * FW + tap) * 1024 + ((i / 4) % 8) * 128 +
                                 (o % 32) * 4 + i % 4;
              const uint8_t a = x[((y + ky) * W + xo + kx) * IC + i];
              acc += int32_t(a) * wb[pos];
              const int wq = f.data_ptr()[((ky * FW + kx) * IC + i) * OC + o];
              ref += double(s_in) * (int(a) - z_in) * double(s_w) * (wq - z_w);
            }
        const int got = kdu_mu::apply_scale_word_u8(acc, blk[32 + o % 32], uint32_t(blk[o % 32]));
        codes[(size_t(y) * OW + xo) * OC + o] = got;
        const int want = int(std::clamp(std::floor(z_o + (ref + bias_f[o]) / s_o + 0.5), 0.0, 255.0));
        worst = std::max(worst, std::abs(got - want));
      }
  EXPECT_LE(worst, 1);

  // The kernel on the prepared weights and block: input at the block
  // corner, output from the column the builder's column argument names.
  mutest::Crouton in(1, mutest::round_up(H, 8), mutest::round_up(W, 8), IC);
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t c = 0; c < W; ++c)
      for (uint32_t i = 0; i < IC; ++i) in.set(y, c, i, x[(y * W + c) * IC + i]);
  const uint32_t ocol = (9 - FW) % 8;
  mutest::Crouton out(1, mutest::round_up(OH, 8), mutest::round_up(ocol + OW, 8), OC);
  ztu_conv_ctl ctl{};
  ztu_conv_ctl_s1(&ctl, kdu_mu::kModeU8, FH, FW, IC, ocol, 0, 0);
  const CroutonView ov = out.view(OW, OH, OC), iv = in.view(W, H, IC);
  ASSERT_EQ(ztu_convbbb_stride1(&ov, &iv, reinterpret_cast<uint8_t const*>(wts.data_ptr()), blk, &ctl), 0);
  uint32_t bad = 0;
  for (uint32_t y = 0; y < OH; ++y)
    for (uint32_t xo = 0; xo < OW; ++xo)
      for (uint32_t o = 0; o < OC; ++o)
        if (int(out.get(y, ocol + xo, o)) != codes[(size_t(y) * OW + xo) * OC + o] && bad++ < 4)
          ADD_FAILURE() << y << "," << xo << "," << o;
  EXPECT_EQ(bad, 0u);
}

TEST(PreparationChain, FirstGenerationConvolutionMatchesFloatAndTheKernel) {
  const Shape shapes[] = {{6, 5, 32, 3, 3}, {4, 9, 64, 1, 1}, {7, 6, 64, 2, 4}, {9, 11, 32, 3, 2}};
  for (Shape const& sh : shapes) run_chain(sh);
}

// Hard-swish words from the generator in a two-row block through a 1x1
// matrix-unit kernel: 32 channels with their own steps (the accumulator of
// channel o is v * q_o for the input value v, the bias puts the input range
// at -4 and up), against the float activation within one code.
TEST(PreparationChain, HardSwishWordsThroughTheKernel) {
  const float step_table[] = {0.01f, 0.1f, 1.0f / 3.0f, 0.5f, 1.0f, 0.003f, 0.001f, 0.02f};
  struct Out {
    float a;
    int b;
  };
  for (Out const ab : {Out{0.01f, 0}, Out{0.05f, 200}, Out{0.05f, 30}, Out{0.1f, 128}}) {
    SCOPED_TRACE(testing::Message() << "a " << ab.a << " b " << ab.b);
    Tensors ts;
    const uint32_t OC = 32, IC = 32, H = 16, W = 16;
    std::vector<float> s(OC);
    std::vector<int32_t> q(OC), bias(OC);
    for (uint32_t o = 0; o < OC; ++o) {
      s[o] = step_table[o % 8] * (o < 16 ? 1.0f : 1.5f);
      q[o] = std::clamp(int32_t(std::lround(8.0 / s[o] / 255.0)), 1, 127);
      bias[o] = int32_t(std::lround(-4.0 / s[o])) + int32_t(o / 8);
    }
    auto& w = ts.make<Tdefs::Int32>({1, 1, 2, 32});
    auto& bc = ts.make<Tdefs::Int32>({1, 1, 2, 32});
    ASSERT_EQ(genHardSwishParams(w, bc, ts.qwords(bias), ts.floats(s), ts.scalar(opaque(ab.a)),
                                 ts.scalar(float(ab.b))),
              0);
    std::vector<int32_t> blk(128);
    for (uint32_t o = 0; o < OC; ++o) {
      blk[o] = w.data_ptr()[o];
      blk[32 + o] = bc.data_ptr()[o];
      blk[64 + o] = w.data_ptr()[32 + o];
      blk[96 + o] = bc.data_ptr()[32 + o];
    }
    std::vector<uint8_t> wb(1024, 0);  // one input block: [8 groups of 4 inputs][32 outputs][4]
    for (uint32_t o = 0; o < OC; ++o) wb[(o / 4) * 128 + 4 * o + o % 4] = uint8_t(int8_t(q[o]));
    mutest::Crouton in(1, H, W, IC), out(1, H, W, OC);
    for (uint32_t y = 0; y < H; ++y)
      for (uint32_t x = 0; x < W; ++x)
        for (uint32_t c = 0; c < IC; ++c) in.set(y, x, c, y * W + x);
    ztu_conv_ctl ctl{};
    ztu_conv_ctl_s1_1x1(&ctl, kdu_mu::kModeU8, IC, 0, 0, 0);
    const int32_t cvt[2] = {1, 8};
    const CroutonView ov = out.view(W, H, OC), iv = in.view(W, H, IC);
    ASSERT_EQ(ztu_gen2_convbbb1x1_stride1(&ov, &iv, wb.data(), blk.data(), &ctl, cvt), 0);
    int worst = 0;
    for (uint32_t y = 0; y < H; ++y)
      for (uint32_t x = 0; x < W; ++x)
        for (uint32_t o = 0; o < OC; ++o) {
          const double xr = (double(y * W + x) * q[o] + bias[o]) * double(s[o]);
          const double hs = xr * std::clamp(xr + 3.0, 0.0, 6.0) / 6.0;
          const int want = int(std::clamp(std::floor(ab.b + hs / double(ab.a) + 0.5), 0.0, 255.0));
          const int got = int(out.get(y, x, o));
          if (std::abs(got - want) > 1 && worst <= 1)
            ADD_FAILURE() << "channel " << o << " step " << s[o] << " input " << xr << ": " << got << " vs " << want;
          worst = std::max(worst, std::abs(got - want));
        }
    EXPECT_LE(worst, 1);
  }
}

}  // namespace
