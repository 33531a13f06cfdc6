// z::linearclip: out = min(max(a * in + b, lo), hi) on quantised 8- and 16-bit
// tensors, all of a, b, lo, hi and both quantisations folded into the
// 12-word parameter tensor (linearclip_params.h); plain requantisation
// (linearclip_simple_rq) and the 8-to-16 and 16-to-8 width changes that keep
// the code or scale it by 256 (linearclip_same, linearclip_256).
//
// Four arithmetic forms by the input and output widths, each in 16- or
// 32-bit fixed point with one multiply per element (see the form functions).
// Crouton tensors whose data start at a block corner and whose block grids
// match take a block path over whole blocks (pads included); otherwise a tile
// path reaches every element of the input's dims. Flat tensors of equal
// widths are one pass over the element count.
//
// The parameter tensor comes from the blob: fewer than 12 words, or an
// output that does not hold the input's elements, logs and returns -1.
// Shifts above 31 act as 31.
#include "linearclip_params.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "crouton_block_walk.h"
#include "kernels/crouton_width.h"
#include "kernels/quantize_kernels.h"
#include "linearclip_rewrite.h"
#include "op/op_table.h"
#include "quant_walk.h"
#include "rule_time_reads.h"
#include "saturate.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"
#include "util/logging.h"
#include "vector_float_formats.h"

// Turns a linear map with clipping into integer arithmetic in two halves that meet only in the
// parameter words. The builder half reduces the map to one gain and one output offset, chooses
// shifts that suit the multiplier's width, and stores the words as an int32 constant. The op half
// copies those words out and applies the integer form for its element widths, which undoes the
// scaling the builder chose. A change to a sign, a shift or a word's position in one half
// therefore needs the matching change in the other.
static constexpr char kLogUnit[] = "linearclip";

namespace qf = kdu::qfloat;

// ---- the parameter words ----

namespace {

// Returns the biased exponent and drops the sign: 1.0 gives 127, 0.5 gives 126 and 0 gives 0.
uint32_t exponent_of(float v) { return (qf::bits(v) >> 23) & 0xFFu; }
int32_t round_int(float v) { return qf::float_to_int32(v); }
// Takes a 64-bit value so that sums wider than 32 bits are limited before they are narrowed.
int32_t clamp_i(int64_t v, int64_t lo, int64_t hi) { return int32_t(v < lo ? lo : (v > hi ? hi : v)); }
// E(g * 0.999985) for g > 0, E(g * 1.0000156) otherwise.
uint32_t gain_exponent(float g) {
  // The two factors decide on which side of a power of two a gain falls, so that the 16-bit
  // multiplier still fits after rounding. The multiplier is stored negated: g = 2.0 may keep the
  // lower exponent because it becomes -32768, while g = -2.0 would become +32768 and so must move
  // up to the next exponent.
  return exponent_of(g > 0.0f ? g * qf::from_bits(0x3F7FFF04u) : g * qf::from_bits(0x3F800083u));
}
// Low half holds the lower limit and high half the upper one, both forced into the output's code
// range; clip() unpacks them in the same order.
uint32_t clip_word(int32_t lo, int32_t hi, int32_t top) {
  return uint32_t(clamp_i(lo, 0, top)) | (uint32_t(clamp_i(hi, 0, top)) << 16);
}
// Compares the limits after clamping, so a range lying wholly outside the codes, such as 300 to
// 400 for 8 bits, becomes 255 to 255 and does not count as empty.
bool clip_empty(int32_t lo, int32_t hi, int32_t top) { return clamp_i(hi, 0, top) < clamp_i(lo, 0, top); }
float pow2(int e) { return std::ldexp(1.0f, e); }

// Words 10 and 11 (8-to-8 and 16-to-16).
void simple_words(std::array<uint32_t, 12>& w, float g, float bq, int32_t o_in) {
  // Adding 256 rounds the mantissa to 14 fraction bits, since the 9 bits below are dropped. A
  // carry runs into the exponent field, which is why the exponent is taken from v and not from g.
  const uint32_t v = qf::bits(g) + 256u;
  const int32_t e2 = int32_t((v >> 23) & 0xFFu);
  const uint32_t mant = ((v >> 9) & 0x3FFFu) | 0x4000u;
  int32_t l = 0, r = 0;
  if (e2 >= 127) {
    l = e2 - 126;
  } else if (e2 < 126) {
    // The packed gain is mant / 32768 * 2^(l - r), and l - r equals e2 - 126 in every branch. For
    // g = 0.25, e2 is 125, so l = 6, r = 7 and mant = 0x4000, giving 0.5 * 2^-1. The left shift
    // falls to 0 for small gains and stays at most 6 here.
    l = e2 - 119 < 0 ? 0 : (e2 - 119 > 6 ? 6 : e2 - 119);
    r = 126 - e2 + l;
  }
  // Multiplier in the low 16 bits, right shift in the next byte, left shift in the top byte; word
  // 11 has the output offset above the input offset.
  w[10] = mant | (uint32_t(r & 0xFF) << 16) | (uint32_t(l & 0xFF) << 24);
  w[11] = ((uint32_t(round_int(bq)) & 0xFFFFu) << 16) | (uint32_t(o_in) & 0xFFFFu);
}

}  // namespace

