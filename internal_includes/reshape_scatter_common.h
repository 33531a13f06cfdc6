#pragma once
// Shared pieces of the reshape, slice, aligned-slice, scatter and gather op
// families.
//
// Contract decided here for every op of these families: geometry that comes
// with the prepared blob (dims, start and size shapes, windows) is checked
// where the op record is read, and a record whose op would read or write
// outside a tensor's storage is refused as a bad blob (kora::LoadCheckedOp,
// with a logged message). Values that can arrive at run time (index tensors,
// index tuples, run-encoded row tables, parameter words, axes) are checked at
// execute before any access; the scatter and gather files then fail with
// status 255 after one log line. Elements of one tensor type are moved as
// their codes (integers, never through float); codes of differing encodings
// are requantised.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "layout_ops.h"

namespace kora::reshape_scatter {

using namespace kora::layout_ops;

// Number of elements over the tensor's dims (any rank).
inline uint64_t elems(Tensor const& t) { return dims_product(t); }

// Storage bytes of a flat tensor (padded dims times the element size).
inline uint64_t storage_bytes(Tensor const& t) { return t.total_storage_bytes(); }

// Whether two tensors' interfaces give every code the same value.
inline bool same_encoding(Tensor const& a, Tensor const& b) {
  Interface const &x = *a.interface(), &y = *b.interface();
  return x.get_scale() == y.get_scale() && x.get_offset() == y.get_offset();
}

// Address of element (b, h, w, d) of a crouton tensor, the coordinates
// counted from the tensor's first element (leading pads applied) and allowed
// to run up to its padded dims. Null when the position lies outside the
// padded tensor.
template <typename L>
void* crouton_elem(LayoutTensor<L> const& t, uint32_t b, uint32_t h, uint32_t w, uint32_t d) {
  Shape<4> const& s = *t.shape();
  constexpr uint32_t bw = L::block_cols;
  const uint64_t pb = uint64_t(b) + s.pad[0], ph = uint64_t(h) + s.pad[1], pw = uint64_t(w) + s.pad[2],
                 pd = uint64_t(d) + s.pad[3];
  if (pb >= s.padded[0] || ph >= s.padded[1] || pw >= s.padded[2] || pd >= s.padded[3]) return nullptr;
  const uint64_t blk = (((pb * (s.padded[1] / 8) + ph / 8) * (s.padded[2] / bw) + pw / bw) * (s.padded[3] / 32)) + pd / 32;
  auto* base = static_cast<uint8_t*>(t.blocktab_ptr()[blk]);
  if (base == nullptr) return nullptr;
  if constexpr (L::elem_bytes == 1) {
    return base + (ph % 8) * 256 + (pw % 8) * 32 + pd % 32;
  } else {
    static_assert(L::elem_bytes == 2, "8-bit and 16-bit croutons");
    return reinterpret_cast<uint16_t*>(base) + (ph % 8) * 128 + ((pw / 2) % 2) * 64 + (pd % 32) * 2 + pw % 2;
  }
}

// Element step between two tensors of one element type E: the code copied
// when the encodings agree (or E is not quantised), else requantised.
template <typename E>
struct CodeStep {
  bool raw = true;
  int32_t zi = 0, zo = 0;
  float si = 1.0f, ro = 1.0f;
  CodeStep(Tensor const& out, Tensor const& in, bool quantised) {
    if (!quantised || same_encoding(out, in)) return;
    raw = false;
    zi = in.interface()->get_offset();
    si = in.interface()->get_scale();
    zo = out.interface()->get_offset();
    ro = out.interface()->get_scale_recip();
  }
  void operator()(void* dst, void const* src) const {
    if (raw || !std::is_integral_v<E>) {
      std::memcpy(dst, src, sizeof(E));
    } else if constexpr (std::is_integral_v<E>) {
      E x;
      std::memcpy(&x, src, sizeof(E));
      const E y = requantize_code<E>(int32_t(x), zi, si, zo, ro);
      std::memcpy(dst, &y, sizeof(E));
    }
  }
};

// Whether T's elements are quantised codes (their values depend on the
// tensor's scale and offset).
template <typename T>
constexpr bool is_quantised = T::dtype == DType::QUInt8 || T::dtype == DType::QUInt16 || T::dtype == DType::QInt8 ||
                              T::dtype == DType::QInt16 || T::dtype == DType::QInt32;

// Element at (b, h, w, d) of a rank-4 tensor through its own addressing.
inline void* at4(Tensor const& t, uint64_t b, uint64_t h, uint64_t w, uint64_t d) {
  const long idx[4] = {long(b), long(h), long(w), long(d)};
  return t.element_addr(4, idx);
}

// Row-major position k of a tensor's dims into coordinates.
inline void unflatten_index(Tensor const& t, uint64_t k, long* idx) {
  const unsigned r = t.rank();
  for (int i = int(r) - 1; i >= 0; --i) {
    const uint64_t n = t.dim(unsigned(i));
    idx[i] = n ? long(k % n) : 0;
    k = n ? k / n : 0;
  }
}

}  // namespace kora::reshape_scatter
