// kora::Allocator base: mode changes, block-array serialisation through the
// one-block operations, and tracked aligned allocation.
#include "alloc/allocator.h"

#include "serialize/deserializer.h"
#include "serialize/serializer.h"
#include "util/logging.h"

// Serialises block arrays by looping over the virtual one-block operations, and keeps aligned
// allocations in a table held by the owner graph. The block count is not written to the stream, so
// the reader has to pass the same count and the same order as the writer. Tracked blocks are keyed
// by their aligned address, which is the address tracked_free needs.
static constexpr char kLogUnit[] = "allocator.cc";

namespace kora {

Allocator::~Allocator() = default;

void Allocator::set_mode(Mode m) {
  // AllocComplete is sticky. Before that, only a request for Mode3 has an effect, and it lands in
  // Mode0.
  if (mode_ == AllocComplete) return;
  if (m == Mode3) mode_ = Mode0;
}

void Allocator::serialize_blocks(Serializer& s, void const* const* blocks, unsigned block_bytes, unsigned n) const {
  for (unsigned i = 0; i < n; ++i) serialize_block(s, blocks[i], block_bytes);
}

void Allocator::deserialize_blocks(Deserializer& d, void const** out, unsigned n) {
  for (unsigned i = 0; i < n; ++i) out[i] = deserialize_block(d);
}

bool Allocator::blocks_within_plan(void const* const*, unsigned, unsigned) const { return true; }

void* Allocator::tracked_aligned_alloc(unsigned align, unsigned size) {
  const uintptr_t a = align > 256 ? align : 256;
  // new[] returns at least 8-byte alignment, so aligning skips at most a - 8 bytes. With align 64
  // and size 100, a is 256 and 352 bytes are taken; 248 + 100 still fits.
  const size_t words = size_t((uint64_t(a) + size) & ~uint64_t(7)) / 8;
  std::unique_ptr<uint64_t[]> raw(new uint64_t[words]());
  // The mask works only when a is a power of two.
  uintptr_t p = (reinterpret_cast<uintptr_t>(raw.get()) + (a - 1)) & ~(a - 1);
  void* result = reinterpret_cast<void*>(p);
  graph_tracked_blocks(*owner_).emplace(result, std::move(raw));
  return result;
}

void Allocator::tracked_free(void* p) {
  TrackedBlockTable& table = graph_tracked_blocks(*owner_);
  auto it = table.find(p);
  if (it == table.end()) {
    NN_LOG("%s:80:ERROR:Aligned pointer %p not in allocations table, not removed\n", p);
    return;
  }
  table.erase(it);
}

}  // namespace kora
