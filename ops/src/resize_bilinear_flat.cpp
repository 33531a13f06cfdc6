// Flat 8-bit bilinear slice forms:
//  z::ResizeBilinear_slice_flat: an exact 4x upscale without offsets runs the
//    flat 4x kernel (then requantises in place when the quantisation
//    differs); anything else the 8-bit slice core.
//  z::ResizeBilinear_general_slice_flat: from precomputed row and column
//    tables (index of the first sample in the full input, weight of the second
//    in 1/32768), arithmetic with six fraction bits between the passes.
//  z::ResizeBilinear_general_slice_flat.non.tcm: the flat form, tables unused.
// Refused (-1, a message, nothing written): malformed records or tables,
// table entries or indices outside the tables or the input slice, weights
// above 32768, outputs whose storage does not hold the slice.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernels/quantize_kernels.h"
#include "kernels/resize_kernels.h"
#include "op/op_table.h"
#include "resize_bilinear_core.h"
#include "tensor/tdefs_flat.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "resize_bilinear_general";

namespace {

using namespace Tdefs;
using kdu::resize::SliceRecord;
using Rec = ConcreteTensor<Int32>;

bool read2(Rec const& a, Rec const& b, SliceRecord& ra, SliceRecord& rb) {
  if (!kdu::resize::read_record(a, ra) || !kdu::resize::read_record(b, rb)) {
    NN_LOG("%s:35:ERROR:resize slice record is malformed\n");
    return false;
  }
  return true;
}

template <typename T>
bool dense(ConcreteTensor<T> const& t) {
  uint64_t n = 1;
  for (unsigned i = 0; i < 4; ++i) n *= t.dim(i);
  return t.rank() == 4 && uint64_t(t.total_storage_elements()) == n;
}

template <typename T>
kdu::resize::Requant requant_of(ConcreteTensor<T> const& out, ConcreteTensor<T> const& in) {
  return kdu::resize::requant_for(in.interface_scale() * out.interface_scale_recip(), in.interface_offset(),
                                  out.interface_offset());
}

template <typename T>
int resize_bilinear_slice_flat(ConcreteTensor<T>& out, ConcreteTensor<T> const& in, Rec const& rows, Rec const& cols) {
  SliceRecord rh, rw;
  if (!read2(rows, cols, rh, rw)) return -1;
  const auto q = requant_of(out, in);
  const bool x4 = rh.step() == 0x40000000u && rw.step() == 0x40000000u && rh.w[4] == 0 && rw.w[4] == 0 && rw.w[5] == 0;
  if (x4) {
    const uint32_t B = in.dim(0), H = in.dim(1), W = in.dim(2), D = in.dim(3), R = rh.count(), C = rw.count();
    const bool fits = dense(in) && dense(out) && out.dim(0) == B && out.dim(1) == R && out.dim(2) == C &&
                      out.dim(3) == D && rh.w[5] >= 0 && H != 0 && W != 0 &&
                      (R == 0 || uint64_t(rh.w[5]) + (R - 1) / 4 < H) && uint64_t(C) <= uint64_t(W) * 4;
    if (!fits) {
      NN_LOG("%s:72:ERROR:4x resize slice does not fit its tensors\n");
      return -1;
    }
    resize_bilinear_flat_u8_x4(out.data_ptr(), in.data_ptr(), B, R, C, H, W, D, rh.w[5]);
    if (q.flag) requantize_flat_b(out.data_ptr(), out.data_ptr(), B * C * D * R, q.word, q.zero);
    return 0;
  }
  return kdu::resize::bilinear_slice_core_u8(out, in, rh, rw, q.flag, q.word, q.zero);
}

// A table (P its last padded dimension): 2P 16-bit weights, then, 4P bytes
// from the start, 2P 16-bit indices; the tensor must hold both (2P words).
struct Table {
  uint16_t const* weight;
  uint16_t const* index;
  uint32_t entries;
};
bool table_of(Rec const& t, Table& tb) {
  if (t.rank() != 4 || t.dim(3) == 0) return false;
  const uint32_t P = t.shape()->padded[3];
  if (uint64_t(t.total_storage_elements()) < uint64_t(P) * 2) return false;
  tb.weight = reinterpret_cast<uint16_t const*>(t.data_ptr());
  tb.index = tb.weight + size_t(2) * P;
  tb.entries = 2 * P;
  return true;
}

template <typename T>
int resize_bilinear_general_slice_flat(ConcreteTensor<T>& out, ConcreteTensor<T> const& in, Rec const& rows,
                                       Rec const& cols, Rec const& row_table, Rec const& col_table) {
  SliceRecord rh, rw;
  if (!read2(rows, cols, rh, rw)) return -1;
  Table tr, tc;
  const uint32_t B = in.dim(0), H = in.dim(1), W = in.dim(2), D = in.dim(3), R = rh.count(), C = rw.count();
  if (!table_of(row_table, tr) || !table_of(col_table, tc) || !dense(in) || !dense(out) || out.dim(0) != B ||
      out.dim(1) != R || out.dim(2) != C || out.dim(3) != D) {
    NN_LOG("%s:107:ERROR:general flat resize tensors do not fit the slice\n");
    return -1;
  }
  if (R == 0 || C == 0 || B == 0 || D == 0) return 0;
  if (uint64_t(uint32_t(rh.w[8])) + R > tr.entries || uint64_t(uint32_t(rw.w[8])) + C > tc.entries ||
      rh.w[8] < 0 || rw.w[8] < 0 || H == 0 || W == 0) {
    NN_LOG("%s:113:ERROR:general flat resize tables do not cover the slice\n");
    return -1;
  }
  // Rows and columns inside the input slice, checked before anything is
  // written.
  std::vector<uint32_t> r0(R), r1(R), c0(C), c1(C), wr(R), wc(C);
  // A table index is a row of the full input: inside the slice it is the
  // index less the slice's first row (word 7). (This equals i(r) - i(0) +
  // word 5 whenever the slice's first position is not negative; for a
  // negative one, where i(0) is clamped to 0, it keeps row 0 instead of
  // naming row -1.)
  for (uint32_t r = 0; r < R; ++r) {
    const int64_t first = int64_t(tr.index[rh.w[8] + r]) - rh.w[7];
    wr[r] = tr.weight[rh.w[8] + r];
    if (first < 0 || first >= int64_t(H) || wr[r] > 32768) {
      NN_LOG("%s:124:ERROR:general flat resize row %u outside the input slice\n", r);
      return -1;
    }
    r0[r] = uint32_t(first);
    const bool last = first + rh.w[7] + 1 >= int64_t(rh.w[9]) || first + 1 >= int64_t(H);
    r1[r] = last ? r0[r] : r0[r] + 1;
  }
  for (uint32_t c = 0; c < C; ++c) {
    const int64_t first = int64_t(tc.index[rw.w[8] + c]) - rw.w[7];
    wc[c] = tc.weight[rw.w[8] + c];
    if (first < 0 || first >= int64_t(W) || wc[c] > 32768) {
      NN_LOG("%s:135:ERROR:general flat resize column %u outside the input slice\n", c);
      return -1;
    }
    c0[c] = uint32_t(first);
    c1[c] = first + 1 < int64_t(W) ? c0[c] + 1 : c0[c];
  }
  const auto q = requant_of(out, in);
  uint8_t* o = out.data_ptr();
  const kdu::kernels::ResizeFlatTaps taps{r0.data(), r1.data(), wr.data(), c0.data(), c1.data(), wc.data()};
  kdu::kernels::resize_general_flat_u8()(o, in.data_ptr(), B, H, W, R, C, D, taps);
  if (q.flag) requantize_flat_b(o, o, B * C * D * R, q.word, q.zero);
  return 0;
}

template <typename T, bool NonTcm>
int resize_bilinear_general_slice_flat_impl(ConcreteTensor<T>& out, ConcreteTensor<T> const& in, Rec const& rows,
                                            Rec const& cols, Rec const&, Rec const&) {
  static_assert(NonTcm);
  return resize_bilinear_slice_flat(out, in, rows, cols);
}

constexpr kora::op_table_row kResizeFlatOps[] = {
    OP_TABLE_ENTRY("z::ResizeBilinear_slice_flat", "ResizeBilinear_slice_flat", resize_bilinear_slice_flat<QuantUint8>),
    OP_TABLE_ENTRY("z::ResizeBilinear_slice_flat", "ResizeBilinear_slice_flat", resize_bilinear_slice_flat<QuantUint8_TCM>),
    OP_TABLE_ENTRY("z::ResizeBilinear_general_slice_flat", "ResizeBilinear_general_slice_flat",
                   resize_bilinear_general_slice_flat<QuantUint8>),
    OP_TABLE_ENTRY("z::ResizeBilinear_general_slice_flat", "ResizeBilinear_general_slice_flat",
                   resize_bilinear_general_slice_flat<QuantUint8_TCM>),
    OP_TABLE_ENTRY("z::ResizeBilinear_general_slice_flat.non.tcm", "ResizeBilinear_general_slice_flat.non.tcm",
                   resize_bilinear_general_slice_flat_impl<QuantUint8, true>),
    OP_TABLE_ENTRY("z::ResizeBilinear_general_slice_flat.non.tcm", "ResizeBilinear_general_slice_flat.non.tcm",
                   resize_bilinear_general_slice_flat_impl<QuantUint8_TCM, true>),
};

}  // namespace

KDU_OP_TABLE(resize_bilinear_flat, kResizeFlatOps);
