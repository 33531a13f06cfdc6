// FlatRangeList: next-fit free-range allocator over one boundary array.
#include "alloc/flat_range_list.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace fa {

FlatRangeList::FlatRangeList() {
  words_.reserve(64);
  words_.push_back(0);
}

uint32_t FlatRangeList::alloc_top(uint32_t size) {
  if (gapless()) words_.insert(words_.begin(), {0u, 0u});
  const uint32_t t = words_.back();
  if (uint64_t(t) + size >= (uint64_t(1) << 32)) {
    std::fprintf(stderr, "Overflow of %d-bit space in flat allocator - graph too large?\n", 32);
    std::fflush(stderr);
    throw std::length_error("flat allocation");
  }
  words_.back() = t + size;
  high_water_ = std::max(high_water_, t + size);
  return t;
}

uint32_t FlatRangeList::alloc(uint32_t size) {
  if (size == 0) return top();
  // 1. The cache.
  if (cache_n_ > 0) {
    const uint32_t la = cache_[0].end - cache_[0].start;
    const uint32_t lb = cache_n_ == 2 ? cache_[1].end - cache_[1].start : 0;
    int take = -1;
    if (size <= la && (cache_n_ < 2 || size > lb || la < lb))
      take = 0;
    else if (cache_n_ == 2 && size <= lb)
      take = 1;
    if (take >= 0) {
      range& r = cache_[take];
      const uint32_t s = r.start;
      r.start += size;
      if (r.start == r.end) {
        if (take == 0 && cache_n_ == 2) cache_[0] = cache_[1];
        --cache_n_;
      }
      return s;
    }
    flush();
  }
  // 2. Too large for any gap, or no gaps at all.
  if (gapless() || size > bound_) return alloc_top(size);
  // 3. Next fit from the rover, wrapping.
  const uint32_t ngaps = uint32_t(words_.size() / 2);
  uint32_t i = rover_;
  uint32_t largest = 0, largest_at = 0;
  for (uint32_t seen = 0; seen < ngaps; ++seen) {
    const uint32_t len = words_[i + 1] - words_[i];
    if (len >= size) {
      // 4. Take the gap from below.
      const uint32_t s = words_[i];
      if (i == 0) {
        const uint32_t e0 = words_[1];
        words_[1] = 0;
        if (e0 > size) {
          words_.insert(words_.begin() + 2, {size, e0});
          rover_ = 2;
        } else {
          rover_ = 0;
        }
      } else if (len == size) {
        words_.erase(words_.begin() + i, words_.begin() + i + 2);
        rover_ = i + 1 < words_.size() ? i : 0;
      } else {
        words_[i] += size;
        rover_ = i;
      }
      return s;
    }
    if (len > largest) {
      largest = len;
      largest_at = i;
    }
    i += 2;
    if (i + 1 >= words_.size()) i = 0;
  }
  bound_ = largest;
  rover_ = largest_at;
  return alloc_top(size);
}

void FlatRangeList::free(uint32_t start, uint32_t end) {
  if (end <= start) return;
  if (gapless() && start != 0) {
    // Only reachable for a list that never allocated: keep s0 = 0.
    words_.insert(words_.begin(), {0u, 0u});
    if (rover_ != 0) rover_ += 2;
  }
  // p: the first boundary above start.
  const size_t p = size_t(std::upper_bound(words_.begin(), words_.end(), start) - words_.begin());
  const size_t last = words_.size() - 1;
  size_t gap = SIZE_MAX;  // index of the resulting gap, if any
  if (p > 0 && ((p - 1) & 1) && words_[p - 1] == start) {
    // A gap ends where the range begins: extend it upward.
    words_[p - 1] = end;
    if (p <= last && words_[p] == end) {
      if (p == last) {
        // The gap now reaches top: top comes down to the gap's start.
        const uint32_t s = words_[p - 2];
        words_.erase(words_.begin() + (p - 2), words_.begin() + p);
        words_.back() = s;
        if (words_.size() == 1) {
          words_[0] = 0;
          rover_ = 0;
        } else if (rover_ + 1 >= words_.size()) {
          rover_ = 0;
        }
      } else {
        // Merge with the next gap.
        words_.erase(words_.begin() + (p - 1), words_.begin() + p + 1);
        if (rover_ >= p) rover_ -= 2;
        gap = p - 2;
      }
    } else {
      gap = p - 2;
    }
  } else if (p <= last && !(p & 1) && words_[p] == end) {
    // The range ends where a gap (or top) begins: extend it downward.
    words_[p] = start;
    if (p != last) gap = p;
  } else {
    // A new gap inside a used run (p is even there; an odd p means the range
    // overlaps a gap, which a sound caller never frees).
    if (p & 1) return;
    const bool had_gaps = !gapless();
    words_.insert(words_.begin() + p, {start, end});
    if (had_gaps && rover_ >= p) rover_ += 2;
    gap = p;
  }
  if (gap != SIZE_MAX) {
    const uint32_t len = words_[gap + 1] - words_[gap];
    if (len > bound_) {
      bound_ = len;
      rover_ = uint32_t(gap);
    }
  }
}

