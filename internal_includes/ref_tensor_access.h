#pragma once
// Element access shared by the scalar reference ops (convolutions, matrix
// products, einsum, index-pair ops).
//
// elem_io<TT> reads an element as a float and writes a float into an
// element, for TT = Tensor (through the tensor's interface, addressed with
// as many indices as the tensor's rank) or a ConcreteTensor (inline):
//   float32     the value as is;
//   half        exact half-to-float; written after clamping to +-65504 with
//               Float16's rounding (a NaN stays NaN);
//   quantised   scale * float(code - offset), the difference exact (in double);
//               written as fma(v, 1/scale, offset) rounded to nearest even,
//               saturated to int32 (a NaN gives 0), clamped to the code
//               range;
//   int32       the value converted to float; written rounded to nearest
//               even with saturation (NaN 0).
// Index arrays passed in always hold at least the tensor's rank entries.
//
// The shape helpers check what a blob cannot be trusted with: ranks before
// any dimension is read, dimensions against what a loop indexes, and
// parameter tensors (bias, scale, strides given as values) that really hold
// the elements read from them. A scalar tensor (rank 0) answers every index
// with its one value; a shape-only tensor holds no elements at all.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <type_traits>

#include "op/load_checked_op.h"
#include "op/op_table.h"
#include "saturate.h"
#include "tensor/concrete_tensor.h"
#include "tensor/float16.h"
#include "tensor/interface.h"
#include "tensor/tensor.h"

