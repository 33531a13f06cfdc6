#pragma once
// Helpers of the reshape, slice, scatter and gather tests: an independent
// requantisation model and typed element access.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "../ops_layout/layout_harness.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tensor_shape.h"

namespace rstest {

using layouttest::Chain;
using layouttest::OpSpec;
template <typename T>
using CT = ConcreteTensor<T>;

// Code x of (zi, si) in (zo, so): si * (x - zi), then one fused multiply-add
// with 1 / so and zo, rounded to nearest even, clamped to [0, hi].
inline int requant(int x, int zi, float si, int zo, float so, int hi) {
  const float t = si * float(x - zi);
  const float v = std::fma(t, 1.0f / so, float(zo));
  if (std::isnan(v)) return 0;
  const double r = std::nearbyint(double(v));
  return int(std::clamp(r, 0.0, double(hi)));
}

template <typename E>
E& el(Tensor const& t, std::vector<long> const& c) {
  return *static_cast<E*>(t.element_addr(unsigned(c.size()), c.data()));
}

inline TensorShape<4>* shape4(Chain& c, std::vector<unsigned> d) {
  return c.own(std::make_unique<TensorShape<4>>(d.data()));
}
inline TensorShape<5>* shape5(Chain& c, std::vector<unsigned> d) {
  return c.own(std::make_unique<TensorShape<5>>(d.data()));
}

// Fills every element of a rank-4 tensor with f(b, h, w, d).
template <typename E, typename F>
void fill4(Tensor const& t, F f) {
  for (unsigned b = 0; b < t.dim(0); ++b)
    for (unsigned h = 0; h < t.dim(1); ++h)
      for (unsigned w = 0; w < t.dim(2); ++w)
        for (unsigned d = 0; d < t.dim(3); ++d) el<E>(t, {long(b), long(h), long(w), long(d)}) = E(f(b, h, w, d));
}

// Position k of dims in row-major order.
inline std::vector<long> coords(std::vector<unsigned> const& dims, uint64_t k) {
  std::vector<long> c(dims.size());
  for (int i = int(dims.size()) - 1; i >= 0; --i) {
    c[size_t(i)] = long(k % dims[size_t(i)]);
    k /= dims[size_t(i)];
  }
  return c;
}

inline std::vector<unsigned> dims_of(Tensor const& t) {
  std::vector<unsigned> d;
  for (unsigned i = 0; i < t.rank(); ++i) d.push_back(t.dim(i));
  return d;
}

}  // namespace rstest
