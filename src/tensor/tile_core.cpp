// The vectorised tile families: flat tiles gathered from and scattered to
// strided rows, crouton tiles assembled from and written to up to four
// storage blocks (a crouton read answers a pointer straight into a block when
// the tile is one aligned block piece); and the order conversion and
// replication steps shared by every tile routine.
#include <immintrin.h>

#include <atomic>
#include <cstring>

#include "kernels/data_movement.h"
#include "kernels/tile_read_flat.h"
#include "tensor/tile.h"

namespace kora {
namespace tileExt_priv {

namespace {

constexpr uint32_t kPage = 4096;

// One 128-byte half row: plain (column a then column b, 32 halfwords each) to
// pair-interleaved (a0 b0 a1 b1 ...), and back.
inline void half_to_interleaved(uint8_t* p) {
  uint16_t in[64];
  uint16_t out[64];
  std::memcpy(in, p, sizeof in);
  for (unsigned k = 0; k < 32; ++k) {
    out[2 * k] = in[k];
    out[2 * k + 1] = in[32 + k];
  }
  std::memcpy(p, out, sizeof out);
}
inline void half_to_plain(uint8_t* p) {
  uint16_t in[64];
  uint16_t out[64];
  std::memcpy(in, p, sizeof in);
  for (unsigned k = 0; k < 32; ++k) {
    out[k] = in[2 * k];
    out[32 + k] = in[2 * k + 1];
  }
  std::memcpy(p, out, sizeof out);
}

// Byte offset of tile element (r, c, k) of a 2-byte tile in either order.
inline uint32_t tile16_offset(uint32_t r, uint32_t c, uint32_t k, bool plain) {
  return plain ? 256 * r + 64 * c + 2 * k : 256 * r + 128 * (c / 2) + 4 * k + 2 * (c % 2);
}

inline uint32_t min_u(uint32_t a, uint32_t b) { return a < b ? a : b; }

// Whether a tile of rows x cols x 32 at (b, h, w, d) lies wholly inside dims.
inline bool tile_inside(uint32_t const* dims, uint32_t rows, uint32_t cols, unsigned b, int h, int w, int d) {
  return b < dims[0] && h >= 0 && w >= 0 && d >= 0 && uint32_t(h) <= dims[1] && rows <= dims[1] - uint32_t(h) &&
         uint32_t(w) <= dims[2] && cols <= dims[2] - uint32_t(w) && uint32_t(d) <= dims[3] &&
         32u <= dims[3] - uint32_t(d);
}

// rows rows of `bytes` bytes (a multiple of 32) between tile rows and block
// rows, both 256 bytes apart: whole 32-byte column records, copied inline.
inline void copy_records(uint8_t* dst, const uint8_t* src, uint32_t rows, uint32_t bytes) {
  for (uint32_t r = 0; r < rows; ++r, dst += 256, src += 256)
    for (uint32_t o = 0; o < bytes; o += 32) std::memcpy(dst + o, src + o, 32);
}

}  // namespace

void tile16_rows_to_interleaved(uint8_t* buf, unsigned row_begin, unsigned row_end) {
  for (unsigned r = row_begin; r < row_end; ++r) {
    half_to_interleaved(buf + 256 * r);
    half_to_interleaved(buf + 256 * r + 128);
  }
}

void tile16_rows_to_plain(uint8_t* buf, unsigned row_begin, unsigned row_end) {
  for (unsigned r = row_begin; r < row_end; ++r) {
    half_to_plain(buf + 256 * r);
    half_to_plain(buf + 256 * r + 128);
  }
}

void replicate_tile(uint8_t* buf, unsigned e, unsigned rows, unsigned row_begin, unsigned row_end, unsigned mode,
                    bool in_plain, bool out_plain) {
  if (e == 2 && !in_plain) tile16_rows_to_plain(buf, row_begin, row_end);
  const unsigned wt = 8 / e;
  const unsigned seg = 32 * e;
  for (unsigned r = row_begin; r < row_end; ++r) {
    uint8_t* row = buf + 256 * r;
    if ((mode & kBcastDepth) != 0) {
      const unsigned cols = (mode & kBcastWidth) != 0 ? 1 : wt;
      for (unsigned c = 0; c < cols; ++c) {
        uint8_t* col = row + c * seg;
        for (unsigned k = 1; k < 32; ++k) std::memcpy(col + k * e, col, e);
      }
    }
    if ((mode & kBcastWidth) != 0) {
      for (unsigned c = 1; c < wt; ++c) std::memcpy(row + c * seg, row, seg);
    }
  }
  unsigned conv_begin = row_begin;
  unsigned conv_end = row_end;
  if ((mode & kBcastRows) != 0) {
    for (unsigned r = 1; r < rows; ++r) std::memcpy(buf + 256 * r, buf, 256);
    conv_begin = 0;
    conv_end = rows;
  }
  if (e == 2 && !out_plain) tile16_rows_to_interleaved(buf, conv_begin, conv_end);
}

// ---- flat family --------------------------------------------------------------

template <unsigned E>
unsigned char const* flat_tile_read(FlatTileView const& v, unsigned flags, void* bufv, unsigned b, int h, int w,
                                    int d) {
  const unsigned rows = tile_rows(flags);
  auto* buf = static_cast<uint8_t*>(bufv);
  if ((flags & kTileProbe) != 0) return buf;  // a flat tensor never answers its storage
  constexpr unsigned wt = 8 / E;
  if constexpr (E == 1) {
    // A tile wholly inside the tensor: its whole 32-byte segments straight
    // from the rows (the common case of walking a tensor tile by tile).
    if ((flags & kTileBroadcast) == 0 && tile_inside(v.dims, rows, wt, b, h, w, d)) {
      const uint32_t sw = v.padded[3];
      const uint32_t sh = v.padded[2] * sw;
      const uint32_t off = ((b * v.padded[1] + uint32_t(h)) * v.padded[2] + uint32_t(w)) * sw + uint32_t(d);
      tile_read_flat_b_vec(buf, v.data + off, sh, sw, rows, wt);
      return buf;
    }
  }
  unsigned mode = 0;
  if ((flags & kTileBroadcast) != 0) mode = broadcast_origin(v.dims, rows, b, h, w, d);
  const bool plain = E != 2 || (flags & kTilePlain16) != 0;

  const TileClip cr = clip_origin(h, (mode & kBcastRows) != 0 ? 1 : rows, v.dims[1]);
  const TileClip cc = clip_origin(w, (mode & kBcastWidth) != 0 ? 1 : wt, v.dims[2]);
  const TileClip ck = clip_origin(d, (mode & kBcastDepth) != 0 ? 1 : 32, v.dims[3]);
  const uint32_t nr = cr.count, nc = cc.count, nk = ck.count;
  bool gathered_interleaved = false;

  if (nr != 0 && nc != 0 && nk != 0 && b < v.dims[0]) {
    const uint32_t sw = v.padded[3] * E;
    const uint32_t sh = v.padded[2] * sw;
    const uint32_t off = ((b * v.padded[1] + cr.start) * v.padded[2] + cc.start) * sw + ck.start * E;
    const uint8_t* src = v.data + off;
    const uintptr_t data = reinterpret_cast<uintptr_t>(v.data);
    const uint64_t total = uint64_t(v.padded[0]) * v.padded[1] * v.padded[2] * v.padded[3] * E;
    // ws: where channel 0 of the tile's first column would lie.
    const int64_t ws = int64_t(reinterpret_cast<uintptr_t>(src)) - int64_t(ck.skip) * E;
    const int64_t page_lo = int64_t(data & ~uintptr_t{kPage - 1});
    const int64_t page_hi = int64_t((uint64_t(data) + total + kPage - 1) & ~uint64_t{kPage - 1});
    const int64_t span_last = ws + int64_t(sh) * (nr - 1) + int64_t(sw) * (nc - 1);
    // The whole-segment gather is taken when a vector gather could not leave
    // the pages of the tensor, and (since it reads whole 32-channel segments)
    // only when every segment it reads is the tensor's own storage.
    const bool low_ok = (E == 4 && ck.skip == 0) || ws >= page_lo + int64_t(128 - 32 * E);
    const bool pages_ok = low_ok && page_hi > span_last + 127;
    const bool extent_ok = ws >= int64_t(data) && span_last + 32 * E <= int64_t(data) + int64_t(total);
    uint8_t* dst = buf + 256 * cr.skip + 32 * E * cc.skip + E * ck.skip;
    if (pages_ok && extent_ok) {
      uint8_t* seg_dst = buf + 256 * cr.skip + 32 * E * cc.skip;
      const void* seg_src = reinterpret_cast<const void*>(uintptr_t(ws));
      if constexpr (E == 1) {
        tile_read_flat_b_vec(seg_dst, seg_src, sh, sw, nr, nc);
      } else if constexpr (E == 2) {
        const bool ask_interleaved = mode == 0 && !plain;
        tile_read_flat_h_vec(seg_dst, seg_src, sh, sw, nr, nc | (ask_interleaved ? 0x10000u : 0u));
        gathered_interleaved = ask_interleaved;
      } else {
        tile_read_flat_w_vec(seg_dst, seg_src, sh, sw, nr, nc);
      }
    } else if (v.padded[3] == 32 && nk == 32) {
      vmemcpy_2d_short_general(int32_t(nc * 32 * E), int32_t(nr), dst, 256, src, int32_t(sh));
    } else {
      vmemcpy_3d_short_general(dst, src, 256, int32_t(sh), int32_t(32 * E), int32_t(sw), int32_t(nr), int32_t(nc),
                               int32_t(nk * E));
    }
  }

  if (mode != 0) {
    replicate_tile(buf, E, rows, cr.skip, cr.skip + nr, mode, true, plain);
  } else if (E == 2 && !plain && !gathered_interleaved) {
    tile16_rows_to_interleaved(buf, cr.skip, cr.skip + nr);
  }
  return buf;
}

template <unsigned E>
void scatter_clipped(uint8_t* dst, const uint8_t* buf, TileClip const& cr, TileClip const& cc, uint32_t nk,
                     int32_t row_stride, int32_t col_stride, bool plain16) {
  const uint32_t cr_word = (nk << 16) | cr.count;
  if constexpr (E == 1) {
    scatter_tile_u8(dst, buf + 256 * cr.skip + 32 * cc.skip, row_stride, col_stride, cr_word, cc.count);
  } else if constexpr (E == 2) {
    if (plain16) {
      scatter_tile_u16(dst, buf + 256 * cr.skip + 64 * cc.skip, row_stride, col_stride, cr_word, cc.count);
    } else if (cc.skip % 2 == 0) {
      scatter_tile_u16(dst, buf + 256 * cr.skip + 64 * cc.skip, row_stride, col_stride, cr_word,
                       cc.count | 0x10000u);
    } else {
      // The first column stored is the odd one of its pair: hand the rows
      // over in the plain order.
      alignas(kTileAlign) uint8_t plain_rows[kTileBytes];
      std::memcpy(plain_rows + 256 * cr.skip, buf + 256 * cr.skip, 256 * cr.count);
      tile16_rows_to_plain(plain_rows, cr.skip, cr.skip + cr.count);
      scatter_tile_u16(dst, plain_rows + 256 * cr.skip + 64 * cc.skip, row_stride, col_stride, cr_word, cc.count);
    }
  } else {
    scatter_tile_u32(dst, buf + 256 * cr.skip + 128 * cc.skip, row_stride, col_stride, cr_word, cc.count);
  }
}

template <unsigned E>
void flat_tile_write(FlatTileView const& v, unsigned flags, void const* bufv, unsigned b, int h, int w, int d) {
  const unsigned rows = tile_rows(flags);
  constexpr unsigned wt = 8 / E;
  if (d < 0 || b >= v.dims[0]) return;
  if constexpr (E == 1) {
    if (tile_inside(v.dims, rows, wt, b, h, w, d)) {
      const uint32_t sw = v.padded[3];
      const uint32_t sh = v.padded[2] * sw;
      uint8_t* dst = v.data + ((b * v.padded[1] + uint32_t(h)) * v.padded[2] + uint32_t(w)) * sw + uint32_t(d);
      scatter_tile_u8(dst, static_cast<const uint8_t*>(bufv), int32_t(sh), int32_t(sw), (32u << 16) | rows, wt);
      return;
    }
  }
  const TileClip cr = clip_origin(h, rows, v.dims[1]);
  const TileClip cc = clip_origin(w, wt, v.dims[2]);
  const uint32_t nk = uint32_t(d) < v.dims[3] ? min_u(v.dims[3] - uint32_t(d), 32) : 0;
  if (cr.count == 0 || cc.count == 0 || nk == 0) return;
  const uint32_t sw = v.padded[3] * E;
  const uint32_t sh = v.padded[2] * sw;
  uint8_t* dst = v.data + ((b * v.padded[1] + cr.start) * v.padded[2] + cc.start) * sw + uint32_t(d) * E;
  scatter_clipped<E>(dst, static_cast<const uint8_t*>(bufv), cr, cc, nk, int32_t(sh), int32_t(sw),
                     (flags & kTilePlain16) != 0);
}

// ---- crouton family -----------------------------------------------------------

namespace {

// The block grid of a crouton tensor and the origin of a tile in it.
template <unsigned E>
struct CroutonGrid {
  static constexpr uint32_t wt = 8 / E;
  void* const* table;
  uint32_t nbb, nbh, nbw, nbd;  // blocks along batch, height, width, depth
  uint32_t bq;                  // padded batch
  int32_t hb, wb, g;            // block row, block column, channel group of the origin
  uint32_t r0, c0, dm;          // origin row, column and channel inside its block

