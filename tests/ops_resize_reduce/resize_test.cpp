// Reference resize of whole tensors and the reference slice ops against
// resizes written out here (float positions per axis), and the group-norm
// statistics against 64-bit sums.
#include "op/op_table.h"
#include "resize_slice_record.h"
#include "rr_util.h"

namespace {

using namespace rrtest;

// The value range of an output type's codes.
template <typename T>
double clamp_to_codes(double v, Quant q) {
  if constexpr (T::dtype == DType::Float32) {
    return v;
  } else {
    using E = typename ConcreteTensor<T>::element_type;
    // Code c stands for (c - off) * scale, so these are the real values of the lowest and highest
    // codes. For 8-bit output with {120, 0.065} the range is -7.8 to 8.775, and a model value
    // outside it is expected to saturate.
    const double lo = (0.0 - q.off) * q.scale, hi = (double(std::numeric_limits<E>::max()) - q.off) * q.scale;
    return v < lo ? lo : (v > hi ? hi : v);
  }
}
using namespace Tdefs;

// ---- the whole-tensor model ----

struct Mode {
  // With neither flag, output i sits at i * scale; align makes the first and last samples of both
  // sides coincide, and half measures from sample centres. The two are alternatives: the op
  // refuses both at once, and the models here are not meant for that pair.
  bool align = false, half = false;
};

double axis_scale(uint32_t in, uint32_t out, Mode m) {
  // The test on out keeps the divisor from being zero: a single aligned output falls back to in /
  // out, which does no harm since its index is 0. Going from 3 to 5 gives 0.5 when aligned and 0.6
  // otherwise.
  return (m.align && out > 1) ? double(in - 1) / double(out - 1) : double(in) / double(out);
}

struct L {
  long lo, hi;
  double f;
};
// Clamping comes before the fraction. At position -0.25 both taps are 0 and f is -0.25, so the
// weights 1.25 and -0.25 fall on one sample and still sum to 1. A whole-number position makes
// floor and ceil equal, with f 0.
L lerp_axis(uint32_t in, uint32_t out, Mode m, uint32_t i) {
  const double s = axis_scale(in, out, m);
  const double p = m.half ? (i + 0.5) * s - 0.5 : i * s;
  long lo = long(std::floor(p)), hi = long(std::ceil(p));
  if (lo < 0) lo = 0;
  if (hi > long(in) - 1) hi = long(in) - 1;
  return {lo, hi, p - double(lo)};
}

double bilinear_model(Tensor const* in, uint32_t const* od, Mode m, long b, long y, long x, long d) {
  // Equal batch counts pass b straight through with weight 1 on one batch, which reduces the
  // eight-term sum to the ordinary four taps. Only a change of batch count interpolates between
  // batches.
  const L lb = in->dim(0) == od[0] ? L{b, b, 0.0} : lerp_axis(in->dim(0), od[0], m, uint32_t(b));
  const L lh = lerp_axis(in->dim(1), od[1], m, uint32_t(y));
  const L lw = lerp_axis(in->dim(2), od[2], m, uint32_t(x));
  double r = 0;
  const long bs[2] = {lb.lo, lb.hi}, hs[2] = {lh.lo, lh.hi}, ws[2] = {lw.lo, lw.hi};
  const double wb[2] = {1 - lb.f, lb.f}, wh[2] = {1 - lh.f, lh.f}, wv[2] = {1 - lw.f, lw.f};
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      for (int k = 0; k < 2; ++k) r += wb[i] * wh[j] * wv[k] * read_at(in, bs[i], hs[j], ws[k], d);
  return r;
}

long nearest_axis(uint32_t in, uint32_t out, Mode m, uint32_t i) {
  const double s = axis_scale(in, out, m);
  // The three modes pick differently: half-pixel 5 to 2 has scale 2.5 and takes samples 1 and 3
  // (floor of 1.25 and 3.75), while aligned 3 to 2 has scale 2 and takes samples 0 and 2. The
  // clamp on the next line guards the upper end only, as the index cannot be negative.
  long k = m.half ? long(std::floor((i + 0.5) * s)) : long(m.align ? std::round(s * i) : std::floor(s * i));
  return k > long(in) - 1 ? long(in) - 1 : k;
}

template <typename T>
void run_whole(char const* sig, std::vector<uint32_t> id, std::vector<uint32_t> od, Mode m, bool nearest,
               Quant qi = {0, 1.0f}, Quant qo = {0, 1.0f}) {
  SCOPED_TRACE(::testing::Message() << sig << " " << id[0] << "x" << id[1] << "x" << id[2] << " -> " << od[0] << "x"
                                    << od[1] << "x" << od[2] << " align " << m.align << " half " << m.half);
  OneOp t;
  auto* in = t.flat<T>(id, qi.off, qi.scale);
  fill_values(in, id[1] * 13 + od[2]);
  auto* out = t.flat<T>(od, qo.off, qo.scale);
  Op* op = t.load(sig, {in, t.scalar<DType::Float32>(m.align ? 1.0f : 0.0f), t.scalar<DType::Int32>(m.half ? 1 : 0)},
                  {out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  // Values are compared as real numbers, so one output code is one qo.scale; the small factor
  // leaves room for rounding when codes are turned into reals.
  const double tol = T::dtype == DType::Float32 ? 1e-5 : double(qo.scale) * 1.0001;  // one code
  int bad = 0;
  for (long b = 0; b < long(od[0]); ++b)
    for (long y = 0; y < long(od[1]); ++y)
      for (long x = 0; x < long(od[2]); ++x)
        for (long d = 0; d < long(od[3]); ++d) {
          double want;
          // Nearest copies a sample, so the comparison below allows no difference at all. This
          // branch neither clamps nor requantises the expected value, which holds for the float
          // tensors it is used with; a quantised nearest case would need more here.
          if (nearest) {
            want = read_at(in, nearest_axis(id[0], od[0], m, uint32_t(b)), nearest_axis(id[1], od[1], m, uint32_t(y)),
                           nearest_axis(id[2], od[2], m, uint32_t(x)), d);
          } else {
            want = clamp_to_codes<T>(bilinear_model(in, od.data(), m, b, y, x, d), qo);
          }
          const double got = read_at(out, b, y, x, d);
          if (std::fabs(got - want) > (nearest ? 0.0 : tol) && ++bad < 5)
            ADD_FAILURE() << b << "," << y << "," << x << "," << d << ": " << got << " want " << want;
        }
}

TEST(ResizeReference, BilinearTrilinearAndNearestAgainstTheModel) {
  for (char const* sig : {"ResizeBilinear@t*4", "ResizeTrilinear@t*4"}) {
    run_whole<PlainFloat>(sig, {1, 2, 2, 3}, {1, 4, 4, 3}, {}, false);
    run_whole<PlainFloat>(sig, {2, 5, 7, 3}, {2, 10, 3, 3}, {false, true}, false);
    run_whole<PlainFloat>(sig, {1, 3, 3, 2}, {1, 5, 5, 2}, {true, false}, false);
    // Batch 2 to 3 has scale 2/3, so output batch 1 blends input batches 0 and 1, and batch 2, at
    // 4/3, clamps to batch 1.
    run_whole<PlainFloat>(sig, {2, 4, 3, 2}, {3, 4, 6, 2}, {}, false);  // the batch interpolated too
    run_whole<QuantUint8>(sig, {1, 6, 5, 4}, {1, 11, 9, 4}, {false, true}, false, {128, 0.07f}, {120, 0.065f});
  }
  run_whole<PlainFloat>("ResizeNearestNeighbor@t*4", {1, 3, 3, 2}, {1, 2, 2, 2}, {true, false}, true);
  run_whole<PlainFloat>("ResizeNearestNeighbor@t*4", {2, 4, 5, 2}, {3, 8, 2, 2}, {false, true}, true);
  run_whole<PlainFloat>("ResizeNearestNeighbor@t*4", {2, 4, 5, 2}, {1, 7, 11, 2}, {}, true);
}

// Float values, same batch: bit for bit the positions (the half-pixel one a
// fused multiply-add) and the four-term chain whose last three terms are
// fused multiply-adds; separately rounded terms give other bits somewhere.
TEST(ResizeReference, BilinearIsTheFusedChainBitForBit) {
  for (bool half : {false, true}) {
    SCOPED_TRACE(half);
    // The scales 5/9 and 7/12 are not exact in binary, so the products get rounded and fused and
    // separate arithmetic have a chance to differ.
    const uint32_t id[4] = {1, 5, 7, 3}, od[4] = {1, 9, 12, 3};
    OneOp t;
    auto* in = t.flat<PlainFloat>({id[0], id[1], id[2], id[3]});
    for (unsigned i = 0; i < in->total_storage_elements(); ++i) in->data_ptr()[i] = std::sin(0.37f * float(i)) * 3.1f;
    auto* out = t.flat<PlainFloat>({od[0], od[1], od[2], od[3]});
    Op* op = t.load("ResizeBilinear@t*4", {in, t.scalar<DType::Float32>(0.0f), t.scalar<DType::Int32>(half ? 1 : 0)},
                    {out});
    ASSERT_NE(op, nullptr);
    ASSERT_EQ(t.run(op), 0);
    struct Axis {
      long lo, hi;
      float f;
    };
    // Scale and position are held in float on purpose, unlike lerp_axis: the comparison is exact,
    // so each rounding has to happen at the same precision and in the same order as in the op.
    auto axis = [&](uint32_t n_in, uint32_t n_out, long i) {
      const float scale = float(n_in) / float(n_out);
      const float pos = half ? std::fma(float(i) + 0.5f, scale, -0.5f) : float(i) * scale;
      const long lo = std::max(long(std::floor(pos)), 0L), hi = std::min(long(std::ceil(pos)), long(n_in) - 1);
      return Axis{lo, hi, pos - float(lo)};
    };
    auto v = [&](long h, long w, long d) {
      const long i[4] = {0, h, w, d};
      return *in->element_ptr(4, i);
    };
    int parting = 0;
    for (long y = 0; y < long(od[1]); ++y)
      for (long x = 0; x < long(od[2]); ++x)
        for (long d = 0; d < long(od[3]); ++d) {
          const Axis h = axis(id[1], od[1], y), w = axis(id[2], od[2], x);
          // The chain starts from the lower row and left column, and that term alone is a plain
          // product. Starting from another corner would be equal on paper but round differently.
          const float t0 = (h.f * v(h.hi, w.lo, d)) * (1.0f - w.f);
          float r = t0;
          r = std::fma((1.0f - h.f) * v(h.lo, w.lo, d), 1.0f - w.f, r);
          r = std::fma((1.0f - h.f) * v(h.lo, w.hi, d), w.f, r);
          r = std::fma(h.f * v(h.hi, w.hi, d), w.f, r);
          // Storing through volatile forces these products to be rounded to float, so the compiler
          // cannot merge them into the additions as fused operations and hide the difference being
          // counted.
          volatile float p1 = ((1.0f - h.f) * v(h.lo, w.lo, d)) * (1.0f - w.f), p2 = ((1.0f - h.f) * v(h.lo, w.hi, d)) * w.f,
                         p3 = (h.f * v(h.hi, w.hi, d)) * w.f;
          parting += r != ((t0 + p1) + p2) + p3;
          const long o[4] = {0, y, x, d};
          EXPECT_EQ(*out->element_ptr(4, o), r) << y << "," << x << "," << d;
        }
    // Without at least one output where the two ways of rounding part, the exact comparison above
    // could pass for either and would prove nothing about fusing.
    EXPECT_GT(parting, 0);
  }
}

TEST(ResizeReference, EdgesOfTheCoordinateModes) {
  OneOp t;
  auto* in = t.flat<PlainFloat>({1, 3, 3, 1});
  for (unsigned i = 0; i < 9; ++i) in->data_ptr()[i] = float(i * i) + 0.25f;
  auto* al = t.flat<PlainFloat>({1, 5, 5, 1});
  auto* hp = t.flat<PlainFloat>({1, 6, 6, 1});
  auto* nr = t.flat<PlainFloat>({1, 2, 2, 1});
  auto* one = t.scalar<DType::Float32>(1.0f);
  auto* zero = t.scalar<DType::Float32>(0.0f);
  Op* a = t.load("ResizeBilinear@t*4", {in, one, zero}, {al});
  Op* h = t.load("ResizeBilinear@t*4", {in, zero, one}, {hp});
  Op* n = t.load("ResizeNearestNeighbor@t*4", {in, one, zero}, {nr});
  ASSERT_TRUE(a && h && n);
  ASSERT_EQ(t.run(a), 0);
  ASSERT_EQ(t.run(h), 0);
  ASSERT_EQ(t.run(n), 0);
  EXPECT_EQ(al->data_ptr()[24], in->data_ptr()[8]);  // align-corners 3 -> 5: output 4 is input 2 exactly
  for (unsigned x = 0; x < 6; ++x) EXPECT_FLOAT_EQ(hp->data_ptr()[x], hp->data_ptr()[x]);
  EXPECT_EQ(hp->data_ptr()[0], in->data_ptr()[0]);  // position -0.25: row and column 0 alone
  EXPECT_EQ(nr->data_ptr()[1], in->data_ptr()[2]);  // roundf(2 * 1): column 2
  EXPECT_EQ(nr->data_ptr()[3], in->data_ptr()[8]);

  // Both flags: 255 and -1 after the message, nothing written.
  for (auto [sig, code] : {std::pair<char const*, int>{"ResizeBilinear@t*4", 255}, {"ResizeNearestNeighbor@t*4", -1}}) {
    // A fresh output filled with 3.0 is used for both ops, so a write before the refusal would
    // show. The two ops report the same error with different codes, 255 for bilinear and -1 for
    // nearest.
    auto* o = t.flat<PlainFloat>({1, 2, 2, 1});
    for (unsigned i = 0; i < 4; ++i) o->data_ptr()[i] = 3.0f;
    Op* op = t.load(sig, {in, one, one}, {o});
    ASSERT_NE(op, nullptr);
    auto [st, log] = run_logged(t, op);
    EXPECT_EQ(st, code);
    EXPECT_NE(log.find("ERROR:Only one of align corners or half pixel centers may be true simultaniously"),
              std::string::npos);
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(o->data_ptr()[i], 3.0f);
  }
  // An output deeper than the input, or an empty input axis, is refused.
  auto* deep = t.flat<PlainFloat>({1, 2, 2, 2});
  auto* empty = t.flat<PlainFloat>({1, 0, 3, 1});
  auto* o2 = t.flat<PlainFloat>({1, 2, 2, 1});
  Op* d1 = t.load("ResizeBilinear@t*4", {in, zero, zero}, {deep});
  Op* d2 = t.load("ResizeNearestNeighbor@t*4", {empty, zero, zero}, {o2});
  ASSERT_TRUE(d1 && d2);
  EXPECT_EQ(run_logged(t, d1).first, 255);
  EXPECT_EQ(run_logged(t, d2).first, -1);
}

// ---- slice records, built as preparation builds them (alignment 1) ----

struct Full {
  uint64_t step;
  int64_t start;
};
// Adding half the divisor rounds the step to the nearest Q32.32 value, and the 64-bit shift keeps
// the integer part. Half-pixel 8 to 16 gives step 0x80000000 and start 0x40000000 - 0x80000000,
// which is -1/4. A one-sample input gets step 0, so the whole output reads that sample.
Full full_axis(uint32_t I, uint32_t O, Mode m) {
  const uint32_t a = (m.align && O > 1) ? 1 : 0;
  if (I == 1) return {0, 0};
  const uint64_t step = ((uint64_t(I - a) << 32) + (O - a) / 2) / (O - a);
  const int64_t start = m.half ? (int64_t(step) >> 1) - 0x80000000ll : 0;
  return {step, start};
}
struct Slice {
  kdu::resize::SliceRecord rec;
  uint32_t in0, in_size;
};
// Finds the input window that n outputs from o0 need and restates the start relative to it. For
// half-pixel 8 to 16 with o0 = 8 and n = 8, positions run from 3.75 to 7.25; the window is rows 3
// to 7, five rows, and the relative start is 0.75. A start below zero keeps window row 0 and stays
// negative.
Slice slice_of(uint32_t I, Full f, uint32_t o0, uint32_t n) {
  const int64_t p0 = f.start + int64_t(f.step) * o0;
  const int64_t first = p0 > 0 ? (p0 >> 32) : 0;
  // Adding 2^32 - 1 before the shift rounds the last position up, so the upper tap is inside the
  // window; end is then cut to the input size, where the op has to clamp instead.
  int64_t last = (p0 + int64_t(f.step) * (n - 1) + (int64_t(1) << 32) - 1) >> 32;
  if (last < 0) last = 0;
  int64_t end = last + 1;
  if (end > int64_t(I)) end = I;
  const int64_t s = p0 - (first << 32);
  const int64_t need_pos = (s + int64_t(f.step) * (n - 1)) >> 32;
  Slice r{};
  const int32_t w0 = int32_t(end - first);
  r.rec.w[0] = w0;
  r.rec.w[1] = int32_t(n);
  r.rec.w[2] = r.rec.w[10] = int32_t(uint32_t(f.step));
  r.rec.w[3] = r.rec.w[11] = int32_t(uint32_t(f.step >> 32));
  r.rec.w[4] = int32_t(uint32_t(uint64_t(s)));
  r.rec.w[5] = int32_t(s >> 32);
  // need_pos is the lower tap of the last output within the window, so adding 2 gives a count that
  // takes in its upper neighbour, limited to the rows present. In the 3.75 to 7.25 example it is
  // 4, and min(5, 6) gives 5.
  r.rec.w[6] = need_pos < 0 ? 2 : int32_t(std::min<int64_t>(w0, need_pos + 2));
  r.rec.w[7] = int32_t(first);
  r.rec.w[8] = int32_t(o0);
  r.rec.w[9] = int32_t(I);
  r.in0 = uint32_t(first);
  r.in_size = uint32_t(w0);
  return r;
}
// A smaller word count builds a record that is cut short, as the malformed-record test needs; it
// must not exceed the 12 words copied from.
ConcreteTensor<Int32>* record(OneOp& t, kdu::resize::SliceRecord const& r, unsigned words = 12) {
  auto* x = t.flat<Int32>({1, 1, 1, words});
  for (unsigned i = 0; i < words; ++i) x->data_ptr()[i] = r.w[i];
  return x;
}

// Output rows [y0, y0 + ny) and columns [x0, x0 + nx) of an I -> O resize by
// the slice op, against the whole-tensor model of the same rows.
template <typename T>
void run_slice(std::vector<uint32_t> id, uint32_t OH, uint32_t OW, Mode m, uint32_t y0, uint32_t ny, uint32_t x0,
               uint32_t nx, Quant qi = {0, 1.0f}, Quant qo = {0, 1.0f}) {
  SCOPED_TRACE(::testing::Message() << "slice rows " << y0 << "+" << ny << " cols " << x0 << "+" << nx << " of "
                                    << id[1] << "x" << id[2] << " -> " << OH << "x" << OW);
  OneOp t;
  auto* full = t.flat<PlainFloat>(id);
  fill_values(full, OH + OW);
  const Slice rs = slice_of(id[1], full_axis(id[1], OH, m), y0, ny);
  const Slice cs = slice_of(id[2], full_axis(id[2], OW, m), x0, nx);
  // The op is given only the window, not the whole input, so a wrong start or size in the record
  // shows up as wrong values.
  auto* in = t.flat<T>({id[0], rs.in_size, cs.in_size, id[3]}, qi.off, qi.scale);
  for (long b = 0; b < long(id[0]); ++b)
    for (long y = 0; y < long(rs.in_size); ++y)
      for (long x = 0; x < long(cs.in_size); ++x)
        for (long d = 0; d < long(id[3]); ++d) write_at(in, b, y, x, d, read_at(full, b, y + rs.in0, x + cs.in0, d));
  // The model reads the same (possibly quantised) values.
  for (long b = 0; b < long(id[0]); ++b)
    for (long y = 0; y < long(rs.in_size); ++y)
      for (long x = 0; x < long(cs.in_size); ++x)
        for (long d = 0; d < long(id[3]); ++d) write_at(full, b, y + rs.in0, x + cs.in0, d, read_at(in, b, y, x, d));
  auto* out = t.flat<T>({1, ny, nx, id[3]}, qo.off, qo.scale);
  Op* op = t.load("ResizeBilinear_slice@t*2.fi*2", {in, record(t, rs.rec), record(t, cs.rec)}, {out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  // The output batch count is set equal to the input's so that bilinear_model does not interpolate
  // batches; the slice's output holds batch 0 alone.
  const uint32_t od[4] = {id[0], OH, OW, id[3]};
  const double tol = T::dtype == DType::Float32 ? 2e-4 : double(qo.scale) * 1.0001;
  int bad = 0;
  for (long y = 0; y < long(ny); ++y)
    for (long x = 0; x < long(nx); ++x)
      for (long d = 0; d < long(id[3]); ++d) {
        const double want = clamp_to_codes<T>(bilinear_model(full, od, m, 0, y + y0, x + x0, d), qo);
        const double got = read_at(out, 0, y, x, d);
        if (std::fabs(got - want) > tol && ++bad < 5)
          ADD_FAILURE() << y << "," << x << "," << d << ": " << got << " want " << want;
      }
}

TEST(ResizeSliceReference, SlicesMatchTheWholeTensorResize) {
  run_slice<PlainFloat>({1, 8, 8, 3}, 16, 16, {}, 0, 8, 0, 16);
  run_slice<PlainFloat>({1, 8, 8, 3}, 16, 16, {false, true}, 0, 8, 0, 16);  // start -1/4
  run_slice<PlainFloat>({1, 8, 8, 3}, 16, 16, {false, true}, 8, 8, 8, 8);   // the last rows clamp
  run_slice<PlainFloat>({2, 9, 13, 2}, 20, 30, {true, false}, 5, 7, 3, 27);
  // The step is 2.4 and rows 1 to 3 sit at 3.1, 5.5 and 7.9, so the window is input rows 3 to 8.
  // Two taps are blended per axis even when shrinking; there is no averaging over the wider step.
  run_slice<PlainFloat>({1, 12, 10, 2}, 5, 4, {false, true}, 1, 3, 0, 4);   // downscale
  run_slice<PlainFloat>({1, 6, 6, 2}, 6, 6, {}, 0, 6, 0, 6);                // scale 1
  run_slice<QuantUint8>({1, 7, 9, 4}, 14, 18, {false, true}, 4, 8, 2, 16, {128, 0.07f}, {120, 0.065f});
  run_slice<QuantUint16>({1, 7, 9, 4}, 21, 27, {}, 0, 8, 0, 27, {30000, 0.001f}, {30100, 0.0011f});
}

TEST(ResizeSliceReference, TrilinearAveragesPlanes) {
  OneOp t;
  auto* in = t.flat<PlainFloat>({2, 3, 3, 2});
  fill_values(in, 9);
  // Step 0.5 from start 0 puts the three output planes at 0, 0.5 and 1. The row and column records
  // have step 1 (high word 1, low word 0), so only the planes are blended.
  kdu::resize::SliceRecord a{{2, 3, int32_t(0x80000000u), 0, 0, 0, 2, 0, 0, 2, int32_t(0x80000000u), 0}};
  kdu::resize::SliceRecord one{{3, 3, 0, 1, 0, 0, 3, 0, 0, 3, 0, 1}};
  auto* out = t.flat<PlainFloat>({3, 3, 3, 2});
  Op* op = t.load("ResizeTrilinear_slice@t*2.fi*3", {in, record(t, a), record(t, one), record(t, one)}, {out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  for (long y = 0; y < 3; ++y)
    for (long x = 0; x < 3; ++x)
      for (long d = 0; d < 2; ++d) {
        EXPECT_EQ(read_at(out, 0, y, x, d), read_at(in, 0, y, x, d));
        const float v0 = read_at(in, 0, y, x, d), v1 = read_at(in, 1, y, x, d);
        EXPECT_EQ(read_at(out, 1, y, x, d), std::fma(0.5f, v1 - v0, v0));
        EXPECT_EQ(read_at(out, 2, y, x, d), v1);  // clamps at the last plane
      }
}

// Float values and fractions that are not powers of two on all three axes:
// bit for bit the chain of fused multiply-adds (along the columns, then the
// rows, then between the planes); separately rounded products and sums give
// other bits somewhere.
TEST(ResizeSliceReference, TrilinearSliceIsTheFusedChainBitForBit) {
  const uint32_t id[4] = {2, 4, 5, 3}, od[4] = {3, 7, 6, 3};
  OneOp t;
  auto* in = t.flat<PlainFloat>({id[0], id[1], id[2], id[3]});
  for (unsigned i = 0; i < in->total_storage_elements(); ++i) in->data_ptr()[i] = std::sin(0.37f * float(i)) * 3.1f;
  // Steps of 0.3, 0.45 and 0.7 positions (Q32.32), starting at 0.
  const uint32_t steps[3] = {0x4CCCCCCDu, 0x73333333u, 0xB3333333u};
  kdu::resize::SliceRecord rec[3];
  for (unsigned k = 0; k < 3; ++k)
    rec[k] = {{int32_t(id[k]), int32_t(od[k]), int32_t(steps[k]), 0, 0, 0, int32_t(id[k]), 0, 0, int32_t(id[k]),
               int32_t(steps[k]), 0}};
  auto* out = t.flat<PlainFloat>({od[0], od[1], od[2], od[3]});
  Op* op = t.load("ResizeTrilinear_slice@t*2.fi*3", {in, record(t, rec[0]), record(t, rec[1]), record(t, rec[2])},
                  {out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  // Output index i of axis k: position i x step rounded to 24 fraction bits.
  struct Pos {
    long i0, i1;
    float f;
  };
  auto pos = [&](unsigned k, long i) {
    // Adding 128 rounds to the nearest multiple of 256, the weight of the lowest bit kept by the
    // shift by 8. A fraction just under 1 carries into the integer part because the sum is 64 bits
    // wide, and the 24 bits left fit a float exactly.
    const uint64_t p = uint64_t(i) * steps[k] + 128;
    Pos r{long(p >> 32), long(p >> 32) + 1, float(uint32_t(p) >> 8) * 0x1p-24f};
    // Past the end, both taps become the last sample with fraction 0. The largest positions here
    // are 0.6, 2.7 and 3.5 on axes of 2, 4 and 5 samples, so these sizes do not reach it; larger
    // outputs would.
    if (r.i1 >= long(id[k])) r = {long(id[k]) - 1, long(id[k]) - 1, 0.0f};
    return r;
  };
  auto v = [&](long a, long h, long w, long d) {
    const long i[4] = {a, h, w, d};
    return *in->element_ptr(4, i);
  };
  auto lerp = [](float f, float lo, float hi, bool fused) {
    if (fused) return std::fma(f, hi - lo, lo);
    // The volatile product is rounded before the addition, which keeps the compiler from turning
    // the unfused version into a fused one.
    volatile float p = f * (hi - lo);
    return p + lo;
  };
  int parting = 0;
  for (long a = 0; a < long(od[0]); ++a)
    for (long y = 0; y < long(od[1]); ++y)
      for (long x = 0; x < long(od[2]); ++x)
        for (long d = 0; d < long(od[3]); ++d) {
          const Pos A = pos(0, a), Y = pos(1, y), X = pos(2, x);
          float r[2];
          for (bool fused : {true, false}) {
            auto plane = [&](long p) {
              const float top = lerp(X.f, v(p, Y.i0, X.i0, d), v(p, Y.i0, X.i1, d), fused);
              // A zero fraction returns the upper line without reading the next row, and the plane
              // step below does the same. The order of blending decides the last bits, so it must
              // follow the op's.
              return Y.f == 0.0f ? top : lerp(Y.f, top, lerp(X.f, v(p, Y.i1, X.i0, d), v(p, Y.i1, X.i1, d), fused), fused);
            };
            r[fused ? 0 : 1] = A.f == 0.0f ? plane(A.i0) : lerp(A.f, plane(A.i0), plane(A.i1), fused);
          }
          parting += r[0] != r[1];
          const long o[4] = {a, y, x, d};
          EXPECT_EQ(*out->element_ptr(4, o), r[0]) << a << "," << y << "," << x << "," << d;
        }
  EXPECT_GT(parting, 0);
}

TEST(ResizeSliceReference, MalformedRecordsAreRefusedBeforeAnyWrite) {
  kdu::resize::SliceRecord good{{4, 4, 0, 1, 0, 0, 4, 0, 0, 4, 0, 1}};
  struct Case {
    char const* what;
    kdu::resize::SliceRecord rows;
    unsigned words;
    std::vector<uint32_t> in_dims;
  };
  // Only the rows record is damaged; the columns record stays good, so a refusal comes from the
  // one thing a case changes.
  kdu::resize::SliceRecord many = good, neg = good;
  many.w[1] = 5;  // one row more than the output holds
  neg.w[1] = -1;
  const Case cases[] = {
      {"11 words", good, 11, {1, 4, 4, 2}},
      {"rows past the output", many, 12, {1, 4, 4, 2}},
      {"negative count", neg, 12, {1, 4, 4, 2}},
      {"empty input", good, 12, {1, 0, 4, 2}},
      {"output shallower than the input", good, 12, {1, 4, 4, 3}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    OneOp t;
    auto* in = t.flat<PlainFloat>(c.in_dims);
    auto* out = t.flat<PlainFloat>({1, 4, 4, 2});
    for (unsigned i = 0; i < 32; ++i) out->data_ptr()[i] = 6.0f;
    // The load is expected to succeed and the run to fail, since the faults are in the record's
    // contents and the shapes. Contrast GroupNormCollect, where bad arguments are refused at load.
    Op* op = t.load("ResizeBilinear_slice@t*2.fi*2", {in, record(t, c.rows, c.words), record(t, good)}, {out});
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(run_logged(t, op).first, -1);
    for (unsigned i = 0; i < 32; ++i) ASSERT_EQ(out->data_ptr()[i], 6.0f);
  }
}

// ---- group-norm statistics ----

void run_groups(uint32_t B, uint32_t H, uint32_t W, uint32_t D, int32_t G) {
  SCOPED_TRACE(::testing::Message() << "D " << D << " G " << G);
  OneOp t;
  auto* in = t.flat<Int32>({B, H, W, D});
  auto* out = t.flat<Int32>({B, H, W, D});
  for (unsigned i = 0; i < in->total_storage_elements(); ++i) {
    in->data_ptr()[i] = int32_t(value_at(i, 5) * 268435456.0f) ^ int32_t(i * 0x9E3779B9u);
    // The marker fill lets the last loop tell rows the op leaves alone from rows it writes.
    out->data_ptr()[i] = 0x5A5A5A5A;
  }
  Op* op = t.load("GroupNorm_group_collect@fi*2.ni*2", {in, t.scalar<DType::Int32>(7), t.scalar<DType::Int32>(G)}, {out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  const uint32_t rows = H * W;
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t c = 0; c < D; ++c) {
      // Rounds the channel down to the start of its group: with G = 3, channel 7 starts at 6 and
      // shares the total of channels 6 to 8. Every channel of a group is expected to hold that
      // same total.
      const uint32_t g0 = c / uint32_t(G) * uint32_t(G);
      uint64_t s[2] = {0, 0};
      for (uint32_t k = g0; k < g0 + uint32_t(G); ++k)
        for (int j = 0; j < 2; ++j) {
          // The first four rows of a batch hold two 64-bit sums per channel: rows 0 and 1 are the
          // low and high words of one, rows 2 and 3 of the other. Both are read as unsigned so
          // that a low word with its top bit set does not spread into the high word.
          const uint32_t lo = uint32_t(in->data_ptr()[(b * rows + 2 * j) * D + k]);
          const uint32_t hi = uint32_t(in->data_ptr()[(b * rows + 2 * j + 1) * D + k]);
          s[j] += (uint64_t(hi) << 32) | lo;
        }
      for (int j = 0; j < 2; ++j) {
        EXPECT_EQ(uint32_t(out->data_ptr()[(b * rows + 2 * j) * D + c]), uint32_t(s[j]));
        EXPECT_EQ(uint32_t(out->data_ptr()[(b * rows + 2 * j + 1) * D + c]), uint32_t(s[j] >> 32));
      }
      // Only the 2 x 3 shape has rows beyond the fourth; with exactly four rows this loop does
      // nothing.
      for (uint32_t k = 4; k < rows; ++k) EXPECT_EQ(out->data_ptr()[(b * rows + k) * D + c], 0x5A5A5A5A);
    }
}

TEST(GroupNormCollect, GroupTotalsAndCarries) {
  run_groups(2, 2, 3, 12, 12);
  run_groups(2, 4, 1, 12, 1);
  run_groups(1, 1, 4, 12, 3);
  OneOp t;
  auto* in = t.flat<Int32>({1, 4, 1, 2});
  auto* out = t.flat<Int32>({1, 4, 1, 2});
  // At depth 2 with one group, the first sum is 2^32 - 1 plus 1: low word 0 at index 0 and a carry
  // of 1 at index 2. The second is 5 + 6 = 11 at index 4.
  const int32_t v[8] = {-1, 1, 0, 0, 5, 6, 0, 0};  // low words 2^32 - 1 and 1
  for (int i = 0; i < 8; ++i) in->data_ptr()[i] = v[i];
  Op* op = t.load("GroupNorm_group_collect@fi*2.ni*2", {in, t.scalar<DType::Int32>(0), t.scalar<DType::Int32>(2)}, {out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  EXPECT_EQ(out->data_ptr()[0], 0);
  EXPECT_EQ(out->data_ptr()[2], 1);
  EXPECT_EQ(out->data_ptr()[4], 11);
}

TEST(GroupNormCollect, BadGroupSizesAndShapesAreRefusedAtLoad) {
  struct Case {
    std::vector<uint32_t> dims;
    int32_t G;
    char const* text;
  };
  const Case cases[] = {
      {{1, 4, 1, 12}, 0, "group size 0"},
      {{1, 4, 1, 12}, 5, "group size 5 does not divide depth 12"},
      {{1, 3, 1, 12}, 3, "four rows"},
  };
  for (auto const& c : cases) {
    OneOp t;
    auto* in = t.flat<Int32>(c.dims);
    auto* out = t.flat<Int32>(c.dims);
    expect_refused(t, "GroupNorm_group_collect@fi*2.ni*2", {in, t.scalar<DType::Int32>(0), t.scalar<DType::Int32>(c.G)},
                   {out}, c.text);
  }
}

}  // namespace

namespace {

TEST(ResizeRecordBuilders, AxisAndSliceRecordsCostAndPredicates) {
  const auto half = kdu::resize::bilinear_axis(8, 16, false, 1);
  EXPECT_EQ(half.step, 0x80000000u);
  EXPECT_EQ(half.start, -0x40000000ll);  // -1/4
  const auto al = kdu::resize::bilinear_axis(3, 5, true, 0);
  EXPECT_EQ(al.step, 0x80000000u);  // (3 - 1) / (5 - 1)
  EXPECT_EQ(kdu::resize::bilinear_axis(1, 5, false, 1).step, 0u);
  // Aligned 4 to 2 spans 3 input steps in 1 output step, hence a step of 3.0 in Q32.32.
  EXPECT_EQ(kdu::resize::bilinear_axis(4, 2, true, 0).step, 0x300000000ull);
  EXPECT_EQ(kdu::resize::bilinear_axis(4, 2, true, 2).step, 0u);  // half-pixel mode 2, O - a = 1
  EXPECT_EQ(kdu::resize::nearest_axis(4, 8, false, 1).start, 0x40000000ll);  // 1/4: rows 0, 1 copy row 0
  EXPECT_EQ(kdu::resize::nearest_axis(3, 5, false, 0).step, 0x80000000u);    // O = 2 I - 1 takes O + 1
  // The second half of the 8 to 16 output starts at -0.25 + 8 * 0.5 = 3.75, so the window begins
  // at row 3 and the relative start is 0.75. slice_of gives the same words for these arguments,
  // which ties the two together.
  const auto r = kdu::resize::slice_record(half, 8, 8, 8, 1);
  EXPECT_EQ(r.w[7], 3);  // position 3.75
  EXPECT_EQ(r.w[5], 0);
  EXPECT_EQ(uint32_t(r.w[4]), 0xC0000000u);
  EXPECT_EQ(r.w[0], 5);  // rows 3..7
  EXPECT_EQ(r.w[6], 5);
  // The expected cost matches 30 and 17 rounded up to multiples of 8 (32 and 24) and depth 40 to a
  // multiple of 32 (64).
  EXPECT_EQ(kdu::resize::bilinear_slice_cost(30, 17, 40, 2, 8), float((32 + 24) * 64 * 2 * 8));
  EXPECT_TRUE(kdu::resize::fixed_ratio_bilinear_ok(r, r, false, false));
  EXPECT_TRUE(kdu::resize::fixed_ratio_nearest_ok(
      kdu::resize::slice_record(kdu::resize::nearest_axis(4, 8, false, 1), 4, 0, 8, 1), true));
  const auto odd = kdu::resize::slice_record(kdu::resize::bilinear_axis(3, 10, false, 0), 3, 0, 8, 1);  // step 0.3
  EXPECT_FALSE(kdu::resize::fixed_ratio_bilinear_ok(odd, odd, false, false));
  // The same records that were refused just above pass once the flag is set, since with a single
  // input sample the step no longer matters. This is the 0.3-step case that the fixed-ratio op
  // tests run on a 1 x 1 input.
  EXPECT_TRUE(kdu::resize::fixed_ratio_bilinear_ok(odd, odd, false, true));  // a 1 x 1 input
}

}  // namespace
