// The row kernel of the 16-bit crouton mirror pad: plain, AVX2 and
// AVX-512 forms. Every source half row is loaded whole (it lies inside its
// block), the halfword selection and interleave is one shuffle per vector
// (AVX-512: one two-source halfword permute; AVX2: one shift and one
// halfword blend), and the store is masked to the live channels.
#include "mirror_pad_16_rows.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "asm/avx2_primitives.h"
#include "asm/avx512_primitives.h"
#include "asm/movement_internal.h"

namespace kora::mirror_pad {

namespace {

std::atomic<int> g_cap{int(VectorLevel::avx512)};

// Source row of output row y of a run, given the pair's block step and
// half-row offset.
inline uint8_t const* src_row(Rows16 const& r, uint32_t y, uint32_t blk, uint32_t off) {
  if (y < r.split) return r.itab0[blk] + off + (r.irow + y) * 256u;
  return r.itab1[blk] + off + (y - r.split) * 256u;
}

void rows_plain(Rows16 const& r, Pair16 const* pairs, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t k = 0; k < r.depth_blocks; ++k) {
    Pair16 const& p = pairs[i];
    const uint32_t nc = k + 1 == r.depth_blocks ? r.channels : 32;
    for (uint32_t y = 0; y < r.rows; ++y) {
      uint8_t* o = r.otab[p.oblk + k] + p.ooff + (r.orow + y) * 256u;
      uint8_t const* a = src_row(r, y, p.ablk + k, p.aoff);
      uint8_t const* b = p.zero_b ? nullptr : src_row(r, y, p.bblk + k, p.boff);
      for (uint32_t c = 0; c < nc; ++c) {
        uint16_t lo, hi = 0;
        std::memcpy(&lo, a + 4 * c + 2 * p.pa, 2);
        if (b != nullptr) std::memcpy(&hi, b + 4 * c + 2 * p.pb, 2);
        std::memcpy(o + 4 * c, &lo, 2);
        std::memcpy(o + 4 * c + 2, &hi, 2);
      }
    }
    }
}

// AVX2: 8 channels per 32-byte vector. The selected halfword of a goes low
// (shift right by 16 when it is the odd one), that of b high (shift left
// by 16 when it is the even one); one blend interleaves them. rows rows of
// one pair and depth block, 256 bytes apart in each tensor: Whole, every
// channel stored, else those of mask; b null: its halves zero.
template <bool Whole>
KDU_AVX2_INLINE void pair_rows_avx2(uint8_t* o, uint8_t const* a, uint8_t const* b, uint32_t rows, __m128i sa,
                                    __m128i sb, __m256i const* mask) {
  for (uint32_t y = 0; y < rows; ++y, o += 256, a += 256) {
    for (int j = 0; j < 4; ++j) {
      const __m256i va = _mm256_srl_epi32(_mm256_loadu_si256(reinterpret_cast<__m256i const*>(a + 32 * j)), sa);
      const __m256i vb = b == nullptr
                             ? _mm256_setzero_si256()
                             : _mm256_sll_epi32(_mm256_loadu_si256(reinterpret_cast<__m256i const*>(b + 32 * j)), sb);
      const __m256i v = _mm256_blend_epi16(va, vb, 0xAA);
      if constexpr (Whole) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32 * j), v);
      } else {
        _mm256_maskstore_epi32(reinterpret_cast<int*>(o + 32 * j), mask[j], v);
      }
    }
    if (b != nullptr) b += 256;
  }
}

KDU_AVX2 void rows_avx2(Rows16 const& r, Pair16 const* pairs, uint32_t n) {
  __m256i mask[4];
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (int j = 0; j < 4; ++j)
    mask[j] = _mm256_cmpgt_epi32(_mm256_set1_epi32(int(r.channels) - 8 * j), lane);
  const uint32_t first = std::min(r.split, r.rows);
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t k = 0; k < r.depth_blocks; ++k) {
      Pair16 const& p = pairs[i];
      const bool whole = k + 1 < r.depth_blocks || r.channels == 32;
      const __m128i sa = _mm_cvtsi32_si128(16 * p.pa), sb = _mm_cvtsi32_si128(16 * (1 - p.pb));
      uint8_t* o = r.otab[p.oblk + k] + p.ooff + r.orow * 256u;
      // The rows before the split read the first input block row, the
      // others the second.
      for (unsigned part = 0; part < 2; ++part) {
        const uint32_t count = part == 0 ? first : r.rows - first;
        if (count == 0) continue;
        uint8_t const* const* itab = part == 0 ? r.itab0 : r.itab1;
        const uint32_t row0 = part == 0 ? r.irow * 256u : 0u;
        uint8_t const* a = itab[p.ablk + k] + p.aoff + row0;
        uint8_t const* b = p.zero_b ? nullptr : itab[p.bblk + k] + p.boff + row0;
        if (whole) {
          pair_rows_avx2<true>(o, a, b, count, sa, sb, mask);
        } else {
          pair_rows_avx2<false>(o, a, b, count, sa, sb, mask);
        }
        o += count * 256u;
      }
    }
}

