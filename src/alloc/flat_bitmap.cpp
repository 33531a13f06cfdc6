// FlatBitmapAllocator and the size classes of main-memory placement.
#include "alloc/flat_bitmap.h"

#include <algorithm>
#include <bit>

namespace fa {

namespace {

// Bits at the start of every free aligned group of 2^cls bits of a word.
uint64_t free_groups(uint64_t word, unsigned cls) {
  uint64_t f = ~word;
  // For a low byte with bits 0 and 3 used, f is 11110110; class 1 leaves bits 4 and 6, the starts
  // of the two free pairs, and class 2 leaves only bit 4.
  if (cls >= 1) f &= (f >> 1) & 0x5555555555555555ull;
  if (cls >= 2) f &= (f >> 2) & 0x1111111111111111ull;
  if (cls >= 3) f &= (f >> 4) & 0x0101010101010101ull;
  return f;
}

inline uint64_t group_mask(unsigned cls) { return (uint64_t(1) << (1u << cls)) - 1; }

}  // namespace

uint32_t FlatBitmapAllocator::alloc(unsigned cls) {
  const uint32_t g = 1u << cls;
  uint32_t index = 0;
  bool found = false;
  // Words below hint_[0] are full and words below hint_[cls] have no free group of this class, so
  // the search can start at the higher of the two.
  for (uint32_t w = std::max(hint_[cls], hint_[0]); w < words_.size(); ++w) {
    if (words_[w] == ~uint64_t(0)) continue;
    const uint64_t f = free_groups(words_[w], cls);
    if (f == 0) continue;
    const unsigned bit = unsigned(std::countr_zero(f));
    words_[w] |= group_mask(cls) << bit;
    hint_[cls] = w;
    index = 64 * w + bit;
    found = true;
    break;
  }
  if (!found) {
    index = uint32_t(64 * words_.size());
    hint_[cls] = uint32_t(words_.size());
    words_.push_back(group_mask(cls));
  }
  used_ += g;
  high_water_ = std::max(high_water_, index + g);
  return index;
}

void FlatBitmapAllocator::free(unsigned cls, uint32_t index) {
  const uint32_t w = index / 64;
  if (w >= words_.size()) return;
  words_[w] &= ~(group_mask(cls) << (index % 64));
  used_ -= 1u << cls;
  const uint32_t h = std::min(w, hint_[0]);
  // Clearing a small group may complete a larger free one, so the hints of the other classes drop
  // too.
  for (uint32_t& x : hint_) x = h;
}

unsigned flat_size_code(uint32_t size) {
  if (size > kLargestBitmapBlock) return 32;
  const uint32_t s = (size + 255u) & ~255u;
  if (s <= 768) return 16;
  const int n = std::countl_zero(s - 1);
  // Scaling puts s in (65536, 131072], where 98304 separates the two families: 3000 rounds to
  // 3072, n is 20, scaled is 98304 and the code is 18; 3073 rounds to 3328, scales to 106496 and
  // gets 26.
  const uint32_t scaled = s << (n - 15);
  const int code = scaled > 98304 ? 30 - n : 22 - n;
  return 16 + unsigned(code);
}

}  // namespace fa
