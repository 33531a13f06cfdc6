#pragma once
// Replacement builders: the function objects of a rule's right-hand side.
// Each builder is called once, when the rule is registered, and returns a
// replacement function whose closure lives in the lambda crate; when the
// rule fires the function returns the id of an existing node or of a node it
// has just made.
#include <vector>

#include "kdu_export.h"
#include "rewrite/rule_apply.h"

namespace kora {

using bool_value_fn = OptFunction<bool(constraint_lib::Constraint const&)>;
using int_value_fn = OptFunction<int(constraint_lib::Constraint const&)>;
using float_value_fn = OptFunction<float(constraint_lib::Constraint const&)>;
using dtype_value_fn = OptFunction<DType(constraint_lib::Constraint const&)>;

namespace repl {

struct KDU_EXPORT ReplFunc_general : replacement_fn {
  ReplFunc_general() = default;
  ReplFunc_general(replacement_fn f) : replacement_fn(f) {}  // NOLINT(google-explicit-constructor)
};

// A replacement function, a fixed reference or an operand name.
struct KDU_EXPORT ReplFunc_or_Operand : replacement_fn {
  ReplFunc_or_Operand(replacement_fn f) : replacement_fn(f) {}  // NOLINT(google-explicit-constructor)
  ReplFunc_or_Operand(OpRef const& r);                         // NOLINT(google-explicit-constructor)
  ReplFunc_or_Operand(char const* operand);                    // NOLINT(google-explicit-constructor)
};

// The reference bound to a pattern name.
KDU_EXPORT replacement_fn Operand(string_tag_t name);
// Decided now: no closure.
inline ReplFunc_or_Operand SELECT(bool c, ReplFunc_or_Operand a, ReplFunc_or_Operand b) { return c ? a : b; }
inline ReplFunc_general SELECT(bool c, ReplFunc_general a, ReplFunc_general b) { return c ? a : b; }
KDU_EXPORT replacement_fn SELECT(bool c, char const* a, char const* b);
// Decided when the rule fires.
KDU_EXPORT replacement_fn SELECT_func(bool_value_fn c, ReplFunc_or_Operand a, ReplFunc_or_Operand b);
// A new node name (qualified with package unless it starts with "$" or
// holds "::"; a null name throws std::invalid_argument) over the results of
// the n input functions.
KDU_EXPORT replacement_fn Op_inner(char const* name, char const* package, int n, replacement_fn const* inputs);
// Modifiers: the sub-builder sees a look-alike of the rewritten node.
KDU_EXPORT replacement_fn WITH_output_like(ReplFunc_or_Operand like, replacement_fn builder, int mode);
KDU_EXPORT replacement_fn WITH_OUTPUT_TYPE(DType t, long zero_offset, float step, replacement_fn builder);
KDU_EXPORT replacement_fn WITH_OUTPUT_TYPE_func(dtype_value_fn t, int_value_fn zero_offset, float_value_fn step,
                                                replacement_fn builder);
KDU_EXPORT replacement_fn WITH_MULTI_OUT(unsigned n, replacement_fn builder);
// A shape node with the rank and dims of the source's output.
KDU_EXPORT replacement_fn gen_ShapeOf(ReplFunc_or_Operand source);

// ---- immediate forms ----
KDU_EXPORT OpDef immed_modifier(Replacement& rp, OpRef const& like, OpDef const& d, int mode);
KDU_EXPORT OpDef immed_modifier_OPID(Replacement& rp, OpRef const& like, OpDef const& d);
KDU_EXPORT OpDef immed_WITH_MULTI_OUT(OpDef const& d, unsigned n);
KDU_EXPORT unsigned long long gen_node(string_tag_t name, std::vector<OpRef> const& inputs, OpDef const& like,
                                       char const* package, OpDef const* tmpl = nullptr);
KDU_EXPORT unsigned long long gen_node(string_tag_t name, unsigned n, OpRef const* inputs, OpDef const& like,
                                       char const* package, OpDef const* tmpl = nullptr);
// Whether a node a may take b's split history.
KDU_EXPORT bool split_inheritance(OpDef const& a, OpDef const* b);

}  // namespace repl
}  // namespace kora
