#pragma once
// What the matrix-unit fast forms share: the intrinsics header (the
// compiler's own AVX-512 conversion intrinsics start from undefined vectors,
// which it reports as uninitialised once inlined, so that header comes in
// with those warnings off), the target of the VNNI functions, and the word
// transpose of the lanes forms' input copy.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cstddef>
#include <cstdint>

#define KDU_VNNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni")))

namespace kdu_mu {

// Word q (channels 4q..4q+3) of the 32-byte columns src[0..7] as row q (8
// words) at dst + q * stride.
KDU_VNNI __attribute__((always_inline)) inline void transpose_words_8x8(uint8_t* dst, size_t stride,
                                                                       uint8_t const* const* src) {
  __m256i a[8], t[8], u[8];
  for (uint32_t j = 0; j < 8; ++j) a[j] = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(src[j]));
  for (uint32_t j = 0; j < 4; ++j) {
    t[2 * j] = _mm256_unpacklo_epi32(a[2 * j], a[2 * j + 1]);
    t[2 * j + 1] = _mm256_unpackhi_epi32(a[2 * j], a[2 * j + 1]);
  }
  for (uint32_t h = 0; h < 2; ++h) {
    u[4 * h + 0] = _mm256_unpacklo_epi64(t[4 * h + 0], t[4 * h + 2]);
    u[4 * h + 1] = _mm256_unpackhi_epi64(t[4 * h + 0], t[4 * h + 2]);
    u[4 * h + 2] = _mm256_unpacklo_epi64(t[4 * h + 1], t[4 * h + 3]);
    u[4 * h + 3] = _mm256_unpackhi_epi64(t[4 * h + 1], t[4 * h + 3]);
  }
  for (uint32_t q = 0; q < 4; ++q) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + q * stride), _mm256_permute2x128_si256(u[q], u[4 + q], 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + (q + 4) * stride),
                        _mm256_permute2x128_si256(u[q], u[4 + q], 0x31));
  }
}

}  // namespace kdu_mu
