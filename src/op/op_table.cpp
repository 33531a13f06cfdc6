// The start-up registration of the op tables (see op_table.h).
#include "op/op_table.h"

#include <memory>
#include <vector>

#include "op/placeholder_ops.h"
#include "op/wrapper_ops.h"
#include "rewrite/optimize.h"
#include "serialize/deserializer_registry.h"

// Bounds of the record list, made by the linker from the "kdu_op_records"
// sections of the linked objects (weak: a program without tables has none).
extern "C" {
extern kora::op_registration_record* __start_kdu_op_records[] __attribute__((weak, visibility("hidden")));
extern kora::op_registration_record* __stop_kdu_op_records[] __attribute__((weak, visibility("hidden")));
#ifdef KDU_TESTS_SHARE_RUNTIME
// Where the tests share the runtime as a shared library, the records linked
// into a test program lie in the program's own section, out of this list's
// reach: the program hands their bounds over here (weak: other programs
// have none).
void kdu_program_op_records(kora::op_registration_record* const** begin, kora::op_registration_record* const** end)
    __attribute__((weak));
#endif
}

namespace kora {


int make_op_custom(std::string_view name, std::string_view signature, op_reg_parms const& parms) {
  make_op_custom_internal(name, signature, parms, false);
  return 0;
}

int make_op_custom_internal(std::string_view, std::string_view signature, op_reg_parms const& parms,
                            bool from_package) {
  if (parms.factory != nullptr) deserialize_op_register(nullptr, signature, parms.factory, from_package);
  if (parms.callback != nullptr) parms.callback();
  return 0;
}

void register_op_table_record(op_registration_record const& r) {
  for (uint32_t k = 0; k < r.count; ++k) {
    op_reg_parms const& e = r.table[k];
    char const* name = r.names + (e.offsets & 0xFFFFu);
    char const* signature = r.signatures + (e.offsets >> 16);
    make_op_custom(name, signature, e);
  }
  if (r.rule_count != 0 && r.rules != nullptr) {
    for (uint32_t k = 0; k < r.rule_count; ++k) {
      op_opt_rule_entry const& e = r.rules[k];
      add_package_opt(default_package_opts(), int(e.priority & 0xFFFFu), e.flags, e.rule);
    }
  }
}

namespace {
std::span<op_registration_record* const> own_op_tables() {
  if (__start_kdu_op_records == nullptr || __stop_kdu_op_records == nullptr) return {};
  return {__start_kdu_op_records, __stop_kdu_op_records};
}
}  // namespace

#ifdef KDU_TESTS_SHARE_RUNTIME
std::span<op_registration_record* const> linked_op_tables() {
  static const std::vector<op_registration_record*> all = [] {
    std::span<op_registration_record* const> own = own_op_tables();
    std::vector<op_registration_record*> v(own.begin(), own.end());
    op_registration_record* const* begin = nullptr;
    op_registration_record* const* end = nullptr;
    if (kdu_program_op_records != nullptr) kdu_program_op_records(&begin, &end);
    if (begin != nullptr && end != nullptr && begin != own.data()) v.insert(v.end(), begin, end);
    return v;
  }();
  return all;
}
#else
std::span<op_registration_record* const> linked_op_tables() { return own_op_tables(); }
#endif

// The op files of the runtime (see op_table.h: linkage).
namespace op_tables {
#define KDU_LINKED_OP_TABLE(id) extern op_registration_record id;
#include "op/op_tables.def"
#undef KDU_LINKED_OP_TABLE
}  // namespace op_tables

namespace {
// Strong references to every listed record: linking this unit links them.
[[gnu::used]] op_registration_record* const kListedTables[] = {
#define KDU_LINKED_OP_TABLE(id) &op_tables::id,
#include "op/op_tables.def"
#undef KDU_LINKED_OP_TABLE
    nullptr};
}  // namespace

void register_op_tables() {
  register_placeholder_ops();
  deserialize_op_register(nullptr, "Const", &deserialize_const_wrapper_op, false);
  deserialize_op_register(nullptr, "Shape", &deserialize_shape_wrapper_op, false);
  for (op_registration_record const* r : linked_op_tables()) {
    if (r != nullptr) register_op_table_record(*r);
  }
}

void ensure_op_tables_registered() {
  static const bool done = (register_op_tables(), true);
  (void)done;
}

namespace {
// Runs once when the program (or the library) is loaded, before any graph.
[[maybe_unused]] const int op_tables_registered = (ensure_op_tables_registered(), 0);
}  // namespace

}  // namespace kora
