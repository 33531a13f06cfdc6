// Width converters between 8-bit and 16-bit crouton blocks.
#include "kernels/crouton_width_convert.h"

namespace {

using kdu::kernels::view_table;

// Calls f(byte element, halfword element) for every element of the block rows
// the converters walk (see the header).
template <typename F>
void walk_pairs(CroutonView const& v8, CroutonView const& v16, F&& f) {
  uint8_t* const* t8 = view_table(v8);
  uint8_t* const* t16 = view_table(v16);
  // All three extents come from the 16-bit view, whichever side is the output, and round up to
  // whole blocks: a width of 5 gives two 4-column blocks, and their padding lanes are converted
  // too.
  const uint32_t dblocks = (v16.depth + 31) / 32;
  const uint32_t rgroups = (v16.height + 7) / 8;
  const uint32_t cblocks = (v16.width + 3) / 4;
  for (uint32_t z = 0; z < dblocks; ++z)
    for (uint32_t g = 0; g < rgroups; ++g)
      for (uint32_t j = 0; j < cblocks; ++j) {
        // An 8-bit block spans 8 columns and a 16-bit block 4, so two values of j share one byte
        // block: j = 3 uses byte block 1, columns 4 to 7.
        uint8_t* b8 = t8[g * v8.stride_h + (j / 2) * v8.stride_w + z];
        auto* b16 = reinterpret_cast<uint16_t*>(t16[g * v16.stride_h + j * v16.stride_w + z]);
        for (uint32_t r = 0; r < 8; ++r)
          for (uint32_t c = 0; c < 4; ++c)
            for (uint32_t ch = 0; ch < 32; ++ch)
              f(b8[r * 256 + ((j & 1) * 4 + c) * 32 + ch], b16[r * 128 + (c >> 1) * 64 + ch * 2 + (c & 1)]);
      }
}

}  // namespace

extern "C" {

void convert_same_quant_crouton_u16_to_u8(CroutonView const* out, CroutonView const* in) {
  walk_pairs(*out, *in, [](uint8_t& b, uint16_t& h) { b = uint8_t(h > 255 ? 255 : h); });
}

void convert_256_crouton_u16_to_u8(CroutonView const* out, CroutonView const* in) {
  // Adding 128 before the shift rounds to nearest: 127 gives 0 and 128 gives 1. From 65408 up the
  // result is 256, so the clamp keeps it from wrapping to 0.
  walk_pairs(*out, *in, [](uint8_t& b, uint16_t& h) {
    const uint32_t v = (uint32_t(h) + 128) >> 8;
    b = uint8_t(v > 255 ? 255 : v);
  });
}

// walk_pairs takes the 8-bit view first, so widening passes the input before the output.
void convert_same_quant_crouton_u8_to_u16(CroutonView const* out, CroutonView const* in) {
  walk_pairs(*in, *out, [](uint8_t& b, uint16_t& h) { h = b; });
}

void convert_256_crouton_u8_to_u16(CroutonView const* out, CroutonView const* in) {
  walk_pairs(*in, *out, [](uint8_t& b, uint16_t& h) { h = uint16_t(uint32_t(b) << 8); });
}

}  // extern "C"
