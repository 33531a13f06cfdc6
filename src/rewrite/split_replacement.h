#pragma once
// Split replacements: a node cut into pieces along one dimension, one node
// per piece made by a sub-builder, the pieces joined by a concatenation.
// The current piece is the innermost split context of the builder's name;
// each piece carries a split-history key.
#include "kdu_export.h"
#include "rewrite/replacement.h"

namespace kora {
namespace repl {

// Pieces of tile along axis, joined by "z::Concat" (axis constant first).
KDU_EXPORT replacement_fn AUTOSPLIT(int axis, string_tag_t name, int tile, ReplFunc_general fn);
// One piece per index with the dimension dropped, joined by "z::ConcatDim".
KDU_EXPORT replacement_fn AUTOSPLIT_REDUCE(int axis, string_tag_t name, ReplFunc_general fn);
// As many pieces as vector threads, when the graph asks for threading.
KDU_EXPORT replacement_fn AUTOTHREAD(int axis, string_tag_t name, ReplFunc_general fn);
// The sub-builder sees d with dims[axis] = size.
KDU_EXPORT replacement_fn ResizeDim(int axis, int size, ReplFunc_general fn);
// A "z::Slice_shape" of source to the current piece of the split name.
KDU_EXPORT replacement_fn TYPICAL_SLICE(ReplFunc_or_Operand source, string_tag_t name);
KDU_EXPORT replacement_fn TYPICAL_SLICE_REDUCE(ReplFunc_or_Operand source, string_tag_t name);

KDU_EXPORT replacement_fn AUTOSPLIT_func(int_value_fn axis, string_tag_t name, int_value_fn tile, ReplFunc_general fn);
KDU_EXPORT replacement_fn CHANGEDIM_SLICE(ReplFunc_or_Operand source, string_tag_t name, int axis);
KDU_EXPORT replacement_fn CHANGEDIM_SLICE(char const* operand, char const* name, int axis);
// A slice node over [source, starts, sizes].
KDU_EXPORT replacement_fn AUTOSPLIT_SLICE(ReplFunc_or_Operand source, ReplFunc_or_Operand starts,
                                          ReplFunc_or_Operand sizes);
// A node named like source's node over its inputs followed by fn for each
// index first .. last - 1 (std::range_error "bad start index in OP_ITER"
// for first < 0).
KDU_EXPORT replacement_fn OP_ITER(ReplFunc_or_Operand source, string_tag_t name, int first, int last,
                                  ReplFunc_general fn);
KDU_EXPORT replacement_fn OP_ITER_func(ReplFunc_or_Operand source, string_tag_t name, int_value_fn first,
                                       int_value_fn last, ReplFunc_general fn);
KDU_EXPORT unsigned long long do_OP_ITER(Replacement& rp, OpDef const& d, OpDef const& s, Split_Context& sc,
                                         int first, int last, replacement_fn const& fn);
// Numbers the pieces feeding x after the fact.
KDU_EXPORT void do_SPLIT_HISTORY(Replacement& rp, OpDef const& d, int axis, OpDef& x);

// The bodies. An axis outside d's rank, or a tile below 1, throws
// std::out_of_range "split axis" / std::invalid_argument "split tile".
KDU_EXPORT unsigned long long do_AUTOSPLIT(Replacement& rp, OpDef const& d, int axis, Split_Context& sc, int tile,
                                           replacement_fn const& fn, bool reduce, bool autothread);
KDU_EXPORT unsigned long long do_ResizeDim(Replacement& rp, OpDef const& d, int axis, int size,
                                           replacement_fn const& fn, bool squeeze, uint32_t const* key);
KDU_EXPORT unsigned long long do_TYPICAL_SLICE(Replacement& rp, OpDef const& d, OpRef source, string_tag_t name,
                                               int axis, bool reduce);

}  // namespace repl
}  // namespace kora
