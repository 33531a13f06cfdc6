/*
 * Gives op parameters the full Tensor interface while keeping their payload inside the object
 * itself: an array of dims in one class, a single 32-bit value in the other. Queries are answered
 * from those members, and the storage hooks (allocation, block enumeration, storage sizes) do
 * nothing or answer zero. A deserializing constructor and serialize carry the payload through a
 * record, whose type is named by the class's code string.
 */
#pragma once
// Shape-only tensors (TensorShape<N>, N dimensions and nothing else, codes
// "s1" to "s5") and scalar tensors (TensorSclrDT<DType>, one 32-bit float or
// integer, codes "nf" and "ni"). Op parameters that carry no element
// storage of their own, handled like any other tensor.
#include <cstdint>
#include <memory>
#include <type_traits>

#include "tensor/interface.h"
#include "tensor/layout_tensor.h"
#include "tensor/tensor.h"

template <unsigned N>
class KDU_EXPORT TensorShape final : public RankedTensor<N> {
  // The upper bound also keeps the code to one digit, since '0' + N is stored as a single
  // character.
  static_assert(N >= 1 && N <= 5, "shape-only tensors have 1 to 5 dims");

 public:
  using typename Tensor::dims_t;
  using typename Tensor::tensor_blockinfo;

  explicit TensorShape(unsigned const* d) {
    // Reads exactly N words, so d must point to at least N of them; they are copied and d is not
    // kept.
    for (unsigned i = 0; i < N; ++i) dims[i] = d[i];
  }
  // Record body: N dimension words.
  TensorShape(Op const* op, kora::Deserializer& d);
  TensorShape(TensorShape const&) = default;
  ~TensorShape() override = default;

  Interface const* interface() const override { return &NullInterface::instance(); }
  char const* true_name() const override { return code; }
  unsigned dim(unsigned i) const override { return dims[i]; }
  // Points into this object, so the result must not outlive it.
  dims_t get_dims() const override { return dims_t(dims, N); }
  uint32_t find_content_hash() const override { return Tensor::build_hash(dims, N, 0x113014); }
  void* element_addr(unsigned, long const*) const override { return nullptr; }
  DTypeScaleOff get_dtype_intfc() const override { return DTypeScaleOff(DType::UNKNOWN, 1.0f, 0); }
  // Answers true but leaves dims as they were; a caller that needs the new shape has to compare
  // the dims itself.
  bool set_dims(unsigned const*) override { return true; }
  bool set_dims(Tensor const&) override { return true; }
  void* raw_data() override { return nullptr; }
  // Zero whatever the dims say: a shape of 1 x 8 x 8 x 32 describes 2048 elements, yet none are
  // stored here.
  unsigned total_storage_elements() const override { return 0; }
  unsigned total_storage_bytes() const override { return 0; }
  void enum_memory_blocks(kora::MemBlockEnumerator&) const override {}
  void serialize(kora::Serializer& s) const override;
  void allocate_func(kora::Allocator&, unsigned) override {}
  int compare_sametype(Tensor const* other) const override;
  void** clone_util(kora::Allocator* alloc, std::unique_ptr<Tensor>* out, tensor_blockinfo* info) const override;

  // For N = 4 this spells 's', '4', 0, which is "s4" with its terminator.
  static constexpr char code[3] = {'s', char('0' + N), 0};
  unsigned dims[N];
};

template <DType D>
class KDU_EXPORT TensorSclrDT final : public Tensor {
  static_assert(D == DType::Float32 || D == DType::Int32, "scalar tensors hold Float32 or Int32");

 public:
  using value_type = std::conditional_t<D == DType::Float32, float, int32_t>;
  using interface_type = PlainInterface<std::conditional_t<D == DType::Float32, float, int>>;
  using typename Tensor::dims_t;
  using typename Tensor::tensor_blockinfo;

  explicit TensorSclrDT(value_type v) : value(v) {}
  // Record body: one word, the value.
  TensorSclrDT(Op const* op, kora::Deserializer& d);
  // The interface is built afresh, not copied; only the base and the value come from o.
  TensorSclrDT(TensorSclrDT const& o) : Tensor(o), ifc(), value(o.value) {}
  ~TensorSclrDT() override = default;

  Interface const* interface() const override { return &ifc; }
  static constexpr char const* code = (D == DType::Float32) ? "nf" : "ni";
  char const* true_name() const override { return code; }
  unsigned rank() const override { return 0; }
  unsigned dim(unsigned) const override { return 1; }
  dims_t get_dims() const override { return dims_t(nullptr, 0); }
  uint32_t find_content_hash() const override;
  // Rank 0 has one element, so the coordinates are ignored. The const_cast means a write through
  // this pointer changes the value even of a const tensor.
  void* element_addr(unsigned, long const*) const override { return const_cast<value_type*>(&value); }
  DTypeScaleOff get_dtype_intfc() const override { return DTypeScaleOff(D, ifc); }
  bool set_dims(unsigned const*) override { return true; }
  bool set_dims(Tensor const&) override { return true; }
  void* raw_data() override { return &value; }
  unsigned total_storage_elements() const override { return 0; }
  // Zero although raw_data is not null: the value's four bytes belong to the object, so a copy
  // sized by this would move nothing.
  unsigned total_storage_bytes() const override { return 0; }
  void enum_memory_blocks(kora::MemBlockEnumerator&) const override {}
  void serialize(kora::Serializer& s) const override;
  void allocate_func(kora::Allocator&, unsigned) override {}
  int compare_sametype(Tensor const* other) const override;
  void** clone_util(kora::Allocator* alloc, std::unique_ptr<Tensor>* out, tensor_blockinfo* info) const override;

  interface_type ifc;
  value_type value;
};

extern template class TensorShape<1>;
extern template class TensorShape<2>;
extern template class TensorShape<3>;
extern template class TensorShape<4>;
extern template class TensorShape<5>;
extern template class TensorSclrDT<DType::Float32>;
extern template class TensorSclrDT<DType::Int32>;
