// Arg-max / arg-min over the channels of every pixel of an 8-bit crouton view.
//
// Every value becomes a key that sorts the wanted extreme first and, among
// equal values, the lowest channel: the value is flipped (x ^ 0x7F for the
// maximum, x ^ 0x80 for the minimum) and read as a signed byte. Within one
// 32-channel block the key is 16 bits (value in the high byte, channel in the
// block in the low byte; lanes past the depth get the key 0x7FFF, which loses
// to every real key); across blocks it is widened to 32 bits (value in the top
// byte, channel over the whole depth in the low 24 bits).
#include "kernels/argminmax_depth.h"

namespace {

inline int32_t block_best_key(const uint8_t* px, uint32_t lanes, uint8_t flip) {
  int32_t best = 0x7FFF;
  for (uint32_t k = 0; k < lanes; ++k) {
    const int32_t v = static_cast<int8_t>(static_cast<uint8_t>(px[k] ^ flip));
    const int32_t key = v * 256 + static_cast<int32_t>(k);
    if (key < best) best = key;
  }
  return best;
}

}  // namespace

extern "C" void cwu_argminmax_depth_crouton_b(int32_t* out, const CroutonView* in, uint32_t rows_per_block,
                                              uint32_t max_flag) {
  const uint8_t flip = max_flag != 0 ? 0x7F : 0x80;
  const uint32_t rpb = rows_per_block != 0 ? rows_per_block : 8;
  uint8_t* const* table = kdu::kernels::view_table(*in);
  const uint32_t depth = in->depth;
  const uint32_t nblocks_d = (depth + 31) / 32;
  for (uint32_t y = 0; y < in->height; ++y) {
    for (uint32_t x = 0; x < in->width; ++x) {
      const uint32_t entry = (y / rpb) * in->stride_h + (x / 8) * in->stride_w;
      const uint32_t offset = (y % rpb) * 256 + (x % 8) * 32;
      int32_t best = INT32_MAX;
      for (uint32_t g = 0; g < nblocks_d; ++g) {
        const uint32_t lanes = depth - 32 * g < 32 ? depth - 32 * g : 32;
        const int32_t k16 = block_best_key(table[entry + g] + offset, lanes, flip);
        // Widen: the signed value byte on top, the channel over the whole depth below.
        const int32_t value = k16 >> 8;
        const uint32_t channel = 32 * g + static_cast<uint32_t>(k16 & 0xFF);
        const int32_t k32 = static_cast<int32_t>(static_cast<uint32_t>(value) << 24 | channel);
        if (k32 < best) best = k32;
      }
      out[y * in->width + x] = nblocks_d == 0 ? 0 : static_cast<int32_t>(static_cast<uint32_t>(best) & 0xFFFFFFu);
    }
  }
}
