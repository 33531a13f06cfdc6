// Loading op packages: the library, its entry function, filing and
// registration; the teardown at process exit; the graph's entry points.
#include "op/op_package_registry.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "nn_os.h"
#include "op/op_info.h"
#include "op/op_registry.h"
#include "serialize/deserializer_registry.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "op_package_registry";

namespace kora {

namespace {

// Loading a package may enter pointers into the package's own memory in the
// temporary maps (its static initialisers and its entry function both run
// before the runtime knows whether it keeps the package). When the library
// is closed again, both maps go back to what they held before it was opened,
// so that no entry is left pointing into an unmapped library.
class TmpMapsCheckpoint {
 public:
  TmpMapsCheckpoint() : ops_(get_pkg_op_tmp_map()), opts_(get_pkg_opt_tmp_map()) {}
  ~TmpMapsCheckpoint() {
    if (armed_) {
      get_pkg_op_tmp_map() = std::move(ops_);
      get_pkg_opt_tmp_map() = std::move(opts_);
    }
  }
  TmpMapsCheckpoint(TmpMapsCheckpoint const&) = delete;
  TmpMapsCheckpoint& operator=(TmpMapsCheckpoint const&) = delete;
  void keep() { armed_ = false; }

 private:
  pkg_op_tmp_map_t ops_;
  pkg_opt_tmp_map_t opts_;
  bool armed_ = true;
};

}  // namespace

OpPackageRegistry::~OpPackageRegistry() {
  for (auto const& [key, entry] : packages_) {
    if (entry.teardown != nullptr) entry.teardown();
  }
  // The members go in reverse order: pending paths, packages (closing every
  // library), loaded paths.
}

library_handle OpPackageRegistry::load_library(std::string const& path) {
  void* handle = os_dlopen(path.c_str());  // lazy binding; the OS layer logs a failure
  if (handle == nullptr) {
    NN_LOG("%s:49:ERROR:Unable to load op pkg %s\n", path.c_str());
    throw std::runtime_error("Unable to load op pkg '" + path + "'");
  }
  return library_handle(handle);
}

void OpPackageRegistry::load_package(std::string const& path) {
  if (loaded_paths_.count(path) != 0) return;
  // Declared before the handle: the maps are restored before the library
  // closes, on every path that closes it.
  TmpMapsCheckpoint checkpoint;
  library_handle library = load_library(path);

  void* sym = os_dlsym(library.get(), "op_pkg_init");
  if (sym == nullptr) {
    throw std::runtime_error(std::string("Unable to find the op package initialization function ") +
                             "op_pkg_init" + " in op package " + path);
  }
  const op_pkg_init_fn init = reinterpret_cast<op_pkg_init_fn>(sym);
  OpPackageInitInfo info{nullptr, nullptr};
  const int status = init(&info);
  if ((status & 0xFF) != 0) throw std::runtime_error("Unable to initialize op package " + path);
  if (info.name == nullptr || info.name[0] == '\0') {
    throw std::runtime_error("Invalid op package (" + path + "):  Package name null or empty.");
  }

  std::string name(info.name);
  if (packages_.count(name) != 0) return;  // a package of that name is filed: this library closes again
  packages_.emplace(std::move(name), OpPackageEntry{path, std::move(library), info.name, info.teardown, false});
  loaded_paths_.insert(path);
  checkpoint.keep();
}

void OpPackageRegistry::load_listed_packages() {
  // By index, with a copy of the path: a package's entry function may set
  // graph options of its own, which appends to the pending paths.
  for (size_t i = 0; i < pending_paths_.size(); ++i) {
    const std::string path = pending_paths_[i];
    load_package(path);
  }
  pending_paths_.clear();
  for (auto& [key, entry] : packages_) {
    if (entry.registered) continue;
    const size_t length = std::strlen(entry.name);
    register_package_ops(entry.name, length);
    register_package_name(entry.name, length);
    entry.registered = true;
  }
}

OpPackageRegistry& op_package_registry() {
  // Everything a package's teardown may reach is created first, so it is
  // destroyed after the registry.
  static OpPackageRegistry& registry = []() -> OpPackageRegistry& {
    (void)get_pkg_op_tmp_map();
    (void)get_pkg_opt_tmp_map();
    (void)registered_packages();
    (void)op_deserializer_registry();
    (void)tensor_deserializer_registry();
    (void)get_op_info_map_function();
    (void)get_registered_ops();
    static OpPackageRegistry r;
    return r;
  }();
  return registry;
}

}  // namespace kora

// ---- the graph's entry points ---------------------------------------------------

// Packages named by a graph's "op_pkg" option.
void graph_load_op_packages(std::string const& list) {
  kora::OpPackageRegistry& registry = kora::op_package_registry();
  registry.parse_package_list(list);
  registry.load_listed_packages();
}

// The default package "z": its rule list and its name, once, by the first graph.
void graph_register_default_package() {
  kora::init_default_package_opt_map();
  kora::register_package_opts("z", 1);
  kora::register_package_name("z", 1);
}
