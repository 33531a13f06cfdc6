// z::ResizeBilinear_slice and z::ResizeTrilinear_slice on any tensor type:
// one output slice resized from its input slice by the slice records (row and
// column; the trilinear form also axis 0), in float through the tensors'
// interfaces. The bilinear form takes the identity record for axis 0, so it
// computes output batch element 0 from input batch element 0.
//
// Per axis the position of output index i is start + i step (Q32.32), plus
// 128 (rounding to 24 fraction bits); a negative position takes index 0 with
// fraction 0, one at or past the input's last position the last one with
// fraction 0. Refused (-1, a message, nothing written): records that are
// malformed (resize_slice_record.h), counts beyond the output's dimensions,
// an output deeper than the input or an empty input axis with output to
// produce.
#include <cmath>
#include <cstdint>

#include "op/op_table.h"
#include "resize_slice_record.h"
#include "tensor/tdefs_flat.h"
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

constexpr kora::op_table_row kResizeSliceOps[] = {
    OP_TABLE_ENTRY("z::ResizeBilinear_slice", "ResizeBilinear_slice", resize_bilinear_slice_ref),
    OP_TABLE_ENTRY("z::ResizeTrilinear_slice", "ResizeTrilinear_slice", resize_trilinear_slice_ref),
};

}  // namespace

KDU_OP_TABLE(resize_bilinear_general, kResizeSliceOps);
