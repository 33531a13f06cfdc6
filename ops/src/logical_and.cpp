// z::And: elementwise logical AND of two 8-bit quantised tensors with
// broadcasting. An element is true when its code differs from its tensor's
// zero offset; the output gets the raw codes 1 and 0, whatever its own
// quantisation. Operands are read by tiles, an operand smaller than the
// other along any axis with the tile broadcast flag (replicating its size-1
// dimensions). Tile reads and writes stay inside each tensor, so any shapes
// are safe; the output is expected to have the per-axis maxima, and the walk
// goes no further than the output's dims.
#include <cstdint>

#include "op/op_table.h"
#include "op_costs.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tile.h"

namespace {

using namespace Tdefs;
template <typename T>
using CT = ConcreteTensor<T>;

template <typename TT>
void and_u8_tiles(TT& out, TT const& a, TT const& b, int32_t a_off, int32_t b_off) {
  uint32_t fa = 0, fb = 0;
  uint32_t ext[4];
  for (unsigned i = 0; i < 4; ++i) {
    if (a.dim(i) < b.dim(i)) fa = 0x80u;
    if (b.dim(i) < a.dim(i)) fb = 0x80u;
    ext[i] = a.dim(i) > b.dim(i) ? a.dim(i) : b.dim(i);
    // The walk covers what the output holds: operand dims alone (an empty
    // operand with large outer dims) do not set its length.
    if (out.dim(i) < ext[i]) ext[i] = out.dim(i);
  }
  const uint32_t Bm = ext[0], Hm = ext[1], Wm = ext[2], Dm = ext[3];
  if (Hm == 0 || Bm == 0 || Wm == 0 || Dm == 0) return;
  const uint32_t rows = Hm > 7 ? 0u : Hm;
  fa |= rows;
  fb |= rows;
  const uint32_t nbytes = 256u * (rows == 0 ? 8u : rows);
  const uint8_t za = uint8_t(a_off), zb = uint8_t(b_off);
  alignas(128) uint8_t abuf[2048];
  alignas(128) uint8_t bbuf[2048];
  alignas(128) uint8_t obuf[2048];
  const bool direct = (out.tile_support_bits() & 0x20u) != 0;
  for (uint32_t bb = 0; bb < Bm; ++bb)
    for (uint32_t h = 0; h < Hm; h += 8)
      for (uint32_t w = 0; w < Wm; w += 8)
        for (uint32_t d = 0; d < Dm; d += 32) {
          uint8_t const* pa = a.read_tile(fa, abuf, bb, int(h), int(w), int(d));
          uint8_t const* pb = b.read_tile(fb, bbuf, bb, int(h), int(w), int(d));
          if (pa == nullptr || pb == nullptr) continue;
          uint8_t* po = obuf;
          if (direct) {
            uint8_t const* q = out.read_tile((rows & 0x5Fu) | 0x100u, obuf, bb, int(h), int(w), int(d));
            if (q != nullptr) po = const_cast<uint8_t*>(q);
          }
          for (uint32_t i = 0; i < nbytes; ++i) po[i] = (pa[i] == za || pb[i] == zb) ? 0 : 1;
          if (po == obuf) out.write_tile(rows, obuf, bb, int(h), int(w), int(d));
        }
}

template <typename TT>
int and_impl(TT& out, TT const& a, TT const& b) {
  and_u8_tiles(out, a, b, a.interface_offset(), b.interface_offset());
  return 0;
}

#define AND_ROW(T) OP_TABLE_ENTRY("z::And", "And", and_impl<CT<T>>)

constexpr kora::op_table_row kAndOps[] = {
    AND_ROW(QuantUint8),
    AND_ROW(QuantUint8_TCM),
    AND_ROW(QUint8Crouton),
    AND_ROW(QUint8Crouton_TCM),
};

#undef AND_ROW

}  // namespace

KDU_OP_TABLE(logical_and, kAndOps);

namespace kora::ops {
float and_cost(cost_function_t const&, Op const* op) { return first_output_elements(op); }
}  // namespace kora::ops