// With x the input code, the result wanted is g * (x - o_in) + bq, where g joins a with both
// scales and bq is b in output steps plus the output offset. Each width pair then encodes that
// expression for its own form. The words are filled in even when ok comes back false for an empty
// clip range.
kdu::linearclip::ParamWords kdu::linearclip::linearclip_param_words(Quantisation out, Quantisation in, float a,
                                                                    float b, float lo, float hi) {
  ParamWords r{};
  auto& w = r.words;
  const float inf = INFINITY;
  float g = (a * in.scale) / out.scale;
  const float bq = b == 0.0f ? float(out.offset) : b / out.scale + float(out.offset);
  // An infinite bound becomes the extreme int32, which clip_word then pulls to the end of the code
  // range, so an open side clips nothing beyond saturation.
  const int32_t lo_q = lo > -inf ? round_int(lo / out.scale + float(out.offset)) : INT32_MIN;
  const int32_t hi_q = hi < inf ? round_int(hi / out.scale + float(out.offset)) : INT32_MAX;
  const int32_t o_in = in.offset;
  // Words 6 to 9 keep the unquantised coefficients for reference, but the equal-width cases below
  // overwrite word 6 with the combined gain. The integer forms read none of these four.
  w[0] = uint32_t(out.dtype) | (uint32_t(in.dtype) << 8);
  w[6] = qf::bits(a);
  w[7] = qf::bits(b);
  w[8] = qf::bits(lo);
  w[9] = qf::bits(hi);
  const int ic = int(in.dtype), oc = int(out.dtype);
  if (ic == 1 && oc == 1) {
    // 8-to-8.
    const int32_t e = int32_t(gain_exponent(g));
    int32_t s, p;
    // s is the number of fraction bits kept until the final shift, and p is the left shift applied
    // to the input difference before the multiply. Together they put the multiplier between 2^14
    // and 2^15 in magnitude for gains from about 1/128 up to 16; smaller gains keep s = 6, p = 0
    // and lose multiplier precision.
    if (e < 131) {
      const int32_t e1 = e < 120 ? 120 : e;
      if (e1 < 127) {
        s = 6;
        p = e1 - 120;
      } else {
        s = 133 - e1;
        p = 7;
      }
    } else {
      // From a gain of 16 up, no fraction bits are kept and the multiplier is -g * 256, so 128 is
      // the largest gain that fits, as -32768. Negative gains stop at -127.996, which gives 32767.
      s = 0;
      p = 7;
      if (e > 133) {
        NN_LOG("%s:143:ERROR:scale too large for requant qu8->qu8: %.6f\n", double(g));
        g = g > 0.0f ? 128.0f : -127.996f;
      }
    }
    // This is -(2^p) in 16 bits. Its low byte is read back as a signed 8-bit factor, and p = 7
    // still fits there as -128.
    const uint32_t f = (0xFFFFu << p) & 0xFFFFu;
    // The minus sign cancels the negative input factor. For g = 1 the exponent step gives e = 126,
    // so s = 6, p = 6 and m = -32768. With both offsets 0, x = 100 becomes -6400, the multiply
    // gives 6400, and (6400 + 32) >> 6 is 100.
    const int32_t m = round_int(-g * 32768.0f * pow2(s - p));
    const float cs = bq * pow2(s);
    const int32_t c_raw = round_int(cs);
    const int32_t c = clamp_i(c_raw, -32768, 32767);
    if (c != c_raw) NN_LOG("%s:165:ERROR:can't represent output range\n");
    w[1] = uint32_t(m);
    // Scaled by the same 2^p as the input, so the form's first sum is (o_in - x) * 2^p. With codes
    // and offset in 0 to 255 it is at most 255 * 128 = 32640 in magnitude and fits 16 bits.
    w[2] = uint32_t(o_in) << p;
    w[3] = (uint32_t(c) & 0xFFFFu) | (f << 16);
    w[4] = uint32_t(s);
    w[5] = clip_word(lo_q, hi_q, 255);
    w[6] = qf::bits(g);
    // Must come after the gain limit above, so the packed gain matches the one in word 1.
    simple_words(w, g, bq, o_in);
    r.ok = !clip_empty(lo_q, hi_q, 255);
  } else if (ic == 2 && oc == 1) {
    // 16-to-8.
    const int32_t e = int32_t(gain_exponent(g));
    int32_t s = 0;
    // Only gains up to about 1 in magnitude fit this form; larger ones are logged and replaced by
    // 1 with the same sign, with s left at 0.
    if (e > 126) {
      NN_LOG("%s:519:ERROR:can't do u16->u8 scaling with overall gain of %f\n", double(g));
      g = std::signbit(g) ? -1.0f : 1.0f;
    } else if (e < 123) {
      s = 125 - e < 7 ? 125 - e : 7;
    }
    // Negated because the form multiplies 32767 - x, not x. The clamp matters for g = -1, where
    // the product is 32768.
    const int32_t m = clamp_i(round_int(-g * pow2(15 + s)), -32768, 32767);
    // Folds both offsets into one addend, moving the centre from 32767 to o_in. For g = 1/256 with
    // zero offsets, s = 7, m = -16384 and k = 16383. Then x = 25600 gives 32767 - x = 7167, a
    // product of -3583, a sum of 12800, and (12800 + 64) >> 7 = 100.
    const int64_t k = int64_t(round_int(bq * pow2(s))) - ((16384 + int64_t(32767 - o_in) * m) >> 15);
    w[1] = uint32_t(m);
    w[2] = uint32_t(clamp_i(k, -32768, 32767));
    w[4] = uint32_t(s);
    w[5] = clip_word(lo_q, hi_q, 255);
    r.ok = !clip_empty(lo_q, hi_q, 255);
  } else if (ic == 2 && oc == 2) {
    // 16-to-16.
    const int32_t m = round_int(g * 262144.0f);
    if (std::fabs(g) >= 8191.99f) NN_LOG("%s:241:ERROR:scale too large for requant qu16->qu16: %.6f\n", double(g));
    // The output offset with 3 fraction bits, less the share of the input offset. The rounded m is
    // used here, not g, so that the offset term cancels against what the form really computes.
    const int32_t k = round_int(std::fma(bq, 8.0f, float(m) * -pow2(-15) * float(o_in)));
    // The form adds m and k together, so their sum is checked as well. This case only logs; the
    // words are still stored.
    if (int64_t(m) + k > INT32_MAX || int64_t(m) + k < INT32_MIN)
      NN_LOG("%s:249:ERROR:scale too large for requant qu16->qu16: %.6f\n", double(g));
    w[1] = uint32_t(m);
    w[2] = uint32_t(k);
    w[5] = clip_word(lo_q, hi_q, 65535);
    w[6] = qf::bits(g);
    simple_words(w, g, bq, o_in);
    r.ok = !clip_empty(lo_q, hi_q, 65535);
  } else if (ic == 1 && oc == 2) {
    // 8-to-16.
    const int32_t e1 = int32_t(exponent_of(g * qf::from_bits(0x3F800041u))) - 126 > 0
                           ? int32_t(exponent_of(g * qf::from_bits(0x3F800041u))) - 126
                           : 0;
    int32_t s, p;
    // Up to e1 = 14 the final shift absorbs the gain; above that no shift is left, and the input
    // is scaled up by 2^p instead, with p at most 6 so that the factor fits a signed byte.
    if (e1 <= 14) {
      s = 15 - e1;
      p = 0;
    } else if (e1 <= 21) {
      s = 0;
      p = e1 - 15;
    } else {
      NN_LOG("%s:360:ERROR:qu8->qu16 gain must be <= 2097120; %f too large\n", double(g));
      p = 6;
      s = 0;
      g = std::signbit(g) ? -2097120.0f : 2097120.0f;
    }
    float t = bq * pow2(s + 1);
    // Keeps the offset term within about 2^30 by giving up one fraction bit. This must happen
    // before m is computed, since m uses the same s.
    if (std::fabs(t) > 1073741760.0f) {
      t = t * 0.5f;
      s -= 1;
    }
    const int32_t f = g < 0.0f ? -(1 << p) : (1 << p);
    // The multiplier is unsigned here and the sign of the gain sits in f. For g = 256, e1 = 9, s =
    // 6, p = 0 and m = 32768. With zero offsets, x = 100 gives 3276800, halved to 1638400, and
    // (1638400 + 32) >> 6 is 25600.
    const int32_t m = clamp_i(round_int(std::fabs(g) * pow2(s + 1 - p)), 0, 65535);
    const int64_t k = int64_t(round_int(t)) - int64_t(o_in) * f * m;
    w[1] = uint32_t(m);
    w[2] = uint32_t(int32_t(uint32_t(uint64_t(k))));
    w[3] = (uint32_t(f) & 0xFFFFu) << 16;
    w[4] = uint32_t(s);
    w[5] = clip_word(lo_q, hi_q, 65535);
    r.ok = !clip_empty(lo_q, hi_q, 65535);
  } else {
    NN_LOG("%s:1549:ERROR:unsupported situation for requant: %d->%d\n", ic, oc);
    r.ok = false;
  }
  return r;
}

