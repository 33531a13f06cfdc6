// Flat-to-crouton packers: one batch of a dense flat tensor (rows of
// width x depth elements, channels innermost) into 8-bit (8 x 8 x 32) or
// 16-bit (8 x 4 x 32) crouton blocks reached through a view.
//
// The unit of writing is the 128-byte vector: four 8-bit pixels (32 bytes
// each) or two 16-bit pixels (their channels interleaved halfword by halfword)
// of one block row of one depth block. A vector is built from the source
// pixels it holds, with zeros in every lane that holds no element, and written
// whole; the source is read exactly, element by element.
#include <array>
#include <cstring>
#include <utility>

#include "asm/crouton_convert_internal.h"
#include "kernels/crouton_packing.h"

namespace {

constexpr uint32_t kVector = 128;
constexpr uint32_t kBlockRow = 256;

uint8_t* block_of(const CroutonView& v, uint32_t block_row, uint32_t block_col, uint32_t chunk) {
  return kdu::kernels::view_table(v)[block_row * v.stride_h + block_col * v.stride_w + chunk];
}

// Depths up to 32 are instantiated with the depth as a constant (kDepth), so
// that the per-pixel copies of short depths have fixed sizes; kDepth = 0 takes
// the depth at run time.
template <uint32_t kDepth>
inline uint32_t depth_of(uint32_t runtime_depth) {
  return kDepth != 0 ? kDepth : runtime_depth;
}

// 8-bit: vector `group` (pixels 4 * group .. 4 * group + 3) of one row, depth
// block k.
template <uint32_t kDepth>
inline void pack_vector_b(uint8_t* dst, const uint8_t* row_src, uint32_t width, uint32_t runtime_depth,
                          uint32_t group, uint32_t k) {
  const uint32_t depth = depth_of<kDepth>(runtime_depth);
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
template <uint32_t kDepth>
void pack_b(const CroutonView& v, uint32_t rows_per_block, const uint8_t* src, uint32_t height, uint32_t width,
            uint32_t runtime_depth, bool whole_block_rows) {
  const uint32_t depth = depth_of<kDepth>(runtime_depth);
  const uint32_t chunks = (depth + 31) / 32;
  const uint32_t groups = whole_block_rows ? (width + 7) / 8 * 2 : (width + 3) / 4;
  const uint32_t row_elems = width * depth;
  for (uint32_t r = 0; r < height; ++r) {
    const uint8_t* row_src = src + r * row_elems;
    const uint32_t in_block = (r % rows_per_block) * kBlockRow;
    for (uint32_t g = 0; g < groups; ++g) {
      for (uint32_t k = 0; k < chunks; ++k) {
        uint8_t* dst = block_of(v, r / rows_per_block, g / 2, k) + in_block + (g % 2) * kVector;
        pack_vector_b<kDepth>(dst, row_src, width, depth, g, k);
      }
    }
  }
}

// 16-bit: vector `group` (pixels 2 * group and 2 * group + 1) of one row,
// depth block k: channel d of the even pixel at halfword 2d, of the odd one at
// 2d + 1.
template <uint32_t kDepth>
inline void pack_vector_h(uint8_t* dst, const uint16_t* row_src, uint32_t width, uint32_t runtime_depth,
                          uint32_t group, uint32_t k) {
  const uint32_t depth = depth_of<kDepth>(runtime_depth);
  const uint32_t first = 32 * k;
  const uint32_t n = depth - first < 32 ? depth - first : 32;
  uint16_t lanes[64] = {};
  if (n == 32 && 2 * group + 1 < width) {
    // Both pixels, a whole depth block: a plain interleave of two 64-byte runs.
    uint16_t a[32], b[32];
    std::memcpy(a, row_src + 2 * group * depth + first, 64);
    std::memcpy(b, row_src + (2 * group + 1) * depth + first, 64);
    for (uint32_t d = 0; d < 32; ++d) {
      lanes[2 * d] = a[d];
      lanes[2 * d + 1] = b[d];
    }
    std::memcpy(dst, lanes, kVector);
    return;
  }
  for (uint32_t p = 0; p < 2; ++p) {
    const uint32_t c = 2 * group + p;
    if (c >= width) continue;
    uint16_t px[32];
    std::memcpy(px, row_src + c * depth + first, 2 * n);
    for (uint32_t d = 0; d < n; ++d) lanes[2 * d + p] = px[d];
  }
  std::memcpy(dst, lanes, kVector);
}

template <uint32_t kDepth>
void pack_h(const CroutonView& v, const uint16_t* src, uint32_t height, uint32_t width, uint32_t runtime_depth,
            bool whole_block_rows) {
  const uint32_t depth = depth_of<kDepth>(runtime_depth);
  const uint32_t chunks = (depth + 31) / 32;
  const uint32_t groups = whole_block_rows ? (width + 3) / 4 * 2 : (width + 1) / 2;
  const uint32_t row_elems = width * depth;
  for (uint32_t r = 0; r < height; ++r) {
    const uint16_t* row_src = src + r * row_elems;
    const uint32_t in_block = (r % 8) * kBlockRow;
    for (uint32_t g = 0; g < groups; ++g) {
      for (uint32_t k = 0; k < chunks; ++k) {
        uint8_t* dst = block_of(v, r / 8, g / 2, k) + in_block + (g % 2) * kVector;
        pack_vector_h<kDepth>(dst, row_src, width, depth, g, k);
      }
    }
  }
}

using PackB = void (*)(const CroutonView&, uint32_t, const uint8_t*, uint32_t, uint32_t, uint32_t, bool);
using PackH = void (*)(const CroutonView&, const uint16_t*, uint32_t, uint32_t, uint32_t, bool);

template <uint32_t... kDepths>
constexpr std::array<PackB, sizeof...(kDepths)> pack_b_table(std::integer_sequence<uint32_t, kDepths...>) {
  return {pack_b<kDepths>...};
}
template <uint32_t... kDepths>
constexpr std::array<PackH, sizeof...(kDepths)> pack_h_table(std::integer_sequence<uint32_t, kDepths...>) {
  return {pack_h<kDepths>...};
}
constexpr auto kPackB = pack_b_table(std::make_integer_sequence<uint32_t, 33>{});
constexpr auto kPackH = pack_h_table(std::make_integer_sequence<uint32_t, 33>{});

void pack_b_any(const CroutonView& v, uint32_t rows_per_block, const uint8_t* src, uint32_t height, uint32_t width,
                uint32_t depth, bool whole_block_rows) {
  if (height == 0 || width == 0 || depth == 0) return;
  const PackB pack = depth <= 32 ? kPackB[depth] : depth == 64 ? pack_b<64> : pack_b<0>;
  pack(v, rows_per_block, src, height, width, depth, whole_block_rows);
}

void pack_h_any(const CroutonView& v, const uint16_t* src, uint32_t height, uint32_t width, uint32_t depth,
                bool whole_block_rows) {
  if (height == 0 || width == 0 || depth == 0) return;
  kPackH[depth <= 32 ? depth : 0](v, src, height, width, depth, whole_block_rows);
}

}  // namespace

extern "C" {

void convert_to_crouton_b(const CroutonView* out, uint32_t rows_per_block, const uint8_t* src) {
  if (out->height == 1 && out->width == 1) {
    convert_to_crouton_b_1x1(out, src);
  } else if (out->depth % 32 == 0 && out->depth != 0 && kdu::movement::cpu_has_avx512()) {
    kdu::movement::avx512::to_crouton_b_deep(*out, rows_per_block, src);
  } else if (out->depth % 32 == 0 && out->depth != 0 && kdu::movement::cpu_has_avx2()) {
    kdu::movement::avx2::to_crouton_b_deep(*out, rows_per_block, src);
  } else if (out->depth <= 32) {
    convert_to_crouton_b_short(out, rows_per_block, src);
  } else if (out->depth == 64) {
    convert_to_crouton_b_d64(out, rows_per_block, src);
  } else {
    pack_b_any(*out, rows_per_block, src, out->height, out->width, out->depth, false);
  }
}

void convert_to_crouton_b_1x1(const CroutonView* out, const uint8_t* src) {
  // One pixel: vector 0 of row 0 of every depth block.
  pack_b_any(*out, 8, src, 1, 1, out->depth, false);
}

void convert_to_crouton_b_short(const CroutonView* out, uint32_t rows_per_block, const uint8_t* src) {
  const CroutonView& v = *out;
  if (v.depth <= 16) {
    convert_to_crouton_b_d16(out, rows_per_block, src, v.height, v.width, v.depth, 1, 1);
  } else {
    // Depth 17 to 32: whole block rows, channels past the depth zero.
    pack_b_any(v, rows_per_block, src, v.height, v.width, v.depth, true);
  }
}

void convert_to_crouton_b_d16(const CroutonView* out, uint32_t rows_per_block, const uint8_t* src, uint32_t height,
                              uint32_t width, uint32_t depth, uint32_t /*stride_h*/, uint32_t /*stride_w*/) {
  pack_b_any(*out, rows_per_block, src, height, width, depth, false);
}

void convert_to_crouton_b_d64(const CroutonView* out, uint32_t rows_per_block, const uint8_t* src) {
  pack_b_any(*out, rows_per_block, src, out->height, out->width, 64, false);
}

void convert_to_crouton_h(const CroutonView* out, const uint16_t* src) {
  if (out->depth <= 32) {
    convert_to_crouton_h_short(out, src);
  } else {
    pack_h_any(*out, src, out->height, out->width, out->depth, false);
  }
}

void convert_to_crouton_h_short(const CroutonView* out, const uint16_t* src) {
  const CroutonView& v = *out;
  if (v.depth == 3 || v.depth > 16) {
    // Depth 3 packs pixel pairs into the first 12 bytes of their vectors;
    // depths 17 to 32 write whole block rows.
    pack_h_any(v, src, v.height, v.width, v.depth, v.depth > 16);
  } else {
    convert_to_crouton_h_d16(out, src, v.height, v.width, v.depth, 1, 1);
  }
}

void convert_to_crouton_h_d16(const CroutonView* out, const uint16_t* src, uint32_t height, uint32_t width,
                              uint32_t depth, uint32_t /*stride_h*/, uint32_t /*stride_w*/) {
  pack_h_any(*out, src, height, width, depth, false);
}

}  // extern "C"
