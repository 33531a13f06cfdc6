// z::SpaceToBatch (reference) and z::SpaceToBatch.opt: the offsets inside
// each spatial block move into the batch.
//
//   out (k * B + n, oh, ow, d) = in (n, oh * bh + i, ow * bw + j, d),  k = i * bw + j
//
// The input is already padded to whole blocks; the pads input is not read.
// Every body refuses a block below 1, an input height or width the block
// does not divide and an output shape other than [B * bh * bw, H / bh,
// W / bw, D] (-1, logged). The reference bodies requantise; the crouton
// bodies of the optimised op copy codes through the space-to-batch kernels
// (2 x 2, the fixed square 16-bit blocks on aligned data, the general forms
// for every other block and start code) when the output starts at a block
// origin and the input's depth on a slot; otherwise a code-copying loop.
#include <cstdint>

#include "kernels/layout_shuffle.h"
#include "kernels/rearrange_kernels.h"
#include "rearrange_paths.h"
#include "space_depth_common.h"

static constexpr char kLogUnit[] = "space_to_batch";

namespace {

using namespace kdu_sd;

bool s2b_fits(Dims4 i, Dims4 o, int32_t bh, int32_t bw) {
  if (bh < 1 || bw < 1) return NN_LOG("%s:60:ERROR:Block size must be >= 1, got %d x %d.\n", bh, bw), false;
  if (i.h % uint32_t(bh) != 0)
    return NN_LOG("%s:63:ERROR:Input height after padded %d must be divisible by block height %d.\n", int(i.h), bh),
           false;
  if (i.w % uint32_t(bw) != 0)
    return NN_LOG("%s:66:ERROR:Input width after padded %d must be divisible by block width %d.\n", int(i.w), bw),
           false;
  if (uint64_t(i.b) * uint32_t(bh) * uint32_t(bw) != o.b || o.h != i.h / uint32_t(bh) ||
      o.w != i.w / uint32_t(bw) || o.d != i.d)
    return NN_LOG("%s:69:ERROR:Output shape %ux%ux%ux%u does not fit the input and block\n", o.b, o.h, o.w, o.d),
           false;
  return true;
}

template <typename TT, typename S>
void s2b_loop(TT& out, TT const& in, uint32_t bh, uint32_t bw, S const& step) {
  const Dims4 i = dims4(in), o = dims4(out);
  const Elems<TT> src(in), dst(out);
  for (uint32_t b = 0; b < o.b; ++b) {
    const uint32_t g = b / i.b, ki = g / bw, kj = g % bw, n = b - g * i.b;
    for (uint32_t oh = 0; oh < o.h; ++oh)
      for (uint32_t ow = 0; ow < o.w; ++ow)
        for (uint32_t d = 0; d < i.d; ++d) step(dst.at(b, oh, ow, d), src.at(n, oh * bh + ki, ow * bw + kj, d));
  }
}

template <typename TT>
int s2b_body(TT& out, TT const& in, Tensor const& block) {
  if constexpr (std::is_same_v<TT, Tensor>) {
    if (!rank4_data(out) || !rank4_data(in)) return NN_LOG("%s:58:ERROR:Expected rank-4 tensors\n"), -1;
  }
  int32_t bh = 0, bw = 0;
  if (!block_from_tensor(block, bh, bw)) return NN_LOG("%s:59:ERROR:Block tensor holds no block size\n"), -1;
  const Dims4 i = dims4(in), o = dims4(out);
  if (!s2b_fits(i, o, bh, bw)) return -1;
  if (o.b == 0) return 0;
  s2b_loop(out, in, uint32_t(bh), uint32_t(bw), Step<TT, TT>(out, in));
  return 0;
}

template <typename T>
int s2b_ref_impl(T& out, T const& in, Tensor const& block, Tensor const&) {
  return s2b_body(out, in, block);
}

template <typename T>
int s2b_crouton(CT<T>& out, CT<T> const& in, CT<Tdefs::Int32> const& block) {
  int32_t w[2] = {0, 0};
  if (!int32_words(block, 2, w)) return NN_LOG("%s:59:ERROR:Block tensor holds fewer than 2 words\n"), -1;
  const Dims4 i = dims4(in), o = dims4(out);
  if (!s2b_fits(i, o, w[0], w[1])) return -1;
  if (o.b == 0) return 0;
  const uint32_t bh = uint32_t(w[0]), bw = uint32_t(w[1]);
  constexpr bool eight = crouton_cols<T> == 8;
  const uint32_t code = start_code(in);
  const uint32_t wpad = in.shape()->pad[2];
  const bool views_ok = starts_at_origin(out) && in.shape()->pad[3] % 32 == 0;
  const S2bPath path = s2b_crouton_path(eight, bh, bw, code, wpad, views_ok);
  if (path != S2bPath::loop) {
    // One kernel call per input batch; block offset k of batch n lands k
    // planes (B output batches of blocks) after output batch n.
    const uint32_t plane = kora::layout_ops::batch_entries<typename CT<T>::layout>(*out.shape()) * i.b;
    const int32_t P = int32_t(plane), sc = int32_t(code), h = int32_t(bh), w = int32_t(bw);
    for (uint32_t n = 0; n < i.b; ++n) {
      const CroutonView iv = batch_view(in, n, i.w, i.h, i.d);
      const CroutonView ov = path == S2bPath::k2x2 && eight
                                 ? batch_view(out, n, std::min((i.w + 1) / 2, o.w), std::min((i.h + 1) / 2, o.h), o.d)
                                 : batch_view(out, n, o.w, o.h, o.d);
      if constexpr (eight) {
        if (path == S2bPath::k2x2)
          space2x2tobatch_b(&ov, &iv, plane, code);
        else
          space_to_batch_crouton_b(&ov, &iv, 8, P, sc, h, w);
      } else {
        switch (path) {
          case S2bPath::k2x2: space2x2tobatch_h(&ov, &iv, plane, code); break;
          case S2bPath::fixed4: space4x4tobatch_h(&ov, &iv, P); break;
          case S2bPath::fixed8: space8x8tobatch_h(&ov, &iv, P); break;
          case S2bPath::fixed16: space16x16tobatch_h(&ov, &iv, P); break;
          case S2bPath::fixed24: space24x24tobatch_h(&ov, &iv, P); break;
          default: space_to_batch_crouton_h(&ov, &iv, P, sc, h, w); break;
        }
      }
    }
    return 0;
  }
  if (slot_copies(out, in)) {
    const Elems<CT<T>> src(in), dst(out);
    for (uint32_t b = 0; b < o.b; ++b) {
      const uint32_t g = b / i.b, ki = g / bw, kj = g % bw, n = b - g * i.b;
      for (uint32_t oh = 0; oh < o.h; ++oh)
        for (uint32_t ow = 0; ow < o.w; ++ow)
          copy_pixel(dst, Coord4{b, oh, ow, 0}, src, Coord4{n, oh * bh + ki, ow * bw + kj, 0}, i.d);
    }
    return 0;
  }
  s2b_loop(out, in, bh, bw, CopyStep<CT<T>>{});
  return 0;
}

template <typename T>
int s2b_opt_impl(T& out, T const& in, CT<Tdefs::Int32> const& block, Tensor const&) {
  if constexpr (crouton_tensor<T>)
    return s2b_crouton(out, in, block);
  else
    return s2b_body(out, in, static_cast<Tensor const&>(block));
}

using namespace Tdefs;

#define REF(T) OP_TABLE_ENTRY("z::SpaceToBatch", "SpaceToBatch", s2b_ref_impl<CT<T>>)
#define OPT(T) OP_TABLE_ENTRY("z::SpaceToBatch.opt", "SpaceToBatch.opt", s2b_opt_impl<CT<T>>)

constexpr kora::op_table_row kSpaceToBatchOps[] = {
    OP_TABLE_ENTRY("z::SpaceToBatch", "SpaceToBatch", s2b_ref_impl<Tensor>),
    REF(PlainFloat), REF(PlainFloat16), REF(QuantUint8), REF(QuantUint8_TCM), REF(QuantUint16), REF(QuantUint16_TCM),
    OP_TABLE_ENTRY("z::SpaceToBatch.opt", "SpaceToBatch.opt", s2b_opt_impl<Tensor>),
    OPT(QuantUint8), OPT(QuantUint8_TCM), OPT(QuantUint16), OPT(QuantUint16_TCM), OPT(PlainFloat16),
    OPT(PlainFloat16_TCM), OPT(QUint8Crouton), OPT(QUint8Crouton_TCM), OPT(QUint16Crouton),
    OPT(QUint16Crouton_TCM), OPT(F16Crouton_TCM), OPT(F16Crouton),
};
static_assert(std::size(kSpaceToBatchOps) == 20);

#undef REF
#undef OPT

}  // namespace

KDU_OP_TABLE(space_to_batch, kSpaceToBatchOps);
