#pragma once
// What the test op packages report to the program that loads them, and small
// registry queries shared by the op-package tests.
#include <string>
#include <string_view>
#include <vector>

extern "C" __attribute__((visibility("default"))) void kdu_test_op_package_note(char const* what);

namespace pkgtest {

// The notes in arrival order ("init:<name>", "teardown:<name>"). Kept for
// the life of the process: packages of the process-wide registry report
// their teardown at exit.
std::vector<std::string>& notes();

// Whether the op deserializer registry holds key (and its package flag).
bool deserializer_registered(std::string_view key, bool* package = nullptr);

}  // namespace pkgtest
