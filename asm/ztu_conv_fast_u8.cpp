// The first generation's 8-bit lanes form (VNNI). The dot products of one
// accumulator chain wait on each other, so the loop's speed is the number of
// chains in flight: four passes of seven channels (seven chains, the
// activation vector the eighth register), then one of channels 28-31 (more
// chains for those would need more activation vectors, whose loads cost more
// than they gain). The accumulators start at the channel's bias.
#include <climits>
#include <cstring>

#include "ztu_conv_fast_u8.h"
#include "vnni_target.h"


namespace kdu_mu {

void pack_lane_weights_u8(int8_t* packed, int8_t const* const* wlist, uint32_t nsteps, uint32_t padded) {
  std::memset(packed, 0, u8_packed_bytes(padded));
  for (uint32_t pass = 0; pass < 4; ++pass) {
    int8_t* d = packed + size_t(padded) * 28 * pass;
    for (uint32_t i = 0; i < nsteps; ++i) std::memcpy(d + size_t(i) * 28, wlist[i] + 28 * pass, 28);
  }
  int8_t* d4 = packed + size_t(padded) * 112;
  for (uint32_t i = 0; i < nsteps; ++i) std::memcpy(d4 + size_t(i) * 16, wlist[i] + 112, 16);
}

namespace {

#define KDU_U8_BIAS(R, i) "vpbroadcastd " #i "*4(%[a]), %%" R #i "\n\t"
#define KDU_U8_ZERO(R, i) "vpxord %%" R #i ", %%" R #i ", %%" R #i "\n\t"
// The run's offset stays in a register: base + index addressing.
#define KDU_U8_LOAD(R, k, v) "mov " #k "*4(%[list]), %[a]\n\tvmovdqu32 (%[a],%[off]), %%" R #v "\n\t"
// The first pass also fetches the line after the step's vector: the next
// run's activations.
#define KDU_U8_LOAD_PF(R, k, v) KDU_U8_LOAD(R, k, v) "prefetcht0 64(%[a],%[off])\n\t"
#define KDU_U8_DOT(R, B, D, x, i) "vpdpbusd " #D "(%[w])%{1to" B "%}, %%" R #x ", %%" R #i "\n\t"
#define KDU_U8_STORE(R, i, at) "vmovdqu32 %%" R #i ", " #at "(%[a])\n\t"
#define KDU_U8_ADD(R, s, d) "vpaddd %%" R #s ", %%" R #d ", %%" R #d "\n\t"

#define KDU_U8_ASM(PROLOGUE, BODY, LIST_STEP, W_STEP, EPILOGUE, ...)                                   \
  uint32_t a;                                                                                          \
  __asm__ volatile("mov %[biasp], %[a]\n\t" PROLOGUE                                                  \
                   "1:\n\t" BODY "add $" LIST_STEP ", %[list]\n\t"                                    \
                   "add $" W_STEP ", %[w]\n\t"                                                        \
                   "cmp %[end], %[list]\n\t"                                                          \
                   "jne 1b\n\t"                                                                       \
                   "mov %[accp], %[a]\n\t" EPILOGUE                                                   \
                   : [list] "+r"(list), [a] "=&r"(a), [w] "+r"(w)                                     \
                   : [end] "r"(end), [off] "r"(off), [accp] "m"(acc), [biasp] "m"(bias)               \
                   : __VA_ARGS__, "cc", "memory")

// Seven channels, two steps a round (28 weight bytes a step).
#define KDU_U8_PASS7(NAME, R, B, LOAD)                                                                               \
  KDU_VNNI __attribute__((always_inline)) inline void NAME(int32_t* acc, uint32_t const* list,                \
                                                           uint32_t const* end, uint32_t off, int8_t const* w, \
                                                           int32_t const* bias) {                             \
    KDU_U8_ASM(KDU_U8_BIAS(R, 0) KDU_U8_BIAS(R, 1) KDU_U8_BIAS(R, 2) KDU_U8_BIAS(R, 3) KDU_U8_BIAS(R, 4)        \
                   KDU_U8_BIAS(R, 5) KDU_U8_BIAS(R, 6),                                                        \
               LOAD(R, 0, 7) KDU_U8_DOT(R, B, 0, 7, 0) KDU_U8_DOT(R, B, 4, 7, 1)                               \
                   KDU_U8_DOT(R, B, 8, 7, 2) KDU_U8_DOT(R, B, 12, 7, 3) KDU_U8_DOT(R, B, 16, 7, 4)             \
                       KDU_U8_DOT(R, B, 20, 7, 5) KDU_U8_DOT(R, B, 24, 7, 6) LOAD(R, 1, 7)                     \
                           KDU_U8_DOT(R, B, 28, 7, 0) KDU_U8_DOT(R, B, 32, 7, 1) KDU_U8_DOT(R, B, 36, 7, 2)    \
                               KDU_U8_DOT(R, B, 40, 7, 3) KDU_U8_DOT(R, B, 44, 7, 4)                           \
                                   KDU_U8_DOT(R, B, 48, 7, 5) KDU_U8_DOT(R, B, 52, 7, 6),                      \
               "8", "56",                                                                                      \
               KDU_U8_STORE(R, 0, 0) KDU_U8_STORE(R, 1, 64) KDU_U8_STORE(R, 2, 128) KDU_U8_STORE(R, 3, 192)    \
                   KDU_U8_STORE(R, 4, 256) KDU_U8_STORE(R, 5, 320) KDU_U8_STORE(R, 6, 384),                    \
               "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7");                                 \
  }

// Four channels, two steps a round (16 weight bytes a step).
#define KDU_U8_PASS4(NAME, R, B)                                                                               \
  KDU_VNNI __attribute__((always_inline)) inline void NAME(int32_t* acc, uint32_t const* list,                \
                                                           uint32_t const* end, uint32_t off, int8_t const* w, \
                                                           int32_t const* bias) {                             \
    KDU_U8_ASM(KDU_U8_BIAS(R, 0) KDU_U8_BIAS(R, 1) KDU_U8_BIAS(R, 2) KDU_U8_BIAS(R, 3),                         \
               KDU_U8_LOAD(R, 0, 7) KDU_U8_DOT(R, B, 0, 7, 0) KDU_U8_DOT(R, B, 4, 7, 1)                        \
                   KDU_U8_DOT(R, B, 8, 7, 2) KDU_U8_DOT(R, B, 12, 7, 3) KDU_U8_LOAD(R, 1, 7)                   \
                       KDU_U8_DOT(R, B, 16, 7, 0) KDU_U8_DOT(R, B, 20, 7, 1) KDU_U8_DOT(R, B, 24, 7, 2)        \
                           KDU_U8_DOT(R, B, 28, 7, 3),                                                         \
               "8", "32",                                                                                      \
               KDU_U8_STORE(R, 0, 0) KDU_U8_STORE(R, 1, 64) KDU_U8_STORE(R, 2, 128) KDU_U8_STORE(R, 3, 192),   \
               "xmm0", "xmm1", "xmm2", "xmm3", "xmm7");                                                         \
  }

// Steps at a constant distance q (one tap: the channel groups one after
// another): the address walks by q, no step list to read.
#define KDU_U8_WLOAD(R, v) "vmovdqu32 (%[p]), %%" R #v "\n\tadd %[q], %[p]\n\t"
#define KDU_U8_WLOAD_PF(R, v) "prefetcht0 64(%[p])\n\t" KDU_U8_WLOAD(R, v)
#define KDU_U8_WASM(PROLOGUE, BODY, W_STEP, EPILOGUE, ...)                                              \
  uint32_t a;                                                                                          \
  __asm__ volatile("mov %[biasp], %[a]\n\t" PROLOGUE                                                  \
                   "1:\n\t" BODY "add $" W_STEP ", %[w]\n\t"                                          \
                   "cmp %[wend], %[w]\n\t"                                                           \
                   "jne 1b\n\t"                                                                       \
                   "mov %[accp], %[a]\n\t" EPILOGUE                                                   \
                   : [p] "+r"(p), [a] "=&r"(a), [w] "+r"(w)                                           \
                   : [wend] "r"(wend), [q] "r"(q), [accp] "m"(acc), [biasp] "m"(bias)                 \
                   : __VA_ARGS__, "cc", "memory")

#define KDU_U8_WPASS(NAME, R, B, LOAD, N, W_STEP, BIAS, BODY, STORES, ...)                                \
  KDU_VNNI __attribute__((always_inline)) inline void NAME(int32_t* acc, uintptr_t p, uint32_t q,            \
                                                           int8_t const* w, int8_t const* wend,              \
                                                           int32_t const* bias) {                          \
    KDU_U8_WASM(BIAS, BODY, W_STEP, STORES, __VA_ARGS__);                                                   \
  }
#define KDU_U8_WPASS7(NAME, R, B, LOAD) \
  KDU_U8_WPASS(NAME, R, B, LOAD, 7, "56", KDU_U8_BIAS(R, 0) KDU_U8_BIAS(R, 1) KDU_U8_BIAS(R, 2) KDU_U8_BIAS(R, 3) KDU_U8_BIAS(R, 4) KDU_U8_BIAS(R, 5) KDU_U8_BIAS(R, 6), \
                LOAD(R, 7) KDU_U8_DOT(R, B, 0, 7, 0) KDU_U8_DOT(R, B, 4, 7, 1) \
                    KDU_U8_DOT(R, B, 8, 7, 2) KDU_U8_DOT(R, B, 12, 7, 3) KDU_U8_DOT(R, B, 16, 7, 4) \
                    KDU_U8_DOT(R, B, 20, 7, 5) KDU_U8_DOT(R, B, 24, 7, 6) LOAD(R, 7) \
                    KDU_U8_DOT(R, B, 28, 7, 0) KDU_U8_DOT(R, B, 32, 7, 1) KDU_U8_DOT(R, B, 36, 7, 2) \
                    KDU_U8_DOT(R, B, 40, 7, 3) KDU_U8_DOT(R, B, 44, 7, 4) KDU_U8_DOT(R, B, 48, 7, 5) \
                    KDU_U8_DOT(R, B, 52, 7, 6), \
               KDU_U8_STORE(R, 0, 0) KDU_U8_STORE(R, 1, 64) KDU_U8_STORE(R, 2, 128) KDU_U8_STORE(R, 3, 192) KDU_U8_STORE(R, 4, 256) KDU_U8_STORE(R, 5, 320) KDU_U8_STORE(R, 6, 384), \
               "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7")
#define KDU_U8_WPASS4(NAME, R, B) \
  KDU_U8_WPASS(NAME, R, B, KDU_U8_WLOAD, 4, "32", KDU_U8_BIAS(R, 0) KDU_U8_BIAS(R, 1) KDU_U8_BIAS(R, 2) KDU_U8_BIAS(R, 3), \
                KDU_U8_WLOAD(R, 7) KDU_U8_DOT(R, B, 0, 7, 0) KDU_U8_DOT(R, B, 4, 7, 1) \
                    KDU_U8_DOT(R, B, 8, 7, 2) KDU_U8_DOT(R, B, 12, 7, 3) KDU_U8_WLOAD(R, 7) \
                    KDU_U8_DOT(R, B, 16, 7, 0) KDU_U8_DOT(R, B, 20, 7, 1) KDU_U8_DOT(R, B, 24, 7, 2) \
                    KDU_U8_DOT(R, B, 28, 7, 3), \
               KDU_U8_STORE(R, 0, 0) KDU_U8_STORE(R, 1, 64) KDU_U8_STORE(R, 2, 128) KDU_U8_STORE(R, 3, 192), \
               "xmm0", "xmm1", "xmm2", "xmm3", "xmm7")

KDU_U8_WPASS7(wpass7, "zmm", "16", KDU_U8_WLOAD)
KDU_U8_WPASS7(wpass7_fetch, "zmm", "16", KDU_U8_WLOAD_PF)
KDU_U8_WPASS4(wpass4, "zmm", "16")
KDU_U8_WPASS7(wpass7_half, "ymm", "8", KDU_U8_WLOAD)
KDU_U8_WPASS4(wpass4_half, "ymm", "8")

#undef KDU_U8_WPASS7
#undef KDU_U8_WPASS4
#undef KDU_U8_WPASS
#undef KDU_U8_WASM
#undef KDU_U8_WLOAD
#undef KDU_U8_WLOAD_PF

KDU_U8_PASS7(pass7, "zmm", "16", KDU_U8_LOAD)
KDU_U8_PASS7(pass7_fetch, "zmm", "16", KDU_U8_LOAD_PF)
KDU_U8_PASS4(pass4, "zmm", "16")
KDU_U8_PASS7(pass7_half, "ymm", "8", KDU_U8_LOAD)
KDU_U8_PASS4(pass4_half, "ymm", "8")

#undef KDU_U8_PASS7
#undef KDU_U8_PASS4
#undef KDU_U8_ASM
#undef KDU_U8_ADD
#undef KDU_U8_STORE
#undef KDU_U8_DOT
#undef KDU_U8_LOAD
#undef KDU_U8_LOAD_PF
#undef KDU_U8_ZERO
#undef KDU_U8_BIAS

}  // namespace

KDU_VNNI void accumulate_lanes_u8_vnni(int32_t* acc, uint32_t const* list, int8_t const* packed, uint32_t padded,
                                       uint32_t off, int32_t const* bias, uint32_t npx) {
  uint32_t const* e = list + padded;
  const size_t pass = size_t(padded) * 28;
  if (npx <= 8) {
    for (uint32_t o = 0; o < 4; ++o) pass7_half(acc + o * 7 * 16, list, e, off, packed + o * pass, bias + 7 * o);
    pass4_half(acc + 28 * 16, list, e, off, packed + 4 * pass, bias + 28);
    return;
  }
  pass7_fetch(acc, list, e, off, packed, bias);
  for (uint32_t o = 1; o < 4; ++o) pass7(acc + o * 7 * 16, list, e, off, packed + o * pass, bias + 7 * o);
  pass4(acc + 28 * 16, list, e, off, packed + 4 * pass, bias + 28);
}

KDU_VNNI void accumulate_lanes_u8_vnni_strided(int32_t* acc, uint32_t first, uint32_t q, int8_t const* packed,
                                               uint32_t nsteps, uint32_t off, int32_t const* bias, uint32_t npx) {
  const uintptr_t p = uintptr_t(first) + off;
  const size_t pass = size_t(nsteps) * 28;
  int8_t const* w4 = packed + 4 * pass;
  if (npx <= 8) {
    for (uint32_t o = 0; o < 4; ++o)
      wpass7_half(acc + o * 7 * 16, p, q, packed + o * pass, packed + (o + 1) * pass, bias + 7 * o);
    wpass4_half(acc + 28 * 16, p, q, w4, w4 + size_t(nsteps) * 16, bias + 28);
    return;
  }
  wpass7_fetch(acc, p, q, packed, packed + pass, bias);
  for (uint32_t o = 1; o < 4; ++o) wpass7(acc + o * 7 * 16, p, q, packed + o * pass, packed + (o + 1) * pass, bias + 7 * o);
  wpass4(acc + 28 * 16, p, q, w4, w4 + size_t(nsteps) * 16, bias + 28);
}

void lane_params_u8_biased(int32_t* prm, int32_t const* words) {
  std::memset(prm, 0, kU8StageWords * sizeof(int32_t));
  uint16_t* pat = reinterpret_cast<uint16_t*>(prm + 32);
  for (uint32_t k = 0; k < 32; ++k) {
    const uint32_t w = uint32_t(words[k]);
    const int32_t f = int32_t((w >> 10) & 31u);
    const uint16_t m = uint16_t(1024 + (w & 0x3FFu));
    const uint32_t r = (w >> 22) & 1u;
    // u = ((t << f) >> 20) gives code 255 from u >= 4080 (m >= 1024): for a
    // right shift u = min(t >> s, 4095); for a left shift by l,
    // u = min(t, 4096 >> l) << l, where 4096 saturates as well.
    const bool right = f <= 20;
    prm[k] = right ? 20 - f : 0;
    // Pair k / 2, 16-bit lanes 0-3 (even channel) or 4-7 (odd) of each 128 bits.
    uint16_t* q = pat + (k / 2) * 32 + (k % 2) * 4;
    for (uint32_t i = 0; i < 4; ++i) {
      q[i] = uint16_t(right ? 4095 : 4096 >> (f - 20));
      q[8 + i] = uint16_t(right ? 0 : f - 20);
      q[16 + i] = uint16_t(4 * m);
      q[24 + i] = uint16_t(2 * m);
    }
    if (r != 0) {
      uint32_t& mask = reinterpret_cast<uint32_t&>(prm[32 + 16 * 16 + k / 2]);
      for (uint32_t L = 0; L < 4; ++L) mask |= 0xFu << (8 * L + 4 * (k % 2));
    }
  }
}

namespace {
// The 16-bit values u of channels 2j and 2j + 1 for 16 pixels (the clamp and
// the shifts done), then their codes (u m + R) >> 14 (at most 256): with
// R = 0 the high half of u * 4m, with R = 2^13 the rounded high half of
// u * 2m (u <= 4096, 2m < 4096: no signed overflow).
KDU_VNNI __attribute__((always_inline)) inline __m512i codes_u8_pair(int32_t const* acc, int32_t const* prm,
                                                                    uint32_t j) {
  const __m512i a = _mm512_srav_epi32(_mm512_load_si512(acc + 32 * j), _mm512_set1_epi32(prm[2 * j]));
  const __m512i b = _mm512_srav_epi32(_mm512_load_si512(acc + 32 * j + 16), _mm512_set1_epi32(prm[2 * j + 1]));
  __m128i const* pat = reinterpret_cast<__m128i const*>(prm + 32) + 4 * j;
  // Negative sums go to 0, large ones to 65535, then to the clamp.
  __m512i u = _mm512_min_epu16(_mm512_packus_epi32(a, b), _mm512_broadcast_i32x4(_mm_load_si128(pat)));
  u = _mm512_sllv_epi16(u, _mm512_broadcast_i32x4(_mm_load_si128(pat + 1)));
  const __m512i lo = _mm512_mulhi_epu16(u, _mm512_broadcast_i32x4(_mm_load_si128(pat + 2)));
  const __mmask32 k = __mmask32(uint32_t(prm[32 + 16 * 16 + j]));
  return _mm512_mask_mulhrs_epi16(lo, k, u, _mm512_broadcast_i32x4(_mm_load_si128(pat + 3)));
}
}  // namespace

// Four channels' codes as one vector: the packs (saturating) give, in each
// 128-bit lane L, 4 bytes of each channel for pixels 4L..4L+3; a byte shuffle
// makes dword j of lane L pixel 4L + j's four channels. Eight such vectors
// (channel groups g) are an 8 x 16 matrix of 32-bit words, transposed into
// one 32-byte row per pixel.
KDU_VNNI void store_u8_lanes_biased(uint8_t* const* dst, uint32_t live, int32_t const* acc, int32_t const* prm) {
  const __m512i order = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15));
  __m512i z[8];
