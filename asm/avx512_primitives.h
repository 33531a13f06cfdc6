#pragma once
// AVX-512 (F, BW, VL) building blocks of the data-movement kernels: 64-byte
// loads and stores, byte-masked for the ends of a run. They work in the
// 32-bit ABI (eight vector registers).
#include <immintrin.h>

#include <cstdint>

#define KDU_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl")))
#define KDU_AVX512_INLINE static inline __attribute__((target("avx512f,avx512bw,avx512vl"), always_inline))

namespace kdu::movement {

namespace avx512_detail {

// The first n bytes (0 to 64) of a 64-byte vector.
KDU_AVX512_INLINE __mmask64 first_bytes(uint32_t n) {
  return static_cast<__mmask64>(n >= 64 ? ~0ULL : (1ULL << n) - 1ULL);
}

KDU_AVX512_INLINE __m512i load64(const uint8_t* p) { return _mm512_loadu_si512(p); }
KDU_AVX512_INLINE void store64(uint8_t* p, __m512i v) { _mm512_storeu_si512(p, v); }
KDU_AVX512_INLINE void store64_aligned(uint8_t* p, __m512i v) { _mm512_store_si512(p, v); }

// Runs from this size up to the streaming threshold go through the CPU's
// string copy where it is fast (see cpu_has_fast_string_copy).
inline constexpr uint32_t kStringCopyMinBytes = 2048;

// The string copy loses a quarter to a half of its speed on cache-resident
// runs when the destination lies 1 to 63 bytes ahead of the source modulo the
// 4 KiB page (measured on Zen 5): each of its loads then overlaps, in the low
// 12 address bits, part of the store it has just issued. The vector loop does
// not slow down there; from this size up, where the runs leave the L2, the
// string copy is again the faster or as fast.
inline constexpr uint32_t kCloseStringCopyMaxBytes = 1u << 20;

// True where d lies 1 to 63 bytes ahead of s modulo 4096.
inline bool string_copy_meets_its_stores(const uint8_t* d, const uint8_t* s) {
  const uint32_t ahead = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(s)) & 4095u;
  return ahead - 1u < 63u;
}

// n bytes with `rep movsb` (forward; the direction flag is clear by the ABI).
// Reads and writes exactly the n bytes.
inline void string_copy(uint8_t* d, const uint8_t* s, uint32_t n) {
  asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
}

// n bytes, 0 < n, below the streaming threshold of the AVX2 copy.
KDU_AVX512_INLINE void copy_bytes(uint8_t* d, const uint8_t* s, uint32_t n) {
  if (n <= 64) {
    const __mmask64 m = first_bytes(n);
    _mm512_mask_storeu_epi8(d, m, _mm512_maskz_loadu_epi8(m, s));
    return;
  }
  if (n <= 128) {
    const __m512i a = load64(s), b = load64(s + n - 64);
    store64(d, a);
    store64(d + n - 64, b);
    return;
  }
  if (n <= 256) {
    const __m512i a = load64(s), b = load64(s + 64), c = load64(s + n - 128), e = load64(s + n - 64);
    store64(d, a);
    store64(d + 64, b);
    store64(d + n - 128, c);
    store64(d + n - 64, e);
    return;
  }
  // Head and tail unaligned; the body with the destination aligned to 64.
  const __m512i head = load64(s), tail = load64(s + n - 64);
  uint8_t* const dend = d + n;
  const uint32_t skew = (64u - (reinterpret_cast<uintptr_t>(d) & 63u)) & 63u;
  store64(d, head);
  d += skew;
  s += skew;
  n -= skew;
  while (n > 256) {
    const __m512i a = load64(s), b = load64(s + 64), c = load64(s + 128), e = load64(s + 192);
    store64_aligned(d, a);
    store64_aligned(d + 64, b);
    store64_aligned(d + 128, c);
    store64_aligned(d + 192, e);
    s += 256;
    d += 256;
    n -= 256;
  }
  while (n > 64) {
    store64_aligned(d, load64(s));
    s += 64;
    d += 64;
    n -= 64;
  }
  store64(dend - 64, tail);
}

}  // namespace avx512_detail
}  // namespace kdu::movement
