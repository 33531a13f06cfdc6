#pragma once
// The flat layouts (row-major over the padded dims, one contiguous block)
// and the two D32 layouts of 32-bit floats (512-byte blocks of 4 columns by
// 32 channels, channel fastest).
#include <cstdint>

#include "tensor/layout_tensor.h"

namespace Ldefs {
namespace detail {

inline uint32_t round_up(uint32_t v, uint32_t m) { return (v + (m - 1)) & ~(m - 1); }

// Product of the padded dims times E, when it fits in 32 bits.
template <unsigned N>
inline bool storage_fits(Shape<N> const& s, unsigned e) {
  uint64_t total = e;
  for (unsigned i = 0; i < N; ++i) {
    total *= s.padded[i];
    if (total > 0xFFFFFFFFull) {
      // A zero dim later on would still make it 0; the address arithmetic
      // of the other dims would overflow all the same.
      return false;
    }
  }
  return true;
}

template <unsigned N>
inline bool padded_cover_dims(Shape<N> const& s) {
  for (unsigned i = 0; i < N; ++i)
    if (s.padded[i] < s.dims[i]) return false;
  return true;
}

// Row-major flat layout of rank N and element size E.
template <unsigned NR, unsigned EB, unsigned TileBits, typename TileFamily>
struct FlatLayout {
  static constexpr unsigned rank = NR;
  static constexpr unsigned elem_bytes = EB;
  static constexpr bool chunked = false;
  static constexpr unsigned block_bytes = 0;
  static constexpr uint8_t blockinfo_flag = 0;
  static constexpr bool hash_padded = false;
  static constexpr bool has_checksum = (NR == 4);
  static constexpr bool has_change_pad = true;
  static constexpr unsigned tile_support = TileBits;
  using tile_family = TileFamily;

  // Padded dims equal the dims; pads are recorded but play no part in
  // addressing.
  static void set_padded(Shape<NR>& s) {
    for (unsigned i = 0; i < NR; ++i) s.padded[i] = s.dims[i];
  }
  static unsigned nblocks(Shape<NR> const&) { return 1; }
  // data + ((..(i0 * P1 + i1) * P2 + ...) * P(N-1) + i(N-1)) * E, 32-bit
  // unsigned arithmetic; P0 never enters.
  static void* address(void* data, Shape<NR> const& s, long const* idx) {
    uint32_t off = uint32_t(idx[0]);
    for (unsigned i = 1; i < NR; ++i) off = off * s.padded[i] + uint32_t(idx[i]);
    return static_cast<char*>(data) + off * EB;
  }
  static bool valid_shape(Shape<NR> const& s) { return padded_cover_dims(s) && storage_fits(s, EB); }
};

// D32 layout: rank 4, float, 512-byte blocks of 4 columns x 32 channels;
// blocks numbered batch, row, 32-channel group, 4-column group.
template <bool HonourPads>
struct D32Layout {
  static constexpr unsigned rank = 4;
  static constexpr unsigned elem_bytes = 4;
  static constexpr bool chunked = true;
  static constexpr unsigned block_bytes = 512;
  static constexpr uint8_t blockinfo_flag = 1;
  static constexpr bool hash_padded = HonourPads;
  static constexpr bool has_checksum = true;
  static constexpr bool has_change_pad = false;
  static constexpr unsigned tile_support = 0x4;
  using tile_family = kora::tileExt_priv::generic_tile_family<unsigned int>;

  // Batch and height unchanged, width to a multiple of 4, depth to a
  // multiple of 32 (pads are 0 when this is used).
  static void set_padded(Shape<4>& s) {
    s.padded[0] = s.dims[0];
    s.padded[1] = s.dims[1];
    s.padded[2] = round_up(s.dims[2], 4);
    s.padded[3] = round_up(s.dims[3], 32);
  }
  static unsigned nblocks(Shape<4> const& s) {
    return s.padded[0] * s.padded[1] * (s.padded[2] / 4) * (s.padded[3] / 32);
  }
  static void* address(void* table, Shape<4> const& s, long const* idx) {
    uint32_t b = uint32_t(idx[0]), h = uint32_t(idx[1]), w = uint32_t(idx[2]), d = uint32_t(idx[3]);
    if constexpr (HonourPads) {
      b += s.pad[0];
      h += s.pad[1];
      w += s.pad[2];
      d += s.pad[3];
    }
    uint32_t block = ((b * s.padded[1] + h) * (s.padded[3] / 32) + d / 32) * (s.padded[2] / 4) + w / 4;
    return static_cast<char*>(static_cast<void**>(table)[block]) + ((w % 4) * 32 + (d % 32)) * 4;
  }
  static bool valid_shape(Shape<4> const& s) {
    if (!padded_cover_dims(s) || !storage_fits(s, 4)) return false;
    if (s.padded[2] % 4 != 0 || s.padded[3] % 32 != 0) return false;
    if constexpr (HonourPads) {
      for (unsigned i = 0; i < 4; ++i)
        if (uint64_t(s.dims[i]) + s.pad[i] > s.padded[i]) return false;
    }
    return true;
  }
};

}  // namespace detail

using kora::tileExt_priv::generic_tile_family;
using kora::tileExt_priv::tile_methods_r4flat;
using kora::tileExt_priv::unsupported_tile_family;

struct Flat_8 : detail::FlatLayout<4, 1, 0x11, tile_methods_r4flat<Flat_8>> {};
struct Flat_16 : detail::FlatLayout<4, 2, 0x12, tile_methods_r4flat<Flat_16>> {};
struct Flat_32 : detail::FlatLayout<4, 4, 0x14, tile_methods_r4flat<Flat_32>> {};
struct Flat5D_8 : detail::FlatLayout<5, 1, 0, unsupported_tile_family> {};
struct Flat5D_16 : detail::FlatLayout<5, 2, 0, unsupported_tile_family> {};
struct Flat5D_32 : detail::FlatLayout<5, 4, 0, unsupported_tile_family> {};
struct Flat6D_32 : detail::FlatLayout<6, 4, 0, unsupported_tile_family> {};
struct R4Depth32_32 : detail::D32Layout<false> {};
struct R4Depth32_32pad : detail::D32Layout<true> {};

}  // namespace Ldefs

extern template class LayoutTensor<Ldefs::Flat_8>;
extern template class LayoutTensor<Ldefs::Flat_16>;
extern template class LayoutTensor<Ldefs::Flat_32>;
extern template class LayoutTensor<Ldefs::Flat5D_8>;
extern template class LayoutTensor<Ldefs::Flat5D_16>;
extern template class LayoutTensor<Ldefs::Flat5D_32>;
extern template class LayoutTensor<Ldefs::Flat6D_32>;
extern template class LayoutTensor<Ldefs::R4Depth32_32>;
extern template class LayoutTensor<Ldefs::R4Depth32_32pad>;
