// Space-to-depth, 3x3 stride-4 and im2col ops from a blob, against
// element-by-element models; the rebuilt im2col signatures; refused records.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "../ops_graph_io/io_test_util.h"
#include "op/op_table.h"

namespace {

using iotest::OneOp;
using namespace Tdefs;
template <typename T>
using C = ConcreteTensor<T>;
using kora::op_signature;

// The parameter lists of the im2col rows (the implementations are
// file-local templates of the op source).
template <typename O, typename I>
int im2col_types(C<O>&, C<I> const&, TensorShape<4> const&, Tensor const&) {
  return 0;
}
// The check runs at compile time, so a changed parameter list or signature code stops the build
// instead of failing a test.
#define PIN(variant, O, I, text) \
  static_assert(op_signature<variant, &im2col_types<O, I>>::view == std::string_view(text))
// The expected text is the variant name, an @, then one code per parameter in order: output,
// input, s4 for the TensorShape<4> and t for the plain Tensor. Across these rows c marks a crouton
// and f a flat tensor, B 8-bit and H 16-bit, and a _TCM type turns the code to upper case.
PIN("ConvLayer.opt.inconv_im2col", QUint8Crouton, QuantUint8, "ConvLayer.opt.inconv_im2col@cB.fB.s4.t");
PIN("ConvLayer.opt.inconv_im2col.tcm", QUint8Crouton_TCM, QuantUint8_TCM, "ConvLayer.opt.inconv_im2col.tcm@CB.FB.s4.t");
PIN("ConvLayer.opt.inconv_im2col.tcmout", QUint8Crouton_TCM, QuantUint8, "ConvLayer.opt.inconv_im2col.tcmout@CB.fB.s4.t");
PIN("ConvLayer.opt.inconv_im2col.tcmout", QUint16Crouton_TCM, QuantUint16,
    "ConvLayer.opt.inconv_im2col.tcmout@CH.fH.s4.t");
// The plain variant name is pinned with TCM tensors too, so the name alone does not tell where the
// tensors live; the codes after the @ do.
PIN("ConvLayer.opt.inconv_im2col", QUint8Crouton_TCM, QuantUint8_TCM, "ConvLayer.opt.inconv_im2col@CB.FB.s4.t");
PIN("ConvLayer.opt.inconv_im2col", QUint16Crouton, QuantUint16, "ConvLayer.opt.inconv_im2col@cH.fH.s4.t");
PIN("ConvLayer.opt.inconv_im2col.tcm", QUint16Crouton_TCM, QuantUint16_TCM, "ConvLayer.opt.inconv_im2col.tcm@CH.FH.s4.t");

// Reads the raw element code, not a dequantized value. The word starts at zero because only one or
// two bytes are copied into it, so both widths compare as plain integers.
template <typename T>
uint32_t get(Tensor* t, uint32_t n, uint32_t y, uint32_t x, uint32_t d) {
  const long idx[4] = {long(n), long(y), long(x), long(d)};
  void const* p = t->element_addr(4, idx);
  uint32_t v = 0;
  std::memcpy(&v, p, T::layout::elem_bytes);
  return v;
}
// Copies only the low elem_bytes of v, which relies on a little-endian host, as get does.
template <typename T>
void set(Tensor* t, uint32_t n, uint32_t y, uint32_t x, uint32_t d, uint32_t v) {
  const long idx[4] = {long(n), long(y), long(x), long(d)};
  std::memcpy(t->element_addr(4, idx), &v, T::layout::elem_bytes);
}
// T must be the tensor's real type, since the cast is unchecked. Writing through element addresses
// reaches only positions inside the shape, whatever the layout or start padding.
template <typename T>
void fill(Tensor* t, std::mt19937& rng) {
  Shape<4> const& s = *static_cast<ConcreteTensor<T>*>(t)->shape();
  for (uint32_t n = 0; n < s.dims[0]; ++n)
    for (uint32_t y = 0; y < s.dims[1]; ++y)
      for (uint32_t x = 0; x < s.dims[2]; ++x)
        for (uint32_t d = 0; d < s.dims[3]; ++d) set<T>(t, n, y, x, d, rng() & (T::layout::elem_bytes == 1 ? 0xFF : 0xFFFF));
}
// Results are read from output 0 of the loaded op, not from the tensor passed to load. The
// const_cast is needed because get takes a non-const Tensor*.
Tensor* out_of(Op* op) { return const_cast<Tensor*>(op->get_input_output(0, false)); }

template <typename T>
void s2d_case(char const* sig, uint32_t fh, uint32_t fw, uint32_t pH, uint32_t pW) {
  SCOPED_TRACE(std::string(sig) + " " + std::to_string(fh) + "x" + std::to_string(fw));
  std::mt19937 rng(fh * 7 + fw);
  OneOp t;
  // Odd height and width leave the last output row and column with phases beyond the input, and
  // depth 40 fills one block of 32 channels and only part of a second.
  const uint32_t H = 9, W = 13, D = 40;
  auto* in = t.crouton<T>({2, H, W, D}, {0, pH, pW, 0});
  fill<T>(in, rng);
  // ph and pw are the row and column phases kept. A height of 1 drops the odd rows, but a width of
  // 1 drops the odd columns only when the height is not 1, so 1x1 still has two column phases. s
  // is set for odd widths above 1: 3x3 gives 2, 2, 1 and 3x1 gives 2, 1, 0.
  const uint32_t ph = fh == 1 ? 1 : 2, pw = (fh != 1 && fw == 1) ? 1 : 2, s = fw != 1 ? fw % 2 : 0;
  // Depth 40 takes two blocks of 32, each repeated for every phase: 256 channels for 3x3 and 128
  // for 1x3.
  auto* out = t.crouton<T>({2, (H + 1) / 2, (W + 1) / 2, 2 * 32 * ph * pw});
  Op* op = t.load(sig, {in, t.shape<4>({fh, fw, D, 32})}, {out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  Tensor* o = out_of(op);
  uint32_t bad = 0;
  // Phase (i, j) of output pixel (y, x) is input pixel (2y + i, 2x + j); with
  // the odd-width flag the odd-column phases take column 2x - 1 (zeros at
  // x = 0).
  for (uint32_t n = 0; n < 2; ++n)
    for (uint32_t y = 0; 2 * y < H; ++y)
      for (uint32_t x = 0; 2 * x < W; ++x)
        for (uint32_t i = 0; i < ph; ++i)
          for (uint32_t j = 0; j < pw; ++j)
            for (uint32_t d = 0; d < D; ++d) {
              const bool back = s != 0 && j == 1;
              // At x = 0 the unsigned 2 * x - 1 wraps around; the tests of back and x below keep
              // that value from being used as a column.
              const uint32_t col = back ? 2 * x - 1 : 2 * x + j;
              // Phases past the input edge are not compared, such as row 9 at y = 4, i = 1. The
              // shifted phase at x = 0 is exempt from the skip and must be zero there as well.
              if (!(back && x == 0) && (2 * y + i >= H || col >= W)) continue;
              // Phases interleave per block of 32 channels. For 3x3, d = 35 at phase (1, 0) lands
              // in channel 32 * (4 + 2) + 3 = 195.
              const uint32_t oc = 32 * (ph * pw * (d / 32) + pw * i + j) + d % 32;
              const uint32_t want = back && x == 0 ? 0u : get<T>(in, n, 2 * y + i, col, d);
              // The counter moves only on a mismatch, so the first three are printed in detail and
              // the rest are just counted for the final check.
              if (get<T>(o, n, y, x, oc) != want && bad++ < 3)
                ADD_FAILURE() << y << "," << x << "," << i << j << "," << d;
            }
  EXPECT_EQ(bad, 0u);
}

TEST(ConvRearrangeOps, SpaceToDepthStride2) {
  // These five filters produce every combination of ph, pw and s that s2d_case can derive.
  for (auto [fh, fw] : {std::pair{3u, 3u}, {2u, 2u}, {1u, 3u}, {1u, 1u}, {3u, 1u}}) {
    s2d_case<QUint8Crouton_TCM>("ConvLayer_SpaceToDepth_stride2.tcm@CB*2.s4", fh, fw, 3, 5);
    s2d_case<QUint8Crouton>("ConvLayer_SpaceToDepth_stride2@cB*2.s4", fh, fw, 0, 0);
    s2d_case<QUint16Crouton_TCM>("ConvLayer_SpaceToDepth_stride2.tcm@CH*2.s4", fh, fw, 6, 1);
    s2d_case<QUint16Crouton>("ConvLayer_SpaceToDepth_stride2@cH*2.s4", fh, fw, 0, 2);
  }
}

template <typename T>
void s4_case(char const* sig, uint32_t pH, uint32_t pW) {
  SCOPED_TRACE(sig);
  std::mt19937 rng(5);
  OneOp t;
  const uint32_t H = 19, W = 22, D = 40;
  auto* in = t.crouton<T>({1, H, W, D}, {0, pH, pW, 0});
  fill<T>(in, rng);
  // Only whole 3x3 windows count: 19 rows and 22 columns both give 5, the last window covering
  // rows and columns 16 to 18.
  const uint32_t oh = (H - 3) / 4 + 1, ow = (W - 3) / 4 + 1;
  auto* out = t.crouton<T>({1, oh, ow, 18 * 32});
  Op* op = t.load(sig, {in}, {out});
  // A fatal assertion returns from this helper only, so the caller's remaining cases still run.
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  Tensor* o = out_of(op);
  // Each block of 32 input channels becomes 9 * 32 = 288 output channels, one group of 32 per
  // window position. Channel 35 at ky = 1, kx = 2 goes to 288 + 96 + 64 + 3 = 451. Channels that
  // pad the second block beyond depth 40 are not compared.
  for (uint32_t y = 0; y < oh; ++y)
    for (uint32_t x = 0; x < ow; ++x)
      for (uint32_t d = 0; d < D; ++d)
        for (uint32_t ky = 0; ky < 3; ++ky)
          for (uint32_t kx = 0; kx < 3; ++kx)
            ASSERT_EQ(get<T>(o, 0, y, x, (d / 32) * 288 + ky * 96 + kx * 32 + d % 32), get<T>(in, 0, 4 * y + ky, 4 * x + kx, d));
}

TEST(ConvRearrangeOps, ThreeByThreeStride4) {
  s4_case<QUint8Crouton_TCM>("ConvLayer.opt.conv3x3s4_s2d.tcm@CB*2", 2, 3);
  s4_case<QUint8Crouton>("ConvLayer.opt.conv3x3s4_s2d@cB*2", 0, 0);
  s4_case<QUint16Crouton_TCM>("ConvLayer.opt.conv3x3s4_s2d.tcm@CH*2", 1, 1);  // width pad 1: any start column
  s4_case<QUint16Crouton>("ConvLayer.opt.conv3x3s4_s2d@cH*2", 0, 2);
  // The random fill can produce NaN patterns here; comparing raw bits still works and demands that
  // the op moves them unchanged.
  s4_case<F16Crouton_TCM>("ConvLayer.opt.conv3x3s4_s2d.tcm@Ce*2", 5, 3);
}

TEST(ConvRearrangeOps, ThreeByThreeStride4Weights) {
  OneOp t;
  // The 77 given with the input is the value expected in the padding rows of the output.
  auto* in = t.flat<QuantUint8>({3, 3, 40, 8}, 77);
  std::mt19937 rng(2);
  for (uint32_t i = 0; i < in->total_storage_bytes(); ++i) static_cast<uint8_t*>(in->raw_data())[i] = uint8_t(rng());
  auto* out = t.flat<QuantUint8>({1, 1, 576, 8});
  Op* op = t.load("ConvLayer.opt.conv3x3s4_weights@fB*2", {in}, {out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  auto const* o = static_cast<uint8_t const*>(out_of(op)->raw_data());
  auto const* s = static_cast<uint8_t const*>(in->raw_data());
  for (uint32_t oc = 0; oc < 8; ++oc)
    for (uint32_t ky = 0; ky < 3; ++ky)
      for (uint32_t kx = 0; kx < 3; ++kx)
        for (uint32_t i = 0; i < 64; ++i) {
          // Same order as the channels in s4_case, so weights meet their activations: i = 35, ky =
          // 1, kx = 2 is again row 451. Rows for i from 40 to 63 have no source weight.
          const uint32_t row = ((i / 32) * 9 + ky * 3 + kx) * 32 + i % 32;
          ASSERT_EQ(o[row * 8 + oc], i < 40 ? s[((ky * 3 + kx) * 40 + i) * 8 + oc] : 77u);
        }
}

// fh and fw are the filter given to the op, while ph and pw are the patch expected in each output
// pixel. They differ when the whole filter does not fit in 32 channels.
template <typename O, typename I>
void im2col_case(char const* sig, uint32_t fh, uint32_t fw, uint32_t d, uint32_t sh, uint32_t sw, uint32_t ph,
                 uint32_t pw) {
  SCOPED_TRACE(std::string(sig) + " " + std::to_string(fh) + "x" + std::to_string(fw) + " d" + std::to_string(d));
  std::mt19937 rng(fh + 10 * d);
  OneOp t;
  const uint32_t H = 17, W = 21;
  auto* in = t.flat<I>({2, H, W, d});
  fill<I>(in, rng);
  const uint32_t oh = (H - ph) / sh + 1, ow = (W - pw) / sw + 1;
  auto* out = t.crouton<O>({2, oh, ow, 32});
  // The strides are carried by this tensor's dimensions; no element is set here.
  auto* strides = t.flat<PlainFloat>({1, sh, sw, 1});
  Op* op = t.load(sig, {in, t.shape<4>({fh, fw, d, 16}), strides}, {out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  Tensor* o = out_of(op);
  for (uint32_t n = 0; n < 2; ++n)
    for (uint32_t y = 0; y < oh; ++y)
      for (uint32_t x = 0; x < ow; ++x) {
        // Patch values lie row by row with the channels innermost: for a 3x3x3 patch, i = 1, j =
        // 2, c = 1 is channel (3 + 2) * 3 + 1 = 16.
        for (uint32_t i = 0; i < ph; ++i)
          for (uint32_t j = 0; j < pw; ++j)
            for (uint32_t c = 0; c < d; ++c)
              ASSERT_EQ(get<O>(o, n, y, x, (i * pw + j) * d + c), get<I>(in, n, y * sh + i, x * sw + j, c)) << y << "," << x;
        // Channels after the patch must be zero, 27 to 31 for 3x3x3; a 4x4x2 patch fills all 32
        // and leaves nothing to check.
        for (uint32_t k = ph * pw * d; k < 32; ++k) ASSERT_EQ(get<O>(o, n, y, x, k), 0u);
      }
}

TEST(ConvRearrangeOps, InputLayerIm2col) {
  im2col_case<QUint8Crouton_TCM, QuantUint8_TCM>("ConvLayer.opt.inconv_im2col.tcm@CB.FB.s4.t", 3, 3, 3, 2, 2, 3, 3);
  im2col_case<QUint8Crouton_TCM, QuantUint8_TCM>("ConvLayer.opt.inconv_im2col@CB.FB.s4.t", 3, 3, 3, 1, 2, 3, 3);
  im2col_case<QUint8Crouton_TCM, QuantUint8>("ConvLayer.opt.inconv_im2col.tcmout@CB.fB.s4.t", 3, 3, 1, 2, 2, 3, 3);
  im2col_case<QUint8Crouton, QuantUint8>("ConvLayer.opt.inconv_im2col@cB.fB.s4.t", 4, 4, 2, 4, 4, 4, 4);
  // 7 * 7 * 3 = 147 values exceed 32 channels, so each pixel holds a 2x5 patch of 30 values; the
  // second half of Im2colWeights checks the matching weight layout.
  im2col_case<QUint8Crouton, QuantUint8>("ConvLayer.opt.inconv_im2col@cB.fB.s4.t", 7, 7, 3, 2, 2, 2, 5);
  im2col_case<QUint8Crouton_TCM, QuantUint8_TCM>("ConvLayer.opt.inconv_im2col.tcm@CB.FB.s4.t", 2, 2, 3, 2, 2, 2, 2);
  im2col_case<QUint16Crouton_TCM, QuantUint16>("ConvLayer.opt.inconv_im2col.tcmout@CH.fH.s4.t", 3, 3, 3, 2, 2, 3, 3);
  im2col_case<QUint16Crouton, QuantUint16>("ConvLayer.opt.inconv_im2col@cH.fH.s4.t", 3, 3, 1, 1, 1, 3, 3);
  im2col_case<QUint16Crouton_TCM, QuantUint16_TCM>("ConvLayer.opt.inconv_im2col.tcm@CH.FH.s4.t", 4, 4, 1, 4, 4, 4, 4);
  im2col_case<QUint16Crouton_TCM, QuantUint16_TCM>("ConvLayer.opt.inconv_im2col.tcm@CH.FH.s4.t", 5, 5, 1, 1, 1, 5, 5);
}

TEST(ConvRearrangeOps, Im2colWeights) {
  {
    OneOp t;
    auto* in = t.flat<QuantUint8>({5, 5, 1, 4});
    for (uint32_t i = 0; i < 100; ++i) static_cast<uint8_t*>(in->raw_data())[i] = uint8_t(i + 1);
    // Here the filler expected in the unused rows, 9, comes with the output tensor, unlike the 77
    // of the stride-4 weights.
    auto* out = t.flat<QuantUint8>({1, 1, 32, 4}, 9);
    Op* op = t.load("ConvLayer.opt.weights_for_im2col@fB*2", {in}, {out});
    ASSERT_NE(op, nullptr);
    ASSERT_EQ(t.run(op), 0);
    auto const* o = static_cast<uint8_t const*>(out_of(op)->raw_data());
    for (uint32_t r = 0; r < 32; ++r)
      for (uint32_t oc = 0; oc < 4; ++oc) ASSERT_EQ(o[r * 4 + oc], r < 25 ? uint8_t(r * 4 + oc + 1) : 9u);
  }
  {
    OneOp t;
    auto* in = t.flat<QuantUint8>({7, 7, 3, 2});
    for (uint32_t i = 0; i < 7 * 7 * 3 * 2; ++i) static_cast<uint8_t*>(in->raw_data())[i] = uint8_t(i % 250 + 1);
    // The 7x7 filter is spread over 4x3 positions of a 2x5 patch, which step by two rows and two
    // columns.
    auto* out = t.flat<QuantUint8>({4, 3, 32, 2}, 200);
    Op* op = t.load("ConvLayer.opt.weights_for_im2col@fB*2", {in}, {out});
    ASSERT_NE(op, nullptr);
    ASSERT_EQ(t.run(op), 0);
    auto const* o = static_cast<uint8_t const*>(out_of(op)->raw_data());
    auto const* s = static_cast<uint8_t const*>(in->raw_data());
    // Positions outside the filter read as the filler, as for row 7, reached at y = 3 in the
    // second patch row.
    auto W = [&](uint32_t ky, uint32_t kx, uint32_t c, uint32_t oc) -> uint32_t {
      if (ky >= 7 || kx >= 7) return 200;
      return s[((ky * 7 + kx) * 3 + c) * 2 + oc];
    };
    for (uint32_t y = 0; y < 4; ++y)
      for (uint32_t x = 0; x < 3; ++x)
        for (uint32_t oc = 0; oc < 2; ++oc)
          for (uint32_t r = 0; r < 32; ++r) {
            uint32_t want = 200;
            if (r < 30) {
              const uint32_t second = r >= 15, j = (r % 15) / 3, c = r % 3;
              // Neighbouring patches overlap by three columns, so each weight may be placed only
              // once. x = 0 takes columns 0 to 4, x = 1 adds 5 and 6 through j = 3 and 4, and x =
              // 2 takes none and stays all filler.
              const bool take = x == 0 || (j >= 3 && 2 * x + j < 7);
              if (take) want = W(2 * y + second, 2 * x + j, c, oc);
            }
            ASSERT_EQ(o[((y * 3 + x) * 32 + r) * 2 + oc], want) << y << "," << x << "," << r;
          }
  }
}

// Each case's build function sets the signature and tensor lists, and the loop sets the blob,
// before load_refused reads them.
OneOp* g_blob = nullptr;
std::string g_sig;
std::vector<Tensor const*> g_in, g_out;
// The load itself has to report the failure. A non-null result would add a second one, and
// EXPECT_NONFATAL_FAILURE accepts exactly one.
void load_refused() { EXPECT_EQ(g_blob->load(g_sig, g_in, g_out), nullptr); }

TEST(ConvRearrangeOps, MalformedRecordsAreRefused) {
  struct Case {
    const char* what;
    std::function<void(OneOp&)> build;
  };
  const std::vector<Case> cases = {
      {"space-to-depth output too shallow",
       [](OneOp& t) {
         // Depth 64 with four phases needs 256 channels, twice what the output has.
         g_sig = "ConvLayer_SpaceToDepth_stride2.tcm@CB*2.s4";
         g_in = {t.crouton<QUint8Crouton_TCM>({1, 8, 8, 64}), t.shape<4>({3, 3, 64, 32})};
         g_out = {t.crouton<QUint8Crouton_TCM>({1, 4, 4, 128})};
       }},
      {"space-to-depth input starting past its first block",
       [](OneOp& t) {
         g_sig = "ConvLayer_SpaceToDepth_stride2.tcm@CB*2.s4";
         // The depths agree here, 4 * 32 = 128, which leaves the start row of 8 as the mismatch.
         g_in = {t.crouton<QUint8Crouton_TCM>({1, 8, 8, 32}, {0, 8, 0, 0}), t.shape<4>({3, 3, 32, 32})};
         g_out = {t.crouton<QUint8Crouton_TCM>({1, 4, 4, 128})};
       }},
      {"3x3 stride-4 output too shallow",
       [](OneOp& t) {
         // Nine window positions of 32 channels need 288, not 256.
         g_sig = "ConvLayer.opt.conv3x3s4_s2d.tcm@CB*2";
         g_in = {t.crouton<QUint8Crouton_TCM>({1, 8, 8, 32})};
         g_out = {t.crouton<QUint8Crouton_TCM>({1, 2, 2, 256})};
       }},
      {"3x3 stride-4 weights short",
       [](OneOp& t) {
         g_sig = "ConvLayer.opt.conv3x3s4_weights@fB*2";
         g_in = {t.flat<QuantUint8>({3, 3, 40, 8})};
         // One row less than the 2 * 9 * 32 = 576 that depth 40 requires.
         g_out = {t.flat<QuantUint8>({1, 1, 575, 8})};
       }},
      {"im2col patch deeper than a slot",
       [](OneOp& t) {
         g_sig = "ConvLayer.opt.inconv_im2col.tcm@CB.FB.s4.t";
         // The patch holds 2 * 2 * 20 = 80 values against 32 output channels.
         g_in = {t.flat<QuantUint8_TCM>({1, 8, 8, 20}), t.shape<4>({2, 2, 20, 8}), t.flat<PlainFloat>({1, 1, 1, 1})};
         g_out = {t.crouton<QUint8Crouton_TCM>({1, 7, 7, 32})};
       }},
      {"im2col weights without room for the patch",
       [](OneOp& t) {
         g_sig = "ConvLayer.opt.weights_for_im2col@fB*2";
         g_in = {t.flat<QuantUint8>({3, 3, 3, 8})};
         // The patch needs 3 * 3 * 3 = 27 rows.
         g_out = {t.flat<QuantUint8>({1, 1, 26, 8})};
       }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    OneOp t;
    g_blob = &t;
    c.build(t);
    // Capturing keeps the expected refusal text out of the log. The capture must be closed in each
    // pass, because googletest allows only one at a time.
    testing::internal::CaptureStdout();
    EXPECT_NONFATAL_FAILURE(load_refused(), "op tensors do not fit");
    testing::internal::GetCapturedStdout();
  }
}

}  // namespace
