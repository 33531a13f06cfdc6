#pragma once
// The element copy of the copying reshapes: the input's elements in its
// row-major order written to the output in the output's row-major order
// (element k to element k). Codes of one encoding, and every float, float16
// and int32 element, are copied as they are; quantised codes of differing
// encodings are requantised.
//
// 8-bit and 16-bit croutons whose pads lie on block boundaries and whose
// element counts agree go through a dense row-major buffer with the crouton
// kernels (two whole-batch conversions); everything else element by element
// through the tensors' addressing. Both give the same result.
#include <cstdint>
#include <vector>

#include "crouton_flat_copy.h"
#include "reshape_scatter_common.h"

namespace kora::reshape_scatter {

template <typename T>
void reshape_copy_elements(CT<T>& out, CT<T> const& in) {
  using E = typename CT<T>::element_type;
  const CodeStep<E> step(out, in, is_quantised<T>);
  const uint64_t n = elems(in);
  long ii[4] = {0, 0, 0, 0}, oi[4] = {0, 0, 0, 0};
  for (uint64_t k = 0; k < n; ++k) {
    step(out.element_addr(4, oi), in.element_addr(4, ii));
    for (int i = 3; i >= 0 && ++ii[i] == long(in.dim(unsigned(i))); --i) ii[i] = 0;
    for (int i = 3; i >= 0 && ++oi[i] == long(out.dim(unsigned(i))); --i) oi[i] = 0;
  }
}

// Whether the dense-buffer form applies to the pair.
template <typename T>
bool reshape_copy_by_blocks_applies(CT<T> const& out, CT<T> const& in) {
  using L = typename T::layout;
  if constexpr (L::chunked && (L::elem_bytes == 1 || L::elem_bytes == 2)) {
    return elems(out) == elems(in) && block_aligned<L>(*out.shape()) && block_aligned<L>(*in.shape());
  } else {
    return false;
  }
}

// The dense-buffer form; `scratch` holds the row-major elements.
template <typename T>
void reshape_copy_by_blocks(CT<T>& out, CT<T> const& in, std::vector<uint8_t>& scratch) {
  using L = typename T::layout;
  using E = typename CT<T>::element_type;
  if constexpr (L::chunked && (L::elem_bytes == 1 || L::elem_bytes == 2)) {
    const uint64_t n = elems(in);
    scratch.resize(size_t(n * sizeof(E)));
    crouton_to_dense(scratch.data(), in.layout_base());
    if constexpr (is_quantised<T>) {
      if (!same_encoding(out, in)) {
        const int32_t zi = in.interface()->get_offset(), zo = out.interface()->get_offset();
        const float si = in.interface()->get_scale(), ro = out.interface()->get_scale_recip();
        E* p = reinterpret_cast<E*>(scratch.data());
        for (uint64_t i = 0; i < n; ++i) p[i] = requantize_code<E>(int32_t(p[i]), zi, si, zo, ro);
      }
    }
    Shape<4> const& s = *out.shape();
    dense_to_crouton(out.layout_base(), scratch.data(), s.dims[0], s.dims[1], s.dims[2], s.dims[3],
                     uint64_t(s.dims[1]) * s.dims[2] * s.dims[3]);
  }
}

}  // namespace kora::reshape_scatter
