#pragma once
// One pixel's 32 channels of a 16-bit crouton moved between columns: the
// channels sit as halfwords two apart, interleaved with the other column of
// the pair, and the element pointer's halfword parity says which column of
// the pair it is. The source column's halfwords are moved to the
// destination column's half of each 32-bit lane and merged into the
// destination pair vectors under a mask (eight 16-byte pieces); the other
// column's halfwords are rewritten with their own values.
#include <emmintrin.h>

#include <cstdint>

namespace kdu::kernels {

inline void merge_column_h(uint16_t* dst, uint16_t const* src) {
  const bool ps = (reinterpret_cast<uintptr_t>(src) & 2) != 0, pd = (reinterpret_cast<uintptr_t>(dst) & 2) != 0;
  auto const* s = reinterpret_cast<__m128i const*>(src - (ps ? 1 : 0));
  auto* d = reinterpret_cast<__m128i*>(dst - (pd ? 1 : 0));
  const __m128i keep = pd ? _mm_set1_epi32(0x0000FFFF) : _mm_set1_epi32(int32_t(0xFFFF0000u));
  for (int q = 0; q < 8; ++q) {
    __m128i v = _mm_loadu_si128(s + q);
    if (ps && !pd) v = _mm_srli_epi32(v, 16);
    if (!ps && pd) v = _mm_slli_epi32(v, 16);
    _mm_storeu_si128(d + q, _mm_or_si128(_mm_and_si128(_mm_loadu_si128(d + q), keep), _mm_andnot_si128(keep, v)));
  }
}

// The same for both columns of a destination pair at once: the pair's
// column 0 from the column at a, column 1 from the column at b (each
// pointer's halfword parity its column within its own pair); the pair's 32
// channels written whole, nothing of the destination read.
inline void pair_from_columns_h(uint16_t* dst_pair, uint16_t const* a, uint16_t const* b) {
  const bool pa = (reinterpret_cast<uintptr_t>(a) & 2) != 0, pb = (reinterpret_cast<uintptr_t>(b) & 2) != 0;
  auto const* sa = reinterpret_cast<__m128i const*>(a - (pa ? 1 : 0));
  auto const* sb = reinterpret_cast<__m128i const*>(b - (pb ? 1 : 0));
  auto* d = reinterpret_cast<__m128i*>(dst_pair);
  const __m128i low = _mm_set1_epi32(0x0000FFFF);
  for (int q = 0; q < 8; ++q) {
    const __m128i va = _mm_loadu_si128(sa + q), vb = _mm_loadu_si128(sb + q);
    const __m128i lo = pa ? _mm_srli_epi32(va, 16) : _mm_and_si128(va, low);
    const __m128i hi = pb ? _mm_andnot_si128(low, vb) : _mm_slli_epi32(vb, 16);
    _mm_storeu_si128(d + q, _mm_or_si128(lo, hi));
  }
}

}  // namespace kdu::kernels
