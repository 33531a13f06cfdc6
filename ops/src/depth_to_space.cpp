// z::DepthToSpace (default order) and z::DepthToSpace_crd (CRD order), the
// reference bodies; z::d2s_crd_opt, CRD order with the block in an Int32
// tensor, whose 8- and 16-bit crouton instances run one kernel call per
// batch for 2 x 2 blocks on block-aligned data; and z::d2s_crd.shortD.flatout,
// CRD order from a short-depth crouton input into a packed flat output.
#include <cstdint>

#include "depth_to_space_ref.h"
#include "kernels/depth_to_space_kernels.h"

// At file scope because the strategy builder in kdu_rewrite logs under it too.
static constexpr char kLogUnit[] = "depth_to_space";

namespace {

using namespace kdu_sd;

// The tensor type settles at compile time which path exists: generic and flat tensors go straight
// to the reference body, and only croutons test for the kernel.
template <typename T>
int d2s_crd_opt_impl(T& out, T const& in, CT<Tdefs::Int32> const& block) {
  if constexpr (std::is_same_v<T, Tensor>) {
    return depth_to_space_crd_ref_impl<Tensor>(out, in, block);
  } else if constexpr (!crouton_tensor<T>) {
    return depth_to_space_crd_ref_impl(out, in, static_cast<Tensor const&>(block));
  } else {
    using TD = typename T::tdef;
    int32_t w[2] = {0, 0};
    const Dims4 i = dims4(in), o = dims4(out);
    // int32_words comes first so that w is compared only after it has been filled. The kernel
    // needs whole 32-channel output runs and exactly four input channels for each output channel,
    // for example 128 in and 32 out. The output may be smaller than twice the input in height or
    // width, but not larger.
    const bool kernel = int32_words(block, 2, w) && o.d % 32 == 0 && w[1] == 2 && w[0] == 2 &&
                        starts_at_origin(in) && starts_at_origin(out) && i.b == o.b && i.d == 4 * o.d &&
                        o.h <= 2 * i.h && o.w <= 2 * i.w;
    // A block tensor that could not be read also lands here, so the reference body decides what
    // happens to it.
    if (!kernel) return depth_to_space_crd_ref_impl(out, in, static_cast<Tensor const&>(block));
    for (uint32_t b = 0; b < o.b; ++b) {
      // The view takes the cropped size: 4 input rows and a 7-row output give min(8, 7) = 7 rows.
      const CroutonView ov = batch_view(out, b, std::min(2 * i.w, o.w), std::min(2 * i.h, o.h), o.d);
      const CroutonView iv = batch_view(in, b, i.w, i.h, i.d);
      // Eight columns per block marks the 8-bit layout; 16-bit codes and half-precision values
      // share the other kernel.
      if constexpr (crouton_cols<TD> == 8)
        d2s_crd_block2_crouton_b(&ov, &iv);
      else
        d2s_crd_block2_crouton_h(&ov, &iv);
    }
    return 0;
  }
}

// Checks run from cheap to specific: block words, rank for generic tensors, then the fit of the
// sizes. After them the kernel is tried for crouton inputs, and whatever it does not cover goes to
// d2s_loop.
template <typename TOut, typename TIn>
int d2s_crd_shortd_flatout_impl(TOut& out, TIn const& in, CT<Tdefs::Int32> const& block) {
  int32_t w[2] = {0, 0};
  if (!int32_words(block, 2, w)) return NN_LOG("%s:120:ERROR:Block tensor holds fewer than 2 words\n"), -1;
  if constexpr (std::is_same_v<TIn, Tensor>) {
    if (!rank4_data(out) || !rank4_data(in)) return NN_LOG("%s:30:ERROR:Expected rank-4 tensors\n"), -1;
  }
  const Dims4 i = dims4(in), o = dims4(out);
  // Must precede the unsigned casts of the block words below, which are used as sizes from there
  // on.
  if (!d2s_fits(i, o, w[0], w[1], true)) return -1;
  // An empty batch is a success with nothing written, not an error.
  if (i.b == 0) return 0;
  const uint32_t bh = uint32_t(w[0]), bw = uint32_t(w[1]);
  if constexpr (!std::is_same_v<TIn, Tensor>) {
    using TI = typename TIn::tdef;
    // At most 32 input channels from the origin means a single channel run per pixel, so with 2 x
    // 2 blocks the output has at most 8 channels. An odd output height is left to the loop.
    const bool kernel = bh == 2 && bw == 2 && i.d <= 32 && o.h % 2 == 0 && starts_at_origin(in);
    if (kernel) {
      using E = typename TOut::element_type;
      Shape<4> const& os = *out.shape();
      // Distance between batches in elements, not bytes, since dst is typed. It uses the padded
      // sizes, so padded 8 x 10 x 8 moves dst on by 640; the logical sizes would land inside the
      // previous batch when there is padding.
      const size_t batch = size_t(os.padded[1]) * os.padded[2] * os.padded[3];
      for (uint32_t b = 0; b < i.b; ++b) {
        const CroutonView iv = batch_view(in, b, i.w, i.h, i.d);
        E* dst = static_cast<E*>(out.data_ptr()) + b * batch;
        if constexpr (crouton_cols<TI> == 8)
          d2s_crd_shortd_flatout_b(dst, &iv, 8, o.h, o.w, o.d, 2);
        else
          d2s_crd_shortd_flatout_h(dst, &iv, 8, o.h, o.w, o.d, 2);
      }
      return 0;
    }
  }
  // Reached by generic inputs and by croutons with another block size, a deeper input, an odd
  // output height or an offset start.
  d2s_loop<true>(out, in, bh, bw, Step<TOut, TIn>(out, in));
  return 0;
}

using namespace Tdefs;

#define DCR(T) OP_TABLE_ENTRY("z::DepthToSpace", "DepthToSpace", depth_to_space_ref_impl<CT<T>>)
#define CRD(T) OP_TABLE_ENTRY("z::DepthToSpace_crd", "DepthToSpace_crd", depth_to_space_crd_ref_impl<CT<T>>)
#define OPT(T) OP_TABLE_ENTRY("z::d2s_crd_opt", "d2s_crd_opt", d2s_crd_opt_impl<CT<T>>)
#define FLATOUT(TO, TI) \
  OP_TABLE_ENTRY("z::d2s_crd.shortD.flatout", "d2s_crd.shortD.flatout", d2s_crd_shortd_flatout_impl<CT<TO>, CT<TI>>)
// Thirteen types, shared by the DCR and CRD rows. The list has no trailing comma, so each use
// supplies its own.
#define ROWS(X)                                                                                                  \
  X(PlainFloat), X(QuantUint8), X(QuantUint8_TCM), X(QUint8Crouton_TCM), X(QUint8Crouton), X(QuantUint16),     \
      X(QuantUint16_TCM), X(QUint16Crouton_TCM), X(QUint16Crouton), X(F16Crouton), X(F16Crouton_TCM),         \
      X(PlainFloat16), X(PlainFloat16_TCM)

constexpr kora::op_table_row kDepthToSpaceOps[] = {
    OP_TABLE_ENTRY("z::DepthToSpace", "DepthToSpace", depth_to_space_ref_impl<Tensor>),
    ROWS(DCR),
    OP_TABLE_ENTRY("z::DepthToSpace_crd", "DepthToSpace_crd", depth_to_space_crd_ref_impl<Tensor>),
    ROWS(CRD),
    OP_TABLE_ENTRY("z::d2s_crd_opt", "d2s_crd_opt", d2s_crd_opt_impl<Tensor>),
    OPT(PlainFloat), OPT(QuantUint8), OPT(QuantUint8_TCM), OPT(QuantUint16), OPT(QuantUint16_TCM),
    OPT(PlainFloat16), OPT(PlainFloat16_TCM), OPT(QUint8Crouton), OPT(QUint8Crouton_TCM), OPT(QUint16Crouton),
    OPT(QUint16Crouton_TCM), OPT(F16Crouton), OPT(F16Crouton_TCM),
    OP_TABLE_ENTRY("z::d2s_crd.shortD.flatout", "d2s_crd.shortD.flatout",
                   (d2s_crd_shortd_flatout_impl<Tensor, Tensor>)),
    FLATOUT(QuantUint8, QUint8Crouton), FLATOUT(QuantUint8_TCM, QUint8Crouton_TCM),
    FLATOUT(QuantUint16, QUint16Crouton), FLATOUT(QuantUint16_TCM, QUint16Crouton_TCM),
    FLATOUT(PlainFloat16, F16Crouton), FLATOUT(PlainFloat16_TCM, F16Crouton_TCM),
};
// Three groups of one generic and thirteen typed rows make 42; the flat-output group adds one
// generic and six typed rows.
static_assert(std::size(kDepthToSpaceOps) == 49);

#undef DCR
#undef CRD
#undef OPT
#undef FLATOUT
#undef ROWS

}  // namespace

