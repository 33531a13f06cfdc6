// AVX2 forms of dequantisation over flat runs, 8 codes at a time: 16- and
// 8-bit codes to float32, and 8-bit codes to half precision with the F16C
// conversions.
//
// To float32:
//
// d = code - offset is exact in float, and the exact product d |s| is N units
// of 2^(E - 150) for an integer N below 2^40. Where N needs more than 24 bits
// its rounding midpoints are integers too, so an N that is not a tie lies at
// least one unit, 2^-40 of N, from every midpoint. The fused multiply-add
// rounds d |s| + q once, with q = d (|s| 2^-45) (rounded): a push away from
// zero of about 2^-45 of the product, too small to move a product that is not
// a tie across a midpoint and enough to move a tie off it. Rounding to
// nearest then gives what the element form's rounding ties away from zero
// gives. With the scale's exponent field in 46..238, |s| 2^-45 is a normal
// float and every nonzero product is a normal float or overflows to an
// infinity in both forms.
#include <immintrin.h>

#include <bit>
#include <cstdint>
#include <cstring>

#include "asm/cpu_features.h"
#include "dequantize_codes.h"
#include "vector_form.h"

#define KDU_AVX2_FMA __attribute__((target("avx2,fma")))
#define KDU_AVX2_F16C __attribute__((target("avx2,f16c")))

namespace {

// 8 codes widened to 32-bit lanes, signed codes by sign extension.
template <bool kSigned>
KDU_AVX2_FMA inline __m256i widened(uint8_t const* p) {
  const __m128i c = _mm_loadl_epi64(reinterpret_cast<__m128i const*>(p));
  return kSigned ? _mm256_cvtepi8_epi32(c) : _mm256_cvtepu8_epi32(c);
}
template <bool kSigned>
KDU_AVX2_FMA inline __m256i widened(uint16_t const* p) {
  const __m128i c = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p));
  return kSigned ? _mm256_cvtepi16_epi32(c) : _mm256_cvtepu16_epi32(c);
}

// The results of 8 differences d (as int32).
KDU_AVX2_FMA inline __m256 dequantize8(__m256i d, __m256 scale, __m256 push) {
  const __m256 x = _mm256_cvtepi32_ps(d);
  return _mm256_fmadd_ps(x, scale, _mm256_mul_ps(x, push));
}

// Signed codes by sign extension: (c ^ 2^(w-1)) - (o + 2^(w-1)) = int(c) - o
// for codes of w bits; `offset` is the record's (raised for signed codes).
template <bool kSigned, typename Code, typename One>
KDU_AVX2_FMA void dequantize_run(uint32_t* out, Code const* in, uint32_t n, int32_t offset, float magnitude,
                                 One&& one) {
  constexpr int32_t kRaise = kSigned ? int32_t(1) << (8 * sizeof(Code) - 1) : 0;
  const __m256 push = _mm256_set1_ps(magnitude * 0x1p-45f);
  const __m256i off = _mm256_set1_epi32(offset - kRaise);
  const __m256 sc = _mm256_set1_ps(magnitude);
  float* y = reinterpret_cast<float*>(out);
  uint32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256 a = dequantize8(_mm256_sub_epi32(widened<kSigned>(in + i), off), sc, push);
    const __m256 b = dequantize8(_mm256_sub_epi32(widened<kSigned>(in + i + 8), off), sc, push);
    _mm256_storeu_ps(y + i, a);
    _mm256_storeu_ps(y + i + 8, b);
  }
  for (; i < n; ++i) out[i] = one(in[i]);
}

bool fma_covered(int32_t e) {
  return e >= 46 && e <= 238 && kora::use_avx2() && kdu::movement::cpu_has_fma();
}

float magnitude_of(int32_t e, uint32_t mantissa23) { return std::bit_cast<float>((uint32_t(e) << 23) | mantissa23); }

}  // namespace

bool kdu::quant::dequantize_x8_run_avx2(uint32_t* out, uint8_t const* in, uint32_t n, X8Record const& r) {
  const int32_t e = r.exponent - 8;
  // Codes 0..255 (after the flip) minus the offset, within 16 bits.
  if (r.offset < 255 - 32767 || r.offset > 32768 || !fma_covered(e)) return false;
  const float magnitude = magnitude_of(e, r.mantissa & 0x7FFFFFu);
  auto one = [&r](uint8_t c) { return dequantize_x8_one(c, r); };
  if (r.flip != 0) {
    dequantize_run<true>(out, in, n, r.offset, magnitude, one);
  } else {
    dequantize_run<false>(out, in, n, r.offset, magnitude, one);
  }
  return true;
}

bool kdu::quant::dequantize_x16_run_avx2(uint32_t* out, uint16_t const* in, uint32_t n, X16Record const& r) {
  const int32_t e = r.exponent - 16;
  if (!fma_covered(e)) return false;
  const float magnitude = magnitude_of(e, (r.mantissa >> 7) & 0x7FFFFFu);
  auto one = [&r](uint16_t c) { return dequantize_x16_one(c, r); };
  if (r.flip != 0) {
    dequantize_run<true>(out, in, n, int32_t(r.offset), magnitude, one);
  } else {
    dequantize_run<false>(out, in, n, int32_t(r.offset), magnitude, one);
  }
  return true;
}

