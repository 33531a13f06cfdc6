// z::SpaceToDepth and z::s2d.shortd.crtout: spatial blocks moved into depth.
//
//   out (b, h / bh, w / bw, ((h % bh) * bw + w % bw) * D + d) = in (b, h, w, d)
//
// z::SpaceToDepth is the reference on generic tensors (block height in value
// 0 of the block tensor; block width in value 1, or the height again when the
// block tensor's last dimension is 1). z::s2d.shortd.crtout takes a flat input
// of short depth to a crouton output, block words 0 and 1 of an Int32 tensor:
// 4 x 4 blocks on inputs of up to 4 channels copy codes unchanged (through the
// short-depth space-to-depth kernels when the input is unpadded and the output
// starts at a block origin, else a code-copying loop); every other block, and
// deeper 4 x 4 inputs, run the requantising element loop.
// Both refuse a block below 1 and a pair of shapes the block does not relate.
#include <cstdint>

#include "kernels/rearrange_kernels.h"
#include "rearrange_paths.h"
#include "space_depth_common.h"

static constexpr char kLogUnit[] = "space_to_depth";

namespace {

using namespace kdu_sd;

bool s2d_shapes_fit(Dims4 i, Dims4 o, int32_t bh, int32_t bw) {
  if (bh < 1) return NN_LOG("%s:79:ERROR:Expected block size height to be >= 1\n"), false;
  if (bw < 1) return NN_LOG("%s:83:ERROR:Expected block size width to be >= 1\n"), false;
  if (o.b != i.b) return NN_LOG("%s:87:ERROR:Expected matching in and out batch\n"), false;
  if (uint64_t(o.h) * uint32_t(bh) != i.h)
    return NN_LOG("%s:90:ERROR:Expected out height to be %d got %d\n", int(i.h / uint32_t(bh)), int(o.h)), false;
  if (uint64_t(o.w) * uint32_t(bw) != i.w)
    return NN_LOG("%s:93:ERROR:Expected out width to be %d got %d\n", int(i.w / uint32_t(bw)), int(o.w)), false;
  const uint64_t d = uint64_t(uint32_t(bh)) * uint32_t(bw) * i.d;
  if (d != o.d) return NN_LOG("%s:96:ERROR:Expected out depth to be %d got %d\n", int(d), int(o.d)), false;
  return true;
}

template <typename TO, typename TI, typename S>
void s2d_loop(TO& out, TI const& in, uint32_t bh, uint32_t bw, S const& step) {
  const Dims4 i = dims4(in);
  const Elems<TI> src(in);
  const Elems<TO> dst(out);
  for (uint32_t b = 0; b < i.b; ++b)
    for (uint32_t h = 0; h < i.h; ++h)
      for (uint32_t w = 0; w < i.w; ++w) {
        const uint32_t oh = h / bh, ow = w / bw, base = ((h % bh) * bw + w % bw) * i.d;
        for (uint32_t d = 0; d < i.d; ++d) step(dst.at(b, oh, ow, base + d), src.at(b, h, w, d));
      }
}

GraphStatus space_to_depth_impl(Tensor& out, Tensor const& in, CT<Tdefs::Int32> const& block) {
  if (!rank4_data(out) || !rank4_data(in)) return NN_LOG("%s:70:ERROR:Expected rank-4 tensors\n"), 255;
  int32_t w[2] = {0, 0};
  if (!int32_words(block, 1, w)) return NN_LOG("%s:75:ERROR:Block tensor holds no value\n"), 255;
  const bool square = block.rank() == 4 && block.dim(3) == 1;
  if (square)
    w[1] = w[0];
  else if (!int32_words(block, 2, w))
    return NN_LOG("%s:76:ERROR:Block tensor holds no block width\n"), 255;
  const Dims4 i = dims4(in), o = dims4(out);
  if (!s2d_shapes_fit(i, o, w[0], w[1])) return 255;
  if (i.b == 0) return 0;
  s2d_loop(out, in, uint32_t(w[0]), uint32_t(w[1]), Step<Tensor, Tensor>(out, in));
  return 0;
}

template <typename TOut, typename TIn>
int s2d_shortd_crtout_impl(TOut& out, TIn const& in, CT<Tdefs::Int32> const& block) {
  int32_t w[2] = {0, 0};
  if (!int32_words(block, 2, w)) return NN_LOG("%s:120:ERROR:Block tensor holds fewer than 2 words\n"), 255;
  if constexpr (std::is_same_v<TIn, Tensor>) {
    if (!rank4_data(out) || !rank4_data(in)) return NN_LOG("%s:70:ERROR:Expected rank-4 tensors\n"), 255;
  }
  const Dims4 i = dims4(in), o = dims4(out);
  if (!s2d_shapes_fit(i, o, w[0], w[1])) return 255;
  if (i.b == 0) return 0;
  const uint32_t bh = uint32_t(w[0]), bw = uint32_t(w[1]);
  if constexpr (!std::is_same_v<TIn, Tensor>) {
    Shape<4> const& is = *in.shape();
    const bool flat_dense = is.pad[1] == 0 && is.pad[2] == 0 && is.pad[3] == 0 && is.padded[2] == i.w &&
                            is.padded[3] == i.d;
    switch (s2d_shortd_path(bh, bw, i.d, flat_dense, starts_at_origin(out))) {
      case S2dPath::kernel_4x4: {
        // The 4 x 4 kernels, one call per batch, codes copied unchanged.
        using E = typename TIn::element_type;
        const size_t batch = size_t(is.padded[1]) * is.padded[2] * is.padded[3];
        for (uint32_t b = 0; b < i.b; ++b) {
          const CroutonView ov = batch_view(out, b, o.w, o.h, o.d);
          const E* src = static_cast<const E*>(in.data_ptr()) + b * batch;
          if constexpr (sizeof(E) == 1)
            s2d4x4_shortd_crtout_b(reinterpret_cast<const uint8_t*>(src), &ov, 8, 4);
          else
            s2d4x4_shortd_crtout_h(reinterpret_cast<const uint16_t*>(src), &ov, 8, 4);
        }
        return 0;
      }
      case S2dPath::copy_loop:
        // The 4 x 4 path on padded tensors: codes copied unchanged.
        s2d_loop(out, in, 4, 4, CopyStep<TIn>{});
        return 0;
      case S2dPath::requant_loop: break;
    }
  }
  s2d_loop(out, in, bh, bw, Step<TOut, TIn>(out, in));
  return 0;
}

using namespace Tdefs;

#define SHORTD(TO, TI) \
  OP_TABLE_ENTRY("z::s2d.shortd.crtout", "s2d.shortd.crtout", s2d_shortd_crtout_impl<CT<TO>, CT<TI>>)

constexpr kora::op_table_row kSpaceToDepthOps[] = {
    OP_TABLE_ENTRY("z::SpaceToDepth", "SpaceToDepth", space_to_depth_impl),
    OP_TABLE_ENTRY("z::s2d.shortd.crtout", "s2d.shortd.crtout", (s2d_shortd_crtout_impl<Tensor, Tensor>)),
    SHORTD(QUint8Crouton, QuantUint8),
    SHORTD(QUint8Crouton_TCM, QuantUint8_TCM),
    SHORTD(QUint16Crouton, QuantUint16),
    SHORTD(QUint16Crouton_TCM, QuantUint16_TCM),
    SHORTD(F16Crouton, PlainFloat16),
    SHORTD(F16Crouton_TCM, PlainFloat16_TCM),
};
static_assert(std::size(kSpaceToDepthOps) == 8);

#undef SHORTD

}  // namespace

