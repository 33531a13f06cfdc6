// Softmax: the flat reference, fast and depth-2 forms, the crouton forms
// (beta, fixed factor, Scratch) and the small-depth crouton form, each
// against the softmax of beta times x computed here in double precision,
// within the bounds the kernels state (kernels/softmax.h).
#include <gtest/gtest-spi.h>

#include <bit>
#include <cmath>

#include "byte_table.h"
#include "fused_rounding.h"
#include "kernels/softmax.h"
#include "lut_test_util.h"
#include "softmax_smalld_params.h"
#include "table_generators.h"

namespace {

using namespace luttest;
using namespace Tdefs;

// Exact softmax of k x values.
std::vector<double> exact_softmax(std::vector<double> const& x, double k) {
  // The maximum is taken over k * v rather than v, so a negative k works too. With it subtracted,
  // the largest exponent is 0 and its term is 1: the exponentials cannot overflow and the sum is
  // at least 1.
  double m = -INFINITY;
  for (double v : x) m = std::max(m, k * v);
  double s = 0;
  std::vector<double> e(x.size());
  for (size_t i = 0; i < x.size(); ++i) s += (e[i] = std::exp(k * x[i] - m));
  for (auto& v : e) v /= s;
  return e;
}

// ---- flat ----

template <typename InT, typename OutT>
void flat_case(char const* sig, std::vector<uint32_t> dims, float beta, float in_scale, int32_t in_off,
               float out_scale, int32_t out_off, double rel, double abs_tol) {
  SCOPED_TRACE(std::string(sig) + " dims " + std::to_string(dims[1]) + "x" + std::to_string(dims[2]) + "x" +
               std::to_string(dims[3]) + " beta " + std::to_string(beta));
  OneOp t;
  auto* in = t.flat<InT>(dims, in_off, in_scale);
  auto* out = t.flat<OutT>(dims, out_off, out_scale);
  // The seed follows from the depth, so cases of different depth get different codes while each
  // stays the same on every run.
  Codes c(dims[3] + 11);
  using E = typename CT<InT>::element_type;
  for_each_index(dims, [&](long b, long h, long w, long d) {
    // Float inputs are whole numbers from 0 to 199; 8-bit and 16-bit inputs draw from their full
    // code range.
    at(in, b, h, w, d) = E(c.next() % (InT::dtype == DType::Float32 ? 200 : sizeof(E) == 1 ? 256 : 65536));
  });
  ASSERT_EQ(run_op(t, sig, {in, t.scalar<DType::Float32>(opaque(beta))}, {out}), 0);
  // sb as the fast kernels take it: the input scale times beta in single precision.
  const bool fast = InT::dtype != OutT::dtype;
  // fast is true for the rows with quantised input and float output, the only ones here whose
  // input and output types differ. They are checked on raw codes, the others on dequantised
  // values.
  for (long b = 0; b < long(dims[0]); ++b)
    for (long h = 0; h < long(dims[1]); ++h)
      for (long w = 0; w < long(dims[2]); ++w) {
        std::vector<double> x;
        for (long d = 0; d < long(dims[3]); ++d) {
          const double code = double(at(in, b, h, w, d));
          // The fast rows leave out the input offset: subtracting one constant from all channels
          // multiplies each exponential by the same factor, which cancels in the division by the
          // sum. That is why cases with offset 3 still match.
          x.push_back(InT::dtype == DType::Float32 ? code : fast ? code : (code - in_off) * in_scale);
        }
        const auto p = exact_softmax(x, fast ? double(in_scale * beta) : double(beta));
        for (long d = 0; d < long(dims[3]); ++d) {
          if constexpr (OutT::dtype == DType::Float32) {
            // Float outputs are compared within a relative plus an absolute bound. Quantised
            // outputs, in the other branch, must have the exact code, so their callers pass 0 for
            // both bounds.
            EXPECT_NEAR(at(out, b, h, w, d), p[size_t(d)], rel * p[size_t(d)] + abs_tol) << "depth " << d;
          } else {
            EXPECT_EQ(int(at(out, b, h, w, d)), quantise(p[size_t(d)], out_off, out_scale, 255)) << "depth " << d;
          }
        }
      }
}

// The absolute term is for very small probabilities: below 2^-15 the relative share, p / 512, is
// less than 2^-24 and the absolute one dominates.
constexpr double kFastRel = 1.0 / 512, kFastAbs = 1.0 / (1 << 24);

TEST(SoftmaxFlat, ReferenceRows) {
  // The negative beta reverses the order, so that the smallest input gets the largest probability.
  for (float beta : {1.0f, 0.37f, -0.8f}) {
    flat_case<PlainFloat, PlainFloat>("Softmax@ff*2.t", {1, 2, 3, 17}, beta, 1, 0, 1, 0, 1e-5, 1e-9);
    flat_case<QuantUint8, QuantUint8>("Softmax@fB*2.t", {2, 1, 3, 10}, beta, 0.1f, 120, 1.0f / 256, 0, 0, 0);
    flat_case<QuantUint8, QuantUint8>("Softmax@t*3", {1, 2, 2, 40}, beta, 1.0f / 3, 7, 1.0f / 255, 0, 0, 0);
  }
  // Seven equal values at output step 1/256: 1/7 of 256 is 36.6, code 37.
  OneOp t;
  auto* in = t.flat<QuantUint8>({1, 1, 1, 7}, 0, 0.5f);
  auto* out = t.flat<QuantUint8>({1, 1, 1, 7}, 0, 1.0f / 256);
  for (long d = 0; d < 7; ++d) at(in, 0, 0, 0, d) = 99;
  ASSERT_EQ(run_op(t, "Softmax@fB*2.t", {in, t.scalar<DType::Float32>(1.0f)}, {out}), 0);
  // Each code is rounded on its own and the row is not made to add up: seven times 37 is 259, not
  // 256.
  for (long d = 0; d < 7; ++d) EXPECT_EQ(at(out, 0, 0, 0, d), 37);
}

// D equal inputs give each output the probability 1/D, correctly rounded
// in single precision; under output steps where one fused multiply-add of
// it and a separately rounded product and sum give different codes, the
// 8-bit reference stores the fused one.
TEST(SoftmaxFlat, ReferenceQuantisesWithOneRounding) {
  for (uint32_t D : {5u, 11u, 27u}) {
    const float p = opaque(1.0f) / float(D);
    // The offsets are 25, 55 and 135, so the product is added to a sizeable number, which is where
    // one rounding and two can part.
    const int32_t out_off = int32_t(D) * 5;
    const std::vector<float> steps = fused_rounding::split_rounding_scales(p, float(out_off), 60, 255, 3);
    // Without this check a search that found no steps would leave the loop below empty, and the
    // test would pass having compared nothing.
    ASSERT_EQ(steps.size(), 3u);
    for (float out_scale : steps) {
      SCOPED_TRACE("depth " + std::to_string(D) + " output step " + std::to_string(out_scale));
      // The multiplier is the reciprocal of the output step, rounded to single precision, as in
      // quantise. Passing the step itself would give another code.
      const long code = long(fused_rounding::fused_code(p, 1.0f / out_scale, float(out_off)));
      OneOp t;
      auto* in = t.flat<QuantUint8>({1, 1, 2, D}, 9, 0.3f);
      auto* out = t.flat<QuantUint8>({1, 1, 2, D}, out_off, out_scale);
      // The first pixel holds 40 throughout and the second 41. Channels are equal within a pixel,
      // so the result is 1/D whatever the beta and the input quantisation.
      for_each_index({1, 1, 2, D}, [&](long, long, long w, long d) { at(in, 0, 0, w, d) = uint8_t(40 + w); });
      ASSERT_EQ(run_op(t, "Softmax@fB*2.t", {in, t.scalar<DType::Float32>(opaque(0.7f))}, {out}), 0);
      for_each_index({1, 1, 2, D}, [&](long, long, long w, long d) { EXPECT_EQ(long(at(out, 0, 0, w, d)), code); });
    }
  }
}

TEST(SoftmaxFlat, FastRowsSmallDepthsAndPairs) {
  for (float beta : {1.0f, 0.05f, -0.3f}) {
    // Per-pixel kernel: one pixel, or depths above 32.
    flat_case<QuantUint8, PlainFloat>("Softmax@ff.fB.t", {1, 1, 1, 16}, beta, 0.1f, 3, 1, 0, kFastRel, kFastAbs);
    flat_case<QuantUint8, PlainFloat>("Softmax@ff.fB.t", {1, 2, 1, 1000}, beta, 0.05f, 0, 1, 0, kFastRel, kFastAbs);
    // Depth 33 is the first one above the small-depth limit of 32; the 16-bit row of depth 32
    // below is the last one within it.
    flat_case<QuantUint8_TCM, PlainFloat_TCM>("Softmax@Ff.FB.t", {2, 1, 2, 33}, beta, 0.1f, 0, 1, 0, kFastRel,
                                              kFastAbs);
    // Whole-batch small-depth kernels.
    flat_case<QuantUint8, PlainFloat>("Softmax@ff.fB.t", {1, 1, 2, 16}, beta, 0.1f, 3, 1, 0, kFastRel, kFastAbs);
    // 2 x 3 x 5 = 30 pixels of depth 7, so neither the pixel count nor the depth is a multiple of
    // 8.
    flat_case<QuantUint8, PlainFloat>("Softmax@ff.fB.t", {2, 3, 5, 7}, beta, 0.2f, 3, 1, 0, kFastRel, kFastAbs);
    flat_case<QuantUint16, PlainFloat>("Softmax@ff.fH.t", {1, 3, 3, 32}, beta, 0.0007f, 0, 1, 0, kFastRel, kFastAbs);
    flat_case<QuantUint16_TCM, PlainFloat_TCM>("Softmax@Ff.FH.t", {1, 1, 1, 300}, beta, 0.0003f, 0, 1, 0, kFastRel,
                                               kFastAbs);
    // 16-bit depth 2: every pair.
    flat_case<QuantUint16, PlainFloat>("Softmax@ff.fH.t", {2, 3, 5, 2}, beta, 0.0001f, 0, 1, 0, kFastRel, kFastAbs);
  }
}

TEST(SoftmaxFlat, FastKernelEdges) {
  std::vector<float> out(40);
  std::vector<uint8_t> eq(40, 200);
  softmax_withbeta_row_u8_f32(out.data(), eq.data(), 0.3f, 40);
  // Equal codes differ by 0 under any factor, so the exponentials are all 1 and the result must be
  // 1/40 to the last bit.
  for (float v : out) EXPECT_EQ(v, 1.0f / 40);
  softmax_withbeta_row_u8_f32(out.data(), eq.data(), 0.3f, 1);
  // A single channel has the whole probability, whatever its code.
  EXPECT_EQ(out[0], 1.0f);
  // Very large differences: exponentials clamp to (almost) zero, never wrap.
  std::vector<uint8_t> far = {255, 0, 0, 0};
  std::vector<uint16_t> far16 = {65535, 0, 0, 0};
  // The exponent here is -50 x 255 = -12750, far below what a float exponential can represent. The
  // small channels may come out as zero or a tiny positive number, but not as a large or negative
  // one.
  softmax_withbeta_row_u8_f32(out.data(), far.data(), 50.0f, 4);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_LT(out[1], 1e-30f);
  EXPECT_GE(out[1], 0.0f);
  softmax_withbeta_row_u16_f32(out.data(), far16.data(), 50.0f, 4);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_LT(out[1], 1e-30f);
  // The vector form equals the plain form bit for bit.
  Codes c(5);
  // The depths lie on both sides of 32 and run up to 4097, so rows shorter than a vector, exactly
  // full and with a remainder are compared.
  for (int32_t depth : {1, 7, 31, 32, 33, 100, 1000, 4097}) {
    // Input rows start at in + 1, so they are not aligned. The float buffers have one spare
    // element holding -1; it is part of the comparison, so a write past the row by one form alone
    // shows as a difference.
    std::vector<uint8_t> in(size_t(depth) + 1);
    for (auto& v : in) v = uint8_t(c.next());
    std::vector<float> a(size_t(depth) + 1, -1.0f), b(size_t(depth) + 1, -1.0f);
    // Besides ordinary factors there are zero, negative and very large ones, where the scaled
    // differences leave the useful range of the exponential and both forms must clamp alike.
    for (float sb : {0.01f, 0.3f, -0.7f, 3e-4f, 1e4f, 1e7f, -4e9f, 0.0f}) {
      softmax_withbeta_row_u8_f32(a.data(), in.data() + 1, sb, depth);
      kdu::kernels::softmax_withbeta_row_u8_f32_plain(b.data(), in.data() + 1, sb, depth);
      // Comparing bit patterns rather than floats also tells 0.0 from -0.0 and does not trip over
      // a NaN, which is unequal to itself.
      for (size_t i = 0; i < a.size(); ++i)
        ASSERT_EQ(std::bit_cast<uint32_t>(a[i]), std::bit_cast<uint32_t>(b[i])) << depth << " " << sb << " " << i;
    }
    // 16-bit rows: codes over the whole range and codes close together.
    for (uint32_t spread : {65536u, 300u}) {
      // Codes below 300 keep the differences small, so many channels have a share that counts.
      // Over the full range one channel often takes nearly everything, which would hide errors in
      // the others.
      std::vector<uint16_t> in16(size_t(depth) + 1);
      for (auto& v : in16) v = uint16_t(c.next() % spread);
      for (float sb : {0.01f, 0.3f, -0.7f, 3e-4f, 1e-30f, 1e4f, 1e7f, -4e9f, 1e30f, 0.0f}) {
        // The buffers are reused for each factor, so the marker in the spare element must be
        // written again before each pair of calls.
        std::fill(a.begin(), a.end(), -1.0f);
        std::fill(b.begin(), b.end(), -1.0f);
        softmax_withbeta_row_u16_f32(a.data(), in16.data() + 1, sb, depth);
        kdu::kernels::softmax_withbeta_row_u16_f32_plain(b.data(), in16.data() + 1, sb, depth);
        for (size_t i = 0; i < a.size(); ++i)
          ASSERT_EQ(std::bit_cast<uint32_t>(a[i]), std::bit_cast<uint32_t>(b[i]))
              << "u16 " << depth << " " << sb << " " << i;
      }
    }
  }
}

// The small-depth and depth-2 kernels: vector forms equal the plain forms
// bit for bit and write exactly their elements.
TEST(SoftmaxFlat, SmallDepthAndPairVectorFormsEqualPlainForms) {
  Codes c(21);
  const float factors[] = {0.01f, 0.3f, -0.7f, 3e-4f, 1e4f, -4e9f, 1e30f, 0.0f};
  for (int32_t depth : {3, 7, 8, 9, 16, 31, 32}) {
    // Thirteen pixels is 8 + 5, so a kernel that takes eight pixels at a time also has a remainder
    // to handle.
    const int32_t npix = 13, n = depth * npix;
    std::vector<uint8_t> in8(static_cast<size_t>(n));
    std::vector<uint16_t> in16(static_cast<size_t>(n));
    for (auto& v : in8) v = uint8_t(c.next());
    // At depth 9 the codes lie between 40000 and 40499: large values, above the signed 16-bit
    // range, with small differences between them.
    for (auto& v : in16) v = uint16_t(depth == 9 ? 40000 + c.next() % 500 : c.next());
    for (float sb : factors) {
      std::vector<float> a(size_t(n) + 1, -1.0f), b(size_t(n) + 1, -1.0f);
      softmax_withbeta_rows_smalld_u8_f32(a.data(), in8.data(), sb, depth, npix);
      kdu::kernels::softmax_withbeta_rows_smalld_u8_f32_plain(b.data(), in8.data(), sb, depth, npix);
      for (size_t i = 0; i < a.size(); ++i)
        ASSERT_EQ(std::bit_cast<uint32_t>(a[i]), std::bit_cast<uint32_t>(b[i])) << "u8 " << depth << " " << sb << " " << i;
      std::fill(a.begin(), a.end(), -1.0f);
      std::fill(b.begin(), b.end(), -1.0f);
      softmax_withbeta_rows_smalld_u16_f32(a.data(), in16.data(), sb, depth, npix);
      kdu::kernels::softmax_withbeta_rows_smalld_u16_f32_plain(b.data(), in16.data(), sb, depth, npix);
      for (size_t i = 0; i < a.size(); ++i)
        ASSERT_EQ(std::bit_cast<uint32_t>(a[i]), std::bit_cast<uint32_t>(b[i])) << "u16 " << depth << " " << sb << " " << i;
    }
  }
  // The count is in elements, not pairs, as the size of the input shows. Odd counts leave a last
  // code without a partner, which both forms must treat alike, and a count of 0 must leave the
  // spare element as it was.
  for (uint32_t count : {0u, 1u, 2u, 7u, 8u, 9u, 16u, 17u, 1001u}) {
    std::vector<uint16_t> in(count);
    for (auto& v : in) v = uint16_t(c.next() % (count == 1001 ? 300 : 65536));
    for (float sb : factors) {
      std::vector<float> a(size_t(count) + 1, -1.0f), b(size_t(count) + 1, -1.0f);
      softmax_d2_withbeta_u16_f32(a.data(), in.data(), sb, count);
      kdu::kernels::softmax_d2_withbeta_u16_f32_plain(b.data(), in.data(), sb, count);
      for (size_t i = 0; i < a.size(); ++i)
        ASSERT_EQ(std::bit_cast<uint32_t>(a[i]), std::bit_cast<uint32_t>(b[i])) << "d2 " << count << " " << sb << " " << i;
    }
  }
}

TEST(SoftmaxFlat, DepthTwoByTable) {
  OneOp t;
  auto* tab = t.flat<QuantUint8>({1, 1, 1, 256});
  // Only the product matters for the expected entries: 0.1 x 2.0 = 0.2 per code of difference.
  TensorSclrDT<DType::Float32> a(0.1f), b(2.0f);
  kora::ops::softmax_d2_tablegen(*tab, a, b);
  std::vector<uint8_t> l(256);
  for (uint32_t v = 0; v < 256; ++v) l[v] = tab->data_ptr()[kora::ops::table_pos(v)];
  // Entry 0 is a tie: 255 / 2 = 127.5, rounded up to 128.
  EXPECT_EQ(l[0], 128);
  // Each entry after a 255 is 255 without evaluation; every other one (those
  // after a 254 included) is the rounded probability.
  bool saturated = false;
  for (uint32_t v = 1; v < 256; ++v) {
    EXPECT_GE(l[v], l[v - 1]);
    if (l[v - 1] == 255) {
      EXPECT_EQ(l[v], 255);
    } else {
      // Entry v is the larger member's share of 255, rounded half up. For v = 1 it is 255 / (1 +
      // exp(-0.2)) = 140.2, so 140.
      EXPECT_EQ(l[v], uint8_t(std::floor(255.0 / (1.0 + std::exp(-0.2 * v)) + 0.5))) << v;
    }
    saturated = saturated || l[v] == 255;
  }
  // Makes sure the shortcut branch above was really taken. At this factor the first 255 comes at v
  // = 32, where the share is 254.58.
  EXPECT_TRUE(saturated);
  const std::vector<uint32_t> dims = {1, 3, 7, 2};
  for (char const* sig : {"Softmax.d2@fB*2.t.fB", "Softmax.d2@FB*2.t.fB"}) {
    OneOp r;
    // Character 11 of the signature is the one just after the @; a capital F there means that the
    // op takes TCM tensors.
    const bool tcm = sig[11] == 'F';
    Tensor* in = tcm ? static_cast<Tensor*>(r.flat<QuantUint8_TCM>(dims)) : r.flat<QuantUint8>(dims);
    Tensor* out = tcm ? static_cast<Tensor*>(r.flat<QuantUint8_TCM>(dims)) : r.flat<QuantUint8>(dims);
    auto* tb = r.flat<QuantUint8>({1, 1, 1, 256});
    // Both tables are in storage order, so the bytes are copied as they are, without table_pos.
    std::memcpy(tb->data_ptr(), tab->data_ptr(), 256);
    // Unpadded flat storage: pixel p holds bytes 2p and 2p + 1.
    uint8_t* ib = static_cast<uint8_t*>(in->raw_data());
    uint8_t* ob = static_cast<uint8_t*>(out->raw_data());
    const uint32_t pixels = 21;
    Codes c(9);
    // Codes from 100 to 139 give differences up to 39, on both sides of v = 32 where the table
    // saturates.
    for (uint32_t i = 0; i < 2 * pixels; ++i) ib[i] = uint8_t(c.next() % 40 + 100);
    // A tie in pixel 0: the table gives 128, which goes to the second channel, and the first gets
    // the complement 127. The comparison x0 > x1 below is strict for this reason.
    ib[0] = ib[1] = 77;
    ASSERT_EQ(run_op(r, sig, {in, r.scalar<DType::Float32>(2.0f), tb}, {out}), 0) << sig;
    EXPECT_EQ(ob[0], 127);
    EXPECT_EQ(ob[1], 128);
    for (uint32_t p = 0; p < pixels; ++p) {
      const int x0 = ib[2 * p], x1 = ib[2 * p + 1];
      // The table is indexed by the absolute difference. The larger code takes the entry and the
      // other 255 minus it, so 120 and 119 give 140 and 115, and the two outputs add up to 255 in
      // all cases.
      const int tv = l[size_t(std::abs(x0 - x1))];
      EXPECT_EQ(ob[2 * p], x0 > x1 ? tv : 255 - tv);
      EXPECT_EQ(int(ob[2 * p]) + int(ob[2 * p + 1]), 255);
    }
  }
  // A very large beta x step: the larger member gets 255.
  TensorSclrDT<DType::Float32> big(1000.0f);
  kora::ops::softmax_d2_tablegen(*tab, big, b);
  // The exponent is 2000 per code of difference, so the smaller member's share vanishes from v = 1
  // on. Entry 0, the tie, is not part of this check.
  for (uint32_t v = 1; v < 256; ++v) EXPECT_EQ(tab->data_ptr()[kora::ops::table_pos(v)], 255);
  // The kernel writes exactly count bytes, aligned or not.
  alignas(128) uint8_t buf_in[400], buf_out[400];
  for (uint32_t count : {2u, 100u, 256u, 300u}) {
    for (uint32_t shift : {0u, 1u}) {
      std::memset(buf_out, 0xEE, sizeof buf_out);
      // Equal input codes make each result one half, 127 or 128 as in the tie above, so a written
      // byte cannot be mistaken for the marker 0xEE.
      std::memset(buf_in, 5, sizeof buf_in);
      softmax_d2_withbeta_u8(buf_out + shift, buf_in + shift, tab->data_ptr(), count);
      for (uint32_t i = 0; i < sizeof buf_out; ++i)
        EXPECT_EQ(buf_out[i] == 0xEE, i < shift || i >= shift + count) << count << " " << i;
    }
  }
}

// ---- crouton ----

struct Factor {
  // The factor is mult / 2^shift, with its sign kept apart because the kernels work with the
  // magnitude.
  uint64_t mult;
  uint32_t shift;
  bool negative;
};

// The fixed-point factor as the op must derive it, written from its
// definition: the top significant bits of k, truncated.
Factor encode(float beta, float in_scale, bool wide) {
  // 1.442695 is 1 / ln 2, which turns a power of e into a power of 2: exp(beta x scale x d) = 2^(k
  // d). The parentheses matter, since each product is rounded to single precision and the mantissa
  // bits are taken from the result.
  const float k = beta * (in_scale * 1.442695f);
  const uint32_t bits = std::bit_cast<uint32_t>(k);
  const int E = int((bits >> 23) & 0xFF);
  const int sig = wide ? 16 : 8, top = wide ? 142 : 134, maxs = wide ? 22 : 14;
  // The implicit leading one of the float, followed by the next sig - 1 mantissa bits; the lower
  // bits are dropped, not rounded. So m lies in 128..255 for 8-bit data and in 32768..65535 for
  // 16-bit data.
  const uint64_t m = (uint64_t(1) << (sig - 1)) | ((bits & 0x7FFFFF) >> (24 - sig));
  // With this shift m / 2^s0 equals the truncated k. A k in [1, 2) has biased exponent 127, which
  // gives shift 134 - 127 = 7 for 8-bit data.
  const int s0 = top - E;
  Factor f{m, uint32_t(s0), k < 0};
  // A small k would need more than the largest shift, so the shift stays there and bits are taken
  // off m instead. For 8-bit data k = 2^-8 has m = 128 and s0 = 15, which becomes mult 64 with
  // shift 14.
  if (s0 > maxs) {
    f.shift = uint32_t(maxs);
    // m has at most 16 bits, so a right shift of 32 or more leaves nothing. Testing for it first
    // also avoids shifting a 64-bit value by 64 or more, which C++ leaves undefined.
    f.mult = 120 - E >= 32 ? 0 : m >> (120 - E);
  } else if (s0 < 0) {
    // A large k would need a negative shift, so m is widened instead: k = 256 has m = 128 and s0 =
    // -1, which becomes 128 << 15 = 4194304 with shift 14, again 256.
    f.shift = uint32_t(maxs);
    f.mult = m << (E - 120);
  }
  return f;
}

TEST(SoftmaxCrouton, FactorEncoding) {
  // The input scale cancels the 1.442695, so k is beta itself: 1.0 is 128 / 2^7, and 0.75, whose
  // exponent is one lower, is 192 / 2^8.
  Factor f = encode(1.0f, 1.0f / 1.442695f, false);
  EXPECT_EQ(f.shift, 7u);
  EXPECT_EQ(f.mult, 128u);
  f = encode(0.75f, 1.0f / 1.442695f, false);
  EXPECT_EQ(f.shift, 8u);
  EXPECT_EQ(f.mult, 192u);
}

template <typename T>
void crouton_case(std::string const& sig, std::vector<uint32_t> dims, float beta, float in_scale, float out_scale,
                  int32_t out_off, bool scratch, int fixed = 0) {
  SCOPED_TRACE(sig + " dims " + std::to_string(dims[1]) + "x" + std::to_string(dims[2]) + "x" +
               std::to_string(dims[3]) + " beta " + std::to_string(beta) + " fixed " + std::to_string(fixed));
  constexpr bool wide = sizeof(typename CT<T>::element_type) == 2;
  constexpr int64_t qmax = wide ? 65535 : 255;
  OneOp t;
  // The input offset 5 does not appear in the model further down, because a constant added to all
  // channels leaves the softmax as it is.
  auto* in = t.crouton<T>(dims, {0, 0, 0, 0}, 5, in_scale);
  auto* out = t.crouton<T>(dims, {0, 0, 0, 0}, out_off, out_scale);
  // Everything outside the data holds a marker the op must leave.
  Codes c(dims[2] * 7 + dims[3]);
  for_each_index(dims, [&](long b, long h, long w, long d) {
    // 16-bit codes stay below 3000, so at a step of 0.002 and beta 1 the exponents span about 6
    // and most channels keep a share that can be measured.
    at(in, b, h, w, d) = typename CT<T>::element_type(wide ? c.next() % 3000 : c.next() % 256);
  });
  std::vector<Tensor const*> inputs = {in};
  Factor f;
  uint64_t K;
  int w_shift;
  if (fixed != 0) {
    // The three integers reach the kernels unchanged, the 16-bit one with w = 0.
    f = Factor{uint64_t(fixed), wide ? 20u : 10u, false};
    // The output scale in units of 2^-16 for 8-bit data and of 2^-20 for 16-bit data, truncated:
    // 1/256 becomes 256, and 1/65536 becomes 16.
    K = uint64_t(out_scale * (wide ? 1048576.0f : 65536.0f));
    w_shift = wide ? 0 : 16;
    inputs.push_back(t.scalar<DType::Int32>(int32_t(f.mult)));
    inputs.push_back(t.scalar<DType::Int32>(int32_t(f.shift)));
    inputs.push_back(t.scalar<DType::Int32>(int32_t(K)));
  } else {
    f = encode(beta, in_scale, wide);
    inputs.push_back(t.scalar<DType::Float32>(opaque(beta)));
    if (wide) {
      const uint32_t ob = std::bit_cast<uint32_t>(out_scale);
      // The leading one and the top 15 mantissa bits of the output scale, so K lies in
      // 32768..65535 and the scale is K / 2^w. For 1/60000 that is K = 35791 with w = 31.
      K = ((ob >> 8) & 0x7FFF) | 0x8000;
      w_shift = 142 - int((ob >> 23) & 0xFF);
    } else {
      K = uint64_t(out_scale * 65536.0f);
      w_shift = 16;
    }
  }
  std::vector<Tensor const*> outputs = {out};
  // 64 words, or 256 bytes, for each group of 32 channels begun: depth 40 takes 128 words. The
  // refusal test below counts the same way, with 1024 bytes for depth 100.
  const uint32_t words = 64 * ((dims[3] + 31) / 32);
  // The Scratch output has to be in the same memory class as the tensors, as the signatures say:
  // Fi beside CB and CH, fi beside cB and cH.
  if (scratch && CT<T>::memclass == MemoryClass::TCM) outputs.push_back(t.flat<Int32_TCM>({1, 1, 1, words}));
  if (scratch && CT<T>::memclass != MemoryClass::TCM) outputs.push_back(t.flat<Int32>({1, 1, 1, words}));
  ASSERT_EQ(run_op(t, sig, inputs, outputs), 0);
  // Model: p = 2^(-k d) / sum with k = mult / 2^shift; code = offset + p / (K 2^-w).
  const double k = double(f.mult) / std::ldexp(1.0, int(f.shift)) * (f.negative ? -1 : 1);
  const double o = std::ldexp(double(K), -w_shift);
  double worst = 0;
  for (long b = 0; b < long(dims[0]); ++b)
    for (long h = 0; h < long(dims[1]); ++h)
      for (long w = 0; w < long(dims[2]); ++w) {
        std::vector<double> x;
        // exact_softmax works with powers of e while the model is in powers of 2; multiplying the
        // codes by ln 2 converts one into the other.
        for (long d = 0; d < long(dims[3]); ++d) x.push_back(double(at(in, b, h, w, d)) * std::log(2.0));
        const auto p = exact_softmax(x, k);
        for (long d = 0; d < long(dims[3]); ++d) {
          const double want = std::min(double(qmax), std::max(0.0, out_off + p[size_t(d)] / o));
          // One code either way for 8-bit outputs. 16-bit outputs may be off by 2 codes plus a
          // 2048th of the value, which comes to 34 at the top of the range.
          const double tol = wide ? 2 + want / 2048 : 1.0;
          const double got = double(at(out, b, h, w, d));
          worst = std::max(worst, std::fabs(got - want));
          ASSERT_LE(std::fabs(got - want), tol) << b << " " << h << " " << w << " " << d << " want " << want;
        }
      }
  testing::Test::RecordProperty("worst", std::to_string(worst));
}

TEST(SoftmaxCrouton, EveryRowAgainstTheSoftmax) {
  for (bool scratch : {false, true}) {
    const std::string v = scratch ? "Softmax_Crouton_Scratch@" : "Softmax_Crouton@";
    const std::string s8 = scratch ? "cB.fi.cB" : "cB*2", S8 = scratch ? "CB.Fi.CB" : "CB*2";
    const std::string s16 = scratch ? "cH.fi.cH" : "cH*2", S16 = scratch ? "CH.Fi.CH" : "CH*2";
    for (float beta : {1.0f, 0.3f, -0.5f}) {
      // Batch 2 and a height, width and depth beyond one 8 x 8 x 32 block, so the walk has to
      // cross blocks in each direction. The TCM row below fits in a single block and has an output
      // offset.
      crouton_case<QUint8Crouton>(v + s8 + ".t", {2, 9, 11, 40}, beta, 0.1f, 1.0f / 256, 0, scratch);
      crouton_case<QUint8Crouton_TCM>(v + S8 + ".t", {1, 3, 3, 7}, beta, 0.05f, 1.0f / 255, 3, scratch);
      crouton_case<QUint16Crouton>(v + s16 + ".t", {1, 9, 5, 70}, beta, 0.002f, 1.0f / 65536, 0, scratch);
      crouton_case<QUint16Crouton_TCM>(v + S16 + ".t", {2, 2, 6, 33}, beta, 0.001f, 1.0f / 60000, 100, scratch);
    }
    // In the .ni*3 rows the factor arrives as integers, so beta and the input scale have no part
    // in the expected codes.
    crouton_case<QUint8Crouton>(v + s8 + ".ni*3", {1, 9, 5, 64}, 0, 0, 1.0f / 256, 0, scratch, 100);
    crouton_case<QUint8Crouton_TCM>(v + S8 + ".ni*3", {1, 2, 8, 31}, 0, 0, 1.0f / 200, 2, scratch, 300);
    crouton_case<QUint16Crouton>(v + s16 + ".ni*3", {1, 3, 5, 40}, 0, 0, 1.0f / 65536, 0, scratch, 30000);
    crouton_case<QUint16Crouton_TCM>(v + S16 + ".ni*3", {1, 8, 4, 32}, 0, 0, 1.0f / 65000, 7, scratch, 9000);
  }
  // Width 3 and 5 (one or two half rows), a large depth through the Scratch output.
  crouton_case<QUint8Crouton>("Softmax_Crouton@cB*2.t", {1, 2, 3, 5}, 1.0f, 0.1f, 1.0f / 256, 0, false);
  crouton_case<QUint8Crouton>("Softmax_Crouton@cB*2.t", {1, 2, 5, 5}, 1.0f, 0.1f, 1.0f / 256, 0, false);
  // Depth 5000 is possible only with the Scratch output: the plain form is refused above 4096
  // channels, as tested below. The last row here, at exactly 4096, is the deepest it accepts.
  crouton_case<QUint8Crouton>("Softmax_Crouton_Scratch@cB.fi.cB.t", {1, 1, 2, 5000}, 1.0f, 0.05f, 1.0f / 256, 0,
                              true);
  crouton_case<QUint8Crouton>("Softmax_Crouton@cB*2.t", {1, 1, 1, 4096}, 1.0f, 0.05f, 1.0f / 256, 0, false);
}

// The 16-bit op hands the kernel the output scale as a 16-bit mantissa K and
// a shift w (2^-16: K = 0x8000, w = 31): 32 equal channels give 2047 each,
// the value of the kernel's fixed-point normalisation.
TEST(SoftmaxCrouton, SixteenBitOutputScaleReachesTheKernelAsMantissaAndShift) {
  for (char const* sig : {"Softmax_Crouton@cH*2.t", "Softmax_Crouton_Scratch@cH.fi.cH.t"}) {
    SCOPED_TRACE(sig);
    const bool scratch = std::string(sig).find("Scratch") != std::string::npos;
    OneOp t;
    auto* in = t.crouton<QUint16Crouton>({1, 2, 3, 32}, {0, 0, 0, 0}, 5, 0.01f);
    auto* out = t.crouton<QUint16Crouton>({1, 2, 3, 32}, {0, 0, 0, 0}, 0, 1.0f / 65536);
    // With equal channels the input step and beta cancel out, which leaves the normalisation and
    // the output scale to decide the code.
    for_each_index({1, 2, 3, 32}, [&](long b, long h, long w, long d) { at(in, b, h, w, d) = 1234; });
    std::vector<Tensor const*> outputs = {out};
    if (scratch) outputs.push_back(t.flat<Int32>({1, 1, 1, 64}));
    ASSERT_EQ(run_op(t, sig, {in, t.scalar<DType::Float32>(opaque(1.0f))}, outputs), 0);
    for_each_index({1, 2, 3, 32}, [&](long b, long h, long w, long d) {
      // The exact share would be 65536 / 32 = 2048; the fixed-point result is one below it. The
      // comparison is exact, so a K or w passed in another form would show.
      ASSERT_EQ(at(out, b, h, w, d), 2047) << h << " " << w << " " << d;
    });
  }
}

// The output offset and a negative beta are applied around the kernels:
// the codes are the kernel's codes for the complemented input under |beta|,
// plus the offset, saturated.
TEST(SoftmaxCrouton, OffsetAndNegativeBetaAroundTheKernel) {
  OneOp t;
  const std::vector<uint32_t> dims = {1, 1, 2, 3};
  auto* in = t.crouton<QUint8Crouton>(dims, {0, 0, 0, 0}, 0, 1.0f);
  // Offset 200 leaves room for 55 more codes, so the shares of 85 and 253 saturate and the share
  // of 2 does not.
  auto* out = t.crouton<QUint8Crouton>(dims, {0, 0, 0, 0}, 200, 1.0f / 256);
  // Pixel 0: codes 10, 10, 10; pixel 1: codes 255, 250, 255.
  const uint8_t codes[2][3] = {{10, 10, 10}, {255, 250, 255}};
  for_each_index(dims, [&](long, long, long w, long d) { at(in, 0, 0, w, d) = codes[w][d]; });
  ASSERT_EQ(run_op(t, "Softmax_Crouton@cB*2.t", {in, t.scalar<DType::Float32>(opaque(-1.0f))}, {out}), 0);
  // Equal codes: 85 each (1/3 at scale 1/256), plus 200, saturated at 255.
  for (long d = 0; d < 3; ++d) EXPECT_EQ(at(out, 0, 0, 0, d), 255) << d;
  // Under beta -1 the smallest code dominates: code 250 is 5 below the
  // others. The complemented codes are 0, 5, 0; k = 1.442695 (mult 184,
  // shift 7): differences 5, 0, 5 give e = 224, 32767, 224, S = 33215,
  // T = 33215, lz 16, r = 64654 and the codes 2, 253, 2, then + 200
  // saturated.
  EXPECT_EQ(at(out, 0, 0, 1, 0), 202);
  EXPECT_EQ(at(out, 0, 0, 1, 1), 255);
  EXPECT_EQ(at(out, 0, 0, 1, 2), 202);
}

// A blob the op refuses when it is loaded.
void expect_refused(OneOp& t, std::string const& sig, std::vector<Tensor const*> const& in,
                    std::vector<Tensor const*> const& out, char const* text) {
  // A refused load also reports a test failure of its own, so that failure is caught in this array
  // and examined instead of failing the calling test.
  testing::TestPartResultArray failures;
  Op* op;
  {
    // The reporter is active only inside this block, so the checks after it report normally. If
    // the log check inside fails, its failure lands in the array too, and the count of exactly one
    // below then exposes it.
    testing::ScopedFakeTestPartResultReporter rep(testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                                                  &failures);
    LogCapture cap;
    op = t.load(sig, in, out);
    EXPECT_NE(cap.text().find(text), std::string::npos) << cap.text();
  }
  EXPECT_EQ(op, nullptr) << sig;
  ASSERT_EQ(failures.size(), 1) << sig;
  EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find(text), std::string::npos);
}

