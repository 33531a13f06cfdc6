#pragma once
// Plain, AVX2 and AVX-512 forms of the flat requantize, quantize and
// table-lookup kernels. The plain forms are the reference; the exported
// kernels choose the widest form the CPU has, once per process. Every form of
// a kernel gives the same bytes for the same arguments.
#include <cstdint>

namespace kdu::qkernels {

// True when the CPU runs the fast forms (AVX-512 F, BW and VBMI; decided once).
bool cpu_has_fast();
// True when the CPU runs the AVX2 forms (AVX2 and F16C; decided once).
bool cpu_has_avx2();

// The 256 results of requantising each u8 code by the two words.
void requant_map(uint8_t map[256], uint32_t requant_word, uint32_t zero_word);
// The 256 entries of a lookup table in logical order (entry v at index v).
void table_map(uint8_t map[256], uint8_t const* table);

namespace plain {
void requantize_flat_b(uint8_t* out, uint8_t const* in, uint32_t n, uint32_t requant_word, uint32_t zero_word);
void quantize_f32_to_u8_flat(uint8_t* out, float scale, int32_t zero_point, float const* in, uint32_t n);
void table_lookup_flat_b(uint8_t* out, uint8_t const* in, uint8_t const* table, uint32_t n);
}  // namespace plain

namespace fast {
// out[i] = map[in[i]] for i < n (the map in logical order, entry v at index v).
void map_bytes(uint8_t* out, uint8_t const* in, uint8_t const* map, uint32_t n);
void requantize_flat_b(uint8_t* out, uint8_t const* in, uint32_t n, uint32_t requant_word, uint32_t zero_word);
void quantize_f32_to_u8_flat(uint8_t* out, float scale, int32_t zero_point, float const* in, uint32_t n);
void table_lookup_flat_b(uint8_t* out, uint8_t const* in, uint8_t const* table, uint32_t n);
}  // namespace fast

namespace avx2 {
// out[i] = map[in[i]] for i < n (the map in logical order, entry v at index v).
void map_bytes(uint8_t* out, uint8_t const* in, uint8_t const* map, uint32_t n);
// Requantises n bytes by the steps of requantize_value in 16-bit lanes, with
// no table, when the word's shifts k and s are at most 7 (out may equal in);
// false, with nothing written, for other words.
bool requantize_lanes(uint8_t* out, uint8_t const* in, uint32_t n, uint32_t requant_word, uint32_t zero_word);
// The same for 16-bit codes in 32-bit lanes (requantize_value with wide
// lanes), n a multiple of 16, when k and s are at most 15; false, with
// nothing written, otherwise. out may equal in.
bool requantize_lanes_h(uint16_t* out, uint16_t const* in, uint32_t n, uint32_t requant_word, uint32_t zero_word);
void requantize_flat_b(uint8_t* out, uint8_t const* in, uint32_t n, uint32_t requant_word, uint32_t zero_word);
void quantize_f32_to_u8_flat(uint8_t* out, float scale, int32_t zero_point, float const* in, uint32_t n);
void table_lookup_flat_b(uint8_t* out, uint8_t const* in, uint8_t const* table, uint32_t n);
}  // namespace avx2

// One element of quantize_f32_to_u8_flat with r = 1 / scale already formed.
uint8_t quantize_one_f32_to_u8(float x, float r, int32_t zero_point);

}  // namespace kdu::qkernels
