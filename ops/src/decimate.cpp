// z::Decimate: every fh-th row and fw-th column of a rank-4 tensor; output
// (b, oh, ow, d) is input (b, oh fh, ow fw, d). Output size (B, ceil(H / fh),
// ceil(W / fw), D); every form loops over that size cut to the output's own
// dims, so a smaller prepared output is never written past. Zero factors
// and tensors of another rank are refused (-1, a message, nothing written).
//
// 8-bit croutons use the decimation kernels for factors (2, 1), (1, 2) and
// (2, 2) when the input starts at a block corner, the output's leading pads
// are whole blocks, the output holds the whole computed size and the scale
// ratio is in [1/256, 64): once per batch element, copying when input and
// output quantisation are equal and requantising otherwise (the 2x2 kernel
// truncates its last shift). 16-bit and half-precision croutons use the
// 16-bit 2x2 kernel under the same layout conditions with equal
// quantisation. Everything else runs the reference loop: 8-bit and 16-bit
// codes requantised through float (nearest even of s_in (x - z_in) / s_out +
// z_out, clamped), half-precision values copied.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "kernels/pooling_kernels.h"
#include "op_costs.h"
#include "pooling_graph_helpers.h"
#include "op/op_table.h"
#include "pooling_views.h"
#include "tensor/layout_crouton.h"
#include "tensor/tensor_shape.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "decimate";

