// Flat-to-crouton packers: one batch of a dense flat tensor (rows of
// width x depth elements, channels innermost) into 8-bit (8 x 8 x 32) or
// 16-bit (8 x 4 x 32) crouton blocks reached through a view.
//
// The unit of writing is the 128-byte vector: four 8-bit pixels (32 bytes
// each) or two 16-bit pixels (their channels interleaved halfword by halfword)
// of one block row of one depth block. A vector is built from the source
// pixels it holds, with zeros in every lane that holds no element, and written
// whole; the source is read exactly, element by element.
#include <cstring>

#include "kernels/crouton_packing.h"

namespace {

constexpr uint32_t kVector = 128;
constexpr uint32_t kBlockRow = 256;

uint8_t* block_of(const CroutonView& v, uint32_t block_row, uint32_t block_col, uint32_t chunk) {
  return kdu::kernels::view_table(v)[block_row * v.stride_h + block_col * v.stride_w + chunk];
}

// 8-bit: vector `group` (pixels 4 * group .. 4 * group + 3) of row r, depth block k.
inline void pack_vector_b(uint8_t* dst, const uint8_t* row_src, uint32_t width, uint32_t depth, uint32_t group,
                          uint32_t k) {
  const uint32_t first = 32 * k;
  const uint32_t n = depth - first < 32 ? depth - first : 32;
  for (uint32_t p = 0; p < 4; ++p) {
    uint8_t* slot = dst + 32 * p;
    const uint32_t c = 4 * group + p;
    if (c < width) {
      std::memcpy(slot, row_src + c * depth + first, n);
      if (n < 32) std::memset(slot + n, 0, 32 - n);
    } else {
      std::memset(slot, 0, 32);
    }
  }
}

// The 8-bit packing of every path: groups of four pixels per row and depth
// block. With whole_block_rows both vectors of every block column that holds a
// pixel are written, otherwise only the vectors that hold a pixel.
void pack_b(const CroutonView& v, uint32_t rows_per_block, const uint8_t* src, uint32_t height, uint32_t width,
            uint32_t depth, bool whole_block_rows) {
  if (height == 0 || width == 0 || depth == 0) return;
  const uint32_t chunks = (depth + 31) / 32;
  const uint32_t groups = whole_block_rows ? (width + 7) / 8 * 2 : (width + 3) / 4;
  const uint32_t row_elems = width * depth;
  for (uint32_t r = 0; r < height; ++r) {
    const uint8_t* row_src = src + r * row_elems;
    const uint32_t in_block = (r % rows_per_block) * kBlockRow;
    for (uint32_t g = 0; g < groups; ++g) {
      for (uint32_t k = 0; k < chunks; ++k) {
        uint8_t* dst = block_of(v, r / rows_per_block, g / 2, k) + in_block + (g % 2) * kVector;
        pack_vector_b(dst, row_src, width, depth, g, k);
      }
    }
  }
}

// 16-bit: vector `group` (pixels 2 * group and 2 * group + 1) of row r, depth
// block k: channel d of the even pixel at halfword 2d, of the odd one at 2d + 1.
inline void pack_vector_h(uint8_t* dst, const uint16_t* row_src, uint32_t width, uint32_t depth, uint32_t group,
                          uint32_t k) {
  const uint32_t first = 32 * k;
  const uint32_t n = depth - first < 32 ? depth - first : 32;
  uint16_t lanes[64] = {};
  for (uint32_t p = 0; p < 2; ++p) {
    const uint32_t c = 2 * group + p;
    if (c >= width) continue;
    const uint16_t* px = row_src + c * depth + first;
    for (uint32_t d = 0; d < n; ++d) std::memcpy(&lanes[2 * d + p], px + d, 2);
  }
  std::memcpy(dst, lanes, kVector);
}

void pack_h(const CroutonView& v, const uint16_t* src, uint32_t height, uint32_t width, uint32_t depth,
            bool whole_block_rows) {
  if (height == 0 || width == 0 || depth == 0) return;
  const uint32_t chunks = (depth + 31) / 32;
  const uint32_t groups = whole_block_rows ? (width + 3) / 4 * 2 : (width + 1) / 2;
  const uint32_t row_elems = width * depth;
  for (uint32_t r = 0; r < height; ++r) {
    const uint16_t* row_src = src + r * row_elems;
    const uint32_t in_block = (r % 8) * kBlockRow;
    for (uint32_t g = 0; g < groups; ++g) {
      for (uint32_t k = 0; k < chunks; ++k) {
        uint8_t* dst = block_of(v, r / 8, g / 2, k) + in_block + (g % 2) * kVector;
        pack_vector_h(dst, row_src, width, depth, g, k);
      }
    }
  }
}

}  // namespace

extern "C" {

void convert_to_crouton_b(const CroutonView* out, uint32_t rows_per_block, const uint8_t* src) {
  if (out->height == 1 && out->width == 1) {
    convert_to_crouton_b_1x1(out, src);
  } else if (out->depth <= 32) {
    convert_to_crouton_b_short(out, rows_per_block, src);
  } else if (out->depth == 64) {
    convert_to_crouton_b_d64(out, rows_per_block, src);
  } else {
    pack_b(*out, rows_per_block, src, out->height, out->width, out->depth, false);
  }
}

void convert_to_crouton_b_1x1(const CroutonView* out, const uint8_t* src) {
  // One pixel: vector 0 of row 0 of every depth block.
  pack_b(*out, 8, src, 1, 1, out->depth, false);
}

void convert_to_crouton_b_short(const CroutonView* out, uint32_t rows_per_block, const uint8_t* src) {
  const CroutonView& v = *out;
  if (v.depth <= 16) {
    convert_to_crouton_b_d16(out, rows_per_block, src, v.height, v.width, v.depth, 1, 1);
  } else {
    // Depth 17 to 32: whole block rows, channels past the depth zero.
    pack_b(v, rows_per_block, src, v.height, v.width, v.depth, true);
  }
}

void convert_to_crouton_b_d16(const CroutonView* out, uint32_t rows_per_block, const uint8_t* src, uint32_t height,
                              uint32_t width, uint32_t depth, uint32_t /*stride_h*/, uint32_t /*stride_w*/) {
  pack_b(*out, rows_per_block, src, height, width, depth, false);
}

void convert_to_crouton_b_d64(const CroutonView* out, uint32_t rows_per_block, const uint8_t* src) {
  pack_b(*out, rows_per_block, src, out->height, out->width, 64, false);
}

void convert_to_crouton_h(const CroutonView* out, const uint16_t* src) {
  if (out->depth <= 32) {
    convert_to_crouton_h_short(out, src);
  } else {
    pack_h(*out, src, out->height, out->width, out->depth, false);
  }
}

void convert_to_crouton_h_short(const CroutonView* out, const uint16_t* src) {
  const CroutonView& v = *out;
  if (v.depth == 3 || v.depth > 16) {
    // Depth 3 packs pixel pairs into the first 12 bytes of their vectors;
    // depths 17 to 32 write whole block rows.
    pack_h(v, src, v.height, v.width, v.depth, v.depth > 16);
  } else {
    convert_to_crouton_h_d16(out, src, v.height, v.width, v.depth, 1, 1);
  }
}

void convert_to_crouton_h_d16(const CroutonView* out, const uint16_t* src, uint32_t height, uint32_t width,
                              uint32_t depth, uint32_t /*stride_h*/, uint32_t /*stride_w*/) {
  pack_h(*out, src, height, width, depth, false);
}

}  // extern "C"
