// The optimised depth- and batch-to-space ops:
//
//  z::x2s_opt             batch-to-space, or depth-to-space in the default
//                         order when the mode value is 0. Flat and generic
//                         instances run the reference bodies; crouton
//                         instances copy codes: 2 x 2 blocks on block-aligned
//                         data through the 2 x 2 batch-to-space kernels, 8-bit
//                         block width 3 on aligned data and 8-bit widths of 5
//                         and more through the batch-to-space kernels (their
//                         writes bounded by the output view), block width 1,
//                         the plane interleaves and the 16-bit column pairs
//                         through the paths of x2s_crouton_paths.h, what
//                         none of them takes through a code-copying loop;
//                         every write stays inside the output.
//  z::d2s.shortD          depth-to-space (default order) of inputs whose
//                         depth fits one 32-channel block, crouton in and out.
//  z::d2s.shortD.flatout  the same into a packed flat output.
//  z::D2sConvPad          the input's channels in n equal groups placed at
//                         32-channel boundaries of the output, everything else
//                         a fill value.
//
// Every crouton path first checks what the reference would (block >= 1, and
// the shape relation of its mode); a kernel is used only where its shape,
// alignment and depth hold, every other case runs an element loop.
#include <cstdint>

#include "batch_to_space_ref.h"
#include "depth_to_space_ref.h"
#include "kernels/depth_to_space_kernels.h"
#include "kernels/layout_shuffle.h"
#include "kernels/rearrange_kernels.h"
#include "rearrange_paths.h"
#include "x2s_crouton_paths.h"

static constexpr char kLogUnit[] = "batch_to_space_opt";

