#pragma once
// Plain and AVX-512 forms of the flat requantize, quantize and table-lookup
// kernels. The plain forms are the reference; the exported kernels choose the
// fast form once per process when the CPU has it. Both forms of a kernel
// give the same bytes for the same arguments.
#include <cstdint>

namespace kdu::qkernels {

// True when the CPU runs the fast forms (AVX-512 F, BW and VBMI; decided once).
bool cpu_has_fast();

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

// One element of quantize_f32_to_u8_flat with r = 1 / scale already formed.
uint8_t quantize_one_f32_to_u8(float x, float r, int32_t zero_point);

}  // namespace kdu::qkernels
