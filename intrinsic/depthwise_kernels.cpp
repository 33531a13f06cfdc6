// Depthwise 3x3 and 5x5 stride-2 convolution kernels over crouton views
// (8-bit and 16-bit activations, signed 8-bit weights). Weight and bias block
// layouts and the arithmetic are those of pooling_kernels.h. The 8-bit form
// hands over to its AVX2 form when the CPU has it and the shifts and
// multipliers are within its reach.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "intrinsic/depthwise_blocks.h"
#include "intrinsic/pooling_kernels_internal.h"
#include "kernels/depthwise_vec_kernels.h"
#include "kernels/pooling_kernels.h"

namespace {

using namespace kdu::poolk;

// Output (y, x) takes the k x k input window whose first tap is at (2y, 2x), counted from `start`.
// The loops take their bounds from `out` alone, so `in` must cover 2 * (height - 1) + k rows, and
// likewise for columns: 9 rows for 4 output rows with k = 3.
template <bool Wide>
void dwconv(CroutonView const& out, CroutonView const& in, const int8_t* weights, const void* bias_block,
            uint32_t final_shift, uint32_t start, uint32_t k) {
  using E = Elem<Wide>;
  if constexpr (!Wide) {
    // Both tests must pass before the hand-over; if either fails, the loops below compute the
    // whole output.
    if (pooling_fast_available() && dwconv_b_avx2_fits(bias_block, out.depth, final_shift)) {
      dwconv_b_avx2(out, in, weights, bias_block, final_shift, start, k);
      return;
    }
  }
  const uint8_t* bb = static_cast<const uint8_t*>(bias_block);
  for (uint32_t g = 0; g < slices_of(out.depth); ++g) {
    const CroutonView o = slice_view(out, g);
    const CroutonView iv = slice_view(in, g);
    // The last slice may be partly filled: a depth of 40 gives 32 channels, then 8.
    const uint32_t nch = std::min<uint32_t>(32, out.depth - 32 * g);
    for (uint32_t c = 0; c < nch; ++c) {
      const auto [word, bias] = depthwise_channel(bb, g, c);
      const uint32_t shift = word & 0xFFFFu;
      // The multiplier is signed, so the high halfword goes through int16_t: 0x4000 is 16384 and
      // 0x8000 is -32768.
      const int64_t mult = int16_t(uint16_t(word >> 16));
      for (uint32_t y = 0; y < out.height; ++y)
        for (uint32_t x = 0; x < out.width; ++x) {
          // The sum is kept unsigned so that overflow wraps modulo 2^32 instead of being
          // undefined.
          uint32_t acc = uint32_t(bias);
          for (uint32_t i = 0; i < k; ++i)
            for (uint32_t j = 0; j < k; ++j)
              acc += uint32_t(int32_t(*E::at(iv, start, 2 * y + i, 2 * x + j, c)) * depthwise_weight(weights, g, k, i, j, c));
          // Back to signed before widening, or a sum of -1 would enter the 64-bit steps as
          // 4294967295.
          int64_t a = int32_t(acc);
          // Capping the shift at 32 changes no result, as any nonzero sum already saturates there,
          // and it keeps the product within 64 bits.
          a = sat(a * (int64_t(1) << std::min<uint32_t>(shift, 32)), INT32_MIN, INT32_MAX);
          // Multiplication by mult / 2^15, halves rounding up: 5 with mult 16384 gives 98304 >> 15
          // = 3, and -5 gives -2. Only INT32_MIN times -32768 reaches 2^31 and needs the clamp.
          a = sat((a * mult + (int64_t(1) << 14)) >> 15, INT32_MIN, INT32_MAX);
          const int64_t rnd = final_shift == 0 ? 0 : (int64_t(1) << (final_shift - 1));
          // Adding half the divisor before the arithmetic shift rounds halves up: with a final
          // shift of 2, 6 becomes 8 >> 2 = 2 and -6 becomes -4 >> 2 = -1.
          const int64_t r = (a + rnd) >> std::min<uint32_t>(final_shift, 62);
          int64_t v;
          if constexpr (Wide) {
            v = sat(r, 0, 65535);
          } else {
            v = sat(sat(r, INT16_MIN, INT16_MAX), 0, 255);
          }
          *E::at(o, 0, y, x, c) = typename E::type(v);
        }
    }
  }
}

}  // namespace

extern "C" {

void dwconvbbb3x3t_stride2_11(const CroutonView* out, const CroutonView* in, const int8_t* weights,
                              const void* bias_block, uint32_t final_shift) {
  dwconv<false>(*out, *in, weights, bias_block, final_shift, 63, 3);
}
void dwconvbbb3x3t_stride2_01(const CroutonView* out, const CroutonView* in, const int8_t* weights,
                              const void* bias_block, uint32_t final_shift) {
  dwconv<false>(*out, *in, weights, bias_block, final_shift, 7, 3);
}
void dwconvbbb3x3t_stride2(const CroutonView* out, const CroutonView* in, const int8_t* weights,
                           const void* bias_block, uint32_t final_shift, uint32_t start_code) {
  // Codes 63 and 7 keep their own start; any other code runs as start 0.
  if (start_code == 63) {
    dwconvbbb3x3t_stride2_11(out, in, weights, bias_block, final_shift);
  } else if (start_code == 7) {
    dwconvbbb3x3t_stride2_01(out, in, weights, bias_block, final_shift);
  } else {
    dwconv<false>(*out, *in, weights, bias_block, final_shift, 0, 3);
  }
}
void dwconvbbb5x5t_stride2_00(const CroutonView* out, const CroutonView* in, const int8_t* weights,
                              const void* bias_block, uint32_t final_shift) {
  dwconv<false>(*out, *in, weights, bias_block, final_shift, 0, 5);
}
// Start code 0 and every other code alike: the compiled 16-bit form.
void dwconvhbh3x3t_stride2(const CroutonView* out, const CroutonView* in, const int8_t* weights,
                           const void* bias_block, uint32_t final_shift, uint32_t start_code) {
  // The start code is passed on unchanged here, not folded to 0 as in the 8-bit dispatcher.
  dwconvhbh3x3_stride2_vec(out, in, weights, bias_block, final_shift, start_code);
}

}  // extern "C"
