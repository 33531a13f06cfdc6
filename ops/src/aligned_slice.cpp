// z::AlignedSlice: a four-dimensional window of the input, origin given by a
// shape tensor and extent by the output's dims: output (b, h, w, d) = input
// (sb + b, sh + h, sw + w, sd + d).
//
// Crouton instances take a block path where the window allows it and the
// two tensors share one encoding (float16 always does):
//   sd = 0                         realignment kernels, one call per batch;
//   a depth window of an input of  a depth shift block by block (both tables
//   at most 32 channels            listing the same blocks), channels D to 31
//                                  of every group set to 0;
// and go element by element otherwise, requantising quantised codes (flat
// and generic instances always take the element path).
//
// "AlignedSlice_free": in-place forms that run nothing; their allocation hook
// gives the output its blocks in allocator mode 1 only.
//
// The window comes with the blob and is checked at load: it must lie inside
// the input.
#include <cstdint>
#include <cstring>

#include "alloc/allocator.h"
#include "depth_shift.h"
#include "kernels/crouton_packing.h"
#include "reshape_scatter_common.h"
#include "tensor/tensor_shape.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "aligned_slicepad";

namespace {

using namespace kora::reshape_scatter;
using S4 = TensorShape<4>;

template <typename T>
void element_path(T& out, T const& in, S4 const& start) {
  const uint64_t B = out.dim(0), H = out.dim(1), W = out.dim(2), D = out.dim(3);
  const uint64_t sb = start.dim(0), sh = start.dim(1), sw = start.dim(2), sd = start.dim(3);
  if constexpr (std::is_same_v<T, Tensor>) {
    Interface const &qi = *in.interface(), &qo = *out.interface();
    for (uint64_t b = 0; b < B; ++b)
      for (uint64_t h = 0; h < H; ++h)
        for (uint64_t w = 0; w < W; ++w)
          for (uint64_t d = 0; d < D; ++d)
            qo.write_float(at4(out, b, h, w, d), qi.read_float(at4(in, sb + b, sh + h, sw + w, sd + d)));
  } else {
    using E = typename T::element_type;
    const CodeStep<E> step(out, in, is_quantised<typename T::tdef>);
    for (uint64_t b = 0; b < B; ++b)
      for (uint64_t h = 0; h < H; ++h)
        for (uint64_t w = 0; w < W; ++w)
          for (uint64_t d = 0; d < D; ++d) step(at4(out, b, h, w, d), at4(in, sb + b, sh + h, sw + w, sd + d));
  }
}

template <typename L>
bool pads_on_blocks(Shape<4> const& s) {
  return s.pad[1] % 8 == 0 && s.pad[2] % L::block_cols == 0 && s.pad[3] % 32 == 0;
}

// Realignment: one kernel call per output batch.
template <typename L>
void realign_path(LayoutTensor<L>& out, LayoutTensor<L> const& in, uint32_t sb, uint32_t sh, uint32_t sw) {
  Shape<4> const &is = *in.shape(), &os = *out.shape();
  constexpr uint32_t bw = L::block_cols;
  const uint32_t r = (sh + is.pad[1]) % 8, c = (sw + is.pad[2]) % bw;
  const uint32_t hb = is.padded[1] / 8, wb = is.padded[2] / bw, db = is.padded[3] / 32;
  const uint32_t B = os.dims[0];
  for (uint32_t b = 0; b < B; ++b) {
    const uint32_t first =
        (((sb + b + is.pad[0]) * hb + (sh + is.pad[1]) / 8) * wb + (sw + is.pad[2]) / bw) * db + is.pad[3] / 32;
    const CroutonView iv = view_at(in, first, 0, 0, 0);
    const CroutonView ov = view_at(out, first_block_of_batch<L>(os, b), os.dims[2], os.dims[1], os.dims[3]);
    if constexpr (L::elem_bytes == 1) {
      crouton_realign_hw_b(&ov, &iv, (r << 3) | c);
    } else {
      crouton_realign_hw_h(&ov, &iv, c, r);
    }
  }
}

// Depth shift: output block i from input block i, every 128-byte vector
// moved down by sd channels and masked to the first D channels.
template <typename L>
void depth_shift_path(LayoutTensor<L>& out, LayoutTensor<L> const& in, uint32_t sd) {
  constexpr uint32_t E = L::elem_bytes;
  const uint32_t D = out.shape()->dims[3];
  // Per 128-byte vector: 8-bit, four 32-byte column groups; 16-bit, one
  // column pair of 4-byte channel slots.
  const uint32_t group = E == 1 ? 32 : 128, keep = E == 1 ? D : 4 * D, shift = E == 1 ? sd : 4 * sd;
  const uint32_t n = out.blocktab_len();
  for (uint32_t i = 0; i < n; ++i) {
    auto* o = static_cast<uint8_t*>(out.blocktab_ptr()[i]);
    auto const* p = static_cast<uint8_t const*>(in.blocktab_ptr()[i]);
    if (o == nullptr || p == nullptr) continue;
    kdu::movement::depth_shift_block(o, p, group, keep, shift);
  }
}

template <typename T>
int aligned_slice(T& out, T const& in, S4 const& start) {
  if constexpr (!std::is_same_v<T, Tensor>) {
    using Td = typename T::tdef;
    using L = typename Td::layout;
    if constexpr (L::chunked) {
      Shape<4> const &is = *in.shape(), &os = *out.shape();
      const uint32_t sb = start.dim(0), sh = start.dim(1), sw = start.dim(2), sd = start.dim(3);
      if (os.dims[0] == 0) return 0;
      const bool same = Td::dtype == DType::Float16 || same_encoding(out, in);
      if (same && sd == 0 && is.pad[3] % 32 == 0 && pads_on_blocks<L>(os)) {
        realign_path(out.layout_base(), in.layout_base(), sb, sh, sw);
        return 0;
      }
      bool same_blocks = true;
      for (unsigned i = 0; i < 4; ++i) same_blocks = same_blocks && is.padded[i] == os.padded[i] && is.pad[i] == os.pad[i];
      if (same && sd > 0 && sb == 0 && sh == 0 && sw == 0 && is.dims[3] <= 32 && sd + os.dims[3] <= is.dims[3] &&
          pads_on_blocks<L>(is) && same_blocks) {
        depth_shift_path(out.layout_base(), in.layout_base(), sd);
        return 0;
      }
    }
  }
  element_path(out, in, start);
  return 0;
}

template <typename T>
int already_aligned_slice(T&, T const&, S4 const&) {
  return 0;
}

template <typename OpT>
GraphStatus already_aligned_slice_alloc(OpT& op) {
  kora::Allocator* a = graph_allocator(*op.graph());
  if (a != nullptr && a->mode() == kora::Allocator::Mode1) op.output(0)->allocate_func(*a, 0);
  return 0;
}

bool window_inside(Op const& op) {
  Tensor const &out = op_out(op), &in = op_in(op), &st = *op.get_input_output(1, true);
  if (out.rank() != 4 || in.rank() != 4) return false;
  bool empty = false;
  for (unsigned i = 0; i < 4; ++i) empty = empty || out.dim(i) == 0;
  if (empty) return true;
  for (unsigned i = 0; i < 4; ++i)
    if (uint64_t(st.dim(i)) + out.dim(i) > in.dim(i)) {
      NN_LOG("%s:60:ERROR:aligned slice window at (%u, %u, %u, %u) of (%u, %u, %u, %u) leaves the input\n", st.dim(0),
             st.dim(1), st.dim(2), st.dim(3), out.dim(0), out.dim(1), out.dim(2), out.dim(3));
      return false;
    }
  return true;
}

using namespace Tdefs;

#define SLICE(T)                                                   \
  OP_TABLE_ENTRY_CLASS("z::AlignedSlice", "AlignedSlice", nullptr, \
                       CheckedOp<kora::TypicalOp<&aligned_slice<T>, 0x4u>, &window_inside>)
template <typename T>
using FreeBase = kora::TypicalOp<&already_aligned_slice<CT<T>>, 0x200u>;
#define FREE(T) \
  OP_TABLE_ENTRY_CLASS("z::AlignedSlice", "AlignedSlice_free", nullptr, PlacementOp<FreeBase<T>, &already_aligned_slice_alloc<FreeBase<T>>>)

constexpr kora::op_table_row kAlignedSliceOps[] = {
    SLICE(CT<QUint8Crouton_TCM>),  SLICE(CT<QUint8Crouton>), SLICE(CT<QUint16Crouton_TCM>), SLICE(CT<QUint16Crouton>),
    SLICE(CT<QuantUint8>),         SLICE(CT<QuantUint16>),   SLICE(Tensor),                 SLICE(CT<F16Crouton_TCM>),
    SLICE(CT<F16Crouton>),         SLICE(CT<PlainFloat16>),  FREE(QUint8Crouton_TCM),       FREE(QUint16Crouton_TCM),
    FREE(F16Crouton_TCM),          FREE(QuantUint8),         FREE(QuantUint16),             FREE(QuantUint8_TCM),
    FREE(QuantUint16_TCM),
};
static_assert(std::size(kAlignedSliceOps) == 17, "ten copying and seven in-place aligned slices");

#undef SLICE
#undef FREE

}  // namespace

KDU_OP_TABLE(aligned_slice, kAlignedSliceOps);
