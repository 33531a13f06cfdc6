#pragma once
// The parameter types of op implementation functions and what the op
// classes and the op-table signature builder derive from them.
//
// An implementation function takes its op's outputs first, then its inputs,
// each as a tensor of a fixed type, and returns an int status:
//
//   int softmax_impl(ConcreteTensor<Tdefs::QuantUint8>& out,          // output
//                    ConcreteTensor<Tdefs::QuantUint8> const& in,     // input
//                    Tensor const& beta);                             // input
//
// Parameter forms:
//   T&                   an output of tensor type T
//   T const&             an input of tensor type T
//   Vector<T*>           a list of outputs (the last output parameter)
//   Vector<T const*>     a list of inputs (the last input parameter)
//   Graph const&         the op's graph (last of all)
// Tensor types T: Tensor (any tensor), ConcreteTensor<Tdefs::X>,
// TensorShape<N>, TensorSclrDT<DType>, and the crouton layout tensors
// LayoutTensor<Ldefs::Crouton_8 / _16 / _32>. Each has a signature code
// (tensor_code below); a parameter type without one does not compile.
//
// The tensors a blob hands an op are checked against these types when the op
// is loaded (accepts below), so execute can cast without looking.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "tensor/concrete_tensor.h"
#include "tensor/layout_crouton.h"
#include "tensor/tensor.h"
#include "tensor/tensor_shape.h"

class Graph;

// A list parameter: a view {first element, count} of the op's input or
// output pointers, not a copy. T is U* (outputs) or U const* (inputs).
template <typename T>
class Vector {
  static_assert(std::is_pointer_v<T>, "a list holds tensor pointers");
  using elem = std::remove_pointer_t<T>;
  static_assert(std::is_base_of_v<Tensor, std::remove_const_t<elem>>, "a list holds tensor pointers");

 public:
  using value_type = T;
  using stored_type = std::conditional_t<std::is_const_v<elem>, Tensor const*, Tensor*>;

  class iterator {
   public:
    explicit iterator(stored_type const* p) : p_(p) {}
    T operator*() const { return static_cast<T>(*p_); }
    iterator& operator++() {
      ++p_;
      return *this;
    }
    bool operator==(iterator const& o) const { return p_ == o.p_; }
    bool operator!=(iterator const& o) const { return p_ != o.p_; }

   private:
    stored_type const* p_;
  };

  Vector() = default;
  Vector(stored_type const* first, uint32_t n) : first_(first), n_(n) {}

  T operator[](uint32_t i) const { return static_cast<T>(first_[i]); }
  uint32_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  iterator begin() const { return iterator(first_); }
  iterator end() const { return iterator(first_ + n_); }

 private:
  stored_type const* first_ = nullptr;
  uint32_t n_ = 0;
};

