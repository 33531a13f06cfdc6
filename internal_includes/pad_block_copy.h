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

// The pad stores of the crouton slice-pad by tiles, on one 2048-byte output
// block (8 rows of 256 bytes) and a 256-byte pad row laid out as a block
// row. pad_block_fill: every row from the pad row. pad_tile_fill, after
// the block's tile read: of the first rows rows, those whose bit is set in
// pad_rows take the pad row whole, the others take it in the bytes whose
// bit is set in mask (bit i of mask[j]: byte 64 j + i of the row).
void pad_block_fill(uint8_t* block, uint8_t const* pad_row);
void pad_tile_fill(uint8_t* block, uint8_t const* pad_row, uint32_t rows, uint32_t pad_rows, uint64_t const mask[4]);
// The vector form of those stores: -1 (default) the one this CPU runs
// fastest, else 0 plain, 1 AVX2, 2 AVX-512 (at most what the CPU has; for
// tests).
void set_pad_fill_level(int level);

// The form of the crouton slice-pad on outputs that allow tile reads (no
// leading pads, padded dims the dims rounded up to blocks). automatic and
// rectangles: block-row rectangles for 8- and 32-bit croutons, half rows
// for 16-bit ones (faster here); tiles forces the tile reads (tests,
// benches).
enum class SlicePadForm : int { automatic = 0, tiles = 1, rectangles = 2 };
void set_slicepad_form(SlicePadForm f);
SlicePadForm slicepad_form();

// When set, the family's ops take their plain forms (off by default).
void set_pad_reference_paths(bool on);
bool pad_reference_paths();

}  // namespace kora::pad_ops