namespace {

template <bool kRoundsDifference>
KDU_AVX2_F16C inline __m128i halves8(uint8_t const* p, __m256i off, __m256 sc);

// To half: code - offset (rounded to half where it can reach 2048 in
// magnitude), times the scale, rounded to half; 8 codes at a time.
template <bool kRoundsDifference>
KDU_AVX2_F16C void dequantize_hf_run(uint16_t* out, uint8_t const* in, uint32_t n, int32_t o, float s_half) {
  const __m256i off = _mm256_set1_epi32(o);
  const __m256 sc = _mm256_set1_ps(s_half);
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), halves8<kRoundsDifference>(in + i, off, sc));
  for (; i < n; ++i) out[i] = kdu::quant::dequantize_u8_hf_one(in[i], o, s_half);
}

// 8 codes to 8 halves.
template <bool kRoundsDifference>
KDU_AVX2_F16C inline __m128i halves8(uint8_t const* p, __m256i off, __m256 sc) {
  constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
  const __m128i c = _mm_loadl_epi64(reinterpret_cast<__m128i const*>(p));
  __m256 d = _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_cvtepu8_epi32(c), off));
  if (kRoundsDifference) d = _mm256_cvtph_ps(_mm256_cvtps_ph(d, kNearest));
  return _mm256_cvtps_ph(_mm256_mul_ps(d, sc), kNearest);
}

// Columns 4 half .. 4 half + 3 of an 8-bit block (byte r 256 + c 32 + ch)
// into a 16-bit block (halfword r 128 + (c / 2) 64 + 2 ch + c % 2).
template <bool kRoundsDifference>
KDU_AVX2_F16C void dequantize_hf_block(uint16_t* block16, uint8_t const* block8, uint32_t half, int32_t o,
                                       float s_half) {
  const __m256i off = _mm256_set1_epi32(o);
  const __m256 sc = _mm256_set1_ps(s_half);
  for (uint32_t r = 0; r < 8; ++r)
    for (uint32_t pair = 0; pair < 2; ++pair) {
      uint8_t const* even = block8 + r * 256 + (half * 4 + 2 * pair) * 32;
      uint16_t* dst = block16 + r * 128 + pair * 64;
      for (uint32_t g = 0; g < 4; ++g) {
        const __m128i a = halves8<kRoundsDifference>(even + 8 * g, off, sc);
        const __m128i b = halves8<kRoundsDifference>(even + 32 + 8 * g, off, sc);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * g), _mm_unpacklo_epi16(a, b));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * g + 8), _mm_unpackhi_epi16(a, b));
      }
    }
}

bool hf_covered(float s_half) {
  return (std::bit_cast<uint32_t>(s_half) & 0x7FFFFFFFu) <= 0x7F800000u && kora::use_avx2() &&
         kdu::movement::cpu_has_f16c();
}

// Every difference within 2048 in magnitude is a half already.
bool difference_is_half(int32_t o) { return o >= 255 - 2048 && o <= 2048; }

}  // namespace

bool kdu::quant::dequantize_u8_hf_block_avx2(uint16_t* block16, uint8_t const* block8, uint32_t half, int32_t o,
                                              float s_half) {
  if (!hf_covered(s_half)) return false;
  if (difference_is_half(o)) {
    dequantize_hf_block<false>(block16, block8, half, o, s_half);
  } else {
    dequantize_hf_block<true>(block16, block8, half, o, s_half);
  }
  return true;
}

bool kdu::quant::dequantize_u8_hf_run_avx2(uint16_t* out, uint8_t const* in, uint32_t n, int32_t o, float s_half) {
  if (!hf_covered(s_half)) return false;
  if (difference_is_half(o)) {
    dequantize_hf_run<false>(out, in, n, o, s_half);
  } else {
    dequantize_hf_run<true>(out, in, n, o, s_half);
  }
  return true;
}

namespace {

KDU_AVX2_F16C void dequantize_u16_hf_run(uint16_t* out, uint16_t const* in, uint32_t n, int32_t o, float s) {
  constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
  const __m256i off = _mm256_set1_epi32(o);
  const __m256 sc = _mm256_set1_ps(s);
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<__m128i const*>(in + i));
    const __m256 d = _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_cvtepu16_epi32(c), off));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_cvtps_ph(_mm256_mul_ps(d, sc), kNearest));
  }
  for (; i < n; ++i) out[i] = kdu::quant::dequantize_u16_hf_one(in[i], o, s);
}

}  // namespace

// Every 16-bit difference is exact in float.
bool kdu::quant::dequantize_u16_hf_run_avx2(uint16_t* out, uint16_t const* in, uint32_t n, int32_t o, float s) {
  if (!hf_covered(s)) return false;
  dequantize_u16_hf_run(out, in, n, o, s);
  return true;
}
