#pragma once
// What the 16-bit activation ops share: saturations, the split of a
// positive float scale into a Q14 mantissa and shifts, and the three walks
// over a tensor's elements (through tiles, over flat storage, over every
// crouton block), each handing runs of input and output halfwords to an
// element function.
//
// The walks check the geometry first: input and output dimensions must be
// equal, and for the storage walks the output must hold as many elements
// (blocks) as the input walk covers; otherwise they log "bad tensor shapes
// for <op>" and return 255.
#include <bit>
#include <cstdint>

#include "scalar_param.h"
#include "tensor/concrete_tensor.h"
#include "tensor/tile.h"
#include "util/logging.h"

namespace kora::ops {

inline int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }
inline int32_t sat16s(int64_t v) { return int32_t(clamp64(v, -32768, 32767)); }
inline int64_t sat32s(int64_t v) { return clamp64(v, INT32_MIN, INT32_MAX); }
inline uint32_t satu16(int64_t v) { return uint32_t(clamp64(v, 0, 65535)); }
// Left for s >= 0, arithmetic right otherwise, in 64 bits; the caller keeps
// |v| x 2^s inside 62 bits or saturates afterwards.
inline int64_t shift64(int64_t v, int32_t s) {
  if (s >= 0) {
    if (s > 62) s = 62;
    const int64_t lim = INT64_MAX >> s;
    if (v > lim) return INT64_MAX;
    if (v < -lim) return INT64_MIN;
    return v * (int64_t(1) << s);
  }
  return s <= -63 ? (v < 0 ? -1 : 0) : v >> -s;
}

// A positive float v as m x 2^(l - r - 15): the bits of v plus 0x100 (the
// fraction rounded to 14 bits) give the exponent e and m = 0x4000 | bits
// 9..22. e >= 126: l = e - 126, r = 0; else l = min(1, max(e - 111, 0)) and
// r = (l - (e - 126)) & 0xFF.
struct ScaleSplit {
  int32_t m;
  int32_t l;
  int32_t r;
  int32_t e;
};
inline ScaleSplit split_scale(float v) {
  const uint32_t bits = std::bit_cast<uint32_t>(v) + 0x100u;
  const int32_t e = int32_t((bits >> 23) & 0xFF);
  ScaleSplit s{int32_t(0x4000u | ((bits >> 9) & 0x3FFFu)), 0, 0, e};
  if (e >= 126) {
    s.l = e - 126;
  } else {
    s.l = e > 112 ? 1 : (e - 111 > 0 ? e - 111 : 0);
    s.r = (s.l - (e - 126)) & 0xFF;
  }
  return s;
}

template <typename TT>
using elem_t = typename TT::element_type;

inline int bad_shapes(char const* op) {
  ::kora::log_message("%s:40:ERROR:bad tensor shapes for %s\n", "walk16", op);
  return 255;
}

// Tiles of `rows` rows (0: 8) x 4 columns x 32 channels over the input's
// dimensions, rows stepping by the row count; fn(dst, src, count).
template <typename TT, typename Fn>
int walk_tiles16(TT& out, TT const& in, unsigned rows, char const* op, Fn const& fn) {
  if (!same_dims4(in, out)) return bad_shapes(op);
  alignas(128) uint8_t sbuf[2048];
  alignas(128) uint8_t dbuf[2048];
  const bool direct = (out.tile_support_bits() & 0x20u) != 0;
  const unsigned r = rows == 0 ? 8 : rows;
  const uint32_t B = in.dim(0), H = in.dim(1), W = in.dim(2), D = in.dim(3);
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t h = 0; h < H; h += r)
      for (uint32_t w = 0; w < W; w += 4)
        for (uint32_t d = 0; d < D; d += 32) {
          auto const* src = reinterpret_cast<uint16_t const*>(in.read_tile(rows, sbuf, b, int(h), int(w), int(d)));
          if (src == nullptr) continue;
          uint16_t* dst = reinterpret_cast<uint16_t*>(dbuf);
          if (direct) {
            auto const* p = out.read_tile(rows | 0x100u, dbuf, b, int(h), int(w), int(d));
            if (p != nullptr) dst = reinterpret_cast<uint16_t*>(const_cast<uint8_t*>(p));
          }
          fn(dst, src, 128u * r);
          if (reinterpret_cast<uint8_t*>(dst) == dbuf) out.write_tile(rows, dbuf, b, int(h), int(w), int(d));
        }
  return 0;
}

// n elements straight through the flat storage.
template <typename TT, typename Fn>
int walk_flat16(TT& out, TT const& in, uint64_t n, char const* op, Fn const& fn) {
  if (!same_dims4(in, out) || n > out.total_storage_elements() || n > in.total_storage_elements())
    return bad_shapes(op);
  fn(out.data_ptr(), in.data_ptr(), uint32_t(n));
  return 0;
}

// Every 2048-byte block of the input's block table to the output's block of
// the same index; fn(dst_block, src_block, block_index).
template <typename TT, typename Fn>
int walk_blocks16(TT& out, TT const& in, char const* op, Fn const& fn) {
  if (!same_dims4(in, out) || out.blocktab_len() < in.blocktab_len()) return bad_shapes(op);
  auto* const* itab = reinterpret_cast<uint16_t* const*>(in.blocktab_ptr());
  auto* const* otab = reinterpret_cast<uint16_t* const*>(out.blocktab_ptr());
  const uint32_t n = in.blocktab_len();
  for (uint32_t k = 0; k < n; ++k) fn(otab[k], itab[k], k);
  return 0;
}

}  // namespace kora::ops
