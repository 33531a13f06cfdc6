#pragma once
// Test support of the space, depth, batch and frame rearrangement ops: an op
// run from a blob (layouttest::Chain), element access at logical (NHWC)
// coordinates through the tensor model, and an independent model of the
// element steps (requantisation of dequantised values, code copies).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../ops_layout/layout_harness.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"

namespace sdtest {

using layouttest::Chain;
using layouttest::OpSpec;
using Pads = std::array<unsigned, 4>;
using Dims = std::vector<uint32_t>;
struct Coord {
  uint32_t b, h, w, d;
};
// Output coordinate -> source coordinate of the input, or none (the element
// keeps what it held).
using Model = std::function<std::optional<Coord>(Coord)>;

template <typename T>
using CT = ConcreteTensor<T>;

inline void* addr(Tensor const* t, Coord c) {
  const long idx[4] = {long(c.b), long(c.h), long(c.w), long(c.d)};
  return t->element_addr(4, idx);
}

template <typename T>
uint32_t code_at(CT<T> const* t, Coord c) {
  using E = typename CT<T>::element_type;
  E v;
  std::memcpy(&v, addr(t, c), sizeof(E));
  if constexpr (std::is_same_v<E, float>) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    return u;
  } else {
    uint32_t u = 0;
    std::memcpy(&u, &v, sizeof(E));
    return u;
  }
}
template <typename T>
void set_code(CT<T>* t, Coord c, uint32_t code) {
  using E = typename CT<T>::element_type;
  std::memcpy(addr(t, c), &code, sizeof(E));
}

inline Dims dims_of(Tensor const* t) { return {t->dim(0), t->dim(1), t->dim(2), t->dim(3)}; }

template <typename F>
void for_each(Dims const& d, F f) {
  for (uint32_t b = 0; b < d[0]; ++b)
    for (uint32_t h = 0; h < d[1]; ++h)
      for (uint32_t w = 0; w < d[2]; ++w)
        for (uint32_t c = 0; c < d[3]; ++c) f(Coord{b, h, w, c});
}

// A code that differs for every position (and fits E); small values for
// float16 (finite half codes).
template <typename T>
uint32_t pattern(Coord c, uint32_t seed) {
  using E = typename CT<T>::element_type;
  const uint32_t v = c.b * 7919u + c.h * 613u + c.w * 37u + c.d * 3u + seed * 101u;
  if constexpr (sizeof(E) == 1) return v & 0xFFu;
  if constexpr (std::is_same_v<E, float>) {
    const float f = float(v % 4093u) - 2000.0f;
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
  }
  if constexpr (T::dtype == DType::Float16) return 0x3C00u + (v & 0x03FFu);
  return v & 0xFFFFu;
}

template <typename T>
void fill(CT<T>* t, uint32_t seed) {
  for_each(dims_of(t), [&](Coord c) { set_code<T>(t, c, pattern<T>(c, seed)); });
}

// The requantising element step on dequantised values: si * (x - zi), then
// fma(v, 1 / so, zo) rounded to nearest even, clamped to the code range.
inline uint32_t requant_model(uint32_t x, int32_t zi, float si, int32_t zo, float so, uint32_t max) {
  const float v = si * float(int32_t(x) - zi);
  const float q = std::nearbyint(std::fma(v, 1.0f / so, float(zo)));
  if (!(q > 0.0f)) return 0;
  if (q > float(max)) return max;
  return uint32_t(q);
}

struct Enc {
  int32_t offset = 0;
  float scale = 1.0f;
};

