// The op-info registry, the op type registry, package op records and their
// withdrawal, package parameter maps and cost functions.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <typeindex>

#include "op/op_info.h"
#include "op/op_registry.h"
#include "op/package_params.h"
#include "op/wrapper_ops.h"
#include "op_test_util.h"

namespace {

// Exercises the process-wide tables through which ops are described, found and built, and the
// costs that decide between candidates. Tests register their own types and factories, let
// op_factory_generate choose among them, and use the count of live CostOp objects to see that
// losers are freed. One test takes a package op the whole way: registration, callback, building,
// preparing, running and withdrawal. Registrations outlive the test that made them, so the
// Registries fixture withdraws the package ones after each test. Cost functions and package
// parameter maps need no such cleanup and are tested without the fixture.
int live_candidates = 0;

// Each K is a distinct type, which matters because cost records are looked up by type.
template <int K>
class CostOp : public kora::MetaOpBase {
 public:
  CostOp(Graph& g, unsigned long long id) : MetaOpBase(g, id) { ++live_candidates; }
  ~CostOp() override { --live_candidates; }
  GraphStatus execute() const override { return 0; }
};

// Builds a candidate from nothing but the graph and id. Deletion is enabled, so dropping a losing
// candidate runs its destructor and lowers live_candidates.
template <int K>
kora::op_uptr make_cost_op(kora::OpIoPtrs const& io, unsigned long long id, kora::simple_op_factory_fn) {
  return kora::op_uptr(new CostOp<K>(*io.graph, id), kora::DeleterWithDisable<Op>(false));
}
// Stands for a factory that declines: the empty pointer must be passed over, not chosen.
kora::op_uptr make_nothing(kora::OpIoPtrs const&, unsigned long long, kora::simple_op_factory_fn) {
  return kora::op_uptr(nullptr, kora::DeleterWithDisable<Op>(false));
}

// Gives a type a fixed cost. The first record of a type wins, so a second call for the same type
// would change nothing.
void give_cost(std::type_info const& t, float v) {
  kora::register_op_info(t, kora::cost_function_t{&kora::cost_function_t::simple_cost_function, v}, 0,
                         static_cast<kora::simple_op_factory_fn>(nullptr), false, "");
}

class Registries : public testing::Test {
 protected:
  // Runs even when an assertion ends the test early, so leftover factories cannot become
  // candidates in a later test.
  void TearDown() override { kora::reset_package_registrations(); }
  Graph g;
};

TEST_F(Registries, OpInfoKeepsTheFirstRecordOfAType) {
  struct Twice {};
  auto first = kora::register_op_info(typeid(Twice), kora::cost_func_from_str("FAST"), 0x4,
                                      static_cast<kora::op_factory_fn>(nullptr), false, "z::Twice");
  // The second call returns the existing record and false; its 0x8 and "z::Other" are dropped.
  auto second = kora::register_op_info(typeid(Twice), kora::cost_func_from_str("SNAIL"), 0x8,
                                       static_cast<kora::op_factory_fn>(nullptr), false, "z::Other");
  EXPECT_TRUE(first.second);
  EXPECT_FALSE(second.second);
  EXPECT_EQ(first.first, second.first);
  kora::op_info_t const* rec = kora::op_info_map_lookup(std::type_index(typeid(Twice)));
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->flags, 0x4u);
  EXPECT_EQ(rec->name, "z::Twice");
  EXPECT_EQ(kora::op_info_map_inst_p, &kora::get_op_info_map_function());
  struct Never {};
  EXPECT_EQ(kora::op_info_map_lookup(std::type_index(typeid(Never))), nullptr);
}

TEST_F(Registries, GenerateKeepsTheFirstOfTheCheapest) {
  give_cost(typeid(CostOp<1>), 10.0f);
  give_cost(typeid(CostOp<2>), 10.0f);
  give_cost(typeid(CostOp<3>), 5.0f);
  const kora::string_tag_t tie = kora::string_tag_t::map_str("optest::Tie");
  kora::register_op(tie, &make_nothing, nullptr, true);
  // Both built candidates cost 10, and registration order settles the tie: a later one has to be
  // strictly cheaper to replace the one held.
  kora::register_op(tie, &make_cost_op<1>, nullptr, true);
  kora::register_op(tie, &make_cost_op<2>, nullptr, true);
  kora::OpIoPtrs io(g, 5, tie, {}, {});
  {
    // The inner block keeps the winner alive for the count of 1 and then frees it, so that the
    // final count can reach 0.
    kora::op_uptr op = kora::op_factory_generate(io, 5);
    ASSERT_TRUE(op);
    EXPECT_EQ(typeid(*op), typeid(CostOp<1>));
    EXPECT_EQ(live_candidates, 1);  // the loser was released
  }
  // A type without a cost function (2^48) loses to one that costs less.
  const kora::string_tag_t cheap = kora::string_tag_t::map_str("optest::Cheap");
  kora::register_op(cheap, &make_cost_op<4>, nullptr, true);
  kora::register_op(cheap, &make_cost_op<3>, nullptr, true);
  kora::OpIoPtrs io2(g, 6, cheap, {}, {});
  EXPECT_EQ(typeid(*kora::op_factory_generate(io2, 6)), typeid(CostOp<3>));
  // Nothing builds: empty.
  const kora::string_tag_t empty = kora::string_tag_t::map_str("optest::Empty");
  kora::register_op(empty, &make_nothing, nullptr, true);
  kora::OpIoPtrs io3(g, 7, empty, {}, {});
  EXPECT_FALSE(kora::op_factory_generate(io3, 7));
  EXPECT_EQ(live_candidates, 0);
}

