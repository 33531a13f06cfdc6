#pragma once
// Shared walks of the quantize, dequantize, requantize and linear clip ops:
// the checks that keep every access inside the tensors' storage (shapes come
// from an untrusted blob) and the element walk over the four dims of a
// rank-4 tensor, element by element or pixel by pixel.
#include <cstdint>

#include "tensor/tensor.h"

namespace kdu::quant {

// Product of the four dims, or of all dims of another rank.
inline uint64_t element_count(Tensor const& t) {
  uint64_t n = 1;
  for (unsigned i = 0; i < t.rank(); ++i) n *= t.dim(i);
  return n;
}

// out has the input's rank (4) and at least its dims in every dimension: an
// element walk over the input's dims addresses only elements of out.
inline bool covers(Tensor const& out, Tensor const& in) {
  if (out.rank() != 4 || in.rank() != 4) return false;
  for (unsigned i = 0; i < 4; ++i)
    if (out.dim(i) < in.dim(i)) return false;
  return true;
}

// Calls f(idx) for every index of the dims (batch, row, column, depth order);
// dims with a 0 among them have no index, whatever the others.
template <typename F>
void for_each_index(Tensor const& t, F&& f) {
  const unsigned d0 = t.dim(0), d1 = t.dim(1), d2 = t.dim(2), d3 = t.dim(3);
  if (d0 == 0 || d1 == 0 || d2 == 0 || d3 == 0) return;
  long idx[4];
  for (idx[0] = 0; idx[0] < long(d0); ++idx[0])
    for (idx[1] = 0; idx[1] < long(d1); ++idx[1])
      for (idx[2] = 0; idx[2] < long(d2); ++idx[2])
        for (idx[3] = 0; idx[3] < long(d3); ++idx[3]) f(static_cast<long const*>(idx));
}

// Calls f(idx) for every pixel of the dims (idx[3] = 0), in batch, row,
// column order; dims with a 0 among them have no pixel, whatever the others.
template <typename F>
void for_each_pixel(Tensor const& t, F&& f) {
  if (t.dim(3) == 0) return;
  const unsigned d0 = t.dim(0), d1 = t.dim(1), d2 = t.dim(2);
  if (d0 == 0 || d1 == 0 || d2 == 0) return;
  long idx[4] = {0, 0, 0, 0};
  for (idx[0] = 0; idx[0] < long(d0); ++idx[0])
    for (idx[1] = 0; idx[1] < long(d1); ++idx[1])
      for (idx[2] = 0; idx[2] < long(d2); ++idx[2]) f(static_cast<long const*>(idx));
}

}  // namespace kdu::quant
