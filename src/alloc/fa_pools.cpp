// fa::FancyAllocator: the pool list, aperture placement and the lookup of
// addresses by pool.
#include <algorithm>
#include <iterator>
#include <new>

#include "alloc/fancy_allocator.h"
#include "util/logging.h"

namespace fa {

namespace {
// Maintains pools_, in which a pool's number is its position plus one. add_pool appends to the
// list, and reset_pools frees owned memory and cuts the list back to its first entry. build_lookup
// turns the list into the sorted index lookup_, which find_pool_offset and blocks_within_plan
// search by bisection. Adding a pool does not refresh lookup_, so build_lookup has to run after
// the last change and before addresses are looked up.
inline uint32_t addr_word(void const* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }
inline void* word_addr(uint32_t w) { return reinterpret_cast<void*>(uintptr_t(w)); }
constexpr uint32_t kApertureGrain = 65536;
}  // namespace

std::pair<void*, unsigned> FancyAllocator::add_pool(unsigned align, unsigned size, unsigned mem_class,
                                                    void* address) {
  const uint32_t a = std::max(align, 256u);
  pool_t p{0, 0, 0, a, uint16_t(mem_class), 0};
  if (size != 0) {
    if (address != nullptr) {
      p.base = addr_word(address);
      p.owned = size;
      p.size = size;
    } else {
      // The alignment may be any value here; round up to a multiple of it.
      const uint64_t rounded = (uint64_t(size) + a - 1) / a * a;
      // The sum above is done in 64 bits, so a size near 4 GiB is caught here instead of wrapping
      // to a tiny pool. With a = 256, size 1000 becomes 1024.
      if (rounded > UINT32_MAX) throw std::bad_alloc();
      p.base = addr_word(tracked_aligned_alloc(a, uint32_t(rounded)));
      p.owned = uint32_t(rounded);
      p.size = uint32_t(rounded);
    }
  }
  pools_.push_back(p);
  return {word_addr(p.base), unsigned(pools_.size())};
}

void FancyAllocator::reset_pools() {
  // pools_ holds just the current slot's list, so slot 0 is selected before the loop walks it.
  if (!slot_pools_.empty()) select_slot(0);
  for (pool_t const& p : pools_)
    if (p.base != 0 && p.owned != 0 && p.mem_class != kClassTcm) tracked_free(word_addr(p.base));
  slot_pools_.clear();
  slot_records_.clear();
  cur_slot_ = 0;
  table_read_ = false;
  if (pools_.empty()) {
    pools_.push_back(pool_t{});
  } else {
    pools_.erase(pools_.begin() + 1, pools_.end());
  }
  lookup_.clear();
}

void FancyAllocator::place_apertures(pool_t const& pool) {
  if (aperture_size_[0] == 0 && aperture_size_[1] == 0 && aperture_size_[2] == 0) {
    aperture_base_[0] = pool.base;
    aperture_size_[0] = uint32_t((uint64_t(pool.size) + kApertureGrain - 1) / kApertureGrain * kApertureGrain);
    return;
  }
  uint32_t cursor = pool.base;
  // With base B and sizes 65536, 0 and 131072, aperture 0 starts at B and aperture 2 at B +
  // 131072, while aperture 1 keeps its earlier base.
  for (unsigned i = 0; i < 3; ++i) {
    if (aperture_size_[i] == 0) continue;
    aperture_base_[i] = cursor;
    cursor += aperture_size_[i] + kApertureGrain;
  }
}

void FancyAllocator::build_lookup() const {
  lookup_.clear();
  for (size_t i = 0; i < pools_.size(); ++i) {
    pool_t const& p = pools_[i];
    // Bases 0x1000 and 0x3000 are stored as 0xFFF and 0x2FFF, so a lower_bound for 0x1000 stops at
    // the second entry and the one before it is the match. Leaving out base 0 keeps the
    // subtraction from wrapping.
    if (p.base != 0 && p.size != 0) lookup_.emplace_back(p.base - 1u, uint32_t(i + 1));
  }
  std::sort(lookup_.begin(), lookup_.end());
}

std::pair<unsigned, uint32_t> FancyAllocator::find_pool_offset(void const* ptr) const {
  const uint32_t v = addr_word(ptr);
  // The last pool whose base is not above v: base - 1 < v.
  auto it = std::lower_bound(lookup_.begin(), lookup_.end(), v,
                             [](std::pair<uint32_t, uint32_t> const& e, uint32_t x) { return e.first < x; });
  if (it != lookup_.begin()) {
    --it;
    pool_t const& p = pools_[it->second - 1u];
    if (v >= p.base && v - p.base <= p.size - 1u) return {it->second, v - p.base};
  }
  // A persistent block is found by its own address, and counts only once its record has a pool
  // number.
  persistent_block_t const* pb = find_persistent(ptr);
  if (pb != nullptr && pb->pool != 0) return {pb->pool, pb->offset};
  return {0, 0};
}

bool FancyAllocator::blocks_within_plan(void const* const* blocks, unsigned n, unsigned block_bytes) const {
  // The 64-bit sum keeps a block near the top of the address space from wrapping into range.
  auto fits = [block_bytes](pool_t const& p, uint32_t v) {
    return p.size != 0 && v >= p.base && uint64_t(v - p.base) + block_bytes <= p.size;
  };
  for (unsigned i = 0; i < n; ++i) {
    const uint32_t v = addr_word(blocks[i]);
    if (v == 0 || v == 2) continue;
    bool inside = false;
    if (!lookup_.empty()) {
      // Pools do not overlap: only the last pool starting at or below v can hold it.
      auto it = std::lower_bound(lookup_.begin(), lookup_.end(), v,
                                 [](std::pair<uint32_t, uint32_t> const& e, uint32_t x) { return e.first < x; });
      inside = it != lookup_.begin() && fits(pools_[std::prev(it)->second - 1u], v);
    } else {
      inside = std::any_of(pools_.begin(), pools_.end(), [&](pool_t const& p) { return fits(p, v); });
    }
    if (!inside) return false;
  }
  return true;
}

persistent_block_t const* FancyAllocator::find_persistent(void const* p) const {
  auto const* s = persistent_.find(const_cast<void*>(p));
  return s == persistent_.end_marker() ? nullptr : &s->value;
}

}  // namespace fa
