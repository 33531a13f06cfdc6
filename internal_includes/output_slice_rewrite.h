#pragma once
// Rewrite-time functions of the graph output file (ops/src/output.cpp): they
// work on op definitions of a graph being prepared; no path that loads and
// runs a prepared graph reaches them. New nodes are made in package "z".
//
// A slice definition with fewer than four inputs, or a data producer
// without inputs, throws std::out_of_range "vector".
#include "op_def.h"
#include "rewrite/rule_apply.h"

namespace kdu_rewrite {

// For a z::*OutputSlice definition whose data input comes from a producer
// definition: a "Concat" over the producer's inputs, its output the
// producer's with the first two dims merged, and a new "*OutputSlice" one
// rank lower over (that Concat, full shape (F0 x F1, F2, ...), origin
// (O0 x d1 + O1, O2, ...), the index shape unchanged), d1 the data's
// dimension 1; the two shapes are new shape constants. Returns the new
// slice.
OpRef output_slice_merge_leading_dims(kora::Replacement& rp, OpDef const& slice);
// A data-less int32 constant whose rank is that of the referenced
// definition's output, its dims, zero offset and step size all 0.
OpRef output_slice_zero_int32_like(kora::Replacement& rp, OpRef ref);

}  // namespace kdu_rewrite
