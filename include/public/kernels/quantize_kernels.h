#pragma once
// Requantisation, float-to-u8/u16 quantisation and 256-entry byte table
// lookup kernels. Exported with unmangled names; stateless; each runs on the
// calling thread.
//
// Quantisation words: the requantisation word and the zero word of
// kernel_conventions.h, passed by value, the requantisation word first. Every
// element goes through kdu::kernels::requantize_value (n = 1), in 16-bit
// lanes for 8-bit data and 32-bit lanes for 16-bit data.
//
// Lookup table: 256 bytes, any alignment. The output for input byte i sits
// at byte table_position(i) = (i & 128) | ((2 i) & 126) | ((i >> 6) & 1):
// within each 128-byte half, entry j of the half's first 64 at byte 2 j and
// entry 64 + j at byte 2 j + 1 (the order the table generators write).
//
// The float paths use the vector float formats of vector_float_formats.h.
#include <cstdint>

#include "kernels/kernel_conventions.h"

namespace kdu::kernels {
inline constexpr uint32_t table_position(uint32_t i) { return (i & 128u) | ((2u * i) & 126u) | ((i >> 6) & 1u); }

// out[i] = map[in[i]] for i < n, the map in logical order (entry v at index
// v): the byte map under every table lookup. Reads and writes exactly n
// bytes; the AVX-512 VBMI form when byte_map_is_fast(), else the AVX2 form
// where the CPU has it.
void map_bytes_u8(uint8_t* out, uint8_t const* in, uint8_t const* map, uint32_t n);
bool byte_map_is_fast();
}  // namespace kdu::kernels

extern "C" {

// Requantises nblocks whole 2048-byte 8-bit crouton blocks (pad bytes
// included): block in_blocks[i] into block out_blocks[i].
void requantize_crouton_blocks_b(void* const* out_blocks, void const* const* in_blocks, uint32_t nblocks,
                                 uint32_t requant_word, uint32_t zero_word);
// The same for 16-bit crouton blocks (1024 halfwords each).
void requantize_crouton_blocks_h(void* const* out_blocks, void const* const* in_blocks, uint32_t nblocks,
                                 uint32_t requant_word, uint32_t zero_word);
// Requantises n bytes of a flat array; out may equal in.
void requantize_flat_b(uint8_t* out, uint8_t const* in, uint32_t n, uint32_t requant_word, uint32_t zero_word);

// n floats to u8: r = 1 / scale (IEEE); v = qf32(x * r) rounded to half; when
// |v| < 32768, v + 196608.0 in single precision (1/64 resolution) rounded half
// up to an integer, else 32767 or -32768 by the sign bit (infinities, NaN);
// then plus the zero point (its low 16 bits) with 16-bit saturation,
// saturated to 0..255.
void quantize_f32_to_u8_flat(uint8_t* out, float scale, int32_t zero_point, float const* in, uint32_t n);
// n floats to u16: v = qf32(x * r) to int32 (nearest even, saturating, NaN 0),
// plus the zero point with int32 saturation, saturated to 0..65535.
void quantize_f32_to_u16_flat(uint16_t* out, float scale, int32_t zero_point, float const* in, uint32_t n);

// out[i] = the table entry of in[i] for i < n. Nothing for n = 0.
void table_lookup_flat_b(uint8_t* out, uint8_t const* in, uint8_t const* table, uint32_t n);
// Table lookup of one batch of an 8-bit crouton tensor whose rows start at
// row row_offset (0..7) of its blocks into one whose rows start at row 0.
// Output rows 0 .. height - 1, in groups of 8 rows, 8 columns (while columns
// remain below the view's width, counted from the block edge) and 32-channel
// chunks (while channels remain below the depth): whole 256-byte block rows.
// Input row y is row row_offset + y counted from the input view's first
// block, past its edge from the block stride_h entries further down. Any
// element_bits other than 8 returns at once.
void table_lookup_crouton_b(CroutonView const* out, CroutonView const* in, uint8_t const* table, uint32_t row_offset,
                            uint32_t element_bits);

// Scale word: bits 0-9 significand m (used as 1024 + m), bits 10-14 left
// shift e, bit 22 round-half-up enable.
uint32_t apply_scale_word_u8(int32_t acc, int32_t bias, uint32_t scale_word);
uint32_t apply_scale_word_u16(int64_t acc, int32_t bias, uint32_t scale_word);
uint32_t apply_scale_word_u16_wide(int64_t acc, int32_t bias, uint32_t scale_word);

}  // extern "C"
