#pragma once
// Concat tests: blobs of concat records run through the layout harness, an
// axis tensor maker and an independent model of a concatenation over the
// live elements of the data tensors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "../ops_layout/layout_harness.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"

namespace concattest {

using layouttest::Chain;
using layouttest::OpSpec;
template <typename T>
using CT = ConcreteTensor<T>;

// A [1,1,1,1] float axis tensor holding v.
inline Tensor* axis_tensor(Chain& c, float v) {
  auto* t = c.flat<Tdefs::PlainFloat>({1, 1, 1, 1});
  *t->data_ptr() = v;
  return t;
}

// Deterministic element values.
inline uint32_t mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}

// Every element, pads included (crouton blocks whole), set from mix(seed, i);
// returns nothing. For a crouton tensor every block of the table is filled.
template <typename T>
void fill_storage(CT<T>& t, uint32_t seed) {
  if constexpr (CT<T>::layout::chunked) {
    for (unsigned j = 0; j < t.blocktab_len(); ++j) {
      auto* p = static_cast<uint8_t*>(t.blocktab_ptr()[j]);
      for (unsigned i = 0; i < 2048; ++i) p[i] = uint8_t(mix(seed * 7919u + j * 2048u + i));
    }
  } else {
    auto* p = static_cast<uint8_t*>(t.raw_data());
    for (unsigned i = 0; i < t.total_storage_bytes(); ++i) p[i] = uint8_t(mix(seed * 7919u + i));
  }
}

template <typename T>
using Elem = typename CT<T>::element_type;

// The element of a concatenation along axis at output coordinates c: the
// data tensor holding it and its coordinates there.
template <typename Tn>
std::pair<Tn const*, std::vector<long>> source_of(std::vector<Tn const*> const& ins, int axis,
                                                  std::vector<long> c) {
  long o = c[axis];
  for (Tn const* t : ins) {
    if (o < long(t->dim(unsigned(axis)))) {
      c[axis] = o;
      return {t, c};
    }
    o -= long(t->dim(unsigned(axis)));
  }
  return {nullptr, c};
}

// For every output element (rank R): check(output element, source tensor,
// source element).
template <unsigned R, typename TO, typename TI>
void for_each_output(CT<TO>& out, std::vector<CT<TI> const*> const& ins, int axis,
                     std::function<void(Elem<TO> const&, CT<TI> const&, Elem<TI> const&, std::string const&)> check) {
  std::vector<long> c(R, 0);
  std::function<void(unsigned)> rec = [&](unsigned i) {
    if (i == R) {
      auto [t, sc] = source_of(ins, axis, c);
      ASSERT_NE(t, nullptr);
      std::string where;
      for (long x : c) where += std::to_string(x) + " ";
      check(*out.element_ptr(R, c.data()), *t, *t->element_ptr(R, sc.data()), where);
      return;
    }
    for (c[i] = 0; c[i] < long(out.dim(i)); ++c[i]) rec(i + 1);
  };
  rec(0);
}

// Output equals the raw source elements.
template <unsigned R, typename T>
void expect_raw_concat(CT<T>& out, std::vector<CT<T> const*> const& ins, int axis, std::string const& what) {
  int bad = 0;
  for_each_output<R, T, T>(out, ins, axis, [&](Elem<T> const& o, CT<T> const&, Elem<T> const& x, std::string const& w) {
    if (std::memcmp(&o, &x, sizeof(o)) != 0 && bad++ < 5) ADD_FAILURE() << what << " at " << w;
  });
  EXPECT_EQ(bad, 0) << what;
}

// The requantised code of a source code: (x - zi) * si dequantised in float,
// then round-half-even(fma(v, 1 / so, zo)) clamped to E's range.
template <typename E>
E model_requant(double x, int zi, float si, int zo, float recip) {
  const float v = si * float(x - zi);
  const double r = std::nearbyint(double(std::fma(v, recip, float(zo))));
  const double lo = double(std::numeric_limits<E>::min()), hi = double(std::numeric_limits<E>::max());
  return E(r < lo ? lo : r > hi ? hi : r);
}

template <unsigned R, typename T>
void expect_requantised_concat(CT<T>& out, std::vector<CT<T> const*> const& ins, int axis, std::string const& what) {
  using E = Elem<T>;
  int bad = 0;
  const float recip = out.interface_scale_recip();
  const int zo = out.interface_offset();
  for_each_output<R, T, T>(out, ins, axis, [&](E const& o, CT<T> const& t, E const& x, std::string const& w) {
    const E want = model_requant<E>(double(x), t.interface_offset(), t.interface_scale(), zo, recip);
    if (o != want && bad++ < 5) ADD_FAILURE() << what << " at " << w << ": " << double(o) << " want " << double(want);
  });
  EXPECT_EQ(bad, 0) << what;
}

inline std::string sig(char const* variant, char const* out, char const* in) {
  return std::string(variant) + "@" + out + ".t." + in + "*2";
}

}  // namespace concattest
