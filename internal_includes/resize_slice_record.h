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
