// The first generation's 8-bit kernels on VNNI machines, output channels in
// the lanes (ztu_conv_fast_u8.h). The input is copied once per call into
// phase planes of whole pixels: pixel (row, column) of input block ib lies in
// plane (ib, row mod s, column mod s) at (row / s, column / s), 32 bytes a
// pixel in rows of L = ceil(columns / s) pixels, each byte less 128. Output
// pixel (y, x) reads under tap (i, j) pixel (y + i / s, x + j / s) of plane
// (ib, i mod s, j mod s), so seven output pixels side by side read seven
// pixels 32 bytes apart and one step list serves them all. The copy also
// sums each input pixel's bytes; an output pixel's share of the sum over its
// window starts its accumulators. The output stage writes each pixel's 32
// channels with one store, at positions worked out once per call.
#include "ztu_conv_lanes_u8.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <vector>

#include "asm/vnni_target.h"
#include "kernels/matrix_unit_conv.h"
#include "matrix_unit_contract.h"
#include "ztu_conv_fast_u8.h"

using kdu::kernels::view_table;

namespace kdu_mu {

namespace {

std::atomic<uint64_t> g_calls{0};

struct Planes {
  uint32_t s, L;  // s is 1 or 2
  size_t plane;    // bytes of one phase plane
  uint8_t* base;
  uint8_t* pixel(uint32_t ib, uint32_t r, uint32_t c) const {
    const uint32_t m = s - 1, sh = s >> 1;
    return base + (size_t((ib << sh) + (r & m)) * s + (c & m)) * plane + (size_t(r >> sh) * L + (c >> sh)) * 32;
  }
};

// Block by block, each block's rows one after another (2 KiB read in
// order), every input block of a row's columns before the next row: each
// pixel's byte sum over all its channels is made in registers, two pixels
// a vector, and written once.
KDU_VNNI void copy_planes(Planes const& pl, uint32_t* sums, Geometry const& g, CroutonView const& in,
                          uint32_t in_rows, uint32_t in_cols) {
  uint8_t* const* table = view_table(in);
  const uint32_t s = pl.s;
  const __m512i flip = _mm512_set1_epi8(char(0x80));
  for (uint32_t r0 = 0; r0 < in_rows;) {
    const uint32_t R0 = g.r + r0, rows = std::min(8 - R0 % 8, in_rows - r0);
    for (uint32_t c = 0; c < in_cols;) {
      // The columns left in this block, by phase.
      const uint32_t C = g.c + c, cnt = std::min(8 - C % 8, in_cols - c);
      uint8_t* const* blocks = table + (R0 / 8) * in.stride_h + (C / 8) * in.stride_w;
      for (uint32_t rr = 0; rr < rows; ++rr) {
        const uint32_t r = r0 + rr;
        const size_t at = ((R0 + rr) % 8) * 256 + (C % 8) * 32;
        for (uint32_t ph = 0; ph < s && ph < cnt; ++ph) {
          const uint32_t n = (cnt - ph + s - 1) / s, pairs = (n + 1) / 2;
          __m512i q[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(),
                          _mm512_setzero_si512()};
          for (uint32_t ib = 0; ib < g.in_blocks; ++ib) {
            uint8_t const* src = blocks[ib] + at + 32 * ph;
            uint8_t* dst = pl.pixel(ib, r, c + ph);
            for (uint32_t t = 0; t < pairs; ++t, src += 64 * s, dst += 64) {
              __m512i v;
              if (2 * t + 1 == n) {
                v = _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<__m256i const*>(src)));
                v = _mm512_zextsi256_si512(_mm512_castsi512_si256(v));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst),
                                    _mm512_castsi512_si256(_mm512_xor_si512(v, flip)));
              } else {
                if (s == 1) {
                  v = _mm512_loadu_si512(src);
                } else {
                  v = _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<__m256i const*>(src)));
                  v = _mm512_inserti64x4(v, _mm256_loadu_si256(reinterpret_cast<__m256i const*>(src + 32 * s)), 1);
                }
                _mm512_storeu_si512(dst, _mm512_xor_si512(v, flip));
              }
              q[t] = _mm512_add_epi64(q[t], _mm512_sad_epu8(v, _mm512_setzero_si512()));
            }
          }
          // Each pixel's four qword sums added up within its 256 bits.
          uint32_t* row_sums = sums + size_t(r) * in_cols + c + ph;
          for (uint32_t t = 0; t < pairs; ++t) {
            __m512i u = _mm512_add_epi64(q[t], _mm512_shuffle_epi32(q[t], _MM_PERM_BADC));
            u = _mm512_add_epi64(u, _mm512_shuffle_i64x2(u, u, _MM_SHUFFLE(2, 3, 0, 1)));
            row_sums[2 * t * s] = uint32_t(_mm_cvtsi128_si32(_mm512_castsi512_si128(u)));
            if (2 * t + 1 < n) row_sums[(2 * t + 1) * s] = uint32_t(_mm_cvtsi128_si32(_mm512_extracti32x4_epi32(u, 2)));
          }
        }
      }
      c += cnt;
    }
    r0 += rows;
  }
}

