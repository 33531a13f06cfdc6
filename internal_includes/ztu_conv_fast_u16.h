#pragma once
// The 16-bit-activation form of the matrix-unit convolution on VNNI
// machines: activations as words of two channels of one pixel, each channel
// x stored as the signed x - 32768, and vpdpwssd against the weight bytes
// widened to 16 bits. With 8-bit weights (first generation) the sum wraps in
// 32 bits, but where a channel's weights have sum |w| <= 65536 the exact sum
// is the one value of its residue in a known range of 2^32, so the output
// stage recovers it and runs in 32-bit lanes. 16-bit weights (second
// generation) run as two byte parts over segments short enough for exact
// 32-bit sums, added in 64 bits.
#include <cstdint>
#include <vector>

#include "ztu_conv_engine.h"

namespace kdu_mu {

// acc[p * 16 + o] for seven pixels p and 16 outputs o = sum over the steps i
// of the two products of the signed halfwords of the word at base +
// list[i / 16] + 4 (i mod 16) + 64 p with lane o of w_i: two signed weight
// bytes (32 bytes a step), widened on the fly. Sixteen steps a list entry
// (a pixel's 16 words side by side, pixels 64 bytes apart); nsteps must be
// a multiple of 16.
void pair_dot7_vnni(int32_t* acc, uint32_t const* list, uint32_t nsteps, uint32_t base, int8_t const* w);
// The same with unsigned weight bytes (0 to 255).
void pair_dot7_unsigned_vnni(int32_t* acc, uint32_t const* list, uint32_t nsteps, uint32_t base, int8_t const* w);
// The signed one on AVX2 machines (vpmaddwd, bit for bit the same sums).
void pair_dot7_avx2(int32_t* acc, uint32_t const* list, uint32_t nsteps, uint32_t base, int8_t const* w);

// The 32 channels of a 16-bit pixel as 16 words of two signed halfwords
// (channels 2q and 2q + 1, each x - 32768): channel c is halfword 2 c + odd
// of the pixel pair's 64 halfwords at `pair`.
void split_pixel_pairs_u16(uint32_t* words, uint16_t const* pair, bool odd);
void split_pixel_pairs_u16_avx2(uint32_t* words, uint16_t const* pair, bool odd);

// The per-channel numbers of the output stage for the 32 channels of a
// group, from the scale words, the biases and the sums of each channel's
// negative and positive weights. The code is apply_scale_word_u16 of the
// exact accumulator: acc = 65535 wneg + d, d = (P - pmin) mod 2^32 with P
// the wrapped sum of the signed products; acc >> 8 = hi + (d >> 8) + (((d &
// 255) + lo) >> 8). With v = (acc >> 8) + bias (exact in 32 bits), every
// v <= 0 gives 0 and every v >= vmax 65535; between them the code is (v *
// mul + rnd) >> sh.
struct U16PairHalf {
  // Channels 16 half + c.
  alignas(64) int32_t pmin[16], hi[16], lo[16], bias[16], vmax[16], mul[16];
  // 64-bit lanes i: channel 16 half + 2 i (even) or + 2 i + 1 (odd).
  alignas(64) int64_t mul_odd[8], rnd_even[8], rnd_odd[8], sh_even[8], sh_odd[8];
  // Where every sh <= 14, v * mul + rnd stays below 2^31: the same in
  // 32-bit lanes.
  alignas(64) int32_t rnd32[16], sh32[16];
  bool narrow;
};
struct U16PairStage {
  U16PairHalf half[2];
};
// False where a channel falls outside the form (weights too large for the
// wrapped sum, or a bias that could take v out of 32 bits).
bool u16_pair_stage(U16PairStage& st, int32_t const* words, int32_t const* biases, int64_t const* wneg,
                    int64_t const* wpos);
// Codes (16 dwords, each below 65536) of channels 16 half to 16 half + 15
// from their wrapped sums acc[0..15].
void convert_u16_pairs_vnni(uint32_t* codes, int32_t const* acc, U16PairStage const& st, uint32_t half);
// One group of npx (at most 7) pixels of an output row: acc[h * 112 + p *
// 16 + c] the wrapped sums of channel 16 h + c of pixel p for the halves h
// below `halves`; dst[p] channel 0 of pixel p (channels 2 halfwords apart),
// dst[p + 1] = dst[p] + 1 where p and p + 1 share a pixel pair (pixel 0 at
// an odd column: first_odd). Pairs take one store of both pixels' codes,
// lone pixels a masked one; channels from `live` on are left alone (acc
// holds the halves 16 h < live).
void store_u16_group_vnni(uint16_t* const* dst, uint32_t npx, bool first_odd, int32_t const* acc,
                          U16PairStage const& st, uint32_t live);
// The same two on AVX2 machines (the store pixel by pixel: dst[p] channel 0
// of pixel p).
void convert_u16_pairs_avx2(uint32_t* codes, int32_t const* acc, U16PairStage const& st, uint32_t half);
void store_u16_group_avx2(uint16_t* const* dst, uint32_t npx, int32_t const* acc, U16PairStage const& st,
                          uint32_t live);
// The steps of one 4-channel group of 8-bit weight runs (run: 32 outputs x 4
// channels): h0 and h1 get the 32-byte steps of channels (0, 1) then (2, 3)
// for outputs 0-15 and 16-31; wneg and wpos (32 channels) add the sums of
// the negative and of the positive weights.
void pack_pair_weights_vnni(int8_t* h0, int8_t* h1, int8_t const* run, int32_t* wneg, int32_t* wpos);

// The whole kernel on this form: the first generation's 8-bit weights, and
// on VNNI machines the second generation's 16-bit weights as two byte parts
// (their exact sums then the conversion of cvt; AVX2 machines take those in
// ztu_conv_words_u16.h). False (nothing written) where it does not apply:
// other kinds, narrow outputs, or a group outside the bounds above. Without
// vnni: the AVX2 loop and output stage.
bool run_pairs_u16(KernelKind const& k, Geometry const& g, CroutonView const& out, CroutonView const& in,
                   uint8_t const* wts, int32_t const* bias, int32_t const* cvt, bool vnni);

// Dense weights of one 32-channel output block, w[(t * C + ci) * 32 + k].
void unpack_weights(KernelKind const& k, Geometry const& g, uint8_t const* wts, uint32_t ob, uint32_t C,
                    std::vector<int32_t>& dense);

}  // namespace kdu_mu
