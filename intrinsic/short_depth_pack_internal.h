#pragma once
// The forms of the short-depth packers (same arguments and effect as the
// exported inconv_im2col_general_b / _h and pack_flat_to_crouton_h_d3; the
// 8-bit gather without the unused rows-per-block argument): the plain
// reference and the AVX-512 form the exported kernels choose where the CPU
// has it.
#include <cstdint>

#include "kernels/kernel_conventions.h"

namespace kdu::short_depth {
namespace plain {
void im2col_b(const CroutonView* out, const uint8_t* in, uint32_t in_h, uint32_t in_w, uint32_t d, uint32_t ph,
              uint32_t pw, uint32_t sh, uint32_t sw);
void im2col_h(const CroutonView* out, const uint16_t* in, uint32_t in_h, uint32_t in_w, uint32_t d, uint32_t ph,
              uint32_t pw, uint32_t sh, uint32_t sw);
void pack_h_d3(const CroutonView* out, const uint16_t* in, uint32_t row_len, uint32_t out_h);
}  // namespace plain
namespace avx512 {
void im2col_b(const CroutonView* out, const uint8_t* in, uint32_t in_h, uint32_t in_w, uint32_t d, uint32_t ph,
              uint32_t pw, uint32_t sh, uint32_t sw);
void im2col_h(const CroutonView* out, const uint16_t* in, uint32_t in_h, uint32_t in_w, uint32_t d, uint32_t ph,
              uint32_t pw, uint32_t sh, uint32_t sw);
void pack_h_d3(const CroutonView* out, const uint16_t* in, uint32_t row_len, uint32_t out_h);
}  // namespace avx512
}  // namespace kdu::short_depth
