#pragma once
// What the quantised elementwise op files share: the parameter block as an
// input (its load-time check and the op class that applies it), the tiled
// body that serves every layout and broadcast, and the crouton geometry
// tests of the block-kernel fast paths.
//
// Fast-path geometry, decided here: a full operand is combined block by
// block with the output only when the two have the same block grid (equal
// padded dims and equal leading pads), and a broadcast operand is read at
// its blocks 0 .. D32 - 1 only when its batch, height and width are really 1
// and its pads are all 0 (its element (0, 0, 0, d) then sits at row 0,
// column 0 of block d / 32). The block's flags alone never select a kernel.
// Every other case takes the tiled body, which is right for any shapes.
#include <cstdint>

#include "elementwise_params.h"
#include "op/cost_function.h"
#include "op/typical_op.h"
#include "serialize/deserializer.h"
#include "tensor/concrete_tensor.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"

namespace kora::ew {

using Int32Block = ConcreteTensor<Tdefs::Int32>;

inline uint8_t const* block_bytes(Int32Block const& t) { return reinterpret_cast<uint8_t const*>(t.data_ptr()); }
inline uint16_t block_flags(Int32Block const& t) { return rd_u16(block_bytes(t), 2); }

// Whether t is a parameter block of the variant `code`: an Int32 flat
// tensor [1, 1, 1, N], N at least the variant's words, with that op code.
bool block_fits(Tensor const* t, uint16_t code);

// The tiled body over any layouts (one body per op code). Returns 0.
int tile_body(uint16_t code, Tensor& out, Tensor const& a, Tensor const& b, uint8_t const* blk);

template <typename T>
constexpr uint16_t code_of(unsigned oper) {
  return uint16_t(oper << 8 | unsigned(T::dtype));
}

template <unsigned Oper, typename TO, typename TA, typename TB>
int elementwise_tile_impl(ConcreteTensor<TO>& out, ConcreteTensor<TA> const& a, ConcreteTensor<TB> const& b,
                          Int32Block const& blk) {
  return tile_body(code_of<TO>(Oper), out, a, b, block_bytes(blk));
}

// Cost estimators of the tiled elementwise ops (no op table names them):
// the output's element count / 32; and the element count / 64 when the first
// input has the output's dims and the second has them too, or has batch and
// height 1, the output's depth and width x depth of at least 64 (2^50
// otherwise).
float elementwise_tile_cost(kora::cost_function_t const& self, Op const* op);
float elementwise_rows_cost(kora::cost_function_t const& self, Op const* op);

// Same four dims.
inline bool same_dims(Tensor const& x, Tensor const& y) {
  for (unsigned i = 0; i < 4; ++i)
    if (x.dim(i) != y.dim(i)) return false;
  return true;
}
inline uint64_t elements(Tensor const& t) {
  uint64_t n = 1;
  for (unsigned i = 0; i < 4; ++i) n *= t.dim(i);
  return n;
}

// In-block position of element (0, 0, 0, 0) of a crouton tensor, from its
// leading pads (elements).
template <typename T>
uint32_t start_offset(ConcreteTensor<T> const& t) {
  Shape<4> const& s = *t.shape();
  if constexpr (ConcreteTensor<T>::E == 1) {
    return (s.pad[3] & 31u) | (s.pad[2] & 7u) << 5 | (s.pad[1] & 7u) << 8;
  } else {
    return (s.pad[2] & 1u) | (s.pad[3] & 31u) << 1 | ((s.pad[2] >> 1) & 1u) << 6 | (s.pad[1] & 7u) << 7;
  }
}
template <typename T1, typename T2>
bool same_grid(ConcreteTensor<T1> const& x, ConcreteTensor<T2> const& y) {
  Shape<4> const &s = *x.shape(), &t = *y.shape();
  for (unsigned i = 0; i < 4; ++i)
    if (s.padded[i] != t.padded[i] || s.pad[i] != t.pad[i]) return false;
  return true;
}
// A 1 x 1 x 1 x D crouton with no pads whose depth equals `depth`.
template <typename T>
bool is_plain_111d(ConcreteTensor<T> const& t, unsigned depth) {
  Shape<4> const& s = *t.shape();
  return s.dims[0] == 1 && s.dims[1] == 1 && s.dims[2] == 1 && s.dims[3] == depth && s.pad[0] == 0 &&
         s.pad[1] == 0 && s.pad[2] == 0 && s.pad[3] == 0;
}
template <typename T>
uint32_t d32(ConcreteTensor<T> const& t) {
  return t.shape()->padded[3] / 32;
}
// Rows of a block that hold data (leading height pad within the block plus
// the height), as a count of 128-byte vectors of the 8-bit layout.
template <typename T>
uint32_t data_vectors(ConcreteTensor<T> const& t) {
  const uint32_t rows = (t.shape()->pad[1] & 7u) + t.dim(1);
  return rows >= 8 ? 16u : 2u * rows;
}

// The op class of a row whose last input is a parameter block of the
// variant Code: the block is checked when the record is read (or, for a
// reference resolved later, with the deferred input checks).
template <typename Base, uint16_t Code>
class BlockOp : public Base {
 public:
  using Base::Base;
  BlockOp(Graph& g, Deserializer& d) : Base(g, d) {
    Tensor const* blk = this->input(Base::n_inputs - 1);
    if (blk != nullptr && !block_fits(blk, Code)) d.fail_format("elementwise parameter block does not fit the op");
  }
  static bool inputs_match(Op const& op) {
    if (!Base::inputs_match(op)) return false;
    return block_fits(static_cast<BlockOp const&>(op).input(Base::n_inputs - 1), Code);
  }
};

}  // namespace kora::ew
