// The 8-bit word form of the matrix-unit convolution on AVX2 machines: each
// pixel's 32 channels copied once as 16 words of two zero-extended channels,
// the weights widened once a call into 16-bit pairs of eight outputs, and
// vpmaddwd of the pixel's word (a broadcast from memory) by the pairs in a
// register, added into one accumulator per pixel. Six pixels' accumulators,
// the weights and the product fill the eight registers. Every product and
// sum is exact in 32 bits.
#include "vnni_target.h"
#include "ztu_conv_words_u8.h"

#define KDU_AVX2 __attribute__((target("avx2")))

namespace kdu_mu {

namespace {

#define KDU_WORDS_ZERO(i) "vpxor %%ymm" #i ", %%ymm" #i ", %%ymm" #i "\n\t"
#define KDU_WORDS_DOT(i, q)                             \
  "vpbroadcastd " #q "*4+" #i "*64(%[a]), %%ymm6\n\t" \
  "vpmaddwd %%ymm7, %%ymm6, %%ymm6\n\t"               \
  "vpaddd %%ymm6, %%ymm" #i ", %%ymm" #i "\n\t"
#define KDU_WORDS_STORE(i) "vmovdqu %%ymm" #i ", " #i "*128(%[a])\n\t"
#define KDU_WORDS_D1(q) KDU_WORDS_DOT(0, q)
#define KDU_WORDS_D2(q) KDU_WORDS_D1(q) KDU_WORDS_DOT(1, q)
#define KDU_WORDS_D3(q) KDU_WORDS_D2(q) KDU_WORDS_DOT(2, q)
#define KDU_WORDS_D4(q) KDU_WORDS_D3(q) KDU_WORDS_DOT(3, q)
#define KDU_WORDS_D5(q) KDU_WORDS_D4(q) KDU_WORDS_DOT(4, q)
#define KDU_WORDS_D6(q) KDU_WORDS_D5(q) KDU_WORDS_DOT(5, q)
#define KDU_WORDS_STEP(D, q) "vmovdqa " #q "*32(%[w]), %%ymm7\n\t" D(q)
#define KDU_WORDS_STEPS_OF(STEP, D)                                                                  \
  STEP(D, 0) STEP(D, 1) STEP(D, 2) STEP(D, 3) STEP(D, 4) STEP(D, 5) STEP(D, 6) STEP(D, 7) STEP(D, 8) \
  STEP(D, 9) STEP(D, 10) STEP(D, 11) STEP(D, 12) STEP(D, 13) STEP(D, 14) STEP(D, 15)
#define KDU_WORDS_STEPS(D) KDU_WORDS_STEPS_OF(KDU_WORDS_STEP, D)
// One call: NP pixels times eight outputs over the list's entries (16
// steps each: the pixel's 16 words against 16 weight pairs of 32 bytes),
// then the same for the next octet of outputs, whose weights follow.
#define KDU_WORDS_FN(NAME, D, ZERO, STORE)                                                                   \
  KDU_AVX2 void NAME(int32_t* acc, uint32_t const* list, uint32_t const* end, uint32_t at, int16_t const* w,   \
                     uint32_t octets) {                                                                       \
    uint32_t a;                                                                                               \
    uint32_t const* cur;                                                                                      \
    __asm__ volatile("3:\n\t" ZERO                                                                           \
                     "mov %[list], %[cur]\n"                                                                 \
                     "1:\n\t"                                                                                \
                     "mov (%[cur]), %[a]\n\t"                                                                \
                     "add %[at], %[a]\n\t" KDU_WORDS_STEPS(D)                                                \
                     "add $4, %[cur]\n\t"                                                                    \
                     "add $512, %[w]\n\t"                                                                    \
                     "cmp %[end], %[cur]\n\t"                                                                \
                     "jne 1b\n\t"                                                                             \
                     "mov %[accp], %[a]\n\t" STORE                                                           \
                     "addl $32, %[accp]\n\t"                                                                 \
                     "decl %[oct]\n\t"                                                                       \
                     "jnz 3b\n\t"                                                                             \
                     : [cur] "=&r"(cur), [a] "=&r"(a), [w] "+r"(w), [accp] "+m"(acc), [oct] "+m"(octets)      \
                     : [list] "m"(list), [end] "m"(end), [at] "r"(at)                                         \
                     : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "cc", "memory");     \
  }
#define KDU_WORDS_Z1 KDU_WORDS_ZERO(0)
#define KDU_WORDS_Z2 KDU_WORDS_Z1 KDU_WORDS_ZERO(1)
#define KDU_WORDS_Z3 KDU_WORDS_Z2 KDU_WORDS_ZERO(2)
#define KDU_WORDS_Z4 KDU_WORDS_Z3 KDU_WORDS_ZERO(3)
#define KDU_WORDS_Z5 KDU_WORDS_Z4 KDU_WORDS_ZERO(4)
#define KDU_WORDS_Z6 KDU_WORDS_Z5 KDU_WORDS_ZERO(5)
#define KDU_WORDS_S1 KDU_WORDS_STORE(0)
#define KDU_WORDS_S2 KDU_WORDS_S1 KDU_WORDS_STORE(1)
#define KDU_WORDS_S3 KDU_WORDS_S2 KDU_WORDS_STORE(2)
#define KDU_WORDS_S4 KDU_WORDS_S3 KDU_WORDS_STORE(3)
#define KDU_WORDS_S5 KDU_WORDS_S4 KDU_WORDS_STORE(4)
#define KDU_WORDS_S6 KDU_WORDS_S5 KDU_WORDS_STORE(5)
KDU_WORDS_FN(words_pass1, KDU_WORDS_D1, KDU_WORDS_Z1, KDU_WORDS_S1)
KDU_WORDS_FN(words_pass2, KDU_WORDS_D2, KDU_WORDS_Z2, KDU_WORDS_S2)
KDU_WORDS_FN(words_pass3, KDU_WORDS_D3, KDU_WORDS_Z3, KDU_WORDS_S3)
KDU_WORDS_FN(words_pass4, KDU_WORDS_D4, KDU_WORDS_Z4, KDU_WORDS_S4)
KDU_WORDS_FN(words_pass5, KDU_WORDS_D5, KDU_WORDS_Z5, KDU_WORDS_S5)
KDU_WORDS_FN(words_pass6, KDU_WORDS_D6, KDU_WORDS_Z6, KDU_WORDS_S6)
// Pixels one after another against all four octets of outputs: the word's
// broadcast multiplied by each octet's weight pair as a memory operand, so
// a step takes one broadcast for four products. The four octets' weights
// lie ws bytes apart; after a pixel's entries the weights go back by ws and
// the next pixel's accumulators and words follow.
#define KDU_WORDS_OCT(o, base, scale, q)                         \
  "vpmaddwd " #q "*32(%[" #base "], %[ws], " #scale "), %%ymm4, %%ymm5\n\t" \
  "vpaddd %%ymm5, %%ymm" #o ", %%ymm" #o "\n\t"
#define KDU_WORDS_STEP4(D, q)                             \
  "vpbroadcastd " #q "*4(%[a]), %%ymm4\n\t"              \
  "vpmaddwd " #q "*32(%[w]), %%ymm4, %%ymm5\n\t"          \
  "vpaddd %%ymm5, %%ymm0, %%ymm0\n\t"                    \
  KDU_WORDS_OCT(1, w, 1, q) KDU_WORDS_OCT(2, w, 2, q) KDU_WORDS_OCT(3, w1, 2, q)
KDU_AVX2 void words_pixels_octets4(int32_t* acc, uint32_t const* list, uint32_t const* end, uint32_t at,
                                   int16_t const* w, uint32_t ws, uint32_t npx) {
  uint32_t a;
  uint32_t const* cur;
  int16_t const* w1 = reinterpret_cast<int16_t const*>(reinterpret_cast<uintptr_t>(w) + ws);
  __asm__ volatile("2:\n\t" KDU_WORDS_Z4
                   "mov %[list], %[cur]\n"
                   "1:\n\t"
                   "mov (%[cur]), %[a]\n\t"
                   "add %[at], %[a]\n\t" KDU_WORDS_STEPS_OF(KDU_WORDS_STEP4, )
                   "add $4, %[cur]\n\t"
                   "add $512, %[w]\n\t"
                   "add $512, %[w1]\n\t"
                   "cmp %[end], %[cur]\n\t"
                   "jne 1b\n\t"
                   "mov %[acc], %[a]\n\t"
                   "vmovdqu %%ymm0, (%[a])\n\t"
                   "vmovdqu %%ymm1, 32(%[a])\n\t"
                   "vmovdqu %%ymm2, 64(%[a])\n\t"
                   "vmovdqu %%ymm3, 96(%[a])\n\t"
                   "addl $128, %[acc]\n\t"
                   "addl $64, %[at]\n\t"
                   "sub %[ws], %[w]\n\t"
                   "sub %[ws], %[w1]\n\t"
                   "decl %[npx]\n\t"
                   "jnz 2b\n\t"
                   : [cur] "=&r"(cur), [a] "=&r"(a), [w] "+r"(w), [w1] "+r"(w1), [acc] "+m"(acc), [at] "+m"(at),
                     [npx] "+m"(npx)
                   : [list] "m"(list), [end] "m"(end), [ws] "r"(ws)
                   : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "cc", "memory");
}
#undef KDU_WORDS_OCT
#undef KDU_WORDS_STEP4

#undef KDU_WORDS_FN
#undef KDU_WORDS_STEPS
#undef KDU_WORDS_STEPS_OF
#undef KDU_WORDS_STEP
#undef KDU_WORDS_DOT
#undef KDU_WORDS_ZERO
#undef KDU_WORDS_STORE
#undef KDU_WORDS_D1
#undef KDU_WORDS_D2
#undef KDU_WORDS_D3
#undef KDU_WORDS_D4
#undef KDU_WORDS_D5
#undef KDU_WORDS_D6
#undef KDU_WORDS_Z1
#undef KDU_WORDS_Z2
#undef KDU_WORDS_Z3
#undef KDU_WORDS_Z4
#undef KDU_WORDS_Z5
#undef KDU_WORDS_Z6
#undef KDU_WORDS_S1
#undef KDU_WORDS_S2
#undef KDU_WORDS_S3
#undef KDU_WORDS_S4
#undef KDU_WORDS_S5
#undef KDU_WORDS_S6

using WordsPass = void (*)(int32_t*, uint32_t const*, uint32_t const*, uint32_t, int16_t const*, uint32_t);
constexpr WordsPass kPasses[kWordsGroup] = {&words_pass1, &words_pass2, &words_pass3,
                                            &words_pass4, &words_pass5, &words_pass6};

}  // namespace

void words_dot_avx2(int32_t* acc, uint32_t const* list, uint32_t nentries, uint32_t at, int16_t const* w,
                    uint32_t npx, uint32_t octets) {
  // Four octets over two entries or more (the minimal filtering's positions
  // of two input blocks among them), whose weights stay in the first-level
  // cache (at most 16 KiB for the group): one broadcast a step for four
  // products, pixel by pixel, each pixel's words read for all four octets
  // at once.
  if (octets == 4 && nentries >= kWordsOctetsMinEntries && nentries <= kWordsOctetsMaxEntries) {
    words_pixels_octets4(acc, list, list + nentries, at, w, nentries * 512, npx);
    return;
  }
  kPasses[npx - 1](acc, list, list + nentries, at, w, octets);
}

void words_dot_octets4_avx2(int32_t* acc, uint32_t const* list, uint32_t nentries, uint32_t at, int16_t const* w,
                            uint32_t npx) {
  words_pixels_octets4(acc, list, list + nentries, at, w, nentries * 512, npx);
}

KDU_AVX2 void widen_pixel_words(uint8_t* dst, size_t dst_stride, uint8_t const* src, size_t src_stride, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i, dst += dst_stride, src += src_stride) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<__m128i const*>(src));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<__m128i const*>(src + 16));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_cvtepu8_epi16(lo));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), _mm256_cvtepu8_epi16(hi));
  }
}