namespace kora {
namespace op_sig {

// ---- signature codes of tensor parameter types ----
template <typename T>
struct tensor_code;  // no code: not a parameter type
template <>
struct tensor_code<Tensor> {
  static constexpr char const* value = "t";
};
template <unsigned N>
struct tensor_code<TensorShape<N>> {
  static constexpr char const* value = TensorShape<N>::code;
};
template <DType D>
struct tensor_code<TensorSclrDT<D>> {
  static constexpr char const* value = TensorSclrDT<D>::code;
};
template <typename T>
struct tensor_code<ConcreteTensor<T>> {
  static constexpr char const* value = T::code;
};
template <>
struct tensor_code<LayoutTensor<Ldefs::Crouton_8>> {
  static constexpr char const* value = "ycB";
};
template <>
struct tensor_code<LayoutTensor<Ldefs::Crouton_16>> {
  static constexpr char const* value = "ycH";
};
template <>
struct tensor_code<LayoutTensor<Ldefs::Crouton_32>> {
  static constexpr char const* value = "ycI";
};

template <typename T>
concept signature_tensor = requires { tensor_code<T>::value; };

// Whether a tensor handed to an op is of parameter type T (null never is).
template <typename T>
bool accepts(Tensor const* t) {
  if constexpr (std::is_same_v<T, Tensor>) {
    return t != nullptr;
  } else {
    return dynamic_cast<T const*>(t) != nullptr;
  }
}

// ---- parameter kinds ----
enum class kind : uint8_t { output, input, output_list, input_list, graph };

template <typename P>
struct param {
  static constexpr bool valid = false;
};
template <typename T>
  requires(signature_tensor<T> && !std::is_const_v<T>)
struct param<T&> {
  static constexpr bool valid = true;
  static constexpr kind k = kind::output;
  using tensor = T;
};
template <typename T>
  requires signature_tensor<T>
struct param<T const&> {
  static constexpr bool valid = true;
  static constexpr kind k = kind::input;
  using tensor = T;
};
template <typename T>
  requires(signature_tensor<T> && !std::is_const_v<T>)
struct param<Vector<T*>> {
  static constexpr bool valid = true;
  static constexpr kind k = kind::output_list;
  using tensor = T;
};
template <typename T>
  requires signature_tensor<T>
struct param<Vector<T const*>> {
  static constexpr bool valid = true;
  static constexpr kind k = kind::input_list;
  using tensor = T;
};
template <typename T>
struct param<Vector<T> const&> : param<Vector<T>> {};
template <>
struct param<Graph const&> {
  static constexpr bool valid = true;
  static constexpr kind k = kind::graph;
  using tensor = void;
};

template <typename... P>
struct type_list {};
template <size_t I, typename L>
struct nth;
template <size_t I, typename P0, typename... P>
struct nth<I, type_list<P0, P...>> : nth<I - 1, type_list<P...>> {};
template <typename P0, typename... P>
struct nth<0, type_list<P0, P...>> {
  using type = P0;
};

// ---- what an implementation function's type says ----
template <typename F>
struct impl_info;

template <typename R, typename... P>
struct impl_info<R (*)(P...)> {
  static_assert(std::is_convertible_v<R, int>, "an implementation returns an int status");
  static_assert((param<P>::valid && ...),
                "every parameter is a tensor (T&, T const&), a tensor list (Vector<T*>, Vector<T const*>) or "
                "Graph const&, with a tensor type that has a signature code");

  using params = type_list<P...>;
  template <size_t K>
  using param_t = typename nth<K, params>::type;
  static constexpr size_t nparams = sizeof...(P);
  static constexpr kind kinds[sizeof...(P) + 1] = {param<P>::k..., kind::graph};

  static constexpr unsigned count(kind k) {
    unsigned n = 0;
    for (size_t i = 0; i < nparams; ++i) n += kinds[i] == k;
    return n;
  }
  static constexpr unsigned n_out = count(kind::output);  // fixed outputs
  static constexpr unsigned n_in = count(kind::input);    // fixed inputs
  static constexpr bool has_output_list = count(kind::output_list) != 0;
  static constexpr bool has_input_list = count(kind::input_list) != 0;
  static constexpr bool has_list = has_output_list || has_input_list;

  // Outputs (and an output list, last among them), then inputs (and an
  // input list, last among them), then at most one graph parameter.
  static constexpr bool well_ordered() {
    int stage = 0;  // 0 outputs, 1 after an output list, 2 inputs, 3 after an input list, 4 graph
    for (size_t i = 0; i < nparams; ++i) {
      switch (kinds[i]) {
        case kind::output:
          if (stage != 0) return false;
          break;
        case kind::output_list:
          if (stage != 0) return false;
          stage = 1;
          break;
        case kind::input:
          if (stage > 2) return false;
          stage = 2;
          break;
        case kind::input_list:
          if (stage > 2) return false;
          stage = 3;
          break;
        case kind::graph:
          if (stage == 4) return false;
          stage = 4;
          break;
      }
    }
    return true;
  }
  static_assert(well_ordered(),
                "parameters go outputs (then an output list), inputs (then an input list), then Graph const&");
  static_assert(count(kind::output_list) + count(kind::input_list) <= 1, "an op takes at most one list");

  // Position of parameter k among the fixed outputs or the fixed inputs.
  static constexpr unsigned index_of(size_t k) {
    unsigned n = 0;
    for (size_t i = 0; i < k; ++i) n += kinds[i] == kinds[k];
    return n;
  }
};

template <typename R, typename... P>
struct impl_info<R (*)(P...) noexcept> : impl_info<R (*)(P...)> {};

}  // namespace op_sig
}  // namespace kora
