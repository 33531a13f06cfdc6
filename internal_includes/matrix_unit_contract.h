#pragma once
// The matrix-unit contract: the formats that the weight, scale, bias and
// activation preparation ops write and that the matrix-unit convolution
// kernels read, and the arithmetic of the kernels' output stage. On this host
// the matrix unit is our own kernels; this header is the one place where its
// formats are defined, and the preparation ops, the kernels and the tests all
// take them from here.
//
// Decisions taken where the descriptions we build from disagree:
//
// 1. The convolution parameter block (conv_params) has 32 words (128 bytes):
//    words 0-28 as listed below, word 29 reserved (written 0, never read),
//    word 30 the conversion list address (second generation, else 0), word 31
//    the stride-1 row pad. One description lists 31 fields because it leaves
//    out the unused word; the kernel choice reads word 31 as the row pad and
//    the runners pass word 30, so the fields must stand at 30 and 31, and the
//    record is 128 bytes in every description.
//
// 2. "bnb" means 8-bit activations with 4-bit weights packed two to a byte,
//    selected by conv flag 0x10 (the 4-bit packing op writes them, the bias
//    update counts every byte 16 times under that flag, and the scale words
//    drop 4 in the exponent under it). The packed 8-bit layout is a separate
//    axis (packedWeights_8), read by the bbb and hbh kernels like any other
//    8-bit layout; "packed 8-bit" is not a kernel letter. A packed 4-bit byte
//    holds output channel 64m + r in its low nibble and 64m + 32 + r in its
//    high nibble (slot r of packed group m); the unit reads each nibble q as
//    the high half of a signed byte, weight value 16q.
//
// 3. The bias and scale block is [G][J][D] int32 words: G groups of 32 output
//    channels, J rows, D words per row (64 or 128). The record of output
//    group g starts at word g * J * D. First-generation kernels and
//    second-generation kernels with 8-bit output read D = 64 (one scale word
//    and one bias per channel: 256 bytes per row, the 256 bytes per group of
//    the plain case J = 1); second-generation kernels with 16-bit output read
//    D = 128 (a scale pair and a bias pair per channel). J is 1 for a plain
//    conversion and 2 when the conversion list selects an activation (row 0
//    the first branch, row 1 the second). Both stride descriptions are this
//    rule for their case: 256 bytes per group is J = 1, D = 64. The kernels
//    and the load-time check of the block both take the size of a group's
//    record from bias_block_group_words below, and nothing else.
//
// 4. The conversion list (sixth argument of the second-generation kernels) is
//    read per 32-channel output group, never per row band or as n passes:
//    word 0 == 1: word 1 is the control word of every group (8-bit output);
//    word 0 with bit 10 set (0x401): a four-word 16-bit control block whose
//    word 3 is the control word of every group. A null list, a word 0 of 0 or
//    any other word 0 means a plain conversion. The control word's bits 2
//    and 3 select the activation: 4 PReLU, 8 hard-swish, else none. This is
//    the only reading under which the control blocks that the activation
//    generators write (1, 8), (1, 4), (0x401, 0x20D, 0x405, 0x204) and
//    (0x401, 0x20D, 0x409, 0x208) mean anything: read as n passes or as n
//    words cycling per row band, 0x401 would ask for 1025 control words. A
//    conversion that changed from one row band to the next would also give
//    one channel different scales in different rows, which no preparation op
//    writes.
//
// 5. The runners prefetch three 64-byte lines from the start of the record,
//    for both generations: the runner description fixes three lines; the
//    128 or 192 bytes given elsewhere cover the same record, and a prefetch
//    changes no result.
//
// 6. The hard-swish words of the small-range case (largest output below 3,
//    bit 18 of row 0's word set) have their own output stage
//    (convert_hardswish_small_u8): they carry no output zero offset, so it
//    comes back from the top-code distance the generator puts in row 1's
//    word, and the quadratic takes both bias rows (row 0 the input plus 3).
//    Reading them as a plain conversion, or as the standard words, gives
//    codes unrelated to hard-swish. The product's scale is word 0's mantissa
//    times 2^(F0 + F1 - 66): only the sum of the two shift fields counts, so
//    the generator may move powers of two between them. Its rescaling rounds
//    for large products do that and keep the scale in every round (halving
//    the mantissa while raising word 0's exponent leaves the product as it
//    is, and such rounds would never end). Each shift field keeps the low
//    five bits of its value.
//
// 7. The kernels read the filter's shape back from the operand words, and the
//    words hold some shapes only in part: an 8-bit stride-1 filter whose rows
//    all lie in the current block row gives its taps and its height and width
//    modulo 8 (9 x 1 and 1 x 9 write the same words), so the kernels take the
//    shape whose window lies inside the input view for the output view; the
//    4-bit-weight stride-1 words give both sizes modulo 8 only, and the
//    stride-2 words the height of an even filter modulo 16. A convolution
//    whose shape the words do not settle is refused at load ("operand block
//    does not describe"); every other shape runs, of any size.
//
// Formats fixed here (together with their writers in the preparation ops):
// - Weight order. Runs are consumed strictly forward within an output group.
//   Weights_8: [output group][input block][filter row][tap][4-channel group]
//   [32 output channels][4 input channels], 1024 bytes per (input block,
//   tap). shuffledWeights_8: the same blocks with the input block outermost.
//   packedWeights_8: [output group][row][tap][ceil(IC/4) 4-channel groups]
//   [32][4]. Taps of a row stand in the order of the tap maps (filter columns
//   reversed; filters wider than 4: the last four columns of every row
//   first; stride 2: the four row and column phases).
//   The kernels read the runs from the weights' address in this order
//   (run lengths from the operand block) whatever the weight tensor's
//   layout: where a layout's byte order is another (blocked weights for
//   fewer than 29 input channels and more than one tap, packed weights for
//   more than 32, shuffled weights with several input and output groups),
//   the weights are read as runs all the same, and only a run past the
//   tensor's storage is refused at load.
// - 16-bit weights ("hhh") are byte pairs in neighbouring output-channel
//   slots 2o (low byte, unsigned) and 2o + 1 (high byte, signed): the value
//   hi * 256 + lo; one 32-slot group holds 16 output channels.
// - First-generation scale word: bits 0-9 m, bits 10-14 e, bit 22 round.
// - Second-generation scale word (one per channel, 8-bit output): a 12-bit
//   mantissa M (bit 31 its bit 0, bits 0-9 its bits 1-10, bit 16 the inverse
//   of its bit 11), bits 10-14 the shift F, bit 22 round, bits 23-30 the
//   output zero offset. Value: M * 2^(F - 35).
// - Second-generation scale pair (16-bit output, words lo, hi): a 22-bit
//   mantissa (lo bit 31 its bit 0, lo bits 0-9 its bits 1-10, hi bits 0-9
//   its bits 11-20, hi bit 16 the inverse of bit 21), lo bits 10-14 the
//   shift F, lo bit 22 round, lo bits 23-30 and hi bits 23-30 the low and
//   high bytes of the output zero offset. Value: M * 2^(F - 45).
// - 128-word rows: half h (0, 1) of a row holds 16 scale pairs at words
//   64h + 2k, 64h + 2k + 1 and 16 bias pairs (bias, 0) at 64h + 32 + 2k,
//   64h + 33 + 2k. Pair (h, k) serves output channel 2k + h of the group for
//   8-bit weights (hbh, bias shuffle format 0) and 16h + k for 16-bit weights
//   (hhh, format 2).
// - Activation words (rows 0 and 1 of a group, one word per channel for
//   8-bit output, one pair for 16-bit): the mantissa, shift and zero-offset
//   fields of the scale words; PReLU adds bit 15 (negative slope) and bit 17
//   to row 0, hard-swish keeps its half-slope in row 0 bits 19-30 (and, for
//   16-bit, bits 23-30 of the second word). The conversions below give their
//   meaning.
#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kdu_mu {

