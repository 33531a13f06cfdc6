// Rule registration: passes, chains, the op-name index, reset, package
// registration through kora::add_package_opt and concurrent graph
// construction while a package registers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "op/op_package.h"
#include "op/op_registry.h"
#include "rewrite/constant_builders.h"
#include "rewrite/replacement.h"
#include "rewrite_test_util.h"

namespace {

using namespace rw_test;
using kora::entire_defopt;
using kora::GraphOptInfo;

// Returns the matched node's own reference, so a rule built with it has a callable replacement
// without making new nodes.
OpRef keep(kora::Replacement&, OpDef const& n) { return OpRef(n.id); }
kora::replacement_fn keep_fn() { return kora::replacement_fn::from_plain(&keep); }

// The name is a template argument so that &rule_on<kA> and &rule_on<kB> are two plain function
// pointers, the form in which add_package_opt takes a definition. A string literal cannot be a
// template argument, which is why the names are arrays at namespace scope.
template <char const* Name>
entire_defopt rule_on() {
  return {P(Name, {"x"}), kora::constraint_fn::from_plain(&kora::constraint_always_true), keep_fn()};
}
constexpr char kA[] = "A";
constexpr char kB[] = "B";

entire_defopt rule_false() {
  return {P("A", {"x"}), kora::constraint_fn::from_plain(&kora::constraint_always_false), keep_fn()};
}
entire_defopt rule_star() { return {P("A", {"*"}), {}, keep_fn()}; }
entire_defopt rule_no_replacement() { return {P("A", {"x"}), {}, {}}; }
// The constraint pairs a null function with a non-null second pointer, so it is neither an empty
// constraint nor a callable one. The dummy is static so that its address stays valid after the
// function returns.
entire_defopt rule_bad_constraint() {
  static int dummy;
  return {P("A", {"x"}), kora::constraint_fn(nullptr, &dummy), keep_fn()};
}
entire_defopt rule_null_name() { return {std::make_unique<MatchAstNode>(nullptr, "t", MatchAstNode::fixed, 0, nullptr), {}, keep_fn()}; }

// One rule per distinct name, for the index tests.
std::vector<std::string>& index_names() {
  // rule_named hands out c_str() pointers into these strings, so the vector is filled completely
  // before a rule is defined. Growing it afterwards could move the strings and leave those
  // pointers dangling.
  static std::vector<std::string> n;
  return n;
}
// The rules of the index test share one definition function, and this counter gives the next call
// the next name. Rule i gets name i as long as definitions run once and in list order. There is no
// bounds check, so there must be at least as many names as calls.
std::atomic<int> next_index_name{0};
entire_defopt rule_named() {
  return {P(index_names()[size_t(next_index_name++)].c_str(), {}), {}, keep_fn()};
}

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    kora::reset_optimization_passes();
    reset_process();
  }
  // This runs after the locals of the test body are destroyed. A test whose rule list is a local
  // therefore has to reset the passes itself before it returns; tests with a static list can rely
  // on this call.
  void TearDown() override { kora::reset_optimization_passes(); }
};

