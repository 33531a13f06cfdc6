// Fast forms of the matrix-unit convolution hot loop, blocked for the eight
// vector registers of the 32-bit ABI. VNNI: 16 pixels in the lanes of the
// activation vector and seven accumulators (seven output channels) whose
// weights come as broadcast memory operands. AVX2: two pixels of 16
// outputs (one pixel of 32 where the weights are few), exact 16-bit products
// (vpmaddwd), the weights widened once for all the pixels they serve.
#include <climits>
#include <cstring>
#include <vector>

#include "ztu_conv_fast.h"
#include "vnni_target.h"

#define KDU_AVX2 __attribute__((target("avx2")))

namespace kdu_mu {

void accumulate_plain(int32_t* acc, uint8_t const* const* base, uint32_t pixel_stride, int8_t const* w,
                      uint8_t const* quads, uint32_t nslots, uint32_t npx) {
  for (uint32_t p = 0; p < npx; ++p) {
    int32_t* a = acc + p * 32;
    for (uint32_t o = 0; o < 32; ++o) a[o] = 0;
    for (uint32_t s = 0; s < nslots; ++s) {
      uint8_t const* x = base[s] + size_t(p) * pixel_stride;
      int8_t const* ws = w + size_t(s) * 1024;
      for (uint32_t q = 0; q < quads[s]; ++q)
        for (uint32_t o = 0; o < 32; ++o)
          for (uint32_t k = 0; k < 4; ++k) a[o] += int32_t(x[4 * q + k]) * ws[q * 128 + 4 * o + k];
    }
  }
}

namespace {

// Sixteen pixels in the lanes: the activations of a 4-channel group for 16
// consecutive pixels are one vector, and each output channel's 4 weights
// are a broadcast memory operand; seven accumulators (seven output
// channels) and the activation vector are the 8 registers. The 8-pixel
// form runs the same loop on ymm registers (twice the rate of zmm here), so
// a row's last 8 or fewer pixels cost no more than their share.
#define KDU_LANES_ZERO(R, i) "vpxord %%" R #i ", %%" R #i ", %%" R #i "\n\t"
#define KDU_LANES_DOT(R, B, D, i) "vpdpbusd " D "+" #i "*4(%[w])%{1to" B "%}, %%" R "7, %%" R #i "\n\t"
#define KDU_LANES_STORE(R, i) "vmovdqu32 %%" R #i ", " #i "*64(%[a])\n\t"
// Two steps a round; an odd count enters at the second step of the first
// round (list and weights one step back).
#define KDU_LANES_LOOP(R, WSTEP, WSTEP2, BODY1, BODY2, STORES)                                             \
  "cmp %[end], %[list]\n\t"                                                                              \
  "je 2f\n\t"                                                                                            \
  "mov %[end], %[a]\n\t"                                                                                 \
  "sub %[list], %[a]\n\t"                                                                                \
  "test $4, %[a]\n\t"                                                                                    \
  "jz 1f\n\t"                                                                                            \
  "sub $4, %[list]\n\t"                                                                                  \
  "sub $" WSTEP ", %[w]\n\t"                                                                             \
  "jmp 3f\n"                                                                                             \
  "1:\n\t"                                                                                               \
  "mov (%[list]), %[a]\n\t"                                                                              \
  "add %[off], %[a]\n\t"                                                                                 \
  "vmovdqu32 (%[a]), %%" R "7\n\t" BODY1                                                                 \
  "3:\n\t"                                                                                               \
  "mov 4(%[list]), %[a]\n\t"                                                                             \
  "add %[off], %[a]\n\t"                                                                                 \
  "vmovdqu32 (%[a]), %%" R "7\n\t" BODY2                                                                 \
  "add $8, %[list]\n\t"                                                                                  \
  "add $" WSTEP2 ", %[w]\n\t"                                                                            \
  "cmp %[end], %[list]\n\t"                                                                              \
  "jne 1b\n"                                                                                             \
  "2:\n\t"                                                                                               \
  "mov %[accp], %[a]\n\t" STORES
#define KDU_LANES_FN(NAME, R, WSTEP, WSTEP2, ZEROS, BODY1, BODY2, STORES, ...)                             \
  KDU_VNNI void NAME(int32_t* acc, uint32_t const* list, uint32_t const* end, uint32_t off, int8_t const* w) { \
    uint32_t a;                                                                                           \
    __asm__ volatile(ZEROS KDU_LANES_LOOP(R, WSTEP, WSTEP2, BODY1, BODY2, STORES)                         \
                     : [list] "+r"(list), [a] "=&r"(a), [w] "+r"(w)                                        \
                     : [end] "m"(end), [off] "m"(off), [accp] "m"(acc)                                     \
                     : __VA_ARGS__, "cc", "memory");                                                      \
  }
#define KDU_DOTS7(R, B, D)                                                                                    \
  KDU_LANES_DOT(R, B, D, 0) KDU_LANES_DOT(R, B, D, 1) KDU_LANES_DOT(R, B, D, 2) KDU_LANES_DOT(R, B, D, 3)    \
      KDU_LANES_DOT(R, B, D, 4) KDU_LANES_DOT(R, B, D, 5) KDU_LANES_DOT(R, B, D, 6)
#define KDU_DOTS4(R, B, D)                                                                                    \
  KDU_LANES_DOT(R, B, D, 0) KDU_LANES_DOT(R, B, D, 1) KDU_LANES_DOT(R, B, D, 2) KDU_LANES_DOT(R, B, D, 3)
#define KDU_LANES7(NAME, R, B)                                                                                 \
  KDU_LANES_FN(NAME, R, "28", "56",                                                                            \
               KDU_LANES_ZERO(R, 0) KDU_LANES_ZERO(R, 1) KDU_LANES_ZERO(R, 2) KDU_LANES_ZERO(R, 3)             \
                   KDU_LANES_ZERO(R, 4) KDU_LANES_ZERO(R, 5) KDU_LANES_ZERO(R, 6),                             \
               KDU_DOTS7(R, B, "0"), KDU_DOTS7(R, B, "28"),                                                    \
               KDU_LANES_STORE(R, 0) KDU_LANES_STORE(R, 1) KDU_LANES_STORE(R, 2) KDU_LANES_STORE(R, 3)         \
                   KDU_LANES_STORE(R, 4) KDU_LANES_STORE(R, 5) KDU_LANES_STORE(R, 6),                          \
               "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7")
#define KDU_LANES4(NAME, R, B)                                                                                 \
  KDU_LANES_FN(NAME, R, "16", "32",                                                                            \
               KDU_LANES_ZERO(R, 0) KDU_LANES_ZERO(R, 1) KDU_LANES_ZERO(R, 2) KDU_LANES_ZERO(R, 3),            \
               KDU_DOTS4(R, B, "0"), KDU_DOTS4(R, B, "16"),                                                    \
               KDU_LANES_STORE(R, 0) KDU_LANES_STORE(R, 1) KDU_LANES_STORE(R, 2) KDU_LANES_STORE(R, 3),        \
               "xmm0", "xmm1", "xmm2", "xmm3", "xmm7")
KDU_LANES7(vnni_lanes7, "zmm", "16")
KDU_LANES4(vnni_lanes4, "zmm", "16")
KDU_LANES7(vnni_lanes7_half, "ymm", "8")
KDU_LANES4(vnni_lanes4_half, "ymm", "8")
#undef KDU_LANES7
#undef KDU_LANES4
#undef KDU_LANES_FN
#undef KDU_DOTS7
#undef KDU_DOTS4
#undef KDU_LANES_LOOP
#undef KDU_LANES_STORE
#undef KDU_LANES_DOT
#undef KDU_LANES_ZERO

}  // namespace

void pack_lane_weights(int8_t* packed, int8_t const* const* wlist, uint32_t nsteps) {
  for (uint32_t pass = 0; pass < 5; ++pass) {
    const uint32_t o0 = 7 * pass, no = pass < 4 ? 7 : 4;
    int8_t* d = packed + size_t(nsteps) * 28 * pass;
    for (uint32_t i = 0; i < nsteps; ++i, d += 4 * no) std::memcpy(d, wlist[i] + 4 * o0, 4 * no);
  }
}

KDU_VNNI void accumulate_lanes_vnni(int32_t* acc, uint32_t const* list, int8_t const* packed, uint32_t nsteps,
                                    uint32_t off, uint32_t npx) {
  uint32_t const* e = list + nsteps;
  const size_t pass = size_t(nsteps) * 28;
  if (npx <= 8) {
    for (uint32_t o = 0; o < 4; ++o) vnni_lanes7_half(acc + o * 7 * 16, list, e, off, packed + o * pass);
    vnni_lanes4_half(acc + 28 * 16, list, e, off, packed + 4 * pass);
    return;
  }
  for (uint32_t o = 0; o < 4; ++o) vnni_lanes7(acc + o * 7 * 16, list, e, off, packed + o * pass);
  vnni_lanes4(acc + 28 * 16, list, e, off, packed + 4 * pass);
}

namespace {

// AVX2: the weights of 8 outputs x 4 channels (32 bytes) as the two vectors
// vpmaddwd takes against a pixel's broadcast channel group: channels (0, 2)
// and (1, 3) of each output, widened to int16 pairs.
KDU_AVX2 inline void widen_pairs(__m256i* d, int8_t const* w8) {
  const __m256i order = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8, 10,
                                         12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(w8));
  const __m256i s = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, order), 0xD8);
  d[0] = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(s));
  d[1] = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(s, 1));
}

