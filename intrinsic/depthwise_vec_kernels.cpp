// The vector-unit depthwise convolutions of 16-bit activations and the
// diagonal expansion (depthwise_vec_kernels.h).
#include "kernels/depthwise_vec_kernels.h"

#include <algorithm>
#include <cstring>

#include "intrinsic/depthwise_blocks.h"

namespace {

using kdu::kernels::crouton_element_b;
using kdu::kernels::crouton_element_h;

// Needs lo <= hi; values already inside the range come back unchanged.
int64_t sat(int64_t x, int64_t lo, int64_t hi) { return x < lo ? lo : (x > hi ? hi : x); }

// Scalar loops shared by the entry points below, which differ only in output width, window size k
// and stride. Activations are read as unsigned 16-bit, and Out8 picks the width of the store and
// its clamp. Each channel is filtered on its own, with its own taps, bias and multiplier.
template <bool Out8>
void dw16(CroutonView const& out, CroutonView const& in, const int8_t* weights, const void* bias_block,
          uint32_t final_shift, uint32_t start, uint32_t k, uint32_t stride) {
  const uint8_t* bb = static_cast<const uint8_t*>(bias_block);
  // Rounds up, so a depth of 33 makes two slices and a depth of 0 writes nothing.
  for (uint32_t g = 0; g < (out.depth + 31) / 32; ++g) {
    const uint32_t nch = std::min<uint32_t>(32, out.depth - 32 * g);
    for (uint32_t c = 0; c < nch; ++c) {
      const auto [word, bias] = kdu::poolk::depthwise_channel(bb, g, c);
      // From 32 up, every nonzero sum saturates in the same way, so the cap loses nothing and
      // keeps the 64-bit product from overflowing.
      const uint32_t shift = std::min<uint32_t>(word & 0xFFFFu, 32);
      const int64_t mult = int16_t(uint16_t(word >> 16));
      // Half of the final divisor, for rounding. A final shift of 0 has no half and would make the
      // count wrap below zero, hence the separate case. The cap of 62 matches the one on the shift
      // itself.
      const int64_t rnd = final_shift == 0 ? 0 : (int64_t(1) << (std::min<uint32_t>(final_shift, 62) - 1));
      for (uint32_t y = 0; y < out.height; ++y)
        for (uint32_t x = 0; x < out.width; ++x) {
          uint32_t acc = uint32_t(bias);  // 32-bit sums wrap
          for (uint32_t i = 0; i < k; ++i)
            for (uint32_t j = 0; j < k; ++j)
              acc += uint32_t(int32_t(*crouton_element_h(in, start, stride * y + i, stride * x + j, 32 * g + c)) *
                              kdu::poolk::depthwise_weight(weights, g, k, i, j, c));
          int64_t a = int32_t(acc);
          a = sat(a * (int64_t(1) << shift), INT32_MIN, INT32_MAX);
          // The 2^14 term is half of 2^15, so the product rounds to nearest. The clamp matters
          // only for INT32_MIN times -32768, which would give 2^31.
          a = sat((a * mult + (int64_t(1) << 14)) >> 15, INT32_MIN, INT32_MAX);
          // `a` fits in 32 bits, so a final shift of 32 or more yields 0, and the cap at 62 cannot
          // alter the result.
          const int64_t r = (a + rnd) >> std::min<uint32_t>(final_shift, 62);
          // The 8-bit result passes through the signed 16-bit range first: 40000 becomes 32767,
          // then 255. Negative results end at 0 in both widths.
          if constexpr (Out8) {
            *crouton_element_b(out, 0, y, x, 32 * g + c) = uint8_t(sat(sat(r, INT16_MIN, INT16_MAX), 0, 255));
          } else {
            *crouton_element_h(out, 0, y, x, 32 * g + c) = uint16_t(sat(r, 0, 65535));
          }
        }
    }
  }
}

}  // namespace

extern "C" {

void dwconvhbh3x3_stride2_vec(const CroutonView* out, const CroutonView* in, const int8_t* weights,
                              const void* bias_block, uint32_t final_shift, uint32_t start_code) {
  dw16<false>(*out, *in, weights, bias_block, final_shift, start_code, 3, 2);
}
// Runs the same instantiation with the same window and stride as dwconvhbh3x3_stride2_vec, so
// their results are identical.
void dwconvhbh_vec_a(const CroutonView* out, const CroutonView* in, const int8_t* weights, const void* bias_block,
                     uint32_t final_shift, uint32_t start_code) {
  dw16<false>(*out, *in, weights, bias_block, final_shift, start_code, 3, 2);
}
// With k = 5 the weights are read in the 1280-byte-per-slice layout, not the 384-byte one of the 3
// x 3 forms.
void dwconvhbh_vec_b(const CroutonView* out, const CroutonView* in, const int8_t* weights, const void* bias_block,
                     uint32_t final_shift, uint32_t start_code) {
  dw16<false>(*out, *in, weights, bias_block, final_shift, start_code, 5, 2);
}
// At stride 1 neighbouring windows overlap by two columns, and the input must extend two rows and
// columns past the output size.
void dwconvhbh_vec_d(const CroutonView* out, const CroutonView* in, const int8_t* weights, const void* bias_block,
                     uint32_t final_shift, uint32_t start_code) {
  dw16<false>(*out, *in, weights, bias_block, final_shift, start_code, 3, 1);
}
void dwconvhbb_vec_c(const CroutonView* out, const CroutonView* in, const int8_t* weights, const void* bias_block,
                     uint32_t final_shift, uint32_t start_code) {
  dw16<true>(*out, *in, weights, bias_block, final_shift, start_code, 3, 2);
}
// Code 26 takes the 5 x 5 window and 31 the 3 x 3 one, both at stride 2. Any other code returns
// with `out` untouched.
void dwconv_vec_select(const CroutonView* out, const CroutonView* in, const int8_t* weights, const void* bias_block,
                       uint32_t final_shift, uint32_t start_code) {
  if (start_code == 26) dwconvhbh_vec_b(out, in, weights, bias_block, final_shift, start_code);
  else if (start_code == 31) dwconvhbh_vec_a(out, in, weights, bias_block, final_shift, start_code);
}

// Writes rows x 64 halfwords, zero except for one per row: row r holds in[r % 64] in column r %
// 64, so row 66 holds in[2] in column 2. The diagonal restarts every 64 rows. `in` is still read
// after earlier rows are written, so the buffers must not overlap.
void expand_diagonal_h(uint16_t* out, const uint16_t* in, uint32_t rows) {
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t k = 0; k < 64; ++k) out[size_t(r) * 64 + k] = k == r % 64 ? in[k] : 0;
}

}  // extern "C"
