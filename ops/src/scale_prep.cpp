// Scale preparation: per-output-channel weight scales derived from a
// quantised filter's range (so that its weights fit signed 8 or 16 bits),
// and their fixed-point inverses. The combining and packing of scales into
// matrix-unit scale words are in conv_prep_scale_bias.cpp.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "conv_prep.h"

// Measures how far each output channel's weights reach from the zero point, turns that into a
// divisor of at least 1, and separately converts such divisors to reciprocals in units of 1/65536.
// Both ops write rows padded to a multiple of 32 channels. The table pairs each body with a
// predicate on the row sizes, because the bodies index their rows without testing them. The two
// ops share no state; they meet only in the float scale row that one writes and the other can
// read.
static constexpr char kLogUnit[] = "scale_prep";

namespace kdu_prep {
namespace {

template <typename In>
bool scale_from_weights_fits(CT<Tdefs::PlainFloat>& out, CT<In> const& filter) {
  // The padding counts too: 33 channels need room for 64 scales.
  const uint32_t ocr = round_up(filter.dim(3), 32);
  if (row_of(out).avail < ocr)
    return PREP_REJECT("conv_scale_from_weights output holds %u scales, %u needed", row_of(out).avail, ocr);
  return true;
}

}  // namespace

// An 8-bit zero point of 128, or a 16-bit one of 32768, already centres every code in the signed
// range, so the filter is not read. Otherwise the scale is the larger of (zp - lo) / 128 and (hi -
// zp) / 127, or their 16-bit counterparts, and never below 1.
template <typename In>
int conv_scale_from_weight_conversion(CT<Tdefs::PlainFloat>& out, CT<In> const& filter) {
  using E = typename CT<In>::element_type;
  constexpr bool wide = sizeof(E) == 2;
  const int32_t zp = filter.interface_offset();
  const uint32_t fh = filter.dim(0), fw = filter.dim(1), ic = filter.dim(2), oc = filter.dim(3);
  const uint32_t ocr = round_up(oc, 32);
  float* o = row_of(out).p;
  if (ocr == 0) return 0;
  bool all_one = true;
  if (zp == (wide ? 32768 : 128)) {
    std::fill(o, o + ocr, 1.0f);
  } else {
    // The filter as rows of oc weights, one row per (h, w, i).
    const uint32_t rows = fh * fw * ic;
    // Copying through element_ptr removes the filter's storage layout, so a channel's weights lie
    // exactly oc elements apart, the stride passed to the column helpers.
    std::vector<E> dense(size_t(rows) * oc);
    size_t k = 0;
    for (long h = 0; h < long(fh); ++h)
      for (long w = 0; w < long(fw); ++w)
        for (long i = 0; i < long(ic); ++i)
          for (long c = 0; c < long(oc); ++c) {
            const long idx[4] = {h, w, i, c};
            dense[k++] = *filter.element_ptr(4, idx);
          }
    constexpr uint32_t strip = wide ? 64 : 128;
    // Minima fill the first half and maxima start at index strip, even when the last group has
    // fewer channels.
    E mm[2 * strip];
    for (uint32_t c0 = 0; c0 < oc; c0 += strip) {
      const uint32_t n = std::min(strip, oc - c0);
      if (rows == 0) {
        // Without weights, both ends sit at a zero point that fits E, so m is 0 and the scale
        // stays 1.
        std::fill(mm, mm + 2 * strip, E(zp));
      } else if (n == strip) {
        if constexpr (wide) {
          column_minmax_u16(mm, dense.data() + c0, strip, rows, oc);
        } else {
          column_minmax_u8(mm, dense.data() + c0, strip, rows, oc);
        }
      } else {
        for (uint32_t c = 0; c < n; ++c) {
          E lo = dense[c0 + c], hi = dense[c0 + c];
          for (uint32_t r = 1; r < rows; ++r) {
            lo = std::min(lo, dense[size_t(r) * oc + c0 + c]);
            hi = std::max(hi, dense[size_t(r) * oc + c0 + c]);
          }
          mm[c] = lo;
          mm[strip + c] = hi;
        }
      }
      for (uint32_t c = 0; c < n; ++c) {
        // In 64 bits: the zero point is a blob value of any size.
        const int64_t lo = mm[c], hi = mm[strip + c];
        // Cross-multiplying keeps the fit test in exact integers: 16256 is 127 * 128 and
        // 1073709056 is 32767 * 32768.
        const int64_t m = wide ? std::max((zp - lo) * 32767, (hi - zp) * 32768)
                               : std::max((zp - lo) * 127, (hi - zp) * 128);
        const int64_t limit = wide ? 1073709056 : 16256;
        float s = 1.0f;
        if (m > limit) {
          s = float(m) / (wide ? 1073709056.0f : 16256.0f);
          // Rounds to the nearest float with the low 2 (wide) or 12 mantissa bits clear. With
          // 8-bit zp 0 and hi 255, m is 32640, s is about 2.00787, and 2.0078125 is stored.
          s = wide ? float_of((bits_of(s) + 2u) & ~3u) : float_of((bits_of(s) + 0x800u) & ~0xFFFu);
        }
        if (s != 1.0f) all_one = false;
        o[c0 + c] = s;
      }
    }
    std::fill(o + oc, o + ocr, 1.0f);
  }
  // The marker replaces the first scale only when no channel needs scaling, so a reader must test
  // o[0] before using it as a number.
  if (all_one) o[0] = float_of(kdu_mu::kNoScaleMarkerBits);
  return 0;
}

namespace {

bool inverse_fits(CT<Tdefs::QuantInt32>& out, CT<Tdefs::PlainFloat> const& in) {
  const uint32_t d = in.dim(3);
  if (row_of(in).avail < d) return PREP_REJECT("invscale_to_qi32 input holds %u of %u scales", row_of(in).avail, d);
  if (row_of(out).avail < round_up(d, 32))
    return PREP_REJECT("invscale_to_qi32 output holds %u words, %u needed", row_of(out).avail, round_up(d, 32));
  return true;
}

}  // namespace

// 65536 / x to the nearest integer (ties to even), saturated: a zero scale
// gives the int32 limit of its sign, a NaN 0.
int inverse_wtscale_to_qint32(CT<Tdefs::QuantInt32>& out, CT<Tdefs::PlainFloat> const& in) {
  const uint32_t d = in.dim(3);
  const float* x = row_of(in).p;
  int32_t* o = row_of(out).p;
  // A scale of 2.0078125 gives about 32640.498, stored as 32640.
  for (uint32_t i = 0; i < d; ++i) o[i] = kora::sat_round_even<int32_t>(65536.0f / x[i]);
  for (uint32_t i = d; i < round_up(d, 32); ++i) o[i] = 0;
  return 0;
}

namespace {

using namespace Tdefs;

#define SCALE_ROW(In)                                                                                                \
  OP_TABLE_ENTRY_CLASS("z::ConvLayer.opt.conv_scale_from_weights", "ConvLayer.opt.conv_scale_from_weights", nullptr, \
                       CheckedOp<&conv_scale_from_weight_conversion<In>, &scale_from_weights_fits<In>, 0x4u>)

constexpr kora::op_table_row kScalePrepOps[] = {
    SCALE_ROW(QuantUint8),
    SCALE_ROW(QuantUint8_TCM),
    SCALE_ROW(QuantUint16),
    SCALE_ROW(QuantUint16_TCM),
    OP_TABLE_ENTRY_CLASS("z::invscale_to_qi32", "invscale_to_qi32", nullptr,
                         CheckedOp<&inverse_wtscale_to_qint32, &inverse_fits, 0x4u>),
};

#undef SCALE_ROW

}  // namespace

// These let other source files link to the two plain variants; the table above instantiates the
// TCM ones.
template int conv_scale_from_weight_conversion<Tdefs::QuantUint8>(CT<Tdefs::PlainFloat>&, CT<Tdefs::QuantUint8> const&);
template int conv_scale_from_weight_conversion<Tdefs::QuantUint16>(CT<Tdefs::PlainFloat>&,
                                                                   CT<Tdefs::QuantUint16> const&);

}  // namespace kdu_prep

KDU_OP_TABLE(scale_prep, kdu_prep::kScalePrepOps);
