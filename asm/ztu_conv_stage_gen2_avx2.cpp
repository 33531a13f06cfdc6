// The second generation's plain conversion on AVX2 machines, bit for bit
// convert_gen2_u8 and convert_gen2_u16: the sums in 64-bit lanes, the
// 64-bit product from two 32-bit multiplies, the floor shift of a signed
// value through the logical one of its complement.
#include "ztu_conv_stage_gen2.h"

#include <cstring>

#include "matrix_unit_contract.h"
#include "vnni_target.h"

// Converts 32 channels of accumulated sums to 8-bit or 16-bit codes through one shared kernel,
// plain_codes4. A stage builder first unpacks the output words into 64-bit per-channel constants,
// and the store and convert functions then pass sums through the kernel four channels at a time.
// The builder must match the output width, since the two place the binary point and the zero code
// differently. The 16-bit paths can also join sums that arrive in segments or as high and low
// parts.
#define KDU_AVX2 __attribute__((target("avx2")))

namespace kdu_mu {

namespace {
void set_channel(Gen2PlainStage& st, uint32_t kk, int64_t pre, int64_t m, uint32_t w, int sh) {
  st.pre[kk] = pre;
  st.mul[kk] = m;
  // Half a unit of the coming shift, so that the floor rounds to nearest when bit 22 is set.
  st.rnd[kk] = ((w >> 22) & 1u) ? int64_t(1) << (sh - 1) : 0;
  st.sh[kk] = sh;
}
}  // namespace

void gen2_plain_stage_u8(Gen2PlainStage& st, int32_t const* words, int32_t const* biases) {
  for (uint32_t kk = 0; kk < 32; ++kk) {
    const uint32_t w = uint32_t(words[kk]);
    set_channel(st, kk, biases[kk], mantissa12(w), w, 35 - int(word_shift(w)));
    st.zero_code[kk] = (w >> 23) & 0xFFu;
  }
}

void gen2_plain_stage_u16(Gen2PlainStage& st, int32_t const* rec, int64_t const* weight_sums, bool wide_weights) {
  for (uint32_t kk = 0; kk < 32; ++kk) {
    // Channel kk: half kk / 16, pair kk % 16 of the records for 16-bit
    // weights; half kk % 2, pair kk / 2 for 8-bit ones.
    const uint32_t h = wide_weights ? kk / 16 : kk % 2, c = wide_weights ? kk % 16 : kk / 2;
    // Each half takes 64 dwords, word pairs first and biases from dword 32. Channel 5 reads dwords
    // 10, 11 and 42 with wide weights, but 68, 69 and 100 with 8-bit ones.
    const uint32_t lo = uint32_t(rec[64 * h + 2 * c]), hi = uint32_t(rec[64 * h + 2 * c + 1]);
    const int64_t b = rec[64 * h + 32 + 2 * c];
    // 32768 times the weight sum cancels an activation offset of -32768. For wide weights the bias
    // counts in units of 256, and the shift is 8 larger to match.
    set_channel(st, kk, 32768 * weight_sums[kk] + b * (wide_weights ? 256 : 1), mantissa22(lo, hi), lo,
                (wide_weights ? 53 : 45) - int(word_shift(lo)));
    // The zero code is split over both words: 0x34 in lo and 0x12 in hi give 0x1234.
    st.zero_code[kk] = ((lo >> 23) & 0xFFu) | (((hi >> 23) & 0xFFu) << 8);
  }
}

namespace {
// An aligned load, so the stage's arrays must sit on 32-byte boundaries.
KDU_AVX2 inline __m256i ld(int64_t const* p) { return _mm256_load_si256(reinterpret_cast<__m256i const*>(p)); }
KDU_AVX2 inline __m256i widen4(int32_t const* p) {
  return _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<__m128i const*>(p)));
}
// The codes of channels 4 q to 4 q + 3 from their sums s, as the low
// 128 bits' four dwords.
KDU_AVX2 inline __m128i plain_codes4(__m256i s, Gen2PlainStage const& st, uint32_t q, int64_t top) {
  const __m256i zero = _mm256_setzero_si256(), topv = _mm256_set1_epi64x(top);
  const __m256i a = _mm256_add_epi64(s, ld(st.pre + 4 * q)), m = ld(st.mul + 4 * q);
  // a m = (a >> 32) m 2^32 + (a mod 2^32) m, wrapping in 64 bits.
  const __m256i prod =
      _mm256_add_epi64(_mm256_mul_epu32(a, m), _mm256_slli_epi64(_mm256_mul_epi32(_mm256_srli_epi64(a, 32), m), 32));
  const __m256i t = _mm256_add_epi64(prod, ld(st.rnd + 4 * q));
  const __m256i neg = _mm256_cmpgt_epi64(zero, t);
  // AVX2 has no arithmetic 64-bit shift. For t = -5 and a shift of 1, the complement 4 becomes 2,
  // and complementing again gives -3, the floor of -2.5.
  __m256i y = _mm256_xor_si256(_mm256_srlv_epi64(_mm256_xor_si256(t, neg), ld(st.sh + 4 * q)), neg);
  y = _mm256_add_epi64(y, ld(st.zero_code + 4 * q));
  // Both clamps follow the zero code, so a negative product can still give a nonzero code.
  y = _mm256_andnot_si256(_mm256_cmpgt_epi64(zero, y), y);
  y = _mm256_blendv_epi8(y, topv, _mm256_cmpgt_epi64(y, topv));
  return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(y, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7)));
}
}  // namespace

