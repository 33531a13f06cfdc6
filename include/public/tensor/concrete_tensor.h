#pragma once
// ConcreteTensor<T>: the final typed tensor class of one tensor type T (a
// struct in namespace Tdefs). T fixes the layout, the element type, the
// interface class, the memory class, the type code and the tensor
// information word; everything else is LayoutTensor<T::layout>'s.
//
// ---------------------------------------------------------------------------
// Adding a tensor type: derive a struct in namespace Tdefs from
// Tdefs::TypeDef and give it its code, e.g.
//
//   namespace Tdefs {
//   struct QUint8Crouton
//       : TypeDef<Ldefs::Crouton_8, ScaleOffsetInterface<unsigned char>,
//                 DType::QUInt8, MemoryClass::Main> {
//     static constexpr char const* code = "cB";
//   };
//   }
//
// then, in one source file that includes concrete_tensor_impl.h, write
// `template class ConcreteTensor<Tdefs::QUint8Crouton>;` (and
// `extern template class ConcreteTensor<Tdefs::QUint8Crouton>;` in the
// header). The factories of tensor_factory.h (OutputDef generator,
// deserializer) then work for the type; registering its code with the
// prepared-graph reader is done through the tensor-type table
// (tensor_types.h).
// ---------------------------------------------------------------------------
#include <cstdint>
#include <memory>
#include <type_traits>

#include "tensor/layout_tensor.h"

namespace Tdefs {

template <typename L, typename I, DType D, MemoryClass M, bool InfoBit4 = true>
struct TypeDef {
  using layout = L;
  using interface_type = I;
  using element_type = typename I::element_type;
  static constexpr DType dtype = D;
  static constexpr MemoryClass memclass = M;
  static constexpr bool is_float = (D == DType::Float32 || D == DType::Float16);
  static constexpr bool scale_offset = !std::is_same_v<I, PlainInterface<typename I::element_type>>;
  // (memory class << 16) | (rank << 8) | (bit 4) | DType
  static constexpr uint32_t tensor_info = (uint32_t(M) << 16) | (uint32_t(L::rank) << 8) |
                                          (InfoBit4 ? 0x10u : 0u) | uint32_t(D);
  static constexpr uint32_t hash_seed_dtype = uint32_t(D) * 0x107301u;
};

}  // namespace Tdefs

template <typename T>
class ConcreteTensor final : public LayoutTensor<typename T::layout> {
 public:
  using tdef = T;
  using layout = typename T::layout;
  using base = LayoutTensor<layout>;
  using interface_type = typename T::interface_type;
  using element_type = typename T::element_type;
  struct traits {
    using layouttensor_type = LayoutTensor<layout>;
  };
  static constexpr DType dtype = T::dtype;
  static constexpr MemoryClass memclass = T::memclass;
  static constexpr char const* code = T::code;
  using typename Tensor::tensor_blockinfo;

  // For an op output; storage not attached.
  ConcreteTensor(Op const* op, OutputDef const& od, Graph& g);
  // As above; a flat layout takes data as its data pointer, a chunked one
  // ignores it.
  ConcreteTensor(Op const* op, OutputDef const& od, Graph& g, element_type* data);
  // Reads the tensor record (after its frame).
  ConcreteTensor(Op const* op, kora::Deserializer& d);
  // Shallow copy: same interface and shape; a flat copy shares the data
  // pointer, a chunked one gets its own table (in alloc's graph) of the same
  // block pointers.
  ConcreteTensor(ConcreteTensor const& src, kora::Allocator* alloc, Tensor::clone_mode mode);
  ~ConcreteTensor() override = default;

  char const* true_name() const override { return T::code; }
  uint32_t find_content_hash() const override;
  DTypeScaleOff get_dtype_intfc() const override { return DTypeScaleOff(T::dtype, *this->interface_); }
  uint32_t get_tensor_info() const override { return T::tensor_info; }
  void enum_memory_blocks(kora::MemBlockEnumerator& e) const override {
    this->enum_memory_blocks_layout(e, T::memclass);
  }
  // Writes the tensor record; a type whose code would be read back as
  // another type refuses (the serializer's error text is set and nothing
  // is written).
  void serialize(kora::Serializer& s) const override;
  void allocate_func(kora::Allocator& a, unsigned flags) override { this->allocate_layout(a, flags, T::memclass); }
  int compare_sametype(Tensor const* other) const override;
  void** clone_util(kora::Allocator* alloc, std::unique_ptr<Tensor>* out, tensor_blockinfo* info) const override;

  element_type* element_ptr(unsigned rank, long const* idx) {
    return static_cast<element_type*>(this->element_addr(rank, idx));
  }
  element_type const* element_ptr(unsigned rank, long const* idx) const {
    return static_cast<element_type const*>(this->element_addr(rank, idx));
  }
  element_type* data_ptr() const
    requires(!layout::chunked)
  {
    return static_cast<element_type*>(this->storage_);
  }
  interface_type const& typed_interface() const { return *static_cast<interface_type const*>(this->interface_); }

  float interface_scale() const {
    if constexpr (T::scale_offset) {
      return typed_interface().scale();
    } else {
      return 1.0f;
    }
  }
  float interface_scale_recip() const {
    if constexpr (T::scale_offset) {
      return typed_interface().scale_recip();
    } else {
      return 1.0f;
    }
  }
  int interface_offset() const {
    if constexpr (T::scale_offset) {
      return typed_interface().offset();
    } else {
      return 0;
    }
  }
};
