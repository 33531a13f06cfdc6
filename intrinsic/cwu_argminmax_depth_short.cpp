// Arg-min and arg-max over at most 32 channels of 8-bit crouton pixels: the
// one-chunk view form and the block-table form. Keys as in the general
// kernel: the value flipped so that the wanted extreme is the smallest
// signed byte, in the high byte, the channel in the low byte; lanes past the
// depth never win.
#include "kernels/argminmax_depth.h"

namespace {

inline uint32_t best_channel(const uint8_t* px, uint32_t lanes, uint8_t flip) {
  int32_t best = 0x7FFF;
  for (uint32_t k = 0; k < lanes; ++k) {
    const int32_t key = int32_t(static_cast<int8_t>(uint8_t(px[k] ^ flip))) * 256 + int32_t(k);
    if (key < best) best = key;
  }
  return lanes == 0 ? 0u : uint32_t(best & 0xFF);
}

}  // namespace

extern "C" void cwu_argminmax_depth_dLE32_crouton_b(int32_t* out, const CroutonView* in, uint32_t rows_per_block,
                                                    uint32_t mode) {
  const uint8_t flip = mode != 0 ? 0x7F : 0x80;
  const uint32_t rpb = rows_per_block != 0 ? rows_per_block : 8;
  uint8_t* const* table = kdu::kernels::view_table(*in);
  const uint32_t lanes = in->depth < 32 ? in->depth : 32;
  for (uint32_t y = 0; y < in->height; ++y)
    for (uint32_t x = 0; x < in->width; ++x) {
      const uint8_t* px = table[(y / rpb) * in->stride_h + (x / 8) * in->stride_w] + (y % rpb) * 256 + (x % 8) * 32;
      out[y * in->width + x] = int32_t(best_channel(px, lanes, flip));
    }
}

extern "C" void cwu_argminmax_depth_short_b(uint8_t* const* out, uint8_t* const* in, uint32_t depth, uint32_t blocks,
                                            uint32_t mode) {
  const uint8_t flip = mode != 0 ? 0x7F : 0x80;
  const uint32_t lanes = depth < 32 ? depth : 32;
  for (uint32_t i = 0; i < blocks; ++i)
    for (uint32_t p = 0; p < 64; ++p) {
      const uint8_t c = uint8_t(best_channel(in[i] + 32 * p, lanes, flip));
      uint8_t* o = out[i] + 32 * p;
      o[0] = c;
      for (uint32_t k = 1; k < 32; ++k) o[k] = 0;
    }
}
