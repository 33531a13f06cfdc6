// z::ConvLayer.opt.weights_to_vtcm and z::ConvLayer.opt.bias_to_vtcm: a
// convolution's weights or bias copied from main memory into TCM on the
// graph's DMA manager. The copy is queued and not waited for: an op may read
// the TCM tensor only after a @DmaCheckpointWait for an id set after this op
// (or after the graph's end-of-run wait).
//
// The copy moves the input's whole storage (its padded dims times the element
// size, from the start of the storage, so leading pads do not push it past
// the end), in one descriptor or, above 0xFFFF00 bytes, in pieces. The
// descriptor's bypass-source bit (29) follows bit 0 of the input shape's
// flags. Records are checked at load: the output needs at least the input's
// storage and the same leading pads.
//
// The table's callbacks register the tensor codes of the TCM weight types.
#include <cstdint>

#include "graph_io_lists.h"
#include "layout_ops.h"
#include "staging_ops.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "dataprepare";

namespace {

using namespace kora::layout_ops;

template <typename OutT, typename InT>
bool weight_copy_fits(Op const& op) {
  uint64_t need = 0;
  unsigned pad_dim = 0;
  if (whole_copy_fits_tensors<OutT, InT>(op_out(op), op_in(op), need, pad_dim)) return true;
  if (pad_dim != ~0u) {
    NN_LOG("%s:220:ERROR:staged weights differ in the leading pad of dim %u\n", pad_dim);
  } else {
    NN_LOG("%s:221:ERROR:weight staging output of %u bytes is smaller than its input of %llu bytes\n",
           op_out(op).total_storage_bytes(), (unsigned long long)need);
  }
  return false;
}

constexpr uint32_t kBypassSource = 0x20000000u;

template <typename OutT, typename InT, bool Queued>
int data_prepare_dma(CT<OutT>& out, CT<InT> const& in, Graph const& g) {
  static_assert(Queued, "weight staging always leaves its copy queued");
  const uint64_t len = whole_copy_bytes(in.layout_base());
  const uint32_t flags = (in.shape()->flags & 1u) != 0 ? kBypassSource : 0u;
  (void)kora::graph_io::graph_dma_manager(g).do_memcpy(out.raw_data(), const_cast<CT<InT>&>(in).raw_data(),
                                                       unsigned(len), flags);
  return 0;
}

template <typename O, typename I>
using Stage = CheckedOp<kora::TypicalOp<&data_prepare_dma<O, I, true>, 0x2012u>, &weight_copy_fits<O, I>>;

using namespace Tdefs;

#define WEIGHTS(O, I, CB) \
  OP_TABLE_ENTRY_CLASS("z::ConvLayer.opt.weights_to_vtcm", "ConvLayer.opt.weights_to_vtcm", CB, Stage<O, I>)
#define BIAS(O, I) \
  OP_TABLE_ENTRY_CLASS("z::ConvLayer.opt.bias_to_vtcm", "ConvLayer.opt.bias_to_vtcm", nullptr, Stage<O, I>)
#define REG(T) &kora::register_tensor_types<ConcreteTensor<T>>

constexpr kora::op_table_row kWeightStagingOps[] = {
    WEIGHTS(SWeights_TCM, SWeights, REG(SWeights_TCM)),                  // 45 "Xwb"
    WEIGHTS(pkSWeights_TCM, pkSWeights, REG(pkSWeights_TCM)),            // 46 "Xpb"
    WEIGHTS(shflSWeights_TCM, shflSWeights, REG(shflSWeights_TCM)),      // 47 "Xsb"
    WEIGHTS(F16Weights_TCM, F16Weights, REG(F16Weights_TCM)),            // 48 "Fw"
    WEIGHTS(WeightsF16_TCM, WeightsF16, REG(WeightsF16_TCM)),            // 49 "Xwe"
    WEIGHTS(pkWeightsF16_TCM, pkWeightsF16, REG(pkWeightsF16_TCM)),      // 50 "Xpe"
    WEIGHTS(QuantInt8_TCM, QuantInt8, nullptr),                          // 51
    WEIGHTS(QuantUint8_TCM, QuantUint8, nullptr),                        // 52
    WEIGHTS(PlainFloat16_TCM, PlainFloat16, nullptr),                    // 53
    BIAS(PlainFloat16_TCM, PlainFloat16),                                // 54, the class of 53
    BIAS(Int32_TCM, Int32),                                              // 55
    BIAS(QuantInt32_TCM, QuantInt32),                                    // 56
    BIAS(PlainFloat_TCM, PlainFloat),                                    // 57
};
static_assert(std::size(kWeightStagingOps) == 13, "the weight and bias staging entries");

#undef WEIGHTS
#undef BIAS
#undef REG

}  // namespace

KDU_OP_TABLE(weight_staging, kWeightStagingOps);
