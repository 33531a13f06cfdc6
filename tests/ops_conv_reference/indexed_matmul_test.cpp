// z::IndiceConv and z::Dense (index tensors that can be graph inputs: every
// index checked before anything is written) and the float reference matrix
// products against a double-precision product.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fused_rounding.h"
#include "ref_model.h"

namespace {

using namespace convtest;
using namespace Tdefs;

// A pair table of K offsets with P slots each. per_offset may list fewer offsets or fewer pairs
// than that; pair_tensor fills the rest. K here sizes only the table, so a case can give the
// filter a different number of offsets.
struct Pairs {
  uint32_t K, P;
  std::vector<std::vector<std::pair<int32_t, int32_t>>> per_offset;  // (in, out) per offset
};

CT<Int32>* pair_tensor(OneOp& t, Pairs const& p) {
  auto* x = t.flat<Int32>({1, 2, p.K, p.P});
  for (uint32_t k = 0; k < p.K; ++k)
    for (uint32_t q = 0; q < p.P; ++q) {
      // An unlisted slot becomes the pair (0, 0), which is a valid index. An operator that read
      // past a count would therefore raise no range error but add feature row 0 into output row 0,
      // and the comparison with the model would show it.
      const bool has = k < p.per_offset.size() && q < p.per_offset[k].size();
      // Inputs fill the first K x P block and outputs the second. With K = 3 and P = 2, the pair
      // at k = 2, q = 1 puts its input at element 5 and its output at element 11.
      x->data_ptr()[(0 * p.K + k) * p.P + q] = has ? p.per_offset[k][q].first : 0;
      x->data_ptr()[(1 * p.K + k) * p.P + q] = has ? p.per_offset[k][q].second : 0;
    }
  return x;
}

// Keeps the tensors reachable after run_ic returns, so a test can build its expectation from the
// same features and filters. An ASSERT inside the helper leaves only the helper; the status of
// -999 then matches neither 0 nor 255, so the caller's status check fails too.
struct IcRun {
  OneOp t;
  CT<PlainFloat>* feat;
  CT<PlainFloat>* filt;
  CT<PlainFloat>* out;
  GraphStatus status = -999;
  std::string log;
};

// Nin = 4 points of 3 channels, K offsets of 3 x 2 filters, output of 5 rows
// (of feat_ch and out_ch channels where a case says so).
void run_ic(IcRun& r, uint32_t K, Pairs const& p, std::vector<int32_t> counts, int32_t nout, int32_t flag,
            uint32_t feat_ch = 3, uint32_t out_ch = 2) {
  OneOp& t = r.t;
  r.feat = t.flat<PlainFloat>({1, 1, 4, feat_ch});
  fill<PlainFloat>(r.feat, 91, -5, 5);
  r.filt = t.flat<PlainFloat>({1, K, 3, 2});
  fill<PlainFloat>(r.filt, 92, -4, 4);
  r.out = t.flat<PlainFloat>({1, 1, 5, out_ch});
  // The 0xEE fill serves both kinds of test: on success, rows that no pair names must have been
  // cleared to 0, and on failure every byte must still be 0xEE.
  std::memset(r.out->raw_data(), 0xEE, r.out->total_storage_bytes());
  Op* op = t.load("IndiceConv@t*3.fi*4",
                  {r.feat, r.filt, pair_tensor(t, p), int_tensor(t, {1, 1, 1, uint32_t(counts.size())}, counts),
                   int_tensor(t, {1, 1, 1, 1}, {nout}), int_tensor(t, {1, 1, 1, 1}, {flag})},
                  {r.out});
  ASSERT_NE(op, nullptr);
  // The capture has to exist before the run, and its text is copied out before it goes out of
  // scope.
  LogCapture log;
  r.status = t.run(op);
  r.log = log.text();
}

// The rows the pairs describe, written out: out[ro] += feat[ri] x filter slice k.
std::vector<double> ic_model(IcRun const& r, std::vector<std::pair<uint32_t, std::vector<std::pair<int, int>>>> passes) {
  // Fixed at 5 rows of 2 channels, the default output of run_ic, so the model does not suit the
  // cases that change the channel counts.
  std::vector<double> o(5 * 2, 0.0);
  for (auto const& [k, prs] : passes)
    for (auto [ri, ro] : prs)
      for (long oc = 0; oc < 2; ++oc) {
        double acc = 0;
        for (long ic = 0; ic < 3; ++ic)
          acc += value<PlainFloat>(r.feat, {0, 0, ri, ic, 0}) * value<PlainFloat>(r.filt, {0, long(k), ic, oc, 0});
        // Adding rather than assigning matters when several pairs name one output row, in the same
        // pass or in different ones.
        o[size_t(ro * 2 + oc)] += acc;
      }
  return o;
}

TEST(IndiceConv, PairsAccumulateThroughTheirFilterSlices) {
  IcRun r;
  // The counts run one pair of offset 0, none of offset 1 and two of offset 2. The second slot of
  // offset 0 is padding and lies beyond its count of 1.
  run_ic(r, 3, {3, 2, {{{0, 1}}, {}, {{1, 1}, {3, 4}}}}, {1, 0, 2}, 5, 0);
  ASSERT_EQ(r.status, 0);
  // Row 1 collects feature row 0 through slice 0 and feature row 1 through slice 2, row 4 gets
  // feature row 3 through slice 2, and rows 0, 2 and 3 stay 0.
  const auto want = ic_model(r, {{0, {{0, 1}}}, {2, {{1, 1}, {3, 4}}}});
  // The float output is widened and compared for equality with a double sum, so no rounding
  // difference is tolerated.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(r.out->data_ptr()[i], want[size_t(i)]) << i;
}

TEST(IndiceConv, SubmanifoldRunsTheCentreFirstAndMirrorsTheCounts) {
  // K = 5, centre 2: every point maps to itself through slice 2; offsets 3
  // and 4 take the counts of offsets 1 and 0.
  Pairs p{5, 4, {{{2, 0}}, {{1, 3}, {0, 2}}, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, {{3, 1}, {2, 4}}, {{0, 4}}}};
  IcRun r;
  // Only the first two counts matter here. The centre covers all 4 points although its count is 0,
  // offset 3 takes counts[1] = 2 and offset 4 takes counts[0] = 1. The two 7s exceed the 4 slots
  // per offset, so they could not be valid counts if they were used.
  run_ic(r, 5, p, {1, 2, 0, 7, 7}, 5, 1);
  ASSERT_EQ(r.status, 0);
  const auto want = ic_model(r, {{2, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
                                 {0, {{2, 0}}},
                                 {1, {{1, 3}, {0, 2}}},
                                 {3, {{3, 1}, {2, 4}}},
                                 {4, {{0, 4}}}});
  for (int i = 0; i < 10; ++i) EXPECT_EQ(r.out->data_ptr()[i], want[size_t(i)]) << i;
  // All counts 0: only the centre pass.
  IcRun z;
  run_ic(z, 5, p, {0, 0, 0, 0, 0}, 5, 1);
  ASSERT_EQ(z.status, 0);
  const auto centre = ic_model(z, {{2, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}}});
  for (int i = 0; i < 10; ++i) EXPECT_EQ(z.out->data_ptr()[i], centre[size_t(i)]) << i;
}

TEST(IndiceConv, OutOfRangeIndicesEndIn255WithNothingWritten) {
  struct Bad {
    char const* what;
    uint32_t K;
    // Carries its own K, apart from the filter's K above it, because a pass index has to lie
    // inside both tensors and each limit gets its own case.
    Pairs p;
    std::vector<int32_t> counts;
    int32_t nout, flag;
    uint32_t feat_ch = 3, out_ch = 2;
  };
  // Each row breaks one limit. Output points are bounded twice: point 3 fails against nout = 3
  // although the tensor has 5 rows, and point 5 fails against those 5 rows although nout says 9.
  // The centre pass case has all counts 0 and still fails, because 4 points need 4 slots and the
  // table has 2.
  const std::vector<Bad> cases = {
      {"input point past Nin", 3, {3, 2, {{{4, 0}}}}, {1, 0, 0}, 5, 0},
      {"negative input point", 3, {3, 2, {{{-1, 0}}}}, {1, 0, 0}, 5, 0},
      {"output point past Nout", 3, {3, 2, {{{0, 3}}}}, {1, 0, 0}, 3, 0},
      {"output point past the output", 3, {3, 2, {{{0, 5}}}}, {1, 0, 0}, 9, 0},
      {"count past the pair table", 3, {3, 2, {}}, {3, 0, 0}, 5, 0},
      {"more counts than offsets", 3, {3, 2, {}}, {0, 0, 0, 1}, 5, 0},
      {"a pass one past the filter's offsets", 3, {4, 2, {{}, {}, {}, {{0, 0}}}}, {0, 0, 0, 1}, 5, 0},
      {"a pass one past the pair table's offsets", 4, {3, 2, {}}, {0, 0, 0, 1}, 5, 0},
      {"filter one channel deeper than the features", 3, {3, 2, {{{0, 0}}}}, {1, 0, 0}, 5, 0, 2, 2},
      {"filter one channel wider than the output", 3, {3, 2, {{{0, 0}}}}, {1, 0, 0}, 5, 0, 3, 1},
      {"centre pass of more points than pairs", 3, {3, 2, {}}, {0, 0, 0}, 5, 1},
      {"mirror past the counts", 3, {3, 4, {{}, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}}}, {1, 1, 0, 0, 1}, 5, 1},
  };
  for (Bad const& c : cases) {
    SCOPED_TRACE(c.what);
    IcRun r;
    run_ic(r, c.K, c.p, c.counts, c.nout, c.flag, c.feat_ch, c.out_ch);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.log.find("indice_conv:"), std::string::npos);
    // Covers the whole storage, so a row written before the bad index was found would be noticed
    // as well.
    for (unsigned i = 0; i < r.out->total_storage_bytes(); ++i) ASSERT_EQ(bytes_of(r.out)[i], 0xEE);
  }
}

