// AVX2 forms of requantisation: the four steps of requantize_value without
// a table, for 8-bit codes in 16-bit lanes, 32 codes at a time:
//  1. t = (v - zin) << k: exact in the lane while k <= 7 (|v - zin| <= 255).
//  2. p = (2 t M + 2^15) >> 16 = (t M + 2^14) >> 15: vpmulhrsw, whose one
//     wrapping case (-32768 * -32768) needs a t that step 1 never gives.
//  3. w = p + (zout << s) with 16-bit saturation: vpaddsw.
//  4. (w + 2^(s-1)) >> s = (w * 2^(15-s) + 2^14) >> 15 for s >= 1: vpmulhrsw
//     again; then the unsigned byte saturation of the pack.
// Words with k or s above 7 go through the byte map of their 256 results.
#include <immintrin.h>

#include <cstdint>
#include <climits>
#include <cstring>
#include <initializer_list>

#include "intrinsic/quantize_kernels_internal.h"
#include "kernels/kernel_conventions.h"

#define KDU_AVX2 __attribute__((target("avx2")))

namespace {

struct RequantLanes {
  __m256i zin, m, zs, round;
  __m128i k;
};

template <bool kRounds>
KDU_AVX2 inline __m256i requant_half(__m256i v16, RequantLanes const& c) {
  const __m256i t = _mm256_sll_epi16(_mm256_sub_epi16(v16, c.zin), c.k);
  const __m256i w = _mm256_adds_epi16(_mm256_mulhrs_epi16(t, c.m), c.zs);
  return kRounds ? _mm256_mulhrs_epi16(w, c.round) : w;
}

template <bool kRounds>
KDU_AVX2 inline __m256i requant32(__m256i x, RequantLanes const& c) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i lo = requant_half<kRounds>(_mm256_unpacklo_epi8(x, zero), c);
  const __m256i hi = requant_half<kRounds>(_mm256_unpackhi_epi8(x, zero), c);
  return _mm256_packus_epi16(lo, hi);
}

template <bool kRounds>
KDU_AVX2 void requant_run(uint8_t* out, uint8_t const* in, uint32_t n, RequantLanes const& c) {
  uint32_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(in + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), requant32<kRounds>(x, c));
  }
  if (i == n) return;
  // The last codes through a 32-byte buffer: nothing read or written past n.
  alignas(32) uint8_t tail[32] = {};
  std::memcpy(tail, in + i, n - i);
  _mm256_store_si256(reinterpret_cast<__m256i*>(tail),
                     requant32<kRounds>(_mm256_load_si256(reinterpret_cast<__m256i const*>(tail)), c));
  std::memcpy(out + i, tail, n - i);
}

}  // namespace

KDU_AVX2 bool kdu::qkernels::avx2::requantize_lanes(uint8_t* out, uint8_t const* in, uint32_t n,
                                                     uint32_t requant_word, uint32_t zero_word) {
  using namespace kdu::kernels;
  const uint32_t s = requant_word_s(requant_word), k = requant_word_k(requant_word);
  if (k > 7 || s > 7) return false;
  RequantLanes c;
  c.zin = _mm256_set1_epi16(int16_t(zero_word & 0xFFu));
  c.m = _mm256_set1_epi16(int16_t(requant_word_m(requant_word)));
  c.zs = _mm256_set1_epi16(int16_t(uint16_t(zero_word_zout(zero_word) << s)));
  c.round = _mm256_set1_epi16(int16_t(1u << (15 - s)));  // unused when s = 0
  c.k = _mm_cvtsi32_si128(int(k));
  if (s == 0) {
    requant_run<false>(out, in, n, c);
  } else {
    requant_run<true>(out, in, n, c);
  }
  return true;
}

// ---- 16-bit codes in 32-bit lanes ----
// With k <= 15 the four steps give, for d = v - zin,
//   p = (d M + r1) >> (15 - k),  r1 = 2^(14 - k) (0 for k = 15),
// exactly: d M is below 2^31 in magnitude and so is d M + r1. d M comes
// from vpmaddwd on the flipped code v - 32768 against (M, 0), the rest of
// d M in a constant; the 32-bit sum wraps to its exact value. zout << s is
// a multiple of 2^s, so with r2 = 2^(s-1) (0 for s = 0)
//   out = ((p + r2) >> s) + zout
// wherever p + (zout << s) does not saturate; where it does, both give
// 65535 or more (p >= 2^31 - (zout << s) makes the shifted value at least
// 2^(31-s) - zout). The shifted value is held at 65535 before zout is
// added, so the sum cannot wrap, and the pack saturates to 0..65535.
//
// The same nesting takes r2 alone where d M + r1 + r2 << (15 - k) stays a
// 32-bit value, and zout too where d M + r1 + (r2 + (zout << s)) << (15 - k)
// does (for both ends of d: the sums are linear in d):
//   out = (d M + r1 + r2 << (15 - k)) >> (15 - k + s), held, plus zout;
//   out = (d M + r1 + (r2 + (zout << s)) << (15 - k)) >> (15 - k + s).

