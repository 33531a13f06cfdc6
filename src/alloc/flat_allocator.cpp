// FlatAllocator: next-fit free ranges kept in an ordered map.
#include "alloc/flat_allocator.h"

#include <cstdio>
#include <stdexcept>

namespace fa {

// Refills the map with the empty gap [0, 0) after draining it, because top() and the grow path of
// alloc read the last gap without testing for an empty map.
void FlatAllocator::reset() {
  while (!gaps_.empty()) erase(gaps_.begin());
  insert(0, 0);
  rover_ = 0;
  bound_ = 0;
}

void FlatAllocator::erase(Map::iterator it) {
  // An extracted node keeps its memory for insert to reuse. Iterators to other gaps stay valid,
  // which free relies on for next.
  if (cached_nodes_ < 4)
    node_cache_[cached_nodes_++] = gaps_.extract(it);
  else
    gaps_.erase(it);
}

void FlatAllocator::insert(uint32_t s, uint32_t e) {
  if (cached_nodes_ > 0) {
    Map::node_type n = std::move(node_cache_[--cached_nodes_]);
    // A key can be rewritten only while its node is outside the map. A start already present would
    // make the insertion do nothing, so callers erase the old gap first.
    n.key() = s;
    n.mapped() = e;
    gaps_.insert(std::move(n));
  } else {
    gaps_.emplace(s, e);
  }
}

std::pair<bool, uint32_t> FlatAllocator::alloc(uint32_t size, unsigned flags) {
  if (size <= bound_) {
    auto it = gaps_.lower_bound(rover_);
    if (it == gaps_.end()) it = gaps_.begin();
    const auto first = it;
    uint32_t largest = 0, largest_at = 0;
    do {
      const uint32_t len = it->second - it->first;
      if (len >= size) {
        const uint32_t s = it->first;
        const uint32_t e = it->second;
        const bool is_last = std::next(it) == gaps_.end();
        if (len == size && !is_last) {
          rover_ = std::next(it)->first;
          erase(it);
        } else {
          // The last gap stays (possibly empty): its end is top.
          erase(it);
          insert(s + size, e);
          rover_ = s + size;
        }
        return {true, s};
      }
      if (len > largest) {
        largest = len;
        largest_at = it->first;
      }
      if (++it == gaps_.end()) it = gaps_.begin();
    } while (it != first);
    // The full lap found no fit, so the largest length seen becomes the bound, and larger requests
    // skip the search until free raises it.
    bound_ = largest;
    rover_ = largest_at;
  }
  if (!(flags & kGrow)) return {false, 0};
  // Grow the last gap up to the request and take it.
  auto last = std::prev(gaps_.end());
  const uint32_t s = last->first;
  // The sum is taken in 64 bits so it cannot wrap, and the throw comes before the map changes.
  if (uint64_t(s) + size >= (uint64_t(1) << 32)) {
    std::fprintf(stderr, "Overflow of %d-bit space in flat allocator - graph too large?\n", 32);
    std::fflush(stderr);
    throw std::length_error("flat allocation");
  }
  erase(last);
  insert(s + size, s + size);
  return {true, s};
}

void FlatAllocator::free(uint32_t start, uint32_t size) {
  if (size == 0) return;
  uint32_t s = start, e = start + size;
  // With gaps [0, 10) and [30, 40), free(10, 20) absorbs both neighbours and inserts [0, 40).
  auto next = gaps_.lower_bound(s);
  if (next != gaps_.begin()) {
    auto prev = std::prev(next);
    if (prev->second == s) {
      s = prev->first;
      erase(prev);
    }
  }
  if (next != gaps_.end() && next->first == e) {
    e = next->second;
    if (rover_ == next->first) rover_ = s;
    erase(next);
  }
  insert(s, e);
  if (e - s > bound_ && std::next(gaps_.find(s)) != gaps_.end()) {
    bound_ = e - s;
    rover_ = s;
  }
}

}  // namespace fa
