#pragma once
// Op packages: separately built shared objects that add ops (and rewrite
// rules) to the runtime while it runs. This header is what a package builds
// against, besides op/op_info.h (kora::PackageOpStorageBase) and
// op/wrapper_ops.h (kora::SimpleOpBase, kora::deserialize_simple_op_wrapper).
//
// A package exports one plain entry function
//     extern "C" int op_pkg_init(kora::OpPackageInitInfo* info);
// which reports the package's name (and optionally a teardown function run at
// process exit) and returns 0 on success; only the low 8 bits of the status
// count. Before it returns (in its static initialisers at the latest), the
// package enters its op definitions and its rule list, under its name, into
// the two temporary maps below. The maps do not own the vectors; the runtime
// destroys the op definitions once it has registered them and erases the
// package's entries.
//
// Every op name is qualified: package name, "::", op name. The runtime's own
// ops belong to the default package "z".
//
// No lock guards the maps or the registered names: packages load on the
// thread that constructs or configures a graph.
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kdu_export.h"

namespace kora {

class GraphOptInfo;
class PackageOpStorageBase;

using package_op_list = std::vector<std::unique_ptr<PackageOpStorageBase>>;
using package_opt_list = std::vector<std::unique_ptr<GraphOptInfo>>;
// Package name -> the package's list (not owned).
using pkg_op_tmp_map_t = std::map<std::string, package_op_list*>;
using pkg_opt_tmp_map_t = std::map<std::string, package_opt_list*>;

// Filled by a package's entry function; both null before the call.
struct OpPackageInitInfo {
  char const* name;     // the package's name; must stay valid while the package is loaded
  void (*teardown)();   // run once at process exit, or null
};
using op_pkg_init_fn = int (*)(OpPackageInitInfo* info);

// The result of splitting a qualified op name.
struct PkgNameSplit {
  std::string package;
  bool valid;
};

// The temporary maps, created on first use and destroyed at process exit.
// The default package's entry of the rule map is its built-in rule list.
KDU_EXPORT pkg_op_tmp_map_t& get_pkg_op_tmp_map();
KDU_EXPORT pkg_opt_tmp_map_t& get_pkg_opt_tmp_map();

// Registers the package's op definitions found in the op map: each one whose
// name splits to this package goes through make_op_wrapper (a definition of
// another package, or without a simple-op factory, is logged and skipped);
// then every definition is destroyed and the entry erased. Ends with
// register_package_opts. An exception from a registry propagates and leaves
// the entry and its vector as they were.
KDU_EXPORT void register_package_ops(char const* name, size_t length);
// Hands the package's rule list (rule map) to graph rewriting, with the
// package's name as the rules' package, and erases the entry.
KDU_EXPORT void register_package_opts(char const* name, size_t length);

// The set of registered package names.
KDU_EXPORT std::unordered_set<std::string>& registered_packages();
KDU_EXPORT void register_package_name(char const* name, size_t length);
KDU_EXPORT void clear_registered_packages();
KDU_EXPORT bool is_package_registered(char const* name, size_t length);

// Erase the package's entries from both temporary maps (vectors untouched);
// empty both maps.
KDU_EXPORT void discard_package_tmp_entries(char const* name, size_t length);
KDU_EXPORT void clear_package_tmp_maps();

// "pkg::op" -> {"pkg", valid}; a name without "::" -> {"", valid}; "::" at
// the start or the very end, or a second "::" -> {"", not valid}.
KDU_EXPORT PkgNameSplit split_pkg_op_name(std::string_view name);
// "z::" + name, except: null -> ""; a name starting with "$" or holding "::"
// comes back unchanged.
KDU_EXPORT std::string get_opname_with_default_pkg_prefix(char const* name);
// "z".
KDU_EXPORT std::string default_package_name();

// Graph rewriting's half of rule registration (src/rewrite/optimize.cpp):
// makes package the name that the inserted rules carry and inserts every
// rule of the list, in order, into the registry of optimisation passes (the
// list is left unchanged). A rule that fails to compile passes its error
// out; the rules before it stay inserted.
KDU_EXPORT void register_package_rule_list(std::string const& package, package_opt_list& rules);

}  // namespace kora
