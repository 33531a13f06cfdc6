// The transpose rule-time functions: strategy constants planned for a node
// and run through z::Transpose_impl from a blob against an element model,
// the code-0 records of what cannot be planned, permutation constants
// extended, narrowed and composed, pair tables moved, and the predicates
// and concat builder over transposes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <stdexcept>

#include "../ops_layout/layout_harness.h"
#include "rh_util.h"
#include "transpose_rewrite.h"

namespace {

using namespace rhtest;
using namespace kora::transpose_rules;
using V = std::vector<int32_t>;
using D = std::vector<uint32_t>;

// Checks how transposes are planned, run and rearranged. A 25-word strategy record is planned from
// an output node, an input node and a permutation, then passed with that permutation to
// Transpose_impl, whose output must match transpose_model byte for byte. Other tests resize and
// compose permutation constants and move the rows of a pair table. The last ones recognise a
// Concat whose inputs are equal transposes, directly or under a Reshape or Flatten, and rebuild it
// over the inputs of those transposes. In the planned transposes perm[k] names the input axis that
// becomes output axis k.
TEST(TransposeRules, StrategyRecordOfASmallTranspose) {
  RuleGraph t;
  t.node("z::Out", 20, {}, od(DType::Float32, {1, 1, 5, 3}));
  t.node("z::In", 21, {}, od(DType::Float32, {1, 1, 3, 5}));
  OpRef perm = t.ints(22, {0, 1, 3, 2});
  OpRef made = make_transpose_strategy_const(t.rp, 20, 21, perm);
  EXPECT_EQ(t.dims(made), (D{1, 1, 1, 25}));
  // Word 0 is the strategy code, and the last four words are the output dimensions {1, 1, 5, 3}.
  const V want = {6, 3, 1, 60, 0, 0, 4, 1, 1, 3, 20, 4, 5, 4, 12, 0, 0, 0, 0, 0, 0, 1, 1, 5, 3};
  EXPECT_EQ(t.words(made), want);
}

TEST(TransposeRules, UnplannableConfigurationsGiveACodeZeroRecord) {
  RuleGraph t;
  t.node("z::Out", 20, {}, od(DType::Float32, {1, 5, 3}));
  t.node("z::In3", 21, {}, od(DType::Float32, {1, 3, 5}));
  t.node("z::In8", 22, {}, od(DType::QUInt8, {1, 1, 3, 5}));
  t.node("z::NoPerm", 23, {}, od(DType::Int32, {1, 1, 1, 4}));
  t.node("z::Untyped", 24, {}, od(DType::UNKNOWN, {1, 1, 5, 3}));
  t.node("z::In", 25, {}, od(DType::Float32, {1, 1, 3, 5}));
  OpRef perm = t.ints(26, {0, 1, 3, 2});
  // Axis 3 appears twice and axis 2 not at all, so this constant has four entries but is no
  // permutation. It passes the configuration check and is rejected by a later step, which explains
  // its different first log line.
  OpRef bad = t.ints(27, {0, 1, 3, 3});
  const std::string both = "transpose:173:ERROR:bad transpose configuration\n"
                           "transpose:198:ERROR:making invalid transpose strategy\n";
  struct C {
    OpRef a, b, c;
    std::string log;
  };
  const C cases[] = {
      {20, 21, perm, both},  // rank-3 data input
      {20, 22, perm, both},  // element types differ
      {20, 25, 23, both},    // the permutation is not a constant
      {24, 24, perm, both},  // no element size
      {20, 25, bad, "gentranspose:81:ERROR:bad dimension map in gentranspose\n"
                    "transpose:198:ERROR:making invalid transpose strategy\n"},
  };
  for (C const& c : cases) {
    // Made anew for each case, so the text compared holds the messages of one call only.
    iotest::LogCapture log;
    OpRef made = make_transpose_strategy_const(t.rp, c.a, c.b, c.c);
    // Failure is reported through the log and a record of the usual length filled with zeros, not
    // by an exception; a reader has to look at the code in word 0.
    EXPECT_EQ(t.words(made), V(25, 0));
    EXPECT_EQ(log.text(), c.log);
  }
}

// Output element i of a transpose is input element j with j[perm[k]] = i[k].
template <typename E>
std::vector<E> transpose_model(std::vector<E> const& in, std::array<uint32_t, 4> d, std::array<int, 4> p) {
  // Output axis k has the size of input axis p[k]: {1, 1, 3, 5} under {0, 1, 3, 2} becomes {1, 1,
  // 5, 3}.
  std::array<uint32_t, 4> od;
  for (int k = 0; k < 4; ++k) od[k] = d[p[k]];
  std::vector<E> out(in.size());
  std::array<uint32_t, 4> i, j;
  for (i[0] = 0; i[0] < od[0]; ++i[0])
    for (i[1] = 0; i[1] < od[1]; ++i[1])
      for (i[2] = 0; i[2] < od[2]; ++i[2])
        for (i[3] = 0; i[3] < od[3]; ++i[3]) {
          // Goes from output index back to input index. In that example output (0, 0, 4, 1), flat
          // position 4 x 3 + 1 = 13, reads input (0, 0, 1, 4), flat position 1 x 5 + 4 = 9.
          for (int k = 0; k < 4; ++k) j[p[k]] = i[k];
          out[((i[0] * od[1] + i[1]) * od[2] + i[2]) * od[3] + i[3]] =
              in[((j[0] * d[1] + j[1]) * d[2] + j[2]) * d[3] + j[3]];
        }
  return out;
}

// Plans a strategy for input dimensions d and permutation p, checks the record, runs the op on
// random data and compares with the model. A want_code of -1 accepts any non-zero code. The
// function returns void because the ASSERT macros need it; a failing one leaves only this call,
// and the caller goes on with its next permutation.
template <typename T>
void run_planned(char const* sig, std::array<uint32_t, 4> d, std::array<int, 4> p, int want_code = -1) {
  using E = typename ConcreteTensor<T>::element_type;
  // Many permutations run from one loop, so a failure has to name the signature and the
  // permutation it belongs to.
  SCOPED_TRACE(std::string(sig) + " perm " + std::to_string(p[0]) + std::to_string(p[1]) + std::to_string(p[2]) +
               std::to_string(p[3]));
  RuleGraph t;
  std::array<uint32_t, 4> od;
  for (int k = 0; k < 4; ++k) od[k] = d[p[k]];
  // Qualified because the local array od hides the helper of the same name.
  t.node("z::Out", 20, {}, rhtest::od(T::dtype, {od[0], od[1], od[2], od[3]}));
  t.node("z::In", 21, {}, rhtest::od(T::dtype, {d[0], d[1], d[2], d[3]}));
  // The planner gets the permutation as a float constant, while the op below gets the same entries
  // as int32.
  OpRef perm = t.floats(22, {float(p[0]), float(p[1]), float(p[2]), float(p[3])});
  const V rec = t.words(make_transpose_strategy_const(t.rp, 20, 21, perm));
  ASSERT_EQ(rec.size(), 25u);
  // Code 0 marks a record that could not be planned, so the test stops before the op would run
  // with it.
  ASSERT_NE(rec[0], 0);
  if (want_code >= 0) {
    EXPECT_EQ(rec[0], want_code);
  }
  EXPECT_EQ(V(rec.begin() + 21, rec.end()), (V{int(od[0]), int(od[1]), int(od[2]), int(od[3])}));

  layouttest::Chain c;
  auto* in = c.flat<T>({d[0], d[1], d[2], d[3]});
  std::vector<E> x(in->total_storage_elements());
  std::mt19937 rng(11);
  for (E& v : x) v = E(rng());
  std::memcpy(in->raw_data(), x.data(), x.size() * sizeof(E));
  auto* out = c.flat<T>({od[0], od[1], od[2], od[3]});
  auto* strategy = c.flat<Tdefs::Int32>({1, 1, 1, 25});
  // 100 bytes are the 25 int32 words of the record, and the 16 below are the four permutation
  // entries.
  std::memcpy(strategy->raw_data(), rec.data(), 100);
  auto* pt = c.flat<Tdefs::Int32>({1, 1, 1, 4});
  std::memcpy(pt->raw_data(), p.data(), 16);
  std::vector<Op*> ops = c.load({{sig, {in, strategy, pt}, {out}, {}}});
  ASSERT_EQ(ops.size(), 1u);
  ASSERT_EQ(c.run(ops), 0);
  const std::vector<E> want = transpose_model(x, d, p);
  ASSERT_EQ(0, std::memcmp(out->raw_data(), want.data(), want.size() * sizeof(E)));
}

TEST(TransposeRules, PlannedStrategiesRunTheTransposeOp) {
  // Has to start in ascending order: next_permutation steps through the larger orders and returns
  // false after the last, so the loop covers all 24.
  std::array<int, 4> p = {0, 1, 2, 3};
  do {
    run_planned<Tdefs::PlainFloat>("Transpose_impl@ff*2.fi.t", {2, 3, 4, 5}, p);
    run_planned<Tdefs::QuantUint8>("Transpose_impl@fB*2.fi.t", {3, 1, 6, 7}, p);
  } while (std::next_permutation(p.begin(), p.end()));
  // These calls pin the code as well. The permutation {0, 1, 3, 2} gets code 6 at 3 x 5 but code 4
  // at 64 x 64, so the dimensions take part in the choice. The last call only needs some non-zero
  // code.
  run_planned<Tdefs::PlainFloat>("Transpose_impl@ff*2.fi.t", {1, 1, 1, 7}, {0, 1, 2, 3}, 1);
  run_planned<Tdefs::PlainFloat>("Transpose_impl@ff*2.fi.t", {1, 1, 3, 5}, {0, 1, 3, 2}, 6);
  run_planned<Tdefs::PlainFloat>("Transpose_impl@ff*2.fi.t", {1, 1, 64, 64}, {0, 1, 3, 2}, 4);
  run_planned<Tdefs::QuantUint16>("Transpose_impl@fH*2.fi.t", {1, 40, 8, 33}, {0, 2, 1, 3});
}

TEST(TransposeRules, PermutationConstants) {
  RuleGraph t;
  OpRef two = t.ints(10, {1, 0});
  OpRef e4 = extend_perm_to_4d(t.rp, two);
  // The two entries are renumbered for the trailing axes, 1 and 0 becoming 3 and 2, behind the
  // untouched axes 0 and 1.
  EXPECT_EQ(t.words(e4), (V{0, 1, 3, 2}));
  EXPECT_EQ(t.dims(e4), (D{1, 1, 1, 4}));
  EXPECT_EQ(t.words(extend_perm_to_5d(t.rp, two)), (V{0, 1, 2, 4, 3}));
  // Float entries are accepted, and the result holds int32 words.
  EXPECT_EQ(t.words(extend_perm_to_5d(t.rp, t.floats(11, {0, 2, 1, 3}))), (V{0, 1, 3, 2, 4}));
  OpRef four = t.ints(12, {0, 2, 1, 3});
  // A permutation that already has the wanted length comes back as the same node.
  EXPECT_EQ(extend_perm_to_4d(t.rp, four), four);
  EXPECT_EQ(extend_perm_to_5d(t.rp, t.ints(13, {4, 3, 2, 1, 0})), OpRef(13));
  // Axis 0 stays in place, so its entry is dropped and the others go down by one: 2, 1, 3, 4
  // become 1, 0, 2, 3.
  EXPECT_EQ(t.words(perm_5d_to_4d(t.rp, t.ints(14, {0, 2, 1, 3, 4}))), (V{1, 0, 2, 3}));
  // A shorter permutation's entries are copied as they are: (2, 1, 3, 4)
  // over (0, 1, 2, 3, 4) gives (0, 2, 1, 3, 4); (1, 0, 2, 3) would give
  // (0, 1, 0, 2, 3), which moves the outermost dimension.
  EXPECT_EQ(t.words(perm_5d_to_4d(t.rp, t.ints(30, {2, 1, 3, 4}))), (V{1, 0, 2, 3}));
  EXPECT_EQ(t.words(perm_5d_to_4d(t.rp, t.ints(31, {3, 4}))), (V{0, 1, 2, 3}));
  EXPECT_EQ(t.words(perm_5d_to_4d(t.rp, t.ints(32, {4, 3}))), (V{0, 1, 3, 2}));
  EXPECT_THROW(perm_5d_to_4d(t.rp, t.ints(33, {1, 0, 2, 3})), std::runtime_error);
  // The first entry is 1, so the outermost axis would move, and four axes cannot express that.
  EXPECT_THROW(perm_5d_to_4d(t.rp, t.ints(9, {1, 0, 2, 3, 4})), std::runtime_error);

  EXPECT_EQ(t.words(compose_transpose_perms(t.rp, four, four)), (V{0, 1, 2, 3}));
  // Entry k of the result is first[second[k]]. Here the second permutation undoes the first, which
  // gives the identity.
  EXPECT_EQ(t.words(compose_transpose_perms(t.rp, t.ints(16, {0, 2, 3, 1}), t.ints(17, {0, 3, 1, 2}))),
            (V{0, 1, 2, 3}));
  // This pair shows the order of composition: first[second[k]] gives {2, 1, 3, 0}, while
  // second[first[k]] would give {2, 0, 1, 3}.
  EXPECT_EQ(t.words(compose_transpose_perms(t.rp, t.ints(18, {3, 2, 0, 1}), t.ints(19, {1, 3, 0, 2}))),
            (V{2, 1, 3, 0}));
  t.node("z::NotConst", 20, {}, od(DType::Int32, {1, 1, 1, 4}));
  {
    iotest::LogCapture log;
    // A permutation that is not constant yields the identity and a log line instead of an
    // exception, unlike the out-of-range entry further down.
    EXPECT_EQ(t.words(compose_transpose_perms(t.rp, 20, four)), (V{0, 1, 2, 3}));
    EXPECT_EQ(log.text(), "transpose:737:ERROR:invalid transpose strategies\n");
  }
  EXPECT_THROW(compose_transpose_perms(t.rp, four, t.ints(21, {0, 1, 2, 7})), std::runtime_error);
}

TEST(TransposeRules, ComposedPermutationEqualsTwoTransposes) {
  std::array<int, 4> a = {0, 1, 2, 3};
  const std::array<uint32_t, 4> d = {2, 3, 4, 5};
  // 120 is 2 x 3 x 4 x 5, and each element holds its own position, so equal results mean that each
  // element landed in the same place.
  std::vector<int> x(120);
  for (int i = 0; i < 120; ++i) x[size_t(i)] = i;
  do {
    for (std::array<int, 4> b : {std::array<int, 4>{3, 1, 0, 2}, std::array<int, 4>{1, 0, 3, 2}}) {
      RuleGraph t;
      const V r = t.words(compose_transpose_perms(t.rp, t.ints(10, {a[0], a[1], a[2], a[3]}),
                                                  t.ints(11, {b[0], b[1], b[2], b[3]})));
      std::array<uint32_t, 4> da;
      // The second transpose works on the output of the first, so it needs the dimensions as
      // permuted by a.
      for (int k = 0; k < 4; ++k) da[k] = d[a[k]];
      EXPECT_EQ(transpose_model(transpose_model(x, d, a), da, b), transpose_model(x, d, {r[0], r[1], r[2], r[3]}));
    }
  } while (std::next_permutation(a.begin(), a.end()));
}

TEST(TransposeRules, PairTableThroughAPermutation) {
  RuleGraph t;
  OpRef table = t.ints(10, {1, 1, 4, 2}, {1, 2, 3, 4, 5, 6, 7, 8});
  OpRef made = permute_pair_table(t.rp, table, t.ints(11, {0, 2, 1, 3}));
  EXPECT_EQ(t.words(made), (V{1, 2, 5, 6, 3, 4, 7, 8}));
  EXPECT_EQ(t.dims(made), (D{1, 1, 4, 2}));
  // Row k moves to row perm[k]: row 0 goes to row 3 and row 1 to row 0. The permutation used
  // before is its own inverse and could not show this direction.
  EXPECT_EQ(t.words(permute_pair_table(t.rp, table, t.ints(12, {3, 0, 1, 2}))), (V{3, 4, 5, 6, 7, 8, 1, 2}));
  // An entry outside 0..3 would place a row outside the table.
  EXPECT_THROW(permute_pair_table(t.rp, table, t.ints(13, {0, 1, 2, 4})), std::runtime_error);
  EXPECT_THROW(permute_pair_table(t.rp, table, t.ints(14, {0, -1, 2, 3})), std::runtime_error);
  // Two rows would land on row 1 and none on row 2.
  EXPECT_THROW(permute_pair_table(t.rp, table, t.ints(15, {0, 1, 1, 3})), std::runtime_error);
}

TEST(TransposeRules, NonUnitOrder) {
  RuleGraph t;
  t.node("z::A", 20, {}, od(DType::Float32, {1, 5, 1, 7}));
  t.node("z::B", 21, {}, od(DType::Float32, {1, 5, 7, 1}));
  t.node("z::Transpose", 22, {20, t.ints(23, {2, 1, 0, 3})}, od(DType::Float32, {1, 5, 1, 7}));
  t.node("z::Transpose", 24, {21, t.ints(25, {0, 3, 1, 2})}, od(DType::Float32, {1, 1, 5, 7}));
  t.node("z::Transpose", 26, {20}, od(DType::Float32, {1, 5, 1, 7}));
  EXPECT_TRUE(perm_keeps_nonunit_order(t.rp, 22));   // collects (1, 3)
  EXPECT_FALSE(perm_keeps_nonunit_order(t.rp, 24));  // collects (3, 1)
  // Node 26 has no permutation input, which is an exception rather than a false result.
  EXPECT_THROW(perm_keeps_nonunit_order(t.rp, 26), std::out_of_range);
}

// Provides two plain inputs and three transposes. 40 and 41 share the permutation {0, 2, 1, 3},
// stored once as int32 and once as float, while 42 has the identity. Each test gets a fresh
// fixture, so node ids such as 50 can be used again.
class ConcatGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    t.ints(10, {2});  // concat axis
    t.node("z::X", 20, {}, od(DType::Float32, {1, 4, 6, 8}));
    t.node("z::Y", 21, {}, od(DType::Float32, {1, 4, 6, 3}));
    t.ints(30, {0, 2, 1, 3});
    t.floats(31, {0, 2, 1, 3});
    t.ints(32, {0, 1, 2, 3});
    t.node("z::Transpose", 40, {20, 30}, od(DType::Float32, {1, 6, 4, 8}));
    t.node("z::Transpose", 41, {21, 31}, od(DType::Float32, {1, 6, 4, 3}));
    t.node("z::Transpose", 42, {21, 32}, od(DType::Float32, {1, 4, 6, 3}));
  }
  RuleGraph t;
};

