#pragma once
// Zeroed 256-byte aligned blocks for the op tests' memory planners, owned by
// the pool; a block is written into a blob as its 1-based index (0 for null).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace testsupport {

class BlockPool {
 public:
  BlockPool() = default;
  BlockPool(BlockPool const&) = delete;
  BlockPool& operator=(BlockPool const&) = delete;
  ~BlockPool() {
    for (void* p : blocks_) std::free(p);
  }
  // A new block of at least bytes (one block of 256 for 0).
  void* get(unsigned bytes) {
    const unsigned n = bytes == 0 ? 256u : (bytes + 255u) / 256u * 256u;
    void* p = std::aligned_alloc(256, n);
    std::memset(p, 0, n);
    blocks_.push_back(p);
    return p;
  }
  uint32_t index_of(void const* p) const {
    for (size_t i = 0; i < blocks_.size(); ++i)
      if (blocks_[i] == p) return uint32_t(i + 1);
    return 0;
  }
  void* at(uint32_t index) const { return index == 0 || index > blocks_.size() ? nullptr : blocks_[index - 1]; }

 private:
  std::vector<void*> blocks_;
};

}  // namespace testsupport
