// The 16-bit-activation word form of the matrix-unit convolution on AVX2
// machines: the same pixel words and weight steps as the VNNI form, the
// two-channel word of a pixel broadcast into a register and multiplied with
// eight outputs' widened weight pairs by vpmaddwd, the products added in
// wrapping 32-bit lanes as vpdpwssd adds them. Eight registers hold four
// pixels' accumulators, the widened weights and the product; seven pixels
// and 16 outputs take four passes over the steps.
#include "vnni_target.h"
#include "ztu_conv_fast_u16.h"

#define KDU_AVX2 __attribute__((target("avx2")))

namespace kdu_mu {

namespace {

// One pass: NP pixels (registers 0 to NP - 1) times eight outputs, the
// widened weights in register 7 and each product in register 6; at is the
// pass's first pixel's word offset from base, acc its first accumulator.
#define KDU_PAIR2_ZERO(i) "vpxor %%ymm" #i ", %%ymm" #i ", %%ymm" #i "\n\t"
#define KDU_PAIR2_DOT(i, q)                                 \
  "vpbroadcastd " #q "*4+" #i "*64(%[a]), %%ymm6\n\t"     \
  "vpmaddwd %%ymm7, %%ymm6, %%ymm6\n\t"                   \
  "vpaddd %%ymm6, %%ymm" #i ", %%ymm" #i "\n\t"
#define KDU_PAIR2_STORE(i) "vmovdqu %%ymm" #i ", " #i "*64(%[a])\n\t"
#define KDU_PAIR2_DOTS4(q) KDU_PAIR2_DOT(0, q) KDU_PAIR2_DOT(1, q) KDU_PAIR2_DOT(2, q) KDU_PAIR2_DOT(3, q)
#define KDU_PAIR2_DOTS3(q) KDU_PAIR2_DOT(0, q) KDU_PAIR2_DOT(1, q) KDU_PAIR2_DOT(2, q)
#define KDU_PAIR2_STEP(X, D, q) X " " #q "*32(%[w]), %%ymm7\n\t" D(q)
#define KDU_PAIR2_PASS(NAME, X, D, ZERO, STORE)                                                                     \
  KDU_AVX2 void NAME(int32_t* acc, uint32_t const* list, uint32_t const* end, uint32_t at, int8_t const* w) {        \
    uint32_t a;                                                                                                      \
    __asm__ volatile(ZERO                                                                                            \
                     "cmp %[end], %[list]\n\t"                                                                      \
                     "je 2f\n"                                                                                       \
                     "1:\n\t"                                                                                       \
                     "mov (%[list]), %[a]\n\t"                                                                      \
                     "add %[at], %[a]\n\t" KDU_PAIR2_STEP(X, D, 0) KDU_PAIR2_STEP(X, D, 1) KDU_PAIR2_STEP(X, D, 2)  \
                         KDU_PAIR2_STEP(X, D, 3) KDU_PAIR2_STEP(X, D, 4) KDU_PAIR2_STEP(X, D, 5)                      \
                             KDU_PAIR2_STEP(X, D, 6) KDU_PAIR2_STEP(X, D, 7) KDU_PAIR2_STEP(X, D, 8)                  \
                                 KDU_PAIR2_STEP(X, D, 9) KDU_PAIR2_STEP(X, D, 10) KDU_PAIR2_STEP(X, D, 11)            \
                                     KDU_PAIR2_STEP(X, D, 12) KDU_PAIR2_STEP(X, D, 13) KDU_PAIR2_STEP(X, D, 14)       \
                                         KDU_PAIR2_STEP(X, D, 15)                                                     \
                     "add $4, %[list]\n\t"                                                                          \
                     "add $512, %[w]\n\t"                                                                           \
                     "cmp %[end], %[list]\n\t"                                                                      \
                     "jne 1b\n"                                                                                      \
                     "2:\n\t"                                                                                       \
                     "mov %[accp], %[a]\n\t" STORE                                                                  \
                     : [list] "+r"(list), [a] "=&r"(a), [w] "+r"(w)                                                  \
                     : [end] "m"(end), [at] "r"(at), [accp] "m"(acc)                                                 \
                     : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "cc", "memory");            \
  }
#define KDU_PAIR2_ZERO4 KDU_PAIR2_ZERO(0) KDU_PAIR2_ZERO(1) KDU_PAIR2_ZERO(2) KDU_PAIR2_ZERO(3)
#define KDU_PAIR2_ZERO3 KDU_PAIR2_ZERO(0) KDU_PAIR2_ZERO(1) KDU_PAIR2_ZERO(2)
#define KDU_PAIR2_STORE4 KDU_PAIR2_STORE(0) KDU_PAIR2_STORE(1) KDU_PAIR2_STORE(2) KDU_PAIR2_STORE(3)
#define KDU_PAIR2_STORE3 KDU_PAIR2_STORE(0) KDU_PAIR2_STORE(1) KDU_PAIR2_STORE(2)
KDU_PAIR2_PASS(pass4_signed, "vpmovsxbw", KDU_PAIR2_DOTS4, KDU_PAIR2_ZERO4, KDU_PAIR2_STORE4)
KDU_PAIR2_PASS(pass3_signed, "vpmovsxbw", KDU_PAIR2_DOTS3, KDU_PAIR2_ZERO3, KDU_PAIR2_STORE3)
#undef KDU_PAIR2_PASS
#undef KDU_PAIR2_STEP
#undef KDU_PAIR2_DOTS3
#undef KDU_PAIR2_DOTS4
#undef KDU_PAIR2_STORE
#undef KDU_PAIR2_DOT
#undef KDU_PAIR2_ZERO
#undef KDU_PAIR2_ZERO4
#undef KDU_PAIR2_ZERO3
#undef KDU_PAIR2_STORE4
#undef KDU_PAIR2_STORE3

using Pass = void (*)(int32_t*, uint32_t const*, uint32_t const*, uint32_t, int8_t const*);

// Outputs 0-7 then 8-15 (bytes 0-15 and 16-31 of a step's weights), pixels
// 0-3 then 4-6 each.
void pair_dot7(int32_t* acc, uint32_t const* list, uint32_t nsteps, uint32_t base, int8_t const* w, Pass four,
               Pass three) {
  uint32_t const* end = list + nsteps / 16;
  for (uint32_t o0 = 0; o0 < 16; o0 += 8) {
    four(acc + o0, list, end, base, w + 2 * o0);
    three(acc + 4 * 16 + o0, list, end, base + 4 * 64, w + 2 * o0);
  }
}

}  // namespace

void pair_dot7_avx2(int32_t* acc, uint32_t const* list, uint32_t nsteps, uint32_t base, int8_t const* w) {
  pair_dot7(acc, list, nsteps, base, w, &pass4_signed, &pass3_signed);
}

KDU_AVX2 void split_pixel_pairs_u16_avx2(uint32_t* words, uint16_t const* pair, bool odd) {
  // Each dword of the pair holds one channel's halfword at 2 c + odd: keep
  // it in the low half, pack the 32 channels in order, then offset them.
  __m256i v[4];
  for (uint32_t i = 0; i < 4; ++i) {
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(pair + 16 * i));
    v[i] = odd ? _mm256_srli_epi32(d, 16) : _mm256_and_si256(d, _mm256_set1_epi32(0xFFFF));
  }
  const __m256i bias = _mm256_set1_epi16(int16_t(0x8000));
  for (uint32_t h = 0; h < 2; ++h) {
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(v[2 * h], v[2 * h + 1]), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(words + 8 * h), _mm256_xor_si256(packed, bias));
  }
}

