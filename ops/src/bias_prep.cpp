// Bias preparation and the bias and scale block: the activation zero offset
// times each output channel's weight sum folded into its bias, and the
// interleaving of scale words and biases into the [G][J][D] block the
// matrix-unit kernels read (matrix_unit_contract.h). The float-to-int32 bias
// conversions are in conv_prep_scale_bias.cpp.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "conv_prep.h"

static constexpr char kLogUnit[] = "bias_prep";

namespace kdu_prep {
namespace {

constexpr int kFail = 255;

int32_t scalar_trunc(TensorSclrDT<DType::Int32> const& t) { return kora::sat_trunc<int32_t>(float(t.value)); }

// Output channels the bias update handles: its output's depth in groups of 32.
template <typename W>
bool bias_update_fits(CT<Tdefs::QuantInt32>& out, CT<W> const& weights, TensorSclrDT<DType::Int32> const&,
                      TensorSclrDT<DType::Int32> const& mode_t, Tensor const&, CT<Tdefs::QuantInt32> const& bias) {
  const uint32_t groups = (out.dim(3) + 31) / 32;
  auto const& os = *out.shape();
  auto const& bs = *bias.shape();
  auto const& ws = *weights.shape();
  const uint32_t rows = out.dim(2);
  if (uint64_t(os.pad[3]) + 32ull * groups > os.padded[3] || uint64_t(bs.pad[3]) + 32ull * groups > bs.padded[3])
    return PREP_REJECT("bias_weight_update: output or bias depth below %u", 32 * groups);
  if (bias.dim(2) < rows || bias.dim(0) == 0 || bias.dim(1) == 0 || (rows > 0 && (out.dim(0) == 0 || out.dim(1) == 0)))
    return PREP_REJECT("bias_weight_update: bias has %u rows, output %u", bias.dim(2), rows);
  const bool mode2 = scalar_trunc(mode_t) == 2 && !std::is_same_v<typename W::layout, Ldefs::shuffledWeights_8>;
  // Mode 2 reads the last group's second weight group when its first channel
  // is below the weights' channel count.
  const uint64_t last2 = 64ull * (groups == 0 ? 0 : groups - 1) + 32;
  const uint64_t need = groups == 0 ? 0 : (mode2 ? (last2 < ws.dims[3] ? last2 + 32 : last2) : 32ull * groups);
  if (uint64_t(ws.pad[3]) + need > ws.padded[3])
    return PREP_REJECT("bias_weight_update: weights hold %u output channels, %llu needed", ws.padded[3],
                       (unsigned long long)need);
  return true;
}

// Sum over every weight byte of output-channel slot o counted from the
// weights' leading-pad origin: all taps and input positions from the origin
// to the padded end (the trailing padding included, the leading pads lying
// before the origin left out).
template <typename W>
int64_t slot_sum(CT<W> const& w, uint32_t slot, bool unsigned_bytes) {
  auto const& s = *w.shape();
  auto const* base = reinterpret_cast<uint8_t const*>(w.data_ptr());
  int64_t sum = 0;
  for (uint32_t h = s.pad[0]; h < s.padded[0]; ++h)
    for (uint32_t x = s.pad[1]; x < s.padded[1]; ++x)
      for (uint32_t i = s.pad[2]; i < s.padded[2]; ++i) {
        const uint8_t b = base[W::layout::byte_offset(s, h, x, i, slot + s.pad[3])];
        sum += unsigned_bytes ? int64_t(b) : int64_t(int8_t(b));
      }
  return sum;
}

}  // namespace

template <typename W>
int sumweight_bias_update(CT<Tdefs::QuantInt32>& out, CT<W> const& weights, TensorSclrDT<DType::Int32> const& a_t,
                          TensorSclrDT<DType::Int32> const& mode_t, Tensor const& flags_t,
                          CT<Tdefs::QuantInt32> const& bias) {
  const int64_t a = uint32_t(scalar_trunc(a_t)) & 0xFFFFu;
  const int32_t mode = scalar_trunc(mode_t);
  const int64_t factor = (scalar_u32(flags_t) & kdu_mu::kConvFlag4BitWeights) ? 16 : 1;
  const bool mode2 = mode == 2 && !std::is_same_v<typename W::layout, Ldefs::shuffledWeights_8>;
  const uint32_t groups = (out.dim(3) + 31) / 32;
  const uint32_t wch = weights.dim(3);
  for (uint32_t g = 0; g < groups; ++g) {
    int64_t c[32];
    for (uint32_t r = 0; r < 32; ++r) {
      const uint32_t o = 32 * g + r;
      int64_t s;
      if (mode2) {
        // Slots 2o (low byte, unsigned) and 2o + 1 (high byte) of two weight
        // groups; the second group only when its first channel is below the
        // weights' channel count.
        const bool second = 64 * g + 32 < wch;
        const bool have = r < 16 || second;
        const int64_t lo = have ? slot_sum(weights, 2 * o, true) * factor : 0;
        const int64_t hi = have ? slot_sum(weights, 2 * o + 1, false) * factor : 0;
        s = hi + ((lo + 128) >> 8);
      } else {
        s = slot_sum(weights, o, false) * factor;
      }
      c[r] = mode > 0 ? (((s * a) >> 23) + 1) >> 1 : int64_t(int32_t(uint32_t(uint64_t(s * a))));
    }
    for (uint32_t j = 0; j < out.dim(2); ++j) {
      for (uint32_t r = 0; r < 32; ++r) {
        const long idx[4] = {0, 0, long(j), long(32 * g + r)};
        *out.element_ptr(4, idx) = int32_t(uint32_t(uint64_t(int64_t(*bias.element_ptr(4, idx)) - c[r])));
      }
    }
  }
  return 0;
}

namespace {

// The block: rows j of out (0, g, j, 0..D-1) from rows j of the scale words
// and biases, word k of row j at j * padded depth + k.
template <typename B>
bool shuff_fits_impl(CT<Tdefs::Int32> const& out, CT<Tdefs::Int32> const& s, CT<B> const& b) {
  const uint32_t D = out.dim(3), G = out.dim(1), J = out.dim(2);
  if ((D != 64 && D != 128) || G == 0 || J == 0 || out.dim(0) == 0) return true;  // execute reports it
  const uint64_t sp = s.shape()->padded[3], bp = b.shape()->padded[3];
  const uint64_t s_need = uint64_t(J - 1) * sp + (D == 64 ? 32ull * G : 64ull * G);
  const uint64_t b_need = uint64_t(J - 1) * bp + 32ull * G;
  if (row_of(s).avail < s_need)
    return PREP_REJECT("bias_scale_shuff: scale words hold %u, %llu needed", row_of(s).avail,
                       (unsigned long long)s_need);
  if (row_of(b).avail < b_need)
    return PREP_REJECT("bias_scale_shuff: biases hold %u, %llu needed", row_of(b).avail, (unsigned long long)b_need);
  return true;
}

template <typename B>
int shuff_impl(CT<Tdefs::Int32>& out, CT<Tdefs::Int32> const& s, CT<B> const& b, int32_t format) {
  const uint32_t D = out.dim(3);
  if (D != 64 && D != 128) {
    NN_LOG("%s:130:ERROR:Oops, old style bias scale dims\n");
    return kFail;
  }
  const auto sr = row_of(s);
  const auto br = row_of(b);
  const uint32_t sp = s.shape()->padded[3], bp = b.shape()->padded[3];
  for (uint32_t g = 0; g < out.dim(1); ++g) {
    for (uint32_t j = 0; j < out.dim(2); ++j) {
      const long idx[4] = {0, long(g), long(j), 0};
      int32_t* o = out.element_ptr(4, idx);
      int32_t const* sj = sr.p + size_t(j) * sp;
      int32_t const* bj = reinterpret_cast<int32_t const*>(br.p) + size_t(j) * bp;
      if (D == 64) {
        for (uint32_t k = 0; k < 32; ++k) {
          o[k] = sj[32 * g + k];
          o[32 + k] = bj[32 * g + k];
        }
        continue;
      }
      for (uint32_t k = 0; k < 32; ++k) {
        o[k] = sj[64 * g + k];
        o[64 + k] = sj[64 * g + 32 + k];
      }
      for (uint32_t k = 0; k < 16; ++k) {
        const uint32_t c0 = format == 2 ? k : 2 * k;           // first half
        const uint32_t c1 = format == 2 ? 16 + k : 2 * k + 1;  // second half
        o[32 + 2 * k] = bj[32 * g + c0];
        o[33 + 2 * k] = 0;
        o[96 + 2 * k] = bj[32 * g + c1];
        o[97 + 2 * k] = 0;
      }
    }
  }
  return 0;
}

}  // namespace

template <typename B>
int conv_scale_bias_shuff(CT<Tdefs::Int32>& out, CT<Tdefs::Int32> const& s, CT<B> const& b) {
  return shuff_impl(out, s, b, 0);
}
template <typename B>
int conv_scale_bias_shuff_a16w16(CT<Tdefs::Int32>& out, CT<Tdefs::Int32> const& s, CT<B> const& b) {
  return shuff_impl(out, s, b, 2);
}
template <typename B>
int conv_scale_bias_shuff_ex(CT<Tdefs::Int32>& out, CT<Tdefs::Int32> const& s, CT<B> const& b, Tensor const& f) {
  return shuff_impl(out, s, b, scalar_i32(f));
}

namespace {

template <typename B>
bool shuff_fits(CT<Tdefs::Int32>& out, CT<Tdefs::Int32> const& s, CT<B> const& b) {
  return shuff_fits_impl(out, s, b);
}
template <typename B>
bool shuff_fits_ex(CT<Tdefs::Int32>& out, CT<Tdefs::Int32> const& s, CT<B> const& b, Tensor const&) {
  return shuff_fits_impl(out, s, b);
}

void register_weights() { kora::register_weight_tensor_types(); }

using namespace Tdefs;

#define UPDATE_ROW(W)                                                                                                \
  OP_TABLE_ENTRY_CLASS("z::ConvLayer.opt.bias_weight_update", "ConvLayer.opt.bias_weight_update", &register_weights, \
                       CheckedOp<&sumweight_bias_update<W>, &bias_update_fits<W>, 0x4u>)
#define SHUFF_ROW(name, impl, fits, B) \
  OP_TABLE_ENTRY_CLASS("z::" name, name, nullptr, CheckedOp<&impl<B>, &fits<B>, 0x4u>)

constexpr kora::op_table_row kBiasPrepOps[] = {
    UPDATE_ROW(SWeights),
    UPDATE_ROW(pkSWeights),
    UPDATE_ROW(shflSWeights),
    SHUFF_ROW("ConvLayer.opt.bias_scale_shuff", conv_scale_bias_shuff, shuff_fits, QuantInt32),
    SHUFF_ROW("ConvLayer.opt.bias_scale_shuff", conv_scale_bias_shuff, shuff_fits, Int32),
    SHUFF_ROW("ConvLayer.opt.bias_scale_shuff.a16w16", conv_scale_bias_shuff_a16w16, shuff_fits, QuantInt32),
    SHUFF_ROW("ConvLayer.opt.bias_scale_shuff.a16w16", conv_scale_bias_shuff_a16w16, shuff_fits, Int32),
    SHUFF_ROW("ConvLayer.opt.bias_scale_shuff", conv_scale_bias_shuff_ex, shuff_fits_ex, QuantInt32),
    SHUFF_ROW("ConvLayer.opt.bias_scale_shuff", conv_scale_bias_shuff_ex, shuff_fits_ex, Int32),
};

#undef UPDATE_ROW
#undef SHUFF_ROW

}  // namespace

template int sumweight_bias_update<Tdefs::SWeights>(CT<Tdefs::QuantInt32>&, CT<Tdefs::SWeights> const&,
                                                    TensorSclrDT<DType::Int32> const&,
                                                    TensorSclrDT<DType::Int32> const&, Tensor const&,
                                                    CT<Tdefs::QuantInt32> const&);
template int conv_scale_bias_shuff_ex<Tdefs::QuantInt32>(CT<Tdefs::Int32>&, CT<Tdefs::Int32> const&,
                                                         CT<Tdefs::QuantInt32> const&, Tensor const&);

}  // namespace kdu_prep

KDU_OP_TABLE(bias_prep, kdu_prep::kBiasPrepOps);