// ---- the convolution parameter block ----
inline constexpr unsigned kConvParamsWords = 32;
enum ConvParamsWord : unsigned {
  kCpWeights = 0,
  kCpBias = 1,
  kCpInput = 2,   // 6 words: block table, depth chunks, row blocks, width, height, depth
  kCpOutput = 8,  // 6 words, the same for the output
  kCpInBlockCount = 14,
  kCpOutBlockCount = 15,
  kCpOperands = 16,  // the 13-word operand block
  kCpReserved = 29,
  kCpConvertList = 30,
  kCpRowPad = 31,
};
inline constexpr unsigned kRunnerPrefetchLines = 3;
inline constexpr unsigned kRunnerPrefetchLineBytes = 64;

// ---- conv flags word bits the preparation ops and kernels share ----
inline constexpr uint32_t kConvFlagGrouped = 0x2;
inline constexpr uint32_t kConvFlag4BitWeights = 0x10;   // bnb kernels, scale exponent base 53
inline constexpr uint32_t kConvFlag16BitWeights = 0x40;  // hhh kernels, pair exponent base 33

// A float scale vector whose first word has these bits stands for all ones.
inline constexpr uint32_t kNoScaleMarkerBits = 0x3F7FFFFFu;

// ---- the bias and scale block ----
inline constexpr unsigned kGroupChannels = 32;
inline constexpr unsigned kBlockRowWords8 = 64;
inline constexpr unsigned kBlockRowWords16 = 128;

