// Main-memory placement replay.
#include "alloc/main_placement.h"

#include <algorithm>
#include <unordered_map>

#include "alloc/flat_bitmap.h"

namespace fa {

// Turns each block into an allocate and a free event, sorts them and walks them in time order
// against four bitmap allocators and one range allocator. While a block is live, its code and
// offset hold what its allocator needs for the free; for a bitmap block the free then rewrites
// both into the reported form. Once the walk ends, the high-water marks become the pool sizes.
main_replay replay_main_memory(std::vector<main_block> const& blocks) {
  struct event {
    uint64_t when;
    uint32_t id;
    uint32_t index;
  };
  std::vector<event> events;
  events.reserve(blocks.size() * 2);
  for (uint32_t i = 0; i < blocks.size(); ++i) {
    // The low bit tells the two kinds apart: a block used from 3 to 5 gives events 6 and 11. The
    // 2ull widens before doubling, so large positions do not wrap.
    events.push_back({2ull * blocks[i].first_use, blocks[i].id, i});
    events.push_back({2ull * blocks[i].last_use + 1, blocks[i].id, i});
  }
  std::sort(events.begin(), events.end(), [](event const& a, event const& b) {
    return a.when != b.when ? a.when < b.when : (a.id != b.id ? a.id < b.id : a.index < b.index);
  });

  main_replay r;
  r.code.assign(blocks.size(), 0);
  r.offset.assign(blocks.size(), 0);
  std::vector<bool> live(blocks.size(), false);
  FlatBitmapAllocator bitmaps[4];
  for (event const& e : events) {
    main_block const& b = blocks[e.index];
    const bool allocation = !(e.when & 1) && !live[e.index];
    if (allocation) {
      live[e.index] = true;
      const unsigned code = flat_size_code(b.size);
      r.code[e.index] = uint8_t(code);
      if (code == 32)
        r.offset[e.index] = r.ranges.alloc(b.size);
      else
        r.offset[e.index] = bitmaps[(code - 16) >> 2].alloc((code - 16) & 3);
    } else if (live[e.index]) {
      live[e.index] = false;
      const unsigned code = r.code[e.index];
      if (code == 32) {
        r.ranges.free_deferred(r.offset[e.index], b.size);
      } else {
        // Code 22 means bitmap 1, class 2. The free must see the offset in bitmap units, so
        // scaling to bytes comes after it, and the code then becomes 17.
        const unsigned bm = (code - 16) >> 2;
        bitmaps[bm].free((code - 16) & 3, r.offset[e.index]);
        r.offset[e.index] *= kBitmapUnit[bm];
        r.code[e.index] = uint8_t(16 + bm);
      }
    }
  }
  r.ranges.flush();
  r.range_high_water = r.ranges.high_water();
  for (unsigned i = 0; i < 4; ++i) r.bitmap_bytes[i] = kBitmapUnit[i] * bitmaps[i].high_water_bits();
  return r;
}

}  // namespace fa
