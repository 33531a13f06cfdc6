// The 8-bit code maps of the pad family: the affine forms fitted to a
// table of 256 codes (and checked against every code), the lookup, and
// their AVX2 forms.
#include "pad_code_map.h"

#include <immintrin.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <iterator>

#include "asm/avx2_primitives.h"
#include "vector_form.h"

namespace kora::pad_ops {

namespace {

// floor(255 * mul / 256) stays a positive 16-bit value.
constexpr int32_t kMaxMul = 32895;
constexpr int32_t kMaxShift = 7;  // 255 << 7 still fits a saturated 16-bit sum

// The sums u + add whose L lies in [lo, hi]: L = clamp(sat16(t) >> shift,
// 0, 255), so every sum below 1 << shift gives 0 and every sum from
// 255 << shift on gives 255.
struct SumRange {
  int32_t lo, hi;
};
SumRange sums_giving(int32_t lo, int32_t hi, int32_t shift) {
  return SumRange{lo <= 0 ? INT32_MIN / 2 : lo << shift, hi >= 255 ? INT32_MAX / 2 : ((hi + 1) << shift) - 1};
}

// An add that gives every code c an L of table[c] (or table[c] - 1 where
// spare), or false.
bool fit_add(uint8_t const (&table)[256], int32_t mul, int32_t shift, bool spare, int16_t& add) {
  int32_t lo = INT16_MIN, hi = INT16_MAX;
  for (int32_t c = 0; c < 256 && lo <= hi; ++c) {
    const int32_t u = (c * mul) >> 8, q = table[c];
    const SumRange r = sums_giving(spare && q > 0 ? q - 1 : q, q, shift);
    lo = std::max(lo, r.lo - u);
    hi = std::min(hi, r.hi - u);
  }
  if (lo > hi) return false;
  add = int16_t(lo + (hi - lo) / 2);
  return true;
}

// The multipliers worth trying at a shift: the slopes that keep the first
// and the last code strictly inside (0, 255) within the rounding the form
// allows; every multiplier when fewer than 8 codes lie inside.
void mul_range(uint8_t const (&table)[256], int32_t shift, bool spare, int32_t& lo, int32_t& hi) {
  int32_t c0 = -1, c1 = -1;
  for (int32_t c = 0; c < 256; ++c)
    if (table[c] > 0 && table[c] < 255) {
      if (c0 < 0) c0 = c;
      c1 = c;
    }
  lo = 1;
  hi = kMaxMul;
  if (c1 - c0 < 8) return;
  const int64_t rise = int64_t(table[c1]) - table[c0], run = c1 - c0, slack = spare ? 2 : 1;
  const int64_t unit = int64_t(1) << (shift + 8);
  // floor(c * mul / 256) is within one of c * mul / 256: 256 / run in mul.
  lo = int32_t(std::max<int64_t>(1, ((rise - slack) * unit - 256) / run - 1));
  hi = int32_t(std::min<int64_t>(kMaxMul, ((rise + slack) * unit + 256) / run + 1));
}

bool fit(uint8_t const (&table)[256], bool spare, ByteCodeMap& m) {
  for (int32_t shift = kMaxShift; shift >= 0; --shift) {
    int32_t lo, hi;
    mul_range(table, shift, spare, lo, hi);
    for (int32_t mul = lo; mul <= hi; ++mul) {
      int16_t add;
      if (!fit_add(table, mul, shift, spare, add)) continue;
      m.shift = uint8_t(shift);
      m.mul = uint16_t(mul);
      m.add = add;
      return true;
    }
  }
  return false;
}

void map_codes_lookup(uint8_t* out, uint8_t const* in, uint32_t n, uint8_t const* table) {
  for (uint32_t i = 0; i < n; ++i) out[i] = table[in[i]];
}

// The vector forms: 32 codes at a time.
struct AffineAvx2 {
  __m256i mul, add, zero;
  __m128i shift;
  KDU_AVX2 explicit AffineAvx2(ByteCodeMap const& m)
      : mul(_mm256_set1_epi16(int16_t(m.mul))),
        add(_mm256_set1_epi16(int16_t(m.add))),
        zero(_mm256_setzero_si256()),
        shift(_mm_cvtsi32_si128(m.shift)) {}
  // The codes in the high bytes of 16-bit lanes: floor(c * mul / 256).
  KDU_AVX2 __m256i operator()(__m256i c) const {
    const __m256i lo = _mm256_mulhi_epu16(_mm256_unpacklo_epi8(zero, c), mul);
    const __m256i hi = _mm256_mulhi_epu16(_mm256_unpackhi_epi8(zero, c), mul);
    return _mm256_packus_epi16(_mm256_sra_epi16(_mm256_adds_epi16(lo, add), shift),
                               _mm256_sra_epi16(_mm256_adds_epi16(hi, add), shift));
  }
};

struct AffineBitsAvx2 {
  AffineAvx2 affine;
  __m256i bits_lo, bits_hi, bit_of, low4, low3;
  KDU_AVX2 explicit AffineBitsAvx2(ByteCodeMap const& m)
      : affine(m),
        bits_lo(_mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<__m128i const*>(m.bits)))),
        bits_hi(_mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<__m128i const*>(m.bits + 16)))),
        bit_of(_mm256_set1_epi64x(int64_t(0x8040201008040201ull))),
        low4(_mm256_set1_epi8(0x0F)),
        low3(_mm256_set1_epi8(0x07)) {}
  KDU_AVX2 __m256i operator()(__m256i c) const {
    // Byte c / 8 of the bit table: bits 3-6 pick it among 16, bit 7 the half.
    const __m256i idx = _mm256_and_si256(_mm256_srli_epi16(c, 3), low4);
    const __m256i byte = _mm256_blendv_epi8(_mm256_shuffle_epi8(bits_lo, idx), _mm256_shuffle_epi8(bits_hi, idx), c);
    const __m256i bit = _mm256_shuffle_epi8(bit_of, _mm256_and_si256(c, low3));
    const __m256i set = _mm256_cmpeq_epi8(_mm256_and_si256(byte, bit), bit);
    return _mm256_sub_epi8(affine(c), set);
  }
};

