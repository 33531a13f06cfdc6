// 3 x 3 kernels of 8-bit activations on AVX2 machines by integer minimal
// filtering (ztu_conv_winograd_u8.h). Stride 1: each output tile of 2 x 2
// pixels is A^T [(G' w G'^T) . (B^T d B)] A / 4 over its 4 x 4 input tile
// d, G' = 2 G = [2 0 0; 1 1 1; 1 -1 1; 0 0 2] keeping the weight transform
// in integers, so that the sums are four times the accumulators, exactly:
// 16 products a tile and channel in place of 36. Stride 2: the filter's
// phases on the input's phases, F(2, 2) along each side of two taps, 25
// products in place of 36, the sums the accumulators themselves. The
// transformed positions are channel products, each a pass of the word
// form's loop (ztu_conv_words_u8.h) over the tiles of a tile row: the
// transformed inputs are the word pixels (16-bit values of the channel
// pairs), the transformed weights their 16-bit pairs. Everything wraps in
// 32 bits and comes out exact where the final sums fit them.
#include "ztu_conv_winograd_u8.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <vector>

#include "kernels/matrix_unit_conv.h"
#include "ztu_conv_fast_u16.h"
#include "ztu_conv_words_u8.h"

using kdu::kernels::crouton_element_b;
using kdu::kernels::start_code_b;

