#pragma once
// Rule-time helpers of the mirror-pad op file, over graph nodes (no path
// that loads and runs a prepared graph calls them). They round the strip of
// input that a mirrored border reads near one edge out to whole output
// blocks: 8 rows in height, 512 columns in width (mirror_pad_args.h gives
// the extent arithmetic). The mirror offset m is 1 for mode 1 and 0 for every
// other mode.
//
//   mirrorpad_batch_depth_unpadded: true when the pads constant's batch and
//     depth counts (b0, b1, d0, d1) are all 0; false for a node without a
//     constant (or one too small to hold the four rows).
//   mirrorpad_height_extents_fit / mirrorpad_width_extents_fit: both edge
//     strips (before and after extents) lie inside the op's first input
//     along the height (dims[1]) or width (dims[2]) without overlapping. An
//     op without inputs throws std::out_of_range.
//   mirrorpad_edge_slice_dims: a dims record from the shape ref's output;
//     flag 1 selects the height (else the width), 2 the before edge (else
//     the after edge), 4 the strip (else the rest of the input), 8 turns
//     input sizes into output sizes, 16 makes the record a start position.
//   mirrorpad_pads_clear_h0/h1/w0/w1: the pads constant (at most its first 32
//     bytes) with one count cleared, as a new [1, 1, 4, 2] int32 constant.
#include "op_def.h"
#include "rewrite/quick_shape.h"
#include "rewrite/rule_apply.h"

namespace kora::mirror_pad {

KDU_EXPORT bool mirrorpad_batch_depth_unpadded(AnyGraphContext ctx, OpRef pads);
KDU_EXPORT bool mirrorpad_height_extents_fit(AnyGraphContext ctx, OpRef op, int p0, int p1, int mode);
KDU_EXPORT bool mirrorpad_width_extents_fit(AnyGraphContext ctx, OpRef op, int p0, int p1, int mode);
KDU_EXPORT void mirrorpad_edge_slice_dims(QuickShape& record, AnyGraphContext ctx, unsigned flags, OpRef shape,
                                          OpRef pads, OpRef mode);
KDU_EXPORT OpRef mirrorpad_pads_clear_h0(Replacement& rp, OpRef pads);
KDU_EXPORT OpRef mirrorpad_pads_clear_h1(Replacement& rp, OpRef pads);
KDU_EXPORT OpRef mirrorpad_pads_clear_w0(Replacement& rp, OpRef pads);
KDU_EXPORT OpRef mirrorpad_pads_clear_w1(Replacement& rp, OpRef pads);

}  // namespace kora::mirror_pad
