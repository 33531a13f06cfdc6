#pragma once
// Vector kernels of the quantised elementwise ops (add, subtract, multiply on
// u8 and u16, flat and crouton) and of the int32 add, subtract, multiply and
// divide. Stateless leaves: they allocate nothing, log nothing and check
// nothing; the ops derive every word from their parameter blocks or the
// tensors' quantisation.
//
// Flat kernels: n consecutive elements of each operand, any alignment;
// exactly n output elements are written and nothing past the n-th input
// element is read; n = 0 writes nothing.
//
// Crouton kernels: block tables (one 2048-byte block per entry). Block i of
// the output comes from block i of each full operand. Broadcast forms read
// only the first vector of the broadcast operand's block for chunk c
// (0..chunks-1) and take its column-0 value per channel for every pixel of
// blocks c, c + chunks, c + 2 chunks ... of the output.
//
// Rounding shift: rs(y, s) = (y + floor(2^s / 2)) >> s (arithmetic), then
// the output range's saturation. Shifts are clamped to 0..31.
//
// Element arithmetic (a, b the operand codes):
//   u8 multiply: P = a b + Kz - (a zb + b za) in 32 bits (za = byte 1 and
//     zb = byte 0 of zpair); Y = floor(P M / 2^15); out = sat_u8(rs(sat16(Y + O), s)).
//     With the centring Kz of the parameter block, |P| < 2^15 and this is the
//     16-bit arithmetic exactly; with Kz = za zb the product is exact too.
//   u16 multiply: P = a b + Kz - (a zb + b za) modulo 2^32 (signed);
//     Y = sat32(floor(P M / 2^31)); out = sat_u16(rs(sat32(Y + O), 3)).
//   u8 weighted add: w = 128 hi + lo (hi = w >> 7 signed byte, lo = w & 127);
//     H = a hi_a + b hi_b (mod 2^16, signed), L = a lo_a + b lo_b;
//     T = floor((H + (L >> 7)) / 2); out = sat_u8(rs(sat16(T + O), s)).
//   u16 weighted add: T = (a' wa + b' wb) >> 1 (unsigned, 33-bit sum), with
//     b' = b XOR xb where a mask is taken; out = sat_u16(rs(sat32(T + O), s)).
//     Subtract: T = floor((a wa - b wb) / 2).
//   int32: add and subtract saturate; multiply returns the exact product when
//     it fits, else INT32_MAX (same signs) or INT32_MIN; divide is exact
//     integer division truncating toward zero with INT32_MIN / -1 giving
//     INT32_MAX. A zero divisor gives INT32_MAX for a positive numerator,
//     INT32_MIN for a negative one and 0 for 0 / 0.
#include <cstdint>

#include "kdu_export.h"

