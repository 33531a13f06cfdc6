// z::Atan_16 (arctangent of 16-bit unsigned quantised tensors in fixed point)
// and z::ElementWiseSign (sign of every element, with the byte table of the
// same function).
//
// Arctangent: |x| in Q15 from the input's scale as a mantissa and shifts;
// the angle A = atan(|x|) in Q15 (pi/2 = 0xC910, pi/4 = 0x6488) is the
// correctly rounded value, within half a unit of Q15 (so within the 16-bit
// precision of a segmented polynomial); the output delta is A times the
// output's reciprocal scale (times 0.99999), as a mantissa and shifts,
// rounded, and added to or subtracted from the output offset with
// saturation.
//
// Sign: three output codes computed once; the zero code is the output offset
// clamped to the code range (an offset outside it no longer wraps).
#include <bit>
#include <cmath>
#include <cstdint>

#include "byte_table.h"
#include "op/op_table.h"
#include "saturate.h"
#include "scalar_param.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"
#include "util/logging.h"
#include "walk16.h"

[[maybe_unused]] static constexpr char kLogUnit[] = "atan";

namespace {

using namespace Tdefs;
using namespace kora::ops;
template <typename T>
using CT = ConcreteTensor<T>;

// ---- arctangent ----

struct AtanParams {
  int32_t m1, l1, r1;
  int32_t m2, l2, r2;
  uint32_t in_offset, out_offset;
};

AtanParams atan_params(float in_scale, int32_t in_offset, float out_recip, int32_t out_offset) {
  AtanParams p{};
  const ScaleSplit a = split_scale(in_scale * 32768.0f);
  p.m1 = a.m;
  p.l1 = a.l;
  p.r1 = a.r;
  const ScaleSplit b = split_scale(out_recip * (1.0f / 32768.0f) * std::bit_cast<float>(0x3F7FFF58u));
  p.m2 = b.m;
  if (b.e >= 126) {
    p.l2 = b.e - 126;
  } else {
    p.r2 = 126 - b.e;
  }
  p.in_offset = uint32_t(in_offset) & 0xFFFFu;
  p.out_offset = uint32_t(clamp64(out_offset, 0, 65535));
  return p;
}

inline uint16_t atan_one(uint16_t code, AtanParams const& p) {
  const bool neg = code < p.in_offset;
  const int64_t n = neg ? p.in_offset - code : code - p.in_offset;
  // |x| in Q15.
  int64_t t = sat32s(shift64(shift64(n, p.l1 > 30 ? 30 : p.l1) * p.m1 * 2, -16));
  t = shift64(t, -p.r1);
  uint32_t A;
  if (t == 0x8000) {
    A = 0x6488;
  } else {
    const double ang = std::atan(double(t) / 32768.0) * 32768.0;
    A = uint32_t(clamp64(kora::sat_round_even<int64_t>(ang), 0, 0xC910));
  }
  int64_t delta = int64_t(A) * p.m2;
  delta = shift64(delta, p.l2 > 30 ? 30 : p.l2);
  delta = shift64(delta, -p.r2);
  delta = satu16((delta + 16384) >> 15);
  return uint16_t(satu16(neg ? int64_t(p.out_offset) - delta : int64_t(p.out_offset) + delta));
}

template <typename TT>
int atan_opt(TT& out, TT const& in) {
  const AtanParams p =
      atan_params(in.interface_scale(), in.interface_offset(), out.interface_scale_recip(), out.interface_offset());
  return walk_tiles16(out, in, 8, "Atan_16", [&](uint16_t* dst, uint16_t const* src, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) dst[i] = atan_one(src[i], p);
  });
}

// ---- sign ----

int elementwise_sign_ref(Tensor& out, Tensor const& in) {
  if (out.rank() < 4 || in.rank() < 4 || !same_dims4(in, out)) return bad_shapes("ElementWiseSign");
  if (no_elements4(in)) return 0;
  for (long b = 0; b < long(in.dim(0)); ++b)
    for (long h = 0; h < long(in.dim(1)); ++h)
      for (long w = 0; w < long(in.dim(2)); ++w)
        for (long d = 0; d < long(in.dim(3)); ++d) {
          const long idx[8] = {b, h, w, d, 0, 0, 0, 0};
          const float v = in.interface()->read_float(in.element_addr(4, idx));
          const float s = v > 0.0f ? 1.0f : v < 0.0f ? -1.0f : 0.0f;
          out.interface()->write_float(out.element_addr(4, idx), s);
        }
  return 0;
}

