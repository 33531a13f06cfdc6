#pragma once
// FlatRangeList: the free-range allocator of main-memory placement.
//
// The space [0, 2^32) is described by one sorted array of boundaries
// {s0, e0, s1, e1, ..., s(k-1), e(k-1), top}: free gaps [si, ei) in
// ascending order, then top, the end of the used part. s0 is always 0 (the
// first gap may be empty). A list of the single word top has no gaps.
// Searches are next fit from a rover, skipped altogether for requests above
// the largest-gap bound (no gap is larger than the bound). Up to two freed
// ranges are kept aside (the deferred-free cache) so that a free followed by
// an allocation of the same size touches no array.
#include <cstdint>
#include <vector>

namespace fa {

class FlatRangeList {
 public:
  struct range {
    uint32_t start;
    uint32_t end;
  };

  FlatRangeList();

  // Offset of size bytes. Throws std::length_error("flat allocation") when
  // the space would overflow 2^32 (after a message on stderr).
  uint32_t alloc(uint32_t size);
  // Returns [start, end) to the list.
  void free(uint32_t start, uint32_t end);
  // Keeps [start, start + size) in the cache; flush() frees it later.
  void free_deferred(uint32_t start, uint32_t size);
  void flush();
  // Flushes; whether the list is the single word top.
  bool is_empty();
  // 0, or the first broken invariant:
  //  -1 even word count or s0 not 0; -2 a gapless list with a nonzero rover;
  //  -3 a gapless list with a nonempty cache; -4 gaps out of order; -5 an
  //  empty used run; -6 a gap above the largest-gap bound; -7 rover odd or
  //  beyond the list; -8 high-water mark below top; -20 cache count above 2;
  //  -21 an empty cached range; -22 cached ranges out of order or touching;
  //  -23 (A) or -24 (B) a cached range that is not inside one used run.
  int validate() const;

  uint32_t top() const { return words_.back(); }
  uint32_t high_water() const { return high_water_; }
  uint32_t largest_gap_bound() const { return bound_; }
  uint32_t rover() const { return rover_; }
  std::vector<uint32_t> const& words() const { return words_; }
  unsigned cache_count() const { return cache_n_; }
  range cached(unsigned i) const { return cache_[i]; }

 private:
  uint32_t alloc_top(uint32_t size);
  bool gapless() const { return words_.size() == 1; }

  std::vector<uint32_t> words_;
  uint32_t rover_ = 0;
  uint32_t bound_ = 0;
  uint32_t high_water_ = 0;
  range cache_[2] = {};
  unsigned cache_n_ = 0;
};

}  // namespace fa
