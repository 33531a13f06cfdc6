// Max and average pooling kernels over crouton views. Each named kernel is
// one instance of a window walk below; the 8-bit walks hand over to their
// AVX2 forms (pooling_kernels_avx2.cpp; the 2x2 stride-2 max pooling slice
// to its own AVX2 and AVX-512 forms, and 3x3 stride-2 max pooling from start
// codes 0 and 63 over whole slices to its block-by-block form) when the CPU has
// them, chosen once at run time; the plain walks are the reference.
#include <algorithm>
#include <cstdint>

#include "intrinsic/pooling_kernels_internal.h"
#include "kernels/pooling_kernels.h"

namespace kdu::poolk {
// Turns window sizes, strides and start positions into calls of two shared walks. max_window keeps
// the largest code of each window, while avg_window sums the codes, counts the cells that took
// part and may rescale the multiplier by that count. Both try a vector form first and fall through
// to a scalar loop when the CPU or the requantisation word rules it out. The dispatchers cut a
// view into slices of up to 32 channels and hand each to a one-slice kernel, which reads its live
// channel count from the view's depth. The channelwise maximum stands apart and works on raw block
// pointers.
void maxpoolb2x2_slice_fast(const CroutonView* out, const CroutonView* in, uint32_t zero_word, uint32_t requant_word);
// Every slice of a view pair at once, the slices of one block position one
// after another.
void maxpoolb2x2_slices_fast(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                             uint32_t requant_word);
}  // namespace kdu::poolk

namespace {

using namespace kdu::poolk;

// ---- max pooling ----

// Valid max pooling of one slice (or all slices): output (y, x) is the
// largest code of input rows sh y + a (a < kh) and columns sw x + b (b < kw),
// counted from the start code; requantised unless copy.
template <bool Wide>
void max_window(CroutonView const& out, CroutonView const& in, uint32_t kh, uint32_t kw, uint32_t sh, uint32_t sw,
                uint32_t start, uint32_t zero_word, uint32_t requant_word, bool copy, bool all_slices) {
  using E = Elem<Wide>;
  // The test follows the lane width of the vector form: 16-bit codes are requantised in 32-bit
  // lanes, 8-bit codes in 16-bit lanes.
  const bool word_fits = Wide ? lanes32_word_fits(requant_word) : lanes16_word_fits(requant_word);
  // A copy stores the maximum unchanged, so whether the word fits the lanes matters only when
  // requantising.
  if (pooling_fast_available() && (copy || word_fits)) {
    if constexpr (Wide) {
      max_window_h_avx2(out, in, kh, kw, sh, sw, start, zero_word, requant_word, copy, all_slices);
    } else {
      max_window_b_avx2(out, in, kh, kw, sh, sw, start, zero_word, requant_word, copy, all_slices);
    }
    return;
  }
  const Requant q = make_requant(zero_word, requant_word, Wide, Wide);
  // Depth 0 must give no slice at all, because the channel count below subtracts from the depth.
  const uint32_t nslices = all_slices ? slices_of(out.depth) : (out.depth == 0 ? 0 : 1);
  for (uint32_t s = 0; s < nslices; ++s) {
    const CroutonView o = slice_view(out, s);
    const CroutonView i = slice_view(in, s);
    // The last slice may be partial: depth 70 gives 32, 32 and 6 channels, and channels past the
    // live ones are not written.
    const uint32_t nch = std::min<uint32_t>(32, out.depth - 32 * s);
    for (uint32_t y = 0; y < out.height; ++y)
      for (uint32_t x = 0; x < out.width; ++x)
        for (uint32_t c = 0; c < nch; ++c) {
          // Codes are unsigned, so 0 is a neutral start for the maximum. Window coordinates are
          // not clipped, so the input must hold every row and column reached: 3 rows at stride 2
          // for 4 output rows read rows 0 to 8. The count of 1 passed to requant takes the input
          // zero point off once, since a maximum is a single code and not a sum.
          uint32_t m = 0;
          for (uint32_t a = 0; a < kh; ++a)
            for (uint32_t b = 0; b < kw; ++b) m = std::max<uint32_t>(m, *E::at(i, start, sh * y + a, sw * x + b, c));
          *E::at(o, 0, y, x, c) = typename E::type(copy ? m : requant(q, m, 1, q.m));
        }
  }
}

}  // namespace

