#pragma once
// The bilinear slice cores as callable functions (benchmarks, and ops of
// other files that resize one slice): the 8-bit and the 16-bit vector core
// on one output slice of at most 8 rows by 32 columns, data moved by tiles
// (the 8-bit core's slices whose weights are all quarters straight between
// the tensors' blocks and rows). Returns 0, or -1 after a message for a
// slice the core cannot hold.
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
// The 8-bit core with every slice moved by tiles (the direct route off): the
// reference the direct route is held to.
int bilinear_slice_core_u8_tiled(Tensor& out, Tensor const& in, SliceRecord const& rows, SliceRecord const& cols,
                                 bool requant, uint32_t requant_word, uint32_t zero_word);

// The 8-bit core's tap of output position k on an axis of n input
// positions: index i (clamped into the n) and the weight of i + 1 in
// scale-ths, from the position start + k step + half.
struct AxisTap {
  uint32_t i, w;
};
inline AxisTap axis_tap_u8(SliceRecord const& r, uint32_t k, uint32_t n, uint32_t half, uint32_t scale) {
  const int64_t p = int64_t(uint64_t(r.start()) + half + r.step() * k);
  const int64_t i = p >> 32;
  if (i < 0) return {0, 0};
  if (i >= int64_t(n) - 1) return {n - 1, 0};
  return {uint32_t(i), uint32_t((uint64_t(uint32_t(p)) * scale) >> 32)};
}
// Rows: weights in 240ths from start + y step + 0x888888, clamped into the
// input's H rows.
inline AxisTap row_tap_u8(SliceRecord const& r, uint32_t y, uint32_t H) {
  return axis_tap_u8(r, y, H, 0x888888u, 240u);
}
// Columns: weights in 0x8888ths from start + x step + 0xF000, clamped into
// the cw columns the slice uses.
inline AxisTap col_tap_u8(SliceRecord const& r, uint32_t x, uint32_t cw) {
  return axis_tap_u8(r, x, cw, 0xF000u, 0x8888u);
}

// The direct route of the 8-bit core for a slice whose weights are all
// quarters (resize_bilinear_quarter.cpp), cw the input columns the slice
// uses: true when it resized the slice, false (nothing written) when the
// slice or its tensors are not of its kind. The caller has checked the
// slice against the tensors as the core does.
bool bilinear_slice_quarter_u8(Tensor& out, Tensor const& in, SliceRecord const& rows, SliceRecord const& cols,
                               uint32_t cw, bool requant, uint32_t requant_word, uint32_t zero_word);
int bilinear_slice_core_u16(Tensor& out, Tensor const& in, SliceRecord const& rows, SliceRecord const& cols,
                            bool requant, uint32_t requant_word, uint32_t zero_word);

}  // namespace kdu::resize
