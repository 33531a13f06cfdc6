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

}  // namespace kdu::kernels
