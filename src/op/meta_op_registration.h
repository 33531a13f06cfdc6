#pragma once
// Registration of the runtime's meta ops ("@Spill", "@SyncOp", ...).
//
// Meta ops have no implementation function to build a signature from: they
// register under their name, with an op-info record without a simple-op
// factory, through a registration callback that the file's record carries as
// its only entry.
#include "op/op_info.h"
#include "op/op_table.h"
#include "serialize/deserializer_registry.h"

namespace kora {

template <typename OpT>
void register_meta_op(char const* name) {
  register_op_info(typeid(OpT), cost_function_t{&cost_function_t::simple_cost_function, 256.0f}, 0,
                   static_cast<simple_op_factory_fn>(nullptr), false, name);
  deserialize_op_register(&typeid(OpT), name, &op_factory<OpT>, false);
}

namespace meta_op_records {
inline constexpr char kNoName[] = "";
}  // namespace meta_op_records

// The registration record of a file whose ops register through register_fn
// (used at namespace scope outside any namespace, like KDU_OP_TABLE).
#define KDU_META_OP_RECORD(id, register_fn)                                                                   \
  namespace kora::op_tables {                                                                                 \
  constexpr ::kora::op_reg_parms id##_entries[] = {{&register_fn, nullptr, 0}};                        \
  constinit ::kora::op_registration_record id = {id##_entries,                                                \
                                                 1,                                                           \
                                                 ::kora::meta_op_records::kNoName,                            \
                                                 1,                                                           \
                                                 ::kora::meta_op_records::kNoName,                            \
                                                 1,                                                           \
                                                 nullptr,                                                     \
                                                 0,                                                           \
                                                 __FILE__,                                                    \
                                                 sizeof(__FILE__) - 1,                                        \
                                                 nullptr};                                                    \
  }                                                                                                           \
  KDU_RETAIN_OP_RECORD(id)

}  // namespace kora
