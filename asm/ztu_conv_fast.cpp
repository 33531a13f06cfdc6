// Fast forms of the matrix-unit convolution hot loop. Register blocking
// for the eight vector registers of the 32-bit ABI: three pixels times two
// halves of 16 outputs are six accumulators, plus one weight register; the
// activation words come as broadcast memory operands.
// The compiler's own AVX-512 conversion intrinsics start from undefined
// vectors, which it reports as uninitialised once inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cstring>

#include "ztu_conv_fast.h"

#define KDU_VNNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni")))
#define KDU_AVX2 __attribute__((target("avx2")))

namespace kdu_mu {

void accumulate_plain(int32_t* acc, uint8_t const* const* slots, int8_t const* w, uint8_t const* quads,
                      uint32_t nslots, uint32_t npx) {
  for (uint32_t p = 0; p < npx; ++p) {
    int32_t* a = acc + p * 32;
    for (uint32_t o = 0; o < 32; ++o) a[o] = 0;
    for (uint32_t s = 0; s < nslots; ++s) {
      uint8_t const* x = slots[p * nslots + s];
      int8_t const* ws = w + size_t(s) * 1024;
      for (uint32_t q = 0; q < quads[s]; ++q)
        for (uint32_t o = 0; o < 32; ++o)
          for (uint32_t k = 0; k < 4; ++k) a[o] += int32_t(x[4 * q + k]) * ws[q * 128 + 4 * o + k];
    }
  }
}

namespace {

// Both halves of the weights of a 4-channel group in registers, used by
// NP pixels: 2 NP accumulators, two weight registers and the broadcast.
template <uint32_t NP>
KDU_VNNI inline void vnni_block(int32_t* acc, uint8_t const* const* slots, int8_t const* w, uint8_t const* quads,
                                uint32_t nslots) {
  __m512i a[NP][2];
  for (uint32_t p = 0; p < NP; ++p) a[p][0] = a[p][1] = _mm512_set1_epi32(0);
  for (uint32_t s = 0; s < nslots; ++s) {
    int8_t const* ws = w + size_t(s) * 1024;
    uint8_t const* x[NP];
    for (uint32_t p = 0; p < NP; ++p) x[p] = slots[p * nslots + s];
    const uint32_t nq = quads[s];
    for (uint32_t q = 0; q < nq; ++q) {
      const __m512i w0 = _mm512_loadu_si512(ws + q * 128);
      const __m512i w1 = _mm512_loadu_si512(ws + q * 128 + 64);
      for (uint32_t p = 0; p < NP; ++p) {
        __m512i b;
        __asm__("vpbroadcastd %[x], %[b]\n\t"
                "vpdpbusd %[w0], %[b], %[a0]\n\t"
                "vpdpbusd %[w1], %[b], %[a1]"
                : [a0] "+v"(a[p][0]), [a1] "+v"(a[p][1]), [b] "=&v"(b)
                : [x] "m"(*reinterpret_cast<int32_t const*>(x[p] + 4 * q)), [w0] "v"(w0), [w1] "v"(w1));
      }
    }
  }
  for (uint32_t p = 0; p < NP; ++p) {
    _mm512_storeu_si512(acc + p * 32, a[p][0]);
    _mm512_storeu_si512(acc + p * 32 + 16, a[p][1]);
  }
}

// AVX2: weights of 8 outputs, channels (0, 1) and (2, 3) as int16 pairs,
// multiplied with the broadcast activation pairs by vpmaddwd (exact).
template <uint32_t NP>
KDU_AVX2 inline void avx2_block(int32_t* acc, uint8_t const* const* slots, int8_t const* w, uint8_t const* quads,
                                uint32_t nslots) {
  for (uint32_t oct = 0; oct < 4; ++oct) {
    __m256i a[NP];
    for (uint32_t p = 0; p < NP; ++p) a[p] = _mm256_set1_epi32(0);
    for (uint32_t s = 0; s < nslots; ++s) {
      int8_t const* ws = w + size_t(s) * 1024 + oct * 32;
      const uint32_t nq = quads[s];
      for (uint32_t q = 0; q < nq; ++q) {
        // 8 outputs x 4 channels = 32 bytes: widen and split into pairs.
        const __m256i wb = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<__m128i const*>(ws + q * 128)));
        const __m256i wb2 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<__m128i const*>(ws + q * 128 + 16)));
        // wb: outputs 0-3 (4 channels each), wb2: outputs 4-7. Pairs (c0,c1) and (c2,c3) per output.
        const __m256i A = _mm256_permute4x64_epi64(_mm256_shuffle_epi32(wb, 0xD8), 0xD8);
        const __m256i Bv = _mm256_permute4x64_epi64(_mm256_shuffle_epi32(wb2, 0xD8), 0xD8);
        const __m256i lo = _mm256_permute2x128_si256(A, Bv, 0x20);
        const __m256i hi = _mm256_permute2x128_si256(A, Bv, 0x31);
        for (uint32_t p = 0; p < NP; ++p) {
          uint8_t const* x = slots[p * nslots + s] + 4 * q;
          const __m256i x01 = _mm256_set1_epi32(int32_t(uint32_t(x[0]) | (uint32_t(x[1]) << 16)));
          const __m256i x23 = _mm256_set1_epi32(int32_t(uint32_t(x[2]) | (uint32_t(x[3]) << 16)));
          a[p] = _mm256_add_epi32(a[p], _mm256_add_epi32(_mm256_madd_epi16(x01, lo), _mm256_madd_epi16(x23, hi)));
        }
      }
    }
    for (uint32_t p = 0; p < NP; ++p) _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + p * 32 + oct * 8), a[p]);
  }
}

}  // namespace