TEST(SoftmaxCrouton, RefusesWhatTheWalkCannotFollow) {
  {
    OneOp t;
    auto* in = t.crouton<QUint8Crouton>({1, 1, 1, 4097});
    auto* out = t.crouton<QUint8Crouton>({1, 1, 1, 4097});
    expect_refused(t, "Softmax_Crouton@cB*2.t", {in, t.scalar<DType::Float32>(1.0f)}, {out}, "over 4096");
  }
  {
    OneOp t;
    auto* in = t.crouton<QUint8Crouton>({1, 1, 1, 100});
    auto* out = t.crouton<QUint8Crouton>({1, 1, 1, 100});
    auto* scratch = t.flat<Int32>({1, 1, 1, 255});  // 1020 bytes, 1024 needed
    expect_refused(t, "Softmax_Crouton_Scratch@cB.fi.cB.t", {in, t.scalar<DType::Float32>(1.0f)}, {out, scratch},
                   "Scratch output too small");
  }
  {
    OneOp t;
    // Five padded rows still fit in one block of 8, so both tensors have the same number of
    // blocks; it is the row positions inside the block that differ.
    auto* in = t.crouton<QUint8Crouton>({1, 4, 4, 32}, {0, 1, 0, 0});
    auto* out = t.crouton<QUint8Crouton>({1, 4, 4, 32});
    expect_refused(t, "Softmax_Crouton@cB*2.t", {in, t.scalar<DType::Float32>(1.0f)}, {out}, "blocked differently");
  }
  {
    OneOp t;
    auto* in = t.crouton<QUint16Crouton>({1, 4, 4, 32});
    auto* out = t.crouton<QUint16Crouton>({1, 4, 4, 32}, {0, 0, 2, 0});
    expect_refused(t, "Softmax_Crouton@cH*2.t", {in, t.scalar<DType::Float32>(1.0f)}, {out}, "pads");
  }
}

