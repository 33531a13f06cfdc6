// Crouton realignment: one batch of a crouton tensor whose first element lies
// at row r, column c of its first block, rewritten into croutons that start at
// the corner of their first block.
//
// Output row h is written whole in every output block column that holds one
// of the view's columns (8 columns x 32 channels for 8-bit blocks, 4 x 32 for
// 16-bit blocks), for each depth block up to the view's depth. An output lane
// takes the input element at (h + r, w + c) when that element lies in an input
// block column that holds data of the view, and zero otherwise: input blocks
// beyond the data are never read.
#include <cstring>

#include "kernels/crouton_packing.h"

namespace {

template <uint32_t kCols, uint32_t kElem>
void realign(const CroutonView& out, const CroutonView& in, uint32_t col_offset, uint32_t row_offset) {
  const uint32_t height = out.height;
  const uint32_t width = out.width;
  const uint32_t depth = out.depth;
  if (height == 0 || width == 0 || depth == 0) return;
  constexpr uint32_t kSlot = 32 * kElem;        // one column's 32 channels
  constexpr uint32_t kRow = kCols * kSlot;      // one block row: 256 bytes
  const uint32_t chunks = (depth + 31) / 32;
  const uint32_t out_block_cols = (width + kCols - 1) / kCols;
  const uint32_t last_in_block_col = (col_offset + width - 1) / kCols;
  uint8_t* const* out_table = kdu::kernels::view_table(out);
  uint8_t* const* in_table = kdu::kernels::view_table(in);
  for (uint32_t h = 0; h < height; ++h) {
    const uint32_t ir = h + row_offset;
    for (uint32_t j = 0; j < out_block_cols; ++j) {
      for (uint32_t k = 0; k < chunks; ++k) {
        uint8_t row[kRow] = {};
        for (uint32_t q = 0; q < kCols; ++q) {
          const uint32_t ic = kCols * j + q + col_offset;
          if (ic / kCols > last_in_block_col) continue;  // past the data: stays zero
          const uint8_t* src_row =
              in_table[(ir / 8) * in.stride_h + (ic / kCols) * in.stride_w + k] + (ir % 8) * kRow;
          if constexpr (kElem == 1) {
            std::memcpy(row + q * kSlot, src_row + (ic % kCols) * kSlot, kSlot);
          } else {
            // Columns 2m and 2m + 1 share 128 bytes, interleaved by halfword:
            // move the 32 halfwords of input column ic to the lanes of output
            // column q.
            const uint8_t* src_half = src_row + ((ic % 4) / 2) * 128 + (ic % 2) * 2;
            uint8_t* dst_half = row + (q / 2) * 128 + (q % 2) * 2;
            for (uint32_t d = 0; d < 32; ++d) std::memcpy(dst_half + 4 * d, src_half + 4 * d, 2);
          }
        }
        uint8_t* dst = out_table[(h / 8) * out.stride_h + j * out.stride_w + k] + (h % 8) * kRow;
        std::memcpy(dst, row, kRow);
      }
    }
  }
}

}  // namespace

extern "C" {

void crouton_realign_hw_b(const CroutonView* out, const CroutonView* in, uint32_t start_code) {
  realign<8, 1>(*out, *in, kdu::kernels::start_col_b(start_code), kdu::kernels::start_row_b(start_code));
}

void crouton_realign_hw_h(const CroutonView* out, const CroutonView* in, uint32_t col_offset, uint32_t row_offset) {
  realign<4, 2>(*out, *in, col_offset, row_offset);
}

}  // extern "C"