// Goes through max_window, which makes its own CPU and word test, so a direct call can still run
// the AVX2 walk. The scalar loop is certain only when that test fails, as it does when
// maxpoolb2x2t_slice_stride2x2_00 falls back to here.
void kdu::kernels::maxpoolb2x2_slice_plain(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                                           uint32_t requant_word) {
  max_window<false>(*out, *in, 2, 2, 2, 2, 0, zero_word, requant_word, false, false);
}

extern "C" {

void maxpoolb2x2t_slice_stride2x2_00(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                                     uint32_t requant_word) {
  // The same condition as in max_window, tested earlier so that the dedicated 2x2 form is chosen
  // over the general vector walk.
  if (pooling_fast_available() && lanes16_word_fits(requant_word)) {
    maxpoolb2x2_slice_fast(out, in, zero_word, requant_word);
  } else {
    kdu::kernels::maxpoolb2x2_slice_plain(out, in, zero_word, requant_word);
  }
}
void maxpoolb3x3t_slice_stride2x2_00(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                                     uint32_t requant_word) {
  // The block-by-block form works on whole slices, so a view with fewer than 32 channels goes to
  // max_window, which stores just the live ones. The argument 1 limits the call to the first
  // slice.
  if (out->depth >= 32 && pooling_fast_available() && lanes16_word_fits(requant_word)) {
    maxpoolb3x3_slices_avx2(out, in, 1, 0, zero_word, requant_word);
    return;
  }
  max_window<false>(*out, *in, 3, 3, 2, 2, 0, zero_word, requant_word, false, false);
}
void maxpoolb3x3_slice_stride2x2_11(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                                    uint32_t requant_word) {
  // Start code 63 has to reach both paths alike, or the result would depend on the CPU and the
  // depth.
  if (out->depth >= 32 && pooling_fast_available() && lanes16_word_fits(requant_word)) {
    maxpoolb3x3_slices_avx2(out, in, 1, 63, zero_word, requant_word);
    return;
  }
  max_window<false>(*out, *in, 3, 3, 2, 2, 63, zero_word, requant_word, false, false);
}
void maxpoolb3x3_slice_stride1x1_11(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                                    uint32_t requant_word) {
  // At stride 1 neighbouring windows overlap by two columns, and there is no block-by-block form
  // to try here, so max_window makes the whole choice.
  max_window<false>(*out, *in, 3, 3, 1, 1, 63, zero_word, requant_word, false, false);
}
void maxpoolb5x5_slice_stride1x1_22(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                                    uint32_t requant_word) {
  max_window<false>(*out, *in, 5, 5, 1, 1, 54, zero_word, requant_word, false, false);
}
void maxpoolb5x5_slice_stride2x2(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                                 uint32_t requant_word, uint32_t start_code) {
  // The caller supplies the start code here, while the 5x5 stride-1 kernel fixes its own at 54.
  max_window<false>(*out, *in, 5, 5, 2, 2, start_code, zero_word, requant_word, false, false);
}
void maxpoolb7x7_slice_stride4x4_22(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                                    uint32_t requant_word) {
  max_window<false>(*out, *in, 7, 7, 4, 4, 54, zero_word, requant_word, false, false);
}

// Works in up to three stages: 2x2 stride-2 pooling may finish in one call, 3x3 stride-2 pooling
// may take its whole slices in bulk, and what remains goes slice by slice to the named kernels.
void maxpoolb_slice_dispatch(const CroutonView* out, const CroutonView* in, uint32_t window, uint32_t stride,
                             uint32_t zero_word, uint32_t requant_word, uint32_t start_code) {
  // This path takes no start code, and neither does the one-slice 2x2 kernel below, so start_code
  // has no effect on 2x2 pooling.
  if (window == 2 && stride == 2 && pooling_fast_available() && lanes16_word_fits(requant_word)) {
    maxpoolb2x2_slices_fast(out, in, zero_word, requant_word);
    return;
  }
  uint32_t first = 0;  // slices left to the kernels of one slice
  if (window == 3 && stride == 2 && (start_code == 0 || start_code == 63) && pooling_fast_available() &&
      lanes16_word_fits(requant_word)) {
    // Rounds down to whole slices: depth 70 gives 2 here and leaves slice 2, with its 6 channels,
    // to the loop. Depth 20 gives 0 and leaves everything to the loop.
    first = out->depth / 32;
    if (first > 0) maxpoolb3x3_slices_avx2(out, in, first, start_code, zero_word, requant_word);
  }
  for (uint32_t s = first; s < slices_of(out->depth); ++s) {
    CroutonView o = slice_view(*out, s);
    CroutonView i = slice_view(*in, s);
    // The one-slice kernels derive their live channels from the view's depth, so it must hold this
    // slice's share and not the whole depth.
    o.depth = i.depth = std::min<uint32_t>(32, out->depth - 32 * s);
    // A combination that matches no branch leaves its slice unwritten, for example window 3 at
    // stride 2 with a start code other than 0 or 63. Of the branches, only the 3x3 and 5x5
    // stride-2 ones depend on start_code; the others use the position fixed in their kernel.
    if (window == 3 && stride == 2 && start_code == 0) {
      maxpoolb3x3t_slice_stride2x2_00(&o, &i, zero_word, requant_word);
    } else if (window == 3 && stride == 2 && start_code == 63) {
      maxpoolb3x3_slice_stride2x2_11(&o, &i, zero_word, requant_word);
    } else if (window == 2 && stride == 2) {
      maxpoolb2x2t_slice_stride2x2_00(&o, &i, zero_word, requant_word);
    } else if (window == 3 && stride == 1) {
      maxpoolb3x3_slice_stride1x1_11(&o, &i, zero_word, requant_word);
    } else if (window == 5 && stride == 1) {
      maxpoolb5x5_slice_stride1x1_22(&o, &i, zero_word, requant_word);
    } else if (window == 5 && stride == 2) {
      maxpoolb5x5_slice_stride2x2(&o, &i, zero_word, requant_word, start_code);
    } else if (window == 7 && stride == 4) {
      maxpoolb7x7_slice_stride4x4_22(&o, &i, zero_word, requant_word);
    }
  }
}

// The unnamed arguments are ignored. Unlike the fixed stride-1 kernels, this one covers all slices
// in a single call and takes any window height and width.
void maxpoolb_stride1_general(const CroutonView* out, const CroutonView* in, uint32_t, uint32_t window_h,
                              uint32_t window_w, uint32_t zero_word, uint32_t requant_word, uint32_t start_code,
                              void*) {
  max_window<false>(*out, *in, window_h, window_w, 1, 1, start_code, zero_word, requant_word, false, true);
}
void maxpoolb2x1_stride2x1(const CroutonView* out, const CroutonView* in, uint32_t, uint32_t) {
  // Copy mode, so the zero words passed here do not affect the output. Output row 3 is the larger
  // of input rows 6 and 7, column by column.
  max_window<false>(*out, *in, 2, 1, 2, 1, 0, 0, 0, true, true);
}
void maxpoolb1x2_stride1x2(const CroutonView* out, const CroutonView* in, uint32_t, uint32_t) {
  // The column counterpart of the 2x1 kernel: output column 3 is the larger of input columns 6 and
  // 7, with codes copied unchanged.
  max_window<false>(*out, *in, 1, 2, 1, 2, 0, 0, 0, true, true);
}
// The strides are used as given. With a stride of 4, output row 2 reads input rows 8 and 9, and
// rows 10 and 11 take no part.
void maxpoolb2x2_stride4n(const CroutonView* out, const CroutonView* in, uint32_t stride_h, uint32_t stride_w) {
  max_window<false>(*out, *in, 2, 2, stride_h, stride_w, 0, 0, 0, true, true);
}

// Handles one 128-byte vector, which is four pixels of 32 channels. Each pixel's maximum over the
// full depth is written to all 32 channels of the first output block; no other output block is
// touched.
void maxpoolb_channelwise(void* const* out_pos, void const* const* in_pos, uint32_t depth, uint32_t vector_index) {
  // Rounds up so that a partial last block is visited: depth 40 gives 2 blocks. Depth 0 gives
  // none, and the output is then filled with zeros.
  const uint32_t nblocks = (depth + 31) / 32;
  uint8_t* o = static_cast<uint8_t*>(out_pos[0]) + 128 * vector_index;
  for (uint32_t p = 0; p < 4; ++p) {
    uint8_t m = 0;
    for (uint32_t b = 0; b < nblocks; ++b) {
      // Channel blocks have separate pointers, but a pixel sits at the same offset in each: vector
      // 2, pixel 3 starts at byte 2 * 128 + 3 * 32 = 352.
      const uint8_t* x = static_cast<const uint8_t*>(in_pos[b]) + 128 * vector_index + 32 * p;
      // Padding channels of the last block must stay out of the maximum. Depth 40 counts 8
      // channels in its second block, while depth 64 has remainder 0 and must count all 32.
      const uint32_t live = (b + 1 == nblocks && depth % 32 != 0) ? depth % 32 : 32;
      for (uint32_t c = 0; c < live; ++c) m = std::max(m, x[c]);
    }
    for (uint32_t c = 0; c < 32; ++c) o[32 * p + c] = m;
  }
}

void maxpoolh3x3_slice_stride2x2_00(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                                    uint32_t requant_word) {
  // The 16-bit slice kernels have no block-by-block form, so max_window alone picks between the
  // vector and scalar walks, also for partial slices.
  max_window<true>(*out, *in, 3, 3, 2, 2, 0, zero_word, requant_word, false, false);
}
void maxpoolh3x3_slice_stride2x2_11(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                                    uint32_t requant_word) {
  max_window<true>(*out, *in, 3, 3, 2, 2, 31, zero_word, requant_word, false, false);
}
void maxpoolh2x2_slice_stride2x2(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                                 uint32_t requant_word) {
  max_window<true>(*out, *in, 2, 2, 2, 2, 0, zero_word, requant_word, false, false);
}
// The 16-bit counterpart of maxpoolb_slice_dispatch, with no bulk stage: each slice is handed on
// singly.
void maxpoolh_slice_dispatch(const CroutonView* out, const CroutonView* in, uint32_t window, uint32_t stride,
                             uint32_t zero_word, uint32_t requant_word, uint32_t start_code) {
  for (uint32_t s = 0; s < slices_of(out->depth); ++s) {
    CroutonView o = slice_view(*out, s);
    CroutonView i = slice_view(*in, s);
    // As in the 8-bit dispatcher, the depth is cut to this slice's live channels before a kernel
    // sees the view.
    o.depth = i.depth = std::min<uint32_t>(32, out->depth - 32 * s);
    // Start codes 0 and 31 select the two 3x3 kernels and 2x2 ignores the code. Other combinations
    // write nothing for the slice.
    if (window == 3 && stride == 2 && start_code == 0) {
      maxpoolh3x3_slice_stride2x2_00(&o, &i, zero_word, requant_word);
    } else if (window == 3 && stride == 2 && start_code == 31) {
      maxpoolh3x3_slice_stride2x2_11(&o, &i, zero_word, requant_word);
    } else if (window == 2 && stride == 2) {
      maxpoolh2x2_slice_stride2x2(&o, &i, zero_word, requant_word);
    }
  }
}
void maxpoolh_stride1_general(const CroutonView* out, const CroutonView* in, uint32_t, uint32_t window_h,
                              uint32_t window_w, uint32_t zero_word, uint32_t requant_word, uint32_t start_code,
                              void*) {
  // The final true makes the walk cover every slice, so no dispatcher is needed around this
  // kernel.
  max_window<true>(*out, *in, window_h, window_w, 1, 1, start_code, zero_word, requant_word, false, true);
}
void maxpoolh2x1_stride2x1(const CroutonView* out, const CroutonView* in, uint32_t, uint32_t) {
  max_window<true>(*out, *in, 2, 1, 2, 1, 0, 0, 0, true, true);
}

}  // extern "C"

