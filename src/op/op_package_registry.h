#pragma once
// The process-wide op-package registry: loads each package named by the
// graph option "op_pkg" once (by path, with the dynamic loader), calls its
// "op_pkg_init" entry, files it under the name it reports and registers what
// it left in the temporary maps (op/op_package.h). At process exit it runs
// every package's teardown function, in name order, and closes the libraries.
//
// A package goes through: named (pending path), loaded and filed (entry, not
// registered), registered (ops, rules and name entered; entry marked). A
// package that fails to load leaves no entry. kora::reset_package_registrations
// withdraws what packages registered but leaves the registry alone: a filed
// package stays filed and marked, so naming it again registers nothing.
//
// No lock: loading runs on the thread that constructs or configures a graph.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kdu_export.h"
#include "op/op_package.h"

namespace kora {

// Closes a library handle that loading opened (a null handle is left alone).
struct LibraryHandleReleaser {
  void operator()(void* handle) const noexcept;
};
using library_handle = std::unique_ptr<void, LibraryHandleReleaser>;

// One filed package.
struct OpPackageEntry {
  std::string path;        // the path the library was loaded from
  library_handle library;  // closed when the entry goes
  char const* name;        // as the entry function reported it; points into the package
  void (*teardown)();      // or null
  bool registered;         // ops, rules and name registered
};

class OpPackageRegistry {
 public:
  OpPackageRegistry();
  // Calls each package's teardown function in name order (an exception from
  // one ends the process), then closes the libraries.
  ~OpPackageRegistry();
  OpPackageRegistry(OpPackageRegistry const&) = delete;
  OpPackageRegistry& operator=(OpPackageRegistry const&) = delete;

  // Appends the non-empty comma-separated pieces of list to the pending
  // paths (not trimmed; the list ends at a trailing comma).
  void parse_package_list(std::string const& list);
  // Loads every pending path, then empties the pending paths and registers
  // each filed package not yet registered. A failing path throws
  // std::runtime_error at once and leaves the pending paths as they are.
  void load_listed_packages();
  // Loads and files one package; a path filed before is not loaded again.
  void load_package(std::string const& path);
  // Opens the library with lazy binding; logs and throws std::runtime_error
  // when it cannot be opened.
  static library_handle load_library(std::string const& path);

  std::set<std::string> const& loaded_paths() const { return loaded_paths_; }
  std::map<std::string, OpPackageEntry> const& packages() const { return packages_; }
  std::vector<std::string> const& pending_paths() const { return pending_paths_; }

 private:
  std::set<std::string> loaded_paths_;               // paths filed successfully
  std::map<std::string, OpPackageEntry> packages_;   // by package name
  std::vector<std::string> pending_paths_;           // named, not yet loaded
};

// The process-wide registry, created on first use (after the registries and
// maps its packages use, so that it is destroyed before them).
OpPackageRegistry& op_package_registry();

}  // namespace kora