TEST_F(Registration, PassesChainsFlagsAndConstants) {
  kora::package_opt_list list;
  kora::add_package_opt(list, 5, 0x0F, &rule_on<kA>);
  kora::add_package_opt(list, 5, 0, &rule_on<kA>);
  kora::add_package_opt(list, 5, 0x100, &rule_on<kB>);
  kora::add_package_opt(list, 7, 0, &rule_false);
  EXPECT_EQ(list[1]->flags, 1u);
  GraphOptInfo::populate_package_optimization_map(list);
  auto& passes = kora::get_optimization_passes();
  ASSERT_EQ(passes.size(), 2u);
  auto& p5 = passes.at(5);
  EXPECT_EQ(p5.rule_count, 3u);
  // The pass flags are not a plain OR of the flags given: 0x0F, 0 and 0x100 would give 0x10F. Bit
  // 8 of the third rule arrives, while bits 0, 2 and 3 of the first do not.
  EXPECT_EQ(p5.flags, 0x102u);
  EXPECT_EQ(p5.index.capacity, 64u);
  // Rules and names are counted apart: two rules on A and one on B make three rules but two index
  // entries, and the two A rules share one chain.
  EXPECT_EQ(p5.index.n_names, 2u);
  GraphOptInfo* first = p5.first_rule(tag("t::A"));
  EXPECT_EQ(first, list[1].get());  // newest first
  EXPECT_EQ(first->next, list[0].get());
  EXPECT_EQ(list[0]->next, nullptr);
  EXPECT_EQ(p5.first_rule(tag("t::Z")), nullptr);
  EXPECT_TRUE(list[0]->constraint.is_null());          // always true: dropped
  EXPECT_EQ(kora::constant_constraint_value(list[3]->constraint), 0);  // always false: kept
  // The mask has 64 bits and a name picks its bit by the low six bits of its hash, so two names
  // may share one. Only A's own bit is compared, because B's bit may be set beside it.
  EXPECT_EQ(p5.name_mask & (1ull << (tag("t::A").hash() & 63)), 1ull << (tag("t::A").hash() & 63));
  EXPECT_STREQ(list[0]->get_debug_filepos(), "<none>");

  kora::reset_optimization_passes();
  EXPECT_TRUE(kora::get_optimization_passes().empty());
  for (auto const& r : list) {  // no rule keeps a closure of the cleared crate
    EXPECT_TRUE(r->replacement.is_null());
    EXPECT_TRUE(r->constraint.is_null());
  }
  // The reset emptied the replacements and constraints, so this second pass over the same list has
  // to compile the rules again; the count of 3 and the callable replacement show that it did.
  GraphOptInfo::populate_package_optimization_map(list);  // inserted anew
  EXPECT_EQ(kora::get_optimization_passes().at(5).rule_count, 3u);
  EXPECT_TRUE(list[0]->replacement.callable());
  kora::reset_optimization_passes();  // the passes point at the list's rules
}

TEST_F(Registration, IndexGrowsAtTheThirtyFourthName) {
  index_names().clear();
  next_index_name = 0;
  char buf[16];
  for (int i = 0; i < 40; ++i) {
    std::snprintf(buf, sizeof buf, "N%d", i);
    index_names().push_back(buf);
  }
  kora::package_opt_list list;
  for (int i = 0; i < 40; ++i) kora::add_package_opt(list, 1, 0, &rule_named);
  auto& passes = kora::get_optimization_passes();
  for (int i = 0; i < 40; ++i) {
    // The rules go in one at a time, not as a list, so that the capacity can be read after each
    // new name.
    GraphOptInfo::insert_optimization(passes, list[size_t(i)].get());
    auto const& ix = passes.at(1).index;
    // With i = 32 the 33rd name still fits in 64 slots; with i = 33 the 34th makes the index grow
    // fourfold to 256.
    EXPECT_EQ(ix.capacity, i < 33 ? 64u : 256u) << i;
  }
  // Looking up all 40 names after the growth shows that the entries made in the smaller table were
  // carried over with their rules.
  for (int i = 0; i < 40; ++i) {
    std::snprintf(buf, sizeof buf, "t::N%d", i);
    EXPECT_EQ(passes.at(1).first_rule(tag(buf)), list[size_t(i)].get());
  }
  kora::reset_optimization_passes();  // the passes point at the list's rules
}

