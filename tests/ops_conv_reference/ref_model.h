#pragma once
// Element helpers of the reference-op tests: tensors made flat or crouton by
// their type, codes set and read by index, and the element arithmetic
// written out independently of the ops: a quantised code reads as
// scale * (code - offset); a value is stored as the nearest integer (ties
// to even) of fma(v, 1/scale, offset), clamped to the code range; half
// values are clamped to +-65504 first.
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "conv_test_util.h"
#include "tensor/float16.h"

namespace convtest {

template <typename T>
using CT = ConcreteTensor<T>;
using Idx = std::array<long, 5>;

template <typename T>
CT<T>* make(OneOp& t, std::vector<uint32_t> const& dims, int32_t off = 0, float scale = 1.0f) {
  if constexpr (T::layout::chunked) {
    return t.crouton<T>(dims, {0, 0, 0, 0}, off, scale);
  } else {
    return t.flat<T>(dims, off, scale);
  }
}

template <typename T>
constexpr bool is_half = std::is_same_v<typename CT<T>::element_type, Float16>;
template <typename T>
constexpr bool is_float = std::is_same_v<typename CT<T>::element_type, float>;

// Stores v as the element (a code for quantised types, the value for float
// and half).
template <typename T>
void set(CT<T>* t, Idx const& i, double v) {
  auto* p = t->element_ptr(CT<T>::layout::rank, i.data());
  if constexpr (is_half<T>) {
    *p = Float16(float(v));
  } else {
    *p = typename CT<T>::element_type(v);
  }
}
// The stored element as a number (half: its bit pattern).
template <typename T>
double raw(CT<T> const* t, Idx const& i) {
  auto const* p = t->element_ptr(CT<T>::layout::rank, i.data());
  if constexpr (is_half<T>) {
    return p->bits();
  } else {
    return double(*p);
  }
}
// The element's real value.
template <typename T>
double value(CT<T> const* t, Idx const& i) {
  auto const* p = t->element_ptr(CT<T>::layout::rank, i.data());
  if constexpr (is_half<T>) {
    return p->to_float();
  } else if constexpr (is_float<T>) {
    return *p;
  } else {
    return double(int64_t(*p) - t->interface_offset()) * double(t->interface_scale());
  }
}
// What the element must hold after v is written into it (raw form).
template <typename T>
double expect_stored(CT<T> const* t, float v) {
  using E = typename CT<T>::element_type;
  if constexpr (is_half<T>) {
    const float c = v > 65504.0f ? 65504.0f : v < -65504.0f ? -65504.0f : v;
    return Float16(c).bits();
  } else if constexpr (is_float<T>) {
    return v;
  } else {
    const float y = std::fma(v, 1.0f / t->interface_scale(), float(t->interface_offset()));
    if (std::isnan(y)) return 0;
    const double r = std::nearbyint(double(y));
    const double lo = double(std::numeric_limits<E>::min()), hi = double(std::numeric_limits<E>::max());
    return r < lo ? lo : r > hi ? hi : r;
  }
}

// Every index of a tensor of rank 4 or 5, row-major.
inline std::vector<Idx> all_indices(Tensor const& t) {
  std::vector<Idx> v;
  const unsigned r = t.rank();
  std::array<uint32_t, 5> d{1, 1, 1, 1, 1};
  for (unsigned i = 0; i < r; ++i) d[i] = t.dim(i);
  for (uint32_t a = 0; a < d[0]; ++a)
    for (uint32_t b = 0; b < d[1]; ++b)
      for (uint32_t c = 0; c < d[2]; ++c)
        for (uint32_t e = 0; e < d[3]; ++e)
          for (uint32_t f = 0; f < (r == 5 ? d[4] : 1u); ++f) v.push_back({long(a), long(b), long(c), long(e), long(f)});
  return v;
}

// A deterministic element pattern in [lo, hi].
inline long pattern(Idx const& i, unsigned seed, long lo, long hi) {
  uint32_t h = seed * 2654435761u;
  for (long x : i) h = (h ^ uint32_t(x + 17)) * 16777619u;
  return lo + long(h % uint32_t(hi - lo + 1));
}

template <typename T>
void fill(CT<T>* t, unsigned seed, long lo, long hi) {
  for (Idx const& i : all_indices(*t)) set<T>(t, i, double(pattern(i, seed, lo, hi)));
}

// A float row tensor [1, 1, 1, n].
inline CT<Tdefs::PlainFloat>* float_row(OneOp& t, std::vector<float> const& v) {
  auto* r = t.flat<Tdefs::PlainFloat>({1, 1, 1, uint32_t(v.size())});
  for (size_t i = 0; i < v.size(); ++i) r->data_ptr()[i] = v[i];
  return r;
}
inline CT<Tdefs::Int32>* int_tensor(OneOp& t, std::vector<uint32_t> const& dims, std::vector<int32_t> const& v) {
  auto* r = t.flat<Tdefs::Int32>(dims);
  for (size_t i = 0; i < v.size() && i < r->total_storage_elements(); ++i) r->data_ptr()[i] = v[i];
  return r;
}

}  // namespace convtest
