// z::Requantize_qi16_to_qu8: signed 16-bit flat tensors to unsigned 8-bit ones
// by one Q15 multiply, one saturating add and one rounding shift per element.
//
// Setup from the two interfaces: ratio = s_in / s_out must lie in
// [2^-11, 0.5] (otherwise, and for a NaN ratio, the op logs and returns 7);
// the shift sh is the largest up to min(7, 125 - E(ratio * (1 - 2^-14))) for
// which o_out << sh fits 16 bits; m = ratio * 2^(15 + sh) rounded half away
// from zero; c = saturate16(o_out << sh).
// Per element: qv = saturate to 0..255 of round_half_up(((x - o_in) * m +
// c * 2^15) / 2^(15 + sh)), that is round((x - o_in) * ratio + o_out) with
// one rounding (the 16-bit saturation of the vector form's intermediate
// cannot change a result after the final saturation to 0..255).
#include <cstdint>

#include "op/op_table.h"
#include "quant_walk.h"
#include "saturate.h"
#include "tensor/tdefs_flat.h"
#include "util/logging.h"
#include "vector_float_formats.h"

static constexpr char kLogUnit[] = "requantize_opt";

namespace {

namespace qf = kdu::qfloat;

template <typename T>
using CT = ConcreteTensor<T>;

struct Qi16Qu8Params {
  int32_t m;
  int32_t c;
  uint32_t sh;
};

bool qi16_qu8_params(float s_in, float s_out, int32_t o_out, Qi16Qu8Params& p) {
  const float ratio = s_in / s_out;
  if (!(2.0f * s_in <= s_out) || !(ratio <= 0.5f) || !(ratio >= 0.00048828125f)) return false;
  int32_t sh = 125 - int32_t((qf::bits(ratio * 0.99993896484375f) >> 23) & 0xFFu);
  sh = sh > 7 ? 7 : (sh < 0 ? 0 : sh);
  auto fits16 = [](int64_t v) { return v >= -32768 && v <= 32767; };
  while (sh > 0 && !fits16(int64_t(o_out) * (int64_t(1) << sh))) --sh;
  const float scaled = ratio * float(1 << (15 + sh));
  const int32_t m = kora::sat_trunc<int32_t>(scaled + (scaled < 0.0f ? -0.5f : 0.5f));
  p.m = qf::sat16(m);
  p.c = qf::sat32(int64_t(o_out) * (int64_t(1) << sh));
  p.c = qf::sat16(p.c);
  p.sh = uint32_t(sh);
  return true;
}

template <typename TO, typename TI>
GraphStatus requantize_qi16_qu8(CT<TO>& out, CT<TI> const& in) {
  Qi16Qu8Params p{};
  if (!qi16_qu8_params(in.interface_scale(), out.interface_scale(), out.interface_offset(), p)) {
    NN_LOG("%s:33:ERROR:Requantize_qi16_to_qu8 got infeasible scaling parameters!\n");
    return 7;
  }
  const uint32_t n = in.total_storage_elements();
  if (n > out.total_storage_elements()) {
    NN_LOG("%s:45:ERROR:Requantize_qi16_to_qu8 output of %u elements is smaller than its input of %u\n",
           out.total_storage_elements(), n);
    return 7;
  }
  const int32_t o_in = in.interface_offset();
  int16_t const* x = in.data_ptr();
  uint8_t* y = out.data_ptr();
  // One rounding (half up) of the whole sum at the final shift: the product
  // is kept at full precision and the offset term enters at the same scale.
  const uint32_t shift = 15 + p.sh;
  const int64_t bias = (int64_t(p.c) << 15) + (int64_t(1) << (shift - 1));
  for (uint32_t i = 0; i < n; ++i) {
    const int64_t d = int64_t(x[i]) - o_in;
    const int64_t v = (d * p.m + bias) >> shift;
    y[i] = uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v));
  }
  return 0;
}

using namespace Tdefs;

constexpr kora::op_table_row kRequantizeOptOps[] = {
    OP_TABLE_ENTRY("z::Requantize_qi16_to_qu8", "Requantize_qi16_to_qu8", requantize_qi16_qu8<QuantUint8, QuantInt16>),
    OP_TABLE_ENTRY("z::Requantize_qi16_to_qu8", "Requantize_qi16_to_qu8",
                   requantize_qi16_qu8<QuantUint8_TCM, QuantInt16_TCM>),
};

}  // namespace

KDU_OP_TABLE(requantize_opt, kRequantizeOptOps);
