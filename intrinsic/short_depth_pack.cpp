// Short-depth flat-to-crouton packers: the general im2col gathers (which with
// a 1 x 1 patch and stride 1 pack depths below 32), the 16-bit depth-3 packer
// and the block-row copy.
#include <cstring>

#include "kernels/crouton_width.h"

namespace {

inline uint8_t* block(const CroutonView& v, uint32_t hb, uint32_t wb, uint32_t db) {
  return kdu::kernels::view_table(v)[hb * v.stride_h + wb * v.stride_w + db];
}

// Slot of 8-bit pixel (h, w) (32 bytes) and of 16-bit pixel (h, w): channel k
// at slot[k * 2] (halfwords; the two columns of a pair interleave).
inline uint8_t* slot_b(const CroutonView& v, uint32_t h, uint32_t w) {
  return block(v, h / 8, w / 8, 0) + (h % 8) * 256 + (w % 8) * 32;
}
inline uint16_t* slot_h(const CroutonView& v, uint32_t h, uint32_t w) {
  auto* b = reinterpret_cast<uint16_t*>(block(v, h / 8, w / 4, 0));
  return b + (h % 8) * 128 + ((w % 4) >> 1) * 64 + (w & 1);
}

template <typename E, typename Slot>
void im2col(const CroutonView& out, const E* in, uint32_t in_h, uint32_t in_w, uint32_t d, uint32_t ph, uint32_t pw,
            uint32_t sh, uint32_t sw, Slot slot_of) {
  const uint64_t total = uint64_t(in_h) * in_w * d;
  for (uint32_t h = 0; h < out.height; ++h)
    for (uint32_t w = 0; w < out.width; ++w) {
      E vals[32] = {};
      for (uint32_t i = 0; i < ph; ++i) {
        uint32_t row = h * sh + i;
        if (in_h != 0 && row >= in_h) row = in_h - 1;
        for (uint32_t j = 0; j < pw; ++j)
          for (uint32_t c = 0; c < d; ++c) {
            const uint64_t at = (uint64_t(row) * in_w + uint64_t(w) * sw + j) * d + c;
            const uint32_t ch = (i * pw + j) * d + c;
            if (ch < 32) vals[ch] = at < total ? in[at] : E(0);
          }
      }
      slot_of(h, w, vals);
    }
}

}  // namespace

extern "C" {

void inconv_im2col_general_b(const CroutonView* out, uint32_t, const uint8_t* in, uint32_t in_h, uint32_t in_w,
                             uint32_t d, uint32_t ph, uint32_t pw, uint32_t sh, uint32_t sw) {
  im2col<uint8_t>(*out, in, in_h, in_w, d, ph, pw, sh, sw,
                  [&](uint32_t h, uint32_t w, const uint8_t* vals) { std::memcpy(slot_b(*out, h, w), vals, 32); });
}

void inconv_im2col_general_h(const CroutonView* out, const uint16_t* in, uint32_t in_h, uint32_t in_w, uint32_t d,
                             uint32_t ph, uint32_t pw, uint32_t sh, uint32_t sw) {
  im2col<uint16_t>(*out, in, in_h, in_w, d, ph, pw, sh, sw, [&](uint32_t h, uint32_t w, const uint16_t* vals) {
    uint16_t* s = slot_h(*out, h, w);
    for (uint32_t k = 0; k < 32; ++k) s[k * 2] = vals[k];
  });
}

void pack_flat_to_crouton_h_d3(const CroutonView* out, const uint16_t* in, uint32_t row_len, uint32_t out_h) {
  for (uint32_t h = 0; h < out_h; ++h)
    for (uint32_t w = 0; w < out->width; ++w) {
      uint16_t* s = slot_h(*out, h, w);
      const uint16_t* p = in + uint64_t(h) * row_len + uint64_t(w) * 3;
      for (uint32_t k = 0; k < 32; ++k) s[k * 2] = k < 3 ? p[k] : uint16_t(0);
    }
}

void crouton_copy_blocks_b(uint8_t* const* out_table, uint8_t* const* in_table, uint32_t n, uint32_t rows,
                           uint32_t out_row_entries, uint32_t in_row_entries) {
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t i = 0; i < n; ++i)
      std::memcpy(out_table[r * out_row_entries + i], in_table[r * in_row_entries + i], 2048);
}

}  // extern "C"