template <typename Form>
KDU_AVX2_INLINE void map_run_avx2(uint8_t* out, uint8_t const* in, uint32_t n, Form const& f, uint8_t const* table) {
  uint32_t i = 0;
  for (; i + 32 <= n; i += 32)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                        f(_mm256_loadu_si256(reinterpret_cast<__m256i const*>(in + i))));
  map_codes_lookup(out + i, in + i, n - i, table);
}

template <typename Form>
KDU_AVX2 void map_codes_avx2(uint8_t* out, uint8_t const* in, uint32_t n, ByteCodeMap const& m) {
  const Form f(m);
  map_run_avx2(out, in, n, f, m.table);
}

// A form on codes whose top bits are flipped before the map (kIn) and after
// it (kOut): signed codes taken as the unsigned codes 128 above them.
template <typename Form, bool kIn, bool kOut>
struct FlippedAvx2 {
  Form form;
  __m256i top;
  KDU_AVX2 explicit FlippedAvx2(ByteCodeMap const& m) : form(m), top(_mm256_set1_epi8(int8_t(0x80))) {}
  KDU_AVX2 __m256i operator()(__m256i c) const {
    const __m256i mapped = form(kIn ? _mm256_xor_si256(c, top) : c);
    return kOut ? _mm256_xor_si256(mapped, top) : mapped;
  }
};

template <typename Form, bool kIn, bool kOut>
KDU_AVX2 void map_flipped_avx2(uint8_t* out, uint8_t const* in, uint32_t n, ByteCodeMap const& m) {
  const FlippedAvx2<Form, kIn, kOut> f(m);
  uint32_t i = 0;
  for (; i + 32 <= n; i += 32)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                        f(_mm256_loadu_si256(reinterpret_cast<__m256i const*>(in + i))));
  const uint8_t in_flip = kIn ? 0x80 : 0, out_flip = kOut ? 0x80 : 0;
  for (; i < n; ++i) out[i] = uint8_t(m.table[in[i] ^ in_flip] ^ out_flip);
}

