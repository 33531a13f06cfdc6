// The first generation's 8-bit kernels on VNNI machines, 16 pixels in the
// lanes. The input is copied once per call into phase planes: word (Q, row
// parity, column parity, row / s, column / s) holds the 4-channel group Q of
// that input pixel, rows of L = ceil(columns / s) words, so that output
// pixel n = y L + x reads under tap (i, j) the word n + (i / s) L + j / s of
// plane (i mod s, j mod s): one step list serves every run of 16
// consecutive n. The copy reads each crouton row through its block pointers
// (one table lookup per block) and transposes eight columns at a time. The
// bias starts the accumulators; the output stage writes each pixel's 32
// channels with one store, at positions worked out once per call.
#include "ztu_conv_lanes_u8.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <vector>

#include "kernels/matrix_unit_conv.h"
#include "matrix_unit_contract.h"
#include "ztu_conv_fast_u8.h"

using kdu::kernels::start_col_b;
using kdu::kernels::start_row_b;
using kdu::kernels::view_table;

namespace kdu_mu {

namespace {

std::atomic<uint64_t> g_calls{0};

struct Planes {
  uint32_t s, L, NQ;
  size_t PL, qstride;
  uint8_t* base;
  uint8_t* word_at(uint32_t r, uint32_t Q, uint32_t col) const {
    return base + ((size_t(Q * s + r % s) * s + col % s) * PL + size_t(r / s) * L + col / s) * 4;
  }
};

void copy_planes(Planes const& pl, Geometry const& g, CroutonView const& in, uint32_t in_rows, uint32_t in_cols) {
  const uint32_t s = pl.s, nb = g.in_blocks;
  uint8_t* const* table = view_table(in);
  const uint32_t c0 = g.c;  // first column inside its block
  const uint32_t nbc = (c0 + in_cols + 7) / 8;
  std::vector<uint8_t const*> rowp(nbc);
  for (uint32_t r = 0; r < in_rows; ++r) {
    const uint32_t R = g.r + r;
    for (uint32_t ib = 0; ib < nb; ++ib) {
      for (uint32_t bc = 0; bc < nbc; ++bc)
        rowp[bc] = table[(R / 8) * in.stride_h + bc * in.stride_w + ib] + (R % 8) * 256;
      // Eight columns at a time; a last group repeats its last column and
      // writes up to 7 words past the row, into the start of the plane's next
      // row (written later, rows go in order) or its spare words.
      for (uint32_t ph = 0; ph < s && ph < in_cols; ++ph)
        copy_row_u8(pl.word_at(r, ib * 8, ph), pl.qstride, rowp.data(), c0, s, ph, (in_cols - ph + s - 1) / s);
    }
  }
}

}  // namespace

uint64_t lanes_u8_calls() { return g_calls.load(std::memory_order_relaxed); }

bool run_lanes_u8(KernelKind const& k, Geometry const& g, CroutonView const& out, CroutonView const& in,
                  uint8_t const* wts, int32_t const* bias) {
  if (k.act16 || k.gen2 || k.wt != Weights::w8 || g.grouped || (g.stride != 1 && g.stride != 2)) return false;
  if (g.B != 1024 || g.B_last != 1024) return false;
  const uint32_t nb = g.in_blocks, s = g.stride;
  const uint32_t nsteps = g.taps * nb * 8;
  const uint32_t out_blocks = (out.depth + 31) / 32;
  // |acc| <= steps * 4 * 255 * 128: the bias must fit beside it in 32 bits.
  const int64_t bound = int64_t(nsteps) * 4 * 255 * 128;
  for (uint32_t ob = 0; ob < out_blocks; ++ob)
    for (uint32_t kk = 0; kk < 32; ++kk) {
      const int64_t b = bias[size_t(ob) * kBlockRowWords8 + 32 + kk];
      if (bound + (b < 0 ? -b : b) > INT32_MAX) return false;
    }

  g_calls.fetch_add(1, std::memory_order_relaxed);
  const uint32_t W = out.width, H = out.height;
  const uint32_t in_rows = (H - 1) * s + g.fh, in_cols = (W - 1) * s + g.fw;
  Planes pl{};
  pl.s = s;
  pl.L = (in_cols + s - 1) / s;
  pl.NQ = nb * 8;
  const uint32_t Hp = (in_rows + s - 1) / s;
  // Words of one plane: the rows and the reach of a run's last lanes past them.
  pl.PL = size_t(Hp) * pl.L + 16 + g.fw;
  pl.qstride = size_t(s) * s * pl.PL * 4;
  // Words never written are read only by lanes that are dropped.
  const PlaneBuffer buf(size_t(pl.NQ) * pl.qstride + 64);
  pl.base = buf.data();
  copy_planes(pl, g, in, in_rows, in_cols);

  // The runs: one output row at a time, or the flat sequence of n across
  // rows (dropping the lanes whose x is past the row), whichever takes fewer
  // runs. A run of 8 or fewer pixels takes 8-lane registers, but as long as
  // a full run: the loop's speed is its instructions, not their width.
  struct Run {
    uint32_t n0, npx;
  };
  std::vector<Run> runs;
  const uint32_t L = pl.L;
  {
    const uint64_t row_runs = uint64_t(H) * ((W + 15) / 16);
    const uint64_t flat_n = uint64_t(H - 1) * L + W;
    if ((flat_n + 15) / 16 < row_runs) {
      for (uint32_t n0 = 0; n0 < flat_n; n0 += 16) runs.push_back({n0, uint32_t(std::min<uint64_t>(16, flat_n - n0))});
    } else {
      for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x0 = 0; x0 < W; x0 += 16) runs.push_back({y * L + x0, std::min<uint32_t>(16, W - x0)});
    }
  }
  // Where each lane's pixel goes: the block-table entry of channel block 0
  // and the offset inside the block, or none for a dropped lane.
  constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> entry(runs.size() * 16), offset(runs.size() * 16);
  for (size_t ri = 0; ri < runs.size(); ++ri)
    for (uint32_t p = 0, y = runs[ri].n0 / L, x = runs[ri].n0 % L; p < 16; ++p) {
      const bool ok = p < runs[ri].npx && x < W;
      const uint32_t C = g.ocol + x;
      entry[ri * 16 + p] = ok ? (y / 8) * out.stride_h + (C / 8) * out.stride_w : kNone;
      offset[ri * 16 + p] = (y % 8) * 256 + (C % 8) * 32;
      if (++x == L) x = 0, ++y;
    }

