// The 16-bit-activation kernels (first generation, 8-bit weights) on VNNI
// machines, in the two-channel word form of ztu_conv_fast_u16.h. The input
// is copied, a band of output rows at a time, into pixels of 16 words:
// pixel (row / s, input block, row parity, column parity, column / s) holds
// word q = channels 2q and 2q + 1 of that block at 4q, so that a group of
// seven output pixels (y, x) to (y, x + 6) reads, under every step, seven
// words 64 bytes apart at a fixed offset from the group's first: one step
// list serves every group, an entry a tap and input block.
#include <algorithm>
#include <cstring>
#include <vector>

#include "ztu_conv_fast.h"
#include "ztu_conv_fast_u16.h"
#include "ztu_conv_stage_gen2.h"
#include "ztu_conv_word_pixels.h"

using kdu::kernels::crouton_element_h;
using kdu::kernels::start_code_h;
using kdu::kernels::start_col_h;

namespace kdu_mu {

bool run_pairs_u16(KernelKind const& k, Geometry const& g, CroutonView const& out, CroutonView const& in,
                   uint8_t const* wts, int32_t const* bias, int32_t const* cvt, bool vnni) {
  // 16-bit weights (second generation, VNNI) as two byte parts, w = 256 hi
  // + lo with hi signed and lo unsigned: two word-form sums, exact in 32 bits
  // over segments of the step list, added in 64 bits.
  const bool hhh = vnni && k.act16 && k.gen2 && k.wt == Weights::w16;
  if (!hhh && (!k.act16 || k.gen2 || k.wt != Weights::w8)) return false;
  using PairDot = void (*)(int32_t*, uint32_t const*, uint32_t, uint32_t, int8_t const*);
  const PairDot dot_signed = vnni ? &pair_dot7_vnni : &pair_dot7_avx2;
  auto* const split_pixel = vnni ? &split_pixel_pairs_u16 : &split_pixel_pairs_u16_avx2;
  const uint32_t parts = hhh ? 2 : 1;
  const uint32_t nb = g.in_blocks, C = nb * 32, s = g.stride;
  const uint32_t out_blocks = (out.depth + 31) / 32;
  std::vector<uint8_t> pairs(nb);
  for (uint32_t ib = 0; ib < nb; ++ib) {
    const uint32_t Bb = ib + 1 == nb ? g.B_last : g.B;
    pairs[ib] = uint8_t((std::min<uint32_t>(32, Bb / 32) + 1) / 2);
  }
  const uint32_t W = out.width, H = out.height;
  const uint32_t in_cols = (W - 1) * s + g.fw;
  // Groups of seven output pixels of one row: narrow outputs waste too many
  // lanes and take the byte-plane form.
  if ((W + 6) / 7 * 7 * 2 > 3 * W) return false;
  const WordPixels px(g, in_cols, nb);
  const size_t RS = px.RS;

  // The steps (tap row, tap column, input block, channel pair), 16 a tap and
  // block (pairs past a short block's have zero weights), an entry each.
  const std::vector<uint32_t> list = px.entries(g, nb);
  const uint32_t nsteps = uint32_t(list.size()) * 16;

  // Every group's weights and output numbers first: a group outside the
  // form sends the whole call to the byte-plane form before anything is
  // written. Whole 32-channel runs are packed from the weight bytes as they
  // lie; short ones through the dense weights.
  bool whole = !hhh && vnni;
  for (uint32_t ib = 0; ib < nb; ++ib) whole = whole && (ib + 1 == nb ? g.B_last : g.B) == 1024;
  // 32-byte steps, on cache lines: [group][part][half][step].
  std::vector<int8_t> wq_mem(size_t(out_blocks) * parts * 2 * nsteps * 32 + 64, 0);
  int8_t* const wq = wq_mem.data() + (64 - reinterpret_cast<uintptr_t>(wq_mem.data()) % 64) % 64;
  auto wpart = [&](uint32_t ob, uint32_t part, uint32_t h) {
    return wq + ((size_t(ob) * parts + part) * 2 + h) * nsteps * 32;
  };
  std::vector<U16PairStage> stages(hhh ? 0 : out_blocks);
  // 16-bit weights: each channel's sum of weights (the offset of the signed
  // activations, 32768 a unit).
  std::vector<int64_t> wsum(hhh ? size_t(out_blocks) * 32 : 0);
  {
    std::vector<int32_t> dense;
    // The dense weights of output group ob, step by step in the loop's order:
    // fn(step, channel of the pair, its 32 outputs' weights).
    auto each_dense_step = [&](uint32_t ob, auto&& fn) {
      unpack_weights(k, g, wts, ob, C, dense);
      for (uint32_t i = 0; i < g.fh; ++i)
        for (uint32_t j = 0; j < g.fw; ++j)
          for (uint32_t ib = 0; ib < nb; ++ib)
            for (uint32_t q = 0; q < pairs[ib]; ++q) {
              const uint32_t st = ((i * g.fw + j) * nb + ib) * 16 + q;
              for (uint32_t c = 0; c < 2; ++c) fn(st, c, &dense[(size_t(i * g.fw + j) * C + ib * 32 + 2 * q + c) * 32]);
            }
    };
    for (uint32_t ob = 0; ob < out_blocks; ++ob) {
      alignas(64) int32_t neg32[32] = {}, pos32[32] = {};
      int8_t* w0 = wpart(ob, 0, 0);
      int8_t* w1 = wpart(ob, 0, 1);
      if (hhh) {
        each_dense_step(ob, [&](uint32_t st, uint32_t c, int32_t const* src) {
          for (uint32_t o = 0; o < 32; ++o) {
            wpart(ob, 0, o / 16)[size_t(st) * 32 + 2 * (o % 16) + c] = int8_t(src[o] >> 8);
            wpart(ob, 1, o / 16)[size_t(st) * 32 + 2 * (o % 16) + c] = int8_t(uint8_t(src[o] & 255));
            wsum[size_t(ob) * 32 + o] += src[o];
          }
        });
        continue;
      }
      if (whole) {
        uint32_t st = 0;
        for (uint32_t i = 0; i < g.fh; ++i)
          for (uint32_t j = 0; j < g.fw; ++j)
            for (uint32_t ib = 0; ib < nb; ++ib) {
              int8_t const* run = reinterpret_cast<int8_t const*>(weight_run(g, wts, ob, ib, i, j));
              for (uint32_t q4 = 0; q4 < 8; ++q4, st += 2)
                pack_pair_weights_vnni(w0 + size_t(st) * 32, w1 + size_t(st) * 32, run + q4 * 128, neg32, pos32);
            }
      } else {
        each_dense_step(ob, [&](uint32_t st, uint32_t c, int32_t const* src) {
          int8_t* d0 = w0 + size_t(st) * 32 + c;
          int8_t* d1 = w1 + size_t(st) * 32 + c;
          for (uint32_t o = 0; o < 16; ++o) {
            d0[2 * o] = int8_t(src[o]);
            d1[2 * o] = int8_t(src[16 + o]);
          }
          for (uint32_t o = 0; o < 32; ++o) {
            neg32[o] += std::min(src[o], 0);
            pos32[o] += std::max(src[o], 0);
          }
        });
      }
      int64_t wneg[32], wpos[32];
      for (uint32_t o = 0; o < 32; ++o) wneg[o] = neg32[o], wpos[o] = pos32[o];
      int32_t const* rec = bias + size_t(ob) * kBlockRowWords8;
      if (!u16_pair_stage(stages[ob], rec, rec + 32, wneg, wpos)) return false;
    }
  }

  // Bands of output rows: the input rows a band reads are copied into the
  // planes just before its groups run, so that the planes stay small (in
  // L2 beside the output) rather than holding the whole input. A band's
  // buffer is kept from call to call up to 4 MiB.
  const uint32_t band = std::min<uint32_t>(H, 8);
  const uint32_t band_rows = (band - 1) * s + g.fh;     // input rows of a full band
  const uint32_t band_prows = (band_rows + s - 1) / s;  // their rows of words
  // The reach of a row's last group past the last row: 6 pixels and the taps.
  const size_t need = (size_t(band_prows) * RS + 8 + g.fw) * 64 + 64;
  const PlaneBuffer buf(need + 64);
  uint8_t* const planes = buf.data() + (64 - reinterpret_cast<uintptr_t>(buf.data()) % 64) % 64;
  // The 16 words of input block ib at input row r0 + r, column col (r0 a
  // multiple of s).
  auto pixel_at = [&](uint32_t r, uint32_t ib, uint32_t col) {
    return &planes[px.at(r, ib, col) * 64];
  };
  const uint32_t in_start = start_code_h(g.r, g.c);
  auto copy_input = [&](uint32_t first_in, uint32_t r0, uint32_t nrows) {
    const uint32_t col0 = start_col_h(in_start);
    for (uint32_t r = 0; r < nrows; ++r)
      for (uint32_t ib = 0; ib < nb; ++ib) {
        const uint32_t ch = (first_in + ib) * 32;
        for (uint32_t col = 0; col < in_cols; ++col) {
          // The pixel's pair: reads stay inside its 128 bytes.
          const bool odd = (col0 + col) % 2 != 0;
          split_pixel(reinterpret_cast<uint32_t*>(pixel_at(r, ib, col)),
                                crouton_element_h(in, in_start, r0 + r, col, ch) - odd, odd);
        }
      }
  };

  const uint32_t out_start = start_code_h(0, g.ocol);
  const uint32_t base = uint32_t(reinterpret_cast<uintptr_t>(planes));
  // 16-bit weights: segments of at most 112 steps (|x - 32768| * 255 * 2 *
  // 112 < 2^31), whole list entries, each segment's sums exact in 32 bits.
  constexpr uint32_t kSeg = 112;
  const uint32_t nseg = hhh ? (nsteps + kSeg - 1) / kSeg : 1;
  thread_local std::vector<int32_t> acc_mem;
  if (acc_mem.size() < size_t(parts) * 2 * nseg * 112 + 16) acc_mem.resize(size_t(parts) * 2 * nseg * 112 + 16);
  int32_t* const acc = acc_mem.data() + (64 - reinterpret_cast<uintptr_t>(acc_mem.data()) % 64) % 64 / 4;
  const uint32_t out_col0 = start_col_h(out_start);
  const Conversion cv = hhh ? kernel_conversion(cvt) : Conversion{};
  const bool plain = hhh && cv.act != Activation::prelu && cv.act != Activation::hardswish;
  Gen2PlainStage plain_stage;
  // Group by group (seven pixels of an output row), both halves and then
  // the output stage: the weights (9 KiB a half and part) and the input
  // rows of an output row stay in L1.
  for (uint32_t y0 = 0; y0 < H; y0 += band) {
    const uint32_t bh = std::min(band, H - y0);
    for (uint32_t ob = 0; ob < out_blocks; ++ob) {
      if (g.grouped || ob == 0) copy_input(g.grouped ? ob : 0, y0 * s, (bh - 1) * s + g.fh);
      const uint32_t live = std::min<uint32_t>(32, out.depth - ob * 32);
      const uint32_t halves = live > 16 ? 2 : 1;
      if (plain)
        gen2_plain_stage_u16(plain_stage, bias + size_t(ob) * bias_block_group_words(true, true, cv),
                             &wsum[size_t(ob) * 32], true);
      for (uint32_t y = y0; y < y0 + bh; ++y)
        for (uint32_t x0 = 0; x0 < W; x0 += 7) {
          const uint32_t npx = std::min<uint32_t>(7, W - x0);
          const uint32_t at = base + uint32_t(((y - y0) * RS + x0) * 64);
          if (!hhh) {
            for (uint32_t h = 0; h < halves; ++h) dot_signed(acc + h * 112, list.data(), nsteps, at, wpart(ob, 0, h));
          } else {
            for (uint32_t h = 0; h < halves; ++h)
              for (uint32_t sg = 0; sg < nseg; ++sg) {
                const uint32_t s0 = sg * kSeg, n = std::min(kSeg, nsteps - s0);
                int32_t* a = acc + ((0 * 2 + h) * nseg + sg) * 112;
                dot_signed(a, list.data() + s0 / 16, n, at, wpart(ob, 0, h) + size_t(s0) * 32);
                pair_dot7_unsigned_vnni(a + 2 * nseg * 112, list.data() + s0 / 16, n, at, wpart(ob, 1, h) + size_t(s0) * 32);
              }
          }
          uint16_t* dst[7];
          const bool first_odd = (out_col0 + x0) % 2 != 0;
          // The odd pixel of a pair is the next halfword.
          for (uint32_t p = 0; p < npx; ++p)
            dst[p] = p > 0 && (p % 2 != 0) != first_odd ? dst[p - 1] + 1
                                                        : crouton_element_h(out, out_start, y, x0 + p, ob * 32);
          if (!hhh) {
            if (vnni)
              store_u16_group_vnni(dst, npx, first_odd, acc, stages[ob], live);
            else
              store_u16_group_avx2(dst, npx, acc, stages[ob], live);
            continue;
          }
          // The exact sums, then the second generation's conversion of
          // 16-bit weights (channel kk: half kk / 16, pair kk % 16 of the
          // records).
          int64_t const* ws = &wsum[size_t(ob) * 32];
          int32_t const* rec = bias + size_t(ob) * bias_block_group_words(true, true, cv);
          int32_t const* r1 = rec + (cv.rows > 1 ? kBlockRowWords16 : 0);
          // sums[p * 32 + kk]: the exact accumulators less the activations'
          // offset.
          int64_t sums[7 * 32] = {};
          for (uint32_t h = 0; h < halves; ++h)
            for (uint32_t p = 0; p < npx; ++p) {
              int64_t* sp = sums + p * 32 + 16 * h;
              for (uint32_t sg = 0; sg < nseg; ++sg) {
                int32_t const* hi = acc + ((0 * 2 + h) * nseg + sg) * 112 + p * 16;
                int32_t const* lo = acc + ((1 * 2 + h) * nseg + sg) * 112 + p * 16;
                for (uint32_t c = 0; c < 16; ++c) sp[c] += 256 * int64_t(hi[c]) + lo[c];
              }
            }
          if (plain) {
            for (uint32_t p = 0; p < npx; ++p) {
              alignas(32) uint32_t codes[32];
              convert_sums_u16_avx2(codes, sums + p * 32, plain_stage);
              for (uint32_t kk = 0; kk < live; ++kk) dst[p][2 * kk] = uint16_t(codes[kk]);
            }
            continue;
          }
          for (uint32_t kk = 0; kk < live; ++kk) {
            const uint32_t h = kk / 16, c = kk % 16;
            const uint32_t p0[2] = {uint32_t(rec[64 * h + 2 * c]), uint32_t(rec[64 * h + 2 * c + 1])};
            const uint32_t p1[2] = {uint32_t(r1[64 * h + 2 * c]), uint32_t(r1[64 * h + 2 * c + 1])};
            const int32_t b0 = rec[64 * h + 32 + 2 * c], b1 = r1[64 * h + 32 + 2 * c];
            for (uint32_t p = 0; p < npx; ++p) {
              const int64_t a = sums[p * 32 + kk] + 32768 * ws[kk];
              uint16_t code;
              switch (cv.act) {
                case Activation::prelu: code = convert_prelu_u16(a, b0, b1, p0, p1); break;
                case Activation::hardswish: code = convert_hardswish_u16(a, b0, p0, p1); break;
                default: code = convert_gen2_u16(a, b0, p0[0], p0[1], true); break;
              }
              dst[p][2 * kk] = code;
            }
          }
        }
    }
  }
  return true;
}

}  // namespace kdu_mu
