#pragma once
// Shared pieces of the pad family (ops/src/pad.cpp and the files of its
// bodies): plain pad and pad with a value, slice-pad in its element, flat
// block and crouton tile forms, the in-place relabellings, pad-zap.
//
// Contract decided here for every op of the family:
// - Sizes a prepared blob gives an op are checked where the op record is
//   read (CheckedOp): a slice-pad whose out_size exceeds its output's dims,
//   a pad-zap whose input has a leading height pad of 8 or more (or a
//   leading width pad of a block width or more) or whose output's blocks do
//   not cover the input's block grid, is refused as a bad blob.
// - Pad amounts are tensor contents, read at execute: a NaN amount, or
//   amounts whose padded sizes are not the output's dims, end the op with
//   status 2 and a message, before anything is written.
// - Slice-pad windows that do not overlap the input give an all-pad output
//   in every form (element, flat blocks, crouton tiles).
// - The rank-4 element-wise slice-pad takes its pad from the pad-value
//   operand's element (0, 0, 0, 0) (a float through its interface),
//   expressed in the output's representation; an operand without elements
//   (a shape) gives 0.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "tensor/float16.h"
#include "tensor/interface.h"
#include "graph/graph.h"
#include "op/op_table.h"
#include "saturate.h"
#include "tensor/concrete_tensor.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tensor_shape.h"

namespace kora::pad_ops {

template <typename T>
using CT = ConcreteTensor<T>;
using Shape4 = TensorShape<4>;
using Shape5 = TensorShape<5>;

// Status of a pad op that refuses its operands at execute.
constexpr int kBadPadOperands = 2;

template <typename T>
using elem_t = typename CT<T>::element_type;

inline void* addr4(Tensor const& t, long b, long h, long w, long d) {
  const long c[4] = {b, h, w, d};
  return t.element_addr(4, c);
}
template <typename T>
elem_t<T>* at(CT<T> const& t, long b, long h, long w, long d) {
  return static_cast<elem_t<T>*>(addr4(t, b, h, w, d));
}

// Element (0, 0, 0, 0) of any tensor as a float through its interface; 0
// for a tensor without elements.
inline float first_value(Tensor const& t) {
  for (unsigned i = 0; i < t.rank(); ++i)
    if (t.dim(i) == 0) return 0.0f;
  long c[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  void const* p = t.element_addr(t.rank(), c);
  if (p == nullptr) return 0.0f;
  return t.interface()->read_float(p);
}

// ---- half precision helpers (bits in, bits out) ----

inline bool f32_is_nan(uint32_t b) { return (b & 0x7F800000u) == 0x7F800000u && (b & 0x7FFFFFu) != 0; }

// Saturates a float (as bits) to +-65504 and narrows it; NaN becomes 0x7E00,
// or 0x7D00 when its quiet bit is clear.
inline uint16_t f16_saturating_narrow(uint32_t fb) {
  if (f32_is_nan(fb)) return (fb & 0x400000u) != 0 ? 0x7E00u : 0x7D00u;
  const float v = std::clamp(ifc_detail::bits_to_float(fb), -65504.0f, 65504.0f);
  return Float16::from_float_bits(ifc_detail::float_to_bits(v)).bits();
}
// A half value widened and narrowed again with saturation: infinities become
// the largest finite value of their sign; every other value (NaN included)
// is kept.
inline uint16_t f16_clip_inf(uint16_t h) {
  if ((h & 0x7FFFu) == 0x7C00u) return uint16_t((h & 0x8000u) | 0x7BFFu);
  return h;
}

// ---- requantisation of codes ----

template <typename E>
E quant_from_float(float v, float recip, int32_t offset) {
  const int32_t q = sat_round_even<int32_t>(std::fma(v, recip, float(offset)), 0);
  return E(std::clamp<int32_t>(q, int32_t(std::numeric_limits<E>::min()), int32_t(std::numeric_limits<E>::max())));
}
inline int32_t qint32_from_float(float v, float recip, int32_t offset) {
  return sat_round_even<int32_t>(std::fma(v, recip, float(offset)), int32_t(-1));
}

// Block geometry of a main crouton layout.
template <typename L>
constexpr unsigned bw_of = L::block_cols;

// Reads a slice-pad shape operand; false when the operand is not rank 4.
inline bool shape_dims4(Tensor const& t, int64_t* out) {
  if (t.rank() != 4) return false;
  for (unsigned i = 0; i < 4; ++i) out[i] = t.dim(i);
  return true;
}

// Load-time check shared by every slice-pad row: the three shapes are rank 4
// (rank 5 in the 5-D rows), and out_size fits the output's dims.
bool slicepad_fits(Op const& op);

}  // namespace kora::pad_ops
