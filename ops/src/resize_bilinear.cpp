// Bilinear resize of row slices (the slice records of resize_slice_record.h):
//
// z::ResizeBilinear_slice / z::ResizeTrilinear_slice on any tensor type: the
// reference core, in float through the tensors' interfaces. The bilinear
// form takes the identity record for axis 0, so it computes output batch
// element 0 from input batch element 0. Per axis the position of output
// index i is start + i step (Q32.32), plus 128 (rounding to 24 fraction
// bits); a negative position takes index 0 with fraction 0, one at or past
// the input's last position the last one with fraction 0.
//
// The 8-bit and 16-bit forms run the vector cores, which move data only by
// tiles (read_tile / write_tile) and so serve flat and crouton layouts and the
// store window of the graph-output form (z::*OutputResizeBilinear_slice).
// 8-bit: row weights in 240ths, column weights in 0x8888ths; 16-bit: both in
// 1/32768. A core works on one output slice of at most 8 rows and 32 columns
// from at most 128 (8-bit) or 96 (16-bit) input columns. An 8-bit slice
// whose weights are all quarters of their scale (2x, 4x, half-pixel or not)
// takes the direct route of resize_bilinear_quarter.cpp: the same codes,
// read and written in place.
//
// Refused (-1, a message, nothing written): malformed records, counts beyond
// the output's dimensions, an output deeper than the input, an empty input
// axis with output to produce; on the vector cores also output slices over 8
// rows or 32 columns, and an input slice that needs more columns than the
// core holds. A record whose extent (word 6) exceeds the core's columns is
// resized by the reference core (batch element 0 only), as preparation
// intends.
#include <cmath>
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "graph_io_lists.h"
#include "kernels/argminmax_depth.h"
#include "kernels/kernel_conventions.h"
#include "kernels/quantize_kernels.h"
#include "kernels/resize_kernels.h"
#include "op/op_table.h"
#include "pooling_views.h"
#include "resize_bilinear_core.h"
#include "resize_slice_record.h"
#include "tensor/tensor_shape.h"
#include "tensor/tile.h"
#include "tensor/tile_store_window.h"
#include "tensor/tdefs_flat.h"
#include "saturate.h"
#include "scalar_param.h"
#include "tensor/layout_crouton.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "resize_bilinear_general";

