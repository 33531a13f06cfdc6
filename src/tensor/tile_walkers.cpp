// raw_copy_by_tiles and unary_by_tiles: whole-tensor walks over tiles of
// 8 rows x 8 / E columns x 32 channels of the destination's extent.
#include "tensor/tile_walkers.h"

#include "util/logging.h"

// Both walkers check the extents first and return 2 before touching the destination if they do not
// fit, otherwise 0 after the last tile. They then ask whether the destination exposes its tiles in
// place. If it does, the copy reads the source straight into that storage and the unary walk lets
// the functor write there. Otherwise the data goes through aligned stack buffers and write_tile.
static constexpr char kLogUnit[] = "tile_walkers";

namespace tileExt {

namespace {

using namespace kora::tileExt_priv;

// src must cover dst, or broadcast a dimension of size 1 to it.
bool extents_fit(std::array<unsigned, 4> const& dd, std::array<unsigned, 4> const& sd, unsigned flags,
                 char const* walker) {
  for (unsigned i = 0; i < 4; ++i) {
    // A larger source is accepted, and the walk then covers only the destination's extent.
    if (sd[i] >= dd[i]) continue;
    // Broadcasting stretches size 1 only, so a source dimension of 3 against 6 fails even with the
    // flag.
    if ((flags & kTileBroadcast) != 0 && sd[i] == 1) continue;
    NN_LOG("%s:31:ERROR:%s: source dim %u = %u does not cover destination dim %u\n", walker, i, sd[i], dd[i]);
    return false;
  }
  return true;
}

// The support bit alone is not enough: the first tile is probed too, and getting probe_buf back
// means there is no storage to write into directly.
bool direct_mode(Tensor& dst, void* probe_buf) {
  if ((dst.tile_support_bits() & kTileSupportDirect) == 0) return false;
  return dst.read_tile(kTileProbe, probe_buf, 0, 0, 0, 0) != probe_buf;
}

}  // namespace

template <unsigned E>
int raw_copy_by_tiles(Tensor& dst, Tensor const& src, unsigned flags) {
  constexpr unsigned wt = 8 / E;
  const auto dd = dst.get_dims_4();
  if (!extents_fit(dd, src.get_dims_4(), flags, "raw_copy_by_tiles")) return 2;
  // Each tile ORs in its own row count, so a count left over from the caller would mix with it, as
  // 2 | 4 gives 6.
  flags &= ~kTileRowsMask;
  alignas(kTileAlign) uint8_t buffer[kTileBytes];
  const bool direct = direct_mode(dst, buffer);
  for (unsigned b = 0; b < dd[0]; ++b) {
    for (unsigned h = 0; h < dd[1]; h += 8) {
      // The last step may be short: with 20 rows, the tile at h = 16 has 4.
      const unsigned rows = dd[1] - h < 8 ? dd[1] - h : 8;
      for (unsigned w = 0; w < dd[2]; w += wt) {
        for (unsigned d = 0; d < dd[3]; d += 32) {
          const int hi = int(h), wi = int(w), di = int(d);
          if (direct) {
            // direct_mode probed only the tile at the origin, so each tile is asked again, and one
            // that answers with the buffer falls through to the buffered path.
            unsigned char const* p = dst.read_tile(rows | kTileProbe, buffer, b, hi, wi, di);
            if (p != buffer) {
              // The returned pointer is ignored here, so the source has to place the data at p
              // itself.
              src.read_tile(rows | flags | kTileMustCopy, const_cast<unsigned char*>(p), b, hi, wi, di);
              continue;
            }
          }
          unsigned char const* a = src.read_tile(rows | flags, buffer, b, hi, wi, di);
          dst.write_tile(rows, a, b, hi, wi, di);
        }
      }
    }
  }
  return 0;
}

template <unsigned E>
int unary_by_tiles(Tensor& dst, Tensor const& src, UnaryTileFunctor const& f, unsigned flags) {
  constexpr unsigned wt = 8 / E;
  const auto dd = dst.get_dims_4();
  if (!extents_fit(dd, src.get_dims_4(), flags, "unary_by_tiles")) return 2;
  const unsigned g = flags & ~kTileRowsMask;
  alignas(kTileAlign) uint8_t inbuf[kTileBytes];
  alignas(kTileAlign) uint8_t outbuf[kTileBytes];
  // Four-byte elements always go through outbuf, whatever the destination supports.
  const bool direct = E != 4 && direct_mode(dst, outbuf);
  for (unsigned b = 0; b < dd[0]; ++b) {
    for (unsigned h = 0; h < dd[1]; h += 8) {
      const unsigned rows = dd[1] - h < 8 ? dd[1] - h : 8;
      for (unsigned w = 0; w < dd[2]; w += wt) {
        for (unsigned d = 0; d < dd[3]; d += 32) {
          const int hi = int(h), wi = int(w), di = int(d);
          unsigned char const* out =
              direct ? dst.read_tile(rows | (g & kTilePlain16) | kTileProbe, outbuf, b, hi, wi, di) : outbuf;
          unsigned char const* in = src.read_tile(rows | g, inbuf, b, hi, wi, di);
          f.process_tile(const_cast<unsigned char*>(out), in, rows);
          // Comparing pointers rather than testing direct also catches single tiles that could not
          // be reached in place; for the others the functor has already written the destination.
          if (out == outbuf) dst.write_tile(rows | g, outbuf, b, hi, wi, di);
        }
      }
    }
  }
  return 0;
}

template int raw_copy_by_tiles<1>(Tensor&, Tensor const&, unsigned);
template int raw_copy_by_tiles<2>(Tensor&, Tensor const&, unsigned);
template int raw_copy_by_tiles<4>(Tensor&, Tensor const&, unsigned);
template int unary_by_tiles<1>(Tensor&, Tensor const&, UnaryTileFunctor const&, unsigned);
template int unary_by_tiles<2>(Tensor&, Tensor const&, UnaryTileFunctor const&, unsigned);
template int unary_by_tiles<4>(Tensor&, Tensor const&, UnaryTileFunctor const&, unsigned);

}  // namespace tileExt
