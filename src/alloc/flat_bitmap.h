#pragma once
// FlatBitmapAllocator: groups of 1, 2, 4 or 8 aligned bits in 64-bit words,
// and the size classes of main-memory placement.
#include <cstdint>
#include <vector>

namespace fa {

class FlatBitmapAllocator {
 public:
  // Index of the first bit of a free aligned group of 2^cls bits (cls 0..3),
  // now set; a new word when no word has room.
  uint32_t alloc(unsigned cls);
  void free(unsigned cls, uint32_t index);

  uint32_t used_bits() const { return used_; }
  uint32_t high_water_bits() const { return high_water_; }
  std::vector<uint64_t> const& words() const { return words_; }
  uint32_t hint(unsigned cls) const { return hint_[cls]; }

 private:
  std::vector<uint64_t> words_;
  uint32_t used_ = 0;
  uint32_t high_water_ = 0;
  uint32_t hint_[4] = {0, 0, 0, 0};
};

// Bytes per bit of the four bitmaps of main-memory placement.
inline constexpr uint32_t kBitmapUnit[4] = {768, 12288, 1024, 16384};
// Blocks above this go to the range allocator.
inline constexpr uint32_t kLargestBitmapBlock = 131072;

// Placement code of a block size: 16 + (bitmap << 2 | class) for a bitmap
// block, 32 for the range allocator. The size is rounded up to 256 first;
// the class picked is the smallest of 768 * 2^k and 1024 * 2^k that holds it.
unsigned flat_size_code(uint32_t size);

}  // namespace fa
