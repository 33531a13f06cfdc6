// Crouton-to-flat conversions: one batch of an 8-bit or 16-bit crouton tensor
// into dense flat rows (width x depth elements per row, rows a stride apart),
// and all batches of a 1 x 1 8-bit tensor. Each output element is written
// exactly once and nothing beside the rows' elements is written; the input is
// read in whole 32-channel slots of the blocks that hold the elements.
#include <array>
#include <cstring>
#include <utility>

#include "asm/crouton_convert_internal.h"
#include "kernels/crouton_packing.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "from_crouton_i";

namespace {

inline const uint8_t* block_of(const CroutonView& v, uint32_t block_row, uint32_t block_col, uint32_t chunk) {
  return kdu::kernels::view_table(v)[block_row * v.stride_h + block_col * v.stride_w + chunk];
}

// Depths up to 32 (and 64) are instantiated with the depth as a constant
// (kDepth), so that the per-pixel copies of short depths have fixed sizes;
// kDepth = 0 takes the depth at run time.
template <uint32_t kDepth>
inline uint32_t depth_of(uint32_t runtime_depth) {
  return kDepth != 0 ? kDepth : runtime_depth;
}

// The 8-bit conversion of every depth: for each row, pixel and depth block,
// the pixel's min(32, depth - 32 k) channels of that block. With depth 32 a
// block row is 8 pixels of consecutive output bytes and goes as one copy.
template <uint32_t kDepth>
void flatten_b(uint8_t* out, const CroutonView& v, uint32_t rows_per_block, int32_t row_stride) {
  const uint32_t height = v.height;
  const uint32_t width = v.width;
  const uint32_t depth = depth_of<kDepth>(v.depth);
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
        std::memcpy(px + 32 * k, block_of(v, block_row, w / 8, k) + slot, n);
      }
    }
  }
}

// 16-bit: channel d of column w sits at halfword (w / 2 mod 2) * 64 + 2 d +
// w mod 2 of the row.
template <uint32_t kDepth>
void flatten_h(uint16_t* out, const CroutonView& v, int32_t row_stride) {
  const uint32_t height = v.height;
  const uint32_t width = v.width;
  const uint32_t depth = depth_of<kDepth>(v.depth);
  const uint32_t chunks = (depth + 31) / 32;
  for (uint32_t h = 0; h < height; ++h) {
    uint16_t* row = out + static_cast<int32_t>(h) * row_stride;
    uint32_t w = 0;
    if (depth % 32 == 0) {
      // Whole depth blocks: both columns of a pair from one 128-byte half row.
      for (; w + 1 < width; w += 2) {
        const uint32_t half = (h % 8) * 128 + ((w / 2) % 2) * 64;
        for (uint32_t k = 0; k < chunks; ++k) {
          uint16_t lanes[64], a[32], b[32];
          std::memcpy(lanes, reinterpret_cast<const uint16_t*>(block_of(v, h / 8, w / 4, k)) + half, 128);
          for (uint32_t d = 0; d < 32; ++d) {
            a[d] = lanes[2 * d];
            b[d] = lanes[2 * d + 1];
          }
          std::memcpy(row + w * depth + 32 * k, a, 64);
          std::memcpy(row + (w + 1) * depth + 32 * k, b, 64);
        }
      }
    }
    for (; w < width; ++w) {
      uint16_t* px = row + w * depth;
      const uint32_t lane0 = (h % 8) * 128 + ((w / 2) % 2) * 64 + w % 2;
      for (uint32_t k = 0; k < chunks; ++k) {
        const auto* block = reinterpret_cast<const uint16_t*>(block_of(v, h / 8, w / 4, k));
        const uint32_t n = depth - 32 * k < 32 ? depth - 32 * k : 32;
        const uint16_t* lanes = block + lane0;
        uint16_t vals[32];
        for (uint32_t d = 0; d < n; ++d) vals[d] = lanes[2 * d];
        std::memcpy(px + 32 * k, vals, 2 * n);
      }
    }
  }
}

