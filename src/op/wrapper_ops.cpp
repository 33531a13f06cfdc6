// Constant and shape wrapper ops, the adapter for package ops and the meta
// op bases.
#include "op/wrapper_ops.h"

#include <cstdio>
#include <stdexcept>
#include <typeindex>
#include <typeinfo>

#include "alloc/allocator.h"
#include "graph/graph_context.h"
#include "op/typical_op.h"
#include "serialize/deserializer.h"
#include "serialize/deserializer_registry.h"
#include "serialize/serializer.h"
#include "tensor/concrete_tensor.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tensor_factory.h"
#include "tensor/tensor_shape.h"
#include "util/logging.h"

namespace kora {

// Implements the ops that wrap something else: a constant tensor, a shape tensor or a package's
// own op object, plus defaults for meta ops. The constant and shape wrappers own one tensor, which
// is handed over, built from an output definition or read from a stream. SimpleOpWrapper keeps the
// graph-side inputs and outputs and forwards check and execute to the wrapped object. Ownership
// runs through deleters that can be disabled, which matters for objects placed in a crate.
static constexpr char kLogUnit[] = "simple_op_wrapper.cc";

// ---- constant wrapper ----

ConstWrapperOp::ConstWrapperOp(Graph& g, unsigned long long id, tensor_uptr t)
    : Op(g, id), tensor_(std::move(t)), output_(tensor_.get()) {}

namespace {

template <typename T>
tensor_uptr persistent_flat_copy(Graph& g, OutputDef const& od, void const* data) {
  using elem = typename ConcreteTensor<T>::element_type;
  // A temporary tensor laid over the caller's data, used only as the source of the clone. The
  // const_cast is there because the constructor takes a mutable pointer.
  ConcreteTensor<T> over(nullptr, od, g, const_cast<elem*>(static_cast<elem const*>(data)));
  std::unique_ptr<Tensor> copy = over.persistent_clone(g.allocator(), true);
  // The clone changes from a plain unique_ptr to the graph's deleter type, with deletion left
  // enabled so that the wrapper owns it.
  return tensor_uptr(copy.release(), DeleterWithDisable<Tensor>(false));
}

}  // namespace

// Handles the four dtypes listed below; with another dtype both tensor_ and output_ stay null.
ConstWrapperOp::ConstWrapperOp(Graph& g, unsigned long long id, OutputDef const& od, void const* data)
    : Op(g, id), tensor_(nullptr, DeleterWithDisable<Tensor>(false)) {
  switch (od.dtype) {
    case DType::QUInt8:
      tensor_ = persistent_flat_copy<Tdefs::QuantUint8>(g, od, data);
      break;
    case DType::QUInt16:
      tensor_ = persistent_flat_copy<Tdefs::QuantUint16>(g, od, data);
      break;
    case DType::Float32:
      tensor_ = persistent_flat_copy<Tdefs::PlainFloat>(g, od, data);
      break;
    case DType::Int32:
      tensor_ = persistent_flat_copy<Tdefs::Int32>(g, od, data);
      break;
    default:
      break;
  }
  // Set after the switch because tensor_ is empty until then.
  output_ = tensor_.get();
}

ConstWrapperOp::ConstWrapperOp(Graph& g, Deserializer& d)
    : Op(g, d), tensor_(deserialize_tensor(this, d, g)), output_(tensor_.get()) {}

ConstWrapperOp::~ConstWrapperOp() {
  // Drops the persistent storage reference only when this wrapper really deletes the tensor. It
  // must come before the reset, which destroys the tensor the call needs.
  if (tensor_ && !tensor_.get_deleter().delete_disabled()) tensor_->persistent_decref(graph()->allocator(), true);
  tensor_.reset();
}

void ConstWrapperOp::serialize(Serializer& s) const {
  serialize_common(s);
  tensor_->serialize(s);
}

// ---- shape wrapper ----

bool ShapeWrapperOp::is_shape_tensor(Tensor const& t) {
  std::type_info const& ty = typeid(t);
  // Compares exact dynamic types, so a class derived from TensorShape would not count; ranks 1 to
  // 5 are accepted.
  return ty == typeid(TensorShape<1>) || ty == typeid(TensorShape<2>) || ty == typeid(TensorShape<3>) ||
         ty == typeid(TensorShape<4>) || ty == typeid(TensorShape<5>);
}

namespace {

// Passes ownership through when the tensor is a shape. A null pointer throws std::bad_typeid,
// another tensor type std::runtime_error.
tensor_uptr checked_shape(tensor_uptr t) {
  if (!t) throw std::bad_typeid();
  if (!ShapeWrapperOp::is_shape_tensor(*t)) throw std::runtime_error("Bad ShapeWrapper");
  return t;
}

template <unsigned N>
tensor_uptr new_shape(OutputDef const& od) {
  // Only the dimensions of the definition are used.
  return tensor_uptr(new TensorShape<N>(od.dims), DeleterWithDisable<Tensor>(false));
}

}  // namespace

ShapeWrapperOp::ShapeWrapperOp(Graph& g, unsigned long long id, tensor_uptr t) : Op(g, id) {
  tensor_ = checked_shape(std::move(t));
}

ShapeWrapperOp::ShapeWrapperOp(Graph& g, unsigned long long id, OutputDef const& od)
    : Op(g, id), tensor_(nullptr, DeleterWithDisable<Tensor>(false)) {
  // The rank is a run-time value but a template argument of TensorShape, hence one case per rank.
  // A rank outside 1 to 5 leaves the wrapper without a tensor.
  switch (od.rank) {
    case 1:
      tensor_ = new_shape<1>(od);
      break;
    case 2:
      tensor_ = new_shape<2>(od);
      break;
    case 3:
      tensor_ = new_shape<3>(od);
      break;
    case 4:
      tensor_ = new_shape<4>(od);
      break;
    case 5:
      tensor_ = new_shape<5>(od);
      break;
    default:
      break;
  }
}

ShapeWrapperOp::ShapeWrapperOp(Graph& g, Deserializer& d) : Op(g, d) {
  // A stream can name another tensor type here, so the loaded tensor goes through the same check
  // as one passed in.
  tensor_ = checked_shape(deserialize_tensor(this, d, g));
}

ShapeWrapperOp::~ShapeWrapperOp() { tensor_.reset(); }

void ShapeWrapperOp::serialize(Serializer& s) const {
  serialize_common(s);
  tensor_->serialize(s);
}

// The built-in "Const" and "Shape" entries of the op deserializer registry.
op_uptr deserialize_const_wrapper_op(Deserializer& d, Graph& g) { return op_factory<ConstWrapperOp>(d, g); }
op_uptr deserialize_shape_wrapper_op(Deserializer& d, Graph& g) { return op_factory<ShapeWrapperOp>(d, g); }

// ---- package ops ----

SimpleOpBase::~SimpleOpBase() = default;
int SimpleOpBase::reserved_operation() const { return 0; }

// Both counts are read through impl_, which therefore has to be initialized before them; keep that
// member order in the class.
SimpleOpWrapper::SimpleOpWrapper(Graph& g, Deserializer& d, std::unique_ptr<SimpleOpBase> impl)
    : Op(g, d), impl_(std::move(impl)), n_inputs_(impl_->num_inputs()), n_outputs_(impl_->num_outputs(nullptr)) {
  // Sized once before read_refs, which receives the address of the vector's elements.
  inputs_.assign(n_inputs_, nullptr);
  outputs_.reserve(n_outputs_);
  (void)d.word();  // the count word; the wrapped object fixes the counts
  if (n_inputs_ != 0) d.object_index().read_refs(d, reinterpret_cast<void**>(const_cast<Tensor**>(inputs_.data())), n_inputs_);
  for (uint32_t i = 0; i < n_outputs_; ++i) outputs_.push_back(deserialize_tensor(this, d, g));
}

SimpleOpWrapper::SimpleOpWrapper(OpIoPtrs const& io, std::unique_ptr<SimpleOpBase> impl)
    : Op(*io.graph, io.id), impl_(std::move(impl)), n_inputs_(impl_->num_inputs()),
      n_outputs_(impl_->num_outputs(nullptr)) {
  inputs_.assign(n_inputs_, nullptr);
  // A constructor cannot return a status, so it is stored in init_status_, and
  // simple_op_wrapper_factory drops the op when it is nonzero.
  init_status_ = copy_inputs(io);
  // Leaves outputs_ empty, which is why later loops also test the vector's size and not just
  // n_outputs_.
  if (init_status_ != 0) return;
  if (io.runs_hooks()) {
    init_status_ = io.ophook_func(&OpHookBase::pre_output_prep, *this);
    if (init_status_ != 0) return;
  }
  // One type code per output, used as the key that finds the tensor generator.
  uint8_t const* codes = impl_->output_type_codes();
  tensor_info_map_t& types = get_tensor_info_map();
  outputs_.reserve(n_outputs_);
  for (uint32_t i = 0; i < n_outputs_; ++i) {
    auto it = types.find(codes[i]);
    // An unknown code throws, whereas a known one without a generator only gives an empty output.
    if (it == types.end()) throw std::out_of_range("map::at:  key not found");
    if (i < io.output_defs.size() && it->second.generator != nullptr) {
      outputs_.push_back(it->second.generator(this, *io.output_defs[i], *io.graph));
    } else {
      // An empty entry keeps the later outputs at their own index.
      outputs_.push_back(tensor_uptr(nullptr, DeleterWithDisable<Tensor>(false)));
    }
  }
}

// Tensors go first and the wrapped object last, so it still exists while the outputs are released.
SimpleOpWrapper::~SimpleOpWrapper() {
  outputs_.clear();
  inputs_.clear();
  impl_.reset();
}

// Shared by the constructor and prepare, so inputs can be taken again from a newer io. The first
// missing or null input ends the copy with 255.
GraphStatus SimpleOpWrapper::copy_inputs(OpIoPtrs const& io) {
  for (uint32_t i = 0; i < n_inputs_; ++i) {
    Tensor const* t = i < io.inputs.size() ? io.inputs[i] : nullptr;
    if (t == nullptr) {
      NN_LOG("%s:96:ERROR:Bad output, my id=%llx inp #%d\n", io.id, int(i));
      std::fflush(stdout);
      return 255;
    }
    inputs_[i] = t;
  }
  return 0;
}

// The wrapped object gets the vectors themselves, not copies; the const_cast drops the constness
// that this const method adds to the outputs.
GraphStatus SimpleOpWrapper::execute() const { return impl_->execute(&inputs_, const_cast<std::vector<tensor_uptr>*>(&outputs_)); }

GraphStatus SimpleOpWrapper::prepare(OpIoPtrs const& io, bool final) {
  const bool r = impl_->check(io, final);
  // A true result from check ends a non-final pass with status 5. On the final pass the result is
  // not consulted and preparation goes on.
  if (r && !final) return 5;
  const GraphStatus s = copy_inputs(io);
  if (s != 0) return s;
  (void)impl_->output_type_codes();
  if (io.runs_hooks()) {
    const GraphStatus h = io.ophook_func(&OpHookBase::pre_allocate, *this);
    // A nonzero hook status leaves the outputs unallocated.
    if (h != 0) return h;
  }
  return allocate();
}

GraphStatus SimpleOpWrapper::allocate() {
  Allocator* a = graph()->allocator();
  // Bounded by both counts because outputs_ can be shorter than n_outputs_; empty entries are
  // skipped.
  for (uint32_t i = 0; i < n_outputs_ && i < outputs_.size(); ++i) {
    if (outputs_[i]) outputs_[i]->allocate_func(*a, 0);
  }
  return 0;
}

bool SimpleOpWrapper::set_input(unsigned i, Tensor const* t) const {
  if (i >= inputs_.size()) throw std::out_of_range("vector");
  const_cast<SimpleOpWrapper*>(this)->inputs_[i] = t;
  return true;
}

uint32_t SimpleOpWrapper::get_flag_word() const {
  // Asks for the wrapped object's type, since all package ops share this wrapper class and its own
  // type could not tell them apart.
  op_info_t const* rec = op_info_map_lookup(std::type_index(impl_->get_type()));
  return rec ? uint32_t(rec->flags) : 0u;
}

void SimpleOpWrapper::enumerate_blocks(MemBlockEnumerator& e, bool inputs) const {
  if (inputs) {
    Op::get_memory_blocks(e, inputs_.begin(), inputs_.end());
  } else {
    Op::get_memory_blocks(e, outputs_.begin(), outputs_.end());
  }
}

void SimpleOpWrapper::serialize(Serializer& s) const {
  // The wrapped type is passed on here too, so the stream identifies the package op and not the
  // wrapper.
  serialize_common(s, impl_->get_type());
  // With 2 inputs and 1 output the word is 0x10002. The deserializing constructor skips it and
  // trusts the wrapped object's counts.
  s.simple_serialize<uint32_t>(uint32_t(inputs_.size()) | (uint32_t(outputs_.size()) << 16));
  if (!inputs_.empty()) s.tensor_index().write_refs(s, inputs_.data(), unsigned(inputs_.size()));
  for (tensor_uptr const& t : outputs_) t->serialize(s);
}

Tensor const* SimpleOpWrapper::get_input_output(unsigned i, bool is_input) const {
  if (is_input) return i < inputs_.size() ? inputs_[i] : nullptr;
  return i < outputs_.size() ? outputs_[i].get() : nullptr;
}

bool SimpleOpWrapper::swap_output(unsigned i, tensor_uptr& p) {
  if (i >= n_outputs_ || i >= outputs_.size()) return false;
  // Two live tensors are never exchanged; p must be empty to take an output out, or the slot empty
  // to put one in.
  if (outputs_[i] && p) return false;
  std::swap(outputs_[i], p);
  return true;
}

op_uptr deserialize_simple_op_wrapper(Graph& g, Deserializer& d, std::unique_ptr<SimpleOpBase> impl, Crate* crate) {
  if (crate != nullptr) {
    SimpleOpWrapper* op = crate->emplace<SimpleOpWrapper>(g, d, std::move(impl));
    // The crate holds the memory, so the returned pointer must not delete the op; its deleter is
    // disabled.
    return op_uptr(op, DeleterWithDisable<Op>(true));
  }
  return op_uptr(new SimpleOpWrapper(g, d, std::move(impl)), DeleterWithDisable<Op>(false));
}

// Returns null in three cases: no factory, a factory that makes no object, or a wrapper whose
// constructor recorded a failure.
op_uptr simple_op_wrapper_factory(OpIoPtrs const& io, unsigned long long, simple_op_factory_fn simple) {
  if (simple == nullptr) return op_uptr(nullptr, DeleterWithDisable<Op>(false));
  std::unique_ptr<SimpleOpBase> obj = simple(uint32_t(io.inputs.size()), io.n_outputs, io.inputs.data(),
                                             io.output_defs.data(), *io.graph);
  if (!obj) return op_uptr(nullptr, DeleterWithDisable<Op>(false));
  op_uptr op(new SimpleOpWrapper(io, std::move(obj)), DeleterWithDisable<Op>(false));
  // The deleter is enabled, so reset destroys the half-built wrapper together with the package
  // object it took over.
  if (static_cast<SimpleOpWrapper const&>(*op).init_status() != 0) op.reset();
  return op;
}

// ---- meta ops ----

MetaOpBase::~MetaOpBase() = default;

// Reaches the outputs through num_inputs_outputs and get_input_output, so derived ops can store
// them as they like. For a DummyOp<3>, index 0 comes from its base and 1 and 2 from more_. Missing
// outputs are skipped.
GraphStatus MetaOpBase::allocate() {
  Allocator* a = graph()->allocator();
  const unsigned n = num_inputs_outputs().second;
  for (unsigned i = 0; i < n; ++i) {
    if (Tensor const* t = get_input_output(i, false)) const_cast<Tensor*>(t)->allocate_func(*a, 0);
  }
  return 0;
}

// By default a meta op cannot be cloned, which a caller sees as a null pointer.
op_uptr MetaOpBase::clone_meta(unsigned long long) const { return op_uptr(nullptr, DeleterWithDisable<Op>(false)); }

SpecialPrepOpBase::~SpecialPrepOpBase() = default;

}  // namespace kora