// ---- small depth ----

template <typename T>
void smalld_cases(char const* sig) {
  {
    // 3 and 16 are the ends of the accepted depth range; 2 and 17 are refused further down.
    for (uint32_t D : {3u, 4u, 9u, 16u}) {
      for (float beta : {1.0f, 0.0f, 4.0f}) {
        // The width pad is on the input alone, so with a pad of 2 a pixel sits at different
        // positions in the input and output blocks and blocks cannot be handled one to one.
        for (unsigned pad_w : {0u, 2u}) {
          SCOPED_TRACE(std::string(sig) + " D " + std::to_string(D) + " beta " + std::to_string(beta) + " pad " +
                       std::to_string(pad_w));
          const std::vector<uint32_t> dims = {2, 9, 10, D};
          const float in_scale = 0.07f, out_scale = 1.0f / 256;
          const int32_t out_off = beta == 4.0f ? 3 : 0;
          OneOp t;
          auto* in = t.crouton<T>(dims, {0, 0, pad_w, 0}, 9, in_scale);
          auto* out = t.crouton<T>(dims, {0, 0, 0, 0}, out_off, out_scale);
          auto* params = t.flat<Int32>({1, 1, 1, 32});
          // The op gets no beta of its own; beta and both scales reach it through this block, so
          // it must be built with the same scales as the tensors. The output offset is not in it
          // and comes from the output tensor.
          kora::ops::softmax_smalld_params(beta, in_scale, out_scale, params->data_ptr());
          Codes c(D);
          for_each_index(dims, [&](long b, long h, long w, long d) { at(in, b, h, w, d) = uint8_t(c.next()); });
          ASSERT_EQ(run_op(t, sig, {in, params}, {out}), 0);
          // The depth is given as 1 here, so the function runs once for each pixel and handles the
          // D channels itself.
          for_each_index({2, 9, 10, 1}, [&](long b, long h, long w, long) {
            std::vector<double> x;
            for (long d = 0; d < long(D); ++d) x.push_back(at(in, b, h, w, d));
            const auto p = exact_softmax(x, double(beta * in_scale));
            for (long d = 0; d < long(D); ++d) {
              // Only the upper end needs a limit, because the offset is 0 or 3 and the probability
              // is not negative.
              const double want = std::min(255.0, out_off + p[size_t(d)] / out_scale);
              ASSERT_LE(std::fabs(double(at(out, b, h, w, d)) - want), 1.0) << b << " " << h << " " << w << " " << d;
            }
          });
        }
      }
    }
  }
}

