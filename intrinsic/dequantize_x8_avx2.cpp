// AVX2 form of 8-bit dequantisation to float32 over flat runs, 8 codes at a
// time.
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
#include "dequantize_x8.h"
#include "vector_form.h"

#define KDU_AVX2_FMA __attribute__((target("avx2,fma")))

namespace {

template <bool kSigned>
KDU_AVX2_FMA inline __m256i widened(uint8_t const* p) {
  const __m128i c = _mm_loadl_epi64(reinterpret_cast<__m128i const*>(p));
  return kSigned ? _mm256_cvtepi8_epi32(c) : _mm256_cvtepu8_epi32(c);
}

// The results of 8 differences d (as int32).
KDU_AVX2_FMA inline __m256 dequantize8(__m256i d, __m256 scale, __m256 push) {
  const __m256 x = _mm256_cvtepi32_ps(d);
  return _mm256_fmadd_ps(x, scale, _mm256_mul_ps(x, push));
}

// Signed codes by sign extension: (c ^ 0x80) - (o + 128) = int8(c) - o.
template <bool kSigned>
KDU_AVX2_FMA void dequantize_run(uint32_t* out, uint8_t const* in, uint32_t n, kdu::quant::X8Record const& r,
                                 float magnitude) {
  const __m256 push = _mm256_set1_ps(magnitude * 0x1p-45f);
  const __m256i off = _mm256_set1_epi32(kSigned ? r.offset - 128 : r.offset);
  const __m256 sc = _mm256_set1_ps(magnitude);
  float* y = reinterpret_cast<float*>(out);
  uint32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256 a = dequantize8(_mm256_sub_epi32(widened<kSigned>(in + i), off), sc, push);
    const __m256 b = dequantize8(_mm256_sub_epi32(widened<kSigned>(in + i + 8), off), sc, push);
    _mm256_storeu_ps(y + i, a);
    _mm256_storeu_ps(y + i + 8, b);
  }
  for (; i < n; ++i) out[i] = kdu::quant::dequantize_x8_one(in[i], r);
}

}  // namespace

bool kdu::quant::dequantize_x8_run_avx2(uint32_t* out, uint8_t const* in, uint32_t n, X8Record const& r) {
  const int32_t e = r.exponent - 8;
  // Codes 0..255 (after the flip) minus the offset, within 16 bits.
  if (e < 46 || e > 238 || r.offset < 255 - 32767 || r.offset > 32768) return false;
  if (!kora::use_avx2() || !kdu::movement::cpu_has_fma()) return false;
  const float magnitude = std::bit_cast<float>((uint32_t(e) << 23) | (r.mantissa & 0x7FFFFFu));
  if (r.flip != 0) {
    dequantize_run<true>(out, in, n, r, magnitude);
  } else {
    dequantize_run<false>(out, in, n, r, magnitude);
  }
  return true;
}