#pragma GCC unroll 8
  for (uint32_t g = 0; g < 8; ++g)
    z[g] = _mm512_shuffle_epi8(_mm512_packus_epi16(codes_u8_pair(acc, prm, 2 * g), codes_u8_pair(acc, prm, 2 * g + 1)),
                               order);
  __m512i lo[4], hi[4];
  for (uint32_t k = 0; k < 4; ++k) {
    lo[k] = _mm512_unpacklo_epi32(z[2 * k], z[2 * k + 1]);
    hi[k] = _mm512_unpackhi_epi32(z[2 * k], z[2 * k + 1]);
  }
  // b[h][j], lane L: words 4h..4h+3 of pixel 4L + j.
  __m512i b[2][4];
  for (uint32_t h = 0; h < 2; ++h) {
    b[h][0] = _mm512_unpacklo_epi64(lo[2 * h], lo[2 * h + 1]);
    b[h][1] = _mm512_unpackhi_epi64(lo[2 * h], lo[2 * h + 1]);
    b[h][2] = _mm512_unpacklo_epi64(hi[2 * h], hi[2 * h + 1]);
    b[h][3] = _mm512_unpackhi_epi64(hi[2 * h], hi[2 * h + 1]);
  }
  const __mmask32 m = live >= 32 ? ~__mmask32(0) : __mmask32((1u << live) - 1);
  const __m512i first = _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11), second = _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);
  for (uint32_t j = 0; j < 4; ++j) {
    // Pixels j and 4 + j, then 8 + j and 12 + j.
    const __m512i p = _mm512_permutex2var_epi64(b[0][j], first, b[1][j]);
    const __m512i r = _mm512_permutex2var_epi64(b[0][j], second, b[1][j]);
    if (dst[j] != nullptr) _mm256_mask_storeu_epi8(dst[j], m, _mm512_castsi512_si256(p));
    if (dst[4 + j] != nullptr) _mm256_mask_storeu_epi8(dst[4 + j], m, _mm512_extracti64x4_epi64(p, 1));
    if (dst[8 + j] != nullptr) _mm256_mask_storeu_epi8(dst[8 + j], m, _mm512_castsi512_si256(r));
    if (dst[12 + j] != nullptr) _mm256_mask_storeu_epi8(dst[12 + j], m, _mm512_extracti64x4_epi64(r, 1));
  }
}

}  // namespace kdu_mu

