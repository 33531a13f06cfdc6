// z::Range (an arithmetic sequence along the last dimension, validated
// parameters) and z::Sink.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "fused_rounding.h"
#include "io_test_util.h"

namespace {

using namespace iotest;

struct Params {
  float start, limit, delta;
};

// The sequence as the op must write it: v starts at start and grows by
// delta in single precision; each code is the nearest integer (ties to even)
// of fma(v, 1/scale, offset), clamped to [0, qmax], NaN giving 0.
std::vector<int64_t> expected_codes(Params p, unsigned n, int32_t off, float scale, int64_t qmax) {
  std::vector<int64_t> v;
  float x = p.start;
  const float r = 1.0f / scale;
  for (unsigned i = 0; i < n; ++i) {
    const float y = std::fma(x, r, float(off));
    int64_t q = 0;
    if (!std::isnan(y)) {
      const double rounded = std::nearbyint(double(y));
      q = rounded < 0 ? 0 : rounded > double(qmax) ? qmax : int64_t(rounded);
    }
    v.push_back(q);
    x = x + p.delta;
  }
  return v;
}

// Runs one Range entry with scalar float parameters; returns the status and
// checks the written codes when it is 0.
template <typename T>
int range_case(char const* sig, bool crouton, std::vector<uint32_t> dims, Params p, int32_t off = 0,
               float scale = 1.0f) {
  SCOPED_TRACE(std::string(sig) + " start " + std::to_string(p.start) + " limit " + std::to_string(p.limit) +
               " delta " + std::to_string(p.delta));
  using E = typename ConcreteTensor<T>::element_type;
  const int64_t qmax = std::numeric_limits<E>::max();
  OneOp t;
  ConcreteTensor<T>* out = crouton ? t.crouton<T>(dims, {0, 0, 0, 0}, off, scale) : t.flat<T>(dims, off, scale);
  // Everything the op must not write holds a marker.
  std::vector<std::vector<long>> all;
  for (long b = 0; b < long(dims[0]); ++b)
    for (long h = 0; h < long(dims[1]); ++h)
      for (long w = 0; w < long(dims[2]); ++w)
        for (long d = 0; d < long(dims[3]); ++d) all.push_back({b, h, w, d});
  for (auto const& i : all) *out->element_ptr(4, i.data()) = E(0xEEEE);
  Op* op = t.load(sig,
                  {t.scalar<DType::Float32>(p.start), t.scalar<DType::Float32>(p.limit),
                   t.scalar<DType::Float32>(p.delta)},
                  {out});
  if (op == nullptr) return -999;
  EXPECT_EQ(op->get_flag_word(), 0x4u);
  int status;
  {
    LogCapture log;
    status = t.run(op);
    EXPECT_EQ(log.text(), "");
  }
  const std::vector<int64_t> want =
      status == 0 && dims[0] && dims[1] && dims[2] ? expected_codes(p, dims[3], off, scale, qmax) : std::vector<int64_t>{};
  for (auto const& i : all) {
    const bool written = i[0] == 0 && i[1] == 0 && i[2] == 0 && size_t(i[3]) < want.size();
    const int64_t got = *out->element_ptr(4, i.data());
    EXPECT_EQ(got, written ? want[size_t(i[3])] : int64_t(E(0xEEEE))) << "element " << i[3];
  }
  return status;
}

struct Row {
  char const* sig;
  bool crouton;
  std::function<int(char const*, bool, std::vector<uint32_t>, Params, int32_t, float)> run;
};

std::vector<Row> rows() {
  using namespace Tdefs;
  return {
      {"Range@fH.t*3", false, range_case<QuantUint16>},   {"Range@FH.t*3", false, range_case<QuantUint16_TCM>},
      {"Range@fB.t*3", false, range_case<QuantUint8>},    {"Range@FB.t*3", false, range_case<QuantUint8_TCM>},
      {"Range@cB.t*3", true, range_case<QUint8Crouton>},  {"Range@CB.t*3", true, range_case<QUint8Crouton_TCM>},
      {"Range@cH.t*3", true, range_case<QUint16Crouton>}, {"Range@CH.t*3", true, range_case<QUint16Crouton_TCM>},
  };
}

TEST(Range, EveryEntryWritesTheSequence) {
  for (Row const& r : rows()) {
    auto run = [&](std::vector<uint32_t> dims, Params p, int32_t off = 0, float scale = 1.0f) {
      return r.run(r.sig, r.crouton, dims, p, off, scale);
    };
    EXPECT_EQ(run({1, 1, 1, 5}, {0, 10, 2}), 0);          // 0 2 4 6 8
    EXPECT_EQ(run({1, 2, 3, 8}, {0, 10, 2}), 0);          // past the limit: 0 .. 14
    EXPECT_EQ(run({1, 1, 1, 40}, {0.1f, 4, 0.1f}, 3, 1.0f / 1024), 0);  // single-precision accumulation
    EXPECT_EQ(run({1, 1, 1, 6}, {-1, -5, 1}, 0, 1.0f), 0);   // negative values clamp to 0
    EXPECT_EQ(run({1, 1, 1, 6}, {1, 5, -1}, 2, 0.5f), 0);
    EXPECT_EQ(run({1, 1, 1, 4}, {60000, 70000, 1000}), 0);   // above qmax: qmax
    EXPECT_EQ(run({1, 1, 1, 4}, {254, 300, 1}), 0);          // 8-bit: 254, 255, then clamped
    EXPECT_EQ(run({1, 1, 1, 4}, {65534, 65600, 1}), 0);      // 16-bit: 65534, 65535, then clamped
    EXPECT_EQ(run({1, 1, 1, 3}, {3e9f, 4e9f, 1e8f}), 0);     // beyond int32: saturates, then qmax
    EXPECT_EQ(run({1, 1, 1, 4}, {std::nanf(""), 5, 1}), 0);  // NaN start passes: codes 0
    EXPECT_EQ(run({1, 1, 1, 0}, {0, 10, 2}), 0);             // depth 0: nothing
    EXPECT_EQ(run({0, 1, 1, 5}, {0, 10, 2}), 0);             // no row 0: nothing
  }
}

// Starts whose code differs between one fused multiply-add and a separately
// rounded product and sum, under a step that is not a power of two: each
// sequence's first code (and the rest, against the model) in every entry.
TEST(Range, CodesRoundTheProductAndSumOnce) {
  const float scale = 0.0291f * 7;
  const int32_t off = 17;
  const std::vector<float> starts = fused_rounding::split_rounding_inputs(1.0f / scale, float(off), 0, 255, 4);
  ASSERT_EQ(starts.size(), 4u);
  for (Row const& r : rows())
    for (float x : starts) EXPECT_EQ(r.run(r.sig, r.crouton, {1, 1, 1, 3}, {x, x + 100.0f, 0.75f}, off, scale), 0);
}

TEST(Range, ParametersThatMakeNoSequenceReturnSevenSilently) {
  const Params bad[] = {{5, 5, 1}, {0, 10, 0}, {3, -1, 1}, {-3, 2, -1}, {7, 2, 1}, {-7, -2, -1}, {0, 0, 0}};
  for (Row const& r : rows())
    for (Params p : bad) EXPECT_EQ(r.run(r.sig, r.crouton, {1, 1, 1, 4}, p, 0, 1.0f), 7) << r.sig;
}

TEST(Range, ParametersOfAnyTensorTypeReadTheirFirstElement) {
  OneOp t;
  auto* out = t.flat<Tdefs::QuantUint8>({1, 1, 1, 4});
  auto* start = t.flat<Tdefs::QuantUint8>({1, 1, 1, 3}, 10, 0.5f);  // first element reads as 2
  start->data_ptr()[0] = 14;
  start->data_ptr()[1] = 200;
  auto* limit = t.scalar<DType::Int32>(9);
  auto* delta = t.crouton<Tdefs::QUint8Crouton>({1, 1, 1, 1}, {0, 0, 0, 0}, 0, 0.25f);  // reads as 3
  const long z[4] = {0, 0, 0, 0};
  *delta->element_ptr(4, z) = 12;
  Op* op = t.load("Range@fB.t*3", {start, limit, delta}, {out});
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(t.run(op), 0);
  EXPECT_EQ(std::vector<int>(out->data_ptr(), out->data_ptr() + 4), (std::vector<int>{2, 5, 8, 11}));
  // A parameter without a first element makes no sequence.
  OneOp u;
  auto* out2 = u.flat<Tdefs::QuantUint8>({1, 1, 1, 4});
  Op* op2 = u.load("Range@fB.t*3", {u.flat<Tdefs::PlainFloat>({1, 1, 1, 0}), u.scalar<DType::Float32>(5),
                                     u.scalar<DType::Float32>(1)},
                   {out2});
  ASSERT_NE(op2, nullptr);
  EXPECT_EQ(u.run(op2), 7);
}

TEST(Sink, TakesAnyTensorAndDoesNothing) {
  OneOp t;
  std::vector<Tensor const*> inputs = {t.flat<Tdefs::PlainFloat>({1, 1, 1, 0}), t.flat<Tdefs::QuantUint8>({1, 2, 2, 2}),
                                       t.crouton<Tdefs::QUint8Crouton>({1, 2, 2, 2}), t.shape<4>({1, 2, 3, 4})};
  for (Tensor const* in : inputs) {
    Op* op = t.load("Sink@t", {in}, {});
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->get_flag_word(), 0x4u);
    EXPECT_EQ(op->num_inputs_outputs(), std::make_pair(1u, 0u));
    EXPECT_EQ(t.run(op), 0);
  }
}

}  // namespace