namespace {

using namespace Tdefs;
using kdu::resize::SliceRecord;
using Rec = ConcreteTensor<Int32>;

struct AxisPos {
  long i0, i1;
  float f;
};

AxisPos axis_pos(int64_t pos, uint32_t size) {
  pos += 128;
  AxisPos p{0, 0, 0.0f};
  if (pos >= 0) {
    p.i0 = long(pos >> 32);
    p.f = float(uint32_t(pos) >> 8) * (1.0f / 16777216.0f);
  }
  if (uint32_t(p.i0) + 1u < size) {
    p.i1 = p.i0 + 1;
  } else {
    p.i0 = p.i1 = long(size) - 1;
    p.f = 0.0f;
  }
  return p;
}

// The reference core.
int slice_reference_core(Tensor& out, Tensor const& in, SliceRecord const& ra, SliceRecord const& rh,
                         SliceRecord const& rw) {
  if (in.rank() != 4 || out.rank() != 4) {
    NN_LOG("%s:58:ERROR:resize slice needs rank-4 tensors\n");
    return -1;
  }
  const uint32_t B = in.dim(0), H = in.dim(1), W = in.dim(2), D = in.dim(3);
  const unsigned want[4] = {ra.count(), rh.count(), rw.count(), D};
  out.set_dims(want);
  if (ra.count() == 0) return 0;
  const bool produces = rh.count() != 0 && rw.count() != 0 && D != 0;
  if (out.dim(0) < want[0] || out.dim(1) < want[1] || out.dim(2) < want[2] || out.dim(3) < want[3] ||
      (produces && (B == 0 || H == 0 || W == 0))) {
    NN_LOG("%s:68:ERROR:resize slice [%u, %u, %u, %u] does not fit output [%u, %u, %u, %u] from input [%u, %u, %u, %u]\n",
           want[0], want[1], want[2], want[3], out.dim(0), out.dim(1), out.dim(2), out.dim(3), B, H, W, D);
    return -1;
  }
  if (!produces) return 0;
  Interface const* ii = in.interface();
  Interface const* oi = out.interface();
  int64_t pa = ra.start();
  for (uint32_t a = 0; a < ra.count(); ++a, pa += int64_t(ra.step())) {
    const AxisPos A = axis_pos(pa, B);
    int64_t ph = rh.start();
    for (uint32_t y = 0; y < rh.count(); ++y, ph += int64_t(rh.step())) {
      const AxisPos Y = axis_pos(ph, H);
      int64_t pw = rw.start();
      for (uint32_t x = 0; x < rw.count(); ++x, pw += int64_t(rw.step())) {
        const AxisPos X = axis_pos(pw, W);
        for (uint32_t d = 0; d < D; ++d) {
          auto v = [&](long p, long h, long w) {
            const long c[4] = {p, h, w, long(d)};
            return ii->read_float(in.element_addr(4, c));
          };
          auto plane = [&](long p) {
            const float v00 = v(p, Y.i0, X.i0);
            float r = std::fma(X.f, v(p, Y.i0, X.i1) - v00, v00);
            if (Y.f != 0.0f) {
              const float v10 = v(p, Y.i1, X.i0);
              const float low = std::fma(X.f, v(p, Y.i1, X.i1) - v10, v10);
              r = std::fma(Y.f, low - r, r);
            }
            return r;
          };
          float r = plane(A.i0);
          if (A.f != 0.0f) r = std::fma(A.f, plane(A.i1) - r, r);
          const long c[4] = {long(a), long(y), long(x), long(d)};
          oi->write_float(out.element_addr(4, c), r);
        }
      }
    }
  }
  return 0;
}

bool read_records(Rec const* const* t, SliceRecord* r, unsigned n) {
  for (unsigned i = 0; i < n; ++i)
    if (!kdu::resize::read_record(*t[i], r[i])) {
      NN_LOG("%s:112:ERROR:resize slice record %u is malformed\n", i);
      return false;
    }
  return true;
}

int resize_bilinear_slice_ref(Tensor& out, Tensor const& in, Rec const& rows, Rec const& cols) {
  SliceRecord r[2];
  Rec const* t[2] = {&rows, &cols};
  if (!read_records(t, r, 2)) return -1;
  return slice_reference_core(out, in, kdu::resize::kIdentityRecord, r[0], r[1]);
}

int resize_trilinear_slice_ref(Tensor& out, Tensor const& in, Rec const& axis0, Rec const& rows, Rec const& cols) {
  SliceRecord r[3];
  Rec const* t[3] = {&axis0, &rows, &cols};
  if (!read_records(t, r, 3)) return -1;
  return slice_reference_core(out, in, r[0], r[1], r[2]);
}


// ---- the vector cores ----

struct CoreParams {
  unsigned e;          // element bytes
  unsigned cols_max;   // input columns held
  unsigned tile_cols;  // tile / block columns
};
constexpr CoreParams kCore8{1, 128, 8};
constexpr CoreParams kCore16{2, 96, 4};

// One row's row-pass weight (the integer position clamped).
struct RowPos {
  long i;
  uint32_t w;
};
RowPos row_pos(int64_t p, uint32_t H, unsigned e) {
  const int64_t ip = p >> 32;
  const uint32_t frac = uint32_t(uint64_t(p));
  RowPos r{long(ip), e == 1 ? uint32_t((uint64_t(frac) * 240u) >> 32) : uint32_t((uint64_t(frac) * 0x8000u) >> 32)};
  if (ip < 0) {
    r.i = 0;
    r.w = 0;
  } else if (ip >= int64_t(H) - 1) {
    r.i = long(H) - 1;
    r.w = 0;
  }
  return r;
}

// The passes of a vector core over batch element b and channels d0 .. d0 +
// 31 into blocks (8 rows x tile columns x 32 channels each, zeroed first).
template <unsigned E>
void slice_blocks(Tensor const& in, SliceRecord const& rh, SliceRecord const& rw, uint32_t cw, uint32_t b,
                  uint32_t d0, unsigned char (*blocks)[kora::tileExt_priv::kTileBytes]) {
  constexpr CoreParams P = E == 1 ? kCore8 : kCore16;
  using Code = std::conditional_t<E == 1, uint8_t, uint16_t>;
  using Inter = std::conditional_t<E == 1, uint16_t, uint32_t>;
  const uint32_t H = in.dim(1), rows = rh.count(), cols = rw.count();
  // The window of input rows: one tile per tile columns, up to 4 rows each
  // (read_tile answers with its buffer or with the tensor's own block).
  constexpr unsigned kTiles = P.cols_max / P.tile_cols;
  alignas(128) static thread_local unsigned char tilebufs[kTiles][kora::tileExt_priv::kTileBytes];
  unsigned char const* tile_at[kTiles] = {};
  alignas(128) static thread_local Inter inter[2][128][32];
  const unsigned tile_flag = E == 2 ? kora::tileExt_priv::kTilePlain16 : 0u;
  const int64_t row_half = E == 1 ? 0x888888 : 0x10000;
  const int64_t col_half = E == 1 ? 0xF000 : 0x10000;
  // Only the blocks the slice's columns reach (rows past the slice and
  // columns past its width are dropped by the tile writes); a slice of 8 rows
  // and whole blocks of columns writes every byte of them anyway.
  if (rows < 8 || cols % P.tile_cols != 0)
    std::memset(blocks, 0, size_t((cols + P.tile_cols - 1) / P.tile_cols) * kora::tileExt_priv::kTileBytes);
  long win_start = 0, win_end = 0;
  int64_t p = rh.start() + row_half;
  const auto col_run = [] {
    if constexpr (E == 1) {
      return kdu::kernels::resize_col_run_u8();
    } else {
      return kdu::kernels::resize_col_run_u16();
    }
  }();
  const auto row_pass = [] {
    if constexpr (E == 1) {
      return kdu::kernels::resize_row_pass_u8();
    } else {
      return kdu::kernels::resize_row_pass_u16();
    }
  }();
  const auto row_pass2 = kdu::kernels::resize_row_pass2_u8();
  // Column taps (positions clamped into the input slice), the same for every row.
  kdu::kernels::ResizeColTap taps[32];
  for (uint32_t x = 0; x < cols; ++x) {
    const int64_t cp = rw.start() + col_half + int64_t(rw.step()) * int64_t(x);
    int64_t j = cp >> 32;
    const uint32_t frac = uint32_t(uint64_t(cp));
    uint32_t w1 = E == 1 ? uint32_t((uint64_t(frac) * 0x8888u) >> 32) : (frac >> 17);
    if (j < 0) {
      j = 0;
      w1 = 0;
    } else if (j >= int64_t(cw) - 1) {
      j = int64_t(cw) - 1;
      w1 = 0;
    }
    const uint32_t j1 = w1 != 0 ? uint32_t(j) + 1 : uint32_t(j);
    taps[x] = {uint32_t(j) * 32, j1 * 32, w1, (x / P.tile_cols) * kora::tileExt_priv::kTileBytes + 32 * E * (x % P.tile_cols)};
  }
  // Rows y_first (even) and y_first + 1 sit in the two halves of inter.
  auto column_pass = [&](uint32_t y_first, uint32_t y_count) {
    if constexpr (E == 1) {
      kdu::kernels::resize_col_rows_u8()(blocks[0] + 256 * y_first, 256, &inter[0][0][0], 128 * 32, taps, cols, y_count);
    } else {
      for (uint32_t yy = y_first; yy < y_first + y_count; ++yy) col_run(blocks[0] + 256 * yy, &inter[yy & 1][0][0], taps, cols);
    }
  };
  const int64_t step = int64_t(rh.step());
  for (uint32_t y = 0; y < rows;) {
    const RowPos r = row_pos(p, H, E);
    // The window of input rows: reloaded at the row when it ends too early,
    // or starts too late (positions from a blob's record need not rise).
    if (r.i < win_start || long(std::min<int64_t>(H, r.i + 2)) > win_end) {
      win_start = r.i;
      const unsigned n = unsigned(std::min<long>(long(H) - r.i, 4));
      for (uint32_t x0 = 0; x0 < cw; x0 += P.tile_cols)
        tile_at[x0 / P.tile_cols] =
            in.read_tile(n | tile_flag, tilebufs[x0 / P.tile_cols], b, int(r.i), int(x0), int(d0));
      win_end = win_start + long(n);
    }
    // An even row whose next row has the same integer position: both rows
    // in one pass (the second with its own weight).
    const RowPos r2 = row_pos(p + step, H, E);
    const bool pair = (y & 1) == 0 && y + 1 < rows && r2.i == r.i;
    // inter = r0 (240 - w) + r1 w (8-bit), r0 (0x8000 - w) + r1 w (16-bit),
    // tile by tile (rows of 256 bytes in a tile).
    const unsigned row0 = unsigned(r.i - win_start);
    const unsigned row1 = r.w != 0 || (pair && r2.w != 0) ? row0 + 1 : row0;
    for (uint32_t x0 = 0; x0 < cw; x0 += P.tile_cols) {
      unsigned char const* t = tile_at[x0 / P.tile_cols];
      Code const* a = reinterpret_cast<Code const*>(t + 256 * row0);
      Code const* c = reinterpret_cast<Code const*>(t + 256 * row1);
      const uint32_t count = std::min<uint32_t>(P.tile_cols, cw - x0) * 32;
      if constexpr (E == 1) {
        if (pair) {
          row_pass2(&inter[0][x0][0], &inter[1][x0][0], a, c, count, r.w, r2.w);
          continue;
        }
      } else if (pair) {
        row_pass(&inter[1][x0][0], a, c, count, r2.w);
      }
      row_pass(&inter[y & 1][x0][0], a, c, count, r.w);
    }
    const uint32_t done = pair ? 2 : 1;
    if (pair || (y & 1) == 1 || y + 1 == rows) column_pass(y & ~1u, (y & 1) + done);
    y += done;
    p += step * int64_t(done);
  }
}

template <unsigned E, bool Direct = true>
int vector_core(Tensor& out, Tensor const& in, SliceRecord const& rh, SliceRecord const& rw, bool requant,
                uint32_t rq_word, uint32_t zero_word) {
  constexpr CoreParams P = E == 1 ? kCore8 : kCore16;
  if (uint32_t(rw.w[6]) > P.cols_max && rw.w[6] > 0)
    return slice_reference_core(out, in, kdu::resize::kIdentityRecord, rh, rw);
  if (in.rank() != 4 || out.rank() != 4) {
    NN_LOG("%s:190:ERROR:resize slice needs rank-4 tensors\n");
    return -1;
  }
  const uint32_t B = in.dim(0), H = in.dim(1), W = in.dim(2), D = in.dim(3);
  const uint32_t rows = rh.count(), cols = rw.count();
  const unsigned want[4] = {B, rows, cols, D};
  out.set_dims(want);
  if (rows > 8 || cols > 32) {
    NN_LOG("%s:198:ERROR:resize slice of %u rows by %u columns exceeds 8 by 32\n", rows, cols);
    return -1;
  }
  if (rows == 0 || cols == 0 || B == 0 || D == 0) return 0;
  if (H == 0 || W == 0 || out.dim(0) < B) {
    NN_LOG("%s:203:ERROR:resize slice input [%u, %u, %u, %u] cannot fill output batch %u\n", B, H, W, D, out.dim(0));
    return -1;
  }
  // Input columns used.
  const int64_t last = (rw.start() + int64_t(rw.step()) * int64_t(cols - 1)) >> 32;
  const uint64_t need = uint64_t(last + 2);
  const uint32_t cw = uint32_t(std::min<uint64_t>(W, need));
  if (cw > P.cols_max) {
    NN_LOG("%s:211:ERROR:!! unsupported resize_bilinear- input slice width is > %d columns\n", int(P.cols_max));
    return -1;
  }
  if constexpr (E == 1 && Direct) {
    if (kdu::resize::bilinear_slice_quarter_u8(out, in, rh, rw, cw, requant, rq_word, zero_word)) return 0;
  }
  alignas(128) static thread_local unsigned char blocks[8][kora::tileExt_priv::kTileBytes];
  const unsigned nblocks = (cols + P.tile_cols - 1) / P.tile_cols;
  const unsigned tile_flag = E == 2 ? kora::tileExt_priv::kTilePlain16 : 0u;
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t d0 = 0; d0 < D; d0 += 32) {
      slice_blocks<E>(in, rh, rw, cw, b, d0, blocks);
      void* bp[8];
      for (unsigned k = 0; k < nblocks; ++k) bp[k] = blocks[k];
      if (requant) {
        if constexpr (E == 1) {
          requantize_crouton_blocks_b(bp, bp, nblocks, rq_word, zero_word);
        } else {
          requantize_crouton_blocks_h(bp, bp, nblocks, rq_word, zero_word);
        }
      }
      for (unsigned k = 0; k < nblocks; ++k) out.write_tile(0u | tile_flag, blocks[k], b, 0, int(k * P.tile_cols), int(d0));
    }
  return 0;
}