struct DenseRun {
  OneOp t;
  CT<QuantUint8_5D>* out;
  CT<QuantUint8>* feat;
  GraphStatus status = -999;
  std::string log;
};

// The coordinate shape is passed separately from the points, so a case can declare a last
// dimension of 3 while each point still lists four values: batch, z, y, x.
void run_dense(DenseRun& r, std::vector<std::array<int32_t, 4>> pts, std::vector<uint32_t> coord_dims,
               std::vector<int32_t> spatial, int32_t batch) {
  OneOp& t = r.t;
  const uint32_t N = uint32_t(pts.size());
  // Input and output use different encodings, so copying the codes would fail. Code 5 means (5 -
  // 3) x 0.5 = 1.0, which in the output encoding is 1.0 / 0.3 + 40 = 43.3, stored as 43.
  r.feat = t.flat<QuantUint8>({1, 1, N, 4}, 3, 0.5f);
  fill<QuantUint8>(r.feat, 95, 0, 255);
  std::vector<int32_t> flat;
  for (auto const& p : pts) flat.insert(flat.end(), p.begin(), p.end());
  // The dimensions are batch, depth, height, width and channels; the batch and spatial inputs of a
  // case are checked against them.
  r.out = t.flat<QuantUint8_5D>({2, 2, 3, 2, 4}, 40, 0.3f);
  std::memset(r.out->raw_data(), 0xEE, r.out->total_storage_bytes());
  Op* op = t.load("Dense@f5B.fB.fi*3",
                  {r.feat, int_tensor(t, coord_dims, flat), int_tensor(t, {1, 1, 1, uint32_t(spatial.size())}, spatial),
                   int_tensor(t, {1, 1, 1, 1}, {batch})},
                  {r.out});
  ASSERT_NE(op, nullptr);
  LogCapture log;
  r.status = t.run(op);
  r.log = log.text();
}