KDU_OP_TABLE(depth_to_space, kDepthToSpaceOps);

// ---- rule-time builders ----

#include "space_depth_builder_util.h"
#include "space_depth_builders.h"

namespace kdu_rewrite {

using namespace builder_util;

namespace {

// Matches by the exact op name, so the CRD forms do not count.
bool is_default_d2s(Replacement& rp, OpRef const& r) {
  static const kora::string_tag_t d2s = kora::make_opname("DepthToSpace", "z");
  return node_of(rp, r).name == d2s;
}

}  // namespace

// Input 0 is not examined: a node whose only DepthToSpace sits there, or that has fewer than two
// inputs, gives false.
bool d2s_feeds_node(Replacement& rp, OpDef const& node) {
  for (size_t i = 1; i < node.inputs.size(); ++i)
    if (is_default_d2s(rp, node.inputs[i])) return true;
  return false;
}

// Rebuilds the node with an AlignedSlice behind every default-order DepthToSpace input, input 0
// included; other inputs keep their reference and position. The new node reads the slices instead,
// so it no longer satisfies d2s_feeds_node.
OpRef d2s_insert_aligned_slice(Replacement& rp, OpDef const& node) {
  static const kora::string_tag_t slice = kora::make_opname("AlignedSlice", "z");
  std::vector<OpRef> ins;
  ins.reserve(node.inputs.size());
  for (OpRef const& r : node.inputs) {
    if (!is_default_d2s(rp, r)) {
      ins.push_back(r);
      continue;
    }
    OpDef const& d2s = node_of(rp, r);
    const unsigned zeros[4] = {0, 0, 0, 0};
    const OpRef origin = rp.gen_Shape_in_graph(d2s, 4, zeros);
    // The slice takes its output description from the DepthToSpace itself and starts at zero, so
    // it keeps the full shape.
    const OpDef like = d2s.make_output_exemplar(nullptr, nullptr);
    ins.push_back(kora::repl::gen_node(slice, {r, origin}, like, "z"));
  }
  return kora::repl::gen_node(node.name, ins, node, "z");
}

// CRD order is reached by two transposes, one per mode. Mode 0 brings the block column in front of
// the channels, and mode 1 then brings the block row in front of the widened row.
OpRef d2s_crd_strategy(Replacement& rp, OpRef const& out, OpRef const& in, OpRef const& block, int mode) {
  OpDef const& a = node_of(rp, out);
  OpDef const& b = node_of(rp, in);
  OpDef const& k = node_of(rp, block);
  uint32_t bh = 0, bw = 0;
  // Comes before the mode is looked at, so both plans can rely on bh and bw having been read.
  if (!strategy_inputs_fit(a, b, k) || !kora::read_block_values(rp.graph(), k, bh, bw))
    return kora::refused_transpose_strategy_constant(rp, a, kLogUnit, 572, 613);
  OutputDef const& o = a.output_def;
  OutputDef const& i = b.output_def;
  const uint32_t nh = i.dims[0] * i.dims[1];
  uint32_t dims[4];
  int32_t map[4];
  if (mode == 0) {
    // For a 1 x 4 x 5 x 32 input and 2 x 2 blocks this is 4, 5, 16, 2, transposed to 4, 5, 2, 16.
    const uint32_t d[4] = {nh, i.dims[2], bh * o.dims[3], bw};
    const int32_t m[4] = {0, 1, 3, 2};
    std::copy(d, d + 4, dims);
    std::copy(m, m + 4, map);
  } else if (mode == 1) {
    // Regroups the result of mode 0: in the same example 4, 10, 8, 2 becomes 4, 2, 10, 8, which is
    // the 1 x 8 x 10 x 8 output.
    const uint32_t d[4] = {nh, i.dims[2] * bw, o.dims[3], bh};
    const int32_t m[4] = {0, 3, 1, 2};
    std::copy(d, d + 4, dims);
    std::copy(m, m + 4, map);
  } else {
    // Returning here keeps dims and map from being used unfilled.
    return kora::unplanned_transpose_strategy_constant(rp, a, kLogUnit, 613);
  }
  return kora::make_transpose_strategy_constant(rp, a, kora::element_size_of(o.dtype), dims, map, kLogUnit, 613);
}

}  // namespace kdu_rewrite
