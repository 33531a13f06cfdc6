// Decimation kernels over crouton views: output pixel (r, c) takes input
// pixel (fr r, fc c), copied or requantised (N = 1; 8-bit kernels take zout
// from bits 16 to 23 of the zero word). The walk hands over to its AVX2
// forms (8-bit; 16-bit copies) when the CPU has them.
#include <algorithm>
#include <cstdint>

#include "intrinsic/pooling_kernels_internal.h"
#include "kernels/pooling_kernels.h"

namespace {

using namespace kdu::poolk;

// Shared body of the exported kernels below. It tries the AVX2 forms first and otherwise runs the
// scalar loop at the end. With copy set, the scalar loop passes elements through unchanged, so the
// zero and requant words do not matter there.
template <bool Wide>
void decimate(CroutonView const& out, CroutonView const& in, uint32_t fr, uint32_t fc, bool copy,
              uint32_t zero_word, uint32_t requant_word, bool truncate) {
  using E = Elem<Wide>;
  // The 8-bit kernels keep only bits 0 to 7 and 16 to 23 of the zero word, so stray bits elsewhere
  // cannot reach the requantisation.
  const uint32_t zw = Wide ? zero_word : ((zero_word & 0x00FF00FFu));
  if constexpr (Wide) {
    // Only 16-bit copies have a fast form here; a 16-bit requantisation falls through to the
    // scalar loop.
    if (pooling_fast_available() && copy) {
      decimate_h_avx2(out, in, fr, fc);
      return;
    }
  } else {
    // A requant word that lanes16_word_fits rejects goes to the scalar loop, even when AVX2 is
    // available.
    if (pooling_fast_available() && (copy || lanes16_word_fits(requant_word))) {
      // 2x2 over whole slices block by block, the rest pixel by pixel.
      const uint32_t whole = fr == 2 && fc == 2 ? out.depth / 32 : 0;
      if (whole > 0) decimate2x2_slices_avx2(&out, &in, whole, copy, zw, requant_word, truncate);
      // For a 2x2 decimation of depth 70, whole is 2, so channels 0 to 63 are already done and
      // this call handles the last 6. For other factors whole is 0 and it handles the full depth.
      if (whole < slices_of(out.depth)) {
        CroutonView o = slice_view(out, whole), i = slice_view(in, whole);
        // Both views get the remaining channel count taken from the output's depth; the input's
        // own depth is not consulted.
        o.depth = i.depth = out.depth - 32 * whole;
        decimate_b_avx2(o, i, fr, fc, copy, zw, requant_word, truncate);
      }
      return;
    }
  }
  const Requant q = make_requant(zw, requant_word, Wide, Wide);
  for (uint32_t s = 0; s < slices_of(out.depth); ++s) {
    const CroutonView o = slice_view(out, s);
    const CroutonView i = slice_view(in, s);
    // The last slice may be partial: a depth of 40 gives 32 channels, then 8. Lanes past the depth
    // are left unwritten in this loop.
    const uint32_t nch = std::min<uint32_t>(32, out.depth - 32 * s);
    for (uint32_t y = 0; y < out.height; ++y)
      for (uint32_t x = 0; x < out.width; ++x)
        for (uint32_t c = 0; c < nch; ++c) {
          // The loop bounds come from the output alone, so the input must reach row fr * (height -
          // 1) and column fc * (width - 1). With fr = 2, three output rows read input rows 0, 2
          // and 4.
          const uint32_t v = *E::at(i, 0, fr * y, fc * x, c);
          *E::at(o, 0, y, x, c) = typename E::type(copy ? v : requant(q, v, 1, q.m, false, truncate));
        }
  }
}

}  // namespace

extern "C" {

// This kernel passes truncate as true, unlike the row and column requant kernels below, so the two
// families are not interchangeable.
void decimate2x2_b_withscaling_00(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                                  uint32_t requant_word) {
  decimate<false>(*out, *in, 2, 2, false, zero_word, requant_word, true);
}
// A requant word of 0 selects the plain copy, and the zero word is then ignored.
void decimate2x2_b_00(const CroutonView* out, const CroutonView* in, uint32_t zero_word, uint32_t requant_word) {
  if (requant_word == 0) {
    decimate<false>(*out, *in, 2, 2, true, 0, 0, false);
  } else {
    decimate2x2_b_withscaling_00(out, in, zero_word, requant_word);
  }
}
void decimate_rows_b_copy(const CroutonView* out, const CroutonView* in, uint32_t) {
  decimate<false>(*out, *in, 2, 1, true, 0, 0, false);
}
void decimate_rows_b_requant(const CroutonView* out, const CroutonView* in, uint32_t zero_word, uint32_t requant_word,
                             uint32_t, uint32_t) {
  decimate<false>(*out, *in, 2, 1, false, zero_word, requant_word, false);
}
// Columns are always halved, while row_factor sets the row step: 1 keeps every row and 2 takes
// every second one.
void decimate_cols_b_copy(const CroutonView* out, const CroutonView* in, uint32_t, uint32_t row_factor) {
  decimate<false>(*out, *in, row_factor, 2, true, 0, 0, false);
}
void decimate_cols_b_requant(const CroutonView* out, const CroutonView* in, uint32_t zero_word, uint32_t requant_word,
                             uint32_t, uint32_t row_factor) {
  decimate<false>(*out, *in, row_factor, 2, false, zero_word, requant_word, false);
}
// The rows_per_block value is only handed on; the row kernels leave that parameter unnamed and do
// not use it.
void decimate_crouton_b_w1_any(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                               uint32_t requant_word, uint32_t rows_per_block) {
  if (requant_word == 0) {
    decimate_rows_b_copy(out, in, rows_per_block);
  } else {
    decimate_rows_b_requant(out, in, zero_word, requant_word, rows_per_block, 0);
  }
}
void decimate_crouton_b_w2_f1(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                              uint32_t requant_word, uint32_t rows_per_block) {
  if (requant_word == 0) {
    decimate_cols_b_copy(out, in, rows_per_block, 1);
  } else {
    decimate_cols_b_requant(out, in, zero_word, requant_word, rows_per_block, 1);
  }
}
// Same choice as the f1 form, but with a row factor of 2, so both rows and columns are halved.
void decimate_crouton_b_w2_f2(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                              uint32_t requant_word, uint32_t rows_per_block) {
  if (requant_word == 0) {
    decimate_cols_b_copy(out, in, rows_per_block, 2);
  } else {
    decimate_cols_b_requant(out, in, zero_word, requant_word, rows_per_block, 2);
  }
}
void decimate_crouton_b_w1(const CroutonView* out, const CroutonView* in, uint32_t zero_word, uint32_t requant_word) {
  decimate_crouton_b_w1_any(out, in, zero_word, requant_word, 8);
}
void decimate_crouton_b_w2(const CroutonView* out, const CroutonView* in, uint32_t zero_word, uint32_t requant_word) {
  decimate_crouton_b_w2_f1(out, in, zero_word, requant_word, 8);
}
void decimate2x2_crouton_h(const CroutonView* out, const CroutonView* in) {
  decimate<true>(*out, *in, 2, 2, true, 0, 0, false);
}

}  // extern "C"
