#pragma once
// Test memory whose accessible bytes are fenced by inaccessible pages, so that
// a kernel reading even one byte outside them faults, and destination buffers
// with guard bytes around the bytes a kernel may write.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace movement_test {

// n accessible bytes that end exactly at an inaccessible page (at_end) or
// begin exactly after one (at_start), with inaccessible pages on both sides.
class FencedBytes {
 public:
  FencedBytes(size_t n, bool at_end) : n_(n) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t body = ((n + page - 1) / page) * page;
    map_bytes_ = body + 2 * page;
    void* p = mmap(nullptr, map_bytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    map_ = static_cast<uint8_t*>(p);
    if (body != 0) mprotect(map_ + page, body, PROT_READ | PROT_WRITE);
    data_ = at_end ? map_ + page + body - n : map_ + page;
  }
  ~FencedBytes() { munmap(map_, map_bytes_); }
  FencedBytes(const FencedBytes&) = delete;
  FencedBytes& operator=(const FencedBytes&) = delete;

  uint8_t* data() { return data_; }
  size_t size() const { return n_; }
  void fill_pattern(uint32_t seed) {
    for (size_t i = 0; i < n_; ++i) data_[i] = static_cast<uint8_t>((i * 131u + seed * 7u + (i >> 8)) ^ 0x5Au);
  }

 private:
  size_t n_;
  size_t map_bytes_;
  uint8_t* map_;
  uint8_t* data_;
};

// A destination window of n bytes with guard bytes on both sides. The window
// starts `offset` bytes past a boundary of `align` bytes (a power of two; 128
// by default), so tests choose exact offsets within a vector or a page. Two
// windows of the same size hold the same bytes before any kernel runs.
class GuardedDest {
 public:
  static constexpr size_t kGuard = 256;
  explicit GuardedDest(size_t n, size_t offset = 0, size_t align = 128)
      : n_(n), buf_(n + offset + 2 * kGuard + align) {
    uintptr_t a = reinterpret_cast<uintptr_t>(buf_.data()) + kGuard;
    a = (a + align - 1) & ~uintptr_t{align - 1};
    data_ = reinterpret_cast<uint8_t*>(a) + offset;
    uint8_t* lo = data_ - kGuard;
    for (size_t i = 0; i < n + 2 * kGuard; ++i) lo[i] = static_cast<uint8_t>(0xC3 ^ (i * 29u) ^ (i >> 7));
  }
  uint8_t* data() { return data_; }
  // The window and its guards.
  std::vector<uint8_t> snapshot() const { return std::vector<uint8_t>(data_ - kGuard, data_ + n_ + kGuard); }
  // The byte at window offset i (i may reach into the guards).
  uint8_t& at(ptrdiff_t i) { return data_[i]; }

 private:
  size_t n_;
  std::vector<uint8_t> buf_;
  uint8_t* data_;
};

// The models' byte copy and fill, kept out of line: inlined into the test
// loops, the compiler loses track of the sizes and warns about them.
[[gnu::noinline]] inline void model_copy(uint8_t* dst, const uint8_t* src, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = src[i];
}
[[gnu::noinline]] inline void model_fill(uint8_t* dst, uint8_t value, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = value;
}

// Empty when the two byte images agree, else where they first differ (as an
// offset from the window's start; negative offsets are in the front guard).
inline std::string byte_difference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  if (got.size() != want.size()) return "sizes differ";
  size_t count = 0, first = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i]) {
      if (count++ == 0) first = i;
    }
  }
  if (count == 0) return {};
  return std::to_string(count) + " bytes differ, first at window offset " +
         std::to_string(static_cast<long>(first) - static_cast<long>(GuardedDest::kGuard)) + ": got " +
         std::to_string(got[first]) + " want " + std::to_string(want[first]);
}

}  // namespace movement_test
