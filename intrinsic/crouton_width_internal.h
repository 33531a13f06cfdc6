#pragma once
// The forms of the crouton width converters (same arguments and effect as
// the exported convert_*_crouton_* kernels): the plain reference and the
// AVX-512 form the exported kernels choose where the CPU has it.
#include "kernels/kernel_conventions.h"

namespace kdu::width {
namespace plain {
void same_quant_u16_to_u8(const CroutonView* out, const CroutonView* in);
void by256_u16_to_u8(const CroutonView* out, const CroutonView* in);
void same_quant_u8_to_u16(const CroutonView* out, const CroutonView* in);
void by256_u8_to_u16(const CroutonView* out, const CroutonView* in);
}  // namespace plain
namespace avx512 {
void same_quant_u16_to_u8(const CroutonView* out, const CroutonView* in);
void by256_u16_to_u8(const CroutonView* out, const CroutonView* in);
void same_quant_u8_to_u16(const CroutonView* out, const CroutonView* in);
void by256_u8_to_u16(const CroutonView* out, const CroutonView* in);
}  // namespace avx512
}  // namespace kdu::width