float kdu::linearclip::linearclip_cost(uint64_t output_elements) { return 256.0f * float(output_elements); }

// ---- rule-time builders of the parameter constant ----

namespace kdu::linearclip {

namespace {

Quantisation quantisation_of(OutputDef const& o) { return Quantisation{o.dtype, o.zero_offset, o.stepsize}; }

// The first element of a constant node, read through its interface.
float first_value(kora::Replacement& rp, OpRef ref) {
  Tensor const* t = kora::rule_time::const_tensor(rp.ctx, ref);
  if (t == nullptr) throw std::runtime_error("linear clip coefficient is not a constant");
  return kora::rule_time::value_at(*t, 0, 0);
}

}  // namespace

// Reads the types and quantisation from the output definitions of the two nodes. A failed build
// only logs: the constant is created from the words either way.
OpRef linearclip_param_const(kora::Replacement& rp, OpRef out, OpRef in, float a, float b, float lo, float hi) {
  OutputDef const& o = out.dereference(rp.ctx).output_def;
  OutputDef const& i = in.dereference(rp.ctx).output_def;
  const ParamWords p = linearclip_param_words(quantisation_of(o), quantisation_of(i), a, b, lo, hi);
  const bool supported = (i.dtype == DType::QUInt8 || i.dtype == DType::QUInt16) &&
                         (o.dtype == DType::QUInt8 || o.dtype == DType::QUInt16);
  // An unsupported pair was reported by the word builder itself.
  if (!p.ok && supported) NN_LOG("%s:1549:ERROR:unsupported situation for requant: %d->%d\n", int(i.dtype), int(o.dtype));
  int words[12];
  // Copies the bits unchanged, so words with the top bit set keep their pattern in the signed
  // constant.
  std::memcpy(words, p.words.data(), sizeof words);
  return rp.gen_Const_1D_array_int32_from_data(kora::rule_time::rule_model(rp), words, 12);
}

OpRef linearclip_param_const_ab(kora::Replacement& rp, OpRef out, OpRef in, float a, float b) {
  return linearclip_param_const(rp, out, in, a, b, -INFINITY, INFINITY);
}

OpRef linearclip_param_const_aref(kora::Replacement& rp, OpRef out, OpRef in, OpRef a, float b) {
  return linearclip_param_const(rp, out, in, first_value(rp, a), b, -INFINITY, INFINITY);
}

OpRef linearclip_param_const_refs(kora::Replacement& rp, OpRef out, OpRef in, OpRef a, OpRef b) {
  const float av = first_value(rp, a);
  return linearclip_param_const(rp, out, in, av, first_value(rp, b), -INFINITY, INFINITY);
}

}  // namespace kdu::linearclip