namespace {

enum class ShiftsH { kTwo, kOneThenZout, kOne };

struct RequantLanesH {
  int32_t m_pair;  // M in the low halfword, 0 in the high one
  int32_t offset;  // (32768 - zin) M + r1 and the terms nested into the shift, wrapped to 32 bits
  int shift;       // 15 - k, plus s where nested
  int final_shift;  // s
  int32_t round, zout;  // r2, zout
};

ShiftsH requant_lanes_h(RequantLanesH& w, uint32_t requant_word, uint32_t zero_word) {
  using namespace kdu::kernels;
  const uint32_t s = requant_word_s(requant_word), k = requant_word_k(requant_word);
  const int64_t m = requant_word_m(requant_word);
  const int64_t zin = zero_word_zin(zero_word);
  const int64_t r1 = k < 15 ? int64_t(1) << (14 - k) : 0;
  const int64_t r2 = s > 0 ? int64_t(1) << (s - 1) : 0;
  const int64_t round = r2 << (15 - k);
  const int64_t round_and_zout = (r2 + (int64_t(zero_word_zout(zero_word)) << s)) << (15 - k);
  auto stays_32_bits = [&](int64_t nested) {
    for (const int64_t d : {-zin, 65535 - zin}) {
      const int64_t sum = d * m + r1 + nested;
      if (sum < INT32_MIN || sum > INT32_MAX) return false;
    }
    return true;
  };
  const ShiftsH form = stays_32_bits(round_and_zout) ? ShiftsH::kOne
                       : stays_32_bits(round)       ? ShiftsH::kOneThenZout
                                                    : ShiftsH::kTwo;
  const int64_t nested = form == ShiftsH::kOne ? round_and_zout : form == ShiftsH::kOneThenZout ? round : 0;
  w.m_pair = int32_t(uint16_t(m));
  w.offset = int32_t(uint32_t(uint64_t((32768 - zin) * m + r1 + nested)));
  w.shift = int(15 - k + (form == ShiftsH::kTwo ? 0 : s));
  w.final_shift = int(s);
  w.round = int32_t(r2);
  w.zout = int32_t(zero_word_zout(zero_word));
  return form;
}

template <ShiftsH kForm>
KDU_AVX2 void requant_block_h(uint16_t* out, uint16_t const* in, uint32_t n, RequantLanesH const& w) {
  const __m256i flip = _mm256_set1_epi16(int16_t(0x8000));
  const __m256i m_pair = _mm256_set1_epi32(w.m_pair);
  const __m256i offset = _mm256_set1_epi32(w.offset);
  const __m128i shift = _mm_cvtsi32_si128(w.shift);
  const __m256i round = _mm256_set1_epi32(w.round), top = _mm256_set1_epi32(65535), zout = _mm256_set1_epi32(w.zout);
  const __m128i final_shift = _mm_cvtsi32_si128(w.final_shift);
  auto lanes8 = [&](__m256i pairs) KDU_AVX2 {
    const __m256i p = _mm256_sra_epi32(_mm256_add_epi32(_mm256_madd_epi16(pairs, m_pair), offset), shift);
    if (kForm == ShiftsH::kOne) return p;
    const __m256i q = kForm == ShiftsH::kTwo ? _mm256_sra_epi32(_mm256_add_epi32(p, round), final_shift) : p;
    return _mm256_add_epi32(_mm256_min_epi32(q, top), zout);
  };
  for (uint32_t i = 0; i < n; i += 16) {
    const __m256i xs = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<__m256i const*>(in + i)), flip);
    // Each code beside itself: the high halfword meets the 0 of m_pair. The
    // unpacks and the pack work within 128-bit halves, so the order holds.
    const __m256i lo = lanes8(_mm256_unpacklo_epi16(xs, xs));
    const __m256i hi = lanes8(_mm256_unpackhi_epi16(xs, xs));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_packus_epi32(lo, hi));
  }
}

}  // namespace

KDU_AVX2 bool kdu::qkernels::avx2::requantize_lanes_h(uint16_t* out, uint16_t const* in, uint32_t n,
                                                       uint32_t requant_word, uint32_t zero_word) {
  using namespace kdu::kernels;
  const uint32_t s = requant_word_s(requant_word), k = requant_word_k(requant_word);
  if (k > 15 || s > 15 || n % 16 != 0) return false;
  RequantLanesH w;
  switch (requant_lanes_h(w, requant_word, zero_word)) {
    case ShiftsH::kOne: requant_block_h<ShiftsH::kOne>(out, in, n, w); break;
    case ShiftsH::kOneThenZout: requant_block_h<ShiftsH::kOneThenZout>(out, in, n, w); break;
    case ShiftsH::kTwo: requant_block_h<ShiftsH::kTwo>(out, in, n, w); break;
  }
  return true;
}
