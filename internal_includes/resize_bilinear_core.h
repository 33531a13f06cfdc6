#pragma once
// The bilinear slice cores as callable functions (benchmarks, and ops of
// other files that resize one slice): the 8-bit and the 16-bit vector core
// on one output slice of at most 8 rows by 32 columns, data moved by tiles
// only. Returns 0, or -1 after a message for a slice the core cannot hold.
#include <bit>
#include <cstdint>

#include "kernels/kernel_conventions.h"

#include "resize_slice_record.h"
#include "tensor/tensor.h"

namespace kdu::resize {

// The requantisation of an 8-bit slice: r = input scale x (1 / output scale);
// the flag is set when the offsets differ or r is outside (0.995, 1.005)
// (NaN included).
struct Requant {
  bool flag;
  uint32_t word, zero;
};
inline Requant requant_for(float r, int32_t zi, int32_t zo) {
  const float lo = std::bit_cast<float>(0x3F7EB852u), hi = std::bit_cast<float>(0x3F80A3D7u);
  return Requant{zi != zo || !(r > lo && r < hi), kdu::kernels::make_requant_word(r),
                 kdu::kernels::make_zero_word(zi, uint32_t(zo))};
}

int bilinear_slice_core_u8(Tensor& out, Tensor const& in, SliceRecord const& rows, SliceRecord const& cols,
                           bool requant, uint32_t requant_word, uint32_t zero_word);
int bilinear_slice_core_u16(Tensor& out, Tensor const& in, SliceRecord const& rows, SliceRecord const& cols,
                            bool requant, uint32_t requant_word, uint32_t zero_word);

}  // namespace kdu::resize
