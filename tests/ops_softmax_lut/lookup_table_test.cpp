// Byte tables: the storage order, every generator against its function in
// double precision (dequantise, function, quantise), and the lookup and
// merge ops through one-op blobs.
#include <limits>

#include "byte_lookup.h"
#include "byte_table.h"
#include "lut_test_util.h"
#include "table_generators.h"

namespace {

using namespace luttest;
using kora::ops::table_pos;
using Table = CT<Tdefs::QuantUint8>;
using F32 = TensorSclrDT<DType::Float32>;

// The listed pairs pin the order inside each half of 128 codes: the first 64 go to the even
// positions and the next 64 to the odd ones. Code 65 lands at 2 x 1 + 1 = 3, and code 192 at 128 +
// 1 = 129.
TEST(ByteTable, StorageOrderIsThePermutation) {
  const uint32_t want[][2] = {{0, 0},     {1, 2},     {63, 126},  {64, 1},    {65, 3},
                              {127, 127}, {128, 128}, {191, 254}, {192, 129}, {255, 255}};
  for (auto const& w : want) EXPECT_EQ(table_pos(w[0]), w[1]) << w[0];
  // One hit per position over the 256 codes proves that no two codes share a slot, which logical
  // and store_table below depend on.
  std::vector<int> seen(256, 0);
  for (uint32_t v = 0; v < 256; ++v) ++seen[table_pos(v)];
  for (int s : seen) EXPECT_EQ(s, 1);
}

// One generator with its reference function. step and in_off describe the input codes, x = step x
// (v - in_off), while out_scale and out_off are the quantisation given to the table tensor itself.
struct GenCase {
  char const* name;
  std::function<int(Table&, float step, float off)> gen;
  std::function<double(double)> f;
  float step, in_off, out_scale;
  int32_t out_off;
};

// Undoes the storage permutation, so that l[v] is the entry for code v and can be compared with a
// function of v.
std::vector<uint8_t> logical(Table* t) {
  std::vector<uint8_t> l(256);
  for (uint32_t v = 0; v < 256; ++v) l[v] = t->data_ptr()[table_pos(v)];
  return l;
}

TEST(ByteTable, GeneratorsEqualTheFunctionInDoublePrecision) {
  // Adapts a generator that takes the table, the step and the offset. The scalar tensors are
  // locals of the inner lambda, so they live until the generator has returned.
  auto with = [](auto fn) {
    return [fn](Table& t, float step, float off) {
      F32 s(step), o(off);
      return fn(t, s, o);
    };
  };
  // The same for generators with a constant operand, which they take before the step and the
  // offset.
  auto with_c = [](auto fn, float c) {
    return [fn, c](Table& t, float step, float off) {
      F32 s(step), o(off), cc(c);
      return fn(t, cc, s, o);
    };
  };
  // The flag chooses the direction of the subtraction: 0.0 gives x - c, and the non-zero values
  // used in these tests, 1.9 here and 1.0 in the edge test, give c - x.
  auto sub = [](float c, float flag) {
    return [c, flag](Table& t, float step, float off) {
      F32 s(step), o(off), cc(c), f(flag);
      return kora::ops::sub_tablegen(t, cc, s, o, f);
    };
  };
  // The generators receive this constant as a float, so the reference lambdas use float(c) too.
  // With the double 0.7 the reference would be a slightly different function, and codes near a
  // rounding boundary could differ.
  const double c = 0.7;
  // Above 16.65 the reference is exactly 1. Only the wide case gets there: its largest x is 0.2 x
  // (255 - 10) = 49, against 0.1 x 127 = 12.7 in the other one.
  auto sigmoid = [](double x) { return x > 16.65 ? 1.0 : 1.0 / (1.0 + std::exp(-x)); };
  // Codes up to the input offset have no real result and take the value 255.0. In the case below
  // that is 255 / 0.05 = 5100 output steps, which saturates at code 255.
  auto rsqrt = [](double x) { return x <= 0 ? 255.0 : 1.0 / std::sqrt(x); };
  // The slope 1.5 must stay equal to the scalar that the elu case below hands to its generator.
  auto elu = [](double x) { return x >= 0 ? x : 1.5 * (std::exp(x) - 1.0); };
  const std::vector<GenCase> cases = {
      {"atan", with(kora::ops::atan_tablegen), [](double x) { return std::atan(x); }, 0.1f, 128, 1.0f / 80, 128},
      {"cos", with(kora::ops::cos_tablegen), [](double x) { return std::cos(x); }, 1.0f / 3, 100, 1.0f / 127, 128},
      {"sin", with(kora::ops::sin_tablegen), [](double x) { return std::sin(x); }, 1.0f / 30, 128, 1.0f / 127, 128},
      {"tanh", with(kora::ops::tanh_tablegen), [](double x) { return std::tanh(x); }, 0.05f, 128, 1.0f / 128, 128},
      {"tanh_coarse", with(kora::ops::tanh_tablegen), [](double x) { return std::tanh(x); }, 0.3f, 7, 0.01f, 120},
      {"sigmoid", with(kora::ops::sigmoid_tablegen), sigmoid, 0.1f, 128, 1.0f / 256, 0},
      {"sigmoid_wide", with(kora::ops::sigmoid_tablegen), sigmoid, 0.2f, 10, 1.0f / 255, 0},
      {"rsqrt", with(kora::ops::rsqrt_tablegen), rsqrt, 0.03f, 20, 0.05f, 0},
      {"round", with(kora::ops::round_tablegen), [](double x) { return std::nearbyint(x); }, 0.1f, 128, 0.1f, 128},
      {"elu", [](Table& t, float step, float off) {
         F32 s(step), o(off), a(1.5f);
         return kora::ops::elu_tablegen(t, a, s, o);
       }, elu, 0.05f, 160, 0.03f, 60},
      {"add", with_c(kora::ops::add_tablegen, float(c)), [c](double x) { return float(c) + x; }, 0.1f, 128, 0.1f, 100},
      {"mul", with_c(kora::ops::mul_tablegen, float(c)), [c](double x) { return float(c) * x; }, 0.1f, 128, 0.07f, 128},
      {"max", with_c(kora::ops::max_tablegen, float(c)), [c](double x) { return std::max(double(float(c)), x); }, 0.1f, 128, 0.1f, 10},
      {"min", with_c(kora::ops::min_tablegen, float(c)), [c](double x) { return std::min(double(float(c)), x); }, 0.1f, 128, 0.1f, 200},
      {"sub_x_minus_c", sub(float(c), 0.0f), [c](double x) { return x - float(c); }, 0.1f, 128, 0.1f, 128},
      {"sub_c_minus_x", sub(float(c), 1.9f), [c](double x) { return float(c) - x; }, 0.1f, 128, 0.1f, 128},
  };
  for (auto const& k : cases) {
    SCOPED_TRACE(k.name);
    OneOp t;
    // The generator is told only the input quantisation as arguments; the output offset and scale
    // reach it through this tensor.
    Table* tab = t.flat<Tdefs::QuantUint8>({1, 1, 1, 256}, k.out_off, k.out_scale);
    EXPECT_EQ(k.gen(*tab, opaque(k.step), opaque(k.in_off)), 0);
    const auto l = logical(tab);
    for (uint32_t v = 0; v < 256; ++v) {
      // x is formed in single precision and widened only for the function. For tanh at step 0.05
      // and offset 128, code 148 gives x = 1, tanh 0.7616, and 0.7616 x 128 + 128 = 225.48, so
      // code 225.
      const float x = k.step * (float(v) - k.in_off);
      EXPECT_EQ(int(l[v]), quantise(k.f(double(x)), k.out_off, k.out_scale, 255)) << "code " << v;
    }
  }
}

TEST(ByteTable, GeneratorEdges) {
  OneOp t;
  // Step 1 and offset 0 make a stored code equal to the value it stands for. The same table is
  // refilled by the calls below, so each group of checks has to come before the next generator
  // call.
  Table* tab = t.flat<Tdefs::QuantUint8>({1, 1, 1, 256}, 0, 1.0f);
  F32 step(1.0f), off(0.0f), zero(0.0f), one(1.0f);
  // Identity: add 0 in the table's own quantisation; sub flag 1 gives -x, all 0 but code 0.
  kora::ops::add_tablegen(*tab, zero, step, off);
  for (uint32_t v = 0; v < 256; ++v) EXPECT_EQ(logical(tab)[v], v);
  kora::ops::sub_tablegen(*tab, zero, step, off, one);
  for (uint32_t v = 0; v < 256; ++v) EXPECT_EQ(logical(tab)[v], 0);
  // Max with c below the range: identity; above: all the code of c.
  F32 low(-5.0f), high(300.0f), mid(77.0f);
  kora::ops::max_tablegen(*tab, low, step, off);
  for (uint32_t v = 0; v < 256; ++v) EXPECT_EQ(logical(tab)[v], v);
  kora::ops::max_tablegen(*tab, high, step, off);
  // The constant 300 lies beyond the largest code, so the maximum saturates at 255 in all entries.
  for (uint32_t v = 0; v < 256; ++v) EXPECT_EQ(logical(tab)[v], 255);
  kora::ops::min_tablegen(*tab, mid, step, off);
  for (uint32_t v = 0; v < 256; ++v) EXPECT_EQ(logical(tab)[v], std::min(v, 77u));
  // Halfway values to the even code, NaN to 0, infinities to the ends.
  F32 half_step(0.5f);
  kora::ops::add_tablegen(*tab, zero, half_step, off);
  EXPECT_EQ(logical(tab)[5], 2);  // 2.5
  EXPECT_EQ(logical(tab)[7], 4);  // 3.5
  // A NaN step makes x NaN for code 0 as well, since 0 x NaN is NaN, so the whole table must come
  // out as 0.
  F32 nan_step(std::numeric_limits<float>::quiet_NaN());
  kora::ops::rsqrt_tablegen(*tab, nan_step, off);
  for (uint32_t v = 0; v < 256; ++v) EXPECT_EQ(logical(tab)[v], 0);
  F32 inf(std::numeric_limits<float>::infinity());
  kora::ops::mul_tablegen(*tab, inf, step, off);
  EXPECT_EQ(logical(tab)[1], 255);
  EXPECT_EQ(logical(tab)[0], 0);  // inf x 0 is NaN
  F32 ninf(-std::numeric_limits<float>::infinity());
  kora::ops::mul_tablegen(*tab, ninf, step, off);
  EXPECT_EQ(logical(tab)[1], 0);
  // Sigmoid of 0 is exactly one half; rsqrt at or below the offset is 255.
  Table* sg = t.flat<Tdefs::QuantUint8>({1, 1, 1, 256}, 0, 1.0f / 256);
  F32 s01(0.1f), o128(128.0f);
  kora::ops::sigmoid_tablegen(*sg, s01, o128);
  // Code 128 is x = 0, and 0.5 / (1/256) = 128. Code 255 is x = 12.7, whose sigmoid is 255.999
  // output steps; that rounds to 256 and is clamped to 255.
  EXPECT_EQ(logical(sg)[128], 128);
  EXPECT_EQ(logical(sg)[255], 255);  // 12.7 saturates
  // With the offset at 77, codes 0 to 77 give x <= 0, and code 77 is the case of exactly zero. The
  // table still has output step 1, so the value 255 is also code 255.
  kora::ops::rsqrt_tablegen(*tab, step, mid);
  for (uint32_t v = 0; v <= 77; ++v) EXPECT_EQ(logical(tab)[v], 255) << v;
  // Max and min ignore a NaN operand.
  F32 nan(std::numeric_limits<float>::quiet_NaN());
  kora::ops::max_tablegen(*tab, nan, step, off);
  for (uint32_t v = 0; v < 256; ++v) EXPECT_EQ(logical(tab)[v], v);
}

// ---- lookups through blobs ----

std::vector<uint8_t> random_table(uint32_t seed) {
  // The low byte of each draw, in logical order, so entries can repeat. A given seed yields the
  // same table on every run.
  Codes c(seed);
  std::vector<uint8_t> t(256);
  for (auto& v : t) v = uint8_t(c.next());
  return t;
}
// The inverse of logical: puts the entry for code v where the lookup ops expect it. An op given a
// table in plain order would return other entries for most codes.
void store_table(Table* t, std::vector<uint8_t> const& logical_table) {
  for (uint32_t v = 0; v < 256; ++v) t->data_ptr()[table_pos(v)] = logical_table[v];
}

// Runs one lookup op on random codes and compares each output element with the logical table at
// the input code. T must fit the signature, as the capital-letter signatures here go with the TCM
// types. Pads are listed in batch, height, width, depth order.
template <typename T>
void lookup_case(char const* sig, std::vector<uint32_t> dims, std::array<unsigned, 4> in_pads,
                 std::array<unsigned, 4> out_pads) {
  SCOPED_TRACE(std::string(sig) + " pads in " + std::to_string(in_pads[1]) + "," + std::to_string(in_pads[2]) +
               " out " + std::to_string(out_pads[1]));
  OneOp t;
  CT<T>* in;
  CT<T>* out;
  // The pads matter only in this branch; flat callers pass empty ones. Input and output can have
  // different pads, so the same element may sit in different blocks or rows of the two tensors.
  if constexpr (CT<T>::layout::chunked) {
    in = t.crouton<T>(dims, in_pads);
    out = t.crouton<T>(dims, out_pads);
  } else {
    in = t.flat<T>(dims);
    out = t.flat<T>(dims);
  }
  Table* tab = t.flat<Tdefs::QuantUint8>({1, 1, 1, 256});
  const auto lt = random_table(7);
  store_table(tab, lt);
  Codes c(3);
  for_each_index(dims, [&](long b, long h, long w, long d) { at(in, b, h, w, d) = uint8_t(c.next()); });
  ASSERT_EQ(run_op(t, sig, {in, tab}, {out}), 0);
  // Both sides go through at, which finds an element by its logical index, so the check does not
  // depend on pads or blocking.
  for_each_index(dims, [&](long b, long h, long w, long d) {
    ASSERT_EQ(at(out, b, h, w, d), lt[at(in, b, h, w, d)]) << b << " " << h << " " << w << " " << d;
  });
}

TEST(TableLookup, FlatAlignedAndReference) {
  using namespace Tdefs;
  // 2 x 3 x 5 x 37 = 1110 bytes is 17 x 64 + 22, so the data does not end on a 64-byte boundary;
  // the two flat rows below end unevenly as well.
  lookup_case<QuantUint8>("TableLookup@fB*3", {2, 3, 5, 37}, {}, {});
  lookup_case<QuantUint8_TCM>("TableLookup@FB*2.fB", {1, 1, 1, 1000}, {}, {});
  lookup_case<QuantUint8>("TableLookup_ref@fB*3", {1, 4, 3, 33}, {}, {});
  // Aligned crouton: block path (output without a height pad), also with an
  // input height pad of 3; tile path when the output has one.
  lookup_case<QUint8Crouton>("TableLookup_aligned@cB*2.fB", {2, 9, 11, 40}, {0, 0, 0, 0}, {0, 0, 0, 0});
  // With 3 rows of pad the 6 input rows reach into a second block of 8 (row 5 is at position 8),
  // while the output needs a single block in height.
  lookup_case<QUint8Crouton>("TableLookup_aligned@cB*2.fB", {1, 6, 5, 33}, {0, 3, 0, 0}, {0, 0, 0, 0});
  lookup_case<QUint8Crouton_TCM>("TableLookup_aligned@CB*2.fB", {1, 6, 9, 64}, {0, 3, 2, 0}, {0, 2, 2, 0});
  lookup_case<QUint8Crouton>("TableLookup_aligned@cB*2.fB", {1, 5, 5, 20}, {0, 0, 0, 0}, {0, 1, 0, 0});
  lookup_case<QUint8Crouton>("TableLookup_ref@cB*2.fB", {1, 5, 9, 20}, {0, 3, 1, 0}, {0, 1, 2, 0});
}

TEST(TableLookup, RefusesShapesThatDiffer) {
  using namespace Tdefs;
  struct Row {
    char const* sig;
    bool crouton;
  };
  for (Row r : {Row{"TableLookup@fB*3", false}, Row{"TableLookup_ref@fB*3", false},
                Row{"TableLookup_aligned@cB*2.fB", true}, Row{"TableLookup_ref@cB*2.fB", true}}) {
    SCOPED_TRACE(r.sig);
    OneOp t;
    Tensor *in, *out;
    if (r.crouton) {
      in = t.crouton<QUint8Crouton>({1, 8, 8, 32});
      // The crouton output is smaller than its input and the flat output below is larger, so the
      // ops must refuse a mismatch in either direction, not just an output that is too short.
      out = t.crouton<QUint8Crouton>({1, 4, 8, 32});
    } else {
      in = t.flat<QuantUint8>({1, 1, 4, 64});
      out = t.flat<QuantUint8>({1, 1, 8, 64});
    }
    Table* tab = t.flat<QuantUint8>({1, 1, 1, 256});
    std::string log;
    // Status 255 comes from the op itself; a blob that failed to load would give -999 from run_op.
    EXPECT_EQ(run_op(t, r.sig, {in, tab}, {out}, &log), 255);
    EXPECT_NE(log.find("ERROR:Oops: bad dims for table lookup"), std::string::npos) << log;
  }
  // A table tensor of fewer than 256 bytes.
  OneOp t;
  // Input and output agree here, which leaves the table, one byte short of 256, as the reason for
  // the refusal.
  auto* in = t.flat<QuantUint8>({1, 1, 1, 64});
  auto* out = t.flat<QuantUint8>({1, 1, 1, 64});
  auto* small = t.flat<QuantUint8>({1, 1, 1, 255});
  EXPECT_EQ(run_op(t, "TableLookup@fB*3", {in, small}, {out}), 255);
}

// Every vector form of the lookup equals the plain form and writes exactly n bytes.
TEST(TableLookup, VectorFormsEqualThePlainForm) {
  // These bytes go to the kernels as they are, without store_table: all forms read the same table,
  // and only their agreement is tested.
  const auto t = random_table(5);
  Codes c(8);
  // The outputs are 65 bytes longer than the largest count, so a write past n lands on marker
  // bytes. The input starts at in + 1, and with n = 999 it ends exactly at the end of its buffer.
  std::vector<uint8_t> in(1000), a(1064), b(1064);
  for (auto& v : in) v = uint8_t(c.next());
  for (uint32_t n : {0u, 1u, 63u, 64u, 65u, 127u, 128u, 129u, 200u, 999u}) {
    std::fill(b.begin(), b.end(), 0xEE);
    kora::ops::lookup_bytes_plain(b.data(), in.data() + 1, t.data(), n);
    // The vector forms need CPU support and are skipped without it; the plain form runs on every
    // machine.
    if (kdu::kernels::byte_map_is_fast()) {
      std::fill(a.begin(), a.end(), 0xEE);
      kdu::kernels::map_bytes_u8(a.data(), in.data() + 1, t.data(), n);
      EXPECT_EQ(a, b) << "vbmi " << n;
    }
    if (kora::ops::lookup_bytes_has_avx512()) {
      std::fill(a.begin(), a.end(), 0xEE);
      kora::ops::lookup_bytes_avx512(a.data(), in.data() + 1, t.data(), n);
      EXPECT_EQ(a, b) << "avx512bw " << n;
    }
    // The vector outputs were compared with b over the full buffer, so checking the tail of b
    // covers them too.
    for (uint32_t i = n; i < b.size(); ++i) ASSERT_EQ(b[i], 0xEE);
  }
}

TEST(TableLookup, MergeAppliesFirstThenSecond) {
  OneOp t;
  Table* a = t.flat<Tdefs::QuantUint8>({1, 1, 1, 256});
  Table* b = t.flat<Tdefs::QuantUint8>({1, 1, 1, 256});
  Table* id = t.flat<Tdefs::QuantUint8>({1, 1, 1, 256});
  Table* o1 = t.flat<Tdefs::QuantUint8>({1, 1, 1, 256});
  Table* o2 = t.flat<Tdefs::QuantUint8>({1, 1, 1, 256});
  Table* o3 = t.flat<Tdefs::QuantUint8>({1, 1, 1, 256});
  const auto la = random_table(1), lb = random_table(2);
  // The identity table, used on either side of a merge below: both merges must give back table a
  // unchanged, whichever operand comes first.
  std::vector<uint8_t> li(256);
  for (uint32_t v = 0; v < 256; ++v) li[v] = uint8_t(v);
  store_table(a, la);
  store_table(b, lb);
  store_table(id, li);
  ASSERT_EQ(run_op(t, "Merge_TableGen@fB*3", {a, b}, {o1}), 0);
  for (uint32_t v = 0; v < 256; ++v) EXPECT_EQ(logical(o1)[v], lb[la[v]]);
  ASSERT_EQ(run_op(t, "Merge_TableGen@fB*3", {a, id}, {o2}), 0);
  ASSERT_EQ(run_op(t, "Merge_TableGen@fB*3", {id, a}, {o3}), 0);
  EXPECT_EQ(logical(o2), la);
  EXPECT_EQ(logical(o3), la);
}

TEST(TableLookup, SignTableByItsGeneratorOp) {
  OneOp t;
  // Offset 1 at scale 1 turns the signs -1, 0 and 1 into the codes 0, 1 and 2. The input offset is
  // 100, so code 99 is x = -0.5 and gives 0.
  Table* tab = t.flat<Tdefs::QuantUint8>({1, 1, 1, 256}, 1, 1.0f);
  ASSERT_EQ(run_op(t, "ElementWiseSign_TableGen@fB.t*2",
                   {t.scalar<DType::Float32>(0.5f), t.scalar<DType::Float32>(100.0f)}, {tab}),
            0);
  for (uint32_t v = 0; v < 256; ++v) EXPECT_EQ(logical(tab)[v], v < 100 ? 0 : v == 100 ? 1 : 2) << v;
}

// The two generator walks no op uses: a function of (x, c, v - offset), and
// two tables from one integer result.
TEST(ByteTable, ScalarAndPairGenerators) {
  OneOp t;
  auto* a = t.flat<Tdefs::QuantUint8>({1, 1, 1, 256}, 10, 0.5f);
  auto* b = t.flat<Tdefs::QuantUint8>({1, 1, 1, 256});
  auto* c = t.flat<Tdefs::QuantUint8>({1, 1, 1, 256});
  TensorSclrDT<DType::Float32> step(0.25f), off(100.0f), k(3.0f);
  // The third argument of the function is v minus the offset, not x. For v = 104 it is 4 and x is
  // 1, so y = 3 + 4 / 64 = 3.0625 and the code is 3.0625 / 0.5 + 10 = 16.125, stored as 16.
  kora::ops::tablegen_fill_u8_with_scalar(*a, step, off, k, [](float x, float kk, float d) { return kk * x + d / 64; });
  for (uint32_t v = 0; v < 256; ++v) {
    const double d = double(v) - 100.0, y = 3.0 * 0.25 * d + d / 64;
    const double code = std::clamp(std::nearbyint(y / 0.5 + 10), 0.0, 255.0);
    EXPECT_EQ(a->data_ptr()[kora::ops::table_pos(v)], uint8_t(code)) << v;
  }
  // At step 0.25, x * 4 is exactly v - 100, so the integer is v + 25800. The first table takes its
  // low byte and the second the rest: v = 0 gives 200 and 100, and v = 56 gives 25856, that is 0
  // and 101.
  kora::ops::tablegen_fill_u8_pair(*b, *c, step, off, [](float x) { return int32_t(x * 4) + 100 * 256 + 300; });
  for (uint32_t v = 0; v < 256; ++v) {
    const int32_t r = (int32_t(v) - 100) + 100 * 256 + 300;
    EXPECT_EQ(b->data_ptr()[kora::ops::table_pos(v)], uint8_t(r & 0xFF)) << v;
    EXPECT_EQ(c->data_ptr()[kora::ops::table_pos(v)], uint8_t(std::min(255, r >> 8))) << v;
  }
}

}  // namespace
