#pragma once
// Shared pieces of the space, depth, batch and frame rearrangement ops.
//
// Contract decided here for every op of these families:
//  - Block sizes, frame counts and group counts come from parameter tensors
//    of the blob and are checked at execute, before any element is touched:
//    a value below 1, or a parameter tensor that does not hold the words or
//    elements read from it, is refused with the file's failure status and a
//    logged line.
//  - Data tensors are rank 4 (batch, height, width, depth). Every element an
//    op reads lies inside its input's dimensions and every element it writes
//    inside its output's: shapes that the rearrangement does not fit are
//    refused where a reference body would over-read or over-write, and the
//    vector paths write only inside the output's padded extent.
//  - Element steps: the generic Tensor instances move values through the two
//    interfaces; the typed element loops requantise 8- and 16-bit quantised
//    codes (fma(scale_in * (x - z_in), 1 / scale_out, z_out), ties to even, a
//    NaN giving 0, clamped) and copy float32 and float16 elements; kernel
//    paths copy codes unchanged.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "kernels/kernel_conventions.h"
#include "layout_ops.h"
#include "op/op_table.h"
#include "ref_tensor_access.h"
#include "saturate.h"
#include "tensor/concrete_tensor.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"
#include "util/logging.h"

namespace kdu_sd {

template <typename T>
using CT = ConcreteTensor<T>;

struct Dims4 {
  uint32_t b, h, w, d;
};

struct Coord4 {
  uint32_t b, h, w, d;
};

inline Dims4 dims4(Tensor const& t) { return {t.dim(0), t.dim(1), t.dim(2), t.dim(3)}; }

// A generic data tensor must be rank 4 and hold elements.
inline bool rank4_data(Tensor const& t) { return t.rank() == 4 && t.interface() != nullptr; }

// ---- element access ----

template <typename TT>
struct Elems;

template <>
struct Elems<Tensor> {
  Tensor const* t;
  explicit Elems(Tensor const& x) : t(&x) {}
  void* at(uint32_t b, uint32_t h, uint32_t w, uint32_t d) const {
    const long idx[4] = {long(b), long(h), long(w), long(d)};
    return t->element_addr(4, idx);
  }
};

template <typename T>
struct Elems<CT<T>> {
  using E = typename CT<T>::element_type;
  using L = typename CT<T>::layout;
  void* base;
  Shape<4> const* s;
  explicit Elems(CT<T> const& x) : s(x.shape()) {
    if constexpr (L::chunked)
      base = static_cast<void*>(x.blocktab_ptr());
    else
      base = x.data_ptr();
  }
  E* at(uint32_t b, uint32_t h, uint32_t w, uint32_t d) const {
    if constexpr (L::chunked) {
      const long idx[4] = {long(b), long(h), long(w), long(d)};
      return static_cast<E*>(L::address(base, *s, idx));
    } else {
      return static_cast<E*>(base) + ((size_t(b) * s->padded[1] + h) * s->padded[2] + w) * s->padded[3] + d;
    }
  }
};

// One element moved from an input of type TI to an output of type TO.
template <typename TO, typename TI>
struct Step {
  Interface const* in;
  Interface const* out;
  Step(Tensor const& o, Tensor const& i) : in(i.interface()), out(o.interface()) {}
  void operator()(void* dst, void const* src) const { out->write_float(dst, in->read_float(src)); }
};

template <typename O, typename I>
struct Step<CT<O>, CT<I>> {
  using EO = typename CT<O>::element_type;
  using EI = typename CT<I>::element_type;
  int32_t zi = 0, zo = 0;
  float si = 1.0f, ro = 1.0f;
  Step(CT<O> const& o, CT<I> const& i) {
    if constexpr (O::scale_offset) {
      zi = i.interface_offset();
      si = i.interface_scale();
      zo = o.interface_offset();
      ro = o.interface_scale_recip();
    }
  }
  void operator()(EO* dst, EI const* src) const {
    if constexpr (O::scale_offset) {
      *dst = kora::layout_ops::requantize_code<EO>(int32_t(*src), zi, si, zo, ro);
    } else {
      static_assert(sizeof(EO) == sizeof(EI), "copied elements have one width");
      std::memcpy(dst, src, sizeof(EO));  // the bits (NaN payloads kept)
    }
  }
};

// Code-for-code copy (kernel paths of one element type).
template <typename TT>
struct CopyStep {
  using E = typename TT::element_type;
  void operator()(E* dst, E const* src) const { *dst = *src; }
};

// Whole-pixel copies between two 8-bit crouton tensors whose depth starts on
// a slot boundary: the channels of one pixel lie in 32-byte slots, one per
// depth block, so a pixel moves by one copy per slot.
template <typename T>
bool slot_copies(CT<T> const& a, CT<T> const& b) {
  if constexpr (CT<T>::layout::chunked && CT<T>::layout::block_cols == 8 && sizeof(typename CT<T>::element_type) == 1)
    return a.shape()->pad[3] % 32 == 0 && b.shape()->pad[3] % 32 == 0;
  else
    return false;
}
template <typename T>
void copy_pixel(Elems<CT<T>> const& dst, Coord4 o, Elems<CT<T>> const& src, Coord4 i, uint32_t depth) {
  for (uint32_t d = 0; d < depth; d += 32)
    std::memcpy(dst.at(o.b, o.h, o.w, o.d + d), src.at(i.b, i.h, i.w, i.d + d), depth - d < 32 ? depth - d : 32);
}

// ---- parameter tensors ----

// Value j (j < 2) of a plain parameter tensor, read at (0,0,0,j) through its
// interface and truncated toward zero.
inline int32_t tensor_value(Tensor const& t, long j) {
  return kora::sat_trunc<int32_t>(kdu_ref::row_value(t, j));
}

// Block height and width from a plain block tensor: its values 0 and 1; a
// block tensor of one element gives a square block. False when the tensor
// holds neither.
inline bool block_from_tensor(Tensor const& t, int32_t& bh, int32_t& bw) {
  if (kdu_ref::holds_row(t, 2) && (t.rank() == 4)) {
    bh = tensor_value(t, 0);
    bw = tensor_value(t, 1);
    return true;
  }
  if (kdu_ref::holds_row(t, 1)) {
    bh = bw = tensor_value(t, 0);
    return true;
  }
  return false;
}

// Words 0 .. n-1 of an Int32 parameter tensor; false when its storage holds
// fewer.
inline bool int32_words(CT<Tdefs::Int32> const& t, unsigned n, int32_t* w) {
  if (t.data_ptr() == nullptr || t.total_storage_bytes() < 4u * n) return false;
  std::memcpy(w, t.data_ptr(), 4u * n);
  return true;
}

// ---- crouton views ----

template <typename T>
constexpr bool is_crouton = CT<T>::layout::chunked;

template <typename T>
constexpr uint32_t crouton_cols = CT<T>::layout::block_cols;

// Whether a parameter type (Tensor or a ConcreteTensor) is a crouton tensor.
template <typename TT>
constexpr bool crouton_tensor = false;
template <typename T>
constexpr bool crouton_tensor<CT<T>> = CT<T>::layout::chunked;

// The view of batch b of a crouton tensor from the first block of that
// padded batch (leading height, width and depth pads of whole blocks are
// stepped over; pads inside a block enter through the start code).
template <typename T>
CroutonView batch_view(CT<T> const& t, uint32_t b, uint32_t w, uint32_t h, uint32_t d) {
  Shape<4> const& s = *t.shape();
  return kora::layout_ops::view_at(t, kora::layout_ops::first_block_of_batch<typename CT<T>::layout>(s, b), w, h, d);
}

template <typename T>
uint32_t start_code(CT<T> const& t) {
  Shape<4> const& s = *t.shape();
  if constexpr (crouton_cols<T> == 8)
    return kdu::kernels::start_code_from_pads_b(s.pad[1], s.pad[2]);
  else
    return kdu::kernels::start_code_from_pads_h(s.pad[1], s.pad[2]);
}

// Whether a crouton tensor's first element lies at a block origin in height
// and width (depth pads are whole blocks or the depth start of the view).
template <typename T>
bool starts_at_origin(CT<T> const& t) {
  Shape<4> const& s = *t.shape();
  return s.pad[1] % 8 == 0 && s.pad[2] % crouton_cols<T> == 0 && s.pad[3] % 32 == 0;
}

}  // namespace kdu_sd