// ---- the ops ----

namespace {

template <typename T>
using CT = ConcreteTensor<T>;
using Params = CT<Tdefs::Int32>;

struct Words {
  uint32_t w[12];
};

// Both the storage size and the element count must reach 12 before the copy, and on failure out is
// left unset, so callers must return before using it.
bool read_words(Params const& p, Words& out) {
  if (p.total_storage_elements() < 12 || kdu::quant::element_count(p) < 12) {
    NN_LOG("%s:420:ERROR:linearclip parameter tensor has %u words, needs 12\n", p.total_storage_elements());
    return false;
  }
  std::memcpy(out.w, p.data_ptr(), sizeof(out.w));
  return true;
}

int32_t sat16(int64_t v) { return int32_t(v < -32768 ? -32768 : (v > 32767 ? 32767 : v)); }
// Rounded product of two 16-bit fractions. Saturation is needed for one pair, -32768 times -32768,
// which would give 32768.
int32_t q15_mul(int32_t a, int32_t b) { return sat16((2 * int64_t(a) * b + 32768) >> 16); }
uint32_t shift_of(uint32_t w4) { return w4 > 31 ? 31 : w4; }
// Ties go up: 3 >> 1 gives 2 and -3 >> 1 gives -1. Shift 0 is handled apart because the rounding
// term would need a shift by -1.
int64_t round_shift(int64_t v, uint32_t s) { return s == 0 ? v : (v + (int64_t(1) << (s - 1))) >> s; }
// Saturates to the code range first, then to the stored limits. The upper limit is applied last,
// so it wins if the two cross.
uint32_t clip(int64_t v, int64_t top, uint32_t w5, uint32_t mask) {
  int64_t q = v < 0 ? 0 : (v > top ? top : v);
  const int64_t lo = w5 & mask, hi = (w5 >> 16) & mask;
  if (q < lo) q = lo;
  if (q > hi) q = hi;
  return uint32_t(q);
}

// Form 1, 8-bit to 8-bit.
uint32_t form_8_8(uint32_t x, Words const& p) {
  const int32_t f8 = int8_t(uint8_t(p.w[3] >> 16));
  // The sum is cut to 16 bits and not saturated, so it relies on the builder's bound for o_in and
  // p.
  const int32_t acc = int16_t(uint16_t(int32_t(int16_t(uint16_t(p.w[2]))) + int32_t(x) * f8));
  const int32_t y1 = q15_mul(acc, int16_t(uint16_t(p.w[1])));
  const int32_t y2 = sat16(int64_t(y1) + int16_t(uint16_t(p.w[3])));
  return clip(round_shift(y2, shift_of(p.w[4])), 255, p.w[5], 0xFFu);
}
// Form 2, 16-bit to 16-bit.
uint32_t form_16_16(uint32_t x, Words const& p) {
  // Flipping the top bit and reading as signed gives x - 32768. Adding word 1 further down puts
  // back the missing 32768 * m / 2^15 = m. For g = 1 and zero offsets, x = 1000 gives -254144 +
  // 262144 = 8000, and (8000 + 4) >> 3 is 1000.
  const int64_t xs = int16_t(uint16_t(x ^ 0x8000u));
  const int64_t m = int32_t(p.w[1]);
  const int64_t y1 = (m * xs * 2 + 32768) >> 16;
  const int64_t y2 = qf::sat32(y1 + int64_t(int32_t(p.w[1])) + int64_t(int32_t(p.w[2])));
  return clip((y2 + 4) >> 3, 65535, p.w[5], 0xFFFFu);
}
// Form 3, 16-bit to 8-bit.
uint32_t form_16_8(uint32_t x, Words const& p) {
  // For every 16-bit x this equals 32767 - x, which stays in signed 16-bit range; word 2 was built
  // around that centre.
  const int32_t xs = int16_t(uint16_t(x ^ 0x7FFFu));
  const int32_t y1 = q15_mul(xs, int16_t(uint16_t(p.w[1])));
  const int32_t y2 = sat16(int64_t(y1) + int16_t(uint16_t(p.w[2])));
  return clip(round_shift(y2, shift_of(p.w[4])), 255, p.w[5], 0xFFu);
}
// Form 4, 8-bit to 16-bit.
uint32_t form_8_16(uint32_t x, Words const& p) {
  const int32_t f8 = int8_t(uint8_t(p.w[3] >> 16));
  const int32_t h = int16_t(uint16_t(int32_t(x) * f8));
  const int64_t w = int64_t(h) * int64_t(p.w[1] & 0xFFFFu);
  // The fixed halving here is the reason the builder scales the offset and multiplier by 2^(s +
  // 1), not 2^s.
  const int64_t a = (w + int64_t(int32_t(p.w[2]))) >> 1;
  return clip(round_shift(a, shift_of(p.w[4])), 65535, p.w[5], 0xFFFFu);
}

// The form is chosen from the element sizes at compile time, and the four conditions cover each
// width pair once.
template <typename TO, typename TI>
uint32_t apply_form(uint32_t x, Words const& p) {
  constexpr bool in8 = sizeof(typename CT<TI>::element_type) == 1;
  constexpr bool out8 = sizeof(typename CT<TO>::element_type) == 1;
  if constexpr (in8 && out8) return form_8_8(x, p);
  if constexpr (!in8 && !out8) return form_16_16(x, p);
  if constexpr (!in8 && out8) return form_16_8(x, p);
  if constexpr (in8 && !out8) return form_8_16(x, p);
}

int shape_mismatch(Tensor const& out, Tensor const& in) {
  NN_LOG("%s:450:ERROR:output of %u elements does not hold input of %llu\n", out.total_storage_elements(),
         (unsigned long long)kdu::quant::element_count(in));
  return -1;
}

// The tile path: every element of the input's dims.
template <typename TO, typename TI, typename F>
int element_path(CT<TO>& out, CT<TI> const& in, F&& f) {
  // The coverage test comes before the first write, so a refused call leaves the output untouched.
  if (!kdu::quant::covers(out, in)) return shape_mismatch(out, in);
  using EO = typename CT<TO>::element_type;
  kdu::quant::for_each_index(in, [&](long const* i) { *out.element_ptr(4, i) = EO(f(uint32_t(*in.element_ptr(4, i)))); });
  return 0;
}

template <typename TO, typename TI>
int linearclip_opt_impl(CT<TO>& out, CT<TI> const& in, Params const& params) {
  Words p;
  if (!read_words(params, p)) return -1;
  auto f = [&p](uint32_t x) { return apply_form<TO, TI>(x, p); };
  constexpr bool out_crouton = CT<TO>::layout::chunked;
  constexpr bool in_crouton = CT<TI>::layout::chunked;
  constexpr bool same_width = sizeof(typename CT<TO>::element_type) == sizeof(typename CT<TI>::element_type);
  if constexpr (!out_crouton && !in_crouton && same_width) {
    const uint64_t n = kdu::quant::element_count(in);
    // Raw pointers are used below, so the input's count is held against both storages first.
    if (n > out.total_storage_elements() || n > in.total_storage_elements()) return shape_mismatch(out, in);
    auto* y = out.data_ptr();
    auto const* x = in.data_ptr();
    using EO = typename CT<TO>::element_type;
    for (uint32_t k = 0; k < uint32_t(n); ++k) y[k] = EO(f(x[k]));
    return 0;
  } else if constexpr (out_crouton && in_crouton) {
    if (kdu::quant::block_walk_possible(out, in)) {
      using EO = typename CT<TO>::element_type;
      using EI = typename CT<TI>::element_type;
      if constexpr (same_width) {
        kdu::quant::walk_blocks_same<EO, EI>(out, in, [&](EO& o, EI const& x) { o = EO(f(x)); });
      } else if constexpr (sizeof(EI) == 1) {
        // walk_block_pairs takes the 8-bit tensor first whichever way the data flows, so the
        // argument order and the assignment swap between these two branches.
        kdu::quant::walk_block_pairs(in, out, [&](uint8_t& b, uint16_t& h) { h = uint16_t(f(b)); });
      } else {
        kdu::quant::walk_block_pairs(out, in, [&](uint8_t& b, uint16_t& h) { b = uint8_t(f(h)); });
      }
      return 0;
    }
    return element_path(out, in, f);
  } else {
    return element_path(out, in, f);
  }
}

// Plain requantisation by the packed gain (words 10 and 11), block by block;
// the general form where the blocks cannot be walked in step.
template <typename T>
int linearclip_simple_requant_impl(CT<T>& out, CT<T> const& in, Params const& params) {
  Words p;
  if (!read_words(params, p)) return -1;
  if (kdu::quant::block_walk_possible(out, in)) {
    if constexpr (sizeof(typename CT<T>::element_type) == 1) {
      // The kernels get only the packed gain and offsets, not the limits of word 5; those apply
      // only on the element path below.
      requantize_crouton_blocks_b(out.blocktab_ptr(), in.blocktab_ptr(), out.blocktab_len(), p.w[10], p.w[11]);
    } else {
      requantize_crouton_blocks_h(out.blocktab_ptr(), in.blocktab_ptr(), out.blocktab_len(), p.w[10], p.w[11]);
    }
    return 0;
  }
  return element_path(out, in, [&p](uint32_t x) { return apply_form<T, T>(x, p); });
}

// A view of one batch of a crouton tensor, from the block of its first element.
template <typename T>
CroutonView batch_view(CT<T> const& t, unsigned b) {
  auto const& s = *t.shape();
  constexpr unsigned bw = CT<T>::layout::block_cols;
  const uint32_t sw = s.padded[3] / 32;
  const uint32_t sh = (s.padded[2] / bw) * sw;
  const uint32_t batch = (s.padded[1] / 8) * sh;
  void** first = t.blocktab_ptr() + (b + s.pad[0]) * batch + (s.pad[1] / 8) * sh + (s.pad[2] / bw) * sw + s.pad[3] / 32;
  return CroutonView{kdu::kernels::view_word(first), sw, sh, s.dims[2], s.dims[1], s.dims[3]};
}

template <bool By256, typename TO, typename TI>
int convert_width(CT<TO>& out, CT<TI> const& in, Params const& params) {
  // On this path the scale is fixed by the kernel and the parameter words are not read. They are
  // needed only when the block grids do not match, where the general form takes over.
  if (kdu::quant::block_walk_possible(out, in)) {
    for (unsigned b = 0; b < in.dim(0); ++b) {
      const CroutonView vo = batch_view(out, b);
      const CroutonView vi = batch_view(in, b);
      if constexpr (sizeof(typename CT<TI>::element_type) == 1) {
        if constexpr (By256) {
          convert_256_crouton_u8_to_u16(&vo, &vi);
        } else {
          convert_same_quant_crouton_u8_to_u16(&vo, &vi);
        }
      } else {
        if constexpr (By256) {
          convert_256_crouton_u16_to_u8(&vo, &vi);
        } else {
          convert_same_quant_crouton_u16_to_u8(&vo, &vi);
        }
      }
    }
    return 0;
  }
  Words p;
  if (!read_words(params, p)) return -1;
  return element_path(out, in, [&p](uint32_t x) { return apply_form<TO, TI>(x, p); });
}

// This wrapper and the next fix the flag so that the table macro can name a function by its two
// tensor types alone.
template <typename TO, typename TI>
int convert_same_quant_impl(CT<TO>& out, CT<TI> const& in, Params const& params) {
  return convert_width<false>(out, in, params);
}
template <typename TO, typename TI>
int convert_256_impl(CT<TO>& out, CT<TI> const& in, Params const& params) {
  return convert_width<true>(out, in, params);
}

using namespace Tdefs;

#define LC(variant, impl, TO, TI) OP_TABLE_ENTRY("z::linearclip", variant, impl<TO, TI>)
// Expands to two rows, the second with _TCM pasted onto both type names, so it takes bare type
// names and cannot mix the two memories.
#define LC_PAIR(variant, impl, TO, TI) LC(variant, impl, TO, TI), LC(variant, impl, TO##_TCM, TI##_TCM)

// Types are listed output first. Rows that mix flat and crouton, or flat tensors of different
// widths, use the element path of linearclip_opt_impl. The simple_rq rows are written out because
// their function takes a single tensor type.
constexpr kora::op_table_row kLinearClipOps[] = {
    LC_PAIR("linearclip", linearclip_opt_impl, QuantUint8, QuantUint8),
    LC_PAIR("linearclip", linearclip_opt_impl, QUint8Crouton, QUint8Crouton),
    LC_PAIR("linearclip", linearclip_opt_impl, QuantUint16, QuantUint16),
    LC_PAIR("linearclip", linearclip_opt_impl, QUint16Crouton, QUint16Crouton),
    OP_TABLE_ENTRY("z::linearclip", "linearclip_simple_rq", linearclip_simple_requant_impl<QUint8Crouton>),
    OP_TABLE_ENTRY("z::linearclip", "linearclip_simple_rq", linearclip_simple_requant_impl<QUint8Crouton_TCM>),
    OP_TABLE_ENTRY("z::linearclip", "linearclip_simple_rq", linearclip_simple_requant_impl<QUint16Crouton>),
    OP_TABLE_ENTRY("z::linearclip", "linearclip_simple_rq", linearclip_simple_requant_impl<QUint16Crouton_TCM>),
    LC_PAIR("linearclip", linearclip_opt_impl, QUint16Crouton, QuantUint16),
    LC_PAIR("linearclip", linearclip_opt_impl, QuantUint16, QUint16Crouton),
    LC_PAIR("linearclip", linearclip_opt_impl, QuantUint16, QuantUint8),
    LC_PAIR("linearclip", linearclip_opt_impl, QUint16Crouton, QUint8Crouton),
    LC_PAIR("linearclip", linearclip_opt_impl, QuantUint8, QuantUint16),
    LC_PAIR("linearclip", linearclip_opt_impl, QUint8Crouton, QUint16Crouton),
    LC_PAIR("linearclip_same", convert_same_quant_impl, QUint16Crouton, QUint8Crouton),
    LC_PAIR("linearclip_256", convert_256_impl, QUint16Crouton, QUint8Crouton),
    LC_PAIR("linearclip_same", convert_same_quant_impl, QUint8Crouton, QUint16Crouton),
    LC_PAIR("linearclip_256", convert_256_impl, QUint8Crouton, QUint16Crouton),
};

#undef LC_PAIR
#undef LC

}  // namespace

KDU_OP_TABLE(linearclip, kLinearClipOps);
