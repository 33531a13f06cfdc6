// The element-by-element tile family: works for any rank-4 layout through
// dim() and element_addr(); used by the layouts without a vectorised path.
#include <cstring>

#include "tensor/tile.h"

namespace kora {
namespace tileExt_priv {

// Moves one tile between a rank-4 tensor and a buffer of 256 bytes per tile row, one element at a
// time. Both directions clip the tile to the tensor first and then find each element through
// element_addr(). The read fills the buffer in plain order and afterwards replicates broadcast
// dimensions or interleaves 16-bit rows, while the write computes the buffer offset for either
// order directly. Tile positions outside the tensor are skipped without an error.
template <typename T, unsigned N>
unsigned char const* generic_tile_read(Tensor const* t, unsigned flags, void* bufv, unsigned b, int h, int w, int d) {
  static_assert(N == 4, "tiles are rank 4");
  constexpr unsigned E = sizeof(T);
  constexpr unsigned wt = 8 / E;
  const unsigned rows = tile_rows(flags);
  auto* buf = static_cast<uint8_t*>(bufv);
  // A probe gets the caller's own buffer back untouched, which direct_mode in the walkers takes to
  // mean that the tile cannot be reached in place.
  if ((flags & kTileProbe) != 0) return buf;
  const uint32_t dims[4] = {t->dim(0), t->dim(1), t->dim(2), t->dim(3)};
  unsigned mode = 0;
  if ((flags & kTileBroadcast) != 0) mode = broadcast_origin(dims, rows, b, h, w, d);
  const bool plain = E != 2 || (flags & kTilePlain16) != 0;
  // A broadcast dimension is clipped with a length of 1, since only its single source element is
  // loaded here and replicate_tile spreads it afterwards.
  const TileClip cr = clip_origin(h, (mode & kBcastRows) != 0 ? 1 : rows, dims[1]);
  const TileClip cc = clip_origin(w, (mode & kBcastWidth) != 0 ? 1 : wt, dims[2]);
  const TileClip ck = clip_origin(d, (mode & kBcastDepth) != 0 ? 1 : 32, dims[3]);
  // The batch index has no clip of its own, so one past the end is turned into zero rows.
  const uint32_t nr = b < dims[0] ? cr.count : 0;
  // Filled in the plain order.
  for (uint32_t r = 0; r < nr; ++r) {
    for (uint32_t c = 0; c < cc.count; ++c) {
      uint8_t* dst = buf + 256 * (cr.skip + r) + 32 * E * (cc.skip + c) + E * ck.skip;
      for (uint32_t k = 0; k < ck.count; ++k) {
        const long idx[4] = {long(b), long(cr.start + r), long(cc.start + c), long(ck.start + k)};
        std::memcpy(dst + E * k, t->element_addr(4, idx), E);
      }
    }
  }
  if (mode != 0) {
    replicate_tile(buf, E, rows, cr.skip, cr.skip + nr, mode, true, plain);
  } else if (!plain) {
    tile16_rows_to_interleaved(buf, cr.skip, cr.skip + nr);
  }
  return buf;
}

template <typename T, unsigned N>
void generic_tile_write(Tensor* t, unsigned flags, void const* bufv, unsigned b, int h, int w, int d) {
  static_assert(N == 4, "tiles are rank 4");
  constexpr unsigned E = sizeof(T);
  constexpr unsigned wt = 8 / E;
  const unsigned rows = tile_rows(flags);
  const uint32_t dims[4] = {t->dim(0), t->dim(1), t->dim(2), t->dim(3)};
  if (d < 0 || b >= dims[0] || uint32_t(d) >= dims[3]) return;
  const bool plain = E != 2 || (flags & kTilePlain16) != 0;
  const TileClip cr = clip_origin(h, rows, dims[1]);
  const TileClip cc = clip_origin(w, wt, dims[2]);
  // The check on d above keeps this subtraction from wrapping. With a depth of 40 and d = 32, 8
  // channels remain.
  const uint32_t nk = dims[3] - uint32_t(d) < 32 ? dims[3] - uint32_t(d) : 32;
  const auto* buf = static_cast<const uint8_t*>(bufv);
  for (uint32_t r = 0; r < cr.count; ++r) {
    for (uint32_t c = 0; c < cc.count; ++c) {
      const uint32_t tr = cr.skip + r, tc = cc.skip + c;
      for (uint32_t k = 0; k < nk; ++k) {
        // Interleaved 16-bit tiles keep columns in pairs of 128 bytes, the two columns alternating
        // per channel. For tr = 1, tc = 3, k = 5 the offset is 256 + 128 + 20 + 2 = 406, against
        // 256 + 192 + 10 = 458 in plain order.
        const uint32_t off = E != 2 || plain ? 256 * tr + 32 * E * tc + E * k
                                             : 256 * tr + 128 * (tc / 2) + 4 * k + 2 * (tc % 2);
        const long idx[4] = {long(b), long(cr.start + r), long(cc.start + c), long(uint32_t(d) + k)};
        std::memcpy(t->element_addr(4, idx), buf + off, E);
      }
    }
  }
}

template unsigned char const* generic_tile_read<unsigned char, 4u>(Tensor const*, unsigned, void*, unsigned, int, int,
                                                                   int);
template unsigned char const* generic_tile_read<unsigned short, 4u>(Tensor const*, unsigned, void*, unsigned, int,
                                                                    int, int);
template unsigned char const* generic_tile_read<unsigned int, 4u>(Tensor const*, unsigned, void*, unsigned, int, int,
                                                                  int);
template void generic_tile_write<unsigned char, 4u>(Tensor*, unsigned, void const*, unsigned, int, int, int);
template void generic_tile_write<unsigned short, 4u>(Tensor*, unsigned, void const*, unsigned, int, int, int);
template void generic_tile_write<unsigned int, 4u>(Tensor*, unsigned, void const*, unsigned, int, int, int);

}  // namespace tileExt_priv
}  // namespace kora
