#pragma once
// Tile buffers for tests: 128-byte aligned, filled with a sentinel, and read
// or written element by element in either 16-bit order.
#include <cstdint>
#include <cstring>

#include "../tensor_layouts/tensor_test_util.h"
#include "tensor/tile.h"

namespace kdu_test {

constexpr uint8_t kSentinel = 0xEE;

struct Tile {
  alignas(128) uint8_t b[2048];
  Tile() { std::memset(b, kSentinel, sizeof b); }
  void* p() { return b; }
};

inline uint32_t tile_offset(unsigned e, unsigned r, unsigned c, unsigned k, bool plain16) {
  if (e == 2 && !plain16) return 256 * r + 128 * (c / 2) + 4 * k + 2 * (c % 2);
  return 256 * r + 32 * e * c + e * k;
}
inline uint32_t tile_get(uint8_t const* buf, unsigned e, unsigned r, unsigned c, unsigned k, bool plain16 = false) {
  uint32_t v = 0;
  std::memcpy(&v, buf + tile_offset(e, r, c, k, plain16), e);
  return v;
}
inline void tile_set(uint8_t* buf, unsigned e, unsigned r, unsigned c, unsigned k, uint32_t v, bool plain16 = false) {
  std::memcpy(buf + tile_offset(e, r, c, k, plain16), &v, e);
}
inline uint32_t sentinel(unsigned e) { return e == 1 ? 0xEEu : e == 2 ? 0xEEEEu : 0xEEEEEEEEu; }

// Every tile element (r < rows) that stands for an element inside the
// tensor's logical dims holds that element; returns the number that do not.
inline unsigned tile_mismatches(Tensor const& t, uint8_t const* buf, unsigned e, unsigned rows, unsigned b, int h,
                                int w, int d, bool plain16 = false) {
  const auto dims = t.get_dims_4();
  unsigned bad = 0;
  for (unsigned r = 0; r < rows; ++r)
    for (unsigned c = 0; c < 8 / e; ++c)
      for (unsigned k = 0; k < 32; ++k) {
        const long hh = h + long(r), ww = w + long(c), dd = d + long(k);
        if (hh < 0 || ww < 0 || dd < 0 || hh >= long(dims[1]) || ww >= long(dims[2]) || dd >= long(dims[3])) continue;
        if (tile_get(buf, e, r, c, k, plain16) != get_raw(t, e, b, hh, ww, dd)) ++bad;
      }
  return bad;
}

}  // namespace kdu_test
