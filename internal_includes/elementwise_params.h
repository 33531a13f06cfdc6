#pragma once
// The elementwise parameter block of the quantised two-operand ops
// (addsub_op, mul_op, minimax_op): a flat int32 tensor [1, 1, 1, N] that
// preparation attaches as the op's last input. It carries the broadcast
// flags and the fixed-point multipliers, offsets and shifts of one of eight
// (operation, element type) variants, so that execution does no float work.
//
// Contracts decided here:
// - A block is untrusted. Every op that reads one checks it when the op
//   record is loaded: rank 4, dims [1, 1, 1, N] with N at least the
//   variant's word count, and the op-code halfword equal to the variant's.
//   A block that fails refuses the blob; nothing reads past its words.
// - Shifts read from a block are clamped to 0..31 before use, so a hostile
//   shift cannot make an undefined shift; blocks from the builder hold 0..15.
// - The u8 multiply kernels form (a - za)(b - zb) - H in 32 bits (no wrap
//   modulo 2^16); for every block the builder makes the two agree, and a
//   caller passing Kz = za * zb (no centring) gets the exact product.
// - make_elementwise_params is the preparation-side builder; nothing that
//   loads and runs a prepared graph calls it. Its pure form is a function of
//   the three output definitions and the op number (1 add, 2 subtract,
//   3 multiply, 4 maximum, 5 minimum); its graph form reads those
//   definitions from three node references and makes the block an int32
//   constant node. After any refused case neither hands on a block.
#include <cstdint>
#include <cstring>
#include <vector>

#include "tensor/dtype.h"

struct AnyGraphContext;
struct OpRef;

namespace kora::ew {

// Op codes (EwiseOper << 8 | DType) and block sizes in words.
inline constexpr uint16_t kAddU8 = 0x101, kAddU16 = 0x102, kAddI16 = 0x103;
inline constexpr uint16_t kMulU8 = 0x301, kMulU16 = 0x302, kMulI16 = 0x303;
inline constexpr uint16_t kMinMaxU8 = 0x401, kMinMaxU16 = 0x402;

constexpr unsigned block_words(uint16_t code) {
  switch (code) {
    case kAddU8: return 5;
    case kAddU16: return 5;
    case kAddI16: return 6;
    case kMulU8: return 5;
    case kMulU16: return 6;
    case kMulI16: return 4;
    case kMinMaxU8: return 6;
    case kMinMaxU16: return 8;
    default: return 0;
  }
}

// Broadcast flag bits.
inline constexpr unsigned kBcastA = 1, kBcastB = 2, kA111D = 4, kB111D = 8;

// Little-endian field access on the block's bytes.
inline int16_t rd_i16(uint8_t const* p, unsigned off) {
  int16_t v;
  std::memcpy(&v, p + off, 2);
  return v;
}
inline uint16_t rd_u16(uint8_t const* p, unsigned off) {
  uint16_t v;
  std::memcpy(&v, p + off, 2);
  return v;
}
inline int32_t rd_i32(uint8_t const* p, unsigned off) {
  int32_t v;
  std::memcpy(&v, p + off, 4);
  return v;
}
inline uint32_t rd_u32(uint8_t const* p, unsigned off) {
  uint32_t v;
  std::memcpy(&v, p + off, 4);
  return v;
}
inline int clamp_shift(int s) { return s < 0 ? 0 : s > 31 ? 31 : s; }

// Broadcast flags of two rank-4 shapes; false when an axis mismatches.
bool broadcast_flags(uint32_t const* da, uint32_t const* db, uint16_t& flags);

// The builder (see above). Returns 0 with the block's words, or -1 (block
// left empty) after a logged refusal.
int make_elementwise_params(OutputDef const& out, OutputDef const& a, OutputDef const& b, int op,
                            std::vector<int32_t>& block);
// The graph form: out, a and b resolved in ctx (a reference that names no
// node throws as OpRef::dereference does); the block becomes an int32
// constant [1, 1, 1, N] (zero offset 0, step 0) made for out's node. A
// refused case makes no constant and returns OpRef 0.
OpRef make_elementwise_params(AnyGraphContext ctx, OpRef out, OpRef a, OpRef b, int op);

// The biased exponent of a single-precision value (bits 23..30).
unsigned float_exponent(float x);

}  // namespace kora::ew
