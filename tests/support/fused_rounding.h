#pragma once
// Inputs on which quantising with one fused multiply-add, x * r + o rounded
// once, gives another integer code than the product and the sum rounded
// separately. A test that feeds these to a fused form catches a form that
// rounds twice.
#include <cmath>
#include <cstdint>
#include <vector>

namespace fused_rounding {

// The nearest integer, ties to even, of x * r + o: once fused, once with the
// product rounded to float first.
inline float fused_code(float x, float r, float o) { return std::nearbyint(std::fma(x, r, o)); }
inline float split_code(float x, float r, float o) {
  volatile float p = x * r;
  return std::nearbyint(p + o);
}
inline bool codes_differ(float x, float r, float o) { return fused_code(x, r, o) != split_code(x, r, o); }

// Up to `want` inputs x whose fused code lies in [lo, hi] and differs from
// the split code, searched over the floats around each half-integer
// boundary of that range (one input per boundary at most).
inline std::vector<float> split_rounding_inputs(float r, float o, int lo, int hi, size_t want) {
  std::vector<float> found;
  for (int c = lo; c <= hi && found.size() < want; ++c) {
    const float x0 = float((double(c) + 0.5 - double(o)) / double(r));
    float up = x0, down = x0;
    bool hit = false;
    for (int k = 0; k < 256 && !hit; ++k) {
      for (float x : {up, down}) {
        const float code = fused_code(x, r, o);
        if (!hit && code >= float(lo) && code <= float(hi) && codes_differ(x, r, o)) {
          found.push_back(x);
          hit = true;
        }
      }
      up = std::nextafter(up, INFINITY);
      down = std::nextafter(down, -INFINITY);
    }
  }
  return found;
}

// Up to `want` scales s under which the value x, quantised with offset o
// and the reciprocal 1 / s (which rounds back to the reciprocal searched
// for), gets a fused code in [lo, hi] that differs from the split code: the
// product is symmetric, so the reciprocals are the inputs found for x.
inline std::vector<float> split_rounding_scales(float x, float o, int lo, int hi, size_t want) {
  std::vector<float> found;
  for (float r : split_rounding_inputs(x, o, lo, hi, size_t(hi - lo + 1))) {
    const float s = 1.0f / r;
    if (found.size() < want && 1.0f / s == r && r > 0.0f) found.push_back(s);
  }
  return found;
}

// An 8-bit input encoding and an output encoding: a code q stands for
// s_in * (q - o_in) and is stored as the nearest integer to that times
// 1 / s_out plus o_out.
struct Encodings {
  float s_in;
  int32_t o_in;
  float s_out;
  int32_t o_out;
};

// The first `want` encodings of a fixed grid of scales that are not powers
// of two under which at least one input code q in base .. base + 255
// requantises to a code in [lo, hi] that differs between the fused and the
// split rounding (base -128 for signed 8-bit codes; the grid's offsets are
// shifted by base too).
inline std::vector<Encodings> split_rounding_encodings(size_t want, int lo = 0, int hi = 255, int base = 0) {
  std::vector<Encodings> found;
  for (int b = 1; b < 60 && found.size() < want; ++b) {
    for (int a = 1; a < 400 && found.size() < want; ++a) {
      const Encodings e{float(a) * 0.0137f, (a * 37) % 256 + base, float(b) * 0.0291f, (b * 53) % 256 + base};
      const float r = 1.0f / e.s_out, o = float(e.o_out);
      for (int q = base; q < base + 256; ++q) {
        const float x = e.s_in * float(q - e.o_in);
        const float code = fused_code(x, r, o);
        if (code >= float(lo) && code <= float(hi) && codes_differ(x, r, o)) {
          found.push_back(e);
          break;
        }
      }
    }
  }
  return found;
}

}  // namespace fused_rounding
