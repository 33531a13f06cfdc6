#pragma once
// The second generation's plain conversion (convert_gen2_u8 and
// convert_gen2_u16) of the 32 channels of a group on AVX2 machines, in
// 64-bit lanes: with S the exact accumulator (for 16-bit activations less
// their offset), code = clamp(z + ((S + pre) m + round) >> sh, 0, top).
#include <cstddef>
#include <cstdint>

namespace kdu_mu {

struct Gen2PlainStage {
  alignas(32) int64_t pre[32], mul[32], rnd[32], sh[32], zero_code[32];
};
// 8-bit output: pre the bias, from the scale words and biases of a group.
void gen2_plain_stage_u8(Gen2PlainStage& st, int32_t const* words, int32_t const* biases);
// 16-bit output from the group's records: pre = 32768 (sum of the
// channel's weights) + the bias (times 256 for 16-bit weights).
void gen2_plain_stage_u16(Gen2PlainStage& st, int32_t const* rec, int64_t const* weight_sums, bool wide_weights);
// The codes of one pixel's accumulators acc[0..31], channels below live
// stored at dst[0..live - 1].
void store_gen2_plain_u8_avx2(uint8_t* dst, int32_t const* acc, Gen2PlainStage const& st, uint32_t live);
// The same for npx pixels, acc[32 p ..] at dst[p] (null: none).
void store_gen2_plain_u8_pixels_avx2(uint8_t* const* dst, int32_t const* acc, uint32_t npx, Gen2PlainStage const& st,
                                     uint32_t live);
// The codes of npx 16-bit pixels from their segments' sums: for pixel p
// and channel c, S = the sum over sg < nseg of 256 hi + lo (16-bit weights
// in two byte parts) or of hi (8-bit weights: lo_offset 0), hi =
// sums[sg seg_stride + 32 p + c] and lo the word lo_offset further on.
// Channels below live of pixel p at dst[p][2 c]; two pixels of one pair of
// halfwords (dst[p + 1] = dst[p] + 1) with all 32 channels live take one
// store of both.
void store_words_u16_pixels_avx2(uint16_t* const* dst, int32_t const* sums, size_t seg_stride, size_t lo_offset,
                                 uint32_t nseg, uint32_t npx, Gen2PlainStage const& st, uint32_t live);
// codes[c] for the 32 channels of one 16-bit pixel from their exact sums S
// (less the activations' offset).
void convert_sums_u16_avx2(uint32_t* codes, int64_t const* sums, Gen2PlainStage const& st);

}  // namespace kdu_mu
