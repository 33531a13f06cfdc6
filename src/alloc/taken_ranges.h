#pragma once
// fa::TakenRanges: ascending, disjoint ranges [start, end) of TCM units.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace fa {

class TakenRanges {
 public:
  using range = std::pair<uint32_t, uint32_t>;

  TakenRanges() = default;
  explicit TakenRanges(size_t reserve) { r_.reserve(reserve); }

  // Adds [s, e), merging with ranges it overlaps or touches.
  void add(uint32_t s, uint32_t e);
  // Removes [s, e), splitting a range that contains it.
  void remove(uint32_t s, uint32_t e);
  void unite(TakenRanges const& o);
  void subtract(TakenRanges const& o);
  bool overlaps(TakenRanges const& o) const;
  // Start of the first gap from 0 that holds size units, else the end of
  // the last range (0 when empty).
  uint32_t first_fit(uint32_t size) const;
  // {size, start} of the largest gap below limit (the gap after the last
  // range up to the limit counts; on equal sizes the lower gap).
  std::pair<uint32_t, uint32_t> largest_gap(uint32_t limit) const;
  // End of the last range (0 when empty).
  uint32_t last_end() const { return r_.empty() ? 0 : r_.back().second; }

  void clear() { r_.clear(); }
  bool empty() const { return r_.empty(); }
  std::vector<range> const& ranges() const { return r_; }
  bool operator==(TakenRanges const& o) const { return r_ == o.r_; }

 private:
  std::vector<range> r_;
};

}  // namespace fa
