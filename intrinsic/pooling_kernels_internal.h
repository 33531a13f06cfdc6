#pragma once
// Element-level forms shared by the pooling, decimation and depthwise
// kernels: element addressing through a view and the requantisation steps
// with a chosen lane width.
#include <cstdint>
#include <type_traits>

#include "kernels/kernel_conventions.h"
#include "kernels/pooling_kernels.h"

namespace kdu::poolk {

using kdu::kernels::crouton_element_b;
using kdu::kernels::crouton_element_h;

inline int64_t sat(int64_t x, int64_t lo, int64_t hi) { return x < lo ? lo : (x > hi ? hi : x); }

struct Requant {
  int64_t zin;
  uint32_t zout;
  int64_t m;
  uint32_t s;
  uint32_t k;
  bool lane32;     // 32-bit lanes (else 16-bit)
  int64_t out_hi;  // 255 or 65535
};

inline Requant make_requant(uint32_t zero_word, uint32_t requant_word, bool lane32, bool out16) {
  Requant q;
  q.zin = out16 ? int64_t(zero_word & 0xFFFFu) : int64_t(zero_word & 0xFFu);
  q.zout = zero_word >> 16;
  q.m = int16_t(requant_word & 0xFFFFu);
  q.s = (requant_word >> 16) & 0xFFu;
  q.k = requant_word >> 24;
  q.lane32 = lane32;
  q.out_hi = out16 ? 65535 : 255;
  return q;
}

// Steps 1 to 4 on v (a value or the sum of n cells), with multiplier m.
// global: round-shift by s, then add zout (in place of steps 3 and 4).
// truncate: no rounding term in step 4.
inline uint32_t requant(Requant const& q, int64_t v, int64_t n, int64_t m, bool global = false,
                        bool truncate = false) {
  const int64_t lo = q.lane32 ? INT32_MIN : INT16_MIN;
  const int64_t hi = q.lane32 ? INT32_MAX : INT16_MAX;
  const int64_t t = sat(v * (int64_t(1) << q.k) - n * q.zin * (int64_t(1) << q.k), lo, hi);
  const int64_t p = sat((2 * t * m + 32768) >> 16, lo, hi);
  const int64_t rnd = (q.s == 0 || truncate) ? 0 : (int64_t(1) << (q.s - 1));
  if (global) {
    const int64_t w = ((p + rnd) >> q.s) + int64_t(q.zout);
    return uint32_t(sat(w, 0, q.out_hi));
  }
  const uint32_t zs32 = q.zout << q.s;
  const int64_t zs = q.lane32 ? int64_t(int32_t(zs32)) : int64_t(int16_t(uint16_t(zs32 & 0xFFFFu)));
  const int64_t w = sat(p + zs, lo, hi);
  return uint32_t(sat((w + rnd) >> q.s, 0, q.out_hi));
}

// Element access through a view, 8-bit or 16-bit.
template <bool Wide>
struct Elem {
  using type = std::conditional_t<Wide, uint16_t, uint8_t>;
  static type* at(CroutonView const& v, uint32_t start, uint32_t r, uint32_t c, uint32_t ch) {
    if constexpr (Wide) {
      return crouton_element_h(v, start, r, c, ch);
    } else {
      return crouton_element_b(v, start, r, c, ch);
    }
  }
};

inline uint32_t slices_of(uint32_t depth) { return (depth + 31) / 32; }

// The view advanced by `slice` table entries.
inline CroutonView slice_view(CroutonView const& v, uint32_t slice) {
  CroutonView s = v;
  s.base += slice * 4u;
  return s;
}

// Whether the kernels take their vector forms: the CPU has AVX2 and the
// plain forms have not been asked for. use_plain_pooling_kernels(true)
// makes every pooling and decimation kernel run its plain form (the
// reference the vector forms are tested against); not meant to be switched
// while kernels run.
bool pooling_fast_available();
void use_plain_pooling_kernels(bool plain);

// Requantisation words the vector forms take (others run the plain
// forms): in 16-bit lanes M not -32768, k at most 14 and s at most 7 (the
// saturating rounding add then changes no result); in 32-bit lanes M not
// -32768, k at most 30 and s at most 31.
inline bool lanes16_word_fits(uint32_t rw) {
  return int16_t(rw & 0xFFFFu) != INT16_MIN && (rw >> 24) <= 14 && ((rw >> 16) & 0xFFu) <= 7;
}
inline bool lanes32_word_fits(uint32_t rw) {
  return int16_t(rw & 0xFFFFu) != INT16_MIN && (rw >> 24) <= 30 && ((rw >> 16) & 0xFFu) <= 31;
}

// An 8-bit average window walk: the window of output (y, x) starts at view
// row y sh + row0 and column x sw + col0; repeat: cut windows repeat their
// last row or column (always kh x kw cells); else only cells inside the view
// count, and with border the multiplier of a window of n cells other than
// c0 is scaled by the border factor.
struct AvgWalk {
  uint32_t kh, kw, sh, sw;
  int32_t row0, col0;
  uint32_t c0;
  bool repeat, border;
  int64_t multiplier(int64_t m, uint32_t n) const {
    if (!border || n == c0 || n == 0) return m;
    return kdu::kernels::avgpool_scaled_multiplier(int32_t(m), kdu::kernels::avgpool_border_factor(c0, n));
  }
};

// AVX2 walks (need pooling_avx2_available), equal bit for bit to the plain
// ones: 8-bit max windows (any start code), 8-bit average windows
// requantised in 16-bit lanes (at most 128 cells), 8-bit decimation
// (zero_word with zout in bits 16 to 23 only). Words as lanes16_word_fits.
void max_window_b_avx2(CroutonView const& out, CroutonView const& in, uint32_t kh, uint32_t kw, uint32_t sh,
                       uint32_t sw, uint32_t start, uint32_t zero_word, uint32_t requant_word, bool copy,
                       bool all_slices);
void avg_window_b_avx2(CroutonView const& out, CroutonView const& in, AvgWalk const& win, uint32_t zero_word,
                       uint32_t requant_word, bool all_slices);
// The same for 8-bit windows requantised in 32-bit lanes (the
// non-overlapping and global kernels; M not -32768, k at most 30).
void avg_window32_b_avx2(CroutonView const& out, CroutonView const& in, AvgWalk const& win, bool global,
                         uint32_t zero_word, uint32_t requant_word, bool all_slices);
// 16-bit average windows (32-bit lanes, any AvgWalk, global or not) and
// 16-bit max windows (any start code).
void avg_window_h_avx2(CroutonView const& out, CroutonView const& in, AvgWalk const& win, bool global,
                       uint32_t zero_word, uint32_t requant_word, bool all_slices);
void max_window_h_avx2(CroutonView const& out, CroutonView const& in, uint32_t kh, uint32_t kw, uint32_t sh,
                       uint32_t sw, uint32_t start, uint32_t zero_word, uint32_t requant_word, bool copy,
                       bool all_slices);
// 16-bit decimation, codes copied.
void decimate_h_avx2(CroutonView const& out, CroutonView const& in, uint32_t fr, uint32_t fc);
void decimate_b_avx2(CroutonView const& out, CroutonView const& in, uint32_t fr, uint32_t fc, bool copy,
                     uint32_t zero_word, uint32_t requant_word, bool truncate);

// The AVX2 form of the 8-bit depthwise convolution (k = 3 or 5), equal bit
// for bit to the plain one where dwconv_b_avx2_fits: left shifts and the
// final shift at most 30, no multiplier -32768.
bool dwconv_b_avx2_fits(const void* bias_block, uint32_t depth, uint32_t final_shift);
void dwconv_b_avx2(CroutonView const& out, CroutonView const& in, const int8_t* weights, const void* bias_block,
                   uint32_t final_shift, uint32_t start, uint32_t k);

// The 8-bit crouton max and average pooling of the ops' own loops, which
// requantise in single precision: a value v becomes
// clamp(round-to-nearest-even(fma(v, recip, z_out)), 0, 255), NaN 0.
struct FloatRequant {
  float s_in;
  int32_t z_in;  // at least INT32_MIN + 256: codes minus z_in fit 32 bits
  float recip;
  float z_out;   // the output zero offset as a float
};
// Average windows: the window of output (y, x) covers input rows
// y sh + row0 .. + kh - 1 and columns x sw + col0 .. + kw - 1, the cells
// inside the input counted.
struct FloatAvgWindows {
  uint32_t kh, kw, sh, sw;
  int64_t row0, col0;
};
// Whether the CPU has AVX2 and FMA and the plain forms have not been asked
// for (use_plain_pooling_kernels).
bool pooling_float_walks_available();
// Whether every code x keeps its value through the max pooling
// requantisation (max(lowest, s_in (x - z_in)) requantised), so that the
// walk may copy codes.
bool max_codes_unchanged(FloatRequant const& q);
// Whether the requantisation word of the ratio s_in x recip (with the zero
// offsets in a zero word, both 0..255) gives every code the max pooling
// requantisation gives, so that the walk may requantise in 16-bit lanes;
// the words are returned.
bool max_codes_by_word(FloatRequant const& q, uint32_t& zero_word, uint32_t& requant_word);
// One batch element over the output view's width, height and depth, each
// view read and written from its own start code; the input view's width and
// height are the input's. Max pooling: windows of kh x kw at (y sh, x sw),
// clipped at the input's far edges, s_in positive and finite; the largest
// code of a window is stored as it is when copy, else requantised from
// max(lowest finite float, s_in (x - z_in)); a window with no cells stores
// empty_code. Average pooling: the sum of s_in (x - z_in) over the cells,
// rows then columns, divided by their number. Output channels past the
// output view's depth keep their bytes.
void max_pool_float_b_avx2(CroutonView const& out, uint32_t out_start, CroutonView const& in, uint32_t in_start,
                           uint32_t kh, uint32_t kw, uint32_t sh, uint32_t sw, FloatRequant const& q, bool copy,
                           uint8_t empty_code);
void avg_pool_float_b_avx2(CroutonView const& out, uint32_t out_start, CroutonView const& in, uint32_t in_start,
                           FloatAvgWindows const& win, FloatRequant const& q);

// The vector forms of the 2x2 stride-2 8-bit max pooling slice kernel (each
// needs its instruction set: pooling_avx2_available, pooling_avx512_available).
bool pooling_avx2_available();
bool pooling_avx512_available();
void maxpoolb2x2_slice_avx2(const CroutonView* out, const CroutonView* in, uint32_t zero_word, uint32_t requant_word);
void maxpoolb2x2_slice_avx512(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                              uint32_t requant_word);
// Block by block over the first `slices` slices of a view pair (each of 32
// channels, the output of the valid size): 3x3 stride-2 max pooling from
// input start code 0 or 63, requantised as the max windows are, and 2x2
// decimation from start code 0, copied or requantised as the decimation
// walks are (words as lanes16_word_fits).
void maxpoolb3x3_slices_avx2(const CroutonView* out, const CroutonView* in, uint32_t slices, uint32_t start_code,
                             uint32_t zero_word, uint32_t requant_word);
void decimate2x2_slices_avx2(const CroutonView* out, const CroutonView* in, uint32_t slices, bool copy,
                             uint32_t zero_word, uint32_t requant_word, bool truncate);

}  // namespace kdu::poolk
