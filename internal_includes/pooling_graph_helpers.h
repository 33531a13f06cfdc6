#pragma once
// Cost functions and a rewrite-time helper of the pooling op files. None of
// them is referenced by an op table or called on a path that runs a graph;
// they are there for graph preparation.
#include "op/cost_function.h"
#include "op/op.h"
#include "op_def.h"
#include "rewrite/optimize.h"

namespace kdu::pool {

// Max pooling: output element count (product of the first output's four
// dims) times the window's height and width (dims 1 and 2 of input 1), as
// a float; 0 for an op without them.
float maxpool_cost(kora::cost_function_t const& self, Op const* op);

// Decimation: output element count / 64, as a float.
float decimate_cost(kora::cost_function_t const& self, Op const* op);

// The two-entry shape node {a0 x a1, b0 x b1}, a0, a1 and b0, b1 the first
// two dims of the shapes of a and b (as their output definitions hold
// them), made in rp's graph after a. A product that does not fit 32 bits
// throws std::overflow_error (no node is made).
OpRef avgpool_partials_shape(kora::Replacement& rp, OpDef const& a, OpDef const& b);

}  // namespace kdu::pool
