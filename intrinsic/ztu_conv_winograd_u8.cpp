// 3 x 3 stride-1 kernels of 8-bit activations on AVX2 machines by the
// integer minimal filtering F(2 x 2, 3 x 3) (ztu_conv_winograd_u8.h): each
// output tile of 2 x 2 pixels is A^T [(G' w G'^T) . (B^T d B)] A / 4 over
// its 4 x 4 input tile d, G' = 2 G = [2 0 0; 1 1 1; 1 -1 1; 0 0 2] keeping
// the weight transform in integers, so that the sums are four times the
// accumulators, exactly: 16 products a tile and channel in place of 36.
// The 16 transformed positions are 16 channel products, each a pass of the
// word form's loop (ztu_conv_words_u8.h) over the tiles of a tile row: the
// transformed inputs are the word pixels (16-bit values of the channel
// pairs), the transformed weights their 16-bit pairs. Everything wraps in
// 32 bits and comes out exact where four times the accumulator fits them.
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
  if (k.act16 || k.wt == Weights::w16 || g.stride != 1 || g.fh != 3 || g.fw != 3) return false;
  const uint32_t W = out.width, H = out.height;
  if (W == 0 || H == 0) return false;
  const uint32_t nb = g.in_blocks, C = nb * 32;
  // Four times |acc| <= 9 C 255 128 must stay inside 32 bits.
  if (uint64_t(4) * 9 * C * 255 * 128 > INT32_MAX) return false;
  g_calls.fetch_add(1, std::memory_order_relaxed);
  const uint32_t out_blocks = (out.depth + 31) / 32;
  const uint32_t TW = (W + 1) / 2, TH = (H + 1) / 2;
  // Input columns of a tile row (the last tile's reach past the view reads
  // zeros) and those of the view.
  const uint32_t tile_cols = 2 * TW + 2, in_cols = W + 2, in_rows = H + 2;

  // Transformed weights [group][position][octet][input block][step][8
  // outputs x 2 channels], 32-byte aligned.
  const size_t position_halfwords = size_t(4) * nb * kWordsEntryHalfwords;
  std::vector<int16_t> wq_mem(size_t(out_blocks) * 16 * position_halfwords + 16, 0);
  int16_t* const wq = wq_mem.data() + (32 - reinterpret_cast<uintptr_t>(wq_mem.data()) % 32) % 32 / 2;
  auto position_weights = [&](uint32_t ob, uint32_t xi) { return wq + (size_t(ob) * 16 + xi) * position_halfwords; };
  {
    std::vector<int32_t> dense;
    for (uint32_t ob = 0; ob < out_blocks; ++ob) {
      unpack_weights(k, g, wts, ob, C, dense);
      for (uint32_t c = 0; c < C; c += 2)
        for (uint32_t o8 = 0; o8 < 4; ++o8) {
          int32_t const* we[9];
          int32_t const* wo[9];
          for (uint32_t t = 0; t < 9; ++t) {
            we[t] = &dense[(size_t(t) * C + c) * 32 + o8 * 8];
            wo[t] = we[t] + 32;
          }
          int16_t* u[16];
          for (uint32_t xi = 0; xi < 16; ++xi)
            u[xi] = position_weights(ob, xi) + ((size_t(o8) * nb + c / 32) * 16 + (c % 32) / 2) * 16;
          winograd_weight_pair(u, we, wo);
        }
    }
  }

  // One tile row at a time: its four input rows, zero past the view, then
  // the transformed tiles [position][input block][tile] (word pixels), then
  // the sums [position][tile][output].
  const uint32_t in_start = start_code_b(g.r, g.c);
  std::vector<uint8_t> rows(size_t(4) * tile_cols * C + 32, 0);
  const PlaneBuffer buf(size_t(16) * nb * TW * 64 + 64);
  int16_t* const tiles =
      reinterpret_cast<int16_t*>(buf.data() + (64 - reinterpret_cast<uintptr_t>(buf.data()) % 64) % 64);
  std::vector<int32_t> sums_mem(size_t(16) * TW * 32 + 8, 0);
  int32_t* const sums = sums_mem.data() + (8 - reinterpret_cast<uintptr_t>(sums_mem.data()) % 32 / 4) % 8;
  std::vector<uint32_t> list(nb);
  for (uint32_t ib = 0; ib < nb; ++ib) list[ib] = ib * TW * 64;
  auto transform_rows = [&](uint32_t first_in, uint32_t ty) {
    for (uint32_t r = 0; r < 4; ++r) {
      const uint32_t row = 2 * ty + r;
      uint8_t* dst = &rows[size_t(r) * tile_cols * C];
      std::memset(dst, 0, size_t(tile_cols) * C);
      if (row >= in_rows) continue;
      for (uint32_t ib = 0; ib < nb; ++ib)
        for (uint32_t col = 0; col < in_cols;) {
          const uint32_t n = std::min(8 - (g.c + col) % 8, in_cols - col);
          uint8_t const* src = crouton_element_b(in, in_start, row, col, (first_in + ib) * 32);
          for (uint32_t t = 0; t < n; ++t, ++col) std::memcpy(dst + size_t(col) * C + ib * 32, src + 32 * t, 32);
        }
    }
    for (uint32_t tx = 0; tx < TW; ++tx)
      for (uint32_t ib = 0; ib < nb; ++ib) {
        uint8_t const* d[16];
        int16_t* v[16];
        for (uint32_t i = 0; i < 4; ++i)
          for (uint32_t j = 0; j < 4; ++j) d[4 * i + j] = &rows[(size_t(i) * tile_cols + 2 * tx + j) * C + ib * 32];
        for (uint32_t xi = 0; xi < 16; ++xi) v[xi] = tiles + ((size_t(xi) * nb + ib) * TW + tx) * 32;
        winograd_input_tile(v, d);
      }
  };

  const uint32_t out_start = start_code_b(0, g.ocol);
  const uint32_t base = uint32_t(reinterpret_cast<uintptr_t>(tiles));
  const WordGroups groups(TW);
  WordsStageU8 stage(k, bias, cvt);
  alignas(32) int32_t acc[4][32];
  for (uint32_t ty = 0; ty < TH; ++ty)
    for (uint32_t ob = 0; ob < out_blocks; ++ob) {
      if (g.grouped || ob == 0) transform_rows(g.grouped ? ob : 0, ty);
      const uint32_t live = std::min<uint32_t>(32, out.depth - ob * 32);
      const uint32_t octets = (live + 7) / 8;
      stage.set_group(ob);
      for (uint32_t xi = 0; xi < 16; ++xi)
        for (uint32_t i = 0, x0 = 0, npx = groups.size(0); i < groups.n; ++i, x0 += npx, npx = groups.size(i))
          words_dot_avx2(sums + (size_t(xi) * TW + x0) * 32, list.data(), nb,
                         base + uint32_t(((size_t(xi) * nb) * TW + x0) * 64), position_weights(ob, xi), npx, octets);
      for (uint32_t tx = 0; tx < TW; ++tx) {
        int32_t const* m[16];
        for (uint32_t xi = 0; xi < 16; ++xi) m[xi] = sums + (size_t(xi) * TW + tx) * 32;
        int32_t* y[4] = {acc[0], acc[1], acc[2], acc[3]};
        winograd_output_tile(y, m);
        for (uint32_t r = 0; r < 2; ++r)
          for (uint32_t s = 0; s < 2; ++s) {
            const uint32_t oy = 2 * ty + r, ox = 2 * tx + s;
            if (oy < H && ox < W) stage.store(crouton_element_b(out, out_start, oy, ox, ob * 32), acc[2 * r + s], live);
          }
      }
    }
  return true;
}

}  // namespace kdu_mu
