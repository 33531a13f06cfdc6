// z::WeightedSum: out = wA a + wB b on 8-bit quantised tensors, the two
// weights scalar tensors read at run time. Crouton tensors take the weighted
// crouton add, flat tensors the flat weighted add (operands of the output's
// shape only: 255 otherwise).
#include "crouton_add.h"
#include "elementwise_weighted.h"
#include "op/op_table.h"
#include "util/logging.h"

namespace {

constexpr char kLogUnit[] = "elementwise";
using namespace kora::ew;
template <typename T>
using CT = ConcreteTensor<T>;

bool weight_of(Tensor const& t, float& v) {
  for (unsigned i = 0; i < t.rank(); ++i)
    if (t.dim(i) == 0) return false;
  const long zero[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  v = t.interface()->read_float(t.element_addr(4, zero));
  return true;
}

template <typename T>
int cwu_wsum(CT<T>& out, CT<T> const& a, CT<T> const& b, Tensor const& wA_t, Tensor const& wB_t) {
  float wA = 0, wB = 0;
  if (!weight_of(wA_t, wA) || !weight_of(wB_t, wB)) {
    NN_LOG("%s:1310:ERROR:WeightedSum weight tensor has no element\n");
    return 255;
  }
  if constexpr (T::layout::chunked) {
    return cwu_add_weighted(out, a, b, wA, wB);
  } else {
    if (!flat_shapes_ok(out, a, b)) {
      NN_LOG("%s:1318:ERROR:WeightedSum operands do not have the output's shape\n");
      return 255;
    }
    weighted_addsub_flat_u8(out, a, b, false, wA, wB);
    return 0;
  }
}

using namespace Tdefs;

constexpr kora::op_table_row kWeightedSumOps[] = {
    OP_TABLE_ENTRY("z::WeightedSum", "WeightedSum", cwu_wsum<QuantUint8>),
    OP_TABLE_ENTRY_FLAGS("z::WeightedSum", "WeightedSum", 0x40004u, cwu_wsum<QuantUint8_TCM>),
    OP_TABLE_ENTRY("z::WeightedSum", "WeightedSum", cwu_wsum<QUint8Crouton>),
    OP_TABLE_ENTRY_FLAGS("z::WeightedSum", "WeightedSum", 0x40004u, cwu_wsum<QUint8Crouton_TCM>),
};

}  // namespace

KDU_OP_TABLE(weighted_sum, kWeightedSumOps);
