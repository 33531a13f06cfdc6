#pragma once
// Shared pieces of the transpose / gather family tests: parameter tensors,
// element access through coordinates, and a value pattern.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "../ops_layout/layout_harness.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"

namespace tgtest {

using layouttest::Chain;
using layouttest::OpSpec;
template <typename T>
using CT = ConcreteTensor<T>;

// An Int32 parameter tensor [1, 1, 1, n] holding v.
inline CT<Tdefs::Int32>* ints(Chain& c, std::vector<int32_t> const& v) {
  auto* t = c.flat<Tdefs::Int32>({1, 1, 1, uint32_t(v.size())});
  std::memcpy(t->raw_data(), v.data(), v.size() * 4);
  return t;
}
// A float parameter tensor [1, 1, 1, n].
inline CT<Tdefs::PlainFloat>* floats(Chain& c, std::vector<float> const& v) {
  auto* t = c.flat<Tdefs::PlainFloat>({1, 1, 1, uint32_t(v.size())});
  std::memcpy(t->raw_data(), v.data(), v.size() * 4);
  return t;
}

template <typename T>
typename CT<T>::element_type& at(CT<T>* t, std::vector<long> const& idx) {
  return *static_cast<typename CT<T>::element_type*>(t->element_addr(unsigned(idx.size()), idx.data()));
}

// Fills every element of a rank-4 tensor with f(b, h, w, d).
template <typename T, typename F>
void fill4(CT<T>* t, F f) {
  for (long b = 0; b < long(t->dim(0)); ++b)
    for (long h = 0; h < long(t->dim(1)); ++h)
      for (long w = 0; w < long(t->dim(2)); ++w)
        for (long d = 0; d < long(t->dim(3)); ++d) at(t, {b, h, w, d}) = f(b, h, w, d);
}

inline uint8_t pat8(long b, long h, long w, long d) { return uint8_t(b * 97 + h * 31 + w * 7 + d * 3 + 1); }

// The element arithmetic of a requantising copy: (q - z_in) * s_in, then the
// output's reciprocal scale in one fused multiply-add with its offset, ties
// to even, clamped.
inline int32_t requant(int32_t q, int32_t zin, float sin, int32_t zout, float sout, int32_t qmax) {
  const float x = float(q - zin) * sin;
  const float y = std::fma(x, 1.0f / sout, float(zout));
  const float r = std::nearbyint(y);
  return r < 0 ? 0 : (r > float(qmax) ? qmax : int32_t(r));
}

}  // namespace tgtest

namespace tgtest {

// The pool rounds every tensor's storage up to 256 bytes: the slack after a
// flat tensor's storage is filled with a sentinel that a write past the
// tensor would change.
inline unsigned slack_of(Tensor* t) {
  const unsigned n = t->total_storage_bytes();
  return (n == 0 ? 256u : (n + 255u) / 256u * 256u) - n;
}
inline void guard(Tensor* t, uint8_t fill = 0xCD) {
  std::memset(static_cast<uint8_t*>(t->raw_data()) + t->total_storage_bytes(), fill, slack_of(t));
}
inline bool guard_intact(Tensor* t, uint8_t fill = 0xCD) {
  auto const* p = static_cast<uint8_t const*>(t->raw_data()) + t->total_storage_bytes();
  for (unsigned i = 0; i < slack_of(t); ++i)
    if (p[i] != fill) return false;
  return true;
}
// Fills a flat tensor's whole storage with one byte, the slack too.
inline void poison(Tensor* t, uint8_t fill) {
  std::memset(t->raw_data(), fill, t->total_storage_bytes());
  guard(t, fill);
}
inline bool all_bytes(Tensor* t, uint8_t fill) {
  auto const* p = static_cast<uint8_t const*>(t->raw_data());
  for (unsigned i = 0; i < t->total_storage_bytes() + slack_of(t); ++i)
    if (p[i] != fill) return false;
  return true;
}

}  // namespace tgtest
