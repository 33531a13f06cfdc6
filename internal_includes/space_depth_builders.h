#pragma once
// Rule-time builders of the frame, space and depth op files: the shapes and
// transpose-strategy constants with which a rule turns one of these ops into
// z::Transpose_impl passes, and the depth-to-space consumer rewrite. Operands
// are node references resolved in the context's graph (a reference that
// names no node raises OpRef::dereference's error); constant values are
// read through the constant's tensor. Nothing that loads or runs a prepared
// graph calls them.
//
// Every strategy builder returns an Int32 constant [1, 1, 1, 25] modelled on
// its first operand: the planner's record with the output dims in words 21
// to 24. It never fails: a configuration that does not hold logs the op
// file's two lines and gives the all-zero record; a view the planner cannot
// plan (or a strategy code of 0) logs the second line and gives strategy
// code 0 (rewrite/transpose_strategy_constant.h).
#include "op_def.h"
#include "rewrite/optimize.h"
#include "rewrite/quick_shape.h"

namespace kdu_rewrite {

using kora::QuickShape;
using kora::Replacement;

// ---- ops/src/frame_to_depth: out [B, H, W, F*D] from in [F*B, H, W, D] ----
// `out` gives B, H and W, `in` gives D, `frames` holds F at (0, 0, 0, 0).
// The shape of out's rank with dims 0 to 3 = [B, H*W, F, D]; a frames node
// without a tensor value throws std::runtime_error.
QuickShape f2d_shape(Replacement& rp, OpRef const& out, OpRef const& in, OpRef const& frames);
// View [F, B, H*W, D], map (1, 2, 0, 3); needs a constant frames tensor, in
// of rank 4 with out's element type, and a known element size.
OpRef f2d_strategy(Replacement& rp, OpRef const& out, OpRef const& in, OpRef const& frames);

// ---- ops/src/depth_to_frame: out [B*F, H, W, D] from in [B, H, W, F*D] ----
// `out` gives H, W and D, `in` gives B.
// Shape [B, F, H*W, D] (out's rank).
QuickShape d2f_shape(Replacement& rp, OpRef const& out, OpRef const& in, OpRef const& frames);
// View [B, H*W, F, D], map (0, 2, 1, 3).
OpRef d2f_strategy(Replacement& rp, OpRef const& out, OpRef const& in, OpRef const& frames);

// ---- ops/src/space_to_depth ----
// Shape [oh*B, ow, bh, bw*D]: oh, ow out's height and width, B and D in's
// batch and depth, the block as z::SpaceToDepth reads it.
QuickShape s2d_shape(Replacement& rp, OpRef const& out, OpRef const& in, OpRef const& block);
// View [B*oh, bh, ow, bw*D] of the input, map (0, 2, 1, 3), out's element
// size; needs a constant block, in of rank 4 and equal element types.
OpRef s2d_strategy(Replacement& rp, OpRef const& out, OpRef const& in, OpRef const& block);

// ---- ops/src/depth_to_space ----
// Whether an input after the first is produced by z::DepthToSpace (not
// z::DepthToSpace_crd); false below two inputs.
bool d2s_feeds_node(Replacement& rp, OpDef const& node);
// The node rebuilt (same name and output) with every input produced by
// z::DepthToSpace read through a new z::AlignedSlice of that input and a
// [0, 0, 0, 0] shape, carrying the depth-to-space output.
OpRef d2s_insert_aligned_slice(Replacement& rp, OpDef const& node);
// CRD depth-to-space in two transposes: `out` gives D and the element type,
// `in` gives N, H, W. Mode 0: view [N*H, W, bh*D, bw], map (0, 1, 3, 2);
// mode 1 (applied to mode 0's result): view [N*H, W*bw, D, bh], map
// (0, 3, 1, 2). Any other mode is refused like a planning failure.
OpRef d2s_crd_strategy(Replacement& rp, OpRef const& out, OpRef const& in, OpRef const& block, int mode);

// ---- ops/src/batch_to_space_opt ----
// Depth-to-space in the default order in one transpose: view
// [B*H, W, bh, bw*D] of the input (D = out's depth), map (0, 2, 1, 3).
OpRef x2s_strategy(Replacement& rp, OpRef const& out, OpRef const& in, OpRef const& block);

}  // namespace kdu_rewrite
