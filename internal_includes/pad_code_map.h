#pragma once
// The 8-bit code maps of the pad family's requantising copies: a table of
// 256 output codes (the conversion of every input code) applied to runs of
// bytes. Where the table is non-decreasing, the vector form computes it
// without lookups: L(c) = clamp(sat16(floor(c * mul / 256) + add) >> shift,
// 0, 255) in 16-bit lanes, exact for every code alone or plus one bit per
// code where the table is L(c) + 1 (a 256-bit table). Other tables, and
// CPUs without AVX2, look every code up.
#include <cstdint>

#include "pad_block_copy.h"

namespace kora::pad_ops {

struct ByteCodeMap {
  enum class Form : uint8_t { lookup, affine, affine_plus_bits };
  Form form = Form::lookup;
  uint8_t shift = 0;
  uint16_t mul = 0;
  int16_t add = 0;
  // Bit c % 8 of bits[c / 8]: code c maps to L(c) + 1.
  alignas(32) uint8_t bits[32] = {};
  uint8_t table[256] = {};
};

// The map of a table: the affine form where one reproduces every code, the
// affine form with its bit table where that reproduces every code, else
// the lookup.
ByteCodeMap byte_code_map(uint8_t const (&table)[256]);

// The affine map, or the affine map with its bit table, of a u8-to-u8 table
// whose codes are near round(ratio * c + bias), found quickly from that
// slope and checked against every code. False where none gives the table
// (m then holds the table for its lookup).
bool fit_code_map(uint8_t const (&table)[256], double ratio, double bias, ByteCodeMap& m);

// L(c) of an affine map, as the vector form computes it.
uint8_t affine_code(ByteCodeMap const& m, uint8_t c);

// out[i] = table[in[i]] for n bytes, by the map's form.
void map_codes(uint8_t* out, uint8_t const* in, uint32_t n, ByteCodeMap const& m);
// The same for codes whose top bits in_flip flips before the map and
// out_flip after it (each 0 or 0x80): signed codes mapped by the table of
// the unsigned codes 128 above them. out[i] = table[in[i] ^ in_flip] ^
// out_flip.
void map_codes_flipped(uint8_t* out, uint8_t const* in, uint32_t n, ByteCodeMap const& m, uint8_t in_flip,
                       uint8_t out_flip);
// The rectangles of pad_rects_copy, their bytes mapped on the way.
void map_code_rects(PadRect const* rects, uint32_t n, int32_t row_step, uint32_t rows, ByteCodeMap const& m);

}  // namespace kora::pad_ops
