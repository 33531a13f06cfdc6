// Crouton width converters and the partial store of a vector pair.
#include "kernels/crouton_width.h"

#include <algorithm>
#include <cstring>

namespace {

inline uint8_t* block(const CroutonView& v, uint32_t hb, uint32_t wb, uint32_t db) {
  return kdu::kernels::view_table(v)[hb * v.stride_h + wb * v.stride_w + db];
}

inline uint32_t ceil_div(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

// Halfword of pixel p (0..3) of a 16-bit block row, channel k.
inline uint32_t h_index(uint32_t row, uint32_t p, uint32_t k) { return row * 128 + (p >> 1) * 64 + k * 2 + (p & 1); }

// Walks every (8-bit half row, 16-bit row) pair the views name.
template <typename Fn>
void for_each_half_row(const CroutonView& v8, const CroutonView& v16, const CroutonView& dims, Fn fn) {
  const uint32_t nd = ceil_div(dims.depth, 32), nh = ceil_div(dims.height, 8), nj = ceil_div(dims.width, 4);
  for (uint32_t db = 0; db < nd; ++db)
    for (uint32_t hb = 0; hb < nh; ++hb)
      for (uint32_t j = 0; j < nj; ++j) {
        uint8_t* b8 = block(v8, hb, j / 2, db) + (j & 1) * 128;
        auto* b16 = reinterpret_cast<uint16_t*>(block(v16, hb, j, db));
        for (uint32_t r = 0; r < 8; ++r) fn(b8 + r * 256, b16, r);
      }
}

template <typename Narrow>
void u16_to_u8(const CroutonView* out, const CroutonView* in, Narrow narrow) {
  for_each_half_row(*out, *in, *out, [&](uint8_t* row8, const uint16_t* b16, uint32_t r) {
    for (uint32_t p = 0; p < 4; ++p)
      for (uint32_t k = 0; k < 32; ++k) row8[p * 32 + k] = narrow(b16[h_index(r, p, k)]);
  });
}

template <typename Widen>
void u8_to_u16(const CroutonView* out, const CroutonView* in, Widen widen) {
  for_each_half_row(*in, *out, *out, [&](const uint8_t* row8, uint16_t* b16, uint32_t r) {
    for (uint32_t p = 0; p < 4; ++p)
      for (uint32_t k = 0; k < 32; ++k) b16[h_index(r, p, k)] = widen(row8[p * 32 + k]);
  });
}

}  // namespace

extern "C" {

void convert_same_quant_crouton_u16_to_u8(const CroutonView* out, const CroutonView* in) {
  u16_to_u8(out, in, [](uint16_t v) { return uint8_t(std::min<uint32_t>(v, 255u)); });
}
void convert_256_crouton_u16_to_u8(const CroutonView* out, const CroutonView* in) {
  u16_to_u8(out, in, [](uint16_t v) { return uint8_t(std::min<uint32_t>((uint32_t(v) + 128u) >> 8, 255u)); });
}
void convert_same_quant_crouton_u8_to_u16(const CroutonView* out, const CroutonView* in) {
  u8_to_u16(out, in, [](uint8_t v) { return uint16_t(v); });
}
void convert_256_crouton_u8_to_u16(const CroutonView* out, const CroutonView* in) {
  u8_to_u16(out, in, [](uint8_t v) { return uint16_t(uint32_t(v) << 8); });
}

void vmemu_partial_store(void* dst, uint32_t n, const void* pair) {
  std::memcpy(dst, pair, std::min<uint32_t>(n, 256u));
}

}  // extern "C"