// AVX-512: 16 channels per 64-byte vector; output halfword 2c takes
// halfword 2c + pa of a, halfword 2c + 1 takes 2c + pb of b (index bit 5
// selects b).
struct PermuteIndex {
  alignas(64) uint16_t v[4][32];
};
constexpr PermuteIndex make_index() {
  PermuteIndex x{};
  for (int pa = 0; pa < 2; ++pa)
    for (int pb = 0; pb < 2; ++pb)
      for (int c = 0; c < 16; ++c) {
        x.v[pa * 2 + pb][2 * c] = uint16_t(2 * c + pa);
        x.v[pa * 2 + pb][2 * c + 1] = uint16_t(32 + 2 * c + pb);
      }
  return x;
}
constexpr PermuteIndex kIndex = make_index();

KDU_AVX512 void rows_avx512(Rows16 const& r, Pair16 const* pairs, uint32_t n) {
  const uint32_t c0 = r.channels >= 16 ? 16 : r.channels, c1 = r.channels - c0;
  const __mmask16 last0 = __mmask16((1u << c0) - 1u), last1 = __mmask16((1u << c1) - 1u);
  for (uint32_t i = 0; i < n; ++i) {
    Pair16 const& p = pairs[i];
    const __m512i idx = _mm512_load_si512(kIndex.v[p.pa * 2 + p.pb]);
    for (uint32_t k = 0; k < r.depth_blocks; ++k) {
    const bool last = k + 1 == r.depth_blocks;
    const __mmask16 m0 = last ? last0 : __mmask16(0xFFFF), m1 = last ? last1 : __mmask16(0xFFFF);
    for (uint32_t y = 0; y < r.rows; ++y) {
      uint8_t* o = r.otab[p.oblk + k] + p.ooff + (r.orow + y) * 256u;
      uint8_t const* a = src_row(r, y, p.ablk + k, p.aoff);
      const __m512i a0 = _mm512_loadu_si512(a), a1 = _mm512_loadu_si512(a + 64);
      __m512i b0 = _mm512_setzero_si512(), b1 = b0;
      if (!p.zero_b) {
        uint8_t const* b = src_row(r, y, p.bblk + k, p.boff);
        b0 = _mm512_loadu_si512(b);
        b1 = _mm512_loadu_si512(b + 64);
      }
      _mm512_mask_storeu_epi32(o, m0, _mm512_permutex2var_epi16(a0, idx, b0));
      _mm512_mask_storeu_epi32(o + 64, m1, _mm512_permutex2var_epi16(a1, idx, b1));
    }
    }
  }
}

using RowsFn = void (*)(Rows16 const&, Pair16 const*, uint32_t);

VectorLevel best_level() {
  static const VectorLevel best = kdu::movement::cpu_has_avx512() ? VectorLevel::avx512
                                  : kdu::movement::cpu_has_avx2() ? VectorLevel::avx2
                                                                  : VectorLevel::plain;
  return best;
}

}  // namespace

VectorLevel mirror16_level() {
  const int cap = g_cap.load(std::memory_order_relaxed);
  return VectorLevel(std::min(cap, int(best_level())));
}

void set_mirror16_level_cap(VectorLevel cap) { g_cap.store(int(cap), std::memory_order_relaxed); }

void mirror16_rows(Rows16 const& r, Pair16 const* pairs, uint32_t n) {
  static constexpr RowsFn kForms[3] = {rows_plain, rows_avx2, rows_avx512};
  kForms[int(mirror16_level())](r, pairs, n);
}

}  // namespace kora::mirror_pad
