// The depth arg-max / arg-min variants beside the 8-bit crouton kernel: a
// flat 8-bit row, and 16-bit crouton views by direct comparison and by 32-bit
// keys. Among equal values the lowest channel wins in every variant.
#include "kernels/argminmax_depth.h"

#include <cstddef>

namespace {

// The 8-bit keys of the crouton kernel over one pixel's channels.
int32_t best_channel_b(const uint8_t* px, uint32_t depth, uint8_t flip) {
  int32_t best = INT32_MAX;
  for (uint32_t g = 0; 32 * g < depth; ++g) {
    const uint32_t lanes = depth - 32 * g < 32 ? depth - 32 * g : 32;
    int32_t k16 = 0x7FFF;  // lanes past the depth lose to every real key
    for (uint32_t k = 0; k < lanes; ++k) {
      const int32_t v = static_cast<int8_t>(static_cast<uint8_t>(px[32 * g + k] ^ flip));
      const int32_t key = v * 256 + static_cast<int32_t>(k);
      if (key < k16) k16 = key;
    }
    const int32_t value = k16 >> 8;
    const uint32_t channel = 32 * g + static_cast<uint32_t>(k16 & 0xFF);
    const int32_t k32 = static_cast<int32_t>(static_cast<uint32_t>(value) << 24 | channel);
    if (k32 < best) best = k32;
  }
  return depth == 0 ? 0 : static_cast<int32_t>(static_cast<uint32_t>(best) & 0xFFFFFFu);
}

// Halfword (row, col, ch) of a 16-bit view whose first block starts at its
// corner: rows and columns past a block's edge come from the blocks stride_h
// and stride_w entries further on, channel slices are consecutive entries.
inline uint16_t halfword_at(const CroutonView& v, uint32_t rpb, uint32_t row, uint32_t col, uint32_t ch) {
  uint8_t* const* table = kdu::kernels::view_table(v);
  const uint8_t* block = table[(row / rpb) * v.stride_h + (col / 4) * v.stride_w + ch / 32];
  const auto* h = reinterpret_cast<const uint16_t*>(block);
  return h[(row % rpb) * 128 + ((col / 2) % 2) * 64 + (ch % 32) * 2 + col % 2];
}

}  // namespace

extern "C" void argminmax_depth_flat_b(int32_t* out, const uint8_t* in, uint32_t pixels, uint32_t depth,
                                       uint32_t max_flag) {
  const uint8_t flip = max_flag != 0 ? 0x7F : 0x80;
  for (uint32_t p = 0; p < pixels; ++p) out[p] = best_channel_b(in + size_t(p) * depth, depth, flip);
}

extern "C" void argminmax_depth_crouton_h(int32_t* out, const CroutonView* in, uint32_t rows_per_block,
                                          uint32_t max_flag) {
  const uint32_t rpb = rows_per_block != 0 ? rows_per_block : 8;
  for (uint32_t y = 0; y < in->height; ++y) {
    for (uint32_t x = 0; x < in->width; ++x) {
      uint32_t best = 0;
      uint16_t best_value = in->depth != 0 ? halfword_at(*in, rpb, y, x, 0) : 0;
      for (uint32_t c = 1; c < in->depth; ++c) {
        const uint16_t v = halfword_at(*in, rpb, y, x, c);
        if (max_flag != 0 ? v > best_value : v < best_value) {
          best_value = v;
          best = c;
        }
      }
      out[y * in->width + x] = static_cast<int32_t>(best);
    }
  }
}

extern "C" void argminmax_depth_crouton_h_keys(int32_t* out, const CroutonView* in, uint32_t rows_per_block,
                                               uint32_t max_flag) {
  const uint32_t rpb = rows_per_block != 0 ? rows_per_block : 8;
  const uint16_t flip = max_flag != 0 ? 0x7FFF : 0x8000;
  for (uint32_t y = 0; y < in->height; ++y) {
    for (uint32_t x = 0; x < in->width; ++x) {
      int32_t best = INT32_MAX;
      for (uint32_t c = 0; c < in->depth && c < 65536; ++c) {
        const int32_t v = static_cast<int16_t>(static_cast<uint16_t>(halfword_at(*in, rpb, y, x, c) ^ flip));
        const int32_t key = static_cast<int32_t>(static_cast<uint32_t>(v) << 16 | c);
        if (key < best) best = key;
      }
      out[y * in->width + x] = in->depth == 0 ? 0 : static_cast<int32_t>(static_cast<uint32_t>(best) & 0xFFFFu);
    }
  }
}
