// Op packages: the "op_pkg" list, loading by path, the entry function,
// filing, registration of ops (and skipped definitions), withdrawal by the
// reset, failures and teardown order (the process-wide path that graphs take
// is package_graph_test.cpp).
//
// The test packages are modules built from tests/support/op_package (see
// there for what each build does). Most tests load them into a registry of
// their own; the reset in TearDown withdraws what they registered before that
// registry closes the libraries.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "op/op_info.h"
#include "op/op_package.h"
#include "op/op_package_registry.h"
#include "op/op_registry.h"
#include "serialize/deserializer_registry.h"
#include "test_package_notes.h"

void graph_register_default_package();

using pkgtest::deserializer_registered;
using pkgtest::notes;

namespace {

const std::string kMain = KDU_TEST_OP_PACKAGE_PATH;
const std::string kTwin = KDU_TEST_OP_PACKAGE_TWIN_PATH;
const std::string kHi = KDU_TEST_OP_PACKAGE_HI_PATH;
const std::string kFail = KDU_TEST_OP_PACKAGE_FAIL_PATH;
const std::string kNoName = KDU_TEST_OP_PACKAGE_NONAME_PATH;
const std::string kNoInit = KDU_TEST_OP_PACKAGE_NOINIT_PATH;

kora::op_info_t const* op_info_named(std::string_view name) {
  for (auto const& [type, rec] : kora::get_op_info_map_function()) {
    if (rec.name == name) return &rec;
  }
  return nullptr;
}

int count(std::vector<std::string> const& v, std::string const& s) {
  int n = 0;
  for (auto const& x : v) n += x == s;
  return n;
}

class OpPackages : public testing::Test {
 protected:
  void SetUp() override { notes().clear(); }
  void TearDown() override {
    kora::reset_package_registrations();
    kora::clear_package_tmp_maps();
  }
  // Loads list into the test's registry; returns the exception text, or "".
  std::string load(std::string const& list) {
    registry->parse_package_list(list);
    try {
      registry->load_listed_packages();
    } catch (std::runtime_error const& e) {
      return e.what();
    }
    return "";
  }
  std::unique_ptr<kora::OpPackageRegistry> registry = std::make_unique<kora::OpPackageRegistry>();
};

// ---- the list ----------------------------------------------------------------------

TEST(OpPackageList, SplitsAtCommasAndEndsAtATrailingOne) {
  struct Case {
    char const* list;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"a.so,b.so", {"a.so", "b.so"}},
      {"a.so,,b.so", {"a.so", "b.so"}},
      {",a.so", {"a.so"}},
      {"a.so,", {"a.so"}},
      {",", {}},
      {"", {}},
      {" a.so , b.so", {" a.so ", " b.so"}},  // not trimmed
      {"a.so,b.so,,", {"a.so", "b.so"}},
  };
  for (Case const& c : cases) {
    kora::OpPackageRegistry r;
    r.parse_package_list(c.list);
    EXPECT_EQ(r.pending_paths(), c.paths) << '"' << c.list << '"';
  }
  kora::OpPackageRegistry r;
  r.parse_package_list("a.so");
  r.parse_package_list("b.so,a.so");
  EXPECT_EQ(r.pending_paths(), (std::vector<std::string>{"a.so", "b.so", "a.so"}));
}

TEST(OpPackageNames, SplitQualifyAndDefault) {
  struct Case {
    char const* name;
    char const* package;
    bool valid;
  };
  const Case cases[] = {
      {"pkg::Op", "pkg", true}, {"Op", "", true},     {"", "", true},           {"::Op", "", false},
      {"pkg::", "", false},     {"a::b::c", "", false}, {"a:::b", "", false}, {"p::q:r", "p", true},
  };
  for (Case const& c : cases) {
    const kora::PkgNameSplit s = kora::split_pkg_op_name(c.name);
    EXPECT_EQ(s.package, c.package) << c.name;
    EXPECT_EQ(s.valid, c.valid) << c.name;
  }
  EXPECT_EQ(kora::get_opname_with_default_pkg_prefix("Softmax"), "z::Softmax");
  EXPECT_EQ(kora::get_opname_with_default_pkg_prefix("$Out"), "$Out");
  EXPECT_EQ(kora::get_opname_with_default_pkg_prefix("p::Op"), "p::Op");
  EXPECT_EQ(kora::get_opname_with_default_pkg_prefix(nullptr), "");
  EXPECT_EQ(kora::default_package_name(), "z");
}

