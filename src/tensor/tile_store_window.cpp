// Store windows: tiles scattered into a window of a flat rank-4 buffer.
#include "tensor/tile_store_window.h"


namespace tileExt {

using namespace kora::tileExt_priv;

// Maps a window of a flat rank-4 buffer to byte addresses and scatters tiles into it. The
// constructor derives strides from the full dimensions and folds the window's origin into
// origin_addr, so element_addr and write_tile both take coordinates relative to the window. Only
// write_tile clips, and it does so against the window's extent and not the full buffer.
TileStoreWindowBase<4u>::TileStoreWindowBase(Tensor& t, unsigned const* extent, TensorShape<4> const& origin_at,
                                             TensorShape<4> const& full_dims, unsigned e) {
  base = uint32_t(reinterpret_cast<uintptr_t>(t.raw_data()));
  elem_bytes = e;
  for (unsigned i = 0; i < 4; ++i) {
    full[i] = full_dims.dims[i];
    window[i] = full_dims.dims[i];
    origin[i] = 0;
  }
  strides[3] = e;
  // Works from the innermost dimension outwards, as each stride needs the one after it. Full
  // dimensions {1, 4, 6, 32} with e = 2 give strides {1536, 384, 64, 2}.
  for (int i = 2; i >= 0; --i) strides[i] = strides[i + 1] * full[i + 1];
  // Only the first three dimensions can be narrowed; depth keeps its full size and an origin of 0.
  for (unsigned i = 0; i < 3; ++i) {
    window[i] = extent[i];
    origin[i] = origin_at.dims[i];
  }
  origin_addr = base + origin[0] * strides[0] + origin[1] * strides[1] + origin[2] * strides[2];
}

template <unsigned E, unsigned N>
void* TileStoreWindow<E, N>::element_addr(long const* x) const {
  const uint32_t off = uint32_t(x[0]) * this->strides[0] + uint32_t(x[1]) * this->strides[1] +
                       uint32_t(x[2]) * this->strides[2] + uint32_t(x[3]) * E;
  return reinterpret_cast<void*>(uintptr_t(this->origin_addr + off));
}

template <unsigned E, unsigned N>
void TileStoreWindow<E, N>::write_tile(unsigned flags, void const* bufv, unsigned b, int h, int w, int d) const {
  const unsigned rows = tile_rows(flags);
  constexpr unsigned wt = 8 / E;
  if (d < 0) return;
  const TileClip cr = clip_origin(h, rows, this->window[1]);
  const TileClip cc = clip_origin(w, wt, this->window[2]);
  const uint32_t depth = this->window[3];
  // Testing d against the depth first keeps the subtraction from wrapping: depth 40 leaves 8
  // channels at d = 32 and none at d = 40.
  const uint32_t nk = uint32_t(d) < depth ? (depth - uint32_t(d) < 32 ? depth - uint32_t(d) : 32) : 0;
  if (cr.count == 0 || cc.count == 0 || nk == 0) return;
  // This is the address of the first element left after clipping. The source pointer is passed
  // unshifted, with the skip counts in cr and cc.
  auto* dst = reinterpret_cast<uint8_t*>(uintptr_t(this->origin_addr + b * this->strides[0] +
                                                   cr.start * this->strides[1] + cc.start * this->strides[2] +
                                                   uint32_t(d) * E));
  scatter_clipped<E>(dst, static_cast<const uint8_t*>(bufv), cr, cc, nk, int32_t(this->strides[1]),
                     int32_t(this->strides[2]), (flags & kTilePlain16) != 0);
}

template class TileStoreWindow<1u, 4u>;
template class TileStoreWindow<2u, 4u>;
template class TileStoreWindow<4u, 4u>;
template class TileStoreWindowTensor<DType::QUInt8>;
template class TileStoreWindowTensor<DType::QUInt16>;

}  // namespace tileExt
