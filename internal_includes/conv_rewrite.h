#pragma once
// Rewrite-time helpers of the reference convolution and matrix-multiply op
// files: functions that graph preparation calls on op nodes to make the
// constants and shapes of rewritten graphs. No path that loads and runs a
// prepared graph reaches them. Node values are read through each constant
// node's tensor, element [0, 0, 0, j] (or the index given) as a float; a
// node without a tensor has no values. Constants are made with the graph's
// constant builders, the first node given as the model.
#include <array>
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

// ---- ops/src/transpose_conv2d: rewriting a transposed convolution into
// pad, space-to-batch, convolution, depth-to-space and crop ----
// Strides and block sizes are the values [0, 0, 0, 0] and [0, 0, 0, 1] of
// their constant nodes; a node that is not constant logs "Cannot get values
// of ... tensor!" and gives OpRef 0 (or the input shape unchanged).
// Whether a depth is padded to a multiple of 32 for strides (sh, sw).
bool tconv2d_channel_pad(int32_t sh, int32_t sw, uint32_t depth);
// The filter extent in steps of the stride, ceil(k / s); when `small` (a
// further node's dims[3] is 1) 3 for at most 3, else at least 5.
uint32_t tconv2d_steps(uint32_t k, uint32_t s, bool small);
// int32 [1, 1, 4, 2] {0, 0, kh' - 1, kh' - 1, kw' - 1, kw' - 1, 0, cp}: cp
// the filter's dims[3] rounded up to 32 minus itself under the channel-pad
// rule, else 0.
OpRef tconv2d_act_pad_constant(OpDef const& stride, OutputDef const& filter, bool small);
// act with height + 2 (kh' - 1), width + 2 (kw' - 1) and, under the
// channel-pad rule, the depth rounded up to 32.
OutputDef tconv2d_padded_act_shape(OutputDef const& act, OpDef const& stride, OutputDef const& filter, bool small);
// int32 [1, 1, 4, 2] {0, 0, 0, 0, 0, 0, 0, cp} for the depth.
OpRef tconv2d_depth_pad_constant(OpDef const& stride, uint32_t depth);
// shape with dims[3] rounded up to 32 under the channel-pad rule.
OutputDef tconv2d_depth_padded_shape(OutputDef const& shape, OpDef const& stride);
// int32 [1, 1, 2, 2] {0, (BH - H mod BH) mod BH, 0, (BW - W mod BW) mod BW}.
OpRef tconv2d_s2b_pad_constant(OpDef const& block, OutputDef const& act);
// The four pads of a pad tensor: dims[2] 2 gives (0, [0,0,0,0], [0,0,0,1],
// 0); dims[2] 4 its elements [0, 0, i, 0]; any other logs and gives zeros.
std::array<int32_t, 4> tconv2d_pads_as_shape(OpDef const& pad);
// [B, H - KH + 1, W - KW + 1, Cout].
OutputDef tconv2d_valid_shape(OutputDef const& act, OutputDef const& filter);
// The amount added to KH and KW: 3 - KH when both are at most 3, else
// 5 - KH when both are at most 5, else 0 (and the same with KW for pW).
std::array<uint32_t, 2> tconv2d_filter_pad(uint32_t kh, uint32_t kw);
OutputDef tconv2d_filter_padded_shape(OutputDef const& filter);
// int32 [1, 1, 4, 2] {0, pH, 0, pW, 0, 0, 0, 0}.
OpRef tconv2d_filter_pad_constant(OpDef const& model, OutputDef const& filter);
// [B, (H - KH + 1) b0, (W - KW + 1) b1, Cout / (b0 b1)].
OutputDef tconv2d_d2s_shape(OutputDef const& act, OutputDef const& filter, OpDef const& block);
// Strides (1, 1): the valid shape of the padded activations; else
// [B, (Hp + 1 - (KH + pH) / SH) SH - pH, (Wp + 1 - (KW + pW) / SW) SW - pW,
// Cout], pH = (SH - KH mod SH) mod SH, pW likewise.
OutputDef tconv2d_result_shape(OutputDef const& padded_act, OutputDef const& filter, OpDef const& stride);
// int32 [1, 1, 4, 2] {0, 0, top', bottom', left', right', 0, cp}: the
// explicit pads [0,0,0,0], [0,0,0,1], [0,0,1,0], [0,0,1,1] of `padding`,
// each dimension's excess e = rewritten - (target + both pads), when
// positive, adding e / 2 to the leading and e - e / 2 to the trailing pad;
// cp the depth excess of the rewritten shape over the target, when positive.
OpRef tconv2d_crop_constant(OpDef const& padding, OpDef const& stride, OutputDef const& rewritten,
                            OutputDef const& target);
// int32 [1, 1, 1, 4] {0, 0, 0, SH * SW}.
OpRef tconv2d_block_count_constant(OpDef const& stride);

// ---- ops/src/matmul ----
// [1, 1, (product of a's dims) / b.d3, b.d3] (rank 4, a's element type).
OutputDef matmul_2d_output_shape(OutputDef const& a, OutputDef const& b);
// [max(a.d0, b.d0), max(a.d1, b.d1), a.d2, a.d3].
OutputDef matmul_batch_output_shape(OutputDef const& a, OutputDef const& b);
// int32 [1, 1, 1, n]: per channel round(x_i * 2^31) limited to 0x7FFFFFFF
// (0 for NaN and values at or below 0), x_i the values of `ratios`.
OpRef matmul_q31_multipliers(OpDef const& ratios);

}  // namespace kdu_rewrite
