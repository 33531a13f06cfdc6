#pragma once
// Allocation hooks of the ops that present an input's memory as their output
// (format relabels, in-place flatten): the output is a second tensor object
// of its own type, shape and interface over the input's storage.
#include "alloc/allocator.h"
#include "op/op.h"
#include "tensor/tensor.h"

namespace kora::layout_ops {

// Flat output: takes the input's data pointer (null while the input has
// none). Nothing is reserved for the output.
template <typename OpT>
GraphStatus no_translate_inplace_alloc(OpT& op) {
  Tensor* in = const_cast<Tensor*>(op.input(0));
  op.output(0)->set_raw_data_despite_danger(in->raw_data());
  return 0;
}

// Crouton output: in the allocator mode that turns planned block entries into
// addresses (1), the output asks for its blocks, which the plan places on the
// input's; in every other mode nothing happens. The input's table is never
// copied.
template <typename OpT>
GraphStatus no_translate_inplace_crouton_alloc(OpT& op) {
  Allocator* a = graph_allocator(*op.graph());
  if (a != nullptr && a->mode() == Allocator::Mode1) op.output(0)->allocate_func(*a, 0);
  return 0;
}

}  // namespace kora::layout_ops
