#pragma once
// The reference batch-to-space body, called by z::BatchToSpace and by the
// optimised depth- and batch-to-space op where its crouton paths do not
// apply.
//
//   out (b', h * bh + k / bw, w * bw + k % bw, d) = in (b, h, w, d),
//   k = b / out batch, b' = b - k * out batch
//
// Block height and width are values 0 and 1 of the block tensor (one
// element: a square block). Refused with -1 and a logged line: a block below
// 1, an input batch the block does not divide, and (for a nonempty input) an
// output batch other than input batch / (bh * bw) or an output depth other
// than the input's. Output rows and columns past the output are dropped;
// output elements no input element reaches keep their contents.
#include <cstdint>

#include "space_depth_common.h"

namespace kdu_sd {

inline constexpr char kBatchToSpaceUnit[] = "batch_to_space";

inline bool b2s_block_ok(Dims4 i, int32_t bh, int32_t bw) {
  if (bh < 1 || bw < 1) {
    ::kora::log_message("%s:34:ERROR:Block size must be greater than or equal to 1.", kBatchToSpaceUnit);
    return false;
  }
  if (i.b % (uint64_t(uint32_t(bh)) * uint32_t(bw)) != 0) {
    ::kora::log_message("%s:38:ERROR:The batch size of the input tensor %lu must be divisible by block_size %d * "
                        "block_size %d",
                        kBatchToSpaceUnit, (unsigned long)i.b, bh, bw);
    return false;
  }
  return true;
}

inline bool b2s_shape_ok(Dims4 i, Dims4 o, int32_t bh, int32_t bw) {
  if (uint64_t(o.b) * uint32_t(bh) * uint32_t(bw) != i.b || o.d != i.d) {
    ::kora::log_message("%s:41:ERROR:Output batch %u and depth %u do not fit input batch %u, depth %u\n",
                        kBatchToSpaceUnit, o.b, o.d, i.b, i.d);
    return false;
  }
  return true;
}

template <typename T, typename S>
void b2s_loop(T& out, T const& in, uint32_t bh, uint32_t bw, S const& step) {
  const Dims4 i = dims4(in), o = dims4(out);
  const Elems<T> src(in), dst(out);
  for (uint32_t b = 0; b < i.b; ++b) {
    const uint32_t k = b / o.b, ob = b - k * o.b;
    for (uint32_t h = 0; h < i.h; ++h) {
      const uint64_t oh = uint64_t(h) * bh + k / bw;
      if (oh >= o.h) continue;
      for (uint32_t w = 0; w < i.w; ++w) {
        const uint64_t ow = uint64_t(w) * bw + k % bw;
        if (ow >= o.w) continue;
        for (uint32_t d = 0; d < i.d; ++d) step(dst.at(ob, uint32_t(oh), uint32_t(ow), d), src.at(b, h, w, d));
      }
    }
  }
}

template <typename T>
int batch_to_space_ref_impl(T& out, T const& in, Tensor const& block) {
  if constexpr (std::is_same_v<T, Tensor>) {
    if (!rank4_data(out) || !rank4_data(in)) {
      ::kora::log_message("%s:30:ERROR:Expected rank-4 tensors\n", kBatchToSpaceUnit);
      return -1;
    }
  }
  int32_t bh = 0, bw = 0;
  if (!block_from_tensor(block, bh, bw)) {
    ::kora::log_message("%s:32:ERROR:Block tensor holds no block size\n", kBatchToSpaceUnit);
    return -1;
  }
  const Dims4 i = dims4(in), o = dims4(out);
  if (!b2s_block_ok(i, bh, bw)) return -1;
  if (i.b == 0) return 0;
  if (!b2s_shape_ok(i, o, bh, bw)) return -1;
  b2s_loop(out, in, uint32_t(bh), uint32_t(bw), Step<T, T>(out, in));
  return 0;
}

}  // namespace kdu_sd