using kdu::resize::Requant;
using kdu::resize::requant_for;

template <typename T>
int resize_bilinear_slice_q(ConcreteTensor<T>& out, ConcreteTensor<T> const& in, Rec const& rows, Rec const& cols) {
  SliceRecord r[2];
  Rec const* t[2] = {&rows, &cols};
  if (!read_records(t, r, 2)) return -1;
  const float ratio = in.interface_scale() * out.interface_scale_recip();
  const Requant q = requant_for(ratio, in.interface_offset(), out.interface_offset());
  constexpr unsigned E = sizeof(typename ConcreteTensor<T>::element_type);
  if (uint32_t(r[1].w[6]) <= (E == 1 ? 128u : 96u) || r[1].w[6] <= 0) {
    if (out.dim(1) < r[0].count() || out.dim(2) < r[1].count() || out.dim(3) < in.dim(3)) {
      NN_LOG("%s:330:ERROR:resize slice [%u, %u] does not fit the output\n", r[0].count(), r[1].count());
      return -1;
    }
  }
  return vector_core<E>(out, in, r[0], r[1], q.flag, q.word, q.zero);
}
template <typename T>
int resize_bilinear_slice_qu8(ConcreteTensor<T>& out, ConcreteTensor<T> const& in, Rec const& rows, Rec const& cols) {
  return resize_bilinear_slice_q(out, in, rows, cols);
}
template <typename T>
int resize_bilinear_slice_qu16(ConcreteTensor<T>& out, ConcreteTensor<T> const& in, Rec const& rows, Rec const& cols) {
  return resize_bilinear_slice_q(out, in, rows, cols);
}

