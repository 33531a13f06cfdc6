// Axis reductions, the reduction plan and the planned float sum against
// reductions written out here; the rebuilt planner signature pinned.
#include <bit>
#include <limits>

#include "op/op_table.h"
#include "reduce_axes.h"
#include "rr_util.h"

namespace {

using namespace rrtest;
using namespace Tdefs;

// Runs the axis reductions and the planned float sum on small tensors and compares them with
// reductions computed here. An axis set travels as a four-bit mask, bit a for axis a: axes_of()
// lists it, axes_tensor() packs the list with its count, and keep() gives the output shape. For an
// output position, region() gathers the input values in row-major order and model() folds them in
// that order, so rounding order is checked too. Refusal tests put a marker in the output first and
// look for it afterwards. The assertion fixes the planner's signature text at compile time.
static_assert(kora::op_signature<"plan_reduction", &kdu::reduce::plan_reduction_impl>::view ==
              "plan_reduction@fi.s4.fi");

// Tests cast a loop index to R and use the same index into kNames, so both must keep one order: 3
// is R::mean and "Mean".
enum class R { max, min, sum, mean, prod, sumsq };
constexpr char const* kNames[] = {"Max", "Min", "Sum", "Mean", "Prod", "SumSquared"};

// The reduction of the values in walking order.
float model(R op, std::vector<float> const& xs) {
  if (xs.empty()) {
    switch (op) {
      case R::max: return -std::numeric_limits<float>::infinity();
      case R::min: return std::numeric_limits<float>::infinity();
      case R::prod: return 1.0f;
      case R::mean: return std::numeric_limits<float>::quiet_NaN();
      default: return 0.0f;
    }
  }
  // Starts from the first value, not from 0: a one-element sum of -0.0 stays -0.0, where 0.0f +
  // -0.0f would give +0.0 and same() would tell them apart.
  float a = op == R::sumsq ? xs[0] * xs[0] : xs[0];
  for (size_t i = 1; i < xs.size(); ++i) {
    const float x = xs[i];
    switch (op) {
      // a != a holds only for NaN. A NaN accumulator gives way to the next value and a NaN value
      // is skipped, so NaN, 4, 2 gives 4. On a tie the earlier value stays, which decides between
      // +0.0 and -0.0.
      case R::max: a = (a != a) ? x : (x != x ? a : (x > a ? x : a)); break;
      case R::min: a = (a != a) ? x : (x != x ? a : (x < a ? x : a)); break;
      case R::sum:
      case R::mean: a = a + x; break;
      case R::prod: a = a * x; break;
      // std::fma rounds once, after adding the exact product; rounding x * x first could change
      // the last bit and fail the bitwise comparison.
      case R::sumsq: a = std::fma(x, x, a); break;
    }
  }
  if (op == R::mean) a = a / float(int32_t(xs.size()));
  return a;
}

// Region of output (b, h, w, d): the input elements over the reduced axes,
// row-major.
std::vector<float> region(Tensor const* in, unsigned mask, long const* o) {
  std::vector<float> xs;
  // Half-open ranges: a reduced axis spans its whole input length and ignores o, a kept one covers
  // just o[a]. Mask 6 on a 2x3x4x3 input with o = (1, 0, 0, 2) walks 1 * 3 * 4 * 1 = 12 values. A
  // reduced axis of length 0 leaves xs empty.
  long lo[4], hi[4];
  for (unsigned a = 0; a < 4; ++a) {
    lo[a] = (mask >> a & 1) ? 0 : o[a];
    hi[a] = (mask >> a & 1) ? long(in->dim(a)) : o[a] + 1;
  }
  for (long b = lo[0]; b < hi[0]; ++b)
    for (long h = lo[1]; h < hi[1]; ++h)
      for (long w = lo[2]; w < hi[2]; ++w)
        for (long d = lo[3]; d < hi[3]; ++d) xs.push_back(read_at(in, b, h, w, d));
  return xs;
}

// Five slots: up to four axes, then the number in use. The count is passed apart from the list so
// that the refusal test can give one that disagrees with it, such as 5 or -1.
ConcreteTensor<Int32>* axes_tensor(OneOp& t, std::vector<int32_t> const& list, int32_t count) {
  auto* ax = t.flat<Int32>({1, 1, 1, 5});
  for (unsigned i = 0; i < 5; ++i) ax->data_ptr()[i] = 0;
  for (size_t i = 0; i < list.size() && i < 4; ++i) ax->data_ptr()[i] = list[i];
  ax->data_ptr()[4] = count;
  return ax;
}

std::vector<int32_t> axes_of(unsigned mask) {
  std::vector<int32_t> v;
  for (int a = 3; a >= 0; --a)  // listed in descending order: the order must not matter
    if (mask >> a & 1) v.push_back(a);
  return v;
}

std::vector<uint32_t> keep(std::vector<uint32_t> d, unsigned mask) {
  for (unsigned a = 0; a < 4; ++a)
    if (mask >> a & 1) d[a] = 1;
  return d;
}

// Bitwise equality, so +0.0 and -0.0 differ, except that any two NaNs match whatever their sign or
// payload.
bool same(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b) || (a != a && b != b); }