KDU_VNNI void accumulate_vnni(int32_t* acc, uint8_t const* const* slots, int8_t const* w, uint8_t const* quads,
                              uint32_t nslots, uint32_t npx) {
  uint32_t p = 0;
  for (; p + 2 <= npx; p += 2) vnni_block<2>(acc + p * 32, slots + p * nslots, w, quads, nslots);
  for (; p < npx; ++p) vnni_block<1>(acc + p * 32, slots + p * nslots, w, quads, nslots);
}

KDU_AVX2 void accumulate_avx2(int32_t* acc, uint8_t const* const* slots, int8_t const* w, uint8_t const* quads,
                              uint32_t nslots, uint32_t npx) {
  uint32_t p = 0;
  for (; p + 3 <= npx; p += 3) avx2_block<3>(acc + p * 32, slots + p * nslots, w, quads, nslots);
  for (; p < npx; ++p) avx2_block<1>(acc + p * 32, slots + p * nslots, w, quads, nslots);
}

bool cpu_has_vnni() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512vnni");
  }();
  return has;
}
bool cpu_has_avx2_form() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

AccumulateFn accumulate_best() {
  static const AccumulateFn f = cpu_has_vnni() ? &accumulate_vnni : (cpu_has_avx2_form() ? &accumulate_avx2 : &accumulate_plain);
  return f;
}

namespace {
template <uint32_t NA>
KDU_VNNI int32_t peak(uint32_t n) {
  __m512i a[NA];
  for (uint32_t i = 0; i < NA; ++i) a[i] = _mm512_set1_epi32(int32_t(i));
  const __m512i x = _mm512_set1_epi32(0x01010101);
  alignas(64) static const int32_t y[16] = {0x01FF01FF, 0x01FF01FF, 0x01FF01FF, 0x01FF01FF, 0x01FF01FF, 0x01FF01FF,
                                            0x01FF01FF, 0x01FF01FF, 0x01FF01FF, 0x01FF01FF, 0x01FF01FF, 0x01FF01FF,
                                            0x01FF01FF, 0x01FF01FF, 0x01FF01FF, 0x01FF01FF};
  for (uint32_t r = 0; r < n; ++r) {
    // Seven accumulators take the signed operand from memory.
    if constexpr (NA <= 6) {
      // Six accumulators leave both operands in registers.
      const __m512i yv = _mm512_load_si512(y);
      for (uint32_t i = 0; i < NA; ++i) a[i] = _mm512_dpbusd_epi32(a[i], x, yv);
      __asm__ volatile("" : "+v"(a[0]));
    } else {
      for (uint32_t i = 0; i < NA; ++i)
        __asm__("vpdpbusd %[y], %[x], %[a]" : [a] "+v"(a[i]) : [x] "v"(x), [y] "m"(*reinterpret_cast<__m512i const*>(y)));
    }
  }
  __m512i s = a[0];
  for (uint32_t i = 1; i < NA; ++i) s = _mm512_add_epi32(s, a[i]);
  int32_t lanes[16];
  _mm512_storeu_si512(lanes, s);
  int32_t t = 0;
  for (int32_t v : lanes) t += v;
  return t;
}
}  // namespace

