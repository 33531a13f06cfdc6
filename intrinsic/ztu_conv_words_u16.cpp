// The second generation's 16-bit-activation kernels on AVX2 machines in the
// word form (ztu_conv_words_u16.h). The input is copied, a band of output
// rows at a time, into the word pixels of ztu_conv_word_pixels.h (each
// channel x as the signed x - 32768); the weights are widened once a call
// into the 16-bit pairs of each octet of outputs: 8-bit weights as they
// are, 16-bit ones w = 256 hi + lo as two parts, lo = ((w + 128) mod 256)
// - 128 and hi = (w - lo) / 256, each within [-128, 128].
// Up to six output pixels side by side run through segments of the entry
// list short enough for exact 32-bit sums, each part apart; the output
// stage adds them in 64 bits and converts.
#include "ztu_conv_words_u16.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <vector>

#include "kernels/matrix_unit_conv.h"
#include "matrix_unit_contract.h"
#include "ztu_conv_fast_u16.h"
#include "ztu_conv_weight_parts.h"
#include "ztu_conv_word_pixels.h"
#include "ztu_conv_words_u8.h"

using kdu::kernels::crouton_element_h;
using kdu::kernels::start_code_h;
using kdu::kernels::start_col_h;

namespace kdu_mu {

namespace {

std::atomic<uint64_t> g_calls{0};


}  // namespace

uint64_t words_u16w_calls() { return g_calls.load(std::memory_order_relaxed); }

bool run_words_u16w(KernelKind const& k, Geometry const& g, CroutonView const& out, CroutonView const& in,
                    uint8_t const* wts, int32_t const* bias, int32_t const* cvt) {
  if (!k.act16 || !k.gen2 || k.wt == Weights::w4 || (g.stride != 1 && g.stride != 2)) return false;
  const uint32_t W = out.width, H = out.height;
  if (W == 0 || H == 0) return false;
  g_calls.fetch_add(1, std::memory_order_relaxed);
  const uint32_t nb = g.in_blocks, C = nb * 32, s = g.stride;
  const bool wide = k.wt == Weights::w16;
  const uint32_t parts = wide ? 2 : 1;
  const uint32_t nentries = g.taps * nb;
  // Entries of a segment: 16 steps of two products |x - 32768| |w| <=
  // 32768 times 128 each (a part of a 16-bit weight or an 8-bit weight),
  // the sum within 32 bits.
  const uint32_t seg_entries = uint32_t(INT32_MAX / (16 * 2 * 32768 * int64_t(128)));
  const uint32_t nseg = (nentries + seg_entries - 1) / seg_entries;
  const uint32_t out_blocks = (out.depth + 31) / 32;
  const uint32_t in_cols = (W - 1) * s + g.fw;
  const WordPixels px(g, in_cols, nb);
  const std::vector<uint32_t> list = px.entries(g, nb);

  // Weights [part][group][segment][octet][entry of the segment][step][8
  // outputs x 2 channels], 32-byte aligned, and each channel's sum of
  // weights (the offset of the signed activations, 32768 a unit).
  const size_t group_halfwords = size_t(nentries) * 4 * kWordsEntryHalfwords;
  std::vector<int16_t> wq_mem(parts * out_blocks * group_halfwords + 16, 0);
  int16_t* const wq = wq_mem.data() + (32 - reinterpret_cast<uintptr_t>(wq_mem.data()) % 32) % 32 / 2;
  auto segment_weights = [&](uint32_t part, uint32_t ob, uint32_t sg) {
    return wq + (size_t(part) * out_blocks + ob) * group_halfwords + size_t(sg) * seg_entries * 4 * kWordsEntryHalfwords;
  };
  std::vector<int64_t> wsum(size_t(out_blocks) * 32, 0);
  {
    std::vector<int32_t> dense;
    for (uint32_t ob = 0; ob < out_blocks; ++ob) {
      unpack_weights(k, g, wts, ob, C, dense);
      for (uint32_t e = 0; e < nentries; ++e) {
        const uint32_t t = e / nb, ib = e % nb, sg = e / seg_entries;
        const uint32_t in_seg = std::min(seg_entries, nentries - sg * seg_entries);
        int32_t const* const rows = &dense[(size_t(t) * C + ib * 32) * 32];
        for (uint32_t o8 = 0; o8 < 4; ++o8) {
          const size_t at = (size_t(o8) * in_seg + e % seg_entries) * kWordsEntryHalfwords;
          split_weight_pairs_avx2(segment_weights(0, ob, sg) + at, wide ? segment_weights(1, ob, sg) + at : nullptr,
                                  rows + o8 * 8);
        }
        // The entry's sums in 32 bits: 32 weights of at most 32768.
        int32_t entry_sum[32] = {};
        for (uint32_t c = 0; c < 32; ++c)
          for (uint32_t kk = 0; kk < 32; ++kk) entry_sum[kk] += rows[c * 32 + kk];
        for (uint32_t kk = 0; kk < 32; ++kk) wsum[size_t(ob) * 32 + kk] += entry_sum[kk];
      }
    }
  }

  const uint32_t band = std::min(H, WordPixels::kBandRows);
  const PlaneBuffer buf(px.band_bytes(g, H) + 64);
  uint8_t* const planes = buf.data() + (64 - reinterpret_cast<uintptr_t>(buf.data()) % 64) % 64;
  const uint32_t in_start = start_code_h(g.r, g.c);
  auto copy_input = [&](uint32_t first_in, uint32_t r0, uint32_t nrows) {
    const uint32_t col0 = start_col_h(in_start);
    for (uint32_t r = 0; r < nrows; ++r)
      for (uint32_t ib = 0; ib < nb; ++ib)
        for (uint32_t col = 0; col < in_cols; ++col) {
          // The pixel's pair: reads stay inside its 128 bytes.
          const bool odd = (col0 + col) % 2 != 0;
          split_pixel_pairs_u16_avx2(reinterpret_cast<uint32_t*>(&planes[px.at(r, ib, col) * 64]),
                                     crouton_element_h(in, in_start, r0 + r, col, (first_in + ib) * 32) - odd, odd);
        }
  };

  const uint32_t out_start = start_code_h(0, g.ocol);
  const uint32_t base = uint32_t(reinterpret_cast<uintptr_t>(planes));
  const Conversion cv = kernel_conversion(cvt);
  const bool plain = cv.act != Activation::prelu && cv.act != Activation::hardswish;
  // Sums [part][segment][pixel][channel]; octets past the live channels stay
  // zero: converted, never stored.
  std::vector<int32_t> acc_mem(size_t(2) * nseg * kWordsGroup * 32 + 8, 0);
  int32_t* const acc = acc_mem.data() + (8 - reinterpret_cast<uintptr_t>(acc_mem.data()) % 32 / 4) % 8;
  auto sums = [&](uint32_t part, uint32_t sg) { return acc + (size_t(part) * nseg + sg) * kWordsGroup * 32; };
  Gen2PlainStage stage;
  const WordGroups groups(W);
  for (uint32_t y0 = 0; y0 < H; y0 += band) {
    const uint32_t bh = std::min(band, H - y0);
    for (uint32_t ob = 0; ob < out_blocks; ++ob) {
      if (g.grouped || ob == 0) copy_input(g.grouped ? ob : 0, y0 * s, (bh - 1) * s + g.fh);
      const uint32_t live = std::min<uint32_t>(32, out.depth - ob * 32);
      const uint32_t octets = (live + 7) / 8;
      int64_t const* ws = &wsum[size_t(ob) * 32];
      int32_t const* rec = bias + size_t(ob) * bias_block_group_words(true, true, cv);
      if (plain) gen2_plain_stage_u16(stage, rec, ws, wide);
      std::fill(acc_mem.begin(), acc_mem.end(), 0);
      for (uint32_t y = y0; y < y0 + bh; ++y)
        for (uint32_t i = 0, x0 = 0, npx = groups.size(0); i < groups.n; ++i, x0 += npx, npx = groups.size(i)) {
          const uint32_t at = base + uint32_t(((y - y0) * px.RS + x0) * 64);
          for (uint32_t part = 0; part < parts; ++part)
            for (uint32_t sg = 0; sg < nseg; ++sg)
              words_dot_avx2(sums(part, sg), list.data() + sg * seg_entries,
                             std::min(seg_entries, nentries - sg * seg_entries), at, segment_weights(part, ob, sg), npx,
                             octets);
          uint16_t* dst[kWordsGroup];
          for (uint32_t p = 0; p < npx; ++p) dst[p] = crouton_element_h(out, out_start, y, x0 + p, ob * 32);
          if (plain) {
            store_words_u16_pixels_avx2(dst, sums(0, 0), kWordsGroup * 32, wide ? nseg * kWordsGroup * 32 : 0, nseg,
                                        npx, stage, live);
            continue;
          }
          for (uint32_t p = 0; p < npx; ++p)
            for (uint32_t kk = 0; kk < live; ++kk) {
              int64_t a = 32768 * ws[kk];
              for (uint32_t sg = 0; sg < nseg; ++sg) {
                int32_t const* hi = sums(0, sg) + p * 32;
                a += wide ? 256 * int64_t(hi[kk]) + sums(1, sg)[p * 32 + kk] : hi[kk];
              }
              dst[p][2 * kk] = uint16_t(convert_output(k, cv, bias, a, ob * 32 + kk));
            }
        }
    }
  }
  return true;
}

}  // namespace kdu_mu