TEST(Reduce, FloatRowsEveryOpOverEveryAxisSet) {
  const std::vector<uint32_t> dims = {2, 3, 4, 5};
  for (unsigned mask = 0; mask < 16; ++mask)
    for (int k = 0; k < 6; ++k) {
      SCOPED_TRACE(::testing::Message() << kNames[k] << " mask " << mask);
      OneOp t;
      auto* in = t.flat<PlainFloat>(dims);
      fill_values(in, mask * 7 + unsigned(k));
      auto* out = t.flat<PlainFloat>(keep(dims, mask));
      const auto list = axes_of(mask);
      Op* op = t.load(std::string(kNames[k]) + "@ff*2.t", {in, axes_tensor(t, list, int32_t(list.size()))}, {out});
      ASSERT_NE(op, nullptr);
      ASSERT_EQ(t.run(op), 0);
      int bad = 0;
      long o[4];
      for (o[0] = 0; o[0] < long(out->dim(0)); ++o[0])
        for (o[1] = 0; o[1] < long(out->dim(1)); ++o[1])
          for (o[2] = 0; o[2] < long(out->dim(2)); ++o[2])
            for (o[3] = 0; o[3] < long(out->dim(3)); ++o[3]) {
              const float want = model(R(k), region(in, mask, o));
              const float got = read_at(out, o[0], o[1], o[2], o[3]);
              // The counter rises only on a mismatch and caps the messages at three per case.
              if (!same(got, want) && ++bad < 4) ADD_FAILURE() << o[0] << o[1] << o[2] << o[3] << ": " << got << " want " << want;
            }
    }
}

TEST(Reduce, GenericRowsQuantisedAndRepeatedAxes) {
  // A quantised input into a float output and a float input into an 8-bit
  // output (saturation, NaN to code 0), with axes given as floats.
  for (int k = 0; k < 6; ++k) {
    OneOp t;
    auto* in = t.flat<QuantUint8>({2, 3, 4, 3}, 100, 0.1f);
    for (unsigned i = 0; i < in->total_storage_elements(); ++i) in->data_ptr()[i] = uint8_t((i * 37u + g_salt) % 256u);
    auto* out = t.flat<PlainFloat>({2, 1, 1, 3});
    auto* ax = t.flat<PlainFloat>({1, 1, 1, 5});
    // The last slot is the count, 3, so the 0.0 in slot 3 does not name axis 0. Axes 1 and 2
    // remain, which is the mask 6 = 2 + 4 used in the expectation below.
    const float slots[5] = {1.9f, 2.0f, 1.0f, 0.0f, 3.0f};  // (1, 2, 1): truncated, repeat ignored
    for (unsigned i = 0; i < 5; ++i) ax->data_ptr()[i] = slots[i];
    Op* op = t.load(std::string(kNames[k]) + "@t*3", {in, ax}, {out});
    ASSERT_NE(op, nullptr);
    ASSERT_EQ(t.run(op), 0);
    long o[4] = {0, 0, 0, 0};
    for (o[0] = 0; o[0] < 2; ++o[0])
      for (o[3] = 0; o[3] < 3; ++o[3])
        EXPECT_TRUE(same(read_at(out, o[0], 0, 0, o[3]), model(R(k), region(in, 6, o)))) << kNames[k];
  }
  OneOp t;
  auto* in = t.flat<PlainFloat>({1, 3, 1, 2});
  // Depth varies fastest, so the channels interleave: channel 0 sums 100 + 150 + 50, channel 1
  // sums NaN + 1 + 2.
  const float v[6] = {100.0f, std::numeric_limits<float>::quiet_NaN(), 150.0f, 1.0f, 50.0f, 2.0f};
  for (unsigned i = 0; i < 6; ++i) in->data_ptr()[i] = v[i];
  auto* out = t.flat<QuantUint8>({1, 1, 1, 2}, 0, 1.0f);
  Op* op = t.load("Sum@t*3", {in, axes_tensor(t, {1}, 1)}, {out});
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(t.run(op), 0);
  EXPECT_EQ(out->data_ptr()[0], 255);  // 300 saturates
  EXPECT_EQ(out->data_ptr()[1], 0);    // NaN
}

