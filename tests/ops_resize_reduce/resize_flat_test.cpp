// Flat 8-bit bilinear slice forms: the 4x kernel (against its formula written
// out here and the exact resize), the core path, and the table-driven general
// form against the exact resize within one code.
#include "kernels/resize_kernels.h"
#include "op/op_table.h"
#include "rr_util.h"

namespace {

using namespace rrtest;
using namespace Tdefs;

// Runs the flat bilinear resize ops on 8-bit tensors and compares the output codes with a
// floating-point resize computed here. axis() derives a fixed-point step and start for one
// dimension; rec() packs them into the record the ops take, and table() turns them into weights
// and indices per output for the general form. run_flat() builds both dimensions this way and
// allows one code of difference from exact(). The direct kernel test wants an exact match with its
// integer formula, and the last test damages one table or record entry at a time.
struct Axis {
  uint64_t step;
  int64_t start;
};
// Positions are in input pixels with 32 fraction bits, and O / 2 rounds the step to nearest. From
// 4 to 8 the step is 0x80000000 (0.5); half-pixel centres then start at 0.25 - 0.5 = -0.25, so
// start can be negative.
Axis axis(uint32_t I, uint32_t O, bool half) {
  const uint64_t step = ((uint64_t(I) << 32) + O / 2) / O;
  return {step, half ? (int64_t(step) >> 1) - 0x80000000ll : 0};
}
// Whole-axis record (the input slice is the whole input).
ConcreteTensor<Int32>* rec(OneOp& t, uint32_t I, uint32_t O, Axis a) {
  auto* x = t.flat<Int32>({1, 1, 1, 12});
  const int64_t last = (a.start + int64_t(a.step) * (O - 1)) >> 32;
  const int32_t w[12] = {int32_t(I), int32_t(O), int32_t(uint32_t(a.step)), int32_t(uint32_t(a.step >> 32)),
                         int32_t(uint32_t(uint64_t(a.start))), int32_t(a.start >> 32),
                         int32_t(std::min<int64_t>(I, last + 2)), 0, 0, int32_t(I),
                         int32_t(uint32_t(a.step)), int32_t(uint32_t(a.step >> 32))};
  for (unsigned i = 0; i < 12; ++i) x->data_ptr()[i] = w[i];
  return x;
}
// Preparation's table: 2P weights, then 2P indices (P = entries / 2).
ConcreteTensor<Int32>* table(OneOp& t, uint32_t I, uint32_t O, Axis a) {
  const uint32_t P = (O + 1) / 2 + 1;  // 2P entries: P words of weights, then P words of indices
  auto* x = t.flat<Int32>({1, 1, 2, P});
  auto* h = reinterpret_cast<uint16_t*>(x->data_ptr());
  // For O = 8, P is 5: ten weights, then ten indices, with the two spare entries of each left at
  // zero.
  for (uint32_t k = 0; k < 4 * P; ++k) h[k] = 0;
  for (uint32_t k = 0; k < O; ++k) {
    // The step is rounded, so a position meant for a whole pixel can fall a few units short; the
    // extra 256 units (2^-24 of a pixel) lift it over before the shift takes the floor.
    const int64_t p = a.start + 256 + int64_t(a.step) * k;
    const int64_t n = p >> 32;
    const int64_t idx = std::clamp<int64_t>(n, 0, int64_t(I) - 1);
    // Keeps the top 15 fraction bits: 0.25 becomes 8192 of 32768. Before the first pixel and from
    // the last one on, the weight is 0 and the clamped index alone supplies the value, as for a
    // position of -0.25, which uses pixel 0.
    h[k] = (n < 0 || n >= int64_t(I) - 1) ? 0 : uint16_t(uint32_t(uint64_t(p)) >> 17);
    h[2 * P + k] = uint16_t(idx);
  }
  return x;
}

template <typename T>
double exact(ConcreteTensor<T> const* in, uint32_t OH, uint32_t OW, bool half, long b, long y, long x, long d) {
  auto ax = [&](uint32_t I, uint32_t O, long i, long& lo, long& hi, double& f) {
    double p = half ? (i + 0.5) * double(I) / O - 0.5 : i * double(I) / O;
    if (p < 0) p = 0;
    lo = long(std::floor(p));
    // From the last pixel on there is no right neighbour, so both taps name that pixel and the
    // fraction is dropped, matching the zero weight in table().
    if (lo >= long(I) - 1) {
      lo = hi = long(I) - 1;
      f = 0;
    } else {
      hi = lo + 1;
      f = p - lo;
    }
  };
  long y0, y1, x0, x1;
  double fy, fx;
  ax(in->dim(1), OH, y, y0, y1, fy);
  ax(in->dim(2), OW, x, x0, x1, fx);
  auto v = [&](long yy, long xx) {
    const long i[4] = {b, yy, xx, d};
    return double(*in->element_ptr(4, i));
  };
  return (1 - fy) * ((1 - fx) * v(y0, x0) + fx * v(y0, x1)) + fy * ((1 - fx) * v(y1, x0) + fx * v(y1, x1));
}

template <typename T>
void run_flat(char const* sig, bool general, uint32_t H, uint32_t W, uint32_t D, uint32_t OH, uint32_t OW, bool half) {
  SCOPED_TRACE(::testing::Message() << sig << " " << H << "x" << W << " -> " << OH << "x" << OW << " half " << half);
  OneOp t;
  auto* in = t.flat<T>({2, H, W, D}, 0, 1.0f);
  for (unsigned i = 0; i < in->total_storage_elements(); ++i) in->data_ptr()[i] = uint8_t((i * 2654435761u + g_salt) >> 24);
  auto* out = t.flat<T>({2, OH, OW, D}, 0, 1.0f);
  const Axis ah = axis(H, OH, half), aw = axis(W, OW, half);
  // The order matters: input, row record, column record, then the row and column tables for the
  // general form.
  std::vector<Tensor const*> ins = {in, rec(t, H, OH, ah), rec(t, W, OW, aw)};
  if (general) {
    ins.push_back(table(t, H, OH, ah));
    ins.push_back(table(t, W, OW, aw));
  }
  Op* op = t.load(sig, ins, {out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  int bad = 0;
  for (long b = 0; b < 2; ++b)
    for (long y = 0; y < long(OH); ++y)
      for (long x = 0; x < long(OW); ++x)
        for (long d = 0; d < long(D); ++d) {
          const long i[4] = {b, y, x, d};
          const double want = exact(in, OH, OW, half, b, y, x, d);
          if (std::fabs(double(*out->element_ptr(4, i)) - want) > 1.0 && ++bad < 5)
            ADD_FAILURE() << b << "," << y << "," << x << "," << d << ": " << int(*out->element_ptr(4, i)) << " want " << want;
        }
}

TEST(ResizeBilinearFlat, FourTimesKernelCorePathAndTables) {
  run_flat<QuantUint8>("ResizeBilinear_slice_flat@fB*2.fi*2", false, 2, 8, 16, 8, 32, false);  // the 4x kernel
  run_flat<QuantUint8_TCM>("ResizeBilinear_slice_flat@FB*2.fi*2", false, 2, 8, 16, 8, 32, true);   // half-pixel: the core
  run_flat<QuantUint8>("ResizeBilinear_general_slice_flat@fB*2.fi*4", true, 4, 8, 4, 8, 16, true);
  run_flat<QuantUint8_TCM>("ResizeBilinear_general_slice_flat@FB*2.fi*4", true, 5, 7, 3, 8, 30, false);
  run_flat<QuantUint8>("ResizeBilinear_general_slice_flat.non.tcm@fB*2.fi*4", true, 2, 8, 16, 8, 32, false);
  run_flat<QuantUint8_TCM>("ResizeBilinear_general_slice_flat.non.tcm@FB*2.fi*4", true, 4, 8, 4, 8, 16, true);
}

TEST(ResizeBilinearFlat, FourTimesKernelFormula) {
  const uint32_t H = 3, W = 5, D = 3;
  std::vector<uint8_t> in(H * W * D), out(8 * 20 * D);
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t((i * 97 + g_salt) % 256);
  resize_bilinear_flat_u8_x4(out.data(), in.data(), 1, 8, 20, H, W, D, 1);
  for (uint32_t R = 0; R < 8; ++R)
    for (uint32_t C = 0; C < 20; ++C)
      for (uint32_t d = 0; d < D; ++d) {
        // The slice starts at row 1, so the 8 output rows use input rows 1 and 2, and r1 clamps at
        // 2. The weights sum to 16 and the 8 rounds: i = 1, j = 0 with codes 10 and 30 in rows r
        // and r1 gives (120 + 120 + 8) >> 4 = 15.
        const uint32_t r = 1 + R / 4, i = R % 4, x = C / 4, j = C % 4;
        const uint32_t r1 = std::min(r + 1, H - 1), x1 = std::min(x + 1, W - 1);
        auto p = [&](uint32_t yy, uint32_t xx) { return uint32_t(in[(yy * W + xx) * D + d]); };
        const uint32_t want =
            ((4 - i) * (4 - j) * p(r, x) + (4 - i) * j * p(r, x1) + i * (4 - j) * p(r1, x) + i * j * p(r1, x1) + 8) >> 4;
        ASSERT_EQ(out[(R * 20 + C) * D + d], want) << R << "," << C << "," << d;
      }
}

TEST(ResizeBilinearFlat, BadTablesAreRefusedBeforeAnyWrite) {
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    OneOp t;
    auto* in = t.flat<QuantUint8>({1, 4, 8, 4}, 0, 1.0f);
    auto* out = t.flat<QuantUint8>({1, 8, 16, 4}, 0, 1.0f);
    std::memset(out->data_ptr(), 0xC3, out->total_storage_bytes());
    const Axis ah = axis(4, 8, true), aw = axis(8, 16, true);
    auto* tr = table(t, 4, 8, ah);
    auto* tc = table(t, 8, 16, aw);
    auto* rr = rec(t, 4, 8, ah);
    auto* h = reinterpret_cast<uint16_t*>(tc->data_ptr());
    const uint32_t P = tc->dim(3);
    // Each k damages one entry of otherwise valid inputs before the op is loaded. Columns run from
    // 0 to 7, so 8 is the first bad index; the row table has 2P = 10 entries, so 100 lies beyond
    // it.
    if (k == 0) h[3] = 40000;                // a weight above 32768
    if (k == 1) h[2 * P + 5] = 8;            // a column past the input slice
    if (k == 2) rr->data_ptr()[8] = 100;     // entries past the table
    Op* op = t.load("ResizeBilinear_general_slice_flat@fB*2.fi*4", {in, rr, rec(t, 8, 16, aw), tr, tc}, {out});
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(run_logged(t, op).first, -1);
    for (unsigned i = 0; i < out->total_storage_bytes(); ++i) ASSERT_EQ(out->data_ptr()[i], 0xC3);
  }
}

}  // namespace
