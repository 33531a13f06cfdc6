#pragma once
// kora::FakeAllocator: an allocator that does nothing: it places no block,
// writes and reads no allocator section, and restores every block pointer
// as null.
#include "alloc/allocator.h"

namespace kora {

class KDU_EXPORT FakeAllocator : public Allocator {
 public:
  explicit FakeAllocator(Graph* owner = nullptr) : Allocator(owner) {}
  ~FakeAllocator() override;
  void allocate_n(void** ptrs, unsigned n, unsigned size, unsigned align, MemoryClass mc, unsigned flags,
                  DType dtype) override;
  void allocate_persistent_blocks(void** ptrs, unsigned n, unsigned size, unsigned align, unsigned flags) override;
  void set_tcm_pool(void* base, unsigned size) override;
  void set_largest_memory_alloc_size(unsigned size) override;
  void serialize(Serializer& s) const override;
  void deserialize(Deserializer& d) override;
  void serialize_block(Serializer& s, void const* block, unsigned block_bytes) const override;
  void const* deserialize_block(Deserializer& d) override;
};

}  // namespace kora
