// Table-driven depth-2 softmax of 8-bit pairs (kernels/softmax.h).
#include <cstdint>

#include "kernels/softmax.h"

namespace {

// Bit 7 stays, bit 6 drops to bit 0 and bits 0 to 5 move up one, so index 0x41 reads table
// position 0x03.
constexpr uint32_t table_pos(uint32_t v) { return (v & 0x80u) | ((v >> 6) & 1u) | ((2u * v) & 0x7Eu); }

inline void pairs(uint8_t* out, const uint8_t* in, const uint8_t* logical, uint32_t count) {
  uint32_t i = 0;
  for (; i + 2 <= count; i += 2) {
    // Both bytes are read before either store because softmax_d2_block_u8 runs in place.
    const uint8_t a = in[i], b = in[i + 1];
    // A tie lands on the second byte's side: 255 - t, then t.
    const uint8_t t = logical[a > b ? a - b : b - a];
    out[i] = a > b ? t : uint8_t(255 - t);
    out[i + 1] = a > b ? uint8_t(255 - t) : t;
  }
  // A last single byte has no partner: probability 1.
  if (i < count) out[i] = 255;
}

}  // namespace

extern "C" {

void softmax_d2_withbeta_u8(uint8_t* out, const uint8_t* in, const uint8_t* table, uint32_t count) {
  uint8_t logical[256];
  for (uint32_t v = 0; v < 256; ++v) logical[v] = table[table_pos(v)];
  pairs(out, in, logical, count);
}

void softmax_d2_block_u8(uint8_t* inout, const uint8_t* table) { softmax_d2_withbeta_u8(inout, inout, table, 256); }

}  // extern "C"