TEST_F(ConcatGraph, SameTransposes) {
  t.node("z::Concat", 50, {10, 40, 41}, od(DType::Float32, {1, 6, 4, 11}));
  t.node("z::Concat", 51, {10, 40, 42}, od(DType::Float32, {1, 6, 4, 11}));
  t.node("z::Concat", 52, {10, 40}, od(DType::Float32, {1, 6, 4, 8}));
  t.node("z::Concat", 53, {10, 40, 20}, od(DType::Float32, {1, 6, 4, 11}));
  // Has the inputs of the accepted node 50, so the op name alone makes the difference.
  t.node("z::Stack", 54, {10, 40, 41}, od(DType::Float32, {1, 6, 4, 11}));
  t.node("z::Concat", 55, {10, 20, 40}, od(DType::Float32, {1, 6, 4, 11}));
  t.node("z::Concat", 56, {10}, od(DType::Float32, {1, 6, 4, 11}));
  EXPECT_TRUE(is_concat_of_same_transposes(t.rp, 50));   // int and float permutations agree
  EXPECT_FALSE(is_concat_of_same_transposes(t.rp, 51));  // another permutation
  EXPECT_TRUE(is_concat_of_same_transposes(t.rp, 52));   // one transpose only
  EXPECT_FALSE(is_concat_of_same_transposes(t.rp, 53));  // not a transpose
  EXPECT_FALSE(is_concat_of_same_transposes(t.rp, 54));  // not a concat
  // The first data input is a plain node, so there is no permutation to compare the others with.
  EXPECT_FALSE(is_concat_of_same_transposes(t.rp, 55));
  // With the axis as its only input there is no first data input to read, so the call throws.
  EXPECT_THROW(is_concat_of_same_transposes(t.rp, 56), std::out_of_range);
}

