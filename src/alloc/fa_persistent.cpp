// fa::FancyAllocator: reference-counted persistent blocks and their packing
// into constant pools.
#include <algorithm>
#include <cstring>

#include "alloc/fancy_allocator.h"
#include "util/logging.h"

// Keeps persistent blocks alive through two reference counts per block and later lays them out in
// constant pools. Each block is a tracked allocation with a record in persistent_, keyed by its
// address; dropping the last reference removes both. Packing sorts the chosen records by creation
// serial, copies small blocks into shared batches and wraps large ones in place, then stores pool
// and offset in each record. It takes effect once, guarded by table_read_.
static constexpr char kLogUnit[] = "fa_alloc.cc";

namespace fa {

namespace {
inline uint32_t round256(uint32_t v) { return (v + 255u) & ~255u; }
constexpr unsigned kFlagNew = 1;
constexpr unsigned kFlagCount1 = 2;
constexpr unsigned kFlagAddRef = 4;
constexpr unsigned kFlagDrop = 8;
constexpr unsigned kFlagHighStart = 16;
}  // namespace

void FancyAllocator::allocate_persistent_blocks(void** ptrs, unsigned n, unsigned size, unsigned /*align*/,
                                                unsigned flags) {
  // Flag 2 selects which of the two counts the whole call works on.
  auto counter = [flags](persistent_block_t& b) -> uint32_t& {
    return (flags & kFlagCount1) != 0 ? b.refcount1 : b.refcount0;
  };
  if ((flags & kFlagDrop) != 0) {
    for (unsigned i = 0; i < n; ++i) {
      auto* s = persistent_.find(ptrs[i]);
      if (s == persistent_.end_marker()) {
        NN_LOG("%s:656:ERROR:block %p not found in persistent blocks\n", ptrs[i]);
        continue;
      }
      --counter(s->value);
      // A block goes away only when both counts are zero, so a holder of one kind keeps it alive
      // for the other.
      if (s->value.refcount0 == 0 && s->value.refcount1 == 0) {
        // The key is read from the slot, so the memory has to be freed before the slot is erased.
        tracked_free(s->key);
        persistent_.erase(s);  // empties the table once no live entry is left
      }
    }
    return;
  }
  const uint64_t rounded = (uint64_t(size) + 255u) & ~uint64_t(255);
  // Sizes above 0xFFFFFF00 would round up to 4 GiB, which 32 bits cannot hold.
  if (rounded > UINT32_MAX) throw std::bad_alloc();
  for (unsigned i = 0; i < n; ++i) {
    // Flag 4 always adds a reference. Without flag 1, a non-null entry also counts as a reference,
    // while a null one gets a new block.
    if ((flags & kFlagAddRef) != 0 || ((flags & kFlagNew) == 0 && ptrs[i] != nullptr)) {
      auto* s = persistent_.find(ptrs[i]);
      if (s == persistent_.end_marker()) {
        NN_LOG("%s:694:ERROR:block %p not found in persistent blocks\n", ptrs[i]);
        continue;
      }
      ++counter(s->value);
      continue;
    }
    void* p = tracked_aligned_alloc(256, uint32_t(rounded));
    auto* s = persistent_.insert(p);
    // The record keeps the unrounded size, which packing later uses as the copy length; the serial
    // fixes the creation order.
    persistent_.commit(s, p, persistent_block_t{size, 256, ++serial_, 0, 0, 0, 0});
    // With flag 16 the count starts so high that ordinary drops do not bring it to zero.
    counter(s->value) = (flags & kFlagHighStart) != 0 ? 0x80000000u : 1u;
    ptrs[i] = p;
  }
}

void FancyAllocator::free_persistent() {
  persistent_.for_each([this](PersistentTable::slot& s) { tracked_free(s.key); });
  persistent_.clear();
}

void FancyAllocator::make_persistent_pools(BlockSet const* set) {
  // The flag is set only at the end, so a call that stops on missing blocks can be repeated.
  if (table_read_) return;
  struct entry {
    void* addr;
    // Points into the table's slot, so the pool and offset assigned below are stored in the
    // persistent record itself.
    persistent_block_t* rec;
  };
  std::vector<entry> list;
  if (set != nullptr) {
    int missing = 0;
    int total = 0;
    set->for_each([&](BlockSet::slot const& s) {
      ++total;
      auto* e = persistent_.find(s.key);
      if (e == persistent_.end_marker()) {
        NN_LOG("%s:1285:ERROR:make_persistent_pools: block %p not found\n", s.key);
        ++missing;
        return;
      }
      list.push_back(entry{e->key, &e->value});
    });
    if (missing != 0) {
      NN_LOG("%s:1290:ERROR:make_persistent_pools: %d blocks (of %d) not found\n", missing, total);
      return;
    }
  } else {
    // Without an explicit set, blocks held only through refcount0 are left out.
    persistent_.for_each([&](PersistentTable::slot& s) {
      if (s.value.refcount1 != 0) list.push_back(entry{s.key, &s.value});
    });
  }
  // Sorting by serial makes the layout follow creation order instead of the table's iteration
  // order.
  std::sort(list.begin(), list.end(), [](entry const& a, entry const& b) { return a.rec->serial < b.rec->serial; });

  std::vector<entry> batch;
  batch.reserve(std::min<size_t>(list.size(), 4096));
  uint32_t total = 0;
  auto close_batch = [&]() {
    if (batch.empty()) return;
    // The memory arrives zeroed, so the gaps between copies that round256 leaves stay zero.
    void* mem = tracked_aligned_alloc(256, total);
    const unsigned pool = add_pool(256, total, kClassConstant, mem).second;
    uint32_t off = 0;
    for (entry const& e : batch) {
      std::memcpy(static_cast<char*>(mem) + off, e.addr, e.rec->size);
      e.rec->pool = pool;
      e.rec->offset = off;
      off += round256(e.rec->size);
    }
    batch.clear();
    total = 0;
  };
  for (entry const& e : list) {
    const uint32_t s = round256(e.rec->size);
    // A large block becomes a pool over its existing memory without a copy, and the pool is marked
    // as not owning it. The open batch is left alone, so small blocks on either side can still
    // share one.
    if (e.rec->size >= kOwnPoolFrom) {
      const unsigned pool = add_pool(256, s, kClassConstant, e.addr).second;
      pools_[pool - 1].owned = 0;
      e.rec->pool = pool;
      e.rec->offset = 0;
      continue;
    }
    // The batch is closed before the block that would push it past kBatchBytes, and that block
    // starts the next one.
    if (uint64_t(total) + s > kBatchBytes) close_batch();
    batch.push_back(e);
    total += s;
  }
  close_batch();
  table_read_ = true;
}

}  // namespace fa
