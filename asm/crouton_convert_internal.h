#pragma once
// Vector forms of the 8-bit flat / crouton conversions for depths that are
// multiples of 32 (same arguments and effect as convert_to_crouton_b and
// convert_from_crouton_b on such depths, height or width above 1 for the
// packer); chosen at run time by the exported kernels.
#include <cstdint>

#include "kernels/kernel_conventions.h"

namespace kdu::movement {
bool cpu_has_avx2();
bool cpu_has_avx512();
namespace avx2 {
void to_crouton_b_deep(const CroutonView& v, uint32_t rows_per_block, const uint8_t* src);
void from_crouton_b_deep(uint8_t* out, const CroutonView& v, uint32_t rows_per_block, int32_t row_stride);
}  // namespace avx2
// The same with 64-byte vectors: two pixels' 32-channel runs per store.
namespace avx512 {
void to_crouton_b_deep(const CroutonView& v, uint32_t rows_per_block, const uint8_t* src);
void from_crouton_b_deep(uint8_t* out, const CroutonView& v, uint32_t rows_per_block, int32_t row_stride);
}  // namespace avx512
}  // namespace kdu::movement
