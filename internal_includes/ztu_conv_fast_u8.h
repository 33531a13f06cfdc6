#pragma once
// The first generation's 8-bit kernels on VNNI machines: 16 pixels in the
// lanes as in ztu_conv_fast.h, with the bias folded into the accumulators,
// passes of seven chains (and one of four) and an output stage in 16 bits
// that packs the codes and transposes them as 32-bit words.
#include <cstddef>
#include <cstdint>

namespace kdu_mu {

// Steps are taken four at a time: a step count padded to a multiple of 4.
inline uint32_t u8_padded_steps(uint32_t nsteps) { return (nsteps + 3) & ~3u; }
// Bytes of the packed weights for `padded` steps (32 outputs x 4 channels a step).
inline size_t u8_packed_bytes(uint32_t padded) { return size_t(padded) * 128; }

// The weights of the steps' runs wlist[i] (32 outputs x 4 channels each) in
// the order the loop reads them; steps from nsteps to `padded` are zero.
void pack_lane_weights_u8(int8_t* packed, int8_t const* const* wlist, uint32_t nsteps, uint32_t padded);

// acc[o * 16 + p] = bias[o] + sum over the steps i of sum_k act[4p + k] *
// w_i[4o + k] (exact in 32 bits while the caller's bound holds), act =
// list[i] + off: the 4-channel group of 16 consecutive pixels at step i.
// `padded` steps, a multiple of 4 (padding entries point at any readable
// step, their weights are zero). npx <= 8 runs on 8 lanes and leaves lanes
// 8-15 of acc unwritten.
void accumulate_lanes_u8_vnni(int32_t* acc, uint32_t const* list, int8_t const* packed, uint32_t padded,
                              uint32_t off, int32_t const* bias, uint32_t npx);

// The same where step i's group lies at first + i * q (one tap), read
// without a step list: nsteps a multiple of 4 with no padding steps (the
// weights packed with padded = nsteps).
void accumulate_lanes_u8_vnni_strided(int32_t* acc, uint32_t first, uint32_t q, int8_t const* packed,
                                      uint32_t nsteps, uint32_t off, int32_t const* bias, uint32_t npx);

// Words of the output stage's numbers for 32 scale words.
inline constexpr size_t kU8StageWords = 320;
// The output stage's numbers (kU8StageWords words, 16-byte aligned) for 32
// scale words. With t = acc + bias (exact in 32 bits), the code of
// apply_scale_word_u8 is sat8((u m + R) >> 14) with u = ((t << f) >> 20) for
// the shift field f; u is worked out in 16 bits as min(max(t >> s, 0), 4095)
// (s = 20 - f, f <= 20) or min(max(t, 0), 4096 >> l) << l (l = f - 20): every
// larger u saturates. Per channel its right shift s, per pair of channels the
// 16-bit patterns of the clamp, l, 4m and 2m, and the mask of the lanes whose
// R is set.
void lane_params_u8_biased(int32_t* prm, int32_t const* words);

// Converts the 32 channels of 16 pixels (t = acc[o * 16 + p], the bias
// already in) and stores channels below `live` of pixel p at dst[p] (null:
// none), one masked 32-byte store a pixel.
void store_u8_lanes_biased(uint8_t* const* dst, uint32_t live, int32_t const* acc, int32_t const* prm);

// The input copy: one input row of one channel block into the phase planes.
// Column col(t) = ph + s t (t < ncol) lies in the row's block rowp[(c0 +
// col) / 8] at ((c0 + col) % 8) * 32; its word q goes to dst + q * qstride +
// 4 t. Columns go eight at a time: a last group repeats its last column and
// writes up to 7 words past dst + 4 ncol.
void copy_row_u8(uint8_t* dst, size_t qstride, uint8_t const* const* rowp, uint32_t c0, uint32_t s, uint32_t ph,
                 uint32_t ncol);

}  // namespace kdu_mu
