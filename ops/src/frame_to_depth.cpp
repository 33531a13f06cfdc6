// z::FrameToDepth: the op table (bodies in frame_depth.h).
#include "frame_depth.h"

namespace {

using namespace kdu_fd;
using namespace Tdefs;

#define F2D(T) OP_TABLE_ENTRY("z::FrameToDepth", "FrameToDepth", frame_to_depth_impl<T>)
#define F2D_IP(T) OP_TABLE_ENTRY_CLASS("z::FrameToDepth", "FrameToDepth_inplace", nullptr, F2dInplace<T>)

// Crouton types have both a plain and an in-place row; the flat types have only the plain one.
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

// ---- rule-time builders ----

#include "space_depth_builder_util.h"
#include "space_depth_builders.h"

namespace kdu_rewrite {

using namespace builder_util;

// Folds dims 1 and 2 of the output into one axis and gives the frames an axis of their own: output
// (1, 4, 6, 32), 4 frames and input depth 8 give (1, 24, 4, 8).
QuickShape f2d_shape(Replacement& rp, OpRef const& out, OpRef const& in, OpRef const& frames) {
  OutputDef const& a = node_of(rp, out).output_def;
  OutputDef const& b = node_of(rp, in).output_def;
  uint32_t f = 0;
  // The count sizes an axis, so a missing value throws here, whereas f2d_strategy returns a
  // refusal constant.
  if (!first_value(rp, node_of(rp, frames), f)) throw std::runtime_error("frame count tensor holds no value");
  QuickShape s = shape_of(a);
  s.dims[0] = a.dims[0];
  s.dims[1] = a.dims[1] * a.dims[2];
  s.dims[2] = f;
  s.dims[3] = b.dims[3];
  return s;
}

OpRef f2d_strategy(Replacement& rp, OpRef const& out, OpRef const& in, OpRef const& frames) {
  OpDef const& a = node_of(rp, out);
  OpDef const& b = node_of(rp, in);
  OpDef const& k = node_of(rp, frames);
  uint32_t f = 0;
  // The frame count is read only after the three nodes pass the fit check, and the dims below are
  // built only when both succeed.
  if (!strategy_inputs_fit(a, b, k) || !first_value(rp, k, f))
    return kora::refused_transpose_strategy_constant(rp, a, kdu_fd::kF2dUnit, 250, 272);
  OutputDef const& o = a.output_def;
  const uint32_t dims[4] = {f, o.dims[0], o.dims[1] * o.dims[2], b.output_def.dims[3]};
  // Result axis i takes source axis map[i], moving the frames from the front to just before depth:
  // (4, 1, 24, 8) becomes (1, 24, 4, 8), which must stay equal to f2d_shape's dims.
  const int32_t map[4] = {1, 2, 0, 3};
  return kora::make_transpose_strategy_constant(rp, a, kora::element_size_of(o.dtype), dims, map, kdu_fd::kF2dUnit,
                                                272);
}

}  // namespace kdu_rewrite
