// Convolution scale, bias and int4 preparation: float scales and biases to
// the integer words of the matrix unit (matrix_unit_contract.h), and the
// 4-bit to 8-bit byte widening. Every routine writes whole 32-word groups
// where the unit reads them; a tensor too small for what a routine writes
// fails the op (255) with a message before anything is written.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "conv_prep.h"
#include "scalar_param.h"
#include "util/logging.h"

// Turns per-channel floats into fixed-layout words and widens 4-bit values, in functions that the
// table at the end registers as ops. Bias conversions divide by the scales, reduce to an integer
// and keep its low 32 bits; scale conversions cut the float's own bit pattern into fields. Both
// take flat rows from row_of, then either test capacity through need before the first store or
// clip the count to what the tensors hold. A marker in the first element of row a stands for the
// whole row, so one element is enough there.
static constexpr char kLogUnit[] = "conv_prep_scale_bias";

namespace kdu_prep {
namespace {

constexpr int kFail = 255;

// Compares bits rather than values, so the test works even for a pattern that encodes a NaN. An
// empty row has no marker and goes through the ordinary length checks.
bool marker(FlatRow<Tdefs::PlainFloat> const& a) {
  return a.avail > 0 && bits_of(a.p[0]) == kdu_mu::kNoScaleMarkerBits;
}

// Round half away from zero to 64 bits, exactly for every float: the
// truncated value, one step further from zero when the dropped fraction is a
// half or more (the fraction v - trunc(v) is exact; from 2^23 up every float
// is whole). NaN gives 0 and values past the range saturate.
int64_t rha(float v) {
  const int64_t t = kora::sat_trunc<int64_t>(v);
  if (!(std::fabs(v) < 8388608.0f)) return t;
  // 2.5 gives t = 2 and frac = 0.5, so 3; -2.5 gives -2 and -0.5, so -3; 2.4 stays 2.
  const float frac = v - float(t);
  if (frac >= 0.5f) return t + 1;
  if (frac <= -0.5f) return t - 1;
  return t;
}
// The shift rounds down, so -5 shifted by 1 gives -3. The clamp keeps the count below 64, where a
// shift would be undefined. The cut to 32 bits wraps an out-of-range value instead of saturating
// it.
int32_t shr_low32(int64_t v, int shift) { return int32_t(uint32_t(uint64_t(v >> std::clamp(shift, 0, 63)))); }

// Channel count of a generic tensor's depth when its first row exists.
uint32_t depth_of(Tensor const& t) {
  // A result of 0 makes the bias conversions write nothing and still succeed.
  if (t.rank() < 4) return 0;
  for (unsigned i = 0; i < 3; ++i)
    if (t.dim(i) == 0) return 0;
  const long zero[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  if (t.element_addr(4, zero) == nullptr) return 0;  // a shape-only tensor
  return t.dim(3);
}
float depth_value(Tensor const& t, uint32_t i) {
  const long idx[4] = {0, 0, 0, long(i)};
  return t.interface()->read_float(t.element_addr(4, idx));
}

bool need(uint32_t avail, uint64_t n, char const* what) {
  if (avail >= n) return true;
  NN_LOG("%s:40:ERROR:%s holds %u elements, %llu needed\n", what, unsigned(avail), (unsigned long long)n);
  return false;
}

}  // namespace

// Multiplies a, b and the scalar per channel of b, then clears the rest of the last group: 40
// channels write 64 words, the last 24 as 0.
int conv_combine_scales(CT<Tdefs::PlainFloat>& out, CT<Tdefs::PlainFloat> const& a, CT<Tdefs::PlainFloat> const& b,
                        Tensor const& s) {
  const auto o = row_of(out);
  const auto ra = row_of(a);
  const auto rb = row_of(b);
  const uint32_t n = b.dim(3);
  const bool mk = marker(ra);
  if (!need(o.avail, round_up(n, 32), "combine_scales output") || !need(rb.avail, n, "combine_scales b") ||
      !need(ra.avail, mk ? 1 : n, "combine_scales a"))
    return kFail;
  const float f = scalar_value(s);
  for (uint32_t i = 0; i < n; ++i) {
    // Only +0.0, whose bits are all zero, is replaced by 1; -0.0 is multiplied as it stands.
    const float av = (mk || bits_of(ra.p[i]) == 0) ? 1.0f : ra.p[i];
    const float bv = bits_of(rb.p[i]) == 0 ? 1.0f : rb.p[i];
    o.p[i] = (av * bv) * f;
  }
  for (uint32_t i = n; i < round_up(n, 32); ++i) o.p[i] = 0.0f;
  return 0;
}

// Stores bias / (output scale x a) + t / b, rounded and shifted right. Bias 1.0, output scale 0.5,
// the marker in a, t = 6 and b = 2 give 2 + 3 = 5, which shift 1 turns into 2.
int bias_convert_both(CT<Tdefs::QuantInt32>& out, Tensor const& bias, CT<Tdefs::PlainFloat> const& a,
                      CT<Tdefs::PlainFloat> const& b, Tensor const& t, int shift) {
  const auto o = row_of(out);
  const auto ra = row_of(a);
  const auto rb = row_of(b);
  const uint32_t n = depth_of(bias);
  const uint32_t m = round_up(n, 32);
  const bool mk = marker(ra);
  if (!need(o.avail, m, "convert_bias output") || !need(rb.avail, n, "convert_bias b") ||
      !need(ra.avail, mk ? 1 : n, "convert_bias a"))
    return kFail;
  const float tv = scalar_value(t);
  const float oscale = out.interface_scale();
  for (uint32_t i = 0; i < n; ++i) {
    const float d = mk ? oscale : oscale * ra.p[i];
    const float v = depth_value(bias, i) / d + tv / rb.p[i];
    o.p[i] = shr_low32(rha(v), shift);
  }
  // Padding takes the output's offset, whereas the channels above are stored without adding it.
  for (uint32_t i = n; i < m; ++i) o.p[i] = out.interface_offset();
  return 0;
}

// Converts the t / b term alone: shape supplies just the channel count, and a is read only for its
// marker. With the marker, b[0] serves the whole row, so b needs a single element.
int bias_convert_simple(CT<Tdefs::QuantInt32>& out, TensorShape<4> const& shape, CT<Tdefs::PlainFloat> const& a,
                        CT<Tdefs::PlainFloat> const& b, Tensor const& t, TensorSclrDT<DType::Int32> const& k) {
  const auto o = row_of(out);
  const auto ra = row_of(a);
  const auto rb = row_of(b);
  const uint32_t n = shape.dim(3);
  const uint32_t m = round_up(n, 32);
  const bool mk = marker(ra);
  if (n == 0) return 0;
  if (!need(o.avail, m, "convert_bias output") || !need(rb.avail, mk ? 1 : n, "convert_bias b")) return kFail;
  // Widening before the multiplication keeps a large k from overflowing. k = 2 gives shift 16, and
  // from k = 8 up the shift stays at 63.
  const int shift = int(std::clamp<int64_t>(int64_t(k.value) * 8, 0, 63));
  const float tv = scalar_value(t);
  if (mk) {
    const int32_t p = shr_low32(rha(tv / rb.p[0]), shift);
    for (uint32_t i = 0; i < n; ++i) o.p[i] = p;
    // This path pads with 0, the per-channel path below with the output's offset.
    for (uint32_t i = n; i < m; ++i) o.p[i] = 0;
    return 0;
  }
  // The quotient is recomputed only when b changes between neighbouring channels, so a run of
  // equal scales costs one division. A NaN never equals itself and is divided again each time.
  float divisor = rb.p[0];
  int32_t p = shr_low32(rha(tv / divisor), shift);
  for (uint32_t i = 0; i < n; ++i) {
    if (!(rb.p[i] == divisor)) {
      divisor = rb.p[i];
      p = shr_low32(rha(tv / divisor), shift);
    }
    o.p[i] = p;
  }
  for (uint32_t i = n; i < m; ++i) o.p[i] = out.interface_offset();
  return 0;
}

// Folds a power of two into the divisor instead of shifting afterwards, and truncates toward zero
// where the other bias conversions round. Bias 3.0 with output scale 0.5 and k = 1 gives divisor
// 1.0 and word 3.
int bias_convert_gen2(CT<Tdefs::QuantInt32>& out, Tensor const& bias, CT<Tdefs::PlainFloat> const& a,
                      TensorSclrDT<DType::Int32> const& k) {
  const auto o = row_of(out);
  const auto ra = row_of(a);
  const uint32_t n = depth_of(bias);
  const uint32_t m = round_up(n, 32);
  const bool mk = marker(ra);
  if (!need(o.avail, m, "convert_bias output") || !need(ra.avail, mk ? 1 : n, "convert_bias a")) return kFail;
  const int32_t kk = kora::sat_trunc<int32_t>(float(k.value));
  const float oscale = out.interface_scale();
  // The cap only bounds the exponent: 2^128 is already infinite as a float, and finite biases then
  // become 0. Zero and negative k leave the scale alone.
  const float d0 = kk > 0 ? oscale * std::ldexp(1.0f, std::min(kk, 200)) : oscale;
  for (uint32_t i = 0; i < n; ++i) {
    const float d = mk ? d0 : d0 * ra.p[i];
    o.p[i] = int32_t(uint32_t(uint64_t(kora::sat_trunc<int64_t>(depth_value(bias, i) / d))));
  }
  for (uint32_t i = n; i < m; ++i) o.p[i] = out.interface_offset();
  // For k = -4 the finished words are multiplied by 16, padding included; the unsigned shift drops
  // high bits without signed overflow. Bias 3.0 at output scale 0.5 becomes 6, then 96.
  if (kk == -4 && n > 0)
    for (uint32_t i = 0; i < m; ++i) o.p[i] = int32_t(uint32_t(o.p[i]) << 4);
  return 0;
}

namespace {

// Adding 0x1000, half of the lowest kept bit, rounds to ten fraction bits, and a carry runs on
// into the exponent. The exponent is rebased modulo 32, which also drops the sign. For 1.0f and
// base 25, (25 + 127) & 31 = 24 gives 0x406000.
uint32_t gen1_word(uint32_t bits, uint32_t base) {
  const uint32_t x = bits + 0x1000u;
  return ((x >> 13) & 0x3FFu) | (((base + (x >> 23)) & 31u) << 10) | 0x400000u;
}

// The two-word form: channel i of its group of 32 at words
// 64 (i / 32) + 32 (i mod 2) + (i mod 32 - i mod 2), low word first.
uint32_t pair_index(uint32_t i) { return (i / 32) * 64 + 32 * (i & 1u) + (i & 30u); }

// Keeps 21 fraction bits: ten in the high word, ten in the low word and the last one in bit 31 of
// the low word, where adding 2 rounds. The low byte of e goes to the low word, its second byte to
// the high word.
int write_pairs(CT<Tdefs::Int32>& out, CT<Tdefs::PlainFloat> const& scales, uint32_t e, uint32_t base2) {
  const auto o = row_of(out);
  const auto s = row_of(scales);
  const uint32_t nch = out.dim(3) / 2;
  const uint32_t n_in = std::min(scales.dim(3), s.avail);
  // Whole groups are required because channel 1 already lands at word 32: two channels need 64
  // words, not 4.
  if (!need(o.avail, uint64_t(round_up(nch, 32)) * 2, "scale_convert output")) return kFail;
  for (uint32_t i = 0; i < nch; ++i) {
    const uint32_t x = (i < n_in ? bits_of(s.p[i]) : 0u) + 2u;
    const uint32_t lo = ((x >> 3) & 0x3FFu) | (((base2 + (x >> 23)) & 31u) << 10) | 0x400000u | ((e & 0xFFu) << 23) |
                        (((x >> 2) & 1u) << 31);
    const uint32_t hi = ((x >> 13) & 0x3FFu) | (((e >> 8) & 0xFFu) << 23);
    // Channel 3 goes to words 34 and 35, channel 33 to words 96 and 97.
    o.p[pair_index(i)] = int32_t(lo);
    o.p[pair_index(i) + 1] = int32_t(hi);
  }
  return 0;
}

}  // namespace

// Words past the last scale are encoded from zero bits, which does not make a zero word: base 25
// gives 0x406400. Base 53 lowers the five-bit exponent by 4 against base 25.
int conv_scale_precompute(CT<Tdefs::Int32>& out, CT<Tdefs::PlainFloat> const& scales, Tensor const& flags) {
  const auto o = row_of(out);
  const auto s = row_of(scales);
  const uint32_t n_out = std::min(out.dim(3), o.avail);
  const uint32_t n_in = std::min(scales.dim(3), s.avail);
  const uint32_t base = (scalar_u32(flags) & kdu_mu::kConvFlag4BitWeights) ? 53u : 25u;
  for (uint32_t i = 0; i < n_out; ++i) o.p[i] = int32_t(gen1_word(i < n_in ? bits_of(s.p[i]) : 0u, base));
  return 0;
}

int conv_gen2_scale_precompute(CT<Tdefs::Int32>& out, CT<Tdefs::PlainFloat> const& scales, Tensor const& e_t,
                               Tensor const& flags_t, TensorSclrDT<DType::Int32> const& k) {
  const uint32_t flags = scalar_u32(flags_t);
  const uint32_t e = uint32_t(scalar_i32(e_t));
  // The two-word form depends on the 16-bit weight flag, the one-word form below on the 4-bit
  // flag.
  if (k.value != 0) return write_pairs(out, scales, e, 25u + ((flags & kdu_mu::kConvFlag16BitWeights) ? 8u : 0u));
  const auto o = row_of(out);
  const auto s = row_of(scales);
  const uint32_t n_out = std::min(out.dim(3), o.avail);
  const uint32_t n_in = std::min(scales.dim(3), s.avail);
  const uint32_t base = (flags & kdu_mu::kConvFlag4BitWeights) ? 53u : 25u;
  for (uint32_t i = 0; i < n_out; ++i) {
    // Keeps eleven fraction bits, one more than gen1_word. The ten-bit field is full, so the extra
    // bit 12 moves to bit 31, and 0x800 is half of it for rounding.
    const uint32_t x = (i < n_in ? bits_of(s.p[i]) : 0u) + 0x800u;
    o.p[i] = int32_t(((x >> 13) & 0x3FFu) | (((base + (x >> 23)) & 31u) << 10) | 0x400000u | ((e & 0xFFu) << 23) |
                     (((x >> 12) & 1u) << 31));
  }
  return 0;
}

int conv_scale_precompute_gen2(CT<Tdefs::Int32>& out, CT<Tdefs::PlainFloat> const& scales, Tensor const& flags) {
  return write_pairs(out, scales, 0, 25u + ((scalar_u32(flags) & kdu_mu::kConvFlag16BitWeights) ? 8u : 0u));
}

int castInt4toInt8(CT<Tdefs::QuantUint8>& out, CT<Tdefs::QuantUint8> const& in) {
  for (unsigned i = 0; i < 4; ++i) {
    // The output may be larger than the input; elements beyond the input's dimensions are not
    // touched.
    if (out.dim(i) < in.dim(i)) {
      NN_LOG("%s:220:ERROR:CastInt4ToInt8 output dim %u is %u, input %u\n", i, out.dim(i), in.dim(i));
      return kFail;
    }
  }
  if (kora::ops::no_elements4(in)) return 0;
  for (long b = 0; b < long(in.dim(0)); ++b)
    for (long h = 0; h < long(in.dim(1)); ++h)
      for (long w = 0; w < long(in.dim(2)); ++w)
        for (long d = 0; d < long(in.dim(3)); ++d) {
          const long idx[8] = {b, h, w, d, 0, 0, 0, 0};
          // Sign-extends a value in the low four bits whose upper four are clear: 0x0F becomes
          // 0x87, then 0xFF (-1); 0x07 becomes 0x8F, then 0x107, cut to 0x07.
          const uint8_t x = *in.element_ptr(4, idx);
          *out.element_ptr(4, idx) = uint8_t((x ^ 0x88u) + 0x78u);
        }
  return 0;
}

namespace {

// The shift of the full-form bias conversion: 8 x the scalar, through float.
int convert_bias_impl(CT<Tdefs::QuantInt32>& out, Tensor const& bias, CT<Tdefs::PlainFloat> const& a,
                      CT<Tdefs::PlainFloat> const& b, Tensor const& t, TensorSclrDT<DType::Int32> const& shift) {
  // Together with the clamp in shr_low32, a negative scalar ends as shift 0 and a large one as 63.
  return bias_convert_both(out, bias, a, b, t, kora::sat_trunc<int32_t>(float(shift.value) * 8.0f));
}

using namespace Tdefs;

// Two rows share the name ConvLayer.opt.scale_convert and differ in their function, so the name
// alone does not tell them apart.
constexpr kora::op_table_row kConvPrepScaleBiasOps[] = {
    OP_TABLE_ENTRY("z::ConvLayer.opt.combine_scales", "ConvLayer.opt.combine_scales", conv_combine_scales),
    OP_TABLE_ENTRY("z::ConvLayer.opt.convert_bias", "ConvLayer.opt.convert_bias", convert_bias_impl),
    OP_TABLE_ENTRY("z::ConvLayer.gen2.opt.convert_bias", "ConvLayer.gen2.opt.convert_bias", bias_convert_gen2),
    OP_TABLE_ENTRY("z::ConvLayer.opt.convert_bias.simple", "ConvLayer.opt.convert_bias.simple", bias_convert_simple),
    OP_TABLE_ENTRY("z::ConvLayer.opt.scale_convert", "ConvLayer.opt.scale_convert", conv_scale_precompute),
    OP_TABLE_ENTRY("z::ConvLayer.opt.scale_convert", "ConvLayer.opt.scale_convert", conv_gen2_scale_precompute),
    OP_TABLE_ENTRY_FLAGS("z::ConvLayer.opt.scale_convert_gen2", "ConvLayer.opt.scale_convert_gen2", 0x0,
                         conv_scale_precompute_gen2),
    OP_TABLE_ENTRY_FLAGS("z::ZEP_CastInt4ToInt8", "ZEP_CastInt4ToInt8", 0x0, castInt4toInt8),
};

}  // namespace
}  // namespace kdu_prep

KDU_OP_TABLE(conv_prep_scale_bias, kdu_prep::kConvPrepScaleBiasOps);
