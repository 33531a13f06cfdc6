#pragma once
// The first generation's 8-bit kernels on VNNI machines, output channels in
// the lanes: a pass takes 7 output pixels times 16 output channels in seven
// accumulators, each step's weights (16 channels x 4 input channels) in the
// eighth register and each pixel's 4 activations a broadcast from memory.
// vpdpbusd multiplies unsigned bytes by signed ones, so the weights go in as
// w + 128 and the activations as a - 128:
//   sum w a = sum (w + 128)(a - 128) + 128 sum w - 128 sum a + 16384 n
// over the n products: the channel's part joins its bias (the start of its
// lanes), the pixel's part is its own start. Everything wraps in 32 bits and
// comes out exact where the true sum with the bias fits in them.
#include <cstddef>
#include <cstdint>

namespace kdu_mu {

// Bytes of the packed weights of nsteps steps: two halves of 64 bytes a step.
inline size_t u8_pixel_weight_bytes(uint32_t nsteps) { return size_t(nsteps) * 128; }

// Packs the steps' weight runs wlist[i] (32 outputs x 4 channels each):
// half h, step i holds bytes 64 h .. 64 h + 63 of wlist[i] plus 128. Sets
// start[o] = bias[o] + 128 sum_i,k w_i[4o + k] + 16384 * 4 nsteps (wrapping)
// for the 32 channels.
void pack_pixel_weights_u8(int8_t* packed, int32_t* start, int8_t const* const* wlist, uint32_t nsteps,
                           int32_t const* bias);

// acc[k * 16 + o] = start[o] + pixel[k] + sum over the steps i of
// sum_b half[i][4o + b] * (int8_t) act_k[b], act_k = list[i / 8] + off + 4
// (i mod 8) + 32 k: seven pixels 32 bytes apart, their activations stored
// as a - 128, the steps of each list entry one 4-byte group after another.
// One half (16 channels) of the packed weights; nsteps a multiple of 8.
void accumulate_pixels_u8_vnni(int32_t* acc, uint32_t const* list, int8_t const* half, uint32_t nsteps,
                               uint32_t off, int32_t const* start, int32_t const* pixel);

// The output stage's numbers for 32 scale words. With t = acc (the bias
// already in, exact in 32 bits), the code of apply_scale_word_u8 is
// sat8((u m + R) >> 14) with u = ((t << f) >> 20) for the shift field f; u
// is worked out in 16 bits as min(max(t >> s, 0), 4095) (s = 20 - f, f <=
// 20) or min(max(t, 0), 4096 >> l) << l (l = f - 20): every larger u
// saturates. Per channel its right shift; in the 16-bit order of the pack of
// a pixel's two halves the clamp, l, 4m, 2m and the bits of the channels
// whose R is set; and which of those the block needs (no left shifts and
// R the same for every channel: the clamp and one multiply).
struct PixelStageU8 {
  alignas(64) int32_t shift[32];
  alignas(64) uint16_t clamp[32];
  alignas(64) uint16_t left[32];
  alignas(64) uint16_t mult4[32];
  alignas(64) uint16_t mult2[32];
  uint32_t rounded;
  enum : uint32_t { general, right_only, right_rounded };
  uint32_t form;
};
void pixel_stage_u8(PixelStageU8* st, int32_t const* words);

// Converts channel 16 h + o of pixel k (t = acc_h[k * 16 + o]) for the 7
// pixels and stores channels below `live` of pixel k at dst[k] (null: none),
// one masked 32-byte store a pixel. acc1 is read even where live <= 16.
void store_u8_pixels(uint8_t* const* dst, uint32_t live, int32_t const* acc0, int32_t const* acc1,
                     PixelStageU8 const& st);

// One output block's pass over the groups of seven output pixels: group g
// starts at plane position first[g] (its lanes' activations at the list
// entries + 32 first[g], their starts at pixel_start + first[g]); lane p
// goes to otab[entry[7g + p]] + offset[7g + p], or nowhere for kNoPixel.
// otab is the output's block table from this block's entry on; channels
// below `live` are written.
inline constexpr uint32_t kNoPixel = UINT32_MAX;
struct PixelGroupsU8 {
  uint32_t const* list;
  uint32_t nsteps;
  int8_t const* packed;  // both halves
  int32_t const* start;
  PixelStageU8 const* stage;
  uint32_t live;
  int32_t const* pixel_start;
  uint32_t const* first;
  uint32_t const* entry;
  uint32_t const* offset;
  uint32_t ngroups;
  uint8_t* const* otab;
};
void run_pixel_groups_u8(PixelGroupsU8 const& a);

}  // namespace kdu_mu
