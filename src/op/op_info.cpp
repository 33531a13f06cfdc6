// The op-info registry and package op records.
#include "op/op_info.h"

#include <cstring>

#include "op/op_registry.h"
#include "op/wrapper_ops.h"

namespace kora {

// Compares the text of the type names, not type_info addresses, so a type seen from separately
// built shared objects still gives one key.
bool op_type_name_less::operator()(std::type_index const& a, std::type_index const& b) const {
  return std::strcmp(a.name(), b.name()) < 0;
}

// Caches the map's address for lookups. It stays null until get_op_info_map_function first runs,
// which is why op_info_map_lookup checks it.
op_info_map_t* op_info_map_inst_p = nullptr;

// The function-local static is built on first use, so static initialisers can register ops
// whatever order they run in.
op_info_map_t& get_op_info_map_function() {
  static op_info_map_t m;  // destroyed at process exit
  op_info_map_inst_p = &m;
  return m;
}

op_info_t const* op_info_map_lookup(std::type_index type) {
  op_info_map_t* m = op_info_map_inst_p;
  if (m == nullptr) m = &get_op_info_map_function();
  auto it = m->find(type);
  return it == m->end() ? nullptr : &it->second;
}

namespace {

// emplace never overwrites: for a type already present, the first record stays, the returned
// pointer refers to it and the flag is false.
std::pair<op_info_t*, bool> insert_op_info(std::type_info const& type, op_info_t const& rec) {
  auto [it, inserted] = get_op_info_map_function().emplace(std::type_index(type), rec);
  return {&it->second, inserted};
}

}  // namespace

// Stores a full op factory and marks the record as not simple, which Op::clone requires before it
// calls the factory.
std::pair<op_info_t*, bool> register_op_info(std::type_info const& type, cost_function_t cost, unsigned long flags,
                                             op_factory_fn factory, bool from_package, std::string_view name) {
  return insert_op_info(type, op_info_t{cost, flags, from_package, false, factory, nullptr, name});
}

// The simple-op counterpart: the general factory is null and the simple flag is set, so Op::clone
// does not build from this record.
std::pair<op_info_t*, bool> register_op_info(std::type_info const& type, cost_function_t cost, unsigned long flags,
                                             simple_op_factory_fn factory, bool from_package, std::string_view name) {
  return insert_op_info(type, op_info_t{cost, flags, from_package, true, nullptr, factory, name});
}

// Removes records by their own from_package flag. If a package registered a type the runtime
// already had, insert_op_info kept the runtime's record, so that one survives here. erase returns
// the next valid iterator, so the loop advances only when it keeps an entry.
void drop_package_op_info() {
  op_info_map_t& m = get_op_info_map_function();
  for (auto it = m.begin(); it != m.end();) {
    if (it->second.from_package) {
      it = m.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- package op records ----

PackageOpStorageBase::PackageOpStorageBase(std::string_view package, std::string_view op, char const* registration,
                                           simple_op_factory_fn simple, std::type_info const& type,
                                           int (*callback)(), op_deserializer_fn deserializer,
                                           cost_function_t cost, unsigned long flags)
    : name_(std::string(package) + "::" + std::string(op)),
      registration_(registration),
      simple_factory_(simple),
      type_(&type),
      callback_(callback),
      deserializer_(deserializer),
      cost_(cost),
      flags_(flags) {}

// Resolves the cost name once, at construction, and then delegates to the constructor above.
PackageOpStorageBase::PackageOpStorageBase(std::string_view package, std::string_view op, char const* registration,
                                           simple_op_factory_fn simple, std::type_info const& type,
                                           int (*callback)(), op_deserializer_fn deserializer,
                                           std::string_view cost_name, unsigned long flags)
    : PackageOpStorageBase(package, op, registration, simple, type, callback, deserializer,
                           cost_func_from_str(cost_name), flags) {}

PackageOpStorageBase::~PackageOpStorageBase() = default;

// Does nothing and returns 0 without a simple factory. Otherwise it enters the op by type, for
// deserialising and op info, and by qualified name, for creation.
int PackageOpStorageBase::make_op_wrapper() const {
  if (simple_factory_ == nullptr) return 0;
  // Building a string_view from a null pointer is undefined, so a missing registration string
  // becomes an empty view.
  const std::string_view registration = registration_ ? std::string_view(registration_) : std::string_view();
  if (deserializer_ != nullptr) deserialize_op_register(type_, registration, deserializer_, true);
  if (callback_ != nullptr) callback_();
  // The record carries the registration string, not the qualified name, so true_name returns that
  // string for a wrapped op of this type unless it is empty.
  register_op_info(*type_, cost_, flags_, simple_factory_, true, registration);
  // For package "p" and op "Add" this is "p::Add", as joined in the constructor.
  const string_tag_t full = string_tag_t::map_str(name_);
  register_optype_by_factory(simple_factory_, full, *type_, registration);
  // The general factory registered here is the shared wrapper factory; the package's own factory
  // goes along as its companion argument.
  const op_factory_fn stored = register_op(full, &simple_op_wrapper_factory, simple_factory_, true);
  return int(reinterpret_cast<intptr_t>(stored));
}

}  // namespace kora