TEST_F(Registries, NameQueryAnswersOnlyForTheTypeRegistry) {
  EXPECT_FALSE(kora::is_opname_registered("z::TestAddScalar"));  // op tables register by signature
  kora::register_op(kora::string_tag_t::map_str("optest::Named"), &make_nothing, nullptr, true);
  EXPECT_TRUE(kora::is_opname_registered("optest::Named"));
  kora::reset_package_registrations();
  EXPECT_FALSE(kora::is_opname_registered("optest::Named"));
}

// A package op: one input, one float output (tensor-info key 2), copies.
struct EchoImpl : kora::SimpleOpBase {
  std::type_info const& get_type() const override { return typeid(EchoImpl); }
  uint32_t num_inputs() const override { return 1; }
  uint32_t num_outputs(void const*) const override { return 1; }
  // One code per output; the 2 here produces the output tensor whose name is checked as "ff"
  // below.
  uint8_t const* output_type_codes() const override {
    static const uint8_t codes[] = {2};
    return codes;
  }
  bool check(kora::OpIoPtrs const&, bool) override { return true; }
  GraphStatus execute(std::vector<Tensor const*> const* in, std::vector<tensor_uptr>* out) override {
    ++runs;
    return (*in)[0] != nullptr && (*out)[0] != nullptr ? 0 : 1;
  }
  // Static because the test never holds the EchoImpl object itself, which sits inside the wrapper
  // op.
  static inline int runs = 0;
};

std::unique_ptr<kora::SimpleOpBase> make_echo(uint32_t, uint32_t, Tensor const* const*, OutputDef const* const*,
                                              Graph&) {
  return std::make_unique<EchoImpl>();
}
kora::op_uptr echo_deserializer(kora::Deserializer& d, Graph& g) {
  return kora::deserialize_simple_op_wrapper(g, d, std::make_unique<EchoImpl>(), &kora::graph_crate(g));
}
bool deserializer_seen_at_callback = false;
int echo_callback() {
  // Notes whether the deserializer is already registered at the moment the callback runs.
  deserializer_seen_at_callback = kora::op_deserializer_registry().count("optest_Echo@ff*2") != 0;
  return 0;
}

TEST_F(Registries, PackageOpsRegisterAndAreWithdrawn) {
  // Without a factory, make_op_wrapper returns 0 and leaves the deserializer registry untouched.
  kora::PackageOpStorageBase none("optest", "Nothing", "optest_Nothing@t", nullptr, typeid(EchoImpl), nullptr,
                                  &echo_deserializer, "FAST", 0);
  EXPECT_EQ(none.make_op_wrapper(), 0);
  EXPECT_EQ(kora::op_deserializer_registry().count("optest_Nothing@t"), 0u);

  kora::PackageOpStorageBase echo("optest", "Echo", "optest_Echo@ff*2", &make_echo, typeid(EchoImpl),
                                  &echo_callback, &echo_deserializer, "FAST", 0x4);
  EXPECT_EQ(echo.name(), "optest::Echo");
  EXPECT_NE(echo.make_op_wrapper(), 0);
  // The deserializer goes in before the callback is run, so a callback can count on finding it.
  EXPECT_TRUE(deserializer_seen_at_callback);
  EXPECT_TRUE(kora::is_opname_registered("optest::Echo"));
  ASSERT_EQ(kora::op_deserializer_registry().count("optest_Echo@ff*2"), 1u);
  EXPECT_TRUE(kora::op_deserializer_registry().at("optest_Echo@ff*2").package);
  kora::op_info_t const* rec = kora::op_info_map_lookup(std::type_index(typeid(EchoImpl)));
  ASSERT_NE(rec, nullptr);
  EXPECT_TRUE(rec->from_package);
  EXPECT_TRUE(rec->simple);

  // Building the op for a node: the wrapper around the package's object.
  optest::BlockPool pool;
  // pool is declared before the graph because the graph's PoolAllocator keeps a bare pointer to
  // it; op comes later still, so it is destroyed before both.
  auto pg = optest::make_graph(pool);
  const unsigned dims[4] = {1, 1, 1, 2};
  TensorShape<4> in(dims);
  OutputDef od = optest::odef(DType::Float32, {1, 1, 1, 2});
  kora::OpIoPtrs io(*pg, 9, kora::string_tag_t::map_str("optest::Echo"), {&in}, {&od});
  kora::op_uptr op = kora::op_factory_generate(io, 9);
  ASSERT_TRUE(op);
  EXPECT_STREQ(op->true_name(), "optest_Echo@ff*2");
  // The wrapper reports the package's own type, the same key under which the info record was found
  // above.
  EXPECT_EQ(op->get_type_extended(), typeid(EchoImpl));
  EXPECT_EQ(op->cost(), 256.0f);
  EXPECT_EQ(op->get_flag_word(), 0x4u);
  EXPECT_EQ(op->num_inputs_outputs(), std::make_pair(1u, 1u));
  EXPECT_STREQ(op->get_input_output(0, false)->true_name(), "ff");
  EXPECT_EQ(op->prepare(io, false), 5);  // check answered true before the final pass
  EXPECT_EQ(op->prepare(io, true), 0);
  // EchoImpl::execute returns 0 only if both tensor pointers are set, so this also shows that the
  // wrapper hands over its input and output.
  EXPECT_EQ(op->execute(), 0);
  EXPECT_EQ(EchoImpl::runs, 1);

  // op still exists at this point, so destroying a built op must not depend on its registry
  // entries.
  kora::reset_package_registrations();
  EXPECT_FALSE(kora::is_opname_registered("optest::Echo"));
  EXPECT_EQ(kora::op_deserializer_registry().count("optest_Echo@ff*2"), 0u);
  EXPECT_EQ(kora::op_info_map_lookup(std::type_index(typeid(EchoImpl))), nullptr);
  // What the runtime registered itself stays.
  EXPECT_EQ(kora::op_deserializer_registry().count("TestAddScalar@ff*2.nf"), 1u);
  EXPECT_EQ(kora::op_deserializer_registry().count("@DummyOp1"), 1u);
}

