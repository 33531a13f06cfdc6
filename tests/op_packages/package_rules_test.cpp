// A loaded op package registers rewrite rules: they are filed under the
// package's qualified op names, and the filed rule rewrites a small graph
// (through a driver local to this test: the runtime has none). The reset
// withdraws the rules.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "graph/graph.h"
#include "op/op_package.h"
#include "op/op_package_registry.h"
#include "op/op_registry.h"
#include "rewrite/constant_read.h"
#include "rewrite/optimize.h"
#include "rewrite/rule_apply.h"
#include "test_package_notes.h"

namespace {

const std::string kMain = KDU_TEST_OP_PACKAGE_PATH;
constexpr unsigned long long kHi = 1ull << 32;

kora::string_tag_t tag(char const* s) { return kora::string_tag_t::map_str(s); }

// Tries the rules of every pass, in priority order, on every node once.
int rewrite_once(Graph& g) {
  kora::GraphOpDefs& defs = kora::graph_opdefs(g);
  std::vector<unsigned long long> ids;
  for (auto const& [id, e] : defs.opdefs()) ids.push_back(id);
  int done = 0;
  for (auto const& [prio, pass] : kora::get_optimization_passes()) {
    (void)prio;
    for (unsigned long long id : ids) {
      OpDef* d = defs.find(id);
      if (d == nullptr || (d->flags() & kOpDefDeleted) != 0) continue;
      for (kora::GraphOptInfo* r = pass.first_rule(d->name); r != nullptr; r = r->next) {
        kora::GraphOptContext ctx(g);
        if (ctx.attempt(*r, *d)) {
          ++done;
          break;
        }
      }
    }
  }
  return done;
}

TEST(PackageRules, ALoadedPackageFilesItsRulesWhichRewriteAGraph) {
  auto registry = std::make_unique<kora::OpPackageRegistry>();
  testing::internal::CaptureStdout();
  registry->parse_package_list(kMain);
  registry->load_listed_packages();
  (void)testing::internal::GetCapturedStdout();

  // Filed under the name qualified by the package that was registering.
  EXPECT_EQ(MatchBuilder::pkg_flag, "kdu_test_pkg");
  auto& passes = kora::get_optimization_passes();
  ASSERT_EQ(passes.count(7), 1u);
  kora::GraphOptPass const& pass = passes.at(7);
  EXPECT_EQ(pass.rule_count, 1u);
  EXPECT_EQ(pass.flags, 0x10u);
  kora::GraphOptInfo* rule = pass.first_rule(tag("kdu_test_pkg::AddOne"));
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(rule->pattern->root_tag, tag("kdu_test_pkg::AddOne"));
  EXPECT_EQ(rule->next, nullptr);
  EXPECT_EQ(pass.first_rule(tag("z::AddOne")), nullptr);
  EXPECT_EQ(kora::get_pkg_opt_tmp_map().count("kdu_test_pkg"), 0u);

  // In -> AddOne -> AddOne -> Out becomes In -> AddConst(In, 2) -> Out.
  Graph g(1, nullptr, 0);
  kora::GraphOpDefs& defs = kora::graph_opdefs(g);
  OutputDef o{};
  o.rank = 4;
  o.dtype = DType::Float32;
  o.dims[0] = o.dims[1] = o.dims[2] = 1;
  o.dims[3] = 4;
  o.stepsize = 1.0f;
  auto make = [&](char const* name, unsigned long long id, std::vector<OpRef> ins) {
    return defs.make_op_node(tag(name), id, ins.data(), unsigned(ins.size()), &o);
  };
  make("z::In", kHi | 1, {});
  make("kdu_test_pkg::AddOne", kHi | 2, {kHi | 1});
  make("kdu_test_pkg::AddOne", kHi | 3, {kHi | 2});
  OpDef* one = make("kdu_test_pkg::AddOne", kHi | 5, {kHi | 1});  // a single AddOne does not match
  make("z::Out", kHi | 4, {kHi | 3});
  make("z::Out", kHi | 6, {kHi | 5});
  EXPECT_EQ(rewrite_once(g), 1);
  OpDef const* made = defs.find(defs.find(kHi | 4)->inputs[0].id);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->name, tag("kdu_test_pkg::AddConst"));
  ASSERT_EQ(made->inputs.size(), 2u);
  EXPECT_EQ(made->inputs[0].id, kHi | 1);
  OpDef const* two = defs.find(made->inputs[1].id);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(kora::getconst_float_impl(g, *two, 0, 0), std::make_pair(2.0f, true));
  EXPECT_EQ(defs.find(kHi | 6)->inputs[0].id, one->id);

  // Withdrawn by the reset: nothing is filed and the rule no longer applies.
  kora::reset_package_registrations();
  EXPECT_TRUE(kora::get_optimization_passes().empty());
  make("kdu_test_pkg::AddOne", kHi | 7, {kHi | 5});
  kora::GraphOptContext ctx(g);
  EXPECT_FALSE(ctx.attempt(*rule, *defs.find(kHi | 7)));
  kora::clear_package_tmp_maps();
}

}  // namespace
