#pragma once
// Max pooling, average pooling, decimation and depthwise-convolution kernels
// over crouton tensors. Unmangled names; the hand-written ones (KDU_EXPORT:
// the "t" pooling kernels, decimate2x2_b_00 and the depthwise kernels) are
// exported for op packages, the compiled ones are internal; all stateless; nothing is
// checked: every limit below is the caller's to respect.
//
// Views: CroutonView (kernel_conventions.h), output view first. The output
// view's width, height and depth bound the work; the output's first element
// sits at the corner of the output view's first block. Input views are read
// from the start code's position in their first block (start code 0 where a
// kernel takes none). "_slice" kernels handle the first 32 channels of their
// views; the others walk the output depth in slices of 32 themselves.
// Only live output elements (inside the output view's width, height and
// depth) are written; pad rows, columns and channels of output blocks keep
// their bytes.
//
// Quantisation words: zero word, then requantisation word (kernel_conventions.h).
// Max pooling requantises the window maximum (N = 1) in 16-bit lanes for 8-bit
// data and 32-bit lanes for 16-bit data; the copying kernels (2x1, 1x2, 2x2
// stride 4n) store the maximum unchanged.
//
// Average pooling: v is the window sum S of the N cells the window counts,
// requantised with N x zin subtracted in step 1. The multiplier M of the word
// stands for the ratio divided by the kernel's reference count c0 (4 for the
// 3x3 and 2x2 kernels, 9 for 5x5, the window area for the global and
// non-overlapping ones); a window that counts N cells other than c0 uses
// Mf = the nearest, ties to even, of M x F / 65536 with F = nearest(c0 x 65536
// / N) (0xaaab, 0x71c7 for 3x3; 0xc000, 0x999a, 0x9000, 0x7333, 0x5c29 for
// 5x5). The 3x3, 2x2 and 5x5 kernels on 8-bit data work in 16-bit lanes; the
// global and non-overlapping kernels and all 16-bit kernels in 32-bit lanes.
// The global kernels round-shift by s and then add zout (in place of steps 3
// and 4).
//
// Padded average windows: the kernels with a "row offset" argument q count
// input rows from the view's first row; the window of output row y begins at
// view row y x stride + q - P, P the kernel's pad before (1 for 3x3 stride 1,
// 1 or 2 for the 5x5 kernels by name), and its columns at x x stride - P. A
// cell counts when its view row lies in [0, view height) and its column in
// [0, view width). The kernels without q start their windows at view row and
// column y x stride and x x stride (pad 0). Callers hand every kernel windows
// that count at least c0 cells (1 row and 1 column for the 2x2 kernels, whose
// cut windows repeat their last row or column and so always count 4).
//
// Depthwise convolution (8-bit and 16-bit activations, signed 8-bit weights),
// per 32-channel group g:
//   weights, 3x3 kernels: 3 vectors of 128 bytes at weights + 384 g; byte
//     4 c + j of vector i is w(i, j, c) (byte 4 c + 3 unused);
//   weights, 5x5 kernel: 10 vectors at weights + 1280 g; row i in vectors 2 i
//     (taps 0 to 3 at bytes 4 c + j) and 2 i + 1 (tap 4 at byte 4 c);
//   bias block: 2 vectors at bias + 256 g: 32 words (left shift in the low
//     halfword, signed Q15 multiplier in the high halfword), then 32 int32
//     biases.
//   acc = bias + sum w x in (32-bit, wrapping); acc = sat32(acc << shift);
//   acc = sat32((acc x m + 2^14) >> 15) (Q31 x Q15, rounded half up);
//   out = sat((acc + 2^(f-1)) >> f) to 16 bits signed, then to 0..255 (8-bit
//   outputs) or 0..65535 (16-bit outputs), f the final shift.
//   The window of output (y, x) reads input rows 2y + i and columns 2x + j
//   counted from the start code's position.
#include <cstdint>

#include "kdu_export.h"
#include "kernels/kernel_conventions.h"