TEST(Reduce, WalkingOrderNaNAndOneElementRegions) {
  OneOp t;
  auto* in = t.flat<PlainFloat>({1, 3, 1, 2});
  // Channel 0 is 1e8, 1, -1e8 and channel 1 is NaN, 4, 2. Floats near 1e8 are 8 apart, so the
  // added 1 is lost and the sum in walking order is 0; cancelling the large values first would
  // give 1.
  const float v[6] = {1e8f, std::numeric_limits<float>::quiet_NaN(), 1.0f, 4.0f, -1e8f, 2.0f};
  for (unsigned i = 0; i < 6; ++i) in->data_ptr()[i] = v[i];
  auto* sum = t.flat<PlainFloat>({1, 1, 1, 2});
  auto* mx = t.flat<PlainFloat>({1, 1, 1, 2});
  auto* mean = t.flat<PlainFloat>({1, 3, 1, 2});
  Op* a = t.load("Sum@ff*2.t", {in, axes_tensor(t, {1}, 1)}, {sum});
  Op* b = t.load("Max@ff*2.t", {in, axes_tensor(t, {1}, 1)}, {mx});
  Op* c = t.load("Mean@ff*2.t", {in, axes_tensor(t, {}, 0)}, {mean});
  ASSERT_TRUE(a && b && c);
  ASSERT_EQ(t.run(a), 0);
  ASSERT_EQ(t.run(b), 0);
  ASSERT_EQ(t.run(c), 0);
  EXPECT_EQ(sum->data_ptr()[0], 0.0f);  // 1e8 + 1 - 1e8 in float
  EXPECT_EQ(mx->data_ptr()[1], 4.0f);   // the NaN is ignored
  for (unsigned i = 0; i < 6; ++i) EXPECT_TRUE(same(mean->data_ptr()[i], v[i]));
}

TEST(Reduce, EmptyReducedAxisGivesTheIdentity) {
  for (int k = 0; k < 6; ++k) {
    OneOp t;
    // A zero-length axis leaves nothing to read, yet the output still has four positions to be
    // written with the identity.
    auto* in = t.flat<PlainFloat>({1, 0, 2, 2});
    auto* out = t.flat<PlainFloat>({1, 1, 2, 2});
    Op* op = t.load(std::string(kNames[k]) + "@ff*2.t", {in, axes_tensor(t, {1}, 1)}, {out});
    ASSERT_NE(op, nullptr);
    ASSERT_EQ(t.run(op), 0);
    for (unsigned i = 0; i < 4; ++i) EXPECT_TRUE(same(out->data_ptr()[i], model(R(k), {}))) << kNames[k];
  }
}