using FlattenB = void (*)(uint8_t*, const CroutonView&, uint32_t, int32_t);
using FlattenH = void (*)(uint16_t*, const CroutonView&, int32_t);

template <uint32_t... kDepths>
constexpr std::array<FlattenB, sizeof...(kDepths)> flatten_b_table(std::integer_sequence<uint32_t, kDepths...>) {
  return {flatten_b<kDepths>...};
}
template <uint32_t... kDepths>
constexpr std::array<FlattenH, sizeof...(kDepths)> flatten_h_table(std::integer_sequence<uint32_t, kDepths...>) {
  return {flatten_h<kDepths>...};
}
constexpr auto kFlattenB = flatten_b_table(std::make_integer_sequence<uint32_t, 33>{});
constexpr auto kFlattenH = flatten_h_table(std::make_integer_sequence<uint32_t, 33>{});

void flatten_b_any(uint8_t* out, const CroutonView& v, uint32_t rows_per_block, int32_t row_stride) {
  if (v.height == 0 || v.width == 0 || v.depth == 0) return;
  const uint32_t d = v.depth;
  const FlattenB f = d <= 32 ? kFlattenB[d] : d == 64 ? flatten_b<64> : flatten_b<0>;
  f(out, v, rows_per_block, row_stride);
}

void flatten_h_any(uint16_t* out, const CroutonView& v, int32_t row_stride) {
  if (v.height == 0 || v.width == 0 || v.depth == 0) return;
  kFlattenH[v.depth <= 32 ? v.depth : 0](out, v, row_stride);
}

}  // namespace

extern "C" {

void convert_from_crouton_b(uint8_t* out, const CroutonView* in, uint32_t rows_per_block, int32_t row_stride) {
  const uint32_t depth = in->depth;
  if (depth % 32 == 0 && depth != 0 && kdu::movement::cpu_has_avx512()) {
    kdu::movement::avx512::from_crouton_b_deep(out, *in, rows_per_block, row_stride);
  } else if (depth % 32 == 0 && depth != 0 && kdu::movement::cpu_has_avx2()) {
    kdu::movement::avx2::from_crouton_b_deep(out, *in, rows_per_block, row_stride);
  } else if (depth <= 16) {
    convert_from_crouton_b_d16(out, in, rows_per_block, row_stride);
  } else if (depth <= 32) {
    convert_from_crouton_b_d32(out, in, rows_per_block, row_stride);
  } else if (depth <= 64) {
    convert_from_crouton_b_d64(out, in, rows_per_block, row_stride);
  } else {
    // Aligned deep tensors (depth, address and stride multiples of 128, width
    // a multiple of 4) and all others: the same element copy.
    flatten_b_any(out, *in, rows_per_block, row_stride);
  }
}

void convert_from_crouton_b_d16(uint8_t* out, const CroutonView* in, uint32_t rows_per_block, int32_t row_stride) {
  if (in->depth > 16) {
    NN_LOG("%s:89:ERROR:Convert from crouton implementation for depth <= 16 called for depth > 16\n");
    return;
  }
  flatten_b_any(out, *in, rows_per_block, row_stride);
}

void convert_from_crouton_b_d32(uint8_t* out, const CroutonView* in, uint32_t rows_per_block, int32_t row_stride) {
  flatten_b_any(out, *in, rows_per_block, row_stride);
}

void convert_from_crouton_b_d64(uint8_t* out, const CroutonView* in, uint32_t rows_per_block, int32_t row_stride) {
  flatten_b_any(out, *in, rows_per_block, row_stride);
}

void convert_from_crouton_h(uint16_t* out, const CroutonView* in, int32_t row_stride) {
  if (in->depth <= 32) {
    convert_from_crouton_h_d32(out, in, row_stride);
  } else {
    flatten_h_any(out, *in, row_stride);
  }
}

void convert_from_crouton_h_d32(uint16_t* out, const CroutonView* in, int32_t row_stride) {
  flatten_h_any(out, *in, row_stride);
}

void convert_from_crouton_h_d16(uint16_t* out, const CroutonView* in, int32_t row_stride) {
  flatten_h_any(out, *in, row_stride);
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
