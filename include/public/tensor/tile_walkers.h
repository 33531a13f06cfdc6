#pragma once
// Layout-independent walkers that copy or transform whole rank-4 tensors tile
// by tile through the tensors' read_tile / write_tile. When the destination
// keeps its data in tile-shaped blocks (tile_support_bits 0x20) and answers
// probes with pointers into them, every aligned tile is read straight into
// the destination's storage.
#include <cstdint>

#include "tensor/tensor.h"
#include "tensor/tile.h"

namespace tileExt {

// Turns one input tile into one output tile of the same geometry.
class UnaryTileFunctor {
 public:
  virtual void process_tile(void* out, void const* in, unsigned rows) const = 0;

 protected:
  ~UnaryTileFunctor() = default;
};

// Copies src into dst over dst's extent (E = 1, 2, 4: the element size of
// both tensors). src must cover dst's extent in every dimension, or have
// size 1 there with flag 0x80 (broadcast); otherwise the mismatch is logged,
// nothing is copied and the answer is 2. The caller's flags apply to the
// source reads only; the writes carry the row count alone. Answers 0.
template <unsigned E>
int raw_copy_by_tiles(Tensor& dst, Tensor const& src, unsigned flags);

// dst = f applied tile by tile to src; same requirements and answers.
template <unsigned E>
int unary_by_tiles(Tensor& dst, Tensor const& src, UnaryTileFunctor const& f, unsigned flags);

extern template int raw_copy_by_tiles<1>(Tensor&, Tensor const&, unsigned);
extern template int raw_copy_by_tiles<2>(Tensor&, Tensor const&, unsigned);
extern template int raw_copy_by_tiles<4>(Tensor&, Tensor const&, unsigned);
extern template int unary_by_tiles<1>(Tensor&, Tensor const&, UnaryTileFunctor const&, unsigned);
extern template int unary_by_tiles<2>(Tensor&, Tensor const&, UnaryTileFunctor const&, unsigned);
extern template int unary_by_tiles<4>(Tensor&, Tensor const&, UnaryTileFunctor const&, unsigned);

}  // namespace tileExt