TEST(Reduce, BadAxesAndShapesAreRefusedBeforeAnyWrite) {
  // list and count go into the axes tensor as given, valid or not. text is what the log must
  // contain, except in the accepted case, where it only picks that case out.
  struct Case {
    std::vector<int32_t> list;
    int32_t count;
    std::vector<uint32_t> out_dims;
    char const* text;
  };
  // The number in the axis messages is the slot, not the axis: {1, 2, 4} fails at slot 2, while
  // {4} and {-1} both fail at slot 0. Negative axes are refused here, not wrapped.
  const Case cases[] = {
      {{4}, 1, {1, 2, 3, 4}, "Reduce axis 0 is out of range"},
      {{-1}, 1, {1, 2, 3, 4}, "Reduce axis 0 is out of range"},
      {{1, 2, 4}, 3, {1, 1, 1, 4}, "Reduce axis 2 is out of range"},
      {{1, 2, 3, 0}, 5, {1, 1, 1, 1}, "axis count 5"},
      {{1}, -1, {1, 2, 3, 4}, "axis count -1"},
      {{1}, 1, {1, 2, 3, 4}, "output dim 1"},  // the reduced axis is not 1... but 2 fits: see below
      {{3}, 1, {1, 2, 4, 1}, "output dim 2"},  // a kept axis longer than the input's
  };
  for (auto const& c : cases) {
    for (char const* sig : {"Sum@ff*2.t", "Prod@t*3"}) {
      SCOPED_TRACE(::testing::Message() << sig << " " << c.text);
      OneOp t;
      auto* in = t.flat<PlainFloat>({1, 2, 3, 4});
      fill_values(in, 3);
      auto* out = t.flat<PlainFloat>(c.out_dims);
      for (unsigned i = 0; i < out->total_storage_elements(); ++i) out->data_ptr()[i] = 77.0f;
      Op* op = t.load(sig, {in, axes_tensor(t, c.list, c.count)}, {out});
      ASSERT_NE(op, nullptr);
      auto [st, log] = run_logged(t, op);
      if (std::string(c.text) == "output dim 1") {
        EXPECT_EQ(st, 0);  // a reduced axis longer than 1: position 0 written only
        continue;
      }
      EXPECT_EQ(st, -1);
      EXPECT_NE(log.find(c.text), std::string::npos) << log;
      for (unsigned i = 0; i < out->total_storage_elements(); ++i) ASSERT_EQ(out->data_ptr()[i], 77.0f);
    }
  }
  OneOp t;  // an axes tensor of four slots
  auto* in = t.flat<PlainFloat>({1, 2, 3, 4});
  auto* out = t.flat<PlainFloat>({1, 2, 3, 4});
  // Without a fifth slot there is no count to read, so the op must return -1.
  Op* op = t.load("Max@ff*2.t", {in, t.flat<Int32>({1, 1, 1, 4})}, {out});
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(run_logged(t, op).first, -1);
}

// ---- the plan ----

uint32_t prod(std::vector<uint32_t> const& d) { return d[0] * d[1] * d[2] * d[3]; }

