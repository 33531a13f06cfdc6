#pragma once
// Rule-time functions of the rewrite rules around z::Concat (input 0 the
// axis constant, inputs 1..n the data): the cached description of a Concat
// node (ConcatOptMemo, op_def.h), placing a split piece inside a Concat,
// pushing a slice window through a Concat, and the constraints and builders
// of the concat rules. Builders return the replacing node, or the subject's
// own id when nothing changes; new nodes are made in package "z".
//
// A node whose axis input has no constant tensor has no memo and counts as
// no Concat everywhere here.
#include <cstdint>
#include <utility>

#include "kdu_export.h"
#include "op_def.h"
#include "rewrite/optimize.h"
#include "rewrite/quick_shape.h"
#include "rewrite/rule_apply.h"

namespace kora::concat_opt {

// A slice window of rank up to 5.
struct SliceWindow {
  uint32_t rank = 0;
  uint32_t start[5] = {};
  uint32_t size[5] = {};
};

// The memo of the node at p (found or attached, state 0 when new); null for
// the end position.
KDU_EXPORT ConcatOptMemo* get_concat_memo(Graph& g, OpDefMap::iterator p);
// The valid memo of a z::Concat with at least one data input, or null.
// Input extents along the axis that do not add up to the node's throw
// std::runtime_error "bad concat detected".
KDU_EXPORT ConcatOptMemo* get_concat_info(Graph& g, OpDef const& d);
// First and end (exclusive) 0-based data input touched by [start, start +
// length); (n, n) when start is at or past the total; length 0 counts as 1.
KDU_EXPORT std::pair<uint32_t, uint32_t> concat_inputs_for_range(ConcatOptMemo const& m, uint32_t start,
                                                                 uint32_t length);
// The node that yields the window's part of the Concat; shape and window
// are rebased to it. The Concat's id when nothing can be narrowed.
KDU_EXPORT OpRef slice_through_concat(Replacement& rp, OpDef const& concat, QuickShape& shape, SliceWindow& win,
                                      uint32_t split_key, OpDef const* tmpl);

// ---- builders (rule context, subject) ----
KDU_EXPORT OpRef rewrite_slicepad_over_concat(Replacement& rp, OpDef const& subject);
KDU_EXPORT OpRef rewrite_slice_reduce_batch_over_concat(Replacement& rp, OpDef const& subject);
KDU_EXPORT OpRef flatten_nested_concat(Replacement& rp, OpDef const& subject);
KDU_EXPORT OpRef concat_inputs_to_vtcm(Replacement& rp, OpDef const& subject);
KDU_EXPORT OpRef split_concat_into_groups(Replacement& rp, OpDef const& subject, unsigned group_size);
KDU_EXPORT OpRef requantize_concat_inputs(Replacement& rp, OpDef const& subject);
KDU_EXPORT OpRef hoist_op_out_of_concat(Replacement& rp, OpDef const& subject, char const* op_name);

// ---- constraints (rule context, node) ----
KDU_EXPORT bool concat_has_nested_concat_on_axis(Replacement& rp, OpRef r);
KDU_EXPORT bool concat_inputs_need_requant(Replacement& rp, OpRef r);
KDU_EXPORT bool concat_of_op_fits_half_tcm(Replacement& rp, OpRef r, char const* op_name);
// std::runtime_error "Bad concat axis!" for an axis outside 0..3.
KDU_EXPORT bool concat_padded_size_reaches_tcm(Replacement& rp, OpRef r, int axis);
KDU_EXPORT bool concat_total_size_reaches_tcm(Replacement& rp, OpRef r);
KDU_EXPORT bool concat_inputs_depth_aligned(Replacement& rp, OpRef r);
KDU_EXPORT bool concat_misaligned_on_axis(Replacement& rp, OpRef r, int axis);

}  // namespace kora::concat_opt

// Extension functions that rules call by name.
// offset_into_concat: the coordinates of `coords` (its output dims) with the
// start of data input k - 1 (k = the split context's start word) added on
// the Concat's axis; unchanged for k = 1. std::runtime_error
// "bad concat_offset" for a node that is no Concat of that rank or a k
// outside 1 .. n + 1.
namespace optim_extfunc {
KDU_EXPORT kora::QuickShape offset_into_concat(kora::Replacement& rp, kora::Split_Context const& sc, OpRef concat,
                                               OpRef coords);
}  // namespace optim_extfunc