  CroutonGrid(CroutonTileView const& v, unsigned b, int h, int w, int d) {
    table = v.table;
    nbb = v.padded[0];
    nbh = v.padded[1] / 8;
    nbw = v.padded[2] / wt;
    nbd = v.padded[3] / 32;
    bq = b + v.pads[0];
    const int32_t hq = h + int32_t(v.pads[1]);
    const int32_t wq = w + int32_t(v.pads[2]);
    hb = hq >> 3;  // floor division: the shifts are arithmetic
    r0 = uint32_t(hq & 7);
    wb = wq >> (E == 1 ? 3 : E == 2 ? 2 : 1);
    c0 = uint32_t(wq & int32_t(wt - 1));
    const int32_t dq = d + int32_t(v.pads[3]);
    g = dq >> 5;
    dm = uint32_t(dq & 31);
  }
  bool row_ok(int32_t i) const { return i >= 0 && uint32_t(i) < nbh; }
  bool col_ok(int32_t i) const { return i >= 0 && uint32_t(i) < nbw; }
  bool grp_ok(int32_t i) const { return i >= 0 && uint32_t(i) < nbd; }
  uint8_t* block(int32_t row, int32_t col, int32_t grp) const {
    const uint32_t k = ((bq * nbh + uint32_t(row)) * nbw + uint32_t(col)) * nbd + uint32_t(grp);
    return static_cast<uint8_t*>(table[k]);
  }
};

// Up to two row pieces and two column pieces of a tile in the block grid:
// tile positions [t0, t0 + n) come from block index i at position s0.
struct Span {
  uint32_t t0, n, s0;
  int32_t i;
};

// Rows (or columns) of a tile of n positions starting at block index i,
// position p inside it (block extent x, count of blocks nb): the rest of
// block i, then the start of block i + 1; pieces outside the grid are left out.
inline unsigned split_span(Span out[2], int32_t i, uint32_t p, uint32_t n, uint32_t x, uint32_t nb) {
  unsigned k = 0;
  const uint32_t first = min_u(x - p, n);
  if (i >= 0 && uint32_t(i) < nb && first != 0) out[k++] = Span{0, first, p, i};
  const uint32_t second = n - first;
  if (second != 0 && i + 1 >= 0 && uint32_t(i + 1) < nb) out[k++] = Span{first, second, 0, i + 1};
  return k;
}

// Channel parts of a read: tile channels [t0, t0 + n) from channel s0 of
// group offset gi (0: the origin's group, 1: the next one).
struct ChanPart {
  uint32_t t0, n, s0;
  int32_t gi;
};

// Copies one piece (rows x columns of one block position) into the tile, for
// the channel parts given. The tile takes the requested order; blocks keep
// the crouton order.
template <unsigned E>
void read_piece(uint8_t* buf, CroutonGrid<E> const& grid, Span const& rs, Span const& cs, ChanPart const* parts,
                unsigned nparts, bool plain) {
  for (unsigned p = 0; p < nparts; ++p) {
    const ChanPart& cp = parts[p];
    const uint8_t* blk = grid.block(rs.i, cs.i, grid.g + cp.gi);
    if constexpr (E == 2) {
      const bool contiguous = !plain && cp.n == 32 && cs.t0 % 2 == 0 && cs.s0 % 2 == 0 && cs.n % 2 == 0;
      if (contiguous) {
        const uint32_t bytes = 64 * cs.n;
        if (cs.n == 4) {
          vmemcpy_h(buf + 256 * rs.t0, blk + 256 * rs.s0, int32_t(256 * rs.n));
        } else {
          copy_records(buf + 256 * rs.t0 + 64 * cs.t0, blk + 256 * rs.s0 + 64 * cs.s0, rs.n, bytes);
        }
        continue;
      }
      for (uint32_t r = 0; r < rs.n; ++r) {
        for (uint32_t c = 0; c < cs.n; ++c) {
          const uint32_t sc = cs.s0 + c, tc = cs.t0 + c;
          for (uint32_t k = 0; k < cp.n; ++k) {
            const uint32_t so = tile16_offset(rs.s0 + r, sc, cp.s0 + k, false);
            const uint32_t to = tile16_offset(rs.t0 + r, tc, cp.t0 + k, plain);
            std::memcpy(buf + to, blk + so, 2);
          }
        }
      }
    } else {
      constexpr uint32_t seg = 32 * E;
      if (cp.n == 32) {
        if (cs.n == 8 / E) {
          vmemcpy_h(buf + 256 * rs.t0, blk + 256 * rs.s0, int32_t(256 * rs.n));
        } else {
          copy_records(buf + 256 * rs.t0 + seg * cs.t0, blk + 256 * rs.s0 + seg * cs.s0, rs.n, seg * cs.n);
        }
        continue;
      }
      for (uint32_t r = 0; r < rs.n; ++r)
        for (uint32_t c = 0; c < cs.n; ++c)
          std::memcpy(buf + 256 * (rs.t0 + r) + seg * (cs.t0 + c) + E * cp.t0,
                      blk + 256 * (rs.s0 + r) + seg * (cs.s0 + c) + E * cp.s0, E * cp.n);
    }
  }
}

// Writes one piece from the tile into a block: whole 32-channel segments.
template <unsigned E>
void write_piece(uint8_t* blk, const uint8_t* buf, Span const& rs, Span const& cs, bool plain) {
  if constexpr (E == 2) {
    if (!plain && cs.t0 % 2 == 0 && cs.s0 % 2 == 0 && cs.n % 2 == 0) {
      if (cs.n == 4) {
        vmemcpy_h(blk + 256 * rs.s0, buf + 256 * rs.t0, int32_t(256 * rs.n));
      } else {
        copy_records(blk + 256 * rs.s0 + 64 * cs.s0, buf + 256 * rs.t0 + 64 * cs.t0, rs.n, 64 * cs.n);
      }
      return;
    }
    for (uint32_t r = 0; r < rs.n; ++r)
      for (uint32_t c = 0; c < cs.n; ++c)
        for (uint32_t k = 0; k < 32; ++k)
          std::memcpy(blk + tile16_offset(rs.s0 + r, cs.s0 + c, k, false),
                      buf + tile16_offset(rs.t0 + r, cs.t0 + c, k, plain), 2);
  } else {
    constexpr uint32_t seg = 32 * E;
    if (cs.n == 8 / E) {
      vmemcpy_h(blk + 256 * rs.s0, buf + 256 * rs.t0, int32_t(256 * rs.n));
    } else {
      copy_records(blk + 256 * rs.s0 + seg * cs.s0, buf + 256 * rs.t0 + seg * cs.t0, rs.n, seg * cs.n);
    }
  }
}

// Tile rows [0, rows) against block rows split in two: bytes [0, split) of
// tile row r at left[r], bytes [split, 256) at right[r] + split (split a
// multiple of 32). Plain and AVX2 forms with the same effect.
using SplitRowsFn = void (*)(uint8_t* tile, uint8_t* const* left, uint8_t* const* right, uint32_t rows,
                             uint32_t split, bool to_blocks);

void split_rows_plain(uint8_t* tile, uint8_t* const* left, uint8_t* const* right, uint32_t rows, uint32_t split,
                      bool to_blocks) {
  for (uint32_t r = 0; r < rows; ++r) {
    uint8_t* t = tile + 256 * r;
    for (uint32_t o = 0; o < 256; o += 32) {
      uint8_t* b = (o < split ? left[r] : right[r]) + o;
      if (to_blocks) {
        std::memcpy(b, t + o, 32);
      } else {
        std::memcpy(t + o, b, 32);
      }
    }
  }
}

__attribute__((target("avx2"))) void split_rows_avx2(uint8_t* tile, uint8_t* const* left, uint8_t* const* right,
                                                     uint32_t rows, uint32_t split, bool to_blocks) {
  for (uint32_t r = 0; r < rows; ++r) {
    uint8_t* t = tile + 256 * r;
#pragma GCC unroll 8
    for (uint32_t o = 0; o < 256; o += 32) {
      uint8_t* b = (o < split ? left[r] : right[r]) + o;
      __m256i* to = reinterpret_cast<__m256i*>(to_blocks ? b : t + o);
      const __m256i* from = reinterpret_cast<const __m256i*>(to_blocks ? t + o : b);
      _mm256_storeu_si256(to, _mm256_loadu_si256(from));
    }
  }
}

// The AVX-512 form: one straight-line routine per split (a multiple of 32
// from 32 to 224) and direction, so that no test or branch is left inside a
// row. Block bytes lie at the tile offset plus 256 - split (mod 256): when
// that is a multiple of 64 both sides take 64-byte vectors on line
// boundaries; otherwise one side would straddle lines, and 32-byte vectors
// are used.
template <uint32_t Lo, uint32_t Hi, bool ToBlocks, bool Wide>
__attribute__((target("avx512f,avx512bw,avx512vl"), always_inline)) inline void copy_run_avx512(uint8_t* t,
                                                                                               uint8_t* b) {
  if constexpr (Wide && Lo + 64 <= Hi) {
    if constexpr (ToBlocks) {
      _mm512_storeu_si512(b + Lo, _mm512_loadu_si512(t + Lo));
    } else {
      _mm512_storeu_si512(t + Lo, _mm512_loadu_si512(b + Lo));
    }
    copy_run_avx512<Lo + 64, Hi, ToBlocks, Wide>(t, b);
  } else if constexpr (Lo + 32 <= Hi) {
    __m256i* to = reinterpret_cast<__m256i*>(ToBlocks ? b + Lo : t + Lo);
    const __m256i* from = reinterpret_cast<const __m256i*>(ToBlocks ? t + Lo : b + Lo);
    _mm256_storeu_si256(to, _mm256_loadu_si256(from));
    copy_run_avx512<Lo + 32, Hi, ToBlocks, Wide>(t, b);
  }
}

template <uint32_t Split, bool ToBlocks>
__attribute__((target("avx512f,avx512bw,avx512vl"))) void split_rows_fixed_avx512(uint8_t* tile,
                                                                                 uint8_t* const* left,
                                                                                 uint8_t* const* right,
                                                                                 uint32_t rows) {
  for (uint32_t r = 0; r < rows; ++r) {
    uint8_t* t = tile + 256 * r;
    copy_run_avx512<0, Split, ToBlocks, Split % 64 == 0>(t, left[r]);
    copy_run_avx512<Split, 256, ToBlocks, Split % 64 == 0>(t, right[r]);
  }
}

template <bool ToBlocks>
void split_rows_avx512_dir(uint8_t* tile, uint8_t* const* left, uint8_t* const* right, uint32_t rows,
                           uint32_t split) {
  switch (split) {
    case 32: split_rows_fixed_avx512<32, ToBlocks>(tile, left, right, rows); return;
    case 64: split_rows_fixed_avx512<64, ToBlocks>(tile, left, right, rows); return;
    case 96: split_rows_fixed_avx512<96, ToBlocks>(tile, left, right, rows); return;
    case 128: split_rows_fixed_avx512<128, ToBlocks>(tile, left, right, rows); return;
    case 160: split_rows_fixed_avx512<160, ToBlocks>(tile, left, right, rows); return;
    case 192: split_rows_fixed_avx512<192, ToBlocks>(tile, left, right, rows); return;
    case 224: split_rows_fixed_avx512<224, ToBlocks>(tile, left, right, rows); return;
    default: split_rows_avx2(tile, left, right, rows, split, ToBlocks); return;
  }
}

void split_rows_avx512(uint8_t* tile, uint8_t* const* left, uint8_t* const* right, uint32_t rows, uint32_t split,
                       bool to_blocks) {
  if (to_blocks) {
    split_rows_avx512_dir<true>(tile, left, right, rows, split);
  } else {
    split_rows_avx512_dir<false>(tile, left, right, rows, split);
  }
}

// 0: the fastest form the CPU has; 1: at most AVX2; 2: plain.
std::atomic<unsigned>& copy_form_limit() {
  static std::atomic<unsigned> limit{0};
  return limit;
}

SplitRowsFn split_rows_fn() {
  static const unsigned best = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
        __builtin_cpu_supports("avx512vl") != 0)
      return 0u;
    return __builtin_cpu_supports("avx2") != 0 ? 1u : 2u;
  }();
  const unsigned limit = copy_form_limit().load(std::memory_order_relaxed);
  const unsigned form = best > limit ? best : limit;
  return form == 0 ? &split_rows_avx512 : form == 1 ? &split_rows_avx2 : &split_rows_plain;
}

// The common case of a tile inside the block grid: whole 32-channel records
// (E = 2: column pairs, so the column inside the block must be even), every
// block the tile touches present. Each tile row takes its records from one
// block row of the current block column and, past its edge, the next one;
// the copy runs over fixed record counts. Answers false when the case does
// not apply.
template <unsigned E>
bool copy_whole_records(CroutonGrid<E> const& grid, uint8_t* tile, uint32_t rows, bool to_blocks) {
  constexpr uint32_t rec = E == 1 ? 32 : 128;
  constexpr uint32_t nrec = 256 / rec;
  if (grid.dm != 0 || (E == 2 && grid.c0 % 2 != 0)) return false;
  const uint32_t coff = grid.c0 * 32 * E / rec;
  const uint32_t m1 = min_u(8 - grid.r0, rows);
  if (!grid.row_ok(grid.hb) || (m1 < rows && !grid.row_ok(grid.hb + 1))) return false;
  if (!grid.col_ok(grid.wb) || (coff != 0 && !grid.col_ok(grid.wb + 1))) return false;
  if (!grid.grp_ok(grid.g) || grid.bq >= grid.nbb) return false;
  if (coff == 0) {  // whole block rows: one run from each block row
    uint8_t* a = grid.block(grid.hb, grid.wb, grid.g) + 256 * grid.r0;
    uint8_t* b = m1 < rows ? grid.block(grid.hb + 1, grid.wb, grid.g) : nullptr;
    if (to_blocks) {
      vmemcpy_h(a, tile, int32_t(256 * m1));
      if (b != nullptr) vmemcpy_h(b, tile + 256 * m1, int32_t(256 * (rows - m1)));
    } else {
      vmemcpy_h(tile, a, int32_t(256 * m1));
      if (b != nullptr) vmemcpy_h(tile + 256 * m1, b, int32_t(256 * (rows - m1)));
    }
    return true;
  }
  uint8_t* left[8];
  uint8_t* right[8];
  const uint32_t split = (nrec - coff) * rec;  // bytes of a tile row from the current block column
  // The (up to) four blocks, once: current and next block row, current and
  // next block column.
  uint8_t* const l0 = grid.block(grid.hb, grid.wb, grid.g) + coff * rec;
  uint8_t* const r0 = grid.block(grid.hb, grid.wb + 1, grid.g) - split;
  uint8_t* const l1 = m1 < rows ? grid.block(grid.hb + 1, grid.wb, grid.g) + coff * rec : l0;
  uint8_t* const r1 = m1 < rows ? grid.block(grid.hb + 1, grid.wb + 1, grid.g) - split : r0;
  for (uint32_t r = 0; r < rows; ++r) {
    const bool first = r < m1;
    const uint32_t off = 256 * (first ? grid.r0 + r : r - m1);
    left[r] = (first ? l0 : l1) + off;
    right[r] = (first ? r0 : r1) + off;
  }
  split_rows_fn()(tile, left, right, rows, split, to_blocks);
  return true;
}

}  // namespace

