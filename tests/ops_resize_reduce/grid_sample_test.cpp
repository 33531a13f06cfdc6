// Grid sampling (reference) against sampling written out here.
#include "grid_sample_tables.h"
#include "op/op_table.h"
#include "rr_util.h"

namespace {

using namespace rrtest;
using namespace Tdefs;

// Settings of one sampling run. In model below, mode 1 picks the nearest pixel and other modes
// interpolate bilinearly; pad 0 reads zero outside the input, 1 clamps to the border, and 2
// reflects and then clamps.
struct GridCase {
  bool align;
  int32_t mode, pad;
};

// Computes one output value in double precision: maps the grid pair to pixel coordinates, applies
// the padding rule to the coordinates, then reads one pixel or blends four. gx runs along the
// width (dim 2) and gy along the height (dim 1).
double model(Tensor const* in, long b, double gx, double gy, long c, GridCase g) {
  const long H = long(in->dim(1)), W = long(in->dim(2));
  // With align, -1 and 1 land on the centres of the first and last pixels; without it, on the
  // outer edges. For W = 4 that is 0 and 3 against -0.5 and 3.5.
  double x = g.align ? (gx + 1) * 0.5 * (W - 1) : ((gx + 1) * W - 1) * 0.5;
  double y = g.align ? (gy + 1) * 0.5 * (H - 1) : ((gy + 1) * H - 1) * 0.5;
  // The limits come in doubled so that half-pixel edges stay whole numbers. The distance from the
  // lower limit is cut into spans: an even span count runs forward, an odd one is mirrored. For W
  // = 4 without align, v = -1.5 gives mn = -0.5, span = 4, t = 1, and so 0.5.
  auto refl = [](double v, double lo, double hi) {
    // An aligned axis of size 1 has no span, and the division below would be by zero; its single
    // pixel is at 0.
    if (lo == hi) return 0.0;
    const double mn = lo / 2, span = (hi - lo) / 2, t = std::fabs(v - mn);
    const double e = std::fmod(t, span);
    return (long(std::floor(t / span)) % 2 == 0) ? e + mn : span - e + mn;
  };
  if (g.pad == 2) {
    x = g.align ? refl(x, 0, 2.0 * (W - 1)) : refl(x, -1, 2.0 * W - 1);
    y = g.align ? refl(y, 0, 2.0 * (H - 1)) : refl(y, -1, 2.0 * H - 1);
  }
  // Reflection also needs the clamp: without align it can return values up to half a pixel
  // outside, such as 3.5 for W = 4, which becomes 3.
  if (g.pad >= 1) {
    x = std::min(std::max(x, 0.0), double(W - 1));
    y = std::min(std::max(y, 0.0), double(H - 1));
  }
  // The bounds test also covers the right and lower neighbours after a clamp. At x = W - 1 the
  // neighbour x0 + 1 is outside, but its weight fx is 0, so the border value is unchanged.
  auto v = [&](long yy, long xx) { return (xx < 0 || yy < 0 || xx >= W || yy >= H) ? 0.0 : read_at(in, b, yy, xx, c); };
  // std::round takes halves away from zero: 2.5 goes to 3, and -0.5 to -1, which is outside and
  // reads zero.
  if (g.mode == 1) return v(long(std::round(y)), long(std::round(x)));
  // Floor rather than truncation, so the fraction stays in [0, 1) for negative positions: x = -0.5
  // gives x0 = -1 and fx = 0.5.
  const long x0 = long(std::floor(x)), y0 = long(std::floor(y));
  const double fx = x - x0, fy = y - y0;
  return v(y0, x0) * (1 - fx) * (1 - fy) + v(y0, x0 + 1) * fx * (1 - fy) + v(y0 + 1, x0) * (1 - fx) * fy +
         v(y0 + 1, x0 + 1) * fx * fy;
}

// Mode and pad reach the op as one-element Int32 tensors, the closing fi*2 of GridSample@t*4.fi*2;
// the t*4 covers the output, input, grid and align scalar.
ConcreteTensor<Int32>* word(OneOp& t, int32_t v) {
  auto* x = t.flat<Int32>({1, 1, 1, 1});
  x->data_ptr()[0] = v;
  return x;
}

TEST(GridSampleReference, EveryModeAgainstTheModel) {
  for (bool align : {false, true})
    for (int32_t mode : {0, 1})
      for (int32_t pad : {0, 1, 2}) {
        const GridCase g{align, mode, pad};
        SCOPED_TRACE(::testing::Message() << "align " << align << " mode " << mode << " pad " << pad);
        OneOp t;
        // Height 5 and width 4 differ, so an op that swapped the axes would not match the model;
        // two batches and three channels check those strides as well.
        auto* in = t.flat<PlainFloat>({2, 5, 4, 3});
        fill_values(in, 3);
        auto* grid = t.flat<PlainFloat>({2, 3, 7, 2});
        for (unsigned i = 0; i < grid->total_storage_elements(); ++i) grid->data_ptr()[i] = value_at(i, 77) * 0.2f;
        auto* out = t.flat<PlainFloat>({2, 3, 7, 3});
        Op* op = t.load("GridSample@t*4.fi*2", {in, grid, t.scalar<DType::Float32>(align ? 1.0f : 0.0f), word(t, mode),
                                                word(t, pad)},
                        {out});
        ASSERT_NE(op, nullptr);
        ASSERT_EQ(t.run(op), 0);
        for (long b = 0; b < 2; ++b)
          for (long h = 0; h < 3; ++h)
            for (long w = 0; w < 7; ++w)
              for (long c = 0; c < 3; ++c) {
                const double want = model(in, b, read_at(grid, b, h, w, 0), read_at(grid, b, h, w, 1), c, g);
                ASSERT_NEAR(read_at(out, b, h, w, c), want, 1e-4) << b << h << w << c;
              }
      }
}

TEST(GridSampleReference, EdgesAndDimensionChecks) {
  OneOp t;
  auto* in = t.flat<PlainFloat>({1, 1, 4, 1});
  for (int i = 0; i < 4; ++i) in->data_ptr()[i] = float(10 * (i + 1));
  auto* grid = t.flat<PlainFloat>({1, 1, 3, 2});
  // Without align and with W = 4, x = ((gx + 1) * 4 - 1) / 2, so gx = 0.5 gives 2.5. H is 1 and gy
  // is 0, which puts y exactly on row 0, and x alone decides the result.
  const float g[6] = {-1.0f, 0.0f, -1.5f, 0.0f, 0.5f, 0.0f};  // x = -0.5, -1.5, 2.5
  for (int i = 0; i < 6; ++i) grid->data_ptr()[i] = g[i];
  auto* zeros = t.flat<PlainFloat>({1, 1, 3, 1});
  auto* refl = t.flat<PlainFloat>({1, 1, 3, 1});
  auto* near = t.flat<PlainFloat>({1, 1, 3, 1});
  auto* f = t.scalar<DType::Float32>(0.0f);
  Op* a = t.load("GridSample@t*4.fi*2", {in, grid, f, word(t, 0), word(t, 0)}, {zeros});
  Op* b = t.load("GridSample@t*4.fi*2", {in, grid, f, word(t, 0), word(t, 2)}, {refl});
  Op* c = t.load("GridSample@t*4.fi*2", {in, grid, f, word(t, 1), word(t, 0)}, {near});
  ASSERT_TRUE(a && b && c);
  ASSERT_EQ(t.run(a), 0);
  ASSERT_EQ(t.run(b), 0);
  ASSERT_EQ(t.run(c), 0);
  EXPECT_EQ(zeros->data_ptr()[0], 5.0f);  // half of column 0, half of the zero outside
  // Position 0.5 lies halfway between the values 10 and 20.
  EXPECT_EQ(refl->data_ptr()[1], 15.0f);  // -1.5 reflects to 0.5
  EXPECT_EQ(near->data_ptr()[2], 40.0f);  // 2.5 rounds to column 3
  // Mismatched sizes, and an input with fewer batch elements than the grid.
  for (auto dims : {std::vector<uint32_t>{1, 1, 2, 1}, std::vector<uint32_t>{1, 1, 3, 2}}) {
    // The first output is 2 wide against the grid's 3, the second has 2 channels against the
    // input's 1. The fill of 1.0 lets the check below show that a refused run writes nothing.
    auto* o = t.flat<PlainFloat>(dims);
    for (unsigned i = 0; i < o->total_storage_elements(); ++i) o->data_ptr()[i] = 1.0f;
    Op* op = t.load("GridSample@t*4.fi*2", {in, grid, f, word(t, 0), word(t, 0)}, {o});
    ASSERT_NE(op, nullptr);
    auto [st, log] = run_logged(t, op);
    EXPECT_EQ(st, 2);
    // The expected text stops before the output size because that part changes with each pass of
    // the loop.
    EXPECT_NE(log.find("Wrong dimensions. Input size is [1, 1, 4, 1], Grid size is [1, 1, 3, 2] and Output size is"),
              std::string::npos)
        << log;
    for (unsigned i = 0; i < o->total_storage_elements(); ++i) EXPECT_EQ(o->data_ptr()[i], 1.0f);
  }
  // Grid and output agree on two batches while the input has one, so this checks that a single
  // input batch is refused and not repeated.
  auto* grid2 = t.flat<PlainFloat>({2, 1, 3, 2});
  auto* o2 = t.flat<PlainFloat>({2, 1, 3, 1});
  Op* op = t.load("GridSample@t*4.fi*2", {in, grid2, f, word(t, 0), word(t, 0)}, {o2});
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(run_logged(t, op).first, 2);
}

}  // namespace

