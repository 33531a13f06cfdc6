/*
 * Binds the layout-level code of LayoutTensor to one tensor type: each method adds what depends on
 * T (interface, dtype, memory class, type code) and leaves the shape and block work to the base.
 * The constructors hand the base a make_interface function, from_odef for a new op output and
 * from_deser for a stream, while a copy takes its interface from the source tensor.
 */
#pragma once
// Member definitions of ConcreteTensor<T>. Included by the source file that
// explicitly instantiates a family of tensor types.
#include <cstring>
#include <memory>

#include "serialize/serializer.h"
#include "tensor/concrete_tensor.h"
#include "tensor/layout_tensor_impl.h"
#include "tensor/tensor_factory_impl.h"


template <typename T>
ConcreteTensor<T>::ConcreteTensor(Op const* op, OutputDef const& od, Graph& g)
    : base(op, od, g, &kora::make_interface<interface_type>::from_odef) {}

template <typename T>
ConcreteTensor<T>::ConcreteTensor(Op const* op, OutputDef const& od, Graph& g, element_type* data)
    : base(op, od, g, &kora::make_interface<interface_type>::from_odef) {
  // The pointer is stored as given; the elements behind it are not copied.
  if constexpr (!layout::chunked) this->storage_ = data;
}

template <typename T>
ConcreteTensor<T>::ConcreteTensor(Op const* op, kora::Deserializer& d)
    : base(op, d, &kora::make_interface<interface_type>::from_deser) {}

template <typename T>
ConcreteTensor<T>::ConcreteTensor(ConcreteTensor const& src, kora::Allocator* alloc, Tensor::clone_mode mode)
    : base(src, alloc, mode) {}

template <typename T>
uint32_t ConcreteTensor<T>::find_content_hash() const {
  // Dtype and interface parameters enter through the seed, so the layout hash needs to be told
  // only whether elements are floats.
  const uint32_t seed = T::hash_seed_dtype ^ typed_interface().interface_hash();
  return this->find_content_hash_layout(seed, T::is_float);
}

template <typename T>
void ConcreteTensor<T>::serialize(kora::Serializer& s) const {
  // A code that the reader maps to another type would come back as that
  // type with the blocks read in the wrong order: refuse to write it.
  if (!kora::tensor_code_reads_back(T::code, &kora::tensor_deserializer<ConcreteTensor>)) {
    // Checked before serialize_layout so that a refusal leaves no partial record in the stream.
    s.set_error("tensor type cannot be read back");
    return;
  }
  this->serialize_layout(s);
}

template <typename T>
int ConcreteTensor<T>::compare_sametype(Tensor const* other) const {
  // Unchecked cast: the caller must already know that other has this same concrete type.
  ConcreteTensor const* o = static_cast<ConcreteTensor const*>(other);
  if constexpr (T::scale_offset) {
    auto const& a = typed_interface();
    auto const& b = o->typed_interface();
    // Unsigned subtraction wraps where a signed one could overflow; offsets 3 and 5 give
    // 0xFFFFFFFE, returned as -2. Scales are compared only when offsets match, and the layout only
    // when both do.
    if (a.offset() != b.offset()) return int(uint32_t(a.offset()) - uint32_t(b.offset()));
    if (!(a.scale() == b.scale())) return (b.scale() > a.scale()) ? -1 : 1;
  }
  return this->compare_sametype_layout(o);
}

template <typename T>
void** ConcreteTensor<T>::clone_util(kora::Allocator* alloc, std::unique_ptr<Tensor>* out,
                                     tensor_blockinfo* info) const {
  void** result = nullptr;
  ConcreteTensor* made = nullptr;
  if (out != nullptr) {
    made = new ConcreteTensor(*this, alloc, Tensor::clone_plain);
    // out owns the clone from here on, and whatever it held before is destroyed; made stays usable
    // as a plain pointer.
    out->reset(made);
    result = made->blocktab_ptr();
  }
  if (info != nullptr) {
    // With a clone, info gets the clone's shape slot, otherwise this tensor's own, so a caller may
    // pass a null out just to query.
    this->fill_blockinfo(info, made ? made->shape_slot() : this->shape_slot(), T::dtype, T::memclass);
  }
  // Null when no clone was requested.
  return result;
}
