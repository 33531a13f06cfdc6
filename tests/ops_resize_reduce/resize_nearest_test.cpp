// Nearest-neighbour slice ops (reference, 8-bit and 16-bit cores, 4-D and
// ".5D") against index selection written out here.
#include "op/op_table.h"
#include "resize_slice_record.h"
#include "rr_util.h"

namespace {

using namespace rrtest;
using namespace Tdefs;

// Runs the nearest slice ops on small tensors and compares every output element with an input
// element picked by separate arithmetic. near_slice describes one axis in 32.32 fixed point as a
// 7-word record, while model_index finds the source index in doubles over the whole axis. run_near
// allocates only the input rows and columns the records call for, puts the record tensors behind
// the input, runs the op and compares. The later tests write or cut down records by hand to cover
// falling rows, refusals that must leave the output untouched, and the fixed-ratio kernels.
enum class NMode { floor, half, align };

// Preparation's nearest record of an I -> O axis, slice [o0, o0 + n), with the
// input slice starting at its first needed row (7 words).
struct NSlice {
  // Words in order: input extent, output count, step low and high, start low and high, and the
  // extent the positions reach. in0 stays outside the record, because the op sees positions
  // relative to its slice.
  int32_t w[7];
  uint32_t in0, in_size;
};
// Worked case: 8 -> 16 with half centres, o0 = 8, n = 8 gives step 0.5 and p0 = 0.25 + 4 = 4.25.
// The first row is 4 and the last position 7.75 is row 7, so in_size is 4 and the relative start
// is 0.25.
NSlice near_slice(uint32_t I, uint32_t O, NMode m, uint32_t o0, uint32_t n) {
  // Corner alignment divides by O - 1, so a single output falls back to a = 0 instead of dividing
  // by zero.
  const uint32_t a = (m == NMode::align && O > 1) ? 1 : 0;
  // Adding half the divisor rounds the step to the nearest 2^-32 rather than down.
  const uint64_t step = ((uint64_t(I - a) << 32) + (O - a) / 2) / (O - a);
  // 0x80000000 is 0.5 in 32.32, which turns the later shift by 32 into rounding to nearest for
  // align; half starts at the centre of output 0, half a step in.
  const int64_t start = m == NMode::half ? int64_t(step / 2) : (m == NMode::align ? 0x80000000ll : 0);
  const int64_t p0 = start + int64_t(step) * o0;
  const int64_t first = std::min<int64_t>(p0 >> 32, I - 1);
  const int64_t lastp = std::min<int64_t>((p0 + int64_t(step) * (n - 1)) >> 32, I - 1);
  NSlice r{};
  // Moves the start into the slice's own coordinates while keeping the fraction, so the op picks
  // the same pixels as it would from the whole axis.
  const int64_t s = p0 - (first << 32);
  r.in0 = uint32_t(first);
  r.in_size = uint32_t(lastp - first + 1);
  r.w[0] = int32_t(r.in_size);
  r.w[1] = int32_t(n);
  // The casts keep the bits: a step of 0.5 is stored as low word 0x80000000, negative as an
  // int32_t, and high word 0.
  r.w[2] = int32_t(uint32_t(step));
  r.w[3] = int32_t(uint32_t(step >> 32));
  r.w[4] = int32_t(uint32_t(uint64_t(s)));
  r.w[5] = int32_t(s >> 32);
  // One more than the rows up to the last position, capped at the slice: in the 8 -> 16 case the
  // last relative index is 3, giving min(4, 5) = 4.
  r.w[6] = int32_t(std::min<int64_t>(r.in_size, ((s + int64_t(step) * (n - 1)) >> 32) + 2));
  return r;
}
// The index is on the whole axis, so callers subtract in0 before reading the slice. The align
// branch needs O > 1. For 5 -> 9 aligned, i = 1 gives 0.5 + 0.5, hence index 1: ties round up.
long model_index(uint32_t I, uint32_t O, NMode m, uint32_t i) {
  long k;
  if (m == NMode::half) {
    k = long(std::floor((i + 0.5) * double(I) / O));
  } else if (m == NMode::align) {
    k = long(std::floor(i * double(I - 1) / double(O - 1) + 0.5));
  } else {
    k = long(std::floor(i * double(I) / O));
  }
  // Keeps the index on the last input element should a position land past the end.
  return std::min<long>(k, long(I) - 1);
}
ConcreteTensor<Int32>* rec7(OneOp& t, int32_t const* w) {
  auto* x = t.flat<Int32>({1, 1, 1, 7});
  for (unsigned i = 0; i < 7; ++i) x->data_ptr()[i] = w[i];
  return x;
}

// id is the shape of the whole input and OB, OH, OW that of the whole output; y0, ny, x0, nx
// choose the output slice. A fatal assertion leaves only this helper, so the remaining cases still
// run.
template <typename T>
void run_near(char const* sig, bool five_d, std::vector<uint32_t> id, uint32_t OB, uint32_t OH, uint32_t OW, NMode m,
              uint32_t y0, uint32_t ny, uint32_t x0, uint32_t nx) {
  SCOPED_TRACE(::testing::Message() << sig << " rows " << y0 << "+" << ny << " cols " << x0 << "+" << nx << " of "
                                    << id[1] << "x" << id[2] << " -> " << OH << "x" << OW << " batch " << OB);
  const NSlice rs = near_slice(id[1], OH, m, y0, ny), cs = near_slice(id[2], OW, m, x0, nx);
  // Axis 0 is never sliced, so its record spans all OB outputs; it is passed to the op only when
  // five_d is set.
  const NSlice ra = near_slice(id[0], OB, NMode::floor, 0, OB);
  OneOp t;
  Tensor* in;
  Tensor* out;
  if constexpr (CT<T>::layout::chunked) {
    in = t.crouton<T>({id[0], rs.in_size, cs.in_size, id[3]}, {0, 2, 1, 0}, 7, 0.5f);
    // Output and input share the same quantisation arguments, which lets the comparison below
    // demand exact equality.
    out = t.crouton<T>({OB, ny, nx, id[3]}, {0, 0, 0, 0}, 7, 0.5f);
  } else {
    in = t.flat<T>({id[0], rs.in_size, cs.in_size, id[3]}, 7, 0.5f);
    out = t.flat<T>({OB, ny, nx, id[3]}, 7, 0.5f);
  }
  fill_values(in, ny * 3 + nx);
  std::vector<Tensor const*> ins = {in};
  // Order matters: the axis 0 record, when present, comes before the rows and the columns.
  if (five_d) ins.push_back(rec7(t, ra.w));
  ins.push_back(rec7(t, rs.w));
  ins.push_back(rec7(t, cs.w));
  Op* op = t.load(sig, ins, {out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  int bad = 0;
  for (long b = 0; b < long(OB); ++b) {
    // With the axis 0 record, 2 -> 4 reads elements 0, 0, 1, 1; without it, differing batch counts
    // all read element 0.
    const long sb = OB == id[0] ? b : (five_d ? model_index(id[0], OB, NMode::floor, uint32_t(b)) : 0);
    for (long y = 0; y < long(ny); ++y)
      for (long x = 0; x < long(nx); ++x)
        for (long d = 0; d < long(id[3]); ++d) {
          const long sy = model_index(id[1], OH, m, uint32_t(y + y0)) - long(rs.in0);
          const long sx = model_index(id[2], OW, m, uint32_t(x + x0)) - long(cs.in0);
          const float want = read_at(in, sb, sy, sx, d), got = read_at(out, b, y, x, d);
          // Counts every mismatch but reports only the first four, so a broken kernel does not
          // flood the log.
          if (got != want && ++bad < 5) ADD_FAILURE() << b << "," << y << "," << x << "," << d << ": " << got << " want " << want;
        }
  }
}

template <typename T>
void near_cases(char const* sig4, char const* sig5) {
  run_near<T>(sig4, false, {1, 8, 8, 40}, 1, 16, 16, NMode::half, 0, 8, 0, 16);
  run_near<T>(sig4, false, {2, 8, 8, 32}, 2, 16, 16, NMode::half, 8, 8, 16, 16);
  run_near<T>(sig4, false, {1, 5, 9, 8}, 1, 9, 17, NMode::align, 1, 7, 0, 17);
  run_near<T>(sig4, false, {1, 20, 50, 8}, 1, 7, 19, NMode::floor, 0, 7, 0, 19);
  run_near<T>(sig4, false, {2, 4, 4, 8}, 3, 8, 8, NMode::half, 0, 8, 0, 8);  // batch counts differ: element 0
  run_near<T>(sig5, true, {2, 4, 4, 8}, 2, 8, 8, NMode::half, 0, 8, 0, 8);
  run_near<T>(sig5, true, {2, 4, 4, 8}, 4, 8, 8, NMode::floor, 0, 8, 0, 8);  // axis 0 by its record
  // Runs of output rows on one input row (8 from a one-pixel input, 3 and
  // the 4 of a 4x upscale), odd slice widths and heights, depths not a
  // multiple of 32, slices ending at the last output row and column.
  run_near<T>(sig4, false, {1, 1, 1, 45}, 1, 8, 8, NMode::half, 0, 8, 0, 8);
  run_near<T>(sig4, false, {1, 3, 7, 45}, 1, 9, 21, NMode::half, 0, 7, 0, 21);
  // Rows 16 to 23 of a 4x upscale start at 16 / 4 + 0.125 = 4.125, so the slice holds input rows 4
  // and 5, each read four times.
  run_near<T>(sig4, false, {1, 6, 11, 33}, 1, 24, 44, NMode::half, 16, 8, 12, 32);
  run_near<T>(sig4, false, {1, 9, 13, 17}, 1, 18, 26, NMode::align, 13, 5, 1, 25);
}

TEST(ResizeNearSlice, ReferenceAndVectorCoresOnEveryLayout) {
  near_cases<PlainFloat>("ResizeNear_slice@t*2.fi*2", "ResizeNear_slice.5D@t*2.fi*3");
  near_cases<QuantUint8>("ResizeNear_slice@fB*2.fi*2", "ResizeNear_slice.5D@fB*2.fi*3");
  near_cases<QuantUint8_TCM>("ResizeNear_slice.tcm@FB*2.fi*2", "ResizeNear_slice.tcm.5D@FB*2.fi*3");
  near_cases<QUint8Crouton>("ResizeNear_slice@cB*2.fi*2", "ResizeNear_slice.5D@cB*2.fi*3");
  near_cases<QUint8Crouton_TCM>("ResizeNear_slice.tcm@CB*2.fi*2", "ResizeNear_slice.tcm.5D@CB*2.fi*3");
  near_cases<QuantUint16>("ResizeNear_slice@fH*2.fi*2", "ResizeNear_slice.5D@fH*2.fi*3");
  near_cases<QuantUint16_TCM>("ResizeNear_slice.tcm@FH*2.fi*2", "ResizeNear_slice.tcm.5D@FH*2.fi*3");
  near_cases<QUint16Crouton>("ResizeNear_slice@cH*2.fi*2", "ResizeNear_slice.5D@cH*2.fi*3");
  near_cases<QUint16Crouton_TCM>("ResizeNear_slice.tcm@CH*2.fi*2", "ResizeNear_slice.tcm.5D@CH*2.fi*3");
}

// A record's row positions need not rise: a step of -1 row from row 7
// reads rows 7, 6, ..., 0, each from its own input row (the window of rows
// read ahead is reloaded when a position falls below it).
TEST(ResizeNearSlice, RowPositionsThatFallReadTheirOwnRows) {
  for (char const* sig : {"ResizeNear_slice@cB*2.fi*2", "ResizeNear_slice@cH*2.fi*2"}) {
    SCOPED_TRACE(sig);
    OneOp t;
    // The two crouton types give unrelated pointer types, hence the casts to Tensor* that let one
    // body serve both widths.
    const bool wide = std::string(sig).find("cH") != std::string::npos;
    Tensor* in = wide ? static_cast<Tensor*>(t.crouton<QUint16Crouton>({1, 8, 8, 32}, {0, 0, 0, 0}, 7, 0.5f))
                      : static_cast<Tensor*>(t.crouton<QUint8Crouton>({1, 8, 8, 32}, {0, 0, 0, 0}, 7, 0.5f));
    Tensor* out = wide ? static_cast<Tensor*>(t.crouton<QUint16Crouton>({1, 8, 8, 32}, {0, 0, 0, 0}, 7, 0.5f))
                       : static_cast<Tensor*>(t.crouton<QUint8Crouton>({1, 8, 8, 32}, {0, 0, 0, 0}, 7, 0.5f));
    fill_values(in, 5);
    const NSlice cs = near_slice(8, 8, NMode::floor, 0, 8);
    // Step low 0 and high -1 make -1.0; start low 0 and high 7 make 7.0. The extent is borrowed
    // from the column record, 8, because near_slice's formula looks at the last position, here row
    // 0, and would give only 2.
    const int32_t rw[7] = {8, 8, 0, -1, 0, 7, cs.w[6]};  // start row 7, step -1 row
    Op* op = t.load(sig, {in, rec7(t, rw), rec7(t, cs.w)}, {out});
    ASSERT_NE(op, nullptr);
    ASSERT_EQ(t.run(op), 0);
    for (long y = 0; y < 8; ++y)
      for (long x = 0; x < 8; ++x)
        for (long d = 0; d < 32; ++d)
          ASSERT_EQ(read_at(out, 0, y, x, d), read_at(in, 0, 7 - y, x, d)) << y << "," << x << "," << d;
  }
}

TEST(ResizeNearSlice, OversizedSlicesAndShortRecordsAreRefused) {
  struct Case {
    char const* sig;
    uint32_t ny, nx, in_w;
    unsigned words;
  };
  const Case cases[] = {
      {"ResizeNear_slice@fB*2.fi*2", 9, 8, 8, 7},     // 9 rows
      {"ResizeNear_slice@fB*2.fi*2", 8, 33, 40, 7},   // 33 columns
      {"ResizeNear_slice@fB*2.fi*2", 8, 32, 133, 7},  // 130 input columns needed (extent word kept at 128)
      {"ResizeNear_slice@fH*2.fi*2", 8, 32, 100, 7},  // 98 of 96
      {"ResizeNear_slice@t*2.fi*2", 4, 4, 4, 6},      // a 6-word record
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sig << " " << c.ny << "x" << c.nx << " from " << c.in_w);
    OneOp t;
    Tensor* in = t.flat<QuantUint8>({1, 8, c.in_w, 4});
    Tensor* out = t.flat<QuantUint8>({1, c.ny, c.nx, 4});
    if (std::string(c.sig).find("fH") != std::string::npos) {
      in = t.flat<QuantUint16>({1, 8, c.in_w, 4});
      out = t.flat<QuantUint16>({1, c.ny, c.nx, 4});
    }
    // A known byte everywhere in the output lets the check after the run catch any write made
    // before the refusal.
    std::memset(bytes_of(out), 0xC3, out->total_storage_bytes());
    NSlice rs = near_slice(8, c.ny, NMode::floor, 0, c.ny), cs = near_slice(c.in_w, c.nx, NMode::floor, 0, c.nx);
    // Caps the extent word so that it does not give the oversize away by itself: 133 -> 32 steps
    // by 4.15625, output column 31 reads input column 128, and word 6 drops from 129 to 128 while
    // word 0 and the step still tell the wider reach.
    cs.w[6] = std::min(cs.w[6], c.in_w == 133 ? 128 : 96);
    auto* rr = t.flat<Int32>({1, 1, 1, c.words});
    for (unsigned i = 0; i < c.words; ++i) rr->data_ptr()[i] = rs.w[i];
    Op* op = t.load(c.sig, {in, rr, rec7(t, cs.w)}, {out});
    ASSERT_NE(op, nullptr);
    // Loading has to succeed even for a bad record; the refusal is expected as status -1 when the
    // op runs.
    auto [st, log] = run_logged(t, op);
    EXPECT_EQ(st, -1) << log;
    for (unsigned i = 0; i < out->total_storage_bytes(); ++i) ASSERT_EQ(bytes_of(out)[i], 0xC3);
    if (c.in_w == 133) {
      EXPECT_NE(log.find("unsupported resize_near- input slice width is > 128 columns"), std::string::npos) << log;
    }
  }
}

}  // namespace

namespace {

// f is the upscale ratio, hs and ws the whole-pixel starts within the input slice. A nonzero
// expect means the op must refuse and leave the output as it was.
template <typename T>
void run_special(char const* sig, unsigned f, uint32_t hs, uint32_t ws, int expect = 0) {
  SCOPED_TRACE(::testing::Message() << sig << " x" << f << " start " << hs << "," << ws);
  OneOp t;
  const uint32_t H = 5, W = 12, D = 40, OH = 8, OW = 16;
  auto* in = t.crouton<T>({2, H, W, D}, {0, 0, 0, 0}, 3, 0.5f);
  auto* out = t.crouton<T>({2, OH, OW, D}, {0, 0, 0, 0}, 3, 0.5f);
  fill_values(in, f + hs);
  fill_values(out, 99);
  // Taken after the fill and before the run, in the same b, y, x, d order as the checking loop, so
  // that k indexes both alike.
  auto before = [&] {
    std::vector<float> v;
    for (long b = 0; b < 2; ++b)
      for (long y = 0; y < long(OH); ++y)
        for (long x = 0; x < long(OW); ++x)
          for (long d = 0; d < long(D); ++d) v.push_back(read_at(out, b, y, x, d));
    return v;
  }();
  // Exact for the ratios 2, 4 and 8, and below 1.0, so the high step word is 0.
  const uint64_t step = (uint64_t(1) << 32) / f;
  const int32_t rw[7] = {int32_t(H), int32_t(OH), int32_t(uint32_t(step)), int32_t(uint32_t(step >> 32)), 0,
                         int32_t(hs), 2};
  const int32_t cw[7] = {int32_t(W), int32_t(OW), int32_t(uint32_t(step)), int32_t(uint32_t(step >> 32)), 0,
                         int32_t(ws), 2};
  Op* op = t.load(sig, {in, rec7(t, rw), rec7(t, cw)}, {out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(run_logged(t, op).first, expect);
  size_t k = 0;
  for (long b = 0; b < 2; ++b)
    for (long y = 0; y < long(OH); ++y)
      for (long x = 0; x < long(OW); ++x)
        for (long d = 0; d < long(D); ++d, ++k) {
          // A refused case must not look at the input, since hs + y / f may lie past its last row.
          // The column start enters only at 8x; the 2x and 4x cases pass ws = 0. At 8x with starts
          // 4, 4, all eight rows read row 4 and columns read 4, then 5.
          const float want = expect != 0 ? before[k] : read_at(in, b, hs + y / f, (f == 8 ? ws : 0) + x / f, d);
          ASSERT_EQ(read_at(out, b, y, x, d), want) << b << "," << y << "," << x << "," << d;
        }
}

TEST(ResizeNearSlice, FixedRatioCroutonKernels) {
  run_special<QUint8Crouton_TCM>("ResizeNear_slice.tcm_special@CB*2.fi*2", 2, 1, 0);
  run_special<QUint8Crouton_TCM>("ResizeNear_slice.tcm_special@CB*2.fi*2", 4, 2, 0);
  run_special<QUint8Crouton_TCM>("ResizeNear_slice.tcm_special@CB*2.fi*2", 8, 4, 4);
  run_special<QUint16Crouton_TCM>("ResizeNear_slice.tcm_special@CH*2.fi*2", 2, 0, 0);
  run_special<QUint16Crouton_TCM>("ResizeNear_slice.tcm_special@CH*2.fi*2", 4, 0, 0, -1);  // no 16-bit 4x kernel
  // The input has 5 rows, so start 2 would need row 2 + 3 = 5, one past the last.
  run_special<QUint8Crouton_TCM>("ResizeNear_slice.tcm_special@CB*2.fi*2", 2, 2, 0, -1);   // rows 2 + 7 / 2 > 4
}

}  // namespace
