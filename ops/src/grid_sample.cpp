// z::GridSample (reference): output (b, h, w, c) is input batch b, channel c
// sampled at the point that grid entry (b, h, w) names in normalised
// coordinates (-1 to 1; entry 0 x, entry 1 y), in single precision through
// the tensors' interfaces. Interpolation 0 bilinear, 1 nearest (others write
// nothing); padding 0 zeros, 1 border, 2 reflection; align corners when the
// flag's element (0, 0, 0, 0) is not 0.
//
// Dimensions are checked before anything is written (status 2 after the
// message): output batch, height and width equal the grid's, output depth
// the input's; the grid carries two coordinates and the input has at least
// the output's batch elements. The mode tensors must hold a word.
#include <cmath>
#include <cstdint>

#include "op/op_table.h"
#include "saturate.h"
#include "tensor/tdefs_flat.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "grid_sample";

namespace {

using namespace Tdefs;
using I32 = ConcreteTensor<Int32>;

bool dims_fit(Tensor const& out, Tensor const& in, Tensor const& grid) {
  auto d = [](Tensor const& t, unsigned i) { return (unsigned long)(t.rank() == 4 ? t.dim(i) : 0); };
  const bool ok = in.rank() == 4 && grid.rank() == 4 && out.rank() == 4 && d(out, 0) == d(grid, 0) &&
                  d(out, 1) == d(grid, 1) && d(out, 2) == d(grid, 2) && d(out, 3) == d(in, 3) &&
                  (d(out, 0) == 0 || (d(grid, 3) >= 2 && d(in, 0) >= d(out, 0)));
  if (!ok)
    NN_LOG("%s:36:ERROR:Wrong dimensions. Input size is [%lu, %lu, %lu, %lu], Grid size is [%lu, %lu, %lu, %lu] and "
           "Output size is [%lu, %lu, %lu, %lu]\n",
           d(in, 0), d(in, 1), d(in, 2), d(in, 3), d(grid, 0), d(grid, 1), d(grid, 2), d(grid, 3), d(out, 0),
           d(out, 1), d(out, 2), d(out, 3));
  return ok;
}

float reflect(float x, float lo, float hi) {
  if (lo == hi) return 0.0f;
  const float mn = lo / 2.0f, span = (hi - lo) / 2.0f;
  const float t = std::fabs(x - mn);
  const float extra = std::fmod(t, span);
  const float flips = std::floor(t / span);
  return std::fmod(flips, 2.0f) == 0.0f ? extra + mn : span - extra + mn;
}

float clampf(float x, float lo, float hi) { return x < lo ? lo : (x > hi ? hi : x); }

int gridsample_ref_impl(Tensor& out, Tensor const& in, Tensor const& grid, Tensor const& align, I32 const& interp,
                        I32 const& padding) {
  if (!dims_fit(out, in, grid)) return 2;
  if (out.dim(0) == 0) return 0;
  if (interp.total_storage_elements() < 1 || padding.total_storage_elements() < 1) {
    NN_LOG("%s:60:ERROR:grid sample mode tensors are empty\n");
    return 2;
  }
  const long z[4] = {0, 0, 0, 0};
  const bool ac = align.interface()->read_float(align.element_addr(4, z)) != 0.0f;
  const int32_t mode = kora::sat_trunc<int32_t>(float(interp.data_ptr()[0]));
  const int32_t pad = padding.data_ptr()[0];
  const uint32_t B = out.dim(0), Ho = out.dim(1), Wo = out.dim(2), D = out.dim(3);
  const long H = long(in.dim(1)), W = long(in.dim(2));
  Interface const* ii = in.interface();
  Interface const* gi = grid.interface();
  Interface const* oi = out.interface();
  for (long b = 0; b < long(B); ++b)
    for (long h = 0; h < long(Ho); ++h)
      for (long w = 0; w < long(Wo); ++w) {
        const long g0[4] = {b, h, w, 0}, g1[4] = {b, h, w, 1};
        const float gx = gi->read_float(grid.element_addr(4, g0));
        const float gy = gi->read_float(grid.element_addr(4, g1));
        float x, y;
        if (ac) {
          x = (gx + 1.0f) * 0.5f * float(W - 1);
          y = (gy + 1.0f) * 0.5f * float(H - 1);
        } else {
          x = ((gx + 1.0f) * float(W) - 1.0f) * 0.5f;
          y = ((gy + 1.0f) * float(H) - 1.0f) * 0.5f;
        }
        if (pad == 2) {
          x = ac ? reflect(x, 0.0f, 2.0f * float(W - 1)) : reflect(x, -1.0f, 2.0f * float(W) - 1.0f);
          y = ac ? reflect(y, 0.0f, 2.0f * float(H - 1)) : reflect(y, -1.0f, 2.0f * float(H) - 1.0f);
        }
        if (pad == 1 || pad == 2) {
          x = clampf(x, 0.0f, float(W - 1));
          y = clampf(y, 0.0f, float(H - 1));
        }
        auto v = [&](float yy, float xx, long c) {
          if (!(xx >= 0.0f && yy >= 0.0f && xx <= float(W - 1) && yy <= float(H - 1))) return 0.0f;
          const long e[4] = {b, long(yy), long(xx), c};
          return ii->read_float(in.element_addr(4, e));
        };
        for (long c = 0; c < long(D); ++c) {
          const long oc[4] = {b, h, w, c};
          if (mode == 0) {
            const float x0 = std::floor(x), y0 = std::floor(y), x1 = x0 + 1.0f, y1 = y0 + 1.0f;
            float r = v(y0, x1, c) * ((x - x0) * (y1 - y));
            r += v(y0, x0, c) * ((x1 - x) * (y1 - y));
            r += v(y1, x0, c) * ((x1 - x) * (y - y0));
            r += v(y1, x1, c) * ((x - x0) * (y - y0));
            oi->write_float(out.element_addr(4, oc), r);
          } else if (mode == 1) {
            oi->write_float(out.element_addr(4, oc), v(std::round(y), std::round(x), c));
          }
        }
      }
  return 0;
}

constexpr kora::op_table_row kGridSampleOps[] = {
    OP_TABLE_ENTRY("z::GridSample", "GridSample", gridsample_ref_impl),
};

}  // namespace

KDU_OP_TABLE(grid_sample, kGridSampleOps);
