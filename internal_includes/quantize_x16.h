#pragma once
// Quantisation of floats to 16-bit codes in fixed point: the magnitude held
// at the largest in range, its mantissa shifted by its exponent's distance
// from that largest one, a Q31 multiply by the scale's reciprocal, the
// offset added in 1/64 units and rounded half up, saturated to 0..65535
// (signed outputs with the sign bit flipped). The element form (the
// reference) and its AVX2 form over flat runs.
#include <cstdint>

#include "vector_float_formats.h"

namespace kdu::quant {

struct X16Params {
  int64_t offset;   // o, or o + 32768 for signed outputs (a blob's offset of any size)
  uint32_t maxmag;  // bits of the largest magnitude still in range
  int32_t mult;     // Q31 reciprocal of the scale
  uint16_t flip;    // 0x8000 for signed outputs
};

inline X16Params x16_params(float s, int32_t o, bool is_signed) {
  X16Params p{};
  p.offset = is_signed ? int64_t(o) + 32768 : int64_t(o);
  const int64_t hi = is_signed ? 32767 - int64_t(o) : 65535 - p.offset;
  const int64_t range = p.offset > hi ? p.offset : hi;
  const float maxmag = s * float(range);
  p.maxmag = kdu::qfloat::bits(maxmag);
  const uint32_t sb = kdu::qfloat::bits(s);
  const float m = kdu::qfloat::from_bits(0x3F000000u | (sb & 0x807FFFFFu));
  const float pw = kdu::qfloat::from_bits(((p.maxmag & 0x7F800000u) + 0x42800000u - (sb & 0x7F800000u)) & 0x7FFFFFFFu);
  p.mult = kora::sat_round_even<int32_t>((1.0f / m) * pw);
  p.flip = is_signed ? 0x8000u : 0u;
  return p;
}

inline uint16_t quantize_x16_one(uint32_t b, X16Params const& p) {
  const int32_t a = int32_t(b & 0x7FFFFFFFu) < int32_t(p.maxmag) ? int32_t(b & 0x7FFFFFFFu) : int32_t(p.maxmag);
  const int32_t e = a >> 23;
  const int32_t emax = int32_t((p.maxmag >> 23) & 0xFFu);
  int32_t k = e == 0 ? 31 : emax - e;
  k = k < 0 ? 0 : (k > 31 ? 31 : k);
  const uint32_t mant = 0x40000000u + ((uint32_t(a) & 0x7FFFFFu) << 7);
  const int32_t sg = int32_t(b) >> 31;
  const int32_t ms = int32_t((mant + uint32_t(sg)) ^ uint32_t(sg));
  const int32_t x = ms >> k;
  const int64_t prod = (int64_t(x) * p.mult + (int64_t(1) << 30)) >> 31;
  const int64_t u = int64_t(kdu::qfloat::sat32(prod)) + p.offset * 64;
  int64_t q = (u + 32) >> 6;
  q = q < 0 ? 0 : (q > 65535 ? 65535 : q);
  return uint16_t(uint32_t(q) ^ p.flip);
}

// out[i] = quantize_x16_one(in[i], p) for i < n (in: float bits) in AVX2
// lanes; false, with nothing written, for offsets beyond 2^30 in magnitude,
// on a CPU without AVX2, or where a form below AVX2 is forced.
bool quantize_x16_run_avx2(uint16_t* out, uint32_t const* in, uint32_t n, X16Params const& p);

}  // namespace kdu::quant
