// z::AvgPool_same, z::AvgPool_valid and z::AvgPool_with_pad: 2-D average
// pooling over rank-4 (batch, height, width, depth) tensors. Every average
// divides the sum of the window cells inside the input by their number;
// padding never counts.
//
// AvgPool_with_pad takes window, stride, pad before (pb), input offset (io)
// and padded size (ps): output (b, oh, ow, d) averages input rows
// oh sh + r + io_h - pb_h and columns ow sw + c + io_w - pb_w (clipped to
// the input) of batch b + io_b and channel d sd + io_d - pb_d. Its output
// size is (ps_b, (ps_h - wh) / sh + 1, (ps_w - ww) / sw + 1, ps_d); every form
// loops over that size cut to the output's own dims, so a smaller prepared
// output is never written past. Batches and channels that name no input
// element, zero strides and windows larger than the padded size are refused
// (-1, a message, nothing written).
//
// The crouton forms hand the common window and stride combinations to the
// average pooling kernels, one call per batch element (or per slice), and
// only when the kernel's window origin and counts are those of the
// reference formula above; every other case runs the crouton reference loop,
// whose codes come from a vector walk on 8-bit croutons whose channels map
// one to one from a slice boundary (any start of either tensor inside its
// blocks), equal to the loop bit for bit.
#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>

#include "intrinsic/pooling_kernels_internal.h"
#include "kernels/pooling_kernels.h"
#include "op/op_table.h"
#include "pooling_views.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tensor_shape.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "avgpool";

