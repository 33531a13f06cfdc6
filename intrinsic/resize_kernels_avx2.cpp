// The row and column steps of the bilinear slice cores: plain forms (the
// reference) and AVX2 / AVX-512 BW forms computing the same bits, one chosen
// once at run time. Products stay within 16-bit lanes where they can: the
// 8-bit row step (at most 255 x 240), and the column step split into high
// and low product halves with the carries of the rounding add recovered
// exactly. The 32-bit multiplies of a widening form cost several times more.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kernels/resize_kernels.h"

namespace kdu::kernels {

// ---- plain forms ----

void resize_col_pass_u8_plain(uint8_t* out32, uint16_t const* i0, uint16_t const* i1, uint32_t w1) {
  // The weights sum to 0x8888 = 34952, so w1 must not exceed that. Row values carry a factor of
  // 240, and 240 x 34952 is just under 2^23, which the shifts by 16 and 7 remove: 100 arrives as
  // 24000, becomes 12800 and then 100.
  const uint32_t w0 = 0x8888u - w1;
  // A tap covers a fixed block: 32 values are read at i0 and at i1 and 32 bytes are written, so
  // the buffers must have that room even for the last tap.
  for (unsigned k = 0; k < 32; ++k) {
    const uint32_t a = w0 * i0[k] + w1 * i1[k];
    // A value held at 32767 still rounds to (32767 + 64) >> 7 = 256, which is why the next line
    // needs its own limit.
    const uint32_t h = std::min<uint32_t>((a + 0x8000u) >> 16, 32767u);
    out32[k] = uint8_t(std::min<uint32_t>((h + 64) >> 7, 255u));
  }
}

// Taps run in order, so where two 32-byte blocks overlap, the bytes of the later tap remain.
void resize_col_run_u8_plain(uint8_t* out, uint16_t const* inter, ResizeColTap const* taps, uint32_t n) {
  for (uint32_t x = 0; x < n; ++x)
    resize_col_pass_u8_plain(out + taps[x].out, inter + taps[x].i0, inter + taps[x].i1, taps[x].w1);
}

// Both strides count elements of their own pointer: bytes for out, 16-bit values for inter.
void resize_col_rows_u8_plain(uint8_t* out, uint32_t out_stride, uint16_t const* inter, uint32_t inter_stride,
                              ResizeColTap const* taps, uint32_t n, uint32_t rows) {
  for (uint32_t k = 0; k < rows; ++k)
    resize_col_run_u8_plain(out + size_t(k) * out_stride, inter + size_t(k) * inter_stride, taps, n);
}

// Expects sums from the 16-bit row step, whose weights total 2^15; w1 is in units of 1 / 32768
// here. Each tap writes 64 bytes, and its out field is still a byte offset.
void resize_col_run_u16_plain(uint8_t* out, uint32_t const* inter, ResizeColTap const* taps, uint32_t n) {
  for (uint32_t x = 0; x < n; ++x) {
    uint32_t const* a0 = inter + taps[x].i0;
    uint32_t const* a1 = inter + taps[x].i1;
    for (unsigned k = 0; k < 32; ++k) {
      // Computes a0 plus a weighted difference, in 64 bits because the difference is signed. For
      // input values 0 and 1, a0 = 0 and a1 = 32768; with w1 = 16384, dd is 16384, m is 8192 and v
      // is 1, the half rounded up.
      int64_t dd = ((int64_t(a1[k]) - int64_t(a0[k])) * int64_t(taps[x].w1) * 2 + 0x8000) >> 16;
      dd = std::clamp<int64_t>(dd, INT32_MIN, INT32_MAX);
      const int64_t m = (int64_t(a0[k]) + dd + 1) >> 1;
      const uint16_t v = uint16_t(std::clamp<int64_t>((m + (1 << 13)) >> 14, 0, 65535));
      // memcpy stores the value without requiring the byte pointer to be 2-byte aligned.
      std::memcpy(out + taps[x].out + 2 * k, &v, 2);
    }
  }
}

// The weights sum to 240, so w must not exceed 240. The factor stays in the result for the column
// step to remove: 100 and 200 with w = 60 give 18000 + 12000 = 30000, which is 125 x 240. At w =
// 0, r1 is not read and need not point at a row.
void resize_row_pass_u8_plain(uint16_t* out, uint8_t const* r0, uint8_t const* r1, uint32_t n, uint32_t w) {
  for (uint32_t i = 0; i < n; ++i) out[i] = uint16_t(uint32_t(r0[i]) * (240u - w) + (w != 0 ? uint32_t(r1[i]) * w : 0u));
}

void resize_row_pass2_u8_plain(uint16_t* out0, uint16_t* out1, uint8_t const* r0, uint8_t const* r1, uint32_t n,
                               uint32_t w0, uint32_t w1) {
  resize_row_pass_u8_plain(out0, r0, r1, n, w0);
  resize_row_pass_u8_plain(out1, r0, r1, n, w1);
}

// The result is at most 65535 x 32768, below 2^31. col16_avx2 depends on this bound, as it
// subtracts two such values in signed 32-bit lanes.
void resize_row_pass_u16_plain(uint32_t* out, uint16_t const* r0, uint16_t const* r1, uint32_t n, uint32_t w) {
  for (uint32_t i = 0; i < n; ++i) out[i] = uint32_t(r0[i]) * (0x8000u - w) + (w != 0 ? uint32_t(r1[i]) * w : 0u);
}

// ---- AVX2 ----

namespace {

// (w0 a + w1 b + 0x8000) >> 16 for 16 unsigned lanes, exact: the high
// halves of both products plus the carries out of the low halves' sum and
// the rounding add.
__attribute__((target("avx2"))) inline __m256i col_round_avx2(__m256i a, __m256i b, __m256i w0, __m256i w1) {
  // Example for one lane: low halves 0xC000 and 0x8000 sum to 0x4000 and wrap, so the carry is 1
  // and s >> 15 adds 0. The exact (0x14000 + 0x8000) >> 16 is 1 too.
  const __m256i lo0 = _mm256_mullo_epi16(a, w0), lo1 = _mm256_mullo_epi16(b, w1);
  const __m256i hi = _mm256_add_epi16(_mm256_mulhi_epu16(a, w0), _mm256_mulhi_epu16(b, w1));
  const __m256i s = _mm256_add_epi16(lo0, lo1);
  // AVX2 has no unsigned 16-bit compare, so s >= lo0 is tested as max(s, lo0) == s. A wrapped sum
  // is smaller than either addend.
  const __m256i no_carry = _mm256_cmpeq_epi16(_mm256_max_epu16(s, lo0), s);  // -1 where s >= lo0
  const __m256i carry = _mm256_add_epi16(no_carry, _mm256_set1_epi16(1));    // 1 where the sum wrapped
  // Adding 0x8000 to s carries out exactly when the top bit of s is set, and s >> 15 is that bit.
  return _mm256_add_epi16(_mm256_add_epi16(hi, carry), _mm256_srli_epi16(s, 15));
}

}  // namespace

__attribute__((target("avx2"))) void resize_col_pass_u8_avx2(uint8_t* out32, uint16_t const* i0, uint16_t const* i1,
                                                             uint32_t w1) {
  // The casts keep the 16-bit pattern. A weight above 0x7FFF looks negative as a short, but
  // col_round_avx2 takes its high product half with an unsigned multiply, and the low half is the
  // same for both signs.
  const __m256i vw0 = _mm256_set1_epi16(short(0x8888u - w1)), vw1 = _mm256_set1_epi16(short(w1));
  const __m256i lim = _mm256_set1_epi16(32767), r7 = _mm256_set1_epi16(64);
  __m256i v[2];
  for (int g = 0; g < 2; ++g) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(i0 + 16 * g));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(i1 + 16 * g));
    const __m256i h = _mm256_min_epu16(col_round_avx2(a, b, vw0, vw1), lim);
    v[g] = _mm256_srli_epi16(_mm256_add_epi16(h, r7), 7);  // at most 256: packus saturates to 255
  }
  // packus works within each 128-bit half and leaves the 64-bit quarters as v[0] low, v[1] low,
  // v[0] high, v[1] high. 0xD8 picks quarters 0, 2, 1, 3 and puts them back in order.
  const __m256i p = _mm256_permute4x64_epi64(_mm256_packus_epi16(v[0], v[1]), 0xD8);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out32), p);
}