namespace {

using namespace kdu_sd;
using kora::layout_ops::batch_entries;

// A crouton tensor whose data starts at a block origin in height, width and
// depth (whole-block leading pads are stepped over by the views).
template <typename T>
bool aligned(CT<T> const& t) {
  return starts_at_origin(t);
}

// Code-copying element loop of the crouton paths:
//   out (b', h*bh + kh, w*bw + kw, d) = in (b' + k*Bo, h, w, d)        (batch-to-space)
//   out (b', h*bh + kh, w*bw + kw, d) = in (b', h, w, k*Do + d)        (depth-to-space)
// over the output elements whose source lies inside the input.
template <typename T>
void x2s_codes(CT<T>& out, CT<T> const& in, uint32_t bh, uint32_t bw, bool depth_mode) {
  const Dims4 i = dims4(in), o = dims4(out);
  const Elems<CT<T>> src(in), dst(out);
  const bool slots = crouton_cols<T> == 8 && in.shape()->pad[3] % 32 == 0 && out.shape()->pad[3] % 32 == 0 &&
                     (!depth_mode || o.d % 32 == 0);
  for (uint32_t b = 0; b < o.b; ++b)
    for (uint32_t y = 0; y < o.h; ++y) {
      const uint32_t h = y / bh, kh = y % bh;
      if (h >= i.h) break;
      for (uint32_t x = 0; x < o.w; ++x) {
        const uint32_t w = x / bw, kw = x % bw;
        if (w >= i.w) break;
        const uint32_t k = kh * bw + kw;
        if (slots) {
          // 8-bit pixels with depth blocks starting on slot boundaries: one
          // copy of (up to) 32 channels per slot.
          for (uint32_t d = 0; d < o.d; d += 32)
            std::memcpy(dst.at(b, y, x, d), depth_mode ? src.at(b, h, w, k * o.d + d) : src.at(b + k * o.b, h, w, d),
                        std::min<uint32_t>(32, o.d - d));
          continue;
        }
        for (uint32_t d = 0; d < o.d; ++d)
          *dst.at(b, y, x, d) = depth_mode ? *src.at(b, h, w, k * o.d + d) : *src.at(b + k * o.b, h, w, d);
      }
    }
}

bool mode_value(Tensor const& mode, int32_t& m) {
  if (!kdu_ref::holds_row(mode, 1)) return NN_LOG("%s:50:ERROR:Mode tensor holds no value\n"), false;
  m = tensor_value(mode, 0);
  return true;
}

bool block_words(CT<Tdefs::Int32> const& block, int32_t& bh, int32_t& bw) {
  int32_t w[2] = {0, 0};
  if (!int32_words(block, 2, w)) return NN_LOG("%s:55:ERROR:Block tensor holds fewer than 2 words\n"), false;
  bh = w[0];
  bw = w[1];
  if (bh < 1 || bw < 1) return NN_LOG("%s:34:ERROR:Block size must be greater than or equal to 1.\n"), false;
  return true;
}

template <typename T>
int x2s_opt_impl(T& out, T const& in, CT<Tdefs::Int32> const& block, Tensor const& mode) {
  int32_t m = 0;
  if (!mode_value(mode, m)) return -1;
  Tensor const& blk = block;
  if constexpr (!crouton_tensor<T>) {
    return m == 0 ? depth_to_space_ref_impl(out, in, blk) : batch_to_space_ref_impl(out, in, blk);
  } else {
    using TD = typename T::tdef;
    const Dims4 i = dims4(in), o = dims4(out);
    if (m == 0 && o.d % 32 != 0) return depth_to_space_ref_impl(out, in, blk);
    int32_t bh = 0, bw = 0;
    if (!block_words(block, bh, bw)) return -1;
    const uint64_t blk_n = uint64_t(uint32_t(bh)) * uint32_t(bw);
    const bool fits = m == 0 ? (i.b == o.b && i.d == o.d * blk_n) : (i.b == o.b * blk_n && i.d == o.d);
    if (!fits) {
      NN_LOG("%s:60:ERROR:Output %ux%ux%ux%u does not fit input %ux%ux%ux%u and block %d x %d\n", o.b, o.h, o.w, o.d,
             i.b, i.h, i.w, i.d, bh, bw);
      return -1;
    }
    if (o.b == 0) return 0;
    constexpr bool eight = crouton_cols<TD> == 8;
    const X2sPath path = x2s_crouton_path(eight, uint32_t(bh), uint32_t(bw), aligned(in), aligned(out),
                                          in.shape()->pad[3] % 32 == 0);
    switch (path) {
      case X2sPath::rows:
        x2s_rows(out, in, uint32_t(bh), m == 0);
        return 0;
      case X2sPath::interleave:
        x2s_plane_interleave_b(out, in, uint32_t(bh), uint32_t(bw), m == 0);
        return 0;
      case X2sPath::two_plane_h:
        x2s_two_plane_h(out, in, uint32_t(bh), m == 0);
        return 0;
      case X2sPath::slots_b:
        x2s_slots_b(out, in, uint32_t(bh), uint32_t(bw), m == 0);
        return 0;
      case X2sPath::column_pairs_h:
        x2s_column_pairs_h(out, in, uint32_t(bh), uint32_t(bw), m == 0);
        return 0;
      default:
        break;
    }
    if (path != X2sPath::loop) {
      // One kernel call per output batch. Planes: the input batches k * Bo
      // further (batch-to-space) or the input depth k * Do further
      // (depth-to-space, Do a multiple of 32).
      const uint32_t in_batch = batch_entries<typename CT<T>::layout>(*in.shape());
      const uint32_t plane = m == 0 ? o.d / 32 : in_batch * o.b;
      const int32_t code = int32_t(start_code(in));
      for (uint32_t b = 0; b < o.b; ++b) {
        const CroutonView iv = batch_view(in, b, i.w, i.h, i.d);
        if (path == X2sPath::k2x2) {
          const CroutonView ov = batch_view(out, b, std::min(2 * i.w, o.w), std::min(2 * i.h, o.h), o.d);
          if constexpr (eight)
            batch2space2x2_b(&ov, &iv, plane);
          else
            batch2space2x2_h(&ov, &iv, plane);
          continue;
        }
        const CroutonView ov = batch_view(out, b, o.w, o.h, o.d);
        if (path == X2sPath::w3)
          x2s_opt_w3_b(&ov, &iv, int32_t(plane), bh);
        else
          x2s_opt_general_b(&ov, &iv, 8, int32_t(plane), bh, bw, code);
      }
      return 0;
    }
    x2s_codes(out, in, uint32_t(bh), uint32_t(bw), m == 0);
    return 0;
  }
}

// ---- short depth ----

template <typename T>
int d2s_shortd_impl(T& out, T const& in, CT<Tdefs::Int32> const& block) {
  Tensor const& blk = block;
  if constexpr (!crouton_tensor<T>) {
    return depth_to_space_ref_impl(out, in, blk);
  } else {
    using TD = typename T::tdef;
    int32_t w[2] = {0, 0};
    if (!int32_words(block, 2, w)) return depth_to_space_ref_impl(out, in, blk);
    const int32_t bh = w[0], bw = w[1];
    const Dims4 i = dims4(in), o = dims4(out);
    // The kernels read the input's first depth block only and start at block
    // origins; anything else goes to the reference.
    const bool shape_ok = bh >= 1 && bh == bw && i.d <= 32 && aligned(in) && aligned(out) && i.b == o.b &&
                          uint64_t(i.d) == uint64_t(o.d) * uint32_t(bh) * uint32_t(bw) &&
                          o.h <= uint64_t(i.h) * uint32_t(bh) && o.w <= uint64_t(i.w) * uint32_t(bw);
    if constexpr (crouton_cols<TD> == 8) {
      const bool kernel = shape_ok && (bh == 2 || bh == 4 || (bh == 3 && o.d <= 3));
      if (!kernel) return depth_to_space_ref_impl(out, in, blk);
      for (uint32_t b = 0; b < i.b; ++b) {
        const CroutonView ov = batch_view(out, b, o.w, o.h, o.d);
        const CroutonView iv = batch_view(in, b, i.w, i.h, i.d);
        d2s_shortd_crouton_b(&ov, &iv, 8, bh);
      }
      return 0;
    } else {
      if (!(shape_ok && bh == 2)) return depth_to_space_ref_impl(out, in, blk);
      // The 16-bit 2 x 2 path: every written pixel's channels from the output
      // depth to 31 are zero.
      const Elems<T> src(in), dst(out);
      for (uint32_t b = 0; b < o.b; ++b)
        for (uint32_t y = 0; y < o.h; ++y)
          for (uint32_t x = 0; x < o.w; ++x) {
            const uint32_t sub = (y % 2) * 2 + x % 2;
            auto* p = dst.at(b, y, x, 0);
            for (uint32_t d = 0; d < o.d; ++d) p[2 * d] = *src.at(b, y / 2, x / 2, sub * o.d + d);
            for (uint32_t d = o.d; d < 32; ++d) p[2 * d] = 0;
          }
      return 0;
    }
  }
}

template <typename TO, typename TI>
int d2s_shortd_flatout_impl(TO& out, TI const& in, CT<Tdefs::Int32> const& block) {
  int32_t w[2] = {0, 0};
  if (!int32_words(block, 2, w)) return NN_LOG("%s:55:ERROR:Block tensor holds fewer than 2 words\n"), -1;
  if constexpr (std::is_same_v<TI, Tensor>) {
    if (!rank4_data(out) || !rank4_data(in)) return NN_LOG("%s:30:ERROR:Expected rank-4 tensors\n"), -1;
  }
  const Dims4 i = dims4(in), o = dims4(out);
  if (!d2s_fits(i, o, w[0], w[1], false)) return -1;
  if (i.b == 0) return 0;
  const uint32_t bh = uint32_t(w[0]), bw = uint32_t(w[1]);
  if constexpr (!std::is_same_v<TI, Tensor>) {
    using TDI = typename TI::tdef;
    constexpr bool eight = crouton_cols<TDI> == 8;
    const bool block_ok = bh == bw && (eight ? (bh == 2 || bh == 3 || (bh == 4 && o.d <= 4))
                                             : (bh == 2 || (bh == 4 && o.d <= 4)));
    const uint32_t max_in_depth = eight && bh == 4 ? 64 : 32;
    const bool kernel = block_ok && i.d <= max_in_depth && aligned(in) && o.h % bh == 0;
    if (kernel) {
      using E = typename TO::element_type;
      Shape<4> const& os = *out.shape();
      const size_t batch = size_t(os.padded[1]) * os.padded[2] * os.padded[3];
      for (uint32_t b = 0; b < i.b; ++b) {
        const CroutonView iv = batch_view(in, b, i.w, i.h, i.d);
        E* dst = static_cast<E*>(out.data_ptr()) + b * batch;
        if constexpr (eight)
          d2s_shortd_flatout_b(dst, &iv, 8, o.h, o.w, o.d, int32_t(bh));
        else
          d2s_shortd_flatout_h(dst, &iv, 8, o.h, o.w, o.d, int32_t(bh));
      }
      return 0;
    }
  }
  d2s_loop<false>(out, in, bh, bw, Step<TO, TI>(out, in));
  return 0;
}

// ---- D2sConvPad ----

int d2s_convpad(Tensor& out, Tensor const& in, Tensor const& groups, Tensor const& fill) {
  if (!rank4_data(out) || !rank4_data(in)) return NN_LOG("%s:30:ERROR:Expected rank-4 tensors\n"), -1;
  if (!kdu_ref::holds_row(groups, 1) || !kdu_ref::holds_row(fill, 1))
    return NN_LOG("%s:200:ERROR:Group count or fill value tensor holds no value\n"), -1;
  const int32_t n = tensor_value(groups, 0);
  const float v = kdu_ref::row_value(fill, 0);
  const Dims4 i = dims4(in), o = dims4(out);
  // A group count below 1 copies nothing; groups wider than 32 channels
  // overlap the next group's start, which the later group overwrites.
  const uint32_t g = n >= 1 ? i.d / uint32_t(n) : 0;
  const bool copies = n >= 1 && g > 0 && i.b > 0 && i.h > 0 && i.w > 0;
  const uint64_t need = copies ? 32ull * uint32_t(n - 1) + g : 0;
  if (copies && (o.d < need || o.b < i.b || o.h < i.h || o.w < i.w))
    return NN_LOG("%s:210:ERROR:Output %ux%ux%ux%u cannot hold %d groups of %u from %ux%ux%u\n", o.b, o.h, o.w, o.d,
                  n, g, i.b, i.h, i.w),
           -1;
  const Elems<Tensor> src(in), dst(out);
  Interface const* oi = out.interface();
  for (uint32_t b = 0; b < o.b; ++b)
    for (uint32_t h = 0; h < o.h; ++h)
      for (uint32_t w = 0; w < o.w; ++w)
        for (uint32_t d = 0; d < o.d; ++d) oi->write_float(dst.at(b, h, w, d), v);
  if (!copies) return 0;
  const Step<Tensor, Tensor> step(out, in);
  for (uint32_t b = 0; b < i.b; ++b)
    for (uint32_t h = 0; h < i.h; ++h)
      for (uint32_t w = 0; w < i.w; ++w)
        for (uint32_t k = 0; k < uint32_t(n); ++k)
          for (uint32_t j = 0; j < g; ++j) step(dst.at(b, h, w, 32 * k + j), src.at(b, h, w, k * g + j));
  return 0;
}

using namespace Tdefs;

#define X2S(T) OP_TABLE_ENTRY("z::x2s_opt", "x2s_opt", x2s_opt_impl<CT<T>>)
#define SHORTD(T) OP_TABLE_ENTRY("z::d2s.shortD", "d2s.shortD", d2s_shortd_impl<CT<T>>)
#define FLATOUT(TO, TI) \
  OP_TABLE_ENTRY("z::d2s.shortD.flatout", "d2s.shortD.flatout", d2s_shortd_flatout_impl<CT<TO>, CT<TI>>)
#define ROWS(X)                                                                                            \
  X(PlainFloat), X(QuantUint8), X(QuantUint8_TCM), X(QuantUint16), X(QuantUint16_TCM), X(QUint8Crouton), \
      X(QUint8Crouton_TCM), X(QUint16Crouton), X(QUint16Crouton_TCM), X(F16Crouton), X(F16Crouton_TCM),   \
      X(PlainFloat16), X(PlainFloat16_TCM)

constexpr kora::op_table_row kBatchToSpaceOptOps[] = {
    OP_TABLE_ENTRY("z::x2s_opt", "x2s_opt", x2s_opt_impl<Tensor>),
    ROWS(X2S),
    OP_TABLE_ENTRY("z::d2s.shortD", "d2s.shortD", d2s_shortd_impl<Tensor>),
    ROWS(SHORTD),
    OP_TABLE_ENTRY("z::d2s.shortD.flatout", "d2s.shortD.flatout", (d2s_shortd_flatout_impl<Tensor, Tensor>)),
    FLATOUT(QuantUint8, QUint8Crouton),
    FLATOUT(QuantUint8_TCM, QUint8Crouton_TCM),
    FLATOUT(QuantUint16, QUint16Crouton),
    FLATOUT(QuantUint16_TCM, QUint16Crouton_TCM),
    FLATOUT(PlainFloat16, F16Crouton),
    FLATOUT(PlainFloat16_TCM, F16Crouton_TCM),
    OP_TABLE_ENTRY("z::D2sConvPad", "D2sConvPad", d2s_convpad),
};
static_assert(std::size(kBatchToSpaceOptOps) == 36);

#undef X2S
#undef SHORTD
#undef FLATOUT
#undef ROWS

}  // namespace

