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
#include <algorithm>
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

// ---- optimised forms: flat 8-bit and 16-bit codes, 16.16 fixed point ----
//
// The parameter block (13 int32 words) carries the coordinate transform per
// axis; the align-corners input is not read. The result codes are in the
// input's quantisation (the output must share it). The TCM rows (the gather
// form on the hardware) compute exactly the same here. Refused (2 after a
// message): the dimension check above, a parameter block under 13 words.

template <typename T>
GraphStatus gridsample_opt_body(ConcreteTensor<T>& out, ConcreteTensor<T> const& in, ConcreteTensor<T> const& grid,
                                I32 const& interp, I32 const& padding, I32 const& params) {
  using E = typename ConcreteTensor<T>::element_type;
  constexpr bool wide = sizeof(E) == 2;
  if (!dims_fit(out, in, grid)) return 2;
  if (out.dim(0) == 0) return 0;
  if (params.total_storage_elements() < 13 || interp.total_storage_elements() < 1 ||
      padding.total_storage_elements() < 1) {
    NN_LOG("%s:150:ERROR:grid sample parameter block needs 13 words\n");
    return 2;
  }
  int32_t const* P = params.data_ptr();
  const int32_t mode = kora::sat_trunc<int32_t>(float(interp.data_ptr()[0]));
  const int32_t pad = padding.data_ptr()[0];
  if (mode != 0 && mode != 1) return 0;
  const int32_t H = int32_t(in.dim(1)), W = int32_t(in.dim(2));
  const uint32_t D = out.dim(3);
  const int32_t zero = in.interface_offset();
  const int32_t centre = wide ? 32768 : 128;
  auto sat32 = [](int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
  // One axis: integer part and 16-bit fraction.
  auto coord = [&](int32_t code, int32_t mul, int32_t add, int32_t refl_min, int32_t span8, int32_t refl_top,
                   int32_t size, int32_t& ip, uint32_t& f) {
    const int64_t sc = int64_t(code) - centre;
    int32_t x = sat32(((int64_t(mul) * sc + (int64_t(1) << 14)) >> 15) + int64_t(add));
    if (pad == 2) {
      const uint32_t d = x >= refl_min ? uint32_t(int64_t(x) - refl_min) : uint32_t(int64_t(refl_min) - x);
      const uint32_t e = d & 0xFFFFu;
      const int64_t part = int64_t((uint64_t(uint32_t(span8)) * e) >> 3);
      x = (d >> 16) & 1 ? sat32(int64_t(refl_top) - part) : sat32(int64_t(P[8]) + part);
    }
    ip = x >> 16;
    f = uint32_t(x) & 0xFFFFu;
    if (pad == 1 || pad == 2) {
      if (ip >= size - 1) {
        ip = size - 1;
        f = 0;
      } else if (ip < 0) {
        ip = 0;
        f = 0;
      }
    }
  };
  const uint32_t B = out.dim(0), Ho = out.dim(1), Wo = out.dim(2);
  for (long b = 0; b < long(B); ++b)
    for (long h = 0; h < long(Ho); ++h)
      for (long w = 0; w < long(Wo); ++w) {
        const long g0[4] = {b, h, w, 0}, g1[4] = {b, h, w, 1};
        int32_t ix, iy;
        uint32_t fx, fy;
        coord(int32_t(*grid.element_ptr(4, g0)), P[0], P[1], P[6], P[9], P[11], W, ix, fx);
        coord(int32_t(*grid.element_ptr(4, g1)), P[2], P[3], P[7], P[10], P[12], H, iy, fy);
        auto v = [&](int32_t yy, int32_t xx, long c) -> int64_t {
          if (xx < 0 || yy < 0 || xx > W - 1 || yy > H - 1) return zero;
          const long e[4] = {b, long(yy), long(xx), c};
          return int64_t(*in.element_ptr(4, e));
        };
        for (long c = 0; c < long(D); ++c) {
          const long oc[4] = {b, h, w, c};
          int64_t r;
          if (mode == 1) {
            r = v(iy + (fy >= 32768 ? 1 : 0), ix + (fx >= 32768 ? 1 : 0), c);
          } else if constexpr (wide) {
            const int64_t gx = std::min<int64_t>(65536 - fx, 65535), gy = std::min<int64_t>(65536 - fy, 65535);
            const int64_t top = std::clamp<int64_t>((gx * v(iy, ix, c) + fx * v(iy, ix + 1, c) + 32768) >> 16, 0, 65535);
            const int64_t bot =
                std::clamp<int64_t>((gx * v(iy + 1, ix, c) + fx * v(iy + 1, ix + 1, c) + 32768) >> 16, 0, 65535);
            r = std::clamp<int64_t>((int64_t(fy) * bot + gy * top + 32768) >> 16, 0, 65535);
          } else {
            const int64_t fx8 = fx >> 8, fy8 = fy >> 8;
            const int64_t gx = std::min<int64_t>(256 - fx8, 255), gy = std::min<int64_t>(256 - fy8, 255);
            const int64_t s = gx * gy * v(iy, ix, c) + fx8 * gy * v(iy, ix + 1, c) + gx * fy8 * v(iy + 1, ix, c) +
                              fx8 * fy8 * v(iy + 1, ix + 1, c);
            r = std::clamp<int64_t>((s + 32768) >> 16, 0, 255);
          }
          *out.element_ptr(4, oc) = E(r);
        }
      }
  return 0;
}

template <typename T>
GraphStatus gridsample_opt_impl(T& out, T const& in, T const& grid, Tensor const&, I32 const& interp,
                                I32 const& padding, I32 const&, I32 const& params) {
  return gridsample_opt_body(out, in, grid, interp, padding, params);
}
template <typename T>
GraphStatus gridsample_shortd_impl(T& out, T const& in, T const& grid, Tensor const&, I32 const& interp,
                                   I32 const& padding, I32 const& depth_table, I32 const& params) {
  if (depth_table.total_storage_elements() < 160) {
    NN_LOG("%s:232:ERROR:grid sample depth table needs 160 words\n");
    return 2;
  }
  return gridsample_opt_body(out, in, grid, interp, padding, params);
}
template <typename T>
using CT = ConcreteTensor<T>;

constexpr kora::op_table_row kGridSampleOps[] = {
    OP_TABLE_ENTRY("z::GridSample", "GridSample", gridsample_ref_impl),
    OP_TABLE_ENTRY("z::GridSample.shortD", "GridSample.shortD", gridsample_shortd_impl<CT<QuantUint16>>),
    OP_TABLE_ENTRY("z::GridSample.shortD", "GridSample.shortD", gridsample_shortd_impl<CT<QuantUint16_TCM>>),
    OP_TABLE_ENTRY("z::GridSample.shortD", "GridSample.shortD", gridsample_shortd_impl<CT<QuantUint8>>),
    OP_TABLE_ENTRY("z::GridSample.shortD", "GridSample.shortD", gridsample_shortd_impl<CT<QuantUint8_TCM>>),
    OP_TABLE_ENTRY("z::GridSample", "GridSample", gridsample_opt_impl<CT<QuantUint16>>),
    OP_TABLE_ENTRY("z::GridSample", "GridSample", gridsample_opt_impl<CT<QuantUint16_TCM>>),
    OP_TABLE_ENTRY("z::GridSample", "GridSample", gridsample_opt_impl<CT<QuantUint8>>),
    OP_TABLE_ENTRY("z::GridSample", "GridSample", gridsample_opt_impl<CT<QuantUint8_TCM>>),
};

}  // namespace

KDU_OP_TABLE(grid_sample, kGridSampleOps);
