#pragma once
// Rewrite-time helpers of the reference convolution and matrix-multiply op
// files: functions that graph preparation calls on op nodes to make the
// constants and shapes of rewritten graphs. No path that loads and runs a
// prepared graph reaches them. Node values are read through each constant
// node's tensor, element [0, 0, 0, j] (or the index given) as a float; a
// node without a tensor has no values. Constants are made with the graph's
// constant builders, the first node given as the model.
#include <cstdint>

#include "op_def.h"

namespace kdu_rewrite {

// ---- ops/src/conv ----
// [1, 1, 1, n] float: t * m * v_i, v_i the values of `values` (n = its
// output dims[3]), m = max(0, largest value of `max_of`), t the output step
// size of `step_of`.
OpRef conv_per_channel_scale(OpDef const& values, OpDef const& step_of, OpDef const& max_of);
// One float: max(0, the node's largest value).
OpRef conv_largest_value(OpDef const& node);
// One float: (8 M + 8 M) * 2^-32 = M / 2^28, M the largest absolute value;
// -infinity for a node without values.
OpRef conv_bias_scale(OpDef const& node);
// Every stored byte of the node's constant data within [p - 8, p + 7]
// (true for empty data).
bool conv_fits_four_bits(OpDef const& node, int32_t zero_point);

// ---- ops/src/conv3d and ops/src/transpose_conv3d ----
// 2^32 for a node whose output has rank 5, else 2^50.
float conv3d_cost(OpDef const& node);
// int32 [1, 1, 2, 2]: elements [0, 0, 1, 0], [0, 0, 1, 1], [0, 0, 2, 0],
// [0, 0, 2, 1] of a constant padding tensor; OpRef 0 after a message for a
// node that is not constant.
OpRef conv3d_pad_constant(OpDef const& pad);
// int32 [1, 1, 1, 2]: elements [0, 0, 0, 1] and [0, 0, 0, 2].
OpRef conv3d_dilation_constant(OpDef const& dilation);
// int32 [1, 1, 1, 4]: {0, 0, 0, d}, d = element [0, 0, 0, 0].
OpRef conv3d_out_depth_constant(OpDef const& depth);

// ---- ops/src/matmul ----
// [1, 1, (product of a's dims) / b.d3, b.d3] (rank 4, a's element type).
OutputDef matmul_2d_output_shape(OutputDef const& a, OutputDef const& b);
// [max(a.d0, b.d0), max(a.d1, b.d1), a.d2, a.d3].
OutputDef matmul_batch_output_shape(OutputDef const& a, OutputDef const& b);
// int32 [1, 1, 1, n]: per channel round(x_i * 2^31) limited to 0x7FFFFFFF
// (0 for NaN and values at or below 0), x_i the values of `ratios`.
OpRef matmul_q31_multipliers(OpDef const& ratios);

}  // namespace kdu_rewrite
