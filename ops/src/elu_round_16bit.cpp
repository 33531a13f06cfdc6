// 16-bit ELU (the negative side as a power of two from a four-segment cubic)
// and rounding of 16-bit quantised tensors to integers (half to even), both
// in fixed point, with the 8-bit table generators of the same functions.
//
// The ELU's code at minus infinity, Cneg = out_offset - alpha / out_step, is
// added to the negative side's magnitude as a signed number and the sum
// saturated to the code range: an output quantisation that cannot hold
// -alpha gives 0 for the values below its range, not a wrapped 65535. Input and output shapes that differ stop the
// ops with 255 and a message.
#include <bit>
#include <cmath>
#include <cstdint>

#include "byte_table.h"
#include "table_generators.h"
#include "op/op_table.h"
#include "op_costs.h"
#include "saturate.h"
#include "scalar_param.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"
#include "util/logging.h"
#include "walk16.h"

// Computes both functions on 16-bit codes with integer arithmetic per element, after a setup step
// that turns scales and offsets into multiplier and shift pairs. The setup runs once per call, and
// the walkers hand runs of codes to elu_one or round_one, which depend on nothing but the code and
// those parameters. The table generators instead pass a float version of the function to
// tablegen_fill_u8. The op table at the end registers the kernels for flat and crouton tensors,
// including the TCM types.
[[maybe_unused]] static constexpr char kLogUnit[] = "elu";

namespace {

using namespace Tdefs;
using namespace kora::ops;
template <typename T>
using CT = ConcreteTensor<T>;

// ---- ELU ----

// 2^(g / 65536) in units of 1/16384, by segment g >> 14.
constexpr int32_t kE3[4] = {987, 1180, 1401, 1676};
constexpr int32_t kE2[4] = {7850, 7560, 6894, 5648};
constexpr int32_t kE1[4] = {22715, 22791, 23130, 24076};
constexpr int32_t kE0[4] = {1, 8, 66, 307};

// Multipliers have 15 fraction bits and positive shifts go left, so a ratio is m * 2^(s - 15). s2
// also takes off the 14 fraction bits of the exponential.
struct EluParams {
  int32_t mr, sr;  // in_step / out_step
  int32_t m1, s1;  // in_step / ln 2
  int32_t m2, s2;  // alpha / out_step
  int32_t cneg;    // the code of elu(-infinity), before saturation
  uint32_t in_offset, out_offset;
};

EluParams elu_params(float alpha, float in_step, int32_t in_offset, float out_recip, int32_t out_offset) {
  EluParams p{};
  const ScaleSplit r = split_scale(in_step * out_recip);
  p.mr = r.m;
  p.sr = r.l - r.r;
  const ScaleSplit x1 = split_scale(in_step / std::bit_cast<float>(0x3F317218u));
  p.m1 = x1.m;
  p.s1 = x1.l - x1.r;
  const ScaleSplit x2 = split_scale(alpha * out_recip);
  p.m2 = x2.m;
  p.s2 = x2.l - x2.r - 14;
  // Left unclamped on purpose of the later sum: it may lie outside 0 to 65535 until the magnitude
  // is added. With alpha 1, out_recip 100 and offset 1000 it is 900.
  const int32_t c = kora::sat_trunc<int32_t>(std::fma(-alpha, out_recip, float(out_offset)));
  p.cneg = c;
  p.in_offset = uint32_t(in_offset) & 0xFFFFu;
  p.out_offset = uint32_t(clamp64(out_offset, 0, 65535));
  return p;
}

inline uint16_t elu_one(uint16_t x, EluParams const& p) {
  const bool neg = x < p.in_offset;
  const uint32_t d = neg ? p.in_offset - x : x - p.in_offset;
  if (!neg) {
    int64_t P = sat32s((int64_t(d) * p.mr * 2) >> 16);
    P = satu16(shift64(P, p.sr));
    return uint16_t(satu16(P + p.out_offset));
  }
  // d / ln 2 is split into a whole part n and a fraction f, so e^-|x| becomes 2^(1 - f) * 2^-(n +
  // 1). g holds 1 - f in 1/65536, and the extra halving is the -1 in sh.
  const int64_t W = int64_t(d) * p.m1;
  const uint32_t frac = uint32_t(shift64(W, p.s1 + 1) & 0xFFFF);
  // For a zero fraction g would be 65536 and g >> 14 would be 4, past the end of the four-entry
  // tables; the cap keeps the index at 3.
  const uint32_t g = 65536u - frac > 65535u ? 65535u : 65536u - frac;
  const int64_t n = satu16(shift64(W, p.s1 - 15));
  const int32_t sh = sat16s(int64_t(p.s2 - 1) - n);
  const uint32_t s = g >> 14;
  // Horner steps, with the halved coefficients added at each shift, give 2^(g / 65536) - 1; adding
  // 0x4000 restores the 1. For g = 32768 segment 2 ends at 23171, which is the square root of 2 in
  // units of 1/16384.
  int64_t E = kE3[s];
  E = sat16s((E * g + int64_t(kE2[s]) * 32768) >> 16);
  E = sat16s((E * g + int64_t(kE1[s]) * 32768) >> 16);
  E = sat16s((E * g - int64_t(kE0[s]) * 32768) >> 16);
  E = sat16s(E + 1);
  E = clamp64(E + 0x4000, 0, 65535);
  const int64_t T = sat32s((E * p.m2 * 2) >> 16);
  uint32_t mag;
  // Far shifts are settled without shifting. For a very negative input n is large, the magnitude
  // becomes 0 and the result is cneg after saturation.
  if (sh > 16) {
    mag = 0xFFFF;
  } else if (sh < -16) {
    mag = 0;
  } else {
    mag = satu16(shift64(T, sh));
  }
  return uint16_t(satu16(int64_t(mag) + p.cneg));
}

template <typename TT>
EluParams elu_params_of(TT const& out, TT const& in, Tensor const& alpha) {
  return elu_params(scalar_float(alpha), in.interface_scale(), in.interface_offset(), out.interface_scale_recip(),
                    out.interface_offset());
}

template <typename TT>
int elu_impl_16_flat(TT& out, TT const& in, Tensor const& alpha) {
  const EluParams p = elu_params_of(out, in, alpha);
  return walk_flat16(out, in, dims_product4(in), "Elu_16", [&](uint16_t* dst, uint16_t const* src, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) dst[i] = elu_one(src[i], p);
  });
}

