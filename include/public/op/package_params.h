#pragma once
// Parameter configurations with which an op package describes its
// parameters, and the joining of package and op names. The runtime stores
// what it is given and never interprets it; it keeps no parameter map of its
// own.
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kdu_export.h"

namespace kora {

struct ParamConfig_t {
  std::string name;
  bool flag;
  void* data;
};

using param_map_t = std::unordered_map<std::string, std::vector<ParamConfig_t>>;

// Inserts an empty list for a package that has none and returns it; null
// (and no change) when the package has an entry already.
KDU_EXPORT std::vector<ParamConfig_t>* add_to_param_map(param_map_t& map, std::string_view package);
// Appends {name, flag, data}.
KDU_EXPORT void add_package_individual_param_config(std::vector<ParamConfig_t>* list, char const* name, bool flag,
                                                    void* data);
// These do nothing.
KDU_EXPORT void add_package_param_configs_base(std::vector<ParamConfig_t>* list);
KDU_EXPORT void add_package_axis_params(std::set<std::string>& names);
KDU_EXPORT void add_package_per_channel_ops(std::set<std::string>& names);
// package + "::" + op.
KDU_EXPORT std::string combine_pkg_op_name(char const* package, char const* op);

}  // namespace kora