TEST_F(ConcatGraph, TransposesUnderReshapes) {
  t.node("z::Reshape", 60, {40}, od(DType::Float32, {1, 6, 4, 8}));
  t.node("z::Reshape", 61, {41}, od(DType::Float32, {1, 6, 4, 3}));
  t.node("z::Reshape", 62, {41}, od(DType::Float32, {1, 2, 12, 3}));  // differs below the axis
  t.node("z::Flatten", 63, {40}, od(DType::Float32, {1, 6, 4, 8}));
  t.node("z::Flatten", 64, {41}, od(DType::Float32, {1, 6, 4, 3}));
  t.node("z::Reshape", 65, {42}, od(DType::Float32, {1, 6, 4, 3}));
  t.node("z::Concat", 70, {10, 60, 61}, od(DType::Float32, {1, 6, 4, 11}));
  t.node("z::Concat", 71, {10, 60, 62}, od(DType::Float32, {1, 6, 4, 11}));
  t.node("z::Concat", 72, {10, 63, 64}, od(DType::Float32, {1, 6, 4, 11}));
  t.node("z::Concat", 73, {10, 60, 64}, od(DType::Float32, {1, 6, 4, 11}));
  t.node("z::Concat", 74, {10, 60, 65}, od(DType::Float32, {1, 6, 4, 11}));
  t.node("z::Concat", 75, {10, 60}, od(DType::Float32, {1, 6, 4, 8}));
  EXPECT_TRUE(is_concat_of_reshaped_transposes(t.rp, 70));
  EXPECT_FALSE(is_concat_of_reshaped_transposes(t.rp, 71));
  // The op between has to be the one asked for: the same node fails as reshaped and passes as
  // flattened.
  EXPECT_FALSE(is_concat_of_reshaped_transposes(t.rp, 72));
  EXPECT_TRUE(is_concat_of_flattened_transposes(t.rp, 72));
  // One branch goes through a Reshape and the other through a Flatten, so the mixture is refused.
  EXPECT_FALSE(is_concat_of_flattened_transposes(t.rp, 73));
  EXPECT_FALSE(is_concat_of_reshaped_transposes(t.rp, 74));  // another permutation
  EXPECT_TRUE(is_concat_of_reshaped_transposes(t.rp, 75));
  // The general form takes the name of the op between; node 40 is a Transpose itself, not a
  // Concat.
  EXPECT_FALSE(is_concat_of_same_transposes_under(t.rp, 40, kora::make_opname("Reshape", "z")));
}

TEST_F(ConcatGraph, ConcatOverTheTransposeInputs) {
  OpDef* concat = t.node("z::Concat", 50, {10, 40, 41}, od(DType::Float32, {1, 6, 4, 11}));
  OpRef made = gen_concat_of_transpose_inputs(t.rp, *concat);
  OpDef const& d = made.dereference(t.ctx());
  // The helper makes a new node with an id of its own.
  EXPECT_NE(made, OpRef(50));
  EXPECT_EQ(d.name.view(), "z::Concat");
  // The axis stays first, and each transpose gives way to its data input: 40 to 20 and 41 to 21.
  EXPECT_EQ(d.inputs, (std::vector<OpRef>{10, 20, 21}));
  EXPECT_EQ(t.dims(made), (D{1, 6, 4, 11}));
  t.node("z::Bare", 80, {}, od(DType::Float32, {1, 1, 1, 1}));
  OpDef* odd = t.node("z::Concat", 81, {10, 80}, od(DType::Float32, {1, 1, 1, 1}));
  // Node 80 has no inputs, so there is nothing to put in its place.
  EXPECT_THROW(gen_concat_of_transpose_inputs(t.rp, *odd), std::out_of_range);
}

}  // namespace
