#pragma once
// Typical ops: an op class generated from one implementation function whose
// parameters are the op's outputs followed by its inputs (op_params.h).
//
//   Op -> kora::TypicalOpUtil -> kora::TypicalOpIoBase<NO, NI>
//      -> kora::TypicalOpIO<Signature> -> kora::TypicalOp<&impl, Flags>
//      [-> PlacementOp<kora::TypicalOp<&impl, Flags>, &alloc_fn>]
//
// TypicalOpIoBase<NO, NI> stores NI borrowed input pointers and NO owned
// outputs in fixed arrays and does everything but execute and prepare;
// TypicalOp<&impl> calls impl with the outputs first and the inputs after,
// each cast to the parameter's type, and returns its status. Flags is the
// op's flag word (0x4: runs on the vector worker threads).
//
// Op record body (after the header of op.h): a count word (inputs in bits
// 0-15, outputs in bits 16-31), one tensor reference per input, one tensor
// record per output.
//
// Loading checks the record against the class, so that execute can cast
// without looking: every output tensor and every input tensor must be of its
// parameter's type. The count word is read and ignored: the class's counts
// say how many references and tensors the body holds. An input
// reference that is still unresolved (a tensor later in the blob) is checked
// once the blob's tensor-reference table has been read
// (kora::defer_input_check). A record that fails is refused as a bad blob.
//
// kora::op_factory<OpT> is the blob factory of every op class: the op is
// built in the graph's crate (record slot, constructor, destructor thunk; the
// slot is given back when the constructor throws) and handed out with its
// deleter disabled.
#include <array>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <utility>

#include "crate.h"
#include "op/op.h"
#include "op/op_io_ptrs.h"
#include "op/op_params.h"
#include "serialize/deserializer.h"
#include "tensor/tensor_factory.h"

namespace kora {

class KDU_EXPORT TypicalOpUtil : public Op {
 public:
  using Op::Op;
  ~TypicalOpUtil() override;

  // The flags recorded for the op's dynamic type in the op-info map, 0 when
  // it has none.
  uint32_t get_flag_word() const override;

  // Reads the record body: the count word (ignored), n_in input references,
  // n_out output tensors (each moved into its slot).
  void do_deserialize(Deserializer& d, unsigned n_in, Tensor const** inputs, unsigned n_out, tensor_uptr* outputs);
  // serialize_common, the count word, the input references, the outputs.
  void do_serialize(Serializer& s, unsigned n_in, Tensor const* const* inputs, unsigned n_out,
                    tensor_uptr const* outputs) const;
  // allocate_func(graph allocator, 0) on each output; 0.
  GraphStatus do_allocate(unsigned n_out, tensor_uptr* outputs);

  // Graph building (no loaded graph uses these): copy the inputs of io (a
  // null one: message 85 and 255), then the pre_output_prep hook.
  GraphStatus assign_input_pointers(OpIoPtrs const& io, unsigned n, Tensor const** inputs);
  // Fills each empty output slot from its generator (or, for a clone, from
  // the source op).
  void output_create(OpIoPtrs const& io, unsigned n, tensor_uptr* outputs, tensor_generator_fn const* gens);
  // output_create, the pre_allocate hook, then allocate().
  GraphStatus output_allocate(OpIoPtrs const& io, unsigned n, tensor_uptr* outputs, tensor_generator_fn const* gens);
};

template <unsigned NO, unsigned NI>
class TypicalOpIoBase : public TypicalOpUtil {
 public:
  explicit TypicalOpIoBase(OpIoPtrs const& io) : TypicalOpUtil(*io.graph, io.id) {}
  TypicalOpIoBase(Graph& g, Deserializer& d) : TypicalOpUtil(g, d) {
    this->do_deserialize(d, NI, inputs_.data(), NO, outputs_.data());
  }
  ~TypicalOpIoBase() override {
    for (unsigned i = NO; i-- > 0;) outputs_[i].reset();
  }

  GraphStatus allocate() override {
    if constexpr (NO == 0) {
      return 0;
    } else {
      return this->do_allocate(NO, outputs_.data());
    }
  }
  bool set_input(unsigned i, Tensor const* t) const override {
    if (i >= NI) throw std::out_of_range(NI == 0 ? "array<T, 0>::at" : "array::at");
    const_cast<TypicalOpIoBase*>(this)->inputs_[i] = t;
    return true;
  }
  bool is_valid() const override { return true; }
  std::pair<uint32_t, uint32_t> num_inputs_outputs() const override { return {NI, NO}; }
  void enumerate_blocks(MemBlockEnumerator& e, bool inputs) const override {
    if (inputs) {
      Op::get_memory_blocks(e, inputs_.begin(), inputs_.end());
    } else {
      Op::get_memory_blocks(e, outputs_.begin(), outputs_.end());
    }
  }
  void serialize(Serializer& s) const override { this->do_serialize(s, NI, inputs_.data(), NO, outputs_.data()); }
  // i must be below the count; an array of one element ignores it.
  Tensor const* get_input_output(unsigned i, bool is_input) const override {
    if (is_input) {
      if constexpr (NI == 0) {
        return nullptr;
      } else {
        return inputs_[NI == 1 ? 0 : i];
      }
    }
    if constexpr (NO == 0) {
      return nullptr;
    } else {
      return outputs_[NO == 1 ? 0 : i].get();
    }
  }
  bool swap_output(unsigned i, tensor_uptr& p) override {
    if (i >= NO) return false;
    if (outputs_[i] && p) return false;
    std::swap(outputs_[i], p);
    return true;
  }

