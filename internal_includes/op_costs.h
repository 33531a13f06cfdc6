#pragma once
// Cost functions of op files that price an op by its first output: the
// product of that output's four dimensions, as a float (0 for an op without
// outputs). In the shape of kora::cost_function_t::fn_type.
#include "op/cost_function.h"
#include "op/op.h"
#include "tensor/tensor.h"

namespace kora::ops {

inline float first_output_elements(Op const* op) {
  if (op == nullptr || op->num_inputs_outputs().second == 0) return 0.0f;
  Tensor const* t = op->get_input_output(0, false);
  if (t == nullptr) return 0.0f;
  float n = 1.0f;
  for (unsigned i = 0; i < 4; ++i) n *= float(t->dim(i));
  return n;
}

float round_cost(cost_function_t const& self, Op const* op);
float and_cost(cost_function_t const& self, Op const* op);
float table_lookup_cost(cost_function_t const& self, Op const* op);
float softmax_cost(cost_function_t const& self, Op const* op);

}  // namespace kora::ops
