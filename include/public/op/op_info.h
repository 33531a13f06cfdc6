#pragma once
// The op-info registry and the record through which an op package registers
// one custom op.
//
// Op-info map: process-wide, ordered by the op type's name string (strcmp);
// per type {cost function, flag word, from package, simple, factory, name}.
// Op::true_name, Op::cost and TypicalOpUtil::get_flag_word read it. The
// runtime's own entries are the placeholder ops and the graph's meta ops;
// op tables register by signature only (op_table.h) and leave it alone.
// There is no lock: it changes at start-up and while op packages load.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>

#include "kdu_export.h"
#include "op/cost_function.h"
#include "op/op.h"
#include "serialize/deserializer_registry.h"

class Graph;

namespace kora {

class SimpleOpBase;
class OpIoPtrs;

// Builds a package op's implementation object for a node.
using simple_op_factory_fn = std::unique_ptr<SimpleOpBase> (*)(uint32_t n_inputs, uint32_t n_outputs,
                                                               Tensor const* const* inputs,
                                                               OutputDef const* const* output_defs, Graph& g);
// Builds an op for a node (op type registry, op-info op factories).
using op_factory_fn = op_uptr (*)(OpIoPtrs const& io, unsigned long long id, simple_op_factory_fn simple);

struct op_info_t {
  cost_function_t cost;
  unsigned long flags;
  bool from_package;
  bool simple;  // simple_factory is the factory (else op_factory)
  op_factory_fn op_factory;
  simple_op_factory_fn simple_factory;
  std::string_view name;  // NUL-terminated text that lives as long as the entry
};

struct op_type_name_less {
  bool operator()(std::type_index const& a, std::type_index const& b) const;
};
using op_info_map_t = std::map<std::type_index, op_info_t, op_type_name_less>;

// Address of the map once it exists (set on every get_op_info_map_function).
KDU_EXPORT extern op_info_map_t* op_info_map_inst_p;
// The map, created on first use.
KDU_EXPORT op_info_map_t& get_op_info_map_function();
// The record of a type, or null.
KDU_EXPORT op_info_t const* op_info_map_lookup(std::type_index type);

// Insert a record under the type unless it has one (the existing record then
// stays unchanged). Returns the record and whether it was inserted.
KDU_EXPORT std::pair<op_info_t*, bool> register_op_info(std::type_info const& type, cost_function_t cost,
                                                        unsigned long flags, op_factory_fn factory,
                                                        bool from_package, std::string_view name);
KDU_EXPORT std::pair<op_info_t*, bool> register_op_info(std::type_info const& type, cost_function_t cost,
                                                        unsigned long flags, simple_op_factory_fn factory,
                                                        bool from_package, std::string_view name);
// Erases every record that a package made.
KDU_EXPORT void drop_package_op_info();

// One custom op of an op package.
class KDU_EXPORT PackageOpStorageBase {
 public:
  PackageOpStorageBase(std::string_view package, std::string_view op, char const* registration,
                       simple_op_factory_fn simple, std::type_info const& type, int (*callback)(),
                       op_deserializer_fn deserializer, cost_function_t cost, unsigned long flags);
  // The same with the cost given by name (cost_func_from_str).
  PackageOpStorageBase(std::string_view package, std::string_view op, char const* registration,
                       simple_op_factory_fn simple, std::type_info const& type, int (*callback)(),
                       op_deserializer_fn deserializer, std::string_view cost_name, unsigned long flags);
  virtual ~PackageOpStorageBase();

  // Registers the op: nothing (0) without a simple-op factory; else its
  // deserializer under the registration string, the callback, the op-info
  // record, and the op type registry entry under the full name, whose stored
  // factory is returned as a (nonzero) int.
  int make_op_wrapper() const;

  std::string const& name() const { return name_; }
  char const* registration() const { return registration_; }

  std::string name_;  // package + "::" + op
  char const* registration_;
  simple_op_factory_fn simple_factory_;
  std::type_info const* type_;
  int (*callback_)();
  op_deserializer_fn deserializer_;
  cost_function_t cost_;
  unsigned long flags_;
};

}  // namespace kora
