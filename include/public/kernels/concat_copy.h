#pragma once
// Concat copy kernels: crouton concatenation along depth and height, one
// batch (or one 2048-byte tile) per call.
//
// Views are CroutonViews of one batch (kernel_conventions.h) whose data starts
// at row 0, column 0, channel 0 of the view's first block; the input view's
// width, height and depth bound the copy. Block walks use the views' strides:
// block row hr, column block wc, depth block j of a view is table entry
// hr * stride_h + wc * stride_w + j.
//
// Depth kernels place an input at output channel `offset`: with k = offset
// mod 32 and first output depth block offset / 32, input channel c of every
// pixel lands at channel c + k of the output block, and, where the input's
// remaining channels plus k pass 32, the channels 32 - k .. 31 land at
// channels 0 .. k - 1 of the next output depth block. Output channels below
// k of the first block and from k on of the spill block are never written,
// so channels of earlier inputs sharing those blocks survive. The channels
// above offset + depth - 1 of the last block touched may be overwritten (with
// the input's pad channels); the next input in channel order overwrites them.
//
// Every kernel moves whole block rows (256 bytes: 8 columns x 32 channels for
// 8-bit blocks, 4 columns x 32 two-byte channels for 16-bit blocks); rows of
// a block past the input's height are not written. Fast forms are chosen once
// per process: the 8-bit depth copy, pair copy and merge have AVX2 forms (slot
// rotations with byte blends) where the CPU has AVX2; the others copy whole
// runs with the C library's vectorised memcpy. The plain forms (suffix
// _plain) stay as the reference.
#include <cstdint>

#include "kdu_export.h"
#include "kernels/kernel_conventions.h"

extern "C" {

// One batch of an 8-bit input to output channels offset .. offset + depth - 1.
KDU_EXPORT void concat_depth_crouton_b(const CroutonView* out, const CroutonView* in, uint32_t offset);
// The same for 16-bit croutons (u16, fp16): column blocks of 4, shifts of 4 k bytes
// inside each 128-byte column pair.
KDU_EXPORT void concat_depth_crouton_h(const CroutonView* out, const CroutonView* in, uint32_t offset);

// Two 8-bit inputs of equal depth d (2 d a power of two, at most 32) merged
// in one pass: per pixel, in0's channels 0 .. d - 1, then in1's channels
// 0 .. 31 - d (its pad channels above d - 1 included). Both inputs are walked
// with in0's strides (only in1's base is read); one depth block per column
// block.
KDU_EXPORT void concat_depth2_pow2_crouton_b(const CroutonView* out, const CroutonView* in0, const CroutonView* in1);
// The 16-bit form: in0's d channels, in1's d channels, zeros in channels 2 d .. 31.
KDU_EXPORT void concat_depth2_pow2_crouton_h(const CroutonView* out, const CroutonView* in0, const CroutonView* in1);

// Output depth block j of one batch of an 8-bit concat, written from two
// parts in one pass: per pixel, output channels begin .. k - 1 take channels
// lo_first .. of lo, channels k .. end - 1 take channels hi_first .. of hi,
// and the other channels of the block keep their values (where begin is 0
// and end is 32 the block is only written). Each part's channels lie in one
// depth block of its input (an empty part, begin == k or k == end, reads
// nothing of its input). The output view's width and height bound the copy;
// each view is walked with its own strides.
KDU_EXPORT void concat_depth_pair_crouton_b(const CroutonView* out, uint32_t j, const CroutonView* lo,
                                            uint32_t lo_first, const CroutonView* hi, uint32_t hi_first,
                                            uint32_t begin, uint32_t k, uint32_t end);

// One tile: for each of n 128-byte vectors, output channel c (k <= c < 32,
// k = offset mod 32) of each pixel receives input channel c - k; channels
// below k keep their values. Channels that spill into the next depth block
// are the caller's. The concat passes n = 16 (one whole tile).
KDU_EXPORT void concat_depth_block_b(void* out, const void* in, uint32_t offset, uint32_t n);
// The 16-bit form (shift by 4 k bytes inside each vector).
KDU_EXPORT void concat_depth_block_h(void* out, const void* in, uint32_t offset, uint32_t n);

// Rows of one batch of an 8-bit input: input row in_row0 + r goes to output
// row out_row0 + r for r below the input view's height (row q is row q mod 8
// of block row q / 8), in every column block and depth block of the input
// view's width and depth. Only the output view's base and strides are read.
KDU_EXPORT void concat_height_crouton_b(const CroutonView* out, const CroutonView* in, uint32_t out_row0,
                                        uint32_t in_row0);

// Plain reference forms of the kernels above (same arguments, same results).
KDU_EXPORT void concat_depth_crouton_b_plain(const CroutonView* out, const CroutonView* in, uint32_t offset);
KDU_EXPORT void concat_depth_crouton_h_plain(const CroutonView* out, const CroutonView* in, uint32_t offset);
KDU_EXPORT void concat_depth2_pow2_crouton_b_plain(const CroutonView* out, const CroutonView* in0,
                                                   const CroutonView* in1);
KDU_EXPORT void concat_depth2_pow2_crouton_h_plain(const CroutonView* out, const CroutonView* in0,
                                                   const CroutonView* in1);
KDU_EXPORT void concat_depth_pair_crouton_b_plain(const CroutonView* out, uint32_t j, const CroutonView* lo,
                                                  uint32_t lo_first, const CroutonView* hi, uint32_t hi_first,
                                                  uint32_t begin, uint32_t k, uint32_t end);
KDU_EXPORT void concat_depth_block_b_plain(void* out, const void* in, uint32_t offset, uint32_t n);
KDU_EXPORT void concat_depth_block_h_plain(void* out, const void* in, uint32_t offset, uint32_t n);
KDU_EXPORT void concat_height_crouton_b_plain(const CroutonView* out, const CroutonView* in, uint32_t out_row0,
                                              uint32_t in_row0);
}
