#pragma once
// Block walks over crouton tensors whose block tables can be walked in step:
// the same dims and leading pads, the same padded batch, height and depth
// (and width for equal block widths), with the data starting at a block
// corner. Every element of every block is visited, pads included.
#include <cstdint>

#include "tensor/concrete_tensor.h"
#include "tensor/layout_crouton.h"

namespace kdu::quant {

template <typename T>
bool starts_at_block_corner(ConcreteTensor<T> const& t) {
  auto const& s = *t.shape();
  return s.pad[1] % 8 == 0 && s.pad[2] % ConcreteTensor<T>::layout::block_cols == 0 && s.pad[3] % 32 == 0;
}

template <typename TO, typename TI>
bool same_block_grid(ConcreteTensor<TO> const& out, ConcreteTensor<TI> const& in) {
  auto const& a = *out.shape();
  auto const& b = *in.shape();
  for (unsigned i = 0; i < 4; ++i)
    if (a.dims[i] != b.dims[i] || a.pad[i] != b.pad[i]) return false;
  if (a.padded[0] != b.padded[0] || a.padded[1] != b.padded[1] || a.padded[3] != b.padded[3]) return false;
  if constexpr (ConcreteTensor<TO>::layout::block_cols == ConcreteTensor<TI>::layout::block_cols) {
    return a.padded[2] == b.padded[2];
  }
  return true;
}

template <typename TO, typename TI>
bool block_walk_possible(ConcreteTensor<TO> const& out, ConcreteTensor<TI> const& in) {
  return starts_at_block_corner(in) && starts_at_block_corner(out) && same_block_grid(out, in);
}

// Blocks of the same element width: g(output block, input block, element
// count) for every block, in table order.
template <typename EO, typename EI, typename TO, typename TI, typename G>
void walk_block_runs_same(ConcreteTensor<TO>& out, ConcreteTensor<TI> const& in, G&& g) {
  static_assert(sizeof(EO) == sizeof(EI));
  const unsigned n = in.blocktab_len();
  void** ot = out.blocktab_ptr();
  void** it = in.blocktab_ptr();
  for (unsigned b = 0; b < n; ++b) g(static_cast<EO*>(ot[b]), static_cast<EI const*>(it[b]), uint32_t(2048 / sizeof(EI)));
}

// The same element by element: f(output element, input element).
template <typename EO, typename EI, typename TO, typename TI, typename F>
void walk_blocks_same(ConcreteTensor<TO>& out, ConcreteTensor<TI> const& in, F&& f) {
  walk_block_runs_same<EO, EI>(out, in, [&](EO* o, EI const* x, uint32_t count) {
    for (uint32_t k = 0; k < count; ++k) f(o[k], x[k]);
  });
}

// A width change: each 8-bit block with the two 16-bit blocks of the same
// eight columns; g(8-bit block, half, 16-bit block) with half 0 for columns
// 0 to 3, 1 for columns 4 to 7. A 16-bit block past the 16-bit grid's padded
// width does not exist and is skipped.
template <typename T8, typename T16, typename G>
void walk_block_pair_blocks(ConcreteTensor<T8> const& t8, ConcreteTensor<T16> const& t16, G&& g) {
  auto const& s8 = *t8.shape();
  auto const& s16 = *t16.shape();
  void** tab8 = t8.blocktab_ptr();
  void** tab16 = t16.blocktab_ptr();
  const unsigned hb = s8.padded[1] / 8, wb8 = s8.padded[2] / 8, wb16 = s16.padded[2] / 4, db = s8.padded[3] / 32;
  for (unsigned b = 0; b < s8.padded[0]; ++b)
    for (unsigned h = 0; h < hb; ++h)
      for (unsigned w = 0; w < wb8; ++w)
        for (unsigned half = 0; half < 2; ++half) {
          const unsigned w16 = 2 * w + half;
          if (w16 >= wb16) continue;
          for (unsigned d = 0; d < db; ++d)
            g(static_cast<uint8_t*>(tab8[((b * hb + h) * wb8 + w) * db + d]), half,
              static_cast<uint16_t*>(tab16[((b * hb + h) * wb16 + w16) * db + d]));
        }
}

// f(byte element, halfword element) for the elements of one such pair.
template <typename F>
void for_each_pair_element(uint8_t* p8, unsigned half, uint16_t* p16, F&& f) {
  for (unsigned r = 0; r < 8; ++r)
    for (unsigned c = 0; c < 4; ++c)
      for (unsigned ch = 0; ch < 32; ++ch)
        f(p8[r * 256 + (half * 4 + c) * 32 + ch], p16[r * 128 + (c >> 1) * 64 + ch * 2 + (c & 1)]);
}

// The same element by element: f(byte element, halfword element).
template <typename T8, typename T16, typename F>
void walk_block_pairs(ConcreteTensor<T8> const& t8, ConcreteTensor<T16> const& t16, F&& f) {
  walk_block_pair_blocks(t8, t16, [&](uint8_t* p8, unsigned half, uint16_t* p16) { for_each_pair_element(p8, half, p16, f); });
}

}  // namespace kdu::quant
