#pragma once
// Independent models of the pooling arithmetic for the pooling op tests:
// element fills, the fixed-point requantisation of the kernels and the
// float rounding of the reference loops, written out here.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../ops_graph_io/io_test_util.h"
#include "kernels/kernel_conventions.h"

namespace ptest {

using namespace iotest;
template <typename T>
using CT = ConcreteTensor<T>;

inline volatile uint32_t g_seed_salt = 0;  // read at run time

// Codes with a spread pattern (a run-time salt keeps them unfolded).
template <typename T>
void fill(CT<T>* t, uint32_t seed) {
  using E = typename CT<T>::element_type;
  const uint32_t mod = sizeof(E) == 1 ? 256u : 65536u;
  long i[4];
  uint32_t k = seed + g_seed_salt;
  for (i[0] = 0; i[0] < long(t->dim(0)); ++i[0])
    for (i[1] = 0; i[1] < long(t->dim(1)); ++i[1])
      for (i[2] = 0; i[2] < long(t->dim(2)); ++i[2])
        for (i[3] = 0; i[3] < long(t->dim(3)); ++i[3]) {
          k = k * 1103515245u + 12345u;
          if constexpr (std::is_same_v<E, Float16>) {
            *t->element_ptr(4, i) = Float16::from_bits(uint16_t((k >> 9) % 0x7C00u));
          } else {
            *t->element_ptr(4, i) = E((k >> 9) % mod);
          }
        }
}

template <typename T>
typename CT<T>::element_type at(CT<T> const* t, long b, long h, long w, long d) {
  const long i[4] = {b, h, w, d};
  return *t->element_ptr(4, i);
}

// A code as an integer (half-precision values by their bits).
template <typename T>
int64_t code_at(CT<T> const* t, long b, long h, long w, long d) {
  const auto v = at(t, b, h, w, d);
  if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Float16>) {
    return v.bits();
  } else {
    return int64_t(v);
  }
}

// Every block byte of a crouton tensor set to v.
template <typename T>
void mark(CT<T>* t, uint8_t v) {
  for (unsigned b = 0; b < t->blocktab_len(); ++b) std::memset(t->blocktab_ptr()[b], v, 2048);
}
template <typename T>
bool all_marked(CT<T>* t, uint8_t v) {
  for (unsigned b = 0; b < t->blocktab_len(); ++b)
    for (unsigned i = 0; i < 2048; ++i)
      if (static_cast<uint8_t*>(t->blocktab_ptr()[b])[i] != v) return false;
  return true;
}

// A kernel view of w x h x d elements whose first block holds the
// tensor's first element.
template <typename T>
CroutonView view_at_first(CT<T>* t, uint32_t w, uint32_t h, uint32_t d) {
  auto const& s = *t->shape();
  using L = typename CT<T>::layout;
  CroutonView v;
  v.base = kdu::kernels::view_word(t->blocktab_ptr() + L::block_index(s, s.pad[0], s.pad[1], s.pad[2], s.pad[3]));
  v.stride_w = s.padded[3] / 32;
  v.stride_h = s.padded[2] / L::block_cols * v.stride_w;
  v.width = w;
  v.height = h;
  v.depth = d;
  return v;
}

inline int64_t clampi(int64_t x, int64_t lo, int64_t hi) { return x < lo ? lo : (x > hi ? hi : x); }

// The kernels' requantisation word for a ratio, written out.
struct Word {
  int64_t m;
  int64_t k, s;
};
inline Word word_for(float ratio, int64_t cap = 6, int64_t base = 119) {
  const uint32_t b = std::bit_cast<uint32_t>(ratio) + 0x100u;
  const int64_t e = (b >> 23) & 0xFF;
  Word w{int64_t(((b >> 9) & 0x3FFF) | 0x4000), 0, 0};
  if (e > 126) {
    w.k = e - 126;
  } else if (e < 126) {
    w.k = std::min<int64_t>(cap, std::max<int64_t>(0, e - base));
    w.s = w.k + 126 - e;
  }
  return w;
}

// Steps 1 to 4 on a value or a sum of n codes; lane 16 or 32 bits.
inline int64_t fixed_requant(int64_t v, int64_t n, int64_t zin, int64_t zout, Word const& w, int lane_bits,
                             int64_t hi, bool truncate = false, bool global = false, int64_t m_override = -1) {
  const int64_t lo_l = -(int64_t(1) << (lane_bits - 1)), hi_l = (int64_t(1) << (lane_bits - 1)) - 1;
  const int64_t m = m_override >= 0 ? m_override : w.m;
  const int64_t t = clampi((v - n * zin) * (int64_t(1) << w.k), lo_l, hi_l);
  const int64_t p = clampi((2 * t * m + 32768) >> 16, lo_l, hi_l);
  const int64_t rnd = (w.s == 0 || truncate) ? 0 : (int64_t(1) << (w.s - 1));
  if (global) return clampi(((p + rnd) >> w.s) + zout, 0, hi);
  int64_t zs = (zout << w.s);
  if (lane_bits == 16) zs = int16_t(uint16_t(zs & 0xFFFF));
  const int64_t q = clampi(p + zs, lo_l, hi_l);
  return clampi((q + rnd) >> w.s, 0, hi);
}

// The float rounding of the reference loops: nearest even of
// fma(v, 1 / s_out, z_out), clamped; NaN gives 0.
inline int64_t float_code(float v, float s_out, int32_t z_out, int64_t hi) {
  const float x = std::fma(v, 1.0f / s_out, float(z_out));
  if (x != x) return 0;
  const double r = std::nearbyint(double(x));
  return int64_t(r < 0 ? 0 : (r > double(hi) ? double(hi) : r));
}

}  // namespace ptest
