#pragma once
// Conventions shared by every kernel of the library: how a crouton tensor is
// handed to a kernel (CroutonView), how a start inside a block is named (start
// codes), and the two quantisation words of the requantising kernels.
#include <bit>
#include <cstdint>

static_assert(sizeof(void*) == 4, "kernel arguments are 32-bit words");

// One crouton tensor (or one batch, or a part of one) as the crouton kernels
// see it. All fields are 32-bit words; `base` is the address of the block-table
// entry of the first block used, every entry holding one 2048-byte block's
// address. Strides count table entries (4-byte pointers), not bytes.
struct CroutonView {
  uint32_t base;      // address of the first block-table entry used
  uint32_t stride_w;  // entries between horizontally adjacent blocks: padded depth / 32
  uint32_t stride_h;  // entries between vertically adjacent blocks
  uint32_t width;     // columns to process
  uint32_t height;    // rows to process
  uint32_t depth;     // channels to process
};
static_assert(sizeof(CroutonView) == 24, "a crouton view is six 32-bit words");

namespace kdu::kernels {

// Bytes of one crouton block, and the block shapes of the two element widths.
inline constexpr uint32_t kCroutonBlockBytes = 2048;
inline constexpr uint32_t kCroutonRows = 8;
inline constexpr uint32_t kCroutonCols8 = 8;   // 8-bit blocks: 8 x 8 x 32
inline constexpr uint32_t kCroutonCols16 = 4;  // 16-bit blocks: 8 x 4 x 32
inline constexpr uint32_t kCroutonChannels = 32;

// ---- views -----------------------------------------------------------------

inline uint32_t view_word(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// The block table entries of a view, as an array of block pointers.
inline uint8_t* const* view_table(const CroutonView& v) {
  return reinterpret_cast<uint8_t* const*>(static_cast<uintptr_t>(v.base));
}

// stride_w and stride_h of a tensor from its padded width and depth.
inline constexpr uint32_t view_stride_w(uint32_t padded_depth) { return padded_depth / 32; }
inline constexpr uint32_t view_stride_h_b(uint32_t padded_width, uint32_t padded_depth) {
  return (padded_width / 8) * (padded_depth / 32);
}
inline constexpr uint32_t view_stride_h_h(uint32_t padded_width, uint32_t padded_depth) {
  return (padded_width / 4) * (padded_depth / 32);
}
// Table entries of one batch plane, by which callers advance `base` between batches.
inline constexpr uint32_t view_batch_entries(uint32_t padded_height, uint32_t stride_h) {
  return (padded_height / 8) * stride_h;
}

// ---- start codes -------------------------------------------------------------
// A start code names where the first element a kernel reads sits inside the
// view's first block: (row << 3) | column for 8-bit blocks (0..63),
// (row << 2) | column for 16-bit blocks (0..31).

inline constexpr uint32_t start_code_b(uint32_t row, uint32_t col) { return (row << 3) | col; }
inline constexpr uint32_t start_code_h(uint32_t row, uint32_t col) { return (row << 2) | col; }
inline constexpr uint32_t start_row_b(uint32_t code) { return code >> 3; }
inline constexpr uint32_t start_col_b(uint32_t code) { return code & 7; }
inline constexpr uint32_t start_row_h(uint32_t code) { return code >> 2; }
inline constexpr uint32_t start_col_h(uint32_t code) { return code & 3; }

// Start codes from a tensor's leading row and column pads.
inline constexpr uint32_t start_code_from_pads_b(uint32_t row_pad, uint32_t col_pad) {
  return start_code_b(row_pad % 8, col_pad % 8);
}
inline constexpr uint32_t start_code_from_pads_h(uint32_t row_pad, uint32_t col_pad) {
  return start_code_h(row_pad % 8, col_pad % 4);
}

// The start code of a window kernel whose name ends in "_ab": the window of
// output pixel (y, x) begins a rows above and b columns left of the input pixel
// it is anchored to, so its first element lies at row (8 - a) mod 8 and column
// (8 - b) mod 8 ((4 - b) mod 4 for 16-bit blocks) of the first block.
inline constexpr uint32_t window_start_code_b(uint32_t a, uint32_t b) {
  return start_code_b((8 - a) % 8, (8 - b) % 8);
}
inline constexpr uint32_t window_start_code_h(uint32_t a, uint32_t b) {
  return start_code_h((8 - a) % 8, (4 - b) % 4);
}

// Address of element (row, col, ch), counted from the start code, of an 8-bit
// view: rows and columns past the first block's edge come from the blocks
// stride_h and stride_w entries further on; channel slices are consecutive
// entries. Inside a block, (h, w, d) is byte h * 256 + w * 32 + d.
inline uint8_t* crouton_element_b(const CroutonView& v, uint32_t start, uint32_t row, uint32_t col,
                                  uint32_t ch) {
  const uint32_t r = start_row_b(start) + row;
  const uint32_t c = start_col_b(start) + col;
  uint8_t* block = view_table(v)[(r / 8) * v.stride_h + (c / 8) * v.stride_w + ch / 32];
  return block + (r % 8) * 256 + (c % 8) * 32 + ch % 32;
}

// The same for a 16-bit view (blocks of 8 rows x 4 columns x 32 channels):
// (h, w, d) is halfword h * 128 + ((w / 2) % 2) * 64 + d * 2 + w % 2.
inline uint16_t* crouton_element_h(const CroutonView& v, uint32_t start, uint32_t row, uint32_t col,
                                   uint32_t ch) {
  const uint32_t r = start_row_h(start) + row;
  const uint32_t c = start_col_h(start) + col;
  uint8_t* block = view_table(v)[(r / 8) * v.stride_h + (c / 4) * v.stride_w + ch / 32];
  return reinterpret_cast<uint16_t*>(block) + (r % 8) * 128 + ((c / 2) % 2) * 64 + (ch % 32) * 2 + c % 2;
}

// ---- quantisation words ------------------------------------------------------
// Zero word: bits 0-15 input zero point (8-bit kernels use bits 0-7), bits
// 16-31 output zero point (unsigned).
// Requantisation word: bits 0-15 the Q15 multiplier M (bit 14 set, bit 15
// clear), bits 16-23 the final right shift s (0..7), bits 24-31 the pre-shift
// k (0..6). A requantisation word of 0 means equal input and output
// quantisation.

inline constexpr uint32_t make_zero_word(int32_t zin, uint32_t zout) {
  return (zout << 16) | (static_cast<uint32_t>(zin) & 0xFFFFu);
}
inline constexpr uint32_t zero_word_zin(uint32_t zw) { return zw & 0xFFFFu; }
inline constexpr uint32_t zero_word_zout(uint32_t zw) { return zw >> 16; }

inline constexpr int32_t requant_word_m(uint32_t rw) { return static_cast<int16_t>(rw & 0xFFFFu); }
inline constexpr uint32_t requant_word_s(uint32_t rw) { return (rw >> 16) & 0xFFu; }
inline constexpr uint32_t requant_word_k(uint32_t rw) { return rw >> 24; }
inline constexpr uint32_t make_requant_word_fields(uint32_t m, uint32_t s, uint32_t k) {
  return (m & 0xFFFFu) | (s << 16) | (k << 24);
}

// The requantisation word for the ratio r = input scale / output scale: the
// mantissa rounded to its top 14 bits gives M (with the leading one as bit 14),
// the exponent the two shifts. Meant for 1/256 <= r < 64, where k <= 6 and
// s <= 7; nothing is checked.
inline constexpr uint32_t make_requant_word(float ratio) {
  const uint32_t b = std::bit_cast<uint32_t>(ratio) + 0x100u;
  const int32_t e = static_cast<int32_t>((b >> 23) & 0xFFu);
  const uint32_t m = ((b >> 9) & 0x3FFFu) | 0x4000u;
  int32_t k = 0;
  int32_t s = 0;
  if (e >= 127) {
    k = e - 126;
  } else if (e < 126) {
    k = e - 119;
    if (k < 0) k = 0;
    if (k > 6) k = 6;
    s = k + 126 - e;
  }
  return make_requant_word_fields(m, static_cast<uint32_t>(s), static_cast<uint32_t>(k));
}

// The ratio as the ops form it: input scale times the reciprocal of the output
// scale, both in 32-bit floating point.
inline uint32_t make_requant_word_from_scales(float in_scale, float out_scale) {
  const float recip = 1.0f / out_scale;
  const float ratio = in_scale * recip;
  return make_requant_word(ratio);
}

namespace detail {
inline constexpr int32_t sat(int64_t x, int64_t lo, int64_t hi) {
  return static_cast<int32_t>(x < lo ? lo : (x > hi ? hi : x));
}
}  // namespace detail

// Requantisation of one value v (an element, a window maximum, or the sum of
// the n elements of an averaging window) as the requantising kernels do it:
// in 16-bit lanes for 8-bit data (wide = false, result 0..255) or in 32-bit
// lanes for 16-bit data (wide = true, result 0..65535).
//  1. t = v * 2^k - n * zin * 2^k                (saturated to the lane)
//  2. p = saturate((2 * t * M + 2^15) >> 16)     (Q15 multiply, half up)
//  3. w = saturate(p + (zout << s))              (16-bit lanes take the low half)
//  4. out = saturate((w + 2^(s-1)) >> s)         (no rounding term when s = 0)
// 8-bit readers take zin as a byte. The rounding in step 4 can be turned into
// truncation for the kernels that truncate.
inline constexpr uint32_t requantize_value(int32_t v, int32_t n, uint32_t zero_word, uint32_t requant_word,
                                           bool wide, bool truncate = false) {
  const int64_t lane_lo = wide ? INT32_MIN : INT16_MIN;
  const int64_t lane_hi = wide ? INT32_MAX : INT16_MAX;
  const int64_t zin = wide ? static_cast<int64_t>(zero_word_zin(zero_word)) : static_cast<int64_t>(zero_word & 0xFFu);
  const int64_t m = requant_word_m(requant_word);
  const uint32_t s = requant_word_s(requant_word);
  const uint32_t k = requant_word_k(requant_word);
  // Callers keep k below 7 and s below 8; words made from other values
  // (blob scales of any size) get the same steps without shifts past the
  // 64-bit width: a pre-shifted value beyond the lane saturates, zout
  // shifted past 32 bits is 0, and a final shift past 62 leaves 0 (or -1).
  const int64_t d = static_cast<int64_t>(v) - static_cast<int64_t>(n) * zin;
  const bool beyond = k >= 62 || (d > 0 ? d > (INT64_MAX >> k) : -d > (INT64_MAX >> k));
  const int64_t t = d == 0 ? 0 : beyond ? (d > 0 ? lane_hi : lane_lo) : detail::sat(d * (int64_t{1} << k), lane_lo, lane_hi);
  const int64_t p = detail::sat((2 * t * m + 32768) >> 16, lane_lo, lane_hi);
  const uint32_t zs32 = s >= 32 ? 0u : zero_word_zout(zero_word) << s;
  const int64_t zs = wide ? static_cast<int64_t>(static_cast<int32_t>(zs32)) : static_cast<int64_t>(static_cast<int16_t>(zs32 & 0xFFFFu));
  const int64_t w = detail::sat(p + zs, lane_lo, lane_hi);
  const uint32_t sf = s > 62 ? 62u : s;
  const int64_t rounding = (sf == 0 || truncate) ? 0 : (int64_t{1} << (sf - 1));
  const int64_t out = (w + rounding) >> sf;
  return static_cast<uint32_t>(detail::sat(out, 0, wide ? 65535 : 255));
}

}  // namespace kdu::kernels