TEST(SoftmaxSmallDepth, BlockAndTilePathsAgainstTheSoftmax) {
  smalld_cases<QUint8Crouton>("Softmax_Crouton_smalld@cB*2.fi");
  smalld_cases<QUint8Crouton_TCM>("Softmax_Crouton_smalld@CB*2.fi");
}

// The vector form of a pixel equals the element form, and neither writes
// past the pixel's row (span bytes) nor reads past its D codes.
TEST(SoftmaxSmallDepth, PixelVectorFormEqualsPlainForm) {
  Codes c(77);
  int32_t words[32];
  for (float beta : {1.0f, 0.0f, 4.0f, 0.3f}) {
    kora::ops::softmax_smalld_params(beta, 0.07f, 1.0f / 256, words);
    for (uint32_t D = 3; D <= 16; ++D)
      for (uint32_t span : {D, D + 1, 15u, 16u, 17u, 27u, 32u}) {
        // The fixed spans 15 and up are meant for all depths, but a row cannot be shorter than its
        // D codes: depth 16 with span 15 is left out.
        if (span < D) continue;
        // The last two offsets are close to the ends of the 32-bit range, so adding the offset has
        // to saturate in the same way in both forms instead of wrapping.
        for (int32_t off : {0, 7, -300, 1 << 29, -(1 << 30) - 5}) {
          std::vector<uint8_t> px(D), a(span + 8, 0xEE), b(span + 8, 0xEE);
          // At beta 4 the codes are only 0 to 2, which keeps the exponents within 0.56; over the
          // full range they would reach 71 and one channel would take everything. The input holds
          // exactly D bytes, so a sanitizer build notices a read past it.
          for (auto& v : px) v = uint8_t(c.next() % (beta == 4.0f ? 3 : 256));
          kora::ops::softmax_smalld_pixel(a.data(), px.data(), D, span, words, off, false);
          // The last argument alone selects the form; the other arguments are the same in both
          // calls.
          kora::ops::softmax_smalld_pixel(b.data(), px.data(), D, span, words, off, true);
          ASSERT_EQ(a, b) << "D " << D << " span " << span << " beta " << beta << " off " << off;
          for (uint32_t k = span; k < span + 8; ++k) ASSERT_EQ(a[k], 0xEE);
        }
      }
  }
}

