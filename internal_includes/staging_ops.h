#pragma once
// Copies of the staging ops between main memory and TCM (z::flat_to_vtcm,
// z::flat_from_vtcm, z::ConvLayer.opt.*_to_vtcm / *_from_vtcm).
//
// Record checks (at load, see layout_ops.h): a whole-storage copy needs an
// output with at least the input's storage and the same leading pads (the
// bytes land at the same positions); the element loops need an output whose
// dims cover the input's.
#include <cstdint>
#include <cstring>

#include "dma/overlapped_dma.h"
#include "layout_ops.h"

namespace kora::layout_ops {

// Bytes a whole copy moves: the input's padded dims times the element size.
template <typename L>
uint64_t whole_copy_bytes(LayoutTensor<L> const& in) {
  return padded_product(in) * L::elem_bytes;
}

// Whether the output of a whole copy takes the input's bytes at the same
// positions; logs through `log` (the op file's logger) when not.
template <typename OutT, typename InT>
bool whole_copy_fits_tensors(Tensor const& out_t, Tensor const& in_t, uint64_t& need, unsigned& pad_dim) {
  auto const& out = static_cast<CT<OutT> const&>(out_t);
  auto const& in = static_cast<CT<InT> const&>(in_t);
  need = whole_copy_bytes(in.layout_base());
  pad_dim = ~0u;
  for (unsigned i = 0; i < CT<InT>::layout::rank; ++i)
    if (out.shape()->pad[i] != in.shape()->pad[i]) pad_dim = i;
  return need <= out.total_storage_bytes() && pad_dim == ~0u;
}

// Every output dim at least the input's (rank 4 both).
inline bool covers_dims(Tensor const& out, Tensor const& in, unsigned& bad_dim) {
  for (unsigned i = 0; i < in.rank(); ++i) {
    if (out.dim(i) < in.dim(i)) {
      bad_dim = i;
      return false;
    }
  }
  return true;
}

// The whole copy: the input's storage, padded dims times element size, from
// the start of its storage to the start of the output's, by one private DMA
// helper (pieces of at most 0xFFFF00 bytes from 16 MiB up); complete on
// return.
template <typename OutT, typename InT>
void flat_dma_copy(CT<OutT>& out, CT<InT> const& in) {
  const uint64_t len = whole_copy_bytes(in.layout_base());
  kora::OverlappedDMA<2u> dma(0);
  dma.do_memcpy(out.raw_data(), const_cast<CT<InT>&>(in).raw_data(), unsigned(len));
  dma.wait_inner(dma.ring, 2, (dma.count - 1u) % 2u);
}

}  // namespace kora::layout_ops
