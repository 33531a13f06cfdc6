#pragma once
// kora::OpIoPtrs: what an op factory of the op type registry is given to
// build an op: the graph, the new op's id, its input tensors (the outputs of
// ops already made) and the output definitions it must produce; or, for a
// copy of an existing op under a new id, the source op and the clone mode.
//
// kora::OpHookBase: the hook through which graph building lets an observer
// act before an op's outputs are made and before they are allocated. Nothing
// in the runtime installs one.
//
// Loading a prepared blob never uses these: blob factories read their ops
// from the stream. They serve op packages, the op type registry and cloning.
#include <cstdint>
#include <vector>

#include "kdu_export.h"
#include "op/graph_status.h"
#include "string_tag.h"
#include "tensor/dtype.h"
#include "tensor/tensor.h"

class Graph;
class Op;
class OpDef;

namespace kora {

class OpIoPtrs;

class KDU_EXPORT OpHookBase {
 public:
  virtual ~OpHookBase();
  // Both return 100 by default: the hook had nothing to do.
  virtual GraphStatus pre_output_prep(OpIoPtrs const& io, Op& op) const;
  virtual GraphStatus pre_allocate(OpIoPtrs const& io, Op& op) const;
};

class KDU_EXPORT OpIoPtrs {
 public:
  // 0 not cloning; when cloning: 2 takes over the source's outputs, 1 makes
  // clones that keep the source's storage, any other value clones with new
  // storage.
  enum clonemode : uint8_t { clone_none = 0, clone_keep_storage = 1, clone_take_outputs = 2 };
  using hook_member = GraphStatus (OpHookBase::*)(OpIoPtrs const&, Op&) const;

  // A pointer set gathered by the caller (status 0): the node's name, its
  // inputs in operand order and one output definition per output.
  OpIoPtrs(Graph& g, unsigned long long id, string_tag_t name, std::vector<Tensor const*> inputs,
           std::vector<OutputDef const*> output_defs);
  // For generating def (defined with the op definitions): input i is the
  // output of the op already made for def's input i (output 0, or the output
  // that a "$Out" selector stands for); one output definition per output of
  // def. Status -1 when an input has no tensor, else 0 or the status of
  // collecting the output definitions.
  OpIoPtrs(Graph& g, OpDef const* def);
  // For cloning source under a new id: the input and output counts come from
  // the source's num_inputs_outputs(), input i is the source's input i; a
  // null input stops the gathering with status -1, else status 0.
  OpIoPtrs(Graph& g, Op const* source, unsigned long long id, clonemode mode);
  ~OpIoPtrs();
  OpIoPtrs(OpIoPtrs const&) = delete;
  OpIoPtrs& operator=(OpIoPtrs const&) = delete;

  bool failed() const { return status != 0; }
  bool is_clone() const { return source_op != nullptr; }
  // Whether the preparation hooks run: a hook is present and this is not a
  // clone of a source op.
  bool runs_hooks() const { return hook != nullptr && !is_clone(); }

  // Output n for a clone: mode 2 takes the source's output (Op::steal_output);
  // otherwise a clone of the source's output n made with the graph's
  // allocator, keeping the source storage in mode 1 and given new storage
  // (allocate_func) in every other mode. Owned (deletion enabled).
  tensor_uptr get_output_for_cloned_op(unsigned n) const;
  // Calls the hook member with (this, op); a result whose low byte is 100 is
  // reported as 0.
  GraphStatus ophook_func(hook_member member, Op& op) const;

  Graph* graph;
  unsigned long long id;
  int status = -1;
  OpHookBase const* hook = nullptr;
  uint32_t n_outputs = 0;
  OpDef const* def = nullptr;
  Op const* source_op = nullptr;
  clonemode clone_mode = clone_none;
  std::vector<Tensor const*> inputs;
  std::vector<OutputDef const*> output_defs;
  // Name of the node being generated (the key of the op type registry);
  // empty when cloning.
  string_tag_t name;
};

}  // namespace kora