// With a leading depth pad the pixel's channels start inside its row: the
// pad lanes before them stay as they were and nothing is written past the
// last pixel of a block.
TEST(SoftmaxSmallDepth, LeadingDepthPadKeepsTheRowBounds) {
  const std::vector<uint32_t> dims = {1, 8, 8, 9};
  OneOp t;
  auto* in = t.crouton<QUint8Crouton>(dims, {0, 0, 0, 5}, 9, 0.07f);
  auto* out = t.crouton<QUint8Crouton>(dims, {0, 0, 0, 5}, 0, 1.0f / 256);
  auto* params = t.flat<Int32>({1, 1, 1, 32});
  kora::ops::softmax_smalld_params(1.0f, 0.07f, 1.0f / 256, params->data_ptr());
  Codes c(3);
  for_each_index(dims, [&](long b, long h, long w, long d) { at(in, b, h, w, d) = uint8_t(c.next()); });
  // 8 rows, 8 columns and 5 + 9 = 14 depth lanes fit in one 8 x 8 x 32 block, so the first entry
  // of the block table holds the whole output.
  uint8_t* block = *reinterpret_cast<uint8_t* const*>(out->blocktab_ptr());
  std::memset(block, 0xEE, 2048);
  ASSERT_EQ(run_op(t, "Softmax_Crouton_smalld@cB*2.fi", {in, params}, {out}), 0);
  // Pixel p has its row at byte 32 p: lanes 0 to 4 are the leading pad and keep the marker, 5 to
  // 13 hold the channels, and 14 to 31 behind them are written as 0.
  for (uint32_t p = 0; p < 64; ++p) {
    for (uint32_t k = 0; k < 5; ++k) ASSERT_EQ(block[32 * p + k], 0xEE) << p << " " << k;
    for (uint32_t k = 5 + 9; k < 32; ++k) ASSERT_EQ(block[32 * p + k], 0) << p << " " << k;
  }
  for_each_index({1, 8, 8, 1}, [&](long b, long h, long w, long) {
    std::vector<double> x;
    for (long d = 0; d < 9; ++d) x.push_back(at(in, b, h, w, d));
    const auto p = exact_softmax(x, 0.07);
    // The expected value is not limited to 255: a share of a full 256 that was saturated to 255 is
    // still within the tolerance of 1.
    for (long d = 0; d < 9; ++d) ASSERT_LE(std::fabs(at(out, b, h, w, d) - 256 * p[size_t(d)]), 1.0);
  });
}

