#pragma once
// Block-row copies of the pad family's fast paths, and the switch that
// routes the family's ops to their plain element-by-element forms (the
// reference the fast forms are tested against).
#include <cstdint>

namespace kora::pad_ops {

// Copies rows rows of width bytes (a multiple of 32, at most 256), row r
// from src + r * src_stride to dst + r * dst_stride; a src_stride of 0 lays
// the same source row into every destination row. Source and destination
// do not overlap. AVX2 where the CPU has it, else plain copies.
void pad_rows_copy(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride, uint32_t width,
                   uint32_t rows);

// When set, the family's ops take their plain forms (off by default).
void set_pad_reference_paths(bool on);
bool pad_reference_paths();

}  // namespace kora::pad_ops