extern "C" {

void elementwise_mul_flat_u8(uint8_t* out, const uint8_t* a, const uint8_t* b, uint32_t n, int32_t m,
                             uint32_t zpair, int32_t kz, int32_t o, int32_t s);
void elementwise_mul_flat_u16(uint16_t* out, const uint16_t* a, const uint16_t* b, uint32_t n, uint32_t m,
                              uint32_t za_pair, uint32_t zb_pair, int32_t kz, int32_t o);
void elementwise_mul_crouton_whole_u16(void* const* out, void* const* a, void* const* b, uint32_t nblocks,
                                       uint32_t m, uint32_t za_pair, uint32_t zb_pair, int32_t kz, int32_t o);
void elementwise_mul_crouton_bcast_u16(void* const* out, void* const* full, void* const* bcast,
                                       uint32_t blocks_per_chunk, uint32_t m, uint32_t zfull_pair,
                                       uint32_t zbcast_pair, int32_t kz, int32_t o, uint32_t chunks, uint32_t rows);
void elementwise_mul_crouton_bconst_u16(void* const* out, void* const* a, uint32_t k, uint32_t nblocks, uint32_t m,
                                        uint32_t za_pair, uint32_t zk_pair, int32_t kz, int32_t o);
void elementwise_addsub_flat_u8(uint8_t* out, const uint8_t* a, const uint8_t* b, uint32_t n, int32_t wa,
                                int32_t wb, int32_t s, int32_t o);
void elementwise_add_crouton_bcast_u8(void* const* out, void* const* full, void* const* bcast, uint32_t nblocks,
                                      uint32_t chunks, int32_t o, int32_t s, uint32_t lo_word, uint32_t hi_word,
                                      uint32_t vectors);
void elementwise_add_flat_u16(uint16_t* out, const uint16_t* a, const uint16_t* b, uint32_t n, uint32_t wa,
                              uint32_t wb, int32_t s, int32_t o);
void elementwise_sub_flat_u16(uint16_t* out, const uint16_t* a, const uint16_t* b, uint32_t n, uint32_t wa,
                              uint32_t wb, int32_t s, int32_t o);
void elementwise_add_crouton_whole_u16(void* const* out, void* const* a, void* const* b, uint32_t nblocks,
                                       uint32_t wa, uint32_t wb, int32_t s, int32_t o, uint32_t xb);
void elementwise_add_crouton_bcast_u16(void* const* out, void* const* full, void* const* bcast, uint32_t nblocks,
                                       uint32_t chunks, int32_t o, int32_t s, uint32_t wfull, uint32_t wbcast,
                                       uint32_t xfull, uint32_t xbcast);
void elementwise_add_crouton_bconst_u16(void* const* out, void* const* a, uint32_t k, uint32_t nblocks, uint32_t wa,
                                        uint32_t wk, int32_t s, int32_t o, uint32_t xk);

void elementwise_add_flat_i32(int32_t* out, const int32_t* a, const int32_t* b, uint32_t n);
void elementwise_sub_flat_i32(int32_t* out, const int32_t* a, const int32_t* b, uint32_t n);
void elementwise_mul_flat_i32(int32_t* out, const int32_t* a, const int32_t* b, uint32_t n);
void elementwise_div_flat_i32(int32_t* out, const int32_t* a, const int32_t* b, uint32_t n);

// ---- quantised divide of flat operands (no op calls them) ----
// Flat kernels as above (nothing read past the n-th element). With
// da = a - za and db = b - zb (za, zb as in the multiply kernels: zpair bytes
// (zb, za, zb, za) from the lowest up; 16-bit: each zero point twice in its
// word), a multiplier-and-shift word w holds M = w & 0xffff (unsigned) and
// s = w >> 16 (clamped to 0..31). The quotient of the magnitudes is exact:
//   Y = sat32(sign(da db) floor(|da| Ma 2^sb / (|db| Mb))),
//   Z = sat32(Y + O), out = sat(rs(Z, sa)),
// which is O / 2^sa + (da Ma / 2^sa) / (db Mb / 2^sb), the quotient truncated
// toward zero before the rounding shift. The one-word kernels take (Ma, sa)
// from w with Mb = 1, sb = 0; the two-word kernels take (Ma, sa) from wa and
// (Mb, sb) from wb. A zero divisor (db = 0, or Mb = 0) gives the largest
// output code for da > 0, 0 for da < 0, and sat(rs(O, sa)) (the code of zero)
// for 0 / 0.
void elementwise_div_flat_u8(uint8_t* out, const uint8_t* a, const uint8_t* b, uint32_t n, uint32_t zpair,
                             uint32_t w, int32_t o);
void elementwise_div2_flat_u8(uint8_t* out, const uint8_t* a, const uint8_t* b, uint32_t n, uint32_t zpair,
                              uint32_t wa, uint32_t wb, int32_t o);
void elementwise_div_flat_u16(uint16_t* out, const uint16_t* a, const uint16_t* b, uint32_t n, uint32_t za_pair,
                              uint32_t zb_pair, uint32_t w, int32_t o);
void elementwise_div2_flat_u16(uint16_t* out, const uint16_t* a, const uint16_t* b, uint32_t n, uint32_t za_pair,
                               uint32_t zb_pair, uint32_t wa, uint32_t wb, int32_t o);

// ---- block-list kernels of the crouton add and multiply ----
// 8-bit weighted add of whole blocks (unit_mode 1: each entry is one
// 256-byte block row, the first of its block). wa and wb lie in
// -16384..16383; the zero points are folded into o.
KDU_EXPORT void elementwise_add_crouton_u8(void* const* out, void* const* a, void* const* b, uint32_t count, int32_t wa,
                                           int32_t wb, int32_t shift, int32_t o, uint32_t unit_mode);
// 16-bit weighted add of whole blocks (the last word is not read).
KDU_EXPORT void elementwise_add_crouton_u16(void* const* out, void* const* a, void* const* b, uint32_t blocks,
                                            int32_t wa, int32_t wb, int32_t shift, int32_t o, uint32_t unused);
// 8-bit add with a flat per-channel operand (D bytes at per_channel): per
// depth slice, the slice's 32 bytes for every pixel of its blocks; only
// min(height, 8) rows of each block, and only the left half of a row when
// width <= 4. lo_pair / hi_pair: byte 0 the full operand's part, byte 1 the
// per-channel operand's (repeated in bytes 2, 3).
KDU_EXPORT void elementwise_addflat111d_crouton_u8(void* const* out, void* const* a, const uint8_t* per_channel,
                                                   uint32_t blocks_per_slice, uint32_t slices, int32_t o, int32_t shift,
                                                   uint32_t lo_pair, uint32_t hi_pair, uint32_t height, uint32_t width);
// 8-bit multiply of whole blocks (u8 multiply arithmetic above).
KDU_EXPORT void elementwise_mul_crouton_u8(void* const* out, void* const* a, void* const* b, uint32_t blocks, int32_t m,
                                           uint32_t zpair, int32_t kz, int32_t o, int32_t shift);
// 8-bit multiply with a per-channel block operand: for slice c the blocks
// c, c + slices, ... (blocks_per_slice of them), the first `vectors` vectors.
KDU_EXPORT void elementwise_mul111d_crouton_u8(void* const* out, void* const* full, void* const* per_channel,
                                               uint32_t blocks_per_slice, int32_t m, uint32_t zpair, int32_t kz,
                                               int32_t o, int32_t shift, uint32_t slices, uint32_t vectors);

// The plain forms of the kernels that have vector forms (the reference the
// tests compare the vector forms against; same arguments), and the switch of
// the exported kernels' forms: 0 the best the CPU has, 1 the plain forms,
// 2 at most AVX2.
void elementwise_add_crouton_u8_plain(void* const* out, void* const* a, void* const* b, uint32_t count, int32_t wa,
                                      int32_t wb, int32_t shift, int32_t o, uint32_t unit_mode);
void elementwise_mul_crouton_u8_plain(void* const* out, void* const* a, void* const* b, uint32_t blocks, int32_t m,
                                      uint32_t zpair, int32_t kz, int32_t o, int32_t shift);
void elementwise_mul_flat_u8_plain(uint8_t* out, const uint8_t* a, const uint8_t* b, uint32_t n, int32_t m,
                                   uint32_t zpair, int32_t kz, int32_t o, int32_t s);
void elementwise_addsub_flat_u8_plain(uint8_t* out, const uint8_t* a, const uint8_t* b, uint32_t n, int32_t wa,
                                      int32_t wb, int32_t s, int32_t o);
void elementwise_add_crouton_bcast_u8_plain(void* const* out, void* const* full, void* const* bcast, uint32_t nblocks,
                                            uint32_t chunks, int32_t o, int32_t s, uint32_t lo_word,
                                            uint32_t hi_word, uint32_t vectors);
void elementwise_addflat111d_crouton_u8_plain(void* const* out, void* const* a, const uint8_t* per_channel,
                                              uint32_t blocks_per_slice, uint32_t slices, int32_t o, int32_t shift,
                                              uint32_t lo_pair, uint32_t hi_pair, uint32_t height, uint32_t width);
void elementwise_mul111d_crouton_u8_plain(void* const* out, void* const* full, void* const* per_channel,
                                          uint32_t blocks_per_slice, int32_t m, uint32_t zpair, int32_t kz, int32_t o,
                                          int32_t shift, uint32_t slices, uint32_t vectors);
void elementwise_mul_flat_u16_plain(uint16_t* out, const uint16_t* a, const uint16_t* b, uint32_t n, uint32_t m,
                                    uint32_t za_pair, uint32_t zb_pair, int32_t kz, int32_t o);
void elementwise_mul_crouton_whole_u16_plain(void* const* out, void* const* a, void* const* b, uint32_t nblocks,
                                             uint32_t m, uint32_t za_pair, uint32_t zb_pair, int32_t kz, int32_t o);
void elementwise_mul_crouton_bcast_u16_plain(void* const* out, void* const* full, void* const* bcast,
                                             uint32_t blocks_per_chunk, uint32_t m, uint32_t zfull_pair,
                                             uint32_t zbcast_pair, int32_t kz, int32_t o, uint32_t chunks, uint32_t rows);
void elementwise_mul_crouton_bconst_u16_plain(void* const* out, void* const* a, uint32_t k, uint32_t nblocks, uint32_t m,
                                              uint32_t za_pair, uint32_t zk_pair, int32_t kz, int32_t o);
void elementwise_add_flat_u16_plain(uint16_t* out, const uint16_t* a, const uint16_t* b, uint32_t n, uint32_t wa,
                                    uint32_t wb, int32_t s, int32_t o);
void elementwise_sub_flat_u16_plain(uint16_t* out, const uint16_t* a, const uint16_t* b, uint32_t n, uint32_t wa,
                                    uint32_t wb, int32_t s, int32_t o);
void elementwise_add_crouton_whole_u16_plain(void* const* out, void* const* a, void* const* b, uint32_t nblocks,
                                             uint32_t wa, uint32_t wb, int32_t s, int32_t o, uint32_t xb);
void elementwise_add_crouton_bcast_u16_plain(void* const* out, void* const* full, void* const* bcast, uint32_t nblocks,
                                             uint32_t chunks, int32_t o, int32_t s, uint32_t wfull, uint32_t wbcast,
                                             uint32_t xfull, uint32_t xbcast);
void elementwise_add_crouton_bconst_u16_plain(void* const* out, void* const* a, uint32_t k, uint32_t nblocks, uint32_t wa,
                                              uint32_t wk, int32_t s, int32_t o, uint32_t xk);
void elementwise_add_flat_i32_plain(int32_t* out, const int32_t* a, const int32_t* b, uint32_t n);
void elementwise_sub_flat_i32_plain(int32_t* out, const int32_t* a, const int32_t* b, uint32_t n);
void elementwise_mul_flat_i32_plain(int32_t* out, const int32_t* a, const int32_t* b, uint32_t n);
void elementwise_kernels_use_plain(int plain);

}  // extern "C"

