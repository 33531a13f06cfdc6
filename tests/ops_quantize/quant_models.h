#pragma once
// Element models of the quantisation arithmetic, written from the formulas
// (independent of the op and kernel code), and a small harness over the
// graph I/O test blob writer.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "../ops_graph_io/io_test_util.h"

namespace qtest {

inline uint32_t fbits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
inline float from_fbits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}
inline uint16_t hbits(_Float16 h) {
  uint16_t b;
  std::memcpy(&b, &h, 2);
  return b;
}
inline _Float16 from_hbits(uint16_t b) {
  _Float16 h;
  std::memcpy(&h, &b, 2);
  return h;
}

inline int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }
// Nearest integer, ties to even, saturated; NaN gives 0.
inline int64_t rne(double v, int64_t lo, int64_t hi) {
  if (std::isnan(v)) return 0;
  if (v <= double(lo)) return lo;
  if (v >= double(hi)) return hi;
  return int64_t(std::nearbyint(v));
}

// The float-to-u8 kernel: x * (1/s) rounded to half, then half up at 1/64.
inline uint8_t kernel_u8_model(float x, float scale, int32_t zp) {
  const float r = 1.0f / scale;
  const float v = float(static_cast<_Float16>(x * r));
  int32_t q;
  if (std::isnan(v) || std::fabs(v) >= 32768.0f) {
    q = std::signbit(v) ? -32768 : 32767;
  } else {
    q = int32_t(std::floor(double((v + 196608.0f) - 196608.0f) + 0.5));
  }
  return uint8_t(clamp64(int64_t(q) + zp, 0, 255));
}

// s * d rounded to single precision with ties away from zero (d an integer,
// the product exact in double).
inline float round_away(double v) {
  if (v == 0.0) return 0.0f;
  float f = float(v);  // nearest, ties to even
  const double err = double(f) - v;
  if (std::isfinite(f)) {
    const float other = err > 0 ? std::nextafter(f, -INFINITY) : std::nextafter(f, INFINITY);
    if (std::fabs(double(other) - v) == std::fabs(err) && std::fabs(other) > std::fabs(f)) f = other;
  }
  return f;
}

}  // namespace qtest