namespace {
// Codes go through a local buffer so that bytes of dst past live stay as they were; live may be at
// most 32.
KDU_AVX2 __attribute__((always_inline)) inline void store_plain_u8(uint8_t* dst, int32_t const* acc,
                                                                   Gen2PlainStage const& st, uint32_t live) {
  __m128i c[8];
  for (uint32_t q = 0; q < 8; ++q) c[q] = plain_codes4(widen4(acc + 4 * q), st, q, 255);
  const __m128i w0 = _mm_packs_epi32(c[0], c[1]), w1 = _mm_packs_epi32(c[2], c[3]);
  const __m128i w2 = _mm_packs_epi32(c[4], c[5]), w3 = _mm_packs_epi32(c[6], c[7]);
  alignas(16) uint8_t codes[32];
  _mm_store_si128(reinterpret_cast<__m128i*>(codes), _mm_packus_epi16(w0, w1));
  _mm_store_si128(reinterpret_cast<__m128i*>(codes + 16), _mm_packus_epi16(w2, w3));
  std::memcpy(dst, codes, live);
}
}  // namespace

KDU_AVX2 void store_gen2_plain_u8_avx2(uint8_t* dst, int32_t const* acc, Gen2PlainStage const& st, uint32_t live) {
  store_plain_u8(dst, acc, st, live);
}

KDU_AVX2 void store_gen2_plain_u8_pixels_avx2(uint8_t* const* dst, int32_t const* acc, uint32_t npx,
                                              Gen2PlainStage const& st, uint32_t live) {
  for (uint32_t p = 0; p < npx; ++p)
    if (dst[p] != nullptr) store_plain_u8(dst[p], acc + 32 * p, st, live);
}

namespace {
KDU_AVX2 __attribute__((always_inline)) inline void words_codes_u16(uint32_t* codes, int32_t const* sums,
                                                                    size_t seg_stride, size_t lo_offset, uint32_t nseg,
                                                                    Gen2PlainStage const& st) {
  for (uint32_t q = 0; q < 8; ++q) {
    __m256i s = _mm256_setzero_si256();
    for (uint32_t sg = 0; sg < nseg; ++sg) {
      int32_t const* const hi = sums + sg * seg_stride + 4 * q;
      // A nonzero lo_offset means split sums, joined as 256 hi + lo: 3 and -10 give 758. Widening
      // comes first so that neither the shift nor the segment total overflows 32 bits.
      const __m256i part = lo_offset == 0
                               ? widen4(hi)
                               : _mm256_add_epi64(_mm256_slli_epi64(widen4(hi), 8), widen4(hi + lo_offset));
      s = _mm256_add_epi64(s, part);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + 4 * q), plain_codes4(s, st, q, 65535));
  }
}
}  // namespace

KDU_AVX2 void store_words_u16_pixels_avx2(uint16_t* const* dst, int32_t const* sums, size_t seg_stride,
                                          size_t lo_offset, uint32_t nseg, uint32_t npx, Gen2PlainStage const& st,
                                          uint32_t live) {
  alignas(32) uint32_t codes[2][32];
  for (uint32_t p = 0; p < npx;) {
    words_codes_u16(codes[0], sums + 32 * p, seg_stride, lo_offset, nseg, st);
    // Two pixels are merged only if they are adjacent halfwords of one pair and all 32 channels
    // are wanted, since the merged store overwrites all 128 bytes.
    if (live >= 32 && p + 1 < npx && dst[p + 1] == dst[p] + 1) {
      // Both pixels of the pair: dword c = the codes of channel c.
      words_codes_u16(codes[1], sums + 32 * (p + 1), seg_stride, lo_offset, nseg, st);
      for (uint32_t q = 0; q < 4; ++q) {
        const __m256i e = _mm256_load_si256(reinterpret_cast<__m256i const*>(codes[0] + 8 * q));
        const __m256i o = _mm256_load_si256(reinterpret_cast<__m256i const*>(codes[1] + 8 * q));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[p] + 16 * q), _mm256_or_si256(e, _mm256_slli_epi32(o, 16)));
      }
      p += 2;
      continue;
    }
    // A lone pixel owns every second halfword; the ones between belong to its neighbour and are
    // left alone.
    for (uint32_t c = 0; c < live; ++c) dst[p][2 * c] = uint16_t(codes[0][c]);
    ++p;
  }
}

// Takes sums already joined in 64 bits and leaves one code per dword, without interleaving.
KDU_AVX2 void convert_sums_u16_avx2(uint32_t* codes, int64_t const* sums, Gen2PlainStage const& st) {
  for (uint32_t q = 0; q < 8; ++q)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + 4 * q),
                     plain_codes4(_mm256_loadu_si256(reinterpret_cast<__m256i const*>(sums + 4 * q)), st, q, 65535));
}

}  // namespace kdu_mu
