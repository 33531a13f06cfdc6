#pragma once
// Whole-batch conversions between flat row-major data and crouton tensors,
// shared by the format conversions, the crouton flatten and the staging ops.
//
// The kernels start at the first element of a block, so they serve tensors
// whose leading pads are whole blocks (batch pads of any size); the view then
// starts at the block holding each batch's first element. A tensor whose
// first element lies inside a block is converted element by element through
// its own addressing. Both forms give the same result.
#include <cstdint>
#include <cstring>

#include "kernels/crouton_packing.h"
#include "layout_ops.h"

namespace kora::layout_ops {

template <typename L>
bool block_aligned(Shape<4> const& s) {
  return s.pad[1] % 8 == 0 && s.pad[2] % crouton_cols<L> == 0 && s.pad[3] % 32 == 0;
}

// Element (b, h, w, d) of a rank-4 tensor.
inline void* elem_at(Tensor const& t, uint32_t b, uint32_t h, uint32_t w, uint32_t d) {
  const long idx[4] = {long(b), long(h), long(w), long(d)};
  return t.element_addr(4, idx);
}

// Crouton input of dims (B, H, W, D) into dense flat rows at dst: batch b,
// row h at dst + ((b * H + h) * W) * D elements.
template <typename L>
void crouton_to_dense(void* dst, LayoutTensor<L> const& in) {
  constexpr unsigned E = L::elem_bytes;
  Shape<4> const& s = *in.shape();
  const uint32_t B = s.dims[0], H = s.dims[1], W = s.dims[2], D = s.dims[3];
  auto* out = static_cast<uint8_t*>(dst);
  if constexpr (E == 1 || E == 2) {
    if (block_aligned<L>(s)) {
      if constexpr (E == 1) {
        if (H == 1 && W == 1 && s.pad[0] == 0 && s.pad[1] == 0 && s.pad[2] == 0 && s.pad[3] == 0 &&
            s.padded[1] == 8 && s.padded[2] == 8) {
          // One pixel per batch, batches one after another in the table.
          convert_from_crouton_b_1x1(out, reinterpret_cast<uint8_t* const*>(in.blocktab_ptr()), D, B);
          return;
        }
      }
      for (uint32_t b = 0; b < B; ++b) {
        const CroutonView v = view_at(in, first_block_of_batch<L>(s, b), W, H, D);
        uint8_t* p = out + uint64_t(b) * H * W * D * E;
        if constexpr (E == 1) {
          convert_from_crouton_b(p, &v, 8, int32_t(W * D));
        } else {
          convert_from_crouton_h(reinterpret_cast<uint16_t*>(p), &v, int32_t(W * D));
        }
      }
      return;
    }
  }
  uint8_t* p = out;
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t h = 0; h < H; ++h)
      for (uint32_t w = 0; w < W; ++w)
        for (uint32_t d = 0; d < D; ++d, p += E) std::memcpy(p, elem_at(in, b, h, w, d), E);
}

// Flat rows of dims (B, H, W, D) and padded batch `batch_elems` elements into
// a crouton output (whose dims cover them).
template <typename L>
void dense_to_crouton(LayoutTensor<L>& out, void const* src, uint32_t B, uint32_t H, uint32_t W, uint32_t D,
                      uint64_t batch_elems) {
  constexpr unsigned E = L::elem_bytes;
  Shape<4> const& s = *out.shape();
  auto const* in = static_cast<uint8_t const*>(src);
  if constexpr (E == 1 || E == 2) {
    if (block_aligned<L>(s)) {
      for (uint32_t b = 0; b < B; ++b) {
        const uint32_t first = first_block_of_batch<L>(s, b);
        const uint32_t n = batch_entries<L>(s);
        // Warm the cache with the batch's block pointers.
        for (uint32_t i = 0; i < n; i += 16) __builtin_prefetch(out.blocktab_ptr() + first + i);
        const CroutonView v = view_at(out, first, W, H, D);
        uint8_t const* p = in + uint64_t(b) * batch_elems * E;
        if constexpr (E == 1) {
          convert_to_crouton_b(&v, 8, p);
        } else {
          convert_to_crouton_h(&v, reinterpret_cast<uint16_t const*>(p));
        }
      }
      return;
    }
  }
  for (uint32_t b = 0; b < B; ++b) {
    uint8_t const* p = in + uint64_t(b) * batch_elems * E;
    for (uint32_t h = 0; h < H; ++h)
      for (uint32_t w = 0; w < W; ++w)
        for (uint32_t d = 0; d < D; ++d, p += E) std::memcpy(elem_at(out, b, h, w, d), p, E);
  }
}

}  // namespace kora::layout_ops
