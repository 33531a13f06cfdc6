// fa::FancyAllocator: main-memory placement of planned blocks.
#include <stdexcept>

#include "alloc/fancy_allocator.h"
#include "util/logging.h"

// Turns main-memory placement requests into pools and per-block offsets. Requests are filtered
// first, the survivors are replayed to get a code and an offset for each, pools are then made from
// the replay's totals, and finally each block record receives its pool and offset. Rejected
// requests are logged and dropped, so the returned count can be below the input size.
static constexpr char kLogUnit[] = "fa_alloc.cc";

namespace fa {

unsigned FancyAllocator::place_main_blocks(std::vector<main_block> const& in) {
  std::vector<main_block> todo;
  todo.reserve(in.size());
  for (main_block b : in) {
    if (b.id == 0 || b.id >= blocks_.size()) {
      NN_LOG("%s:1730:ERROR:bad block id %u for main-memory placement\n", unsigned(b.id));
      continue;
    }
    // The size comes from the block table and replaces whatever the caller put in the request.
    b.size = blocks_[b.id].size;
    if (b.size == 0) {
      NN_LOG("%s:1702:ERROR:block %u has zero size; not planned\n", unsigned(b.id));
      continue;
    }
    if (b.first_use > b.last_use) {
      NN_LOG("%s:1706:ERROR:block %u: first use %u after last use %u; not planned\n", unsigned(b.id),
             unsigned(b.first_use), unsigned(b.last_use));
      continue;
    }
    todo.push_back(b);
  }
  main_replay r = replay_main_memory(todo);
  unsigned range_pool = 0;
  unsigned bitmap_pool[4] = {0, 0, 0, 0};
  if (r.range_high_water != 0) range_pool = add_pool(256, r.range_high_water, kClassMain).second;
  for (unsigned i = 0; i < 4; ++i)
    if (r.bitmap_bytes[i] != 0) bitmap_pool[i] = add_pool(256, r.bitmap_bytes[i], kClassMain).second;
  for (size_t i = 0; i < todo.size(); ++i) {
    const unsigned code = r.code[i];
    unsigned pool = 0;
    if (code == 32)
      pool = range_pool;
    else if (code >= 16 && code <= 19)
      pool = bitmap_pool[code - 16];
    // Pool 0 means no pool was made, and the block's pool field holds only 8 bits. Blocks handled
    // before the throw keep their new placement.
    if (pool == 0 || pool > 255) throw std::runtime_error("alloc error");
    block_t& b = blocks_[todo[i].id];
    b.pool = uint8_t(pool);
    b.offset = r.offset[i];
  }
  return unsigned(todo.size());
}

}  // namespace fa
