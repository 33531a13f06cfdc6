#pragma once
// Variadic ops: ops whose number of inputs or outputs comes from the op
// record (concatenation of any number of tensors, split into any number of
// pieces). The implementation takes one list parameter: its last input
// parameter is a Vector<T const*> of all inputs after the fixed ones, or its
// last output parameter is a Vector<T*> of all outputs after the fixed ones
// (op_params.h).
//
//   Op -> kora::VariadicOpBase -> kora::VariadicOpIO<Signature>
//      -> kora::VariadicOp<&impl, Flags> [-> PlacementOp<...>]
//
// Op record body: the same layout as a typical op's (count word, input
// references, output tensors), but the counts are the record's own.
//
// Loading checks the record against the implementation: at least as many
// inputs and outputs as the fixed parameters take, and every tensor (fixed
// or in the list) of its parameter's type; unresolved input references are
// checked after the blob's tensor-reference table (kora::defer_input_check).
// A record that fails is refused as a bad blob, so execute never runs short.
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "op/op.h"
#include "op/op_io_ptrs.h"
#include "op/op_params.h"
#include "op/typical_op.h"
#include "serialize/deserializer.h"

namespace kora {

class KDU_EXPORT VariadicOpBase : public Op {
 public:
  explicit VariadicOpBase(OpIoPtrs const& io);
  // Op(Graph&, Deserializer&), then the record body (do_deserialize).
  VariadicOpBase(Graph& g, Deserializer& d);
  ~VariadicOpBase() override;

  GraphStatus allocate() override;
  bool set_input(unsigned i, Tensor const* t) const override;  // out_of_range "vector" past the end
  bool is_valid() const override { return true; }
  std::pair<uint32_t, uint32_t> num_inputs_outputs() const override {
    return {uint32_t(inputs_.size()), uint32_t(outputs_.size())};
  }
  void enumerate_blocks(MemBlockEnumerator& e, bool inputs) const override;
  void serialize(Serializer& s) const override;
  Tensor const* get_input_output(unsigned i, bool is_input) const override;
  bool swap_output(unsigned i, tensor_uptr& p) override;

  // Count word c: c & 0xFFFF input references, then c >> 16 output tensors.
  void do_deserialize(Deserializer& d);
  // Graph building: the inputs of io (a null one: message 119 and 255).
  GraphStatus assign_inputs(OpIoPtrs const& io);
  // Graph building: appends outputs made by the generators (or, for a clone,
  // taken from the source op).
  void create_outputs(OpIoPtrs const& io, tensor_generator_fn const* gens, unsigned n);

  std::vector<Tensor const*> const& inputs() const { return inputs_; }
  std::vector<tensor_uptr> const& outputs() const { return outputs_; }

 protected:
  std::vector<Tensor const*> inputs_;
  std::vector<tensor_uptr> outputs_;
};

template <typename Signature>
class VariadicOpIO : public VariadicOpBase {
 public:
  using VariadicOpBase::VariadicOpBase;
};

template <auto F, uint32_t Flags = 0x4u>
class VariadicOp : public VariadicOpIO<decltype(F)> {
  using info = op_sig::impl_info<decltype(F)>;
  using base = VariadicOpIO<decltype(F)>;
  static_assert(info::has_list, "an implementation without a list parameter makes a TypicalOp");

 public:
  static constexpr auto impl_fn = F;
  static constexpr uint32_t flag_word = Flags;

  // Reads the record and checks it against the implementation.
  VariadicOp(Graph& g, Deserializer& d) : base(g, d) {
    if (this->inputs_.size() < info::n_in) d.fail_format("op record has too few inputs");
    if (this->outputs_.size() < info::n_out) d.fail_format("op record has too few outputs");
    if (!outputs_match()) d.fail_format("op output of the wrong tensor type");
    if (!inputs_match_impl(true)) d.fail_format("op input of the wrong tensor type");
    if constexpr (info::has_output_list) {
      for (size_t i = info::n_out; i < this->outputs_.size(); ++i) list_outputs_.push_back(this->outputs_[i].get());
    }
  }

