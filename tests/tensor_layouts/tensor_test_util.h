#pragma once
// Helpers for tests that build flat, crouton and weight tensors: an empty
// graph (it owns the tensor model's per-graph tables), output
// definitions, aligned storage that frees itself, and raw element access.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "alloc/fake_allocator.h"
#include "graph/graph.h"
#include "tensor/layout_crouton.h"
#include "tensor/layout_flat.h"
#include "tensor/layout_weight.h"
#include "tensor/tdefs_flat.h"

namespace kdu_test {

// An empty graph and a planner that places nothing; the graph's tables go
// with it.
class TestGraph {
 public:
  TestGraph() = default;
  TestGraph(TestGraph const&) = delete;
  TestGraph& operator=(TestGraph const&) = delete;
  Graph& g() { return graph_; }
  kora::FakeAllocator& alloc() { return alloc_; }

 private:
  Graph graph_{0u};
  kora::FakeAllocator alloc_{&graph_};
};

inline OutputDef odef(DType t, std::array<uint32_t, 4> dims, int32_t offset = 0, float scale = 1.0f) {
  OutputDef od{};
  od.rank = 4;
  od.dtype = t;
  for (unsigned i = 0; i < 4; ++i) od.dims[i] = dims[i];
  od.zero_offset = offset;
  od.stepsize = scale;
  return od;
}

// Aligned, zero-filled memory blocks released with the owner.
class Storage {
 public:
  Storage() = default;
  Storage(Storage const&) = delete;
  Storage& operator=(Storage const&) = delete;
  ~Storage() {
    for (void* p : blocks_) std::free(p);
  }
  uint8_t* get(size_t bytes, size_t align) {
    const size_t n = (bytes + align - 1) / align * align;
    void* p = std::aligned_alloc(align, n == 0 ? align : n);
    std::memset(p, 0, n == 0 ? align : n);
    blocks_.push_back(p);
    return static_cast<uint8_t*>(p);
  }
  // Gives a flat tensor its storage.
  template <typename L>
  void attach_flat(LayoutTensor<L>& t) {
    t.set_raw_data_despite_danger(get(t.total_storage_bytes(), 128));
  }
  // Gives every entry of a crouton tensor's block table its own block.
  template <typename L>
  void attach_blocks(LayoutTensor<L>& t, uint8_t fill = 0) {
    void** table = t.blocktab_ptr();
    for (unsigned i = 0; i < t.blocktab_len(); ++i) {
      table[i] = get(2048, 2048);
      std::memset(table[i], fill, 2048);
    }
  }

 private:
  std::vector<void*> blocks_;
};

// Raw element bits (E bytes, zero-extended) at rank-4 coordinates.
inline uint32_t get_raw(Tensor const& t, unsigned e, long b, long h, long w, long d) {
  const long idx[4] = {b, h, w, d};
  uint32_t v = 0;
  std::memcpy(&v, t.element_addr(4, idx), e);
  return v;
}
inline void set_raw(Tensor& t, unsigned e, long b, long h, long w, long d, uint32_t v) {
  const long idx[4] = {b, h, w, d};
  std::memcpy(t.element_addr(4, idx), &v, e);
}

// A value that differs for neighbouring elements in every dimension.
inline uint32_t pattern(unsigned e, long b, long h, long w, long d) {
  const uint32_t v = uint32_t(b * 7919 + h * 131 + w * 17 + d * 3 + 1) * 2654435761u;
  return e == 4 ? v : (e == 2 ? (v >> 16) : (v >> 24));
}

template <typename Fn>
void for_each_element(Tensor const& t, Fn fn) {
  const auto d = t.get_dims_4();
  for (long b = 0; b < long(d[0]); ++b)
    for (long h = 0; h < long(d[1]); ++h)
      for (long w = 0; w < long(d[2]); ++w)
        for (long k = 0; k < long(d[3]); ++k) fn(b, h, w, k);
}

inline void fill_pattern(Tensor& t, unsigned e) {
  for_each_element(t, [&](long b, long h, long w, long d) { set_raw(t, e, b, h, w, d, pattern(e, b, h, w, d)); });
}

// Number of elements whose raw bits differ between two tensors of equal dims.
inline unsigned count_differences(Tensor const& x, Tensor const& y, unsigned e) {
  unsigned n = 0;
  for_each_element(x, [&](long b, long h, long w, long d) {
    if (get_raw(x, e, b, h, w, d) != get_raw(y, e, b, h, w, d)) ++n;
  });
  return n;
}

}  // namespace kdu_test
