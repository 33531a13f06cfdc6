// Float-output softmax kernels over flat 8-bit and 16-bit rows (contract and
// precision: kernels/softmax.h). The 8-bit row kernel has an AVX2 form and
// the 16-bit row kernel an AVX-512 form, chosen once at run time, whose
// results equal the plain forms' bit for bit.
// GCC 12 reports the undefined registers of its own intrinsic headers.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <bit>
#include <cstdint>
#include <cstring>

#include "asm/cpu_features.h"
#include "intrinsic/softmax_exp2.h"
#include "kernels/softmax.h"

namespace {

using namespace kdu::softmax_detail;

constexpr float kNegLn2 = -0.693147180559945309f;
// Element i of a row is summed into lane i % 32, which is four vectors of eight floats. The plain
// and vector forms share this layout, so the value cannot change without reworking s0 to s3 in the
// vector kernels.
constexpr uint32_t kLanes = 32;

// k = sb / -ln 2 with its sign dropped; the sign picks the reference code.
inline float k_of(float sb) {
  const float k = sb / kNegLn2;
  return k < 0.0f ? -k : k;
}

// The 32 per-lane partial sums folded pairwise (lanes 1 apart, then 2, 4, 8, 16).
inline float fold_lanes(float* s) {
  // Float addition depends on its order, so bit-equal results need this exact one: (s0 + s1) + (s2
  // + s3) and so on upward. The array is overwritten and the total ends up in s[0].
  for (uint32_t dist = 1; dist < kLanes; dist *= 2)
    for (uint32_t i = 0; i + dist < kLanes; i += 2 * dist) s[i] = s[i] + s[i + dist];
  return s[0];
}

template <typename T>
T reference_code(const T* in, int32_t depth, bool smallest) {
  T r = in[0];
  for (int32_t i = 1; i < depth; ++i) r = smallest ? (in[i] < r ? in[i] : r) : (in[i] > r ? in[i] : r);
  return r;
}

inline uint32_t diff(uint32_t x, uint32_t ref) { return x > ref ? x - ref : ref - x; }

// Two passes over out: the first stores the raw exponentials and gathers the lane sums, the second
// scales by one reciprocal. The reference element has difference 0, for which both exponential
// functions give exactly 1.0, so the sum is at least 1 and the division never meets 0. The vector
// row kernels have to repeat these operations in this order to match bit for bit.
template <typename T, typename P, uint32_t (*ExpBits)(P const&, uint32_t)>
void row_plain(float* out, const T* in, float sb, int32_t depth, P const& p) {
  if (depth <= 0) return;
  const T ref = reference_code(in, depth, sb < 0.0f);
  float lanes[kLanes] = {};
  for (int32_t i = 0; i < depth; ++i) {
    const float e = std::bit_cast<float>(ExpBits(p, diff(in[i], ref)));
    out[i] = e;
    lanes[uint32_t(i) % kLanes] += e;
  }
  const float r = 1.0f / fold_lanes(lanes);
  for (int32_t i = 0; i < depth; ++i) out[i] = out[i] * r;
}

// ---- AVX2 form of the 8-bit row kernel ----

#define KDU_AVX2_FN __attribute__((target("avx2")))

// exp8_bits for eight differences (int32 lanes). m x d fits 32 bits (|m| < 2^23, d < 256).
KDU_AVX2_FN inline __m256i exp8_bits_avx2(__m256i d, __m256i m, int32_t s) {
  const __m256i prod = _mm256_mullo_epi32(m, d);
  __m256i t;
  if (s >= 0) {
    // Bits lost at the top do not matter, because the mask below keeps bits 1 to 14 only.
    t = _mm256_sll_epi32(prod, _mm_cvtsi32_si128(s));
  } else {
    t = _mm256_sra_epi32(prod, _mm_cvtsi32_si128(-s > 31 ? 31 : -s));
  }
  const __m256i f = _mm256_and_si256(t, _mm256_set1_epi32(0x7FFE));
  // n = prod shifted by s - 15, saturated to 16 bits; then the biased exponent clamped to 0..255.
  const int32_t sn = s - 15;
  __m256i n;
  if (sn >= 0) {
    // prod <= 0; a left shift by sn saturates below -32768 quickly: clamp prod first.
    const __m256i lim = _mm256_set1_epi32(sn >= 16 ? -1 : -(32768 >> sn));
    // Without this clamp the left shift could drop high bits and wrap to a small value. At sn = 3
    // the limit is -4096: a product of -5000 becomes -4096 and shifts to exactly -32768.
    const __m256i c = _mm256_max_epi32(prod, lim);
    n = _mm256_sll_epi32(c, _mm_cvtsi32_si128(sn > 16 ? 16 : sn));
    n = _mm256_max_epi32(n, _mm256_set1_epi32(-32768));
    // a nonzero prod with sn >= 16 is below -32768
    if (sn >= 16) n = _mm256_blendv_epi8(_mm256_setzero_si256(), _mm256_set1_epi32(-32768),
                                         _mm256_cmpgt_epi32(_mm256_setzero_si256(), prod));
  } else {
    n = _mm256_sra_epi32(prod, _mm_cvtsi32_si128(-sn > 31 ? 31 : -sn));
    n = _mm256_max_epi32(n, _mm256_set1_epi32(-32768));
  }
  // The product is never positive, so n + 127 is at most 127, and a difference of 0 gives 127 and
  // thus 1.0. With k = 1 and d = 1, m is -4194304 and s is -7: f is 0, n is -4194304 >> 22 = -1,
  // the field is 126 and the result 0.5.
  __m256i e = _mm256_add_epi32(n, _mm256_set1_epi32(127));
  e = _mm256_max_epi32(e, _mm256_setzero_si256());
  e = _mm256_min_epi32(e, _mm256_set1_epi32(255));
  // Q15 polynomial: r(a b) = (2 a b + 0x8000) >> 16, |values| < 2^15 so no saturation is reached.
  const __m256i rnd = _mm256_set1_epi32(0x8000);
  auto rq = [&](__m256i a, __m256i b) KDU_AVX2_FN {
    return _mm256_srai_epi32(_mm256_add_epi32(_mm256_slli_epi32(_mm256_mullo_epi32(a, b), 1), rnd), 16);
  };
  __m256i y = _mm256_add_epi32(rq(f, _mm256_set1_epi32(0x0928)), _mm256_set1_epi32(0x1E75));
  y = _mm256_add_epi32(rq(f, y), _mm256_set1_epi32(0x5863));
  y = rq(f, y);
  // y is below 2^15, so y << 8 fills fraction bits 8 to 22 and stays clear of the exponent field.
  // At an exponent field of 0 the fraction is kept, so a very distant code may give a tiny
  // subnormal instead of 0.
  return _mm256_or_si256(_mm256_slli_epi32(e, 23), _mm256_slli_epi32(y, 8));
}

// The end of a row: the four lane-sum vectors of the whole 32-element
// steps, the exponentials of the elements after them (tail(k)), the folded
// sum and the scaling by its reciprocal, as the plain form does them.
template <typename Tail>
KDU_AVX2_FN inline void finish_row(float* out, int32_t i, int32_t depth, __m256 s0, __m256 s1, __m256 s2, __m256 s3,
                                   Tail const& tail) {
  alignas(32) float lanes[kLanes];
  _mm256_store_ps(lanes, s0);
  _mm256_store_ps(lanes + 8, s1);
  _mm256_store_ps(lanes + 16, s2);
  _mm256_store_ps(lanes + 24, s3);
  // i enters as a multiple of 32, so the tail goes on in the lane order of the plain form: at
  // depth 40, elements 32 to 39 are added to lanes 0 to 7.
  for (; i < depth; ++i) {
    const float e = tail(i);
    out[i] = e;
    lanes[uint32_t(i) % kLanes] += e;
  }
  const float r = 1.0f / fold_lanes(lanes);
  const __m256 rv = _mm256_set1_ps(r);
  i = 0;
  for (; i + 8 <= depth; i += 8) _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_loadu_ps(out + i), rv));
  for (; i < depth; ++i) out[i] = out[i] * r;
}

