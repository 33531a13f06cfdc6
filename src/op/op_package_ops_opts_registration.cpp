// Registration of a package's ops and rules from the temporary maps, the set
// of registered package names and the qualification of op names.
#include <string>

#include "op/op_info.h"
#include "op/op_package.h"
#include "rewrite/optimize.h"
#include "util/logging.h"

// Moves what a package left in two process-wide temporary maps, its op definitions and its rewrite
// rules, into the runtime's registries, and keeps the set of registered package names. Registering
// ops consumes the package's op entry and then goes on to its rules; the name is entered by a
// separate call. The name helpers split "package::op" and supply the default prefix.
static constexpr char kLogUnit[] = "op_package_ops_opts_registration";

namespace kora {

pkg_op_tmp_map_t& get_pkg_op_tmp_map() {
  static pkg_op_tmp_map_t m;  // destroyed at process exit
  return m;
}

pkg_opt_tmp_map_t& get_pkg_opt_tmp_map() {
  static pkg_opt_tmp_map_t m;  // destroyed at process exit
  return m;
}

void register_package_ops(char const* name, size_t length) {
  const std::string p(name, length);
  pkg_op_tmp_map_t& ops = get_pkg_op_tmp_map();
  auto it = ops.find(p);
  if (it != ops.end()) {
    package_op_list* defs = it->second;
    if (defs != nullptr) {
      for (auto const& d : *defs) {
        std::string const& n = d->name();
        const PkgNameSplit s = split_pkg_op_name(n);
        // An op without a prefix splits as valid but with an empty package, so it is rejected here
        // too: for package "a", "a::Add" passes, while "Add", "b::Add" and "a::b::Add" are logged
        // and skipped.
        if (s.valid && !s.package.empty() && s.package == p) {
          if (d->make_op_wrapper() == 0) {
            NN_LOG("%s:34:ERROR:Invalid op definition %s with undefined tensor types for package %s. Skipping this "
                   "op registration.\n",
                   n.c_str(), p.c_str());
          }
        } else {
          NN_LOG("%s:30:ERROR:Invalid op definition %s for package %s. Skipping this op registration.\n", n.c_str(),
                 p.c_str());
        }
      }
      defs->clear();  // the vector itself stays (the package owns it)
    }
    ops.erase(p);
  }
  // Reached even when the package filed no ops, so a package with rules alone still gets them
  // registered.
  register_package_opts(name, length);
}

void register_package_opts(char const* name, size_t length) {
  const std::string p(name, length);
  // Held from lookup to erase, so two threads cannot both register the same rule list; being
  // recursive, it also admits a caller that already holds it.
  std::lock_guard<std::recursive_mutex> l(optimization_registry_mutex());
  pkg_opt_tmp_map_t& opts = get_pkg_opt_tmp_map();
  auto it = opts.find(p);
  if (it == opts.end()) return;
  if (it->second != nullptr) register_package_rule_list(p, *it->second);
  opts.erase(p);
}

std::unordered_set<std::string>& registered_packages() {
  static std::unordered_set<std::string>& names = []() -> std::unordered_set<std::string>& {
    static std::unordered_set<std::string> s;  // destroyed at process exit
    s.max_load_factor(1.0f);
    return s;
  }();
  return names;
}

void register_package_name(char const* name, size_t length) { registered_packages().emplace(name, length); }

void clear_registered_packages() { registered_packages().clear(); }

bool is_package_registered(char const* name, size_t length) {
  return registered_packages().count(std::string(name, length)) != 0;
}

// Drops both entries without registering them; an unknown name changes nothing.
void discard_package_tmp_entries(char const* name, size_t length) {
  const std::string p(name, length);
  get_pkg_op_tmp_map().erase(p);
  get_pkg_opt_tmp_map().erase(p);
}

void clear_package_tmp_maps() {
  get_pkg_op_tmp_map().clear();
  get_pkg_opt_tmp_map().clear();
}

PkgNameSplit split_pkg_op_name(std::string_view name) {
  const size_t first = name.find("::");
  if (first == std::string_view::npos) return {std::string(), true};
  // An empty side is invalid: "::Add" has no package and "z::" has no op.
  if (first == 0 || first + 2 == name.size()) return {std::string(), false};
  // The second search starts one past the first, so ":::" holds two separators.
  if (name.find("::", first + 1) != std::string_view::npos) return {std::string(), false};
  return {std::string(name.substr(0, first)), true};
}

std::string get_opname_with_default_pkg_prefix(char const* name) {
  if (name == nullptr) return std::string();
  const std::string_view n(name);
  // Names starting with '$' or already holding "::" pass unchanged, while "Add" becomes "z::Add".
  if (n.starts_with('$') || n.find("::") != std::string_view::npos) return std::string(n);
  return "z::" + std::string(n);
}

std::string default_package_name() { return "z"; }

}  // namespace kora