// ---- the conversion list ----
enum class Activation : uint8_t { none, prelu, hardswish };
struct Conversion {
  Activation act = Activation::none;
  unsigned rows = 1;  // J
};
// The words of the list that its first word has the kernels read.
inline constexpr unsigned conversion_list_words(int32_t first) {
  return first == 1 ? 2u : ((uint32_t(first) & 0x400u) != 0 ? 4u : 1u);
}
// The list as the words the activation-controls tensor holds; a list too
// short for its form reads as a plain conversion.
inline Conversion read_conversion_list(int32_t const* list, unsigned words) {
  Conversion c;
  if (list == nullptr || words == 0) return c;
  uint32_t control = 0;
  if (list[0] == 1 && words >= 2) {
    control = uint32_t(list[1]);
  } else if ((uint32_t(list[0]) & 0x400u) != 0 && words >= 4) {
    control = uint32_t(list[3]);
  } else {
    return c;
  }
  if (control & 0x4u) {
    c.act = Activation::prelu;
  } else if (control & 0x8u) {
    c.act = Activation::hardswish;
  }
  c.rows = c.act == Activation::none ? 1 : 2;
  return c;
}

// Words of one output group's record in the bias and scale block: the rows
// of the conversion (one row for the first generation), 64 words a row for
// 8-bit output and first-generation kernels, 128 for second-generation
// 16-bit output.
inline constexpr unsigned bias_block_row_words(bool gen2, bool out16) {
  return gen2 && out16 ? kBlockRowWords16 : kBlockRowWords8;
}
inline constexpr unsigned bias_block_group_words(bool gen2, bool out16, Conversion const& cv) {
  return (gen2 ? cv.rows : 1u) * bias_block_row_words(gen2, out16);
}

// ---- field helpers ----
inline constexpr uint32_t word_shift(uint32_t w) { return (w >> 10) & 31u; }
inline constexpr int64_t mantissa12(uint32_t w) {
  return (((w >> 16) & 1u) ? 0 : 0x800) | ((w & 0x3FFu) << 1) | (w >> 31);
}
inline constexpr int64_t mantissa22(uint32_t lo, uint32_t hi) {
  return (((hi >> 16) & 1u) ? 0 : (int64_t(1) << 21)) | (int64_t(hi & 0x3FFu) << 11) | ((lo & 0x3FFu) << 1) |
         (lo >> 31);
}
// v / 2^s, rounded half up (s may be 0 or negative: multiply).
inline constexpr int64_t shift_round(int64_t v, int s) {
  if (s <= 0) return v * (int64_t(1) << -s);
  if (s >= 63) return v < 0 ? -1 : 0;
  return (v + (int64_t(1) << (s - 1))) >> s;
}
inline constexpr int64_t shift_floor(int64_t v, int s) {
  if (s <= 0) return v * (int64_t(1) << -s);
  if (s >= 63) return v < 0 ? -1 : 0;
  return v >> s;
}
template <typename T>
inline constexpr T clamp_code(int64_t v, int64_t hi) {
  return T(std::clamp<int64_t>(v, 0, hi));
}