// ---- into a graph output ----

using S4 = TensorShape<4>;

// Element (0, 0, 0, 0); 0.0 for a tensor without elements.
float scalar_of(Tensor const& t) { return kora::ops::scalar_float(t); }

// origin + extent <= full on the batch, row and column axes, the full depth
// given, and the full dims (dense, element size e) inside the target's
// storage.
bool output_window_fits(Tensor const& target, S4 const& extent, S4 const& full, S4 const& origin, unsigned e) {
  uint64_t bytes = e;
  for (unsigned i = 0; i < 4; ++i) bytes *= full.dims[i];
  for (unsigned i = 0; i < 3; ++i)
    if (uint64_t(origin.dims[i]) + extent.dims[i] > full.dims[i]) return false;
  return const_cast<Tensor&>(target).raw_data() != nullptr && bytes <= target.total_storage_bytes();
}

template <typename T>
int resize_bilinear_output_slice(ConcreteTensor<T> const& in, Rec const& rows, Rec const& cols, S4 const& extent,
                                 S4 const& full, S4 const& origin, S4 const& sel, Tensor const& ratio,
                                 Tensor const& zin, Tensor const& zout, Graph const& g) {
  constexpr unsigned E = sizeof(typename ConcreteTensor<T>::element_type);
  constexpr DType WD = E == 1 ? DType::QUInt8 : DType::QUInt16;
  const uint32_t k = sel.dims[3];
  if (k >= kora::graph_io::num_graph_outputs(g)) {
    NN_LOG("%s:370:ERROR:Graph does not have %d outputs\n", int(k + 1u));
    return 10;
  }
  Tensor* target = kora::graph_io::graph_output_entry(g, k);
  if (target == nullptr) return 10;
  if (!output_window_fits(*target, extent, full, origin, E) || in.rank() != 4 || in.dim(0) > extent.dims[0]) {
    NN_LOG("%s:377:ERROR:resize window [%u, %u, %u] at [%u, %u, %u] does not fit graph output %u [%u, %u, %u, %u]\n",
           extent.dims[0], extent.dims[1], extent.dims[2], origin.dims[0], origin.dims[1], origin.dims[2], k,
           full.dims[0], full.dims[1], full.dims[2], full.dims[3]);
    return 10;
  }
  SliceRecord r[2];
  Rec const* t[2] = {&rows, &cols};
  if (!read_records(t, r, 2)) return 10;
  // The window clips to its extent; the depth is the full shape's.
  unsigned ext[4] = {extent.dims[0], extent.dims[1], extent.dims[2], full.dims[3]};
  const S4 ext_shape(ext);
  tileExt::TileStoreWindowTensor<WD> win(*target, ext_shape, origin, full);
  win.ifc = target->interface();
  const int32_t zi = kora::sat_trunc<int32_t>(scalar_of(zin));
  const int32_t zo = kora::sat_trunc<int32_t>(scalar_of(zout));
  const Requant q = requant_for(scalar_of(ratio), zi, zo);
  if (uint32_t(r[1].w[6]) > (E == 1 ? 128u : 96u) && r[1].w[6] > 0) {
    // The reference core writes element by element: only what lies inside
    // the window.
    SliceRecord rh = r[0], rw = r[1];
    rh.w[1] = int32_t(std::min<uint32_t>(rh.count(), ext[1]));
    rw.w[1] = int32_t(std::min<uint32_t>(rw.count(), ext[2]));
    if (in.dim(3) > ext[3]) {
      NN_LOG("%s:398:ERROR:resize slice depth %u exceeds graph output depth %u\n", in.dim(3), ext[3]);
      return 10;
    }
  return slice_reference_core(win, in, kdu::resize::kIdentityRecord, rh, rw) == 0 ? 0 : 10;
  }
  return vector_core<E>(win, in, r[0], r[1], q.flag, q.word, q.zero) == 0 ? 0 : 10;
}
template <typename T>
int resize_bilinear_output_slice_qu8(ConcreteTensor<T> const& in, Rec const& rows, Rec const& cols, S4 const& extent,
                                     S4 const& full, S4 const& origin, S4 const& sel, Tensor const& ratio,
                                     Tensor const& zin, Tensor const& zout, Graph const& g) {
  return resize_bilinear_output_slice(in, rows, cols, extent, full, origin, sel, ratio, zin, zout, g);
}
template <typename T>
int resize_bilinear_output_slice_qu16(ConcreteTensor<T> const& in, Rec const& rows, Rec const& cols, S4 const& extent,
                                      S4 const& full, S4 const& origin, S4 const& sel, Tensor const& ratio,
                                      Tensor const& zin, Tensor const& zout, Graph const& g) {
  return resize_bilinear_output_slice(in, rows, cols, extent, full, origin, sel, ratio, zin, zout, g);
}

