#pragma once
// Test helpers for the tensor model: an empty graph (it owns the per-graph
// tables), and a heap allocator whose block pointers round-trip
// through a blob (as their addresses) and which knows its blocks' extents.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "alloc/allocator.h"
#include "serialize/deserializer.h"
#include "serialize/serializer.h"
#include "graph/graph.h"

namespace tensor_test {

// An empty graph per instance; its tables go with it.
class TestGraph {
 public:
  TestGraph() = default;
  TestGraph(TestGraph const&) = delete;
  TestGraph& operator=(TestGraph const&) = delete;
  Graph& get() { return graph_; }
  operator Graph&() { return get(); }  // NOLINT

 private:
  Graph graph_{0u};
};

// Places every block on the heap (zero-filled, aligned), owns them, writes a
// block reference as its address and reads it back the same way.
class HeapAllocator : public kora::Allocator {
 public:
  explicit HeapAllocator(Graph* g) : Allocator(g) {}
  ~HeapAllocator() override {
    for (auto& b : blocks_) std::free(b.first);
  }

  void allocate_n(void** ptrs, unsigned n, unsigned size, unsigned align, MemoryClass mc, unsigned flags,
                  DType dtype) override {
    ++allocate_calls;
    last_size = size;
    last_align = align;
    last_n = n;
    last_mc = mc;
    last_flags = flags;
    last_dtype = dtype;
    for (unsigned i = 0; i < n; ++i)
      if (ptrs[i] == nullptr) ptrs[i] = make_block(size, align);
  }
  void allocate_persistent_blocks(void** ptrs, unsigned n, unsigned size, unsigned align, unsigned mode) override {
    persistent_modes.push_back(mode);
    if (mode == 1 || mode == 3) {
      for (unsigned i = 0; i < n; ++i) ptrs[i] = make_block(size, align);
    }
  }
  void set_tcm_pool(void*, unsigned) override {}
  void set_largest_memory_alloc_size(unsigned) override {}
  void serialize(kora::Serializer&) const override {}
  void deserialize(kora::Deserializer&) override {}
  void serialize_block(kora::Serializer& s, void const* block, unsigned) const override {
    s.simple_serialize<uint32_t>(uint32_t(reinterpret_cast<uintptr_t>(block)));
  }
  void const* deserialize_block(kora::Deserializer& d) override {
    return reinterpret_cast<void const*>(uintptr_t(d.simple_deserialize<uint32_t>()));
  }
  // Every non-null block (other than the marker 2) with its whole extent
  // inside one block this allocator made.
  bool blocks_within_plan(void const* const* blocks, unsigned n, unsigned bytes) const override {
    for (unsigned i = 0; i < n; ++i) {
      uintptr_t p = reinterpret_cast<uintptr_t>(blocks[i]);
      if (p == 0 || p == 2) continue;
      bool inside = false;
      for (auto const& b : blocks_) {
        uintptr_t lo = reinterpret_cast<uintptr_t>(b.first);
        if (p >= lo && uint64_t(p) + bytes <= uint64_t(lo) + b.second) inside = true;
      }
      if (!inside) return false;
    }
    return true;
  }

  void* make_block(unsigned size, unsigned align) {
    unsigned a = align < 8 ? 8 : align;
    size_t bytes = ((size ? size : 1) + a - 1) / a * a;
    void* p = std::aligned_alloc(a, bytes);
    std::memset(p, 0, bytes);
    blocks_.emplace_back(p, size);
    return p;
  }

  int allocate_calls = 0;
  unsigned last_size = 0, last_align = 0, last_n = 0, last_flags = 0;
  MemoryClass last_mc = MemoryClass::Main;
  DType last_dtype = DType::UNKNOWN;
  std::vector<unsigned> persistent_modes;

 private:
  std::vector<std::pair<void*, unsigned>> blocks_;
};

// An OutputDef of the given rank, element type and dims.
inline OutputDef odef(DType dt, std::initializer_list<uint32_t> dims, int32_t offset = 0, float scale = 1.0f) {
  OutputDef od{};
  od.rank = uint32_t(dims.size());
  od.dtype = dt;
  unsigned i = 0;
  for (uint32_t d : dims) od.dims[i++] = d;
  od.zero_offset = offset;
  od.stepsize = scale;
  return od;
}

// A word buffer and a serializer over it.
struct Blob {
  std::vector<uint32_t> words = std::vector<uint32_t>(4096);
  kora::Serializer ser{words.data(), unsigned(words.size() * 4)};
  unsigned bytes() const { return ser.total_bytes(); }
  char const* data() const { return reinterpret_cast<char const*>(words.data()); }
  std::vector<uint32_t> written() const { return std::vector<uint32_t>(words.begin(), words.begin() + bytes() / 4); }
};

}  // namespace tensor_test
