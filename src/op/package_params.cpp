// Package parameter configurations and op name joining.
#include "op/package_params.h"

namespace kora {

// Keeps parameter lists per package and joins op names. The first call for a package creates an
// empty list to fill through add_package_individual_param_config; a repeat leaves the existing
// list alone and returns null.
std::vector<ParamConfig_t>* add_to_param_map(param_map_t& map, std::string_view package) {
  auto [it, inserted] = map.try_emplace(std::string(package));
  return inserted ? &it->second : nullptr;
}

void add_package_individual_param_config(std::vector<ParamConfig_t>* list, char const* name, bool flag, void* data) {
  list->push_back(ParamConfig_t{std::string(name), flag, data});
}

void add_package_param_configs_base(std::vector<ParamConfig_t>*) {}
void add_package_axis_params(std::set<std::string>&) {}
void add_package_per_channel_ops(std::set<std::string>&) {}

// Neither string may be null; "a" and "b" give "a::b".
std::string combine_pkg_op_name(char const* package, char const* op) {
  std::string s(package);
  s += "::";
  s += op;
  return s;
}

}  // namespace kora