// NP pixels times 16 outputs: the four bytes of a channel group broadcast,
// bytes 0 and 2 as one pair of words (a mask) and 1 and 3 as the other (a
// shift), each against its widened weights (exact products and sums).
// prep: per slot 8 groups of 4 vectors (outputs 0-7 then 8-15, each its two
// pairs).
template <uint32_t NP>
KDU_AVX2 inline void avx2_pixels(int32_t* acc, uint8_t const* const* base, size_t off, uint32_t ps,
                                 __m256i const* prep, uint8_t const* quads, uint32_t nslots) {
  const __m256i low = _mm256_set1_epi32(0x00FF00FF);
  __m256i a[NP][2];
  for (uint32_t p = 0; p < NP; ++p) a[p][0] = a[p][1] = _mm256_setzero_si256();
  for (uint32_t s = 0; s < nslots; ++s) {
    uint8_t const* x = base[s] + off;
    __m256i const* wv = prep + size_t(s) * 32;
    const uint32_t nq = quads[s];
    for (uint32_t q = 0; q < nq; ++q, wv += 4)
      for (uint32_t p = 0; p < NP; ++p) {
        int32_t v;
        std::memcpy(&v, x + p * ps + 4 * q, 4);
        const __m256i raw = _mm256_set1_epi32(v);
        const __m256i x02 = _mm256_and_si256(raw, low), x13 = _mm256_srli_epi16(raw, 8);
        for (uint32_t o = 0; o < 2; ++o)
          a[p][o] = _mm256_add_epi32(a[p][o], _mm256_add_epi32(_mm256_madd_epi16(x02, wv[2 * o]),
                                                               _mm256_madd_epi16(x13, wv[2 * o + 1])));
      }
  }
  for (uint32_t p = 0; p < NP; ++p)
    for (uint32_t o = 0; o < 2; ++o) _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + p * 32 + o * 8), a[p][o]);
}