// ---- argmax over depth of a resized slice ----

// The shortcut map's channel 0 over the input area holds one code c other
// than 255: c, else -1.
int32_t uniform_code(ConcreteTensor<QUint8Crouton_TCM> const& map, long r0, long r1, long c0, long c1) {
  int32_t c = -1;
  for (long r = r0; r <= r1; ++r)
    for (long x = c0; x <= c1; ++x) {
      const long i[4] = {0, r, x, 0};
      const int32_t v = *map.element_ptr(4, i);
      if (c < 0) c = v;
      if (v != c) return -1;
    }
  return c == 255 ? -1 : c;
}

template <typename TO>
int argmax_resize(ConcreteTensor<TO>& out, ConcreteTensor<QUint8Crouton_TCM> const& data,
                  ConcreteTensor<QUint8Crouton_TCM> const& map, Rec const& rows, Rec const& cols) {
  SliceRecord r[2];
  Rec const* t[2] = {&rows, &cols};
  if (!read_records(t, r, 2)) return -1;
  const SliceRecord& rh = r[0];
  const SliceRecord& rw = r[1];
  const uint32_t H = data.dim(1), W = data.dim(2), D = data.dim(3), ny = rh.count(), nx = rw.count();
  if (ny > 8 || nx > 32 || D > 32) {
    NN_LOG("%s:560:ERROR:argmax resize of %u rows by %u columns over %u channels exceeds 8 by 32 by 32\n", ny, nx, D);
    return -1;
  }
  if (ny == 0 || nx == 0) return 0;
  if (data.dim(0) == 0 || H == 0 || W == 0 || D == 0 || map.dim(0) == 0 || map.dim(1) < H || map.dim(2) < W ||
      map.dim(3) == 0 || uint64_t(out.total_storage_elements()) < uint64_t(ny) * nx) {
    NN_LOG("%s:566:ERROR:argmax resize tensors do not fit the slice\n");
    return -1;
  }
  auto area_end = [](SliceRecord const& rec, uint32_t size) {
    const int64_t last = (rec.start() + int64_t(rec.step()) * int64_t(rec.count() - 1)) >> 32;
    return long(std::min<uint64_t>(size, uint64_t(last + 2))) - 1;
  };
  auto area_start = [](SliceRecord const& rec, uint32_t size) {
    return long(std::clamp<int64_t>(rec.w[5], 0, int64_t(size) - 1));
  };
  const long r0 = area_start(rh, H), r1 = area_end(rh, H), c0 = area_start(rw, W), c1 = area_end(rw, W);
  if (c1 + 1 > 128) {
    NN_LOG("%s:577:ERROR:!! unsupported resize_bilinear- input slice width is > %d columns\n", 128);
    return -1;
  }
  int32_t* o = out.data_ptr();
  const int32_t c = r0 <= r1 && c0 <= c1 ? uniform_code(map, r0, r1, c0, c1) : -1;
  if (c >= 0) {
    for (uint32_t i = 0; i < ny * nx; ++i) o[i] = c;
    return 0;
  }
  alignas(128) static thread_local unsigned char blocks[8][kora::tileExt_priv::kTileBytes];
  // Exactly 4x from a whole row with the columns from 0: the fixed 4x kernel
  // (its 4-bit weights round differently from the general passes). It reads
  // the data from the block holding the first row, so the columns must start
  // on a block and the channels at 0.
  auto const& ds = *data.shape();
  const bool by4 = rh.step() == 0x40000000ull && rw.step() == 0x40000000ull && rw.start() == 0 && rh.w[4] == 0 &&
                   rh.w[5] >= 0 && uint32_t(rh.w[5]) < H && ds.pad[2] % 8 == 0 && ds.pad[3] == 0;
  if (by4) {
    const uint32_t rs = uint32_t(rh.w[5]), off = (rs + ds.pad[1]) % 8;
    const CroutonView vin = kdu::pool::view_of(data, 0, rs, 0, 0, W, H - rs + off, D);
    void* tab[4] = {blocks[0], blocks[1], blocks[2], blocks[3]};
    const CroutonView vs{kdu::kernels::view_word(tab), 1, 4, nx, ny, D};
    resizebilin_b_x4(&vs, &vin, int32_t(off));
    cwu_argminmax_depth_crouton_b(o, &vs, 8, 1);
    return 0;
  }
  slice_blocks<1>(data, rh, rw, uint32_t(c1 + 1), 0, 0, blocks);
  void* table[4] = {blocks[0], blocks[1], blocks[2], blocks[3]};
  const CroutonView view{kdu::kernels::view_word(table), 1, 4, nx, ny, D};
  cwu_argminmax_depth_crouton_b(o, &view, 8, 1);
  return 0;
}

