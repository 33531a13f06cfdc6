// Crouton-to-flat conversions: one batch of an 8-bit or 16-bit crouton tensor
// into dense flat rows (width x depth elements per row, rows a stride apart),
// and all batches of a 1 x 1 8-bit tensor. Each output element is written
// exactly once and nothing beside the rows' elements is written; the input is
// read in whole 32-channel slots of the blocks that hold the elements.
#include <cstring>

#include "kernels/crouton_packing.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "from_crouton_i";

namespace {

inline const uint8_t* block_of(const CroutonView& v, uint32_t block_row, uint32_t block_col, uint32_t chunk) {
  return kdu::kernels::view_table(v)[block_row * v.stride_h + block_col * v.stride_w + chunk];
}

// Copies n (1..32) bytes; fixed sizes for the common small depths, so that
// the per-pixel copies of short depths are not library calls.
inline void copy_slot(uint8_t* dst, const uint8_t* src, uint32_t n) {
  switch (n) {
    case 1: dst[0] = src[0]; return;
    case 2: std::memcpy(dst, src, 2); return;
    case 3: std::memcpy(dst, src, 3); return;
    case 4: std::memcpy(dst, src, 4); return;
    case 8: std::memcpy(dst, src, 8); return;
    case 16: std::memcpy(dst, src, 16); return;
    case 32: std::memcpy(dst, src, 32); return;
    default: std::memcpy(dst, src, n); return;
  }
}

// The 8-bit conversion of every depth: for each row, pixel and depth block,
// the pixel's min(32, depth - 32 k) channels of that block. With depth 32 and
// a whole block column of 8 pixels, the block row is 256 consecutive output
// bytes and goes as one copy.
void flatten_b(uint8_t* out, const CroutonView& v, uint32_t rows_per_block, int32_t row_stride) {
  const uint32_t height = v.height;
  const uint32_t width = v.width;
  const uint32_t depth = v.depth;
  if (height == 0 || width == 0 || depth == 0) return;
  const uint32_t chunks = (depth + 31) / 32;
  for (uint32_t h = 0; h < height; ++h) {
    uint8_t* row = out + static_cast<int32_t>(h) * row_stride;
    const uint32_t block_row = h / rows_per_block;
    const uint32_t in_block = (h % rows_per_block) * 256;
    if (depth == 32) {
      for (uint32_t w0 = 0; w0 < width; w0 += 8) {
        const uint32_t cols = width - w0 < 8 ? width - w0 : 8;
        std::memcpy(row + w0 * 32, block_of(v, block_row, w0 / 8, 0) + in_block, cols * 32);
      }
      continue;
    }
    for (uint32_t w = 0; w < width; ++w) {
      uint8_t* px = row + w * depth;
      const uint32_t slot = in_block + (w % 8) * 32;
      for (uint32_t k = 0; k < chunks; ++k) {
        const uint32_t n = depth - 32 * k < 32 ? depth - 32 * k : 32;
        copy_slot(px + 32 * k, block_of(v, block_row, w / 8, k) + slot, n);
      }
    }
  }
}

// 16-bit: channel d of column w sits at halfword (w / 2 mod 2) * 64 + 2 d +
// w mod 2 of the row; output elements are written as halfwords.
void flatten_h(uint16_t* out, const CroutonView& v, int32_t row_stride) {
  const uint32_t height = v.height;
  const uint32_t width = v.width;
  const uint32_t depth = v.depth;
  if (height == 0 || width == 0 || depth == 0) return;
  const uint32_t chunks = (depth + 31) / 32;
  for (uint32_t h = 0; h < height; ++h) {
    uint16_t* row = out + static_cast<int32_t>(h) * row_stride;
    for (uint32_t w = 0; w < width; ++w) {
      uint16_t* px = row + w * depth;
      const uint32_t lane0 = (h % 8) * 128 + ((w / 2) % 2) * 64 + w % 2;
      for (uint32_t k = 0; k < chunks; ++k) {
        const auto* block = reinterpret_cast<const uint16_t*>(block_of(v, h / 8, w / 4, k));
        const uint32_t n = depth - 32 * k < 32 ? depth - 32 * k : 32;
        const uint16_t* lanes = block + lane0;
        uint16_t* dst = px + 32 * k;
        for (uint32_t d = 0; d < n; ++d) std::memcpy(dst + d, lanes + 2 * d, 2);
      }
    }
  }
}

}  // namespace

extern "C" {

void convert_from_crouton_b(uint8_t* out, const CroutonView* in, uint32_t rows_per_block, int32_t row_stride) {
  const uint32_t depth = in->depth;
  if (depth <= 16) {
    convert_from_crouton_b_d16(out, in, rows_per_block, row_stride);
  } else if (depth <= 32) {
    convert_from_crouton_b_d32(out, in, rows_per_block, row_stride);
  } else if (depth <= 64) {
    convert_from_crouton_b_d64(out, in, rows_per_block, row_stride);
  } else {
    // Aligned deep tensors (depth, address and stride multiples of 128, width
    // a multiple of 4) and all others: the same element copy.
    flatten_b(out, *in, rows_per_block, row_stride);
  }
}

void convert_from_crouton_b_d16(uint8_t* out, const CroutonView* in, uint32_t rows_per_block, int32_t row_stride) {
  if (in->depth > 16) {
    NN_LOG("%s:89:ERROR:Convert from crouton implementation for depth <= 16 called for depth > 16\n");
    return;
  }
  flatten_b(out, *in, rows_per_block, row_stride);
}

void convert_from_crouton_b_d32(uint8_t* out, const CroutonView* in, uint32_t rows_per_block, int32_t row_stride) {
  flatten_b(out, *in, rows_per_block, row_stride);
}

void convert_from_crouton_b_d64(uint8_t* out, const CroutonView* in, uint32_t rows_per_block, int32_t row_stride) {
  flatten_b(out, *in, rows_per_block, row_stride);
}

void convert_from_crouton_h(uint16_t* out, const CroutonView* in, int32_t row_stride) {
  if (in->depth <= 32) {
    convert_from_crouton_h_d32(out, in, row_stride);
  } else {
    flatten_h(out, *in, row_stride);
  }
}

void convert_from_crouton_h_d32(uint16_t* out, const CroutonView* in, int32_t row_stride) {
  flatten_h(out, *in, row_stride);
}

void convert_from_crouton_h_d16(uint16_t* out, const CroutonView* in, int32_t row_stride) {
  flatten_h(out, *in, row_stride);
}

void convert_from_crouton_h_d16_entry(uint16_t* out, const CroutonView* in, int32_t row_stride) {
  convert_from_crouton_h_d16(out, in, row_stride);
}

void convert_from_crouton_b_1x1(uint8_t* out, uint8_t* const* table, uint32_t depth, uint32_t batches) {
  const uint32_t chunks = (depth + 31) / 32;
  for (uint32_t b = 0; b < batches; ++b) {
    uint8_t* px = out + b * depth;
    for (uint32_t k = 0; k < chunks; ++k) {
      const uint32_t n = depth - 32 * k < 32 ? depth - 32 * k : 32;
      std::memcpy(px + 32 * k, table[b * chunks + k], n);
    }
  }
}

}  // extern "C"
