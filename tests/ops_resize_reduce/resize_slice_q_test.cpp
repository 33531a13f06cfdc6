// The 8-bit and 16-bit bilinear slice cores (flat and crouton, main memory
// and TCM) and the graph-output form against the whole-tensor bilinear
// resize written out here, within one code; the rebuilt signatures pinned.
#include "op/op_table.h"
#include "resize_slice_record.h"
#include "rr_util.h"

namespace {

using namespace rrtest;
using namespace Tdefs;
using Rec = ConcreteTensor<Int32>;
using S4 = TensorShape<4>;

// ---- rebuilt signatures: the input slice (no output tensor), the two
// records ("fi*2"), extent, full shape, origin and selector ("s4*4"), ratio
// and the two zero offsets ("t*3"), the graph (empty last code).
template <typename T>
int out_slice(CT<T> const&, Rec const&, Rec const&, S4 const&, S4 const&, S4 const&, S4 const&, Tensor const&,
              Tensor const&, Tensor const&, Graph const&) {
  // Only the type of this function matters: its address is a template argument below, and the body
  // exists so that there is something to take the address of.
  return 0;
}
// The first letter after @ follows the input's layout and memory (f flat, F flat in TCM, c
// crouton, C crouton in TCM) and the second its element width (B 8-bit, H 16-bit). The rest stays
// the same over the eight instances, so a change in how a parameter type is encoded stops the
// build here.
static_assert(kora::op_signature<"*OutputResizeBilinear_slice", &out_slice<QuantUint8>>::view ==
              "*OutputResizeBilinear_slice@fB.fi*2.s4*4.t*3.");
static_assert(kora::op_signature<"*OutputResizeBilinear_slice", &out_slice<QuantUint8_TCM>>::view ==
              "*OutputResizeBilinear_slice@FB.fi*2.s4*4.t*3.");
static_assert(kora::op_signature<"*OutputResizeBilinear_slice", &out_slice<QUint8Crouton>>::view ==
              "*OutputResizeBilinear_slice@cB.fi*2.s4*4.t*3.");
static_assert(kora::op_signature<"*OutputResizeBilinear_slice", &out_slice<QUint8Crouton_TCM>>::view ==
              "*OutputResizeBilinear_slice@CB.fi*2.s4*4.t*3.");
static_assert(kora::op_signature<"*OutputResizeBilinear_slice", &out_slice<QuantUint16>>::view ==
              "*OutputResizeBilinear_slice@fH.fi*2.s4*4.t*3.");
static_assert(kora::op_signature<"*OutputResizeBilinear_slice", &out_slice<QuantUint16_TCM>>::view ==
              "*OutputResizeBilinear_slice@FH.fi*2.s4*4.t*3.");
static_assert(kora::op_signature<"*OutputResizeBilinear_slice", &out_slice<QUint16Crouton>>::view ==
              "*OutputResizeBilinear_slice@cH.fi*2.s4*4.t*3.");
static_assert(kora::op_signature<"*OutputResizeBilinear_slice", &out_slice<QUint16Crouton_TCM>>::view ==
              "*OutputResizeBilinear_slice@CH.fi*2.s4*4.t*3.");
// ArgmaxResize (not built yet): output Int32_TCM / QuantInt32_TCM, two 8-bit
// crouton inputs in TCM, two records.
int argmax_i(CT<Int32_TCM>&, CT<QUint8Crouton_TCM> const&, CT<QUint8Crouton_TCM> const&, Rec const&, Rec const&) {
  return 0;
}
int argmax_q(CT<QuantInt32_TCM>&, CT<QUint8Crouton_TCM> const&, CT<QUint8Crouton_TCM> const&, Rec const&, Rec const&) {
  return 0;
}
// With a non-const first parameter the output's own code comes first; the two crouton inputs and
// the two records then collapse into *2 groups. The two forms differ in Fi against Fs alone.
static_assert(kora::op_signature<"ArgmaxResize.depth.tcm", &argmax_i>::view == "ArgmaxResize.depth.tcm@Fi.CB*2.fi*2");
static_assert(kora::op_signature<"ArgmaxResize.depth.tcm", &argmax_q>::view == "ArgmaxResize.depth.tcm@Fs.CB*2.fi*2");

// Preparation's records for an I -> O axis (alignment 1), slice [o0, o0 + n).
struct Slice {
  kdu::resize::SliceRecord rec;
  // First input index the slice reads, and how many consecutive ones from there. Callers use these
  // to cut the slice's input out of the full tensor.
  uint32_t in0, in_size;
};
Slice slice_of(uint32_t I, uint32_t O, bool half, uint32_t o0, uint32_t n) {
  // I / O rounded to nearest. A one-element axis gets step 0, so that all outputs read that
  // element.
  uint64_t step = I == 1 ? 0 : ((uint64_t(I) << 32) + O / 2) / O;
  // Half-pixel centres put output 0 at step / 2 - 0.5, which is negative when upscaling: -0.25 for
  // a step of 0.5.
  int64_t start = (half && I != 1) ? (int64_t(step) >> 1) - 0x80000000ll : 0;
  const int64_t p0 = start + int64_t(step) * o0;
  // The shift rounds down, giving the lower neighbour of the first output; positions before the
  // axis start at input 0.
  const int64_t first = p0 > 0 ? (p0 >> 32) : 0;
  // Adding 2^32 - 1 before the shift rounds up, so the upper neighbour of the last output is
  // included. A last position that is already whole needs no further input.
  int64_t last = (p0 + int64_t(step) * (n - 1) + (int64_t(1) << 32) - 1) >> 32;
  if (last < 0) last = 0;
  const int64_t end = std::min<int64_t>(last + 1, I);
  // The start is stored relative to the slice's first input. It stays negative when p0 is, because
  // first is then 0, and the reader of the record has to clamp it.
  const int64_t s = p0 - (first << 32);
  // Lower neighbour of the last output, counted inside the slice. In the example above it is
  // floor(0.75 + 3.5) = 4, and word 6 becomes min(5, 4 + 2) = 5.
  const int64_t need = (s + int64_t(step) * (n - 1)) >> 32;
  Slice r{};
  r.rec.w[0] = int32_t(end - first);
  r.rec.w[1] = int32_t(n);
  // The step is split into low and high words and stored twice, in words 2 and 3 and again in 10
  // and 11; a test that alters the step has to change both copies.
  r.rec.w[2] = r.rec.w[10] = int32_t(uint32_t(step));
  r.rec.w[3] = r.rec.w[11] = int32_t(uint32_t(step >> 32));
  // The low word goes through unsigned types so that a negative start keeps its two's complement
  // bits; the sign is carried by the high word next to it.
  r.rec.w[4] = int32_t(uint32_t(uint64_t(s)));
  r.rec.w[5] = int32_t(s >> 32);
  r.rec.w[6] = need < 0 ? 2 : int32_t(std::min<int64_t>(end - first, need + 2));
  r.rec.w[7] = int32_t(first);
  r.rec.w[8] = int32_t(o0);
  r.rec.w[9] = int32_t(I);
  r.in0 = uint32_t(first);
  r.in_size = uint32_t(end - first);
  return r;
}
// Copies the twelve words into a flat Int32 tensor of shape 1 x 1 x 1 x 12 made by the test's
// OneOp, the form in which the ops take a record as input.
Rec* record(OneOp& t, kdu::resize::SliceRecord const& r) {
  auto* x = t.flat<Int32>({1, 1, 1, 12});
  for (unsigned i = 0; i < 12; ++i) x->data_ptr()[i] = r.w[i];
  return x;
}

// The exact bilinear value (half-pixel or not) of the full resize.
double model_at(std::vector<double> const& full, uint32_t H, uint32_t W, uint32_t D, uint32_t OH, uint32_t OW,
                bool half, long b, long y, long x, long d) {
  // Finds the two neighbours lo and hi of output i on one axis and the weight f of hi, in plain
  // floating point and without the records, so that an error in slice_of cannot hide in the
  // expected value.
  auto axis = [&](uint32_t I, uint32_t O, long i, long& lo, long& hi, double& f) {
    const double s = double(I) / O;
    double p = half ? (i + 0.5) * s - 0.5 : i * s;
    if (p < 0) p = 0;
    lo = long(std::floor(p));
    // At or past the last input both neighbours are that input and the weight is 0, so nothing
    // beyond the axis is read. With I = 8, O = 16, half-pixel, output 15 lies at 7.25 and takes
    // input 7 alone.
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
  axis(H, OH, y, y0, y1, fy);
  axis(W, OW, x, x0, x1, fx);
  auto v = [&](long yy, long xx) { return full[((size_t(b) * H + yy) * W + xx) * D + d]; };
  return (1 - fy) * ((1 - fx) * v(y0, x0) + fx * v(y0, x1)) + fy * ((1 - fx) * v(y1, x0) + fx * v(y1, x1));
}

// Chosen by the layout's chunked flag, so one test template can serve flat and crouton types.
template <typename T>
constexpr bool is_crouton = CT<T>::layout::chunked;

// The pads reach crouton tensors only; for a flat type they are dropped without notice, so a
// caller may pass the same pads for both.
template <typename T>
CT<T>* make(OneOp& t, std::vector<uint32_t> const& dims, Quant q, std::array<unsigned, 4> pads = {0, 0, 0, 0}) {
  if constexpr (is_crouton<T>) {
    return t.crouton<T>(dims, pads, q.off, q.scale);
  } else {
    return t.flat<T>(dims, q.off, q.scale);
  }
}

// The 8-bit core's code for output (y, x, d) of a slice, step by step from
// the records: row weights in 240ths from the row start plus 0x888888,
// column weights in 0x8888ths from the column start plus 0xF000, positions
// clamped into the slice's input (cw columns), one rounding per pass.
int64_t core_code_u8(std::vector<int64_t> const& slice_codes, uint32_t H, uint32_t W, uint32_t D,
                     kdu::resize::SliceRecord const& rh, kdu::resize::SliceRecord const& rw, long b, long y, long x,
                     long d) {
  // Columns up to the upper neighbour of the last output. The column clamp below uses this count
  // instead of W, and it is worked out before the 0xF000 is added.
  const int64_t cw = std::min<int64_t>(W, ((rw.start() + int64_t(rw.step()) * (rw.count() - 1)) >> 32) + 2);
  // 0x888888 is half of 2^32 / 240, so the truncation on the next line picks the nearest 240th. A
  // fraction very close to 1 carries into the next row with weight 0 and never yields a weight of
  // 240.
  const int64_t p = rh.start() + 0x888888 + int64_t(rh.step()) * y;
  int64_t i = p >> 32, w = int64_t((uint64_t(uint32_t(p)) * 240) >> 32);
  // A start of -0.25 gives i = -1 here; it becomes row 0 with no share of row 1.
  if (i < 0) i = 0, w = 0;
  if (i >= int64_t(H) - 1) i = int64_t(H) - 1, w = 0;
  // The same rounding for columns: 0xF000 is about half of 2^32 / 0x8888.
  const int64_t q = rw.start() + 0xF000 + int64_t(rw.step()) * x;
  int64_t j = q >> 32, w1 = int64_t((uint64_t(uint32_t(q)) * 0x8888) >> 32);
  if (j < 0) j = 0, w1 = 0;
  if (j >= cw - 1) j = cw - 1, w1 = 0;
  auto px = [&](int64_t r, int64_t c) { return slice_codes[((size_t(b) * H + size_t(r)) * W + size_t(c)) * D + size_t(d)]; };
  // The weight test is needed for more than speed: on the last row w is 0 and row i + 1 would lie
  // outside the slice. The result is at most 255 x 240 = 61200, which fits 16 bits.
  auto row = [&](int64_t c) { return px(i, c) * (240 - w) + (w != 0 ? px(i + 1, c) * w : 0); };
  // The largest sum is 61200 x 0x8888 = 2139062400, just under 2^31. As with rows, column j + 1 is
  // read only when it has weight.
  const int64_t a = (0x8888 - w1) * row(j) + (w1 != 0 ? w1 * row(j + 1) : 0);
  // The first shift leaves 128ths of a code and the second whole codes. For a constant 255 the sum
  // above gives 32640 here and then (32640 + 64) >> 7 = 255.
  const int64_t h = std::min<int64_t>((a + 0x8000) >> 16, 32767);
  return std::min<int64_t>((h + 64) >> 7, 255);
}

// One resize and the part of its output to compute. The slice is given in output coordinates; the
// input it needs follows from slice_of.
struct QCase {
  std::vector<uint32_t> id;  // full input
  uint32_t OH, OW;
  bool half;
  uint32_t y0, ny, x0, nx;
  // Input and output quantisation, offset first and then scale.
  Quant qi, qo;
};

// Cuts the slice's input out of a generated full tensor, runs the op named by sig on it, and
// checks the output in up to two ways: bit for bit against the step model, where that applies, and
// within one code against the floating-point resize of the full tensor.
template <typename T>
void run_qslice(char const* sig, QCase const& c) {
  SCOPED_TRACE(::testing::Message() << sig << " rows " << c.y0 << "+" << c.ny << " cols " << c.x0 << "+" << c.nx
                                    << " of " << c.id[1] << "x" << c.id[2] << " -> " << c.OH << "x" << c.OW);
  using E = typename CT<T>::element_type;
  const int64_t top = sizeof(E) == 1 ? 255 : 65535;
  const uint32_t B = c.id[0], H = c.id[1], W = c.id[2], D = c.id[3];
  std::vector<int64_t> codes(size_t(B) * H * W * D);
  std::vector<double> full(codes.size());
  for (size_t i = 0; i < codes.size(); ++i) {
    // A multiplicative hash spreads the codes over the element's range, so neighbouring pixels
    // differ strongly and a wrong index or weight shows up as a large error.
    codes[i] = int64_t((uint64_t(i + g_salt) * 2654435761u >> 7) % uint64_t(top + 1));
    full[i] = (double(codes[i]) - c.qi.off) * c.qi.scale;
  }
  const Slice rs = slice_of(H, c.OH, c.half, c.y0, c.ny), cs = slice_of(W, c.OW, c.half, c.x0, c.nx);
  OneOp t;
  // For croutons the one row and three columns of padding move the data off the block boundaries,
  // so the core has to cope with a slice that begins inside a block. The output has no padding.
  auto* in = make<T>(t, {B, rs.in_size, cs.in_size, D}, c.qi, {0, 1, 3, 0});
  for (long b = 0; b < long(B); ++b)
    for (long y = 0; y < long(rs.in_size); ++y)
      for (long x = 0; x < long(cs.in_size); ++x)
        for (long d = 0; d < long(D); ++d) {
          // element_ptr takes logical b, y, x, d and hides the layout; the source index is shifted
          // by in0 because the op sees the slice only.
          const long i[4] = {b, y, x, d};
          *in->element_ptr(4, i) = E(codes[((size_t(b) * H + y + rs.in0) * W + x + cs.in0) * D + d]);
        }
  auto* out = make<T>(t, {B, c.ny, c.nx, D}, c.qo);
  Op* op = t.load(sig, {in, record(t, rs.rec), record(t, cs.rec)}, {out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  // Within 0.5 % of the input scale and with equal offsets the codes pass
  // without requantisation: the output then carries the input's scale.
  const float r = c.qi.scale * (1.0f / c.qo.scale);
  // The case with scales 0.05 and 0.0502 has r = 0.996 and counts as the same scale; 0.07 against
  // 0.09 gives 0.78 and is requantised.
  const bool same = c.qi.off == c.qo.off && r > 0.995f && r < 1.005f;
  const double out_scale = same ? c.qi.scale : c.qo.scale;
  // The step model covers neither 16-bit codes nor requantisation; those runs rest on the one-code
  // check further down.
  if (sizeof(E) == 1 && same) {
    // Bit for bit: the core's own steps.
    std::vector<int64_t> sc(size_t(B) * rs.in_size * cs.in_size * D);
    // The step model indexes from the slice's own first row and column, so it gets a dense copy of
    // just that part.
    for (long b = 0; b < long(B); ++b)
      for (long y = 0; y < long(rs.in_size); ++y)
        for (long x = 0; x < long(cs.in_size); ++x)
          for (long d = 0; d < long(D); ++d)
            sc[((size_t(b) * rs.in_size + y) * cs.in_size + x) * D + d] =
                codes[((size_t(b) * H + y + rs.in0) * W + x + cs.in0) * D + d];
    int wrong = 0;
    for (long b = 0; b < long(B); ++b)
      for (long y = 0; y < long(c.ny); ++y)
        for (long x = 0; x < long(c.nx); ++x)
          for (long d = 0; d < long(D); ++d) {
            const long i[4] = {b, y, x, d};
            const int64_t want = core_code_u8(sc, rs.in_size, cs.in_size, D, rs.rec, cs.rec, b, y, x, d);
            const int64_t got = int64_t(*out->element_ptr(4, i));
            // At most four mismatches are printed, but the first one already fails the test.
            if (got != want && ++wrong < 5) ADD_FAILURE() << "step model " << b << "," << y << "," << x << "," << d << ": " << got << " want " << want;
          }
  }
  int bad = 0;
  for (long b = 0; b < long(B); ++b)
    for (long y = 0; y < long(c.ny); ++y)
      for (long x = 0; x < long(c.nx); ++x)
        for (long d = 0; d < long(D); ++d) {
          // Evaluated at full-image coordinates, hence the added y0 and x0. A slice with a wrong
          // start or a clamp at the wrong edge differs from the full resize here.
          const double v = model_at(full, H, W, D, c.OH, c.OW, c.half, b, y + c.y0, x + c.x0, d);
          // The real value is quantised with the scale the output really carries, then limited to
          // the element's range as the stored code must be.
          const double q = std::min<double>(std::max<double>(std::nearbyint(v / out_scale + c.qo.off), 0), double(top));
          const long i[4] = {b, y, x, d};
          const int64_t got = int64_t(*out->element_ptr(4, i));
          if (std::fabs(double(got) - q) > 1.0 && ++bad < 5)
            ADD_FAILURE() << b << "," << y << "," << x << "," << d << ": " << got << " want " << q << " (" << v << ")";
        }
}

// Fields run in the order of QCase. The slices stay within 8 rows and 32 columns, the block size
// past which the op refuses, and several depths (40, 20, 33, 8) are not multiples of 32.
const QCase kCases[] = {
    {{1, 8, 8, 40}, 16, 16, true, 0, 8, 0, 16, {128, 0.05f}, {128, 0.05f}},  // 2x half-pixel, no requantisation
    {{2, 8, 8, 32}, 16, 16, true, 8, 8, 16, 16, {128, 0.05f}, {128, 0.05f}},  // last rows and columns clamp
    {{1, 9, 13, 20}, 24, 30, false, 5, 3, 3, 27, {120, 0.07f}, {100, 0.09f}},  // 3-row slice, requantised
    {{1, 6, 6, 33}, 6, 6, false, 0, 6, 0, 6, {10, 0.1f}, {10, 0.1f}},  // scale 1: the input exactly
    {{1, 12, 40, 8}, 5, 20, true, 1, 4, 0, 20, {128, 0.05f}, {128, 0.0502f}},  // downscale, r inside the tolerance
    {{1, 9, 13, 20}, 24, 30, false, 5, 3, 3, 27, {120, 0.07f}, {120, 0.07f}},  // 3-row slice, no requantisation
    {{1, 7, 11, 64}, 14, 22, true, 8, 6, 0, 22, {3, 0.2f}, {3, 0.2f}},  // 2x half-pixel to the last row, 2 groups
};

// A record's row positions need not rise: a step of -1 row from row 7
// (weight 0) reads rows 7, 6, ..., 0, each from its own input row, as the
// core's steps give them (the window of rows read ahead is reloaded when a
// position falls below it).
TEST(ResizeSliceVector, RowPositionsThatFallReadTheirOwnRows) {
  const uint32_t H = 8, W = 8, D = 32;
  std::vector<int64_t> codes(size_t(H) * W * D);
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = int64_t((uint64_t(i) * 2654435761u >> 7) % 256u);
  // Built as an ordinary scale 1 slice of 8 rows, so the counts and extent are valid; only the
  // step and the start are replaced below.
  Slice rs = slice_of(H, H, false, 0, H);
  const Slice cs = slice_of(W, W, false, 0, W);
  const int64_t start = (int64_t(7) << 32) - 0x888888;  // the core adds 0x888888
  // A step of -1.0 in 32.32 form is low word 0 and high word -1, written to both copies.
  rs.rec.w[2] = rs.rec.w[10] = 0;
  rs.rec.w[3] = rs.rec.w[11] = -1;
  // 7 x 2^32 - 0x888888 splits into low word 0xFF777778 and high word 6. Once the core adds its
  // rounding term, the positions are exactly 7.0, 6.0 and so on down to 0.0.
  rs.rec.w[4] = int32_t(uint32_t(uint64_t(start)));
  rs.rec.w[5] = int32_t(start >> 32);
  OneOp t;
  // One pad row: row 7 opens the input's second block row.
  auto* in = make<QUint8Crouton>(t, {1, H, W, D}, {128, 0.05f}, {0, 1, 0, 0});
  for (long y = 0; y < long(H); ++y)
    for (long x = 0; x < long(W); ++x)
      for (long d = 0; d < long(D); ++d) {
        const long i[4] = {0, y, x, d};
        *in->element_ptr(4, i) = uint8_t(codes[(size_t(y) * W + x) * D + d]);
      }
  auto* out = make<QUint8Crouton>(t, {1, H, W, D}, {128, 0.05f});
  Op* op = t.load("ResizeBilinear_slice@cB*2.fi*2", {in, record(t, rs.rec), record(t, cs.rec)}, {out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  for (long y = 0; y < long(H); ++y)
    for (long x = 0; x < long(W); ++x)
      for (long d = 0; d < long(D); ++d) {
        const long i[4] = {0, y, x, d};
        ASSERT_EQ(int64_t(*out->element_ptr(4, i)), core_code_u8(codes, H, W, D, rs.rec, cs.rec, 0, y, x, d))
            << y << "," << x << "," << d;
        // Compared with the input directly as well, so the test does not depend on the step model
        // being right about falling positions.
        ASSERT_EQ(int64_t(*out->element_ptr(4, i)), codes[(size_t(7 - y) * W + x) * D + d]) << y << "," << x;
      }
}

TEST(ResizeSliceVector, EightBitCoresOnEveryLayout) {
  for (auto const& c : kCases) {
    run_qslice<QuantUint8>("ResizeBilinear_slice@fB*2.fi*2", c);
    run_qslice<QuantUint8_TCM>("ResizeBilinear_slice.tcm@FB*2.fi*2", c);
    run_qslice<QUint8Crouton>("ResizeBilinear_slice@cB*2.fi*2", c);
    run_qslice<QUint8Crouton_TCM>("ResizeBilinear_slice.tcm@CB*2.fi*2", c);
  }
}

TEST(ResizeSliceVector, SixteenBitCoresOnEveryLayout) {
  // Taken by value, because the quantisation is changed for 16 bits while kCases stays as it is.
  for (auto c : kCases) {
    // Offsets grow and scales shrink by the same 200, so the ratio of the scales, and with it the
    // choice between passing codes through and requantising, stays as in the 8-bit run. The
    // largest offset becomes 128 x 200 = 25600.
    c.qi = {c.qi.off * 200, c.qi.scale / 200};
    c.qo = {c.qo.off * 200, c.qo.scale / 200};
    run_qslice<QuantUint16>("ResizeBilinear_slice@fH*2.fi*2", c);
    run_qslice<QuantUint16_TCM>("ResizeBilinear_slice.tcm@FH*2.fi*2", c);
    run_qslice<QUint16Crouton>("ResizeBilinear_slice@cH*2.fi*2", c);
    run_qslice<QUint16Crouton_TCM>("ResizeBilinear_slice.tcm@CH*2.fi*2", c);
  }
}

TEST(ResizeSliceVector, ScaleOneReproducesTheInput) {
  OneOp t;
  auto* in = t.flat<QuantUint8>({1, 5, 7, 32}, 3, 0.2f);
  // 97 is odd, so the codes run through all 256 values before repeating; an inexact weight sum
  // would show at some code.
  for (unsigned i = 0; i < in->total_storage_elements(); ++i) in->data_ptr()[i] = uint8_t((i * 97u + g_salt) % 256u);
  auto* out = t.flat<QuantUint8>({1, 5, 7, 32}, 3, 0.2f);
  // With equal sizes the step is exactly 1.0 and the start 0, so no position falls between two
  // inputs.
  const Slice rs = slice_of(5, 5, false, 0, 5), cs = slice_of(7, 7, false, 0, 7);
  Op* op = t.load("ResizeBilinear_slice@fB*2.fi*2", {in, record(t, rs.rec), record(t, cs.rec)}, {out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  for (unsigned i = 0; i < in->total_storage_elements(); ++i) ASSERT_EQ(out->data_ptr()[i], in->data_ptr()[i]) << i;
}

TEST(ResizeSliceVector, OversizedSlicesAreRefusedAndWideRecordsFallBack) {
  // A word6 of -1 keeps the extent slice_of computed; other values replace it in the column
  // record. In the last two cases the final column lies at 31 x 133 / 32 = 128.84, so the op needs
  // 128 + 2 = 130 columns, and the extent alone decides between refusal and the reference core.
  struct Case {
    uint32_t ny, nx, in_h, in_w;
    int32_t word6;
    int status;
  };
  const Case cases[] = {
      {9, 16, 8, 8, -1, -1},     // 9 rows: past the 8-row blocks
      {8, 33, 8, 17, -1, -1},    // 33 columns: past the 32-column blocks
      {8, 32, 8, 133, 128, -1},  // needs 130 input columns within a record extent of 128
      {8, 32, 8, 133, 129, 0},   // extent 129: the reference core
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ny << "x" << c.nx << " from " << c.in_w);
    OneOp t;
    auto* in = t.flat<QuantUint8>({1, c.in_h, c.in_w, 4}, 0, 1.0f);
    for (unsigned i = 0; i < in->total_storage_elements(); ++i) in->data_ptr()[i] = uint8_t(i % 256u);
    auto* out = t.flat<QuantUint8>({1, c.ny, c.nx, 4}, 0, 1.0f);
    // A fill pattern makes a stray write visible, since a refused slice must leave the output as
    // it was.
    std::memset(out->data_ptr(), 0xC3, out->total_storage_bytes());
    Slice rs = slice_of(c.in_h, c.ny, false, 0, c.ny);
    Slice cs = slice_of(c.in_w, c.nx, false, 0, c.nx);
    if (c.word6 >= 0) cs.rec.w[6] = c.word6;
    Op* op = t.load("ResizeBilinear_slice@fB*2.fi*2", {in, record(t, rs.rec), record(t, cs.rec)}, {out});
    ASSERT_NE(op, nullptr);
    auto [st, log] = run_logged(t, op);
    EXPECT_EQ(st, c.status) << log;
    if (c.status != 0) {
      for (unsigned i = 0; i < out->total_storage_bytes(); ++i) ASSERT_EQ(out->data_ptr()[i], 0xC3);
    } else {
      // The expected first code is 0 and the last lies between 143 and 147, so neither can equal
      // 0xC3 (195) by coincidence; a byte that still holds it was not written.
      EXPECT_NE(out->data_ptr()[0], 0xC3);
      EXPECT_NE(out->data_ptr()[out->total_storage_bytes() - 1], 0xC3);
    }
    // Status -1 is shared by three cases, so the log text confirms that this one failed for its
    // extent.
    if (c.word6 == 128) {
      EXPECT_NE(log.find("input slice width is > 128 columns"), std::string::npos) << log;
    }
  }
}

// ---- into a graph output ----

template <typename T>
void run_output_slice(char const* sig) {
  // Runs the same slice twice, into an ordinary tensor and into a window of a graph output, and
  // requires equal codes inside the window and untouched bytes outside it. Windows that do not fit
  // are tried afterwards.
  SCOPED_TRACE(sig);
  using E = typename CT<T>::element_type;
  constexpr bool wide = sizeof(E) == 2;
  // The scales differ by far more than 0.5 %, so both widths take the requantising path and the
  // ratio and offset inputs have an effect.
  const Quant qi{wide ? 30000 : 120, wide ? 0.0003f : 0.07f}, qo{wide ? 20000 : 100, wide ? 0.0004f : 0.09f};
  const uint32_t D = 40;
  OneOp t;
  // Rows 4 to 11 of 16 start at 1.75 and end at 5.25, so they need input rows 1 to 6; the columns
  // cover the whole axis.
  const Slice rs = slice_of(8, 16, true, 4, 8), cs = slice_of(12, 24, true, 0, 24);
  auto* in = make<T>(t, {1, rs.in_size, cs.in_size, D}, qi);
  fill_values(in, 4);
  auto* ref = make<T>(t, {1, 8, 24, D}, qo);  // the same slice into an ordinary tensor
  Op* plain = t.load(wide ? (is_crouton<T> ? "ResizeBilinear_slice@cH*2.fi*2" : "ResizeBilinear_slice@fH*2.fi*2")
                          : (is_crouton<T> ? "ResizeBilinear_slice@cB*2.fi*2" : "ResizeBilinear_slice@fB*2.fi*2"),
                     {in, record(t, rs.rec), record(t, cs.rec)}, {ref});
  // Graph output 1: 1 x 10 x 30 x 40, the window 5 x 20 at (0, 2, 3).
  using Q = std::conditional_t<wide, QuantUint16, QuantUint8>;
  // A small output 0 stands in front, so an op that ignores the selector would write to the wrong
  // tensor.
  auto* g0 = t.caller<Q>({1, 2, 2, 2}, 0, 1.0f);
  // The graph output is of the plain flat type even when the input slice is crouton, so the
  // crouton forms also convert the layout.
  auto* g1 = t.caller<Q>({1, 10, 30, D}, qo.off, qo.scale);
  std::memset(bytes_of(g1), 0xC3, g1->total_storage_bytes());
  t.attach({}, {g0, g1});
  auto* ratio = t.scalar<DType::Float32>(qi.scale * (1.0f / qo.scale));
  // 120.9 has to act as offset 120; rounding to 121 would move the codes away from the reference.
  // The output offset comes as Int32, so both scalar types are exercised.
  auto* zin = t.scalar<DType::Float32>(float(qi.off) + 0.9f);  // truncated
  auto* zout = t.scalar<DType::Int32>(qo.off);
  // The slice is 8 x 24 but the extent only 5 x 20, so its last three rows and four columns must
  // be dropped. The extent's depth of 1 does not limit the channels: all 40 are compared. The last
  // entry of the selector picks the output.
  Op* op = t.load(sig, {in, record(t, rs.rec), record(t, cs.rec), t.shape<4>({1, 5, 20, 1}), t.shape<4>({1, 10, 30, D}),
                        t.shape<4>({0, 2, 3, 0}), t.shape<4>({0, 0, 0, 1}), ratio, zin, zout},
                  {});
  ASSERT_TRUE(plain && op);
  ASSERT_EQ(t.run(plain), 0);
  ASSERT_EQ(t.run(op), 0);
  E const* g = reinterpret_cast<E const*>(bytes_of(g1));
  for (long y = 0; y < 10; ++y)
    for (long x = 0; x < 30; ++x)
      for (long d = 0; d < long(D); ++d) {
        const E v = g[(size_t(y) * 30 + x) * D + d];
        if (y >= 2 && y < 7 && x >= 3 && x < 23) {
          const long i[4] = {0, y - 2, x - 3, d};
          ASSERT_EQ(v, *ref->element_ptr(4, i)) << y << "," << x << "," << d;
        } else {
          // The fill was done by bytes, so an untouched 16-bit element reads 0xC3C3.
          ASSERT_EQ(v, wide ? E(0xC3C3) : E(0xC3)) << y << "," << x << "," << d;
        }
      }
  // Windows that leave the full shape or the storage, and a missing output.
  struct Bad {
    // The four shapes in the order the op takes them, with a piece of the message expected in the
    // log.
    std::array<uint32_t, 4> extent, full, origin, sel;
    char const* text;
  };
  const Bad bads[] = {
      {{1, 5, 20, 1}, {1, 10, 30, D}, {0, 6, 3, 0}, {0, 0, 0, 1}, "does not fit"},   // rows 6 + 5 > 10
      {{1, 5, 20, 1}, {1, 10, 31, D}, {0, 2, 3, 0}, {0, 0, 0, 1}, "does not fit"},   // full past the storage
      {{1, 5, 20, 1}, {1, 10, 30, D}, {0, 2, 11, 0}, {0, 0, 0, 1}, "does not fit"},  // columns 11 + 20 > 30
      {{1, 5, 20, 1}, {1, 10, 30, D}, {0, 2, 3, 0}, {0, 0, 0, 2}, "ERROR:Graph does not have 3 outputs"},
      {{0, 5, 20, 1}, {1, 10, 30, D}, {0, 2, 3, 0}, {0, 0, 0, 1}, "does not fit"},  // batch past the window
  };
  // Filled once for all the bad windows: none of them may write, so the pattern has to survive
  // from one to the next.
  std::memset(bytes_of(g1), 0xC3, g1->total_storage_bytes());
  for (auto const& b : bads) {
    SCOPED_TRACE(b.text);
    Op* o = t.load(sig, {in, record(t, rs.rec), record(t, cs.rec), t.shape<4>(b.extent), t.shape<4>(b.full),
                         t.shape<4>(b.origin), t.shape<4>(b.sel), ratio, zin, zout},
                   {});
    ASSERT_NE(o, nullptr);
    auto [st, log] = run_logged(t, o);
    // This form reports a window that does not fit and a missing output with the same status, so
    // the text check tells the two apart.
    EXPECT_EQ(st, 10);
    EXPECT_NE(log.find(b.text), std::string::npos) << log;
    for (unsigned i = 0; i < g1->total_storage_bytes(); ++i) ASSERT_EQ(bytes_of(g1)[i], 0xC3);
  }
}

TEST(ResizeOutputSlice, WritesOnlyTheWindowOfTheGraphOutput) {
  run_output_slice<QuantUint8>("*OutputResizeBilinear_slice@fB.fi*2.s4*4.t*3.");
  run_output_slice<QUint8Crouton>("*OutputResizeBilinear_slice@cB.fi*2.s4*4.t*3.");
  run_output_slice<QuantUint16>("*OutputResizeBilinear_slice@fH.fi*2.s4*4.t*3.");
  run_output_slice<QUint16Crouton>("*OutputResizeBilinear_slice@cH.fi*2.s4*4.t*3.");
}

}  // namespace

#include "kernels/resize_kernels.h"

namespace {

TEST(ResizeKernels, ColumnStepFastFormMatchesThePlainForm) {
  // Calling the AVX2 form on a machine without it would stop the whole test program with an
  // illegal instruction.
  if (!kdu::kernels::resize_avx2_available()) GTEST_SKIP() << "no AVX2";
  uint16_t a[32], b[32];
  uint8_t p[32], q[32];
  uint32_t k = 5 + rrtest::g_salt;
  // Both ends of the weight range, a neighbour of each, and the exact middle.
  for (uint32_t w1 : {0u, 1u, 0x4444u, 0x8887u, 0x8888u}) {
    for (int rep = 0; rep < 200; ++rep) {
      for (int i = 0; i < 32; ++i) {
        k = k * 1103515245u + 12345u;
        a[i] = uint16_t((k >> 8) % 61201u);  // row-pass values: at most 255 x 240
        b[i] = uint16_t((k >> 3) % 61201u);
      }
      // Puts the largest row-pass value on both sides, which gives the largest sum whatever the
      // weight: 61200 x 0x8888, close to the signed 32-bit limit. Random values would seldom reach
      // it.
      if (rep == 0) a[0] = b[0] = 61200;
      kdu::kernels::resize_col_pass_u8_plain(p, a, b, w1);
      kdu::kernels::resize_col_pass_u8_avx2(q, a, b, w1);
      for (int i = 0; i < 32; ++i) ASSERT_EQ(p[i], q[i]) << w1 << " " << i;
    }
  }
  // A constant input reproduces itself: 240 x 0x8888 = 2^23 - 128.
  for (int i = 0; i < 32; ++i) a[i] = b[i] = uint16_t(200 * 240);
  // With equal inputs the weight cancels out: 48000 x 0x8888 plus 0x8000, shifted by 16, is 25600,
  // and (25600 + 64) >> 7 is 200. The random comparison alone would miss an error shared by both
  // forms.
  kdu::kernels::resize_col_pass_u8_avx2(q, a, b, 0x1234);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(q[i], 200);
}

}  // namespace

namespace {

// A record extent over 128 columns sends the graph-output form to the
// reference core, which writes element by element: clipped to the window.
TEST(ResizeOutputSlice, ReferenceFallbackIsClippedToTheWindow) {
  OneOp t;
  const uint32_t D = 4;
  auto* in = t.flat<QuantUint8>({1, 4, 140, D}, 0, 1.0f);
  for (unsigned i = 0; i < in->total_storage_elements(); ++i) in->data_ptr()[i] = uint8_t(i * 7u + g_salt);
  Slice rs = slice_of(4, 8, false, 0, 8), cs = slice_of(140, 32, false, 0, 32);
  // The last column lies at 31 x 4.375 = 135.625, so slice_of gives 137 here; 129 is the smallest
  // extent above the limit.
  cs.rec.w[6] = 129;
  auto* g0 = t.caller<QuantUint8>({1, 6, 20, D}, 0, 1.0f);
  std::memset(bytes_of(g0), 0xC3, g0->total_storage_bytes());
  t.attach({}, {g0});
  // Ratio 1 and zero offsets keep the codes as they are, so the expected value can be computed
  // from the raw input bytes.
  auto* one = t.scalar<DType::Float32>(1.0f);
  auto* z = t.scalar<DType::Int32>(0);
  // Window 3 x 10 at (0, 2, 5) of the 6 x 20 output: the slice is 8 x 32.
  Op* op = t.load("*OutputResizeBilinear_slice@fB.fi*2.s4*4.t*3.",
                  {in, record(t, rs.rec), record(t, cs.rec), t.shape<4>({1, 3, 10, 1}), t.shape<4>({1, 6, 20, D}),
                   t.shape<4>({0, 2, 5, 0}), t.shape<4>({0, 0, 0, 0}), one, z, z},
                  {});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  unsigned char const* g = bytes_of(g0);
  for (long y = 0; y < 6; ++y)
    for (long x = 0; x < 20; ++x)
      for (long d = 0; d < long(D); ++d) {
        // Rows 2 to 4 and columns 5 to 14. The remaining rows and columns of the 8 x 32 slice
        // would land outside the window, and some outside the tensor's rows or columns, if the
        // writes were not clipped.
        const bool inside = y >= 2 && y < 5 && x >= 5 && x < 15;
        const unsigned char v = g[(size_t(y) * 20 + x) * D + d];
        if (!inside) {
          ASSERT_EQ(v, 0xC3) << y << "," << x << "," << d;
        } else {
          // Row step 1/2 and column step 140/32 from 0: the reference value.
          const double py = (y - 2) * 0.5, px = (x - 5) * 4.375;
          // No clamp is needed: inside the window the positions reach at most row 1 and column
          // 39.375, so the upper neighbours, row 2 and column 40, exist in the 4 x 140 input.
          const long y0 = long(py), x0 = long(px);
          const double fy = py - y0, fx = px - x0;
          auto p = [&](long yy, long xx) { return double(in->data_ptr()[(size_t(yy) * 140 + xx) * D + d]); };
          const double want = (1 - fy) * ((1 - fx) * p(y0, x0) + fx * p(y0, x0 + 1)) +
                              fy * ((1 - fx) * p(y0 + 1, x0) + fx * p(y0 + 1, x0 + 1));
          ASSERT_NEAR(double(v), want, 1.0) << y << "," << x << "," << d;
        }
      }
}

}  // namespace
