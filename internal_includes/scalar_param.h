#pragma once
// Scalar parameters of ops and the shape comparisons the op families share.
//
// A parameter that is one number (beta, alpha, a step size, a zero offset, a
// bound) arrives as a tensor; its value is element (0, 0, 0, 0) read as a
// float through the tensor's own interface. A tensor without that element
// (a zero dimension) has no value: it reads as 0.0, and nothing is touched.
#include <cstdint>

#include "tensor/interface.h"
#include "tensor/tensor.h"

namespace kora::ops {

inline float scalar_float(Tensor const& t) {
  for (unsigned i = 0; i < t.rank(); ++i)
    if (t.dim(i) == 0) return 0.0f;
  // Zeros for every index a layout of any rank reads.
  const long zero[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  return t.interface()->read_float(t.element_addr(4, zero));
}

// Whether two rank-4 tensors have equal dimensions.
inline bool same_dims4(Tensor const& a, Tensor const& b) {
  for (unsigned i = 0; i < 4; ++i)
    if (a.dim(i) != b.dim(i)) return false;
  return true;
}

// Whether a rank-4 walk over t reaches no element: one of its dims is 0
// (the other dims, from the blob, may then be of any size).
inline bool no_elements4(Tensor const& t) {
  for (unsigned i = 0; i < 4; ++i)
    if (t.dim(i) == 0) return true;
  return false;
}

inline uint64_t dims_product4(Tensor const& t) {
  uint64_t n = 1;
  for (unsigned i = 0; i < 4; ++i) n *= t.dim(i);
  return n;
}

}  // namespace kora::ops
