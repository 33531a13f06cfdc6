#pragma once
// Dequantisation of 16- and 8-bit codes to float32 (the result's bit pattern
// assembled in fixed point) and of 8-bit codes to half precision: the element
// forms (the references) and their AVX2 forms over flat runs.
//
// A signed input has each code's sign bit flipped and its offset raised by
// 32768 or 128, so both signednesses share the unsigned steps.
#include <bit>
#include <cstdint>

#include "vector_float_formats.h"

namespace kdu::quant {

// ---- 16-bit codes to float32 ----

struct X16Record {
  uint32_t offset;    // o (+ 32768 for signed inputs), 16 bits
  uint32_t mantissa;  // hidden bit at bit 30
  int32_t exponent;   // E(s) + 16
  uint32_t flip;      // 0x8000 for signed inputs
};

inline X16Record x16_record(float s, int32_t o, bool is_signed) {
  const uint32_t sb = std::bit_cast<uint32_t>(s);
  // The offset modulo 2^16 (a blob's offset of any size).
  return {(uint32_t(o) + (is_signed ? 32768u : 0u)) & 0xFFFFu, 0x40000000u | ((sb << 7) & 0x3FFFFF80u),
          int32_t((sb >> 23) & 0xFFu) + 16, is_signed ? 0x8000u : 0u};
}

inline uint32_t dequantize_x16_one(uint32_t code, X16Record const& r) {
  const uint32_t q = (code ^ r.flip) & 0xFFFFu;
  if (q == r.offset) return 0;
  const bool negative = r.offset > q;
  const uint32_t d = negative ? r.offset - q : q - r.offset;
  const int lz = std::countl_zero(uint16_t(d));
  const uint32_t dn = (d << lz) & 0xFFFFu;
  const int32_t e0 = r.exponent - lz;
  const uint32_t p = uint32_t((uint64_t(r.mantissa) * dn) >> 16);
  const int k = int32_t(p) < 0x3FFFFFE0 ? 1 : 0;
  const uint32_t m = (p + (1u << (6 - k))) >> (7 - k);
  const int32_t ex = e0 - k;
  const uint32_t sign = negative ? 0x80000000u : 0u;
  if (ex <= 0) return sign;  // below the normal range: signed zero
  if (ex >= 255) return sign | 0x7F800000u;
  return sign | (uint32_t(ex) << 23) | (m & 0x7FFFFFu);
}

// out[i] = dequantize_x16_one(in[i], r) for i < n, in AVX2 lanes as
// dequantize_x8_run_avx2 (every 16-bit difference is covered); false, with
// nothing written, for scales outside 46..238, on a CPU without AVX2 and
// FMA, or where a form below AVX2 is forced.
bool dequantize_x16_run_avx2(uint32_t* out, uint16_t const* in, uint32_t n, X16Record const& r);

// ---- 16-bit codes to half precision ----

// qf32 of (2^23 + qv) - (2^23 + o) (exact), times qf32(s), to half.
inline uint16_t dequantize_u16_hf_one(uint32_t qv, int32_t o, float s) {
  const float diff = float(int64_t(qv) - o);
  return kdu::qfloat::to_half(kdu::qfloat::bits(kdu::qfloat::qf32_mul(diff, s)));
}

// out[i] = dequantize_u16_hf_one(in[i], o, s) for i < n (o in 0..65535) in
// AVX2 lanes with the F16C conversion; false, with nothing written, for a
// NaN scale, on a CPU without AVX2 and F16C, or where a form below AVX2 is
// forced.
bool dequantize_u16_hf_run_avx2(uint16_t* out, uint16_t const* in, uint32_t n, int32_t o, float s);

// ---- 8-bit codes to float32 ----

struct X8Record {
  int32_t offset;     // o (+ 128 for signed inputs)
  uint32_t mantissa;  // hidden bit at bit 23
  int32_t exponent;   // E(s) + 8
  uint32_t flip;      // 0x80 for signed inputs
};

inline X8Record x8_record(float s, int32_t o, bool is_signed) {
  const uint32_t sb = std::bit_cast<uint32_t>(s);
  return {is_signed ? int32_t(uint32_t(o) + 128u) : o, (sb & 0x7FFFFFu) | 0x800000u, int32_t((sb >> 23) & 0xFFu) + 8,
          is_signed ? 0x80u : 0u};
}

// |d| * scale rounded to 24 bits, ties away from zero.
inline uint32_t dequantize_x8_one(uint32_t code, X8Record const& r) {
  const uint32_t q = (code ^ r.flip) & 0xFFu;
  // The difference modulo 2^16, as the 16-bit lanes take it (any blob offset).
  const int32_t d = int16_t(uint16_t(q - uint32_t(r.offset)));
  if (d == 0) return 0;
  const uint64_t p = uint64_t(d < 0 ? -d : d) * r.mantissa;
  // Normalise the top bit to bit 31 (a product above 32 bits only arises
  // from an offset outside the code range; its low bits only matter for ties,
  // which rounding away from zero settles the same way without them).
  int c;
  uint32_t pn;
  if (p >> 32) {
    const int over = 64 - std::countl_zero(p) - 32;
    pn = uint32_t(p >> over);
    c = -over;
  } else {
    c = std::countl_zero(uint32_t(p));
    pn = uint32_t(p) << c;
  }
  const uint32_t rr = pn + 0x80u;
  int32_t ex = r.exponent - c;
  uint32_t mant;
  if ((rr & 0x80000000u) == 0) {
    ++ex;
    mant = 0;
  } else {
    mant = (rr >> 8) & 0x7FFFFFu;
  }
  const uint32_t sign = d < 0 ? 0x80000000u : 0u;
  if (ex <= 0) return sign;
  if (ex >= 255) return sign | 0x7F800000u;
  return sign | (uint32_t(ex) << 23) | mant;
}

// out[i] = the bits of dequantize_x8_one(in[i], r) for i < n, in AVX2 lanes:
// one fused multiply-add per code, the product pushed away from zero by a
// relative 2^-45 so that rounding to nearest settles ties away from zero.
// Covers scales whose exponent field lies in 46..238 (2^-81 to 2^111) and
// offsets whose difference with every code stays in 16 bits; false, with
// nothing written, for others, on a CPU without AVX2 and FMA, or where a
// form below AVX2 is forced (vector_form.h).
bool dequantize_x8_run_avx2(uint32_t* out, uint8_t const* in, uint32_t n, X8Record const& r);

// ---- 8-bit codes to half precision ----

// One code to half precision: qf16 of code - offset (exact below 2048 in
// magnitude), times the half-rounded scale as a qf32 product, to half.
inline uint16_t dequantize_u8_hf_one(uint32_t qv, int32_t o, float s_half) {
  const float diff = kdu::qfloat::half_to_float(kdu::qfloat::to_half(kdu::qfloat::bits(float(int64_t(qv) - o))));
  return kdu::qfloat::to_half(kdu::qfloat::bits(kdu::qfloat::qf32_mul(diff, s_half)));
}

// out[i] = dequantize_u8_hf_one(in[i], o, s_half) for i < n in AVX2 lanes
// with the F16C conversions (which round as to_half does for every value but
// NaN payloads); false, with nothing written, for a NaN scale, on a CPU
// without AVX2 and F16C, or where a form below AVX2 is forced.
bool dequantize_u8_hf_run_avx2(uint16_t* out, uint8_t const* in, uint32_t n, int32_t o, float s_half);
// The same from columns 4 half .. 4 half + 3 of an 8-bit crouton block (8 x 8
// x 32) into a whole 16-bit block (8 x 4 x 32, a column pair's channels
// interleaved).
bool dequantize_u8_hf_block_avx2(uint16_t* block16, uint8_t const* block8, uint32_t half, int32_t o, float s_half);

}  // namespace kdu::quant