namespace {
KDU_AVX2 inline __m256i ld(void const* p) { return _mm256_loadu_si256(static_cast<__m256i const*>(p)); }

// pair_codes of ztu_conv_fast_u16.h on eight channels 8 j to 8 j + 7 of a
// half: the same lanes, steps and clamps.
KDU_AVX2 inline __m256i pair_codes8(int32_t const* acc, U16PairHalf const& hp, uint32_t j) {
  const __m256i d = _mm256_sub_epi32(ld(acc + 8 * j), ld(hp.pmin + 8 * j));
  const __m256i up =
      _mm256_srli_epi32(_mm256_add_epi32(_mm256_and_si256(d, _mm256_set1_epi32(255)), ld(hp.lo + 8 * j)), 8);
  __m256i v = _mm256_add_epi32(_mm256_add_epi32(ld(hp.hi + 8 * j), _mm256_srli_epi32(d, 8)), up);
  v = _mm256_add_epi32(v, ld(hp.bias + 8 * j));
  v = _mm256_min_epi32(_mm256_max_epi32(v, _mm256_setzero_si256()), ld(hp.vmax + 8 * j));
  if (hp.narrow) {
    const __m256i y =
        _mm256_srlv_epi32(_mm256_add_epi32(_mm256_mullo_epi32(v, ld(hp.mul + 8 * j)), ld(hp.rnd32 + 8 * j)),
                          ld(hp.sh32 + 8 * j));
    return _mm256_min_epu32(y, _mm256_set1_epi32(65535));
  }
  __m256i pe = _mm256_mul_epu32(v, ld(hp.mul + 8 * j));
  pe = _mm256_srlv_epi64(_mm256_add_epi64(pe, ld(hp.rnd_even + 4 * j)), ld(hp.sh_even + 4 * j));
  __m256i po = _mm256_mul_epu32(_mm256_srli_epi64(v, 32), ld(hp.mul_odd + 4 * j));
  po = _mm256_srlv_epi64(_mm256_add_epi64(po, ld(hp.rnd_odd + 4 * j)), ld(hp.sh_odd + 4 * j));
  return _mm256_min_epu32(_mm256_or_si256(pe, _mm256_slli_epi64(po, 32)), _mm256_set1_epi32(65535));
}
}  // namespace

KDU_AVX2 void convert_u16_pairs_avx2(uint32_t* codes, int32_t const* acc, U16PairStage const& st, uint32_t half) {
  for (uint32_t j = 0; j < 2; ++j)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(codes + 8 * j), pair_codes8(acc, st.half[half], j));
}

KDU_AVX2 void store_u16_group_avx2(uint16_t* const* dst, uint32_t npx, int32_t const* acc, U16PairStage const& st,
                                   uint32_t live) {
  alignas(32) uint32_t codes[16];
  for (uint32_t h = 0; h < 2 && 16 * h < live; ++h) {
    const uint32_t n = live - 16 * h >= 16 ? 16 : live - 16 * h;
    for (uint32_t p = 0; p < npx; ++p) {
      convert_u16_pairs_avx2(codes, acc + h * 112 + 16 * p, st, h);
      uint16_t* d = dst[p] + 32 * h;
      for (uint32_t c = 0; c < n; ++c) d[2 * c] = uint16_t(codes[c]);
    }
  }
}

}  // namespace kdu_mu
