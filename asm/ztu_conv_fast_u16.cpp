// The 16-bit-activation hot loop of the matrix-unit convolution on VNNI
// machines: seven pixels in seven accumulators of 16 output channels, the
// weights of a step (16 outputs x two channels, 16 bits each) in the eighth
// register, and each pixel's two-channel word as a broadcast memory operand
// of vpdpwssd. Also the pixel split of the input copy and the 32-bit
// output stage of the first generation's 16-bit codes.
#include <climits>

#include "ztu_conv_fast_u16.h"
#include "vnni_target.h"


namespace kdu_mu {

// Turns offset 16-bit activations and 8-bit weights into wrapping 32-bit sums, then into 16-bit
// codes. The pixel split and the weight packing prepare the operands of the dot loops, and the
// packing also totals each output's negative and positive weights. From such totals u16_pair_stage
// derives the constants that undo the activation offset, so it must have returned true before a
// convert or store function uses the stage. Sums lie as seven pixels of 16 outputs, which puts the
// second half of the channels 112 sums after the first.
#define KDU_PAIR_ZERO(i) "vpxord %%zmm" #i ", %%zmm" #i ", %%zmm" #i "\n\t"
#define KDU_PAIR_DOT(i, q) "vpdpwssd " #q "*4+" #i "*64(%[a],%[base])%{1to16%}, %%zmm7, %%zmm" #i "\n\t"
#define KDU_PAIR_STORE(i) "vmovdqu32 %%zmm" #i ", " #i "*64(%[a])\n\t"
#define KDU_PAIR_STEP(X, q)                                                                                  \
  X " " #q "*32(%[w]), %%zmm7\n\t" KDU_PAIR_DOT(0, q) KDU_PAIR_DOT(1, q) KDU_PAIR_DOT(2, q) KDU_PAIR_DOT(3, q) \
      KDU_PAIR_DOT(4, q) KDU_PAIR_DOT(5, q) KDU_PAIR_DOT(6, q)

// Sixteen steps a round: one list entry, its words side by side; X widens
// the weight bytes (signed or unsigned).
#define KDU_PAIR_FN(NAME, X)                                                                                  \
  KDU_VNNI void NAME(int32_t* acc, uint32_t const* list, uint32_t nsteps, uint32_t base, int8_t const* w) {     \
    uint32_t const* end = list + nsteps / 16;                                                                  \
    uint32_t a;                                                                                                \
    __asm__ volatile(KDU_PAIR_ZERO(0) KDU_PAIR_ZERO(1) KDU_PAIR_ZERO(2) KDU_PAIR_ZERO(3) KDU_PAIR_ZERO(4)      \
                         KDU_PAIR_ZERO(5) KDU_PAIR_ZERO(6)                                                     \
                     "cmp %[end], %[list]\n\t"                                                                \
                     "je 2f\n"                                                                                 \
                     "1:\n\t"                                                                                 \
                     "mov (%[list]), %[a]\n\t" KDU_PAIR_STEP(X, 0) KDU_PAIR_STEP(X, 1) KDU_PAIR_STEP(X, 2)    \
                         KDU_PAIR_STEP(X, 3) KDU_PAIR_STEP(X, 4) KDU_PAIR_STEP(X, 5) KDU_PAIR_STEP(X, 6)       \
                             KDU_PAIR_STEP(X, 7) KDU_PAIR_STEP(X, 8) KDU_PAIR_STEP(X, 9) KDU_PAIR_STEP(X, 10)  \
                                 KDU_PAIR_STEP(X, 11) KDU_PAIR_STEP(X, 12) KDU_PAIR_STEP(X, 13)                \
                                     KDU_PAIR_STEP(X, 14) KDU_PAIR_STEP(X, 15)                                 \
                     "add $4, %[list]\n\t"                                                                   \
                     "add $512, %[w]\n\t"                                                                    \
                     "cmp %[end], %[list]\n\t"                                                                \
                     "jne 1b\n"                                                                                \
                     "2:\n\t"                                                                                 \
                     "mov %[accp], %[a]\n\t" KDU_PAIR_STORE(0) KDU_PAIR_STORE(1) KDU_PAIR_STORE(2)             \
                         KDU_PAIR_STORE(3) KDU_PAIR_STORE(4) KDU_PAIR_STORE(5) KDU_PAIR_STORE(6)               \
                     : [list] "+r"(list), [a] "=&r"(a), [w] "+r"(w)                                             \
                     : [end] "m"(end), [base] "r"(base), [accp] "m"(acc)                                        \
                     : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "cc", "memory");       \
  }
// The loop reads nsteps / 16 list entries, so nsteps must be a multiple of 16; at zero the jump to
// 2 still stores cleared sums. Step q of pixel i reads the dword at entry + base + 64 i + 4 q:
// pixel 2 at step 3 is 140 bytes in. Sums wrap modulo 2^32, which pair_codes allows for.
KDU_PAIR_FN(pair_dot7_vnni, "vpmovsxbw")
KDU_PAIR_FN(pair_dot7_unsigned_vnni, "vpmovzxbw")
#undef KDU_PAIR_FN
#undef KDU_PAIR_STEP
#undef KDU_PAIR_STORE
#undef KDU_PAIR_DOT
#undef KDU_PAIR_ZERO

KDU_VNNI void split_pixel_pairs_u16(uint32_t* words, uint16_t const* pair, bool odd) {
  alignas(64) static const uint16_t kEven[32] = {0,  2,  4,  6,  8,  10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30,
                                                 32, 34, 36, 38, 40, 42, 44, 46, 48, 50, 52, 54, 56, 58, 60, 62};
  __m512i idx = _mm512_load_si512(kEven);
  // Odd indices pick the second pixel of the interleaved pair; indices from 32 up select from b.
  if (odd) idx = _mm512_add_epi16(idx, _mm512_set1_epi16(1));
  const __m512i a = _mm512_loadu_si512(pair), b = _mm512_loadu_si512(pair + 32);
  // vpdpwssd takes signed halfwords, so flipping the top bit subtracts 32768: 40000 becomes 7232.
  // The stage's pmin accounts for this offset.
  const __m512i v = _mm512_xor_si512(_mm512_permutex2var_epi16(a, idx, b), _mm512_set1_epi16(int16_t(0x8000)));
  _mm512_storeu_si512(words, v);
}

// Returns false when a channel's range does not suit the 32-bit lanes of pair_codes. Channels
// before the failing one are already written by then, so st must not be used after false.
bool u16_pair_stage(U16PairStage& st, int32_t const* words, int32_t const* biases, int64_t const* wneg,
                    int64_t const* wpos) {
  for (uint32_t k = 0; k < 32; ++k) {
    const uint32_t w = uint32_t(words[k]);
    const uint32_t e = (w >> 10) & 31u, r = (w >> 22) & 1u;
    // The scale is m 2^(e - 26). From e = 26 up it is a whole number and goes into mul; below that
    // it becomes a right shift, with half a unit added first if r is set.
    const int64_t m = 1024 + (w & 0x3FFu);
    int64_t mul, rnd;
    uint32_t sh;
    if (e >= 26) {
      mul = m << (e - 26);
      rnd = 0;
      sh = 0;
    } else {
      mul = m;
      sh = 26 - e;
      rnd = r ? int64_t(1) << (25 - e) : 0;
    }
    // The smallest value whose code reaches 65535, found by a rounded-up division. Clamping there
    // changes no code and bounds the later product; with sh = 10, mul = 1024 and rnd = 512 it is
    // 65535.
    const int64_t vmax = ((int64_t(65535) << sh) - rnd + mul - 1) / mul;
    // The true sum spans 65535 (wpos - wneg). At a spread of 65536 that is 4294901760, still below
    // 2^32, so the distance from the minimum can be recovered from a wrapped sum.
    if (wpos[k] - wneg[k] > 65536) return false;
    const int64_t n = 65535 * wneg[k];
    const int64_t amin = n >> 8, amax = (65535 * wpos[k]) >> 8;
    const int64_t b = biases[k];
    // The shifted sum plus bias has to fit a signed lane at both ends, because pair_codes clamps
    // it with signed compares.
    if (amin + b < INT32_MIN || amax + b > INT32_MAX) return false;
    U16PairHalf& hp = st.half[k / 16];
    const uint32_t c = k % 16, i = c / 2;
    // The smallest possible accumulator value, modulo 2^32: the least true sum less the activation
    // offset times the weight total.
    hp.pmin[c] = int32_t(uint32_t(uint64_t(n - 32768 * (wneg[k] + wpos[k]))));
    hp.hi[c] = int32_t(amin);
    hp.lo[c] = int32_t(n & 255);
    hp.bias[c] = int32_t(b);
    hp.vmax[c] = int32_t(vmax > INT32_MAX ? INT32_MAX : vmax);
    hp.mul[c] = int32_t(mul);
    hp.rnd32[c] = int32_t(rnd);
    hp.sh32[c] = int32_t(sh);
    if (c == 0) hp.narrow = true;
    // One flag covers 16 channels, so a single shift above 14 sends the whole half down the 64-bit
    // path. Up to 14, the vmax clamp keeps v mul + rnd below 2^30.
    hp.narrow = hp.narrow && sh <= 14;
    // The 64-bit path handles odd channels in separate lanes and needs their multipliers widened;
    // even ones are read straight from the low dwords of mul.
    if (c % 2) {
      hp.mul_odd[i] = mul;
      hp.rnd_odd[i] = rnd;
      hp.sh_odd[i] = sh;
    } else {
      hp.rnd_even[i] = rnd;
      hp.sh_even[i] = sh;
    }
  }
  return true;
}

namespace {
// Recovers each sum's distance d from its minimum, rebuilds floor(sum / 256) without a 64-bit
// lane, adds the bias, clamps and scales.
KDU_VNNI __attribute__((always_inline)) inline __m512i pair_codes(int32_t const* acc, U16PairHalf const& hp) {
  const __m512i d = _mm512_sub_epi32(_mm512_loadu_si512(acc), _mm512_load_si512(hp.pmin));
  // The carry out of the low bytes. With wneg = -3 and wpos = 5, hi is -768 and lo is 3; a true
  // sum of 0 gives d = 196605, so 767 from d >> 8 and a carry of (253 + 3) >> 8 = 1 bring v to 0.
  const __m512i up =
      _mm512_srli_epi32(_mm512_add_epi32(_mm512_and_si512(d, _mm512_set1_epi32(255)), _mm512_load_si512(hp.lo)), 8);
  __m512i v = _mm512_add_epi32(_mm512_add_epi32(_mm512_load_si512(hp.hi), _mm512_srli_epi32(d, 8)), up);
  v = _mm512_add_epi32(v, _mm512_load_si512(hp.bias));
  // The floor at 0 must precede the multiplies, which read v as unsigned.
  v = _mm512_min_epi32(_mm512_max_epi32(v, _mm512_setzero_si512()), _mm512_load_si512(hp.vmax));
  if (hp.narrow) {
    const __m512i y = _mm512_srlv_epi32(
        _mm512_add_epi32(_mm512_mullo_epi32(v, _mm512_load_si512(hp.mul)), _mm512_load_si512(hp.rnd32)),
        _mm512_load_si512(hp.sh32));
    return _mm512_min_epu32(y, _mm512_set1_epi32(65535));
  }
  __m512i pe = _mm512_mul_epu32(v, _mm512_load_si512(hp.mul));
  pe = _mm512_srlv_epi64(_mm512_add_epi64(pe, _mm512_load_si512(hp.rnd_even)), _mm512_load_si512(hp.sh_even));
  __m512i po = _mm512_mul_epu32(_mm512_srli_epi64(v, 32), _mm512_load_si512(hp.mul_odd));
  po = _mm512_srlv_epi64(_mm512_add_epi64(po, _mm512_load_si512(hp.rnd_odd)), _mm512_load_si512(hp.sh_odd));
  // The vmax clamp leaves even results well below 2^32, so they cannot spill into the odd dwords
  // joined here.
  return _mm512_min_epu32(_mm512_or_si512(pe, _mm512_slli_epi64(po, 32)), _mm512_set1_epi32(65535));
}
}  // namespace

KDU_VNNI void convert_u16_pairs_vnni(uint32_t* codes, int32_t const* acc, U16PairStage const& st, uint32_t half) {
  _mm512_storeu_si512(codes, pair_codes(acc, st.half[half]));
}

// Writes up to seven pixels into interleaved pairs. With first_odd, pixel 0 is the second of its
// pair and is stored alone. For a full pair only dst[p] is used, so pixel p + 1 must lie one
// halfword after it.
KDU_VNNI void store_u16_group_vnni(uint16_t* const* dst, uint32_t npx, bool first_odd, int32_t const* acc,
                                   U16PairStage const& st, uint32_t live) {
  for (uint32_t h = 0; h < 2 && 16 * h < live; ++h) {
    U16PairHalf const& hp = st.half[h];
    int32_t const* a = acc + h * 112;
    // Channel c of a pair is its dword c; of a lone pixel the halfword 2 c.
    const uint32_t n = live - 16 * h >= 16 ? 16 : live - 16 * h;
    const __mmask16 pair_mask = __mmask16((1u << n) - 1);
    // For n = 3 this is 0x15, halfwords 0, 2 and 4, which leaves the neighbouring pixel untouched.
    // The shift is done in 64 bits because n = 16 shifts by 32.
    const __mmask32 lone_mask = __mmask32(uint32_t((uint64_t(1) << (2 * n)) - 1) & 0x55555555u);
    uint32_t p = 0;
    if (first_odd) {
      _mm512_mask_storeu_epi16(dst[0] + 32 * h, lone_mask, pair_codes(a, hp));
      p = 1;
    }
    for (; p + 1 < npx; p += 2) {
      const __m512i v = _mm512_or_si512(pair_codes(a + 16 * p, hp), _mm512_slli_epi32(pair_codes(a + 16 * p + 16, hp), 16));
      _mm512_mask_storeu_epi32(dst[p] + 32 * h, pair_mask, v);
    }
    if (p < npx) _mm512_mask_storeu_epi16(dst[p] + 32 * h, lone_mask, pair_codes(a + 16 * p, hp));
  }
}

// Each call writes two 32-byte steps to both h0 and h1 and adds to wneg and wpos, so the caller
// must clear the totals before the first run.
KDU_VNNI void pack_pair_weights_vnni(int8_t* h0, int8_t* h1, int8_t const* run, int32_t* wneg, int32_t* wpos) {
  const __m512i ones = _mm512_set1_epi16(1), zero = _mm512_setzero_si512();
  for (uint32_t h = 0; h < 2; ++h) {
    int8_t* d = h ? h1 : h0;
    // Outputs 16 h to 16 h + 15, four channels each: channels (0, 1) are
    // the low halves of the words, (2, 3) the high halves.
    const __m512i v = _mm512_loadu_si512(run + 64 * h);
    const __m256i e = _mm512_cvtepi32_epi16(v), o = _mm512_cvtepi32_epi16(_mm512_srli_epi32(v, 16));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), e);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 32), o);
    const __m512i e16 = _mm512_cvtepi8_epi16(e), o16 = _mm512_cvtepi8_epi16(o);
    __m512i n = _mm512_loadu_si512(wneg + 16 * h), p = _mm512_loadu_si512(wpos + 16 * h);
    // Clipping at zero separates the signs before madd adds neighbours: weights 3, -5, -2, 7 of
    // one output add -7 to wneg and 10 to wpos.
    n = _mm512_add_epi32(n, _mm512_add_epi32(_mm512_madd_epi16(_mm512_min_epi16(e16, zero), ones),
                                             _mm512_madd_epi16(_mm512_min_epi16(o16, zero), ones)));
    p = _mm512_add_epi32(p, _mm512_add_epi32(_mm512_madd_epi16(_mm512_max_epi16(e16, zero), ones),
                                             _mm512_madd_epi16(_mm512_max_epi16(o16, zero), ones)));
    _mm512_storeu_si512(wneg + 16 * h, n);
    _mm512_storeu_si512(wpos + 16 * h, p);
  }
}

}  // namespace kdu_mu