extern "C" {

// ---- max pooling, 8-bit ----
void maxpoolb_slice_dispatch(const CroutonView* out, const CroutonView* in, uint32_t window, uint32_t stride,
                             uint32_t zero_word, uint32_t requant_word, uint32_t start_code);
KDU_EXPORT void maxpoolb2x2t_slice_stride2x2_00(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                                     uint32_t requant_word);
KDU_EXPORT void maxpoolb3x3t_slice_stride2x2_00(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                                     uint32_t requant_word);
void maxpoolb3x3_slice_stride2x2_11(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                                    uint32_t requant_word);
void maxpoolb3x3_slice_stride1x1_11(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                                    uint32_t requant_word);
void maxpoolb5x5_slice_stride1x1_22(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                                    uint32_t requant_word);
void maxpoolb5x5_slice_stride2x2(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                                 uint32_t requant_word, uint32_t start_code);
void maxpoolb7x7_slice_stride4x4_22(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                                    uint32_t requant_word);
// Stride-1 valid max pooling, window up to 31 columns wide, all slices;
// scratch: 128-byte aligned, 4 KB (not needed by this form, kept in the
// signature).
void maxpoolb_stride1_general(const CroutonView* out, const CroutonView* in, uint32_t rows_per_block,
                              uint32_t window_h, uint32_t window_w, uint32_t zero_word, uint32_t requant_word,
                              uint32_t start_code, void* scratch);
// Copying kernels, all slices, start code 0.
void maxpoolb2x1_stride2x1(const CroutonView* out, const CroutonView* in, uint32_t zero_word, uint32_t requant_word);
void maxpoolb1x2_stride1x2(const CroutonView* out, const CroutonView* in, uint32_t zero_word, uint32_t requant_word);
void maxpoolb2x2_stride4n(const CroutonView* out, const CroutonView* in, uint32_t stride_h, uint32_t stride_w);
// One 128-byte vector (index 0..15: row index / 2, columns 4 (index & 1) to
// +3) of a pixel block: each pixel's maximum over the first depth channels
// of the (depth + 31) / 32 input blocks in_pos[0..], stored in all 32 lanes
// of that pixel at the same vector of block out_pos[0].
void maxpoolb_channelwise(void* const* out_pos, void const* const* in_pos, uint32_t depth, uint32_t vector_index);

// ---- max pooling, 16-bit ----
void maxpoolh_slice_dispatch(const CroutonView* out, const CroutonView* in, uint32_t window, uint32_t stride,
                             uint32_t zero_word, uint32_t requant_word, uint32_t start_code);
void maxpoolh3x3_slice_stride2x2_00(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                                    uint32_t requant_word);
void maxpoolh3x3_slice_stride2x2_11(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                                    uint32_t requant_word);
void maxpoolh2x2_slice_stride2x2(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                                 uint32_t requant_word);
void maxpoolh_stride1_general(const CroutonView* out, const CroutonView* in, uint32_t rows_per_block,
                              uint32_t window_h, uint32_t window_w, uint32_t zero_word, uint32_t requant_word,
                              uint32_t start_code, void* scratch);
void maxpoolh2x1_stride2x1(const CroutonView* out, const CroutonView* in, uint32_t zero_word, uint32_t requant_word);

// ---- average pooling, 8-bit ----
KDU_EXPORT void avgpoolb2x2t_stride2_00(const CroutonView* out, const CroutonView* in, uint32_t zero_word, uint32_t requant_word);
KDU_EXPORT void avgpoolb3x3t_stride2x2_00(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                               uint32_t requant_word);
KDU_EXPORT void avgpoolb3x3t_slice_stride1x1_11(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                                     uint32_t requant_word, uint32_t row_offset);
void avgpoolb5x5_stride1_pad2(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                              uint32_t requant_word, uint32_t row_offset);
void avgpoolb5x5_stride2_pad1(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                              uint32_t requant_word, uint32_t row_offset);
void avgpoolb5x5_stride2_pad2(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                              uint32_t requant_word, uint32_t row_offset);
void avgpoolb_nonoverlap(const CroutonView* out, const CroutonView* in, uint32_t zero_word, uint32_t requant_word,
                         uint32_t window_h, uint32_t window_w, uint32_t stride_h, uint32_t stride_w);
void avgpoolb_global(const CroutonView* out, const CroutonView* in, uint32_t zero_word, uint32_t requant_word,
                     uint32_t window_h, uint32_t window_w, uint32_t rows_per_block);

// 3x3 windows with the 3x3 border factors (c0 = 4), all slices: stride 1
// with pad 1 before and the row offset q; stride 2 with pad 0 (windows cut
// at the far edges count only their live cells).
void avgpoolb3x3_stride1(const CroutonView* out, const CroutonView* in, uint32_t zero_word, uint32_t requant_word,
                         uint32_t row_offset);
void avgpoolb3x3_stride2(const CroutonView* out, const CroutonView* in, uint32_t zero_word, uint32_t requant_word);

// ---- average pooling, 16-bit ----
void avgpoolh3x3_stride1(const CroutonView* out, const CroutonView* in, uint32_t zero_word, uint32_t requant_word,
                         uint32_t row_offset);
void avgpoolh3x3_stride2(const CroutonView* out, const CroutonView* in, uint32_t zero_word, uint32_t requant_word);
void avgpoolh2x2_stride2(const CroutonView* out, const CroutonView* in, uint32_t zero_word, uint32_t requant_word);
void avgpoolh_nonoverlap(const CroutonView* out, const CroutonView* in, uint32_t zero_word, uint32_t requant_word,
                         uint32_t window_h, uint32_t window_w, uint32_t stride_h, uint32_t stride_w);
void avgpoolh_global(const CroutonView* out, const CroutonView* in, uint32_t zero_word, uint32_t requant_word,
                     uint32_t window_h, uint32_t window_w, uint32_t rows_per_block);

// ---- window sums over block-table entries ----
// One 128-byte vector of results, out 128-byte aligned. Lane L of the
// vector (byte L for 8-bit data, halfword L for 16-bit) has channel L % 32;
// S(L) = the sum over e < count of lane L of the vector at byte `offset` of
// block table[e]. zero_term: bits 0-31 Z (signed, the window's N x zin),
// bits 32-47 zout. Each live lane is requantised with the requantisation
// word: t = sat32((S - Z) x 2^k), p = sat32((2 t M + 2^15) >> 16),
// w = sat32(p + (zout << s)), out = clamp((w + 2^(s-1)) >> s) to 0..255 or
// 0..65535. Lanes of channels at or past `depth` are not written.
// The _v1 to _v4 forms accumulate 8-bit data in 16-bit lanes (wrapping:
// the caller keeps count at most 257), _v5 and all 16-bit forms in 32-bit
// lanes. The _v3 forms add the pixel slots of the vector together (four
// for 8-bit data, two for 16-bit) and write the 32 channel results to
// every slot.
#define KDU_WINDOW_SUM_KERNEL(name)                                                                      \
  void name(void* out, void const* const* table, uint32_t count, uint32_t offset, uint32_t depth,        \
            uint32_t requant_word, uint64_t zero_term)
KDU_WINDOW_SUM_KERNEL(window_sum_b_v1);
KDU_WINDOW_SUM_KERNEL(window_sum_b_v2);
KDU_WINDOW_SUM_KERNEL(window_sum_b_v3);
KDU_WINDOW_SUM_KERNEL(window_sum_b_v4);
KDU_WINDOW_SUM_KERNEL(window_sum_b_v5);
KDU_WINDOW_SUM_KERNEL(window_sum_h_v1);
KDU_WINDOW_SUM_KERNEL(window_sum_h_v2);
KDU_WINDOW_SUM_KERNEL(window_sum_h_v3);
KDU_WINDOW_SUM_KERNEL(window_sum_h_v4);
KDU_WINDOW_SUM_KERNEL(window_sum_h_v5);
#undef KDU_WINDOW_SUM_KERNEL

// ---- sorting networks ----
// The 64 unsigned words of lanes (two 128-byte vectors, 128-byte aligned)
// sorted in place by a bitonic network: ascending for min_first (each
// compare-exchange keeps the smaller word first), descending for
// max_first. With bit 0 of flags clear, index_out first receives the 32
// lane indices 0..31 and fill_out 32 words of all ones (min_first) or all
// zeros (max_first): the word that sorts last.
void bitonic_sort_u32_min_first(uint32_t* index_out, uint32_t* fill_out, uint32_t flags, uint32_t* lanes);
void bitonic_sort_u32_max_first(uint32_t* index_out, uint32_t* fill_out, uint32_t flags, uint32_t* lanes);

// ---- decimation ----
// 8-bit requantising decimation takes zout from bits 16 to 23 of the zero
// word. decimate2x2_b_00 requantises through decimate2x2_b_withscaling_00,
// which truncates in step 4.
KDU_EXPORT void decimate2x2_b_00(const CroutonView* out, const CroutonView* in, uint32_t zero_word, uint32_t requant_word);
KDU_EXPORT void decimate2x2_b_withscaling_00(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                                             uint32_t requant_word);
void decimate_crouton_b_w1(const CroutonView* out, const CroutonView* in, uint32_t zero_word, uint32_t requant_word);
void decimate_crouton_b_w2(const CroutonView* out, const CroutonView* in, uint32_t zero_word, uint32_t requant_word);
void decimate_crouton_b_w1_any(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                               uint32_t requant_word, uint32_t rows_per_block);
void decimate_crouton_b_w2_f1(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                              uint32_t requant_word, uint32_t rows_per_block);
void decimate_crouton_b_w2_f2(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                              uint32_t requant_word, uint32_t rows_per_block);
void decimate_rows_b_copy(const CroutonView* out, const CroutonView* in, uint32_t rows_per_block);
void decimate_rows_b_requant(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                             uint32_t requant_word, uint32_t rows_per_block, uint32_t unused);
void decimate_cols_b_copy(const CroutonView* out, const CroutonView* in, uint32_t rows_per_block,
                          uint32_t row_factor);
void decimate_cols_b_requant(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                             uint32_t requant_word, uint32_t rows_per_block, uint32_t row_factor);
void decimate2x2_crouton_h(const CroutonView* out, const CroutonView* in);

// ---- depthwise convolution, stride 2 ----
// Start code 63 runs the "_11" form, 7 the "_01" form, any other the plain
// form (start code 0).
KDU_EXPORT void dwconvbbb3x3t_stride2(const CroutonView* out, const CroutonView* in, const int8_t* weights,
                           const void* bias_block, uint32_t final_shift, uint32_t start_code);
KDU_EXPORT void dwconvbbb3x3t_stride2_11(const CroutonView* out, const CroutonView* in, const int8_t* weights,
                              const void* bias_block, uint32_t final_shift);
KDU_EXPORT void dwconvbbb3x3t_stride2_01(const CroutonView* out, const CroutonView* in, const int8_t* weights,
                              const void* bias_block, uint32_t final_shift);
KDU_EXPORT void dwconvbbb5x5t_stride2_00(const CroutonView* out, const CroutonView* in, const int8_t* weights,
                              const void* bias_block, uint32_t final_shift);
KDU_EXPORT void dwconvhbh3x3t_stride2(const CroutonView* out, const CroutonView* in, const int8_t* weights,
                           const void* bias_block, uint32_t final_shift, uint32_t start_code);

}  // extern "C"

namespace kdu::kernels {

// Border factor F of a window counting n cells against reference count c0.
inline constexpr uint32_t avgpool_border_factor(uint32_t c0, uint32_t n) {
  return uint32_t((uint64_t(c0) * 65536u + n / 2) / n);
}
// Mf = nearest, ties to even, of m x f / 65536.
inline constexpr int32_t avgpool_scaled_multiplier(int32_t m, uint32_t f) {
  const uint64_t p = uint64_t(uint32_t(m)) * f;
  uint64_t q = p >> 16;
  const uint64_t rem = p & 0xFFFFu;
  if (rem > 0x8000u || (rem == 0x8000u && (q & 1u))) ++q;
  return int32_t(q);
}

// The plain form of the 2x2 stride-2 max pooling slice kernel (the reference
// the fast form is tested against).
void maxpoolb2x2_slice_plain(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                             uint32_t requant_word);

}  // namespace kdu::kernels
