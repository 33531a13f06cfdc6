#pragma once
// Helpers of the pad family's tests: element access by logical coordinates,
// deterministic contents, shape operands and the independent models the ops
// are compared against.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../ops_layout/layout_harness.h"
#include "fused_rounding.h"
#include "tensor/float16.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tensor_shape.h"

namespace padtest {

using layouttest::Chain;
using layouttest::OpSpec;
template <typename T>
using CT = ConcreteTensor<T>;

// The element type of T as an unsigned integer of its width.
template <typename T>
using raw_t = std::conditional_t<sizeof(typename CT<T>::element_type) == 1, uint8_t,
                                 std::conditional_t<sizeof(typename CT<T>::element_type) == 2, uint16_t, uint32_t>>;

template <typename E>
E& el(Tensor const& t, long b, long h, long w, long d) {
  const long c[4] = {b, h, w, d};
  return *static_cast<E*>(t.element_addr(4, c));
}

inline void* addr(Tensor const& t, long b, long h, long w, long d) {
  const long c[4] = {b, h, w, d};
  return t.element_addr(4, c);
}

// Element (b, h, w, d) of a tensor of dims n set to a pattern of the seed.
template <typename E>
void fill_pattern(Tensor const& t, unsigned seed, uint32_t mask = 0xFFFFFFFFu) {
  for (unsigned b = 0; b < t.dim(0); ++b)
    for (unsigned h = 0; h < t.dim(1); ++h)
      for (unsigned w = 0; w < t.dim(2); ++w)
        for (unsigned d = 0; d < t.dim(3); ++d)
          el<E>(t, b, h, w, d) = E(((b * 7919u + h * 104729u + w * 131u + d * 17u + seed * 31u) ^ (h << 3)) & mask);
}

// Every byte of every block of a crouton tensor set to v (so cells nothing
// writes are recognisable).
template <typename T>
void fill_blocks(CT<T> const& t, uint8_t v) {
  for (unsigned i = 0; i < t.blocktab_len(); ++i) std::memset(t.blocktab_ptr()[i], v, 2048);
}

inline TensorShape<4>* shape4(Chain& c, std::array<unsigned, 4> d) {
  return c.own(std::make_unique<TensorShape<4>>(d.data()));
}

// A flat float [1, 1, 4, 2] pads operand.
inline CT<Tdefs::PlainFloat>* pads_f(Chain& c, std::array<float, 8> v) {
  auto* t = c.flat<Tdefs::PlainFloat>({1, 1, 4, 2});
  std::memcpy(t->raw_data(), v.data(), 32);
  return t;
}
// A flat int32 [1, 1, 4, 2] counts operand.
inline CT<Tdefs::Int32>* pads_i(Chain& c, std::array<int32_t, 8> v) {
  auto* t = c.flat<Tdefs::Int32>({1, 1, 4, 2});
  std::memcpy(t->raw_data(), v.data(), 32);
  return t;
}
inline CT<Tdefs::PlainFloat>* scalar_f(Chain& c, float v) {
  auto* t = c.flat<Tdefs::PlainFloat>({1, 1, 1, 1});
  std::memcpy(t->raw_data(), &v, 4);
  return t;
}

// Source coordinate of output coordinate i along one dimension of a
// slice-pad (start offset s, n input cells), or -1 for a pad cell.
inline long slice_src(long i, long s, long n) { return (i + s >= 0 && i + s < n) ? i + s : -1; }

// An input of every u8 code (a [1, 1, 8, 32] crouton, code 32 w + d at
// column w, depth d) and a [1, 1, 8, 64] output under encodings where one
// fused multiply-add and a separately rounded product and sum part, with a
// pad value on which they part too (and its code).
struct SplitRoundingPad {
  CT<Tdefs::QUint8Crouton>* in;
  CT<Tdefs::QUint8Crouton>* out;
  float value;
  long value_code;
};
inline SplitRoundingPad split_rounding_pad(Chain& c, fused_rounding::Encodings const& e) {
  const std::vector<float> values = fused_rounding::split_rounding_inputs(1.0f / e.s_out, float(e.o_out), 0, 255, 1);
  EXPECT_EQ(values.size(), 1u);
  SplitRoundingPad p{c.crouton<Tdefs::QUint8Crouton>({1, 1, 8, 32}, {0, 0, 0, 0}, e.o_in, e.s_in),
                     c.crouton<Tdefs::QUint8Crouton>({1, 1, 8, 64}, {0, 0, 0, 0}, e.o_out, e.s_out),
                     values.empty() ? 0.0f : values[0], 0};
  p.value_code = long(fused_rounding::fused_code(p.value, 1.0f / e.s_out, float(e.o_out)));
  for (long w = 0; w < 8; ++w)
    for (long d = 0; d < 32; ++d) {
      const long i[4] = {0, 0, w, d};
      *p.in->element_ptr(4, i) = uint8_t(w * 32 + d);
    }
  return p;
}

// A quantised code requantised: the value scale_in * (x - z_in), then
// round-to-nearest-even of value / scale_out + z_out computed with one fused
// multiply-add, clamped to [lo, hi].
inline long requant(long x, long zi, float si, long zo, float so, long lo, long hi) {
  const float v = si * float(x - zi);
  const double r = std::nearbyint(double(std::fma(v, 1.0f / so, float(zo))));
  return long(r < double(lo) ? double(lo) : r > double(hi) ? double(hi) : r);
}

}  // namespace padtest
