// Whether an op reads or writes a tensor that holds elements and has no
// storage to hold them in: a block pointer that is null or the marker
// address 2, or a shape-only tensor (dims and nothing else) as the output of
// an op that computes; only the holding wrappers output one. The graph's own
// input and output tensors get their buffers at execute and are passed over.
#include <cstdint>

#include "graph/graph.h"
#include "op/op.h"
#include "op/wrapper_ops.h"

namespace kora {

namespace {

class StoragelessTensorFinder final : public MemBlockEnumerator {
 public:
  explicit StoragelessTensorFinder(Graph const* g) : g_(g) {}
  void supply_blocks_func(Tensor const* t, int, void* const* blocks, unsigned count) override {
    if (found_ || is_graph_io(t) || t->total_storage_bytes() == 0) return;
    for (unsigned i = 0; i < count && !found_; ++i) {
      const uint32_t v = uint32_t(reinterpret_cast<uintptr_t>(blocks[i]));
      found_ = v == 0 || v == 2;
    }
  }
  bool in(Op const& op) {
    const auto counts = op.num_inputs_outputs();
    for (unsigned i = 0; i < counts.first && !found_; ++i)
      if (Tensor const* t = op.get_input_output(i, true)) t->enum_memory_blocks(*this);
    const bool holds =
        dynamic_cast<ShapeWrapperOp const*>(&op) != nullptr || dynamic_cast<ConstWrapperOp const*>(&op) != nullptr;
    for (unsigned i = 0; i < counts.second && !found_; ++i) {
      if (Tensor const* t = op.get_input_output(i, false)) {
        t->enum_memory_blocks(*this);
        found_ = found_ || (!holds && !is_graph_io(t) && is_nonempty_shape(*t));
      }
    }
    return found_;
  }

 private:
  // A shape-only tensor with elements by its dims: an op writing it would
  // walk them with nowhere to put a value.
  static bool is_nonempty_shape(Tensor const& t) {
    if (!ShapeWrapperOp::is_shape_tensor(t)) return false;
    for (unsigned i = 0; i < t.rank(); ++i)
      if (t.dim(i) == 0) return false;
    return true;
  }
  bool is_graph_io(Tensor const* t) const {
    if (g_ == nullptr) return false;
    for (auto const* list : {&g_->inputs, &g_->outputs})
      for (tensor_uptr const& io : *list)
        if (io.get() == t) return true;
    return false;
  }
  Graph const* g_;
  bool found_ = false;
};

}  // namespace

bool op_has_storageless_tensor(Op const& op) { return StoragelessTensorFinder(op.graph()).in(op); }

}  // namespace kora
