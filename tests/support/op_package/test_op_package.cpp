// A small op package for the op-package tests, built as a loadable module
// (never linked into a test). One source, several builds chosen by compile
// definitions:
//   KDU_TEST_PKG_NAME    the name the entry function reports ("" for none)
//   KDU_TEST_PKG_STATUS  the status it returns (only the low byte counts)
//   KDU_TEST_PKG_NO_INIT build without the "op_pkg_init" entry
//   KDU_TEST_PKG_FULL    enter the full set of op definitions (see below)
//   KDU_TEST_PKG_NS      a namespace of its own for the build's op class, so
//                        that two builds loaded together have distinct types
// The package resolves the runtime's functions against the program that
// loads it. It tells that program what it does through
// kdu_test_op_package_note, when the program defines it.
//
// Op definitions of the full build (package P):
//   P::AddOne   "P_AddOne@ff.ff"   one float input, one float output = input + 1
//   P::Untyped  no simple-op factory: skipped (message 34)
//   other_pkg::Stray, NoSeparator  names not of P: skipped (message 30)
// Other builds enter one definition, P::Extra ("P_Extra@ff.ff").
//
// Rewrite rules of the full build (priority 7, the package's rule list),
// with op names qualified by the package being registered:
//   0  P::AddOne(P::AddOne(x)) -> P::AddConst(x, 2.0f)
//   1  no pattern: refused at registration
#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "crate.h"
#include "kdu_export.h"
#include "op/op_info.h"
#include "op/op_package.h"
#include "op/wrapper_ops.h"
#include "rewrite/constant_builders.h"
#include "rewrite/match_op.h"
#include "rewrite/optimize.h"
#include "rewrite/replacement.h"
#include "tensor/tensor.h"

#ifndef KDU_TEST_PKG_NAME
#define KDU_TEST_PKG_NAME "kdu_test_pkg"
#endif
#ifndef KDU_TEST_PKG_STATUS
#define KDU_TEST_PKG_STATUS 0
#endif
#ifndef KDU_TEST_PKG_NS
#define KDU_TEST_PKG_NS kdu_test_pkg
#endif

extern "C" __attribute__((weak)) void kdu_test_op_package_note(char const* what);

namespace KDU_TEST_PKG_NS {

constexpr char kName[] = KDU_TEST_PKG_NAME;

void note(std::string const& what) {
  if (&kdu_test_op_package_note != nullptr) kdu_test_op_package_note(what.c_str());
}

// output = input + 1, element by element, over the smaller of the two.
class AddOne : public kora::SimpleOpBase {
 public:
  std::type_info const& get_type() const override { return typeid(AddOne); }
  uint32_t num_inputs() const override { return 1; }
  uint32_t num_outputs(void const*) const override { return 1; }
  uint8_t const* output_type_codes() const override {
    static const uint8_t codes[] = {2};  // flat float
    return codes;
  }
  bool check(kora::OpIoPtrs const&, bool) override { return false; }
  GraphStatus execute(std::vector<Tensor const*> const* inputs, std::vector<tensor_uptr>* outputs) override {
    Tensor const* in = (*inputs)[0];
    Tensor* out = (*outputs)[0].get();
    if (in == nullptr || out == nullptr) return 2;
    const long zeros[8] = {};
    float const* src = static_cast<float const*>(in->element_addr(in->rank(), zeros));
    float* dst = static_cast<float*>(out->raw_data());
    const unsigned n_in = in->total_storage_elements();
    const unsigned n_out = out->total_storage_elements();
    const unsigned n = n_in < n_out ? n_in : n_out;
    for (unsigned i = 0; i < n; ++i) dst[i] = src[i] + 1.0f;
    return 0;
  }
};

std::unique_ptr<kora::SimpleOpBase> make_add_one(uint32_t, uint32_t, Tensor const* const*, OutputDef const* const*,
                                                 Graph&) {
  return std::make_unique<AddOne>();
}

kora::op_uptr deserialize_add_one(kora::Deserializer& d, Graph& g) {
  return kora::deserialize_simple_op_wrapper(g, d, std::make_unique<AddOne>(), &kora::graph_crate(g));
}

// The registration strings live as long as the package: the registries keep
// views of them.
std::string const& registration(char const* op) {
  static std::vector<std::unique_ptr<std::string>> strings;
  strings.push_back(std::make_unique<std::string>(std::string(kName) + "_" + op + "@ff.ff"));
  return *strings.back();
}

kora::package_op_list& definitions() {
  static kora::package_op_list list;
  return list;
}

void add_definition(char const* package, char const* op, kora::simple_op_factory_fn simple) {
  definitions().push_back(std::make_unique<kora::PackageOpStorageBase>(
      package, op, registration(op).c_str(), simple, typeid(AddOne), nullptr, &deserialize_add_one, "FAST", 0));
}

void enter_definitions() {
  definitions().clear();
#ifdef KDU_TEST_PKG_FULL
  add_definition(kName, "AddOne", &make_add_one);
  add_definition(kName, "Untyped", nullptr);
  add_definition("other_pkg", "Stray", &make_add_one);
  add_definition(kName, "NoSeparator", &make_add_one);
  definitions().back()->name_ = "NoSeparator";
#else
  add_definition(kName, "Extra", &make_add_one);
#endif
  kora::get_pkg_op_tmp_map()[kName] = &definitions();
}

#ifdef KDU_TEST_PKG_FULL
kora::entire_defopt rule_add_one_twice() {
  char const* pkg = MatchBuilder::pkg_flag.c_str();
  kora::MatchAstSubnode inner_in[1] = {kora::MatchAstSubnode("x")};
  auto inner = std::make_unique<kora::MatchAstNode>("AddOne", pkg, kora::MatchAstNode::fixed, 1, inner_in);
  kora::MatchAstSubnode outer_in[1] = {kora::MatchAstSubnode(std::move(inner))};
  auto root = std::make_unique<kora::MatchAstNode>("AddOne", pkg, kora::MatchAstNode::fixed, 1, outer_in);
  kora::replacement_fn in[] = {kora::repl::Operand(kora::string_tag_t::map_str("x")), kora::gen_ConstScalar_f32(2.0f)};
  return {std::move(root), {}, kora::repl::Op_inner("AddConst", pkg, 2, in)};
}

// Entered once per load of the module: a reload after a reset hands the
// same rules in again, which compiles them anew.
void enter_rules() {
  static kora::package_opt_list rules;
  if (rules.empty()) {
    kora::add_package_opt(rules, 7, 0x10, &rule_add_one_twice);
  }
  kora::get_pkg_opt_tmp_map()[kName] = &rules;
}
#else
void enter_rules() {}
#endif

void teardown() { note(std::string("teardown:") + kName); }

}  // namespace KDU_TEST_PKG_NS

#ifndef KDU_TEST_PKG_NO_INIT
extern "C" KDU_EXPORT int op_pkg_init(kora::OpPackageInitInfo* info) {
  using namespace KDU_TEST_PKG_NS;
  note(std::string("init:") + kName);
  enter_definitions();
  enter_rules();
  info->name = kName;
  info->teardown = &teardown;
  return KDU_TEST_PKG_STATUS;
}
#endif