void tile_use_plain_copies(bool plain) { copy_form_limit().store(plain ? 2u : 0u, std::memory_order_relaxed); }
void tile_use_avx2_copies(bool avx2) { copy_form_limit().store(avx2 ? 1u : 0u, std::memory_order_relaxed); }

template <unsigned E>
unsigned char const* crouton_tile_read(CroutonTileView const& v, unsigned flags, void* bufv, unsigned b, int h,
                                       int w, int d) {
  const unsigned rows = tile_rows(flags);
  auto* buf = static_cast<uint8_t*>(bufv);
  unsigned mode = 0;
  if ((flags & kTileBroadcast) != 0) {
    mode = broadcast_origin(v.dims, rows, b, h, w, d);
    if (mode != 0) flags |= kTileMustCopy;
  }
  const bool plain = E == 2 && (flags & kTilePlain16) != 0;
  const bool probe = (flags & kTileProbe) != 0;
  const CroutonGrid<E> grid(v, b, h, w, d);
  const bool batch_ok = grid.bq < grid.nbb;
  const unsigned nread = (mode & kBcastRows) != 0 ? 1 : rows;

  // Direct case: the tile is one aligned piece of one block.
  if (E != 4 && !plain && batch_ok && grid.dm == 0 && grid.c0 == 0 && grid.r0 + rows <= 8 &&
      grid.row_ok(grid.hb) && grid.col_ok(grid.wb) && grid.grp_ok(grid.g)) {
    const uint8_t* p = grid.block(grid.hb, grid.wb, grid.g) + 256 * grid.r0;
    if ((flags & kTileMustCopy) == 0) return p;
    if (probe) return buf;
    vmemcpy_h(buf, p, int32_t(256 * nread));
    if (mode != 0) replicate_tile(buf, E, rows, 0, nread, mode, plain, plain);
    return buf;
  }
  if (probe || !batch_ok) return buf;
  if (!plain && copy_whole_records<E>(grid, buf, nread, false)) {
    if (mode != 0) replicate_tile(buf, E, rows, 0, nread, mode, plain, plain);
    return buf;
  }

  Span rsp[2];
  Span csp[2];
  const unsigned nrs = split_span(rsp, grid.hb, grid.r0, nread, 8, grid.nbh);
  const unsigned ncs = split_span(csp, grid.wb, grid.c0, CroutonGrid<E>::wt, CroutonGrid<E>::wt, grid.nbw);
  ChanPart parts[2];
  unsigned nparts = 0;
  if (grid.grp_ok(grid.g)) parts[nparts++] = ChanPart{0, 32 - grid.dm, grid.dm, 0};
  if (grid.dm != 0 && grid.grp_ok(grid.g + 1)) parts[nparts++] = ChanPart{32 - grid.dm, grid.dm, 0, 1};

  for (unsigned i = 0; i < nrs; ++i)
    for (unsigned j = 0; j < ncs; ++j) read_piece<E>(buf, grid, rsp[i], csp[j], parts, nparts, plain);

  if (mode != 0 && nrs != 0) {
    const unsigned first = rsp[0].t0;
    const unsigned last = rsp[nrs - 1].t0 + rsp[nrs - 1].n;
    replicate_tile(buf, E, rows, first, last, mode, plain, plain);
  }
  return buf;
}

