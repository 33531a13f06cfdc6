// Quantised-output softmax kernels over crouton rows (contract and precision:
// kernels/softmax.h): softmax_b_approx_crouton for 8-bit blocks (8 x 8 x 32,
// four pixels per half row) and softmax_crouton_row_u16 for 16-bit blocks
// (8 x 4 x 32, four pixels per row, pixel pairs interleaved per channel).
#include <cmath>
#include <cstdint>

#include "kernels/softmax.h"
#include "saturate.h"

namespace {

constexpr uint32_t kC2[4] = {4300, 5119, 6087, 7230};
constexpr uint32_t kC1[4] = {22652, 21816, 19857, 16404};
constexpr uint32_t kC0[4] = {32769, 32876, 33371, 34675};

// 2^15 x 2^(-f / 65536) in Q15 (16384..32767), f a 16-bit fraction.
inline uint32_t exp2_q15(uint32_t f) {
  const uint32_t v = 0xFFFFu - f;
  const uint32_t s = v >> 14;
  const uint32_t x1 = (kC2[s] * v + kC1[s] * 32768u) >> 16;
  const uint32_t e0 = uint32_t((uint64_t(x1) * v + uint64_t(kC0[s]) * 32768u) >> 16);
  return e0 > 32767u ? 32767u : e0;
}

// e for difference d with k = mult / 2^shift: integer part n (capped at 15)
// and the 16-bit fraction of d x mult / 2^shift.
inline uint32_t exp_of(uint32_t d, uint64_t mult, uint32_t shift) {
  const uint64_t u = uint64_t(d) * mult;
  const uint64_t n = shift >= 64 ? 0 : (u >> shift);
  uint32_t frac;
  if (shift >= 16) {
    frac = shift - 16 >= 64 ? 0u : uint32_t((u >> (shift - 16)) & 0xFFFFu);
  } else {
    frac = uint32_t((u << (16 - shift)) & 0xFFFFu);
  }
  return exp2_q15(frac) >> (n > 15 ? 15 : uint32_t(n));
}

// round(e / (S x out_scale)) + out_offset, saturated; inv = 1 / (S x out_scale)
// (an empty scale saturates every nonzero e).
// The quotient is formed in single precision (codes need 16 bits).
inline float inverse_of(uint64_t S, double scale) {
  return scale > 0.0 && S != 0 ? float(1.0 / (double(S) * scale)) : 1e30f;
}
inline int32_t code_of(uint32_t e, float inv, int32_t out_offset, int32_t qmax) {
  const float q = e == 0 ? 0.0f : float(e) * inv;
  const int64_t c = int64_t(kora::sat_round_even<int32_t>(q)) + out_offset;
  return c < 0 ? 0 : c > qmax ? qmax : int32_t(c);
}

}  // namespace

extern "C" {

void softmax_b_approx_crouton(uint8_t* const* out_cursor, uint8_t* const* in_cursor, uint32_t mult, uint32_t shift,
                              uint32_t K, int32_t depth, int32_t j, void* scratch, int32_t out_offset) {
  if (depth <= 0) return;
  const bool smallest = (mult & 0x80000000u) != 0;
  const uint64_t m = mult & 0x7FFFFFFFu;
  const uint32_t chunks = (uint32_t(depth) + 31) / 32;
  const uint32_t base = 128u * uint32_t(j & 15);
  uint16_t* ex = static_cast<uint16_t*>(scratch);
  const double scale = double(K) / 65536.0;
  for (uint32_t px = 0; px < 4; ++px) {
    const uint32_t off = base + 32 * px;
    uint32_t ref = smallest ? 255 : 0;
    for (uint32_t c = 0; c < chunks; ++c) {
      const uint8_t* p = in_cursor[c] + off;
      const uint32_t lanes = c + 1 < chunks ? 32 : uint32_t(depth) - 32 * c;
      for (uint32_t k = 0; k < lanes; ++k) ref = smallest ? (p[k] < ref ? p[k] : ref) : (p[k] > ref ? p[k] : ref);
    }
    uint64_t S = 0;
    for (uint32_t c = 0; c < chunks; ++c) {
      const uint8_t* p = in_cursor[c] + off;
      const uint32_t lanes = c + 1 < chunks ? 32 : uint32_t(depth) - 32 * c;
      for (uint32_t k = 0; k < lanes; ++k) {
        const uint32_t d = p[k] > ref ? p[k] - ref : ref - p[k];
        const uint32_t e = exp_of(d, m, shift);
        ex[128 * c + 32 * px + k] = uint16_t(e);
        S += e;
      }
    }
    const float inv = inverse_of(S, scale);
    for (uint32_t c = 0; c < chunks; ++c) {
      uint8_t* o = out_cursor[c] + off;
      const uint32_t lanes = c + 1 < chunks ? 32 : uint32_t(depth) - 32 * c;
      for (uint32_t k = 0; k < 32; ++k)
        o[k] = k < lanes ? uint8_t(code_of(ex[128 * c + 32 * px + k], inv, out_offset, 255)) : 0;
    }
  }
}

void softmax_crouton_row_u16(uint16_t* const* out_cursor, uint16_t* const* in_cursor, uint32_t mult, uint32_t shift,
                             uint32_t K, int32_t w, int32_t depth, int32_t j, void* scratch, int32_t out_offset) {
  if (depth <= 0) return;
  const bool smallest = (mult & 0x80000000u) != 0;
  const uint64_t m = mult & 0x7FFFFFFFu;
  const uint32_t chunks = (uint32_t(depth) + 31) / 32;
  const uint32_t row = uint32_t(j / 2) & 7;
  uint16_t* ex = static_cast<uint16_t*>(scratch);
  const double scale = std::ldexp(double(K), -w);
  // Element (column c, channel k) of a row: halfword 64 (c / 2) + 2 k + (c % 2).
  for (uint32_t px = 0; px < 4; ++px) {
    auto at = [&](uint32_t k) { return 128u * row + 64u * (px >> 1) + 2u * k + (px & 1u); };
    uint32_t ref = smallest ? 65535 : 0;
    for (uint32_t c = 0; c < chunks; ++c) {
      const uint16_t* p = in_cursor[c];
      const uint32_t lanes = c + 1 < chunks ? 32 : uint32_t(depth) - 32 * c;
      for (uint32_t k = 0; k < lanes; ++k) {
        const uint32_t x = p[at(k)];
        ref = smallest ? (x < ref ? x : ref) : (x > ref ? x : ref);
      }
    }
    uint64_t S = 0;
    for (uint32_t c = 0; c < chunks; ++c) {
      const uint16_t* p = in_cursor[c];
      const uint32_t lanes = c + 1 < chunks ? 32 : uint32_t(depth) - 32 * c;
      for (uint32_t k = 0; k < lanes; ++k) {
        const uint32_t x = p[at(k)];
        const uint32_t e = exp_of(x > ref ? x - ref : ref - x, m, shift);
        ex[128 * c + 32 * px + k] = uint16_t(e);
        S += e;
      }
    }
    const float inv = inverse_of(S, scale);
    for (uint32_t c = 0; c < chunks; ++c) {
      uint16_t* o = out_cursor[c];
      const uint32_t lanes = c + 1 < chunks ? 32 : uint32_t(depth) - 32 * c;
      for (uint32_t k = 0; k < 32; ++k)
        o[at(k)] = k < lanes ? uint16_t(code_of(ex[128 * c + 32 * px + k], inv, out_offset, 65535)) : 0;
    }
  }
}

}  // extern "C"
