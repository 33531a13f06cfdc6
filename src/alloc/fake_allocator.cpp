// kora::FakeAllocator: every operation does nothing.
#include "alloc/fake_allocator.h"

namespace kora {

// Fills the Allocator interface with empty bodies. Pointer slots given to the allocate methods
// keep the values they came with, and deserialize_block consumes nothing from the stream, which
// matches serialize_block writing nothing.
FakeAllocator::~FakeAllocator() = default;
void FakeAllocator::allocate_n(void**, unsigned, unsigned, unsigned, MemoryClass, unsigned, DType) {}
void FakeAllocator::allocate_persistent_blocks(void**, unsigned, unsigned, unsigned, unsigned) {}
void FakeAllocator::set_tcm_pool(void*, unsigned) {}
void FakeAllocator::set_largest_memory_alloc_size(unsigned) {}
void FakeAllocator::serialize(Serializer&) const {}
void FakeAllocator::deserialize(Deserializer&) {}
void FakeAllocator::serialize_block(Serializer&, void const*, unsigned) const {}
void const* FakeAllocator::deserialize_block(Deserializer&) { return nullptr; }

}  // namespace kora
