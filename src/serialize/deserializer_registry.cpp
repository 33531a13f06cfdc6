// The op and tensor deserializer registries, the two entry points through
// which loaders read op and tensor records, and the links that every
// kora::Deserializer fetches when it is constructed.
#include "serialize/deserializer_registry.h"

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "op/op.h"
#include "serialize/deserializer.h"
#include "tensor/tensor.h"
#include "tensor/tensor_factory.h"
#include "tensor/tensor_factory_impl.h"
#include "tensor/tensor_shape.h"
#include "util/logging.h"

namespace kora {

using package_opt_list = std::vector<std::unique_ptr<GraphOptInfo>>;

// The op packages' temporary rule map (package name -> rule list, not owned;
// op/op_package.h).
std::map<std::string, package_opt_list*>& get_pkg_opt_tmp_map();

namespace {

constexpr char kLogUnit[] = "serialize.cc";

void add_builtin_ops(op_deserializer_map& m) {
  m.emplace("Const", op_deserializer_entry{&deserialize_const_wrapper_op, false});
  m.emplace("Shape", op_deserializer_entry{&deserialize_shape_wrapper_op, false});
}

OpDeserFn find_op(void const* registry, std::string_view name) {
  auto const& m = *static_cast<op_deserializer_map const*>(registry);
  auto it = m.find(name);
  return it == m.end() ? nullptr : it->second.fn;
}

TensorDeserFn find_tensor(void const* registry, std::string_view code) {
  auto const& m = *static_cast<tensor_deserializer_map const*>(registry);
  auto it = m.find(code);
  return it == m.end() ? nullptr : it->second;
}

}  // namespace

op_deserializer_map& op_deserializer_registry() {
  static op_deserializer_map m;  // destroyed at process exit
  if (m.empty()) add_builtin_ops(m);  // the size is the only initialisation test
  return m;
}

tensor_deserializer_map& tensor_deserializer_registry() {
  static tensor_deserializer_map m;  // destroyed at process exit
  if (m.empty()) {
    m["s5"] = &tensor_deserializer<TensorShape<5>>;
    m["s4"] = &tensor_deserializer<TensorShape<4>>;
    m["s3"] = &tensor_deserializer<TensorShape<3>>;
    m["s2"] = &tensor_deserializer<TensorShape<2>>;
    m["s1"] = &tensor_deserializer<TensorShape<1>>;
    m["nf"] = &tensor_deserializer<TensorSclrDT<DType::Float32>>;
    m["ni"] = &tensor_deserializer<TensorSclrDT<DType::Int32>>;
    // The table's own registrations find the map non-empty and go straight on.
    register_builtin_tensor_types();
  }
  return m;
}

DeserializerRegistryLinks fetch_deserializer_registries() {
  DeserializerRegistryLinks links;
  links.op_registry = &op_deserializer_registry();
  links.tensor_registry = &tensor_deserializer_registry();
  links.find_op = &find_op;
  links.find_tensor = &find_tensor;
  return links;
}

void deserialize_op_register(std::type_info const* type, std::string_view name, op_deserializer_fn fn, bool package) {
  op_deserializer_map& m = op_deserializer_registry();
  if (!name.empty()) {
    auto it = m.lower_bound(name);
    if (it != m.end() && !m.key_comp()(name, it->first)) {
      if (it->second.fn != fn) {
        std::string text(name);
        NN_LOG("%s:75:ERROR:Op registration failed: op [[%s]] has duplication\n", text.c_str());
        throw std::runtime_error("duplicate op key");
      }
      return;  // same function again: accepted, the stored flag stays
    }
    m.emplace_hint(it, name, op_deserializer_entry{fn, package});
    return;
  }
  if (type == nullptr) {
    NN_LOG("%s:79:ERROR:Op registration failed: op's type_info is nullptr\n");
    throw std::runtime_error("nullptr op type_info");
  }
  // The type's name string lives as long as the program.
  m.emplace(std::string_view(type->name()), op_deserializer_entry{fn, package});
}

void deserialize_tensor_register(std::type_info const&, char const* code, tensor_deserializer_fn fn) {
  if (code == nullptr) return;
  tensor_deserializer_registry().emplace(std::string_view(code), fn);  // the first registration wins
}

std::unique_ptr<Op, DeleterWithDisable<Op>> deserialize_op(Deserializer& d, Graph& g, bool* flag) {
  uint32_t index = deserialize_op_idx(d, g);
  OpDeserFn fn = d.op_deserializer(index);
  // The factory reads the nibble but never changes it, so the flag can be
  // taken before the call; the nibble is reset once the op is built.
  if (flag != nullptr) *flag = (d.op_flags & 4u) != 0;
  struct ResetFlags {
    Deserializer& d;
    ~ResetFlags() { d.op_flags = 0; }
  } reset{d};
  return fn(d, g);
}

std::unique_ptr<Tensor, DeleterWithDisable<Tensor>> deserialize_tensor(Op const* producer, Deserializer& d, Graph& g) {
  TensorDeserFn fn = d.deserialize_tensor_identification();
  (void)d.word();  // the tensor-info word that the writer puts after the type word
  return fn(producer, d, g);
}

void drop_package_op_deserializers() {
  op_deserializer_map& m = op_deserializer_registry();
  for (auto it = m.begin(); it != m.end();) {
    if (it->second.package) {
      it = m.erase(it);
    } else {
      ++it;
    }
  }
}

package_opt_list& default_package_opts() {
  // Rules are the graph-rewriting unit's objects, which this unit does not
  // see; the list is made once and kept for the life of the process (the
  // op tables of this program add no rules to it).
  static package_opt_list* list = new package_opt_list();
  return *list;
}

void init_default_package_opt_map() {
  auto [it, inserted] = get_pkg_opt_tmp_map().emplace("z", nullptr);
  if (inserted) it->second = &default_package_opts();
}

}  // namespace kora