KDU_AVX2 void widen_run_words(int16_t* const* pair, int8_t const* quad) {
  // Per 128-bit lane four outputs of four channels: channels (0, 1) of
  // each output to the lane's low 8 bytes, (2, 3) to its high 8 bytes.
  const __m256i order = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15, 0, 1, 4, 5, 8, 9, 12,
                                         13, 2, 3, 6, 7, 10, 11, 14, 15);
  for (uint32_t o8 = 0; o8 < 4; ++o8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(quad + 32 * o8));
    const __m256i s = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, order), 0xD8);
    _mm256_store_si256(reinterpret_cast<__m256i*>(pair[o8]), _mm256_cvtepi8_epi16(_mm256_castsi256_si128(s)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(pair[o8] + 16),
                       _mm256_cvtepi8_epi16(_mm256_extracti128_si256(s, 1)));
  }
}

KDU_AVX2 void widen_run_quad(int32_t* dense, int8_t const* quad) {
  // Per 128-bit lane four outputs of four channels: channel r of the four
  // outputs to dword r.
  const __m256i order = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1, 5, 9,
                                         13, 2, 6, 10, 14, 3, 7, 11, 15);
  for (uint32_t o8 = 0; o8 < 4; ++o8) {
    const __m256i v = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<__m256i const*>(quad + 32 * o8)), order);
    for (uint32_t r = 0; r < 4; ++r) {
      const __m256i eight = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(int(r), int(r + 4), 0, 0, 0, 0, 0, 0));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dense + r * 32 + o8 * 8),
                          _mm256_cvtepi8_epi32(_mm256_castsi256_si128(eight)));
    }
  }
}

}  // namespace kdu_mu
