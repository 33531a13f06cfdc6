// The op-package registry's construction and the parsing of the "op_pkg"
// option into its pending paths; the releaser of library handles.
#include "nn_os.h"
#include "op/op_package_registry.h"

namespace kora {

void LibraryHandleReleaser::operator()(void* handle) const noexcept {
  if (handle != nullptr) os_dlclose(handle);
}

OpPackageRegistry::OpPackageRegistry() = default;

void OpPackageRegistry::parse_package_list(std::string const& list) {
  const size_t n = list.size();
  size_t pos = 0;
  for (;;) {
    size_t end = list.find(',', pos);
    if (end == std::string::npos) end = n;
    if (end > pos) pending_paths_.emplace_back(list, pos, end - pos);
    if (end >= n || end + 1 >= n) break;  // no comma left, or the comma ends the list
    pos = end + 1;
  }
}

}  // namespace kora