KDU_AVX2_FN void row_u8_avx2(float* out, const uint8_t* in, float sb, int32_t depth) {
  if (depth <= 0) return;
  const bool smallest = sb < 0.0f;
  // Reference code.
  uint32_t ref;
  {
    // Seeding with in[0] keeps the result right for rows shorter than 32, where the vector loop
    // does not run and the scalar loop below scans the whole row.
    __m256i acc = _mm256_set1_epi8(char(in[0]));
    int32_t i = 0;
    for (; i + 32 <= depth; i += 32) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
      acc = smallest ? _mm256_min_epu8(acc, v) : _mm256_max_epu8(acc, v);
    }
    alignas(32) uint8_t b[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(b), acc);
    uint8_t r = b[0];
    for (int k = 1; k < 32; ++k) r = smallest ? (b[k] < r ? b[k] : r) : (b[k] > r ? b[k] : r);
    for (; i < depth; ++i) r = smallest ? (in[i] < r ? in[i] : r) : (in[i] > r ? in[i] : r);
    ref = r;
  }
  const Exp8 p = exp8_params(k_of(sb));
  const __m256i m = _mm256_set1_epi32(p.m);
  const __m256i refv = _mm256_set1_epi32(int32_t(ref));
  __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
  int32_t i = 0;
  for (; i + 32 <= depth; i += 32) {
    const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    // Widening the 32 codes in memory order sends e0 to lanes 0 to 7, e1 to 8 to 15, e2 to 16 to
    // 23 and e3 to 24 to 31, the same lane per element as in row_plain.
    const __m256i x0 = _mm256_cvtepu8_epi32(_mm256_castsi256_si128(raw));
    const __m256i x1 = _mm256_cvtepu8_epi32(_mm_srli_si128(_mm256_castsi256_si128(raw), 8));
    const __m256i x2 = _mm256_cvtepu8_epi32(_mm256_extracti128_si256(raw, 1));
    const __m256i x3 = _mm256_cvtepu8_epi32(_mm_srli_si128(_mm256_extracti128_si256(raw, 1), 8));
    const __m256 e0 = _mm256_castsi256_ps(exp8_bits_avx2(_mm256_abs_epi32(_mm256_sub_epi32(x0, refv)), m, p.s));
    const __m256 e1 = _mm256_castsi256_ps(exp8_bits_avx2(_mm256_abs_epi32(_mm256_sub_epi32(x1, refv)), m, p.s));
    const __m256 e2 = _mm256_castsi256_ps(exp8_bits_avx2(_mm256_abs_epi32(_mm256_sub_epi32(x2, refv)), m, p.s));
    const __m256 e3 = _mm256_castsi256_ps(exp8_bits_avx2(_mm256_abs_epi32(_mm256_sub_epi32(x3, refv)), m, p.s));
    _mm256_storeu_ps(out + i, e0);
    _mm256_storeu_ps(out + i + 8, e1);
    _mm256_storeu_ps(out + i + 16, e2);
    _mm256_storeu_ps(out + i + 24, e3);
    s0 = _mm256_add_ps(s0, e0);
    s1 = _mm256_add_ps(s1, e1);
    s2 = _mm256_add_ps(s2, e2);
    s3 = _mm256_add_ps(s3, e3);
  }
  // The tail uses the element function exp8_bits, so that function and exp8_bits_avx2 must change
  // together, or the last depth % 32 outputs would follow another rule.
  finish_row(out, i, depth, s0, s1, s2, s3, [&](int32_t k) { return std::bit_cast<float>(exp8_bits(p, diff(in[k], ref))); });
}