constexpr kora::op_table_row kResizeSliceOps[] = {
    OP_TABLE_ENTRY("z::ResizeBilinear_slice", "ResizeBilinear_slice", resize_bilinear_slice_ref),
    OP_TABLE_ENTRY("z::ResizeTrilinear_slice", "ResizeTrilinear_slice", resize_trilinear_slice_ref),
    OP_TABLE_ENTRY("z::ResizeBilinear_slice", "ResizeBilinear_slice", resize_bilinear_slice_qu8<QuantUint8>),
    OP_TABLE_ENTRY("z::ResizeBilinear_slice.tcm", "ResizeBilinear_slice.tcm", resize_bilinear_slice_qu8<QuantUint8_TCM>),
    OP_TABLE_ENTRY("z::ResizeBilinear_slice", "ResizeBilinear_slice", resize_bilinear_slice_qu8<QUint8Crouton>),
    OP_TABLE_ENTRY("z::ResizeBilinear_slice.tcm", "ResizeBilinear_slice.tcm", resize_bilinear_slice_qu8<QUint8Crouton_TCM>),
    OP_TABLE_ENTRY("z::ResizeBilinear_slice", "ResizeBilinear_slice", resize_bilinear_slice_qu16<QuantUint16>),
    OP_TABLE_ENTRY("z::ResizeBilinear_slice.tcm", "ResizeBilinear_slice.tcm", resize_bilinear_slice_qu16<QuantUint16_TCM>),
    OP_TABLE_ENTRY("z::ResizeBilinear_slice", "ResizeBilinear_slice", resize_bilinear_slice_qu16<QUint16Crouton>),
    OP_TABLE_ENTRY("z::ResizeBilinear_slice.tcm", "ResizeBilinear_slice.tcm", resize_bilinear_slice_qu16<QUint16Crouton_TCM>),
    OP_TABLE_ENTRY("z::*OutputResizeBilinear_slice", "*OutputResizeBilinear_slice", resize_bilinear_output_slice_qu8<QuantUint8>),
    OP_TABLE_ENTRY("z::*OutputResizeBilinear_slice", "*OutputResizeBilinear_slice", resize_bilinear_output_slice_qu8<QuantUint8_TCM>),
    OP_TABLE_ENTRY("z::*OutputResizeBilinear_slice", "*OutputResizeBilinear_slice", resize_bilinear_output_slice_qu8<QUint8Crouton>),
    OP_TABLE_ENTRY("z::*OutputResizeBilinear_slice", "*OutputResizeBilinear_slice", resize_bilinear_output_slice_qu8<QUint8Crouton_TCM>),
    OP_TABLE_ENTRY("z::*OutputResizeBilinear_slice", "*OutputResizeBilinear_slice", resize_bilinear_output_slice_qu16<QuantUint16>),
    OP_TABLE_ENTRY("z::*OutputResizeBilinear_slice", "*OutputResizeBilinear_slice", resize_bilinear_output_slice_qu16<QuantUint16_TCM>),
    OP_TABLE_ENTRY("z::*OutputResizeBilinear_slice", "*OutputResizeBilinear_slice", resize_bilinear_output_slice_qu16<QUint16Crouton>),
    OP_TABLE_ENTRY("z::*OutputResizeBilinear_slice", "*OutputResizeBilinear_slice", resize_bilinear_output_slice_qu16<QUint16Crouton_TCM>),
    OP_TABLE_ENTRY("z::ArgmaxResize.depth.tcm", "ArgmaxResize.depth.tcm", argmax_resize<Int32_TCM>),
    OP_TABLE_ENTRY("z::ArgmaxResize.depth.tcm", "ArgmaxResize.depth.tcm", argmax_resize<QuantInt32_TCM>),
};

}  // namespace

int kdu::resize::bilinear_slice_core_u8(Tensor& out, Tensor const& in, SliceRecord const& rows, SliceRecord const& cols,
                                        bool requant, uint32_t requant_word, uint32_t zero_word) {
  return vector_core<1>(out, in, rows, cols, requant, requant_word, zero_word);
}
int kdu::resize::bilinear_slice_core_u8_tiled(Tensor& out, Tensor const& in, SliceRecord const& rows,
                                              SliceRecord const& cols, bool requant, uint32_t requant_word,
                                              uint32_t zero_word) {
  return vector_core<1, false>(out, in, rows, cols, requant, requant_word, zero_word);
}
int kdu::resize::bilinear_slice_core_u16(Tensor& out, Tensor const& in, SliceRecord const& rows, SliceRecord const& cols,
                                         bool requant, uint32_t requant_word, uint32_t zero_word) {
  return vector_core<2>(out, in, rows, cols, requant, requant_word, zero_word);
}

KDU_OP_TABLE(resize_bilinear_general, kResizeSliceOps);
