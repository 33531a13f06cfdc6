// AVX2 form of the fixed-point float-to-16-bit quantisation, 8 values at a
// time, each step of the element form in 32-bit lanes: the shift by the
// exponent distance with vpsravd; the Q31 product as 64-bit products of
// the even and odd lanes (|x M| stays below 2^62, so the result fits 32
// bits and its low half is read from a logical shift); the rounding to 1/64
// as (v >> 6) + bit 5 of v, which cannot overflow; the offset added in whole
// units (held to 2^30 so the sum stays inside 32 bits); the unsigned pack's
// saturation to 0..65535, then the sign flip of signed outputs.
#include <immintrin.h>

#include <cstdint>

#include "quantize_x16.h"
#include "vector_form.h"

#define KDU_AVX2 __attribute__((target("avx2")))

namespace {

struct X16Lanes {
  __m256i maxmag, emax, mult, bias, offset;
};

KDU_AVX2 inline __m256i quantize8_x16(__m256i b, X16Lanes const& c) {
  const __m256i a = _mm256_min_epi32(_mm256_and_si256(b, _mm256_set1_epi32(0x7FFFFFFF)), c.maxmag);
  const __m256i e = _mm256_srai_epi32(a, 23);
  const __m256i k0 = _mm256_blendv_epi8(_mm256_sub_epi32(c.emax, e), _mm256_set1_epi32(31),
                                        _mm256_cmpeq_epi32(e, _mm256_setzero_si256()));
  const __m256i k = _mm256_min_epi32(_mm256_max_epi32(k0, _mm256_setzero_si256()), _mm256_set1_epi32(31));
  const __m256i mant = _mm256_add_epi32(_mm256_set1_epi32(0x40000000),
                                        _mm256_slli_epi32(_mm256_and_si256(a, _mm256_set1_epi32(0x7FFFFF)), 7));
  const __m256i sg = _mm256_srai_epi32(b, 31);
  const __m256i x = _mm256_srav_epi32(_mm256_xor_si256(_mm256_add_epi32(mant, sg), sg), k);
  const __m256i even = _mm256_srli_epi64(_mm256_add_epi64(_mm256_mul_epi32(x, c.mult), c.bias), 31);
  const __m256i odd = _mm256_srli_epi64(_mm256_add_epi64(_mm256_mul_epi32(_mm256_srli_epi64(x, 32), c.mult), c.bias), 31);
  const __m256i v = _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
  const __m256i units = _mm256_add_epi32(_mm256_srai_epi32(v, 6), _mm256_and_si256(_mm256_srai_epi32(v, 5), _mm256_set1_epi32(1)));
  return _mm256_add_epi32(units, c.offset);
}

KDU_AVX2 void quantize_x16_run(uint16_t* out, uint32_t const* in, uint32_t n, kdu::quant::X16Params const& p) {
  X16Lanes c;
  c.maxmag = _mm256_set1_epi32(int32_t(p.maxmag));
  c.emax = _mm256_set1_epi32(int32_t((p.maxmag >> 23) & 0xFFu));
  c.mult = _mm256_set1_epi64x(int64_t(p.mult));
  c.bias = _mm256_set1_epi64x(int64_t(1) << 30);
  c.offset = _mm256_set1_epi32(int32_t(p.offset));
  const __m256i flip = _mm256_set1_epi16(int16_t(p.flip));
  uint32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i a = quantize8_x16(_mm256_loadu_si256(reinterpret_cast<__m256i const*>(in + i)), c);
    const __m256i b = quantize8_x16(_mm256_loadu_si256(reinterpret_cast<__m256i const*>(in + i + 8)), c);
    // The pack interleaves the two vectors by lane.
    const __m256i q = _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_xor_si256(q, flip));
  }
  for (; i < n; ++i) out[i] = kdu::quant::quantize_x16_one(in[i], p);
}

}  // namespace

bool kdu::quant::quantize_x16_run_avx2(uint16_t* out, uint32_t const* in, uint32_t n, X16Params const& p) {
  if (p.offset > (int64_t(1) << 30) || p.offset < -(int64_t(1) << 30) || !kora::use_avx2()) return false;
  quantize_x16_run(out, in, n, p);
  return true;
}