// One pixel times all 32 outputs (both halves' weights), the channel group
// split once for the eight products.
KDU_AVX2 inline void avx2_pixel_all(int32_t* acc, uint8_t const* const* base, size_t off, __m256i const* prep,
                                    uint8_t const* quads, uint32_t nslots) {
  const __m256i low = _mm256_set1_epi32(0x00FF00FF);
  __m256i a[4];
  for (uint32_t o = 0; o < 4; ++o) a[o] = _mm256_setzero_si256();
  for (uint32_t s = 0; s < nslots; ++s) {
    uint8_t const* x = base[s] + off;
    __m256i const* w0 = prep + size_t(s) * 32;
    __m256i const* w1 = prep + size_t(nslots + s) * 32;
    const uint32_t nq = quads[s];
    for (uint32_t q = 0; q < nq; ++q, w0 += 4, w1 += 4) {
      int32_t v;
      std::memcpy(&v, x + 4 * q, 4);
      const __m256i raw = _mm256_set1_epi32(v);
      const __m256i x02 = _mm256_and_si256(raw, low), x13 = _mm256_srli_epi16(raw, 8);
      for (uint32_t o = 0; o < 2; ++o) {
        a[o] = _mm256_add_epi32(a[o], _mm256_add_epi32(_mm256_madd_epi16(x02, w0[2 * o]),
                                                       _mm256_madd_epi16(x13, w0[2 * o + 1])));
        a[2 + o] = _mm256_add_epi32(a[2 + o], _mm256_add_epi32(_mm256_madd_epi16(x02, w1[2 * o]),
                                                               _mm256_madd_epi16(x13, w1[2 * o + 1])));
      }
    }
  }
  for (uint32_t o = 0; o < 4; ++o) _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + o * 8), a[o]);
}

}  // namespace

size_t avx2_widened_bytes(uint32_t nslots) { return size_t(nslots) * 2048; }

KDU_AVX2 void widen_weights_avx2(void* widened, int8_t const* w, uint8_t const* quads, uint32_t nslots) {
  // Half by half (16 outputs): a half's weights stay in L1 while its pixels
  // run.
  __m256i* const prep = static_cast<__m256i*>(widened);
  for (uint32_t h = 0; h < 2; ++h)
    for (uint32_t s = 0; s < nslots; ++s)
      for (uint32_t q = 0; q < quads[s]; ++q)
        for (uint32_t o = 0; o < 2; ++o)
          widen_pairs(prep + ((size_t(h) * nslots + s) * 8 + q) * 4 + 2 * o,
                      w + size_t(s) * 1024 + q * 128 + (16 * h + 8 * o) * 4);
}

KDU_AVX2 void accumulate_widened_avx2(int32_t* acc, uint8_t const* const* base, uint32_t ps, void const* widened,
                                      uint8_t const* quads, uint32_t nslots, uint32_t npx) {
  __m256i const* const prep = static_cast<__m256i const*>(widened);
  // Weights that fit L1 beside the activations serve whole pixels.
  if (nslots * 2048 <= 16384) {
    for (uint32_t p = 0; p < npx; ++p) avx2_pixel_all(acc + p * 32, base, size_t(p) * ps, prep, quads, nslots);
    return;
  }
  for (uint32_t h = 0; h < 2; ++h) {
    __m256i const* ph = prep + size_t(h) * nslots * 32;
    uint32_t p = 0;
    for (; p + 2 <= npx; p += 2) avx2_pixels<2>(acc + p * 32 + 16 * h, base, size_t(p) * ps, ps, ph, quads, nslots);
    for (; p < npx; ++p) avx2_pixels<1>(acc + p * 32 + 16 * h, base, size_t(p) * ps, ps, ph, quads, nslots);
  }
}

