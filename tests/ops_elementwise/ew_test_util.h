#pragma once
// Helpers of the elementwise op tests: operand tensors of any flat or
// crouton type filled from a seeded pattern, one-op blobs through the
// graph-I/O harness, and the parameter block made by the builder.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "../ops_graph_io/io_test_util.h"
#include "elementwise_params.h"

namespace ewtest {

using namespace iotest;
template <typename T>
using CT = ConcreteTensor<T>;
using Dims = std::vector<uint32_t>;
using Pads = std::array<unsigned, 4>;

struct Q {
  int32_t off;
  float scale;
};

template <typename T>
CT<T>* make(OneOp& t, Dims const& d, Q q, Pads pads = {0, 0, 0, 0}) {
  if constexpr (T::layout::chunked) {
    return t.crouton<T>(d, pads, q.off, q.scale);
  } else {
    return t.flat<T>(d, q.off, q.scale);
  }
}

inline void for_each(Dims const& d, std::function<void(long const*)> const& f) {
  for (long b = 0; b < long(d[0]); ++b)
    for (long h = 0; h < long(d[1]); ++h)
      for (long w = 0; w < long(d[2]); ++w)
        for (long c = 0; c < long(d[3]); ++c) {
          const long i[4] = {b, h, w, c};
          f(i);
        }
}

// Fills every element from a seeded generator (full code range).
template <typename T>
void fill(CT<T>* x, unsigned seed) {
  using E = typename CT<T>::element_type;
  std::mt19937 g(seed);
  Dims d{x->dim(0), x->dim(1), x->dim(2), x->dim(3)};
  for_each(d, [&](long const* i) { *x->element_ptr(4, i) = E(g()); });
}

// The builder's block as an Int32 constant [1, 1, 1, N].
inline CT<Tdefs::Int32>* block(OneOp& t, std::vector<int32_t> const& words) {
  auto* b = t.flat<Tdefs::Int32>({1, 1, 1, uint32_t(words.size())});
  std::memcpy(b->data_ptr(), words.data(), words.size() * 4);
  return b;
}
inline OutputDef def(DType dt, Dims const& d, Q q) { return odef(dt, d, q.off, q.scale); }
inline std::vector<int32_t> params(DType dt, Dims const& o, Dims const& a, Dims const& b, Q qo, Q qa, Q qb, int op) {
  std::vector<int32_t> w;
  EXPECT_EQ(kora::ew::make_elementwise_params(def(dt, o, qo), def(dt, a, qa), def(dt, b, qb), op, w), 0);
  return w;
}

// Index of an operand element under broadcasting (axes of extent 1 read at 0).
inline std::array<long, 4> bidx(Tensor const& x, long const* i) {
  std::array<long, 4> r{};
  for (unsigned k = 0; k < 4; ++k) r[k] = x.dim(k) == 1 ? 0 : i[k];
  return r;
}

// Block fields.
inline uint8_t const* bytes(std::vector<int32_t> const& w) { return reinterpret_cast<uint8_t const*>(w.data()); }
inline int32_t i16(std::vector<int32_t> const& w, unsigned off) {
  int16_t v;
  std::memcpy(&v, bytes(w) + off, 2);
  return v;
}
inline uint32_t u16(std::vector<int32_t> const& w, unsigned off) {
  uint16_t v;
  std::memcpy(&v, bytes(w) + off, 2);
  return v;
}
inline int32_t i32(std::vector<int32_t> const& w, unsigned off) {
  int32_t v;
  std::memcpy(&v, bytes(w) + off, 4);
  return v;
}

inline int64_t clampi(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }
inline int64_t floordiv(int64_t a, int64_t d) { return a >= 0 ? a / d : -((-a + d - 1) / d); }
inline int64_t rs(int64_t y, int s) { return s == 0 ? y : floordiv(y + (int64_t(1) << (s - 1)), int64_t(1) << s); }

// Runs a binary quantised op with a parameter block and compares every
// output element with model(a code, b code).
template <typename TO, typename TA, typename TB>
void run_q(char const* sig, Dims const& da, Dims const& db, Q qo, Q qa, Q qb, int op,
           std::function<int64_t(int64_t, int64_t, std::vector<int32_t> const&)> const& model, Pads po = {0, 0, 0, 0},
           Pads pa = {0, 0, 0, 0}, Pads pb = {0, 0, 0, 0}, unsigned seed = 1) {
  SCOPED_TRACE(sig);
  Dims dout(4);
  for (unsigned i = 0; i < 4; ++i) dout[i] = std::max(da[i], db[i]);
  OneOp t;
  auto* a = make<TA>(t, da, qa, pa);
  auto* b = make<TB>(t, db, qb, pb);
  auto* out = make<TO>(t, dout, qo, po);
  fill<TA>(a, seed);
  fill<TB>(b, seed + 7);
  const auto w = params(TO::dtype, dout, da, db, qo, qa, qb, op);
  Op* o = t.load(sig, {a, b, block(t, w)}, {out});
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(t.run(o), 0);
  int bad = 0;
  for_each(dout, [&](long const* i) {
    const auto ia = bidx(*a, i), ib = bidx(*b, i);
    const int64_t want = model(int64_t(*a->element_ptr(4, ia.data())), int64_t(*b->element_ptr(4, ib.data())), w);
    const int64_t got = int64_t(*out->element_ptr(4, i));
    if (got != want && bad++ < 5)
      ADD_FAILURE() << "at " << i[0] << "," << i[1] << "," << i[2] << "," << i[3] << " got " << got << " want "
                    << want;
  });
}

}  // namespace ewtest