TEST(Dense, ScattersRequantisedRowsTheLaterPointWinning) {
  // Points 0 and 2 name the same cell with different feature rows, which makes the write order
  // visible.
  const std::vector<std::array<int32_t, 4>> pts = {{0, 1, 2, 1}, {1, 0, 0, 0}, {0, 1, 2, 1}};
  DenseRun r;
  run_dense(r, pts, {1, 1, 3, 4}, {2, 3, 2}, 2);
  ASSERT_EQ(r.status, 0);
  for (Idx const& i : all_indices(*r.out)) {
    // A cell that no point names keeps the real value 0, whose stored code is the output zero
    // point, not the byte 0.
    float v = 0.0f;
    // The loop runs on after a match, so the last matching point decides the expected value.
    for (size_t p = 0; p < pts.size(); ++p)
      if (pts[p][0] == i[0] && pts[p][1] == i[1] && pts[p][2] == i[2] && pts[p][3] == i[3])
        v = float(value<QuantUint8>(r.feat, {0, 0, long(p), i[4], 0}));
    ASSERT_EQ(raw<QuantUint8_5D>(r.out, i), expect_stored<QuantUint8_5D>(r.out, v));
  }
  // No points: the zero point everywhere.
  DenseRun z;
  // With N = 0 the coordinate and feature tensors are empty, yet the operator must succeed and
  // still fill the grid.
  run_dense(z, {}, {1, 1, 0, 4}, {2, 3, 2}, 2);
  ASSERT_EQ(z.status, 0);
  for (unsigned i = 0; i < z.out->total_storage_bytes(); ++i) ASSERT_EQ(bytes_of(z.out)[i], 40);
}

