#pragma once
// AVX2 building blocks of the data-movement kernels: an exact byte copy and an
// exact 4-byte-pattern fill. Both touch only the bytes of their run: short runs
// use pairs of overlapping loads and stores inside the run, long runs a head
// and a tail vector around an aligned main loop. Source and destination must
// not overlap.
//
// Only include this header from files whose callers are AVX2 functions; every
// function here carries the avx2 target and is always inlined into them.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#define KDU_AVX2 __attribute__((target("avx2")))
#define KDU_AVX2_INLINE static inline __attribute__((target("avx2"), always_inline))

namespace kdu::movement::avx2_detail {

// Copies at or above this size use non-temporal stores: they would evict most
// of the last-level cache anyway, and streaming them saves the read-for-ownership.
inline constexpr uint32_t kStreamingCopyBytes = 8u << 20;
inline constexpr uint32_t kStreamingFillBytes = 32u << 20;
// How far ahead of the loads long copies prefetch their source.
inline constexpr uint32_t kPrefetchAhead = 1024;

KDU_AVX2_INLINE __m256i load32(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
KDU_AVX2_INLINE void store32(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
KDU_AVX2_INLINE void store32_aligned(uint8_t* p, __m256i v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }
KDU_AVX2_INLINE void stream32(uint8_t* p, __m256i v) { _mm256_stream_si256(reinterpret_cast<__m256i*>(p), v); }
KDU_AVX2_INLINE __m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
KDU_AVX2_INLINE void store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
KDU_AVX2_INLINE __m128i load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
KDU_AVX2_INLINE void store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }

// n in 0..32.
KDU_AVX2_INLINE void copy_upto32(uint8_t* d, const uint8_t* s, uint32_t n) {
  if (n >= 16) {
    const __m128i a = load16(s);
    const __m128i b = load16(s + n - 16);
    store16(d, a);
    store16(d + n - 16, b);
  } else if (n >= 8) {
    const __m128i a = load8(s);
    const __m128i b = load8(s + n - 8);
    store8(d, a);
    store8(d + n - 8, b);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(d, &a, 4);
    std::memcpy(d + n - 4, &b, 4);
  } else if (n >= 2) {
    uint16_t a, b;
    std::memcpy(&a, s, 2);
    std::memcpy(&b, s + n - 2, 2);
    std::memcpy(d, &a, 2);
    std::memcpy(d + n - 2, &b, 2);
  } else if (n == 1) {
    d[0] = s[0];
  }
}

// n above 256.
template <bool kStream>
KDU_AVX2_INLINE void copy_long(uint8_t* d, const uint8_t* s, uint32_t n) {
  uint8_t* const dend = d + n;
  const __m256i head = load32(s);
  const __m256i tail = load32(s + n - 32);
  store32(d, head);
  const uint32_t skew = (32u - (reinterpret_cast<uintptr_t>(d) & 31u)) & 31u;
  d += skew;
  s += skew;
  n -= skew;
  if constexpr (!kStream) {
    // Runs that come from the outer caches gain from fetching ahead; the
    // prefetches stay inside the source run.
    while (n > 128 + kPrefetchAhead) {
      _mm_prefetch(reinterpret_cast<const char*>(s + kPrefetchAhead), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(s + kPrefetchAhead + 64), _MM_HINT_T0);
      const __m256i a = load32(s);
      const __m256i b = load32(s + 32);
      const __m256i c = load32(s + 64);
      const __m256i e = load32(s + 96);
      store32_aligned(d, a);
      store32_aligned(d + 32, b);
      store32_aligned(d + 64, c);
      store32_aligned(d + 96, e);
      s += 128;
      d += 128;
      n -= 128;
    }
  }
  while (n > 128) {
    const __m256i a = load32(s);
    const __m256i b = load32(s + 32);
    const __m256i c = load32(s + 64);
    const __m256i e = load32(s + 96);
    if constexpr (kStream) {
      stream32(d, a);
      stream32(d + 32, b);
      stream32(d + 64, c);
      stream32(d + 96, e);
    } else {
      store32_aligned(d, a);
      store32_aligned(d + 32, b);
      store32_aligned(d + 64, c);
      store32_aligned(d + 96, e);
    }
    s += 128;
    d += 128;
    n -= 128;
  }
  if constexpr (kStream) _mm_sfence();
  while (n > 32) {
    store32_aligned(d, load32(s));
    s += 32;
    d += 32;
    n -= 32;
  }
  store32(dend - 32, tail);
}

// Exact copy of n bytes (0 allowed).
KDU_AVX2_INLINE void copy_bytes(uint8_t* d, const uint8_t* s, uint32_t n) {
  if (n <= 32) {
    copy_upto32(d, s, n);
  } else if (n <= 64) {
    const __m256i a = load32(s);
    const __m256i b = load32(s + n - 32);
    store32(d, a);
    store32(d + n - 32, b);
  } else if (n <= 128) {
    const __m256i a = load32(s);
    const __m256i b = load32(s + 32);
    const __m256i c = load32(s + n - 64);
    const __m256i e = load32(s + n - 32);
    store32(d, a);
    store32(d + 32, b);
    store32(d + n - 64, c);
    store32(d + n - 32, e);
  } else if (n <= 256) {
    {
      const __m256i a = load32(s);
      const __m256i b = load32(s + 32);
      const __m256i c = load32(s + 64);
      const __m256i e = load32(s + 96);
      store32(d, a);
      store32(d + 32, b);
      store32(d + 64, c);
      store32(d + 96, e);
    }
    const uint8_t* s2 = s + n - 128;
    uint8_t* d2 = d + n - 128;
    const __m256i a = load32(s2);
    const __m256i b = load32(s2 + 32);
    const __m256i c = load32(s2 + 64);
    const __m256i e = load32(s2 + 96);
    store32(d2, a);
    store32(d2 + 32, b);
    store32(d2 + 64, c);
    store32(d2 + 96, e);
  } else if (n < kStreamingCopyBytes) {
    copy_long<false>(d, s, n);
  } else {
    copy_long<true>(d, s, n);
  }
}

// ---- fills ------------------------------------------------------------------

// The pattern word whose byte 0 is byte (offset mod 4) of pattern.
KDU_AVX2_INLINE uint32_t pattern_from(uint32_t pattern, uint32_t offset) {
  const uint32_t r = (offset & 3u) * 8u;
  return r == 0 ? pattern : (pattern >> r) | (pattern << (32u - r));
}

template <bool kStream>
KDU_AVX2_INLINE void fill_long(uint8_t* d, uint32_t pattern, uint32_t n) {
  uint8_t* const dend = d + n;
  store32(d, _mm256_set1_epi32(static_cast<int>(pattern)));
  const __m256i tail = _mm256_set1_epi32(static_cast<int>(pattern_from(pattern, n - 32)));
  const uint32_t skew = (32u - (reinterpret_cast<uintptr_t>(d) & 31u)) & 31u;
  const __m256i body = _mm256_set1_epi32(static_cast<int>(pattern_from(pattern, skew)));
  d += skew;
  n -= skew;
  while (n > 128) {
    if constexpr (kStream) {
      stream32(d, body);
      stream32(d + 32, body);
      stream32(d + 64, body);
      stream32(d + 96, body);
    } else {
      store32_aligned(d, body);
      store32_aligned(d + 32, body);
      store32_aligned(d + 64, body);
      store32_aligned(d + 96, body);
    }
    d += 128;
    n -= 128;
  }
  if constexpr (kStream) _mm_sfence();
  while (n > 32) {
    store32_aligned(d, body);
    d += 32;
    n -= 32;
  }
  store32(dend - 32, tail);
}

// Exact fill of n bytes (0 allowed): byte i gets byte (i mod 4) of pattern.
KDU_AVX2_INLINE void fill_pattern(uint8_t* d, uint32_t pattern, uint32_t n) {
  if (n < 4) {
    for (uint32_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(pattern >> (8u * i));
  } else if (n < 8) {
    const uint32_t b = pattern_from(pattern, n - 4);
    std::memcpy(d, &pattern, 4);
    std::memcpy(d + n - 4, &b, 4);
  } else if (n < 16) {
    store8(d, _mm_set1_epi32(static_cast<int>(pattern)));
    store8(d + n - 8, _mm_set1_epi32(static_cast<int>(pattern_from(pattern, n - 8))));
  } else if (n <= 32) {
    store16(d, _mm_set1_epi32(static_cast<int>(pattern)));
    store16(d + n - 16, _mm_set1_epi32(static_cast<int>(pattern_from(pattern, n - 16))));
  } else if (n <= 128) {
    const __m256i a = _mm256_set1_epi32(static_cast<int>(pattern));
    const __m256i b = _mm256_set1_epi32(static_cast<int>(pattern_from(pattern, n - 32)));
    store32(d, a);
    if (n > 64) {
      store32(d + 32, a);
      const __m256i c = _mm256_set1_epi32(static_cast<int>(pattern_from(pattern, n - 64)));
      store32(d + n - 64, c);
    }
    store32(d + n - 32, b);
  } else if (n < kStreamingFillBytes) {
    fill_long<false>(d, pattern, n);
  } else {
    fill_long<true>(d, pattern, n);
  }
}

}  // namespace kdu::movement::avx2_detail
