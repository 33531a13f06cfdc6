#pragma once
// Ops whose tensors are checked against what the op will read and write when
// the op record is read from a prepared blob.
//
// What an op touches is sized by the tensors the blob gives it, and a blob is
// untrusted: an op whose output cannot hold what it writes, or whose input
// cannot supply what it reads, is refused as a bad blob (the stream's error
// text set, the load fails) before any run. Fits logs why a record does not
// fit. For an op whose inputs are written later in the blob, the check runs
// once the blob's reference table is read, with the op's type checks
// (inputs_match). An op with an input that holds elements but has no storage
// is not checked here: the check could read that input, and the loader
// refuses the blob for it once every reference is resolved.
//
//   kora::LoadCheckedOp<Base, Fits>    any op class, Fits(Op const&)
//   kora::typed_fits<impl, check>      a Fits that calls check with the
//                                      implementation's own typed parameters
//   kora::TypedCheckedOp<impl, flags, check>
//                                      the typical op of impl so checked
#include <cstddef>
#include <cstdint>
#include <utility>

#include "op/op_table.h"

namespace kora {

// Whether the op reads a tensor that holds elements and has no storage (a
// null block pointer or the marker address), other than the graph's own
// inputs and outputs.
bool op_has_storageless_input(Op const& op);

template <typename Base, bool (*Fits)(Op const&)>
class LoadCheckedOp : public Base {
 public:
  using Base::Base;
  using Base::flag_word;
  using Base::impl_fn;
  LoadCheckedOp(Graph& g, Deserializer& d) : Base(g, d) {
    if (!this->has_unresolved_inputs() && !op_has_storageless_input(*this) && !Fits(*this))
      d.fail_format("op tensors do not fit the op");
  }
  static bool inputs_match(Op const& op) {
    return Base::inputs_match(op) && (op_has_storageless_input(op) || Fits(op));
  }
};

namespace load_check_detail {

template <auto F, size_t K>
decltype(auto) typed_arg(Op const& op) {
  using info = op_sig::impl_info<decltype(F)>;
  using P = typename info::template param_t<K>;
  using pt = op_sig::param<P>;
  constexpr unsigned idx = info::index_of(K);
  if constexpr (pt::k == op_sig::kind::output) {
    return const_cast<typename pt::tensor&>(static_cast<typename pt::tensor const&>(*op.get_input_output(idx, false)));
  } else {
    return static_cast<typename pt::tensor const&>(*op.get_input_output(idx, true));
  }
}

template <auto F, auto Check, size_t... K>
bool call_typed(Op const& op, std::index_sequence<K...>) {
  return Check(typed_arg<F, K>(op)...);
}

}  // namespace load_check_detail

// Check has the implementation's parameter list and returns whether the
// tensors fit (logging why not).
template <auto F, auto Check>
bool typed_fits(Op const& op) {
  using info = op_sig::impl_info<decltype(F)>;
  return load_check_detail::call_typed<F, Check>(op, std::make_index_sequence<info::nparams>{});
}

template <auto F, uint32_t Flags, auto Check>
using TypedCheckedOp = LoadCheckedOp<TypicalOp<F, Flags>, &typed_fits<F, Check>>;

}  // namespace kora
