#pragma once
// TCM placement: planning records of blocks, block groups (blocks with the
// same lifetime, placed together) and the placement of one group into the
// TCM units that groups of overlapping lifetime leave free. TCM is handled
// in units of 2048 bytes.
#include <cstdint>
#include <vector>

#include "alloc/lifetime_tree.h"
#include "alloc/taken_ranges.h"

namespace fa {

inline constexpr uint32_t kTcmUnitBytes = 2048;

// Units of a block size (rounded up to whole units).
inline constexpr uint32_t tcm_units(uint32_t bytes) { return uint32_t((uint64_t(bytes) + 2047) / 2048); }

// Planning record of one block (one per block_t while a plan is made). The
// unit fields are 32 bits wide: a group that does not fit is laid out past
// the end of the TCM and a 16-bit offset would wrap there.
struct plan_record {
  uint32_t tcm_unit = 0;   // offset in units
  uint32_t units = 0;      // size in units
  uint32_t first_use = 0;  // op position
  uint32_t last_use = 0;
  uint32_t entry = 0;      // the dependency entry that produced the block
};

struct block_group_t {
  uint32_t start = 0;  // lifetime: the members' first and last use
  uint32_t end = 0;
  uint32_t wstart = 0;  // working window (the reserving planner widens it)
  uint32_t wend = 0;
  uint32_t units = 0;  // total size
  std::vector<uint32_t> members;  // block ids, in placement order
  TakenRanges taken{16};
};

// Whether a block may be planned in a pool of pool_units units: a block
// larger than the pool, of zero length or with its first use after its last
// use is refused with a message naming it.
bool plannable_block(uint32_t block_id, uint32_t size_bytes, plan_record const& rec, uint32_t pool_units);

// Places g (its ranges are cleared first) in the units that taken leaves
// free below U: in one piece at the first fit, else split over the largest
// gaps in member order. Members' unit offsets go to recs. False when some
// member found no gap (the rest is then laid out together at the first fit,
// which may run past U).
bool place_group(TakenRanges const& taken, uint32_t U, block_group_t& g, std::vector<plan_record>& recs);

// Adds to out the taken ranges of every group whose tree interval meets
// [lo, hi].
void find_live_taken_ranges(TakenRanges& out, lifetime_tree_t& tree, std::vector<block_group_t> const& groups,
                            uint32_t lo, uint32_t hi);

// Sorts the groups whose tree interval (their working window) meets [lo, hi]
// by their lifetime: those ending before lo (ids and ranges to the before
// sets), those starting after hi (to the after sets), the rest (ranges to
// live). before_ids end up earliest end first, after_ids latest start first.
void find_chopping_blocks(TakenRanges& live, TakenRanges& before, TakenRanges& after, std::vector<int>& before_ids,
                          std::vector<int>& after_ids, lifetime_tree_t& tree,
                          std::vector<block_group_t> const& groups, uint32_t lo, uint32_t hi);

}  // namespace fa
