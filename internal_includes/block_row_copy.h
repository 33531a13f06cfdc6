#pragma once
// Copies of one 256-byte block row between two runs of blocks: row bytes
// [src_off, src_off + 256) of blocks src_tab[0 .. n) to bytes
// [dst_off, dst_off + 256) of blocks dst_tab[0 .. n), block i to block i.
// The copying crouton reshape moves whole block rows with it when the two
// block grids agree on depth and columns.
//
// The plain form is the reference; the AVX2 and AVX-512 forms do the same and
// are chosen once at run time by `copy_block_rows`.
#include <cstdint>

namespace kdu::movement {

inline constexpr uint32_t kBlockRowBytes = 256;

using BlockRowsCopyFn = void (*)(void* const* dst_tab, uint32_t dst_off, void const* const* src_tab,
                                 uint32_t src_off, uint32_t n);

void copy_block_rows(void* const* dst_tab, uint32_t dst_off, void const* const* src_tab, uint32_t src_off,
                     uint32_t n);

// The same for the first `bytes` bytes of each row (1 to 256): the columns
// of a block row that a copy takes together.
void copy_block_row_parts(void* const* dst_tab, uint32_t dst_off, void const* const* src_tab, uint32_t src_off,
                          uint32_t n, uint32_t bytes);

// Block row parts taken from two runs of blocks into one, for `rows` block
// rows that follow one another (256 bytes apart on every side), in 32-byte
// columns: columns [0, a_cols) of each output row part from the a_cols
// columns at row byte a_off of a_tab[i], the next b_cols from those at row
// byte b_off of b_tab[i] (a_cols + b_cols from 1 to 8, b_cols 0 allowed): the
// columns of an output block row that two input blocks hold, each block's
// rows written in order before the next block's.
void copy_block_row_parts_joined(void* const* dst_tab, uint32_t dst_off, void const* const* a_tab, uint32_t a_off,
                                 uint32_t a_cols, void const* const* b_tab, uint32_t b_off, uint32_t b_cols,
                                 uint32_t n, uint32_t rows);

namespace block_rows {
void plain(void* const* dst_tab, uint32_t dst_off, void const* const* src_tab, uint32_t src_off, uint32_t n);
// Only to be called when the CPU has AVX2 (resp. AVX-512 F, BW, VL).
void avx2(void* const* dst_tab, uint32_t dst_off, void const* const* src_tab, uint32_t src_off, uint32_t n);
void avx512(void* const* dst_tab, uint32_t dst_off, void const* const* src_tab, uint32_t src_off, uint32_t n);
// The form `copy_block_rows` uses on this CPU.
BlockRowsCopyFn chosen();

using BlockRowPartsCopyFn = void (*)(void* const* dst_tab, uint32_t dst_off, void const* const* src_tab,
                                     uint32_t src_off, uint32_t n, uint32_t bytes);
void parts_plain(void* const* dst_tab, uint32_t dst_off, void const* const* src_tab, uint32_t src_off, uint32_t n,
                 uint32_t bytes);
// Only to be called when the CPU has AVX2.
void parts_avx2(void* const* dst_tab, uint32_t dst_off, void const* const* src_tab, uint32_t src_off, uint32_t n,
                uint32_t bytes);
// The form `copy_block_row_parts` uses on this CPU.
BlockRowPartsCopyFn parts_chosen();

using JoinedPartsCopyFn = void (*)(void* const* dst_tab, uint32_t dst_off, void const* const* a_tab, uint32_t a_off,
                                   uint32_t a_cols, void const* const* b_tab, uint32_t b_off, uint32_t b_cols,
                                   uint32_t n, uint32_t rows);
void joined_plain(void* const* dst_tab, uint32_t dst_off, void const* const* a_tab, uint32_t a_off, uint32_t a_cols,
                  void const* const* b_tab, uint32_t b_off, uint32_t b_cols, uint32_t n, uint32_t rows);
// Only to be called when the CPU has AVX2.
void joined_avx2(void* const* dst_tab, uint32_t dst_off, void const* const* a_tab, uint32_t a_off, uint32_t a_cols,
                 void const* const* b_tab, uint32_t b_off, uint32_t b_cols, uint32_t n, uint32_t rows);
// The form `copy_block_row_parts_joined` uses on this CPU.
JoinedPartsCopyFn joined_chosen();
}  // namespace block_rows

}  // namespace kdu::movement
