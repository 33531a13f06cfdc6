#pragma once
// The op type registry: candidate op factories by op name, for building ops
// from op definitions. For one name it may hold several factories; building
// tries them all and keeps the cheapest op. In this runtime only op packages
// fill it (package + "::" + op name, with the factory that wraps the
// package's kora::SimpleOpBase); op tables register by signature with the
// deserializer registry instead, so "z::Softmax" is not found here.
//
// Also here: kora::reset_package_registrations, which withdraws everything
// op packages registered (tests use it as the reset hook of the process-wide
// registries).
//
// No lock: the registry changes only while op packages register or are
// withdrawn, on the thread that constructs graphs.
#include <map>
#include <string_view>
#include <typeinfo>

#include "kdu_export.h"
#include "op/op_info.h"
#include "string_tag.h"

namespace kora {

struct registered_op_t {
  op_factory_fn factory;
  simple_op_factory_fn simple_factory;  // passed through to the factory; may be null
  bool from_package;
};

// Keys are ordered by the handle value, not by text.
struct string_tag_handle_less {
  bool operator()(string_tag_t a, string_tag_t b) const { return a.entry() < b.entry(); }
};
using registered_ops_t = std::multimap<string_tag_t, registered_op_t, string_tag_handle_less>;

// The registry, created on first use.
KDU_EXPORT registered_ops_t& get_registered_ops();
// Appends an entry (after existing entries of the name); returns factory.
KDU_EXPORT op_factory_fn register_op(string_tag_t name, op_factory_fn factory, simple_op_factory_fn simple,
                                     bool from_package);
// Record nothing in this runtime.
KDU_EXPORT void register_optype_by_factory(op_factory_fn factory, string_tag_t name, std::type_info const& type,
                                           std::string_view registration);
KDU_EXPORT void register_optype_by_factory(simple_op_factory_fn factory, string_tag_t name,
                                           std::type_info const& type, std::string_view registration);

// The cheapest op that a factory registered under the node's name (io.name)
// builds: every entry is tried in registry order, a candidate replaces the
// best only at a strictly lower cost (ties keep the earlier one, a NaN never
// wins), losers are released. Empty when no entry builds an op.
KDU_EXPORT op_uptr op_factory_generate(OpIoPtrs const& io, unsigned long long id);
KDU_EXPORT op_uptr op_factory_generate(string_tag_t name, OpIoPtrs const& io, unsigned long long id);

// Interns name and answers whether the registry holds an entry under it.
KDU_EXPORT bool is_opname_registered(std::string_view name);

// Erases the package entries of this registry, of the op deserializer
// registry and of the op-info map, then empties the registry of optimisation
// passes and the set of registered package names (when those parts are in
// the build).
KDU_EXPORT void reset_package_registrations();

}  // namespace kora