namespace {

// The column step as one pmaddwd per 8 lanes, for weights both below 2^15:
// with t = i - 32768 (the value's top bit flipped, read signed), a = w0 i0 +
// w1 i1 = pmaddwd((t0, t1), (w0, w1)) + 32768 (w0 + w1), w0 + w1 = 0x8888,
// no lane overflowing. The code min((min((a + 0x8000) >> 16, 32767) + 64) >>
// 7, 255) is min((a + 0x408000) >> 23, 255) (the nested shifts are one
// floor; where the 32767 limit binds both give 255), the sum taken modulo
// 2^32 and shifted as unsigned; the packs saturate to 255.
__attribute__((target("avx2"), always_inline)) inline __m256i col_madd_avx2(__m256i i0, __m256i i1, __m256i w) {
  // 0x44440000 is 32768 x 0x8888, which restores what the flip took away. 0x408000 is 0x8000 plus
  // 64 << 16, the two rounding adds of the plain form in one.
  const __m256i flip = _mm256_set1_epi16(short(0x8000)), k = _mm256_set1_epi32(0x44440000 + 0x408000);
  const __m256i t0 = _mm256_xor_si256(i0, flip), t1 = _mm256_xor_si256(i1, flip);
  // Each 32-bit lane pairs t0 in its low half with t1 in its high half, so w must hold w0 low and
  // w1 high. The unpacks and the pack split and join within the same 128-bit halves, so no permute
  // is needed here.
  const __m256i lo = _mm256_srli_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(t0, t1), w), k), 23);
  const __m256i hi = _mm256_srli_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(t0, t1), w), k), 23);
  return _mm256_packs_epi32(lo, hi);  // 16 codes (at most 274) in channel order
}

}  // namespace

