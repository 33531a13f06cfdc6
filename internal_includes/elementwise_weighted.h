#pragma once
// The weighted add and subtract routines of flat 8- and 16-bit operands and
// the weighted add of two crouton tensors: shared by the quantised add and
// subtract, the crouton Add and WeightedSum. Their multipliers come from the
// tensors' quantisation (scale, zero offset, stored reciprocal of the output
// scale) and two float weights, not from a parameter block. Callers check
// the operand shapes first (flat_shapes_ok).
#include <cmath>
#include <cstdint>
#include <cstring>

#include "elementwise_arith.h"
#include "elementwise_params.h"
#include "kernels/elementwise_quant.h"
#include "saturate.h"
#include "tensor/concrete_tensor.h"
#include "tensor/tile.h"

namespace kora::ew {

inline float float_of_bits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// Flat operands of the output's dims, each with storage for them.
inline bool flat_shapes_ok(Tensor const& out, Tensor const& a, Tensor const& b) {
  for (unsigned i = 0; i < 4; ++i)
    if (a.dim(i) != out.dim(i) || b.dim(i) != out.dim(i)) return false;
  uint64_t n = 1;
  for (unsigned i = 0; i < 4; ++i) n *= out.dim(i);
  return n <= out.total_storage_elements() && n <= a.total_storage_elements() && n <= b.total_storage_elements();
}
inline uint32_t elems4(Tensor const& t) { return t.dim(0) * t.dim(1) * t.dim(2) * t.dim(3); }

// Multipliers of the 8-bit weighted add.
struct Add8Mults {
  bool kernel;  // false: the float path
  int32_t wa, wb, shift, bias;
};
inline Add8Mults add8_mults(float ma_f, float mb_f, bool sub, int32_t za, int32_t zb, int32_t zo) {
  Add8Mults r{};
  const float g = sub ? (ma_f > mb_f ? ma_f : mb_f) : ma_f + mb_f;
  const int e = int(float_exponent(g * float_of_bits(0x3F800801u)));
  if (e > 132) return r;
  r.kernel = true;
  r.shift = 132 - e < 7 ? 132 - e : 7;
  r.wa = kora::sat_round_even<int16_t>(std::ldexp(ma_f, 8 + r.shift));
  r.wb = kora::sat_round_even<int16_t>(std::ldexp(sub ? -mb_f : mb_f, 8 + r.shift));
  r.bias = int32_t(uint32_t(int64_t(zo) << r.shift) - uint32_t((int64_t(za) * r.wa + int64_t(zb) * r.wb + 128) >> 8));
  return r;
}

template <typename TO, typename TA, typename TB>
void weighted_addsub_flat_u8(ConcreteTensor<TO>& out, ConcreteTensor<TA> const& a, ConcreteTensor<TB> const& b,
                             bool sub, float ka, float kb) {
  const float sa = a.interface_scale(), sb = b.interface_scale(), ro = out.interface_scale_recip();
  const int32_t za = a.interface_offset(), zb = b.interface_offset(), zo = out.interface_offset();
  const float wa = sa * ka * ro, wb = sb * kb * ro;
  const Add8Mults m = add8_mults(wa, wb, sub, za, zb, zo);
  if (m.kernel) {
    elementwise_addsub_flat_u8(out.data_ptr(), a.data_ptr(), b.data_ptr(), elems4(out), m.wa, m.wb, m.shift, m.bias);
    return;
  }
  for (long i0 = 0; i0 < long(out.dim(0)); ++i0)
    for (long i1 = 0; i1 < long(out.dim(1)); ++i1)
      for (long i2 = 0; i2 < long(out.dim(2)); ++i2)
        for (long i3 = 0; i3 < long(out.dim(3)); ++i3) {
          const long idx[4] = {i0, i1, i2, i3};
          const float A = sa * float(int64_t(*a.element_ptr(4, idx)) - za);
          const float B = sb * float(int64_t(*b.element_ptr(4, idx)) - zb);
          const float v = std::fma(sub ? ka * A - kb * B : ka * A + kb * B, ro, float(zo));
          *out.element_ptr(4, idx) = sat_u8(kora::sat_round_even<int32_t>(v));
        }
}

// Multipliers of the 16-bit weighted add.
struct Add16Mults {
  uint32_t wa, wb;
  int32_t shift, bias;
};
inline Add16Mults add16_mults(float ma_f, float mb_f, bool sub, int32_t za, int32_t zb, int32_t zo) {
  Add16Mults r{};
  const int e = int(float_exponent((ma_f > mb_f ? ma_f : mb_f) * float_of_bits(0x3F800150u)));
  const int k = e - 126 > -1 ? e - 126 : -1;
  r.shift = 14 - k;
  auto w = [&](float x) {
    const uint32_t v = kora::sat_round_even<uint32_t>(std::ldexp(x, 15 - k));
    return v > 32767u ? 32767u : v;
  };
  r.wa = w(ma_f);
  r.wb = w(mb_f);
  const int s = r.shift < 0 ? 0 : r.shift;
  if (!sub) {
    const uint32_t sum = r.wa * uint32_t(za) + r.wb * uint32_t(zb);
    r.bias = int32_t(uint32_t(int64_t(zo) << s) - (sum >> 1));
  } else {
    const int64_t d = int64_t(r.wa) * za - int64_t(r.wb) * zb;
    r.bias = int32_t(uint32_t(int64_t(zo) << s) - uint32_t(int32_t(d >> 1)));
  }
  return r;
}

template <typename TO, typename TA, typename TB>
void weighted_addsub_flat_u16(ConcreteTensor<TO>& out, ConcreteTensor<TA> const& a, ConcreteTensor<TB> const& b,
                              bool sub, float ka, float kb, void (*log_range)()) {
  const float sa = a.interface_scale(), sb = b.interface_scale(), so = out.interface_scale();
  const float ro = out.interface_scale_recip();
  if ((sa > sb ? sa : sb) * 0x1p-13f > so) log_range();
  const Add16Mults m = add16_mults(sa * ka * ro, sb * kb * ro, sub, a.interface_offset(), b.interface_offset(),
                                   out.interface_offset());
  (sub ? elementwise_sub_flat_u16 : elementwise_add_flat_u16)(out.data_ptr(), a.data_ptr(), b.data_ptr(), elems4(out),
                                                             m.wa, m.wb, m.shift, m.bias);
}

}  // namespace kora::ew
