#pragma once
// Main-memory placement: the lifetimes of main-memory blocks replayed
// against four bitmap allocators (small blocks, power-of-two size classes)
// and one free-range allocator (larger blocks). Each allocator's high-water
// mark then becomes one main-memory pool.
#include <cstdint>
#include <vector>

#include "alloc/flat_range_list.h"

namespace fa {

// One block to place: its id, size in bytes and lifetime in op positions
// (first use <= last use).
struct main_block {
  uint32_t id;
  uint32_t size;
  uint32_t first_use;
  uint32_t last_use;
};

struct main_replay {
  // Per input block: 16 + bitmap (a released bitmap block) or 32 (range
  // allocator), and the offset in bytes inside that allocator's space.
  std::vector<uint8_t> code;
  std::vector<uint32_t> offset;
  uint32_t range_high_water = 0;  // bytes
  uint32_t bitmap_bytes[4] = {0, 0, 0, 0};  // unit x high-water bits
  // The range allocator as the replay left it (after a flush).
  FlatRangeList ranges;
};

// Replays the blocks: events {2 x first use, id} (allocate) and
// {2 x last use + 1, id} (free), sorted by position then id, so that at one
// op position every allocation comes before every release. Blocks with a
// zero size or a first use after the last use must be refused before this.
main_replay replay_main_memory(std::vector<main_block> const& blocks);

}  // namespace fa
