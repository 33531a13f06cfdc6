// The op base of ops with a variable number of inputs or outputs.
#include "op/variadic_op.h"

#include <cstdio>

#include "alloc/allocator.h"
#include "graph/graph_context.h"
#include "serialize/deserializer_registry.h"
#include "serialize/serializer.h"
#include "util/logging.h"

namespace kora {

// Base for ops whose input and output counts are known only at run time, kept as two vectors. The
// op owns its outputs, while inputs are plain pointers to tensors held elsewhere. The vectors are
// filled either from a stream, inside the deserializing constructor, or by assign_inputs and
// create_outputs; allocate then gives the outputs their memory.
static constexpr char kLogUnit[] = "variadic_op.cc";

VariadicOpBase::VariadicOpBase(OpIoPtrs const& io) : Op(*io.graph, io.id) {}

VariadicOpBase::VariadicOpBase(Graph& g, Deserializer& d) : Op(g, d) { do_deserialize(d); }

VariadicOpBase::~VariadicOpBase() = default;

void VariadicOpBase::do_deserialize(Deserializer& d) {
  // The low 16 bits count inputs and the high 16 bits outputs: 0x00020003 means 3 inputs and 2
  // outputs.
  const uint32_t counts = d.word();
  // Sized once: pending forward references point into the input vector.
  inputs_.assign(counts & 0xFFFFu, nullptr);
  if (!inputs_.empty()) d.object_index().read_refs(d, reinterpret_cast<void**>(const_cast<Tensor**>(inputs_.data())), unsigned(inputs_.size()));
  const unsigned n_out = counts >> 16;
  outputs_.reserve(n_out);
  for (unsigned i = 0; i < n_out; ++i) outputs_.push_back(deserialize_tensor(this, d, *graph()));
}

GraphStatus VariadicOpBase::allocate() {
  Allocator* a = graph()->allocator();
  for (tensor_uptr& t : outputs_) t->allocate_func(*a, 0);
  return 0;
}

bool VariadicOpBase::set_input(unsigned i, Tensor const* t) const {
  // Replaces existing inputs only; it never grows the vector. The const_cast is needed because the
  // method is const.
  if (i >= inputs_.size()) throw std::out_of_range("vector");
  const_cast<VariadicOpBase*>(this)->inputs_[i] = t;
  return true;
}

void VariadicOpBase::enumerate_blocks(MemBlockEnumerator& e, bool inputs) const {
  if (inputs) {
    Op::get_memory_blocks(e, inputs_.begin(), inputs_.end());
  } else {
    Op::get_memory_blocks(e, outputs_.begin(), outputs_.end());
  }
}

void VariadicOpBase::serialize(Serializer& s) const {
  serialize_common(s);
  // Packs the counts the way do_deserialize splits them, so each must stay below 65536.
  s.simple_serialize<uint32_t>(uint32_t(inputs_.size()) | (uint32_t(outputs_.size()) << 16));
  if (!inputs_.empty()) s.tensor_index().write_refs(s, inputs_.data(), unsigned(inputs_.size()));
  for (tensor_uptr const& t : outputs_) t->serialize(s);
}

Tensor const* VariadicOpBase::get_input_output(unsigned i, bool is_input) const {
  if (is_input) return i < inputs_.size() ? inputs_[i] : nullptr;
  return i < outputs_.size() ? outputs_[i].get() : nullptr;
}

bool VariadicOpBase::swap_output(unsigned i, tensor_uptr& p) {
  if (i >= outputs_.size()) return false;
  // Refuses to exchange two live tensors. With one side empty, the tensor moves in or out of the
  // op.
  if (outputs_[i] && p) return false;
  std::swap(outputs_[i], p);
  return true;
}

GraphStatus VariadicOpBase::assign_inputs(OpIoPtrs const& io) {
  // Sets the size and clears old pointers at once, so after a failure the entries from the bad
  // index on are null.
  inputs_.assign(io.inputs.size(), nullptr);
  for (size_t i = 0; i < io.inputs.size(); ++i) {
    if (io.inputs[i] == nullptr) {
      NN_LOG("%s:119:ERROR:Bad output, my id=%llx input #%d\n", io.id, int(i));
      std::fflush(stdout);
      return 255;
    }
    inputs_[i] = io.inputs[i];
  }
  return 0;
}

// Appends rather than replaces, so it expects an empty output vector. Outside cloning, indexes
// without a definition are skipped, and fewer than n outputs may result.
void VariadicOpBase::create_outputs(OpIoPtrs const& io, tensor_generator_fn const* gens, unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    if (io.is_clone()) {
      outputs_.push_back(io.get_output_for_cloned_op(i));
    } else if (i < io.output_defs.size()) {
      outputs_.push_back(gens[i](this, *io.output_defs[i], *graph()));
    }
  }
}

}  // namespace kora