template <unsigned E>
void crouton_tile_write(CroutonTileView const& v, unsigned flags, void const* bufv, unsigned b, int h, int w, int d) {
  const unsigned rows = tile_rows(flags);
  const bool plain = E == 2 && (flags & kTilePlain16) != 0;
  const CroutonGrid<E> grid(v, b, h, w, d);
  if (grid.bq >= grid.nbb || !grid.grp_ok(grid.g)) return;
  if (!plain && copy_whole_records<E>(grid, const_cast<uint8_t*>(static_cast<const uint8_t*>(bufv)), rows, true))
    return;
  Span rsp[2];
  Span csp[2];
  const unsigned nrs = split_span(rsp, grid.hb, grid.r0, rows, 8, grid.nbh);
  const unsigned ncs = split_span(csp, grid.wb, grid.c0, CroutonGrid<E>::wt, CroutonGrid<E>::wt, grid.nbw);
  const auto* buf = static_cast<const uint8_t*>(bufv);
  for (unsigned i = 0; i < nrs; ++i)
    for (unsigned j = 0; j < ncs; ++j)
      write_piece<E>(grid.block(rsp[i].i, csp[j].i, grid.g), buf, rsp[i], csp[j], plain);
}

template unsigned char const* flat_tile_read<1>(FlatTileView const&, unsigned, void*, unsigned, int, int, int);
template unsigned char const* flat_tile_read<2>(FlatTileView const&, unsigned, void*, unsigned, int, int, int);
template unsigned char const* flat_tile_read<4>(FlatTileView const&, unsigned, void*, unsigned, int, int, int);
template void flat_tile_write<1>(FlatTileView const&, unsigned, void const*, unsigned, int, int, int);
template void flat_tile_write<2>(FlatTileView const&, unsigned, void const*, unsigned, int, int, int);
template void flat_tile_write<4>(FlatTileView const&, unsigned, void const*, unsigned, int, int, int);
template unsigned char const* crouton_tile_read<1>(CroutonTileView const&, unsigned, void*, unsigned, int, int, int);
template unsigned char const* crouton_tile_read<2>(CroutonTileView const&, unsigned, void*, unsigned, int, int, int);
template unsigned char const* crouton_tile_read<4>(CroutonTileView const&, unsigned, void*, unsigned, int, int, int);
template void crouton_tile_write<1>(CroutonTileView const&, unsigned, void const*, unsigned, int, int, int);
template void crouton_tile_write<2>(CroutonTileView const&, unsigned, void const*, unsigned, int, int, int);
template void crouton_tile_write<4>(CroutonTileView const&, unsigned, void const*, unsigned, int, int, int);
template void scatter_clipped<1>(uint8_t*, const uint8_t*, TileClip const&, TileClip const&, uint32_t, int32_t, int32_t,
                                 bool);
template void scatter_clipped<2>(uint8_t*, const uint8_t*, TileClip const&, TileClip const&, uint32_t, int32_t, int32_t,
                                 bool);
template void scatter_clipped<4>(uint8_t*, const uint8_t*, TileClip const&, TileClip const&, uint32_t, int32_t, int32_t,
                                 bool);

}  // namespace tileExt_priv
}  // namespace kora