  Tensor const* input(unsigned i) const { return inputs_[i]; }
  tensor_uptr& output(unsigned i) { return outputs_[i]; }
  tensor_uptr const& output(unsigned i) const { return outputs_[i]; }

 protected:
  std::array<Tensor const*, NI> inputs_{};
  std::array<tensor_uptr, NO> outputs_;
};

// The class of one implementation function type (adds nothing).
template <typename Signature>
class TypicalOpIO
    : public TypicalOpIoBase<op_sig::impl_info<Signature>::n_out, op_sig::impl_info<Signature>::n_in> {
  using base = TypicalOpIoBase<op_sig::impl_info<Signature>::n_out, op_sig::impl_info<Signature>::n_in>;

 public:
  using base::base;
};

template <auto F, uint32_t Flags = 0x4u>
class TypicalOp : public TypicalOpIO<decltype(F)> {
  using info = op_sig::impl_info<decltype(F)>;
  using base = TypicalOpIO<decltype(F)>;
  static_assert(!info::has_list, "an implementation with a list parameter makes a VariadicOp");

 public:
  static constexpr auto impl_fn = F;
  static constexpr uint32_t flag_word = Flags;
  static constexpr unsigned n_outputs = info::n_out;
  static constexpr unsigned n_inputs = info::n_in;

  explicit TypicalOp(OpIoPtrs const& io) : base(io) {}
  // Reads the record and checks its tensors against the parameter types.
  TypicalOp(Graph& g, Deserializer& d) : base(g, d) {
    if (!outputs_match()) d.fail_format("op output of the wrong tensor type");
    if (!resolved_inputs_match()) d.fail_format("op input of the wrong tensor type");
  }

  GraphStatus execute() const noexcept override { return call(std::make_index_sequence<info::nparams>{}); }
  GraphStatus prepare(OpIoPtrs const&, bool) override { return 0; }
  uint32_t get_flag_word() const override { return Flags; }

  // Load-time checks (see the header comment).
  bool outputs_match() const { return match<op_sig::kind::output>(false); }
  bool resolved_inputs_match() const { return match<op_sig::kind::input>(true); }
  bool has_unresolved_inputs() const {
    for (unsigned i = 0; i < info::n_in; ++i)
      if (this->inputs_[i] == nullptr) return true;
    return false;
  }
  static bool inputs_match(Op const& op) { return static_cast<TypicalOp const&>(op).match<op_sig::kind::input>(false); }

 private:
  template <size_t K>
  decltype(auto) arg() const {
    using P = typename info::template param_t<K>;
    using pt = op_sig::param<P>;
    constexpr unsigned idx = info::index_of(K);
    if constexpr (pt::k == op_sig::kind::output) {
      return static_cast<typename pt::tensor&>(*this->outputs_[idx]);
    } else if constexpr (pt::k == op_sig::kind::input) {
      return static_cast<typename pt::tensor const&>(*this->inputs_[idx]);
    } else {
      return static_cast<Graph const&>(*this->graph());
    }
  }
  template <size_t... K>
  GraphStatus call(std::index_sequence<K...>) const {
    return static_cast<GraphStatus>(F(arg<K>()...));
  }

  // Every parameter of kind Kd accepts its tensor; skip_null passes inputs
  // that are not resolved yet.
  template <op_sig::kind Kd>
  bool match(bool skip_null) const {
    return match_each<Kd>(skip_null, std::make_index_sequence<info::nparams>{});
  }
  template <op_sig::kind Kd, size_t... K>
  bool match_each(bool skip_null, std::index_sequence<K...>) const {
    return (match_one<Kd, K>(skip_null) && ...);
  }
  template <op_sig::kind Kd, size_t K>
  bool match_one(bool skip_null) const {
    using pt = op_sig::param<typename info::template param_t<K>>;
    if constexpr (pt::k != Kd) {
      return true;
    } else if constexpr (Kd == op_sig::kind::output) {
      return op_sig::accepts<typename pt::tensor>(this->outputs_[info::index_of(K)].get());
    } else {
      Tensor const* t = this->inputs_[info::index_of(K)];
      return (skip_null && t == nullptr) || op_sig::accepts<typename pt::tensor>(t);
    }
  }
};

}  // namespace kora

// An op whose output is placed on the memory of an input (or allocated by
// its own rule): allocate calls AllocFn with the op. Ops with flag 0x200
// compile to the run-list function that does nothing; the others keep
// running their implementation.
template <typename Base, GraphStatus (*AllocFn)(Base&)>
class PlacementOp : public Base {
 public:
  using Base::Base;
  GraphStatus allocate() override { return AllocFn(*this); }
  kora::Executable::ItemType compile() const override {
    if constexpr ((Base::flag_word & 0x200u) != 0) {
      return {&kora::Executable::no_op_function, nullptr};
    } else {
      return Base::compile();
    }
  }
};

namespace kora {

// The blob factory of an op class (see the header comment). Classes with
// input references to check after the reference table tell the graph.
template <typename OpT>
op_uptr op_factory(Deserializer& d, Graph& g) {
  OpT* op = graph_crate(g).template emplace<OpT>(g, d);
  if constexpr (requires(OpT const& o) { o.has_unresolved_inputs(); }) {
    if (op->has_unresolved_inputs()) defer_input_check(g, *op, &OpT::inputs_match);
  }
  return op_uptr(op, DeleterWithDisable<Op>(true));
}

}  // namespace kora