namespace kdu_mu {

namespace {

std::atomic<uint64_t> g_calls{0};

}  // namespace

uint64_t winograd_u8_calls() { return g_calls.load(std::memory_order_relaxed); }

bool run_winograd_u8(KernelKind const& k, Geometry const& g, CroutonView const& out, CroutonView const& in,
                     uint8_t const* wts, int32_t const* bias, int32_t const* cvt) {
  if (k.act16 || k.wt == Weights::w16 || (g.stride != 1 && g.stride != 2) || g.fh != 3 || g.fw != 3) return false;
  const uint32_t W = out.width, H = out.height;
  if (W == 0 || H == 0) return false;
  const uint32_t nb = g.in_blocks, C = nb * 32, s = g.stride;
  // The final sums, |acc| <= 9 C 255 128 times 4 (stride 1) or 1, must
  // stay inside 32 bits.
  const uint64_t acc_bound = uint64_t(9) * C * 255 * 128;
  if ((s == 1 ? 4 : 1) * acc_bound > INT32_MAX) return false;
  g_calls.fetch_add(1, std::memory_order_relaxed);
  const uint32_t out_blocks = (out.depth + 31) / 32;
  const uint32_t TW = (W + 1) / 2, TH = (H + 1) / 2;
  // Positions of a tile, its input rows and columns, and the step from one
  // tile to the next in the input.
  const uint32_t P = s == 1 ? 16 : 25, R = s == 1 ? 4 : 5, step = 2 * s;
  auto* const weight_pair = s == 1 ? &winograd_weight_pair : &winograd_s2_weight_pair;
  auto* const input_tile = s == 1 ? &winograd_input_tile : &winograd_s2_input_tile;
  auto* const output_tile = s == 1 ? &winograd_output_tile : &winograd_s2_output_tile;
  // Input columns of a tile row (the last tile's reach past the view reads
  // zeros) and those of the view.
  const uint32_t tile_cols = step * (TW - 1) + R, in_cols = (W - 1) * s + 3, in_rows = (H - 1) * s + 3;

  // Transformed weights [group][position][octet][input block][step][8
  // outputs x 2 channels], 32-byte aligned.
  // A position's weights, one cache line further than their size: the
  // transforms' stores to the positions of one channel pair fall in
  // different sets of the first-level cache (4 KiB apart they would share
  // one).
  const size_t position_halfwords = size_t(4) * nb * kWordsEntryHalfwords + 32;
  std::vector<int16_t> wq_mem(size_t(out_blocks) * P * position_halfwords + 16, 0);
  int16_t* const wq = wq_mem.data() + (32 - reinterpret_cast<uintptr_t>(wq_mem.data()) % 32) % 32 / 2;
  auto position_weights = [&](uint32_t ob, uint32_t xi) { return wq + (size_t(ob) * P + xi) * position_halfwords; };
  {
    const bool whole = k.wt == Weights::w8 && g.B == 1024 && g.B_last == 1024;
    std::vector<int32_t> dense(whole && s == 2 ? 0 : size_t(9) * C * 32);
    for (uint32_t ob = 0; ob < out_blocks; ++ob) {
      if (whole && s == 2) {
        // Stride 2 from whole runs: each 4-channel group's nine taps widened
        // into 16-bit pairs [tap][octet][channel pair], then transformed as
        // they lie.
        alignas(32) int16_t taps[9][4][2][16];
        for (uint32_t ib = 0; ib < nb; ++ib) {
          int8_t const* run[9];
          for (uint32_t t = 0; t < 9; ++t)
            run[t] = reinterpret_cast<int8_t const*>(weight_run(g, wts, ob, ib, t / 3, t % 3));
          for (uint32_t q4 = 0; q4 < 8; ++q4) {
            for (uint32_t t = 0; t < 9; ++t) {
              int16_t* pair[4] = {taps[t][0][0], taps[t][1][0], taps[t][2][0], taps[t][3][0]};
              widen_run_words(pair, run[t] + 128 * q4);
            }
            for (uint32_t o8 = 0; o8 < 4; ++o8)
              for (uint32_t h = 0; h < 2; ++h)
                winograd_s2_weight_words(position_weights(ob, 0) + ((size_t(o8) * nb + ib) * 16 + q4 * 2 + h) * 16,
                                         position_halfwords, taps[0][o8][h], sizeof taps[0] / sizeof(int16_t));
          }
        }
        continue;
      }
      if (!whole) {
        unpack_weights(k, g, wts, ob, C, dense);
      } else {
        // Whole 32-channel runs [4-channel group][32 outputs][4 channels]
        // as they lie.
        for (uint32_t i = 0; i < 3; ++i)
          for (uint32_t j = 0; j < 3; ++j)
            for (uint32_t ib = 0; ib < nb; ++ib) {
              int8_t const* run = reinterpret_cast<int8_t const*>(weight_run(g, wts, ob, ib, i, j));
              int32_t* d = &dense[(size_t(i * 3 + j) * C + ib * 32) * 32];
              for (uint32_t q4 = 0; q4 < 8; ++q4) widen_run_quad(d + q4 * 128, run + q4 * 128);
            }
      }
      for (uint32_t c = 0; c < C; c += 2)
        for (uint32_t o8 = 0; o8 < 4; ++o8)
          weight_pair(position_weights(ob, 0) + ((size_t(o8) * nb + c / 32) * 16 + (c % 32) / 2) * 16,
                      position_halfwords, &dense[size_t(c) * 32 + o8 * 8], size_t(C) * 32);
    }
  }

  // Bands of tile rows, at least 24 tiles a band (longer passes of the
  // loop): each tile row's input rows, zero past the view, then the
  // transformed tiles [position][input block][tile of the band] (word
  // pixels), then the sums [position][tile of the band][output].
  const uint32_t band = std::min(TH, std::max<uint32_t>(1, (24 + TW - 1) / TW));
  const size_t NT = size_t(band) * TW;
  const uint32_t in_start = start_code_b(g.r, g.c);
  std::vector<uint8_t> rows(size_t(R) * tile_cols * C + 32, 0);
  const PlaneBuffer buf(size_t(P) * nb * NT * 64 + 64);
  int16_t* const tiles =
      reinterpret_cast<int16_t*>(buf.data() + (64 - reinterpret_cast<uintptr_t>(buf.data()) % 64) % 64);
  std::vector<int32_t> sums_mem(size_t(P) * NT * 32 + 8, 0);
  int32_t* const sums = sums_mem.data() + (8 - reinterpret_cast<uintptr_t>(sums_mem.data()) % 32 / 4) % 8;
  std::vector<uint32_t> list(nb);
  for (uint32_t ib = 0; ib < nb; ++ib) list[ib] = uint32_t(ib * NT * 64);
  // Tile row ty into tiles t0 to t0 + TW - 1 of the band.
  auto transform_row = [&](uint32_t first_in, uint32_t ty, size_t t0) {
    for (uint32_t r = 0; r < R; ++r) {
      const uint32_t row = step * ty + r;
      uint8_t* dst = &rows[size_t(r) * tile_cols * C];
      // Zeros past the view: the whole row below it, else the columns
      // right of it.
      if (row >= in_rows) {
        std::memset(dst, 0, size_t(tile_cols) * C);
        continue;
      }
      std::memset(dst + size_t(in_cols) * C, 0, size_t(tile_cols - in_cols) * C);
      for (uint32_t ib = 0; ib < nb; ++ib)
        for (uint32_t col = 0; col < in_cols;) {
          const uint32_t n = std::min(8 - (g.c + col) % 8, in_cols - col);
          uint8_t const* src = crouton_element_b(in, in_start, row, col, (first_in + ib) * 32);
          for (uint32_t t = 0; t < n; ++t, ++col) std::memcpy(dst + size_t(col) * C + ib * 32, src + 32 * t, 32);
        }
    }
    for (uint32_t tx = 0; tx < TW; ++tx)
      for (uint32_t ib = 0; ib < nb; ++ib)
        input_tile(tiles + (size_t(ib) * NT + t0 + tx) * 32, size_t(nb) * NT * 32,
                   &rows[size_t(step) * tx * C + ib * 32], size_t(tile_cols) * C, C);
  };

  const uint32_t out_start = start_code_b(0, g.ocol);
  const uint32_t base = uint32_t(reinterpret_cast<uintptr_t>(tiles));
  // Each output group's stage, set up once for all bands.
  std::vector<WordsStageU8> stages(out_blocks, WordsStageU8(k, bias, cvt, uint32_t(acc_bound)));
  for (uint32_t ob = 0; ob < out_blocks; ++ob) stages[ob].set_group(ob);
  alignas(32) int32_t acc[4][32];
  for (uint32_t ty0 = 0; ty0 < TH; ty0 += band) {
    const uint32_t nrows = std::min(band, TH - ty0);
    const uint32_t ntiles = nrows * TW;
    const WordGroups groups(ntiles);
    for (uint32_t ob = 0; ob < out_blocks; ++ob) {
      if (g.grouped || ob == 0)
        for (uint32_t t = 0; t < nrows; ++t) transform_row(g.grouped ? ob : 0, ty0 + t, size_t(t) * TW);
      const uint32_t live = std::min<uint32_t>(32, out.depth - ob * 32);
      const uint32_t octets = (live + 7) / 8;
      WordsStageU8 const& stage = stages[ob];
      // Four octets: each position's tiles in one pass, pixel by pixel.
      const bool octets4 = octets == 4 && nb >= kWordsOctetsMinEntries && nb <= kWordsOctetsMaxEntries;
      for (uint32_t xi = 0; xi < P; ++xi)
        if (octets4)
          words_dot_octets4_avx2(sums + size_t(xi) * NT * 32, list.data(), nb,
                                 base + uint32_t(size_t(xi) * nb * NT * 64), position_weights(ob, xi), ntiles);
        else
          for (uint32_t i = 0, x0 = 0, npx = groups.size(0); i < groups.n; ++i, x0 += npx, npx = groups.size(i))
            words_dot_avx2(sums + (size_t(xi) * NT + x0) * 32, list.data(), nb,
                           base + uint32_t(((size_t(xi) * nb) * NT + x0) * 64), position_weights(ob, xi), npx, octets);
      for (uint32_t t = 0; t < ntiles; ++t) {
        output_tile(acc[0], sums + size_t(t) * 32, NT * 32);
        const uint32_t ty = ty0 + t / TW, tx = t % TW;
        uint8_t* dst[4];
        for (uint32_t r = 0; r < 2; ++r)
          for (uint32_t c = 0; c < 2; ++c) {
            const uint32_t oy = 2 * ty + r, ox = 2 * tx + c;
            dst[2 * r + c] = oy < H && ox < W ? crouton_element_b(out, out_start, oy, ox, ob * 32) : nullptr;
          }
        stage.store_pixels(dst, acc[0], 4, live);
      }
    }
  }
  return true;
}

}  // namespace kdu_mu
