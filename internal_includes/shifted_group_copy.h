#pragma once
// Copies of 8-bit channels between two crouton pixels whose 32-channel groups
// are out of step: output group j of column c (bytes dst_tab[j] + dst_off +
// 32 c on) takes channels [shift + 32 j, shift + 32 j + 32) of the input
// column, counted from byte 0 of src_tab[0] + src_off + 32 c, so the bytes
// [shift, 32) of input group j and [0, shift) of group j + 1. n channels in
// all (the last output group partial where n is not a multiple of 32, its
// bytes past the n-th left alone), for `cols` columns that follow one another
// at 32 bytes on both sides. Input groups are read whole only where they hold
// one of the copied channels.
//
// The plain form is the reference; the AVX2 form does the same and is chosen
// once at run time by `copy_shifted_groups`.
#include <cstdint>

namespace kdu::movement {

// shift from 1 to 31, n at least 1.
void copy_shifted_groups(uint8_t* const* dst_tab, uint32_t dst_off, uint8_t const* const* src_tab,
                         uint32_t src_off, uint32_t shift, uint32_t n, uint32_t cols);

// The same for an output run of columns that two input runs hold, in `rows`
// block rows that follow one another (256 bytes apart on every side): the
// first a_cols columns from a_tab (byte a_off on), the next b_cols (0
// allowed) from b_tab (byte b_off on), both at the same shift; each output
// group's rows written in order before the next group's.
void copy_shifted_groups_joined(uint8_t* const* dst_tab, uint32_t dst_off, uint8_t const* const* a_tab,
                                uint32_t a_off, uint32_t a_cols, uint8_t const* const* b_tab, uint32_t b_off,
                                uint32_t b_cols, uint32_t shift, uint32_t n, uint32_t rows);

namespace shifted_groups {
using CopyFn = void (*)(uint8_t* const* dst_tab, uint32_t dst_off, uint8_t const* const* src_tab, uint32_t src_off,
                        uint32_t shift, uint32_t n, uint32_t cols);
void plain(uint8_t* const* dst_tab, uint32_t dst_off, uint8_t const* const* src_tab, uint32_t src_off,
           uint32_t shift, uint32_t n, uint32_t cols);
// Only to be called when the CPU has AVX2.
void avx2(uint8_t* const* dst_tab, uint32_t dst_off, uint8_t const* const* src_tab, uint32_t src_off,
          uint32_t shift, uint32_t n, uint32_t cols);
// The form `copy_shifted_groups` uses on this CPU.
CopyFn chosen();

using JoinedCopyFn = void (*)(uint8_t* const* dst_tab, uint32_t dst_off, uint8_t const* const* a_tab,
                              uint32_t a_off, uint32_t a_cols, uint8_t const* const* b_tab, uint32_t b_off,
                              uint32_t b_cols, uint32_t shift, uint32_t n, uint32_t rows);
void joined_plain(uint8_t* const* dst_tab, uint32_t dst_off, uint8_t const* const* a_tab, uint32_t a_off,
                  uint32_t a_cols, uint8_t const* const* b_tab, uint32_t b_off, uint32_t b_cols, uint32_t shift,
                  uint32_t n, uint32_t rows);
// Only to be called when the CPU has AVX2.
void joined_avx2(uint8_t* const* dst_tab, uint32_t dst_off, uint8_t const* const* a_tab, uint32_t a_off,
                 uint32_t a_cols, uint8_t const* const* b_tab, uint32_t b_off, uint32_t b_cols, uint32_t shift,
                 uint32_t n, uint32_t rows);
// The form `copy_shifted_groups_joined` uses on this CPU.
JoinedCopyFn joined_chosen();
}  // namespace shifted_groups

}  // namespace kdu::movement
