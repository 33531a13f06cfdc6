#pragma once
// Shared pieces of the layout and staging op families (relabels, flat and
// crouton translation, flatten, staging between main memory and TCM).
//
// Contract decided here for every op of these families: what an op reads
// and writes is sized by the tensors a prepared blob gives it, so the sizes
// are checked where the op record is read. An op whose output cannot hold
// what the op writes, or whose input cannot supply what it reads, is refused
// as a bad blob with a logged message (kora::LoadCheckedOp), before any run. The
// check of an op whose input is a tensor written later in the blob runs once
// the blob's reference table is read, with the op's type checks.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "graph/graph.h"
#include "kernels/kernel_conventions.h"
#include "op/load_checked_op.h"
#include "op/op_table.h"
#include "saturate.h"
#include "tensor/concrete_tensor.h"
#include "tensor/layout_crouton.h"
#include "tensor/layout_weight.h"
#include "tensor/tdefs_flat.h"

namespace kora::layout_ops {

template <typename T>
using CT = ConcreteTensor<T>;

template <typename T>
constexpr unsigned elem_bytes = unsigned(sizeof(typename CT<T>::element_type));

// The op's one input and one output.
inline Tensor const& op_in(Op const& op) { return *op.get_input_output(0, true); }
inline Tensor const& op_out(Op const& op) { return *op.get_input_output(0, false); }

template <typename Base, bool (*Fits)(Op const&)>
using CheckedOp = kora::LoadCheckedOp<Base, Fits>;

// Product of the first n padded dims of a tensor's shape.
template <typename L>
uint64_t padded_product(LayoutTensor<L> const& t) {
  uint64_t n = 1;
  for (unsigned i = 0; i < L::rank; ++i) n *= t.shape()->padded[i];
  return n;
}
inline uint64_t dims_product(Tensor const& t) {
  uint64_t n = 1;
  for (unsigned i = 0; i < t.rank(); ++i) n *= t.dim(i);
  return n;
}

// Crouton geometry of a layout: columns per block.
template <typename L>
constexpr uint32_t crouton_cols = L::block_cols;

// Table entry of the block holding logical element (b, 0, 0, 0) of batch b of
// a crouton tensor (leading pads applied).
template <typename L>
uint32_t first_block_of_batch(Shape<4> const& s, uint32_t b) {
  constexpr uint32_t cw = crouton_cols<L>;
  const uint32_t db = s.padded[3] / 32, wb = s.padded[2] / cw, hb = s.padded[1] / 8;
  return (((b + s.pad[0]) * hb + s.pad[1] / 8) * wb + s.pad[2] / cw) * db + s.pad[3] / 32;
}

// The view of a crouton tensor starting at the table entry `first`.
template <typename L>
CroutonView view_at(LayoutTensor<L> const& t, uint32_t first, uint32_t w, uint32_t h, uint32_t d) {
  Shape<4> const& s = *t.shape();
  constexpr uint32_t cw = crouton_cols<L>;
  const uint32_t db = s.padded[3] / 32;
  return CroutonView{kdu::kernels::view_word(t.blocktab_ptr() + first), db, (s.padded[2] / cw) * db, w, h, d};
}

// Table entries of one padded batch of a crouton tensor.
template <typename L>
uint32_t batch_entries(Shape<4> const& s) {
  return (s.padded[1] / 8) * (s.padded[2] / crouton_cols<L>) * (s.padded[3] / 32);
}

// A quantised code x of interface (zi, si) re-expressed in interface
// (zo, 1 / so = ro): t = si * (x - zi) in single precision (the difference
// exact), then
// fma(t, ro, zo) rounded to nearest, ties to even, saturated to E's range
// (NaN gives 0, then the range).
template <typename E>
E requantize_code(int32_t x, int32_t zi, float si, int32_t zo, float ro) {
  // The difference in double: the offset is a blob value of any size.
  const float t = si * float(double(x) - double(zi));
  const int32_t q = kora::sat_round_even<int32_t>(std::fma(t, ro, float(zo)));
  return E(std::clamp<int32_t>(q, int32_t(std::numeric_limits<E>::min()), int32_t(std::numeric_limits<E>::max())));
}

}  // namespace kora::layout_ops
