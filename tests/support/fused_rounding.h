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

}  // namespace fused_rounding
