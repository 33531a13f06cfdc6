#pragma once
// Rule-time tests and builders shared by the rewrite rules of several op
// families: a name filter over a fixed list of op-set ops, comparisons of a
// node's quantisation encoding (element type, zero offset, step size) with
// its first input's or with given values, tests on small constants and on
// consumer counts, and builders that re-encode a first input, turn a shape
// into a constant and read padding coordinates from a constant.
//
// Constant values are the elements at [0, 0, i, j] of the node's tensor read
// as floats through its interface and truncated toward zero to int32 (NaN
// reads as -1); an element the tensor does not hold reads as 0.
#include <cstdint>

#include "kdu_export.h"
#include "op_def.h"
#include "rewrite/optimize.h"
#include "rewrite/quick_shape.h"

namespace kora {

// False for a node with any of the flags 0x2c (constant-like, source, output
// selector); else true unless the name after its package prefix is one of
// the op-set ops that keep their own output encoding (ZEP_Argmax, ZEP_Cast,
// the comparisons, ZEP_ReduceMax/Min, the resizes, ZEP_Split, ZEP_TopK).
KDU_EXPORT bool opdef_name_not_listed(OpDef const& d);

// Quantised u8 or u16 node whose input 0 has the same element type, passes
// the name filter and has another zero offset or step size (exact; a NaN
// step differs).
KDU_EXPORT bool input_encoding_differs(Replacement& rp, OpRef r);
// Quantised u8 or u16 node whose input 0 has another zero offset or a step
// ratio (input / node) outside (0.995, 1.005) for u8, (0.99995, 1.00005) for
// u16 (NaN outside).
KDU_EXPORT bool input_encoding_differs_beyond_tolerance(Replacement& rp, OpRef r);
// True for a node not quantised u8/u16 or with another zero offset; else
// the ratio step / node step outside the tolerance.
KDU_EXPORT bool encoding_differs_from(Replacement& rp, OpRef r, float step, int zero_offset);
// Some value at (0,0,0,0), (0,0,0,1), (0,0,1,0), (0,0,1,1) is at least 1;
// false without a constant tensor.
KDU_EXPORT bool pad_constant_has_positive(Replacement& rp, OpRef r);
KDU_EXPORT bool consumer_count_is(Replacement& rp, OpRef r, int n);
KDU_EXPORT bool has_single_consumer(Replacement& rp, OpRef r);
// n(p(...), x1, ...) -> n(p'(...), x1, ...): p' is p made again with n's
// zero offset, step size and id, so that n reads its own encoding.
KDU_EXPORT OpRef requantize_first_input(Replacement& rp, OpDef const& subject);
// int32 [1, 1, 1, 4] with the node's dims 0 to 3.
KDU_EXPORT OpRef shape_as_int32_constant(Replacement& rp, OpRef r);
// The node's rank and dims with dims 0 and 3 set to 0, dim 1 the value at
// (0,0,0,0) and dim 2 the value at (0,0,1,0).
KDU_EXPORT QuickShape pad_before_coords(Replacement& rp, OpRef pad);
// The rank and dims of `shape` with dims 0 and 3 set to 0, dim 1 the value
// at (0,0,0,1) and dim 2 the value at (0,0,1,1) of pad.
KDU_EXPORT QuickShape pad_after_coords(Replacement& rp, OpRef pad, OpRef shape);

}  // namespace kora