// Taps are the outer loop, so the weights and the choice of path are set up once per tap for all
// rows. Within a row the taps still run in order, as in the plain form, which keeps the outcome of
// overlapping blocks the same.
__attribute__((target("avx2"))) void resize_col_rows_u8_avx2(uint8_t* out, uint32_t out_stride, uint16_t const* inter,
                                                             uint32_t inter_stride, ResizeColTap const* taps,
                                                             uint32_t n, uint32_t rows) {
  for (uint32_t x = 0; x < n; ++x) {
    ResizeColTap t = taps[x];
    uint32_t w0 = 0x8888u - t.w1;
    // A column on an input column (w1 0): a = 0x8888 i0 = 0x4444 i0 + 0x4444
    // i0, both weights below 2^15 on the same value twice.
    if (t.w1 == 0) {
      // Without this split w0 would be 0x8888, which pmaddwd reads as negative. Setting i1 to i0
      // also means the second column is not read when it has no weight. t is a copy, so the
      // caller's taps do not change.
      t.i1 = t.i0;
      t.w1 = w0 = 0x4444u;
    }
    // w0 is too large for w1 from 1 to 0x888, as 0x8888 - 0x888 = 0x8000. Those taps, and ones
    // with w1 above 0x7FFF, go through the pass that multiplies unsigned.
    if (t.w1 > 0x7FFFu || w0 > 0x7FFFu) {
      for (uint32_t k = 0; k < rows; ++k)
        resize_col_pass_u8_avx2(out + t.out + size_t(k) * out_stride, inter + t.i0 + size_t(k) * inter_stride,
                                inter + t.i1 + size_t(k) * inter_stride, t.w1);
      continue;
    }
    const __m256i w = _mm256_set1_epi32(int(w0 | (t.w1 << 16)));
    for (uint32_t k = 0; k < rows; ++k) {
      auto const* p0 = reinterpret_cast<__m256i const*>(inter + t.i0 + size_t(k) * inter_stride);
      auto const* p1 = reinterpret_cast<__m256i const*>(inter + t.i1 + size_t(k) * inter_stride);
      const __m256i a = col_madd_avx2(_mm256_loadu_si256(p0), _mm256_loadu_si256(p1), w);
      const __m256i b = col_madd_avx2(_mm256_loadu_si256(p0 + 1), _mm256_loadu_si256(p1 + 1), w);
      // Codes from 256 to 274 are still present in a and b; packus is the step that limits them to
      // 255.
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + t.out + size_t(k) * out_stride),
                          _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8));
    }
  }
}