  // One step list for every output block; the padding steps read the first
  // step's words with zero weights.
  const uint32_t padded = u8_padded_steps(nsteps);
  std::vector<uint32_t> list;
  list.reserve(padded);
  for (uint32_t i = 0; i < g.fh; ++i)
    for (uint32_t j = 0; j < g.fw; ++j)
      for (uint32_t ib = 0; ib < nb; ++ib)
        for (uint32_t q = 0; q < 8; ++q)
          list.push_back(uint32_t(reinterpret_cast<uintptr_t>(pl.word_at(i, ib * 8 + q, j))));
  while (list.size() < padded) list.push_back(list[0]);

  std::vector<int8_t const*> wlist(nsteps);
  std::vector<int8_t> packed(u8_packed_bytes(padded));
  alignas(64) int32_t acc[32 * 16] = {};
  alignas(64) int32_t prm[kU8StageWords];
  uint8_t* const* otab = view_table(out);
  const bool one = g.taps == 1;
  // One tap: the steps are the channel groups, one plane apart.
  const bool walk = one && padded == nsteps;
  for (uint32_t ob = 0; ob < out_blocks; ++ob) {
    size_t at = 0;
    for (uint32_t i = 0; i < g.fh; ++i)
      for (uint32_t j = 0; j < g.fw; ++j)
        for (uint32_t ib = 0; ib < nb; ++ib) {
          int8_t const* run = reinterpret_cast<int8_t const*>(
              wts + size_t(ob) * g.group_bytes + (one ? size_t(ib) * 1024 : size_t(ib) * g.block_bytes) +
              size_t(tap_slot(g, i, j)) * 1024);
          for (uint32_t q = 0; q < 8; ++q) wlist[at++] = run + q * 128;
        }
    pack_lane_weights_u8(packed.data(), wlist.data(), nsteps, padded);
    int32_t const* rec = bias + size_t(ob) * kBlockRowWords8;
    lane_params_u8_biased(prm, rec);
    const uint32_t live = std::min<uint32_t>(32, out.depth - ob * 32);
    for (size_t ri = 0; ri < runs.size(); ++ri) {
      if (walk)
        accumulate_lanes_u8_vnni_strided(acc, list[0], uint32_t(pl.qstride), packed.data(), nsteps, runs[ri].n0 * 4,
                                         rec + 32, runs[ri].npx);
      else
        accumulate_lanes_u8_vnni(acc, list.data(), packed.data(), padded, runs[ri].n0 * 4, rec + 32, runs[ri].npx);
      uint8_t* dst[16];
      for (uint32_t p = 0; p < 16; ++p) {
        const uint32_t e = entry[ri * 16 + p];
        dst[p] = e == kNone ? nullptr : otab[e + ob] + offset[ri * 16 + p];
      }
      store_u8_lanes_biased(dst, live, acc, prm);
    }
  }
  return true;
}

}  // namespace kdu_mu