TEST(OpPackageNames, RegisteredNamesAndTmpEntries) {
  kora::register_package_name("pkgxyz", 3);  // the length counts, not the NUL
  EXPECT_TRUE(kora::is_package_registered("pkg", 3));
  EXPECT_FALSE(kora::is_package_registered("pkgxyz", 6));
  EXPECT_EQ(kora::registered_packages().max_load_factor(), 1.0f);
  kora::clear_registered_packages();
  EXPECT_FALSE(kora::is_package_registered("pkg", 3));

  kora::package_op_list ops;
  // Rules are graph rewriting's objects; an empty list made here is never destroyed.
  static kora::package_opt_list& opts = *new kora::package_opt_list();
  kora::get_pkg_op_tmp_map()["tmp_pkg"] = &ops;
  kora::get_pkg_opt_tmp_map()["tmp_pkg"] = &opts;
  kora::discard_package_tmp_entries("tmp_pkg", 7);
  EXPECT_EQ(kora::get_pkg_op_tmp_map().count("tmp_pkg"), 0u);
  EXPECT_EQ(kora::get_pkg_opt_tmp_map().count("tmp_pkg"), 0u);
  // A rule list is erased once registered (its rules go to graph rewriting).
  kora::get_pkg_opt_tmp_map()["tmp_pkg"] = &opts;
  kora::register_package_ops("tmp_pkg", 7);
  EXPECT_EQ(kora::get_pkg_opt_tmp_map().count("tmp_pkg"), 0u);
}

TEST(OpPackageNames, DefaultPackageRegistersItsRulesAndName) {
  kora::clear_registered_packages();
  graph_register_default_package();
  EXPECT_TRUE(kora::is_package_registered("z", 1));
  EXPECT_EQ(kora::get_pkg_opt_tmp_map().count("z"), 0u);  // its rule list was handed on
  kora::clear_registered_packages();
}

// ---- loading and registration ---------------------------------------------------------

TEST_F(OpPackages, LoadsFilesAndRegistersTheOpsOfItsOwnName) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(load(kMain), "");
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(notes(), std::vector<std::string>{"init:kdu_test_pkg"});
  ASSERT_EQ(registry->packages().count("kdu_test_pkg"), 1u);
  kora::OpPackageEntry const& e = registry->packages().at("kdu_test_pkg");
  EXPECT_EQ(e.path, kMain);
  EXPECT_TRUE(e.registered);
  EXPECT_NE(e.library, nullptr);
  EXPECT_NE(e.teardown, nullptr);
  EXPECT_EQ(registry->loaded_paths().count(kMain), 1u);
  EXPECT_TRUE(registry->pending_paths().empty());
  EXPECT_TRUE(kora::is_package_registered("kdu_test_pkg", 12));
  EXPECT_EQ(kora::get_pkg_op_tmp_map().count("kdu_test_pkg"), 0u);

  // The op: by its registration string (a package entry), by its name, and
  // its op-info record.
  bool package = false;
  EXPECT_TRUE(deserializer_registered("kdu_test_pkg_AddOne@ff.ff", &package));
  EXPECT_TRUE(package);
  EXPECT_TRUE(kora::is_opname_registered("kdu_test_pkg::AddOne"));
  kora::op_info_t const* rec = op_info_named("kdu_test_pkg_AddOne@ff.ff");
  ASSERT_NE(rec, nullptr);
  EXPECT_TRUE(rec->from_package);
  EXPECT_EQ(rec->cost.val, 256.0f);

  // The skipped definitions: registered nowhere, one message each.
  for (char const* key : {"kdu_test_pkg_Untyped@ff.ff", "kdu_test_pkg_Stray@ff.ff", "kdu_test_pkg_NoSeparator@ff.ff"})
    EXPECT_FALSE(deserializer_registered(key)) << key;
  EXPECT_FALSE(kora::is_opname_registered("other_pkg::Stray"));
  EXPECT_NE(out.find("op_package_ops_opts_registration:34:ERROR:Invalid op definition kdu_test_pkg::Untyped with "
                     "undefined tensor types for package kdu_test_pkg. Skipping this op registration.\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("op_package_ops_opts_registration:30:ERROR:Invalid op definition other_pkg::Stray for package "
                     "kdu_test_pkg. Skipping this op registration.\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("op_package_ops_opts_registration:30:ERROR:Invalid op definition NoSeparator for package "
                     "kdu_test_pkg. Skipping this op registration.\n"),
            std::string::npos)
      << out;

  // The reset withdraws everything; naming the package again registers
  // nothing (it stays filed and marked).
  kora::reset_package_registrations();
  EXPECT_FALSE(deserializer_registered("kdu_test_pkg_AddOne@ff.ff"));
  EXPECT_FALSE(kora::is_opname_registered("kdu_test_pkg::AddOne"));
  EXPECT_EQ(op_info_named("kdu_test_pkg_AddOne@ff.ff"), nullptr);
  EXPECT_FALSE(kora::is_package_registered("kdu_test_pkg", 12));
  EXPECT_TRUE(deserializer_registered("Const"));  // the runtime's own entries stay
  EXPECT_EQ(load(kMain), "");
  EXPECT_FALSE(deserializer_registered("kdu_test_pkg_AddOne@ff.ff"));
  EXPECT_EQ(notes().size(), 1u);  // not initialised again
  EXPECT_EQ(registry->packages().size(), 1u);
}

TEST_F(OpPackages, APathIsLoadedOnce) {
  EXPECT_EQ(load(kMain + "," + kMain), "");
  EXPECT_EQ(load(kMain), "");
  EXPECT_EQ(count(notes(), "init:kdu_test_pkg"), 1);
}

