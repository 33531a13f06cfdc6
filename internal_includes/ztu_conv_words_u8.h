#pragma once
// The kernels of 8-bit activations and outputs with 8-bit or 4-bit weights
// (`bbb`, `bnb`; stride 1, 1x1 and stride 2) on AVX2 machines, in the word
// form: see ztu_conv_words_u8.cpp.
#include <cstddef>
#include <cstdint>

#include "matrix_unit_contract.h"
#include "ztu_conv_engine.h"
#include "ztu_conv_fast.h"
#include "ztu_conv_stage_gen2.h"

namespace kdu_mu {

// Pixels a pass takes at most.
inline constexpr uint32_t kWordsGroup = 6;
// An output row of W pixels in the fewest groups of at most kWordsGroup,
// their sizes differing by one at most (the larger first): no pass runs
// far fewer pixels than the others for one weight load a step.
struct WordGroups {
  uint32_t n, q, r;
  explicit WordGroups(uint32_t W) : n((W + kWordsGroup - 1) / kWordsGroup), q(W / n), r(W % n) {}
  uint32_t size(uint32_t i) const { return q + (i < r ? 1 : 0); }
};
// 16-bit weights of one entry of one octet of outputs: 16 steps of 16
// halfwords.
inline constexpr size_t kWordsEntryHalfwords = 256;

// acc[p * 32 + o] for npx (1 to kWordsGroup) pixels p and the outputs o <
// 8 octets (1 to 4) = the sum over the list's entries e (at least one) and
// their 16 steps q of the two products of the halfwords of the word at at +
// list[e] + 4 q + 64 p with the 16-bit weight pair o % 8 of step q of
// octet o / 8: 32 bytes a step, 32-byte aligned, 512 bytes an entry, the
// octets' weights one after another.
void words_dot_avx2(int32_t* acc, uint32_t const* list, uint32_t nentries, uint32_t at, int16_t const* w,
                    uint32_t npx, uint32_t octets);
// The same for all four octets and any number of pixels npx (at least
// one), nentries from 2 to kWordsOctetsMaxEntries: pixel by pixel, one
// broadcast of a word for four products.
inline constexpr uint32_t kWordsOctetsMinEntries = 2, kWordsOctetsMaxEntries = 8;
void words_dot_octets4_avx2(int32_t* acc, uint32_t const* list, uint32_t nentries, uint32_t at, int16_t const* w,
                            uint32_t npx);
// The 32 channels of each of n pixels (32 bytes each, src_stride bytes
// apart) as 16 words (dst_stride bytes apart): word q holds channel 2 q in
// its low and 2 q + 1 in its high halfword, zero-extended.
void widen_pixel_words(uint8_t* dst, size_t dst_stride, uint8_t const* src, size_t src_stride, uint32_t n);
// One 4-channel group of a weight run (32 outputs x 4 channels): for each
// octet o8 of outputs, pair[o8] gets the 16-bit pairs of channels (0, 1)
// and pair[o8] + 16 those of channels (2, 3) (each 32-byte aligned).
void widen_run_words(int16_t* const* pair, int8_t const* quad);
// The same group as 32-bit weights: dense[r * 32 + o] = quad[4 o + r] for
// the four channels r and the 32 outputs o.
void widen_run_quad(int32_t* dense, int8_t const* quad);

// The output stage of 8-bit outputs from exact 32-bit accumulators, one
// output group at a time: the first generation's scale words and the second
// generation's plain conversion in vectors, its activations (and first
// generation sums that leave 32 bits with the bias) through the contract's.
// acc_bound: the largest magnitude of the accumulators (0: unknown).
class WordsStageU8 {
 public:
  WordsStageU8(KernelKind const& k, int32_t const* bias, int32_t const* cvt, uint32_t acc_bound = 0);
  void set_group(uint32_t ob);
  // Channels below live of one pixel's accumulators acc[0..31] at dst.
  void store(uint8_t* dst, int32_t const* acc, uint32_t live) const;
  // The same for npx pixels, acc[32 p ..] at dst[p] (null: none).
  void store_pixels(uint8_t* const* dst, int32_t const* acc, uint32_t npx, uint32_t live) const;

 private:
  KernelKind k_;
  Conversion cv_;
  int32_t const* bias_;
  uint32_t acc_bound_;
  bool gen2_plain_;
  uint32_t ob_ = 0;
  int32_t const* rec_ = nullptr;
  ScaleStageU8 scale_;
  Gen2PlainStage plain_;
};

// Runs the kernel and returns true, or returns false (having written
// nothing) where it does not apply: other kinds, or sums that could leave
// 32 bits.
bool run_words_u8(KernelKind const& k, Geometry const& g, CroutonView const& out, CroutonView const& in,
                  uint8_t const* wts, int32_t const* bias, int32_t const* cvt);
// How many kernel calls this path has taken (tests check which path ran).
uint64_t words_u8_calls();

}  // namespace kdu_mu