TEST(SoftmaxSmallDepth, EdgesAndRefusals) {
  for (uint32_t D : {2u, 17u}) {
    OneOp t;
    auto* in = t.crouton<QUint8Crouton>({1, 1, 1, D});
    auto* out = t.crouton<QUint8Crouton>({1, 1, 1, D});
    auto* params = t.flat<Int32>({1, 1, 1, 32});
    std::string log;
    // This refusal comes when the op runs, as status 255 with a logged error, unlike the
    // Softmax_Crouton refusals above, which come when the blob is loaded.
    EXPECT_EQ(run_op(t, "Softmax_Crouton_smalld@cB*2.fi", {in, params}, {out}, &log), 255);
    EXPECT_NE(log.find("ERROR:bad depth for small_d"), std::string::npos) << log;
  }
  {
    // A dominant value at output step 1/256 saturates at 255; beta 0 gives equal codes.
    OneOp t;
    auto* in = t.crouton<QUint8Crouton>({1, 1, 2, 5});
    auto* out = t.crouton<QUint8Crouton>({1, 1, 2, 5}, {0, 0, 0, 0}, 0, 1.0f / 256);
    auto* params = t.flat<Int32>({1, 1, 1, 32});
    kora::ops::softmax_smalld_params(2.0f, 1.0f, 1.0f / 256, params->data_ptr());
    // The one large code is 190 above the others, an exponent of -380 at beta 2 and step 1, so the
    // others round to 0 and the winner's 256 saturates at 255.
    for (long d = 0; d < 5; ++d) at(in, 0, 0, 0, d) = d == 2 ? 200 : 10;
    ASSERT_EQ(run_op(t, "Softmax_Crouton_smalld@cB*2.fi", {in, params}, {out}), 0);
    EXPECT_EQ(at(out, 0, 0, 0, 2), 255);
    EXPECT_EQ(at(out, 0, 0, 0, 0), 0);
    int32_t words[32];
    kora::ops::softmax_smalld_params(0.0f, 1.0f, 1.0f / 256, words);
    int16_t hw[64];
    // The 32 parameter words are looked at as 64 halfwords, 128 bytes. With beta 0 the first 32 of
    // them must be equal, as no difference between codes may change a weight.
    std::memcpy(hw, words, 128);
    for (int j = 0; j < 32; ++j) EXPECT_EQ(hw[j], 0x7FFF);
    EXPECT_EQ(hw[32], 16384);
  }
  {
    LogCapture cap;
    int32_t words[32];
    // A negative beta is refused with an exception while the parameters are built, although the
    // Softmax_Crouton ops accept one. The log capture has to exist before the call, because the
    // message is written before the throw.
    EXPECT_THROW(kora::ops::softmax_smalld_params(-1.0f, 1.0f, 1.0f, words), std::runtime_error);
    EXPECT_NE(cap.text().find("ERROR:softmax_smalld: bad beta input"), std::string::npos);
  }
}

}  // namespace
