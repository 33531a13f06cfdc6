// z::MaskingMul: every channel of a rank-4 tensor times its own channel k
// at the same pixel, k given by a shape parameter (its dimension 3). The
// quantised 8- and 16-bit forms run a fixed-point vector loop for the
// common case (depth 4, k = 3, contiguous storage, effective multiplier in
// [2^-8, 1)) and an element loop otherwise. k must be a channel of the
// input and the output must have the input's dims (255 otherwise).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "elementwise_arith.h"
#include "op/op_table.h"
#include "saturate.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tensor_shape.h"
#include "scalar_param.h"
#include "util/logging.h"

namespace {

constexpr char kLogUnit[] = "elementwise";
template <typename T>
using CT = ConcreteTensor<T>;
using namespace kora::ew;

bool check(Tensor const& out, Tensor const& in, unsigned k) {
  bool ok = out.rank() == 4 && in.rank() == 4 && k < in.dim(3);
  for (unsigned i = 0; ok && i < 4; ++i) ok = out.dim(i) == in.dim(i);
  if (!ok) NN_LOG("%s:1702:ERROR:MaskingMul: mask channel %u or output shape does not fit the input\n", k);
  return ok;
}

int fancymul_ref(Tensor& out, Tensor const& in, TensorShape<4> const& shape) {
  const unsigned k = shape.dim(3);
  if (!check(out, in, k)) return 255;
  Interface const* ii = in.interface();
  Interface const* io = out.interface();
  if (kora::ops::no_elements4(out)) return 0;
  for (long b = 0; b < long(out.dim(0)); ++b)
    for (long h = 0; h < long(out.dim(1)); ++h)
      for (long w = 0; w < long(out.dim(2)); ++w)
        for (long d = 0; d < long(out.dim(3)); ++d) {
          const long ix[4] = {b, h, w, d}, im[4] = {b, h, w, long(k)};
          const float x = ii->read_float(in.element_addr(4, ix));
          const float m = ii->read_float(in.element_addr(4, im));
          io->write_float(out.element_addr(4, ix), x * m);
        }
  return 0;
}

template <typename T>
bool contiguous(CT<T> const& t) {
  Shape<4> const& s = *t.shape();
  for (unsigned i = 0; i < 4; ++i)
    if (s.padded[i] != s.dims[i]) return false;
  return true;
}

template <typename T>
int fancymul_impl(CT<T>& out, CT<T> const& in, TensorShape<4> const& shape) {
  using E = typename CT<T>::element_type;
  constexpr int32_t qmax = sizeof(E) == 1 ? 255 : 65535;
  const unsigned k = shape.dim(3);
  if (!check(out, in, k)) return 255;
  const float s = in.interface_scale(), ro = out.interface_scale_recip();
  const int32_t zi = in.interface_offset(), zo = out.interface_offset();
  const unsigned D = out.dim(3);
  // The vector path's multiplier.
  const float m = ((s * s) * ro) * 4.0f;
  uint32_t bits;
  std::memcpy(&bits, &m, 4);
  bits += 0x100;
  const int e = int((bits >> 23) & 0xff);
  const int32_t M = 16384 + int32_t((bits >> 9) & 0x3fff);
  const bool vector = k == 3 && D == 4 && contiguous(in) && contiguous(out) && e >= 119 && e <= 126 &&
                      (bits & 0x80000000u) == 0;
  if (vector) {
    const int shift = e <= 125 ? 126 - e : 0;
    const int64_t offs = int64_t(zo) << shift;
    const uint64_t n = uint64_t(out.dim(0)) * out.dim(1) * out.dim(2) * 4u;
    E const* pi = in.data_ptr();
    E* po = out.data_ptr();
    for (uint64_t i = 0; i < n; ++i) {
      // In 64 bits: the zero point is a blob value of any size. A product
      // beyond 2^40 saturates the rounded step whatever its size, so it is
      // bounded there and the step cannot overflow.
      const int64_t xh = (int64_t(pi[i]) - zi) >> 1, ah = (int64_t(pi[i | 3]) - zi) >> 1;
      const int64_t p = std::clamp<int64_t>(xh * ah, -(int64_t(1) << 40), int64_t(1) << 40);
      int64_t t = (2 * p * M + 32768) >> 16, r;
      if constexpr (sizeof(E) == 1) {
        t = sat16i(t);
        r = sat16i(t + offs);
      } else {
        t = sat32i(t);
        r = sat32i(t + offs);
      }
      const int64_t c = rshift_round(r, shift);
      po[i] = E(c < 0 ? 0 : c > qmax ? qmax : c);
    }
    return 0;
  }
  if (kora::ops::no_elements4(out)) return 0;
  for (long b = 0; b < long(out.dim(0)); ++b)
    for (long h = 0; h < long(out.dim(1)); ++h)
      for (long w = 0; w < long(out.dim(2)); ++w)
        for (long d = 0; d < long(D); ++d) {
          const long ix[4] = {b, h, w, d}, im[4] = {b, h, w, long(k)};
          const float x = s * float(int64_t(*in.element_ptr(4, ix)) - zi);
          const float a = s * float(int64_t(*in.element_ptr(4, im)) - zi);
          const float v = std::fma(x * a, ro, float(zo));
          const int32_t c = kora::sat_round_even<int32_t>(v);
          *out.element_ptr(4, ix) = E(c < 0 ? 0 : c > qmax ? qmax : c);
        }
  return 0;
}

using namespace Tdefs;

constexpr kora::op_table_row kMaskingMulOps[] = {
    OP_TABLE_ENTRY_FLAGS("z::MaskingMul", "MaskingMul", 0x40004u, fancymul_impl<QuantUint8_TCM>),
    OP_TABLE_ENTRY_FLAGS("z::MaskingMul", "MaskingMul", 0x40004u, fancymul_impl<QuantUint16_TCM>),
    OP_TABLE_ENTRY("z::MaskingMul", "MaskingMul", fancymul_impl<QuantUint8>),
    OP_TABLE_ENTRY("z::MaskingMul", "MaskingMul", fancymul_impl<QuantUint16>),
    OP_TABLE_ENTRY("z::MaskingMul", "MaskingMul", fancymul_ref),
};

}  // namespace

KDU_OP_TABLE(masking_mul, kMaskingMulOps);