__attribute__((target("avx2"))) void resize_col_run_u8_avx2(uint8_t* out, uint16_t const* inter,
                                                            ResizeColTap const* taps, uint32_t n) {
  // With a single row k stays 0, so the zero strides have no effect.
  resize_col_rows_u8_avx2(out, 0, inter, 0, taps, n, 1);
}

namespace {

// 16-bit column step for 8 lanes of row-step values below 2^31 (so the
// difference times 2 w1 stays within 48 bits and its rounded shift within
// 32): the even and odd lanes' 64-bit products, shifted, interleaved back.
__attribute__((target("avx2"))) inline __m256i col16_avx2(__m256i a0, __m256i a1, __m256i w2) {
  // mul_epi32 multiplies only the even 32-bit lanes, so the odd ones are moved down for a second
  // multiply.
  const __m256i d = _mm256_sub_epi32(a1, a0), rnd = _mm256_set1_epi64x(0x8000);
  // AVX2 has no arithmetic right shift for 64-bit lanes. The logical one serves, because only bits
  // 16 to 47 are kept and these are the same for both shifts, also when the product is negative.
  const __m256i ev = _mm256_srli_epi64(_mm256_add_epi64(_mm256_mul_epi32(d, w2), rnd), 16);
  const __m256i od = _mm256_slli_epi64(
      _mm256_srli_epi64(_mm256_add_epi64(_mm256_mul_epi32(_mm256_srli_epi64(d, 32), w2), rnd), 16), 32);
  // 0xAA takes lanes 1, 3, 5 and 7 from od, where its left shift by 32 placed the results.
  const __m256i dd = _mm256_blend_epi32(ev, od, 0xAA);
  // For w1 up to 0x8000, a0 + dd lies between a0 and a1, so it is never negative. The logical
  // shift also stays right if adding 1 reaches 2^31.
  const __m256i m = _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(a0, dd), _mm256_set1_epi32(1)), 1);
  return _mm256_srli_epi32(_mm256_add_epi32(m, _mm256_set1_epi32(1 << 13)), 14);  // at most 65536
}

}  // namespace

__attribute__((target("avx2"))) void resize_col_run_u16_avx2(uint8_t* out, uint32_t const* inter,
                                                             ResizeColTap const* taps, uint32_t n) {
  for (uint32_t x = 0; x < n; ++x) {
    const ResizeColTap t = taps[x];
    // The doubled weight stands for the factor of 2 in the plain form, and is at most 65536 for w1
    // up to 0x8000.
    const __m256i w2 = _mm256_set1_epi32(int(2 * t.w1));
    // g counts values, not bytes: the 32 values of a tap go in two groups of 16, each stored at
    // byte offset 2 g.
    for (int g = 0; g < 32; g += 16) {
      const __m256i lo = col16_avx2(_mm256_loadu_si256(reinterpret_cast<__m256i const*>(inter + t.i0 + g)),
                                    _mm256_loadu_si256(reinterpret_cast<__m256i const*>(inter + t.i1 + g)), w2);
      const __m256i hi = col16_avx2(_mm256_loadu_si256(reinterpret_cast<__m256i const*>(inter + t.i0 + g + 8)),
                                    _mm256_loadu_si256(reinterpret_cast<__m256i const*>(inter + t.i1 + g + 8)), w2);
      // packus_epi32 saturates a possible 65536 to 65535, the job of the clamp in the plain form.
      const __m256i p = _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xD8);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + t.out + 2 * g), p);
    }
  }
}

