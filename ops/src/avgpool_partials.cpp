// z::AvgPool.AccumPartials: the end of a global average computed in pieces.
// Per batch element and group of 32 channels, the partial sums of column 0
// of the int32 input are added (wrapping), a correction k2 x (-k1) is added,
// the result is scaled by s and offset by the output zero point (rounded
// half up after the sum is rounded to a multiple of 1/16, by the 2^19 bias),
// and the 32 codes are stored at the output's pixel (0, 0) and repeated over
// the other pixels of the 128-byte vector that holds it (four 8-bit pixels,
// two 16-bit ones), leading pads respected.
//
// z::AvgPool_Weight_Fill is listed without a factory: no blob can make it.
//
// Shapes come from the blob: an output with fewer batch elements or
// channels than the partial sums is refused (-1, a message, nothing
// written).
#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "op/op_table.h"
#include "pooling_graph_helpers.h"
#include "rewrite/rule_apply.h"
#include "saturate.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tensor_shape.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "avgpool_partials";

namespace {

template <typename T>
using CT = ConcreteTensor<T>;

template <typename T>
int avgpool_reduce(CT<T>& out, CT<Tdefs::Int32> const& partials, TensorSclrDT<DType::Float32> const& scale,
                   TensorSclrDT<DType::Int32> const& k1, TensorSclrDT<DType::Int32> const& k2) {
  using E = typename CT<T>::element_type;
  using L = typename CT<T>::layout;
  auto const& ps = *partials.shape();
  auto const& os = *out.shape();
  const uint32_t B = ps.dims[0], N = ps.dims[1], D = ps.dims[3];
  if (os.dims[0] < B || os.dims[3] < D || os.dims[1] == 0 || os.dims[2] == 0 || ps.dims[2] == 0) {
    NN_LOG("%s:40:ERROR:partial sums of %u x %u channels do not fit the output\n", B, D);
    return -1;
  }
  const int32_t c = kora::sat_trunc<int32_t>(float(k2.value) * float(-int64_t(k1.value)));
  const float z = float(double(out.interface_offset()) + 524288.5);
  const float s = scale.value;
  const float top = sizeof(E) == 1 ? 524288.0f + 255.0f : 524288.0f + 65535.0f;
  const uint32_t per_vector = sizeof(E) == 1 ? 4 : 2;
  int32_t const* data = partials.data_ptr();
  void** table = out.blocktab_ptr();
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t g = 0; g < D; g += 32)
      for (uint32_t i = 0; i < 32; ++i) {
        const uint32_t ch = g + i;
        if (ch >= ps.padded[3]) break;  // the row's storage ends here
        uint32_t t = 0;
        for (uint32_t n = 0; n < N; ++n) t += uint32_t(data[((b * ps.padded[1] + n) * ps.padded[2]) * ps.padded[3] + ch]);
        const int32_t v = int32_t(t + uint32_t(c));
        float y = float(v) * s + z;
        y = y < 524288.0f ? 524288.0f : (y > top ? top : y);
        if (y != y) y = 524288.0f;
        const E code = E(uint32_t(y - 524288.0f));
        const uint32_t d = os.pad[3] + ch;
        if (d >= os.padded[3]) continue;
        const uint32_t h = os.pad[1];
        const uint32_t w0 = os.pad[2] / per_vector * per_vector;
        for (uint32_t j = 0; j < per_vector; ++j) {
          const uint32_t w = w0 + j;
          if (w >= os.padded[2]) break;
          char* blk = static_cast<char*>(table[L::block_index(os, b + os.pad[0], h, w, d)]);
          *reinterpret_cast<E*>(blk + L::block_offset(h, w, d)) = code;
        }
      }
  return 0;
}

// AvgPool_Weight_Fill has no factory; this gives its row the signature of
// its parameter types.
int avgpool_weight_fill(Tensor&, Tensor const&) { return 0; }

using namespace Tdefs;

constexpr kora::op_table_row kAvgPoolPartialsOps[] = {
    OP_TABLE_ENTRY("z::AvgPool.AccumPartials", "AvgPool.AccumPartials", avgpool_reduce<QUint8Crouton>),
    OP_TABLE_ENTRY("z::AvgPool.AccumPartials", "AvgPool.AccumPartials", avgpool_reduce<QUint16Crouton>),
    OP_TABLE_ENTRY("z::AvgPool.AccumPartials.tcm", "AvgPool.AccumPartials.tcm", avgpool_reduce<QUint8Crouton_TCM>),
    OP_TABLE_ENTRY("z::AvgPool.AccumPartials.tcm", "AvgPool.AccumPartials.tcm", avgpool_reduce<QUint16Crouton_TCM>),
    kora::op_table_row{nullptr, nullptr, "z::AvgPool_Weight_Fill",
                       kora::op_signature<"AvgPool_Weight_Fill", &avgpool_weight_fill>::value.data()},
};

}  // namespace

OpRef kdu::pool::avgpool_partials_shape(kora::Replacement& rp, OpDef const& a, OpDef const& b) {
  const uint64_t p = uint64_t(a.output_def.dims[0]) * a.output_def.dims[1];
  const uint64_t q = uint64_t(b.output_def.dims[0]) * b.output_def.dims[1];
  if (p > UINT32_MAX || q > UINT32_MAX) throw std::overflow_error("shape entry beyond 32 bits");
  return rp.gen_Shape_immed(a, {unsigned(p), unsigned(q)});
}

KDU_OP_TABLE(avgpool_partials, kAvgPoolPartialsOps);
