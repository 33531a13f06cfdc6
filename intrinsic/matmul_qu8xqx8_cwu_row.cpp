// One output row of an 8-bit matrix multiply: unsigned activations, signed
// weights in groups of 32 output columns, int32 accumulators started from the
// bias.
#include <cstring>

#include "kernels/matmul_row.h"

namespace {

// acc[n] += sum_j a[j] * w[4n + j] for one activation quad and one 128-byte
// weight vector; wraps in 32 bits like a vector lane.
inline void mac_quad(uint32_t* acc, const uint8_t* a, const int8_t* w) {
  for (uint32_t n = 0; n < 32; ++n) {
    int32_t s = 0;
    for (uint32_t j = 0; j < 4; ++j) s += static_cast<int32_t>(a[j]) * static_cast<int32_t>(w[4 * n + j]);
    acc[n] += static_cast<uint32_t>(s);
  }
}

}  // namespace

extern "C" void matmul_qu8xqx8_cwu_row(int32_t* out, const uint8_t* act, const int8_t* weights, const int32_t* bias,
                                       uint32_t groups, uint32_t chunks, uint32_t rem_quads) {
  const int8_t* w = weights;
  for (uint32_t g = 0; g < groups; ++g) {
    uint32_t acc[32];
    std::memcpy(acc, bias + 32 * g, sizeof acc);
    for (uint32_t c = 0; c < chunks; ++c) {
      for (uint32_t t = 0; t < 32; ++t) {
        mac_quad(acc, act + 128 * c + 4 * t, w);
        w += 128;
      }
    }
    for (uint32_t t = 0; t < rem_quads; ++t) {
      mac_quad(acc, act + 128 * chunks + 4 * t, w);
      w += 128;
    }
    std::memcpy(out + 32 * g, acc, sizeof acc);
  }
}
