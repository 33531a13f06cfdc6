#pragma once
// Planning helpers of fa::FancyAllocator that work through its public
// interface: duplicated block runs and the rewriting of tokens into them,
// token and block accessors, block names, the total size of a run of blocks
// and the TCM ranges (with their summary masks) of intervals of blocks. Graph
// preparation would call them; nothing in this runtime does.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "alloc/fancy_allocator.h"

namespace fa {

// Half-open interval [first, end) of block ids.
struct block_interval {
  uint32_t first;
  uint32_t end;
};

// In mode 0: appends a copy of every block of the n intervals (size,
// alignment and class, type class; no address, offset or pool) and returns
// the index of the first copy; 0 with a message for a bad call, a bad
// interval, a block that is not in TCM or counts that do not add up.
uint32_t allocate_duplicate_blocks(FancyAllocator& a, block_interval const* intervals, unsigned n, unsigned count);
// Rewrites the block tokens of ptrs that fall in one of the intervals into
// the duplicated run starting at new_first (token + 8 x (new first - first),
// the runs laid out one after another).
void rewrite_block_tokens(void** ptrs, unsigned n, block_interval const* intervals, unsigned n_intervals,
                          uint32_t new_first);

// Size, alignment (bits 0-23) and the TCM test of a token; 0 for a value that
// is not a token or is out of range.
uint32_t token_size(FancyAllocator const& a, uint32_t token);
uint32_t token_align(FancyAllocator const& a, uint32_t token);
bool token_is_tcm(FancyAllocator const& a, uint32_t token);
// Pool base + offset of a placed block; an unplaced block gives 0 and
// "block id %d not allocated!".
uint32_t placed_block_address(FancyAllocator const& a, uint32_t id);
// Replaces each block id of ids by the block's offset in pool (1-based).
// Stops with a message and false at an id that names no block or a block
// placed in another pool; the ids from there on stay as they were.
bool block_ids_to_offsets(FancyAllocator const& a, uint32_t* ids, unsigned n, unsigned pool);
// "block_size:<size>, alignment:<align>, mem_class:<class name>".
std::string block_description(block_t const& b);
// {TCM size in 2048-byte units, 11}.
std::pair<uint32_t, uint32_t> tcm_size_units(FancyAllocator const& a);
// "i%04x" up to 0xFFFF, "i%08x" above.
std::string block_id_name(uint32_t id);

// One block of a run: {offset, rounded size, type class}.
struct run_entry {
  uint32_t offset;
  uint32_t size;
  uint32_t type_class;
};
// Total size of blocks [first, end) with each size rounded up to align (16
// when 0); lists each block's place when list is given.
uint32_t run_total_size(FancyAllocator const& a, uint32_t first, uint32_t end, uint32_t align,
                        std::vector<run_entry>* list = nullptr);

// TCM byte ranges covered by the blocks of the intervals, merged, with two
// 64-bit summary masks: the TCM cut into 4096 units in 64 groups of 64; bit
// g of group_mask for every group a range touches, bit u of unit_mask for
// every position u a range shorter than 64 units covers (all bits for a
// longer range).
struct tcm_ranges {
  std::vector<uint32_t> bounds;  // {s0, e0, s1, e1, ...}
  uint64_t group_mask = 0;
  uint64_t unit_mask = 0;
};
tcm_ranges tcm_ranges_of_intervals(FancyAllocator const& a, block_interval const* intervals, unsigned n);

}  // namespace fa
