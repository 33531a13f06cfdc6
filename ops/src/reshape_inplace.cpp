// z::Reshape "Reshape_free": a flat tensor's contents under new dims (or moved
// between rank 4 and rank 5) without moving a byte. The output keeps its own
// type, dims and interface and takes over the input's storage in the
// allocation hook; the op compiles to the run-list function that does
// nothing.
//
// z::Reshape_B2W on flat tensors: the same relabelling as an ordinary op.
// Its output has memory of its own, so execute copies the input's bytes when
// the two pointers differ (nothing when the plan placed them together).
//
// Both refuse at load an output that needs more storage than its input has.
#include <cstdint>
#include <cstring>

#include "layout_ops.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "reshape";

namespace {

using namespace kora::layout_ops;

template <typename T>
int reshape_inplace(CT<T>&, CT<T> const&) {
  return 0;
}

template <typename In, typename Out>
int reshape_inplace_rank_change(CT<Out>&, CT<In> const&) {
  return 0;
}

// The flat batch-to-width relabel as a copying op.
template <typename T>
int reshape_b2w_flat(CT<T>& out, CT<T> const& in) {
  void* o = out.data_ptr();
  void const* i = in.data_ptr();
  if (o != i && o != nullptr && i != nullptr) std::memmove(o, i, out.total_storage_bytes());
  return 0;
}

bool output_within_input(Op const& op) {
  const unsigned out = op_out(op).total_storage_bytes(), in = op_in(op).total_storage_bytes();
  if (out > in) {
    NN_LOG("%s:40:ERROR:reshape output of %u bytes over an input of %u bytes\n", out, in);
    return false;
  }
  return true;
}

// The output takes the input's data pointer; nothing else is looked at.
template <typename OpT>
GraphStatus reshape_inplace_alloc(OpT& op) {
  Tensor* in = const_cast<Tensor*>(op.input(0));
  op.output(0)->set_raw_data_despite_danger(in->raw_data());
  return 0;
}

template <auto F>
using FreeBase = CheckedOp<kora::TypicalOp<F, 0x200u>, &output_within_input>;
template <auto F>
using FreeOp = PlacementOp<FreeBase<F>, &reshape_inplace_alloc<FreeBase<F>>>;

using namespace Tdefs;

#define FREE(T) OP_TABLE_ENTRY_CLASS("z::Reshape", "Reshape_free", nullptr, FreeOp<&reshape_inplace<T>>)
#define TO4(O, I) \
  OP_TABLE_ENTRY_CLASS("z::Reshape", "Reshape_free", nullptr, FreeOp<&reshape_inplace_rank_change<I, O>>)
#define F5E_CB &kora::register_tensor_types<ConcreteTensor<PlainFloat16_5D_TCM>>
#define B2W(T)                                          \
  OP_TABLE_ENTRY_CLASS("z::Reshape_B2W", "Reshape_B2W", nullptr, \
                       CheckedOp<kora::TypicalOp<&reshape_b2w_flat<T>, 0x4u>, &output_within_input>)

constexpr kora::op_table_row kReshapeFreeOps[] = {
    FREE(QuantInt8), FREE(QuantInt8_TCM), FREE(QuantUint8), FREE(QuantUint8_5D), FREE(QuantUint8_TCM),
    FREE(QuantUint8_5D_TCM), FREE(QuantInt16), FREE(QuantInt16_TCM), FREE(QuantUint16), FREE(QuantUint16_5D),
    FREE(QuantUint16_TCM), FREE(QuantUint16_5D_TCM), FREE(QuantInt32), FREE(QuantInt32_TCM), FREE(Int32),
    FREE(Int32_5D), FREE(Int32_TCM), FREE(PlainFloat16), FREE(PlainFloat16_5D), FREE(PlainFloat16_TCM),
    OP_TABLE_ENTRY_CLASS("z::Reshape", "Reshape_free", F5E_CB, FreeOp<&reshape_inplace<PlainFloat16_5D_TCM>>),
    FREE(PlainFloat), FREE(PlainFloat5D), FREE(PlainFloat_TCM),
    // rank 5 to rank 4
    TO4(PlainFloat, PlainFloat5D), TO4(PlainFloat_TCM, PlainFloat_5D_TCM), TO4(PlainFloat16, PlainFloat16_5D),
    TO4(PlainFloat16_TCM, PlainFloat16_5D_TCM), TO4(QuantUint8, QuantUint8_5D), TO4(QuantUint8_TCM, QuantUint8_5D_TCM),
    TO4(QuantUint16, QuantUint16_5D), TO4(QuantUint16_TCM, QuantUint16_5D_TCM), TO4(Int32, Int32_5D),
    TO4(Int32_TCM, Int32_5D_TCM),
    // rank 4 to rank 5
    TO4(PlainFloat5D, PlainFloat), TO4(PlainFloat_5D_TCM, PlainFloat_TCM), TO4(PlainFloat16_5D, PlainFloat16),
    OP_TABLE_ENTRY_CLASS("z::Reshape", "Reshape_free", F5E_CB,
                         FreeOp<&reshape_inplace_rank_change<PlainFloat16_TCM, PlainFloat16_5D_TCM>>),
    TO4(QuantUint8_5D, QuantUint8), TO4(QuantUint8_5D_TCM, QuantUint8_TCM), TO4(QuantUint16_5D, QuantUint16),
    TO4(QuantUint16_5D_TCM, QuantUint16_TCM), TO4(Int32_5D, Int32), TO4(Int32_5D_TCM, Int32_TCM),
    // flat batch to width (copying ops)
    B2W(PlainFloat16), B2W(PlainFloat), B2W(QuantUint8), B2W(QuantUint16),
};
static_assert(std::size(kReshapeFreeOps) == 48, "44 in-place reshapes and 4 flat batch-to-width entries");

#undef FREE
#undef TO4
#undef F5E_CB
#undef B2W

}  // namespace

KDU_OP_TABLE(reshape_inplace, kReshapeFreeOps);
