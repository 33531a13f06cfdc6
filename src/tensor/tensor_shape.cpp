// Shape-only and scalar tensors: records, comparison, hashing and cloning.
#include "tensor/tensor_shape.h"

#include <cstring>

#include "serialize/deserializer.h"
#include "serialize/serializer.h"

// Implements tensors that hold just their dims or one 32-bit scalar and so have no memory blocks.
// A record is the common frame followed by the payload, which the deserializing constructor reads
// back once its base is constructed. clone_util copies the whole object and returns a null table,
// which tells the Tensor cloning methods that nothing is left to allocate or copy.
template <unsigned N>
TensorShape<N>::TensorShape(Op const* op, kora::Deserializer& d) : RankedTensor<N>(op, d) {
  d.deserialize_uint32_arr_sizet(dims, N);
}

template <unsigned N>
void TensorShape<N>::serialize(kora::Serializer& s) const {
  this->serialize_frame(s);
  s.serialize_uint32_arr_sizet(dims, N);
}

template <unsigned N>
int TensorShape<N>::compare_sametype(Tensor const* other) const {
  // The cast is unchecked, so the caller must already know that both types match.
  TensorShape const* o = static_cast<TensorShape const*>(other);
  for (unsigned i = 0; i < N; ++i) {
    // The first differing dim decides: 2 against 5 gives -3.
    int32_t diff = int32_t(dims[i] - o->dims[i]);
    if (diff != 0) return diff;
  }
  return 0;
}

template <unsigned N>
void** TensorShape<N>::clone_util(kora::Allocator*, std::unique_ptr<Tensor>* out, tensor_blockinfo* info) const {
  if (out != nullptr) out->reset(new TensorShape(*this));
  if (info != nullptr) *info = tensor_blockinfo{};
  return nullptr;
}

namespace {
template <DType D>
auto scalar_from_word(uint32_t w) {
  typename TensorSclrDT<D>::value_type v;
  // Copying 4 bytes keeps the bit pattern and requires a 4-byte value_type.
  std::memcpy(&v, &w, 4);
  return v;
}
}  // namespace

template <DType D>
TensorSclrDT<D>::TensorSclrDT(Op const* op, kora::Deserializer& d)
    : Tensor(op, d), ifc(), value(scalar_from_word<D>(d.simple_deserialize<uint32_t>())) {}

template <DType D>
uint32_t TensorSclrDT<D>::find_content_hash() const {
  if constexpr (D == DType::Float32) {
    // Folding -0.0 into 0.0 keeps the hash consistent with compare_sametype, where the two are
    // equal. The differing XOR constants separate Float32 0.0 from Int32 0.
    return Tensor::content_hash_data(&value, 4, true) ^ 0xF8F71B05u;
  } else {
    return Tensor::content_hash_data(&value, 4, false) ^ 0x77104B04u;
  }
}

template <DType D>
void TensorSclrDT<D>::serialize(kora::Serializer& s) const {
  this->serialize_frame(s);
  uint32_t w;
  std::memcpy(&w, &value, 4);
  s.simple_serialize<uint32_t>(w);
}

template <DType D>
int TensorSclrDT<D>::compare_sametype(Tensor const* other) const {
  TensorSclrDT const* o = static_cast<TensorSclrDT const*>(other);
  if (o->value > value) return -1;
  if (o->value == value) return 0;
  return 1;  // greater, or a NaN on either side
}

template <DType D>
void** TensorSclrDT<D>::clone_util(kora::Allocator*, std::unique_ptr<Tensor>* out, tensor_blockinfo* info) const {
  if (out != nullptr) out->reset(new TensorSclrDT(*this));
  if (info != nullptr) {
    *info = tensor_blockinfo{};
    info->dtype = D;
  }
  return nullptr;
}

// The member bodies live in this source file, so another N or element type needs its own
// instantiation here.
template class TensorShape<1>;
template class TensorShape<2>;
template class TensorShape<3>;
template class TensorShape<4>;
template class TensorShape<5>;
template class TensorSclrDT<DType::Float32>;
template class TensorSclrDT<DType::Int32>;
