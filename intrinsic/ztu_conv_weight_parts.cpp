// A weight entry of the 16-bit word form as the 16-bit pairs of one octet
// of outputs, one weight at a time (the reference of the AVX2 form).
#include "ztu_conv_weight_parts.h"

namespace kdu_mu {

void split_weight_pairs(int16_t* hi, int16_t* lo, int32_t const* rows) {
  for (uint32_t c = 0; c < 32; ++c)
    for (uint32_t k = 0; k < 8; ++k) {
      const int32_t v = rows[32 * c + k];
      const uint32_t at = (c / 2) * 16 + 2 * k + c % 2;
      if (lo == nullptr) {
        hi[at] = int16_t(uint16_t(uint32_t(v) & 0xFFFFu));
        continue;
      }
      const int32_t l = ((v + 128) & 255) - 128;
      hi[at] = int16_t((v - l) / 256);
      lo[at] = int16_t(l);
    }
}

}  // namespace kdu_mu
