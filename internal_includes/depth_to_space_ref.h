#pragma once
// The reference depth-to-space bodies, in the default (DCR) and the CRD
// element order, called by the DepthToSpace ops and by the optimised depth-
// and batch-to-space ops where their vector paths do not apply.
//
//   DCR: out (b, oh, ow, od) = in (b, oh / bh, ow / bw, ((oh % bh) * bw + ow % bw) * Do + od)
//   CRD: out (b, oh, ow, od) = in (b, oh / bh, ow / bw, od * bh * bw + (oh % bh) * bw + ow % bw)
//
// Block height and width are values 0 and 1 of the block tensor (a
// one-element block tensor gives a square block). A block below 1, an input
// depth the block does not divide, and an output that would read past the
// input (batch other than the input's, height above bh * input height,
// width above bw * input width, depth above input depth / (bh * bw)) are
// refused with -1 and a logged line. Loops: batch from the input, height,
// width and depth from the output.
#include <cstdint>

#include "space_depth_common.h"

namespace kdu_sd {

inline constexpr char kDepthToSpaceUnit[] = "depth_to_space";

// The checks of the reference, with the messages of its two orders.
inline bool d2s_fits(Dims4 i, Dims4 o, int32_t bh, int32_t bw, bool crd) {
  if (bh < 1 || bw < 1) {
    ::kora::log_message(crd ? "%s:75:ERROR:Block size must be greater than or equal to 1.\n"
                            : "%s:37:ERROR:Block size must be greater than or equal to 1.\n",
                        kDepthToSpaceUnit);
    return false;
  }
  const uint64_t blk = uint64_t(uint32_t(bh)) * uint32_t(bw);
  if (i.d % blk != 0) {
    ::kora::log_message(crd ? "%s:80:ERROR:The depth size of the input tensor %lu must be divisible by block_size "
                              "%d * block_size %d\n"
                            : "%s:42:ERROR:The depth size of the input tensor %lu must be divisible by block_size "
                              "%d * block_size %d\n",
                        kDepthToSpaceUnit, (unsigned long)i.d, bh, bw);
    return false;
  }
  if (o.b != i.b || o.h > uint64_t(i.h) * uint32_t(bh) || o.w > uint64_t(i.w) * uint32_t(bw) ||
      o.d * blk > i.d) {
    ::kora::log_message("%s:45:ERROR:Output %ux%ux%ux%u reads past the input %ux%ux%ux%u\n", kDepthToSpaceUnit, o.b,
                        o.h, o.w, o.d, i.b, i.h, i.w, i.d);
    return false;
  }
  return true;
}

// The element loop (checks done by the caller).
template <bool Crd, typename TO, typename TI, typename S>
void d2s_loop(TO& out, TI const& in, uint32_t bh, uint32_t bw, S const& step) {
  const Dims4 i = dims4(in), o = dims4(out);
  const Elems<TI> src(in);
  const Elems<TO> dst(out);
  for (uint32_t b = 0; b < i.b; ++b)
    for (uint32_t oh = 0; oh < o.h; ++oh) {
      const uint32_t ih = oh / bh, dy = oh % bh;
      for (uint32_t ow = 0; ow < o.w; ++ow) {
        const uint32_t iw = ow / bw, dx = ow % bw;
        const uint32_t sub = dy * bw + dx;
        for (uint32_t od = 0; od < o.d; ++od) {
          const uint32_t ic = Crd ? od * bh * bw + sub : sub * o.d + od;
          step(dst.at(b, oh, ow, od), src.at(b, ih, iw, ic));
        }
      }
    }
}

template <bool Crd, typename T>
int d2s_reference(T& out, T const& in, Tensor const& block) {
  if constexpr (std::is_same_v<T, Tensor>) {
    if (!rank4_data(out) || !rank4_data(in)) {
      ::kora::log_message("%s:30:ERROR:Expected rank-4 tensors\n", kDepthToSpaceUnit);
      return -1;
    }
  }
  int32_t bh = 0, bw = 0;
  if (!block_from_tensor(block, bh, bw)) {
    ::kora::log_message("%s:33:ERROR:Block tensor holds no block size\n", kDepthToSpaceUnit);
    return -1;
  }
  const Dims4 i = dims4(in), o = dims4(out);
  if (!d2s_fits(i, o, bh, bw, Crd)) return -1;
  if (i.b == 0) return 0;
  d2s_loop<Crd>(out, in, uint32_t(bh), uint32_t(bw), Step<T, T>(out, in));
  return 0;
}

template <typename T>
int depth_to_space_ref_impl(T& out, T const& in, Tensor const& block) {
  return d2s_reference<false>(out, in, block);
}
template <typename T>
int depth_to_space_crd_ref_impl(T& out, T const& in, Tensor const& block) {
  return d2s_reference<true>(out, in, block);
}

}  // namespace kdu_sd
