#pragma once
// Axis lists of the reductions and the six-word reduction plan.
//
// The axes input of z::Max, z::Min, z::Sum, z::Mean, z::Prod and
// z::SumSquared is a five-slot constant addressed at (0, 0, 0, k): slots 0
// to 3 hold axis numbers 0..3 (batch, height, width, depth), slot 4 the
// number n of slots used. Preparation builds it with make_axes_slots from
// the user's axis list: values normalised (negative ones count from the
// end), repeats dropped in order of first appearance.
//
// Contracts decided here:
//  - an axis count outside 0..4 is refused at execute (-1, a message, the
//    output untouched): it would name slots past the five;
//  - a reduced axis of size 0 makes every region empty: its result is the
//    operation's identity (max -inf, min +inf, sum 0, product 1, sum of
//    squares 0) and the mean of an empty region is NaN (0 / 0);
//  - the output must have the keep-dims shape of the input: a kept axis no
//    longer than the input's, a reduced axis of at least 1 (or an empty
//    output). Anything else is refused before any write.
//
// The reduction plan (plan_reduction, z::reduce_sum_inner): six int32 words
// K0, R0, K1, R1, K2, mask viewing the contiguous input as
// [K0][R0][K1][R1][K2] and the output as [K0][K1][K2]. The planned sum
// refuses a plan whose products exceed the input's or the output's storage
// (64-bit products; a count of 0 or below counts as an empty loop).
#include <cstdint>

#include "tensor/concrete_tensor.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tensor_shape.h"

namespace kdu::reduce {

// Adds 4 to every negative value, logging values below -4 or above 3.
void normalize_axes(int32_t* axes, unsigned n);
// Keeps the first appearance of every value, in order; returns the count.
unsigned distinct_axes(int32_t* axes, unsigned n);
// The five slots from a user axis list (normalised, repeats dropped, at most
// four kept); returns the count written to slot 4.
unsigned make_axes_slots(int32_t const* axes, unsigned n, int32_t slots[5]);
// Keep-dims shape: dims copied (rank at most 8) and every listed axis set to
// 1; -rank <= a < rank, negatives from the end; others logged and skipped.
// Returns false when an axis was out of range.
bool keep_dims_shape(unsigned rank, uint32_t const* dims, int32_t const* axes, unsigned n, uint32_t* out);
// True when axis is none of slots 0 to 3.
bool axis_absent(int32_t const slots[5], int32_t axis);

// The plan of a (b, h, w, d) shape and a five-slot axis list.
void plan_words(uint32_t const dims[4], int32_t const slots[5], int32_t plan[6]);
int plan_reduction_impl(ConcreteTensor<Tdefs::Int32>& plan, TensorShape<4u> const& shape,
                        ConcreteTensor<Tdefs::Int32> const& axes);
// The K2 = 1 loop on its own: out[k0 K1 + k1] = sum over r0, r1.
void planned_sum_k2_one(float* out, float const* in, int32_t K0, int32_t R0, int32_t K1, int32_t R1);
// The K2 > 1 loop: out[k1 K2 + k2] = +0.0 plus in[((r0 K1 + k1) R1 + r1) K2
// + k2] over r0, then r1, in that order. The vector forms add lanes over k2,
// each in the plain order: the same bits. planned_sum_lanes() is the form
// for this CPU, chosen once.
void planned_sum_lanes_plain(float* out, float const* in, int32_t R0, int32_t K1, int32_t R1, int32_t K2);
void planned_sum_lanes_avx2(float* out, float const* in, int32_t R0, int32_t K1, int32_t R1, int32_t K2);
void planned_sum_lanes_avx512(float* out, float const* in, int32_t R0, int32_t K1, int32_t R1, int32_t K2);
using PlannedSumFn = void (*)(float*, float const*, int32_t, int32_t, int32_t, int32_t);
PlannedSumFn planned_sum_lanes();

}  // namespace kdu::reduce
