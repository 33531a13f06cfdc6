// The op tables of the graph I/O files: every entry's op name and type
// signature, in table order, and the factory the prepared-graph reader finds
// under each signature.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "op/op_table.h"
#include "serialize/deserializer_registry.h"

namespace kora::op_tables {
// Checks the four op registration records against literal lists of op names and type signatures,
// and checks that the registry returns, for each listed signature, the factory stored in the same
// table row. rows_of decodes a record into strings, expect_table compares them with the lists and
// then queries the registry, and the tests supply the lists. The registry has to be filled before
// it is searched, so expect_table triggers the registration first. Comparison goes by index, so a
// reordered table fails even when its contents are the same.
extern op_registration_record input;
extern op_registration_record output;
extern op_registration_record range;
extern op_registration_record sink;
}  // namespace kora::op_tables

namespace {

struct Row {
  std::string name;
  std::string signature;
};

std::vector<Row> rows_of(kora::op_registration_record const& r) {
  std::vector<Row> v;
  for (uint32_t i = 0; i < r.count; ++i) {
    // One 32-bit word holds both string positions: the low 16 bits index the name text, the high
    // 16 bits the signature text. For example, 0x00120005 means names + 5 and signatures + 18.
    const uint32_t off = r.table[i].offsets;
    // Each offset must point at the start of a zero-terminated string, because the std::string
    // built from it reads up to the next zero byte.
    v.push_back(Row{r.names + (off & 0xFFFFu), r.signatures + (off >> 16)});
  }
  return v;
}

// names holds either one name that applies to every row or one name per row. Only the length of
// signatures is checked, so a names list of several entries must be just as long.
void expect_table(kora::op_registration_record const& r, std::vector<std::string> const& names,
                  std::vector<std::string> const& signatures) {
  kora::ensure_op_tables_registered();
  const std::vector<Row> rows = rows_of(r);
  // The loop below indexes signatures by row number, so a count mismatch has to stop here. ASSERT
  // leaves only this function; the calling test goes on.
  ASSERT_EQ(rows.size(), signatures.size());
  auto& registry = kora::op_deserializer_registry();
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].name, names.size() == 1 ? names[0] : names[i]) << "row " << i;
    EXPECT_EQ(rows[i].signature, signatures[i]) << "row " << i;
    // The lookup uses the expected text, not the decoded one, so a row with a wrong signature
    // still gets its registry check.
    auto it = registry.find(signatures[i]);
    ASSERT_NE(it, registry.end()) << signatures[i];
    // Fails when the signature leads to a factory other than this row's, for instance one
    // registered by another entry under the same text.
    EXPECT_EQ(it->second.fn, r.table[i].factory) << signatures[i];
  }
}

TEST(GraphIoTables, InputTable) {
  const std::vector<std::string> sigs = {
      "*Input@t.s4*3.", "*Input@ff.s4*3.", "*Input@fB.s4*3.", "*Input@fb.s4*3.", "*Input@fh.s4*3.",
      "*Input@f5B.s4.s5*2.", "*Input@f5H.s4.s5*2.", "*Input@f5f.s4.s5*2.",
      "*InputSlice@FB.s4*6.", "*InputSlice@Fb.s4*6.", "*InputSlice@Fh.s4*6.", "*InputSlice@FH.s4*6.",
      "*InputSlice@Ff.s4*6.", "*InputSlice@Fi.s4*6.",
      "*InputSlicePad@FB.s4*3.t.s4*3.", "*InputSlicePad@Fb.s4*3.t.s4*3.", "*InputSlicePad@Fh.s4*3.t.s4*3.",
      "*InputSlicePad@Ff.s4*3.t.s4*3.", "*InputSlicePad@Fi.s4*3.t.s4*3.", "*InputSlicePad@Ff.s4*3.fi.s4*3.",
      "*InputSlice@FB.s4.s5*2.s4.s5.s4.", "*InputSlice@FH.s4.s5*2.s4.s5.s4.", "*InputSlice@Fb.s4.s5*2.s4.s5.s4.",
      "*InputSlice@Fe.s4.s5*2.s4.s5.s4.", "*InputSlice@Ff.s4.s5*2.s4.s5.s4.",
      "*Input5D@F5B.s5.s4.", "*Input5D@F5H.s5.s4.", "*Input5D@F5f.s5.s4.", "*Input5D@F5e.s5.s4.",
      "*InputSlicePad@FB.s4.s5.s4.t.s4.s5*2.", "*InputSlicePad@Fb.s4.s5.s4.t.s4.s5*2.",
      "*InputSlicePad@FH.s4.s5.s4.t.s4.s5*2.", "*InputSlicePad@Fe.s4.s5.s4.t.s4.s5*2.",
      "*InputSlicePad@Ff.s4.s5.s4.t.s4.s5*2.",
      "*InputSlicePad@F5B.s5*3.t.s4.s5*2.", "*InputSlicePad@F5H.s5*3.t.s4.s5*2.",
      "*InputSlicePad@F5e.s5*3.t.s4.s5*2.",
      "*InputSlicePad@FH.s4*3.t.s4*3.", "*InputSlice@Fe.s4*6.", "*InputSlicePad@Fe.s4*3.t.s4*3.",
      "*InputSlicePad@Fe.s4*3.nf.s4*3.", "*InputSlicePad@Fe.s4*3.ff.s4*3."};
  std::vector<std::string> names;
  for (auto const& s : sigs) names.push_back("z::" + s.substr(0, s.find('@')));
  expect_table(kora::op_tables::input, names, sigs);
  // Entries 28 and 36 register the rank-5 TCM half-float tensor type.
  for (uint32_t i = 0; i < kora::op_tables::input.count; ++i) {
    const bool carries = kora::op_tables::input.table[i].callback != nullptr;
    EXPECT_EQ(carries, i == 28 || i == 36) << "row " << i;
  }
  // Relies on the registration that expect_table triggered above.
  EXPECT_NE(kora::tensor_deserializer_registry().find("F5e"), kora::tensor_deserializer_registry().end());
}