TEST(ReductionPlan, TableRowsAndPlannedSumsOverEveryMask) {
  const std::vector<uint32_t> dims = {2, 3, 4, 5};
  for (unsigned mask = 0; mask < 16; ++mask) {
    SCOPED_TRACE(mask);
    OneOp t;
    auto* plan = t.flat<Int32>({1, 1, 1, 6});
    const auto list = axes_of(mask);
    auto* ax = axes_tensor(t, list, int32_t(list.size()));
    auto* shp = t.shape<4>({2, 3, 4, 5});
    ASSERT_EQ(kdu::reduce::plan_reduction_impl(*plan, *shp, *ax), 0);
    EXPECT_EQ(plan->data_ptr()[5], int32_t(mask));
    auto* in = t.flat<PlainFloat>(dims);
    fill_values(in, mask);
    const auto kd = keep(dims, mask);
    // With nothing reduced the plan covers one element and does not copy the input, so a single
    // output is enough.
    auto* out = t.flat<PlainFloat>(mask == 0 ? std::vector<uint32_t>{1, 1, 1, 1} : kd);
    Op* op = t.load("reduce_sum_inner@ff*2.fi", {in, plan}, {out});
    ASSERT_NE(op, nullptr);
    ASSERT_EQ(t.run(op), 0);
    if (mask == 0) {
      EXPECT_EQ(out->data_ptr()[0], 0.0f + in->data_ptr()[0]);
      continue;
    }
    // Output (kept coordinates, row-major): +0.0 plus the region, row-major.
    long o[4];
    unsigned idx = 0;
    for (o[0] = 0; o[0] < long(kd[0]); ++o[0])
      for (o[1] = 0; o[1] < long(kd[1]); ++o[1])
        for (o[2] = 0; o[2] < long(kd[2]); ++o[2])
          for (o[3] = 0; o[3] < long(kd[3]); ++o[3]) {
            // Starts from +0.0, unlike model(), which starts from the first value; the two differ
            // in sign when a region holds only -0.0.
            float s = 0.0f;
            for (float x : region(in, mask, o)) s = s + x;
            EXPECT_TRUE(same(out->data_ptr()[idx], s)) << idx;
            ++idx;
          }
    EXPECT_EQ(idx, prod(kd));
  }
  // Axes 1 and 3 of 2x3x4x5: keep 2, reduce 3, keep 4, reduce 5, then a trailing kept count of 1,
  // and the mask 2 + 8 = 10.
  int32_t slots[5] = {1, 3, 0, 0, 2}, p[6];
  const uint32_t d[4] = {2, 3, 4, 5};
  kdu::reduce::plan_words(d, slots, p);
  EXPECT_EQ(std::vector<int32_t>(p, p + 6), (std::vector<int32_t>{2, 3, 4, 5, 1, 10}));
}

TEST(ReductionPlan, OddAxisListsAndTheNoOpSum) {
  const uint32_t d[4] = {2, 3, 4, 5};
  int32_t p[6];
  {
    LogCapture cap;
    // An axis past 3 logs a message and falls back to the one-element plan with mask 0.
    int32_t s[5] = {4, 0, 0, 0, 1};
    kdu::reduce::plan_words(d, s, p);
    EXPECT_NE(cap.text().find("Unsupported reduction??"), std::string::npos);
    EXPECT_EQ(std::vector<int32_t>(p, p + 6), (std::vector<int32_t>{1, 1, 1, 1, 1, 0}));
  }
  // plan_words() does not wrap a negative axis: -1 gives the same fallback plan, not a reduction
  // over axis 3.
  int32_t neg[5] = {-1, 0, 0, 0, 1};
  kdu::reduce::plan_words(d, neg, p);
  EXPECT_EQ(std::vector<int32_t>(p, p + 6), (std::vector<int32_t>{1, 1, 1, 1, 1, 0}));
  int32_t rep[5] = {2, 2, 0, 0, 2};
  kdu::reduce::plan_words(d, rep, p);
  EXPECT_EQ(p[5], 4);
  // Axis-list helpers of preparation.
  int32_t user[5] = {-1, 3, 1, -3, 1}, sl[5];
  // make_axes_slots() does wrap, and drops repeats: -1 becomes 3, the 3 repeats it, 1 is new, -3
  // becomes 1 and the last 1 repeats. That leaves 3 and 1, zero padding and the count 2.
  EXPECT_EQ(kdu::reduce::make_axes_slots(user, 5, sl), 2u);
  EXPECT_EQ(std::vector<int32_t>(sl, sl + 5), (std::vector<int32_t>{3, 1, 0, 0, 2}));
  EXPECT_TRUE(kdu::reduce::axis_absent(sl, 2));
  EXPECT_FALSE(kdu::reduce::axis_absent(sl, 1));
  uint32_t kd[4];
  const int32_t ka[2] = {-1, 1};
  EXPECT_TRUE(kdu::reduce::keep_dims_shape(4, d, ka, 2, kd));
  EXPECT_EQ(std::vector<uint32_t>(kd, kd + 4), (std::vector<uint32_t>{2, 1, 4, 1}));

  // -0.0 through the one-element plan is +0.0; reduce_sum writes nothing.
  OneOp t;
  auto* plan = t.flat<Int32>({1, 1, 1, 6});
  for (int i = 0; i < 5; ++i) plan->data_ptr()[i] = 1;
  plan->data_ptr()[5] = 0;
  auto* in = t.flat<PlainFloat>({1, 1, 1, 2});
  in->data_ptr()[0] = -0.0f;
  auto* out = t.flat<PlainFloat>({1, 1, 1, 2});
  out->data_ptr()[0] = out->data_ptr()[1] = 9.0f;
  Op* a = t.load("reduce_sum@ff*2.fi", {in, plan}, {out});
  Op* b = t.load("reduce_sum_inner@ff*2.fi", {in, plan}, {out});
  ASSERT_TRUE(a && b);
  // reduce_sum has to run first: both ops share the output, and reduce_sum_inner overwrites the
  // 9.0 that is checked next.
  EXPECT_EQ(t.run(a), 0);
  EXPECT_EQ(out->data_ptr()[0], 9.0f);
  EXPECT_EQ(t.run(b), 0);
  // Compared as bits because -0.0f == 0.0f is true for floats.
  EXPECT_EQ(std::bit_cast<uint32_t>(out->data_ptr()[0]), 0u);
  EXPECT_EQ(out->data_ptr()[1], 9.0f);
}

