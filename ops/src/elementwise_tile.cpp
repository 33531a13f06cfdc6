// The tiled body of the quantised elementwise ops and the load-time check
// of their parameter blocks (internal_includes/elementwise_common.h).
#include <cstring>

#include "elementwise_arith.h"
#include "elementwise_common.h"
#include "tensor/tile.h"
#include "op/op.h"
#include "util/logging.h"

namespace kora::ew {
namespace {

// Runs a quantised elementwise op tile by tile from a prepared parameter block, and holds the
// block check and cost estimates that go with it. tile_body derives the output shape, fetches a
// tile of each input, lets Variant compute the result and stores it if it was not produced in
// place. Variant picks the arithmetic by op code and decodes the block's fields once per tile,
// before its element loop. tile_body does not validate the block, so block_fits has to have
// accepted it for the same code.
constexpr char kLogUnit[] = "q_elementwise";
using namespace kora::tileExt_priv;

// The per-vector arithmetic of one variant over `bytes` bytes of a tile.
struct Variant {
  // The code decides how the bytes behind p are read, so the two must belong together. p is
  // borrowed and has to outlive the Variant.
  uint16_t code;
  uint8_t const* p;

  void run(uint8_t* po, uint8_t const* pa, uint8_t const* pb, unsigned bytes) const {
    switch (code) {
      case kAddU8: {
        // The split weights are used here: the low parts are unsigned and the high parts need the
        // int8_t cast to keep the sign of a subtracted b.
        const int32_t la = p[14], lb = p[15], ha = int8_t(p[16]), hb = int8_t(p[17]);
        const int32_t bias = rd_i16(p, 10);
        const int s = clamp_shift(rd_i16(p, 12));
        for (unsigned i = 0; i < bytes; ++i) po[i] = add_u8(pa[i], pb[i], la, lb, ha, hb, bias, s);
        break;
      }
      case kMulU8: {
        const int32_t m = rd_i16(p, 6), za = p[8], zb = p[9], j = rd_i16(p, 12), o = rd_i16(p, 14);
        const int s = clamp_shift(rd_i16(p, 16));
        for (unsigned i = 0; i < bytes; ++i) po[i] = mul_u8_tiled(pa[i], pb[i], za, zb, m, j, o, s);
        break;
      }
      case kMinMaxU8: {
        auto rec = [&](unsigned at) {
          return MinMaxRec8{int8_t(p[at]), clamp_shift(p[at + 1]), rd_i16(p, at + 2), rd_i16(p, at + 4),
                            rd_i16(p, at + 6)};
        };
        const MinMaxRec8 ra = rec(6), rb = rec(14);
        // Byte 22 is the copy of the min flag that lies behind the two 8-byte records at 6 and 14.
        const bool is_min = p[22] == 1;
        for (unsigned i = 0; i < bytes; ++i) {
          const uint8_t x = requant_u8(pa[i], ra), y = requant_u8(pb[i], rb);
          po[i] = is_min ? (x < y ? x : y) : (x > y ? x : y);
        }
        break;
      }
      default:
        // The other codes work on 16-bit elements, so the byte count is halved. The pointers must
        // be 2-byte aligned, which the local tile buffers are.
        run16(reinterpret_cast<uint16_t*>(po), reinterpret_cast<uint16_t const*>(pa),
              reinterpret_cast<uint16_t const*>(pb), bytes / 2);
    }
  }
  void run16(uint16_t* po, uint16_t const* pa, uint16_t const* pb, unsigned n) const {
    switch (code) {
      case kAddU16: {
        const uint32_t ma = rd_u16(p, 6), mb = rd_u16(p, 8), x = rd_u16(p, 16);
        const int32_t bias = rd_i32(p, 12);
        const int s = clamp_shift(rd_u16(p, 18));
        // x is 0 for add and 0xffff for sub, where the XOR turns b into 65535 - b to match the
        // complemented offset in the bias.
        for (unsigned i = 0; i < n; ++i) po[i] = add_u16(pa[i], pb[i] ^ x, ma, mb, bias, s);
        break;
      }
      case kAddI16: {
        // Each weight was stored twice in a 32-bit word; one half is enough here. mb is read as
        // signed because subtraction negates it.
        const int32_t ma = rd_u16(p, 16), mb = rd_i16(p, 20);
        const int s = clamp_shift(rd_i16(p, 12));
        for (unsigned i = 0; i < n; ++i) po[i] = uint16_t(add_i16(int16_t(pa[i]), int16_t(pb[i]), ma, mb, s));
        break;
      }
      case kMulU16: {
        const uint32_t m = rd_u32(p, 8), za = rd_u16(p, 12), zb = rd_u16(p, 14);
        const int32_t k = rd_i32(p, 16), bias = rd_i32(p, 20);
        for (unsigned i = 0; i < n; ++i) po[i] = mul_u16(pa[i], pb[i], za, zb, m, k, bias, 32768);
        break;
      }
      case kMulI16: {
        const uint32_t m = rd_u32(p, 8);
        for (unsigned i = 0; i < n; ++i) po[i] = uint16_t(mul_i16_tiled(int16_t(pa[i]), int16_t(pb[i]), m));
        break;
      }
      case kMinMaxU16: {
        const MinMax16 q{rd_i32(p, 8), rd_i32(p, 12), rd_i32(p, 16), rd_i32(p, 20),
                         rd_i16(p, 24), rd_i16(p, 26), rd_i32(p, 28)};
        for (unsigned i = 0; i < n; ++i) po[i] = minmax_u16(pa[i], pb[i], q);
        break;
      }
      default:
        break;
    }
  }
};

}  // namespace

bool block_fits(Tensor const* t, uint16_t code) {
  // The cast gives null for a null tensor as well as for another type, and the short circuit keeps
  // later tests off it. A block longer than needed is accepted. The code is read only after shape
  // and data pointer have passed.
  auto const* blk = dynamic_cast<Int32Block const*>(t);
  const unsigned words = block_words(code);
  bool ok = blk != nullptr && words != 0 && blk->rank() == 4 && blk->dim(0) == 1 && blk->dim(1) == 1 &&
            blk->dim(2) == 1 && blk->dim(3) >= words && blk->data_ptr() != nullptr;
  if (ok) ok = rd_u16(block_bytes(*blk), 0) == code;
  if (!ok) {
    NN_LOG("%s:1:ERROR:parameter block does not fit the op (want op code 0x%x, %u words)\n", unsigned(code),
           words);
  }
  return ok;
}

namespace {
double elements_of(Tensor const* t) {
  // Multiplying in double avoids 32-bit wraparound for large shapes.
  double n = 1;
  for (unsigned i = 0; i < 4; ++i) n *= t->dim(i);
  return n;
}
}  // namespace

float elementwise_tile_cost(kora::cost_function_t const&, Op const* op) {
  return float(elements_of(op->get_input_output(0, false)) / 32.0);
}

float elementwise_rows_cost(kora::cost_function_t const&, Op const* op) {
  Tensor const* out = op->get_input_output(0, false);
  Tensor const* a = op->get_input_output(0, true);
  Tensor const* b = op->get_input_output(1, true);
  // b may be a single batch and height of full-depth rows, provided it has at least 64 elements.
  // Other shape mixes get a cost of 2^50, which prices this form out; an accepted one costs half
  // the tile form.
  const bool rows = b->dim(0) == 1 && b->dim(1) == 1 && b->dim(3) == out->dim(3) &&
                    uint64_t(b->dim(2)) * b->dim(3) >= 64;
  if (same_dims(*a, *out) && (same_dims(*b, *out) || rows)) return float(elements_of(out) / 64.0);
  return 0x1p50f;
}

int tile_body(uint16_t code, Tensor& out, Tensor const& a, Tensor const& b, uint8_t const* blk) {
  const Variant var{code, blk};
  const uint16_t flags = rd_u16(blk, 2);
  unsigned dims[4];
  // The larger size wins, so a broadcast dimension of 1 takes the other input's extent.
  for (unsigned i = 0; i < 4; ++i) dims[i] = a.dim(i) > b.dim(i) ? a.dim(i) : b.dim(i);
  out.set_dims(dims);
  const unsigned B = dims[0], H = dims[1], W = dims[2], D = dims[3];
  // This must come before the row flag is formed, since a height of 0 would yield flag 0, the
  // value used for full eight-row tiles.
  if (B == 0 || H == 0) return 0;
  // A height of 6 gives flag 6 and six rows of bytes, and the h loop then runs once.
  const unsigned rows_flag = H >= 8 ? 0u : H;
  const unsigned bytes = (H >= 8 ? 8u : H) * kTileRowBytes;
  const unsigned fa = rows_flag | ((flags & kBcastA) ? kTileBroadcast : 0u);
  const unsigned fb = rows_flag | ((flags & kBcastB) ? kTileBroadcast : 0u);
  // Eight one-byte or four two-byte columns, each 32 deep, both come to 256 bytes per row.
  const unsigned wstep = (code & 0xff) == 1 ? 8u : 4u;
  const bool direct = (out.tile_support_bits() & kTileSupportDirect) != 0;
  alignas(128) uint8_t bufa[kTileBytes] = {}, bufb[kTileBytes] = {}, bufo[kTileBytes] = {};
  for (unsigned bb = 0; bb < B; ++bb)
    for (unsigned h = 0; h < H; h += 8)
      for (unsigned w = 0; w < W; w += wstep)
        for (unsigned d = 0; d < D; d += 32) {
          uint8_t const* pa = a.read_tile(fa, bufa, bb, int(h), int(w), int(d));
          uint8_t const* pb = b.read_tile(fb, bufb, bb, int(h), int(w), int(d));
          uint8_t* po = bufo;
          // The probe may return a place inside the output; the result then lands there directly.
          // If it returns bufo, the tile still has to be written back below.
          if (direct) po = const_cast<uint8_t*>(out.read_tile(rows_flag | kTileProbe, bufo, bb, int(h), int(w), int(d)));
          var.run(po, pa, pb, bytes);
          if (po == bufo) out.write_tile(rows_flag, bufo, bb, int(h), int(w), int(d));
        }
  return 0;
}

}  // namespace kora::ew
