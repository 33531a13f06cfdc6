#pragma once
// Loads and stores of one 32-channel record (32 bytes of an 8-bit crouton
// pixel) for the AVX2 pooling walks.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace kdu::poolk {

__attribute__((target("avx2"))) inline __m256i load_record(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The first nch bytes of v at dst (all 32 from 32 on).
__attribute__((target("avx2"))) inline void store_record(uint8_t* dst, __m256i v, uint32_t nch) {
  if (nch >= 32) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), v);
  } else {
    alignas(32) uint8_t tmp[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(tmp), v);
    std::memcpy(dst, tmp, nch);
  }
}

}  // namespace kdu::poolk
