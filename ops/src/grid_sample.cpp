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
#include <cstring>

#include "grid_sample_tables.h"
#include "op/op_table.h"
#include "saturate.h"
#include "scalar_param.h"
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
  const bool ac = kora::ops::scalar_float(align) != 0.0f;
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
// input's quantisation (the output must share it). Refused (2 after a
// message): the dimension check above, a parameter block under 13 words.
// The gather form (shortD on TCM tensors) computes the same codes, the
// pixels fetched lane by lane under the depth table's controls.

// A grid point: integer parts and 16-bit fractions of both axes.
struct GridPoint {
  int32_t ix, iy;
  uint32_t fx, fy;
};

struct FixedParams {
  int32_t const* P;
  int32_t pad, W, H, centre;
};

int32_t sat32(int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// One axis: the coordinate of a grid code, reflected and clamped.
void axis_coord(FixedParams const& fp, int32_t code, int axis, int32_t& ip, uint32_t& f) {
  int32_t const* P = fp.P;
  const int32_t mul = P[2 * axis], add = P[2 * axis + 1], size = axis == 0 ? fp.W : fp.H;
  const int64_t sc = int64_t(code) - fp.centre;
  int32_t x = sat32(((int64_t(mul) * sc + (int64_t(1) << 14)) >> 15) + int64_t(add));
  if (fp.pad == 2) {
    const int32_t refl_min = P[6 + axis], span8 = P[9 + axis], refl_top = P[11 + axis];
    const uint32_t d = x >= refl_min ? uint32_t(int64_t(x) - refl_min) : uint32_t(int64_t(refl_min) - x);
    const uint32_t e = d & 0xFFFFu;
    const int64_t part = int64_t((uint64_t(uint32_t(span8)) * e) >> 3);
    x = (d >> 16) & 1 ? sat32(int64_t(refl_top) - part) : sat32(int64_t(P[8]) + part);
  }
  ip = x >> 16;
  f = uint32_t(x) & 0xFFFFu;
  if (fp.pad == 1 || fp.pad == 2) {
    if (ip >= size - 1) {
      ip = size - 1;
      f = 0;
    } else if (ip < 0) {
      ip = 0;
      f = 0;
    }
  }
}

GridPoint grid_point(FixedParams const& fp, int32_t gx, int32_t gy) {
  GridPoint g;
  axis_coord(fp, gx, 0, g.ix, g.fx);
  axis_coord(fp, gy, 1, g.iy, g.fy);
  return g;
}

// The result code from the four corner codes (y0 x0, y0 x1, y1 x0, y1 x1).
template <bool Wide>
uint32_t blend(int32_t mode, int64_t v00, int64_t v01, int64_t v10, int64_t v11, uint32_t fx, uint32_t fy) {
  if (mode == 1) return uint32_t(fy >= 32768 ? (fx >= 32768 ? v11 : v10) : (fx >= 32768 ? v01 : v00));
  if constexpr (Wide) {
    const int64_t gx = std::min<int64_t>(65536 - fx, 65535), gy = std::min<int64_t>(65536 - fy, 65535);
    const int64_t top = std::clamp<int64_t>((gx * v00 + fx * v01 + 32768) >> 16, 0, 65535);
    const int64_t bot = std::clamp<int64_t>((gx * v10 + fx * v11 + 32768) >> 16, 0, 65535);
    return uint32_t(std::clamp<int64_t>((int64_t(fy) * bot + gy * top + 32768) >> 16, 0, 65535));
  } else {
    const int64_t fx8 = fx >> 8, fy8 = fy >> 8;
    const int64_t gx = std::min<int64_t>(256 - fx8, 255), gy = std::min<int64_t>(256 - fy8, 255);
    const int64_t s = gx * gy * v00 + fx8 * gy * v01 + gx * fy8 * v10 + fx8 * fy8 * v11;
    return uint32_t(std::clamp<int64_t>((s + 32768) >> 16, 0, 255));
  }
}

// The checks every fixed-point form makes; false with st the status to
// return (0 for nothing to do).
bool fixed_setup(Tensor const& out, Tensor const& in, Tensor const& grid, I32 const& interp, I32 const& padding,
                 I32 const& params, FixedParams& fp, int32_t& mode, GraphStatus& st) {
  st = 2;
  if (!dims_fit(out, in, grid)) return false;
  st = 0;
  if (out.dim(0) == 0) return false;
  if (params.total_storage_elements() < 13 || interp.total_storage_elements() < 1 ||
      padding.total_storage_elements() < 1) {
    NN_LOG("%s:150:ERROR:grid sample parameter block needs 13 words\n");
    st = 2;
    return false;
  }
  mode = kora::sat_trunc<int32_t>(float(interp.data_ptr()[0]));
  if (mode != 0 && mode != 1) return false;
  fp.P = params.data_ptr();
  fp.pad = padding.data_ptr()[0];
  fp.H = int32_t(in.dim(1));
  fp.W = int32_t(in.dim(2));
  return true;
}

template <typename T>
GraphStatus gridsample_opt_body(ConcreteTensor<T>& out, ConcreteTensor<T> const& in, ConcreteTensor<T> const& grid,
                                I32 const& interp, I32 const& padding, I32 const& params) {
  using E = typename ConcreteTensor<T>::element_type;
  constexpr bool wide = sizeof(E) == 2;
  FixedParams fp;
  int32_t mode = 0;
  GraphStatus st;
  if (!fixed_setup(out, in, grid, interp, padding, params, fp, mode, st)) return st;
  fp.centre = wide ? 32768 : 128;
  const int32_t H = fp.H, W = fp.W;
  const uint32_t D = out.dim(3);
  const int32_t zero = in.interface_offset();
  const uint32_t B = out.dim(0), Ho = out.dim(1), Wo = out.dim(2);
  for (long b = 0; b < long(B); ++b)
    for (long h = 0; h < long(Ho); ++h)
      for (long w = 0; w < long(Wo); ++w) {
        const long g0[4] = {b, h, w, 0}, g1[4] = {b, h, w, 1};
        const GridPoint g = grid_point(fp, int32_t(*grid.element_ptr(4, g0)), int32_t(*grid.element_ptr(4, g1)));
        auto v = [&](int32_t yy, int32_t xx, long c) -> int64_t {
          if (xx < 0 || yy < 0 || xx > W - 1 || yy > H - 1) return zero;
          const long e[4] = {b, long(yy), long(xx), c};
          return int64_t(*in.element_ptr(4, e));
        };
        for (long c = 0; c < long(D); ++c) {
          const long oc[4] = {b, h, w, c};
          *out.element_ptr(4, oc) = E(blend<wide>(mode, v(g.iy, g.ix, c), v(g.iy, g.ix + 1, c), v(g.iy + 1, g.ix, c),
                                                  v(g.iy + 1, g.ix + 1, c), g.fx, g.fy));
        }
      }
  return 0;
}

// Gather form. Per batch element the grid points go P at a time (P from
// the depth; see grid_sample_tables.h): each point's four corner pixel
// offsets are spread over its lanes by the slot control, each live lane
// adds its channel's byte offset and fetches one element (an invalid corner
// gives the zero-offset code), the lanes blend, the narrowing control packs
// 8-bit results, and each point's live lanes are stored at its output pixel.
template <typename T>
GraphStatus gridsample_gather_body(ConcreteTensor<T>& out, ConcreteTensor<T> const& in, ConcreteTensor<T> const& grid,
                                   I32 const& interp, I32 const& padding, I32 const& table, I32 const& params) {
  using E = typename ConcreteTensor<T>::element_type;
  constexpr bool wide = sizeof(E) == 2;
  constexpr uint32_t es = sizeof(E);
  FixedParams fp;
  int32_t mode = 0;
  GraphStatus st;
  if (!fixed_setup(out, in, grid, interp, padding, params, fp, mode, st)) return st;
  fp.centre = wide ? 32768 : 128;
  const uint32_t D = out.dim(3), B = out.dim(0), Ho = out.dim(1), Wo = out.dim(2);
  if (D == 0 || Ho == 0 || Wo == 0) return 0;
  // The lane controls (words 0..95) are this form's own, made from the
  // depth; of the blob's table only the channel offsets are used, and only
  // when they are those of the input's depth and element size.
  int32_t tw[kdu::gridsample::kDepthTableWords];
  kdu::gridsample::fill_depth_table(tw, D, es);
  constexpr unsigned kOffsets = kdu::gridsample::kChannelOffsetWords;
  if (table.total_storage_elements() < kdu::gridsample::kDepthTableWords ||
      std::memcmp(table.data_ptr() + kOffsets, tw + kOffsets,
                  (kdu::gridsample::kDepthTableWords - kOffsets) * sizeof(int32_t)) != 0) {
    NN_LOG("%s:250:ERROR:grid sample depth table is not the table of depth %u\n", D);
    return 2;
  }
  uint16_t slot[64], live[64];
  uint8_t narrow[128];
  std::memcpy(slot, tw, 128);
  std::memcpy(live, tw + 32, 128);
  std::memcpy(narrow, tw + 64, 128);
  int32_t const* chan = tw + kOffsets;  // 64 lane byte offsets (words 96..159)
  const uint32_t P = kdu::gridsample::points_per_vector(D);
  const uint32_t runs = D > 64 ? (D + 63) / 64 : 1;
  const uint16_t zero = uint16_t(in.interface_offset());
  const int32_t H = fp.H, W = fp.W;
  const uint32_t npts = Ho * Wo;
  unsigned char const* base = reinterpret_cast<unsigned char const*>(in.data_ptr());
  for (long b = 0; b < long(B); ++b) {
    for (uint32_t p0 = 0; p0 < npts; p0 += P) {
      const uint32_t n = std::min(P, npts - p0);
      // Per slot: fractions, the four corner offsets and whether each lies inside.
      uint32_t fx[64], fy[64], off[4][64];
      bool ok[4][64];
      for (uint32_t j = 0; j < n; ++j) {
        const long h = long((p0 + j) / Wo), w = long((p0 + j) % Wo);
        const long g0[4] = {b, h, w, 0}, g1[4] = {b, h, w, 1};
        const GridPoint g = grid_point(fp, int32_t(*grid.element_ptr(4, g0)), int32_t(*grid.element_ptr(4, g1)));
        fx[j] = g.fx;
        fy[j] = g.fy;
        for (int k = 0; k < 4; ++k) {
          const int32_t yy = g.iy + (k >> 1), xx = g.ix + (k & 1);
          ok[k][j] = xx >= 0 && yy >= 0 && xx <= W - 1 && yy <= H - 1;
          const long e[4] = {b, ok[k][j] ? long(yy) : 0, ok[k][j] ? long(xx) : 0, 0};
          off[k][j] = uint32_t(reinterpret_cast<unsigned char const*>(in.element_ptr(4, e)) - base);
        }
      }
      for (uint32_t r = 0; r < runs; ++r) {
        const uint32_t cb = 64 * r;  // first channel of this run (D above 64)
        uint16_t lanes[4][64], res[64];
        bool on[64];
        for (uint32_t i = 0; i < 64; ++i) {
          const uint32_t s = slot[i];
          on[i] = live[i] != 0 && s < n && (D <= 64 || cb + i < D);
          for (int k = 0; k < 4; ++k) {
            uint16_t v = 0;
            if (on[i]) {
              if (ok[k][s]) {
                E e;
                std::memcpy(&e, base + off[k][s] + uint32_t(chan[i]) + cb * es, es);
                v = uint16_t(e);
              } else {
                v = zero;
              }
            }
            lanes[k][i] = v;
          }
          res[i] = on[i] ? uint16_t(blend<wide>(mode, lanes[0][i], lanes[1][i], lanes[2][i], lanes[3][i], fx[s], fy[s]))
                         : uint16_t(0);
        }
        unsigned char packed[128];
        unsigned char const* rb = reinterpret_cast<unsigned char const*>(res);
        for (uint32_t k = 0; k < 128; ++k) packed[k] = narrow[k] == 0xFF ? 0 : rb[narrow[k] & 0x7F];
        // Live lanes: slot j holds lanes j x D .. j x D + D - 1 (D up to 64),
        // or the one slot's first min(64, D - cb) lanes.
        const uint32_t per = D > 64 ? std::min(64u, D - cb) : D;
        for (uint32_t j = 0; j < n; ++j) {
          const long oc[4] = {b, long((p0 + j) / Wo), long((p0 + j) % Wo), long(cb)};
          std::memcpy(out.element_ptr(4, oc), packed + j * per * es, size_t(per) * es);
        }
      }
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
GraphStatus shortd_body(ConcreteTensor<T>& out, ConcreteTensor<T> const& in, ConcreteTensor<T> const& grid,
                        I32 const& interp, I32 const& padding, I32 const& depth_table, I32 const& params) {
  if constexpr (T::memclass == MemoryClass::TCM) {
    return gridsample_gather_body(out, in, grid, interp, padding, depth_table, params);
  } else {
    if (depth_table.total_storage_elements() < kdu::gridsample::kDepthTableWords) {
      NN_LOG("%s:232:ERROR:grid sample depth table needs 160 words\n");
      return 2;
    }
    return gridsample_opt_body(out, in, grid, interp, padding, params);
  }
}
template <typename T>
GraphStatus gridsample_shortd_impl(T& out, T const& in, T const& grid, Tensor const&, I32 const& interp,
                                   I32 const& padding, I32 const& depth_table, I32 const& params) {
  return shortd_body(out, in, grid, interp, padding, depth_table, params);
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
