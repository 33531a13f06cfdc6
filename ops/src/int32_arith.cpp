// z::Add, z::Sub, z::Mul and z::Div on flat 32-bit integer tensors, plain
// and quantised (the stored integers are used as they are; scales and zero
// offsets are not read). Each op is one kernel call over the three data
// arrays; the operands must have the output's dims (255 otherwise).
#include "elementwise_weighted.h"
#include "kernels/elementwise_quant.h"
#include "op/op_table.h"
#include "tensor/tdefs_flat.h"
#include "util/logging.h"

namespace {

constexpr char kLogUnit[] = "elementwise";
template <typename T>
using CT = ConcreteTensor<T>;
using Kernel = void (*)(int32_t*, const int32_t*, const int32_t*, uint32_t);

// The kernel is a template argument, so each instantiation is tied to one arithmetic routine, and
// the four wrappers below differ only in the kernel they pass. A shape mismatch returns before the
// kernel runs, leaving the output unwritten.
template <Kernel K, typename TO, typename TA, typename TB>
int int32_flat(CT<TO>& out, CT<TA> const& a, CT<TB> const& b) {
  // One element count drives all three arrays, so this check must come first. Nothing is
  // broadcast: an operand of dims 1,1,1,1 against an output of 1,2,2,8 is refused.
  if (!kora::ew::flat_shapes_ok(out, a, b)) {
    NN_LOG("%s:1401:ERROR:int32 elementwise operands do not have the output's shape\n");
    return 255;
  }
  // The casts let plain and quantised element types share one kernel signature. The count comes
  // from the output and holds for both operands only because their dims were matched above.
  K(reinterpret_cast<int32_t*>(out.data_ptr()), reinterpret_cast<int32_t const*>(a.data_ptr()),
    reinterpret_cast<int32_t const*>(b.data_ptr()), kora::ew::elems4(out));
  return 0;
}
template <typename TO, typename TA, typename TB>
int add_int32_flat(CT<TO>& o, CT<TA> const& a, CT<TB> const& b) {
  return int32_flat<&elementwise_add_flat_i32>(o, a, b);
}
template <typename TO, typename TA, typename TB>
int sub_int32_flat(CT<TO>& o, CT<TA> const& a, CT<TB> const& b) {
  // Operand order matters here and in the division: a is passed first, b second.
  return int32_flat<&elementwise_sub_flat_i32>(o, a, b);
}
template <typename TO, typename TA, typename TB>
int mul_int32_flat(CT<TO>& o, CT<TA> const& a, CT<TB> const& b) {
  return int32_flat<&elementwise_mul_flat_i32>(o, a, b);
}
template <typename TO, typename TA, typename TB>
int div_int32_flat(CT<TO>& o, CT<TA> const& a, CT<TB> const& b) {
  return int32_flat<&elementwise_div_flat_i32>(o, a, b);
}

using namespace Tdefs;

// Expands to eight rows: four plain, then the same four quantised. Only the all-TCM rows take
// TCMFLAGS. A mixed row has a TCM output and exactly one operand of the non-TCM type, and no row
// combines plain with quantised tensors.
#define I32_ROWS(NAME, VAR, IMPL, TCMFLAGS)                                                        \
  OP_TABLE_ENTRY(NAME, VAR, IMPL<Int32, Int32, Int32>),                                            \
      OP_TABLE_ENTRY_FLAGS(NAME, VAR, TCMFLAGS, IMPL<Int32_TCM, Int32_TCM, Int32_TCM>),            \
      OP_TABLE_ENTRY(NAME, VAR, IMPL<Int32_TCM, Int32_TCM, Int32>),                                \
      OP_TABLE_ENTRY(NAME, VAR, IMPL<Int32_TCM, Int32, Int32_TCM>),                                \
      OP_TABLE_ENTRY(NAME, VAR, IMPL<QuantInt32, QuantInt32, QuantInt32>),                         \
      OP_TABLE_ENTRY_FLAGS(NAME, VAR, TCMFLAGS, IMPL<QuantInt32_TCM, QuantInt32_TCM, QuantInt32_TCM>), \
      OP_TABLE_ENTRY(NAME, VAR, IMPL<QuantInt32_TCM, QuantInt32_TCM, QuantInt32>),                 \
      OP_TABLE_ENTRY(NAME, VAR, IMPL<QuantInt32_TCM, QuantInt32, QuantInt32_TCM>)

// Four operations of eight rows give 32 entries. Add's all-TCM rows carry the extra bit 0x40000 on
// top of the 0x4 the others use.
constexpr kora::op_table_row kInt32Ops[] = {
    I32_ROWS("z::Add", "Add", add_int32_flat, 0x40004u),
    I32_ROWS("z::Sub", "Sub", sub_int32_flat, 0x4u),
    I32_ROWS("z::Mul", "Mul", mul_int32_flat, 0x4u),
    I32_ROWS("z::Div", "Div", div_int32_flat, 0x4u),
};

#undef I32_ROWS

}  // namespace

KDU_OP_TABLE(int32_arith, kInt32Ops);