// ---- AVX-512 form of the 16-bit row kernel ----
// Eight 64-bit lanes carry exp16_bits exactly: every product is taken at
// full width, every shift and clamp is the element form's.

#define KDU_AVX512_FN __attribute__((target("avx512f,avx2")))

// Worked with k = 1 (E = 127) and d = 1: prod is -2^30 >> 16 = -16384, s1 = 17 makes it -2^31,
// whose low 31 bits f are 0, and s2 = -14 makes n = -1, so the field is 126 and the result 0.5.
KDU_AVX512_FN inline __m256 exp16_8(__m128i d16, Exp16 const& p) {
  const __m512i d = _mm512_cvtepu16_epi64(d16);
  // m fits a signed 32-bit word: -(2^30) - (M << 7) with M < 2^23.
  const __m512i prod = _mm512_srai_epi64(_mm512_mul_epi32(_mm512_set1_epi64(p.m), d), 16);
  const int32_t s1 = p.E - 110, s2 = p.E - 141;
  // Vector shift counts past 63 give 0 to the left and the sign fill to the right. After the mask
  // this equals shift_signed, whose saturated INT64_MIN also has its low 31 bits clear.
  const __m512i f = _mm512_and_si512(
      s1 >= 0 ? _mm512_sll_epi64(prod, _mm_cvtsi32_si128(s1)) : _mm512_sra_epi64(prod, _mm_cvtsi32_si128(-s1)),
      _mm512_set1_epi64(0x7FFFFFFF));
  __m512i n;
  if (s2 >= 63) {
    // The element form saturates: any nonzero (negative) product is far below -1000.
    n = _mm512_maskz_mov_epi64(_mm512_cmpneq_epi64_mask(prod, _mm512_setzero_si512()), _mm512_set1_epi64(-1000));
  } else {
    n = s2 >= 0 ? _mm512_sll_epi64(prod, _mm_cvtsi32_si128(s2)) : _mm512_sra_epi64(prod, _mm_cvtsi32_si128(-s2));
  }
  n = _mm512_max_epi64(n, _mm512_set1_epi64(-1000));
  __m512i e = _mm512_add_epi64(n, _mm512_set1_epi64(127));
  e = _mm512_min_epi64(_mm512_max_epi64(e, _mm512_setzero_si512()), _mm512_set1_epi64(255));
  // Q31 steps: all operands are non-negative and below 2^32, so the unsigned
  // 32 x 32 product is exact; results above the int32 range saturate.
  const __m512i half = _mm512_set1_epi64(int64_t(1) << 30);
  const __m512i top = _mm512_set1_epi64(INT32_MAX);
  auto rq = [&](__m512i a, __m512i b) KDU_AVX512_FN {
    return _mm512_min_epi64(_mm512_srli_epi64(_mm512_add_epi64(_mm512_mul_epu32(a, b), half), 31), top);
  };
  __m512i y = _mm512_add_epi64(rq(f, _mm512_set1_epi64(0x0928786F)), _mm512_set1_epi64(0x1E74B4C8));
  y = _mm512_add_epi64(rq(f, y), _mm512_set1_epi64(0x5862D2C9));
  y = rq(f, y);
  // rq caps y at 2^31 - 1, so y >> 8 fits the 23 fraction bits and the addition cannot carry into
  // the exponent. The sum fits 32 bits, so the narrowing below drops nothing.
  const __m512i bits = _mm512_add_epi64(_mm512_slli_epi64(e, 23), _mm512_srli_epi64(y, 8));
  return _mm256_castsi256_ps(_mm512_cvtepi64_epi32(bits));
}