TEST_F(OpPackages, OnlyTheLowByteOfTheStatusCounts) {
  EXPECT_EQ(load(kHi), "");  // returns 0x100
  ASSERT_EQ(registry->packages().count("kdu_test_hi"), 1u);
  EXPECT_TRUE(deserializer_registered("kdu_test_hi_Extra@ff.ff"));
  EXPECT_TRUE(kora::is_opname_registered("kdu_test_hi::Extra"));
}

TEST_F(OpPackages, ASecondLibraryOfAFiledNameClosesSilently) {
  // Both in one list: the twin's entry function replaces the filed package's
  // pending definitions with its own before it is turned away; the filed
  // package's definitions are the ones registered.
  testing::internal::CaptureStdout();
  EXPECT_EQ(load(kMain + "," + kTwin), "");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(notes(), (std::vector<std::string>{"init:kdu_test_pkg", "init:kdu_test_pkg"}));
  EXPECT_EQ(out.find("op_package_registry"), std::string::npos) << out;
  ASSERT_EQ(registry->packages().size(), 1u);
  EXPECT_EQ(registry->packages().at("kdu_test_pkg").path, kMain);
  EXPECT_EQ(registry->loaded_paths().count(kTwin), 0u);
  EXPECT_TRUE(deserializer_registered("kdu_test_pkg_AddOne@ff.ff"));
  EXPECT_FALSE(deserializer_registered("kdu_test_pkg_Extra@ff.ff"));
  EXPECT_EQ(kora::get_pkg_op_tmp_map().count("kdu_test_pkg"), 0u);
  // The twin's path was not recorded: it is tried again (and turned away again).
  EXPECT_EQ(load(kTwin), "");
  EXPECT_EQ(notes().size(), 3u);
  EXPECT_EQ(kora::get_pkg_op_tmp_map().count("kdu_test_pkg"), 0u);
}

TEST_F(OpPackages, FailuresThrowAndFileNothing) {
  struct Case {
    std::string path;
    std::string error;
    std::string message;  // printed besides the OS layer's own
  };
  const Case cases[] = {
      {"/nonexistent/kdu_no_such_pkg.so", "Unable to load op pkg '/nonexistent/kdu_no_such_pkg.so'",
       "op_package_registry:49:ERROR:Unable to load op pkg /nonexistent/kdu_no_such_pkg.so\n"},
      {kNoInit, "Unable to find the op package initialization function op_pkg_init in op package " + kNoInit, ""},
      {kFail, "Unable to initialize op package " + kFail, ""},
      {kNoName, "Invalid op package (" + kNoName + "):  Package name null or empty.", ""},
  };
  for (Case const& c : cases) {
    kora::OpPackageRegistry r;
    r.parse_package_list(c.path);
    testing::internal::CaptureStdout();
    std::string error;
    try {
      r.load_listed_packages();
    } catch (std::runtime_error const& e) {
      error = e.what();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, c.error);
    if (!c.message.empty()) {
      EXPECT_NE(out.find(c.message), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find("op_package_registry"), std::string::npos) << out;
    }
    EXPECT_TRUE(r.packages().empty()) << c.path;
    EXPECT_TRUE(r.loaded_paths().empty()) << c.path;
    EXPECT_EQ(r.pending_paths(), std::vector<std::string>{c.path});
  }
  // The failing packages entered definitions before they failed: none is left
  // behind in the temporary map, none registered.
  EXPECT_EQ(kora::get_pkg_op_tmp_map().count("kdu_test_fail"), 0u);
  EXPECT_EQ(kora::get_pkg_op_tmp_map().count(""), 0u);
  EXPECT_FALSE(deserializer_registered("kdu_test_fail_Extra@ff.ff"));
  EXPECT_EQ(count(notes(), "init:kdu_test_fail"), 1);
}

TEST_F(OpPackages, AFailureEndsTheListAndKeepsItPending) {
  const std::string bad = "/nonexistent/kdu_no_such_pkg.so";
  testing::internal::CaptureStdout();
  const std::string error = load(kMain + "," + bad + "," + kHi);
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(error, "Unable to load op pkg '" + bad + "'");
  // The package before the failing path is filed but not registered; the
  // one after it is not loaded; the list stays pending.
  ASSERT_EQ(registry->packages().size(), 1u);
  EXPECT_FALSE(registry->packages().at("kdu_test_pkg").registered);
  EXPECT_FALSE(deserializer_registered("kdu_test_pkg_AddOne@ff.ff"));
  EXPECT_EQ(registry->pending_paths(), (std::vector<std::string>{kMain, bad, kHi}));
  EXPECT_EQ(notes(), std::vector<std::string>{"init:kdu_test_pkg"});
}

TEST_F(OpPackages, TeardownRunsOncePerPackageInNameOrder) {
  EXPECT_EQ(load(kMain + "," + kHi), "");
  kora::reset_package_registrations();
  notes().clear();
  registry.reset();
  EXPECT_EQ(notes(), (std::vector<std::string>{"teardown:kdu_test_hi", "teardown:kdu_test_pkg"}));
}

}  // namespace
