// ScatterInverse with its run-encoded table (and the encoder that writes
// it), and GatherElements.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "op/op.h"
#include "rs_util.h"
#include "scatter_run_encoding.h"

namespace {

using namespace rstest;
using namespace Tdefs;

// Makes a 1x1x1xN tensor from 32-bit words. The copy assumes 4 bytes per element, so T has to be a
// 32-bit type; an empty vector skips memcpy, since its data pointer may be null.
template <typename T>
CT<T>* words(Chain& c, std::vector<int32_t> const& v) {
  auto* t = c.flat<T>({1, 1, 1, uint32_t(v.size())});
  if (!v.empty()) std::memcpy(t->raw_data(), v.data(), v.size() * 4);
  return t;
}

// Runs one 8-bit inverse scatter with rows of `row` bytes over `rows` output
// rows and `urows` update rows; the status and the output rows.
struct Inverse {
  // 0 when the op succeeds, 255 when it rejects its input.
  GraphStatus status = 0;
  // Copies of the tensors' bytes, so that they outlast the Chain local to run_inverse.
  std::vector<uint8_t> out, data, upd;
  std::string log;
};
// row_value is the row length handed to the op as a float, separate from `row`, which sizes the
// tensors. That lets a test pass a fraction such as 3.9 or a negative length.
Inverse run_inverse(std::vector<int32_t> const& table, unsigned row, unsigned rows, unsigned urows, float row_value) {
  Chain c;
  Inverse r;
  auto* out = c.flat<QuantUint8>({1, 1, rows, row});
  auto* data = c.flat<QuantUint8>({1, 1, rows, row});
  auto* upd = c.flat<QuantUint8>({1, 1, urows, row});
  auto* len = c.flat<PlainFloat>({1, 1, 1, 1});
  std::memcpy(len->raw_data(), &row_value, 4);
  layouttest::fill_bytes(data->raw_data(), rows * row, 1);
  layouttest::fill_bytes(upd->raw_data(), urows * row, 2);
  // 0xEE marks bytes the op never wrote; expect_rows looks for it where the source is -2.
  std::memset(out->raw_data(), 0xEE, rows * row);
  CT<Int32>* tab = table.empty() ? c.flat<Int32>({1, 1, 1, 0}) : words<Int32>(c, table);
  auto ops = c.load({{"ScatterInverse@fB*2.fi.fB.t", {data, tab, upd, len}, {out}, {}}});
  {
    // The capture spans the run alone, and its text has to be read before the scope closes.
    iotest::LogCapture log;
    r.status = c.run(ops);
    r.log = log.text();
  }
  r.out.assign(out->data_ptr(), out->data_ptr() + rows * row);
  r.data.assign(data->data_ptr(), data->data_ptr() + rows * row);
  r.upd.assign(upd->data_ptr(), upd->data_ptr() + urows * row);
  return r;
}

// Output row r from its source: kept (data row r), update row u, or
// untouched (-2).
void expect_rows(Inverse const& r, std::vector<int> const& src, unsigned row) {
  // Only src.size() rows are compared, so a caller has to list the untouched rows as well.
  for (size_t i = 0; i < src.size(); ++i)
    for (unsigned b = 0; b < row; ++b) {
      // A kept row comes from the data row with the output's own number, not from the next unread
      // data row.
      const uint8_t want = src[i] == -1 ? r.data[i * row + b] : src[i] == -2 ? 0xEE : r.upd[size_t(src[i]) * row + b];
      ASSERT_EQ(r.out[i * row + b], want) << "row " << i;
    }
}

// A word of 0 or more names one update row. For a negative word take x = ~word, with low byte L
// and the upper bits as a signed step S. S = 0 keeps L + 1 rows, except that L = 255 puts the
// count in the next word. L = 0 with S above 0 is a contiguous run of S + 1 rows; otherwise the
// run has L + 2 rows at step S. Either run takes its first row from the next word.
TEST(ScatterInverse, DecodesKeptRowsSinglesAndRuns) {
  {
    // ~-3 = 2 keeps three rows, 5 is a single, and ~-257 = 256 is a run of two from 7. That
    // describes six of the seven rows, so the last stays untouched.
    const Inverse r = run_inverse({-3, 5, -257, 7}, 4, 7, 9, 4.0f);
    ASSERT_EQ(r.status, 0);
    expect_rows(r, {-1, -1, -1, 5, 7, 8, -2}, 4);
  }
  {
    const int32_t down = ~int32_t(1 + 256 * 8388607);  // count 3, step -1
    // ~-514 = 513 = 1 + 256 * 2, so three rows at step 2 from 10. The row length 3.9 is cut to 3
    // bytes.
    const Inverse r = run_inverse({-514, 10, down, 20}, 3, 6, 21, 3.9f);
    ASSERT_EQ(r.status, 0);
    expect_rows(r, {10, 12, 14, 20, 19, 18}, 3);
  }
  {
    // The escape word keeps 300 rows and ~-255 = 254 keeps 255 more, which puts the single update
    // at row 555.
    const Inverse r = run_inverse({-256, 300, -255, 0}, 1, 556, 1, 1.0f);
    ASSERT_EQ(r.status, 0);
    std::vector<int> src(556, -1);
    src[555] = 0;
    expect_rows(r, src, 1);
  }
  // An empty table is valid: it succeeds and writes nothing.
  const Inverse r = run_inverse({}, 2, 3, 1, 2.0f);
  ASSERT_EQ(r.status, 0);
  expect_rows(r, {-2, -2, -2}, 2);
}

TEST(ScatterInverse, Int32RowLengthTruncatesAndCountsElements) {
  Chain c;
  auto* out = c.flat<Int32>({1, 1, 3, 2});
  auto* data = c.flat<Int32>({1, 1, 3, 2});
  auto* upd = c.flat<Int32>({1, 1, 2, 2});
  auto* len = c.flat<PlainFloat>({1, 1, 1, 1});
  const float v = 2.9f;
  std::memcpy(len->raw_data(), &v, 4);
  // 2^24 + 1 has no exact 32-bit float form, so it would change if the rows were moved through
  // floats.
  const int32_t dv[6] = {1, 2, 3, 4, 5, 6}, uv[4] = {(1 << 24) + 1, -7, 8, 9};
  std::memcpy(data->raw_data(), dv, 24);
  std::memcpy(upd->raw_data(), uv, 16);
  // Update row 1, then data row 1 kept, then update row 0. The length 2.9 becomes 2 elements, that
  // is 8 bytes, per row.
  auto ops = c.load({{"ScatterInverse@fi*4.t", {data, words<Int32>(c, {1, -1, 0}), upd, len}, {out}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  const int32_t want[6] = {8, 9, 3, 4, (1 << 24) + 1, -7};
  EXPECT_EQ(std::memcmp(out->raw_data(), want, 24), 0);
}

// Fault mended: row numbers, counts, totals and lengths were not checked.
TEST(ScatterInverse, MalformedTablesFailWith255) {
  struct Case {
    std::vector<int32_t> table;
    float row_value;
    char const* msg;
    std::vector<int> written;  // rows in place when the failure is seen
  };
  // The first two tables end where a start or a count word is due. In the third, x = 256 * 1048576
  // asks for one row more than the longest contiguous run. The fifth would read updates 1, 0 and
  // -1, and the ninth would place three rows after two of four. The `written` lists show that
  // words are carried out in order and that each run is checked whole before its first row is
  // copied.
  for (Case const& k : {Case{{-2, -257}, 2.0f, "Bad run encoding", {-1, -1, -2, -2}},
                        Case{{-1, -256}, 2.0f, "Bad run encoding", {-1, -2, -2, -2}},
                        Case{{-268435457, 0}, 2.0f, "Bad run encoding", {-2, -2, -2, -2}},
                        Case{{0, 5}, 2.0f, "outside the updates", {0, -2, -2, -2}},
                        Case{{~int32_t(1 + 256 * 8388607), 1}, 2.0f, "outside the updates", {-2, -2, -2, -2}},
                        Case{{-256, 0}, 2.0f, "0 or less", {-2, -2, -2, -2}},
                        Case{{-256, -5}, 2.0f, "0 or less", {-2, -2, -2, -2}},
                        Case{{-3, -2}, 2.0f, "beyond the output or the data", {-1, -1, -1, -2}},
                        Case{{-2, ~int32_t(256 * 2), 0}, 2.0f, "beyond the output", {-1, -1, -2, -2}},
                        Case{{0}, -1.0f, "negative scatter row length", {-2, -2, -2, -2}}}) {
    const Inverse r = run_inverse(k.table, 2, 4, 4, k.row_value);
    EXPECT_EQ(r.status, 255) << k.msg;
    EXPECT_NE(r.log.find(k.msg), std::string::npos) << r.log;
    expect_rows(r, k.written, 2);
  }
}

// Tables written by the encoder decode to the rows they describe.
TEST(ScatterInverse, EncoderRoundTrip) {
  std::mt19937 rng(2525);
  for (int trial = 0; trial < 6; ++trial) {
    std::vector<int32_t> table;
    // Every generated index stays below this: the stepped kind peaks at 599 + 3 * 399 = 1796, and
    // the falling kind goes no lower than 1500 - 2 * 399 = 702.
    const unsigned urows = 2000;
    while (table.size() < 3000) {
      // The last trial draws runs of up to 400 rows, long enough to pass the 255-row limit of a
      // one-word kept run and the 257-row limit of a stepped one.
      const unsigned kind = rng() % 5, len = 1 + rng() % (trial == 5 ? 400 : 40);
      const int32_t start = int32_t(rng() % 600);
      for (unsigned i = 0; i < len && table.size() < 3000; ++i) {
        switch (kind) {
          case 0: table.push_back(-1); break;
          case 1: table.push_back(start + int32_t(i)); break;
          case 2: table.push_back(start + 3 * int32_t(i)); break;
          case 3: table.push_back(int32_t(1500) - 2 * int32_t(i)); break;
          default: table.push_back(int32_t(rng() % urows)); break;
        }
      }
    }
    // The encoding is no longer than the table, so a buffer of the table's size is enough.
    std::vector<int32_t> enc(table.size());
    const uint32_t n = kora::run_encode_scatter_table(table.data(), uint32_t(table.size()), enc.data());
    // A return of 0 means the encoder refused the table.
    ASSERT_GT(n, 0u);
    ASSERT_LE(n, table.size());
    enc.resize(n);
    const Inverse r = run_inverse(enc, 3, uint32_t(table.size()), urows, 3.0f);
    ASSERT_EQ(r.status, 0);
    expect_rows(r, std::vector<int>(table.begin(), table.end()), 3);
  }
}

TEST(ScatterRunEncoding, WordsAtTheEdges) {
  auto enc = [](std::vector<int32_t> t) {
    std::vector<int32_t> o(t.size());
    // The encoder runs before resize does, so it writes into the full-sized buffer, which is then
    // cut to the returned count.
    o.resize(kora::run_encode_scatter_table(t.data(), uint32_t(t.size()), o.data()));
    return o;
  };
  EXPECT_EQ(enc({4}), std::vector<int32_t>({4}));
  // Two contiguous rows already form a run, while two rows at step 2 stay singles: a stepped word
  // cannot state fewer than three here, as {10, 12, 14} shows.
  EXPECT_EQ(enc({4, 5}), std::vector<int32_t>({-257, 4}));
  EXPECT_EQ(enc({4, 6}), std::vector<int32_t>({4, 6}));
  EXPECT_EQ(enc({10, 12, 14}), std::vector<int32_t>({-514, 10}));
  EXPECT_EQ(enc({20, 19, 18}), std::vector<int32_t>({~int32_t(1 + 256 * 8388607), 20}));
  EXPECT_EQ(enc(std::vector<int32_t>(255, -1)), std::vector<int32_t>({-255}));
  // 256 kept rows would need L = 255, which is the escape mark, so the count moves to a word of
  // its own.
  EXPECT_EQ(enc(std::vector<int32_t>(256, -1)), std::vector<int32_t>({-256, 256}));
  EXPECT_EQ(enc({3, -1, -1, 7}), std::vector<int32_t>({3, -2, 7}));
  // -1 is the one negative entry a table may hold.
  EXPECT_TRUE(enc({1, -2}).empty());
  // A stepped run stops at 257 values, a contiguous one at 1048576.
  std::vector<int32_t> s(300);
  for (int i = 0; i < 300; ++i) s[size_t(i)] = 2 * i;
  const auto e = enc(s);
  ASSERT_GE(e.size(), 2u);
  // L = 255 gives 257 values at step 2; the other 43 of the 300 follow in later words.
  EXPECT_EQ(e[0], ~int32_t(255 + 256 * 2));
  std::vector<int32_t> big(1048577);
  for (size_t i = 0; i < big.size(); ++i) big[i] = int32_t(i);
  // The run covers 0 to 1048575, and the one value left over is written as a single.
  EXPECT_EQ(enc(big), std::vector<int32_t>({~int32_t(256 * 1048575), 0, 1048576}));
}

// ---- GatherElements ----

template <typename T>
void load_codes(CT<T>* t, std::vector<int> const& v) {
  // Stores raw 16-bit codes whatever T is, so for the float16 types the numbers are bit patterns,
  // not values. T must have 2-byte elements, and v must fit the tensor.
  for (size_t i = 0; i < v.size(); ++i) {
    const uint16_t x = uint16_t(v[i]);
    std::memcpy(static_cast<uint8_t*>(t->raw_data()) + 2 * i, &x, 2);
  }
}

struct Gathered {
  GraphStatus status;
  std::vector<uint16_t> out;
  std::string log;
};

// The index tensor takes the output's dims, so idx needs exactly as many entries as od has
// elements, or none when a dim is 0.
template <typename TO, typename TI>
Gathered gather(std::string const& sig, std::vector<uint32_t> dd, std::vector<int> const& data,
                std::vector<uint32_t> od, std::vector<int32_t> const& idx, int32_t axis) {
  Chain c;
  auto* out = c.flat<TO>(od);
  auto* dat = c.flat<TI>(dd);
  load_codes(dat, data);
  auto* ix = c.flat<Int32>(od);
  if (!idx.empty()) std::memcpy(ix->raw_data(), idx.data(), idx.size() * 4);
  auto* ax = c.flat<Int32>({1, 1, 1, 1});
  std::memcpy(ax->raw_data(), &axis, 4);
  std::memset(out->raw_data(), 0, out->total_storage_bytes());
  auto ops = c.load({{sig, {dat, ix, ax}, {out}, {}}});
  Gathered g;
  {
    iotest::LogCapture log;
    g.status = c.run(ops);
    g.log = log.text();
  }
  g.out.resize(idx.size());
  if (!idx.empty()) std::memcpy(g.out.data(), out->raw_data(), idx.size() * 2);
  return g;
}

template <typename TO, typename TI>
void expect_examples(std::string const& sig) {
  const std::vector<int> d = {1, 2, 3, 4, 5, 6};
  // Along axis 1 the index picks the row and the column stays: the rows are {1, 2, 3} and {4, 5,
  // 6}, so indices {1, 0, 1} give 4, 2, 6.
  auto a = gather<TO, TI>(sig, {1, 2, 3, 1}, d, {1, 2, 3, 1}, {1, 0, 1, 0, 1, 0}, 1);
  EXPECT_EQ(a.status, 0) << sig;
  EXPECT_EQ(a.out, std::vector<uint16_t>({4, 2, 6, 1, 5, 3})) << sig;
  // Along axis 2 the index picks the column within the same row: {1, 0, 2} in the second row gives
  // 5, 4, 6.
  auto b = gather<TO, TI>(sig, {1, 2, 3, 1}, d, {1, 2, 3, 1}, {2, 2, 0, 1, 0, 2}, 2);
  EXPECT_EQ(b.out, std::vector<uint16_t>({3, 3, 1, 5, 4, 6})) << sig;
  // Fault mended: indices were not checked; the axis above 3.
  for (int32_t bad : {3, -1}) {
    // 3 is one past the last column, and -1 is rejected rather than counted from the end.
    auto e = gather<TO, TI>(sig, {1, 2, 3, 1}, d, {1, 2, 3, 1}, {2, 2, 0, bad, 0, 2}, 2);
    EXPECT_EQ(e.status, 255) << sig;
    EXPECT_NE(e.log.find("gather index"), std::string::npos) << e.log;
  }
  for (int32_t axis : {4, -1}) {
    auto e = gather<TO, TI>(sig, {1, 2, 3, 1}, d, {1, 2, 3, 1}, {0, 0, 0, 0, 0, 0}, axis);
    EXPECT_EQ(e.status, 255) << sig;
    EXPECT_NE(e.log.find(":55:ERROR:[ERROR]: unexpected axis"), std::string::npos) << e.log;
  }
  // With no output elements the op succeeds even though axis 4 is out of range.
  auto z = gather<TO, TI>(sig, {1, 2, 3, 1}, d, {1, 2, 0, 1}, {}, 4);
  EXPECT_EQ(z.status, 0) << sig;
  // Data narrower than the output along another dim.
  auto n = gather<TO, TI>(sig, {1, 2, 2, 1}, {1, 2, 3, 4}, {1, 2, 3, 1}, {0, 0, 0, 0, 0, 0}, 1);
  // Output column 2 has no matching data column, since the data has two; the indices themselves
  // are all valid.
  EXPECT_EQ(n.status, 255) << sig;
}

TEST(GatherElements, ExamplesAndChecksOnEverySixteenBitEntry) {
  expect_examples<QuantUint16, QuantUint16>("GatherElements@fH*2.fi*2");
  expect_examples<QuantUint16_TCM, QuantUint16_TCM>("GatherElements@FH*2.fi*2");
  expect_examples<PlainFloat16, PlainFloat16>("GatherElements@fe*2.fi*2");
  expect_examples<PlainFloat16_TCM, PlainFloat16_TCM>("GatherElements@Fe*2.fi*2");
  expect_examples<QuantUint16, QuantUint16>("GatherElements@t*2.fi*2");
}

TEST(GatherElements, EightBitDataRequantisedOrPackedUnchanged) {
  std::mt19937 rng(7);
  // Entry 0: into the 16-bit encoding.
  {
    Chain c;
    auto* out = c.flat<QuantUint16>({2, 3, 4, 5}, 1000, 0.1f);
    auto* dat = c.flat<QuantUint8>({2, 6, 4, 5}, 128, 1.0f / 3.0f);
    layouttest::fill_bytes(dat->raw_data(), 240, 9);
    auto* ix = c.flat<Int32>({2, 3, 4, 5});
    // Indices stay below 6, the data's size along the gathered axis, which is larger than the
    // output's 3.
    for (int i = 0; i < 120; ++i) static_cast<int32_t*>(ix->raw_data())[i] = int32_t(rng() % 6);
    auto* ax = words<Int32>(c, {1});
    auto ops = c.load({{"GatherElements@fH.fB.fi*2", {dat, ix, ax}, {out}, {}}});
    ASSERT_EQ(c.run(ops), 0);
    for (long b = 0; b < 2; ++b)
      for (long h = 0; h < 3; ++h)
        for (long w = 0; w < 4; ++w)
          for (long d = 0; d < 5; ++d) {
            // The index replaces h alone. As an example of the code change, 131 stands for (131 -
            // 128) / 3 = 1.0 and becomes 1000 + 1.0 / 0.1 = 1010.
            const long k = el<int32_t>(*ix, {b, h, w, d});
            ASSERT_EQ(int(el<uint16_t>(*out, {b, h, w, d})),
                      requant(el<uint8_t>(*dat, {b, k, w, d}), 128, 1.0f / 3.0f, 1000, 0.1f, 65535));
          }
  }
  // Entry 1 (100 outputs: a full group and a tail) then the pack.
  Chain c;
  auto* out16 = c.flat<QuantUint16_TCM>({1, 1, 10, 10});
  auto* dat = c.flat<QuantUint8_TCM>({1, 1, 10, 7}, 3, 0.7f);
  layouttest::fill_bytes(dat->raw_data(), 70, 11);
  auto* ix = c.flat<Int32>({1, 1, 10, 10});
  for (int i = 0; i < 100; ++i) static_cast<int32_t*>(ix->raw_data())[i] = int32_t(rng() % 7);
  auto* ax = words<Int32>(c, {3});
  // One byte more than the pack should write; the mark put in it shows an overrun.
  auto* out8 = c.flat<QuantUint8_TCM>({1, 1, 1, 101}, 0, 1.0f);
  out8->data_ptr()[100] = 0x5C;
  // The pack reads what the gather wrote to out16, so the gather comes first in the list.
  auto ops = c.load({{"GatherElements@FH.FB.fi*2", {dat, ix, ax}, {out16}, {}},
                     {"GatherElements.pack@FB.FH", {out16}, {out8}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  for (int i = 0; i < 100; ++i) {
    const int32_t k = static_cast<int32_t*>(ix->raw_data())[i];
    // Data rows are 7 codes wide and output rows 10: output 23 with index 4 reads data code 2 * 7
    // + 4 = 18.
    ASSERT_EQ(out8->data_ptr()[i], dat->data_ptr()[(i / 10) * 7 + k]) << i;
  }
  EXPECT_EQ(out8->data_ptr()[100], 0x5C);
}

TEST(GatherElements, PackWritesExactlyItsCodes) {
  Chain c;
  auto* in = c.flat<QuantUint16_TCM>({1, 1, 1, 200});
  // The high byte 0xAB has to be dropped: a pack that saturated would give 255 everywhere instead
  // of i.
  for (int i = 0; i < 200; ++i) static_cast<uint16_t*>(in->raw_data())[i] = uint16_t(0xAB00 + i);
  auto* out = c.flat<QuantUint8_TCM>({1, 1, 1, 201});
  out->data_ptr()[200] = 0x77;
  auto ops = c.load({{"GatherElements.pack@FB.FH", {in}, {out}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(out->data_ptr()[i], uint8_t(i));
  EXPECT_EQ(out->data_ptr()[200], 0x77);
  Chain e;
  auto* in2 = e.flat<QuantUint16_TCM>({1, 1, 1, 200});
  auto* out2 = e.flat<QuantUint8_TCM>({1, 1, 1, 199});
  iotest::LogCapture log;
  // An output one byte too small is refused at load, before anything runs.
  EXPECT_TRUE(e.load({{"GatherElements.pack@FB.FH", {in2}, {out2}, {}}}, true).empty());
}

}  // namespace