KDU_AVX512_FN void row_u16_avx512(float* out, const uint16_t* in, float sb, int32_t depth) {
  if (depth <= 0) return;
  const bool smallest = sb < 0.0f;
  uint32_t ref;
  {
    __m256i acc = _mm256_set1_epi16(short(in[0]));
    int32_t i = 0;
    for (; i + 16 <= depth; i += 16) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
      acc = smallest ? _mm256_min_epu16(acc, v) : _mm256_max_epu16(acc, v);
    }
    alignas(32) uint16_t b[16];
    _mm256_store_si256(reinterpret_cast<__m256i*>(b), acc);
    uint16_t r = b[0];
    for (int k = 1; k < 16; ++k) r = smallest ? (b[k] < r ? b[k] : r) : (b[k] > r ? b[k] : r);
    for (; i < depth; ++i) r = smallest ? (in[i] < r ? in[i] : r) : (in[i] > r ? in[i] : r);
    ref = r;
  }
  const Exp16 p = exp16_params(k_of(sb));
  const __m128i refv = _mm_set1_epi16(short(ref));
  __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
  auto exps = [&](const uint16_t* q) KDU_AVX512_FN {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    // Larger minus smaller gives the unsigned distance across the full 16-bit range: code 5
    // against reference 65535 gives 65530, which would not fit a signed 16-bit lane.
    return exp16_8(_mm_sub_epi16(_mm_max_epu16(x, refv), _mm_min_epu16(x, refv)), p);
  };
  int32_t i = 0;
  for (; i + 32 <= depth; i += 32) {
    const __m256 e0 = exps(in + i), e1 = exps(in + i + 8), e2 = exps(in + i + 16), e3 = exps(in + i + 24);
    _mm256_storeu_ps(out + i, e0);
    _mm256_storeu_ps(out + i + 8, e1);
    _mm256_storeu_ps(out + i + 16, e2);
    _mm256_storeu_ps(out + i + 24, e3);
    s0 = _mm256_add_ps(s0, e0);
    s1 = _mm256_add_ps(s1, e1);
    s2 = _mm256_add_ps(s2, e2);
    s3 = _mm256_add_ps(s3, e3);
  }
  finish_row(out, i, depth, s0, s1, s2, s3, [&](int32_t k) { return std::bit_cast<float>(exp16_bits(p, diff(in[k], ref))); });
}

