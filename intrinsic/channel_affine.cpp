// Per-channel affine maps of 8- and 16-bit crouton views, element by element
// through the crouton addressing of kernel_conventions.h.
#include "kernels/channel_affine.h"

namespace {

// Takes 64-bit values so that callers can saturate before they narrow.
int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

extern "C" {

// mult and offset need an entry for each of the out->depth channels. The loops run over out's
// extents alone, so in must cover them.
void channel_affine_h(CroutonView const* out, CroutonView const* in, int16_t const* mult, int32_t const* offset,
                      uint32_t requant_word, uint32_t zero_word) {
  for (uint32_t r = 0; r < out->height; ++r)
    for (uint32_t col = 0; col < out->width; ++col)
      for (uint32_t c = 0; c < out->depth; ++c) {
        const uint16_t x = *kdu::kernels::crouton_element_h(*in, 0, r, col, c);
        // Flipping the top bit re-centres the unsigned value on zero: 0x8000 becomes 0 and 0
        // becomes -32768.
        const int64_t xs = int16_t(uint16_t(x ^ 0x8000u));
        // The 64-bit sum cannot overflow, and the clamp makes the int32_t cast below lossless.
        const int64_t v = clamp64(xs * mult[c] + offset[c], INT32_MIN, INT32_MAX);
        *kdu::kernels::crouton_element_h(*out, 0, r, col, c) =
            uint16_t(kdu::kernels::requantize_value(int32_t(v), 0, zero_word, requant_word, true));
      }
}

void channel_affine_b(CroutonView const* out, CroutonView const* in, int16_t const* mult, int32_t const* offset,
                      uint32_t requant_word, uint32_t zero_word) {
  for (uint32_t r = 0; r < out->height; ++r)
    for (uint32_t col = 0; col < out->width; ++col)
      for (uint32_t c = 0; c < out->depth; ++c) {
        const uint8_t x = *kdu::kernels::crouton_element_b(*in, 0, r, col, c);
        const int64_t xs = int8_t(uint8_t(x ^ 0x80u));
        // This form saturates to 16 bits: x = 200 gives xs = 72, and with mult 1000 and offset 0
        // the 72000 is held at 32767.
        const int64_t v = clamp64(xs * mult[c] + offset[c], INT16_MIN, INT16_MAX);
        *kdu::kernels::crouton_element_b(*out, 0, r, col, c) =
            uint8_t(kdu::kernels::requantize_value(int32_t(v), 0, zero_word, requant_word, false));
      }
}

}  // extern "C"
