#pragma once
// Matrix-unit convolution: the 13-word operand block and its builders, the
// tap maps, and the convolution kernels of both generations.
//
// A kernel takes the output and input views, the prepared weights, the bias
// and scale block (matrix_unit_contract.h), the operand block and, for the
// second generation, the conversion list. It computes, for every output
// pixel (y, x) of the output view and channel o below its depth,
//   acc = sum over filter rows i, columns j, input channels c of
//         in(y * s + i, x * s + j, c) * w(i, j, c, o)
// with the input counted from its first element (the start row and column
// the operand block names) and stores the converted value at row y, column
// (output column offset of word 0) + x of the output view.
//
// How the kernels read the operand words back (the builders' encodings):
// - the run length per tap and 32-channel input block is
//   B = 32 * (channel field of the limit word + 1): 1024 for a full block,
//   (m + 1) * 128 for m + 1 4-channel groups, 32 n for a short depth n;
// - within the runs of one output group and input block, the weights of
//   tap slot t (the tap maps below), input channel c and output slot o are
//   byte ((t * n + c) / 4) * 128 + 4 o + (t * n + c) % 4 with n = B / 32, so
//   that full blocks are the 1024-byte units of the blocked weight layout and
//   short depths pack the taps' channels into consecutive 4-channel groups;
// - the stride-1 input starts at the row offset given by the row argument
//   ((8 - row) mod 8) and at the column offset whose output column the
//   builders' column argument names: col = (1 - fw + c) mod 8 (8-bit),
//   (1 - fw + c) mod 4 in 16-bit columns, c for 1 x 1 filters and the 4-bit
//   builders (whose outputs start at column 0); stride 2 starts at the
//   block corner.
#include <cstdint>

#include "kdu_export.h"
#include "kernels/kernel_conventions.h"

struct ztu_conv_ctl {
  uint32_t w[13];
};
static_assert(sizeof(ztu_conv_ctl) == 52, "the operand block is 13 words");

namespace kdu_mu {
inline constexpr uint32_t kModeU8 = 0x700;
inline constexpr uint32_t kModeU16 = 0x709;
// Operand flags (word 12).
inline constexpr uint32_t kOpfHoldLast = 0x1;
inline constexpr uint32_t kOpfSkipFirst = 0x2;
inline constexpr uint32_t kOpfColOffset = 0x4;
inline constexpr uint32_t kOpfRowOffset = 0x8;
inline constexpr uint32_t kOpfDeep = 0x20;
inline constexpr uint32_t kOpfNoSecondPart = 0x40;
inline constexpr uint32_t kOpfShortDepthMask = 0x1F00;
inline constexpr uint32_t kOpfGrouped = 0x80000000u;

inline constexpr uint32_t operand_offset(int r, int c) { return ((uint32_t(r) & 7u) * 8 + (uint32_t(c) & 7u)) * 32; }
inline constexpr uint32_t operand_limit(uint32_t m) { return 0x700u | (m * 4) | 3u; }
// The 16-bit reordering of offset and limit words, and its inverse.
inline constexpr uint32_t reorder16(uint32_t x) { return ((x >> 5) & 3u) | ((x << 2) & 0x7cu) | (x & ~0x7fu); }
inline constexpr uint32_t unorder16(uint32_t y) { return ((y & 3u) << 5) | ((y >> 2) & 31u) | (y & ~0x7fu); }
}  // namespace kdu_mu