void accumulate_avx2(int32_t* acc, uint8_t const* const* base, uint32_t ps, int8_t const* w, uint8_t const* quads,
                     uint32_t nslots, uint32_t npx) {
  thread_local std::vector<uint8_t> prep_mem;
  if (prep_mem.size() < avx2_widened_bytes(nslots) + 32) prep_mem.resize(avx2_widened_bytes(nslots) + 32);
  uint8_t* const prep = prep_mem.data() + (32 - reinterpret_cast<uintptr_t>(prep_mem.data()) % 32) % 32;
  widen_weights_avx2(prep, w, quads, nslots);
  accumulate_widened_avx2(acc, base, ps, prep, quads, nslots, npx);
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
  static const AccumulateFn f = cpu_has_avx2_form() ? &accumulate_avx2 : &accumulate_plain;
  return f;
}

namespace {
// The peak loops are written out register by register: a compiled loop
// keeps its accumulators in memory across the rounds on this ABI. Each
// returns the lane sum of its accumulators.
KDU_VNNI int32_t lane_sum(__m512i s) {
  int32_t lanes[16];
  _mm512_storeu_si512(lanes, s);
  int32_t t = 0;
  for (int32_t v : lanes) t += v;
  return t;
}
alignas(64) const int32_t kPeakSigned[16] = {0x01FF01FF, 0x01FF01FF, 0x01FF01FF, 0x01FF01FF, 0x01FF01FF, 0x01FF01FF,
                                             0x01FF01FF, 0x01FF01FF, 0x01FF01FF, 0x01FF01FF, 0x01FF01FF, 0x01FF01FF,
                                             0x01FF01FF, 0x01FF01FF, 0x01FF01FF, 0x01FF01FF};

// Six accumulators with both operands in registers.
KDU_VNNI int32_t peak6(uint32_t n) {
  __m512i sum;
  __asm__ volatile(
      "vpxord %%zmm0, %%zmm0, %%zmm0\n\t"
      "vpxord %%zmm1, %%zmm1, %%zmm1\n\t"
      "vpxord %%zmm2, %%zmm2, %%zmm2\n\t"
      "vpxord %%zmm3, %%zmm3, %%zmm3\n\t"
      "vpxord %%zmm4, %%zmm4, %%zmm4\n\t"
      "vpxord %%zmm5, %%zmm5, %%zmm5\n\t"
      "vpbroadcastd %[one], %%zmm6\n\t"
      "vmovdqa64 %[y], %%zmm7\n\t"
      "test %[n], %[n]\n\t"
      "jz 2f\n"
      "1:\n\t"
      "vpdpbusd %%zmm7, %%zmm6, %%zmm0\n\t"
      "vpdpbusd %%zmm7, %%zmm6, %%zmm1\n\t"
      "vpdpbusd %%zmm7, %%zmm6, %%zmm2\n\t"
      "vpdpbusd %%zmm7, %%zmm6, %%zmm3\n\t"
      "vpdpbusd %%zmm7, %%zmm6, %%zmm4\n\t"
      "vpdpbusd %%zmm7, %%zmm6, %%zmm5\n\t"
      "dec %[n]\n\t"
      "jnz 1b\n"
      "2:\n\t"
      "vpaddd %%zmm1, %%zmm0, %%zmm0\n\t"
      "vpaddd %%zmm3, %%zmm2, %%zmm2\n\t"
      "vpaddd %%zmm5, %%zmm4, %%zmm4\n\t"
      "vpaddd %%zmm2, %%zmm0, %%zmm0\n\t"
      "vpaddd %%zmm4, %%zmm0, %%zmm0\n\t"
      "vmovdqa64 %%zmm0, %[sum]"
      : [n] "+r"(n), [sum] "=m"(sum)
      : [one] "m"(*reinterpret_cast<int32_t const*>("\x01\x01\x01\x01")), [y] "m"(*reinterpret_cast<__m512i const*>(kPeakSigned))
      : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "cc");
  return lane_sum(sum);
}

// Seven accumulators, the signed operand from memory.
KDU_VNNI int32_t peak7(uint32_t n) {
  __m512i sum;
  __asm__ volatile(
      "vpxord %%zmm0, %%zmm0, %%zmm0\n\t"
      "vpxord %%zmm1, %%zmm1, %%zmm1\n\t"
      "vpxord %%zmm2, %%zmm2, %%zmm2\n\t"
      "vpxord %%zmm3, %%zmm3, %%zmm3\n\t"
      "vpxord %%zmm4, %%zmm4, %%zmm4\n\t"
      "vpxord %%zmm5, %%zmm5, %%zmm5\n\t"
      "vpxord %%zmm6, %%zmm6, %%zmm6\n\t"
      "vpbroadcastd %[one], %%zmm7\n\t"
      "test %[n], %[n]\n\t"
      "jz 2f\n"
      "1:\n\t"
      "vpdpbusd %[y], %%zmm7, %%zmm0\n\t"
      "vpdpbusd %[y], %%zmm7, %%zmm1\n\t"
      "vpdpbusd %[y], %%zmm7, %%zmm2\n\t"
      "vpdpbusd %[y], %%zmm7, %%zmm3\n\t"
      "vpdpbusd %[y], %%zmm7, %%zmm4\n\t"
      "vpdpbusd %[y], %%zmm7, %%zmm5\n\t"
      "vpdpbusd %[y], %%zmm7, %%zmm6\n\t"
      "dec %[n]\n\t"
      "jnz 1b\n"
      "2:\n\t"
      "vpaddd %%zmm1, %%zmm0, %%zmm0\n\t"
      "vpaddd %%zmm3, %%zmm2, %%zmm2\n\t"
      "vpaddd %%zmm5, %%zmm4, %%zmm4\n\t"
      "vpaddd %%zmm2, %%zmm0, %%zmm0\n\t"
      "vpaddd %%zmm4, %%zmm0, %%zmm0\n\t"
      "vpaddd %%zmm6, %%zmm0, %%zmm0\n\t"
      "vmovdqa64 %%zmm0, %[sum]"
      : [n] "+r"(n), [sum] "=m"(sum)
      : [one] "m"(*reinterpret_cast<int32_t const*>("\x01\x01\x01\x01")), [y] "m"(*reinterpret_cast<__m512i const*>(kPeakSigned))
      : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "cc");
  return lane_sum(sum);
}

// AVX2: vpmaddubsw (unsigned by signed byte pairs), vpmaddwd by ones (pairs
// to 32 bits), vpaddd into the accumulator: 32 multiply-accumulates per
// accumulator and round. The two operands, the ones and one product
// register leave four accumulators.
KDU_AVX2 int32_t peak_avx2_4(uint32_t n) {
  int32_t lanes[8];
  __asm__ volatile(
      "vpxor %%ymm0, %%ymm0, %%ymm0\n\t"
      "vpxor %%ymm1, %%ymm1, %%ymm1\n\t"
      "vpxor %%ymm2, %%ymm2, %%ymm2\n\t"
      "vpxor %%ymm3, %%ymm3, %%ymm3\n\t"
      "vpbroadcastd %[one], %%ymm4\n\t"
      "vmovdqu %[y], %%ymm5\n\t"
      "vpcmpeqw %%ymm6, %%ymm6, %%ymm6\n\t"
      "vpsrlw $15, %%ymm6, %%ymm6\n\t"
      "test %[n], %[n]\n\t"
      "jz 2f\n"
      "1:\n\t"
      "vpmaddubsw %%ymm5, %%ymm4, %%ymm7\n\t"
      "vpmaddwd %%ymm6, %%ymm7, %%ymm7\n\t"
      "vpaddd %%ymm7, %%ymm0, %%ymm0\n\t"
      "vpmaddubsw %%ymm5, %%ymm4, %%ymm7\n\t"
      "vpmaddwd %%ymm6, %%ymm7, %%ymm7\n\t"
      "vpaddd %%ymm7, %%ymm1, %%ymm1\n\t"
      "vpmaddubsw %%ymm5, %%ymm4, %%ymm7\n\t"
      "vpmaddwd %%ymm6, %%ymm7, %%ymm7\n\t"
      "vpaddd %%ymm7, %%ymm2, %%ymm2\n\t"
      "vpmaddubsw %%ymm5, %%ymm4, %%ymm7\n\t"
      "vpmaddwd %%ymm6, %%ymm7, %%ymm7\n\t"
      "vpaddd %%ymm7, %%ymm3, %%ymm3\n\t"
      "dec %[n]\n\t"
      "jnz 1b\n"
      "2:\n\t"
      "vpaddd %%ymm1, %%ymm0, %%ymm0\n\t"
      "vpaddd %%ymm3, %%ymm2, %%ymm2\n\t"
      "vpaddd %%ymm2, %%ymm0, %%ymm0\n\t"
      "vmovdqu %%ymm0, %[sum]"
      : [n] "+r"(n), [sum] "=m"(*reinterpret_cast<__m256i*>(lanes))
      : [one] "m"(*reinterpret_cast<int32_t const*>("\x01\x01\x01\x01")), [y] "m"(*reinterpret_cast<__m256i const*>(kPeakSigned))
      : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "cc");
  int32_t t = 0;
  for (int32_t v : lanes) t += v;
  return t;
}
}  // namespace

