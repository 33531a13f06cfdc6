#pragma once
// Conversions between flat row-major tensors and the crouton layout, and the
// realignment of croutons whose data starts inside their first block.
//
// 8-bit blocks: 8 rows x 8 columns x 32 channels, element (r, c, d) at byte
// (r mod 8) * 256 + (c mod 8) * 32 + d mod 32. 16-bit blocks: 8 rows x 4
// columns x 32 channels, element (r, c, d) at halfword (r mod 8) * 128 +
// ((c / 2) mod 2) * 64 + (d mod 32) * 2 + c mod 2. A view (CroutonView) names
// the block-table entry of the first block and the table strides; block
// (r / 8, c / cw, d / 32) is entry r / 8 * stride_h + c / cw * stride_w +
// d / 32 (cw = 8 or 4). Every kernel handles one batch, counted from the
// corner of the view's first block, unless it says otherwise.
//
// Flat data: element (r, c, d) of a batch at ((r * width + c) * depth + d)
// elements from its start (a row stride replaces r * width * depth where one
// is taken).
//
// The kernels keep no state, allocate nothing and check nothing. They read only
// the elements they convert (and, for crouton inputs, whole 32-channel slots
// of the blocks that hold them) and write only the flat bytes of the tensor's
// rows, or whole 128-byte vectors inside output blocks.
#include <cstdint>

#include "kernels/kernel_conventions.h"

extern "C" {

// ---- flat to crouton -----------------------------------------------------------
// The view's width, height and depth are those of the flat source. For every
// row below the height and every group of 4 pixels (8-bit) or 2 pixels (16-bit)
// that holds a pixel of the row, the kernels write the group's 128-byte vector
// in every depth block from 0 to ceil(depth / 32) - 1; lanes of those vectors
// that hold no element (pixels past the width, channels past the depth) are
// zero. For depths 17 to 32 the whole block row (both vectors) of every block
// column holding a pixel is written (8-bit: unless the tensor is one pixel).
// Nothing else of the blocks is touched; a height of 0 writes nothing.

// 8-bit packer; rows_per_block is 8. Chooses among the following by shape.
void convert_to_crouton_b(const CroutonView* out, uint32_t rows_per_block, const uint8_t* src);
// Height and width 1: the first vector of every depth block.
void convert_to_crouton_b_1x1(const CroutonView* out, const uint8_t* src);
// Depth at most 32.
void convert_to_crouton_b_short(const CroutonView* out, uint32_t rows_per_block, const uint8_t* src);
// Depth at most 16; height, width and depth as in the view, both unit strides 1.
void convert_to_crouton_b_d16(const CroutonView* out, uint32_t rows_per_block, const uint8_t* src, uint32_t height,
                              uint32_t width, uint32_t depth, uint32_t stride_h, uint32_t stride_w);
// Depth exactly 64.
void convert_to_crouton_b_d64(const CroutonView* out, uint32_t rows_per_block, const uint8_t* src);

// 16-bit packer (8 rows per block). Chooses among the following by depth.
void convert_to_crouton_h(const CroutonView* out, const uint16_t* src);
// Depth at most 32.
void convert_to_crouton_h_short(const CroutonView* out, const uint16_t* src);
// Depth at most 16; height, width and depth as in the view, both unit strides 1.
void convert_to_crouton_h_d16(const CroutonView* out, const uint16_t* src, uint32_t height, uint32_t width,
                              uint32_t depth, uint32_t stride_h, uint32_t stride_w);

// ---- crouton to flat -----------------------------------------------------------
// One batch of the view's height x width x depth elements: element (h, w, d)
// goes to out + h * row_stride + (w * depth + d) * element size. Every output
// byte of those rows is written once; nothing else is.

// 8-bit, row_stride in bytes, rows_per_block a power of two (callers pass 8):
// block row h / rows_per_block, row h mod rows_per_block inside the block.
// Dispatches on the depth to the following.
void convert_from_crouton_b(uint8_t* out, const CroutonView* in, uint32_t rows_per_block, int32_t row_stride);
// Depth at most 16; a larger depth logs an error and writes nothing.
void convert_from_crouton_b_d16(uint8_t* out, const CroutonView* in, uint32_t rows_per_block, int32_t row_stride);
// Depth 17 to 32.
void convert_from_crouton_b_d32(uint8_t* out, const CroutonView* in, uint32_t rows_per_block, int32_t row_stride);
// Depth 33 to 64.
void convert_from_crouton_b_d64(uint8_t* out, const CroutonView* in, uint32_t rows_per_block, int32_t row_stride);

// 16-bit (u16 and f16), 8 rows per block, row_stride in elements.
void convert_from_crouton_h(uint16_t* out, const CroutonView* in, int32_t row_stride);
// Depth at most 32.
void convert_from_crouton_h_d32(uint16_t* out, const CroutonView* in, int32_t row_stride);
// Depth at most 16 (nothing in the runtime calls it); the entry form takes the
// same arguments.
void convert_from_crouton_h_d16(uint16_t* out, const CroutonView* in, int32_t row_stride);
void convert_from_crouton_h_d16_entry(uint16_t* out, const CroutonView* in, int32_t row_stride);

// All batches of an 8-bit crouton tensor of height and width 1: batch b takes
// the next ceil(depth / 32) table entries (row 0, column 0 of each block) and
// writes depth bytes at out + b * depth. Zero batches write nothing.
void convert_from_crouton_b_1x1(uint8_t* out, uint8_t* const* table, uint32_t depth, uint32_t batches);

// ---- crouton realignment -------------------------------------------------------
// One batch: output (h, w, d) = input (h + r, w + c, d) for h, w, d below the
// output view's height, width and depth, the input counted from the corner of
// its view's first block (only the input view's base and strides are read).
// Every output row below the height is written whole (all columns, all 32
// channels of every depth block up to ceil(depth / 32)) in every block column
// that holds an output column; lanes past the width or depth take the
// neighbouring input bytes where those lie in an input block that holds data
// of the view, zeros otherwise. Rows from the height on are not written.
// Input blocks that hold none of the view's elements are not read.

// 8-bit: start code (r << 3) | c.
void crouton_realign_hw_b(const CroutonView* out, const CroutonView* in, uint32_t start_code);
// 16-bit: column offset c (0..3) and row offset r (0..7).
void crouton_realign_hw_h(const CroutonView* out, const CroutonView* in, uint32_t col_offset, uint32_t row_offset);

}  // extern "C"