// Every u8 code requantised into the grid under encodings where one fused
// multiply-add and a separately rounded product and sum part: 64 points of
// four channels, one at each cell of a [1, 4, 4, 4] grid.
TEST(Dense, RequantisesEveryCodeWithOneRounding) {
  for (fused_rounding::Encodings const& e : fused_rounding::split_rounding_encodings(3)) {
    SCOPED_TRACE(::testing::Message() << e.s_in << "/" << e.o_in << " to " << e.s_out << "/" << e.o_out);
    OneOp t;
    auto* feat = t.flat<QuantUint8>({1, 1, 64, 4}, e.o_in, e.s_in);
    std::vector<int32_t> coords;
    for (int32_t i = 0; i < 64; ++i) {
      // Points visit the cells in storage order, so each input code lands at the output element of
      // the same number. Point 27 goes to cell (1, 2, 3), which is cell (1 x 4 + 2) x 4 + 3 = 27,
      // and its channels carry codes 108 to 111. The final loop relies on this when it indexes the
      // output by code.
      coords.insert(coords.end(), {0, i / 16, i / 4 % 4, i % 4});
      for (int c = 0; c < 4; ++c) feat->data_ptr()[i * 4 + c] = uint8_t(i * 4 + c);
    }
    auto* out = t.flat<QuantUint8_5D>({1, 4, 4, 4, 4}, e.o_out, e.s_out);
    Op* op = t.load("Dense@f5B.fB.fi*3",
                    {feat, int_tensor(t, {1, 1, 64, 4}, coords), int_tensor(t, {1, 1, 1, 3}, {4, 4, 4}),
                     int_tensor(t, {1, 1, 1, 1}, {1})},
                    {out});
    ASSERT_NE(op, nullptr);
    ASSERT_EQ(t.run(op), 0);
    for (int code = 0; code < 256; ++code) {
      const float x = e.s_in * float(code - e.o_in);
      // The scale is applied as a multiplication by the float reciprocal, not as a division, since
      // the two can round differently. Saturation to 0..255 comes afterwards, on the rounded code.
      const float q = fused_rounding::fused_code(x, 1.0f / e.s_out, float(e.o_out));
      ASSERT_EQ(int(out->data_ptr()[code]), int(std::clamp(q, 0.0f, 255.0f))) << "code " << code;
    }
  }
}

