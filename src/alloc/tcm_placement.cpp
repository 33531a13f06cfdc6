// TCM placement of block groups.
#include "alloc/tcm_placement.h"

#include <algorithm>

#include "util/logging.h"

// Checks blocks before planning, assigns unit offsets to the members of a group, and gathers the
// ranges of groups found through the lifetime tree. The gathered sets serve as the taken input of
// a placement, which records its own result in the group's ranges for later queries. The tree
// hands out group indices in batches, and these must be valid positions in the groups vector.
static constexpr char kLogUnit[] = "fa_alloc.cc";

namespace fa {

bool plannable_block(uint32_t block_id, uint32_t size_bytes, plan_record const& rec, uint32_t pool_units) {
  if (size_bytes == 0) {
    NN_LOG("%s:1702:ERROR:block %u has zero size; not planned\n", unsigned(block_id));
    return false;
  }
  if (rec.first_use > rec.last_use) {
    NN_LOG("%s:1706:ERROR:block %u: first use %u after last use %u; not planned\n", unsigned(block_id),
           unsigned(rec.first_use), unsigned(rec.last_use));
    return false;
  }
  if (rec.units > pool_units) {
    NN_LOG("%s:1711:ERROR:block %u of %u units is larger than the pool (%u units); not planned\n",
           unsigned(block_id), unsigned(rec.units), unsigned(pool_units));
    return false;
  }
  return true;
}

// The group's ranges are cleared before taken is read, so taken must be a separate object.
bool place_group(TakenRanges const& taken, uint32_t U, block_group_t& g, std::vector<plan_record>& recs) {
  g.taken.clear();
  const uint32_t first = taken.first_fit(g.units);
  // The sum is 64 bits wide because a first fit behind the last range may lie near or past U.
  if (uint64_t(first) + g.units <= U) {
    g.taken.add(first, first + g.units);
    uint32_t pos = first;
    for (uint32_t id : g.members) {
      recs[id].tcm_unit = pos;
      pos += recs[id].units;
    }
    return true;
  }
  // A working copy collects the pieces placed so far, so that the next search does not offer them
  // again. With U 10, [3, 5) taken and two members of 3 units, one piece would end at 11; the
  // first member goes to 5 and the second to 0.
  TakenRanges work = taken;
  size_t i = 0;
  while (i < g.members.size()) {
    const auto [gap, gap_at] = work.largest_gap(U);
    // The largest gap is too small for the next member, so no other gap can hold it. Pieces placed
    // earlier keep their offsets, and the remaining members are laid out end to end.
    if (recs[g.members[i]].units > gap) {
      uint32_t rest = 0;
      for (size_t j = i; j < g.members.size(); ++j) rest += recs[g.members[j]].units;
      uint32_t pos = work.first_fit(rest);
      const uint32_t s = pos;
      for (size_t j = i; j < g.members.size(); ++j) {
        recs[g.members[j]].tcm_unit = pos;
        pos += recs[g.members[j]].units;
      }
      g.taken.add(s, pos);
      return false;
    }
    uint32_t pos = gap_at;
    const uint32_t gap_end = gap_at + gap;
    // Members are taken strictly in order, so a smaller one further on is not pulled forward to
    // fill the gap.
    while (i < g.members.size() && recs[g.members[i]].units <= gap_end - pos) {
      recs[g.members[i]].tcm_unit = pos;
      pos += recs[g.members[i]].units;
      ++i;
    }
    g.taken.add(gap_at, pos);
    work.add(gap_at, pos);
  }
  return true;
}

void find_live_taken_ranges(TakenRanges& out, lifetime_tree_t& tree, std::vector<block_group_t> const& groups,
                            uint32_t lo, uint32_t hi) {
  auto sink = kora::make_vfunctor<void, int const*, int>([&](int const* v, int n) {
    for (int i = 0; i < n; ++i) out.unite(groups[size_t(v[i])].taken);
  });
  tree.query(lo, hi, sink);
}

// The output sets are added to, not cleared. A group with window 5 to 12 and lifetime 7 to 9 meets
// a query for 10 to 20 but counts as before, since 9 is less than 10.
void find_chopping_blocks(TakenRanges& live, TakenRanges& before, TakenRanges& after, std::vector<int>& before_ids,
                          std::vector<int>& after_ids, lifetime_tree_t& tree,
                          std::vector<block_group_t> const& groups, uint32_t lo, uint32_t hi) {
  auto sink = kora::make_vfunctor<void, int const*, int>([&](int const* v, int n) {
    for (int i = 0; i < n; ++i) {
      block_group_t const& g = groups[size_t(v[i])];
      if (g.end < lo) {
        before_ids.push_back(v[i]);
        before.unite(g.taken);
      } else if (g.start > hi) {
        after_ids.push_back(v[i]);
        after.unite(g.taken);
      } else {
        live.unite(g.taken);
      }
    }
  });
  tree.query(lo, hi, sink);
  // Stable sorting keeps groups with equal ends in the order in which they were listed.
  std::stable_sort(before_ids.begin(), before_ids.end(),
                   [&](int a, int b) { return groups[size_t(a)].end < groups[size_t(b)].end; });
  std::stable_sort(after_ids.begin(), after_ids.end(),
                   [&](int a, int b) { return groups[size_t(a)].start > groups[size_t(b)].start; });
}

}  // namespace fa
