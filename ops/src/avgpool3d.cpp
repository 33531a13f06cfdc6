// z::AvgPool3d_valid and z::AvgPool3d_with_pad: average pooling over the
// first three dimensions of rank-4 flat tensors (dimension 3 carries the
// channels). Each average is the sum of the window cells inside the input
// (single precision) divided by their number.
//
// AvgPool3d_with_pad: window w, strides s, pad before pb, input offset io and
// padded size ps over all four dimensions; output (i0, i1, i2, c), window
// cell (k0, k1, k2) reads input (i0 s0 + k0 + io0 - pb0, ..., c s3 + io3 -
// pb3). Output size ((ps0 - w0) / s0 + 1, ..., ps3), looped over cut to the
// output's own dims. Zero strides, windows larger than the padded size and
// channels that name no input element are refused (-1, a message, nothing
// written). AvgPool3d_valid over the output's dims; its last input is not
// read.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "op/op_table.h"
#include "pooling_views.h"
#include "tensor/float16.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tensor_shape.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "avgpool3d";

namespace {

using Shape4 = TensorShape<4u>;
template <typename T>
using CT = ConcreteTensor<T>;

struct Geometry3d {
  int64_t w[3], s[3], off[4];
  uint64_t sd;
  uint32_t O[4];
};

// Sum and count of one output's window; read(idx) gives a cell's value.
template <typename R>
void window_sum(Geometry3d const& g, Tensor const& in, long const* oi, R&& read, float& sum, int64_t& n) {
  int64_t a[3], b[3];
  for (int k = 0; k < 3; ++k) {
    const int64_t first = oi[k] * g.s[k] + g.off[k];
    a[k] = std::max<int64_t>(first, 0);
    b[k] = std::min<int64_t>(first + g.w[k], in.dim(unsigned(k)));
  }
  sum = 0.0f;
  n = 0;
  const long ch = long(int64_t(oi[3]) * int64_t(g.sd) + g.off[3]);
  for (int64_t x = a[0]; x < b[0]; ++x)
    for (int64_t y = a[1]; y < b[1]; ++y)
      for (int64_t z = a[2]; z < b[2]; ++z) {
        const long ii[4] = {long(x), long(y), long(z), ch};
        sum += read(static_cast<long const*>(ii));
        ++n;
      }
}

template <typename F>
void for_each_out(Geometry3d const& g, F&& f) {
  if (g.O[0] == 0 || g.O[1] == 0 || g.O[2] == 0 || g.O[3] == 0) return;  // the other sizes can be of any size
  long oi[4];
  for (oi[0] = 0; oi[0] < long(g.O[0]); ++oi[0])
    for (oi[1] = 0; oi[1] < long(g.O[1]); ++oi[1])
      for (oi[2] = 0; oi[2] < long(g.O[2]); ++oi[2])
        for (oi[3] = 0; oi[3] < long(g.O[3]); ++oi[3]) f(static_cast<long const*>(oi));
}

template <bool Padded, typename T>
int avgpool3d_ref_impl(T& out, T const& in, Shape4 const& win, Shape4 const& stride, Tensor const&) {
  static_assert(!Padded);
  if (out.rank() != 4 || in.rank() != 4 || out.dim(3) > in.dim(3)) {
    NN_LOG("%s:70:ERROR:3-D average pool output does not fit its input\n");
    return -1;
  }
  Geometry3d g{};
  for (int k = 0; k < 3; ++k) {
    g.w[k] = win.dims[k];
    g.s[k] = stride.dims[k];
    g.off[k] = 0;
  }
  g.off[3] = 0;
  g.sd = 1;
  for (unsigned k = 0; k < 4; ++k) g.O[k] = out.dim(k);
  for_each_out(g, [&](long const* oi) {
    float sum;
    int64_t n;
    window_sum(g, in, oi, [&](long const* ii) { return in.interface()->read_float(in.element_addr(4, ii)); }, sum, n);
    out.interface()->write_float(out.element_addr(4, oi), sum / float(n));
  });
  return 0;
}

template <typename T>
int avgpool3d_pad_ref_impl(T& out, T const& in, Shape4 const& win, Shape4 const& stride, Shape4 const& pb,
                           Shape4 const& io, Shape4 const& ps) {
  if (out.rank() != 4 || in.rank() != 4) {
    NN_LOG("%s:93:ERROR:3-D average pool tensors are not rank 4\n");
    return -1;
  }
  Geometry3d g{};
  unsigned computed[4];
  for (int k = 0; k < 3; ++k) {
    if (stride.dims[k] == 0 || ps.dims[k] < win.dims[k]) {
      NN_LOG("%s:100:ERROR:3-D average pool window %u stride %u over padded size %u\n", win.dims[k], stride.dims[k],
             ps.dims[k]);
      return -1;
    }
    g.w[k] = win.dims[k];
    g.s[k] = stride.dims[k];
    computed[k] = (ps.dims[k] - win.dims[k]) / stride.dims[k] + 1;
  }
  computed[3] = ps.dims[3];
  for (int k = 0; k < 4; ++k) g.off[k] = int64_t(io.dims[k]) - int64_t(pb.dims[k]);
  g.sd = stride.dims[3];
  if constexpr (std::is_same_v<T, Tensor>) out.set_dims(computed);
  for (unsigned k = 0; k < 4; ++k) g.O[k] = std::min(computed[k], out.dim(k));
  const int64_t last = int64_t(g.O[3] == 0 ? 0 : g.O[3] - 1) * int64_t(g.sd) + g.off[3];
  if (g.O[3] != 0 && (g.off[3] < 0 || last >= int64_t(in.dim(3)))) {
    NN_LOG("%s:115:ERROR:3-D average pool channels name no input element\n");
    return -1;
  }
  for_each_out(g, [&](long const* oi) {
    float sum;
    int64_t n;
    if constexpr (std::is_same_v<T, Tensor>) {
      window_sum(g, in, oi, [&](long const* ii) { return in.interface()->read_float(in.element_addr(4, ii)); }, sum, n);
      out.interface()->write_float(out.element_addr(4, oi), sum / float(n));
    } else if constexpr (T::tdef::dtype == DType::Float16) {
      window_sum(g, in, oi, [&](long const* ii) { return in.element_ptr(4, ii)->to_float(); }, sum, n);
      float avg = sum / float(n);
      if (avg > 65504.0f) avg = 65504.0f;
      if (avg < -65504.0f) avg = -65504.0f;
      Float16 h(avg);
      if ((h.bits() & 0x7FFFu) == 0x7C00u) h = Float16::from_bits(uint16_t((h.bits() & 0x8000u) | 0x7BFFu));
      *out.element_ptr(4, oi) = h;
    } else {
      using E = typename T::element_type;
      const float s_in = in.interface_scale();
      const int32_t z_in = in.interface_offset();
      window_sum(g, in, oi, [&](long const* ii) { return s_in * float(int64_t(*in.element_ptr(4, ii)) - z_in); }, sum,
                 n);
      *out.element_ptr(4, oi) = E(kdu::pool::quantize_code(sum / float(n), 1.0f / out.interface_scale(),
                                                           out.interface_offset(), sizeof(E) == 1 ? 255 : 65535));
    }
  });
  return 0;
}

using namespace Tdefs;

constexpr kora::op_table_row kAvgPool3dOps[] = {
    OP_TABLE_ENTRY_FLAGS("z::AvgPool3d_valid", "AvgPool3d_valid", 0x0u, avgpool3d_ref_impl<false, Tensor>),
    OP_TABLE_ENTRY_FLAGS("z::AvgPool3d_with_pad", "AvgPool3d_with_pad", 0x0u, avgpool3d_pad_ref_impl<Tensor>),
    OP_TABLE_ENTRY_FLAGS("z::AvgPool3d_with_pad", "AvgPool3d_with_pad", 0x0u, avgpool3d_pad_ref_impl<CT<QuantUint8>>),
    OP_TABLE_ENTRY_FLAGS("z::AvgPool3d_with_pad", "AvgPool3d_with_pad", 0x0u, avgpool3d_pad_ref_impl<CT<QuantUint16>>),
    OP_TABLE_ENTRY_FLAGS("z::AvgPool3d_with_pad", "AvgPool3d_with_pad", 0x0u, avgpool3d_pad_ref_impl<CT<PlainFloat16>>),
};

}  // namespace

KDU_OP_TABLE(avgpool3d, kAvgPool3dOps);