// A whole row is loaded and mapped before any of it is stored (at most 8
// vectors), so that no load waits behind a store to a 4 KiB alias.
template <uint32_t N, typename Form>
KDU_AVX2_INLINE void map_rect_rows_avx2(uint8_t* dst, int32_t row_step, uint8_t const* src, int32_t src_step,
                                        uint32_t rows, Form const& f) {
  for (uint32_t r = 0; r < rows; ++r, dst += row_step, src += src_step) {
    __m256i v[N];
    for (uint32_t k = 0; k < N; ++k) v[k] = f(_mm256_loadu_si256(reinterpret_cast<__m256i const*>(src + 32 * k)));
    for (uint32_t k = 0; k < N; ++k) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32 * k), v[k]);
  }
}

template <typename Form>
KDU_AVX2 void map_rects_avx2(PadRect const* rects, uint32_t n, int32_t row_step, uint32_t rows,
                             ByteCodeMap const& m) {
  const Form f(m);
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t* dst = rects[i].dst;
    uint8_t const* src = rects[i].src;
    const int32_t step = rects[i].src_step;
    switch (rects[i].width / 32) {
      case 1: map_rect_rows_avx2<1>(dst, row_step, src, step, rows, f); break;
      case 2: map_rect_rows_avx2<2>(dst, row_step, src, step, rows, f); break;
      case 3: map_rect_rows_avx2<3>(dst, row_step, src, step, rows, f); break;
      case 4: map_rect_rows_avx2<4>(dst, row_step, src, step, rows, f); break;
      case 5: map_rect_rows_avx2<5>(dst, row_step, src, step, rows, f); break;
      case 6: map_rect_rows_avx2<6>(dst, row_step, src, step, rows, f); break;
      case 7: map_rect_rows_avx2<7>(dst, row_step, src, step, rows, f); break;
      case 8: map_rect_rows_avx2<8>(dst, row_step, src, step, rows, f); break;
      default:
        for (uint32_t r = 0; r < rows; ++r)
          map_run_avx2(dst + int32_t(r) * row_step, src + int32_t(r) * step, rects[i].width, f, m.table);
        break;
    }
  }
}

}  // namespace

uint8_t affine_code(ByteCodeMap const& m, uint8_t c) {
  const int32_t u = (int32_t(c) * m.mul) >> 8;
  const int32_t t = std::clamp<int32_t>(u + m.add, INT16_MIN, INT16_MAX);
  return uint8_t(std::clamp<int32_t>(t >> m.shift, 0, 255));
}

ByteCodeMap byte_code_map(uint8_t const (&table)[256]) {
  ByteCodeMap m;
  std::copy(std::begin(table), std::end(table), std::begin(m.table));
  if (!std::is_sorted(std::begin(table), std::end(table))) return m;
  if (fit(table, false, m)) {
    m.form = ByteCodeMap::Form::affine;
  } else if (fit(table, true, m)) {
    m.form = ByteCodeMap::Form::affine_plus_bits;
    for (unsigned c = 0; c < 256; ++c)
      if (affine_code(m, uint8_t(c)) != table[c]) m.bits[c / 8] |= uint8_t(1u << (c % 8));
  }
  // The forms are kept only where they give every code.
  for (unsigned c = 0; c < 256 && m.form != ByteCodeMap::Form::lookup; ++c) {
    const unsigned plus = (m.bits[c / 8] >> (c % 8)) & 1u;
    if (affine_code(m, uint8_t(c)) + plus != table[c]) m.form = ByteCodeMap::Form::lookup;
  }
  return m;
}

