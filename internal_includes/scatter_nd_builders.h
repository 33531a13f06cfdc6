#pragma once
// Rule-time builders of the ScatterNd op file: the parameter block of the
// typed row scatters, the canonical update shape, re-made index and window
// constants, two operand predicates and the rewrite that keeps a scatter in
// TCM. Operands are node references resolved in the context's graph (a
// reference that names no node raises OpRef::dereference's error). Nothing
// that loads or runs a prepared graph calls them.
#include <cstdint>

#include "op_def.h"
#include "rewrite/optimize.h"
#include "rewrite/quick_shape.h"

namespace kdu_rewrite {

using kora::QuickShape;
using kora::Replacement;

// Parameter block of a row scatter of rank 4 or 5 (Int32 [1, 1, 1, n],
// modelled on data). K = the index tensor's last dim; N = the number of
// index tuples (its elements over K). S = the update dims from the first at
// which the running product of the update dims (outermost first) exceeds N,
// to the last (0 when it never does), at most the data's rank without its
// leading 1-dims (R'). Words: 0 = rank - max(R', K + S), 1 = K, 2 = row bytes
// (the data's element size times the last S update dims), 3 = S.
// Rank 5 (8 words): 4..7 = index dims 0..3.
// Rank 4 (16 words): 4 = `word4` (the gather-path switch), 5..7 = index dims
// 0..2, 8..11 and 12..15 the four words of the Int32 constants `extents` and
// `origins`.
// std::invalid_argument for an index tensor of rank 0 or last dim 0, a data
// type without element size, and extents or origins that are not Int32
// constants of at least four words.
OpRef scatternd_params_rank5(Replacement& rp, OpRef const& data, OpRef const& indices, OpRef const& updates);
OpRef scatternd_params_rank4(Replacement& rp, OpRef const& data, OpRef const& indices, OpRef const& updates,
                             int32_t word4, OpRef const& extents, OpRef const& origins);
// Rank `rank` (4 or 5), all dims 1, the last S' dims those of the updates
// and the dim before them N; S' = the update dims from the first at which
// the running product exceeds N. std::invalid_argument when S' + 1 dims do
// not fit the rank, or for a bad rank or index tensor.
QuickShape scatternd_update_shape(Replacement& rp, OpRef const& indices, OpRef const& updates, unsigned rank);
// The Int32 constant's data as a 2-d Int32 constant of (elements / last dim)
// rows. std::invalid_argument for a node that is not such a constant.
OpRef scatternd_index_matrix(Replacement& rp, OpRef const& indices);
// A copy of a 4-word Int32 constant with word `word` (0..3) set to value.
OpRef scatternd_replace_word(Replacement& rp, OpRef const& constant, unsigned word, int32_t value);
// Whether an input after the first is produced by "$Const".
bool scatternd_constant_operand(Replacement& rp, OpDef const& node);
// Whether an input is produced by z::flat_from_vtcm.
bool scatternd_operand_from_tcm(Replacement& rp, OpDef const& node);
// A z::ScatterNd.tcm node of the node's output over its inputs, each input
// produced by z::flat_from_vtcm read at that producer's first input instead
// (std::out_of_range for a producer without inputs), wrapped in a new
// z::flat_from_vtcm unless the node is a z::ScatterNd.tcm already.
OpRef scatternd_to_tcm(Replacement& rp, OpDef const& node);
// For v inside [origin, origin + extent): v -= origin and false; otherwise
// true (the component lies outside the window and its tuple is skipped).
bool scatternd_outside_window(int32_t& v, int32_t origin, int32_t extent);

}  // namespace kdu_rewrite
