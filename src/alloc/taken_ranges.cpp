// fa::TakenRanges.
#include "alloc/taken_ranges.h"

#include <algorithm>

namespace fa {

// Keeps a set of half-open ranges in one sorted vector, with no two ranges overlapping or touching
// after an add. Union and difference feed the other set's ranges one by one through add and
// remove, while the gap searches and the overlap test rely on the ascending order to finish in one
// pass. An empty or reversed input range changes nothing.
void TakenRanges::add(uint32_t s, uint32_t e) {
  if (e <= s) return;
  // First range that ends at or after s (may touch or overlap).
  auto it = std::lower_bound(r_.begin(), r_.end(), s, [](range const& a, uint32_t v) { return a.second < v; });
  auto last = it;
  while (last != r_.end() && last->first <= e) {
    s = std::min(s, last->first);
    e = std::max(e, last->second);
    ++last;
  }
  it = r_.erase(it, last);
  r_.insert(it, range{s, e});
}

// Rebuilds the list in order, keeping what sticks out on either side: removing [3, 7) from [0, 10)
// leaves [0, 3) and [7, 10).
void TakenRanges::remove(uint32_t s, uint32_t e) {
  if (e <= s) return;
  std::vector<range> out;
  out.reserve(r_.size() + 1);
  for (range const& a : r_) {
    if (a.second <= s || a.first >= e) {
      out.push_back(a);
      continue;
    }
    if (a.first < s) out.push_back({a.first, s});
    if (a.second > e) out.push_back({e, a.second});
  }
  r_.swap(out);
}

void TakenRanges::unite(TakenRanges const& o) {
  for (range const& a : o.r_) add(a.first, a.second);
}

void TakenRanges::subtract(TakenRanges const& o) {
  for (range const& a : o.r_) remove(a.first, a.second);
}

bool TakenRanges::overlaps(TakenRanges const& o) const {
  size_t i = 0, j = 0;
  while (i < r_.size() && j < o.r_.size()) {
    // The range that ends first cannot meet anything later in the other list, so its side
    // advances. Ranges that only touch do not overlap.
    if (r_[i].second <= o.r_[j].first)
      ++i;
    else if (o.r_[j].second <= r_[i].first)
      ++j;
    else
      return true;
  }
  return false;
}

uint32_t TakenRanges::first_fit(uint32_t size) const {
  uint32_t pos = 0;
  for (range const& a : r_) {
    if (a.first - pos >= size) return pos;
    pos = a.second;
  }
  return pos;
}

std::pair<uint32_t, uint32_t> TakenRanges::largest_gap(uint32_t limit) const {
  uint32_t best = 0, best_at = 0;
  uint32_t pos = 0;
  bool any = false;
  auto consider = [&](uint32_t a, uint32_t b) {
    // Clipping drops gaps at or past the limit: with [0, 4) and [10, 12) taken and limit 16, the
    // gaps are 6 at 4 and 4 at 12, giving {6, 4}.
    b = std::min(b, limit);
    if (a >= b) return;
    if (!any || b - a > best) {
      best = b - a;
      best_at = a;
      any = true;
    }
  };
  for (range const& a : r_) {
    consider(pos, a.first);
    pos = a.second;
  }
  consider(pos, limit);
  if (!any) best_at = r_.empty() ? 0 : std::min(limit, last_end());
  return {best, best_at};
}

}  // namespace fa
