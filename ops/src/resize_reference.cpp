// z::ResizeBilinear, z::ResizeTrilinear, z::ResizeNearestNeighbor: whole
// rank-4 (b, h, w, d) tensors resized in float through the tensors'
// interfaces, for any tensor type. The output size is the output tensor's;
// inputs are the tensor, align-corners and half-pixel centres (scalars read
// as floats at (0, 0, 0, 0), true when not 0.0).
//
// Per axis the scale is in / out, or (in - 1) / (out - 1) with align-corners
// and out > 1. Bilinear (and trilinear, the same body) interpolates batch,
// height and width, the batch only when its size changes; nearest selects.
// Refused (255 bilinear / trilinear, -1 nearest, a message, nothing written):
// both flags set; tensors not rank 4; an output that is not empty while an
// input axis is empty or its depth exceeds the input's.
#include <cmath>
#include <cstdint>

#include "op/op_table.h"
#include "saturate.h"
#include "scalar_param.h"
#include "util/logging.h"

namespace {

constexpr char kBilinearUnit[] = "resize_bilinear";
constexpr char kNearUnit[] = "resizenear";

// Element (0, 0, 0, 0); 0.0 for a tensor without elements.
float scalar_of(Tensor const& t) { return kora::ops::scalar_float(t); }

struct Axes {
  uint32_t in[4], out[4];
  float scale[3];
  bool half = false, align = false;
};

// False (after the message) when the op may not run; fills a.
bool prepare(char const* unit, Tensor const& out, Tensor const& in, Tensor const& align, Tensor const& half, Axes& a) {
  a.align = scalar_of(align) != 0.0f;
  a.half = scalar_of(half) != 0.0f;
  if (a.align && a.half) {
    kora::log_message("%s:45:ERROR:Only one of align corners or half pixel centers may be true simultaniously\n", unit);
    return false;
  }
  if (in.rank() != 4 || out.rank() != 4) {
    kora::log_message("%s:49:ERROR:resize needs rank-4 tensors\n", unit);
    return false;
  }
  bool empty_out = false, empty_in = false;
  for (unsigned i = 0; i < 4; ++i) {
    a.in[i] = in.dim(i);
    a.out[i] = out.dim(i);
    empty_out = empty_out || a.out[i] == 0;
    empty_in = empty_in || (i < 3 && a.in[i] == 0);
  }
  if (!empty_out && (empty_in || a.out[3] > a.in[3])) {
    kora::log_message("%s:60:ERROR:resize output [%u, %u, %u, %u] has no input [%u, %u, %u, %u] to read\n", unit,
                      a.out[0], a.out[1], a.out[2], a.out[3], a.in[0], a.in[1], a.in[2], a.in[3]);
    return false;
  }
  for (unsigned i = 0; i < 3; ++i) {
    if (a.align && a.out[i] > 1) {
      a.scale[i] = float(a.in[i] - 1) / float(a.out[i] - 1);
    } else {
      a.scale[i] = float(a.in[i]) / float(a.out[i]);
    }
  }
  return true;
}

// An output with a 0 among its dims gets no element, whatever the others.
bool empty_output(Axes const& a) { return a.out[0] == 0 || a.out[1] == 0 || a.out[2] == 0 || a.out[3] == 0; }

struct Lerp {
  long lo, hi;
  float f;
};

Lerp bilinear_axis(Axes const& a, unsigned axis, uint32_t i) {
  const float s = a.scale[axis];
  const float pos = a.half ? std::fma(float(i) + 0.5f, s, -0.5f) : float(i) * s;
  const int64_t last = int64_t(a.in[axis]) - 1;
  int64_t lo = kora::sat_trunc<int64_t>(std::floor(pos));
  int64_t hi = kora::sat_trunc<int64_t>(std::ceil(pos));
  if (lo < 0) lo = 0;
  if (hi > last) hi = last;
  if (lo > last) lo = last;  // only reached by a non-finite scale on an empty output
  if (hi < 0) hi = 0;
  return Lerp{long(lo), long(hi), pos - float(lo)};
}

int resize_bilinear_body(Tensor& out, Tensor const& in, Tensor const& align, Tensor const& half) {
  Axes a;
  if (!prepare(kBilinearUnit, out, in, align, half, a)) return 255;
  if (empty_output(a)) return 0;
  Interface const* ii = in.interface();
  Interface const* oi = out.interface();
  const bool same_batch = a.in[0] == a.out[0];
  for (uint32_t b = 0; b < a.out[0]; ++b) {
    const Lerp lb = same_batch ? Lerp{long(b), long(b), 0.0f} : bilinear_axis(a, 0, b);
    for (uint32_t y = 0; y < a.out[1]; ++y) {
      const Lerp lh = bilinear_axis(a, 1, y);
      for (uint32_t x = 0; x < a.out[2]; ++x) {
        const Lerp lw = bilinear_axis(a, 2, x);
        for (uint32_t d = 0; d < a.out[3]; ++d) {
          auto v = [&](long bb, long hh, long ww) {
            const long c[4] = {bb, hh, ww, long(d)};
            return ii->read_float(in.element_addr(4, c));
          };
          float r;
          const float fh = lh.f, fw = lw.f;
          if (same_batch) {
            r = (fh * v(b, lh.hi, lw.lo)) * (1.0f - fw);
            r = std::fma((1.0f - fh) * v(b, lh.lo, lw.lo), 1.0f - fw, r);
            r = std::fma((1.0f - fh) * v(b, lh.lo, lw.hi), fw, r);
            r = std::fma(fh * v(b, lh.hi, lw.hi), fw, r);
          } else {
            const long bs[2] = {lb.lo, lb.hi}, hs[2] = {lh.lo, lh.hi}, ws[2] = {lw.lo, lw.hi};
            const float wb[2] = {1.0f - lb.f, lb.f}, wh[2] = {1.0f - fh, fh}, wv[2] = {1.0f - fw, fw};
            r = 0.0f;
            for (int i = 0; i < 2; ++i)
              for (int j = 0; j < 2; ++j)
                for (int k = 0; k < 2; ++k) r += v(bs[i], hs[j], ws[k]) * (wb[i] * wh[j] * wv[k]);
          }
          const long c[4] = {long(b), long(y), long(x), long(d)};
          oi->write_float(out.element_addr(4, c), r);
        }
      }
    }
  }
  return 0;
}

int resize_bilinear_impl(Tensor& out, Tensor const& in, Tensor const& align, Tensor const& half) {
  return resize_bilinear_body(out, in, align, half);
}
int resize_trilinear_impl(Tensor& out, Tensor const& in, Tensor const& align, Tensor const& half) {
  return resize_bilinear_body(out, in, align, half);
}

long nearest_axis(Axes const& a, unsigned axis, uint32_t i) {
  const float s = a.scale[axis];
  const int64_t last = int64_t(a.in[axis]) - 1;
  int64_t k;
  if (a.half) {
    k = int64_t(kora::sat_trunc<uint32_t>(std::floor((float(i) + 0.5f) * s)));
  } else {
    const float v = s * float(i);
    k = kora::sat_trunc<int64_t>(a.align ? std::round(v) : std::floor(v));
  }
  if (k > last) k = last;
  if (k < 0) k = 0;
  return long(k);
}

int resizenear_shape(Tensor& out, Tensor const& in, Tensor const& align, Tensor const& half) {
  if (out.rank() == 4 && out.dim(0) == 0) return 0;
  Axes a;
  if (!prepare(kNearUnit, out, in, align, half, a)) return -1;
  if (empty_output(a)) return 0;
  Interface const* ii = in.interface();
  Interface const* oi = out.interface();
  for (uint32_t b = 0; b < a.out[0]; ++b) {
    const long bi = nearest_axis(a, 0, b);
    for (uint32_t y = 0; y < a.out[1]; ++y) {
      const long yi = nearest_axis(a, 1, y);
      for (uint32_t x = 0; x < a.out[2]; ++x) {
        const long xi = nearest_axis(a, 2, x);
        for (uint32_t d = 0; d < a.out[3]; ++d) {
          const long s[4] = {bi, yi, xi, long(d)};
          const long c[4] = {long(b), long(y), long(x), long(d)};
          oi->write_float(out.element_addr(4, c), ii->read_float(in.element_addr(4, s)));
        }
      }
    }
  }
  return 0;
}

constexpr kora::op_table_row kResizeReferenceOps[] = {
    OP_TABLE_ENTRY("z::ResizeBilinear", "ResizeBilinear", resize_bilinear_impl),
    OP_TABLE_ENTRY("z::ResizeTrilinear", "ResizeTrilinear", resize_trilinear_impl),
    OP_TABLE_ENTRY("z::ResizeNearestNeighbor", "ResizeNearestNeighbor", resizenear_shape),
};

}  // namespace

KDU_OP_TABLE(resize_reference, kResizeReferenceOps);