KDU_OP_TABLE(space_to_depth, kSpaceToDepthOps);

// ---- rule-time builders ----

#include "space_depth_builder_util.h"
#include "space_depth_builders.h"

namespace kdu_rewrite {

using namespace builder_util;

QuickShape s2d_shape(Replacement& rp, OpRef const& out, OpRef const& in, OpRef const& block) {
  OutputDef const& o = node_of(rp, out).output_def;
  OutputDef const& i = node_of(rp, in).output_def;
  uint32_t bh = 0, bw = 0;
  if (!kora::read_block_values(rp.graph(), node_of(rp, block), bh, bw))
    throw std::runtime_error("block tensor holds no value");
  QuickShape s;
  s.rank = 4;
  s.dims[0] = o.dims[1] * i.dims[0];
  s.dims[1] = o.dims[2];
  s.dims[2] = bh;
  s.dims[3] = bw * i.dims[3];
  return s;
}

OpRef s2d_strategy(Replacement& rp, OpRef const& out, OpRef const& in, OpRef const& block) {
  OpDef const& a = node_of(rp, out);
  OpDef const& b = node_of(rp, in);
  OpDef const& k = node_of(rp, block);
  uint32_t bh = 0, bw = 0;
  if (!strategy_inputs_fit(a, b, k) || !kora::read_block_values(rp.graph(), k, bh, bw))
    return kora::refused_transpose_strategy_constant(rp, a, kLogUnit, 171, 200);
  OutputDef const& o = a.output_def;
  OutputDef const& i = b.output_def;
  const uint32_t dims[4] = {i.dims[0] * o.dims[1], bh, o.dims[2], bw * i.dims[3]};
  const int32_t map[4] = {0, 2, 1, 3};
  return kora::make_transpose_strategy_constant(rp, a, kora::element_size_of(o.dtype), dims, map, kLogUnit, 200);
}

}  // namespace kdu_rewrite
