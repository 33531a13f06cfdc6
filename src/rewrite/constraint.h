#pragma once
// Constraint expressions: the view of a match through which names resolve to
// bound nodes, and the oExp vocabulary of accessors, properties and
// comparisons that rule constraints and builders call.
#include <cstdint>

#include "kdu_export.h"
#include "rewrite/match_op.h"
#include "rewrite/opt_function.h"

namespace kora {
class GraphOptContext;
struct Split_Context;
}

namespace constraint_lib {
using Constraint = kora::MatchOpState;
}

namespace kora {

using constraint_fn = OptFunction<bool(constraint_lib::Constraint const&)>;

KDU_EXPORT bool constraint_always_true(constraint_lib::Constraint const&);
KDU_EXPORT bool constraint_always_false(constraint_lib::Constraint const&);
// 1: the plain invoker over constraint_always_true; 0: over
// constraint_always_false; -1: anything else.
KDU_EXPORT int constant_constraint_value(constraint_fn const& f);

// Element size by DType code (0 outside 1..8), and whether a code is quantised.
KDU_EXPORT unsigned dtype_element_size(DType t);
KDU_EXPORT bool dtype_is_quantized(DType t);

}  // namespace kora

namespace oExp {

using constraint_lib::Constraint;
using kora::string_tag_t;

struct KDU_EXPORT opdef_accessor {
  static OpDef const* get_opdef(Constraint& c, string_tag_t name) { return c.get_opdef(name); }
  static OutputDef const& get_outputdef(Constraint& c, string_tag_t name) { return c.get_outdef(name); }
  static OpDef const* get_opdef(Constraint const& c, OpRef r) { return c.lookup_opdef(r.id); }
  static OutputDef const& get_outputdef(Constraint const& c, OpRef r) { return c.lookup_opdef(r.id)->output_def; }
  static OpRef lookup_operand(Constraint const& c, string_tag_t name) { return c.get_opref(name); }
  // The innermost split context registered under the name in the rule
  // application that c belongs to. None (or c outside a rule application):
  // "no context found" is logged and std::runtime_error thrown, so the rule
  // fails as the slicing builders do.
  static kora::Split_Context& lookup_split(Constraint& c, string_tag_t const& name);
  // std::range_error "bad INPUT_OF index".
  static OpRef get_input_of(Constraint const& c, OpDef const* d, int i);
  // The selector node of output i of ref.
  static OpRef get_output_of(Constraint const& c, OpRef ref, int i);
  // An unknown option logs and gives 0; the unsigned form answers
  // "tcm_size" and "tcm_size_for_tiling" from the constraint.
  template <typename T>
  static T get_option(Constraint const& c, string_tag_t name);
};

struct KDU_EXPORT property_extract_elementsize {
  static unsigned eval(Constraint& c, string_tag_t name);
  static unsigned eval(Constraint const& c, OpRef r);
};

struct KDU_EXPORT property_extract_n_outputs {
  static unsigned eval_common(Constraint const& c, OpDef const* d);
  static unsigned eval(Constraint& c, string_tag_t name) { return eval_common(c, c.get_opdef(name)); }
  static unsigned eval(Constraint const& c, OpRef r) { return eval_common(c, c.lookup_opdef(r.id)); }
};

struct KDU_EXPORT property_data_size {
  static unsigned long long eval(Constraint const& c, OpDef const& d);
  static unsigned long long eval(Constraint& c, string_tag_t name) { return eval(c, *c.get_opdef(name)); }
  static unsigned long long eval(Constraint const& c, OpRef r) { return eval(c, *c.lookup_opdef(r.id)); }
};

struct KDU_EXPORT op_compare_same_encoding {
  static bool eval(Constraint const& c, OpDef const* a, OpDef const* b);
};

struct KDU_EXPORT op_compare_same_shape {
  static bool eval(Constraint const& c, OpDef const* a, OpDef const* b);
};

}  // namespace oExp
