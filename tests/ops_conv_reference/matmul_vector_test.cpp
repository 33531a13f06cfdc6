// The z::MatMul_u8_x8 pipeline (pad tables, weight repacking, input-offset
// vector, bias fold, the multiply, rescale) against an integer matrix
// multiply with zero points, and the preparation and rescale ops' own
// arithmetic against the fixed-point rules written out here.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fused_rounding.h"
#include "kernels/matmul_row.h"
#include "ref_model.h"

namespace {

using namespace convtest;
using namespace Tdefs;

// Loads one op by its signature and runs it on the given tensors, returning the op's status. Tests
// compare that status with 0 for success and 2 for refused shapes.
template <typename T>
GraphStatus run_one(OneOp& t, std::string const& sig, std::vector<Tensor const*> in, Tensor const* out) {
  // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT; the null
  // case is therefore handled again on the return line.
  Op* op = t.load(sig, in, {out});
  EXPECT_NE(op, nullptr) << sig;
  // -999 is neither 0 nor 2, so an op that fails to load also fails whichever status the caller
  // expects.
  return op == nullptr ? -999 : t.run(op);
}

// The fixed-point form of a positive ratio and the fractional multiply, as
// the vector unit does them.
struct Fixed {
  // The ratio is about 2^shift * m / 2^31: the input is shifted left first, then multiplied by m
  // as a 31-bit fraction.
  uint32_t shift;
  int64_t m;
};
// Splits a ratio into shift and multiplier. 4.0 is 0.5 * 2^3, so shift is 3 and m is 4 * 2^28 =
// 2^30. A ratio of 1 or less keeps shift 0 and puts all of its size in m: 1/3 as a float gives
// 715827904.
Fixed fixed_of(float x) {
  int e = 0;
  (void)std::frexp(x, &e);  // x = f * 2^e, f in [0.5, 1): biased exponent - 126 = e
  const uint32_t shift = x > 1.0f ? uint32_t(e) : 0u;
  // Only a ratio of exactly 1 reaches the clamp: it gives 2^31, which does not fit in 32 signed
  // bits, and becomes 2^31 - 1.
  const double m = std::round(double(x) * std::ldexp(1.0, 31 - int(shift)));
  return {shift, int64_t(m > 2147483647.0 ? 2147483647.0 : m)};
}
int64_t sat(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }
// Adding 2^30 before the shift by 31 rounds to nearest, with halves going up. For 3001 and the
// multiplier of 1/3 the product is about 1000.33 * 2^31, so the result is 1000.
int64_t frac_mul(int64_t a, int64_t m) { return sat((a * m + (int64_t(1) << 30)) >> 31, INT32_MIN, INT32_MAX); }
// Multiplies in 64 bits and then clamps, so a large input sticks at the int32 limit: 2^30 with s =
// 3 gives 2^31 - 1, where a 32-bit shift would leave 0.
int64_t shl_sat(int64_t x, uint32_t s) { return sat(x * (int64_t(1) << s), INT32_MIN, INT32_MAX); }

// One shape for the pipeline test: M0, M1 and M2 are the leading activation dimensions, N the
// output columns and K the elements summed for each output.
struct PipeCase {
  bool signed_weights;
  uint32_t M0, M1, M2, N, K;
};

// Runs the ops in dependency order and checks the int32 accumulators, then the rescaled codes. The
// offset vector supplies -az * sum(W), the one term the multiply does not produce itself, so the
// folded result is sum((A - az)(W - wz)) + bias.
TEST(MatMulPipeline, EqualsAnIntegerMatrixMultiplyWithZeroPoints) {
  // The shapes cover padding of both N and K (40 to 64 and 10 to 12, for example) and, in the last
  // case, none at all. K = 132 makes 33 groups of four, one more than the 32 that form a chunk in
  // the row kernel test below.
  for (PipeCase const& pc : {PipeCase{false, 1, 1, 5, 40, 10}, PipeCase{false, 2, 1, 3, 70, 6},
                             PipeCase{true, 2, 3, 2, 33, 9}, PipeCase{true, 1, 1, 4, 64, 132}}) {
    SCOPED_TRACE(std::string(pc.signed_weights ? "signed" : "unsigned") + " N " + std::to_string(pc.N) + " K " +
                 std::to_string(pc.K));
    const int32_t az = 17, wz = pc.signed_weights ? 0 : 131, oz = 100;
    // The rescale ratio is 0.05 * 0.02 / 0.7, about 0.0014, so this test exercises shift 0 only.
    // Ratios above 1 are left to the rescale tests further down.
    const float sa = 0.05f, sw = 0.02f, so = 0.7f;
    OneOp t;
    // Weights as prepared: N output columns of K reduction elements.
    std::vector<std::vector<int32_t>> wv(pc.N, std::vector<int32_t>(pc.K));
    // The weights are kept as plain integers by column and element, so the reference product never
    // depends on the packed layout.
    for (uint32_t n = 0; n < pc.N; ++n)
      for (uint32_t k = 0; k < pc.K; ++k)
        wv[n][k] = int32_t(pattern({long(n), long(k), 0, 0, 0}, 11, pc.signed_weights ? -128 : 0, pc.signed_weights ? 127 : 255));
    // Pad table of the weights: how far N and K fall short of 32 and 4.
    auto* table = t.flat<Int32>({1, 1, 4, 2});
    // The last letter of the signature has to agree with the weight tensor's type: b for signed
    // bytes, B for unsigned ones.
    if (pc.signed_weights) {
      auto* w0 = t.flat<QuantInt8>({1, 1, pc.N, pc.K}, wz, sw);
      ASSERT_EQ(run_one<void>(t, "MatMul_CWU_gen_weight_paddings@fi.fb", {w0}, table), 0);
    } else {
      auto* w0 = t.flat<QuantUint8>({1, 1, pc.N, pc.K}, wz, sw);
      ASSERT_EQ(run_one<void>(t, "MatMul_CWU_gen_weight_paddings@fi.fB", {w0}, table), 0);
    }
    // Rounds N up to a multiple of 32 and K up to a multiple of 4. N = 40 gives 64 and K = 10
    // gives 12, so the table must hold 24 and 2.
    const uint32_t Np = (pc.N + 31) / 32 * 32, Kp = (pc.K + 3) / 4 * 4;
    // The table is four pairs, one for each dimension. Only the second entries of the last two
    // pairs are filled, so padding is added at the end and never in front.
    const std::vector<int32_t> want_table = {0, 0, 0, 0, 0, int32_t(Np - pc.N), 0, int32_t(Kp - pc.K)};
    ASSERT_EQ(std::vector<int32_t>(table->data_ptr(), table->data_ptr() + 8), want_table);
    // The pad op (another family) fills with the zero point; done here.
    const uint32_t G = Np / 32, R = Kp / 4;
    const uint32_t rows = pc.M0 * pc.M1 * pc.M2;
    // Activation elements past K hold the zero point az, so a - az is 0 there and they add nothing
    // to the sum, whatever the weight is.
    auto* a = t.flat<QuantUint8>({pc.M0, pc.M1, pc.M2, Kp}, az, sa);
    for (uint32_t r = 0; r < rows; ++r)
      for (uint32_t k = 0; k < Kp; ++k)
        a->data_ptr()[r * Kp + k] = k < pc.K ? uint8_t(pattern({long(r), long(k), 0, 0, 0}, 12, 0, 255)) : uint8_t(az);
    auto* ws = t.flat<QuantInt32>({1, 1, 1, Np}, 0, sa * sw);
    auto* ub = t.flat<QuantInt32>({1, 1, 1, Np}, 0, sa * sw);
    // Padded columns get a bias too. Their weights all equal wz, so their output must be exactly
    // this bias.
    for (uint32_t n = 0; n < Np; ++n) ub->data_ptr()[n] = int32_t(pattern({long(n), 0, 0, 0, 0}, 13, -5000, 5000));
    auto* folded = t.flat<QuantInt32>({1, 1, 1, Np}, 0, sa * sw);
    auto* out = t.flat<QuantInt32>({pc.M0, pc.M1, pc.M2, Np}, 0, sa * sw);
    auto* zt = t.scalar<DType::Float32>(float(az));
    // Generic over the weight tensor type, so the signed and unsigned cases share one order of
    // calls. The padded weights must be filled before repacking and summing, and the bias must be
    // folded before the multiply reads it.
    auto build = [&](auto* wpad, auto* wpk, char const* repack, char const* offv, char const* mm) {
      for (uint32_t n = 0; n < Np; ++n)
        for (uint32_t k = 0; k < Kp; ++k) wpad->data_ptr()[n * Kp + k] = n < pc.N && k < pc.K ? wv[n][k] : wz;
      // Element (n, k) moves to (n / 32, k / 4, n % 32, k % 4): n = 35, k = 6 lands at (1, 1, 3,
      // 2). Both tensors have the same scale and offset here, so the codes themselves do not
      // change.
      ASSERT_EQ(run_one<void>(t, repack, {wpad}, wpk), 0);
      // Takes the padded weights in their unpacked [1, 1, Np, Kp] form, not the repacked ones,
      // since it needs one sum for each column.
      ASSERT_EQ(run_one<void>(t, offv, {wpad, zt}, ws), 0);
      ASSERT_EQ(run_one<void>(t, "MatMul_add_bias_to_weight_sum@fs*3", {ws, ub}, folded), 0);
      ASSERT_EQ(run_one<void>(t, mm, {a, wpk, folded}, out), 0);
    };
    if (pc.signed_weights) {
      build(t.flat<QuantInt8>({1, 1, Np, Kp}, wz, sw), t.flat<QuantInt8>({G, R, 32, 4}, wz, sw),
            "MatMul_CWU_weight_repacking@fb*2", "MatMul_CWU_compute_in_offset_vec@fs.fb.t", "MatMul_u8_x8@fs.fB.fb.fs");
    } else {
      build(t.flat<QuantUint8>({1, 1, Np, Kp}, wz, sw), t.flat<QuantUint8>({G, R, 32, 4}, wz, sw),
            "MatMul_CWU_weight_repacking@fB*2", "MatMul_CWU_compute_in_offset_vec@fs.fB.t", "MatMul_u8_x8@fs.fB*2.fs");
    }
    // Every activation row (dims 0 to 2 together) against the integer product.
    int bad = 0;
    for (uint32_t r = 0; r < rows; ++r)
      for (uint32_t n = 0; n < Np; ++n) {
        // The largest case is bounded by 132 * 238 * 128 = 4021248 plus a bias of 5000, so the
        // int32 output cannot wrap and a plain comparison is exact.
        int64_t acc = ub->data_ptr()[n];
        // The n < N condition leaves acc at the bias alone for padded columns, which is what
        // weights equal to wz must give.
        for (uint32_t k = 0; k < pc.K && n < pc.N; ++k)
          acc += (int64_t(a->data_ptr()[r * Kp + k]) - az) * (int64_t(wv[n][k]) - wz);
        // The counter goes up on every mismatch, but only the first three are printed, so a broken
        // kernel does not flood the log.
        if (out->data_ptr()[r * Np + n] != acc && ++bad < 4)
          ADD_FAILURE() << "row " << r << " col " << n << " got " << out->data_ptr()[r * Np + n] << " want " << acc;
      }
    EXPECT_EQ(bad, 0);
    // Rescale to u8.
    auto* q = t.flat<QuantUint8>({pc.M0, pc.M1, pc.M2, Np}, oz, so);
    ASSERT_EQ(run_one<void>(t, "MatMul_rescale@fB.fs", {out}, q), 0);
    // The ratio is formed in float from sa * sw, the same product that was given to the
    // accumulators as their scale, so both sides start from identical bits.
    const Fixed f = fixed_of((sa * sw) / so);
    for (uint32_t i = 0; i < rows * Np; ++i) {
      // An accumulator of 4000 becomes 5.71, rounds to 6 and is stored as 106 once the offset of
      // 100 is added.
      const int64_t y = frac_mul(shl_sat(out->data_ptr()[i], f.shift), f.m);
      ASSERT_EQ(q->data_ptr()[i], sat(y + oz, 0, 255)) << i;
    }
  }
}

// Calls the multiply alone on weights that are already packed, with two groups of 32 columns and
// two quads. No preparation op runs, so the expected value has to account for the missing offset
// vector.
TEST(MatMulU8x8, UnsignedPartialChunkAndAllActivationRows) {
  // K = 6: the second chunk takes two activation bytes; its other two weight
  // bytes (filled with 200 here) contribute nothing. A of dims (1, 2, 3, 6):
  // six rows.
  OneOp t;
  const int32_t az = 3, wz = 9;
  auto* a = t.flat<QuantUint8>({1, 2, 3, 6}, az, 1.0f);
  fill<QuantUint8>(a, 33, 0, 255);
  auto* w = t.flat<QuantUint8>({2, 2, 32, 4}, wz, 1.0f);
  fill<QuantUint8>(w, 34, 0, 255);
  for (long g = 0; g < 2; ++g)
    for (long j = 0; j < 32; ++j) set<QuantUint8>(w, {g, 1, j, 2, 0}, 200), set<QuantUint8>(w, {g, 1, j, 3, 0}, 200);
  auto* b = t.flat<QuantInt32>({1, 1, 1, 64});
  // Each column has its own bias, so swapped columns or groups show up as a mismatch.
  for (int i = 0; i < 64; ++i) b->data_ptr()[i] = i * 1000 - 7;
  auto* o = t.flat<QuantInt32>({1, 2, 3, 64});
  ASSERT_EQ(run_one<void>(t, "MatMul_u8_x8@fs.fB*2.fs", {a, w, b}, o), 0);
  for (long r = 0; r < 6; ++r)
    for (long c = 0; c < 64; ++c) {
      int64_t acc = b->data_ptr()[c];
      // Column c and element k are looked up in the packed layout: c = 37, k = 5 reads index (1,
      // 1, 5, 1).
      for (long k = 0; k < 6; ++k)
        acc += (int64_t(a->data_ptr()[r * 6 + k]) - az) * (int64_t(raw<QuantUint8>(w, {c / 32, k / 4, c % 32, k % 4, 0})) - wz);
      // With the bias as given (no input-offset vector folded in) the body
      // gives sum(A W) - wz sum(A) + az K wz + bias, that is
      // sum((A - az)(W - wz)) + az sum(W) + bias.
      int64_t sw = 0;
      for (long k = 0; k < 6; ++k) sw += raw<QuantUint8>(w, {c / 32, k / 4, c % 32, k % 4, 0});
      // Expanding sum((A - az)(W - wz)) yields a term -az * sum(W). The body leaves that term out,
      // so adding az * sw to the reference product gives what the op returns.
      ASSERT_EQ(o->data_ptr()[r * 64 + c], int32_t(acc + az * sw)) << r << "," << c;
    }
}

// The weights end in 8 where the packed layout needs 4, so the op must refuse them. One tensor
// serves as both bias and output because no result is examined.
TEST(MatMulU8x8, InvalidWeightShapeLogsAndReturns2) {
  OneOp t;
  auto* o = t.flat<QuantInt32>({1, 1, 1, 32});
  // The capture has to exist before the op runs, or the message would not be collected.
  LogCapture log;
  EXPECT_EQ(run_one<void>(t, "MatMul_u8_x8@fs.fB.fb.fs",
                          {t.flat<QuantUint8>({1, 1, 1, 8}), t.flat<QuantInt8>({1, 1, 32, 8}), o}, o),
            2);
  EXPECT_EQ(log.text(), "matmul_opt:473:ERROR:matmul_qu8xqx8_cwu_impl got invalid weight shape: [1,1,32,8]\n");
}

TEST(MatMulU8x8, RowsLongerThanWhatTheTensorsHoldReturn2) {
  // Weights of 3 chunks (12 reduction elements) against activation rows of 8.
  OneOp t;
  auto* o = t.flat<QuantInt32>({1, 1, 2, 32});
  auto* b = t.flat<QuantInt32>({1, 1, 1, 32});
  LogCapture log;
  // Three quads of weights need 12 activation bytes for each row, but the rows hold only 8.
  EXPECT_EQ(run_one<void>(t, "MatMul_u8_x8@fs.fB.fb.fs",
                          {t.flat<QuantUint8>({1, 1, 2, 8}), t.flat<QuantInt8>({1, 3, 32, 4}), b}, o),
            2);
  // Unsigned weights of one chunk for K = 8 (two chunks needed).
  EXPECT_EQ(run_one<void>(t, "MatMul_u8_x8@fs.fB*2.fs",
                          {t.flat<QuantUint8>({1, 1, 2, 8}), t.flat<QuantUint8>({1, 1, 32, 4}), b}, o),
            2);
  // An output too short for the rows.
  EXPECT_EQ(run_one<void>(t, "MatMul_u8_x8@fs.fB*2.fs",
                          {t.flat<QuantUint8>({1, 1, 3, 4}), t.flat<QuantUint8>({1, 1, 32, 4}), b}, o),
            2);
}

// Covers the three pad-table ops and the input-offset vector by themselves, with values small
// enough to work out by hand.
TEST(MatMulPrep, PadTablesAndOffsetVector) {
  OneOp t;
  auto* table = t.flat<Int32>({1, 1, 4, 2});
  // 70 columns round up to 96, which is 26 more, and 10 elements round up to 12, which is 2 more.
  ASSERT_EQ(run_one<void>(t, "MatMul_CWU_gen_weight_paddings@fi.FB", {t.flat<QuantUint8_TCM>({1, 1, 70, 10})}, table), 0);
  EXPECT_EQ(std::vector<int32_t>(table->data_ptr(), table->data_ptr() + 8), (std::vector<int32_t>{0, 0, 0, 0, 0, 26, 0, 2}));
  // The table still holds 26 and 2 from the call before, so the zeros must be written. K = 5 is no
  // multiple of 4 and yet gets no padding from this op.
  ASSERT_EQ(run_one<void>(t, "MatMul_CWU_gen_gemmsumA_paddings@fi.fB", {t.flat<QuantUint8>({1, 1, 64, 5})}, table), 0);
  EXPECT_EQ(std::vector<int32_t>(table->data_ptr(), table->data_ptr() + 8), std::vector<int32_t>(8, 0));
  // The bias is padded along its last dimension: 33 goes up to 64, so the last entry is 31.
  ASSERT_EQ(run_one<void>(t, "MatMul_CWU_gen_bias_paddings@fi.fs", {t.flat<QuantInt32>({1, 1, 1, 33})}, table), 0);
  EXPECT_EQ(table->data_ptr()[7], 31);
  // A table without room for its eight entries.
  LogCapture log;
  // The [1, 1, 3, 2] table holds six entries where eight are to be written, so the op must return
  // 2.
  EXPECT_EQ(run_one<void>(t, "MatMul_CWU_gen_bias_paddings@fi.fs", {t.flat<QuantInt32>({1, 1, 1, 33})},
                          t.flat<Int32>({1, 1, 3, 2})),
            2);

  // K = 0 is the empty sum: the op must still succeed and write 0.
  for (uint32_t K : {3u, 0u}) {
    auto* w = t.flat<QuantUint8>({1, 1, 1, K});
    if (K) w->data_ptr()[0] = 1, w->data_ptr()[1] = 2, w->data_ptr()[2] = 3;
    auto* o = t.flat<QuantInt32>({1, 1, 1, 32});
    // Filling the output with a nonzero byte pattern shows that the op itself writes zeros to the
    // 31 entries that have no weight column.
    std::memset(o->raw_data(), 0x5A, o->total_storage_bytes());
    ASSERT_EQ(run_one<void>(t, "MatMul_CWU_compute_in_offset_vec@fs.fB.t", {w, t.scalar<DType::Float32>(128.0f)}, o), 0);
    // The entry is minus the offset times the column sum: -(128 * (1 + 2 + 3)) = -768.
    EXPECT_EQ(o->data_ptr()[0], K ? -768 : 0);
    for (int i = 1; i < 32; ++i) ASSERT_EQ(o->data_ptr()[i], 0);
  }
  // Signed bytes are summed as signed.
  auto* w = t.flat<QuantInt8>({1, 1, 1, 2});
  // -(10 * (-1 - 2)) = 30. Read as unsigned, the bytes would be 255 and 254 and the result -5090.
  w->data_ptr()[0] = -1, w->data_ptr()[1] = -2;
  auto* o = t.flat<QuantInt32>({1, 1, 1, 1});
  ASSERT_EQ(run_one<void>(t, "MatMul_CWU_compute_in_offset_vec@fs.fb.t", {w, t.scalar<DType::Float32>(10.0f)}, o), 0);
  EXPECT_EQ(o->data_ptr()[0], 30);
}

// The weight sum is added to the bias after the bias has been brought to the weight sum's scale.
// The first bias has the same scale, the second a scale twice as large.
TEST(MatMulPrep, BiasFoldSaturatesAndRescalesABiasOfAnotherScale) {
  OneOp t;
  auto* ws = t.flat<QuantInt32>({1, 1, 1, 3}, 0, 1.0f);
  // INT32_MAX - 1 plus a bias of 10 has to stop at INT32_MAX instead of wrapping to a negative
  // number.
  ws->data_ptr()[0] = INT32_MAX - 1, ws->data_ptr()[1] = 5, ws->data_ptr()[2] = -7;
  auto* same = t.flat<QuantInt32>({1, 1, 1, 3}, 0, 1.0f);
  same->data_ptr()[0] = 10, same->data_ptr()[1] = 1, same->data_ptr()[2] = 0;
  auto* o = t.flat<QuantInt32>({1, 1, 1, 3}, 0, 1.0f);
  ASSERT_EQ(run_one<void>(t, "MatMul_add_bias_to_weight_sum@fs*3", {ws, same}, o), 0);
  EXPECT_EQ(o->data_ptr()[0], INT32_MAX);
  EXPECT_EQ(o->data_ptr()[1], 6);
  auto* twice = t.flat<QuantInt32>({1, 1, 1, 3}, 0, 2.0f);
  // One step of this bias is worth two steps of the output, so the sums are 5 + 2 * 1 = 7 and -7 +
  // 2 * -3 = -13.
  twice->data_ptr()[0] = 0, twice->data_ptr()[1] = 1, twice->data_ptr()[2] = -3;
  ASSERT_EQ(run_one<void>(t, "MatMul_add_bias_to_weight_sum@fs*3", {ws, twice}, o), 0);
  EXPECT_EQ(o->data_ptr()[1], 7);
  EXPECT_EQ(o->data_ptr()[2], -13);
  // Shapes that do not fit: the four messages, status 2.
  LogCapture log;
  EXPECT_EQ(run_one<void>(t, "MatMul_add_bias_to_weight_sum@fs*3", {ws, t.flat<QuantInt32>({1, 1, 1, 4})}, o), 2);
  // The four lines are searched as one string, so their order and the shapes they print are fixed
  // as well.
  EXPECT_NE(log.text().find("matmul_opt:265:ERROR:matmul_add_bias_to_weight_sum got invalid shapes!\n"
                            "matmul_opt:267:ERROR:matmul_add_bias_to_weight_sum weight_sum shape [1x1x1x3]\n"
                            "matmul_opt:269:ERROR:matmul_add_bias_to_weight_sum bias shape [1x1x1x4]\n"
                            "matmul_opt:271:ERROR:matmul_add_bias_to_weight_sum output shape [1x1x1x3]\n"),
            std::string::npos);
  // An output longer than the weight sum.
  EXPECT_EQ(run_one<void>(t, "MatMul_add_bias_to_weight_sum@fs*3", {ws, same}, t.flat<QuantInt32>({1, 1, 1, 4})), 2);
}

// Each wanted value is worked out by hand and compared both with the fixed-point formula and with
// the op, so an error common to those two would still be seen.
TEST(MatMulPrep, RescaleAppliesTheOffsetAndSaturatesTheShift) {
  struct Case {
    char const* sig;
    float in_scale, out_scale;
    int32_t off;
    int32_t x;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"MatMul_rescale@fB.fs", 1.0f, 1.0f, 3, 100, 103},
      {"MatMul_rescale@fB.fs", 1.0f, 1.0f, 3, 300, 255},
      {"MatMul_rescale@FB.Fs", 1.0f, 1.0f, 3, -10, 0},
      {"MatMul_rescale@fH.fs", 1.0f, 1.0f, 32768, 0, 32768},
      {"MatMul_rescale@fH.fs", 1.0f, 1.0f, 32768, -40000, 0},
      {"MatMul_rescale@FH.Fs", 1.0f, 1.0f, 1000, 70000, 65535},
      {"MatMul_rescale@fh.fs", 1.0f, 1.0f, 5, 100, 105},
      {"MatMul_rescale@Fh.Fs", 1.0f, 1.0f, -7, -40000, -32768},
      // Ratio 4: shift 3; 2^30 << 3 saturates instead of wrapping to 0.
      {"MatMul_rescale@fh.fs", 4.0f, 1.0f, 0, 1 << 30, 32767},
      {"MatMul_rescale@fh.fs", 4.0f, 1.0f, 0, 1000, 4000},
      // Ratio 1/3: the multiplier is rounded from 2^31 / 3.
      {"MatMul_rescale@fh.fs", 1.0f, 3.0f, 2, 3001, 1002},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(std::string(c.sig) + " x " + std::to_string(c.x));
    OneOp t;
    // The prefix "MatMul_rescale@" has 15 characters, so index 15 is the memory letter, with F for
    // TCM, and index 16 the element type. Input and output use the same memory in every case.
    const bool tcm = c.sig[15] == 'F';
    auto* in = tcm ? static_cast<Tensor*>(t.flat<QuantInt32_TCM>({1, 1, 1, 2}, 0, c.in_scale))
                   : static_cast<Tensor*>(t.flat<QuantInt32>({1, 1, 1, 2}, 0, c.in_scale));
    // Both elements get the same input, and the check reads the second one, so the op has to go
    // past the first.
    static_cast<int32_t*>(in->raw_data())[0] = c.x;
    static_cast<int32_t*>(in->raw_data())[1] = c.x;
    Tensor* o = nullptr;
    const char ty = c.sig[16];
    if (ty == 'B') o = tcm ? (Tensor*)t.flat<QuantUint8_TCM>({1, 1, 1, 2}, c.off, c.out_scale) : (Tensor*)t.flat<QuantUint8>({1, 1, 1, 2}, c.off, c.out_scale);
    if (ty == 'H') o = tcm ? (Tensor*)t.flat<QuantUint16_TCM>({1, 1, 1, 2}, c.off, c.out_scale) : (Tensor*)t.flat<QuantUint16>({1, 1, 1, 2}, c.off, c.out_scale);
    if (ty == 'h') o = tcm ? (Tensor*)t.flat<QuantInt16_TCM>({1, 1, 1, 2}, c.off, c.out_scale) : (Tensor*)t.flat<QuantInt16>({1, 1, 1, 2}, c.off, c.out_scale);
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(run_one<void>(t, c.sig, {in}, o), 0);
    // The code is read at its own width and sign: 65535 in an unsigned 16-bit output would
    // otherwise come back as -1.
    const int64_t got = ty == 'B' ? int64_t(static_cast<uint8_t*>(o->raw_data())[1])
                        : ty == 'H' ? int64_t(static_cast<uint16_t*>(o->raw_data())[1])
                                    : int64_t(static_cast<int16_t*>(o->raw_data())[1]);
    const Fixed f = fixed_of(c.in_scale / c.out_scale);
    const int64_t lo = ty == 'B' || ty == 'H' ? 0 : -32768, hi = ty == 'B' ? 255 : ty == 'H' ? 65535 : 32767;
    // The offset is added with int32 saturation first, and only then is the sum clamped to the
    // range of the output type.
    EXPECT_EQ(sat(sat(frac_mul(shl_sat(c.x, f.shift), f.m) + c.off, INT32_MIN, INT32_MAX), lo, hi), c.want);
    EXPECT_EQ(got, c.want);
  }
}

