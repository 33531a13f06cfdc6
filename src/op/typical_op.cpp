// The routines that every fixed-arity op shares.
#include "op/typical_op.h"

#include <cstdio>
#include <typeindex>

#include "alloc/allocator.h"
#include "graph/graph_context.h"
#include "op/op_info.h"
#include "serialize/deserializer_registry.h"
#include "serialize/serializer.h"
#include "util/logging.h"

namespace kora {

// Does the shared work of fixed-arity ops on arrays and counts that the caller passes in, so
// nothing here depends on a particular arity. When an op is built, inputs are checked and copied,
// outputs are cloned or generated, and memory is allocated last, with hooks after the inputs and
// before the allocation. The serialized form is the common part, a count word, input references
// and then output tensors; reading must keep that order.
static constexpr char kLogUnit[] = "typical_op.cc";

TypicalOpUtil::~TypicalOpUtil() = default;

// Looks up the dynamic type, so each op class finds its own record; an unregistered class gets 0.
uint32_t TypicalOpUtil::get_flag_word() const {
  op_info_t const* rec = op_info_map_lookup(std::type_index(typeid(*this)));
  return rec ? uint32_t(rec->flags) : 0u;
}

void TypicalOpUtil::do_deserialize(Deserializer& d, unsigned n_in, Tensor const** inputs, unsigned n_out,
                                   tensor_uptr* outputs) {
  // The count word is not checked against the class: the class's counts
  // say how many references and tensors follow (each of them is checked
  // against its parameter's type).
  (void)d.word();
  if (n_in != 0) d.object_index().read_refs(d, reinterpret_cast<void**>(const_cast<Tensor**>(inputs)), n_in);
  for (unsigned i = 0; i < n_out; ++i) outputs[i] = deserialize_tensor(this, d, *graph());
}

void TypicalOpUtil::do_serialize(Serializer& s, unsigned n_in, Tensor const* const* inputs, unsigned n_out,
                                 tensor_uptr const* outputs) const {
  serialize_common(s);
  // Inputs go in the low half and outputs in the high half: 3 inputs and 1 output give 0x10003.
  s.simple_serialize<uint32_t>(n_in | (n_out << 16));
  if (n_in != 0) s.tensor_index().write_refs(s, inputs, n_in);
  for (unsigned i = 0; i < n_out; ++i) outputs[i]->serialize(s);
}

GraphStatus TypicalOpUtil::do_allocate(unsigned n_out, tensor_uptr* outputs) {
  Allocator* a = graph()->allocator();
  // Expects that each output already exists.
  for (unsigned i = 0; i < n_out; ++i) outputs[i]->allocate_func(*a, 0);
  return 0;
}

GraphStatus TypicalOpUtil::assign_input_pointers(OpIoPtrs const& io, unsigned n, Tensor const** inputs) {
  for (unsigned i = 0; i < n; ++i) {
    // An input beyond the supplied list is treated like a null one: both end in status 255, with
    // the earlier pointers already copied.
    Tensor const* t = i < io.inputs.size() ? io.inputs[i] : nullptr;
    if (t == nullptr) {
      NN_LOG("%s:85:ERROR:Bad output, my id=%llx inp #%d\n", io.id, int(i));
      std::fflush(stdout);
      return 255;
    }
    inputs[i] = t;
  }
  // The hook sees the op only after all its inputs are set, and its status becomes the result.
  if (io.runs_hooks()) return io.ophook_func(&OpHookBase::pre_output_prep, *this);
  return 0;
}

void TypicalOpUtil::output_create(OpIoPtrs const& io, unsigned n, tensor_uptr* outputs,
                                  tensor_generator_fn const* gens) {
  for (unsigned i = 0; i < n; ++i) {
    if (io.is_clone()) {
      outputs[i] = io.get_output_for_cloned_op(i);
    } else if (!outputs[i] && i < io.output_defs.size()) {
      // An output that already exists is kept, so a repeated call does not regenerate it. An index
      // without a definition stays empty.
      outputs[i] = gens[i](this, *io.output_defs[i], *graph());
    }
  }
}

GraphStatus TypicalOpUtil::output_allocate(OpIoPtrs const& io, unsigned n, tensor_uptr* outputs,
                                           tensor_generator_fn const* gens) {
  output_create(io, n, outputs, gens);
  if (io.runs_hooks()) {
    const GraphStatus r = io.ophook_func(&OpHookBase::pre_allocate, *this);
    // A failing hook stops here, with the outputs created but not allocated.
    if (r != 0) return r;
  }
  return allocate();
}

}  // namespace kora