int32_t vnni_peak_loop(uint32_t n, uint32_t accumulators) {
  if (!cpu_has_vnni()) return 0;
  return accumulators >= 7 ? peak7(n) : peak6(n);
}

int32_t avx2_peak_loop(uint32_t n) {
  if (!cpu_has_avx2_form()) return 0;
  return peak_avx2_4(n);
}

}  // namespace kdu_mu

namespace kdu_mu {

// The per-channel numbers of the lanes output stages, as 64-bit words read
// by broadcasts from memory (a 64-bit broadcast of a value held in two
// 32-bit registers goes through a store the load cannot take over).
void lane_params_u8(int64_t* prm, int32_t const* words, int32_t const* biases, bool gen2) {
  for (uint32_t k = 0; k < 32; ++k) {
    const uint32_t w = uint32_t(words[k]);
    const int64_t f = (w >> 10) & 31u, r = (w >> 22) & 1u;
    int64_t* p = prm + 5 * k;
    p[0] = biases[k];
    if (!gen2) {
      p[1] = f;
      p[2] = 1024 + (w & 0x3FFu);
      p[3] = r << 13;
      p[4] = 0;
    } else {
      p[1] = 35 - f;
      p[2] = (((w >> 16) & 1u) ? 0 : 0x800) | ((w & 0x3FFu) << 1) | (w >> 31);
      p[3] = r ? (int64_t(1) << (34 - f)) : 0;
      p[4] = (w >> 23) & 0xFFu;
    }
  }
}

namespace {
// The 8-bit output stage of one channel for 16 pixels in 64-bit lanes.
KDU_VNNI __attribute__((always_inline)) inline void convert_u8_16(uint8_t* codes, int32_t const* acc, int64_t const* p,
                                                                  bool gen2) {
  const __m512i zero = _mm512_setzero_si512(), c255 = _mm512_set1_epi64(255);
  const __m512i b = _mm512_set1_epi64(p[0]), s = _mm512_set1_epi64(p[1]), m = _mm512_set1_epi64(p[2]),
                add = _mm512_set1_epi64(p[3]);
  __m512i y[2];
  for (uint32_t h = 0; h < 2; ++h) {
    const __m512i a =
        _mm512_add_epi64(_mm512_cvtepi32_epi64(_mm256_load_si256(reinterpret_cast<__m256i const*>(acc + 8 * h))), b);
    if (!gen2) {
      __m512i u = _mm512_srai_epi64(_mm512_sllv_epi64(a, s), 20);
      u = _mm512_min_epi64(_mm512_max_epi64(u, _mm512_set1_epi64(-(int64_t(1) << 31))),
                           _mm512_set1_epi64((int64_t(1) << 31) - 1));
      y[h] = _mm512_srai_epi64(_mm512_add_epi64(_mm512_mul_epi32(u, m), add), 14);
    } else {
      y[h] = _mm512_add_epi64(_mm512_srav_epi64(_mm512_add_epi64(_mm512_mullo_epi64(a, m), add), s),
                              _mm512_set1_epi64(p[4]));
    }
    y[h] = _mm512_min_epi64(_mm512_max_epi64(y[h], zero), c255);
  }
  _mm_store_si128(reinterpret_cast<__m128i*>(codes),
                  _mm_unpacklo_epi64(_mm512_cvtepi64_epi8(y[0]), _mm512_cvtepi64_epi8(y[1])));
}

// The first generation's 8-bit stage in 32-bit lanes. The code is monotonic
// in u = ((acc + bias) << e) >> 20 and every u <= -1 gives 0, every
// u >= 4095 gives 255, so u is computed clamped to [-1, 4095] (for e > 20 the
// sum clamped to [-1, 4096] before the left shift gives the same) and
// u * m + R stays within 32 bits. A sum that may leave 32 bits is checked:
// if one does, the 64-bit stage takes the channel (false is returned and
// nothing is written).
template <bool kCheck, bool kRight>
KDU_VNNI __attribute__((always_inline)) inline bool convert_u8_16_narrow(uint8_t* codes, int32_t const* acc,
                                                                         int32_t const* q) {
  const __m512i a = _mm512_load_si512(acc), b = _mm512_set1_epi32(q[0]);
  const __m512i t = _mm512_add_epi32(a, b);
  // Signed overflow: a and b of one sign, their sum of the other.
  if (kCheck && _mm512_movepi32_mask(_mm512_ternarylogic_epi32(a, b, t, 0x42)) != 0) return false;
  __m512i u;
  if (kRight) {
    u = _mm512_srav_epi32(t, _mm512_set1_epi32(q[4]));
  } else {
    u = _mm512_min_epi32(_mm512_max_epi32(t, _mm512_set1_epi32(-1)), _mm512_set1_epi32(4096));
    u = _mm512_sllv_epi32(u, _mm512_set1_epi32(q[3]));
  }
  // u = -1 and u = 0 both give code 0, so [0, 4095] serves and the code
  // needs no lower clamp.
  u = _mm512_min_epi32(_mm512_max_epi32(u, _mm512_setzero_si512()), _mm512_set1_epi32(4095));
  const __m512i y = _mm512_srai_epi32(_mm512_add_epi32(_mm512_mullo_epi32(u, _mm512_set1_epi32(q[5])),
                                                       _mm512_set1_epi32(q[6])), 14);
  _mm_store_si128(reinterpret_cast<__m128i*>(codes), _mm512_cvtusepi32_epi8(y));
  return true;
}
}  // namespace

void lane_params32_u8(int32_t* prm, int32_t const* words, int32_t const* biases, uint32_t acc_bound) {
  for (uint32_t k = 0; k < 32; ++k) {
    const uint32_t w = uint32_t(words[k]);
    const int32_t f = int32_t((w >> 10) & 31u);
    int32_t* p = prm + 8 * k;
    p[0] = biases[k];
    p[3] = f <= 20 ? 0 : f - 20;
    p[4] = f <= 20 ? 20 - f : 0;
    p[5] = int32_t(1024 + (w & 0x3FFu));
    p[6] = int32_t((w >> 22) & 1u) << 13;
    // Bit 0: the sum may leave 32 bits; bit 1: a right shift.
    const int64_t b = biases[k];
    p[7] = (int64_t(acc_bound) + (b < 0 ? -b : b) > INT32_MAX ? 1 : 0) | (f <= 20 ? 2 : 0);
  }
}

// All 32 channels of 16 pixels: the codes of a channel come out in the
// pixel lanes; a byte transpose (16 x 16, both 16-channel halves at once in
// the two 128-bit lanes) turns them into one 32-byte row per pixel, stored
// with the live channels' mask.
KDU_VNNI void store_u8_lanes_vnni(uint8_t* const* dst, uint32_t live, int32_t const* acc,
                                  int64_t const* prm, int32_t const* prm32, bool gen2) {
  alignas(64) uint8_t codes[16 * 32];  // [channel % 16][channel / 16][pixel]
  for (uint32_t kk = 0; kk < 32; ++kk) {
    uint8_t* c = codes + (kk % 16) * 32 + (kk / 16) * 16;
    bool done = false;
    if (prm32 != nullptr) {
      int32_t const* q = prm32 + 8 * kk;
      switch (q[7]) {
        case 0: done = convert_u8_16_narrow<false, false>(c, acc + kk * 16, q); break;
        case 1: done = convert_u8_16_narrow<true, false>(c, acc + kk * 16, q); break;
        case 2: done = convert_u8_16_narrow<false, true>(c, acc + kk * 16, q); break;
        default: done = convert_u8_16_narrow<true, true>(c, acc + kk * 16, q); break;
      }
    }
    if (!done) convert_u8_16(c, acc + kk * 16, prm + 5 * kk, gen2);
  }
  __m256i r[16], t[16];
  for (uint32_t i = 0; i < 16; ++i) r[i] = _mm256_load_si256(reinterpret_cast<__m256i const*>(codes + 32 * i));
  for (uint32_t round = 0; round < 4; ++round) {
    for (uint32_t i = 0; i < 8; ++i) {
      t[2 * i] = _mm256_unpacklo_epi8(r[i], r[i + 8]);
      t[2 * i + 1] = _mm256_unpackhi_epi8(r[i], r[i + 8]);
    }
    for (uint32_t i = 0; i < 16; ++i) r[i] = t[i];
  }
  // Row p now holds pixel p's channels 0-15 (low lane) and 16-31 (high lane).
  const __mmask32 m = live >= 32 ? ~__mmask32(0) : __mmask32((1u << live) - 1);
  for (uint32_t p = 0; p < 16; ++p)
    if (dst[p] != nullptr) _mm256_mask_storeu_epi8(dst[p], m, r[p]);
}

void lane_params_u16(int64_t* prm, int32_t const* words, int32_t const* biases) {
  for (uint32_t k = 0; k < 32; ++k) {
    const uint32_t w = uint32_t(words[k]);
    int64_t* p = prm + 4 * k;
    p[0] = biases[k];
    p[1] = (w >> 10) & 31u;
    p[2] = 1024 + (w & 0x3FFu);
    p[3] = int64_t((w >> 22) & 1u) << 25;
  }
}

// apply_scale_word_u16 in 64-bit lanes: t = ((acc >> 8) + bias) << e,
// clamped to +-2^52, code = (t * m + (r << 25)) >> 26 saturated to 16 bits.
namespace {
KDU_VNNI __attribute__((always_inline)) inline void convert_u16_16(uint16_t* codes, int32_t const* lo, int32_t const* hi,
                                                                   int64_t const* p) {
  const __m512i b = _mm512_set1_epi64(p[0]), e = _mm512_set1_epi64(p[1]), m = _mm512_set1_epi64(p[2]),
                rnd = _mm512_set1_epi64(p[3]);
  const __m512i lim = _mm512_set1_epi64(int64_t(1) << 52), nlim = _mm512_set1_epi64(-(int64_t(1) << 52));
  const __m512i zero = _mm512_setzero_si512(), top = _mm512_set1_epi64(65535);
  for (uint32_t h = 0; h < 2; ++h) {
    const __m512i l = _mm512_cvtepi32_epi64(_mm256_loadu_si256(reinterpret_cast<__m256i const*>(lo + 8 * h)));
    const __m512i u = _mm512_cvtepi32_epi64(_mm256_loadu_si256(reinterpret_cast<__m256i const*>(hi + 8 * h)));
    const __m512i acc = _mm512_add_epi64(l, _mm512_slli_epi64(u, 8));
    __m512i t = _mm512_sllv_epi64(_mm512_add_epi64(_mm512_srai_epi64(acc, 8), b), e);
    t = _mm512_min_epi64(_mm512_max_epi64(t, nlim), lim);
    __m512i y = _mm512_srai_epi64(_mm512_add_epi64(_mm512_mullo_epi64(t, m), rnd), 26);
    y = _mm512_min_epi64(_mm512_max_epi64(y, zero), top);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + 8 * h), _mm512_cvtepi64_epi16(y));
  }
}


}  // namespace

