#pragma once
// The hot loop of the matrix-unit kernels on 8-bit weights (16-bit
// activations as two byte planes): 32 int32 accumulators per pixel from
// unsigned activation bytes and signed weight runs [slot][4-channel group]
// [32 outputs][4 channels], in AVX-512 VNNI (pixels in the lanes), AVX2 and
// plain forms, chosen once at run time.
#include <cstddef>
#include <cstdint>

namespace kdu_mu {

// acc[p * 32 + o] = sum over slots s and groups q < quads[s] of
// sum_k act[p][s][4q + k] * w[s * 1024 + q * 128 + 4 o + k],
// act[p][s] = base[s] + p * pixel_stride (32 bytes each). The sums are exact
// while a slot count times 32 times 255 times 128 stays below 2^31.
using AccumulateFn = void (*)(int32_t* acc, uint8_t const* const* base, uint32_t pixel_stride, int8_t const* w,
                              uint8_t const* quads, uint32_t nslots, uint32_t npx);
void accumulate_plain(int32_t* acc, uint8_t const* const* base, uint32_t pixel_stride, int8_t const* w,
                      uint8_t const* quads, uint32_t nslots, uint32_t npx);
void accumulate_avx2(int32_t* acc, uint8_t const* const* base, uint32_t pixel_stride, int8_t const* w,
                     uint8_t const* quads, uint32_t nslots, uint32_t npx);
// accumulate_avx2 in two steps: the weights of nslots slots widened once
// into `widened` (avx2_widened_bytes, 32-byte aligned), then any number of
// runs of pixels against them.
size_t avx2_widened_bytes(uint32_t nslots);
void widen_weights_avx2(void* widened, int8_t const* w, uint8_t const* quads, uint32_t nslots);
void accumulate_widened_avx2(int32_t* acc, uint8_t const* const* base, uint32_t pixel_stride, void const* widened,
                             uint8_t const* quads, uint32_t nslots, uint32_t npx);
// The VNNI form with pixels in the lanes: acc[o * 16 + p] for 16 pixels p
// and 32 outputs o = sum over the steps i of sum_k act[4p + k] *
// w_i[4o + k], act = list[i] + off the step's 4-channel group of 16
// consecutive pixels and w_i its 32 x 4 weights. The weights come packed by
// pack_lane_weights (nsteps * 128 bytes, in the order the loop reads them)
// from the steps' runs wlist[i]. npx (at most 16) pixels are needed: 8 or
// fewer run on the 8-lane registers and leave lanes 8-15 of acc unwritten.
void pack_lane_weights(int8_t* packed, int8_t const* const* wlist, uint32_t nsteps);
void accumulate_lanes_vnni(int32_t* acc, uint32_t const* list, int8_t const* packed, uint32_t nsteps, uint32_t off,
                           uint32_t npx);
bool cpu_has_vnni();
bool cpu_has_avx2_form();
// The form of the pixel-major layout for this machine (AVX2, else plain);
// machines with VNNI take accumulate_lanes_vnni.
AccumulateFn accumulate_best();

// The output stages of the lanes form, one channel for 16 pixels, on the
// VNNI machine (AVX-512 DQ lanes), bit for bit the contract's functions:
// 8-bit output (apply_scale_word_u8, or convert_gen2_u8 for the second
// generation's plain conversion) from acc[p], and the first generation's
// 16-bit output (apply_scale_word_u16) from lo[p] + 256 hi[p]. Their
// per-channel numbers come from lane_params_u8 (5 words a channel) and
// lane_params_u16 (4 words a channel) for the 32 channels of a group.
void lane_params_u8(int64_t* prm, int32_t const* words, int32_t const* biases, bool gen2);
// store_u8_lanes_vnni converts all 32 channels of acc[o * 16 + p] and stores
// channels below `live` of pixel p at dst[p] (its channel 0; null: none). For the
// first generation prm32 (lane_params32_u8, 8 words a channel, for
// accumulators of magnitude at most acc_bound) gives the 32-bit form of the
// same stage; null takes the 64-bit lanes throughout.
void lane_params32_u8(int32_t* prm, int32_t const* words, int32_t const* biases, uint32_t acc_bound);
void store_u8_lanes_vnni(uint8_t* const* dst, uint32_t live, int32_t const* acc, int64_t const* prm,
                         int32_t const* prm32, bool gen2);
void lane_params_u16(int64_t* prm, int32_t const* words, int32_t const* biases);
void convert_u16_lanes_vnni(uint16_t* codes, int32_t const* lo, int32_t const* hi, int64_t const* prm);
// The same for 16 bits: pair_dst[i] is channel 0 of pixel 2i, an even
// column, whose partner pixel 2i + 1 is the next halfword.
void store_u16_lanes_vnni(uint16_t* const* pair_dst, uint32_t npx, uint32_t live, int32_t const* lo,
                          int32_t const* hi, int64_t const* prm);

// The first generation's 8-bit output stage (apply_scale_word_u8) of the
// pixel-major layout on AVX2 machines: scale_stage_u8 gives the per-channel
// numbers of the 32 channels of a group, store_scale_u8_avx2 the codes of
// acc[0..31] (one pixel) at dst[0..live - 1]; false (nothing stored) where
// an accumulator plus its bias leaves 32 bits. With t = acc + bias the code
// is that of u = min(max(t >> s, 0), 4095) (s = 20 - f for the shift field
// f <= 20) or u = min(max(t, 0), 4096 >> l) << l (l = f - 20), as for
// PixelStageU8, in 16-bit lanes: per channel its bias and right shift; in
// the order of the 16-bit pack of channels 0-15 and 16-31 (a 128-bit lane
// holds channels 4L.. then 8 + 4L.. of its half) the clamp, 2^l, 4m, 2m
// and an all-ones mask for the channels whose R is set. With acc_bound (the
// largest magnitude the accumulators reach; 0: unknown) the stage finds
// whether no accumulator plus its bias can leave 32 bits, and then leaves
// out the test.
struct ScaleStageU8 {
  alignas(32) int32_t bias[32], shift[32];
  alignas(32) uint16_t clamp[32], pow2[32], mult4[32], mult2[32], rounded[32];
  enum : uint32_t { general, right_only, right_rounded };
  uint32_t form;
  bool sums_fit;
};
void scale_stage_u8(ScaleStageU8& st, int32_t const* words, int32_t const* biases, uint32_t acc_bound = 0);
bool store_scale_u8_avx2(uint8_t* dst, int32_t const* acc, ScaleStageU8 const& st, uint32_t live);
// The same for npx pixels, acc[32 p .. 32 p + 31] to dst[p] (null: none):
// false where a pixel's sums leave 32 bits, its codes not stored (the
// others' are).
bool store_scale_u8_pixels_avx2(uint8_t* const* dst, int32_t const* acc, uint32_t npx, ScaleStageU8 const& st,
                                uint32_t live);

// The peak loop: n rounds of `accumulators` independent VNNI dot products
// on registers (for the bench); returns a value that depends on all of them.
int32_t vnni_peak_loop(uint32_t n, uint32_t accumulators);
// The same in AVX2 (vpmaddubsw, vpmaddwd, vpaddd; four accumulators of 32
// multiply-accumulates per round), for machines without VNNI.
int32_t avx2_peak_loop(uint32_t n);

// The lanes form's input copy (VNNI machines): transpose_columns_8 writes
// word q of the 32-byte columns src[0..7] as row q (8 words) at dst + q *
// stride; split_pixel_u16 gives the low and high bytes of the 32 channels
// pair[2 c + odd] of a 16-bit pixel in its pair's 64 halfwords.
void transpose_columns_8(uint8_t* dst, size_t stride, uint8_t const* const* src);
void split_pixel_u16(uint8_t* lo, uint8_t* hi, uint16_t const* pair, bool odd);

}  // namespace kdu_mu