KDU_OP_TABLE(batch_to_space_opt, kBatchToSpaceOptOps);

// ---- rule-time builders ----

#include "space_depth_builder_util.h"
#include "space_depth_builders.h"

namespace kdu_rewrite {

using namespace builder_util;

namespace {
uint32_t last_dim(OutputDef const& o) {
  const uint32_t r = o.rank < 8 ? o.rank : 8;
  return r == 0 ? 1u : o.dims[r - 1];
}
}  // namespace

OpRef x2s_strategy(Replacement& rp, OpRef const& out, OpRef const& in, OpRef const& block) {
  OpDef const& a = node_of(rp, out);
  OpDef const& b = node_of(rp, in);
  OpDef const& k = node_of(rp, block);
  uint32_t bh = 0, bw = 0;
  if (!strategy_inputs_fit(a, b, k) || !kora::read_block_values(rp.graph(), k, bh, bw))
    return kora::refused_transpose_strategy_constant(rp, a, kLogUnit, 1405, 1434);
  OutputDef const& o = a.output_def;
  OutputDef const& i = b.output_def;
  const uint32_t dims[4] = {i.dims[0] * i.dims[1], i.dims[2], bh, bw * last_dim(o)};
  const int32_t map[4] = {0, 2, 1, 3};
  return kora::make_transpose_strategy_constant(rp, a, kora::element_size_of(o.dtype), dims, map, kLogUnit, 1434);
}

}  // namespace kdu_rewrite
