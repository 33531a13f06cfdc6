#pragma once
// Tensor factories: per-type generators from an OutputDef, the generic
// generator that chooses a type by rank and element type, the scalar
// generator, the deserializing factories used by the prepared-graph reader,
// and the tensor-type registry that op packages name types by.
//
// Placement: deserializing factories build in the graph's crate when it has
// one (the result's deleter is then disabled) and on the heap otherwise;
// generators always build on the heap.
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <typeinfo>
#include <utility>

#include "kdu_export.h"
#include "tensor/concrete_tensor.h"
#include "tensor/tensor.h"

class Op;
class Graph;
template <unsigned N>
class TensorShape;

namespace kora {

using tensor_generator_fn = tensor_uptr (*)(Op const*, OutputDef const&, Graph&);
using tensor_deserializer_fn = tensor_uptr (*)(Op const*, Deserializer&, Graph&);

// "op nullptr" for a null op, else the op's true_name() (defined with the op
// base class).
KDU_EXPORT char const* get_op_true_name(Op const* op);

// Logs "Lookup in %d tensor types failed" with the count and the op.
KDU_EXPORT void tensor_lookup_failed(int count, Op const* op);

// Builds an Obj from the arguments in the graph's crate (destructor
// installed, the record undone when the constructor throws) or, without a
// crate, on the heap.
template <typename Obj, typename... Args>
tensor_uptr make_tensor_in_graph(Graph& g, Args&&... args);

// Builds an Obj on the heap.
template <typename Obj, typename... Args>
tensor_uptr make_tensor_on_heap(Args&&... args) {
  return tensor_uptr(new Obj(std::forward<Args>(args)...), kora::DeleterWithDisable<Tensor>(false));
}

// The deserializing factory of a tensor class (its (Op const*,
// Deserializer&) constructor), as registered with the prepared-graph reader.
template <typename Obj>
tensor_uptr tensor_deserializer(Op const* op, Deserializer& d, Graph& g) {
  return make_tensor_in_graph<Obj>(g, op, d);
}

// Number of rows of the generic table whose generator is f.
KDU_EXPORT int generic_rows_making(tensor_generator_fn f);

template <typename TT>
struct tensor_generator_lookup;

// The generic generator: the first of the 26 rows of the default-type table
// whose rank and element type match the definition.
template <>
struct KDU_EXPORT tensor_generator_lookup<Tensor> {
  static tensor_uptr make(Op const* op, OutputDef const& od, Graph& g);
};

// The per-type generator: T on the heap when the definition's element type
// is T's and its rank is T's.
template <typename T>
struct tensor_generator_lookup<ConcreteTensor<T>> {
  static tensor_uptr make(Op const* op, OutputDef const& od, Graph& g) {
    if (od.dtype == T::dtype && od.rank == T::layout::rank) {
      return make_tensor_on_heap<ConcreteTensor<T>>(op, od, g);
    }
    tensor_lookup_failed(generic_rows_making(&tensor_generator_lookup::make), op);
    return tensor_uptr(nullptr, kora::DeleterWithDisable<Tensor>(false));
  }
};

// TensorShape<4> on the heap for a definition of rank 4 and element type 0.
template <>
struct KDU_EXPORT tensor_generator_lookup<TensorShape<4>> {
  static tensor_uptr make(Op const* op, OutputDef const& od, Graph& g);
};

// Whether the prepared-graph reader would rebuild a record of this code with
// the given factory: true when the code is unknown to it (the load then
// fails loudly) or maps to that very factory; false when it maps to another
// type's factory, which would rebuild the record as that other type.
KDU_EXPORT bool tensor_code_reads_back(char const* code, tensor_deserializer_fn own);

// A scalar tensor holding the 32-bit value at data: TensorSclrDT of Int32
// or Float32; null for any other element type.
KDU_EXPORT tensor_uptr tensor_generator_scalar(Op const* op, OutputDef const& od, void const* data, unsigned length);

// Tensor-type registry entry, keyed by an 8-bit key.
struct tensor_info_entry {
  std::type_info const* type;
  bool has_deserializer;
  tensor_deserializer_fn deserializer;
  tensor_generator_fn generator;
};
using tensor_info_map_t = std::map<uint8_t, tensor_info_entry>;

// The registry (filled once, then only read).
KDU_EXPORT tensor_info_map_t& get_tensor_info_map();

// For op packages: enters the deserializing factory of each key's entry in
// the prepared-graph reader's registry; an absent key throws
// std::out_of_range. Returns 0.
KDU_EXPORT int tensor_deserializer_register_ext(unsigned n, unsigned char const* keys);

// Layout-policy options of a graph, for op packages.
KDU_EXPORT bool tensor_wide_crouton_disabled(Graph const& g);
KDU_EXPORT bool tensor_tall_crouton_disabled(Graph const& g);

// Registers the 52 built-in codes of the tensor-type table (the reader's
// registry calls it on its first use). Returns 0.
KDU_EXPORT int register_builtin_tensor_types();

// Registers, for each listed tensor class in order, its deserializing
// factory under its code with the prepared-graph reader (an existing code
// keeps its factory). f() returns 0.
template <typename... Ts>
struct reg_tens_for_deser {
  static int f();
};

}  // namespace kora