namespace {

using namespace kdu::pool;
using Shape4 = TensorShape<4u>;

// ---- AvgPool_same, AvgPool_valid ----

template <bool Same, typename T>
int avgpool_impl(T& out, T const& in, Shape4 const& win, Shape4 const& stride) {
  if (out.rank() != 4 || in.rank() != 4 || out.dim(0) > in.dim(0) || out.dim(3) > in.dim(3)) {
    NN_LOG("%s:45:ERROR:average pool output does not fit its input\n");
    return -1;
  }
  const int64_t wh = win.dims[1], ww = win.dims[2], sh = stride.dims[1], sw = stride.dims[2];
  const int64_t top = Same ? (wh - 1) / 2 : 0, left = Same ? (ww - 1) / 2 : 0;
  const int64_t H = in.dim(1), W = in.dim(2);
  for (unsigned i = 0; i < 4; ++i)
    if (out.dim(i) == 0) return 0;  // the other dims of an empty output can be of any size
  long oi[4];
  for (oi[0] = 0; oi[0] < long(out.dim(0)); ++oi[0])
    for (oi[1] = 0; oi[1] < long(out.dim(1)); ++oi[1])
      for (oi[2] = 0; oi[2] < long(out.dim(2)); ++oi[2])
        for (oi[3] = 0; oi[3] < long(out.dim(3)); ++oi[3]) {
          const int64_t r0 = oi[1] * sh - top, c0 = oi[2] * sw - left;
          float sum = 0.0f;
          int32_t n = 0;
          for (int64_t r = std::max<int64_t>(r0, 0); r < std::min(r0 + wh, H); ++r)
            for (int64_t c = std::max<int64_t>(c0, 0); c < std::min(c0 + ww, W); ++c) {
              const long ii[4] = {oi[0], long(r), long(c), oi[3]};
              if constexpr (std::is_same_v<T, Tensor>) {
                sum += in.interface()->read_float(in.element_addr(4, ii));
              } else {
                sum += *in.element_ptr(4, ii);
              }
              ++n;
            }
          const float avg = sum / float(n);
          if constexpr (std::is_same_v<T, Tensor>) {
            out.interface()->write_float(out.element_addr(4, oi), avg);
          } else {
            *out.element_ptr(4, oi) = avg;
          }
        }
  return 0;
}

// ---- AvgPool_with_pad: geometry ----

struct PadGeometry {
  uint32_t wh, ww, sh, sw, sd;
  int64_t oh_off, ow_off, od_off;  // io - pb per dimension (rows, columns, channels)
  uint32_t io_b;
  uint32_t OB, OH, OW, OD;         // computed size cut to the output's dims
  uint32_t CH, CW;                 // computed height and width
};

// Checks the parameters against both tensors; false after a message.
bool pad_geometry(Tensor const& out, Tensor const& in, Shape4 const& win, Shape4 const& stride, Shape4 const& pb,
                  Shape4 const& io, Shape4 const& ps, PadGeometry& g) {
  if (out.rank() != 4 || in.rank() != 4) {
    NN_LOG("%s:90:ERROR:average pool tensors are not rank 4\n");
    return false;
  }
  g.wh = win.dims[1];
  g.ww = win.dims[2];
  g.sh = stride.dims[1];
  g.sw = stride.dims[2];
  g.sd = stride.dims[3];
  if (g.sh == 0 || g.sw == 0 || ps.dims[1] < g.wh || ps.dims[2] < g.ww) {
    NN_LOG("%s:99:ERROR:average pool window %ux%u stride %ux%u over padded size %ux%u\n", g.wh, g.ww, g.sh, g.sw,
           ps.dims[1], ps.dims[2]);
    return false;
  }
  g.CH = (ps.dims[1] - g.wh) / g.sh + 1;
  g.CW = (ps.dims[2] - g.ww) / g.sw + 1;
  g.OB = std::min(ps.dims[0], out.dim(0));
  g.OH = std::min(g.CH, out.dim(1));
  g.OW = std::min(g.CW, out.dim(2));
  g.OD = std::min(ps.dims[3], out.dim(3));
  g.io_b = io.dims[0];
  g.oh_off = int64_t(io.dims[1]) - int64_t(pb.dims[1]);
  g.ow_off = int64_t(io.dims[2]) - int64_t(pb.dims[2]);
  g.od_off = int64_t(io.dims[3]) - int64_t(pb.dims[3]);
  const bool batches_ok = g.OB == 0 || uint64_t(g.io_b) + g.OB <= in.dim(0);
  const int64_t last_ch = int64_t(g.OD == 0 ? 0 : g.OD - 1) * g.sd + g.od_off;
  const bool channels_ok = g.OD == 0 || (g.od_off >= 0 && last_ch < int64_t(in.dim(3)));
  if (!batches_ok || !channels_ok) {
    NN_LOG("%s:117:ERROR:average pool offsets name no input element\n");
    return false;
  }
  return true;
}

// Calls f(output index, input batch, input channel, first row, row count,
// first column, column count) for every output element.
template <typename F>
void for_each_pad_window(PadGeometry const& g, Tensor const& in, F&& f) {
  const int64_t H = in.dim(1), W = in.dim(2);
  long oi[4];
  for (oi[0] = 0; oi[0] < long(g.OB); ++oi[0])
    for (oi[1] = 0; oi[1] < long(g.OH); ++oi[1])
      for (oi[2] = 0; oi[2] < long(g.OW); ++oi[2])
        for (oi[3] = 0; oi[3] < long(g.OD); ++oi[3]) {
          const int64_t r0 = int64_t(oi[1]) * g.sh + g.oh_off, c0 = int64_t(oi[2]) * g.sw + g.ow_off;
          const int64_t ra = std::max<int64_t>(r0, 0), rb = std::min<int64_t>(r0 + g.wh, H);
          const int64_t ca = std::max<int64_t>(c0, 0), cb = std::min<int64_t>(c0 + g.ww, W);
          f(static_cast<long const*>(oi), long(oi[0] + g.io_b), long(oi[3] * int64_t(g.sd) + g.od_off), ra,
            std::max<int64_t>(rb - ra, 0), ca, std::max<int64_t>(cb - ca, 0));
        }
}

int avgpool_pad_ref_impl(Tensor& out, Tensor const& in, Shape4 const& win, Shape4 const& stride, Shape4 const& pb,
                         Shape4 const& io, Shape4 const& ps) {
  PadGeometry g;
  if (!pad_geometry(out, in, win, stride, pb, io, ps, g)) return -1;
  for_each_pad_window(g, in, [&](long const* oi, long b, long d, int64_t r0, int64_t nr, int64_t c0, int64_t nc) {
    float sum = 0.0f;
    for (int64_t r = 0; r < nr; ++r)
      for (int64_t c = 0; c < nc; ++c) {
        const long ii[4] = {b, long(r0 + r), long(c0 + c), d};
        sum += in.interface()->read_float(in.element_addr(4, ii));
      }
    out.interface()->write_float(out.element_addr(4, oi), sum / float(nr * nc));
  });
  return 0;
}

// ---- AvgPool_with_pad on croutons ----

// The word for r / K with the pre-shift capped at cap (left shift from the
// exponent base) when the factor is below 1/2.
uint32_t avg_word(float rk, int32_t cap, int32_t base) {
  const uint32_t b = std::bit_cast<uint32_t>(rk) + 0x100u;
  const int32_t e = int32_t((b >> 23) & 0xFFu);
  const uint32_t m = ((b >> 9) & 0x3FFFu) | 0x4000u;
  int32_t k = 0, s = 0;
  if (e > 126) {
    k = e - 126;
  } else if (e < 126) {
    k = std::min(cap, std::max(0, e - base));
    s = k + 126 - e;
  }
  if (k > 30 || s > 30 || k < 0 || s < 0) return 0xFFFFFFFFu;  // not representable
  return kdu::kernels::make_requant_word_fields(m, uint32_t(s), uint32_t(k));
}

int32_t clz_cap(uint32_t k) { return std::countl_zero(k) - 9; }

// Smallest number of window cells inside [0, n) over the outputs 0..count-1.
int64_t min_cells(uint32_t count, uint32_t stride, uint32_t window, int64_t offset, int64_t n) {
  int64_t m = window;
  for (uint32_t y = 0; y < count; ++y) {
    const int64_t a = std::max<int64_t>(int64_t(y) * stride + offset, 0);
    const int64_t b = std::min<int64_t>(int64_t(y) * stride + offset + window, n);
    m = std::min(m, std::max<int64_t>(b - a, 0));
  }
  return m;
}

template <typename T>
void avgpool_crouton_ref(CT<T>& out, CT<T> const& in, PadGeometry const& g) {
  using E = typename CT<T>::element_type;
  const float s_in = in.interface_scale();
  const int32_t z_in = in.interface_offset();
  const float recip = 1.0f / out.interface_scale();
  const int32_t z_out = out.interface_offset();
  const int32_t hi = sizeof(E) == 1 ? 255 : 65535;
  for_each_pad_window(g, in, [&](long const* oi, long b, long d, int64_t r0, int64_t nr, int64_t c0, int64_t nc) {
    float sum = 0.0f;
    for (int64_t r = 0; r < nr; ++r)
      for (int64_t c = 0; c < nc; ++c) {
        const long ii[4] = {b, long(r0 + r), long(c0 + c), d};
        sum += s_in * float(int64_t(*in.element_ptr(4, ii)) - z_in);
      }
    *out.element_ptr(4, oi) = E(quantize_code(sum / float(nr * nc), recip, z_out, hi));
  });
}

// The crouton reference loop's codes through the vector walk, or false
// where the walk does not apply (16-bit data, channels that do not map one
// to one from a slice boundary, or no AVX2 and FMA).
template <typename T>
bool avgpool_crouton_walk(CT<T>& out, CT<T> const& in, PadGeometry const& g) {
  if constexpr (sizeof(typename CT<T>::element_type) != 1) {
    return false;
  } else {
    const int32_t z_in = in.interface_offset();
    if (!kdu::poolk::pooling_float_walks_available() || g.sd != 1 || g.od_off % 32 != 0 || !depth_aligned(in) ||
        !depth_aligned(out) || z_in < INT32_MIN + 256)
      return false;
    const kdu::poolk::FloatRequant q{in.interface_scale(), z_in, 1.0f / out.interface_scale(),
                                     float(out.interface_offset())};
    const kdu::poolk::FloatAvgWindows win{g.wh, g.ww, g.sh, g.sw, g.oh_off, g.ow_off};
    const uint32_t in_code = start_code(in), out_code = start_code(out);
    for (uint32_t b = 0; b < g.OB; ++b) {
      const CroutonView iv = view_of(in, g.io_b + b, 0, 0, uint32_t(g.od_off), in.dim(2), in.dim(1), in.dim(3));
      const CroutonView ov = view_of(out, b, 0, 0, 0, g.OW, g.OH, g.OD);
      kdu::poolk::avg_pool_float_b_avx2(ov, out_code, iv, in_code, win, q);
    }
    return true;
  }
}

template <typename T>
int avgpool_pad_impl(CT<T>& out, CT<T> const& in, Shape4 const& win, Shape4 const& stride, Shape4 const& pb,
                     Shape4 const& io, Shape4 const& ps) {
  constexpr bool wide = sizeof(typename CT<T>::element_type) == 2;
  PadGeometry g;
  if (!pad_geometry(out, in, win, stride, pb, io, ps, g)) return -1;
  prefetch_table(in);
  prefetch_table(out);
  const uint32_t H = in.dim(1), W = in.dim(2);
  const float r = scale_ratio(out, in);
  const int64_t dh = -g.oh_off, dw = -g.ow_off;
  const int64_t a = std::max<int64_t>(g.oh_off, 0) / 8 * 8;
  const uint32_t q = uint32_t(int64_t(io.dims[1]) - a);
  // Shared conditions of every kernel: the whole computed output is written,
  // channels map one to one, both tensors start where the views can.
  const bool common = g.OB == ps.dims[0] && g.OH == g.CH && g.OW == g.CW && g.OD == ps.dims[3] && g.sd == 1 &&
                      g.od_off == 0 && io.dims[3] % 32 == 0 && corner_aligned(out) && start_code(in) == 0 &&
                      depth_aligned(in) && a < int64_t(H) && g.OB != 0 && g.OD != 0;
  const uint32_t zw = zero_word(in.interface_offset(), out.interface_offset());
  const uint32_t wh = g.wh, ww = g.ww, sh = g.sh, sw = g.sw, OH = g.OH, OW = g.OW;
  auto cells = [&](int64_t row_offset) {
    return min_cells(OH, sh, wh, row_offset, H) * min_cells(OW, sw, ww, g.ow_off, W);
  };
  auto per_batch = [&](auto&& call) {
    for (uint32_t b = 0; b < g.OB; ++b) {
      const CroutonView iv = view_of(in, g.io_b + b, uint32_t(a), 0, io.dims[3], W, H - uint32_t(a), g.OD);
      const CroutonView ov = view_of(out, b, 0, 0, 0, OW, OH, g.OD);
      call(ov, iv);
    }
  };
  if (common) {
    const bool r4 = ratio_in(r, 1.0f / 64.0f, 32.0f);
    const bool r9 = ratio_in(r, 0.03515625f, 36.0f);
    // 1. 3x3 stride 1, one pad row and column before the data.
    if (wh == 3 && ww == 3 && sh == 1 && sw == 1 && dh != 0 && dw != 0 && r4 && pb.dims[1] == 1 && dw == 1 &&
        cells(g.oh_off) >= 4) {
      const uint32_t w = avg_word(r / 4.0f, 3, 119);
      if (w != 0xFFFFFFFFu) {
        per_batch([&](CroutonView const& ov, CroutonView const& iv) {
          for (uint32_t s = 0; s < (g.OD + 31) / 32; ++s) {
            CroutonView o = ov, i = iv;
            o.base += 4 * s;
            i.base += 4 * s;
            o.depth = i.depth = std::min<uint32_t>(32, g.OD - 32 * s);
            (wide ? avgpoolh3x3_stride1 : avgpoolb3x3t_slice_stride1x1_11)(&o, &i, zw, w, q);
          }
        });
        return 0;
      }
    }
    // 2. the whole plane to 1x1.
    if (OH == 1 && OW == 1 && io.dims[1] == 0 && pb.dims[1] == 0 && dw == 0 && wh <= H && ww <= W && wh * ww != 0) {
      const uint32_t K = wh * ww;
      const uint32_t w = avg_word(r / float(K), clz_cap(K), 95);
      if (w != 0xFFFFFFFFu) {
        per_batch([&](CroutonView const& ov, CroutonView const& iv) {
          (wide ? avgpoolh_global : avgpoolb_global)(&ov, &iv, zw, w, wh, ww, 8);
        });
        return 0;
      }
    }
    const bool origin00 = g.oh_off == a && dw == 0;
    // 3. 3x3 stride 2 from (2y, 2x).
    if (wh == 3 && ww == 3 && sh == 2 && sw == 2 && r4 && dh % 8 == 0 && dw % (wide ? 4 : 8) == 0 && origin00 &&
        cells(0) >= 4) {
      const uint32_t w = avg_word(r / 4.0f, 3, 119);
      if (w != 0xFFFFFFFFu) {
        per_batch([&](CroutonView const& ov, CroutonView const& iv) {
          (wide ? avgpoolh3x3_stride2 : avgpoolb3x3t_stride2x2_00)(&ov, &iv, zw, w);
        });
        return 0;
      }
    }
    // 4. 2x2 stride 2 (a cut window repeats its last row or column).
    if (wh == 2 && ww == 2 && sh == 2 && sw == 2 && r4 && origin00 && cells(0) >= 1) {
      const uint32_t w = avg_word(r / 4.0f, 3, 119);
      if (w != 0xFFFFFFFFu) {
        per_batch([&](CroutonView const& ov, CroutonView const& iv) {
          (wide ? avgpoolh2x2_stride2 : avgpoolb2x2t_stride2_00)(&ov, &iv, zw, w);
        });
        return 0;
      }
    }
    // 5. 8-bit 5x5 with one or two pad rows and columns before the data.
    if (!wide && wh == 5 && ww == 5 && r9) {
      const int64_t mh = ((dh % 8) + 8) % 8, mw = ((dw % 8) + 8) % 8;
      void (*k5)(const CroutonView*, const CroutonView*, uint32_t, uint32_t, uint32_t) = nullptr;
      int64_t P = 0;
      if (sh == 2 && sw == 2 && mh == mw && (mh == 1 || mh == 2)) {
        P = mh;
        k5 = mh == 1 ? avgpoolb5x5_stride2_pad1 : avgpoolb5x5_stride2_pad2;
      } else if (sh == 1 && sw == 1 && pb.dims[2] == 2 && W != 5) {
        P = 2;
        k5 = avgpoolb5x5_stride1_pad2;
      }
      if (k5 != nullptr && int64_t(pb.dims[1]) == P && dw == P && cells(g.oh_off) >= 9) {
        const uint32_t w = avg_word(r / 9.0f, 2, 119);
        if (w != 0xFFFFFFFFu) {
          per_batch([&](CroutonView const& ov, CroutonView const& iv) { k5(&ov, &iv, zw, w, q); });
          return 0;
        }
      }
    }
    // 6. non-overlapping windows wholly inside the input.
    if (wh == sh && ww == sw && !(wh == 1 && ww == 1) && uint64_t(OH) * sh <= H - uint64_t(a) &&
        uint64_t(OW) * sw <= W && origin00) {
      const uint32_t K = sh * sw;
      const uint32_t w = avg_word(r / float(K), clz_cap(K), 111);
      if (w != 0xFFFFFFFFu) {
        per_batch([&](CroutonView const& ov, CroutonView const& iv) {
          (wide ? avgpoolh_nonoverlap : avgpoolb_nonoverlap)(&ov, &iv, zw, w, wh, ww, sh, sw);
        });
        return 0;
      }
    }
  }
  if (!avgpool_crouton_walk(out, in, g)) avgpool_crouton_ref(out, in, g);
  return 0;
}

using namespace Tdefs;

constexpr kora::op_table_row kAvgPoolOps[] = {
    OP_TABLE_ENTRY("z::AvgPool_same", "AvgPool_same", avgpool_impl<true, Tensor>),
    OP_TABLE_ENTRY("z::AvgPool_valid", "AvgPool_valid", avgpool_impl<false, Tensor>),
    OP_TABLE_ENTRY("z::AvgPool_same", "AvgPool_same", avgpool_impl<true, CT<PlainFloat>>),
    OP_TABLE_ENTRY("z::AvgPool_valid", "AvgPool_valid", avgpool_impl<false, CT<PlainFloat>>),
    OP_TABLE_ENTRY("z::AvgPool_with_pad", "AvgPool_with_pad", avgpool_pad_ref_impl),
    OP_TABLE_ENTRY("z::AvgPool_with_pad", "AvgPool_with_pad", avgpool_pad_impl<QUint8Crouton>),
    OP_TABLE_ENTRY("z::AvgPool_with_pad.tcm", "AvgPool_with_pad.tcm", avgpool_pad_impl<QUint8Crouton_TCM>),
    OP_TABLE_ENTRY("z::AvgPool_with_pad", "AvgPool_with_pad", avgpool_pad_impl<QUint16Crouton>),
    OP_TABLE_ENTRY("z::AvgPool_with_pad.tcm", "AvgPool_with_pad.tcm", avgpool_pad_impl<QUint16Crouton_TCM>),
};

}  // namespace

KDU_OP_TABLE(avgpool, kAvgPoolOps);
