#pragma once
// Parameter vectors of the slicing, transposing, gathering and splitting ops
// (permutations, split offsets): entry i of a parameter tensor is its element
// (0, 0, 0, i) read as a float through its own interface and truncated toward
// zero (NaN reads as -1, values beyond the int32 range saturate). A tensor
// that has no element (0, 0, 0, i) has no entry i: the readers say so instead
// of addressing outside it.
#include <cstdint>

#include "saturate.h"
#include "tensor/interface.h"
#include "tensor/tensor.h"

namespace kora::ops {

// Whether the tensor has the elements (0, 0, 0, 0) .. (0, 0, 0, n - 1).
inline bool has_row_entries(Tensor const& t, unsigned n) {
  if (t.rank() != 4) return false;
  for (unsigned i = 0; i < 3; ++i)
    if (t.dim(i) == 0) return false;
  return t.dim(3) >= n;
}

inline int32_t row_entry(Tensor const& t, unsigned i) {
  const long idx[4] = {0, 0, 0, long(i)};
  const float v = t.interface()->read_float(t.element_addr(4, idx));
  return kora::sat_trunc<int32_t>(v, int32_t(-1));
}

}  // namespace kora::ops
