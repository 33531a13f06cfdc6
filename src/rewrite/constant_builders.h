#pragma once
// Constant builders: replacement functions that make an int32 or float
// constant for the node being rewritten, in its graph. The value (and the
// count) are fixed when the rule is defined, or computed by value functions
// when the rule fires. Closures live in the lambda crate; those that own a
// vector register its destructor there.
//
// Malformed arguments (a value function without invoker, a count that does
// not fit a constant, an empty matrix description) throw
// std::invalid_argument when the rule is defined, so the rule is refused at
// registration; a value function that gives a negative count throws the
// same when the rule fires.
#include <vector>

#include "kdu_export.h"
#include "rewrite/replacement.h"

namespace kora {

// A scalar constant.
KDU_EXPORT replacement_fn gen_ConstScalar_f32(float v);
KDU_EXPORT replacement_fn gen_ConstScalar_f32_func(float_value_fn f);
KDU_EXPORT replacement_fn gen_ConstScalar_i32(int v);
KDU_EXPORT replacement_fn gen_ConstScalar_i32_func(int_value_fn f);

// Shape [1, 1, 1, n], every element v. In the function forms the value is
// computed first, then the count.
KDU_EXPORT replacement_fn gen_ConstArr_f32(float v, unsigned n);
KDU_EXPORT replacement_fn gen_ConstArr_f32_func(float_value_fn f, int_value_fn n);
KDU_EXPORT replacement_fn gen_ConstArr_i32(int v, unsigned n);
KDU_EXPORT replacement_fn gen_ConstArr_i32_func(int_value_fn f, int_value_fn n);

// An int32 matrix [1, 1, rows, cols] from v = {rows, values...}: with n
// values, cols = n / rows when rows > 1, otherwise one row of n.
KDU_EXPORT replacement_fn gen_ConstMat_i32__func(std::vector<int> v);
// The same from value functions, called in order when the rule fires.
KDU_EXPORT replacement_fn gen_ConstMat_i32__func(std::vector<int_value_fn> v);

// The matrix constant itself, for d in rp's graph.
KDU_EXPORT OpRef make_const_matrix_i32(Replacement& rp, OpDef const& d, int const* v, unsigned k);

}  // namespace kora