extern "C" {

// ---- builders (block, mode word, ...) ----
KDU_EXPORT void ztu_conv_ctl_s1(ztu_conv_ctl* ctl, uint32_t mode, uint32_t fh, uint32_t fw, uint32_t in_depth,
                                uint32_t col, uint32_t row, uint32_t flags);
KDU_EXPORT void ztu_conv_ctl_s1_1x1(ztu_conv_ctl* ctl, uint32_t mode, uint32_t in_depth, uint32_t col, uint32_t row,
                                    uint32_t flags);
KDU_EXPORT void ztu_conv_ctl_s1_bnb(ztu_conv_ctl* ctl, uint32_t mode, uint32_t fh, uint32_t fw, uint32_t in_depth,
                                    uint32_t col, uint32_t row, uint32_t flags);
KDU_EXPORT void ztu_conv_ctl_s1_1x1_bnb(ztu_conv_ctl* ctl, uint32_t mode, uint32_t in_depth, uint32_t col,
                                        uint32_t row, uint32_t flags);
KDU_EXPORT void ztu_conv_ctl_s2(ztu_conv_ctl* ctl, uint32_t mode, uint32_t fh, uint32_t fw, uint32_t in_depth,
                                uint32_t col);
KDU_EXPORT void ztu_conv_ctl_s2_bnb(ztu_conv_ctl* ctl, uint32_t mode, uint32_t fh, uint32_t fw, uint32_t in_depth);
KDU_EXPORT void ztu_conv_ctl_dilate(ztu_conv_ctl* ctl, uint32_t mode, uint32_t fh, uint32_t fw, uint32_t in_depth,
                                    uint32_t col, uint32_t flags);
// Tap maps: the rearranged position of filter tap (row, column) as
// slot / fw (*out_row) and slot mod fw (*out_col).
KDU_EXPORT void weights_tap_position_s2x2(uint32_t* out_row, uint32_t* out_col, uint32_t row, uint32_t col,
                                          uint32_t fh, uint32_t fw);
KDU_EXPORT void weights_tap_position(uint32_t* out_row, uint32_t* out_col, uint32_t row, uint32_t col, uint32_t fh,
                                     uint32_t fw);

// ---- kernels ----
#define KDU_ZTU_GEN1(name)                                                                                \
  KDU_EXPORT int name(const CroutonView* out, const CroutonView* in, const uint8_t* weights, const int32_t* bias, \
                      const ztu_conv_ctl* ctl);
#define KDU_ZTU_GEN2(name)                                                                                \
  KDU_EXPORT int name(const CroutonView* out, const CroutonView* in, const uint8_t* weights, const int32_t* bias, \
                      const ztu_conv_ctl* ctl, const int32_t* cvt);
#include "kernels/matrix_unit_kernel_list.h"
#undef KDU_ZTU_GEN1
#undef KDU_ZTU_GEN2

// Dilated kernels: the sixth argument is the tap table, a run of words:
// word 0 the tap count T, word 1 the part count P, then T (offset, delta)
// pairs, then P (advance, position) pairs. For every output block (block row
// R, block column c, the output starting at word 0's column) the input
// position starts at table entry R * stride_h + (c - 1) * stride_w and the
// activation word at word 2. Each part adds its advance to the position
// (the moves add up within the block) and writes its position into the word
// (8-bit: its low 6 bits into bits 5 to 10, row and column; 16-bit: its low
// 3 bits into the row field, bits 8 to 10). Each tap of the part XORs its
// delta into the word (deltas add up within the part) and feeds the blocks
// at the position plus its offset: with the word's in-block row r (bits 8
// to 10) and column k (bits 5 to 7; 16-bit: bits 1 and 7 of the reordered
// word), output pixel (yy, xx) of the block takes the input pixel (r + yy,
// k + xx) counted from that block's corner, continuing into the blocks
// stride_w and stride_h entries further on. In the first output block
// column a tap whose column k is 0 is passed over, so a table gives column
// 0 only to taps that read the block before the output block. The weights
// of an output group hold, per 32-channel input block (word 6 + 1 bytes),
// the runs of the P x T taps in part-major order (word 7 + 1 bytes each, in
// the run format above with tap slot 0). The second-generation dilated
// kernels convert with the plain conversion. A table whose taps do not fill
// word 6's weights returns -1.
#define KDU_ZTU_DILATE(name)                                                                              \
  KDU_EXPORT int name(const CroutonView* out, const CroutonView* in, const uint8_t* weights, const int32_t* bias, \
                      const ztu_conv_ctl* ctl, const int32_t* taps);
KDU_ZTU_DILATE(ztu_convbbb_dilate_stride1)
KDU_ZTU_DILATE(ztu_convhbh_dilate_stride1)
KDU_ZTU_DILATE(ztu_gen2_convbbb_dilate_stride1)
KDU_ZTU_DILATE(ztu_gen2_convbnb_dilate_stride1)
KDU_ZTU_DILATE(ztu_gen2_convhbh_dilate_stride1)
KDU_ZTU_DILATE(ztu_gen2_convhhh_dilate_stride1)
#undef KDU_ZTU_DILATE

}  // extern "C"