TEST(Dense, BadShapesAndCoordinatesEndIn255WithNothingWritten) {
  struct Bad {
    char const* what;
    std::vector<std::array<int32_t, 4>> pts;
    std::vector<uint32_t> coord_dims;
    std::vector<int32_t> spatial;
    int32_t batch;
    // A piece of text that must appear in the log. The coordinate cases name the first bad point,
    // so those expecting point 1 put a valid point before it.
    char const* message;
  };
  // Coordinates are held to the declared batch and spatial shape, not to the output: batch index 1
  // fails when batch is 1 although the output has room for 2. The last two cases use a valid point
  // and fail only because the declared grid or batch exceeds the output.
  const std::vector<Bad> cases = {
      {"coordinates of 3", {{0, 0, 0, 0}}, {1, 1, 1, 3}, {2, 3, 2}, 2,
       "dense:52:ERROR:Dense: input indices dimension check failed!\n"},
      {"spatial shape of 2", {{0, 0, 0, 0}}, {1, 1, 1, 4}, {2, 3}, 2,
       "dense:56:ERROR:Dense: spatial shape dimension check failed!\n"},
      {"x past W", {{0, 0, 0, 2}}, {1, 1, 1, 4}, {2, 3, 2}, 2, "ERROR:Dense: point 0"},
      {"z past D", {{0, 2, 0, 0}}, {1, 1, 1, 4}, {2, 3, 2}, 2, "ERROR:Dense: point 0"},
      {"y past H", {{0, 0, 0, 0}, {1, 1, 3, 1}}, {1, 1, 2, 4}, {2, 3, 2}, 2, "ERROR:Dense: point 1"},
      {"negative z", {{0, -1, 0, 0}}, {1, 1, 1, 4}, {2, 3, 2}, 2, "ERROR:Dense: point 0"},
      {"negative y", {{0, 0, -1, 0}}, {1, 1, 1, 4}, {2, 3, 2}, 2, "ERROR:Dense: point 0"},
      {"negative x", {{0, 0, 0, -1}}, {1, 1, 1, 4}, {2, 3, 2}, 2, "ERROR:Dense: point 0"},
      {"negative batch index", {{0, 0, 0, 0}, {-1, 0, 0, 0}}, {1, 1, 2, 4}, {2, 3, 2}, 2, "ERROR:Dense: point 1"},
      {"batch index past B", {{1, 0, 0, 0}}, {1, 1, 1, 4}, {2, 3, 2}, 1, "ERROR:Dense: point 0"},
      {"grid larger than the output", {{0, 0, 0, 0}}, {1, 1, 1, 4}, {2, 4, 2}, 2, "does not fit the output"},
      {"batch larger than the output", {{0, 0, 0, 0}}, {1, 1, 1, 4}, {2, 3, 2}, 3, "does not fit the output"},
  };
  for (Bad const& c : cases) {
    SCOPED_TRACE(c.what);
    DenseRun r;
    run_dense(r, c.pts, c.coord_dims, c.spatial, c.batch);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.log.find(c.message), std::string::npos) << r.log;
    // In the cases where point 0 is valid and point 1 is not, this shows that point 0 was not
    // scattered before the failure.
    for (unsigned i = 0; i < r.out->total_storage_bytes(); ++i) ASSERT_EQ(bytes_of(r.out)[i], 0xEE);
  }
}

// ---- float matrix products ----

// |got - exact| within the rounding of a K-long fused chain.
void expect_near_product(double got, double exact, double abs_sum, uint32_t K) {
  // Each fused step rounds once, by at most 2^-24 of a partial sum that abs_sum roughly bounds.
  // For K = 37, abs_sum = 10 and an exact result of 0, the tolerance is 38 x 10 x 2^-24, about
  // 2.3e-5. Using abs_sum keeps the bound meaningful when terms cancel, and 1e-30 keeps it above
  // zero when all terms are 0.
  EXPECT_LE(std::fabs(got - exact), (K + 1) * std::ldexp(1.0, -24) * (abs_sum + std::fabs(exact)) + 1e-30);
}