// A package rule that fails to compile passes its error out of the
// registration: the rules before it stay inserted, the ones after it are
// not reached, and a rule left uncompiled never applies.
TEST_F(Registration, AMalformedPackageRuleFailsTheRegistration) {
  struct Bad {
    entire_defopt (*fn)();
    // A null text means that the message is not compared; any std::exception is then accepted.
    char const* what;
  } const bad[] = {
      {&rule_star, "ref is root op?"},
      {&rule_no_replacement, "rule without replacement"},
      {&rule_bad_constraint, "rule with a malformed constraint"},
      {&rule_null_name, nullptr},
      {nullptr, "rule without definition function"},
  };
  for (Bad const& b : bad) {
    SCOPED_TRACE(b.what != nullptr ? b.what : "null root name");
    // The passes are reset before the list is cleared, because they still point at the rules of
    // the previous round.
    kora::reset_optimization_passes();
    static kora::package_opt_list list;
    list.clear();
    kora::add_package_opt(list, 1, 0, &rule_on<kB>);
    // The bad rule sits between two good ones, so one registration shows both what stays inserted
    // before the error and what is not reached after it.
    kora::add_package_opt(list, 1, 0, b.fn);
    kora::add_package_opt(list, 1, 0, &rule_on<kA>);
    kora::get_pkg_opt_tmp_map()["rwpkg"] = &list;
    // The output is captured and thrown away. The catch below keeps the exception inside the loop,
    // so the capture is ended on the failing path too.
    testing::internal::CaptureStdout();
    try {
      kora::register_package_opts("rwpkg", 5);
      ADD_FAILURE() << "no exception";
    } catch (std::exception const& e) {
      if (b.what != nullptr) {
        EXPECT_STREQ(e.what(), b.what);
      }
    }
    (void)testing::internal::GetCapturedStdout();
    // The package name set for the registration is still in place after the exception.
    EXPECT_EQ(MatchBuilder::pkg_flag, "rwpkg");
    auto& p = kora::get_optimization_passes().at(1);
    EXPECT_EQ(p.rule_count, 1u);
    EXPECT_EQ(p.first_rule(tag("t::B")), list[0].get());
    EXPECT_EQ(p.first_rule(tag("t::A")), nullptr);
    // A null pattern marks a rule that was not compiled. It holds for the failing rule and also
    // for the one behind it, which was not reached.
    EXPECT_EQ(list[1]->pattern, nullptr);
    EXPECT_EQ(list[2]->pattern, nullptr);
    GraphFixture f;
    OutputDef o = odef(DType::Float32, {1});
    f.node("In", (1ull << 32) | 1, {}, o);
    OpDef* a = f.node("A", (1ull << 32) | 2, {(1ull << 32) | 1}, o);
    kora::GraphOptContext ctx(f.g);
    // list[2] is the rule on A and the node is an A, so it would match if it had been compiled.
    // The refusal comes from the missing pattern.
    EXPECT_FALSE(ctx.attempt(*list[2], *a));
    kora::get_pkg_opt_tmp_map().erase("rwpkg");
  }
}

TEST_F(Registration, ResetMakesTheNextGraphRegisterTheDefaultPackage) {
  Graph::init_once(false);  // what the graph registry runs before making a graph
  EXPECT_TRUE(kora::is_package_registered("z", 1));
  kora::reset_package_registrations();
  // The reset has to clear the package entry as well as the once flag checked next; the second
  // init_once then registers "z" again.
  EXPECT_FALSE(kora::is_package_registered("z", 1));
  EXPECT_FALSE(kora::default_package_once_flag());
  Graph::init_once(false);
  EXPECT_TRUE(kora::is_package_registered("z", 1));
}

// Eight threads build graphs (the first of them registers package "z") and
// make builder closures while a package registers and withdraws its rules.
TEST_F(Registration, ConcurrentGraphConstructionWhileAPackageRegisters) {
  // The list is static so that the rules outlive the test body, since the passes may point at them
  // until TearDown.
  static kora::package_opt_list list;
  list.clear();
  std::atomic<bool> stop{false};
  std::vector<std::thread> builders;
  for (int t = 0; t < 8; ++t) {
    builders.emplace_back([&stop] {
      // A builder stops after 40 graphs or as soon as the registering thread has finished. The
      // builders check nothing themselves; a race would show as a crash or in a thread sanitizer
      // run.
      for (int i = 0; i < 40 && !stop.load(); ++i) {
        Graph::init_once(false);
        Graph g(1, nullptr, 0);
        GraphFixture f;  // and a few nodes
        const OutputDef o = odef(DType::Float32, {1});
        f.node("In", (1ull << 32) | 1, {}, o);
        f.node("A", (1ull << 32) | 2, {(1ull << 32) | 1}, o);
        (void)kora::gen_ConstMat_i32__func(std::vector<int>{1, i, i});
        (void)kora::repl::Operand(tag("x"));
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    // The list is not cleared between rounds, so round r hands over r + 1 rules. Even rounds add B
    // to passes 0 and 2, odd rounds add A to passes 1 and 3.
    kora::add_package_opt(list, round % 4, 0, round % 2 ? &rule_on<kA> : &rule_on<kB>);
    kora::get_pkg_opt_tmp_map()["cpkg"] = &list;
    kora::register_package_opts("cpkg", 4);
    // This withdraws the registrations after rounds 49, 99, 149 and 199, while builders may be
    // inside init_once.
    if (round % 50 == 49) kora::reset_package_registrations();
  }
  stop = true;
  for (auto& t : builders) t.join();
  // The withdrawal in round 199 can come after the last init_once of the builders, so "z" is
  // registered once more here before the check.
  Graph::init_once(false);
  EXPECT_TRUE(kora::is_package_registered("z", 1));
}

}  // namespace
