#pragma once
// The slice record of the resize slice ops: 12 int32 words per resized axis.
//
//   0  input slice size          1  output positions of the slice
//   2, 3  step, unsigned Q32.32 (low word first)
//   4, 5  start, signed Q32.32 (word 5 the integer part), from the input
//         slice's first row / column
//   6  input extent the slice needs   7  input slice origin in the full input
//   8  output slice origin            9  full input size    10, 11 the step
//
// A record comes from a blob and is checked before any access: the tensor
// holds 12 words, the output count is not negative and fits the output
// tensor's dimension on that axis, and an axis with output positions has an
// input of at least one position to clamp to. Positions themselves are
// clamped into the input slice by every core.
#include <cstdint>

#include "tensor/concrete_tensor.h"
#include "tensor/tdefs_flat.h"

namespace kdu::resize {

struct SliceRecord {
  int32_t w[12];
  uint32_t count() const { return uint32_t(w[1]); }
  uint64_t step() const { return uint64_t(uint32_t(w[2])) | (uint64_t(uint32_t(w[3])) << 32); }
  int64_t start() const { return int64_t(uint64_t(uint32_t(w[4])) | (uint64_t(uint32_t(w[5])) << 32)); }
};

inline constexpr SliceRecord kIdentityRecord{{1, 1, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0}};

// Reads a record tensor; false when it holds fewer than min_words words (12
// for bilinear records, 7 for the nearest-neighbour ones) or a negative
// count. Words past min_words that the tensor lacks read as 0.
inline bool read_record(ConcreteTensor<Tdefs::Int32> const& t, SliceRecord& r, unsigned min_words = 12) {
  const unsigned n = t.total_storage_elements();
  if (n < min_words) return false;
  for (unsigned i = 0; i < 12; ++i) r.w[i] = i < n ? t.data_ptr()[i] : 0;
  return r.w[1] >= 0;
}

}  // namespace kdu::resize

namespace kdu::resize {

// ---- preparation-side builders (nothing in the running system calls them) --

// The step and start of a whole axis (Q32.32).
struct AxisRecord {
  uint64_t step;
  int64_t start;
};

// Bilinear: a = 1 with align-corners and O > 1; step ((I - a) 2^32 +
// floor((O - a) / 2)) / (O - a); start 0, or with half-pixel centres step / 2
// - 1/2 (the halving rounds toward zero); half-pixel mode 2 with O - a = 1,
// and an input of 1, give step and start 0.
inline AxisRecord bilinear_axis(uint32_t I, uint32_t O, bool align, int half_mode) {
  const uint32_t a = (align && O > 1) ? 1 : 0;
  if (I == 1 || O <= a || (half_mode == 2 && O - a == 1)) return {0, 0};
  const uint64_t step = ((uint64_t(I - a) << 32) + (O - a) / 2) / (O - a);
  const int64_t half = int64_t(step) / 2;
  return {step, half_mode != 0 ? half - 0x80000000ll : 0};
}

// Nearest: the same step; start step / 2 with half-pixel centres, 1/2 with
// align-corners alone, else 0; without either and O = 2 I - 1 the step of
// O + 1.
inline AxisRecord nearest_axis(uint32_t I, uint32_t O, bool align, int half_mode) {
  const uint32_t a = (align && O > 1) ? 1 : 0;
  if (O <= a || (half_mode == 2 && O - a == 1)) return {0, 0};
  uint32_t Oe = O;
  if (!align && half_mode == 0 && O == 2 * I - 1) Oe = O + 1;
  const uint64_t step = ((uint64_t(I - a) << 32) + (Oe - a) / 2) / (Oe - a);
  if (half_mode != 0) return {step, int64_t(step / 2)};
  return {step, align ? 0x80000000ll : 0};
}

// The record of output positions [o0, o0 + n) of a whole axis of input size
// I: the input slice starts at the first position's integer part (0 when not
// positive) rounded down to a multiple of align_to, and ends past the last
// position's row, rounded as preparation does and clamped to I.
inline SliceRecord slice_record(AxisRecord const& full, uint32_t I, uint32_t o0, uint32_t n, uint32_t align_to) {
  if (align_to == 0) align_to = 1;
  const int64_t p0 = full.start + int64_t(full.step) * o0;
  int64_t first = p0 > 0 ? (p0 >> 32) : 0;
  first -= first % align_to;
  int64_t last = (p0 + int64_t(full.step) * (n == 0 ? 0 : n - 1) + (int64_t(1) << 32) - 1) >> 32;
  if (last < 0) last = 0;
  int64_t end = (last + align_to) / align_to * align_to;
  if (end > int64_t(I)) end = I;
  const int64_t s = p0 - (first << 32);
  const int64_t need = (s + int64_t(full.step) * (n == 0 ? 0 : n - 1)) >> 32;
  SliceRecord r{};
  r.w[0] = int32_t(end - first);
  r.w[1] = int32_t(n);
  r.w[2] = r.w[10] = int32_t(uint32_t(full.step));
  r.w[3] = r.w[11] = int32_t(uint32_t(full.step >> 32));
  r.w[4] = int32_t(uint32_t(uint64_t(s)));
  r.w[5] = int32_t(s >> 32);
  r.w[6] = need < 0 ? 2 : int32_t(need + 2 < r.w[0] ? need + 2 : r.w[0]);
  r.w[7] = int32_t(first);
  r.w[8] = int32_t(o0);
  r.w[9] = int32_t(I);
  return r;
}

// The cost of a bilinear slice: ((output width up to a multiple of 4) +
// (input width up to a multiple of 8)) x (output depth up to a multiple of
// 32) x output batch x output height.
inline float bilinear_slice_cost(uint32_t out_w, uint32_t in_w, uint32_t out_d, uint32_t out_b, uint32_t out_h) {
  return float((uint64_t((out_w + 3) / 4 * 4) + (in_w + 7) / 8 * 8) * ((out_d + 31) / 32 * 32) * out_b * out_h);
}

// Whether a fixed-ratio bilinear form has a kernel for the records: equal
// row and column steps, and the step and row start fraction of one of its
// kernels (or a 1 x 1 input).
inline bool fixed_ratio_bilinear_ok(SliceRecord const& rows, SliceRecord const& cols, bool wide, bool one_pixel) {
  const uint64_t S = cols.step();
  const uint32_t F = uint32_t(rows.w[4]);
  if (one_pixel) return true;
  if (rows.step() != S) return false;
  if (!wide)
    return (S == 0x80000000u && (F == 0xC0000000u || F == 0)) || S == 0x200000000ull ||
           (S == 0x20000000u && F == 0) || (S == 0x40000000u && (F == 0xA0000000u || F == 0));
  return S == 0x3FE00FF8u || S == 0x40000000u || (S == 0x80000000u && (F == 0xC0000000u || F == 0)) ||
         S == 0x200000000ull;
}
// The same for the fixed-ratio nearest forms: a row step of 1/2 (both
// widths), 1/4 or 1/8 (8-bit).
inline bool fixed_ratio_nearest_ok(SliceRecord const& rows, bool wide) {
  const uint64_t S = rows.step();
  return S == 0x80000000u || (!wide && (S == 0x40000000u || S == 0x20000000u));
}

}  // namespace kdu::resize
