// z::GatherNd through prepared blobs: the row copy and the reference against
// independent models on the shapes of a prepared network, and out-of-range
// indices (graph inputs) ending in status 2 with the output untouched.
#include <gtest/gtest.h>

#include <string>

#include "tg_util.h"

namespace {

using namespace tgtest;
using namespace Tdefs;

// Runs the GatherNd ops loaded by Chain and compares what they write with hand-written
// expectations. The row-copy tests drive a table of shapes through ten type signatures and look up
// each expected row by its start coordinates, turned into a row-major offset. The failure test
// runs a row copy and a reference op on the same bad arguments and expects a status with no output
// bytes changed. The last test checks the reference by element coordinates at ranks 4 and 5, with
// a batch dim, and with no tuples.
size_t flat4(std::vector<uint32_t> const& d, std::array<long, 4> c) {
  return ((size_t(c[0]) * d[1] + size_t(c[1])) * d[2] + size_t(c[2])) * d[3] + size_t(c[3]);
}

// One row-copy case: expected rows given by their start coordinates.
struct RowCase {
  char const* what;
  std::vector<uint32_t> D, I;
  std::vector<int32_t> idx;
  int32_t b;
  std::vector<uint32_t> out;
  // Starts are listed in output order, and starts.size() * row_elems must equal the product of
  // out: the first case has 3 * 6 = 18 elements for {1, 1, 3, 6}.
  std::vector<std::array<long, 4>> starts;
  uint32_t row_elems;
};

// Leading input dims of size 1 are not addressed: in "K1 rows" index 4 selects along the 5-long
// dim 2, while in "K1 planes" index 3 selects along the 4-long dim 1. With one batch dim the first
// three indices belong to plane 0 and the next three to plane 1, so the fourth index, 1, starts at
// {0, 1, 1, 0}.
const RowCase kRowCases[] = {
    {"K1 rows", {1, 1, 5, 6}, {1, 1, 3, 1}, {4, 0, 2}, 0, {1, 1, 3, 6}, {{0, 0, 4, 0}, {0, 0, 0, 0}, {0, 0, 2, 0}}, 6},
    {"K1 planes", {1, 4, 5, 6}, {1, 1, 2, 1}, {3, 1}, 0, {1, 2, 5, 6}, {{0, 3, 0, 0}, {0, 1, 0, 0}}, 30},
    {"K1 one batch dim",
     {1, 2, 5, 6},
     {1, 2, 3, 1},
     {4, 0, 2, 1, 1, 3},
     1,
     {1, 2, 3, 6},
     {{0, 0, 4, 0}, {0, 0, 0, 0}, {0, 0, 2, 0}, {0, 1, 1, 0}, {0, 1, 1, 0}, {0, 1, 3, 0}},
     6},
    {"K2", {3, 4, 5, 6}, {1, 1, 2, 2}, {2, 1, 0, 3}, 0, {1, 2, 5, 6}, {{2, 1, 0, 0}, {0, 3, 0, 0}}, 30},
    {"K4 single elements", {2, 3, 4, 5}, {1, 1, 3, 4}, {1, 2, 3, 4, 0, 0, 0, 0, 1, 0, 2, 1}, 0, {1, 1, 1, 3},
     {{1, 2, 3, 4}, {0, 0, 0, 0}, {1, 0, 2, 1}}, 1},
    {"K3", {2, 3, 4, 5}, {1, 1, 2, 3}, {1, 2, 3, 0, 1, 1}, 0, {1, 1, 2, 5}, {{1, 2, 3, 0}, {0, 1, 1, 0}}, 5},
};

template <typename T, typename IX>
void row_case(std::string const& sig, RowCase const& k) {
  SCOPED_TRACE(sig + " " + k.what);
  Chain c;
  auto* in = c.flat<T>(k.D);
  using E = typename CT<T>::element_type;
  auto* ip = static_cast<E*>(in->raw_data());
  // The factor 7 is odd, so 8-bit values repeat only after 256 elements and a row copied from a
  // wrong start shows up as a mismatch.
  for (unsigned i = 0; i < in->total_storage_bytes() / sizeof(E); ++i) ip[i] = E(i * 7 + 1);
  auto* idx = c.flat<IX>(k.I, 10, 0.5f);
  auto* xp = static_cast<typename CT<IX>::element_type*>(idx->raw_data());
  for (size_t i = 0; i < k.idx.size(); ++i) {
    // One-byte index tensors hold quantized codes, so index 4 is stored as 18; the 32-bit ones
    // hold the index itself.
    if constexpr (sizeof(*xp) == 1)
      xp[i] = uint8_t(k.idx[i] * 2 + 10);  // (code - 10) * 0.5
    else
      xp[i] = k.idx[i];
  }
  auto* out = c.flat<T>(k.out);
  poison(out, 0xEE);
  std::vector<Op*> ops = c.load({{sig, {in, idx, ints(c, {k.b})}, {out}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  auto* op = static_cast<E*>(out->raw_data());
  size_t pos = 0;
  // The output is read straight through while each start gives an input offset: {0, 0, 4, 0} in
  // {1, 1, 5, 6} is element 24, so output elements 0 to 5 must equal input elements 24 to 29.
  for (auto const& s : k.starts)
    for (uint32_t e = 0; e < k.row_elems; ++e) ASSERT_EQ(op[pos++], ip[flat4(k.D, s) + e]);
  EXPECT_TRUE(guard_intact(out, 0xEE));
}

TEST(GatherNdRows, AgainstModel) {
  // The third operand in each signature is the index and the last is the batch-dim count. The
  // template arguments must name the same kinds as the signature (fB with QuantUint8, FB with
  // QuantUint8_TCM, fi with Int32, Fi with Int32_TCM), so change both together.
  for (RowCase const& k : kRowCases) {
    row_case<QuantUint8, QuantUint8>("GatherNd@fB*3.fi", k);
    row_case<QuantUint8_TCM, QuantUint8>("GatherNd@FB*2.fB.fi", k);
    row_case<QuantUint8, Int32>("GatherNd@fB*2.fi*2", k);
    row_case<QuantUint8, Int32_TCM>("GatherNd@fB*2.Fi.fi", k);
    row_case<QuantUint8_TCM, Int32>("GatherNd@FB*2.fi*2", k);
    row_case<QuantUint8_TCM, Int32_TCM>("GatherNd@FB*2.Fi.fi", k);
    row_case<Int32, Int32>("GatherNd@fi*4", k);
    row_case<Int32, Int32_TCM>("GatherNd@fi*2.Fi.fi", k);
    row_case<Int32_TCM, Int32>("GatherNd@Fi*2.fi*2", k);
    row_case<Int32_TCM, Int32_TCM>("GatherNd@Fi*3.fi", k);
  }
}

// Status 2 with nothing written: indices out of range either way, batch
// coordinates past the input, K + b too large, and an output that cannot
// hold the rows.
TEST(GatherNdRows, FailuresLeaveTheOutput) {
  struct Bad {
    char const* what;
    std::vector<uint32_t> D, I;
    std::vector<int32_t> idx;
    int32_t b;
    std::vector<uint32_t> out;
  };
  // The bad index often follows a good one, as in {4, 5, 2} on a dim of 5. Row 0 could be copied
  // before index 5 is reached, so an untouched output requires the check to cover all indices
  // before the first write. "K + b = 5" asks for five addressed dims of a rank-4 input, and the
  // last case needs 18 elements where the output holds 2.
  const Bad bad[] = {
      {"index equal to the dim", {1, 1, 5, 6}, {1, 1, 3, 1}, {4, 5, 2}, 0, {1, 1, 3, 6}},
      {"negative index", {1, 1, 5, 6}, {1, 1, 3, 1}, {4, -1, 2}, 0, {1, 1, 3, 6}},
      {"huge index", {1, 1, 5, 6}, {1, 1, 3, 1}, {4, 0x7FFFFF, 2}, 0, {1, 1, 3, 6}},
      {"second component out", {3, 4, 5, 6}, {1, 1, 2, 2}, {2, 1, 0, 4}, 0, {1, 2, 5, 6}},
      {"batch coordinate past the input", {1, 2, 5, 6}, {1, 3, 3, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 0}, 1, {1, 3, 3, 6}},
      {"K + b = 5", {2, 3, 4, 5}, {1, 1, 1, 4}, {0, 0, 0, 0}, 1, {1, 1, 1, 1}},
      {"negative batch dims", {2, 3, 4, 5}, {1, 1, 1, 2}, {0, 0}, -1, {1, 1, 4, 5}},
      {"output smaller than the rows", {1, 1, 5, 6}, {1, 1, 3, 1}, {4, 0, 2}, 0, {1, 1, 1, 2}},
  };
  for (Bad const& k : bad) {
    SCOPED_TRACE(k.what);
    Chain c;
    auto* in = c.flat<Int32>(k.D);
    auto* idx = c.flat<Int32>(k.I);
    std::memcpy(idx->raw_data(), k.idx.data(), k.idx.size() * 4);
    auto* out = c.flat<Int32>(k.out);
    // Each op gets its own poisoned output, so a stray write is traced to the op that made it.
    auto* refout = c.flat<Int32>(k.out);
    poison(out, 0xEE);
    poison(refout, 0xEE);
    std::vector<Op*> ops = c.load({{"GatherNd@fi*4", {in, idx, ints(c, {k.b})}, {out}, {}},
                                   {"GatherNd@t*2.fi*2", {in, idx, ints(c, {k.b})}, {refout}, {}}});
    ASSERT_EQ(ops.size(), 2u);
    // The ops run one at a time so that each status is read on its own.
    EXPECT_EQ(c.run({ops[0]}), 2);
    EXPECT_TRUE(all_bytes(out, 0xEE));
    // The short output is a row-copy case only; the reference op is not run for it.
    if (std::string(k.what) != "output smaller than the rows") {
      EXPECT_EQ(c.run({ops[1]}), 2);
      EXPECT_TRUE(all_bytes(refout, 0xEE));
    }
  }
}

TEST(GatherNdReference, RankFourAndFive) {
  Chain c;
  // Rank 4, one tuple of depth 2: the block of the last two dims.
  auto* in4 = c.flat<QuantUint8>({3, 4, 5, 6}, 3, 0.5f);
  for (unsigned i = 0; i < 360; ++i) static_cast<uint8_t*>(in4->raw_data())[i] = uint8_t(i * 5 + 2);
  auto* ix4 = c.flat<Int32>({1, 1, 1, 2});
  static_cast<int32_t*>(ix4->raw_data())[0] = 2;
  static_cast<int32_t*>(ix4->raw_data())[1] = 1;
  // Offset and scale match those of in4, so a gathered element keeps its code as well as its
  // value.
  auto* out4 = c.flat<QuantUint8>({1, 1, 5, 6}, 3, 0.5f);
  // Rank 5, two tuples.
  auto* in5 = c.flat<PlainFloat5D>({2, 4, 4, 5, 6});  // index 3 addresses dim 1
  // The loop bound is the full element count, 2 * 4 * 4 * 5 * 6 = 960, and each element gets a
  // distinct value that a float holds exactly.
  for (unsigned i = 0; i < 960; ++i) static_cast<float*>(in5->raw_data())[i] = float(i) + 0.25f;
  auto* ix5 = c.flat<QuantUint8>({1, 1, 2, 2}, 10, 0.5f);
  const uint8_t codes[4] = {12, 14, 10, 16};  // (1, 2), (0, 3)
  std::memcpy(ix5->raw_data(), codes, 4);
  auto* out5 = c.flat<PlainFloat5D>({1, 2, 4, 5, 6});
  // One shared batch dim: output (i1, 0, j0, j1) = in(i1, idx[i1], j0, j1).
  auto* inb = c.flat<PlainFloat>({2, 3, 4, 5});
  for (unsigned i = 0; i < 120; ++i) static_cast<float*>(inb->raw_data())[i] = float(i) * 2.0f;
  auto* ixb = c.flat<Int32_TCM>({1, 2, 1, 1});
  static_cast<int32_t*>(ixb->raw_data())[0] = 2;
  static_cast<int32_t*>(ixb->raw_data())[1] = 0;
  auto* outb = c.flat<PlainFloat>({2, 1, 4, 5});
  // No tuples.
  auto* ix0 = c.flat<Int32>({0, 1, 1, 2});
  auto* out0 = c.flat<PlainFloat>({1, 1, 5, 6});
  // An index tensor with a zero dim is a success, unlike an index out of range: the run must
  // return 0 and leave these bytes as they are.
  poison(out0, 0xEE);
  std::vector<Op*> ops = c.load({{"GatherNd@t*2.fi*2", {in4, ix4, ints(c, {0})}, {out4}, {}},
                                 {"GatherNd@t*2.fB.fi", {in5, ix5, ints(c, {0})}, {out5}, {}},
                                 {"GatherNd@t*2.Fi.fi", {inb, ixb, ints(c, {1})}, {outb}, {}},
                                 {"GatherNd@t*2.fi*2", {in4, ix0, ints(c, {0})}, {out0}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  for (long j0 = 0; j0 < 5; ++j0)
    for (long j1 = 0; j1 < 6; ++j1) EXPECT_EQ(at(out4, {0, 0, j0, j1}), at(in4, {2, 1, j0, j1}));
  // These are the decoded tuples of ix5: codes 12 and 14 give (12 - 10) * 0.5 = 1 and (14 - 10) *
  // 0.5 = 2.
  const long t5[2][2] = {{1, 2}, {0, 3}};
  for (long i2 = 0; i2 < 2; ++i2)
    for (long a = 0; a < 4; ++a)
      for (long b = 0; b < 5; ++b)
        for (long d = 0; d < 6; ++d)
          EXPECT_EQ(at(out5, {0, i2, a, b, d}), at(in5, {t5[i2][0], t5[i2][1], a, b, d}));
  // Batch 0 takes slice 2 of its own three slices and batch 1 takes slice 0, so mixing up the
  // batches would read a different block.
  const long tb[2] = {2, 0};
  for (long i1 = 0; i1 < 2; ++i1)
    for (long a = 0; a < 4; ++a)
      for (long b = 0; b < 5; ++b) EXPECT_EQ(at(outb, {i1, 0, a, b}), at(inb, {i1, tb[i1], a, b}));
  EXPECT_TRUE(all_bytes(out0, 0xEE));
}

}  // namespace