// ---- PReLU of crouton blocks (no op calls them; exported kernel interface) ----
extern "C" {
// 8-bit: for depth slice c (0..slices-1) the blocks c, c + slices, ...
// (blocks_per_slice of them), channel k of slice c with alpha byte
// alpha[32 c + k]. zero_word: byte 0 the input zero point zp, byte 1 the
// alpha zero point za, bits 16..31 the output offset (signed). With
// d = x - zp: d >= 0 takes v = d, the positive multiplier and the low half
// of shift_word; d < 0 takes v = d (alpha - za), the negative multiplier and
// the high half. out = sat_u8(rs((v M + 2^30) >> 31, shift) + offset): a Q31
// multiply rounded to nearest (ties up), then the rounding shift.
KDU_EXPORT void cwu_prelu_u8(void* const* out, void* const* in, const uint8_t* alpha, uint32_t slices,
                             uint32_t blocks_per_slice, uint32_t zero_word, int32_t pos_mult, int32_t neg_mult,
                             uint32_t shift_word);
// 16-bit: coef holds one 64-halfword vector per slice, channel k's positive
// coefficient at halfword 2k and its negative one at 2k + 1 (signed).
// v = max(x - zp, 0) pos - max(zp - x, 0) neg + offset 2^shift;
// out = sat_u16(rs(v, shift)). The slices' blocks are walked as in the
// 8-bit kernel: for slice c, blocks c + j * table_stride for j below
// blocks_per_slice (the two strides, in this order: blocks_per_slice,
// table_stride).
KDU_EXPORT void prelu_h_111d(void* const* out, void* const* in, const int16_t* coef, uint32_t shift, uint32_t ignored,
                             uint32_t slices, uint32_t zp, int32_t offset, uint32_t blocks_per_slice,
                             uint32_t table_stride);
// The plain forms of the two (the vector forms' reference).
void cwu_prelu_u8_plain(void* const* out, void* const* in, const uint8_t* alpha, uint32_t slices,
                        uint32_t blocks_per_slice, uint32_t zero_word, int32_t pos_mult, int32_t neg_mult,
                        uint32_t shift_word);
void prelu_h_111d_plain(void* const* out, void* const* in, const int16_t* coef, uint32_t shift, uint32_t ignored,
                        uint32_t slices, uint32_t zp, int32_t offset, uint32_t blocks_per_slice, uint32_t table_stride);
}
