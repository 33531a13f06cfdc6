// Bitonic sorting networks over 64 unsigned words. The network is the
// classic one: stages of size 2, 4, ... 64, each merging with
// compare-exchanges at distances size / 2 down to 1; the direction of a
// pair follows bit `size` of its lower index, and min_first / max_first
// only swap which of the pair is kept first.
#include <cstdint>
#include <utility>

#include "kernels/pooling_kernels.h"

namespace {

template <bool MinFirst>
void bitonic_sort(uint32_t* index_out, uint32_t* fill_out, uint32_t flags, uint32_t* lanes) {
  if ((flags & 1u) == 0) {
    for (uint32_t i = 0; i < 32; ++i) {
      index_out[i] = i;
      fill_out[i] = MinFirst ? 0xFFFFFFFFu : 0u;
    }
  }
  constexpr uint32_t n = 64;
  for (uint32_t size = 2; size <= n; size *= 2)
    for (uint32_t dist = size / 2; dist > 0; dist /= 2)
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t j = i ^ dist;
        if (j <= i) continue;
        const bool up = ((i & size) == 0) == MinFirst;
        if (up ? lanes[i] > lanes[j] : lanes[i] < lanes[j]) std::swap(lanes[i], lanes[j]);
      }
}

}  // namespace

extern "C" {

void bitonic_sort_u32_min_first(uint32_t* index_out, uint32_t* fill_out, uint32_t flags, uint32_t* lanes) {
  bitonic_sort<true>(index_out, fill_out, flags, lanes);
}
void bitonic_sort_u32_max_first(uint32_t* index_out, uint32_t* fill_out, uint32_t flags, uint32_t* lanes) {
  bitonic_sort<false>(index_out, fill_out, flags, lanes);
}

}  // extern "C"