TEST(MatMulPrep, PerChannelRescaleAndRepackRequantisation) {
  OneOp t;
  auto* in = t.flat<QuantInt32>({1, 1, 2, 3}, 0, 0.5f);
  const int32_t xs[6] = {100, -50, 7, 1000, 3, -1};
  std::memcpy(in->raw_data(), xs, sizeof xs);
  // Multipliers for the three channels as 31-bit fractions: one half, just under 1, and one
  // quarter.
  auto* mult = int_tensor(t, {1, 1, 1, 3}, {1 << 30, 0x7FFFFFFF, 1 << 29});
  auto* f = float_row(t, {4.0f});
  auto* o = t.flat<QuantUint8>({1, 1, 2, 3}, 10, 1.0f);
  ASSERT_EQ(run_one<void>(t, "MatMul_rescale_per_channel@fB.fs.fi.ff", {in, mult, f}, o), 0);
  // The ratio 0.5 * 4 / 1 = 2 is 0.5 * 2^2, hence the shift of 2. The multiplier comes from the
  // channel instead.
  const Fixed fx = fixed_of(0.5f * 4.0f / 1.0f);  // only its shift is used: 2
  for (int i = 0; i < 6; ++i) {
    // The channel is the last dimension, so the second row reuses the multipliers. 100 gives 400 /
    // 2 + 10 = 210, -50 gives -190 and is stored as 0, and 1000 gives 2010 and is stored as 255.
    const int64_t m = mult->data_ptr()[i % 3];
    EXPECT_EQ(o->data_ptr()[i], sat(frac_mul(shl_sat(xs[i], fx.shift), m) + 10, 0, 255)) << i;
  }
  // Repacking requantises every weight from its own quantisation to the
  // output's (u8 in 0.5/3 to u8 in 0.1/5).
  auto* src = t.flat<QuantUint8>({1, 1, 32, 4}, 3, 0.5f);
  // Codes 0 to 40 stand for -1.5 to 18.5, which become -10 to 190 in the output encoding, so the
  // lowest codes also test the clamp at 0.
  fill<QuantUint8>(src, 21, 0, 40);
  auto* dst = t.flat<QuantUint8>({1, 1, 32, 4}, 5, 0.1f);
  ASSERT_EQ(run_one<void>(t, "MatMul_CWU_weight_repacking@fB*2", {src}, dst), 0);
  for (uint32_t c = 0; c < 32; ++c)
    for (uint32_t k = 0; k < 4; ++k) {
      // With a single group and a single quad, packed and unpacked positions coincide, so one
      // index serves both tensors.
      const float v = 0.5f * float(int32_t(src->data_ptr()[c * 4 + k]) - 3);
      ASSERT_EQ(dst->data_ptr()[c * 4 + k], expect_stored<QuantUint8>(dst, v));
    }
  LogCapture log;
  EXPECT_EQ(run_one<void>(t, "MatMul_CWU_weight_repacking@fB*2", {src}, t.flat<QuantUint8>({1, 1, 16, 4})), 2);
  EXPECT_NE(log.text().find("matmul_opt:170:ERROR:matmul weight repack got invalid weight repack shape: [1,1,16,4]"),
            std::string::npos);
}

