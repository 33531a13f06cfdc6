// z::DepthToFrame: the op table (bodies in frame_depth.h).
#include "frame_depth.h"

namespace {

using namespace kdu_fd;
using namespace Tdefs;

#define D2F(T) OP_TABLE_ENTRY("z::DepthToFrame", "DepthToFrame", depth_to_frame_impl<T>)
#define D2F_IP(T) OP_TABLE_ENTRY_CLASS("z::DepthToFrame", "DepthToFrame_inplace", nullptr, D2fInplace<T>)

constexpr kora::op_table_row kDepthToFrameOps[] = {
    D2F(QuantUint8),        D2F(QuantUint8_TCM),     D2F(QUint8Crouton),      D2F(QUint8Crouton_TCM),
    D2F(QuantUint16),       D2F(QuantUint16_TCM),    D2F(QUint16Crouton),     D2F(QUint16Crouton_TCM),
    D2F(PlainFloat16),      D2F(PlainFloat16_TCM),   D2F(F16Crouton),         D2F(F16Crouton_TCM),
    D2F_IP(QUint8Crouton_TCM), D2F_IP(QUint8Crouton), D2F_IP(QUint16Crouton_TCM), D2F_IP(QUint16Crouton),
    D2F_IP(F16Crouton_TCM), D2F_IP(F16Crouton),
};
static_assert(std::size(kDepthToFrameOps) == 18);

#undef D2F
#undef D2F_IP

}  // namespace

KDU_OP_TABLE(depth_to_frame, kDepthToFrameOps);