bool use_avx512() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

bool use_avx2() { return kdu::movement::cpu_has_avx2(); }

// ---- small depths: per pixel, table reciprocal ----

constexpr float kRecip[16][4] = {
    {-0.88688f, 3.65641f, -5.65213f, 3.8826f},       {-0.702325f, 3.06939f, -5.02965f, 3.66254f},
    {-0.562315f, 2.59791f, -4.50036f, 3.46445f},     {-0.455681f, 2.21884f, -4.05113f, 3.28697f},
    {-0.372829f, 1.90879f, -3.66433f, 3.12611f},     {-0.307789f, 1.65314f, -3.32933f, 2.97977f},
    {-0.256244f, 1.44081f, -3.03775f, 2.84629f},     {-0.215208f, 1.26402f, -2.78385f, 2.72473f},
    {-0.182386f, 1.11647f, -2.56275f, 2.61428f},     {-0.155465f, 0.990437f, -2.36605f, 2.51194f},
    {-0.133224f, 0.882139f, -2.19026f, 2.41682f},    {-0.114848f, 0.789204f, -2.03358f, 2.32877f},
    {-0.09955f, 0.708964f, -1.89329f, 2.247f},       {-0.0866724f, 0.639002f, -1.76658f, 2.17051f},
    {-0.0758511f, 0.578176f, -1.65261f, 2.09932f},   {-0.0666356f, 0.524648f, -1.54897f, 2.03243f},
};

// Approximates 1 / S by writing S as x times 2^e with x in [1, 2): inv is 2^-e, built by
// subtracting exponent fields, and a cubic picked by which of 16 equal segments x falls in
// approximates 1 / x. For S = 5, x is 1.25 and inv 0.25, the segment is 4, the cubic gives about
// 0.8 and the result is about 0.2. S has to be positive and normal; the softmax sums formed here
// are at least 1.
inline float table_recip(float S) {
  const uint32_t E = std::bit_cast<uint32_t>(S) & 0xFF800000u;
  const float inv = std::bit_cast<float>(0x7F000000u - E);
  const float x = S * inv;
  // Adding 16 puts the value in [16, 32), where the top four fraction bits of the float are its
  // whole part minus 16; for x = 1.25 the value is 20 and the index 4.
  const uint32_t i = (std::bit_cast<uint32_t>((x - 1.0f) * 15.999998f + 16.0f) >> 19) & 15u;
  const float* c = kRecip[i];
  const float r = ((c[0] * x + c[1]) * x + c[2]) * x + c[3];
  return r * inv;
}