KDU_VNNI void convert_u16_lanes_vnni(uint16_t* codes, int32_t const* lo, int32_t const* hi, int64_t const* p) {
  convert_u16_16(codes, lo, hi, p);
}

// All 32 channels of 16 pixels in 16 bits, the first pixel at an even
// column: a pixel pair's channel c is the 32-bit word at c of the pair's
// 64 halfwords, so 4 channels x 8 pairs of words are transposed per step
// (pairs 0-3 in the low lane, 4-7 in the high lane) and stored 16 bytes at a
// time under the mask of the live channels and pixels.
KDU_VNNI void store_u16_lanes_vnni(uint16_t* const* pair_dst, uint32_t npx, uint32_t live, int32_t const* lo,
                                   int32_t const* hi, int64_t const* prm) {
  alignas(64) uint16_t codes[32 * 16];  // [channel][pixel]
  for (uint32_t kk = 0; kk < 32; ++kk) convert_u16_16(codes + 16 * kk, lo + 16 * kk, hi + 16 * kk, prm + 4 * kk);
  __mmask8 pm[8];
  for (uint32_t pr = 0; pr < 8; ++pr)
    pm[pr] = 2 * pr + 1 < npx ? 0xFF : (2 * pr < npx ? 0x55 : 0);
  for (uint32_t g = 0; g < 8 && 4 * g < live; ++g) {
    __m256i r[4], t[4];
    for (uint32_t i = 0; i < 4; ++i) r[i] = _mm256_load_si256(reinterpret_cast<__m256i const*>(codes + 16 * (4 * g + i)));
    for (uint32_t round = 0; round < 2; ++round) {
      for (uint32_t i = 0; i < 2; ++i) {
        t[2 * i] = _mm256_unpacklo_epi32(r[i], r[i + 2]);
        t[2 * i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 2]);
      }
      for (uint32_t i = 0; i < 4; ++i) r[i] = t[i];
    }
    const uint32_t nch = live - 4 * g >= 4 ? 4 : live - 4 * g;
    const __mmask8 cm = __mmask8((1u << (2 * nch)) - 1);
    for (uint32_t i = 0; i < 4; ++i) {
      if (pm[i] & cm) _mm_mask_storeu_epi16(pair_dst[i] + 8 * g, pm[i] & cm, _mm256_castsi256_si128(r[i]));
      if (pm[4 + i] & cm)
        _mm_mask_storeu_epi16(pair_dst[4 + i] + 8 * g, pm[4 + i] & cm, _mm256_extracti128_si256(r[i], 1));
    }
  }
}

// The input copy of the lanes form: 8 columns of 32 channels (src[j], 32
// bytes each) become 8 rows of 8 words, row q at dst + q * stride holding
// word q (channels 4q to 4q + 3) of columns 0 to 7.
KDU_VNNI void transpose_columns_8(uint8_t* dst, size_t stride, uint8_t const* const* src) {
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

// The low and high bytes of the 32 channels of a 16-bit pixel: channel c
// is halfword 2 c + odd of its pair's 64 halfwords at `pair`.
KDU_VNNI void split_pixel_u16(uint8_t* lo, uint8_t* hi, uint16_t const* pair, bool odd) {
  const int sh = odd ? 16 : 0;
  for (uint32_t h = 0; h < 2; ++h) {
    const __m512i v = _mm512_srli_epi32(_mm512_loadu_si512(pair + 32 * h), sh);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lo + 16 * h), _mm512_cvtepi32_epi8(v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(hi + 16 * h), _mm512_cvtepi32_epi8(_mm512_srli_epi32(v, 8)));
  }
}
}  // namespace kdu_mu
