/*
 * Collects notes that loaded op packages send through a C entry point, and answers lookups in the
 * op deserializer registry.
 */
#include "test_package_notes.h"

#include "serialize/deserializer_registry.h"

namespace pkgtest {

std::vector<std::string>& notes() {
  // Not deleted, so a note arriving during exit still finds a live vector.
  static auto* v = new std::vector<std::string>();
  return *v;
}

bool deserializer_registered(std::string_view key, bool* package) {
  auto& m = kora::op_deserializer_registry();
  auto it = m.find(key);
  if (it == m.end()) return false;
  if (package != nullptr) *package = it->second.package;
  return true;
}

}  // namespace pkgtest

extern "C" void kdu_test_op_package_note(char const* what) { pkgtest::notes().emplace_back(what); }