namespace {

using namespace kdu::pool;
using Shape4 = TensorShape<4u>;

struct DecimateSize {
  uint32_t fh, fw;
  uint32_t CB, CH, CW, CD;  // computed
  uint32_t OB, OH, OW, OD;  // cut to the output
};

bool decimate_size(Tensor const& out, Tensor const& in, Shape4 const& f, DecimateSize& z) {
  z.fh = f.dims[1];
  z.fw = f.dims[2];
  if (out.rank() != 4 || in.rank() != 4 || z.fh == 0 || z.fw == 0) {
    NN_LOG("%s:45:ERROR:decimation by %ux%u of a rank %u tensor\n", z.fh, z.fw, in.rank());
    return false;
  }
  z.CB = in.dim(0);
  z.CH = uint32_t((uint64_t(in.dim(1)) + z.fh - 1) / z.fh);
  z.CW = uint32_t((uint64_t(in.dim(2)) + z.fw - 1) / z.fw);
  z.CD = in.dim(3);
  z.OB = std::min(z.CB, out.dim(0));
  z.OH = std::min(z.CH, out.dim(1));
  z.OW = std::min(z.CW, out.dim(2));
  z.OD = std::min(z.CD, out.dim(3));
  return true;
}

template <typename F>
void for_each_kept(DecimateSize const& z, F&& f) {
  if (z.OB == 0 || z.OH == 0 || z.OW == 0 || z.OD == 0) return;  // the other sizes can then be of any size
  long oi[4];
  for (oi[0] = 0; oi[0] < long(z.OB); ++oi[0])
    for (oi[1] = 0; oi[1] < long(z.OH); ++oi[1])
      for (oi[2] = 0; oi[2] < long(z.OW); ++oi[2])
        for (oi[3] = 0; oi[3] < long(z.OD); ++oi[3]) {
          const long ii[4] = {oi[0], oi[1] * long(z.fh), oi[2] * long(z.fw), oi[3]};
          f(static_cast<long const*>(oi), static_cast<long const*>(ii));
        }
}

template <typename T>
int decimate_impl(T& out, T const& in, Shape4 const& factors) {
  DecimateSize z;
  if (!decimate_size(out, in, factors, z)) return -1;
  if constexpr (std::is_same_v<T, Tensor>) {
    const unsigned dims[4] = {z.CB, z.CH, z.CW, z.CD};
    out.set_dims(dims);
    for_each_kept(z, [&](long const* oi, long const* ii) {
      out.interface()->write_float(out.element_addr(4, oi), in.interface()->read_float(in.element_addr(4, ii)));
    });
    return 0;
  } else {
    using E = typename T::element_type;
    using TD = typename T::tdef;
    constexpr bool half = TD::dtype == DType::Float16;
    constexpr bool wide = sizeof(E) == 2;
    const bool layout_ok = start_code(in) == 0 && depth_aligned(in) && corner_aligned(out) && z.OB == z.CB &&
                           z.OH == z.CH && z.OW == z.CW && z.OD == z.CD;
    const bool equal = half || equal_quant(out, in);
    if constexpr (!wide) {
      const float r = scale_ratio(out, in);
      const bool pair = (z.fh == 2 && z.fw == 1) || (z.fh == 1 && z.fw == 2) || (z.fh == 2 && z.fw == 2);
      if (pair && layout_ok && ratio_in(r, 1.0f / 256.0f, 64.0f)) {
        const uint32_t zw = zero_word(in.interface_offset(), out.interface_offset());
        const uint32_t rw = equal ? 0u : kdu::kernels::make_requant_word(r);
        prefetch_table(in);
        prefetch_table(out);
        auto* kernel = z.fw == 1 ? decimate_crouton_b_w1 : (z.fh == 1 ? decimate_crouton_b_w2 : decimate2x2_b_00);
        for (uint32_t b = 0; b < z.OB; ++b) {
          const CroutonView iv = view_of(in, b, 0, 0, 0, in.dim(2), in.dim(1), z.CD);
          const CroutonView ov = view_of(out, b, 0, 0, 0, z.OW, z.OH, z.CD);
          kernel(&ov, &iv, zw, rw);
        }
        return 0;
      }
    } else {
      if (z.fh == 2 && z.fw == 2 && layout_ok && equal) {
        prefetch_table(in);
        prefetch_table(out);
        for (uint32_t b = 0; b < z.OB; ++b) {
          const CroutonView iv = view_of(in, b, 0, 0, 0, in.dim(2), in.dim(1), z.CD);
          const CroutonView ov = view_of(out, b, 0, 0, 0, z.OW, z.OH, z.CD);
          decimate2x2_crouton_h(&ov, &iv);
        }
        return 0;
      }
    }
    if constexpr (half) {
      for_each_kept(z, [&](long const* oi, long const* ii) { *out.element_ptr(4, oi) = *in.element_ptr(4, ii); });
    } else {
      const float s_in = in.interface_scale();
      const int32_t z_in = in.interface_offset();
      const float recip = 1.0f / out.interface_scale();
      const int32_t z_out = out.interface_offset();
      const int32_t hi = wide ? 65535 : 255;
      for_each_kept(z, [&](long const* oi, long const* ii) {
        const float x = s_in * float(int64_t(*in.element_ptr(4, ii)) - z_in);
        *out.element_ptr(4, oi) = E(quantize_code(x, recip, z_out, hi));
      });
    }
    return 0;
  }
}

using namespace Tdefs;

constexpr kora::op_table_row kDecimateOps[] = {
    OP_TABLE_ENTRY("z::Decimate", "Decimate", decimate_impl<Tensor>),
    OP_TABLE_ENTRY("z::Decimate.tcm", "Decimate.tcm", decimate_impl<Tensor>),
    OP_TABLE_ENTRY("z::Decimate", "Decimate", decimate_impl<CT<QUint8Crouton>>),
    OP_TABLE_ENTRY("z::Decimate.tcm", "Decimate.tcm", decimate_impl<CT<QUint8Crouton_TCM>>),
    OP_TABLE_ENTRY("z::Decimate", "Decimate", decimate_impl<CT<QUint16Crouton>>),
    OP_TABLE_ENTRY("z::Decimate.tcm", "Decimate.tcm", decimate_impl<CT<QUint16Crouton_TCM>>),
    OP_TABLE_ENTRY("z::Decimate", "Decimate", decimate_impl<CT<F16Crouton>>),
    OP_TABLE_ENTRY("z::Decimate.tcm", "Decimate.tcm", decimate_impl<CT<F16Crouton_TCM>>),
};

}  // namespace

float kdu::pool::decimate_cost(kora::cost_function_t const&, Op const* op) {
  return kora::ops::first_output_elements(op) / 64.0f;
}

KDU_OP_TABLE(decimate, kDecimateOps);
