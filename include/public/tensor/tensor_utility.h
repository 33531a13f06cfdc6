#pragma once
// Layout-independent element-by-element operations on any two tensors,
// working only through Tensor's virtual operations and the tensors'
// interfaces: every value passes through single precision and is requantised
// to the destination (reference paths where no specialised kernel exists).
#include <functional>

#include "kdu_export.h"
#include "tensor/tensor.h"

namespace kora {

// 0 when the ranks and all dims agree; 1 (ranks differ) or 2 (first
// differing dim) after logging the mismatch.
KDU_EXPORT int check_dims(Tensor const& lhs, Tensor const& rhs);

// Copies every element of src into the element of dst with the same
// coordinates: check_dims(src, dst) first (its nonzero result is returned and
// nothing is copied), then 0, or 7 for a tensor of more than 8 dims.
// Flat tensors with plain or scale-offset encodings are copied by whole runs
// (rows, or the whole storage where it is contiguous) with the same result.
KDU_EXPORT int tensor_copy(Tensor& dst, Tensor const& src);
// The element-by-element form of tensor_copy, for every layout.
KDU_EXPORT int tensor_copy_elements(Tensor& dst, Tensor const& src);

// Copies a rank-4 src in row-major order into a rank-4 dst in row-major
// order of dst's own dims (a reshaping copy). Both must be rank 4 (otherwise
// "rank not 4" is thrown) and hold the same number of elements; a count
// mismatch is logged and nothing is copied.
// Flat tensors are copied by runs as in tensor_copy.
KDU_EXPORT void tensor_copy_4d(Tensor& dst, Tensor const& src);
// The element-by-element form of tensor_copy_4d.
KDU_EXPORT void tensor_copy_4d_elements(Tensor& dst, Tensor const& src);

// Passes every pair of corresponding elements to pred as pred(b's element,
// a's element) after check_dims(b, a) (whose nonzero result is returned); the
// first pair it rejects (0) is logged and ends the walk with 255. 0 when every
// pair is accepted. An empty pred throws std::bad_function_call at the first
// pair.
KDU_EXPORT int tensor_compare(Tensor const& a, Tensor const& b, std::function<int(float, float)> pred);

}  // namespace kora