// ---- first generation: accumulator + bias + scale word -> code ----
// m' = 1024 + m, e the left shift, R the round bit (bit 22).
inline uint8_t apply_scale_word_u8(int32_t acc, int32_t bias, uint32_t w) {
  const int64_t m = 1024 + (w & 0x3FFu);
  const unsigned e = word_shift(w);
  const int64_t r = (w >> 22) & 1u;
  const int64_t t = (int64_t(acc) + bias) * (int64_t(1) << e);
  return clamp_code<uint8_t>(((t >> 20) * m + (r << 13)) >> 14, 255);
}
inline uint16_t apply_scale_word_u16(int64_t acc, int32_t bias, uint32_t w) {
  const int64_t m = 1024 + (w & 0x3FFu);
  const unsigned e = word_shift(w);
  const int64_t r = (w >> 22) & 1u;
  const int64_t t = ((acc >> 8) + bias) * (int64_t(1) << e);
  // Clamped so that t * m cannot leave 64 bits; any clamped value saturates.
  const int64_t lim = int64_t(1) << 52;
  const int64_t tc = std::clamp<int64_t>(t, -lim, lim);
  return clamp_code<uint16_t>((tc * m + (r << 25)) >> 26, 65535);
}
inline uint16_t apply_scale_word_u16_wide(int64_t acc, int32_t bias, uint32_t w) {
  const int64_t m = 1024 + (w & 0x3FFu);
  const int e = int(word_shift(w));
  const int64_t r = (w >> 22) & 1u;
  int64_t t = (acc + int64_t(bias) * 65536) >> 16;
  t = e >= 8 ? t * (int64_t(1) << (e - 8)) : t >> (8 - e);
  const int64_t lim = int64_t(1) << 52;
  const int64_t tc = std::clamp<int64_t>(t, -lim, lim);
  return clamp_code<uint16_t>((tc * m + (r << 17)) >> 18, 65535);
}

// ---- second generation, plain conversion ----
// 8-bit output: code = z + round((acc + bias) * M * 2^(F - 35)), z the word's
// bits 23-30, round half up under bit 22, floor without it.
inline uint8_t convert_gen2_u8(int32_t acc, int32_t bias, uint32_t w) {
  const int64_t v = (int64_t(acc) + bias) * mantissa12(w);
  const int s = 35 - int(word_shift(w));
  const int64_t y = ((w >> 22) & 1u) ? shift_round(v, s) : shift_floor(v, s);
  return clamp_code<uint8_t>(y + ((w >> 23) & 0xFFu), 255);
}
// 16-bit output from a scale pair. acc is the exact accumulator; with 16-bit
// weights (hhh) the unit takes it in units of 256 (the pair's exponent base
// is 8 higher), and the bias is in those units: (acc + 256 * bias).
inline uint16_t convert_gen2_u16(int64_t acc, int32_t bias, uint32_t lo, uint32_t hi, bool wide_weights) {
  const int64_t m = mantissa22(lo, hi);
  const int64_t a = wide_weights ? acc + int64_t(bias) * 256 : acc + bias;
  const int s = (wide_weights ? 53 : 45) - int(word_shift(lo));
  // |a| < 2^41 and m < 2^22: the product fits 64 bits.
  const int64_t y = ((lo >> 22) & 1u) ? shift_round(a * m, s) : shift_floor(a * m, s);
  const int64_t z = ((lo >> 23) & 0xFFu) | (((hi >> 23) & 0xFFu) << 8);
  return clamp_code<uint16_t>(y + z, 65535);
}

