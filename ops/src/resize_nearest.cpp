// z::ResizeNear_slice and z::ResizeNear_slice.5D: nearest-neighbour resize of
// one output slice from its input slice by slice records (7 words are enough:
// words 0 to 6 of resize_slice_record.h). Every output element copies one
// input element: no requantisation, input and output share a quantisation.
//
// Index rule per axis: the integer part of start + i step (Q32.32) plus 128
// (reference core, and axis 0 of the vector cores) or plus 0x10000 (rows and
// columns of the vector cores), clamped to 0 and to the last input index (for
// vector-core columns the last of the cw columns used). Axis 0 follows the
// record only when the output's batch count differs from the input's.
//
// The vector cores move data by tiles only (flat and crouton layouts, main
// memory and TCM). Refused (-1, a message, nothing written): malformed
// records, output slices over 8 rows or 32 columns on the vector cores, an
// input slice that needs more than 128 (8-bit) or 96 (16-bit) columns, an
// empty input axis with output to produce, counts beyond the output's
// dimensions (reference core). A record whose extent (word 6) exceeds the
// core's columns is resized by the reference core.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kernels/resize_kernels.h"
#include "op/op_table.h"
#include "pooling_views.h"
#include "resize_nearest.h"
#include "resize_slice_record.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tile.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "resizenear_opt";

