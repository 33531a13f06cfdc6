#pragma once
// The concat op family (z::Concat, z::ConcatDim): implementation declarations
// shared by the op table (ops/src/concat.cpp) and the files that hold the
// bodies, and the axis and shape rules every body applies.
//
// Contract decided here for every concat body:
//   - the axis is the first element of the axis tensor read as a float; an
//     integral value is the axis, anything else (2.5, NaN, infinity) the last
//     axis (3 in 4-D, 4 in 5-D). An integral axis outside 0 .. rank - 1, and
//     an axis tensor without an element, are refused with status 2;
//   - a data tensor whose dims other than the axis differ from in0's is
//     refused with status 2 (message line 339, 882 in 5-D) before anything is
//     written, and so is an output whose dims are not the concatenated dims
//     (the copies are sized by the inputs and would otherwise write past the
//     output's storage);
//   - generic bodies ("t" tensors) refuse data tensors of the wrong rank or
//     without element storage with status 2.
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "alloc/allocator.h"
#include "op/op_params.h"
#include "op/variadic_op.h"
#include "saturate.h"
#include "tensor/concrete_tensor.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"
#include "util/logging.h"

namespace kora::concat_ops {

inline constexpr char kConcatLogUnit[] = "concat";

// Parameter types of the bodies: the tensor type T (Tensor for the generic
// entries) as output, first data tensor and element of the further list.
template <typename T>
using tensor_t = std::conditional_t<std::is_same_v<T, Tensor>, Tensor, ConcreteTensor<T>>;
template <typename T>
using list_t = Vector<tensor_t<T> const*>;

template <typename T>
int concat_va_impl(tensor_t<T>& out, Tensor const& axis, tensor_t<T> const& in0, list_t<T> const& rest);
template <typename T>
int concat_va_impl_5D(tensor_t<T>& out, Tensor const& axis, tensor_t<T> const& in0, list_t<T> const& rest);
template <typename T>
int concat_batch_va_impl(tensor_t<T>& out, Tensor const& axis, tensor_t<T> const& in0, list_t<T> const& rest);
template <typename T>
GraphStatus concat_inplace_impl(tensor_t<T>& out, Tensor const& axis, tensor_t<T> const& in0,
                                list_t<T> const& rest);
template <typename T>
int concat_crouton_single_h(tensor_t<T>& out, Tensor const& axis, tensor_t<T> const& in0, list_t<T> const& rest);

#define KDU_CONCAT_DECLARE(R, fn, T)                                                                    \
  template <>                                                                                           \
  R fn<Tdefs::T>(tensor_t<Tdefs::T> & out, Tensor const& axis, tensor_t<Tdefs::T> const& in0,         \
                 list_t<Tdefs::T> const& rest)

// ---- the instances, by the file that defines them ----
template <>
int concat_va_impl<Tensor>(Tensor& out, Tensor const& axis, Tensor const& in0, list_t<Tensor> const& rest);
template <>
int concat_batch_va_impl<Tensor>(Tensor& out, Tensor const& axis, Tensor const& in0, list_t<Tensor> const& rest);

// concat_flat.cpp
KDU_CONCAT_DECLARE(int, concat_va_impl, PlainFloat);
KDU_CONCAT_DECLARE(int, concat_va_impl, PlainFloat_TCM);
KDU_CONCAT_DECLARE(int, concat_va_impl, Int32);
KDU_CONCAT_DECLARE(int, concat_va_impl, Int32_TCM);
KDU_CONCAT_DECLARE(int, concat_va_impl, PlainFloat16);
KDU_CONCAT_DECLARE(int, concat_va_impl, PlainFloat16_TCM);
KDU_CONCAT_DECLARE(int, concat_va_impl, QuantUint8);
KDU_CONCAT_DECLARE(int, concat_va_impl, QuantUint8_TCM);
KDU_CONCAT_DECLARE(int, concat_va_impl, QuantInt8);
KDU_CONCAT_DECLARE(int, concat_va_impl, QuantInt8_TCM);
KDU_CONCAT_DECLARE(int, concat_va_impl, QuantUint16);
KDU_CONCAT_DECLARE(int, concat_va_impl, QuantUint16_TCM);
KDU_CONCAT_DECLARE(int, concat_va_impl, QuantInt32);
KDU_CONCAT_DECLARE(int, concat_va_impl, QuantInt32_TCM);
KDU_CONCAT_DECLARE(int, concat_va_impl_5D, QuantUint8_5D);
KDU_CONCAT_DECLARE(int, concat_va_impl_5D, QuantUint8_5D_TCM);
KDU_CONCAT_DECLARE(int, concat_va_impl_5D, QuantUint16_5D);
KDU_CONCAT_DECLARE(int, concat_va_impl_5D, QuantUint16_5D_TCM);
KDU_CONCAT_DECLARE(int, concat_va_impl_5D, PlainFloat16_5D);
KDU_CONCAT_DECLARE(int, concat_va_impl_5D, PlainFloat16_5D_TCM);

// concat_crouton.cpp
KDU_CONCAT_DECLARE(int, concat_va_impl, QUint8Crouton);
KDU_CONCAT_DECLARE(int, concat_va_impl, QUint8Crouton_TCM);
KDU_CONCAT_DECLARE(int, concat_va_impl, QInt8Crouton);
KDU_CONCAT_DECLARE(int, concat_va_impl, QInt8Crouton_TCM);
KDU_CONCAT_DECLARE(int, concat_va_impl, QUint16Crouton_TCM);
KDU_CONCAT_DECLARE(int, concat_va_impl, F16Crouton);
KDU_CONCAT_DECLARE(int, concat_va_impl, F16Crouton_TCM);
KDU_CONCAT_DECLARE(int, concat_va_impl, Int32Crouton);
KDU_CONCAT_DECLARE(int, concat_va_impl, Int32Crouton_TCM);

// concat_inplace.cpp
KDU_CONCAT_DECLARE(GraphStatus, concat_inplace_impl, QUint8Crouton_TCM);
KDU_CONCAT_DECLARE(GraphStatus, concat_inplace_impl, QUint8Crouton);
KDU_CONCAT_DECLARE(GraphStatus, concat_inplace_impl, QInt8Crouton_TCM);
KDU_CONCAT_DECLARE(GraphStatus, concat_inplace_impl, QInt8Crouton);
KDU_CONCAT_DECLARE(GraphStatus, concat_inplace_impl, QUint16Crouton_TCM);
KDU_CONCAT_DECLARE(GraphStatus, concat_inplace_impl, QUint16Crouton);
KDU_CONCAT_DECLARE(GraphStatus, concat_inplace_impl, F16Crouton_TCM);
KDU_CONCAT_DECLARE(GraphStatus, concat_inplace_impl, F16Crouton);
KDU_CONCAT_DECLARE(GraphStatus, concat_inplace_impl, Int32Crouton_TCM);
KDU_CONCAT_DECLARE(GraphStatus, concat_inplace_impl, Int32Crouton);

// concat_single_height.cpp
KDU_CONCAT_DECLARE(int, concat_crouton_single_h, QUint8Crouton_TCM);
KDU_CONCAT_DECLARE(int, concat_crouton_single_h, QUint8Crouton);
KDU_CONCAT_DECLARE(int, concat_crouton_single_h, QUint16Crouton_TCM);
KDU_CONCAT_DECLARE(int, concat_crouton_single_h, QUint16Crouton);
KDU_CONCAT_DECLARE(int, concat_crouton_single_h, Int32Crouton_TCM);
KDU_CONCAT_DECLARE(int, concat_crouton_single_h, Int32Crouton);

#undef KDU_CONCAT_DECLARE

// The op classes of the in-place and single-height rows (their files).
template <typename T>
using InplaceBase = VariadicOp<&concat_inplace_impl<T>, 0x200u>;
template <typename T>
GraphStatus concat_inplace_alloc(InplaceBase<T>& op) {
  Allocator* a = graph_allocator(*op.graph());
  if (a != nullptr && a->mode() == Allocator::Mode1) op.outputs().at(0)->allocate_func(*a, 0);
  return 0;
}

// Load-time check of a single-height record (concat_single_height.cpp).
bool single_h_fits_8(Op const& op);
bool single_h_fits_16(Op const& op);
bool single_h_fits_32(Op const& op);

// ---- axis and shape rule ----

// The axis from the axis tensor's first element: an integral value is taken
// as it is, anything else is `last`. False (with a message) when the tensor
// has no element or the integral value is outside 0 .. last.
inline bool read_axis(Tensor const& axis_t, int last, int& axis) {
  static const long zero[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (unsigned i = 0; i < axis_t.rank(); ++i) {
    if (axis_t.dim(i) == 0) {
      log_message("%s:330:ERROR:concat axis tensor has no element\n", kConcatLogUnit);
      return false;
    }
  }
  void const* p = axis_t.element_addr(4, zero);
  Interface const* intf = axis_t.interface();
  if (p == nullptr || intf == nullptr) {
    log_message("%s:330:ERROR:concat axis tensor has no element\n", kConcatLogUnit);
    return false;
  }
  const float v = intf->read_float(p);
  const int32_t a = sat_trunc<int32_t>(v);
  if (std::isnan(v) || float(a) != v) {
    axis = last;
    return true;
  }
  if (a < 0 || a > last) {
    log_message("%s:331:ERROR:concat axis %d outside 0..%d\n", kConcatLogUnit, int(a), last);
    return false;
  }
  axis = a;
  return true;
}

// total and dims of the concatenation along axis, checked against every data
// tensor (message line `line`) and then against the output. 0 or 2.
template <unsigned R, typename TT, typename List>
int concat_dims(int axis, Tensor const& out, TT const& in0, List const& rest, uint32_t (&dims)[R], int line) {
  uint64_t total = in0.dim(unsigned(axis));
  for (uint32_t k = 0; k < rest.size(); ++k) total += rest[k]->dim(unsigned(axis));
  for (unsigned i = 0; i < R; ++i) dims[i] = in0.dim(i);
  dims[axis] = uint32_t(total);
  const uint32_t n = rest.size() + 1;
  for (uint32_t k = 0; k < n; ++k) {
    Tensor const& t = k == 0 ? static_cast<Tensor const&>(in0) : static_cast<Tensor const&>(*rest[k - 1]);
    for (unsigned i = 0; i < R; ++i) {
      if (int(i) == axis) continue;
      if (t.dim(i) != dims[i]) {
        log_message(line == 882 ? "%s:882:ERROR:Oops, tensor %d has mismatched dim %d (indim=%zd outdim=%zd)\n"
                                : "%s:339:ERROR:Oops, tensor %d has mismatched dim %d (indim=%zd outdim=%zd)\n",
                    kConcatLogUnit, int(k), int(i), size_t(t.dim(i)), size_t(dims[i]));
        return 2;
      }
    }
  }
  for (unsigned i = 0; i < R; ++i) {
    if (total > 0xFFFFFFFFull || out.dim(i) != dims[i]) {
      log_message("%s:%d:ERROR:concat output dim %u is %u, the inputs make %llu\n", kConcatLogUnit, line + 1, i,
                  out.dim(i), i == unsigned(axis) ? (unsigned long long)total : (unsigned long long)dims[i]);
      return 2;
    }
  }
  return 0;
}

// Same encoding: scales equal as floats (a NaN equals nothing), offsets equal.
inline bool same_encoding(Interface const* a, Interface const* b) {
  return a->get_scale() == b->get_scale() && a->get_offset() == b->get_offset();
}

// The quantised code of x in the output's encoding: fma(x, 1 / scale, offset)
// rounded to nearest, ties to even, saturated, then clamped to E's range.
template <typename E>
E requantize_value(float x, float recip, int32_t offset) {
  const int32_t q = sat_round_even<int32_t>(std::fma(x, recip, float(offset)));
  if constexpr (sizeof(E) >= 4) {
    return E(q);
  } else {
    constexpr int32_t lo = int32_t(std::numeric_limits<E>::min()), hi = int32_t(std::numeric_limits<E>::max());
    return E(q < lo ? lo : (q > hi ? hi : q));
  }
}

// An fp16 code from a float on the element paths: beyond +-65504 saturates
// to +-65504 (0x7bff, 0xfbff), a NaN stays a NaN.
inline uint16_t fp16_saturated_bits(float x) {
  if (x > 65504.0f) return 0x7bffu;
  if (x < -65504.0f) return 0xfbffu;
  return Float16(x).bits();
}

// Data tensor k of a concat: the first, then the further list.
template <typename T>
tensor_t<T> const& data_tensor(tensor_t<T> const& in0, list_t<T> const& rest, uint32_t k) {
  return k == 0 ? in0 : *rest[k - 1];
}

// Every element coordinate of every data tensor with the output coordinate it
// goes to (the inputs follow one another along the axis): f(input, c, oc).
template <typename T, typename F>
void each_concat_coord(int axis, tensor_t<T> const& in0, list_t<T> const& rest, F const& f) {
  long o[4] = {0, 0, 0, 0};
  for (uint32_t k = 0; k <= rest.size(); ++k) {
    tensor_t<T> const& t = data_tensor<T>(in0, rest, k);
    long c[4], oc[4];
    for (c[0] = 0; c[0] < long(t.dim(0)); ++c[0])
      for (c[1] = 0; c[1] < long(t.dim(1)); ++c[1])
        for (c[2] = 0; c[2] < long(t.dim(2)); ++c[2])
          for (c[3] = 0; c[3] < long(t.dim(3)); ++c[3]) {
            for (unsigned i = 0; i < 4; ++i) oc[i] = c[i] + o[i];
            f(t, c, oc);
          }
    o[axis] += long(t.dim(unsigned(axis)));
  }
}

// Every element of every data tensor with the output element it goes to
// (the inputs follow one another along the axis): f(dst, src, input's
// interface).
template <typename T, typename F>
void each_concat_element(tensor_t<T>& out, int axis, tensor_t<T> const& in0, list_t<T> const& rest, F const& f) {
  each_concat_coord<T>(axis, in0, rest, [&](tensor_t<T> const& t, long const* c, long const* oc) {
    f(out.element_ptr(4, oc), t.element_ptr(4, c), t.interface());
  });
}

}  // namespace kora::concat_ops
