// z::minimax_op: the elementwise minimum or maximum of two quantised u8 or
// u16 tensors with broadcasting; which one, and how each operand maps onto
// the output's quantisation, is carried by the parameter block. Every row
// runs the tiled body.
#include "elementwise_common.h"
#include "op/op_table.h"

namespace {

using namespace kora::ew;
template <typename T>
using CT = ConcreteTensor<T>;

template <typename TO, typename TA, typename TB>
int minimax_tile(CT<TO>& out, CT<TA> const& a, CT<TB> const& b, Int32Block const& blk) {
  return elementwise_tile_impl<4>(out, a, b, blk);
}

using namespace Tdefs;

template <auto F, uint16_t Code>
using Row = BlockOp<kora::TypicalOp<F, 0x4u>, Code>;

#define MM_ROW(code, TO, TA, TB) \
  OP_TABLE_ENTRY_CLASS("z::minimax_op", "minimax_op", nullptr, Row<&minimax_tile<TO, TA, TB>, code>)

constexpr kora::op_table_row kMinMaxOps[] = {
    MM_ROW(kMinMaxU8, QuantUint8, QuantUint8, QuantUint8),
    MM_ROW(kMinMaxU8, QuantUint8_TCM, QuantUint8_TCM, QuantUint8_TCM),
    MM_ROW(kMinMaxU8, QUint8Crouton, QUint8Crouton, QUint8Crouton),
    MM_ROW(kMinMaxU8, QUint8Crouton_TCM, QUint8Crouton_TCM, QUint8Crouton_TCM),
    MM_ROW(kMinMaxU8, QuantUint8_TCM, QuantUint8_TCM, QuantUint8),
    MM_ROW(kMinMaxU8, QuantUint8_TCM, QuantUint8, QuantUint8_TCM),
    MM_ROW(kMinMaxU16, QuantUint16, QuantUint16, QuantUint16),
    MM_ROW(kMinMaxU16, QuantUint16_TCM, QuantUint16_TCM, QuantUint16_TCM),
    MM_ROW(kMinMaxU16, QuantUint16_TCM, QuantUint16_TCM, QuantUint16),
    MM_ROW(kMinMaxU16, QUint16Crouton, QUint16Crouton, QUint16Crouton),
    MM_ROW(kMinMaxU16, QUint16Crouton_TCM, QUint16Crouton_TCM, QUint16Crouton_TCM),
    MM_ROW(kMinMaxU16, QUint16Crouton_TCM, QUint16Crouton_TCM, QuantUint16),
};

#undef MM_ROW

}  // namespace

KDU_OP_TABLE(elementwise_minmax, kMinMaxOps);
