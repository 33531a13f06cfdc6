#pragma once
// Rewrite-time helpers of the split op file, over graph nodes (no path that
// loads and runs a prepared graph calls them).
//
//   split_offset_dims: the input's dims (count = min(rank, 8)) with values 0
//     to 3 then set to 0 and the value at the normalised axis set to the
//     start offset of output i (i = dims[3] of the index node); an axis
//     outside -4..3 throws std::runtime_error "Axis is out of bounds" after
//     the axis message, and so does a start or axis constant without the
//     element asked for.
//   split_starts_const: the constant {0, x(0) .. x(n-1)} of n + 1 int32
//     values, x(j) element (0, 0, 0, j) of the referenced constant, n its
//     dims[3]; made through the graph's node editor with model as the model
//     node.
#include <cstdint>

#include "op_def.h"
#include "rewrite/rule_apply.h"

namespace kora::ops {

struct SplitOffsetDims {
  uint32_t count;
  int32_t values[8];
};

KDU_EXPORT void split_offset_dims(SplitOffsetDims& result, AnyGraphContext ctx, OpRef input, OpRef axis,
                                  OpRef starts, OpRef index);
KDU_EXPORT OpRef split_starts_const(GraphOpDefs& replacement, OpDef const& model, AnyGraphContext ctx, OpRef ref);
// The same inside a rule: the rule's graph, the matched node as the model.
KDU_EXPORT OpRef split_starts_const(Replacement& rp, OpRef ref);

}  // namespace kora::ops
