// z::BatchToSpace and its alias z::BatchToSpace_ref: groups of batches moved
// into the output's height and width (the body is in batch_to_space_ref.h).
#include "batch_to_space_ref.h"

namespace {

using namespace kdu_sd;
using namespace Tdefs;

#define B2S(T) OP_TABLE_ENTRY_FLAGS("z::BatchToSpace", "BatchToSpace", 0x0u, batch_to_space_ref_impl<CT<T>>)

constexpr kora::op_table_row kBatchToSpaceOps[] = {
    OP_TABLE_ENTRY("z::BatchToSpace", "BatchToSpace", batch_to_space_ref_impl<Tensor>),
    B2S(PlainFloat),
    B2S(QuantUint8),
    B2S(QuantUint8_TCM),
    B2S(QuantUint16),
    B2S(QuantUint16_TCM),
    B2S(PlainFloat16_TCM),
    B2S(PlainFloat16),
    OP_TABLE_ENTRY("z::BatchToSpace_ref", "BatchToSpace_ref", batch_to_space_ref_impl<Tensor>),
};
static_assert(std::size(kBatchToSpaceOps) == 9);

#undef B2S

}  // namespace

KDU_OP_TABLE(batch_to_space, kBatchToSpaceOps);
