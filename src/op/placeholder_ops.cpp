// Placeholder ops and the barrier op.
#include "op/placeholder_ops.h"

#include <typeinfo>

#include "graph/graph_context.h"
#include "nn_os.h"
#include "op/op_info.h"
#include "op/typical_op.h"
#include "serialize/deserializer_registry.h"
#include "serialize/serializer.h"

namespace kora {

// ---- placeholders ----

DummyOpBase::DummyOpBase(Graph& g, unsigned long long id, tensor_uptr out0) : MetaOpBase(g, id), out0_(std::move(out0)) {}

// Reads the common part first and then output 0, the order in which serialize writes them.
DummyOpBase::DummyOpBase(Graph& g, Deserializer& d) : MetaOpBase(g, d), out0_(deserialize_tensor(this, d, g)) {}

DummyOpBase::~DummyOpBase() { out0_.reset(); }

void DummyOpBase::serialize(Serializer& s) const {
  serialize_common(s);
  out0_->serialize(s);
}

// A placeholder reports no inputs, and this base has output 0 only.
Tensor const* DummyOpBase::get_input_output(unsigned i, bool is_input) const {
  if (is_input || i >= 1) return nullptr;
  return out0_.get();
}

template <unsigned N>
DummyOp<N>::DummyOp(Graph& g, Deserializer& d) : DummyOpBase(g, d) {
  // The base constructor has already consumed output 0, so the stream now stands at output 1.
  for (tensor_uptr& t : more_) t = deserialize_tensor(this, d, g);
}

template <unsigned N>
DummyOp<N>::~DummyOp() {
  // Releases from the last output down: for N = 3 more_[1], then more_[0], and output 0 in the
  // base destructor.
  for (unsigned i = N - 1; i-- > 0;) more_[i].reset();
}

template <unsigned N>
void DummyOp<N>::serialize(Serializer& s) const {
  DummyOpBase::serialize(s);
  for (tensor_uptr const& t : more_) t->serialize(s);
}

template <unsigned N>
Tensor const* DummyOp<N>::get_input_output(unsigned i, bool is_input) const {
  if (is_input || i >= N) return nullptr;
  // Output 0 lives in the base, so the index shifts by one: output 2 is more_[1].
  return i == 0 ? out0_.get() : more_[i - 1].get();
}

// The member templates are defined in this source file, so another N needs its own instantiation
// here.
template class DummyOp<2>;
template class DummyOp<3>;

namespace {

template <typename OpT>
void register_placeholder(char const* name) {
  // No simple factory is given; the op is rebuilt from a stream through the op_factory registered
  // below.
  register_op_info(typeid(OpT), cost_function_t{&cost_function_t::simple_cost_function, 256.0f}, 0,
                   static_cast<simple_op_factory_fn>(nullptr), false, name);
  deserialize_op_register(&typeid(OpT), name, &op_factory<OpT>, false);
}

}  // namespace

void register_placeholder_ops() {
  register_placeholder<DummyOpBase>("@DummyOp1");
  register_placeholder<DummyOp<2>>("@DummyOp2");
  register_placeholder<DummyOp<3>>("@DummyOp3");
}

// ---- barrier ----

std::unique_ptr<BarrierOp> make_barrier_op(Graph& g) {
  // One participant more than the thread count: 4 threads give a barrier for 5.
  return std::make_unique<BarrierOp>(g, unsigned(nn_os_num_cwu_threads() + 1));
}

// Throws std::bad_cast when op is not a BarrierOp. The block stays owned by the op.
nn_barrier_t* barrier_block_of(Op& op) { return dynamic_cast<BarrierOp&>(op).block(); }

}  // namespace kora

// The participant count is stored in 16 bits, in both the first and the last field.
BarrierOp::BarrierOp(Graph& g, unsigned participants)
    : Op(g, no_map_entry{}),
      block_(new nn_barrier_t{uint16_t(participants), 0, uint16_t(participants)}) {}

BarrierOp::~BarrierOp() { delete block_; }

GraphStatus BarrierOp::execute() const { return nn_barrier_wait(block_); }