// ---- average pooling ----

namespace {

// How cells outside the input are treated. With repeat, the last row or column is read again and
// the count stays full. With border, they are dropped and the multiplier is rescaled to the cells
// left. With fixed, they are dropped but the multiplier stays as given.
enum class Count { repeat, border, fixed };

// Describes one averaging kernel to avg_window: geometry, edge rule and requantisation style. It
// is built by window_of.
struct AvgWindow {
  uint32_t kh, kw, sh, sw;
  // Signed because padding puts the first window partly outside the view: a value of -1 starts one
  // row above it or one column to its left.
  int32_t row0, col0;  // view row and column of the first window cell of output (0, 0)
  // The cell count at which the given multiplier applies unchanged. Among the edge rules, the
  // scalar loop reads it for border only.
  uint32_t c0;         // reference count
  Count count;
  // Requantises 8-bit sums in 32-bit lanes, for windows whose sums may outgrow a halfword. 16-bit
  // data takes that route whatever this says.
  bool lane32;
  // Selects the other rounding order in requantisation: the output zero point is added after the
  // rounding shift instead of before it.
  bool global;
};

// Tries the vector form that suits the element type, lane width and edge rule, then falls back to
// the scalar loop, which handles every combination.
template <bool Wide>
void avg_window(CroutonView const& out, CroutonView const& in, AvgWindow const& win, uint32_t zero_word,
                uint32_t requant_word, bool all_slices) {
  using E = Elem<Wide>;
  if constexpr (Wide) {
    if (pooling_fast_available() && lanes32_word_fits(requant_word)) {
      // The edge rule travels as two flags, and both false means fixed.
      const AvgWalk walk{win.kh,  win.kw, win.sh, win.sw, win.row0, win.col0, win.c0, win.count == Count::repeat,
                         win.count == Count::border};
      avg_window_h_avx2(out, in, walk, win.global, zero_word, requant_word, all_slices);
      return;
    }
  } else {
    // The limit keeps window sums inside a signed halfword: 128 cells of code 255 give 32640,
    // while 129 would give 32895, past 32767.
    if (!win.lane32 && !win.global && win.kh * win.kw <= 128 && pooling_fast_available() &&
        lanes16_word_fits(requant_word)) {
      const AvgWalk walk{win.kh,  win.kw, win.sh, win.sw, win.row0, win.col0, win.c0, win.count == Count::repeat,
                         win.count == Count::border};
      avg_window_b_avx2(out, in, walk, zero_word, requant_word, all_slices);
      return;
    }
    // This form uses one multiplier for all pixels and clips windows to the input, which matches
    // fixed only. Other edge rules with lane32 set would go to the scalar loop.
    if (win.lane32 && win.count == Count::fixed && pooling_fast_available() && lanes32_word_fits(requant_word)) {
      const AvgWalk walk{win.kh, win.kw, win.sh, win.sw, win.row0, win.col0, win.c0, false, false};
      avg_window32_b_avx2(out, in, walk, win.global, zero_word, requant_word, all_slices);
      return;
    }
  }
  // The lane width chosen here decides where saturation happens, so it has to agree with the
  // vector form used for the same window.
  const Requant q = make_requant(zero_word, requant_word, win.lane32 || Wide, Wide);
  const uint32_t nslices = all_slices ? slices_of(out.depth) : (out.depth == 0 ? 0 : 1);
  // Held as signed values so that negative window coordinates compare correctly against them.
  const int32_t H = int32_t(in.height), W = int32_t(in.width);
  for (uint32_t s = 0; s < nslices; ++s) {
    const CroutonView o = slice_view(out, s);
    const CroutonView iv = slice_view(in, s);
    const uint32_t nch = std::min<uint32_t>(32, out.depth - 32 * s);
    for (uint32_t y = 0; y < out.height; ++y)
      for (uint32_t x = 0; x < out.width; ++x)
        for (uint32_t c = 0; c < nch; ++c) {
          int64_t sum = 0;
          int64_t n = 0;
          // The product is converted to signed before the offset is added, so the first window can
          // start at row -1.
          const int32_t r0 = int32_t(y * win.sh) + win.row0;
          const int32_t q0 = int32_t(x * win.sw) + win.col0;
          for (uint32_t a = 0; a < win.kh; ++a)
            for (uint32_t b = 0; b < win.kw; ++b) {
              int32_t r = r0 + int32_t(a), col = q0 + int32_t(b);
              if (win.count == Count::repeat) {
                // Only the far edges are clamped, so repeat needs a first row and column of at
                // least 0, as its callers pass. With width 5, a 2x2 stride-2 window at output
                // column 2 covers columns 4 and 5 and reads column 4 twice.
                r = std::min(r, H - 1);
                col = std::min(col, W - 1);
              } else if (r < 0 || r >= H || col < 0 || col >= W) {
                // A skipped cell adds to neither the sum nor the count, so the zero point is later
                // removed only for cells that were really summed.
                continue;
              }
              // The start code is 0 because the window's offset is already part of the row and
              // column.
              sum += *E::at(iv, 0, uint32_t(r), uint32_t(col), c);
              ++n;
            }
          int64_t m = q.m;
          // A count equal to c0 needs no scaling, and a count of 0 must not reach the border
          // factor. For 3x3 with one cell of padding and c0 = 4, a corner has 2 * 2 = 4 live cells
          // and keeps the multiplier, while an edge with 6 and the interior with 9 are rescaled.
          if (win.count == Count::border && n != int64_t(win.c0) && n != 0)
            m = kdu::kernels::avgpool_scaled_multiplier(int32_t(q.m),
                                                        kdu::kernels::avgpool_border_factor(win.c0, uint32_t(n)));
          *E::at(o, 0, y, x, c) = typename E::type(requant(q, sum, n, m, win.global));
        }
  }
}

// The two trailing flags default to false, which gives 8-bit kernels the halfword path.
AvgWindow window_of(uint32_t kh, uint32_t kw, uint32_t sh, uint32_t sw, int32_t row0, int32_t col0, uint32_t c0, Count count,
             bool lane32 = false, bool global = false) {
  return AvgWindow{kh, kw, sh, sw, row0, col0, c0, count, lane32, global};
}

}  // namespace

