// Planning helpers of fa::FancyAllocator.
#include "alloc/fa_plan_helpers.h"

#include <algorithm>
#include <bit>
#include <cstdio>

#include "util/logging.h"

// Gives the planner block duplication, token lookup and rewriting, address and offset conversion,
// and a compact summary of the TCM that a set of blocks occupies. Blocks are named by ids from 1
// or by tokens that encode an id, and intervals of ids are half-open. Duplicating blocks and
// rewriting tokens belong together: the first returns the id of the first copy, and the second
// takes it with the same interval table to redirect pointers to the copies.
static constexpr char kLogUnit[] = "fa_alloc.cc";

namespace fa {

namespace {
// The sum is done in 64 bits so that adding a - 1 cannot wrap; round_up(300, 256) gives 512.
inline uint32_t round_up(uint32_t v, uint32_t a) { return uint32_t((uint64_t(v) + a - 1) / a * a); }

block_t const* token_block(FancyAllocator const& a, uint32_t token) {
  if (!is_block_token(token)) return nullptr;
  const uint32_t i = token_index(token);
  if (i == 0 || i >= a.blocks().size()) return nullptr;
  return &a.blocks()[i];
}
}  // namespace

// Everything is checked before the first copy is made, so a failed call returns 0 and adds no
// blocks. Copies are created in interval order, which rewrite_block_tokens relies on.
uint32_t allocate_duplicate_blocks(FancyAllocator& a, block_interval const* iv, unsigned n, unsigned count) {
  if (n == 0 || count == 0 || a.mode() != kora::Allocator::Mode0) {
    NN_LOG("%s:534:ERROR:bad allocate_duplicate_blocks call\n");
    return 0;
  }
  const uint32_t nblocks = uint32_t(a.blocks().size());
  uint64_t total = 0;
  for (unsigned i = 0; i < n; ++i) {
    if (iv[i].first < 1 || iv[i].first >= iv[i].end || iv[i].end > nblocks) {
      NN_LOG("%s:545:ERROR:allocate_duplicate_blocks: bad interval[%u] : %u:%u\n", i, unsigned(iv[i].first),
             unsigned(iv[i].end));
      return 0;
    }
    for (uint32_t b = iv[i].first; b < iv[i].end; ++b)
      if (a.blocks()[b].mem_class() != kClassTcm) {
        NN_LOG("%s:556:ERROR:allocate_duplicate_block refers to block %d which is non-tcm\n", int(b));
        return 0;
      }
    total += iv[i].end - iv[i].first;
  }
  // Intervals 5:8 and 10:12 hold 3 + 2 blocks, so count has to be 5.
  if (total != count) {
    NN_LOG("%s:564:ERROR:allocate_duplicate_blocks: n_blocks doesn't match interval table\n");
    return 0;
  }
  const uint32_t first_copy = nblocks;
  for (unsigned i = 0; i < n; ++i)
    for (uint32_t b = iv[i].first; b < iv[i].end; ++b) {
      // Taken by value, because new_block can grow the table and a reference into it might not
      // survive.
      const block_t src = a.blocks()[b];
      a.new_block(src.size, src.align(), src.mem_class(), src.type_class);
    }
  return first_copy;
}

void rewrite_block_tokens(void** ptrs, unsigned n, block_interval const* iv, unsigned n_intervals,
                          uint32_t new_first) {
  for (unsigned k = 0; k < n; ++k) {
    const uint32_t t = uint32_t(reinterpret_cast<uintptr_t>(ptrs[k]));
    if (!is_block_token(t)) continue;
    const uint32_t id = token_index(t);
    // run is the id of the copy of the current interval's first block. With intervals 5:8 and
    // 10:12 and new_first 20, id 11 falls in the second interval, where run is 23; the token moves
    // by 8 * 13 and names id 24.
    uint32_t run = new_first;
    for (unsigned i = 0; i < n_intervals; ++i) {
      if (id >= iv[i].first && id < iv[i].end) {
        // One id step is 8 in the token, so the low bits carry over unchanged.
        const uint32_t nt = t + 8u * (run - iv[i].first);
        ptrs[k] = reinterpret_cast<void*>(uintptr_t(nt));
        break;
      }
      run += iv[i].end - iv[i].first;
    }
  }
}

// A value that is not a token, or whose index is 0 or out of range, yields 0 here and in
// token_align, and false in token_is_tcm.
uint32_t token_size(FancyAllocator const& a, uint32_t token) {
  block_t const* b = token_block(a, token);
  return b ? b->size : 0;
}
uint32_t token_align(FancyAllocator const& a, uint32_t token) {
  block_t const* b = token_block(a, token);
  return b ? b->align() : 0;
}
bool token_is_tcm(FancyAllocator const& a, uint32_t token) {
  block_t const* b = token_block(a, token);
  return b && b->mem_class() == kClassTcm;
}

// Pool numbers are one-based, with 0 for a block not yet placed. An unplaced or bad id is logged
// and gives 0.
uint32_t placed_block_address(FancyAllocator const& a, uint32_t id) {
  if (id == 0 || id >= a.blocks().size() || a.blocks()[id].pool == 0 || a.blocks()[id].pool > a.pool_count()) {
    NN_LOG("%s:3491:ERROR:block id %d not allocated!\n", int(id));
    return 0;
  }
  block_t const& b = a.blocks()[id];
  return a.pools()[b.pool - 1u].base + b.offset;
}

// Works in place: when an id is rejected, the entries before it have already become offsets.
bool block_ids_to_offsets(FancyAllocator const& a, uint32_t* ids, unsigned n, unsigned pool) {
  for (unsigned i = 0; i < n; ++i) {
    const uint32_t id = ids[i];
    if (id == 0 || id >= a.blocks().size()) {
      NN_LOG("%s:495:ERROR:bad block id 0x%x in array\n", unsigned(id));
      return false;
    }
    if (a.blocks()[id].pool != pool) {
      NN_LOG("%s:510:ERROR:block 0x%x not in pool %d\n", unsigned(id), int(pool));
      return false;
    }
    ids[i] = a.blocks()[id].offset;
  }
  return true;
}

std::string block_description(block_t const& b) {
  return "block_size:" + std::to_string(b.size) + ", alignment:" + std::to_string(b.align()) +
         ", mem_class:" + FancyAllocator::class_name(b.mem_class());
}

// The second value is the shift for the 2048-byte unit, as 1 << 11 is 2048.
std::pair<uint32_t, uint32_t> tcm_size_units(FancyAllocator const& a) { return {a.tcm_size() / 2048u, 11u}; }

std::string block_id_name(uint32_t id) {
  char buf[16];
  std::snprintf(buf, sizeof buf, id <= 0xFFFF ? "i%04x" : "i%08x", unsigned(id));
  return buf;
}

// Lays the blocks out one after another, each size rounded up to align. Sizes 20 and 40 with align
// 16 give entries at 0 and 32 and a total of 80. Ids outside the table are clamped away, and block
// 0 is skipped.
uint32_t run_total_size(FancyAllocator const& a, uint32_t first, uint32_t end, uint32_t align,
                        std::vector<run_entry>* list) {
  if (align == 0) align = 16;
  uint32_t total = 0;
  end = std::min<uint32_t>(end, uint32_t(a.blocks().size()));
  for (uint32_t b = std::max(first, 1u); b < end; ++b) {
    block_t const& blk = a.blocks()[b];
    const uint32_t s = round_up(blk.size, align);
    if (list) list->push_back({total, s, blk.type_class});
    total += s;
  }
  return total;
}

namespace {

// Adds [lo, hi) to the sorted boundary list, merging overlapping and touching
// ranges.
void add_bounds(std::vector<uint32_t>& v, uint32_t lo, uint32_t hi) {
  // The list alternates starts and ends, so an even index means a gap and an odd one the inside of
  // a range. lower_bound for lo and upper_bound for hi include equal boundaries, which makes
  // touching ranges merge: adding 20:30 to {10, 20, 30, 40} gives i = 1 and j = 3, drops 20 and 30
  // and leaves {10, 40}.
  const size_t i = size_t(std::lower_bound(v.begin(), v.end(), lo) - v.begin());
  const size_t j = size_t(std::upper_bound(v.begin(), v.end(), hi) - v.begin());
  if (i == j) {
    if (!(i & 1)) v.insert(v.begin() + long(i), {lo, hi});  // in a gap: a new pair
    return;                                                  // inside a range: nothing
  }
  // Boundaries in [i, j) lie between lo and hi.
  std::vector<uint32_t> keep;
  if (!(i & 1)) keep.push_back(lo);      // a start among them: lowered to lo
  if (!(j & 1)) keep.push_back(hi);      // the range ends in a gap: raised to hi
  v.erase(v.begin() + long(i), v.begin() + long(j));
  v.insert(v.begin() + long(i), keep.begin(), keep.end());
}

}  // namespace

// Collects the TCM ranges of the blocks, then folds them into two 64-bit masks. The offsets are
// used as they are, so the blocks need to have been placed beforehand.
tcm_ranges tcm_ranges_of_intervals(FancyAllocator const& a, block_interval const* iv, unsigned n) {
  tcm_ranges r;
  const uint32_t nblocks = uint32_t(a.blocks().size());
  bool open = false;
  uint32_t rs = 0, re = 0;
  for (unsigned i = 0; i < n; ++i) {
    // An interval reaching past the table ends the walk; ranges gathered so far are still
    // summarised.
    if (iv[i].end > nblocks) break;
    for (uint32_t b = iv[i].first; b < iv[i].end; ++b) {
      block_t const& blk = a.blocks()[b];
      const uint32_t s = blk.offset;
      const uint32_t e = s + round_up(blk.size, 256);
      // Blocks that follow each other in memory extend the open range, which saves a sorted
      // insertion for each.
      if (open && s == re) {
        re = e;
        continue;
      }
      if (open && re > rs) add_bounds(r.bounds, rs, re);
      open = true;
      rs = s;
      re = e;
    }
  }
  if (open && re > rs) add_bounds(r.bounds, rs, re);
  const uint32_t tsz = a.tcm_size();
  unsigned shift = 0;
  // Picks the unit so that the TCM spans at most 4096 units, that is 64 groups of 64. For 8 MiB
  // the bit width is 23, the shift 11 and the unit 2048 bytes.
  if (tsz > 0 && tsz - 1 >= 2048) shift = unsigned(std::bit_width(tsz - 1)) - 12u;
  for (size_t k = 0; k + 1 < r.bounds.size(); k += 2) {
    const uint32_t u0 = r.bounds[k] >> shift;
    // The end is exclusive, so one is subtracted to keep a range that stops on a unit border out
    // of the next unit.
    const uint32_t u1 = (r.bounds[k + 1] - 1) >> shift;
    const uint32_t g0 = u0 / 64, g1 = u1 / 64;
    // 64 consecutive units hit every position modulo 64, so the unit mask is full.
    if (u1 - u0 + 1 >= 64) {
      for (uint32_t g = g0; g <= g1 && g < 64; ++g) r.group_mask |= uint64_t(1) << g;
      r.unit_mask = ~uint64_t(0);
      continue;
    }
    // Fewer than 64 units touch at most two groups. Units 60 to 70 set groups 0 and 1 and unit
    // bits 60 to 63 and 0 to 6.
    r.group_mask |= uint64_t(1) << (g0 & 63);
    if (g1 != g0) r.group_mask |= uint64_t(1) << (g1 & 63);
    for (uint32_t u = u0; u <= u1; ++u) r.unit_mask |= uint64_t(1) << (u % 64);
  }
  return r;
}

}  // namespace fa