// exps and sums hold 32 elements, so depth must not exceed 32. The sum runs in plain element
// order, unlike the 32-lane fold of the row kernel, and the reciprocal comes from table_recip
// rather than a division, so the two paths can differ in the last digits for the same row.
template <typename T, typename P, uint32_t (*ExpBits)(P const&, uint32_t)>
void rows_smalld(float* out, const T* in, float sb, int32_t depth, int32_t npix, P const& p) {
  float exps[32];
  float sums[32];
  for (int32_t px = 0; px < npix; ++px) {
    const T* row = in + int64_t(px) * depth;
    const T ref = reference_code(row, depth, sb < 0.0f);
    float s = 0.0f;
    for (int32_t i = 0; i < depth; ++i) {
      exps[i] = std::bit_cast<float>(ExpBits(p, diff(row[i], ref)));
      s = s + exps[i];
    }
    for (int32_t i = 0; i < depth; ++i) sums[i] = s;
    // The call advances out by depth, which places the next pixel directly behind this one. It
    // takes a sum per element, so the pixel's sum is repeated depth times above.
    softmax_recip_scale_f32(&out, uint32_t(depth), exps, sums);
  }
}


// ---- vector forms of the small-depth and depth-2 kernels ----
// Exponentials eight at a time; the pixel's sum is still taken in element
// order and its reciprocal once, so the results equal the element forms'.

KDU_AVX2_FN void rows_smalld_u8_avx2(float* out, const uint8_t* in, float sb, int32_t depth, int32_t npix,
                                     Exp8 const& p) {
  const __m256i m = _mm256_set1_epi32(p.m);
  for (int32_t px = 0; px < npix; ++px) {
    const uint8_t* row = in + int64_t(px) * depth;
    const uint32_t ref = reference_code(row, depth, sb < 0.0f);
    alignas(32) uint8_t codes[32];
    // The row is copied into a buffer padded with the reference so that steps of eight never read
    // past the input. At depth 5 eight codes are processed; the three extra ones have difference 0
    // and give 1.0, but neither the sum nor the final copy includes them.
    std::memset(codes, int(ref), sizeof codes);
    std::memcpy(codes, row, size_t(depth));
    const __m256i refv = _mm256_set1_epi32(int32_t(ref));
    alignas(32) float exps[32];
    for (int32_t i = 0; i < depth; i += 8) {
      const __m256i x = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes + i)));
      _mm256_store_ps(exps + i, _mm256_castsi256_ps(exp8_bits_avx2(_mm256_abs_epi32(_mm256_sub_epi32(x, refv)), m, p.s)));
    }
    float s = 0.0f;
    for (int32_t i = 0; i < depth; ++i) s = s + exps[i];
    // One reciprocal per pixel equals the per-element table_recip calls of the plain form, as
    // these all receive the same sum.
    const __m256 r = _mm256_set1_ps(table_recip(s));
    for (int32_t i = 0; i < depth; i += 8) _mm256_store_ps(exps + i, _mm256_mul_ps(_mm256_load_ps(exps + i), r));
    std::memcpy(out + int64_t(px) * depth, exps, size_t(depth) * 4);
  }
}