extern "C" {

void avgpoolb2x2t_stride2_00(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                             uint32_t requant_word) {
  // Repeat keeps all windows at 4 cells, so an input with odd height or width needs no second
  // multiplier.
  avg_window<false>(*out, *in, window_of(2, 2, 2, 2, 0, 0, 4, Count::repeat), zero_word, requant_word, true);
}
void avgpoolb3x3t_stride2x2_00(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                               uint32_t requant_word) {
  // Starting at row and column 0, windows can only overhang the bottom and right. With 8 input
  // rows, output row 3 covers rows 6 to 8, loses row 8 and averages 6 cells when its columns are
  // all inside.
  avg_window<false>(*out, *in, window_of(3, 3, 2, 2, 0, 0, 4, Count::border), zero_word, requant_word, true);
}
void avgpoolb3x3t_slice_stride1x1_11(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                                     uint32_t requant_word, uint32_t row_offset) {
  // The cast comes before the subtraction so that row_offset 0 gives row -1 and not a huge
  // unsigned value. An offset of 1 starts at the view's first row. Only the first slice is
  // processed.
  avg_window<false>(*out, *in, window_of(3, 3, 1, 1, int32_t(row_offset) - 1, -1, 4, Count::border), zero_word,
                    requant_word, false);
}
void avgpoolb5x5_stride1_pad2(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                              uint32_t requant_word, uint32_t row_offset) {
  // With padding 2 and row_offset 0, the corner window keeps 3 * 3 = 9 cells, which is the
  // reference count, so the given multiplier applies there unchanged.
  avg_window<false>(*out, *in, window_of(5, 5, 1, 1, int32_t(row_offset) - 2, -2, 9, Count::border), zero_word,
                    requant_word, true);
}
void avgpoolb5x5_stride2_pad1(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                              uint32_t requant_word, uint32_t row_offset) {
  // With padding 1 the corner window already holds 4 * 4 = 16 cells, so even there the multiplier
  // is rescaled from the reference count of 9.
  avg_window<false>(*out, *in, window_of(5, 5, 2, 2, int32_t(row_offset) - 1, -1, 9, Count::border), zero_word,
                    requant_word, true);
}
void avgpoolb5x5_stride2_pad2(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                              uint32_t requant_word, uint32_t row_offset) {
  avg_window<false>(*out, *in, window_of(5, 5, 2, 2, int32_t(row_offset) - 2, -2, 9, Count::border), zero_word,
                    requant_word, true);
}
void avgpoolb_nonoverlap(const CroutonView* out, const CroutonView* in, uint32_t zero_word, uint32_t requant_word,
                         uint32_t window_h, uint32_t window_w, uint32_t stride_h, uint32_t stride_w) {
  // 32-bit lanes leave room for large windows: 16 x 16 cells of code 255 sum to 65280, too much
  // for a signed halfword.
  avg_window<false>(*out, *in, window_of(window_h, window_w, stride_h, stride_w, 0, 0, window_h * window_w, Count::fixed, true),
                    zero_word, requant_word, true);
}
void avgpoolb_global(const CroutonView* out, const CroutonView* in, uint32_t zero_word, uint32_t requant_word,
                     uint32_t window_h, uint32_t window_w, uint32_t) {
  // The view is copied so that its extent can be cut to one pixel without changing the caller's.
  // With a single output position the strides of 1 have no effect.
  CroutonView o = *out;
  o.width = o.height = 1;
  avg_window<false>(o, *in, window_of(window_h, window_w, 1, 1, 0, 0, window_h * window_w, Count::fixed, true, true),
                    zero_word, requant_word, true);
}

void avgpoolb3x3_stride1(const CroutonView* out, const CroutonView* in, uint32_t zero_word, uint32_t requant_word,
                         uint32_t row_offset) {
  // Same window as avgpoolb3x3t_slice_stride1x1_11, but over all slices.
  avg_window<false>(*out, *in, window_of(3, 3, 1, 1, int32_t(row_offset) - 1, -1, 4, Count::border), zero_word,
                    requant_word, true);
}
void avgpoolb3x3_stride2(const CroutonView* out, const CroutonView* in, uint32_t zero_word, uint32_t requant_word) {
  avg_window<false>(*out, *in, window_of(3, 3, 2, 2, 0, 0, 4, Count::border), zero_word, requant_word, true);
}

void avgpoolh3x3_stride1(const CroutonView* out, const CroutonView* in, uint32_t zero_word, uint32_t requant_word,
                         uint32_t row_offset) {
  // Covers the first slice only, unlike the 8-bit avgpoolb3x3_stride1, so a deeper view has to be
  // passed slice by slice.
  avg_window<true>(*out, *in, window_of(3, 3, 1, 1, int32_t(row_offset) - 1, -1, 4, Count::border), zero_word,
                   requant_word, false);
}
void avgpoolh3x3_stride2(const CroutonView* out, const CroutonView* in, uint32_t zero_word, uint32_t requant_word) {
  avg_window<true>(*out, *in, window_of(3, 3, 2, 2, 0, 0, 4, Count::border), zero_word, requant_word, true);
}
void avgpoolh2x2_stride2(const CroutonView* out, const CroutonView* in, uint32_t zero_word, uint32_t requant_word) {
  avg_window<true>(*out, *in, window_of(2, 2, 2, 2, 0, 0, 4, Count::repeat), zero_word, requant_word, true);
}
void avgpoolh_nonoverlap(const CroutonView* out, const CroutonView* in, uint32_t zero_word, uint32_t requant_word,
                         uint32_t window_h, uint32_t window_w, uint32_t stride_h, uint32_t stride_w) {
  // Overhanging cells are dropped while the multiplier stays as given, so a window that crosses
  // the input's edge is not averaged over its smaller count.
  avg_window<true>(*out, *in, window_of(window_h, window_w, stride_h, stride_w, 0, 0, window_h * window_w, Count::fixed, true),
                   zero_word, requant_word, true);
}
void avgpoolh_global(const CroutonView* out, const CroutonView* in, uint32_t zero_word, uint32_t requant_word,
                     uint32_t window_h, uint32_t window_w, uint32_t) {
  // Shrinks a local copy of the view to one output pixel, as avgpoolb_global does; the window size
  // passed in decides how much of the input is averaged.
  CroutonView o = *out;
  o.width = o.height = 1;
  avg_window<true>(o, *in, window_of(window_h, window_w, 1, 1, 0, 0, window_h * window_w, Count::fixed, true, true),
                   zero_word, requant_word, true);
}

}  // extern "C"