// Runs one op of signature sig (output out, data input in, parameter inputs)
// and compares every output element with the model: a requantised (requant)
// or copied code of its source, or the fill code where the model has none.
template <typename TO, typename TI>
void check(Chain& c, std::string const& sig, CT<TO>* out, CT<TI>* in, std::vector<Tensor const*> params,
           Model const& model, bool requant, GraphStatus expect = 0) {
  SCOPED_TRACE(sig);
  fill<TI>(in, 1);
  fill<TO>(out, 2);
  std::vector<uint32_t> before;
  for_each(dims_of(out), [&](Coord p) { before.push_back(code_at<TO>(out, p)); });
  std::vector<Tensor const*> inputs{in};
  inputs.insert(inputs.end(), params.begin(), params.end());
  auto ops = c.load({{sig, inputs, {out}, {}}});
  ASSERT_EQ(ops.size(), 1u);
  ASSERT_EQ(c.run(ops), expect);
  size_t k = 0;
  const Dims id = dims_of(in);
  const uint32_t max = sizeof(typename CT<TO>::element_type) == 1 ? 255u : 65535u;
  int bad = 0;
  for_each(dims_of(out), [&](Coord p) {
    uint32_t want = before[k++];
    if (expect == 0) {
      if (auto s = model(p)) {
        if (!(s->b < id[0] && s->h < id[1] && s->w < id[2] && s->d < id[3])) {
          ADD_FAILURE() << "model source outside the input";
          return;
        }
        const uint32_t x = code_at<TI>(in, *s);
        want = requant ? requant_model(x, in->interface_offset(), in->interface_scale(), out->interface_offset(),
                                       out->interface_scale(), max)
                       : x;
      }
    }
    const uint32_t got = code_at<TO>(out, p);
    if (got != want && bad++ < 5)
      ADD_FAILURE() << "at (" << p.b << "," << p.h << "," << p.w << "," << p.d << ") got " << got << " want " << want;
  });
  EXPECT_EQ(bad, 0);
}

// An Int32 parameter tensor [1, 1, 1, n] holding the words.
inline CT<Tdefs::Int32>* words(Chain& c, std::vector<int32_t> const& w) {
  auto* t = c.flat<Tdefs::Int32>({1, 1, 1, uint32_t(w.size())});
  std::memcpy(t->raw_data(), w.data(), 4 * w.size());
  return t;
}
// A float parameter tensor [1, 1, 1, n].
inline CT<Tdefs::PlainFloat>* floats(Chain& c, std::vector<float> const& v) {
  auto* t = c.flat<Tdefs::PlainFloat>({1, 1, 1, uint32_t(v.size())});
  std::memcpy(t->raw_data(), v.data(), 4 * v.size());
  return t;
}

// A data tensor of type T: flat, or crouton with pads.
template <typename T>
CT<T>* make(Chain& c, Dims const& d, Pads p = {0, 0, 0, 0}, Enc e = {}) {
  if constexpr (CT<T>::layout::chunked)
    return c.crouton<T>(d, p, e.offset, e.scale);
  else
    return c.flat<T>(d, e.offset, e.scale);
}

// ---- the models ----

inline Model d2s_dcr(uint32_t bh, uint32_t bw, uint32_t od) {
  return [=](Coord p) -> std::optional<Coord> {
    return Coord{p.b, p.h / bh, p.w / bw, ((p.h % bh) * bw + p.w % bw) * od + p.d};
  };
}
inline Model d2s_crd(uint32_t bh, uint32_t bw) {
  return [=](Coord p) -> std::optional<Coord> {
    return Coord{p.b, p.h / bh, p.w / bw, p.d * bh * bw + (p.h % bh) * bw + p.w % bw};
  };
}
inline Model s2d(uint32_t bh, uint32_t bw, uint32_t id) {
  return [=](Coord p) -> std::optional<Coord> {
    const uint32_t sub = p.d / id;
    return Coord{p.b, p.h * bh + sub / bw, p.w * bw + sub % bw, p.d % id};
  };
}
inline Model s2b(uint32_t bh, uint32_t bw, uint32_t in_batch) {
  return [=](Coord p) -> std::optional<Coord> {
    const uint32_t g = p.b / in_batch;
    return Coord{p.b % in_batch, p.h * bh + g / bw, p.w * bw + g % bw, p.d};
  };
}
inline Model b2s(uint32_t bh, uint32_t bw, uint32_t out_batch) {
  return [=](Coord p) -> std::optional<Coord> {
    const uint32_t k = (p.h % bh) * bw + p.w % bw;
    return Coord{p.b + k * out_batch, p.h / bh, p.w / bw, p.d};
  };
}

}  // namespace sdtest
