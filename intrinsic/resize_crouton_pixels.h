#pragma once
// Pixel addressing shared by the 8-bit crouton resize kernels: an index
// clamped into an axis, and the 32 channels of a pixel of one depth block.
#include <cstdint>

#include "kernels/kernel_conventions.h"

namespace kdu::kernels::resize_pixels {

inline uint32_t clamp_to(int64_t x, uint32_t n) {
  return uint32_t(x < 0 ? 0 : (x >= int64_t(n) ? int64_t(n) - 1 : x));
}

// Pixel (y, x) of depth block db of an 8-bit view: its 32 channels.
struct PixelsB {
  uint8_t* const* table;
  uint32_t sh, sw;
  explicit PixelsB(CroutonView const& v) : table(view_table(v)), sh(v.stride_h), sw(v.stride_w) {}
  uint8_t* row(uint32_t db, uint32_t y, uint32_t bx) const { return table[(y >> 3) * sh + bx * sw + db] + (y & 7) * 256; }
  uint8_t* at(uint32_t db, uint32_t y, uint32_t x) const { return row(db, y, x >> 3) + (x & 7) * 32; }
};

}  // namespace kdu::kernels::resize_pixels
