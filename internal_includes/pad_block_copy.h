#pragma once
// Block-row copies of the pad family's fast paths, and the switch that
// routes the family's ops to their plain element-by-element forms (the
// reference the fast forms are tested against).
#include <cstdint>

namespace kora::pad_ops {

// One rectangle of a list copy: rows rows of width bytes (a multiple of 32,
// at most 256), rows row_step apart in the destination and src_step apart
// in the source (0: one source row laid into every row).
struct PadRect {
  uint8_t* dst;
  uint8_t const* src;
  int32_t src_step;
  uint32_t width;
};
// The copies of n rectangles of the same row count and destination step.
// Source and destination do not overlap. AVX2 where the CPU has it, else
// plain copies.
void pad_rects_copy(PadRect const* rects, uint32_t n, int32_t row_step, uint32_t rows);

// When set, the family's ops take their plain forms (off by default).
void set_pad_reference_paths(bool on);
bool pad_reference_paths();

}  // namespace kora::pad_ops
