#pragma once
// The second generation's 16-bit-activation kernels (`hhh` and `hbh`) on
// AVX2 machines in the word form: see ztu_conv_words_u16.cpp.
#include <cstdint>

#include "ztu_conv_engine.h"

namespace kdu_mu {

// The plain conversion (convert_gen2_u16) for the 32 channels of a group,
// in 64-bit lanes: with S the exact accumulator less the activations'
// offset, code = clamp(z + ((S + pre) m + round) >> sh, 0, 65535), pre =
// 32768 (sum of the channel's weights) + the bias (times 256 for 16-bit
// weights).
struct WordsU16Stage {
  alignas(32) int64_t pre[32], mul[32], rnd[32], sh[32], zero_code[32];
};
void words_u16_stage(WordsU16Stage& st, int32_t const* rec, int64_t const* weight_sums, bool wide_weights);
// codes[c] for the 32 channels of one pixel from its segments' sums: S =
// sum over sg < nseg of 256 hi[sg][c] + lo[sg][c] (16-bit weights in two
// byte parts), or of hi[sg][c] where lo is null (8-bit weights).
void convert_words_u16_avx2(uint32_t* codes, int32_t const* const* hi, int32_t const* const* lo, uint32_t nseg,
                            WordsU16Stage const& st);

// Runs the kernel and returns true, or returns false (having written
// nothing) where it does not apply (other kinds).
bool run_words_u16w(KernelKind const& k, Geometry const& g, CroutonView const& out, CroutonView const& in,
                    uint8_t const* wts, int32_t const* bias, int32_t const* cvt);
// How many kernel calls this path has taken (tests check which path ran).
uint64_t words_u16w_calls();

}  // namespace kdu_mu