  GraphStatus execute() const noexcept override { return call(std::make_index_sequence<info::nparams>{}); }
  GraphStatus prepare(OpIoPtrs const&, bool) override { return 0; }
  uint32_t get_flag_word() const override { return Flags; }

  bool outputs_match() const {
    auto const& out = this->outputs_;
    for (size_t i = 0; i < out.size(); ++i) {
      if (!output_accepts(i, out[i].get())) return false;
    }
    return true;
  }
  bool has_unresolved_inputs() const {
    for (Tensor const* t : this->inputs_)
      if (t == nullptr) return true;
    return false;
  }
  static bool inputs_match(Op const& op) { return static_cast<VariadicOp const&>(op).inputs_match_impl(false); }

 private:
  // The parameter type of output i / input i: a fixed parameter, the list's
  // element type, or (past the fixed ones of a class without such a list)
  // any tensor, which execute does not pass on.
  bool output_accepts(size_t i, Tensor const* t) const {
    return accepts_at<op_sig::kind::output, op_sig::kind::output_list>(i, t);
  }
  bool input_accepts(size_t i, Tensor const* t) const {
    return accepts_at<op_sig::kind::input, op_sig::kind::input_list>(i, t);
  }
  template <op_sig::kind Fixed, op_sig::kind List>
  bool accepts_at(size_t i, Tensor const* t) const {
    return accepts_scan<Fixed, List>(i, t, std::make_index_sequence<info::nparams>{});
  }
  template <op_sig::kind Fixed, op_sig::kind List, size_t... K>
  static bool accepts_scan(size_t i, Tensor const* t, std::index_sequence<K...>) {
    int verdict = -1;  // -1 no parameter found yet
    ((verdict < 0 ? (verdict = accepts_param<Fixed, List, K>(i, t)) : 0), ...);
    return verdict < 0 ? t != nullptr : verdict != 0;
  }
  // 1 accepted, 0 refused, -1 parameter K does not take position i.
  template <op_sig::kind Fixed, op_sig::kind List, size_t K>
  static int accepts_param(size_t i, Tensor const* t) {
    using pt = op_sig::param<typename info::template param_t<K>>;
    if constexpr (pt::k == Fixed) {
      if (info::index_of(K) != i) return -1;
      return op_sig::accepts<typename pt::tensor>(t) ? 1 : 0;
    } else if constexpr (pt::k == List) {
      constexpr unsigned fixed = Fixed == op_sig::kind::output ? info::n_out : info::n_in;
      if (i < fixed) return -1;
      return op_sig::accepts<typename pt::tensor>(t) ? 1 : 0;
    } else {
      return -1;
    }
  }
  bool inputs_match_impl(bool skip_null) const {
    auto const& in = this->inputs_;
    for (size_t i = 0; i < in.size(); ++i) {
      if (skip_null && in[i] == nullptr) continue;
      if (!input_accepts(i, in[i])) return false;
    }
    return true;
  }

  template <size_t K>
  decltype(auto) arg() const {
    using P = typename info::template param_t<K>;
    using pt = op_sig::param<P>;
    constexpr unsigned idx = info::index_of(K);
    if constexpr (pt::k == op_sig::kind::output) {
      return static_cast<typename pt::tensor&>(*this->outputs_[idx]);
    } else if constexpr (pt::k == op_sig::kind::input) {
      return static_cast<typename pt::tensor const&>(*this->inputs_[idx]);
    } else if constexpr (pt::k == op_sig::kind::output_list) {
      return Vector<typename pt::tensor*>(list_outputs_.data(), uint32_t(list_outputs_.size()));
    } else if constexpr (pt::k == op_sig::kind::input_list) {
      return Vector<typename pt::tensor const*>(this->inputs_.data() + info::n_in,
                                                uint32_t(this->inputs_.size() - info::n_in));
    } else {
      return static_cast<Graph const&>(*this->graph());
    }
  }
  template <size_t... K>
  GraphStatus call(std::index_sequence<K...>) const {
    return static_cast<GraphStatus>(F(arg<K>()...));
  }

  // The outputs after the fixed ones, for an output list.
  std::vector<Tensor*> list_outputs_;
};

}  // namespace kora
