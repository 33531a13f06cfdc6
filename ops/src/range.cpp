// z::Range: fills the first row of the last dimension of a quantised 8- or
// 16-bit tensor (flat or crouton) with an arithmetic sequence. The number of
// elements is the output's last dimension, fixed by the prepared graph; the
// three scalar parameters start, limit and delta only set the values and are
// validated (7, without a message, for a combination that cannot make a
// sequence from start towards limit).
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "op/op_table.h"
#include "saturate.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"

namespace {

template <typename T>
using CT = ConcreteTensor<T>;

// Element (0, 0, 0, 0) of a parameter tensor as a float through its own
// interface; false for a tensor that has no such element.
bool first_value(Tensor const& t, float& v) {
  for (unsigned i = 0; i < t.rank(); ++i)
    if (t.dim(i) == 0) return false;
  const long zero[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  v = t.interface()->read_float(t.element_addr(4, zero));
  return true;
}

// delta, start and limit that cannot make a sequence. Every comparison with a
// NaN is false.
bool bad_range(float start, float limit, float delta) {
  if (delta == 0.0f) return true;
  if (start == limit) return true;
  if (delta >= 0.0f && ((start >= 0.0f && limit <= 0.0f) || (start > limit && start >= 0.0f && limit >= 0.0f)))
    return true;
  if (delta <= 0.0f && ((start <= 0.0f && limit >= 0.0f) || (limit > start && start <= 0.0f && limit <= 0.0f)))
    return true;
  return false;
}

template <typename T>
int range_reference_impl(CT<T>& out, Tensor const& start_t, Tensor const& limit_t, Tensor const& delta_t) {
  using elem = typename CT<T>::element_type;
  constexpr int32_t qmax = sizeof(elem) == 1 ? 255 : 65535;
  float delta, start, limit;
  if (!first_value(delta_t, delta) || !first_value(start_t, start) || !first_value(limit_t, limit)) return 7;
  if (bad_range(start, limit, delta)) return 7;

  // Element (0, 0, 0, i) exists only when the leading dimensions do.
  const bool has_row = out.dim(0) != 0 && out.dim(1) != 0 && out.dim(2) != 0;
  const uint32_t n = has_row ? out.dim(3) : 0;
  const int32_t z = out.interface_offset();
  const float r = out.interface_scale_recip();
  float v = start;
  for (uint32_t i = 0; i < n; ++i) {
    const int32_t q = kora::sat_round_even<int32_t>(std::fma(v, r, float(z)));
    const long idx[4] = {0, 0, 0, long(i)};
    *out.element_ptr(4, idx) = elem(std::clamp<int32_t>(q, 0, qmax));
    v = v + delta;
  }
  return 0;
}

using namespace Tdefs;

#define RANGE_ROW(T) OP_TABLE_ENTRY("z::Range", "Range", range_reference_impl<T>)

constexpr kora::op_table_row kRangeOps[] = {
    RANGE_ROW(QuantUint16),   RANGE_ROW(QuantUint16_TCM),   RANGE_ROW(QuantUint8),     RANGE_ROW(QuantUint8_TCM),
    RANGE_ROW(QUint8Crouton), RANGE_ROW(QUint8Crouton_TCM), RANGE_ROW(QUint16Crouton), RANGE_ROW(QUint16Crouton_TCM),
};

#undef RANGE_ROW

}  // namespace

KDU_OP_TABLE(range, kRangeOps);
