// Float-to-u8 and float-to-u16 quantisation of flat arrays, and the scalar
// scale-word helpers.
#include <cstring>

#include "intrinsic/quantize_kernels_internal.h"
#include "kernels/quantize_kernels.h"
#include "vector_float_formats.h"

namespace qf = kdu::qfloat;

uint8_t kdu::qkernels::quantize_one_f32_to_u8(float x, float r, int32_t zero_point) {
  const uint16_t v = qf::to_half(qf::bits(qf::qf32_mul(x, r)));
  int32_t q;
  if ((v & 0x7FFFu) < 0x7800u) {
    // 196608 = 1.5 * 2^17: the sum keeps v to 1/64; its bits shifted left by
    // 10 are v * 2^16, whose high half rounded half up is the integer.
    const float biased = qf::half_to_float(v) + 196608.0f;
    const uint32_t shifted = qf::bits(biased) << 10;
    q = int32_t(int16_t(uint16_t((shifted + 0x8000u) >> 16)));
  } else {
    q = (v & 0x8000u) ? -32768 : 32767;
  }
  return uint8_t(qf::clamp_u8(qf::sat16(q + int32_t(int16_t(uint16_t(zero_point))))));
}

void kdu::qkernels::plain::quantize_f32_to_u8_flat(uint8_t* out, float scale, int32_t zero_point, float const* in,
                                                   uint32_t n) {
  const float r = 1.0f / scale;
  for (uint32_t i = 0; i < n; ++i) out[i] = quantize_one_f32_to_u8(in[i], r, zero_point);
}

extern "C" {

void quantize_f32_to_u8_flat(uint8_t* out, float scale, int32_t zero_point, float const* in, uint32_t n) {
  if (kdu::qkernels::cpu_has_fast()) {
    kdu::qkernels::fast::quantize_f32_to_u8_flat(out, scale, zero_point, in, n);
  } else if (kdu::qkernels::cpu_has_avx2()) {
    kdu::qkernels::avx2::quantize_f32_to_u8_flat(out, scale, zero_point, in, n);
  } else {
    kdu::qkernels::plain::quantize_f32_to_u8_flat(out, scale, zero_point, in, n);
  }
}

void quantize_f32_to_u16_flat(uint16_t* out, float scale, int32_t zero_point, float const* in, uint32_t n) {
  const float r = 1.0f / scale;
  for (uint32_t i = 0; i < n; ++i) {
    const int32_t v = qf::float_to_int32(qf::qf32_mul(in[i], r));
    out[i] = uint16_t(qf::clamp_u16(qf::sat32(int64_t(v) + zero_point)));
  }
}

// ---- scale words (no caller in the runtime) ----

namespace {
struct ScaleWord {
  int64_t m;  // 1024 + significand
  uint32_t e;
  int64_t round;  // 0 or 1
};
ScaleWord decode(uint32_t w) { return {1024 + int64_t(w & 0x3FFu), (w >> 10) & 0x1Fu, (w >> 22) & 1u}; }
// x << e with the value held within +-2^51 first, so that the shift and the
// following multiply by at most 2047 stay inside 64 bits; every result that
// large saturates at the end anyway.
int64_t shl_held(int64_t x, uint32_t e) {
  const int64_t lim = int64_t(1) << (51 - e);
  if (x > lim) x = lim;
  if (x < -lim) x = -lim;
  return x * (int64_t(1) << e);
}
uint32_t clamp_to(int64_t v, int64_t hi) { return uint32_t(v < 0 ? 0 : (v > hi ? hi : v)); }
}  // namespace

uint32_t apply_scale_word_u8(int32_t acc, int32_t bias, uint32_t scale_word) {
  const ScaleWord s = decode(scale_word);
  const int64_t t = shl_held(int64_t(acc) + bias, s.e);
  return clamp_to(((t >> 20) * s.m + s.round * (int64_t(1) << 13)) >> 14, 255);
}

uint32_t apply_scale_word_u16(int64_t acc, int32_t bias, uint32_t scale_word) {
  const ScaleWord s = decode(scale_word);
  const int64_t t = shl_held((acc >> 8) + bias, s.e);
  return clamp_to((t * s.m + s.round * (int64_t(1) << 25)) >> 26, 65535);
}

uint32_t apply_scale_word_u16_wide(int64_t acc, int32_t bias, uint32_t scale_word) {
  const ScaleWord s = decode(scale_word);
  const int64_t lim = int64_t(1) << 46;
  int64_t a = acc > lim ? lim : (acc < -lim ? -lim : acc);
  int64_t t = (a + int64_t(bias) * 65536) >> 16;
  t = s.e >= 8 ? shl_held(t, s.e - 8) : (t >> (8 - s.e));
  return clamp_to((t * s.m + s.round * (int64_t(1) << 17)) >> 18, 65535);
}

}  // extern "C"
