// z::ForceFormat_Flat and z::ForceFormat_Crouton on a tensor that already has
// the layout asked for ("_free" variants): the output is a second tensor of
// the same type over the input's memory. The op copies nothing and compiles
// to the run-list function that does nothing; its allocation hook is what
// gives the output the input's memory.
//
// A flat output reads and writes the input's bytes through its own shape, so
// a record whose flat output needs more storage than its input has is
// refused at load.
#include <cstdint>

#include "layout_ops.h"
#include "relabel_hooks.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "memory_format_convert";

namespace {

using namespace kora::layout_ops;

template <typename T>
int format_no_translate_flat(CT<T>&, CT<T> const&) {
  return 0;
}
template <typename T>
int format_no_translate_crouton(CT<T>&, CT<T> const&) {
  return 0;
}

bool flat_relabel_fits(Op const& op) {
  const unsigned out = op_out(op).total_storage_bytes(), in = op_in(op).total_storage_bytes();
  if (out > in) {
    NN_LOG("%s:40:ERROR:flat relabel output of %u bytes over an input of %u bytes\n", out, in);
    return false;
  }
  return true;
}

template <typename T>
using FlatBase = CheckedOp<kora::TypicalOp<&format_no_translate_flat<T>, 0x1200u>, &flat_relabel_fits>;
template <typename T>
using FlatRelabel = PlacementOp<FlatBase<T>, &no_translate_inplace_alloc<FlatBase<T>>>;

template <typename T>
using CroutonBase = kora::TypicalOp<&format_no_translate_crouton<T>, 0x200u>;
template <typename T>
using CroutonRelabel = PlacementOp<CroutonBase<T>, &no_translate_inplace_crouton_alloc<CroutonBase<T>>>;

using namespace Tdefs;

#define FLAT(T) OP_TABLE_ENTRY_CLASS("z::ForceFormat_Flat", "ForceFormat_Flat_free", nullptr, FlatRelabel<T>)
#define CROUTON(T) \
  OP_TABLE_ENTRY_CLASS("z::ForceFormat_Crouton", "ForceFormat_Crouton_free", nullptr, CroutonRelabel<T>)

constexpr kora::op_table_row kRelabelOps[] = {
    FLAT(QuantUint8_TCM),    FLAT(QuantUint8),      FLAT(QuantInt8_TCM),     FLAT(QuantInt8),
    FLAT(QuantUint16_TCM),   FLAT(QuantUint16),     FLAT(QuantInt16_TCM),    FLAT(QuantInt16),
    FLAT(PlainFloat),        FLAT(PlainFloat_TCM),  FLAT(PlainFloat16),      FLAT(PlainFloat16_TCM),
    FLAT(QuantUint8_5D_TCM), FLAT(QuantUint8_5D),   FLAT(Int32_5D),          FLAT(Int32),
    FLAT(Int32_TCM),
    CROUTON(QUint8Crouton),  CROUTON(QUint8Crouton_TCM),  CROUTON(QInt8Crouton), CROUTON(QInt8Crouton_TCM),
    CROUTON(QUint16Crouton), CROUTON(QUint16Crouton_TCM), CROUTON(F16Crouton),   CROUTON(F16Crouton_TCM),
    CROUTON(Int32Crouton),   CROUTON(Int32Crouton_TCM),
};
static_assert(std::size(kRelabelOps) == 27, "17 flat and 10 crouton relabels");

#undef FLAT
#undef CROUTON

}  // namespace

KDU_OP_TABLE(layout_relabel, kRelabelOps);
