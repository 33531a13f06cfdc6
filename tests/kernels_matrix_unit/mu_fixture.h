#pragma once
// Crouton tensors, prepared weights and bias blocks for the matrix-unit
// kernel tests, with an independent model of the block arrangement and a
// direct convolution.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "kernels/kernel_conventions.h"
#include "kernels/matrix_unit_conv.h"

namespace mutest {

// One batch of a crouton tensor of padded size ph x pw x pd; e = 1 or 2.
struct Crouton {
  uint32_t e, bw, ph, pw, pd;
  std::vector<uint8_t> mem;
  std::vector<uint32_t> table;
  Crouton(uint32_t e_, uint32_t ph_, uint32_t pw_, uint32_t pd_)
      : e(e_), bw(e_ == 1 ? 8 : 4), ph(ph_), pw(pw_), pd(pd_) {
    const uint32_t n = blocks();
    mem.assign(size_t(n) * 2048 + 2048, 0);
    uintptr_t a = (reinterpret_cast<uintptr_t>(mem.data()) + 2047) & ~uintptr_t(2047);
    // Blocks in reverse order in memory, so that table order matters.
    for (uint32_t i = 0; i < n; ++i) table.push_back(uint32_t(a + size_t(n - 1 - i) * 2048));
  }
  uint32_t blocks() const { return (ph / 8) * (pw / bw) * (pd / 32); }
  uint8_t* byte(uint32_t r, uint32_t c, uint32_t d) {
    const uint32_t b = ((r / 8) * (pw / bw) + c / bw) * (pd / 32) + d / 32;
    uint8_t* blk = reinterpret_cast<uint8_t*>(uintptr_t(table[b]));
    if (e == 1) return blk + (r % 8) * 256 + (c % 8) * 32 + d % 32;
    return blk + (r % 8) * 256 + ((c / 2) % 2) * 128 + (d % 32) * 4 + (c % 2) * 2;
  }
  uint32_t get(uint32_t r, uint32_t c, uint32_t d) {
    uint8_t* p = byte(r, c, d);
    return e == 1 ? p[0] : uint32_t(p[0] | (p[1] << 8));
  }
  void set(uint32_t r, uint32_t c, uint32_t d, uint32_t v) {
    uint8_t* p = byte(r, c, d);
    p[0] = uint8_t(v);
    if (e == 2) p[1] = uint8_t(v >> 8);
  }
  CroutonView view(uint32_t w, uint32_t h, uint32_t d) const {
    return CroutonView{uint32_t(reinterpret_cast<uintptr_t>(table.data())), pd / 32, (pw / bw) * (pd / 32), w, h, d};
  }
};

inline uint32_t round_up(uint32_t v, uint32_t m) { return (v + m - 1) / m * m; }

}  // namespace mutest
