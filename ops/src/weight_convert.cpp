// Weight conversion to the matrix-unit layouts: a quantised unsigned filter
// (fh, fw, ic, oc) minus its zero offset, times each output channel's
// fixed-point multiplier, saturated and stored at the tap the kernels read
// (matrix_unit_contract.h). 8-bit filters become signed bytes through the
// re-layout routines; 16-bit filters become signed 16-bit values stored as
// byte pairs in output-channel slots 2o (low) and 2o + 1 (high).
//
// Checked when loaded: the output filter has the input's rows, columns and
// input depth and its output depth (twice it for 16-bit); the multipliers
// cover every output channel; an 8-bit output has the exact padded shape of
// its layout (the re-layout writes the whole blocked buffer), a 16-bit one
// room for the padded input depth.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "conv_prep.h"

// Turns unsigned filter codes into signed weights in one template,
// weights_rearrange_convert2signed, whose path is chosen at compile time from the input's element
// size and the output's layout. The 8-bit path flattens the filter and hands it to a re-layout
// routine that fills the raw output buffer. The 16-bit path computes each value itself and writes
// it bytewise through the output's own addressing. Both rely on convert_fits having accepted the
// shapes and the multiplier count, since neither tests them again.
static constexpr char kLogUnit[] = "weight_convert";