TEST(FloatMatMul, BatchAndFlattenedProductsAgainstDouble) {
  for (char const* sig : {"Batch_MatMul@ff*3", "Batch_MatMul@t*3"}) {
    SCOPED_TRACE(sig);
    OneOp t;
    auto* a = t.flat<PlainFloat>({2, 3, 4, 37});
    // The batch product takes b as K x N with matching outer dimensions. The MatMul forms below
    // take one N x K weight matrix instead, so their b is indexed by output column first.
    auto* b = t.flat<PlainFloat>({2, 3, 37, 6});
    for (unsigned i = 0; i < a->total_storage_elements(); ++i) a->data_ptr()[i] = std::sin(0.37f * float(i)) * 3.1f;
    for (unsigned i = 0; i < b->total_storage_elements(); ++i) b->data_ptr()[i] = std::cos(0.11f * float(i)) / 7.0f;
    auto* o = t.flat<PlainFloat>({2, 3, 4, 6});
    Op* op = t.load(sig, {a, b}, {o});
    ASSERT_NE(op, nullptr);
    ASSERT_EQ(t.run(op), 0);
    for (Idx const& i : all_indices(*o)) {
      double exact = 0, abs_sum = 0;
      for (long k = 0; k < 37; ++k) {
        // The product of two floats needs at most 48 significant bits and fits a double exactly,
        // so only the summation of the reference rounds.
        const double p = value<PlainFloat>(a, {i[0], i[1], i[2], k, 0}) * value<PlainFloat>(b, {i[0], i[1], k, i[3], 0});
        exact += p, abs_sum += std::fabs(p);
      }
      expect_near_product(value<PlainFloat>(o, i), exact, abs_sum, 37);
    }
  }
  for (char const* sig : {"MatMul@ff*3", "MatMul@t*3", "MatMul_bias@ff*4", "MatMul_bias@t*4"}) {
    SCOPED_TRACE(sig);
    const bool with_bias = std::string(sig).find("bias") != std::string::npos;
    OneOp t;
    auto* a = t.flat<PlainFloat>({2, 3, 4, 19});
    auto* b = t.flat<PlainFloat>({1, 1, 7, 19});  // one more weight row than N
    for (unsigned i = 0; i < a->total_storage_elements(); ++i) a->data_ptr()[i] = std::sin(0.7f * float(i));
    for (unsigned i = 0; i < b->total_storage_elements(); ++i) b->data_ptr()[i] = std::cos(0.3f * float(i)) * 2.0f;
    auto* bias = float_row(t, {0.5f, -1.0f, 2.0f, 0.25f, 8.0f, -3.0f});
    // All leading dimensions of a are flattened into rows: 2 x 3 x 4 = 24.
    auto* o = t.flat<PlainFloat>({1, 1, 24, 6});
    Op* op = with_bias ? t.load(sig, {a, b, bias}, {o}) : t.load(sig, {a, b}, {o});
    ASSERT_NE(op, nullptr);
    ASSERT_EQ(t.run(op), 0);
    for (long row = 0; row < 24; ++row)
      for (long c = 0; c < 6; ++c) {
        // The bias starts the chain, so its magnitude counts towards the rounding bound as well.
        double exact = with_bias ? bias->data_ptr()[c] : 0.0, abs_sum = std::fabs(exact);
        for (long k = 0; k < 19; ++k) {
          // Undoes the flattening: row 17 is a's batch 17 / 12 = 1, second index 17 / 4 % 3 = 1
          // and row 17 % 4 = 1.
          const double p = value<PlainFloat>(a, {row / 12, row / 4 % 3, row % 4, k, 0}) * value<PlainFloat>(b, {0, 0, c, k, 0});
          exact += p, abs_sum += std::fabs(p);
        }
        expect_near_product(value<PlainFloat>(o, {0, 0, row, c, 0}), exact, abs_sum, 19);
      }
  }
}