void FlatRangeList::free_deferred(uint32_t start, uint32_t size) {
  if (size == 0) return;
  range r{start, start + size};
  if (cache_n_ == 0) {
    cache_[0] = r;
    cache_n_ = 1;
    return;
  }
  range& a = cache_[0];
  if (cache_n_ == 1) {
    if (r.end == a.start) {
      a.start = r.start;
    } else if (a.end == r.start) {
      a.end = r.end;
    } else if (r.end < a.start) {
      cache_[1] = a;
      cache_[0] = r;
      cache_n_ = 2;
    } else {
      cache_[1] = r;
      cache_n_ = 2;
    }
    return;
  }
  range& b = cache_[1];
  if (a.end == r.start && r.end == b.start) {
    a.end = b.end;
    cache_n_ = 1;
  } else if (r.end == a.start) {
    a.start = r.start;
  } else if (a.end == r.start) {
    a.end = r.end;
  } else if (r.end == b.start) {
    b.start = r.start;
  } else if (b.end == r.start) {
    b.end = r.end;
  } else if (r.start >= b.end) {
    // Above B: A goes to the list.
    free(a.start, a.end);
    cache_[0] = cache_[1];
    cache_[1] = r;
  } else if (r.end <= a.start) {
    // Below A: B goes to the list.
    free(b.start, b.end);
    cache_[1] = cache_[0];
    cache_[0] = r;
  } else {
    // Between the two: B goes to the list.
    free(b.start, b.end);
    cache_[1] = r;
  }
}

void FlatRangeList::flush() {
  const unsigned n = cache_n_;
  cache_n_ = 0;
  for (unsigned i = 0; i < n; ++i) free(cache_[i].start, cache_[i].end);
}

bool FlatRangeList::is_empty() {
  flush();
  return gapless();
}

int FlatRangeList::validate() const {
  const size_t n = words_.size();
  if ((n & 1) == 0) return -1;
  if (n > 1 && words_[0] != 0) return -1;
  if (n == 1) {
    if (rover_ != 0) return -2;
    if (cache_n_ != 0) return -3;
  }
  const uint32_t t = words_.back();
  for (size_t i = 0; i + 1 < n; i += 2) {
    const uint32_t s = words_[i], e = words_[i + 1];
    const uint32_t next = words_[i + 2];
    if (e < s || next < e) return -4;
    if (next == e) return -5;
    if (e - s > bound_) return -6;
  }
  if (n > 1 && ((rover_ & 1) || rover_ + 1 >= n)) return -7;
  if (high_water_ < t) return -8;
  if (cache_n_ > 2) return -20;
  for (unsigned c = 0; c < cache_n_; ++c)
    if (cache_[c].end <= cache_[c].start) return -21;
  if (cache_n_ == 2 && cache_[0].end >= cache_[1].start) return -22;
  for (unsigned c = 0; c < cache_n_; ++c) {
    // Inside one used run [e(i), s(i+1)) (or [e(k-1), top)).
    bool inside = false;
    for (size_t i = 1; i + 1 < n; i += 2)
      if (cache_[c].start >= words_[i] && cache_[c].end <= words_[i + 1]) inside = true;
    if (!inside) return c == 0 ? -23 : -24;
  }
  return 0;
}

}  // namespace fa
