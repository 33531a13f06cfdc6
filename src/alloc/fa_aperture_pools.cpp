// fa::FancyAllocator: the pools a plan makes for the apertures and for
// memory shared with the platform, and the main-memory address of a block.
#include <cstdint>
#include <utility>

#include "alloc/fancy_allocator.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "fa_alloc.cc";

namespace fa {

namespace {
constexpr uint64_t kGrain = 65536;
inline uint64_t round_grain(uint64_t v) { return (v + kGrain - 1) / kGrain * kGrain; }
}  // namespace

std::pair<void*, unsigned> FancyAllocator::make_aperture_pool() {
  const unsigned back = cur_slot_;
  if (!slot_pools_.empty()) select_slot(0);
  uint64_t total = 0;
  uint64_t rounded[3];
  for (unsigned i = 0; i < 3; ++i) {
    rounded[i] = round_grain(aperture_size_[i]);
    if (rounded[i] != 0) total += rounded[i] + kGrain;
  }
  std::pair<void*, unsigned> made{nullptr, 0};
  // The pool base is 65536-aligned, so every aperture ends below base + total.
  if (total > UINT32_MAX - kGrain) {
    NN_LOG("%s:1402:ERROR:apertures of %u, %u and %u bytes do not fit one pool\n", unsigned(aperture_size_[0]),
           unsigned(aperture_size_[1]), unsigned(aperture_size_[2]));
  } else if (total != 0) {
    for (unsigned i = 0; i < 3; ++i) aperture_size_[i] = uint32_t(rounded[i]);
    made = add_pool(unsigned(kGrain), unsigned(total), kClassAperture);
    place_apertures(pools_[made.second - 1u]);
  }
  if (!slot_pools_.empty()) select_slot(back);
  return made;
}

unsigned FancyAllocator::make_shared_pool(unsigned size) {
  const uint64_t rounded = round_grain(size);
  if (rounded > UINT32_MAX) {
    NN_LOG("%s:1431:ERROR:shared pool of %u bytes is too large\n", unsigned(size));
    return 0;
  }
  const unsigned number = add_pool(unsigned(kGrain), 0, kClassAperture).second;
  pool_t& p = pools_[number - 1u];
  p.size = uint32_t(rounded);
  p.extra = 1;
  shared_size_ = uint32_t(rounded);
  return number;
}

uint32_t FancyAllocator::block_main_address(uint32_t id) {
  if (id == 0 || id >= blocks_.size()) return 0;
  block_t& b = blocks_[id];
  if (b.addr == 0) b.addr = uint32_t(reinterpret_cast<uintptr_t>(ddr_bump_alloc(b.size)));
  return b.addr;
}

}  // namespace fa
