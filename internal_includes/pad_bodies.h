#pragma once
// The implementations of the pad op table (ops/src/pad.cpp), defined in the
// family's body files and instantiated there for the table's types, and the
// allocation hooks of its placement rows.
#include "alloc/allocator.h"
#include "op/op.h"
#include "pad_ops.h"

namespace kora::pad_ops {

// Types of z::Pad and z::Pad_value (typed forms).
#define KDU_PAD_TYPES(X) \
  X(PlainFloat) X(PlainFloat16) X(F16Crouton) X(QUint8Crouton) X(QUint16Crouton) X(QuantInt32) X(QInt32Crouton)

template <typename T>
int pad_impl(CT<T>& out, CT<T> const& in, Tensor const& pads);
template <typename T>
int pad_value_impl(CT<T>& out, CT<T> const& in, Tensor const& pads, Tensor const& value);
int pad_impl_generic(Tensor& out, Tensor const& in, Tensor const& pads);
int pad_value_impl_generic(Tensor& out, Tensor const& in, Tensor const& pads, Tensor const& value);

struct ByteCodeMap;
struct Requant;

// The pad bodies' copy forms, for conversions that keep every code: the
// output's dims padded by before (leading amounts) from the input, every
// other cell holding pad. Crouton types by block-row rectangles (or tiles
// where the output's blocks hold no cells past its dims), flat ones by row
// copies. codes (8-bit croutons): the input's codes mapped through it on
// the way, by the block-row rectangles.
template <typename T>
void pad_crouton_copy(CT<T>& out, CT<T> const& in, uint32_t const* before, elem_t<T> pad,
                      ByteCodeMap const* codes = nullptr);
// The same for 32-bit croutons, every code requantised by q (AVX2 and FMA).
template <typename T>
void pad_crouton_requant(CT<T>& out, CT<T> const& in, uint32_t const* before, elem_t<T> pad, Requant const& q);
template <typename T>
void pad_flat_copy(CT<T>& out, CT<T> const& in, uint32_t const* before, elem_t<T> pad);
// The same for 16-bit croutons by half rows (column pairs), with AVX2: the
// codes copied as stored, or requantised by q (AVX2 and FMA); pad the
// stored code of the pad. False, writing nothing, where the form does not
// run (the input's and the output's channel groups not lined up, or the CPU
// without those).
template <typename T>
bool pad_crouton16_pairs(CT<T>& out, CT<T> const& in, uint32_t const* before, uint16_t pad, Requant const* q);
// The slice-pad of a 16-bit crouton by the same form: the cells [0, z) of
// the output, cell x copying input cell x + s where that lies inside the
// input, else taking pad[w mod 2][d mod 32]. False as above.
template <typename T>
bool slicepad_crouton16_pairs(CT<T>& out, CT<T> const& in, uint32_t const* z, int64_t const* s,
                              uint16_t const (*pad)[32]);

// Slice-pad, element by element.
#define KDU_SLICEPAD_TYPES(X) \
  X(PlainFloat) X(QUint8Crouton) X(QUint16Crouton) X(QInt32Crouton) X(Int32Crouton) X(F16Crouton)
#define KDU_SLICEPAD5_TYPES(X) X(QuantUint8_5D) X(PlainFloat5D) X(PlainFloat16_5D)

template <typename T>
int slicepad_shape_impl(CT<T>& out, CT<T> const& in, Shape4 const& pad_before, Shape4 const& window_start,
                        Shape4 const& out_size, Tensor const& pad_value);
int slicepad_shape_impl_generic(Tensor& out, Tensor const& in, Shape4 const& pad_before, Shape4 const& window_start,
                                Shape4 const& out_size, Tensor const& pad_value);
template <typename T>
int slicepad_shape_5d_impl(CT<T>& out, CT<T> const& in, Shape5 const& pad_before, Shape5 const& window_start,
                           Shape5 const& out_size, CT<Tdefs::Int32> const& pad_value);

// Slice-pad by block copies (flat T) or by tiles (crouton T); U is the
// pad-value crouton type.
template <typename T, typename U>
int slicepad_shape_va_impl(CT<T>& out, CT<T> const& in, Shape4 const& pad_before, Shape4 const& window_start,
                           Shape4 const& out_size, CT<U> const& pad_value);

// The "_free" relabellings: never run.
template <typename T>
int slicepad_croutons_inplace_tcm(CT<T>&, CT<T> const&, Shape4 const&, Shape4 const&, Shape4 const&,
                                  CT<T> const&) {
  return 0;
}
template <typename T>
int genpad_croutons_inplace_tcm(CT<T>&, Shape4 const&, CT<T> const&) {
  return 0;
}

// Allocation hook of the in-place slice-pad and generated-pad rows: the
// output allocates its storage in allocator mode 1 only.
template <typename OpT>
GraphStatus slicepad_inplace_alloc_notreally(OpT& op) {
  Allocator* a = graph_allocator(*op.graph());
  if (a != nullptr && a->mode() == Allocator::Mode1) op.output(0)->allocate_func(*a, 0);
  return 0;
}
template <typename OpT>
GraphStatus genpad_inplace_alloc_notreally(OpT& op) {
  return slicepad_inplace_alloc_notreally(op);
}

// ---- pad-zap ----

template <typename T>
using layout_of = typename CT<T>::layout;
template <typename T>
using ytensor = LayoutTensor<layout_of<T>>;

template <typename T>
int padzap_inplace_impl(CT<T>& out, CT<T> const& in, ytensor<T> const& y);
template <typename T>
GraphStatus padzap_do_nothing(CT<T>&, CT<T> const&, ytensor<T> const&) {
  return 0;
}
template <typename T>
int compat_padzap(CT<T>& out, CT<T> const& in);
template <typename T>
int compat_maxpool_padzap(CT<T>& out, CT<T> const& in);
template <typename T>
GraphStatus compat_free_padzap(CT<T>&, CT<T> const&) {
  return 0;
}
GraphStatus padzap_generic(Tensor& out, Tensor const& in, Tensor const& y);
GraphStatus compat_padzap_generic(Tensor& out, Tensor const& in);
int crouton_of_zero(CT<Tdefs::Int32Crouton>& out, Tensor const& in);
// The input's element (0, 0, 0, 0) in half precision, zero-extended, as the
// output's first element (the row "ConvertFp16Padding@fi.t", which has no
// factory).
int convert_fp16_padding_impl(CT<Tdefs::Int32>& out, Tensor const& in);

// The kernel, one per layout: every border block of out (by in's block
// grid) becomes in's block with its top, bottom, left and right pad cells
// set to the fill (y's logical first element when y is given, else the low
// bits of fill). Returns false, writing nothing, when out's block table
// does not cover in's grid or a border block is missing.
template <typename L>
bool padzap_crouton(LayoutTensor<L>& out, Shape<4> const& shape, void* const* blocks, LayoutTensor<L> const* y,
                    uint32_t fill);

// Load check of the pad-zap rows (leading pads below one block, out's grid
// covering in's).
bool padzap_fits(Op const& op);
// Load check of padzap_generic and compat_padzap_generic.
bool padzap_generic_fits(Op const& op);

// The pad descriptor word of a crouton input (top, bottom, left, right
// bytes) and the fill flags of a layout.
template <typename L>
uint32_t padzap_descriptor(Shape<4> const& s);
template <typename L>
constexpr uint32_t padzap_fill_flags = L::block_cols == 8 ? 0x09u : L::block_cols == 4 ? 0x10u : 0x0Cu;

struct FillLookup {
  bool found = false;
  uint32_t value = 0;
};
// The fill value of a layout operand: its first element, when its block
// table and shape are set, its shape's flag bit 0 is set and its DType is dt.
FillLookup padzap_fill_value(Tensor const& y, DType dt);

// The placement of a pad-zap output (see padzap_inplace_alloc).
template <typename L>
void padzap_place(Allocator& a, unsigned long long op_id, LayoutTensor<L>& out, LayoutTensor<L> const& in,
                  Tensor const& y);

// Allocation hook of the pad-zap rows with a layout operand. Mode 1: the
// output allocates its own storage. Mode 4 (a loaded graph, plan complete):
// nothing, so a block table read from a blob is kept. Other modes: the
// output takes the input's height and width pads, and the planner is told
// which blocks it shares with the input and how to fill the others.
template <typename L, typename OpT>
GraphStatus padzap_inplace_alloc(OpT& op) {
  Allocator* a = graph_allocator(*op.graph());
  if (a == nullptr) return 0;
  Tensor* out = op.output(0).get();
  if (a->mode() == Allocator::Mode1) {
    out->allocate_func(*a, 0);
    return 0;
  }
  if (a->mode() == Allocator::AllocComplete) return 0;
  auto& o = static_cast<LayoutTensor<L>&>(*out);
  auto const& in = static_cast<LayoutTensor<L> const&>(*op.input(0));
  // The op's id from the graph's op table (an op outside it has none).
  auto& map = op.graph()->op_map();
  auto* slot = map.find(&op);
  const unsigned long long id = slot == map.end_marker() ? 0ull : slot->value.id;
  padzap_place<L>(*a, id, o, in, *op.input(1));
  return 0;
}

}  // namespace kora::pad_ops