int elementwise_sign_tablegen(CT<QuantUint8>& table, Tensor const& step, Tensor const& offset) {
  tablegen_fill_u8(table, step, offset, [](float x) { return x > 0.0f ? 1.0f : x < 0.0f ? -1.0f : 0.0f; });
  return 0;
}

template <typename TT>
int element_wise_sign_tiling(TT& out, TT const& in) {
  using E = elem_t<TT>;
  constexpr int64_t kMax = sizeof(E) == 1 ? 255 : 65535;
  constexpr uint32_t kCols = sizeof(E) == 1 ? 8 : 4;
  if (!same_dims4(in, out)) return bad_shapes("ElementWiseSign");
  const E in_off = E(in.interface_offset());
  const int32_t oo = out.interface_offset();
  const float orc = out.interface_scale_recip();
  const E plus = E(clamp64(kora::sat_round_even<int64_t>(float(oo) + orc), 0, kMax));
  const E minus = E(clamp64(kora::sat_round_even<int64_t>(float(oo) - orc), 0, kMax));
  const E zero = E(clamp64(oo, 0, kMax));
  alignas(128) uint8_t sbuf[2048];
  alignas(128) uint8_t dbuf[2048];
  const bool direct = (out.tile_support_bits() & 0x20u) != 0;
  const uint32_t B = in.dim(0), H = in.dim(1), W = in.dim(2), D = in.dim(3);
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t h = 0; h < H; h += 8)
      for (uint32_t w = 0; w < W; w += kCols)
        for (uint32_t d = 0; d < D; d += 32) {
          auto const* src = reinterpret_cast<E const*>(in.read_tile(0, sbuf, b, int(h), int(w), int(d)));
          if (src == nullptr) continue;
          E* dst = reinterpret_cast<E*>(dbuf);
          if (direct) {
            auto const* q = out.read_tile(0x100u, dbuf, b, int(h), int(w), int(d));
            if (q != nullptr) dst = reinterpret_cast<E*>(const_cast<uint8_t*>(q));
          }
          for (uint32_t i = 0; i < 2048 / sizeof(E); ++i)
            dst[i] = src[i] > in_off ? plus : src[i] < in_off ? minus : zero;
          if (reinterpret_cast<uint8_t*>(dst) == dbuf) out.write_tile(0, dbuf, b, int(h), int(w), int(d));
        }
  return 0;
}

#define ATAN_ROW(T) OP_TABLE_ENTRY("z::Atan_16", "Atan_16", atan_opt<CT<T>>)
#define SIGN_ROW(T) OP_TABLE_ENTRY("z::ElementWiseSign", "ElementWiseSign", element_wise_sign_tiling<CT<T>>)

constexpr kora::op_table_row kAtanSignOps[] = {
    ATAN_ROW(QuantUint16),
    ATAN_ROW(QuantUint16_TCM),
    ATAN_ROW(QUint16Crouton),
    ATAN_ROW(QUint16Crouton_TCM),
    OP_TABLE_ENTRY("z::ElementWiseSign", "ElementWiseSign", elementwise_sign_ref),
    OP_TABLE_ENTRY("z::ElementWiseSign_TableGen", "ElementWiseSign_TableGen", elementwise_sign_tablegen),
    SIGN_ROW(QuantUint8),
    SIGN_ROW(QuantUint8_TCM),
    SIGN_ROW(QUint8Crouton),
    SIGN_ROW(QUint8Crouton_TCM),
    SIGN_ROW(QuantUint16),
    SIGN_ROW(QuantUint16_TCM),
    SIGN_ROW(QUint16Crouton),
    SIGN_ROW(QUint16Crouton_TCM),
};

#undef ATAN_ROW
#undef SIGN_ROW

}  // namespace

KDU_OP_TABLE(atan_sign, kAtanSignOps);