namespace kdu_prep {
namespace {

// Walks logical indices through element_ptr, so padding in the input's storage is left out and the
// output channel varies fastest. For a 1 x 2 x 3 x 4 filter, element (0,1,2,3) lands at (1 * 3 +
// 2) * 4 + 3 = 23, the last of 24.
template <typename In>
std::vector<typename CT<In>::element_type> dense_filter(CT<In> const& in) {
  const uint32_t fh = in.dim(0), fw = in.dim(1), ic = in.dim(2), oc = in.dim(3);
  std::vector<typename CT<In>::element_type> v(size_t(fh) * fw * ic * oc);
  size_t k = 0;
  for (long h = 0; h < long(fh); ++h)
    for (long w = 0; w < long(fw); ++w)
      for (long i = 0; i < long(ic); ++i)
        for (long o = 0; o < long(oc); ++o) {
          const long idx[4] = {h, w, i, o};
          v[k++] = *in.element_ptr(4, idx);
        }
  return v;
}

// Strides are encoded in the tensor's shape, not its contents: shape [1,2,2,1] means 2 x 2. A
// dimension the rank does not reach counts as stride 1.
void strides_of(Tensor const& t, uint32_t& sh, uint32_t& sw) {
  sh = t.rank() > 1 ? t.dim(1) : 1;
  sw = t.rank() > 2 ? t.dim(2) : 1;
}

template <typename Out>
constexpr bool kPacked = std::is_same_v<typename Out::layout, Ldefs::packedWeights_8>;
template <typename Out>
constexpr bool kShuffled = std::is_same_v<typename Out::layout, Ldefs::shuffledWeights_8>;

// Guards the unchecked pointer and index arithmetic of the conversion. The output's logical dims
// must match exactly, even where a larger tensor would have room.
template <typename Out, typename In>
bool convert_fits(CT<Out>& out, CT<In> const& in, Tensor const&, CT<Tdefs::QuantInt32> const& mult, Tensor const&) {
  constexpr bool wide = sizeof(typename CT<In>::element_type) == 2;
  const uint32_t fh = in.dim(0), fw = in.dim(1), ic = in.dim(2), oc = in.dim(3);
  // A 16-bit weight takes two byte slots, so 16 output channels need an output depth of 32.
  const uint32_t occ = wide ? 2 * oc : oc;
  if (out.dim(0) != fh || out.dim(1) != fw || out.dim(2) != ic || out.dim(3) != occ)
    return PREP_REJECT("convert_weights output [%u,%u,%u,%u] for a filter [%u,%u,%u,%u]", out.dim(0), out.dim(1),
                       out.dim(2), out.dim(3), fh, fw, ic, oc);
  if (row_of(mult).avail < oc)
    return PREP_REJECT("convert_weights has %u multipliers for %u output channels", row_of(mult).avail, oc);
  auto const& s = *out.shape();
  // Input depth is padded to 4 for the packed layout and to 32 otherwise: 5 channels become 8 or
  // 32. The conversion repeats this formula, and the two must agree.
  const uint32_t icp = kPacked<Out> ? round_up(ic, 4) : round_up(ic, 32);
  if constexpr (!wide) {
    // Leading pads must be 0 as well, because the re-layout routines are given the start of the
    // buffer and no pad offsets.
    const bool canonical = s.padded[0] == fh && s.padded[1] == fw && s.padded[2] == icp &&
                           s.padded[3] == round_up(oc, 32) && s.pad[0] == 0 && s.pad[1] == 0 && s.pad[2] == 0 &&
                           s.pad[3] == 0;
    if (!canonical)
      return PREP_REJECT("convert_weights output is not padded to its layout ([%u,%u,%u,%u])", s.padded[0], s.padded[1],
                         s.padded[2], s.padded[3]);
  } else {
    // The zero fill in the 16-bit path writes input channels up to icp, past the logical depth, so
    // the padded depth after the leading pad has to hold them.
    if (uint64_t(s.pad[2]) + icp > s.padded[2])
      return PREP_REJECT("convert_weights output depth %u cannot hold %u input channels", s.padded[2], icp);
  }
  return true;
}

}  // namespace

template <typename Out, typename In>
int weights_rearrange_convert2signed(CT<Out>& out, CT<In> const& in, Tensor const& strides,
                                     CT<Tdefs::QuantInt32> const& mult, Tensor const& option) {
  const uint32_t fh = in.dim(0), fw = in.dim(1), ic = in.dim(2), oc = in.dim(3);
  // A raw pointer with no length: m[o] is valid for o < oc because convert_fits compared the
  // available multipliers with oc.
  const int32_t* m = row_of(mult).p;
  uint32_t sh, sw;
  strides_of(strides, sh, sw);
  if constexpr (sizeof(typename CT<In>::element_type) == 1) {
    const uint32_t zp = uint32_t(in.interface_offset()) & 0xFFu;
    // This temporary has to outlive the re-layout call below, which reads it through a bare
    // pointer.
    const auto src = dense_filter(in);
    uint8_t* dst = reinterpret_cast<uint8_t*>(out.data_ptr());
    // The shuffled layout is tested first and ignores the strides. Of the rest, just stride 2 in
    // both directions takes the 2 x 2 routine; 2 x 1, for instance, goes to the stride-1 one.
    if constexpr (kShuffled<Out>) {
      relayout_weights_u8_shuffled(src.data(), dst, fh, fw, ic, oc, zp, m);
    } else if (sh == 2 && sw == 2) {
      relayout_weights_u8_s2x2(src.data(), dst, fh, fw, ic, oc, zp, kPacked<Out>, m);
    } else {
      const int32_t opt = scalar_i32(option);
      // The last argument is 4 when the option is nonzero and the filter is wider than 4, else 0:
      // option 1 gives 4 for fw = 5 but 0 for fw = 4.
      relayout_weights_u8_s1(src.data(), dst, fh, fw, ic, oc, zp, kPacked<Out>, m, (opt != 0 && fw > 4) ? 4u : 0u);
    }
    return 0;
  } else {
    (void)scalar_value(option);  // read, not used
    const int32_t zp = in.interface_offset();
    const uint32_t icp = kPacked<Out> ? round_up(ic, 4) : round_up(ic, 32);
    const bool s2 = sh == 2 && sw == 2;
    // Addresses the output by logical index, one byte at a time, so the tensor's layout decides
    // where the byte goes.
    auto put = [&](uint32_t h, uint32_t w, uint32_t c, uint32_t slot, uint8_t v) {
      const long idx[4] = {long(h), long(w), long(c), long(slot)};
      *reinterpret_cast<uint8_t*>(out.element_ptr(4, idx)) = v;
    };
    for (uint32_t ky = 0; ky < fh; ++ky) {
      for (uint32_t kx = 0; kx < fw; ++kx) {
        // The value read at (ky, kx) is stored at (ty, tx). The padding below must use the same
        // target position, or it would overwrite another tap's weights.
        uint32_t ty, tx;
        if (s2) {
          weights_tap_position_s2x2(&ty, &tx, ky, kx, fh, fw);
        } else {
          weights_tap_position(&ty, &tx, ky, kx, fh, fw);
        }
        for (uint32_t o = 0; o < oc; ++o) {
          for (uint32_t c = 0; c < ic; ++c) {
            const long idx[4] = {long(ky), long(kx), long(c), long(o)};
            // Widening to 64 bits before the subtraction keeps the negative results of unsigned
            // codes and leaves room for the product with a 32-bit multiplier.
            const int64_t x = int64_t(*in.element_ptr(4, idx)) - zp;
            const int64_t p = x * m[o];
            // The multiplier has 16 fraction bits, and halves round upward: x = 3 with m = 32768
            // gives (98304 + 32768) >> 16 = 2, while x = -3 gives -1. The lower bound is -32768 *
            // 65536 - 32768, the smallest product that still rounds to -32768; anything below it
            // saturates.
            const int64_t v = p < -2147516416LL ? -32768 : std::min<int64_t>((p + 32768) >> 16, 32767);
            // The two's complement value is split low byte first: v = -2 for o = 3 puts 0xFE in
            // slot 6 and 0xFF in slot 7.
            put(ty, tx, c, 2 * o, uint8_t(uint64_t(v) & 0xFFu));
            put(ty, tx, c, 2 * o + 1, uint8_t((uint64_t(v) >> 8) & 0xFFu));
          }
          // Channels between ic and icp get explicit zeros so the padded depth holds no leftovers;
          // with ic = 5 in the packed layout these are 5, 6 and 7.
          for (uint32_t c = ic; c < icp; ++c) {
            put(ty, tx, c, 2 * o, 0);
            put(ty, tx, c, 2 * o + 1, 0);
          }
        }
      }
    }
    return 0;
  }
}

namespace {

using namespace Tdefs;

void register_weights() { kora::register_weight_tensor_types(); }

// Binds the conversion to the convert_fits of the same type pair, so a row cannot be paired with
// another type's check.
#define CONVERT_ROW(variant, Out, In)                             \
  OP_TABLE_ENTRY_CLASS("z::" variant, variant, &register_weights, \
                       CheckedOp<&weights_rearrange_convert2signed<Out, In>, &convert_fits<Out, In>, 0x4u>)

// Several rows share a name and are told apart by their tensor types. The shuffled layout is
// listed for 8-bit filters alone.
constexpr kora::op_table_row kWeightConvertOps[] = {
    CONVERT_ROW("ConvLayer.opt.convert_weights_to_signed", SWeights, QuantUint8),
    CONVERT_ROW("ConvLayer.opt.convert_weights_to_signed.packed", pkSWeights, QuantUint8),
    CONVERT_ROW("ConvLayer.opt.convert_weights_to_signed.packed", pkSWeights, QuantUint8_TCM),
    CONVERT_ROW("ConvLayer.opt.convert_weights_to_signed.shuffled", shflSWeights, QuantUint8),
    CONVERT_ROW("ConvLayer.opt.convert_weights_to_signed.shuffled", shflSWeights, QuantUint8_TCM),
    CONVERT_ROW("ConvLayer.opt.convert_weights_to_signed", SWeights, QuantUint16),
    CONVERT_ROW("ConvLayer.opt.convert_weights_to_signed.packed", pkSWeights, QuantUint16),
};

#undef CONVERT_ROW

}  // namespace

// Explicit instantiation emits these definitions for use from other translation units. The table's
// TCM inputs are instantiated implicitly by their rows.
#define KDU_CONVERT_INSTANCE(Out, In)                                   \
  template int weights_rearrange_convert2signed<Tdefs::Out, Tdefs::In>( \
      CT<Tdefs::Out>&, CT<Tdefs::In> const&, Tensor const&, CT<Tdefs::QuantInt32> const&, Tensor const&);
KDU_CONVERT_INSTANCE(SWeights, QuantUint8)
KDU_CONVERT_INSTANCE(pkSWeights, QuantUint8)
KDU_CONVERT_INSTANCE(shflSWeights, QuantUint8)
KDU_CONVERT_INSTANCE(SWeights, QuantUint16)
KDU_CONVERT_INSTANCE(pkSWeights, QuantUint16)
#undef KDU_CONVERT_INSTANCE

}  // namespace kdu_prep

KDU_OP_TABLE(weight_convert, kdu_prep::kWeightConvertOps);
