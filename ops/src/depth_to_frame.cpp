// z::DepthToFrame: the op table (bodies in frame_depth.h).
#include "frame_depth.h"

namespace {

using namespace kdu_fd;
using namespace Tdefs;

#define D2F(T) OP_TABLE_ENTRY("z::DepthToFrame", "DepthToFrame", depth_to_frame_impl<T>)
// In-place rows exist for the crouton types alone; flat types get just the ordinary body, and both
// kinds register under the same op name.
#define D2F_IP(T) OP_TABLE_ENTRY_CLASS("z::DepthToFrame", "DepthToFrame_inplace", nullptr, D2fInplace<T>)

constexpr kora::op_table_row kDepthToFrameOps[] = {
    D2F(QuantUint8),        D2F(QuantUint8_TCM),     D2F(QUint8Crouton),      D2F(QUint8Crouton_TCM),
    D2F(QuantUint16),       D2F(QuantUint16_TCM),    D2F(QUint16Crouton),     D2F(QUint16Crouton_TCM),
    D2F(PlainFloat16),      D2F(PlainFloat16_TCM),   D2F(F16Crouton),         D2F(F16Crouton_TCM),
    D2F_IP(QUint8Crouton_TCM), D2F_IP(QUint8Crouton), D2F_IP(QUint16Crouton_TCM), D2F_IP(QUint16Crouton),
    D2F_IP(F16Crouton_TCM), D2F_IP(F16Crouton),
};
// Twelve ordinary rows plus six in-place ones; adding or dropping a row without changing this
// count stops the build.
static_assert(std::size(kDepthToFrameOps) == 18);

#undef D2F
#undef D2F_IP

}  // namespace

KDU_OP_TABLE(depth_to_frame, kDepthToFrameOps);

// ---- rule-time builders ----

#include "space_depth_builder_util.h"
#include "space_depth_builders.h"

namespace kdu_rewrite {

using namespace builder_util;

// Keeps frames as an axis of their own and folds height and width into one. An input batch of 1, 3
// frames and an output of height 4, width 5 and depth 8 give 1, 3, 20, 8.
QuickShape d2f_shape(Replacement& rp, OpRef const& out, OpRef const& in, OpRef const& frames) {
  OutputDef const& a = node_of(rp, out).output_def;
  OutputDef const& b = node_of(rp, in).output_def;
  uint32_t f = 0;
  if (!first_value(rp, node_of(rp, frames), f)) throw std::runtime_error("frame count tensor holds no value");
  QuickShape s = shape_of(a);
  s.dims[0] = b.dims[0];
  s.dims[1] = f;
  s.dims[2] = a.dims[1] * a.dims[2];
  s.dims[3] = a.dims[3];
  return s;
}

OpRef d2f_strategy(Replacement& rp, OpRef const& out, OpRef const& in, OpRef const& frames) {
  OpDef const& a = node_of(rp, out);
  OpDef const& b = node_of(rp, in);
  OpDef const& k = node_of(rp, frames);
  uint32_t f = 0;
  // The frame count is read only once the inputs fit. Failure here yields a refused constant,
  // where d2f_shape throws.
  if (!strategy_inputs_fit(a, b, k) || !first_value(rp, k, f))
    return kora::refused_transpose_strategy_constant(rp, a, kdu_fd::kD2fUnit, 244, 266);
  OutputDef const& o = a.output_def;
  const uint32_t dims[4] = {b.output_def.dims[0], o.dims[1] * o.dims[2], f, o.dims[3]};
  // Exchanging the middle axes turns batch, pixels, frames, depth into the axis order that
  // d2f_shape builds.
  const int32_t map[4] = {0, 2, 1, 3};
  return kora::make_transpose_strategy_constant(rp, a, kora::element_size_of(o.dtype), dims, map, kdu_fd::kD2fUnit,
                                                266);
}

}  // namespace kdu_rewrite