KDU_AVX512_FN void rows_smalld_u16_avx512(float* out, const uint16_t* in, float sb, int32_t depth, int32_t npix,
                                          Exp16 const& p) {
  for (int32_t px = 0; px < npix; ++px) {
    const uint16_t* row = in + int64_t(px) * depth;
    const uint32_t ref = reference_code(row, depth, sb < 0.0f);
    alignas(16) uint16_t codes[32];
    for (auto& c : codes) c = uint16_t(ref);
    // As in the 8-bit form, lanes past depth hold the reference and stay out of the sum and the
    // copy.
    std::memcpy(codes, row, size_t(depth) * 2);
    const __m128i refv = _mm_set1_epi16(short(ref));
    alignas(32) float exps[32];
    for (int32_t i = 0; i < depth; i += 8) {
      const __m128i x = _mm_load_si128(reinterpret_cast<const __m128i*>(codes + i));
      _mm256_store_ps(exps + i, exp16_8(_mm_sub_epi16(_mm_max_epu16(x, refv), _mm_min_epu16(x, refv)), p));
    }
    float s = 0.0f;
    for (int32_t i = 0; i < depth; ++i) s = s + exps[i];
    const __m256 r = _mm256_set1_ps(table_recip(s));
    for (int32_t i = 0; i < depth; i += 8) _mm256_store_ps(exps + i, _mm256_mul_ps(_mm256_load_ps(exps + i), r));
    std::memcpy(out + int64_t(px) * depth, exps, size_t(depth) * 4);
  }
}

// Pairs: each element's partner is its neighbour within the pair.
KDU_AVX512_FN uint32_t d2_u16_avx512(float* out, const uint16_t* in, float sb, uint32_t count) {
  const Exp16 p = exp16_params(k_of(sb));
  const bool smallest = sb < 0.0f;
  const __m256 one = _mm256_set1_ps(1.0f);
  uint32_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    // 0xB1 swaps neighbours within each pair, so both lanes of a pair see the same two codes and
    // pick the same reference.
    const __m128i partner = _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xB1), 0xB1);
    const __m128i ref = smallest ? _mm_min_epu16(x, partner) : _mm_max_epu16(x, partner);
    const __m256 e = exp16_8(_mm_sub_epi16(_mm_max_epu16(x, ref), _mm_min_epu16(x, ref)), p);
    // Both lanes add the same two exponentials in opposite order, which gives the same float, so r
    // matches the single reciprocal of the plain form.
    const __m256 r = _mm256_div_ps(one, _mm256_add_ps(e, _mm256_permute_ps(e, 0xB1)));
    _mm256_storeu_ps(out + i, _mm256_mul_ps(e, r));
  }
  return i;
}

}  // namespace

namespace kdu::kernels {
void softmax_withbeta_row_u8_f32_plain(float* out, const uint8_t* in, float sb, int32_t depth) {
  row_plain<uint8_t, Exp8, exp8_bits>(out, in, sb, depth, exp8_params(k_of(sb)));
}
void softmax_withbeta_row_u16_f32_plain(float* out, const uint16_t* in, float sb, int32_t depth) {
  row_plain<uint16_t, Exp16, exp16_bits>(out, in, sb, depth, exp16_params(k_of(sb)));
}
// Depths 3 to 32 only (the callers fall back to the row kernel otherwise).
void softmax_withbeta_rows_smalld_u8_f32_plain(float* out, const uint8_t* in, float sb, int32_t depth, int32_t npix) {
  // This double quotient can round differently from k_of, so it must stay the same expression as
  // in softmax_withbeta_rows_smalld_u8_f32, or the plain and AVX2 results would part.
  const float k = float(double(sb) / 0.693147180559945309);
  rows_smalld<uint8_t, Exp8, exp8_bits>(out, in, sb, depth, npix, exp8_params(k < 0.0f ? -k : k));
}
void softmax_withbeta_rows_smalld_u16_f32_plain(float* out, const uint16_t* in, float sb, int32_t depth,
                                                int32_t npix) {
  rows_smalld<uint16_t, Exp16, exp16_bits>(out, in, sb, depth, npix, exp16_params(k_of(sb)));
}
}  // namespace kdu::kernels