// Bit for bit the chain of fused multiply-adds, k ascending from 0.0 (or
// the bias); a chain of separately rounded products gives other bits.
TEST(FloatMatMul, EachOutputIsTheFusedChainInReductionOrder) {
  for (char const* sig : {"Batch_MatMul@ff*3", "Batch_MatMul@t*3", "MatMul_bias@ff*4", "MatMul_bias@t*4"}) {
    SCOPED_TRACE(sig);
    // Tests for a prefix, because the Batch_MatMul signatures contain MatMul too but take no bias
    // and a differently laid out b.
    const bool matmul = std::string(sig).rfind("MatMul_bias", 0) == 0;
    OneOp t;
    auto* a = t.flat<PlainFloat>({1, 2, 4, 23});
    auto* b = matmul ? t.flat<PlainFloat>({1, 1, 6, 23}) : t.flat<PlainFloat>({1, 2, 23, 6});
    for (unsigned i = 0; i < a->total_storage_elements(); ++i) a->data_ptr()[i] = std::sin(0.37f * float(i)) * 3.1f;
    for (unsigned i = 0; i < b->total_storage_elements(); ++i) b->data_ptr()[i] = std::cos(0.11f * float(i)) / 7.0f;
    auto* bias = float_row(t, {0.5f, -1.0f, 2.0f, 0.25f, 8.0f, -3.0f});
    auto* o = matmul ? t.flat<PlainFloat>({1, 1, 8, 6}) : t.flat<PlainFloat>({1, 2, 4, 6});
    Op* op = matmul ? t.load(sig, {a, b, bias}, {o}) : t.load(sig, {a, b}, {o});
    ASSERT_NE(op, nullptr);
    ASSERT_EQ(t.run(op), 0);
    int parting = 0;
    for (long i1 = 0; i1 < 2; ++i1)
      for (long r = 0; r < 4; ++r)
        for (long c = 0; c < 6; ++c) {
          // Both chains start from the same value, so they can differ only through the way each
          // step rounds.
          float fused = matmul ? bias->data_ptr()[c] : 0.0f, split = fused;
          for (long k = 0; k < 23; ++k) {
            const long ia[4] = {0, i1, r, k}, ibm[4] = {0, 0, c, k}, ibb[4] = {0, i1, k, c};
            const float x = *a->element_ptr(4, ia), y = *b->element_ptr(4, matmul ? ibm : ibb);
            fused = std::fma(x, y, fused);
            // The volatile store forces the product to be rounded to float; without it the
            // compiler could contract the product and the sum into one fused operation, and the
            // two chains would agree.
            volatile float p = x * y;
            split = split + p;
          }
          parting += fused != split;
          // The MatMul output stacks the two slices of four rows, so slice 1, row 2 is row 6; the
          // batch output keeps the slice index.
          const long mo[4] = {0, 0, i1 * 4 + r, c}, bo[4] = {0, i1, r, c};
          EXPECT_EQ(*o->element_ptr(4, matmul ? mo : bo), fused) << i1 << " " << r << " " << c;
        }
    // At least one output must tell the two chains apart, otherwise the equality above would also
    // accept separate rounding.
    EXPECT_GT(parting, 0);
  }
}

TEST(FloatMatMul, EmptyReductionAndHalfSaturation) {
  OneOp t;
  auto* a = t.flat<PlainFloat>({1, 1, 2, 0});
  auto* b = t.flat<PlainFloat>({1, 1, 3, 0});
  auto* o = t.flat<PlainFloat>({1, 1, 2, 3});
  // Bytes of 0x7F make large finite floats, so the zeros expected below can only come from the
  // operator writing the empty sums.
  std::memset(o->raw_data(), 0x7F, o->total_storage_bytes());
  Op* op = t.load("MatMul@ff*3", {a, b}, {o});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(o->data_ptr()[i], 0.0f);
  // With nothing to reduce, each output is its column's bias. Element 4 is row 1, column 1, hence
  // -2.
  op = t.load("MatMul_bias@ff*4", {a, b, float_row(t, {1.5f, -2.0f, 4.0f})}, {o});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  EXPECT_EQ(o->data_ptr()[4], -2.0f);

  auto* ha = t.flat<PlainFloat16>({1, 1, 1, 2});
  auto* hb = t.flat<PlainFloat16>({1, 1, 2, 2});
  auto* hbias = t.flat<PlainFloat16>({1, 1, 1, 2});
  ha->data_ptr()[0] = Float16(250.0f), ha->data_ptr()[1] = Float16(30.0f);
  hb->data_ptr()[0] = Float16(256.0f), hb->data_ptr()[1] = Float16(200.0f);  // 64000 + 6000 = 70000
  hb->data_ptr()[2] = Float16(-1.0f), hb->data_ptr()[3] = Float16(0.5f);
  hbias->data_ptr()[0] = Float16(0.0f), hbias->data_ptr()[1] = Float16(1.0f);
  auto* ho = t.flat<PlainFloat16>({1, 1, 1, 2});
  op = t.load("MatMul_bias@fe*4", {ha, hb, hbias}, {ho});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  // 70000 is above 65504, the largest finite half, whose bits are 0x7BFF. The result saturates
  // there instead of becoming infinity, 0x7C00.
  EXPECT_EQ(ho->data_ptr()[0].bits(), 0x7BFF);
  // Column 1 is 250 x -1 + 30 x 0.5 + 1 = -234, which a half holds exactly, so equality is fair.
  EXPECT_EQ(ho->data_ptr()[1].to_float(), -250.0f + 15.0f + 1.0f);
}

