#pragma once
// Forms of the 8-bit flat tile gather (see kernels/tile_read_flat.h): the
// plain form is the reference; the AVX-512 form is chosen at run time where
// the CPU has AVX-512 F, BW and VL.
#include <cstdint>

namespace kdu::tile_gather {

namespace plain {
void read_flat_b(uint8_t* dst, const uint8_t* src, uint32_t row_stride, uint32_t col_stride, uint32_t rows,
                 uint32_t cols);
}  // namespace plain

// Only to be called when kdu::movement::cpu_has_avx512() is true.
namespace avx512 {
void read_flat_b(uint8_t* dst, const uint8_t* src, uint32_t row_stride, uint32_t col_stride, uint32_t rows,
                 uint32_t cols);
}  // namespace avx512

}  // namespace kdu::tile_gather