namespace kdu_mu {


KDU_VNNI void copy_row_u8(uint8_t* dst, size_t qstride, uint8_t const* const* rowp, uint32_t c0, uint32_t s,
                          uint32_t ph, uint32_t ncol) {
  uint8_t const* src[8];
  for (uint32_t t = 0; t < ncol; t += 8, dst += 32) {
    if (c0 == 0 && t + 8 <= ncol) {
      // Whole blocks: the eight columns are 32 s bytes apart in one block
      // (stride 1) or four in each of two (stride 2).
      uint8_t const* b0 = rowp[(s * t) >> 3] + ph * 32;
      uint8_t const* b1 = s == 1 ? b0 + 128 : rowp[((s * t) >> 3) + 1] + ph * 32;
      for (uint32_t jj = 0; jj < 4; ++jj) {
        src[jj] = b0 + jj * 32 * s;
        src[4 + jj] = b1 + jj * 32 * s;
      }
    } else {
      for (uint32_t jj = 0; jj < 8; ++jj) {
        const uint32_t col = c0 + ph + s * (t + jj < ncol ? t + jj : ncol - 1);
        src[jj] = rowp[col >> 3] + (col & 7u) * 32;
      }
    }
    transpose_words_8x8(dst, qstride, src);
  }
}

}  // namespace kdu_mu
