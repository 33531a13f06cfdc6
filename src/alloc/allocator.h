#pragma once
// kora::Allocator: the interface through which tensors obtain their storage
// and through which a graph's memory plan is written into and read back
// from a prepared blob. The base class also provides tracked allocation:
// zero-filled, aligned main-memory blocks that the owning graph keeps in a
// table and frees when it is destroyed.
#include <cstdint>
#include <map>
#include <memory>

#include "kdu_export.h"
#include "tensor/dtype.h"
#include "tensor/memory_class.h"

class Graph;

namespace kora {
class Serializer;
class Deserializer;

// Tracked-block table of a graph: aligned block address -> the raw heap
// block that contains it (the table owns the raw blocks).
using TrackedBlockTable = std::map<void*, std::unique_ptr<uint64_t[]>>;
// The table kept by the graph.
TrackedBlockTable& graph_tracked_blocks(Graph& g);

class KDU_EXPORT Allocator {
 public:
  // 4 (AllocComplete): the planner refuses further changes.
  enum Mode : uint8_t { Mode0 = 0, Mode1 = 1, Mode2 = 2, Mode3 = 3, AllocComplete = 4 };

  explicit Allocator(Graph* owner) : owner_(owner) {}
  virtual ~Allocator();

  // Gives each of the n entries that is still null a block of size bytes
  // aligned to align in memory class mc.
  virtual void allocate_n(void** ptrs, unsigned n, unsigned size, unsigned align, MemoryClass mc, unsigned flags,
                          DType dtype) = 0;
  // Persistent blocks with reference modes (1/3 new, 6 add a reference, 8/10
  // drop one).
  virtual void allocate_persistent_blocks(void** ptrs, unsigned n, unsigned size, unsigned align,
                                          unsigned flags) = 0;
  // Mode 4 is final; 3 turns the mode to 0; other values change nothing.
  virtual void set_mode(Mode m);
  virtual void set_tcm_pool(void* base, unsigned size) = 0;
  virtual void set_largest_memory_alloc_size(unsigned size) = 0;
  virtual void serialize(Serializer& s) const = 0;
  virtual void deserialize(Deserializer& d) = 0;
  virtual void serialize_block(Serializer& s, void const* block, unsigned block_bytes) const = 0;
  virtual void const* deserialize_block(Deserializer& d) = 0;
  // serialize_block for each of the n blocks.
  virtual void serialize_blocks(Serializer& s, void const* const* blocks, unsigned block_bytes, unsigned n) const;
  // out[i] = deserialize_block for i < n.
  virtual void deserialize_blocks(Deserializer& d, void const** out, unsigned n);
  // Whether every block of a table just read from a blob lies, with its
  // whole extent of block_bytes bytes, inside the memory of the restored
  // plan. Null blocks and the marker address 2 always pass. A planner that
  // knows nothing about its memory accepts everything.
  virtual bool blocks_within_plan(void const* const* blocks, unsigned n, unsigned block_bytes) const;

  // A zeroed block of at least size bytes at a multiple of max(align, 256),
  // entered into the owner graph's tracked-block table.
  void* tracked_aligned_alloc(unsigned align, unsigned size);
  // Frees a block of the table; an unknown address is reported and ignored.
  void tracked_free(void* p);

  Graph* owner() const { return owner_; }
  Graph* graph() const { return owner_; }
  Mode mode() const { return mode_; }

 protected:
  Allocator(Allocator const&) = delete;
  Allocator& operator=(Allocator const&) = delete;
  Graph* owner_;
  Mode mode_ = Mode0;
};

}  // namespace kora