// ---- second generation, 8-bit activations ----
// PReLU words (row 0 the negative branch, row 1 the positive; each row with
// its own bias word): x = acc + bias of the branch's row; x >= 0 (taken with
// the row-1 bias): code = z + round(x * M1 * 2^(F1 - 35)); else
// code = z + round(+-x * M0 * 2^(F0 - 35)), minus when bit 15 of word 0 is
// set. z = bits 23-30 of word 0. Rounding half up.
inline uint8_t convert_prelu_u8(int32_t acc, int32_t bias0, int32_t bias1, uint32_t w0, uint32_t w1) {
  const int64_t z = (w0 >> 23) & 0xFFu;
  const int64_t xp = int64_t(acc) + bias1;
  if (xp >= 0) return clamp_code<uint8_t>(z + shift_round(xp * mantissa12(w1), 35 - int(word_shift(w1))), 255);
  int64_t xn = int64_t(acc) + bias0;
  if ((w0 >> 15) & 1u) xn = -xn;
  return clamp_code<uint8_t>(z + shift_round(xn * mantissa12(w0), 35 - int(word_shift(w0))), 255);
}
// Hard-swish words, the standard case (bit 18 of word 0 clear): with
// x = acc + bias (row-0 bias), u = x * 2^(F1 - 19) (exactly, as a rational),
// Q = u^2 * M0 * 2^(e - 28) + u * H * 2^-16 (H = bits 19-30 of word 0,
// e = (F0 - F1) as a signed 5-bit value) and I = u * M1 * 2^-16:
// code = z + round(min(Q, u >= 0 ? I : 0)), z = bits 23-30 of word 1. Q and
// I meet where the input is 3 and Q has its roots at 0 and -3, so this is
// x * relu6(x + 3) / 6 in output units. Computed in double (exact for the
// accumulators of a convolution) and rounded half up. M1 is the slope L of
// at most 1 in twelve bits and H half of it; L = 1 splits to 2048 with its
// exponent dropped, so M1 = 2048 beside a half slope H of 1536 or more
// (which only L above 3/4 gives) is read as 4096.
// The small-range words (bit 18 of word 0 set) are written when the output
// range never reaches the identity part of hard-swish (the largest output
// is below 3): only the quadratic x (x + 3) / 6 and the clip at the top code
// matter. Row 0's bias is the channel's bias plus 3 in accumulator units,
// row 1's the bias itself, so x0 = acc + bias0 is the input plus 3 and
// x1 = acc + bias1 the input. The words carry no zero offset: word 1 bits
// 19-30 hold P = 16 (255 - z) - 1 (0 for z = 255), the distance from the
// zero offset z to the top code in sixteenths, which gives back
// z = 255 - ceil(P / 16). The scale of the product is word 0's mantissa
// times 2^(F0 + F1 - 66) (F0, F1 the shift fields of words 0 and 1; the
// generator puts s1 s2 16 / (6 a) = M0 2^(e - 24) into the words with
// F0 + F1 = k1 + e + 19 + k2, split between the fields as they allow, and
// s1 s2 = s^2 2^(19 - k1 - k2)):
// code = z + round(max(x0, 0) x1 M0 2^(F0 + F1 - 66)), rounded half up and
// saturated to 0..255, computed in double (exact wherever the code does not
// saturate). Below an input of -3 the code is z.
inline uint8_t convert_hardswish_u8(int32_t acc, int32_t bias0, uint32_t w0, uint32_t w1) {
  const double x = double(int64_t(acc) + bias0);
  const int f1 = int(word_shift(w1));
  const double u = std::ldexp(x, f1 - 19);
  int e = int(word_shift(w0)) - f1;
  e = ((e + 16) & 31) - 16;
  const int64_t hm = (w0 >> 19) & 0xFFFu;
  const double h = double(hm);
  const double q = u * u * double(mantissa12(w0)) * std::ldexp(1.0, e - 28) + u * h * std::ldexp(1.0, -16);
  const int64_t m1 = mantissa12(w1) == 2048 && hm >= 1536 ? 4096 : mantissa12(w1);
  const double i = u * double(m1) * std::ldexp(1.0, -16);
  const double y = std::min(q, u >= 0 ? i : 0.0);
  const int64_t z = (w1 >> 23) & 0xFFu;
  return clamp_code<uint8_t>(z + int64_t(std::floor(y + 0.5)), 255);
}