namespace {

// The parameter block as preparation writes it.
std::vector<int32_t> param_block(uint32_t H, uint32_t W, bool align, int32_t pad, int32_t zg, float sg, int32_t c) {
  // Returns 13 words. Words 0 to 3 hold a step and an offset for x and then for y; 6 and 7 the
  // lower limit over the span, 8 the lower limit, 9 and 10 eight times the span, and 11 and 12 the
  // upper limit. Words 4 and 5 stay zero.
  std::vector<int32_t> p(13, 0);
  auto q16 = [](double v) { return int32_t(std::llround(v * 65536.0)); };
  for (int axis = 0; axis < 2; ++axis) {
    const double size = axis == 0 ? W : H;
    // Rewrites the coordinate mapping as A * (code - zg) + B. Expanding ((g + 1) * size - 1) / 2
    // gives g * size / 2 + (size - 1) / 2, and the aligned form has the same constant, so align
    // changes A alone. A width of 7 gives B = 3.
    double A = align ? sg * (size - 1) / 2 : sg * size / 2, B = (size - 1) / 2;
    // The span is divided by below, so an aligned axis must have a size of at least 2, as the
    // callers here ensure.
    const double span = align ? size - 1 : size, mn = align ? 0.0 : -0.5;
    // For reflection, the step and the centre are expressed as fractions of the span instead of
    // pixels.
    if (pad == 2) {
      A /= span;
      B /= span;
    }
    // The step is stored with 31 fraction bits, so its magnitude must stay below 1 to fit an
    // int32_t. A scale of 1.1 / 128 over a width of 7 gives about 0.03.
    p[2 * axis] = int32_t(std::llround(A * 2147483648.0));
    // Moves the origin from the zero point zg to code c, so the position becomes A * (code - c)
    // plus this word. The callers here pass c equal to zg, which makes the correction zero.
    p[2 * axis + 1] = q16(B + A * (c - zg));
    p[6 + axis] = q16(mn / span);
    p[9 + axis] = int32_t(std::llround(8 * span));
    p[11 + axis] = q16(mn + span);
    // Written on both passes with the same value, since mn depends on align and not on the axis.
    p[8] = q16(mn);
  }
  return p;
}

// Runs one quantised form and compares its output codes with double-precision sampling of the
// input codes. Input and output share a scale and zero point, so codes compare directly, and tol
// is counted in codes.
template <typename T>
void run_opt(char const* sig, bool align, int32_t mode, int32_t pad, double tol) {
  SCOPED_TRACE(::testing::Message() << sig << " align " << align << " mode " << mode << " pad " << pad);
  using E = typename CT<T>::element_type;
  constexpr bool wide = sizeof(E) == 2;
  const int32_t c = wide ? 32768 : 128, zg = c;
  // Takes the grid slightly past [-1, 1] so that the padding rules come into play: for 8 bits,
  // code 0 is -1.1 and code 255 about 1.09.
  const float sg = float(1.1 / c);
  // A non-zero zero point exposes an op that fills outside pixels with code 0 instead of the code
  // for real zero.
  const int32_t zin = wide ? 1000 : 10;
  const uint32_t B = 2, H = 5, W = 7, D = 3, Ho = 4, Wo = 9;
  OneOp t;
  auto* in = t.flat<T>({B, H, W, D}, zin, 0.5f);
  auto* grid = t.flat<T>({B, Ho, Wo, 2}, zg, sg);
  auto* out = t.flat<T>({B, Ho, Wo, D}, zin, 0.5f);
  uint32_t k = 99 + g_salt;
  for (unsigned i = 0; i < in->total_storage_elements(); ++i) {
    k = k * 1103515245u + 12345u;
    // The draw uses bits from 8 upwards because the low bits of this kind of generator repeat
    // after a short period.
    in->data_ptr()[i] = E((k >> 8) % (wide ? 65536u : 256u));
  }
  for (unsigned i = 0; i < grid->total_storage_elements(); ++i) {
    k = k * 1103515245u + 12345u;
    grid->data_ptr()[i] = E((k >> 8) % (wide ? 65536u : 256u));
  }
  auto* words = t.flat<Int32>({1, 1, 1, 13});
  const auto pb = param_block(H, W, align, pad, zg, sg, c);
  for (unsigned i = 0; i < 13; ++i) words->data_ptr()[i] = pb[i];
  auto word = [&](int32_t v) {
    auto* x = t.flat<Int32>({1, 1, 1, 1});
    x->data_ptr()[0] = v;
    return x;
  };
  auto* table = t.flat<Int32>({1, 1, 1, 160});
  kdu::gridsample::fill_depth_table(table->data_ptr(), D, sizeof(E));
  // The signature counts output, input and grid as the *3, then the align scalar as t, then mode,
  // pad, table and parameter words as fi*4.
  Op* op = t.load(sig, {in, grid, t.scalar<DType::Float32>(align ? 1.0f : 0.0f), word(mode), word(pad), table, words},
                  {out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  int bad = 0;
  for (long b = 0; b < long(B); ++b)
    for (long h = 0; h < long(Ho); ++h)
      for (long w = 0; w < long(Wo); ++w) {
        const long g0[4] = {b, h, w, 0}, g1[4] = {b, h, w, 1};
        const double gx = sg * (double(*grid->element_ptr(4, g0)) - zg), gy = sg * (double(*grid->element_ptr(4, g1)) - zg);
        double x = align ? (gx + 1) * 0.5 * (W - 1) : ((gx + 1) * W - 1) * 0.5;
        double y = align ? (gy + 1) * 0.5 * (H - 1) : ((gy + 1) * H - 1) * 0.5;
        // Needs no guard for an empty span, because H = 5 and W = 7 are fixed here.
        auto refl = [](double v, double lo, double hi) {
          const double mn = lo / 2, span = (hi - lo) / 2, tt = std::fabs(v - mn);
          const double e = std::fmod(tt, span);
          return (long(std::floor(tt / span)) % 2 == 0) ? e + mn : span - e + mn;
        };
        if (pad == 2) {
          x = align ? refl(x, 0, 2.0 * (W - 1)) : refl(x, -1, 2.0 * W - 1);
          y = align ? refl(y, 0, 2.0 * (H - 1)) : refl(y, -1, 2.0 * H - 1);
        }
        if (pad >= 1) {
          x = std::clamp(x, 0.0, double(W - 1));
          y = std::clamp(y, 0.0, double(H - 1));
        }
        // Close to a tie, a small fixed-point error can pick the other pixel. Skipping points
        // within 0.001 of one half lets nearest mode demand exact codes elsewhere.
        if (mode == 1 && (std::fabs(x - std::floor(x) - 0.5) < 1e-3 || std::fabs(y - std::floor(y) - 0.5) < 1e-3)) continue;
        for (long ch = 0; ch < long(D); ++ch) {
          auto v = [&](long yy, long xx) -> double {
            if (xx < 0 || yy < 0 || xx >= long(W) || yy >= long(H)) return zin;
            const long e[4] = {b, yy, xx, ch};
            return double(*in->element_ptr(4, e));
          };
          double want;
          if (mode == 1) {
            want = v(long(std::floor(y + 0.5)), long(std::floor(x + 0.5)));
          } else {
            const long x0 = long(std::floor(x)), y0 = long(std::floor(y));
            const double fx = x - x0, fy = y - y0;
            want = v(y0, x0) * (1 - fx) * (1 - fy) + v(y0, x0 + 1) * fx * (1 - fy) + v(y0 + 1, x0) * (1 - fx) * fy +
                   v(y0 + 1, x0 + 1) * fx * fy;
          }
          const long oc[4] = {b, h, w, ch};
          const double got = double(*out->element_ptr(4, oc));
          // The count rises on mismatches alone, and the first four are reported, which keeps the
          // log short when a whole form is wrong.
          if (std::fabs(got - want) > tol && ++bad < 5)
            ADD_FAILURE() << b << "," << h << "," << w << "," << ch << ": " << got << " want " << want << " at " << x << "," << y;
        }
      }
}

TEST(GridSampleOptimised, FixedPointFormsAgainstTheModel) {
  for (bool align : {false, true})
    for (int32_t mode : {0, 1})
      for (int32_t pad : {0, 1, 2}) {
        // Nearest mode copies codes, so its tolerance is 0; bilinear mode rounds and is allowed 3
        // codes at 8 bits or 8 codes at 16 bits.
        run_opt<QuantUint8>("GridSample@fB*3.t.fi*4", align, mode, pad, mode == 1 ? 0.0 : 3.0);
        run_opt<QuantUint16>("GridSample@fH*3.t.fi*4", align, mode, pad, mode == 1 ? 0.0 : 8.0);
      }
  run_opt<QuantUint8_TCM>("GridSample@FB*3.t.fi*4", false, 0, 1, 3.0);
  run_opt<QuantUint16_TCM>("GridSample@FH*3.t.fi*4", true, 0, 2, 8.0);
  run_opt<QuantUint8>("GridSample.shortD@fB*3.t.fi*4", false, 0, 0, 3.0);
  run_opt<QuantUint8_TCM>("GridSample.shortD@FB*3.t.fi*4", true, 1, 1, 0.0);
  run_opt<QuantUint16>("GridSample.shortD@fH*3.t.fi*4", false, 0, 2, 8.0);
  run_opt<QuantUint16_TCM>("GridSample.shortD@FH*3.t.fi*4", false, 0, 0, 8.0);
}

// The gather form (shortD on TCM) against the fixed-point form on main
// memory, code for code, over depths that fill a vector with several points,
// one point, and runs of 64 channels, with partial last groups.
template <typename TT, typename TM>
void gather_equals_fixed(char const* gather_sig, char const* fixed_sig, uint32_t D, int32_t mode, int32_t pad,
                         bool align, bool foreign_controls = false) {
  SCOPED_TRACE(::testing::Message() << gather_sig << " D " << D << " mode " << mode << " pad " << pad << " align "
                                    << align);
  using E = typename CT<TT>::element_type;
  constexpr bool wide = sizeof(E) == 2;
  const int32_t c = wide ? 32768 : 128;
  const float sg = float(1.3 / c);  // reaches outside the input
  // Also the fill for outside pixels, so both forms must take it from the tensor's zero point to
  // agree.
  const int32_t zin = wide ? 4321 : 37;
  const uint32_t B = 2, H = 4, W = 6, Ho = 3, Wo = 7;
  OneOp t;
  auto* in_t = t.flat<TT>({B, H, W, D}, zin, 0.25f);
  auto* in_m = t.flat<TM>({B, H, W, D}, zin, 0.25f);
  auto* grid_t = t.flat<TT>({B, Ho, Wo, 2}, c, sg);
  auto* grid_m = t.flat<TM>({B, Ho, Wo, 2}, c, sg);
  auto* out_t = t.flat<TT>({B, Ho, Wo, D}, zin, 0.25f);
  auto* out_m = t.flat<TM>({B, Ho, Wo, D}, zin, 0.25f);
  uint32_t k = 4242 + D + g_salt;
  auto next = [&] {
    k = k * 1103515245u + 12345u;
    return E((k >> 8) % (wide ? 65536u : 256u));
  };
  // One draw goes to both tensors at the same storage index, so the two forms see identical codes;
  // the grids below are filled the same way.
  for (unsigned i = 0; i < in_t->total_storage_elements(); ++i) in_t->data_ptr()[i] = in_m->data_ptr()[i] = next();
  for (unsigned i = 0; i < grid_t->total_storage_elements(); ++i) grid_t->data_ptr()[i] = grid_m->data_ptr()[i] = next();
  // A pattern in the gather output makes elements that the op leaves unwritten likely to differ
  // from the fixed-point result.
  for (unsigned i = 0; i < out_t->total_storage_elements(); ++i) out_t->data_ptr()[i] = E(0x5A5A);
  auto* words = t.flat<Int32>({1, 1, 1, 13});
  const auto pb = param_block(H, W, align, pad, c, sg, c);
  for (unsigned i = 0; i < 13; ++i) words->data_ptr()[i] = pb[i];
  auto* table = t.flat<Int32>({1, 1, 1, 160});
  kdu::gridsample::fill_depth_table(table->data_ptr(), D, sizeof(E));
  // Words 0 to 95 as another preparer may fill them: the gather form must
  // not depend on them.
  if (foreign_controls)
    for (unsigned i = 0; i < 96; ++i) table->data_ptr()[i] = int32_t(0xA5A5A5A5u ^ (i * 0x01010101u));
  auto* f = t.scalar<DType::Float32>(align ? 1.0f : 0.0f);
  Op* g = t.load(gather_sig, {in_t, grid_t, f, word(t, mode), word(t, pad), table, words}, {out_t});
  Op* m = t.load(fixed_sig, {in_m, grid_m, f, word(t, mode), word(t, pad), table, words}, {out_m});
  ASSERT_TRUE(g && m);
  ASSERT_EQ(t.run(g), 0);
  ASSERT_EQ(t.run(m), 0);
  // Compares with no tolerance and skips no ties: both forms have to round alike, not merely come
  // close to the exact answer.
  for (unsigned i = 0; i < out_t->total_storage_elements(); ++i)
    ASSERT_EQ(unsigned(out_t->data_ptr()[i]), unsigned(out_m->data_ptr()[i])) << "element " << i;
}

TEST(GridSampleGather, EqualsTheFixedPointFormOnRandomInputs) {
  // The depths lie on both sides of 32 and 64; 33 and 65 leave a last group of one channel, and
  // 130 is two runs of 64 plus two.
  for (uint32_t D : {1u, 3u, 5u, 17u, 32u, 33u, 64u, 65u, 130u})
    for (int32_t mode : {0, 1})
      for (int32_t pad : {0, 1, 2}) {
        // Align follows the parity of D + pad and is inverted for 16 bits, so both settings occur
        // at both widths without doubling the runs.
        const bool align = (D + pad) % 2 == 0;
        gather_equals_fixed<QuantUint8_TCM, QuantUint8>("GridSample.shortD@FB*3.t.fi*4", "GridSample@fB*3.t.fi*4", D,
                                                        mode, pad, align);
        gather_equals_fixed<QuantUint16_TCM, QuantUint16>("GridSample.shortD@FH*3.t.fi*4", "GridSample@fH*3.t.fi*4",
                                                          D, mode, pad, !align);
      }
}

TEST(GridSampleGather, OnlyTheChannelOffsetsOfTheTableAreChecked) {
  // One depth below 32, one equal to it and one above 64, each with bilinear sampling at 8 bits
  // and nearest at 16 bits.
  for (uint32_t D : {3u, 32u, 65u}) {
    gather_equals_fixed<QuantUint8_TCM, QuantUint8>("GridSample.shortD@FB*3.t.fi*4", "GridSample@fB*3.t.fi*4", D, 0,
                                                    1, false, true);
    gather_equals_fixed<QuantUint16_TCM, QuantUint16>("GridSample.shortD@FH*3.t.fi*4", "GridSample@fH*3.t.fi*4", D,
                                                      1, 2, true, true);
  }
}

TEST(GridSampleGather, DepthTableOffsetsAndAMismatchedTableRefused) {
  int32_t tb[160];
  // Offsets are in bytes and wrap at the depth: for i = 4 the first half holds 1 x 2 = 2, and the
  // second 36 mod 3 = 0.
  kdu::gridsample::fill_depth_table(tb, 3, 2);  // (i mod 3) x 2, ((i + 32) mod 3) x 2
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(tb[96 + i], (i % 3) * 2);
    EXPECT_EQ(tb[128 + i], ((i + 32) % 3) * 2);
  }
  // Above 32 channels the offsets do not wrap at the depth: the last entry is 63 although the
  // depth is 40.
  kdu::gridsample::fill_depth_table(tb, 40, 1);  // above 32: i and i + 32
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(tb[96 + i], i);
    EXPECT_EQ(tb[128 + i], i + 32);
  }
  // The table of another depth (its offsets would reach past a pixel), an
  // all-zero one and a short one: status 2, nothing written.
  for (int which = 0; which < 3; ++which) {
    SCOPED_TRACE(which);
    OneOp t;
    auto* in = t.flat<QuantUint8_TCM>({1, 2, 2, 3}, 0, 1.0f);
    auto* grid = t.flat<QuantUint8_TCM>({1, 1, 2, 2}, 128, 1.0f / 128);
    auto* out = t.flat<QuantUint8_TCM>({1, 1, 2, 3}, 0, 1.0f);
    for (unsigned i = 0; i < 6; ++i) out->data_ptr()[i] = 0xEE;
    // Case 2 is one word short of 160; cases 1 and 2 are left without a call to fill_depth_table.
    auto* table = t.flat<Int32>({1, 1, 1, which == 2 ? 159u : 160u});
    // A depth of 4 puts offset 3 in the table, one byte past a pixel of three 8-bit channels.
    if (which == 0) kdu::gridsample::fill_depth_table(table->data_ptr(), 4, 1);
    auto* words = t.flat<Int32>({1, 1, 1, 13});
    const auto pb = param_block(2, 2, false, 0, 128, 1.0f / 128, 128);
    for (unsigned i = 0; i < 13; ++i) words->data_ptr()[i] = pb[i];
    Op* op = t.load("GridSample.shortD@FB*3.t.fi*4",
                    {in, grid, t.scalar<DType::Float32>(0.0f), word(t, 0), word(t, 0), table, words}, {out});
    ASSERT_NE(op, nullptr);
    auto [st, log] = run_logged(t, op);
    EXPECT_EQ(st, 2);
    EXPECT_NE(log.find("depth table is not the table of depth 3"), std::string::npos) << log;
    for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(out->data_ptr()[i], 0xEE);
  }
}

}  // namespace
