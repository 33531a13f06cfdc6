#pragma once
// Tiles: the unit in which tensor data moves between layouts without either
// side knowing the other's layout. A tile is up to 8 rows x Wt = 8 / E columns
// x 32 channels of a rank-4 tensor (E = element bytes), held in a 2048-byte,
// 128-byte aligned buffer with the byte order of one crouton block:
//
//   E = 1                 256 r + 32 c + k
//   E = 2, default order  256 r + 128 (c / 2) + 4 k + 2 (c % 2)   (pair-interleaved)
//   E = 2, plain (0x40)   256 r + 64 c + 2 k
//   E = 4                 256 r + 128 c + 4 k
//
// Row r always starts at byte 256 r, whatever the row count. Tile element
// (r, c, k) stands for tensor element (b, h + r, w + c, d + k) of the origin
// (b, h, w, d) passed with the call.
//
// This header holds the flags, the clipping and replication steps every tile
// routine shares, and the method families the layouts route their read_tile
// and write_tile to: element by element for any rank-4 layout, vectorised for
// the flat and the basic crouton layouts.
#include <cstdint>
#include <stdexcept>

#include "tensor/tensor.h"

namespace kora {
namespace tileExt_priv {

inline constexpr unsigned kTileBytes = 2048;
inline constexpr unsigned kTileRowBytes = 256;
inline constexpr unsigned kTileAlign = 128;

// Flags word of read_tile / write_tile.
inline constexpr unsigned kTileRowsMask = 31u;   // row count R, 0 means 8
inline constexpr unsigned kTileMustCopy = 0x20u;  // reads: answer the caller's buffer
inline constexpr unsigned kTilePlain16 = 0x40u;   // 2-byte tiles in the plain order
inline constexpr unsigned kTileBroadcast = 0x80u; // reads: broadcast dims of size 1
inline constexpr unsigned kTileProbe = 0x100u;    // reads: copy nothing

// tile_support_bits answer.
inline constexpr unsigned kTileSupportSizeMask = 7u;  // element bytes served, 0: no tile access
inline constexpr unsigned kTileSupportVector = 0x10u; // vectorised family or store window
inline constexpr unsigned kTileSupportDirect = 0x20u; // reads may answer storage pointers

// Broadcast modes found by a read with kTileBroadcast.
inline constexpr unsigned kBcastDepth = 1u;  // only channel 0 of each column is read
inline constexpr unsigned kBcastWidth = 2u;  // only column 0 is read
inline constexpr unsigned kBcastRows = 64u;  // only row 0 is read

// The row count of a flags word; above 8 throws "tile height" before anything
// is touched.
inline unsigned tile_rows(unsigned flags) {
  const unsigned r = flags & kTileRowsMask;
  if (r > 8) throw std::runtime_error("tile height");
  return r == 0 ? 8u : r;
}

// One dimension of a tile clipped against a tensor extent: the first `skip`
// tile positions are not in the tensor, the next `count` are, starting at
// tensor coordinate `start`.
struct TileClip {
  uint32_t skip;
  uint32_t count;
  uint32_t start;
};

// origin o, n tile positions, extent x. An origin past the extent (or a tile
// wholly before it) gives count 0.
inline TileClip clip_origin(int32_t o, uint32_t n, uint32_t x) {
  TileClip c{0, 0, 0};
  if (o >= 0) {
    const int64_t left = int64_t(x) - o;
    c.start = uint32_t(o);
    c.count = left <= 0 ? 0u : (left < int64_t(n) ? uint32_t(left) : n);
  } else {
    const int64_t avail = int64_t(n) + o;
    c.skip = uint32_t(-int64_t(o)) < n ? uint32_t(-int64_t(o)) : n;
    c.count = avail <= 0 ? 0u : (avail < int64_t(x) ? uint32_t(avail) : x);
  }
  return c;
}

// Applies the broadcast adjustments of a read with kTileBroadcast to the
// origin against the tensor's dims (B, H, W, D); returns the mode bits.
inline unsigned broadcast_origin(uint32_t const dims[4], unsigned rows, unsigned& b, int& h, int& w, int& d) {
  unsigned mode = 0;
  if (dims[0] == 1) b = 0;
  if (dims[3] == 1) {
    d = 0;
    mode |= kBcastDepth;
  }
  if (dims[2] == 1) {
    w = 0;
    mode |= kBcastWidth;
  }
  if (dims[1] == 1) {
    h = 0;
    if (rows != 1) mode |= kBcastRows;
  }
  return mode;
}

// 16-bit order conversion of tile rows [row_begin, row_end) in place: one
// halfword shuffle (plain to pair-interleaved) or deal (back) per 128-byte half.
void tile16_rows_to_interleaved(uint8_t* buf, unsigned row_begin, unsigned row_end);
void tile16_rows_to_plain(uint8_t* buf, unsigned row_begin, unsigned row_end);

// The replication step of a broadcast read. Rows [row_begin, row_end) were
// read; in each, kBcastDepth spreads channel 0 of every column over all 32
// channels, kBcastWidth column 0 over all columns (both: element (row, 0, 0)
// over the whole row); then kBcastRows copies row 0 to rows 1 .. rows - 1.
// Whole tile rows are written. For E = 2, in_plain says the order the rows
// are in and out_plain the order to leave them in.
void replicate_tile(uint8_t* buf, unsigned elem_bytes, unsigned rows, unsigned row_begin, unsigned row_end,
                    unsigned mode, bool in_plain, bool out_plain);

// What the vectorised families know of a flat rank-4 tensor: its data and
// its logical and padded dims (row-major over the padded dims).
struct FlatTileView {
  uint8_t* data;
  uint32_t dims[4];
  uint32_t padded[4];
};

// ... and of a crouton tensor: its block table, logical dims, padded dims
// (multiples of the block shape) and leading pads.
struct CroutonTileView {
  void* const* table;
  uint32_t dims[4];
  uint32_t padded[4];
  uint32_t pads[4];
};

// The vectorised families over those views (E = 1, 2, 4).
template <unsigned E>
unsigned char const* flat_tile_read(FlatTileView const& v, unsigned flags, void* buf, unsigned b, int h, int w,
                                    int d);
template <unsigned E>
void flat_tile_write(FlatTileView const& v, unsigned flags, void const* buf, unsigned b, int h, int w, int d);
template <unsigned E>
unsigned char const* crouton_tile_read(CroutonTileView const& v, unsigned flags, void* buf, unsigned b, int h,
                                       int w, int d);
template <unsigned E>
void crouton_tile_write(CroutonTileView const& v, unsigned flags, void const* buf, unsigned b, int h, int w, int d);

// Stores the clipped part of a tile (rows cr, columns cc, nk channels) at dst
// with the tile scatter kernels; for E = 2, plain16 names the tile's order.
template <unsigned E>
void scatter_clipped(uint8_t* dst, const uint8_t* buf, TileClip const& cr, TileClip const& cc, uint32_t nk,
                     int32_t row_stride, int32_t col_stride, bool plain16);

// The crouton family copies whole records with AVX-512 or AVX2 where the CPU
// has them; true makes it use its plain form (tests of every form). Default
// false. tile_use_avx2_copies(true) keeps it to the AVX2 form at most.
void tile_use_plain_copies(bool plain);
void tile_use_avx2_copies(bool avx2);

}  // namespace tileExt_priv
}  // namespace kora