namespace kdu_ref {

constexpr float kHalfMax = 65504.0f;

inline float clamp_half_range(float v) {
  if (v > kHalfMax) return kHalfMax;
  if (v < -kHalfMax) return -kHalfMax;
  return v;  // a NaN stays NaN
}

template <typename TT>
struct elem_io;

template <>
struct elem_io<Tensor> {
  Tensor const* t;
  Interface const* ifc;
  unsigned rank;
  explicit elem_io(Tensor const& x) : t(&x), ifc(x.interface()), rank(x.rank()) {}
  float get(long const* idx) const { return ifc->read_float(t->element_addr(rank, idx)); }
  void put(long const* idx, float v) const { ifc->write_float(t->element_addr(rank, idx), v); }
};

template <typename T>
struct elem_io<ConcreteTensor<T>> {
  using CT = ConcreteTensor<T>;
  using E = typename CT::element_type;
  CT const* t;
  int32_t off;
  float scale;
  float recip;
  explicit elem_io(CT const& x)
      : t(&x), off(x.interface_offset()), scale(x.interface_scale()), recip(x.interface_scale_recip()) {}
  E* ptr(long const* idx) const { return static_cast<E*>(t->element_addr(CT::layout::rank, idx)); }
  float get(long const* idx) const {
    E const* p = ptr(idx);
    if constexpr (std::is_same_v<E, float>) {
      return *p;
    } else if constexpr (std::is_same_v<E, Float16>) {
      return p->to_float();
    } else if constexpr (T::scale_offset) {
      // In 64 bits: the offset is a blob value of any size.
      return float(int64_t(*p) - off) * scale;
    } else {
      return float(*p);
    }
  }
  void put(long const* idx, float v) const {
    E* p = ptr(idx);
    if constexpr (std::is_same_v<E, float>) {
      *p = v;
    } else if constexpr (std::is_same_v<E, Float16>) {
      *p = Float16(clamp_half_range(v));
    } else if constexpr (T::scale_offset) {
      const int32_t q = kora::sat_round_even<int32_t>(std::fma(v, recip, float(off)));
      *p = E(std::clamp<int32_t>(q, std::numeric_limits<E>::min(), std::numeric_limits<E>::max()));
    } else {
      *p = E(kora::sat_round_even<int32_t>(v));
    }
  }
};

// The element type's quantised zero written as a float: 0.0 through the
// conversion gives the offset (clamped) for quantised types.
template <typename TT>
void put_zero(elem_io<TT> const& io, long const* idx) {
  io.put(idx, 0.0f);
}

// ---- shape checks ----

// The tensor has exactly rank r (read before any dimension).
inline bool has_rank(Tensor const& t, unsigned r) { return t.rank() == r; }

// A tensor with element storage (shape-only tensors have none).
inline bool addressable(Tensor const& t) {
  const long zero[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  return t.interface() != nullptr && t.element_addr(t.rank(), zero) != nullptr;
}

// Dimension i, or 0 when the tensor has no such dimension.
inline uint32_t dim_or0(Tensor const& t, unsigned i) { return i < t.rank() ? t.dim(i) : 0u; }

// A parameter tensor whose elements [0, 0, 0, j] for j < n (n > 0) can be
// read: a scalar, or a rank-4 tensor with elements of dims [1+, 1+, 1+, n+].
inline bool holds_row(Tensor const& t, uint32_t n) {
  if (n == 0) return true;
  if (t.interface() == nullptr) return false;
  const long zero[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  if (t.rank() == 0) return t.element_addr(0, zero) != nullptr;
  if (t.rank() != 4) return false;
  if (t.dim(0) == 0 || t.dim(1) == 0 || t.dim(2) == 0 || t.dim(3) < n) return false;
  return t.element_addr(4, zero) != nullptr;
}
// Elements [0, 0, j, 0] for j < n.
inline bool holds_column(Tensor const& t, uint32_t n) {
  if (n == 0) return true;
  if (t.interface() == nullptr) return false;
  const long zero[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  if (t.rank() == 0) return t.element_addr(0, zero) != nullptr;
  if (t.rank() != 4) return false;
  if (t.dim(0) == 0 || t.dim(1) == 0 || t.dim(2) < n || t.dim(3) == 0) return false;
  return t.element_addr(4, zero) != nullptr;
}

// Element [0, 0, 0, j] (or [0, 0, j, 0] for a column) of a parameter tensor
// that holds_row / holds_column accepted, as a float.
inline float row_value(Tensor const& t, long j) {
  const long idx[8] = {0, 0, 0, j, 0, 0, 0, 0};  // zeros after the four: a rank-5 layout reads its fifth
  return t.interface()->read_float(t.element_addr(t.rank() == 0 ? 0 : 4, idx));
}
inline float column_value(Tensor const& t, long j) {
  const long idx[8] = {0, 0, j, 0, 0, 0, 0, 0};
  return t.interface()->read_float(t.element_addr(t.rank() == 0 ? 0 : 4, idx));
}
// A float parameter truncated toward zero (saturating, NaN 0).
inline int32_t trunc_value(float v) { return kora::sat_trunc<int32_t>(v); }

// i * step + offset when it lies in [0, limit); false otherwise, also when
// the product leaves 64 bits (a step made of blob values).
inline bool position_within(int64_t i, int64_t step, int64_t offset, int64_t limit, int64_t& pos) {
  int64_t p;
  if (__builtin_mul_overflow(i, step, &p) || __builtin_add_overflow(p, offset, &p)) return false;
  pos = p;
  return p >= 0 && p < limit;
}

// Copies one weight: requantised for u8, bit for bit for half.
template <typename TO, typename TI>
struct weight_copier {
  elem_io<TO> xo;
  elem_io<TI> xi;
  weight_copier(TO const& o, TI const& i) : xo(o), xi(i) {}
  void copy(long const* io, long const* ii) const {
    if constexpr (std::is_same_v<typename TO::element_type, Float16>) {
      *xo.ptr(io) = *xi.ptr(ii);
    } else {
      xo.put(io, xi.get(ii));
    }
  }
  void zero(long const* io) const {
    if constexpr (std::is_same_v<typename TO::element_type, Float16>) {
      *xo.ptr(io) = Float16::from_bits(0);
    } else {
      xo.put(io, 0.0f);
    }
  }
};

}  // namespace kdu_ref


