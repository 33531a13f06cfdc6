#pragma once
// The bilinear slice cores as callable functions (benchmarks, and ops of
// other files that resize one slice): the 8-bit and the 16-bit vector core
// on one output slice of at most 8 rows by 32 columns, data moved by tiles
// only. Returns 0, or -1 after a message for a slice the core cannot hold.
#include <cstdint>

#include "resize_slice_record.h"
#include "tensor/tensor.h"

namespace kdu::resize {

int bilinear_slice_core_u8(Tensor& out, Tensor const& in, SliceRecord const& rows, SliceRecord const& cols,
                           bool requant, uint32_t requant_word, uint32_t zero_word);
int bilinear_slice_core_u16(Tensor& out, Tensor const& in, SliceRecord const& rows, SliceRecord const& cols,
                            bool requant, uint32_t requant_word, uint32_t zero_word);

}  // namespace kdu::resize