template <typename TT>
int elu_impl_16_tile(TT& out, TT const& in, Tensor const& alpha) {
  const EluParams p = elu_params_of(out, in, alpha);
  // The count argument is ignored because a block is taken as 1024 elements.
  return walk_blocks16(out, in, "Elu_16", [&](uint16_t* dst, uint16_t const* src, uint32_t) {
    for (uint32_t i = 0; i < 1024; ++i) dst[i] = elu_one(src[i], p);
  });
}

int elu_tablegen_impl(CT<QuantUint8>& table, Tensor const& alpha_t, Tensor const& step, Tensor const& offset) {
  const float alpha = scalar_float(alpha_t);
  tablegen_fill_u8(table, step, offset, [alpha](float x) {
    // For a positive alpha one of the two terms is zero: x = 2 gives 2 + 0, and x = -1 with alpha
    // 1 gives 0 - 0.632.
    const float neg = (std::exp(x) - 1.0f) * alpha;
    return float(std::max(double(x), 0.0) + std::min(double(neg), 0.0));
  });
  return 0;
}

// ---- rounding ----

struct Q31 {
  int64_t M;
  int32_t s;
};
// v ~= M x 2^(s - 31) for a positive v.
Q31 q31_of(float v) {
  Q31 q{0, 0};
  // Values above 1 are scaled down into [0.5, 1) so M fits 31 bits: v = 3 gives s = 2 and M = 3 *
  // 2^29. For v = 1, s stays 0 and M is capped at 0x7FFFFFFF.
  if (v > 1.0f) q.s = int32_t((std::bit_cast<uint32_t>(v) >> 23) & 0xFF) - 126;
  const float m = std::round(std::ldexp(v, 31 - q.s));
  const uint32_t u = kora::sat_trunc<uint32_t>(m);
  q.M = u > 0x7FFFFFFFu ? 0x7FFFFFFF : u;
  return q;
}
// The added 2^30 rounds halves upward, which is why round_one needs its own correction for ties.
// Both factors must lie in int32 range to keep the product inside int64.
inline int64_t qmul(int64_t a, int64_t b) { return sat32s((a * b + (int64_t(1) << 30)) >> 31); }

