// z::Requantize and z::Cast: a tensor's quantisation (offset and scale) or
// element type changes, and nothing else. The 16-bit crouton form computes
// in float with one fused multiply-add; the generic form goes through both
// tensors' interfaces (any pair of registered types, which z::Cast relies
// on). z::Requant_TableGen is registered without a factory: its table
// generator is a rewriting-time function no loaded graph reaches.
#include <cmath>
#include <cstdint>

#include "op/op_table.h"
#include "quant_walk.h"
#include "saturate.h"
#include "byte_table.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tensor_utility.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "requantize";

namespace {

template <typename T>
using CT = ConcreteTensor<T>;

// x = s_in * (qv - o_in) (one rounded multiply), then the nearest even of
// fma(x, 1/s_out, o_out), clamped to 0..65535.
int requantize_impl(CT<Tdefs::QUint16Crouton_TCM>& out, CT<Tdefs::QUint16Crouton_TCM> const& in) {
  if (!kdu::quant::covers(out, in)) {
    NN_LOG("%s:33:ERROR:requantize output smaller than its input\n");
    return -1;
  }
  const float s_in = in.interface_scale();
  const int32_t o_in = in.interface_offset();
  const float r = out.interface_scale_recip();
  const float o = float(out.interface_offset());
  kdu::quant::for_each_index(in, [&](long const* i) {
    const float x = s_in * float(int64_t(*in.element_ptr(4, i)) - o_in);
    const int32_t q = kora::sat_round_even<int32_t>(std::fma(x, r, o));
    *out.element_ptr(4, i) = uint16_t(q < 0 ? 0 : (q > 65535 ? 65535 : q));
  });
  return 0;
}

// Every element read through the input's interface and written through the
// output's; the two tensors must have the same rank and dims.
int requantize_impl(Tensor& out, Tensor const& in) { return kora::tensor_copy(out, in); }

}  // namespace

// The generator of z::Requant_TableGen: entry i of the table is the output
// code of step * (i - offset).
int requantize_tablegen_impl(ConcreteTensor<Tdefs::QuantUint8>& table, Tensor const& step, Tensor const& offset) {
  kora::ops::tablegen_fill_u8(table, step, offset, [](float x) { return x; });
  return 0;
}

namespace {
using namespace Tdefs;

using RequantizeCrouton16 = kora::TypicalOp<static_cast<int (*)(CT<QUint16Crouton_TCM>&, CT<QUint16Crouton_TCM> const&)>(&requantize_impl), 0x4u>;
using RequantizeAny = kora::TypicalOp<static_cast<int (*)(Tensor&, Tensor const&)>(&requantize_impl), 0x4u>;

constexpr kora::op_table_row kRequantizeOps[] = {
    OP_TABLE_ENTRY_CLASS("z::Requantize", "Requantize", nullptr, RequantizeCrouton16),
    OP_TABLE_ENTRY_CLASS("z::Requantize", "Requantize", nullptr, RequantizeAny),
    OP_TABLE_ENTRY_CLASS("z::Cast", "Cast", nullptr, RequantizeAny),
    kora::op_table_row{nullptr, nullptr, "z::Requant_TableGen",
                       kora::op_signature<"Requant_TableGen", &requantize_tablegen_impl>::value.data()},
};

}  // namespace

KDU_OP_TABLE(requantize, kRequantizeOps);
