// z::Slice_shape, z::Slice_reduce_batch and z::Slice_contig.tcm: a box cut out
// of a tensor, its start corner and its extent given as shape tensors.
//
//   Slice_shape         rank 4; a size of 0 runs to the end of the input;
//                       generic tensors requantise through the interfaces,
//                       float32 words are copied, 8-bit croutons requantised
//                       code by code (copied when the encodings agree);
//   Slice_reduce_batch  rank-5 input, index a0 of the outermost dim fixed,
//                       the second dim becoming the output's batch;
//   Slice_contig.tcm    flat TCM tensors whose box is one contiguous run of
//                       each input batch: one copy per batch.
//
// Start and size come with the blob, so the box is checked at load: it must
// lie inside the input and the output must hold it (the contiguous form also
// needs a contiguous box of exactly the output's storage per batch).
#include <array>
#include <cstdint>
#include <cstring>

#include "kernels/data_movement.h"
#include "reshape_scatter_common.h"
#include "slice_copy.h"
#include "tensor/tensor_shape.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "slice";

namespace {

using namespace kora::reshape_scatter;

// One row copier per element size: each output batch one contiguous run of
// the input starting at the box's corner in the matching input batch.
template <unsigned E>
void slice_contiguous_copy(Shape<4> const& os, void* out, Shape<4> const& is, void const* in, S4 const& start) {
  const uint64_t b0 = start.dim(0), h0 = start.dim(1), w0 = start.dim(2), d0 = start.dim(3);
  auto const* src = static_cast<uint8_t const*>(in) + E * (((b0 * is.padded[1] + h0) * is.padded[2] + w0) * is.padded[3] + d0);
  const uint64_t total = uint64_t(E) * os.padded[0] * os.padded[1] * os.padded[2] * os.padded[3];
  const uint32_t Bo = os.dims[0];
  if (Bo == 1) {
    vmemcpy_h(out, src, int32_t(total));
    return;
  }
  if (Bo == 0) return;
  const uint64_t per = total / Bo, in_batch = uint64_t(E) * is.padded[1] * is.padded[2] * is.padded[3];
  for (uint32_t i = 0; i < Bo; ++i) vmemcpy_h(static_cast<uint8_t*>(out) + i * per, src + i * in_batch, int32_t(per));
}

template <typename T>
GraphStatus slice_contiguous_impl(CT<T>& out, CT<T> const& in, S4 const& start, S4 const&) {
  slice_contiguous_copy<elem_bytes<T>>(*out.shape(), out.data_ptr(), *in.shape(), in.data_ptr(), start);
  return 0;
}

// ---- record checks ----

inline Tensor const& op_arg(Op const& op, unsigned i) { return *op.get_input_output(i, true); }

bool box_inside(Tensor const& in, unsigned first, uint64_t const* s, uint64_t const* n) {
  for (unsigned i = 0; i < 4; ++i)
    if (n[i] != 0 && s[i] + n[i] > in.dim(first + i)) return false;
  return true;
}

bool shape_fits(Op const& op) {
  Tensor const &out = op_out(op), &in = op_in(op), &st = op_arg(op, 1), &sz = op_arg(op, 2);
  const Box4 x = box_of(in, st, sz);
  const bool empty = x.n[0] == 0 || x.n[1] == 0 || x.n[2] == 0 || x.n[3] == 0;
  bool ok = empty || box_inside(in, 0, x.s.data(), x.n.data());
  for (unsigned i = 0; ok && !empty && i < 4; ++i) ok = out.dim(i) >= x.n[i];
  if (!ok) {
    NN_LOG("%s:80:ERROR:slice box at (%u, %u, %u, %u) does not fit the input or the output\n", st.dim(0), st.dim(1),
           st.dim(2), st.dim(3));
    return false;
  }
  return true;
}

bool reduce_batch_fits(Op const& op) {
  Tensor const &out = op_out(op), &in = op_in(op), &st = op_arg(op, 1), &sz = op_arg(op, 2);
  const uint64_t n[4] = {sz.dim(0), sz.dim(1), sz.dim(2), sz.dim(3)};
  if (n[0] == 0 || n[1] == 0 || n[2] == 0 || n[3] == 0) return true;
  const uint64_t s[4] = {st.dim(1), st.dim(2), st.dim(3), st.dim(4)};
  bool ok = st.dim(0) < in.dim(0) && box_inside(in, 1, s, n);
  for (unsigned i = 0; ok && i < 4; ++i) ok = out.dim(i) >= n[i];
  if (!ok) {
    NN_LOG("%s:82:ERROR:reduce-batch slice box does not fit the input or the output\n");
    return false;
  }
  return true;
}

// The box is a contiguous run of each input batch when every dim inside the
// first partial one is whole; the output's padded batch must be exactly it.
template <typename T>
bool contig_fits(CT<T>& out, CT<T> const& in, S4 const& st, S4 const& sz) {
  Shape<4> const &os = *out.shape(), &is = *in.shape();
  const Box4 x = box_of(in, st, sz);
  bool ok = os.padded[0] != 0 && os.dims[0] == os.padded[0];
  uint64_t per = 1;
  for (unsigned i = 1; i < 4; ++i) per *= os.padded[i];
  ok = ok && x.n[0] == os.dims[0] && x.n[1] * x.n[2] * x.n[3] == per;
  // Inner dims: once a dim is partial, every outer one (below batch) must be 1.
  bool partial = false;
  for (int i = 3; ok && i >= 1; --i) {
    if (partial && x.n[unsigned(i)] != 1) ok = false;
    if (x.n[unsigned(i)] != is.padded[unsigned(i)]) partial = true;
  }
  for (unsigned i = 0; ok && i < 4; ++i) ok = x.s[i] + x.n[i] <= (i == 0 ? is.dims[0] : is.padded[i]);
  if (!ok && (x.n[0] != 0 || os.dims[0] != 0)) {
    NN_LOG("%s:84:ERROR:contiguous slice box is not one run of the output's size in each input batch\n");
    return false;
  }
  return true;
}

using namespace Tdefs;

template <auto F, bool (*Fits)(Op const&)>
using Checked = CheckedOp<kora::TypicalOp<F, 0x4u>, Fits>;

#define SHAPE(T) OP_TABLE_ENTRY_CLASS("z::Slice_shape", "Slice_shape", nullptr, Checked<&slice_shape_impl<T>, &shape_fits>)
#define RB(O, I, F)                                                   \
  OP_TABLE_ENTRY_CLASS("z::Slice_reduce_batch", "Slice_reduce_batch", nullptr, \
                       CheckedOp<kora::TypicalOp<&slice_shape_reduce_batch_impl<I, O>, F>, &reduce_batch_fits>)
#define CONTIG(T)                                                         \
  OP_TABLE_ENTRY_CLASS("z::Slice_contig.tcm", "Slice_contig.tcm", nullptr, \
                       kora::TypedCheckedOp<&slice_contiguous_impl<T>, 0x4u, &contig_fits<T>>)

constexpr kora::op_table_row kSliceOps[] = {
    SHAPE(Tensor),
    SHAPE(CT<PlainFloat>),
    SHAPE(CT<QUint8Crouton>),
    RB(Int32, Int32_5D, 0x4u),
    RB(QuantUint8, QuantUint8_5D, 0x4u),
    RB(QuantUint16, QuantUint16_5D, 0x4u),
    RB(PlainFloat16, PlainFloat16_5D, 0x4u),
    RB(PlainFloat, PlainFloat5D, 0x4u),
    RB(QuantUint8_TCM, QuantUint8_5D_TCM, 0x0u),
    CONTIG(QuantUint8_TCM),
    CONTIG(QuantInt8_TCM),
    CONTIG(QuantUint16_TCM),
    CONTIG(PlainFloat16_TCM),
    CONTIG(PlainFloat_TCM),
    CONTIG(Int32_TCM),
};
static_assert(std::size(kSliceOps) == 15, "the slice op table has 15 entries");

#undef SHAPE
#undef RB
#undef CONTIG

}  // namespace

KDU_OP_TABLE(slice_ops, kSliceOps);