struct RoundParams {
  Q31 in, out;
  int32_t in_offset, out_offset;
};

inline uint16_t round_one(uint16_t x, RoundParams const& p) {
  const int64_t e = int64_t(x) - p.in_offset;
  int64_t I = qmul(sat32s(shift64(e, p.in.s)), p.in.M);
  const int64_t F = qmul(sat32s(shift64(e, 15)), p.in.M);
  const int32_t s = p.in.s > 16 ? 16 : p.in.s;
  if ((F & (0xFFFF >> s)) == (0x4000 >> s)) I = sat32s(I - 1);
  const int64_t o = sat32s(qmul(sat32s(shift64(I, p.out.s)), p.out.M) + p.out_offset);
  return uint16_t(satu16(o));
}

template <typename TT>
int round_impl(TT& out, TT const& in) {
  const RoundParams p{q31_of(in.interface_scale()), q31_of(out.interface_scale_recip()), in.interface_offset(),
                      out.interface_offset()};
  const uint32_t rows = in.dim(1) < 8 ? in.dim(1) : 8;
  // Zero rows must be handled here, because the walker is passed 0 to mean full eight-row tiles.
  if (rows == 0) return same_dims4(in, out) ? 0 : bad_shapes("Round16");
  return walk_tiles16(out, in, rows == 8 ? 0 : rows, "Round16", [&](uint16_t* dst, uint16_t const* src, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) dst[i] = round_one(src[i], p);
  });
}

int round_tablegen_impl(CT<QuantUint8>& table, Tensor const& step, Tensor const& offset) {
  // In the default rounding mode nearbyint sends halves to even, in line with round_one.
  tablegen_fill_u8(table, step, offset, [](float x) { return std::nearbyint(x); });
  return 0;
}

// F is a template argument so the signature can be formed at compile time; the row's first two
// pointers stay null.
template <kora::fixed_string Variant, auto F>
constexpr kora::op_table_row generator_row(char const* name) {
  return kora::op_table_row{nullptr, nullptr, name, kora::op_signature<Variant, F>::value.data()};
}

constexpr kora::op_table_row kEluRoundOps[] = {
    generator_row<"elu_TableGen", &elu_tablegen_impl>("z::elu_TableGen"),
    OP_TABLE_ENTRY("z::Elu_16", "Elu_16", elu_impl_16_flat<CT<QuantUint16>>),
    OP_TABLE_ENTRY("z::Elu_16", "Elu_16", elu_impl_16_tile<CT<QUint16Crouton>>),
    OP_TABLE_ENTRY("z::Elu_16", "Elu_16", elu_impl_16_flat<CT<QuantUint16_TCM>>),
    OP_TABLE_ENTRY("z::Elu_16", "Elu_16", elu_impl_16_tile<CT<QUint16Crouton_TCM>>),
    generator_row<"Round_TableGen", &round_tablegen_impl>("z::Round_TableGen"),
    OP_TABLE_ENTRY("z::Round16", "Round16", round_impl<CT<QuantUint16>>),
    OP_TABLE_ENTRY("z::Round16", "Round16", round_impl<CT<QuantUint16_TCM>>),
    OP_TABLE_ENTRY("z::Round16", "Round16", round_impl<CT<QUint16Crouton>>),
    OP_TABLE_ENTRY("z::Round16", "Round16", round_impl<CT<QUint16Crouton_TCM>>),
};

}  // namespace

namespace kora::ops {
// The implementations sit in an unnamed namespace, so these forwarding functions are what other
// translation units can link to.
int elu_tablegen(TableTensor& t, Tensor const& alpha, Tensor const& step, Tensor const& offset) {
  return elu_tablegen_impl(t, alpha, step, offset);
}
int round_tablegen(TableTensor& t, Tensor const& step, Tensor const& offset) {
  return round_tablegen_impl(t, step, offset);
}
}  // namespace kora::ops

KDU_OP_TABLE(elu_round_16bit, kEluRoundOps);

namespace kora::ops {
float round_cost(cost_function_t const&, Op const* op) { return first_output_elements(op); }
}  // namespace kora::ops
