#pragma once
// The nearest-neighbour slice cores as callable functions (benchmarks, and
// ops of other files that resize one slice): the 8-bit and the 16-bit vector
// core on one output slice of at most 8 rows by 32 columns, data moved by
// tiles only, axis 0 by its record when the batch counts differ. Returns 0,
// or -1 after a message for a slice the core cannot hold.
#include "resize_slice_record.h"
#include "tensor/tensor.h"

namespace kdu::resize {

int nearest_slice_core_u8(Tensor& out, Tensor const& in, SliceRecord const& axis0, SliceRecord const& rows,
                          SliceRecord const& cols);
int nearest_slice_core_u16(Tensor& out, Tensor const& in, SliceRecord const& axis0, SliceRecord const& rows,
                           SliceRecord const& cols);

}  // namespace kdu::resize