// Repacking requantises every u8 and every i8 code under encodings where
// one fused multiply-add and a separately rounded product and sum part: a
// [1, 1, 64, 4] matrix of all 256 codes into two column groups.
template <typename T>
void repack_every_code(char const* sig, int base) {
  using E = typename ConcreteTensor<T>::element_type;
  for (fused_rounding::Encodings const& e : fused_rounding::split_rounding_encodings(3, base, base + 255, base)) {
    SCOPED_TRACE(::testing::Message() << sig << " " << e.s_in << "/" << e.o_in << " to " << e.s_out << "/" << e.o_out);
    OneOp t;
    auto* src = t.flat<T>({1, 1, 64, 4}, e.o_in, e.s_in);
    // Every one of the 256 codes occurs exactly once, from 0 for unsigned and from -128 for signed
    // bytes.
    for (int i = 0; i < 256; ++i) src->data_ptr()[i] = E(base + i);
    auto* dst = t.flat<T>({2, 1, 32, 4}, e.o_out, e.s_out);
    ASSERT_EQ(run_one<void>(t, sig, {src}, dst), 0);
    for (int g = 0; g < 2; ++g)
      for (int c = 0; c < 32; ++c)
        for (int k = 0; k < 4; ++k) {
          // Source row 32 * g + c goes to column c of group g. For g = 1, c = 2, k = 3 the
          // position is 139, which is code 11 when base is -128.
          const int code = base + (32 * g + c) * 4 + k;
          const float x = e.s_in * float(code - e.o_in);
          const float q = fused_rounding::fused_code(x, 1.0f / e.s_out, float(e.o_out));
          // The clamp comes before the conversion to int, so values outside the code range end at
          // its limits.
          const int want = int(std::clamp(q, float(base), float(base + 255)));
          ASSERT_EQ(int(dst->data_ptr()[(g * 32 + c) * 4 + k]), want) << "code " << code;
        }
  }
}