__attribute__((target("avx2"))) void resize_row_pass_u8_avx2(uint16_t* out, uint8_t const* r0, uint8_t const* r1,
                                                             uint32_t n, uint32_t w) {
  const __m256i w0 = _mm256_set1_epi16(short(240u - w)), w1 = _mm256_set1_epi16(short(w));
  // The vector loop loads r1 whatever the weight, so at w = 0 it is pointed at r0 and then counts
  // with weight 0. This keeps the plain form's rule that r1 need not be readable at w = 0.
  if (w == 0) r1 = r0;
  uint32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<__m128i const*>(r0 + i)));
    const __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<__m128i const*>(r1 + i)));
    // The low 16 bits are the whole product, and as the weights sum to 240 the sum cannot pass
    // 61200 and wrap.
    const __m256i s = _mm256_add_epi16(_mm256_mullo_epi16(a, w0), _mm256_mullo_epi16(b, w1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), s);
  }
  // The last n % 16 values go to the plain form, so nothing is read or written past n.
  resize_row_pass_u8_plain(out + i, r0 + i, r1 + i, n - i, w);
}

__attribute__((target("avx2"))) void resize_row_pass2_u8_avx2(uint16_t* out0, uint16_t* out1, uint8_t const* r0,
                                                              uint8_t const* r1, uint32_t n, uint32_t w0,
                                                              uint32_t w1) {
  const __m256i a0 = _mm256_set1_epi16(short(240u - w0)), b0 = _mm256_set1_epi16(short(w0));
  const __m256i a1 = _mm256_set1_epi16(short(240u - w1)), b1 = _mm256_set1_epi16(short(w1));
  // r1 is replaced only when both weights are 0. If either is nonzero the row is needed, and it
  // must be readable for all n values.
  if (w0 == 0 && w1 == 0) r1 = r0;
  uint32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    // The widened inputs serve both output rows, which saves the second load that two separate
    // passes would make.
    const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<__m128i const*>(r0 + i)));
    const __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<__m128i const*>(r1 + i)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out0 + i),
                        _mm256_add_epi16(_mm256_mullo_epi16(a, a0), _mm256_mullo_epi16(b, b0)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out1 + i),
                        _mm256_add_epi16(_mm256_mullo_epi16(a, a1), _mm256_mullo_epi16(b, b1)));
  }
  resize_row_pass2_u8_plain(out0 + i, out1 + i, r0 + i, r1 + i, n - i, w0, w1);
}

__attribute__((target("avx2"))) void resize_row_pass_u16_avx2(uint32_t* out, uint16_t const* r0, uint16_t const* r1,
                                                              uint32_t n, uint32_t w) {
  // At w = 0 the first weight is 0x8000, which fits 16 bits only as an unsigned number, hence the
  // mulhi_epu16 below.
  const __m256i w0 = _mm256_set1_epi16(short(0x8000u - w)), w1 = _mm256_set1_epi16(short(w));
  if (w == 0) r1 = r0;
  uint32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(r0 + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(r1 + i));
    const __m256i alo = _mm256_mullo_epi16(a, w0), ahi = _mm256_mulhi_epu16(a, w0);
    const __m256i blo = _mm256_mullo_epi16(b, w1), bhi = _mm256_mulhi_epu16(b, w1);
    // Interleaving low and high halves forms full 32-bit products. l holds values 0 to 3 and 8 to
    // 11, h holds 4 to 7 and 12 to 15.
    const __m256i l = _mm256_add_epi32(_mm256_unpacklo_epi16(alo, ahi), _mm256_unpacklo_epi16(blo, bhi));
    const __m256i h = _mm256_add_epi32(_mm256_unpackhi_epi16(alo, ahi), _mm256_unpackhi_epi16(blo, bhi));
    // 0x20 joins the low 128-bit halves into values 0 to 7, and 0x31 the high halves into values 8
    // to 15.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_permute2x128_si256(l, h, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 8), _mm256_permute2x128_si256(l, h, 0x31));
  }
  resize_row_pass_u16_plain(out + i, r0 + i, r1 + i, n - i, w);
}

// ---- AVX-512 BW ----

