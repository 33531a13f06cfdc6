// Op I/O pointer sets and the preparation hook.
#include "op/op_io_ptrs.h"

#include "alloc/allocator.h"
#include "graph/graph_context.h"
#include "op/op.h"

namespace kora {

OpHookBase::~OpHookBase() = default;
// Status 100 means the hook did nothing; ophook_func turns it into success.
GraphStatus OpHookBase::pre_output_prep(OpIoPtrs const&, Op&) const { return 100; }
GraphStatus OpHookBase::pre_allocate(OpIoPtrs const&, Op&) const { return 100; }

OpIoPtrs::OpIoPtrs(Graph& g, unsigned long long op_id, string_tag_t node_name, std::vector<Tensor const*> ins,
                   std::vector<OutputDef const*> defs)
    : graph(&g),
      id(op_id),
      status(0),
      n_outputs(uint32_t(defs.size())),
      inputs(std::move(ins)),
      output_defs(std::move(defs)),
      name(node_name) {}

// Collects the source op's inputs for a clone. A null input ends the constructor early, leaving
// the set incomplete and marked as failed, so callers must check failed() before using it.
OpIoPtrs::OpIoPtrs(Graph& g, Op const* source, unsigned long long op_id, clonemode mode)
    : graph(&g), id(op_id), source_op(source), clone_mode(mode) {
  const auto counts = source->num_inputs_outputs();
  n_outputs = counts.second;
  inputs.reserve(counts.first);
  for (uint32_t i = 0; i < counts.first; ++i) {
    Tensor const* t = source->get_input_output(i, true);
    if (t == nullptr) return;  // status stays -1
    inputs.push_back(t);
  }
  status = 0;
}

OpIoPtrs::~OpIoPtrs() = default;

// clone_take_outputs moves the output out of the source op, which changes that op despite the
// const access. The other modes copy the tensor, and only a copy that does not keep its storage is
// allocated here.
tensor_uptr OpIoPtrs::get_output_for_cloned_op(unsigned n) const {
  if (clone_mode == clone_take_outputs) return const_cast<Op*>(source_op)->steal_output(n);
  Allocator* a = graph->allocator();
  Tensor const* src = source_op->get_input_output(n, false);
  if (src == nullptr) return tensor_uptr(nullptr, DeleterWithDisable<Tensor>(false));
  std::unique_ptr<Tensor> copy = src->reallocate_clone(a, clone_mode == clone_keep_storage);
  if (copy && clone_mode != clone_keep_storage) copy->allocate_func(*a, 0);
  return tensor_uptr(copy.release(), DeleterWithDisable<Tensor>(false));
}

// Only the low 8 bits are compared, so 356 (0x164) also becomes 0; other statuses are returned
// whole. hook must be set before this call.
GraphStatus OpIoPtrs::ophook_func(hook_member member, Op& op) const {
  const GraphStatus r = (hook->*member)(*this, op);
  return (r & 0xFF) == 100 ? 0 : r;
}

}  // namespace kora
