#pragma once
// Shape functions of replacements: a QuickShape computed from the matched
// operands (the padded size of a SAME-style convolution, the shape after a
// space-to-batch, the pieces of a split, ...), and the pad tables of the
// zero-extending pad ops.
//
// The shape of an operand is the rank (at most 8) and dims of its output
// definition; t(i, j) is element [0, 0, i, j] of the operand's constant,
// where "int" reads it truncated toward zero and "uint" the same with
// negative values read as 0.
//
// Operands that cannot be computed with throw instead of giving a wrong
// shape: an element that is not there (std::runtime_error "constant
// element not found"), a zero stride, block or window divisor
// (std::invalid_argument), an axis or dimension index outside the eight
// dims (std::out_of_range).
#include "kdu_export.h"
#include "rewrite/quick_shape.h"
#include "rewrite/rule_apply.h"

namespace kora {

// ---- SAME-style convolution and pooling ----
// in's shape with H and W grown by the total SAME pads of the filter
// (dims[0], dims[1]) and the stride (dims[1], dims[2]).
KDU_EXPORT QuickShape conv_same_padded_size(Replacement& rp, OpRef const& in, OpRef const& filter,
                                            OpRef const& stride);
// The same with the window's dims[1], dims[2].
KDU_EXPORT QuickShape pool_same_padded_size(Replacement& rp, OpRef const& in, OpRef const& window,
                                            OpRef const& stride);
// [0, leading H pad, leading W pad, 0].
KDU_EXPORT QuickShape conv_same_before(Replacement& rp, OpRef const& in, OpRef const& filter, OpRef const& stride);
KDU_EXPORT QuickShape pool_same_before(Replacement& rp, OpRef const& in, OpRef const& window, OpRef const& stride);
// The output of a space-to-depth convolution.
KDU_EXPORT QuickShape conv_s2d_shape(Replacement& rp, OpRef const& in, OpRef const& filter, OpRef const& stride);

// ---- general ----
KDU_EXPORT QuickShape gen_null_shape(Replacement& rp, OpRef const& in);
// a's shape with b's dims added below a's rank.
KDU_EXPORT QuickShape split_merge_start(Replacement& rp, OpRef const& a, OpRef const& b);
KDU_EXPORT QuickShape shape_add_on_axis(Replacement& rp, OpRef const& a, OpRef const& b, int axis);
KDU_EXPORT QuickShape reshape_hw_to_4d(Replacement& rp, OpRef const& t);
KDU_EXPORT QuickShape reshape_bhw_to_4d(Replacement& rp, OpRef const& t);
KDU_EXPORT QuickShape shape_after_transpose(Replacement& rp, OpRef const& in, OpRef const& perm);
KDU_EXPORT QuickShape shape_after_spaceToBatch(Replacement& rp, OpRef const& in, OpRef const& block);
KDU_EXPORT QuickShape shape_after_spaceToBatch_w_pad(Replacement& rp, OpRef const& in, OpRef const& block,
                                                     OpRef const& pads);
KDU_EXPORT QuickShape shape_after_depthToSpace(Replacement& rp, OpRef const& in, OpRef const& block);
// in's shape with dims[i] = the leading pad of row i of the pads table.
KDU_EXPORT QuickShape before_pad_shape(Replacement& rp, OpRef const& in, OpRef const& pads);
KDU_EXPORT QuickShape shape_after_pad(Replacement& rp, OpRef const& in, OpRef const& pads);

// ---- pad tables of the zero-extending pad ops ----
// The table has rows (before, after); a leading row for dims[0] when the
// producer of in reads a rank-5 tensor first, then the rows of H and W.
KDU_EXPORT QuickShape pad_total_for_zep(Replacement& rp, OpRef const& in, OpRef const& pads);
// The same totals, grown by the window less one where flag(0, 0) is set.
KDU_EXPORT QuickShape pad_total_for_zep_round(Replacement& rp, OpRef const& in, OpRef const& window,
                                              OpRef const& pads, OpRef const& flag);
KDU_EXPORT QuickShape pad_before_for_zep(Replacement& rp, OpRef const& in, OpRef const& pads);
// The int32 constant [1, 1, 1, 8] = [0, 0, H before, H after, W before,
// W after, 0, 0] made for in's node.
KDU_EXPORT OpRef explicit_pad_for_zep(Replacement& rp, OpRef const& in, OpRef const& pads);

// ---- split start and size ----
KDU_EXPORT QuickShape simpledim_split_start(Replacement& rp, Split_Context const& sc, OpRef const& a, int axis);
KDU_EXPORT QuickShape simpledim_split_size(Replacement& rp, Split_Context const& sc, OpRef const& a, int axis);
KDU_EXPORT QuickShape simple_split_start(Replacement& rp, Split_Context const& sc, OpRef const& a);
KDU_EXPORT QuickShape simple_split_size(Replacement& rp, Split_Context const& sc, OpRef const& a);
KDU_EXPORT QuickShape conv_valid_split_start(Replacement& rp, Split_Context const& sc, OpRef const& in,
                                             OpRef const& stride);
// The input extent that sc.size outputs of a VALID convolution with k taps
// of the given dilation need.
KDU_EXPORT QuickShape conv_valid_split_size(Replacement& rp, Split_Context const& sc, OpRef const& in,
                                            OpRef const& stride, int k, int dilation);

}  // namespace kora