namespace {

__attribute__((target("avx512f,avx512bw,avx512vl"))) inline __m256i col_step_avx512(__m512i a, __m512i b, __m512i w0,
                                                                                    __m512i w1) {
  const __m512i lo0 = _mm512_mullo_epi16(a, w0), lo1 = _mm512_mullo_epi16(b, w1);
  const __m512i hi = _mm512_add_epi16(_mm512_mulhi_epu16(a, w0), _mm512_mulhi_epu16(b, w1));
  const __m512i s = _mm512_add_epi16(lo0, lo1);
  // Here the wrap test is a direct unsigned compare, and the carry is added just in the lanes its
  // mask selects. The rest of the rounding follows col_round_avx2.
  const __mmask32 wrapped = _mm512_cmplt_epu16_mask(s, lo0);
  __m512i h = _mm512_mask_add_epi16(hi, wrapped, hi, _mm512_set1_epi16(1));
  h = _mm512_add_epi16(h, _mm512_srli_epi16(s, 15));
  h = _mm512_min_epu16(h, _mm512_set1_epi16(32767));
  // This narrowing saturates unsigned, taking 256 to 255, and keeps the lane order, so no permute
  // follows.
  return _mm512_cvtusepi16_epi8(_mm512_srli_epi16(_mm512_add_epi16(h, _mm512_set1_epi16(64)), 7));
}

}  // namespace

__attribute__((target("avx512f,avx512bw,avx512vl"))) void resize_col_pass_u8_avx512(uint8_t* out32, uint16_t const* i0,
                                                                                   uint16_t const* i1, uint32_t w1) {
  const __m512i w0 = _mm512_set1_epi16(short(0x8888u - w1)), vw1 = _mm512_set1_epi16(short(w1));
  const __m512i a = _mm512_loadu_si512(i0), b = _mm512_loadu_si512(i1);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out32), col_step_avx512(a, b, w0, vw1));
}

__attribute__((target("avx512f,avx512bw,avx512vl"))) void resize_col_run_u8_avx512(uint8_t* out, uint16_t const* inter,
                                                                                  ResizeColTap const* taps,
                                                                                  uint32_t n) {
  for (uint32_t x = 0; x < n; ++x) {
    const ResizeColTap t = taps[x];
    const __m512i w0 = _mm512_set1_epi16(short(0x8888u - t.w1)), w1 = _mm512_set1_epi16(short(t.w1));
    // Both loads take 32 full values, so inter must extend 32 values from the largest index among
    // the taps.
    const __m512i a = _mm512_loadu_si512(inter + t.i0), b = _mm512_loadu_si512(inter + t.i1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + t.out), col_step_avx512(a, b, w0, w1));
  }
}

__attribute__((target("avx512f,avx512bw,avx512vl"))) void resize_row_pass_u8_avx512(uint16_t* out, uint8_t const* r0,
                                                                                   uint8_t const* r1, uint32_t n,
                                                                                   uint32_t w) {
  const __m512i w0 = _mm512_set1_epi16(short(240u - w)), w1 = _mm512_set1_epi16(short(w));
  for (uint32_t i = 0; i < n; i += 32) {
    // A full block is a separate case because shifting a 32-bit 1 by 32 is undefined. With n = 40
    // the second round has 8 values left and the mask is 0xFF. Masked-off elements are neither
    // read nor written, so no plain tail is needed.
    const __mmask32 m = n - i >= 32 ? ~__mmask32(0) : __mmask32((1u << (n - i)) - 1u);
    const __m512i a = _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(m, r0 + i));
    // At w = 0 the load is skipped altogether, so r1 need not be readable.
    const __m512i b = w != 0 ? _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(m, r1 + i)) : _mm512_setzero_si512();
    _mm512_mask_storeu_epi16(out + i, m, _mm512_add_epi16(_mm512_mullo_epi16(a, w0), _mm512_mullo_epi16(b, w1)));
  }
}

