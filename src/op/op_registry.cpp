// The op type registry and the withdrawal of package registrations.
#include "op/op_registry.h"

#include <limits>
#include <mutex>

#include "op/op_io_ptrs.h"
#include "op/op_package.h"
#include "rewrite/optimize.h"
#include "serialize/deserializer_registry.h"

namespace kora {

registered_ops_t& get_registered_ops() {
  static registered_ops_t m;  // destroyed at process exit
  return m;
}

op_factory_fn register_op(string_tag_t name, op_factory_fn factory, simple_op_factory_fn simple, bool from_package) {
  get_registered_ops().insert({name, registered_op_t{factory, simple, from_package}});
  return factory;
}

void register_optype_by_factory(op_factory_fn, string_tag_t, std::type_info const&, std::string_view) {}
void register_optype_by_factory(simple_op_factory_fn, string_tag_t, std::type_info const&, std::string_view) {}

op_uptr op_factory_generate(OpIoPtrs const& io, unsigned long long id) { return op_factory_generate(io.name, io, id); }

op_uptr op_factory_generate(string_tag_t name, OpIoPtrs const& io, unsigned long long id) {
  op_uptr best(nullptr, DeleterWithDisable<Op>(false));
  float best_cost = std::numeric_limits<float>::max();
  auto range = get_registered_ops().equal_range(name);
  for (auto it = range.first; it != range.second; ++it) {
    op_uptr candidate = it->second.factory(io, id, it->second.simple_factory);
    if (!candidate) continue;
    const float c = candidate->cost();
    if (best_cost > c) {  // a NaN never wins; ties keep the earlier op
      best = std::move(candidate);
      best_cost = c;
    }
  }
  return best;
}

bool is_opname_registered(std::string_view name) {
  const string_tag_t tag = string_tag_t::map_str(name);
  return get_registered_ops().count(tag) != 0;
}

void reset_package_registrations() {
  // One step for every thread that builds graphs: the default package's
  // once-flag and its registered name go together, or a graph built in
  // between would register the package and then lose its name.
  std::lock_guard<std::recursive_mutex> l(optimization_registry_mutex());
  registered_ops_t& ops = get_registered_ops();
  for (auto it = ops.begin(); it != ops.end();) {
    if (it->second.from_package) {
      it = ops.erase(it);
    } else {
      ++it;
    }
  }
  drop_package_op_deserializers();
  drop_package_op_info();
  reset_optimization_passes();
  clear_registered_packages();
}

}  // namespace kora