int32_t vnni_peak_loop(uint32_t n, uint32_t accumulators) {
  if (!cpu_has_vnni()) return 0;
  return accumulators >= 7 ? peak<7>(n) : peak<6>(n);
}

}  // namespace kdu_mu

namespace kdu_mu {

// Output stage of 32 channels of one pixel, in 64-bit lanes, bit for bit
// the contract's apply_scale_word_u8 (first generation) and convert_gen2_u8
// (second generation, plain conversion).
KDU_VNNI void convert_u8_vnni(uint8_t* dst, int32_t const* acc, int32_t const* words, int32_t const* biases,
                              bool gen2) {
  const __m512i lo_clamp = _mm512_set1_epi64(-(int64_t(1) << 31)), hi_clamp = _mm512_set1_epi64((int64_t(1) << 31) - 1);
  const __m512i zero = _mm512_set1_epi64(0), c255 = _mm512_set1_epi64(255);
  for (uint32_t k = 0; k < 32; k += 8) {
    const __m512i a = _mm512_add_epi64(_mm512_cvtepi32_epi64(_mm256_loadu_si256(reinterpret_cast<__m256i const*>(acc + k))),
                                       _mm512_cvtepi32_epi64(_mm256_loadu_si256(reinterpret_cast<__m256i const*>(biases + k))));
    const __m512i w = _mm512_cvtepu32_epi64(_mm256_loadu_si256(reinterpret_cast<__m256i const*>(words + k)));
    const __m512i f = _mm512_and_si512(_mm512_srli_epi64(w, 10), _mm512_set1_epi64(31));
    const __m512i r = _mm512_and_si512(_mm512_srli_epi64(w, 22), _mm512_set1_epi64(1));
    __m512i y;
    if (!gen2) {
      const __m512i m = _mm512_add_epi64(_mm512_and_si512(w, _mm512_set1_epi64(0x3FF)), _mm512_set1_epi64(1024));
      __m512i u = _mm512_srai_epi64(_mm512_sllv_epi64(a, f), 20);
      u = _mm512_min_epi64(_mm512_max_epi64(u, lo_clamp), hi_clamp);
      y = _mm512_srai_epi64(_mm512_add_epi64(_mm512_mul_epi32(u, m), _mm512_slli_epi64(r, 13)), 14);
    } else {
      const __m512i top = _mm512_andnot_si512(_mm512_slli_epi64(_mm512_and_si512(_mm512_srli_epi64(w, 16), _mm512_set1_epi64(1)), 11),
                                              _mm512_set1_epi64(0x800));
      const __m512i M = _mm512_or_si512(_mm512_or_si512(top, _mm512_slli_epi64(_mm512_and_si512(w, _mm512_set1_epi64(0x3FF)), 1)),
                                        _mm512_srli_epi64(w, 31));
      const __m512i s = _mm512_sub_epi64(_mm512_set1_epi64(35), f);
      const __m512i v = _mm512_mullo_epi64(a, M);
      const __m512i half = _mm512_mullo_epi64(r, _mm512_sllv_epi64(_mm512_set1_epi64(1), _mm512_sub_epi64(s, _mm512_set1_epi64(1))));
      y = _mm512_add_epi64(_mm512_srav_epi64(_mm512_add_epi64(v, half), s),
                           _mm512_and_si512(_mm512_srli_epi64(w, 23), _mm512_set1_epi64(0xFF)));
    }
    y = _mm512_min_epi64(_mm512_max_epi64(y, zero), c255);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + k), _mm512_cvtepi64_epi8(y));
  }
}

}  // namespace kdu_mu
