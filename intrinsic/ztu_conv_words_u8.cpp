// The kernels of 8-bit activations and outputs on AVX2 machines in the word
// form (ztu_conv_words_u8.h). The input is copied, a band of output rows at a
// time, into the word pixels of ztu_conv_word_pixels.h (channels
// zero-extended), and up to six output pixels side by side run through the
// list of entries. The weights are widened once a call into the 16-bit
// pairs of each octet of outputs, in the order of the list; the first
// generation's output stage converts a pixel's 32 channels with one vector
// pass, the second generation's conversions take the contract's.
#include "ztu_conv_words_u8.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <vector>

#include "kernels/matrix_unit_conv.h"
#include "matrix_unit_contract.h"
#include "ztu_conv_fast.h"
#include "ztu_conv_fast_u16.h"
#include "ztu_conv_stage_gen2.h"
#include "ztu_conv_word_pixels.h"

using kdu::kernels::crouton_element_b;
using kdu::kernels::start_col_b;
using kdu::kernels::start_code_b;

namespace kdu_mu {

namespace {

std::atomic<uint64_t> g_calls{0};


}  // namespace

uint64_t words_u8_calls() { return g_calls.load(std::memory_order_relaxed); }

WordsStageU8::WordsStageU8(KernelKind const& k, int32_t const* bias, int32_t const* cvt, uint32_t acc_bound)
    : k_(k), cv_(k.gen2 ? kernel_conversion(cvt) : Conversion{}), bias_(bias), acc_bound_(acc_bound) {
  gen2_plain_ = k.gen2 && cv_.act != Activation::prelu && cv_.act != Activation::hardswish;
}

void WordsStageU8::set_group(uint32_t ob) {
  ob_ = ob;
  rec_ = bias_ + size_t(ob) * bias_block_group_words(k_.gen2, false, cv_);
  if (!k_.gen2) scale_stage_u8(scale_, rec_, rec_ + 32, acc_bound_);
  if (gen2_plain_) gen2_plain_stage_u8(plain_, rec_, rec_ + 32);
}

void WordsStageU8::store(uint8_t* dst, int32_t const* acc, uint32_t live) const {
  if (gen2_plain_) {
    store_gen2_plain_u8_avx2(dst, acc, plain_, live);
    return;
  }
  if (k_.gen2) {
    for (uint32_t kk = 0; kk < live; ++kk) dst[kk] = uint8_t(convert_output(k_, cv_, bias_, acc[kk], ob_ * 32 + kk));
    return;
  }
  if (store_scale_u8_avx2(dst, acc, scale_, live)) return;
  for (uint32_t kk = 0; kk < live; ++kk) dst[kk] = apply_scale_word_u8(acc[kk], rec_[32 + kk], uint32_t(rec_[kk]));
}

void WordsStageU8::store_pixels(uint8_t* const* dst, int32_t const* acc, uint32_t npx, uint32_t live) const {
  // The first generation's codes and the second generation's plain
  // conversion in one pass over the pixels; a first-generation pixel whose
  // sums leave 32 bits goes through the contract's stage.
  if (gen2_plain_) {
    store_gen2_plain_u8_pixels_avx2(dst, acc, npx, plain_, live);
    return;
  }
  if (!k_.gen2 && store_scale_u8_pixels_avx2(dst, acc, npx, scale_, live)) return;
  for (uint32_t p = 0; p < npx; ++p)
    if (dst[p] != nullptr) store(dst[p], acc + 32 * p, live);
}

bool run_words_u8(KernelKind const& k, Geometry const& g, CroutonView const& out, CroutonView const& in,
                  uint8_t const* wts, int32_t const* bias, int32_t const* cvt) {
  if (k.act16 || k.wt == Weights::w16 || (g.stride != 1 && g.stride != 2)) return false;
  const uint32_t W = out.width, H = out.height;
  if (W == 0 || H == 0) return false;
  const uint32_t nb = g.in_blocks, C = nb * 32, s = g.stride;
  const uint32_t nentries = g.taps * nb;
  // |acc| <= entries * 32 * 255 * 128 must stay inside 32 bits.
  const uint64_t acc_bound = uint64_t(nentries) * 32 * 255 * 128;
  if (acc_bound > INT32_MAX) return false;
  g_calls.fetch_add(1, std::memory_order_relaxed);
  const uint32_t out_blocks = (out.depth + 31) / 32;
  const uint32_t in_cols = (W - 1) * s + g.fw;
  const WordPixels px(g, in_cols, nb);
  const size_t RS = px.RS;
  const std::vector<uint32_t> list = px.entries(g, nb);

  // Weights [group][octet][entry][step][8 outputs x 2 channels], 32-byte
  // aligned: whole 32-channel runs widened as they lie, short ones through
  // the dense weights (channels past a short block's have zero weights).
  std::vector<int16_t> wq_mem(size_t(out_blocks) * 4 * nentries * kWordsEntryHalfwords + 16, 0);
  int16_t* const wq = wq_mem.data() + (32 - reinterpret_cast<uintptr_t>(wq_mem.data()) % 32) % 32 / 2;
  auto octet_weights = [&](uint32_t ob, uint32_t o8) { return wq + (size_t(ob) * 4 + o8) * nentries * kWordsEntryHalfwords; };
  const bool whole = k.wt == Weights::w8 && g.B == 1024 && g.B_last == 1024;
  std::vector<int32_t> dense;
  for (uint32_t ob = 0; ob < out_blocks; ++ob) {
    if (!whole) unpack_weights(k, g, wts, ob, C, dense);
    for (uint32_t i = 0; i < g.fh; ++i)
      for (uint32_t j = 0; j < g.fw; ++j)
        for (uint32_t ib = 0; ib < nb; ++ib) {
          const uint32_t t = i * g.fw + j, e = t * nb + ib;
          if (whole) {
            int8_t const* run = reinterpret_cast<int8_t const*>(weight_run(g, wts, ob, ib, i, j));
            for (uint32_t q4 = 0; q4 < 8; ++q4) {
              int16_t* pair[4];
              for (uint32_t o8 = 0; o8 < 4; ++o8) pair[o8] = octet_weights(ob, o8) + e * kWordsEntryHalfwords + 32 * q4;
              widen_run_words(pair, run + 128 * q4);
            }
            continue;
          }
          for (uint32_t o8 = 0; o8 < 4; ++o8) {
            int16_t* d = octet_weights(ob, o8) + e * kWordsEntryHalfwords;
            for (uint32_t c = 0; c < 32; ++c)
              for (uint32_t kk = 0; kk < 8; ++kk)
                d[(c / 2) * 16 + 2 * kk + c % 2] = int16_t(dense[(size_t(t) * C + ib * 32 + c) * 32 + o8 * 8 + kk]);
          }
        }
  }

  const uint32_t band = std::min(H, WordPixels::kBandRows);
  const PlaneBuffer buf(px.band_bytes(g, H) + 64);
  uint8_t* const planes = buf.data() + (64 - reinterpret_cast<uintptr_t>(buf.data()) % 64) % 64;
  const uint32_t in_start = start_code_b(g.r, g.c);
  // Input rows r0 to r0 + nrows - 1 (r0 a multiple of s), a block's columns
  // 32 bytes apart; column col of a row goes to its phase's row of pixels
  // at col / s (s is 1 or 2).
  const uint32_t phase_mask = s - 1;
  auto copy_input = [&](uint32_t first_in, uint32_t r0, uint32_t nrows) {
    for (uint32_t r = 0; r < nrows; ++r)
      for (uint32_t ib = 0; ib < nb; ++ib) {
        uint8_t* phase_row[2];
        for (uint32_t ph = 0; ph < s; ++ph) phase_row[ph] = &planes[px.at(r, ib, ph) * 64];
        for (uint32_t col = 0; col < in_cols;) {
          // A block's columns: each column phase's pixels side by side.
          const uint32_t n = std::min(8 - (g.c + col) % 8, in_cols - col);
          uint8_t const* src = crouton_element_b(in, in_start, r0 + r, col, (first_in + ib) * 32);
          for (uint32_t t = 0; t < s && t < n; ++t) {
            const uint32_t c = col + t;
            widen_pixel_words(phase_row[c & phase_mask] + size_t(c >> phase_mask) * 64, 64, src + 32 * t, 32 * s,
                              (n - t + s - 1) / s);
          }
          col += n;
        }
      }
  };

  const uint32_t out_start = start_code_b(0, g.ocol);
  const uint32_t base = uint32_t(reinterpret_cast<uintptr_t>(planes));
  alignas(32) int32_t acc[kWordsGroup * 32];
  std::vector<int32_t> row_acc(size_t(W) * 32);
  std::vector<uint8_t*> row_dst(W);
  // Each output group's stage, set up once for all bands.
  std::vector<WordsStageU8> stages(out_blocks, WordsStageU8(k, bias, cvt, uint32_t(acc_bound)));
  for (uint32_t ob = 0; ob < out_blocks; ++ob) stages[ob].set_group(ob);
  const WordGroups groups(W);
  for (uint32_t y0 = 0; y0 < H; y0 += band) {
    const uint32_t bh = std::min(band, H - y0);
    for (uint32_t ob = 0; ob < out_blocks; ++ob) {
      if (g.grouped || ob == 0) copy_input(g.grouped ? ob : 0, y0 * s, (bh - 1) * s + g.fh);
      const uint32_t live = std::min<uint32_t>(32, out.depth - ob * 32);
      const uint32_t octets = (live + 7) / 8;
      WordsStageU8 const& stage = stages[ob];
      // Four octets: a whole output row in one pass, pixel by pixel.
      if (octets == 4 && nentries >= kWordsOctetsMinEntries && nentries <= kWordsOctetsMaxEntries) {
        for (uint32_t y = y0; y < y0 + bh; ++y) {
          words_dot_octets4_avx2(row_acc.data(), list.data(), nentries, base + uint32_t((y - y0) * RS * 64),
                                 octet_weights(ob, 0), W);
          // A block's columns 32 bytes apart.
          for (uint32_t x = 0; x < W;) {
            uint8_t* const p = crouton_element_b(out, out_start, y, x, ob * 32);
            const uint32_t n = std::min(8 - (start_col_b(out_start) + x) % 8, W - x);
            for (uint32_t t = 0; t < n; ++t) row_dst[x + t] = p + 32 * t;
            x += n;
          }
          stage.store_pixels(row_dst.data(), row_acc.data(), W, live);
        }
        continue;
      }
      // Octets past the live channels stay zero: converted, never stored.
      std::memset(acc, 0, sizeof acc);
      for (uint32_t y = y0; y < y0 + bh; ++y)
        for (uint32_t i = 0, x0 = 0, npx = groups.size(0); i < groups.n; ++i, x0 += npx, npx = groups.size(i)) {
          const uint32_t at = base + uint32_t(((y - y0) * RS + x0) * 64);
          words_dot_avx2(acc, list.data(), nentries, at, octet_weights(ob, 0), npx, octets);
          uint8_t* dst[kWordsGroup];
          for (uint32_t p = 0; p < npx; ++p) dst[p] = crouton_element_b(out, out_start, y, x0 + p, ob * 32);
          stage.store_pixels(dst, acc, npx, live);
        }
    }
  }
  return true;
}

}  // namespace kdu_mu