// The two calls cover unsigned weights in plain memory and signed weights in TCM.
TEST(MatMulPrep, RepackRequantisesWithOneRounding) {
  repack_every_code<Tdefs::QuantUint8>("MatMul_CWU_weight_repacking@fB*2", 0);
  repack_every_code<Tdefs::QuantInt8_TCM>("MatMul_CWU_weight_repacking@Fb*2", -128);
}

}  // namespace

namespace {

// The row kernel's chosen form against its plain form, over every count of
// column groups the register blocking splits differently and both the
// chunked and the remainder quads.
TEST(MatMulRowKernel, ChosenFormEqualsThePlainForm) {
  // A fixed seed makes the data the same on each run. The users below shift the low bits away,
  // since those repeat quickly in a generator of this kind.
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (uint32_t groups : {1u, 2u, 3u, 4u, 5u, 7u})
    for (uint32_t quads : {1u, 31u, 32u, 33u, 70u}) {
      std::vector<uint8_t> act(4 * quads);
      // Each quad of a group takes 32 columns * 4 bytes = 128 weight bytes.
      std::vector<int8_t> w(size_t(groups) * quads * 128);
      std::vector<int32_t> bias(32 * groups);
      for (auto& a : act) a = uint8_t(next() >> 13);
      for (auto& x : w) x = int8_t(next() >> 11);
      for (auto& b : bias) b = int32_t(next());
      // Extremes that wrap the int32 sums.
      act[0] = 255, w[0] = -128, bias[0] = INT32_MIN + 5;
      // The two outputs start with different values, so an element that neither form writes still
      // makes the comparison fail.
      std::vector<int32_t> fast(32 * groups, 1), plain(32 * groups, 2);
      // The last two arguments split the quads into chunks of 32 and a remainder: 70 is passed as
      // 2 and 6, 31 as 0 and 31, 32 as 1 and 0.
      matmul_qu8xqx8_cwu_row(fast.data(), act.data(), w.data(), bias.data(), groups, quads / 32, quads % 32);
      matmul_qu8xqx8_cwu_row_plain(plain.data(), act.data(), w.data(), bias.data(), groups, quads / 32, quads % 32);
      ASSERT_EQ(fast, plain) << groups << " groups, " << quads << " quads";
    }
  // Many rows at once, every row-block remainder, strided rows; weights
  // within the first-level cache (one row at a time) and beyond it (four
  // rows share each weight load).
  for (uint32_t groups : {2u, 8u})
  for (uint32_t rows : {1u, 5u, 6u, 7u, 13u}) {
    // 35 quads match the 1 chunk and 3 remaining quads passed below. The strides leave 3 unused
    // bytes after each activation row and 5 unused values after each output row.
    const uint32_t quads = 35, astride = 4 * quads + 3, ostride = 32 * groups + 5;
    std::vector<uint8_t> act(size_t(rows) * astride);
    std::vector<int8_t> w(size_t(groups) * quads * 128);
    std::vector<int32_t> bias(32 * groups);
    for (auto& a : act) a = uint8_t(next() >> 13);
    for (auto& x : w) x = int8_t(next() >> 11);
    for (auto& b : bias) b = int32_t(next());
    // Both outputs start at 7 here because the gaps between rows are compared too: a form that
    // alone writes into a gap no longer matches the other.
    std::vector<int32_t> fast(size_t(rows) * ostride, 7), plain(size_t(rows) * ostride, 7);
    matmul_qu8xqx8_cwu_rows(fast.data(), ostride, act.data(), astride, rows, w.data(), bias.data(), groups, 1, 3);
    matmul_qu8xqx8_cwu_rows_plain(plain.data(), ostride, act.data(), astride, rows, w.data(), bias.data(), groups, 1,
                                  3);
    ASSERT_EQ(fast, plain) << rows << " rows, " << groups << " groups";
  }
  // This machine has AVX-512 VNNI: the vector form is the one in use.
  __builtin_cpu_init();
  // The form is checked only where the processor reports VNNI, so the test also passes on machines
  // without it.
  if (__builtin_cpu_supports("avx512vnni")) {
    EXPECT_EQ(matmul_qu8xqx8_cwu_row_form(), 1);
  }
}

}  // namespace
