#pragma once
// z::FrameToDepth and z::DepthToFrame: frames held one after the other in the
// batch are stacked along depth, and back.
//
//   FrameToDepth: in [F*B, H, W, D] -> out [B, H, W, F*D]; input batch f*B + b
//                 goes to output batch b, depths f*D .. f*D + D - 1.
//   DepthToFrame: in [B, H, W, F*D] -> out [B*F, H, W, D]; input batch b,
//                 depths f*D .. goes to output batch b*F + f.
//
// F is word 0 of an Int32 parameter tensor; a frame count below 1 (or a
// frame tensor without a word) is refused before the shape checks. The
// in-place variants run nothing: the prepared memory plan gives the output
// the input's storage in the rearranged order.
#include <cstdint>

#include "relabel_hooks.h"
#include "space_depth_common.h"

namespace kdu_fd {

using namespace kdu_sd;

inline constexpr char kF2dUnit[] = "frame_to_depth";
inline constexpr char kD2fUnit[] = "depth_to_frame";

#define KDU_FD_LOG_AS(unit, fmt, ...) ::kora::log_message(fmt, unit __VA_OPT__(, ) __VA_ARGS__)

inline bool frame_count(CT<Tdefs::Int32> const& frames, char const* unit, int32_t& f) {
  if (!int32_words(frames, 1, &f)) {
    KDU_FD_LOG_AS(unit, "%s:40:ERROR:Frame count tensor holds no value\n");
    return false;
  }
  if (f < 1) {
    KDU_FD_LOG_AS(unit, "%s:41:ERROR:Frame count must be >= 1, got %d\n", f);
    return false;
  }
  return true;
}

template <typename T>
GraphStatus frame_to_depth_impl(CT<T>& out, CT<T> const& in, CT<Tdefs::Int32> const& frames) {
  int32_t f = 0;
  if (!frame_count(frames, kF2dUnit, f)) return 255;
  const Dims4 i = dims4(in), o = dims4(out);
  if (o.h != i.h) return KDU_FD_LOG_AS(kF2dUnit, "%s:43:ERROR:Expected matching in and out height\n"), 255;
  if (o.w != i.w) return KDU_FD_LOG_AS(kF2dUnit, "%s:46:ERROR:Expected matching in and out width\n"), 255;
  if (uint64_t(o.b) * uint32_t(f) != i.b)
    return KDU_FD_LOG_AS(kF2dUnit, "%s:49:ERROR:Expected out batch to be %d got %d\n", int(i.b / uint32_t(f)), int(o.b)),
           255;
  if (uint64_t(i.d) * uint32_t(f) != o.d)
    return KDU_FD_LOG_AS(kF2dUnit, "%s:52:ERROR:Expected out depth to be %d got %d\n", int(i.d * uint32_t(f)), int(o.d)),
           255;
  if (i.b == 0) return 0;
  const Elems<CT<T>> src(in), dst(out);
  const Step<CT<T>, CT<T>> step(out, in);
  for (uint32_t b = 0; b < i.b; ++b) {
    const uint32_t fr = b / o.b, ob = b - fr * o.b;
    for (uint32_t h = 0; h < i.h; ++h)
      for (uint32_t w = 0; w < i.w; ++w)
        for (uint32_t d = 0; d < i.d; ++d) step(dst.at(ob, h, w, fr * i.d + d), src.at(b, h, w, d));
  }
  return 0;
}

template <typename T>
GraphStatus depth_to_frame_impl(CT<T>& out, CT<T> const& in, CT<Tdefs::Int32> const& frames) {
  int32_t f = 0;
  if (!frame_count(frames, kD2fUnit, f)) return 255;
  const Dims4 i = dims4(in), o = dims4(out);
  if (o.h != i.h) return KDU_FD_LOG_AS(kD2fUnit, "%s:43:ERROR:Expected matching in and out height\n"), 255;
  if (i.w != o.w) return KDU_FD_LOG_AS(kD2fUnit, "%s:46:ERROR:Expected matching in and out width\n"), 255;
  if (uint64_t(i.b) * uint32_t(f) != o.b)
    return KDU_FD_LOG_AS(kD2fUnit, "%s:49:ERROR:Expected out batch to be %d got %d\n", int(i.b * uint32_t(f)), int(o.b)),
           255;
  if (uint64_t(o.d) * uint32_t(f) != i.d)
    return KDU_FD_LOG_AS(kD2fUnit, "%s:52:ERROR:Expected out depth to be %d got %d\n", int(i.d / uint32_t(f)), int(o.d)),
           255;
  if (o.b == 0) return 0;
  const Elems<CT<T>> src(in), dst(out);
  const Step<CT<T>, CT<T>> step(out, in);
  const uint32_t F = uint32_t(f);
  for (uint32_t b = 0; b < o.b; ++b) {
    const uint32_t ib = b / F, fr = b - ib * F;
    for (uint32_t h = 0; h < i.h; ++h)
      for (uint32_t w = 0; w < o.w; ++w)
        for (uint32_t d = 0; d < o.d; ++d) step(dst.at(b, h, w, d), src.at(ib, h, w, fr * o.d + d));
  }
  return 0;
}

template <typename T>
GraphStatus f2d_inplace_impl(CT<T>&, CT<T> const&, CT<Tdefs::Int32> const&) {
  return 0;
}
template <typename T>
GraphStatus d2f_inplace_impl(CT<T>&, CT<T> const&, CT<Tdefs::Int32> const&) {
  return 0;
}

// Allocation hooks of the in-place forms: the output asks for its blocks only
// in the allocator mode that turns planned entries into addresses.
template <typename OpT>
GraphStatus f2d_inplace_alloc(OpT& op) {
  return kora::layout_ops::no_translate_inplace_crouton_alloc(op);
}
template <typename OpT>
GraphStatus d2f_inplace_alloc(OpT& op) {
  return kora::layout_ops::no_translate_inplace_crouton_alloc(op);
}

template <typename T>
using F2dInplaceBase = kora::TypicalOp<&f2d_inplace_impl<T>, 0x200u>;
template <typename T>
using F2dInplace = PlacementOp<F2dInplaceBase<T>, &f2d_inplace_alloc<F2dInplaceBase<T>>>;
template <typename T>
using D2fInplaceBase = kora::TypicalOp<&d2f_inplace_impl<T>, 0x200u>;
template <typename T>
using D2fInplace = PlacementOp<D2fInplaceBase<T>, &d2f_inplace_alloc<D2fInplaceBase<T>>>;

}  // namespace kdu_fd
