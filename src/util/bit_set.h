#pragma once
// A bit set whose size is chosen at run time: a bit count and 64-bit words,
// bit i in word i / 64 (bit i % 64 of it).
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kora {

class BitSet {
 public:
  BitSet() = default;
  // count bits, all clear.
  explicit BitSet(uint32_t count) : count_(count), words_(words_for(count), 0u) {}
  BitSet(BitSet const&) = default;
  BitSet& operator=(BitSet const&) = default;
  void swap(BitSet& other) noexcept {
    std::swap(count_, other.count_);
    words_.swap(other.words_);
  }

  uint32_t size() const { return count_; }
  std::vector<uint64_t> const& words() const { return words_; }
  bool test(uint32_t i) const { return i < count_ && ((words_[i / 64] >> (i % 64)) & 1u) != 0; }
  void set(uint32_t i) {
    if (i < count_) words_[i / 64] |= uint64_t(1) << (i % 64);
  }
  void reset(uint32_t i) {
    if (i < count_) words_[i / 64] &= ~(uint64_t(1) << (i % 64));
  }

  // Words for (count + 63) / 64 bits; new words are clear, and on shrinking
  // the bits at and above the new count are cleared.
  void resize(uint32_t count) {
    words_.resize(words_for(count), 0u);
    count_ = count;
    if (count % 64 != 0) words_.back() &= (uint64_t(1) << (count % 64)) - 1;
  }
  uint32_t count() const {
    uint32_t n = 0;
    for (uint64_t w : words_) n += uint32_t(std::popcount(w));
    return n;
  }
  void clear_all() {
    for (uint64_t& w : words_) w = 0;
  }

 private:
  static size_t words_for(uint32_t count) { return (size_t(count) + 63) / 64; }

  uint32_t count_ = 0;
  std::vector<uint64_t> words_;
};

inline void swap(BitSet& a, BitSet& b) noexcept { a.swap(b); }

}  // namespace kora