extern "C" {

void softmax_withbeta_row_u8_f32(float* out, const uint8_t* in, float sb, int32_t depth) {
  if (use_avx2()) {
    row_u8_avx2(out, in, sb, depth);
  } else {
    kdu::kernels::softmax_withbeta_row_u8_f32_plain(out, in, sb, depth);
  }
}

void softmax_withbeta_row_u16_f32(float* out, const uint16_t* in, float sb, int32_t depth) {
  if (use_avx512()) {
    row_u16_avx512(out, in, sb, depth);
  } else {
    kdu::kernels::softmax_withbeta_row_u16_f32_plain(out, in, sb, depth);
  }
}

void softmax_recip_scale_f32(float** out_ptr, uint32_t count, const float* exps, const float* sums) {
  float* o = *out_ptr;
  for (uint32_t i = 0; i < count; ++i) o[i] = exps[i] * table_recip(sums[i]);
  *out_ptr = o + count;
}

void softmax_withbeta_rows_smalld_u8_f32(float* out, const uint8_t* in, float sb, int32_t depth, int32_t npix) {
  // Outside 3 to 32 the pixels go through the row kernel one by one, with a true division; above
  // 32 the fixed buffers would overflow. A depth of 0 or less writes nothing.
  if (depth < 3 || depth > 32) {
    for (int32_t px = 0; px < npix; ++px) softmax_withbeta_row_u8_f32(out + int64_t(px) * depth, in + int64_t(px) * depth, sb, depth);
    return;
  }
  // k in double precision, rounded back to float.
  const float k = float(double(sb) / 0.693147180559945309);
  if (use_avx2()) {
    rows_smalld_u8_avx2(out, in, sb, depth, npix, exp8_params(k < 0.0f ? -k : k));
  } else {
    kdu::kernels::softmax_withbeta_rows_smalld_u8_f32_plain(out, in, sb, depth, npix);
  }
}

void softmax_withbeta_rows_smalld_u16_f32(float* out, const uint16_t* in, float sb, int32_t depth, int32_t npix) {
  if (depth < 3 || depth > 32) {
    for (int32_t px = 0; px < npix; ++px) softmax_withbeta_row_u16_f32(out + int64_t(px) * depth, in + int64_t(px) * depth, sb, depth);
    return;
  }
  if (use_avx512()) {
    rows_smalld_u16_avx512(out, in, sb, depth, npix, exp16_params(k_of(sb)));
  } else {
    kdu::kernels::softmax_withbeta_rows_smalld_u16_f32_plain(out, in, sb, depth, npix);
  }
}

void softmax_d2_withbeta_u16_f32(float* out, const uint16_t* in, float sb, uint32_t count) {
  // The vector form returns how many elements it finished, a multiple of 8, so the plain form
  // resumes on a pair boundary. With count 11 the vector loop handles 8, the plain loop the pair
  // at 8 and 9, and the last element gets 1.0. Without AVX-512, i is 0 and the plain form does
  // all.
  uint32_t i = use_avx512() ? d2_u16_avx512(out, in, sb, count) : 0;
  kdu::kernels::softmax_d2_withbeta_u16_f32_plain(out + i, in + i, sb, count - i);
}

}  // extern "C"

void kdu::kernels::softmax_d2_withbeta_u16_f32_plain(float* out, const uint16_t* in, float sb, uint32_t count) {
  const Exp16 p = exp16_params(k_of(sb));
  const bool smallest = sb < 0.0f;
  uint32_t i = 0;
  for (; i + 2 <= count; i += 2) {
    const uint32_t a = in[i], b = in[i + 1];
    const uint32_t ref = smallest ? (a < b ? a : b) : (a > b ? a : b);
    const float e0 = std::bit_cast<float>(exp16_bits(p, diff(a, ref)));
    const float e1 = std::bit_cast<float>(exp16_bits(p, diff(b, ref)));
    const float r = 1.0f / (e0 + e1);
    out[i] = e0 * r;
    out[i + 1] = e1 * r;
  }
  if (i < count) out[i] = 1.0f;
}
