// Arg-max / arg-min along a strided axis of 8-bit and 16-bit data. The
// values are XOR-ed with a mask (all ones for a minimum search), so that both
// searches are one maximum search; a strictly larger value replaces the
// running one, so ties keep the earlier index.
#include <cstdint>

#include "kernels/crouton_width.h"

namespace {

template <typename T>
void argminmax_axis(const T* input, uint32_t count, uint32_t positions, uint32_t axis_stride, int32_t* output,
                    uint32_t max_flag) {
  const T flip = max_flag != 0 ? T(0) : T(~T(0));
  for (uint32_t p = 0; p < positions; ++p) {
    T best = T(input[p] ^ flip);
    int32_t at = 0;
    const T* v = input + p;
    for (uint32_t a = 1; a < count; ++a) {
      const T x = T(v[uint64_t(a) * axis_stride] ^ flip);
      if (x > best) {
        best = x;
        at = int32_t(a);
      }
    }
    output[p] = at;
  }
}

}  // namespace

extern "C" {

void argminmax_axis_u8(const uint8_t* input, uint32_t count, uint32_t positions, uint32_t axis_stride,
                       int32_t* output, uint32_t max_flag) {
  if (count == 0) {
    for (uint32_t p = 0; p < positions; ++p) output[p] = 0;
    return;
  }
  argminmax_axis(input, count, positions, axis_stride, output, max_flag);
}

void argminmax_axis_u16(const uint16_t* input, uint32_t count, uint32_t positions, uint32_t axis_stride,
                        int32_t* output, uint32_t max_flag) {
  if (count == 0) {
    for (uint32_t p = 0; p < positions; ++p) output[p] = 0;
    return;
  }
  argminmax_axis(input, count, positions, axis_stride, output, max_flag);
}

}  // extern "C"