// From the largest shift whose multiplier and add fit their 16 bits down by
// one: the multiplier nearest the slope and its neighbours, with adds at and
// just below the rounded bias (an L one low is mended by the code's bit).
bool fit_code_map(uint8_t const (&table)[256], double ratio, double bias, ByteCodeMap& m) {
  using Form = ByteCodeMap::Form;
  if (!(ratio >= 0.0 && ratio < 128.0) || !(std::fabs(bias) < 32768.0)) return false;
  std::memcpy(m.table, table, 256);
  int tried_shifts = 0;
  for (int shift = kMaxShift; shift >= 0 && tried_shifts < 2; --shift) {
    const double unit = std::ldexp(1.0, shift);
    const double mul0 = std::nearbyint(ratio * unit * 256.0);
    const double add0 = std::nearbyint((bias + 0.5) * unit);
    if (mul0 > double(kMaxMul) || add0 < -32760.0 || add0 > 32760.0) continue;
    ++tried_shifts;
    for (int dm : {0, -1, 1})
      for (int da : {0, -1, -2, 1, -4}) {
        const int32_t mul = int32_t(mul0) + dm, add = int32_t(add0) + da;
        if (mul < 0 || mul > kMaxMul) continue;
        m.shift = uint8_t(shift);
        m.mul = uint16_t(mul);
        m.add = int16_t(add);
        bool fits = true, plus = false;
        uint8_t bits[32] = {};
        for (unsigned c = 0; c < 256 && fits; ++c) {
          const int32_t e = int32_t(table[c]) - affine_code(m, uint8_t(c));
          fits = e == 0 || e == 1;
          if (e == 1) {
            plus = true;
            bits[c / 8] |= uint8_t(1u << (c % 8));
          }
        }
        if (!fits) continue;
        std::memcpy(m.bits, bits, sizeof bits);
        m.form = plus ? Form::affine_plus_bits : Form::affine;
        return true;
      }
  }
  return false;
}

// Runs fn with the vector form of the map (its functor type's null
// pointer); false where the map is looked up.
template <typename Fn>
bool with_vector_form(ByteCodeMap const& m, Fn&& fn) {
  if (!use_avx2() || m.form == ByteCodeMap::Form::lookup) return false;
  if (m.form == ByteCodeMap::Form::affine) {
    fn(static_cast<AffineAvx2*>(nullptr));
  } else {
    fn(static_cast<AffineBitsAvx2*>(nullptr));
  }
  return true;
}

void map_codes(uint8_t* out, uint8_t const* in, uint32_t n, ByteCodeMap const& m) {
  const bool done = with_vector_form(m, [&]<typename F>(F*) { map_codes_avx2<F>(out, in, n, m); });
  if (!done) map_codes_lookup(out, in, n, m.table);
}

void map_codes_flipped(uint8_t* out, uint8_t const* in, uint32_t n, ByteCodeMap const& m, uint8_t in_flip,
                       uint8_t out_flip) {
  if (in_flip == 0 && out_flip == 0) return map_codes(out, in, n, m);
  const bool done = with_vector_form(m, [&]<typename F>(F*) {
    if (in_flip == 0) return map_flipped_avx2<F, false, true>(out, in, n, m);
    out_flip != 0 ? map_flipped_avx2<F, true, true>(out, in, n, m) : map_flipped_avx2<F, true, false>(out, in, n, m);
  });
  if (done) return;
  for (uint32_t i = 0; i < n; ++i) out[i] = uint8_t(m.table[in[i] ^ in_flip] ^ out_flip);
}

void map_code_rects(PadRect const* rects, uint32_t n, int32_t row_step, uint32_t rows, ByteCodeMap const& m) {
  if (with_vector_form(m, [&]<typename F>(F*) { map_rects_avx2<F>(rects, n, row_step, rows, m); })) return;
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t r = 0; r < rows; ++r)
      map_codes_lookup(rects[i].dst + int32_t(r) * row_step, rects[i].src + int32_t(r) * rects[i].src_step,
                       rects[i].width, m.table);
}

}  // namespace kora::pad_ops
