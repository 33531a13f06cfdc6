#pragma once
// The byte lookup of the table ops: out[i] = logical[in[i]] for i < n, the
// table given in logical order (entry v at index v). Plain form; the kernel
// library's byte map (map_bytes_u8: AVX-512 VBMI, else AVX2); an AVX-512BW form
// for CPUs without VBMI (sixteen
// 16-entry segment lookups per 64 bytes, each under the mask of its high
// nibble). The best available is chosen once at run time; every form reads
// and writes exactly n bytes.
#include <immintrin.h>

#include <cstdint>

#include "kernels/quantize_kernels.h"

namespace kora::ops {

inline void lookup_bytes_plain(uint8_t* out, uint8_t const* in, uint8_t const* logical, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) out[i] = logical[in[i]];
}

__attribute__((target("avx512f,avx512bw"))) inline void lookup_bytes_avx512(uint8_t* out, uint8_t const* in,
                                                                            uint8_t const* logical, uint32_t n) {
  __m512i seg[16];
  for (int h = 0; h < 16; ++h)
    seg[h] = _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_loadu_si128(reinterpret_cast<__m128i const*>(logical + 16 * h)));
  const __m512i lo_mask = _mm512_set1_epi8(0x0F);
  uint32_t i = 0;
  auto one = [&](__m512i x) __attribute__((target("avx512f,avx512bw"))) {
    const __m512i lo = _mm512_and_si512(x, lo_mask);
    const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(x, 4), lo_mask);
    __m512i r = _mm512_setzero_si512();
    for (int h = 0; h < 16; ++h) {
      const __mmask64 k = _mm512_cmpeq_epi8_mask(hi, _mm512_set1_epi8(char(h)));
      r = _mm512_mask_shuffle_epi8(r, k, seg[h], lo);
    }
    return r;
  };
  for (; i + 64 <= n; i += 64) _mm512_storeu_si512(out + i, one(_mm512_loadu_si512(in + i)));
  if (i < n) {
    const __mmask64 m = (1ull << (n - i)) - 1ull;  // n - i < 64
    _mm512_mask_storeu_epi8(out + i, m, one(_mm512_maskz_loadu_epi8(m, in + i)));
  }
}

inline bool lookup_bytes_has_avx512() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  }();
  return has;
}

inline void lookup_bytes(uint8_t* out, uint8_t const* in, uint8_t const* logical, uint32_t n) {
  if (kdu::kernels::byte_map_is_fast()) {
    kdu::kernels::map_bytes_u8(out, in, logical, n);
  } else if (n >= 64 && lookup_bytes_has_avx512()) {
    lookup_bytes_avx512(out, in, logical, n);
  } else {
    // The kernel library's AVX2 byte map where the CPU has it, else the plain loop.
    kdu::kernels::map_bytes_u8(out, in, logical, n);
  }
}

}  // namespace kora::ops