TEST(CostFunctions, NamesValuesAndComparison) {
  struct Case {
    char const* name;
    float value;
  };
  // Names must match whole and in upper case. Anything else, such as "snail", "FAS" or the empty
  // name, gets 2^48, the cost of a type without a record, and so ranks even behind SNAIL at 2^32.
  const Case cases[] = {{"FREE", std::ldexp(1.0f, -64)}, {"FAST", 256.0f},          {"SNAIL", std::ldexp(1.0f, 32)},
                        {"snail", std::ldexp(1.0f, 48)}, {"FASTER", std::ldexp(1.0f, 48)}, {"", std::ldexp(1.0f, 48)},
                        {"FAS", std::ldexp(1.0f, 48)}};
  for (Case const& c : cases) {
    kora::cost_function_t f = kora::cost_func_from_str(c.name);
    EXPECT_EQ(f.fn, &kora::cost_function_t::simple_cost_function) << c.name;
    // A null op is enough here because the simple function answers from the value stored in the
    // cost object.
    EXPECT_EQ(f(nullptr), c.value) << c.name;
  }
  auto cmp = kora::cost_func_from_str("FREE").compare(kora::cost_func_from_str("FAST"));
  EXPECT_EQ(cmp.result, -1);
  EXPECT_TRUE(cmp.comparable);
  EXPECT_EQ(kora::cost_func_from_str("FAST").compare(kora::cost_func_from_str("FREE")).result, 1);
  // NaN is neither less nor greater than 256, so the result is 0.
  kora::cost_function_t nan{&kora::cost_function_t::simple_cost_function, std::nanf("")};
  EXPECT_EQ(nan.compare(kora::cost_func_from_str("FAST")).result, 0);
  // Costs are comparable only when both use the simple function: 1 against 256 would otherwise
  // give -1, but here the result is 0 and marked as not comparable.
  kora::cost_function_t own{[](kora::cost_function_t const&, Op const*) { return 1.0f; }, 1.0f};
  auto other = own.compare(kora::cost_func_from_str("FAST"));
  EXPECT_EQ(other.result, 0);
  EXPECT_FALSE(other.comparable);
}

TEST(PackageParams, MapListsAndNames) {
  kora::param_map_t m;
  std::vector<kora::ParamConfig_t>* list = kora::add_to_param_map(m, "pkg");
  ASSERT_NE(list, nullptr);
  // A package name can be added once; null tells the caller that its list already exists.
  EXPECT_EQ(kora::add_to_param_map(m, "pkg"), nullptr);
  int datum = 0;
  kora::add_package_individual_param_config(list, "axis", true, &datum);
  ASSERT_EQ(m["pkg"].size(), 1u);
  EXPECT_EQ(m["pkg"][0].name, "axis");
  EXPECT_TRUE(m["pkg"][0].flag);
  // The entry keeps the address it was given, not a copy of the int, so the caller's object has to
  // outlive any use of it.
  EXPECT_EQ(m["pkg"][0].data, &datum);
  EXPECT_EQ(kora::combine_pkg_op_name("q", "Conv2d"), "q::Conv2d");
}

}  // namespace
