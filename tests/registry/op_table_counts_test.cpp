// The op tables of the runtime as a whole: the number of entries they
// register, the lookup-table generator entries that register nothing, and
// the distinct op names they carry.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "op/op_table.h"

namespace kora::op_tables {
#define KDU_LINKED_OP_TABLE(id) extern op_registration_record id;
#include "op/op_tables.def"
#undef KDU_LINKED_OP_TABLE
}  // namespace kora::op_tables

namespace {

kora::op_registration_record const* const kRuntimeTables[] = {
#define KDU_LINKED_OP_TABLE(id) &kora::op_tables::id,
#include "op/op_tables.def"
#undef KDU_LINKED_OP_TABLE
};

TEST(OpTableCounts, EntriesWithoutFactoryAndDistinctNames) {
  uint32_t entries = 0, registering_nothing = 0;
  std::set<std::string> names, signatures;
  for (kora::op_registration_record const* r : kRuntimeTables) {
    for (uint32_t k = 0; k < r->count; ++k) {
      kora::op_reg_parms const& e = r->table[k];
      ++entries;
      if (e.factory == nullptr && e.callback == nullptr) ++registering_nothing;
      names.insert(r->names + (e.offsets & 0xFFFFu));
      signatures.insert(r->signatures + (e.offsets >> 16));
    }
  }
  EXPECT_EQ(entries, 1457u);
  EXPECT_EQ(registering_nothing, 23u);
  EXPECT_EQ(signatures.size(), size_t(entries));  // signatures are unique across all tables
  // 248 distinct names: the rows of the tables whose signatures carry no
  // readable variant name were named by their files.
  EXPECT_EQ(names.size(), 248u);
}

}  // namespace
