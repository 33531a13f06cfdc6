#pragma once
// Crouton tensors for kernel tests: 2048-byte blocks with guard bytes between
// them, reached through a block table whose entries for blocks outside a
// chosen data region point at an inaccessible page (a kernel that reads such a
// block faults), and an independent model of the block arrangement.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernels/kernel_conventions.h"

namespace crouton_test {

constexpr uint32_t kBlock = 2048;
constexpr uint32_t kGuard = 128;
constexpr uint8_t kSentinel = 0xA5;

// Byte offset of element (r, c, d) in its block; e = 1 (8 x 8 x 32) or 2
// (8 x 4 x 32, column pairs interleaved by halfword).
inline uint32_t in_block_offset(uint32_t e, uint32_t r, uint32_t c, uint32_t d) {
  if (e == 1) return (r % 8) * 256 + (c % 8) * 32 + d % 32;
  return (r % 8) * 256 + ((c / 2) % 2) * 128 + (d % 32) * 4 + (c % 2) * 2;
}

// A region [0, rows) x [0, cols) x [0, depth) of element positions, counted
// from the corner of the first block.
struct Region {
  uint32_t rows, cols, depth;
};

// One batch of a crouton tensor of padded size ph x pw x pd (multiples of the
// block shape), element size e.
class CroutonTensor {
 public:
  CroutonTensor(uint32_t e, uint32_t ph, uint32_t pw, uint32_t pd)
      : e_(e), bw_(e == 1 ? 8 : 4), ph_(ph), pw_(pw), pd_(pd), nblocks_((ph / 8) * (pw / bw_) * (pd / 32)),
        storage_(nblocks_ * (kBlock + kGuard) + kGuard + 128, kSentinel), table_(nblocks_) {
    uintptr_t a = reinterpret_cast<uintptr_t>(storage_.data()) + kGuard;
    a = (a + 127) & ~uintptr_t{127};
    base_ = reinterpret_cast<uint8_t*>(a);
    for (uint32_t i = 0; i < nblocks_; ++i) table_[i] = block_storage(i);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    fence_bytes_ = ((kBlock + page - 1) / page) * page;
    fence_ = static_cast<uint8_t*>(mmap(nullptr, fence_bytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  }
  ~CroutonTensor() { munmap(fence_, fence_bytes_); }
  CroutonTensor(const CroutonTensor&) = delete;
  CroutonTensor& operator=(const CroutonTensor&) = delete;

  uint32_t block_cols() const { return pw_ / bw_; }
  uint32_t chunks() const { return pd_ / 32; }
  uint32_t stride_w() const { return pd_ / 32; }
  uint32_t stride_h() const { return block_cols() * chunks(); }
  uint32_t block_index(uint32_t r, uint32_t c, uint32_t d) const {
    return ((r / 8) * block_cols() + c / bw_) * chunks() + d / 32;
  }

  // Blocks that hold no element of the region become unreadable.
  void fence_outside(Region reg) {
    for (uint32_t br = 0; br < ph_ / 8; ++br)
      for (uint32_t bc = 0; bc < block_cols(); ++bc)
        for (uint32_t k = 0; k < chunks(); ++k) {
          const bool used = br * 8 < reg.rows && bc * bw_ < reg.cols && k * 32 < reg.depth;
          if (!used) table_[(br * block_cols() + bc) * chunks() + k] = fence_;
        }
  }

  void fill_random(uint32_t seed) {
    std::mt19937 rng(seed);
    for (uint32_t i = 0; i < nblocks_; ++i) {
      uint8_t* b = block_storage(i);
      for (uint32_t j = 0; j < kBlock; ++j) b[j] = static_cast<uint8_t>(rng());
    }
  }

  uint32_t get(uint32_t r, uint32_t c, uint32_t d) const {
    uint32_t v = 0;
    std::memcpy(&v, block_storage(block_index(r, c, d)) + in_block_offset(e_, r, c, d), e_);
    return v;
  }
  void set(uint32_t r, uint32_t c, uint32_t d, uint32_t v) {
    std::memcpy(block_storage(block_index(r, c, d)) + in_block_offset(e_, r, c, d), &v, e_);
  }

  // The view of the whole batch with the given sizes.
  CroutonView view(uint32_t width, uint32_t height, uint32_t depth) const {
    return CroutonView{kdu::kernels::view_word(table_.data()), stride_w(), stride_h(), width, height, depth};
  }

  // Every byte of the storage, blocks and guards.
  const std::vector<uint8_t>& image() const { return storage_; }
  // The same positions in a copy of the image.
  uint8_t* block_in(std::vector<uint8_t>& img, uint32_t i) const {
    return img.data() + (block_storage(i) - storage_.data());
  }
  uint8_t* block_storage(uint32_t i) const { return base_ + i * (kBlock + kGuard); }
  uint32_t blocks() const { return nblocks_; }

 private:
  uint32_t e_, bw_, ph_, pw_, pd_, nblocks_;
  std::vector<uint8_t> storage_;
  uint8_t* base_ = nullptr;
  std::vector<uint8_t*> table_;
  uint8_t* fence_ = nullptr;
  size_t fence_bytes_ = 0;
};

inline uint32_t round_up(uint32_t v, uint32_t m) { return (v + m - 1) / m * m; }

// Where two images first differ, or empty.
inline std::string first_difference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  if (got.size() != want.size()) return "sizes differ";
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != want[i])
      return "byte " + std::to_string(i) + ": got " + std::to_string(got[i]) + " want " + std::to_string(want[i]);
  return {};
}

}  // namespace crouton_test
