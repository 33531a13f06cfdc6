#pragma once
// A weight entry of the 16-bit word form (ztu_conv_words_u16.cpp) as the
// 16-bit pairs of one octet of outputs.
#include <cstdint>

namespace kdu_mu {

// rows[32 c + k]: the weight of channel c (0 to 31) for output k (0 to 7)
// of the octet. Halfword 16 q + 2 k + r of the 256 at hi is channel 2 q +
// r's weight w for output k, or, where lo is not null, its high part (w -
// l) / 256, and the same halfword at lo its low part l = ((w + 128) mod
// 256) - 128 (each within [-128, 128] for 16-bit w). Without lo, w is kept
// as its low 16 bits.
void split_weight_pairs(int16_t* hi, int16_t* lo, int32_t const* rows);
void split_weight_pairs_avx2(int16_t* hi, int16_t* lo, int32_t const* rows);

}  // namespace kdu_mu