namespace {

using namespace Tdefs;
using kdu::resize::SliceRecord;
using Rec = ConcreteTensor<Int32>;
constexpr SliceRecord kIdentity7{{1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}};

long near_index(SliceRecord const& r, uint32_t i, int64_t half, uint32_t size) {
  const int64_t p = r.start() + int64_t(r.step()) * int64_t(i) + half;
  int64_t k = p >> 32;
  if (k < 0) k = 0;
  if (k > int64_t(size) - 1) k = int64_t(size) - 1;
  return long(k);
}

long batch_index(SliceRecord const& ra, uint32_t n, uint32_t B, uint32_t NB) {
  return B == NB ? long(n) : near_index(ra, n, 128, B);
}

int near_reference_core(Tensor& out, Tensor const& in, SliceRecord const& ra, SliceRecord const& rh,
                        SliceRecord const& rw) {
  if (in.rank() != 4 || out.rank() != 4) {
    NN_LOG("%s:55:ERROR:resize slice needs rank-4 tensors\n");
    return -1;
  }
  const uint32_t B = in.dim(0), H = in.dim(1), W = in.dim(2), D = in.dim(3), NB = out.dim(0);
  const unsigned want[4] = {NB, rh.count(), rw.count(), D};
  out.set_dims(want);
  if (NB == 0) return 0;
  const bool produces = rh.count() != 0 && rw.count() != 0 && D != 0;
  if (out.dim(1) < want[1] || out.dim(2) < want[2] || out.dim(3) < want[3] ||
      (produces && (B == 0 || H == 0 || W == 0))) {
    NN_LOG("%s:65:ERROR:resize slice [%u, %u, %u, %u] does not fit output [%u, %u, %u, %u] from input [%u, %u, %u, %u]\n",
           want[0], want[1], want[2], want[3], out.dim(0), out.dim(1), out.dim(2), out.dim(3), B, H, W, D);
    return -1;
  }
  if (!produces) return 0;
  Interface const* ii = in.interface();
  Interface const* oi = out.interface();
  for (uint32_t n = 0; n < NB; ++n) {
    const long a = batch_index(ra, n, B, NB);
    for (uint32_t y = 0; y < rh.count(); ++y) {
      const long h = near_index(rh, y, 128, H);
      for (uint32_t x = 0; x < rw.count(); ++x) {
        const long w = near_index(rw, x, 128, W);
        for (uint32_t d = 0; d < D; ++d) {
          const long s[4] = {a, h, w, long(d)}, c[4] = {long(n), long(y), long(x), long(d)};
          oi->write_float(out.element_addr(4, c), ii->read_float(in.element_addr(4, s)));
        }
      }
    }
  }
  return 0;
}

template <unsigned E>
int near_vector_core(Tensor& out, Tensor const& in, SliceRecord const& ra, SliceRecord const& rh,
                     SliceRecord const& rw) {
  constexpr unsigned kCols = E == 1 ? 128 : 96, kTileCols = E == 1 ? 8 : 4;
  if (uint32_t(rw.w[6]) > kCols && rw.w[6] > 0) return near_reference_core(out, in, ra, rh, rw);
  if (in.rank() != 4 || out.rank() != 4) {
    NN_LOG("%s:95:ERROR:resize slice needs rank-4 tensors\n");
    return -1;
  }
  const uint32_t B = in.dim(0), H = in.dim(1), W = in.dim(2), D = in.dim(3), NB = out.dim(0);
  const uint32_t rows = rh.count(), cols = rw.count();
  const unsigned want[4] = {NB, rows, cols, D};
  out.set_dims(want);
  if (NB == 0) return 0;
  if (rows > 8 || cols > 32) {
    NN_LOG("%s:104:ERROR:resize slice of %u rows by %u columns exceeds 8 by 32\n", rows, cols);
    return -1;
  }
  if (rows == 0 || cols == 0 || D == 0) return 0;
  if (B == 0 || H == 0 || W == 0) {
    NN_LOG("%s:109:ERROR:resize slice input [%u, %u, %u, %u] is empty\n", B, H, W, D);
    return -1;
  }
  const int64_t last = (rw.start() + int64_t(rw.step()) * int64_t(cols - 1)) >> 32;
  const uint32_t cw = uint32_t(std::min<uint64_t>(W, uint64_t(last + 2)));
  if (cw > kCols) {
    if constexpr (E == 1) {
      NN_LOG("%s:116:ERROR:!! unsupported resize_near- input slice width is > %d columns\n", int(kCols));
    } else {
      kora::log_message("%s:30:ERROR:!! unsupported resize_near- input slice width is > %d columns\n", "resize_nearest",
                        int(kCols));
    }
    return -1;
  }
  long row_of[8], col_of[32];
  for (uint32_t y = 0; y < rows; ++y) row_of[y] = near_index(rh, y, 0x10000, H);
  long last_used = 0;
  for (uint32_t x = 0; x < cols; ++x) {
    col_of[x] = near_index(rw, x, 0x10000, cw);
    last_used = std::max(last_used, col_of[x]);
  }
  const unsigned tile_flag = E == 2 ? kora::tileExt_priv::kTilePlain16 : 0u;
  // The selected input row: one tile per tile columns, where read_tile left
  // it (its buffer or the tensor's own block).
  constexpr unsigned kTiles = kCols / kTileCols;
  alignas(128) static thread_local unsigned char tilebufs[kTiles][kora::tileExt_priv::kTileBytes];
  unsigned char const* tile_at[kTiles] = {};
  alignas(128) static thread_local unsigned char blocks[8][kora::tileExt_priv::kTileBytes];
  const unsigned nblocks = (cols + kTileCols - 1) / kTileCols;
  // Where each output column's channels go in the blocks, and come from in
  // the window's tiles.
  uint32_t dst_at[32];
  unsigned char const* src_at[32];
  const auto gather = kdu::kernels::resize_near_gather();
  for (uint32_t x = 0; x < cols; ++x)
    dst_at[x] = (x / kTileCols) * kora::tileExt_priv::kTileBytes + 32 * E * (x % kTileCols);
  for (uint32_t n = 0; n < NB; ++n) {
    const unsigned a = unsigned(batch_index(ra, n, B, NB));
    for (uint32_t d0 = 0; d0 < D; d0 += 32) {
      // Rows past the slice and columns past its width reach the output
      // only where its tensor is larger than the slice: zeros there.
      if (rows < 8 || cols % kTileCols != 0) std::memset(blocks, 0, size_t(nblocks) * kora::tileExt_priv::kTileBytes);
      long win_start = 0, win_end = 0;
      for (uint32_t y = 0; y < rows;) {
        const long h = row_of[y];
        // The rows after it that select the same input row get the same
        // codes from the same gather.
        uint32_t copies = 1;
        while (y + copies < rows && row_of[y + copies] == h) ++copies;
        // A window of up to 4 input rows from the selected one (positions
        // from a blob's record need not rise from row to row), read for the
        // tile columns that hold a selected column.
        if (h < win_start || h >= win_end) {
          win_start = h;
          const unsigned nr = unsigned(std::min<long>(long(H) - h, 4));
          for (uint32_t x0 = 0; x0 <= uint32_t(last_used); x0 += kTileCols)
            tile_at[x0 / kTileCols] = in.read_tile(nr | tile_flag, tilebufs[x0 / kTileCols], a, int(h), int(x0), int(d0));
          win_end = win_start + long(nr);
          for (uint32_t x = 0; x < cols; ++x)
            src_at[x] = tile_at[col_of[x] / kTileCols] + 32 * E * (col_of[x] % kTileCols);
        }
        gather(blocks[0] + 256 * y, dst_at, src_at, uint32_t(256 * (h - win_start)), cols, 32 * E, copies);
        y += copies;
      }
      for (unsigned k = 0; k < nblocks; ++k) out.write_tile(0u | tile_flag, blocks[k], n, 0, int(k * kTileCols), int(d0));
    }
  }
  return 0;
}

bool read_records(Rec const* const* t, SliceRecord* r, unsigned n) {
  for (unsigned i = 0; i < n; ++i)
    if (!kdu::resize::read_record(*t[i], r[i], 7)) {
      NN_LOG("%s:155:ERROR:resize slice record %u is malformed\n", i);
      return false;
    }
  return true;
}

int resize_near_slice_ref(Tensor& out, Tensor const& in, Rec const& rows, Rec const& cols) {
  SliceRecord r[2];
  Rec const* t[2] = {&rows, &cols};
  if (!read_records(t, r, 2)) return -1;
  return near_reference_core(out, in, kIdentity7, r[0], r[1]);
}
int resize_near_slice_5d_ref(Tensor& out, Tensor const& in, Rec const& axis0, Rec const& rows, Rec const& cols) {
  SliceRecord r[3];
  Rec const* t[3] = {&axis0, &rows, &cols};
  if (!read_records(t, r, 3)) return -1;
  return near_reference_core(out, in, r[0], r[1], r[2]);
}

template <typename T>
constexpr unsigned elem = unsigned(sizeof(typename ConcreteTensor<T>::element_type));

template <typename T>
int resize_near_slice_qu8(ConcreteTensor<T>& out, ConcreteTensor<T> const& in, Rec const& rows, Rec const& cols) {
  SliceRecord r[2];
  Rec const* t[2] = {&rows, &cols};
  if (!read_records(t, r, 2)) return -1;
  return near_vector_core<elem<T>>(out, in, kIdentity7, r[0], r[1]);
}
template <typename T>
int resize_near_slice_qu16(ConcreteTensor<T>& out, ConcreteTensor<T> const& in, Rec const& rows, Rec const& cols) {
  return resize_near_slice_qu8<T>(out, in, rows, cols);
}
template <typename T>
int resize_near_slice_5d_qu8(ConcreteTensor<T>& out, ConcreteTensor<T> const& in, Rec const& axis0, Rec const& rows,
                             Rec const& cols) {
  SliceRecord r[3];
  Rec const* t[3] = {&axis0, &rows, &cols};
  if (!read_records(t, r, 3)) return -1;
  return near_vector_core<elem<T>>(out, in, r[0], r[1], r[2]);
}
template <typename T>
int resize_near_slice_5d_qu16(ConcreteTensor<T>& out, ConcreteTensor<T> const& in, Rec const& axis0, Rec const& rows,
                              Rec const& cols) {
  return resize_near_slice_5d_qu8<T>(out, in, axis0, rows, cols);
}

// Fixed-ratio forms on TCM croutons: 2x (both widths), 4x and 8x (8-bit) by
// the row step; other steps are refused (-1, a message), as are views the
// kernels cannot take (leading pads off block corners, input rows or columns
// the output would name past the input, an output smaller than the slice).
template <typename T>
int resize_near_slice_special(ConcreteTensor<T>& out, ConcreteTensor<T> const& in, Rec const& rows, Rec const& cols) {
  SliceRecord rh, rw;
  Rec const* t[2] = {&rows, &cols};
  SliceRecord r[2];
  if (!read_records(t, r, 2)) return -1;
  rh = r[0];
  rw = r[1];
  constexpr bool wide = elem<T> == 2;
  const uint64_t S = rh.step();
  const unsigned f = S == 0x80000000u ? 2 : (!wide && S == 0x40000000u ? 4 : (!wide && S == 0x20000000u ? 8 : 0));
  if (f == 0) {
    NN_LOG("%s:250:ERROR:no fixed-ratio nearest kernel for row step 0x%llx\n", (unsigned long long)S);
    return -1;
  }
  const uint32_t B = in.dim(0), H = in.dim(1), W = in.dim(2), D = in.dim(3), OH = rh.count(), OW = rw.count();
  const int64_t hs = rh.w[5], ws = f == 8 ? rw.w[5] : 0;
  const bool fits = kdu::pool::corner_aligned(in) && kdu::pool::corner_aligned(out) && out.dim(0) >= B &&
                    out.dim(1) >= OH && out.dim(2) >= OW && out.dim(3) >= D && hs >= 0 && ws >= 0 &&
                    (OH == 0 || hs + (OH - 1) / f < H) && (OW == 0 || ws + (OW - 1) / f < W);
  if (!fits) {
    NN_LOG("%s:259:ERROR:fixed-ratio nearest slice does not fit its tensors\n");
    return -1;
  }
  for (uint32_t b = 0; b < B; ++b) {
    const CroutonView vi = kdu::pool::view_of(in, b, 0, 0, 0, W, H, D);
    const CroutonView vo = kdu::pool::view_of(out, b, 0, 0, 0, OW, OH, D);
    if constexpr (wide) {
      resize_near_crouton_u16_x2(&vo, &vi, int32_t(hs));
    } else if (f == 2) {
      resize_near_crouton_u8_x2(&vo, &vi, int32_t(hs));
    } else if (f == 4) {
      resize_near_crouton_u8_x4(&vo, &vi, int32_t(hs));
    } else {
      resize_near_crouton_u8_x8(&vo, &vi, int32_t(hs), int32_t(ws));
    }
  }
  return 0;
}

constexpr kora::op_table_row kResizeNearOps[] = {
    OP_TABLE_ENTRY("z::ResizeNear_slice", "ResizeNear_slice", resize_near_slice_ref),
    OP_TABLE_ENTRY("z::ResizeNear_slice.5D", "ResizeNear_slice.5D", resize_near_slice_5d_ref),
    OP_TABLE_ENTRY("z::ResizeNear_slice", "ResizeNear_slice", resize_near_slice_qu8<QuantUint8>),
    OP_TABLE_ENTRY("z::ResizeNear_slice.tcm", "ResizeNear_slice.tcm", resize_near_slice_qu8<QuantUint8_TCM>),
    OP_TABLE_ENTRY("z::ResizeNear_slice", "ResizeNear_slice", resize_near_slice_qu8<QUint8Crouton>),
    OP_TABLE_ENTRY("z::ResizeNear_slice.tcm", "ResizeNear_slice.tcm", resize_near_slice_qu8<QUint8Crouton_TCM>),
    OP_TABLE_ENTRY("z::ResizeNear_slice.tcm", "ResizeNear_slice.tcm_special", resize_near_slice_special<QUint8Crouton_TCM>),
    OP_TABLE_ENTRY("z::ResizeNear_slice", "ResizeNear_slice", resize_near_slice_qu16<QuantUint16>),
    OP_TABLE_ENTRY("z::ResizeNear_slice.tcm", "ResizeNear_slice.tcm", resize_near_slice_qu16<QuantUint16_TCM>),
    OP_TABLE_ENTRY("z::ResizeNear_slice", "ResizeNear_slice", resize_near_slice_qu16<QUint16Crouton>),
    OP_TABLE_ENTRY("z::ResizeNear_slice.tcm", "ResizeNear_slice.tcm", resize_near_slice_qu16<QUint16Crouton_TCM>),
    OP_TABLE_ENTRY("z::ResizeNear_slice.tcm", "ResizeNear_slice.tcm_special", resize_near_slice_special<QUint16Crouton_TCM>),
    OP_TABLE_ENTRY("z::ResizeNear_slice.5D", "ResizeNear_slice.5D", resize_near_slice_5d_qu8<QuantUint8>),
    OP_TABLE_ENTRY("z::ResizeNear_slice.tcm.5D", "ResizeNear_slice.tcm.5D", resize_near_slice_5d_qu8<QuantUint8_TCM>),
    OP_TABLE_ENTRY("z::ResizeNear_slice.5D", "ResizeNear_slice.5D", resize_near_slice_5d_qu8<QUint8Crouton>),
    OP_TABLE_ENTRY("z::ResizeNear_slice.tcm.5D", "ResizeNear_slice.tcm.5D", resize_near_slice_5d_qu8<QUint8Crouton_TCM>),
    OP_TABLE_ENTRY("z::ResizeNear_slice.5D", "ResizeNear_slice.5D", resize_near_slice_5d_qu16<QuantUint16>),
    OP_TABLE_ENTRY("z::ResizeNear_slice.tcm.5D", "ResizeNear_slice.tcm.5D", resize_near_slice_5d_qu16<QuantUint16_TCM>),
    OP_TABLE_ENTRY("z::ResizeNear_slice.5D", "ResizeNear_slice.5D", resize_near_slice_5d_qu16<QUint16Crouton>),
    OP_TABLE_ENTRY("z::ResizeNear_slice.tcm.5D", "ResizeNear_slice.tcm.5D", resize_near_slice_5d_qu16<QUint16Crouton_TCM>),
};

}  // namespace

int kdu::resize::nearest_slice_core_u8(Tensor& out, Tensor const& in, SliceRecord const& axis0, SliceRecord const& rows,
                                       SliceRecord const& cols) {
  return near_vector_core<1>(out, in, axis0, rows, cols);
}
int kdu::resize::nearest_slice_core_u16(Tensor& out, Tensor const& in, SliceRecord const& axis0,
                                        SliceRecord const& rows, SliceRecord const& cols) {
  return near_vector_core<2>(out, in, axis0, rows, cols);
}

KDU_OP_TABLE(resizenear_opt, kResizeNearOps);
