#pragma once
// FlatAllocator: a free-range allocator over an ordered map of gaps (gap
// start -> gap end). The last gap's end is top, so growing the space grows
// the last gap. Construction and reset leave the single gap [0, 0). Erased
// map nodes are kept in a small cache and reused.
#include <cstdint>
#include <map>
#include <utility>

namespace fa {

class FlatAllocator {
 public:
  // Flag bit of alloc: grow the space when no gap holds the request.
  static constexpr unsigned kGrow = 1;

  FlatAllocator() { reset(); }
  void reset();
  // {found, start}; {0, 0} when nothing fits and kGrow is clear. Growing past
  // 2^32 prints the overflow message and throws std::length_error.
  std::pair<bool, uint32_t> alloc(uint32_t size, unsigned flags);
  void free(uint32_t start, uint32_t size);

  uint32_t top() const { return gaps_.rbegin()->second; }
  uint32_t largest_gap_bound() const { return bound_; }
  std::map<uint32_t, uint32_t> const& gaps() const { return gaps_; }

 private:
  using Map = std::map<uint32_t, uint32_t>;
  void erase(Map::iterator it);
  void insert(uint32_t s, uint32_t e);

  Map gaps_;
  Map::node_type node_cache_[4];
  unsigned cached_nodes_ = 0;
  uint32_t rover_ = 0;  // start of the gap where the next search begins
  uint32_t bound_ = 0;
};

}  // namespace fa
