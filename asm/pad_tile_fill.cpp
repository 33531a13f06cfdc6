// Pad stores of the crouton slice-pad by tiles: plain, AVX2 and AVX-512
// (byte blends of the pad row into the row just read) forms,
// chosen once, under a cap for tests.
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "asm/avx2_primitives.h"
#include "asm/avx512_primitives.h"
#include "asm/movement_internal.h"
#include "pad_block_copy.h"

namespace kora::pad_ops {

namespace {

std::atomic<int> g_fill_level{-1};
std::atomic<int> g_form{0};

void block_fill_plain(uint8_t* block, uint8_t const* pad_row) {
  for (uint32_t r = 0; r < 8; ++r) std::memcpy(block + 256 * r, pad_row, 256);
}

void tile_fill_plain(uint8_t* block, uint8_t const* pad_row, uint32_t rows, uint32_t pad_rows,
                     uint64_t const mask[4]) {
  const bool any = (mask[0] | mask[1] | mask[2] | mask[3]) != 0;
  for (uint32_t r = 0; r < rows; ++r) {
    uint8_t* row = block + 256 * r;
    if ((pad_rows >> r) & 1u) {
      std::memcpy(row, pad_row, 256);
      continue;
    }
    if (!any) continue;
    for (uint32_t i = 0; i < 256; ++i)
      if ((mask[i / 64] >> (i % 64)) & 1u) row[i] = pad_row[i];
  }
}

KDU_AVX2 void block_fill_avx2(uint8_t* block, uint8_t const* pad_row) {
  __m256i v[8];
  for (int k = 0; k < 8; ++k) v[k] = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(pad_row + 32 * k));
  for (uint32_t r = 0; r < 8; ++r)
    for (int k = 0; k < 8; ++k) _mm256_storeu_si256(reinterpret_cast<__m256i*>(block + 256 * r + 32 * k), v[k]);
}

// The 32 mask bits of bytes [32 k, 32 k + 32) of a row spread to a byte
// select vector (top bit of each byte).
KDU_AVX2_INLINE __m256i byte_select(uint32_t bits) {
  const __m256i spread = _mm256_shuffle_epi8(
      _mm256_set1_epi32(int(bits)),
      _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3));
  const __m256i bit = _mm256_set1_epi64x(int64_t(0x8040201008040201ULL));
  return _mm256_cmpeq_epi8(_mm256_and_si256(spread, bit), bit);
}

KDU_AVX2 void tile_fill_avx2(uint8_t* block, uint8_t const* pad_row, uint32_t rows, uint32_t pad_rows,
                             uint64_t const mask[4]) {
  uint32_t bits[8];
  bool any = false;
  for (int k = 0; k < 8; ++k) {
    bits[k] = uint32_t(mask[k / 2] >> (32 * (k % 2)));
    any = any || bits[k] != 0;
  }
  for (uint32_t r = 0; r < rows; ++r) {
    uint8_t* row = block + 256 * r;
    const bool whole = ((pad_rows >> r) & 1u) != 0;
    if (!whole && !any) continue;
    for (int k = 0; k < 8; ++k) {
      if (!whole && bits[k] == 0) continue;
      const __m256i p = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(pad_row + 32 * k));
      __m256i v = p;
      if (!whole && bits[k] != ~0u) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(row + 32 * k));
        v = _mm256_blendv_epi8(x, p, byte_select(bits[k]));
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + 32 * k), v);
    }
  }
}

KDU_AVX512 void block_fill_avx512(uint8_t* block, uint8_t const* pad_row) {
  const __m512i a = _mm512_loadu_si512(pad_row), b = _mm512_loadu_si512(pad_row + 64),
                c = _mm512_loadu_si512(pad_row + 128), d = _mm512_loadu_si512(pad_row + 192);
  for (uint32_t r = 0; r < 8; ++r) {
    uint8_t* row = block + 256 * r;
    _mm512_storeu_si512(row, a);
    _mm512_storeu_si512(row + 64, b);
    _mm512_storeu_si512(row + 128, c);
    _mm512_storeu_si512(row + 192, d);
  }
}

KDU_AVX512 void tile_fill_avx512(uint8_t* block, uint8_t const* pad_row, uint32_t rows, uint32_t pad_rows,
                                 uint64_t const mask[4]) {
  const bool any = (mask[0] | mask[1] | mask[2] | mask[3]) != 0;
  for (uint32_t r = 0; r < rows; ++r) {
    uint8_t* row = block + 256 * r;
    const bool whole = ((pad_rows >> r) & 1u) != 0;
    if (!whole && !any) continue;
    // A blend into the row just read and a whole store: a byte-masked
    // store right behind the tile's own stores to the line is slower.
    for (int k = 0; k < 4; ++k) {
      const __m512i p = _mm512_loadu_si512(pad_row + 64 * k);
      if (whole) {
        _mm512_storeu_si512(row + 64 * k, p);
      } else if (mask[k] != 0) {
        const __m512i x = _mm512_loadu_si512(row + 64 * k);
        _mm512_storeu_si512(row + 64 * k, _mm512_mask_blend_epi8(__mmask64(mask[k]), x, p));
      }
    }
  }
}

int top_level() {
  static const int top = kdu::movement::cpu_has_avx512() ? 2 : kdu::movement::cpu_has_avx2() ? 1 : 0;
  return top;
}

// Unless a form is asked for, AVX2 where the CPU has it: the AVX-512 blends
// measured slower behind the tile reader's stores to the same lines.
int level() {
  const int asked = g_fill_level.load(std::memory_order_relaxed);
  return asked < 0 ? std::min(top_level(), 1) : std::min(top_level(), asked);
}

}  // namespace

void pad_block_fill(uint8_t* block, uint8_t const* pad_row) {
  static constexpr void (*kForms[3])(uint8_t*, uint8_t const*) = {block_fill_plain, block_fill_avx2,
                                                                  block_fill_avx512};
  kForms[level()](block, pad_row);
}

void pad_tile_fill(uint8_t* block, uint8_t const* pad_row, uint32_t rows, uint32_t pad_rows, uint64_t const mask[4]) {
  static constexpr void (*kForms[3])(uint8_t*, uint8_t const*, uint32_t, uint32_t, uint64_t const*) = {
      tile_fill_plain, tile_fill_avx2, tile_fill_avx512};
  kForms[level()](block, pad_row, rows, pad_rows, mask);
}

void set_pad_fill_level(int level) { g_fill_level.store(std::clamp(level, -1, 2), std::memory_order_relaxed); }
void set_slicepad_form(SlicePadForm f) { g_form.store(int(f), std::memory_order_relaxed); }
SlicePadForm slicepad_form() { return SlicePadForm(g_form.load(std::memory_order_relaxed)); }

}  // namespace kora::pad_ops
