#pragma once
// Cost functions of the pooling op files. No op table references them;
// they are there for graph preparation.
#include "op/cost_function.h"
#include "op/op.h"

namespace kdu::pool {

// Max pooling: output element count (product of the first output's four
// dims) times the window's height and width (dims 1 and 2 of input 1), as
// a float; 0 for an op without them.
float maxpool_cost(kora::cost_function_t const& self, Op const* op);

// Decimation: output element count / 64, as a float.
float decimate_cost(kora::cost_function_t const& self, Op const* op);

}  // namespace kdu::pool
