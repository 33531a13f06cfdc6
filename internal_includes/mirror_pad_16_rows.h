#pragma once
// The row kernel of the 16-bit crouton mirror pad. A half row (128 bytes)
// of a 16-bit crouton block holds two columns with their channels
// interleaved: dword c is channel c of the even column (low halfword) and
// of the odd column (high halfword). An output half row for the column
// pair (w, w + 1) takes, channel by channel, one halfword of the source
// half row of w and one of the source half row of w + 1 (or 0).
#include <cstdint>

namespace kora::mirror_pad {

// One output column pair: block index steps from the first block of the
// row (the width block times the depth blocks of that tensor) and byte
// offsets of the half rows inside their blocks; pa / pb pick the halfword
// of each source dword; zero_b writes 0 in place of the second column.
struct Pair16 {
  uint32_t oblk, ooff;
  uint32_t ablk, aoff, bblk, boff;
  uint8_t pa, pb, zero_b;
};

// A run of output rows of one block row and one depth block. Output row
// orow + y (y < rows) reads, for y < split, row irow + y of the input block
// row of itab0, and for y >= split, row y - split of the input block row
// of itab1 (read only when rows > split), in depth_blocks consecutive
// depth blocks (adjacent table entries in both tensors). The tables point
// at the entry of width block 0 of that block row and the first depth
// block. Every channel of a half row is written, except in the last depth
// block: there only its first channels (1 to 32).
struct Rows16 {
  uint8_t* const* otab;
  uint8_t const* const* itab0;
  uint8_t const* const* itab1;
  uint32_t orow, rows, split, irow, depth_blocks, channels;
};

// Every pair of the list for every row of the run. The best vector form
// of the CPU is chosen once; a cap (for tests) can hold it lower.
void mirror16_rows(Rows16 const& r, Pair16 const* pairs, uint32_t n);

enum class VectorLevel : int { plain = 0, avx2 = 1, avx512 = 2 };
void set_mirror16_level_cap(VectorLevel cap);
// The form mirror16_rows runs now (the CPU's best, under the cap).
VectorLevel mirror16_level();

}  // namespace kora::mirror_pad
