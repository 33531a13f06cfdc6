#pragma once
// Rule-time helpers of the strided-slice op file, over graph nodes (no path
// that loads and runs a prepared graph calls them). They compute slice
// parameters in the terms of z::StridedSlice (begin, end and stride per axis,
// outermost axis first, value i at element (0, 0, 0, i) of a [1, 1, 1, n]
// int32 constant; a parameter table is [1, 1, n, 3], row i (begin, end,
// stride) of axis i). Masks carry bit i for axis i.
//
// Contract decided here: a zero stride has no element count, so
// stridedslice_count (and the shape built on it) throws std::invalid_argument;
// ranks above 5 are refused by the helpers that keep five values per axis
// (std::runtime_error); a parameter table widened by stridedslice_param_table
// must hold its entries as 32-bit words and serve at most five axes. A
// constant that lacks a value a helper reads throws std::runtime_error. Each
// throw keeps the calling rule from applying.
#include "op_def.h"
#include "rewrite/quick_shape.h"
#include "rewrite/rule_apply.h"

namespace kora::strided_slice {

// Elements of one axis: the length (end - begin, or begin - end for a
// negative stride) divided by |stride| rounded up; 1 for an empty length.
KDU_EXPORT int stridedslice_count(int begin, int end, int stride);
// A negative end becomes end + dim (at least -1) when that end lies on the
// stride's side of begin (or the stride is 0); otherwise it stays.
KDU_EXPORT void stridedslice_fix_end(int dim, int begin, int& end, int stride);
KDU_EXPORT bool stridedslice_axis_whole(int dim, int begin, int end, int stride);
KDU_EXPORT QuickShape stridedslice_shape(AnyGraphContext ctx, OpRef begin, OpRef end, OpRef stride, int rank);
// Column j of a parameter table as a 1-D constant (rank values, 5 for rank 5).
KDU_EXPORT OpRef stridedslice_param_column(Replacement& rp, OpRef table, int column, int rank);
KDU_EXPORT OpRef stridedslice_begin_const(Replacement& rp, OpRef input, OpRef begin, OpRef stride, int begin_mask);
KDU_EXPORT OpRef stridedslice_end_const(Replacement& rp, OpRef input, OpRef begin, OpRef end, OpRef stride,
                                        int end_mask, int single_mask);
KDU_EXPORT OpRef stridedslice_stride_const(Replacement& rp, OpRef stride, int single_mask, int rank);
// The table widened to n axes (new leading axes (0, 1, 1)), or the table
// itself when it holds 3 n values already.
KDU_EXPORT OpRef stridedslice_param_table(Replacement& rp, OpRef table, int n);
KDU_EXPORT OpRef stridedslice_mask_rerank(Replacement& rp, OpRef mask, int from_rank, int to_rank);
KDU_EXPORT OpRef stridedslice_drop_first(Replacement& rp, OpRef params);
// Two slices in a row as one: where slice 1 takes an axis whole, slice 2's
// value of that axis, else slice 1's.
KDU_EXPORT OpRef stridedslice_merge_begin(Replacement& rp, OpRef input, OpRef unused, OpRef begin1, OpRef begin2,
                                          OpRef end1, OpRef stride1);
KDU_EXPORT OpRef stridedslice_merge_end(Replacement& rp, OpRef input, OpRef unused, OpRef begin1, OpRef end1,
                                        OpRef end2, OpRef stride1);
KDU_EXPORT OpRef stridedslice_merge_stride(Replacement& rp, OpRef input, OpRef unused, OpRef begin1, OpRef end1,
                                           OpRef stride1, OpRef stride2);
// a == b and a | c has exactly the n low bits set (n 0..31; false beyond).
KDU_EXPORT bool stridedslice_masks_cover(int unused0, int unused1, int n, int a, int b, int c);
// True unless the input is rank 5 and neither axis 0 nor axis 1 is taken
// whole.
KDU_EXPORT bool stridedslice_5d_reducible(AnyGraphContext ctx, OpRef input, OpRef begin, OpRef end, OpRef stride,
                                          int dim0, int dim1);

}  // namespace kora::strided_slice