TEST(FloatMatMul, ShapesThatDoNotFitReturn2) {
  struct Bad {
    char const* sig;
    std::vector<uint32_t> a, b, o, bias;
    char const* message;
  };
  // The bias must be a single row as deep as the output: {1, 1, 2, 3} has the right depth of 3 but
  // two rows, and is refused. Batch_MatMul does not broadcast, so batches of 2 and 1 do not fit.
  const std::vector<Bad> cases = {
      {"MatMul@ff*3", {1, 1, 2, 4}, {1, 1, 3, 5}, {1, 1, 2, 3}, {}, "invalid matrix shapes"},
      {"MatMul@ff*3", {0, 1, 2, 4}, {1, 1, 3, 5}, {1, 1, 2, 3}, {}, "invalid matrix shapes"},  // K first
      {"MatMul@ff*3", {1, 1, 2, 4}, {1, 1, 2, 4}, {1, 1, 2, 3}, {}, "invalid matrix shapes"},  // b.d2 < N
      {"MatMul@t*3", {2, 1, 2, 4}, {1, 1, 3, 4}, {1, 1, 3, 3}, {}, "invalid matrix shapes"},   // 4 rows into 3
      {"MatMul_bias@ff*4", {1, 1, 2, 4}, {1, 1, 3, 4}, {1, 1, 2, 3}, {1, 1, 1, 2}, "invalid bias depth 2"},
      {"MatMul_bias@ff*4", {1, 1, 2, 4}, {1, 1, 3, 4}, {1, 1, 2, 3}, {1, 1, 2, 3}, "invalid bias depth 3"},
      {"Batch_MatMul@ff*3", {2, 1, 2, 4}, {1, 1, 4, 3}, {2, 1, 2, 3}, {}, "invalid matrix shapes"},
      {"Batch_MatMul@t*3", {1, 1, 2, 4}, {1, 1, 3, 3}, {1, 1, 2, 3}, {}, "invalid matrix shapes"},
  };
  for (Bad const& c : cases) {
    SCOPED_TRACE(std::string(c.sig) + " " + c.message);
    OneOp t;
    std::vector<Tensor const*> in = {t.flat<PlainFloat>(c.a), t.flat<PlainFloat>(c.b)};
    // An empty bias shape means that the signature takes only the two matrices.
    if (!c.bias.empty()) in.push_back(t.flat<PlainFloat>(c.bias));
    auto* o = t.flat<PlainFloat>(c.o);
    std::memset(o->raw_data(), 0xEE, o->total_storage_bytes());
    Op* op = t.load(c.sig, in, {o});
    ASSERT_NE(op, nullptr);
    LogCapture log;
    // These shape failures end in status 2, unlike the 255 of the index operators above, but they
    // leave the output untouched as well.
    EXPECT_EQ(t.run(op), 2);
    EXPECT_NE(log.text().find(std::string("matmul:")), std::string::npos);
    EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
    for (unsigned i = 0; i < o->total_storage_bytes(); ++i) ASSERT_EQ(bytes_of(o)[i], 0xEE);
  }
}

}  // namespace