inline uint8_t convert_hardswish_small_u8(int32_t acc, int32_t bias0, int32_t bias1, uint32_t w0, uint32_t w1) {
  const double x0 = std::max(0.0, double(int64_t(acc) + bias0));
  const double x1 = double(int64_t(acc) + bias1);
  const int f = int(word_shift(w0)) + int(word_shift(w1)) - 66;
  const double q = x0 * x1 * double(mantissa12(w0)) * std::ldexp(1.0, f);
  const int64_t P = (w1 >> 19) & 0xFFFu;
  const int64_t z = 255 - (P + 15) / 16;
  const double y = std::floor(q + 0.5);
  if (y >= 512.0) return 255;
  if (y <= -512.0) return 0;
  return clamp_code<uint8_t>(z + int64_t(y), 255);
}

// ---- second generation, 16-bit activations (word pairs) ----
// Each row holds one pair (first, second) per channel; the 22-bit mantissa
// and the 16-bit zero offset (first and second word bits 23-30) of the pair
// form of the scale words, exponent base 45.
// PReLU: x = acc + bias of the branch's row; x >= 0 (row-1 bias):
// z + round(x * M1 * 2^(F1 - 45)); else z + round(+-x * M0 * 2^(F0 - 45)),
// minus under bit 15 of row 0's first word; z from row 0's pair.
inline uint16_t convert_prelu_u16(int64_t acc, int32_t bias0, int32_t bias1, uint32_t const r0[2],
                                  uint32_t const r1[2]) {
  const int64_t z = ((r0[0] >> 23) & 0xFFu) | (((r0[1] >> 23) & 0xFFu) << 8);
  const int64_t xp = acc + bias1;
  if (xp >= 0)
    return clamp_code<uint16_t>(z + shift_round(xp * mantissa22(r1[0], r1[1]), 45 - int(word_shift(r1[0]))), 65535);
  int64_t xn = acc + bias0;
  if ((r0[0] >> 15) & 1u) xn = -xn;
  return clamp_code<uint16_t>(z + shift_round(xn * mantissa22(r0[0], r0[1]), 45 - int(word_shift(r0[0]))), 65535);
}
// Hard-swish: x = acc + bias (row-0 bias), F1 the shift of row 1, e the
// shift of row 0 minus F1 as a signed 5-bit value, H the 20-bit half-slope
// (row-0 first word bits 19-30, second word bits 23-30 above them):
// Q = x^2 * M0 * 2^(e + 2 F1 - 84) + x * H * 2^(F1 - 43),
// I = x * M1 * 2^(F1 - 45); code = z + round(min(Q, x >= 0 ? I : 0)), z the
// zero offset of row 1's pair. As in 8 bits, M1 = 2^21 beside H of 3 * 2^17
// or more is the slope 1 split with its exponent dropped, read as 2^22.
inline uint16_t convert_hardswish_u16(int64_t acc, int32_t bias0, uint32_t const r0[2], uint32_t const r1[2]) {
  const double x = double(acc + bias0);
  const int f1 = int(word_shift(r1[0]));
  int e = int(word_shift(r0[0])) - f1;
  e = ((e + 16) & 31) - 16;
  const int64_t hm = ((r0[0] >> 19) & 0xFFFu) | (((r0[1] >> 23) & 0xFFu) << 12);
  const double h = double(hm);
  const double q =
      x * x * double(mantissa22(r0[0], r0[1])) * std::ldexp(1.0, e + 2 * f1 - 84) + x * h * std::ldexp(1.0, f1 - 43);
  const int64_t ml = mantissa22(r1[0], r1[1]);
  const int64_t m1 = ml == (int64_t(1) << 21) && hm >= 3 * (int64_t(1) << 17) ? int64_t(1) << 22 : ml;
  const double i = x * double(m1) * std::ldexp(1.0, f1 - 45);
  const double y = std::min(q, x >= 0 ? i : 0.0);
  const int64_t z = ((r1[0] >> 23) & 0xFFu) | (((r1[1] >> 23) & 0xFFu) << 8);
  return clamp_code<uint16_t>(z + int64_t(std::floor(y + 0.5)), 65535);
}

}  // namespace kdu_mu
