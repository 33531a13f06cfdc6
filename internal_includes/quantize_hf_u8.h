#pragma once
// Quantisation of half-precision values to u8 by the main form: qf32(x)
// times qf32(r) rounded to half, to int16 (nearest even, saturating, NaN 0),
// plus the offset (16-bit, saturating), to 0..255; and to u16. The element
// forms (the references) and their AVX2 forms over flat runs and crouton
// blocks.
#include <cstdint>

#include "vector_float_formats.h"

namespace kdu::quant {

inline uint8_t quantize_hf_u8_main(uint16_t h, float r, int16_t o) {
  const uint16_t t = kdu::qfloat::to_half(kdu::qfloat::bits(kdu::qfloat::qf32_mul(kdu::qfloat::half_to_float(h), r)));
  return uint8_t(kdu::qfloat::clamp_u8(kdu::qfloat::sat16(int32_t(kdu::qfloat::half_to_int16(t)) + o)));
}

// out[i] = quantize_hf_u8_main(in[i], r, o) for i < n in AVX2 lanes with the
// F16C conversions; false, with nothing written, on a CPU without AVX2 and
// F16C or where a form below AVX2 is forced (vector_form.h).
bool quantize_hf_u8_run_avx2(uint8_t* out, uint16_t const* in, uint32_t n, float r, int16_t o);
// The same from a whole 16-bit crouton block (8 x 4 x 32, a column pair's
// channels interleaved) into columns 4 half .. 4 half + 3 of an 8-bit block.
bool quantize_hf_u8_block_avx2(uint8_t* block8, uint16_t const* block16, uint32_t half, float r, int16_t o);

// To u16: qf32(x) * qf32(r) to single precision, to int32, plus o
// (saturating), to 0..65535.
inline uint16_t quantize_hf_u16_one(uint16_t h, float r, int32_t o) {
  const int32_t v = kdu::qfloat::float_to_int32(kdu::qfloat::qf32_mul(kdu::qfloat::half_to_float(h), r));
  return uint16_t(kdu::qfloat::clamp_u16(kdu::qfloat::sat32(int64_t(v) + o)));
}
// out[i] = quantize_hf_u16_one(in[i], r, o) for i < n in AVX2 lanes; false,
// with nothing written, where quantize_hf_u8_run_avx2 would be.
bool quantize_hf_u16_run_avx2(uint16_t* out, uint16_t const* in, uint32_t n, float r, int32_t o);

}  // namespace kdu::quant