TEST(GraphIoTables, OutputTable) {
  const std::vector<std::string> sigs = {
      "*Output@f5H.s5.s4.", "*Output@f5B.s5.s4.", "*Output@f5f.s5.s4.", "*Output@fB.s4*2.",
      "*OutputSlice@fB.s4*3.", "*OutputSlice@f5B.s5*2.s4.", "*Output@FB.s4*2.", "*OutputSlice@FB.s4*3.",
      "*OutputSlice@F5B.s5*2.s4.", "*Output@fH.s4*2.", "*OutputSlice@fH.s4*3.", "*OutputSlice@f5H.s5*2.s4.",
      "*Output@FH.s4*2.", "*OutputSlice@FH.s4*3.", "*OutputSlice@F5H.s5*2.s4.", "*Output@fb.s4*2.",
      "*OutputSlice@fb.s4*3.", "*Output@Fb.s4*2.", "*OutputSlice@Fb.s4*3.", "*Output@fh.s4*2.",
      "*OutputSlice@fh.s4*3.", "*Output@Fh.s4*2.", "*OutputSlice@Fh.s4*3.", "*Output@fs.s4*2.",
      "*OutputSlice@fs.s4*3.", "*Output@Fs.s4*2.", "*OutputSlice@Fs.s4*3.", "*Output@fi.s4*2.",
      "*OutputSlice@fi.s4*3.", "*Output@Fi.s4*2.", "*OutputSlice@Fi.s4*3.", "*Output@ff.s4*2.",
      "*OutputSlice@ff.s4*3.", "*Output@Ff.s4*2.", "*OutputSlice@Ff.s4*3.", "*Output@fe.s4*2.",
      "*OutputSlice@fe.s4*3.", "*OutputSlice@f5e.s5*2.s4.", "*Output@Fe.s4*2.", "*OutputSlice@Fe.s4*3.",
      "*OutputSlice@F5e.s5*2.s4.", "*Output@cB.s4*2.", "*OutputSlice@cB.s4*3.", "*Output@CB.s4*2.",
      "*OutputSlice@CB.s4*3.", "*Output@cb.s4*2.", "*OutputSlice@cb.s4*3.", "*Output@Cb.s4*2.",
      "*OutputSlice@Cb.s4*3.", "*Output@cH.s4*2.", "*OutputSlice@cH.s4*3.", "*Output@CH.s4*2.",
      "*OutputSlice@CH.s4*3.", "*Output@ch.s4*2.", "*OutputSlice@ch.s4*3.", "*Output@Ch.s4*2.",
      "*OutputSlice@Ch.s4*3.", "*Output@cs.s4*2.", "*OutputSlice@cs.s4*3.", "*Output@Cs.s4*2.",
      "*OutputSlice@Cs.s4*3.", "*Output@ce.s4*2.", "*OutputSlice@ce.s4*3.", "*Output@Ce.s4*2.",
      "*OutputSlice@Ce.s4*3.", "*Output@ci.s4*2.", "*OutputSlice@ci.s4*3.", "*Output@Ci.s4*2.",
      "*OutputSlice@Ci.s4*3."};
  std::vector<std::string> names;
  for (auto const& s : sigs) names.push_back("z::" + s.substr(0, s.find('@')));
  expect_table(kora::op_tables::output, names, sigs);
}

TEST(GraphIoTables, RangeAndSinkTables) {
  // Rows of this table differ only in signature, so a single name stands for all eight.
  expect_table(kora::op_tables::range, {"z::Range"},
               {"Range@fH.t*3", "Range@FH.t*3", "Range@fB.t*3", "Range@FB.t*3", "Range@cB.t*3", "Range@CB.t*3",
                "Range@cH.t*3", "Range@CH.t*3"});
  expect_table(kora::op_tables::sink, {"z::Sink"}, {"Sink@t"});
}

}  // namespace