__attribute__((target("avx512f,avx512bw,avx512vl"))) void resize_row_pass_u16_avx512(uint32_t* out, uint16_t const* r0,
                                                                                    uint16_t const* r1, uint32_t n,
                                                                                    uint32_t w) {
  const __m512i w0 = _mm512_set1_epi32(int(0x8000u - w)), w1 = _mm512_set1_epi32(int(w));
  for (uint32_t i = 0; i < n; i += 16) {
    const __mmask16 m = n - i >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (n - i)) - 1u);
    const __m512i a = _mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(m, r0 + i));
    const __m512i b = w != 0 ? _mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(m, r1 + i)) : _mm512_setzero_si512();
    // Products below 2^31: the low 32 bits of the even-lane multiplies.
    const __m512i pa = _mm512_or_si512(_mm512_mul_epu32(a, w0),
                                       _mm512_slli_epi64(_mm512_mul_epu32(_mm512_srli_epi64(a, 32), w0), 32));
    // mul_epu32 multiplies the even lanes, so the odd ones are moved down, multiplied and moved
    // back up. As each product fits 32 bits, the upper lane of an even result is 0 and the OR
    // joins the two without mixing them.
    const __m512i pb = _mm512_or_si512(_mm512_mul_epu32(b, w1),
                                       _mm512_slli_epi64(_mm512_mul_epu32(_mm512_srli_epi64(b, 32), w1), 32));
    _mm512_mask_storeu_epi32(out + i, m, _mm512_add_epi32(pa, pb));
  }
}

// ---- run-time choice ----

bool resize_avx2_available() {
  // The static makes the query run once, on the first call; C++ has concurrent first callers wait
  // for it.
  static const bool has = [] {
    // Needed before __builtin_cpu_supports if the query runs ahead of static constructors.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

bool resize_avx512_available() {
  static const bool has = [] {
    __builtin_cpu_init();
    // All three sets are required because the AVX-512 functions above are built for all three
    // together.
    return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
           __builtin_cpu_supports("avx512vl") != 0;
  }();
  return has;
}

// Takes the widest supported form and keeps the pointer, so the choice is fixed for the life of
// the process.
ResizeColPassFn resize_col_pass_u8() {
  static const ResizeColPassFn fn = resize_avx512_available() ? &resize_col_pass_u8_avx512
                                    : resize_avx2_available() ? &resize_col_pass_u8_avx2
                                                              : &resize_col_pass_u8_plain;
  return fn;
}

ResizeColRunFn resize_col_run_u8() {
  static const ResizeColRunFn fn = resize_avx512_available() ? &resize_col_run_u8_avx512
                                   : resize_avx2_available() ? &resize_col_run_u8_avx2
                                                             : &resize_col_run_u8_plain;
  return fn;
}

// Processors with AVX-512 also get the AVX2 form here, with its pmaddwd path.
ResizeColRowsFn resize_col_rows_u8() {
  static const ResizeColRowsFn fn = resize_avx2_available() ? &resize_col_rows_u8_avx2 : &resize_col_rows_u8_plain;
  return fn;
}

ResizeColRun16Fn resize_col_run_u16() {
  static const ResizeColRun16Fn fn = resize_avx2_available() ? &resize_col_run_u16_avx2 : &resize_col_run_u16_plain;
  return fn;
}

ResizeRowPassU8Fn resize_row_pass_u8() {
  static const ResizeRowPassU8Fn fn = resize_avx512_available() ? &resize_row_pass_u8_avx512
                                      : resize_avx2_available() ? &resize_row_pass_u8_avx2
                                                                : &resize_row_pass_u8_plain;
  return fn;
}

// This choice is separate from resize_row_pass_u8, so one processor may run row pairs in AVX2 and
// single rows in AVX-512. That is harmless only while the forms agree bit for bit.
ResizeRowPass2U8Fn resize_row_pass2_u8() {
  static const ResizeRowPass2U8Fn fn = resize_avx2_available() ? &resize_row_pass2_u8_avx2 : &resize_row_pass2_u8_plain;
  return fn;
}

// The 16-bit row step may run in AVX-512 while resize_col_run_u16 uses AVX2 at most; they share
// only the layout and scale of the 32-bit sums.
ResizeRowPassU16Fn resize_row_pass_u16() {
  static const ResizeRowPassU16Fn fn = resize_avx512_available() ? &resize_row_pass_u16_avx512
                                       : resize_avx2_available() ? &resize_row_pass_u16_avx2
                                                                 : &resize_row_pass_u16_plain;
  return fn;
}

}  // namespace kdu::kernels