TEST(ReductionPlan, PlansBeyondTheTensorsAreRefused) {
  struct Case {
    // The first five plan words: outer kept count, R0, K1, R1, K2. With K2 = 1 the outputs number
    // outer * K1 and the inputs are the product of the counts: {2, 3, 4, 6, 1} needs 144 of the
    // 120 there are.
    std::array<int32_t, 5> w;
    bool ok;
  };
  // Input 2x3x4x5 = 120 floats, output 24.
  const Case cases[] = {
      {{2, 3, 4, 5, 1}, true},    {{2, 3, 4, 6, 1}, false},  // one row past the input
      {{1, 1, 1, 120, 1}, true},  {{1, 1, 25, 1, 1}, false},  // 25 outputs into 24
      {{2, 1, 2, 1, 2}, true},    // K2 != 1: one outer block only, K1 K2 outputs
      {{1, 1, 65536, 65536, 2}, false},                      // products past 32 bits
      {{-5, 3, 4, 5, 1}, true},   // a negative count runs no loop
  };
  // The two 65536 counts multiply to 2^32, which wraps to 0 in 32 bits and would then look small
  // enough to accept.
  for (auto const& c : cases) {
    OneOp t;
    auto* plan = t.flat<Int32>({1, 1, 1, 6});
    for (int i = 0; i < 5; ++i) plan->data_ptr()[i] = c.w[i];
    plan->data_ptr()[5] = 0;
    auto* in = t.flat<PlainFloat>({2, 3, 4, 5});
    fill_values(in, 1);
    auto* out = t.flat<PlainFloat>({1, 1, 1, 24});
    for (int i = 0; i < 24; ++i) out->data_ptr()[i] = 5.0f;
    Op* op = t.load("reduce_sum_inner@ff*2.fi", {in, plan}, {out});
    ASSERT_NE(op, nullptr);
    auto [st, log] = run_logged(t, op);
    EXPECT_EQ(st, c.ok ? 0 : -1) << c.w[0] << " " << c.w[2] << " " << c.w[3];
    if (!c.ok) {
      for (int i = 0; i < 24; ++i) ASSERT_EQ(out->data_ptr()[i], 5.0f);
    }
    // Only {2, 1, 2, 1, 2} gets here. R0 and R1 are 1, so each output is 0.0 plus a single input
    // value.
    if (c.ok && c.w[4] == 2) {
      // out[k1 K2 + k2] = sum over r0, r1 of in[((r0 K1 + k1) R1 + r1) K2 + k2]
      for (int k1 = 0; k1 < 2; ++k1)
        for (int k2 = 0; k2 < 2; ++k2) EXPECT_EQ(out->data_ptr()[k1 * 2 + k2], 0.0f + in->data_ptr()[k1 * 2 + k2]);
      // K1 K2 = 4 outputs end at index 3; the marker at index 4 shows that the outer count of 2
      // added no second block.
      EXPECT_EQ(out->data_ptr()[4], 5.0f);
    }
  }
}

}  // namespace