// starts[y L + x] = -128 times the sum of sums[(y s + i) in_cols + x s + j]
// over the filter's window: along the rows into row_win, then down the
// columns.
KDU_VNNI void window_starts(int32_t* starts, uint32_t* row_win, uint32_t const* sums, Geometry const& g, uint32_t W,
                            uint32_t H, uint32_t L, uint32_t in_rows, uint32_t in_cols) {
  const uint32_t s = g.stride;
  for (uint32_t r = 0; r < in_rows; ++r) {
    uint32_t* rw = row_win + size_t(r) * W;
    uint32_t const* cs = sums + size_t(r) * in_cols;
    if (s == 1) {
      for (uint32_t x = 0; x < W; ++x) rw[x] = cs[x];
      for (uint32_t j = 1; j < g.fw; ++j)
        for (uint32_t x = 0; x < W; ++x) rw[x] += cs[x + j];
    } else {
      for (uint32_t x = 0; x < W; ++x) rw[x] = cs[2 * x];
      for (uint32_t j = 1; j < g.fw; ++j)
        for (uint32_t x = 0; x < W; ++x) rw[x] += cs[2 * x + j];
    }
  }
  for (uint32_t y = 0; y < H; ++y) {
    uint32_t* ps = reinterpret_cast<uint32_t*>(starts) + size_t(y) * L;
    uint32_t const* rw = row_win + size_t(y) * s * W;
    for (uint32_t x = 0; x < W; ++x) ps[x] = rw[x];
    for (uint32_t i = 1; i < g.fh; ++i)
      for (uint32_t x = 0; x < W; ++x) ps[x] += rw[size_t(i) * W + x];
    for (uint32_t x = 0; x < W; ++x) ps[x] *= 0u - 128u;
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
  const uint32_t Hp = (in_rows + s - 1) / s;
  // A group's last lanes reach up to 7 pixels past the plane's rows.
  pl.plane = (size_t(Hp) * pl.L + 8) * 32;
  const size_t plane_bytes = size_t(nb) * s * s * pl.plane;
  const size_t sum_bytes = size_t(in_rows) * in_cols * 4;
  // Pixels never written are read only by lanes that are dropped.
  const PlaneBuffer buf(plane_bytes + sum_bytes + 64);
  pl.base = buf.data() + (64 - reinterpret_cast<uintptr_t>(buf.data()) % 64) % 64;
  uint32_t* const sums = reinterpret_cast<uint32_t*>(pl.base + plane_bytes);
  copy_planes(pl, sums, g, in, in_rows, in_cols);

  // The groups of seven output pixels: along each output row, or along the
  // flat sequence n = y L + x of plane positions (dropping the lanes whose
  // x is past the row), whichever takes fewer. Each group: the plane
  // position of its first lane, and per lane the block-table entry of
  // channel block 0 with the offset inside the block (or none).
  const uint32_t L = pl.L;
  const uint32_t per_row = (W + 6) / 7;
  const uint64_t row_groups = uint64_t(H) * per_row;
  const uint64_t flat_n = uint64_t(H - 1) * L + W;
  const bool flat = (flat_n + 6) / 7 < row_groups;
  const uint32_t ngroups = uint32_t(flat ? (flat_n + 6) / 7 : row_groups);
  std::vector<uint32_t> first(ngroups), entry(size_t(ngroups) * 7), offset(size_t(ngroups) * 7);
  auto lane = [&](size_t at, bool ok, uint32_t y, uint32_t x) {
    const uint32_t C = g.ocol + x;
    entry[at] = ok ? (y / 8) * out.stride_h + (C / 8) * out.stride_w : kNoPixel;
    offset[at] = (y % 8) * 256 + (C % 8) * 32;
  };
  if (flat) {
    uint32_t y = 0, x = 0;
    for (uint32_t gi = 0; gi < ngroups; ++gi) {
      first[gi] = gi * 7;
      for (uint32_t p = 0; p < 7; ++p) {
        lane(size_t(gi) * 7 + p, x < W && y < H, y, x);
        if (++x == L) x = 0, ++y;
      }
    }
  } else {
    uint32_t gi = 0;
    for (uint32_t y = 0; y < H; ++y)
      for (uint32_t x0 = 0; x0 < W; x0 += 7, ++gi) {
        first[gi] = y * L + x0;
        for (uint32_t p = 0; p < 7; ++p) lane(size_t(gi) * 7 + p, x0 + p < W, y, x0 + p);
      }
  }

  // Each output pixel's start, -128 times the byte sum over its window, at
  // its plane position (a group's lanes read seven in a row).
  std::vector<uint32_t> row_win(size_t(in_rows) * W);
  std::vector<int32_t> pixel_start(size_t(H) * L + 8);
  window_starts(pixel_start.data(), row_win.data(), sums, g, W, H, L, in_rows, in_cols);

  // One list for every group and output block: an entry a tap and input
  // block, its eight 4-channel groups side by side.
  std::vector<uint32_t> list;
  list.reserve(nsteps / 8);
  for (uint32_t i = 0; i < g.fh; ++i)
    for (uint32_t j = 0; j < g.fw; ++j)
      for (uint32_t ib = 0; ib < nb; ++ib) list.push_back(uint32_t(reinterpret_cast<uintptr_t>(pl.pixel(ib, i, j))));

  std::vector<int8_t const*> wlist(nsteps);
  std::vector<int8_t> packed_mem(u8_pixel_weight_bytes(nsteps) + 64);
  int8_t* const packed = packed_mem.data() + (64 - reinterpret_cast<uintptr_t>(packed_mem.data()) % 64) % 64;
  alignas(64) int32_t start[32];
  PixelStageU8 stage;
  uint8_t* const* otab = view_table(out);
  for (uint32_t ob = 0; ob < out_blocks; ++ob) {
    size_t at = 0;
    for (uint32_t i = 0; i < g.fh; ++i)
      for (uint32_t j = 0; j < g.fw; ++j)
        for (uint32_t ib = 0; ib < nb; ++ib) {
          int8_t const* run = reinterpret_cast<int8_t const*>(weight_run(g, wts, ob, ib, i, j));
          for (uint32_t q = 0; q < 8; ++q) wlist[at++] = run + q * 128;
        }
    int32_t const* rec = bias + size_t(ob) * kBlockRowWords8;
    pack_pixel_weights_u8(packed, start, wlist.data(), nsteps, rec + 32);
    pixel_stage_u8(&stage, rec);
    run_pixel_groups_u8({list.data(), nsteps, packed, start, &stage, std::min<uint32_t>(32, out.depth - ob * 32),
                         pixel_start.data(), first.data(), entry.data(), offset.data(), ngroups, otab + ob});
  }
  return true;
}

}  // namespace kdu_mu
