// z::FrameToDepth: the op table (bodies in frame_depth.h).
#include "frame_depth.h"

namespace {

using namespace kdu_fd;
using namespace Tdefs;

#define F2D(T) OP_TABLE_ENTRY("z::FrameToDepth", "FrameToDepth", frame_to_depth_impl<T>)
#define F2D_IP(T) OP_TABLE_ENTRY_CLASS("z::FrameToDepth", "FrameToDepth_inplace", nullptr, F2dInplace<T>)

constexpr kora::op_table_row kFrameToDepthOps[] = {
    F2D(QuantUint8),        F2D(QuantUint8_TCM),     F2D(QuantUint16),        F2D(QuantUint16_TCM),
    F2D(QUint8Crouton),     F2D(QUint8Crouton_TCM),  F2D(QUint16Crouton),     F2D(QUint16Crouton_TCM),
    F2D(PlainFloat16),      F2D(PlainFloat16_TCM),   F2D(F16Crouton),         F2D(F16Crouton_TCM),
    F2D_IP(QUint8Crouton_TCM), F2D_IP(QUint8Crouton), F2D_IP(QUint16Crouton_TCM), F2D_IP(QUint16Crouton),
    F2D_IP(F16Crouton_TCM), F2D_IP(F16Crouton),
};
static_assert(std::size(kFrameToDepthOps) == 18);

#undef F2D
#undef F2D_IP

}  // namespace

KDU_OP_TABLE(frame_to_depth, kFrameToDepthOps);
