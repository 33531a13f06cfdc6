// Reference elementwise arithmetic with broadcasting: Add, Sub, Mul, Div,
// FloorDiv, Minimum, Maximum and SquaredDifference on tensors of any type
// ("t", through the tensors' float interfaces) and on flat float tensors,
// plus a 16-bit crouton Mul. Every value is computed in single precision on
// dequantised operands; an operand axis whose extent differs from the
// output's is read at index 0. Division by zero writes 255.0 and logs one
// message per execution. A tensor that is not rank 4, or an operand axis of
// extent 0 under an output axis that has elements, is refused with 255
// before anything is read or written.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "op/op_table.h"
#include "saturate.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"
#include "util/logging.h"

namespace {

constexpr char kLogUnit[] = "elementwise";
template <typename T>
using CT = ConcreteTensor<T>;

struct DivState {
  bool logged = false;
  void zero() {
    if (!logged) NN_LOG("%s:1502:ERROR:You shouldn't be dividing by 0... returning 255\n");
    logged = true;
  }
};

uint32_t bits_of(float x) {
  uint32_t b;
  std::memcpy(&b, &x, 4);
  return b;
}
float all_ones_nan() {
  const uint32_t b = 0xffffffffu;
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

template <typename F>
struct add_operation {
  F operator()(F a, F b, DivState&) const { return a + b; }
};
template <typename F>
struct sub_operation {
  F operator()(F a, F b, DivState&) const { return a - b; }
};
template <typename F>
struct mul_operation {
  F operator()(F a, F b, DivState&) const { return a * b; }
};
template <typename F>
struct div_operation {
  F operator()(F a, F b, DivState& s) const {
    if (b == F(0)) {
      s.zero();
      return F(255);
    }
    return a / b;
  }
};
template <typename F>
struct floordiv_operation {
  F operator()(F a, F b, DivState& s) const {
    if (b == F(0)) {
      s.zero();
      return F(255);
    }
    return std::floor(a / b);
  }
};
template <typename F>
struct minimum_operation {
  F operator()(F a, F b, DivState&) const {
    if (std::isnan(a) && std::isnan(b)) return all_ones_nan();
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    if (a == b) return (bits_of(a) & 0x80000000u) ? a : b;
    return a < b ? a : b;
  }
};
template <typename F>
struct maximum_operation {
  F operator()(F a, F b, DivState&) const {
    if (std::isnan(a) && std::isnan(b)) return all_ones_nan();
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    if (a == b) return (bits_of(a) & 0x80000000u) ? b : a;
    return a > b ? a : b;
  }
};
template <typename F>
struct squared_difference_operation {
  F operator()(F a, F b, DivState&) const {
    const F d = a - b;
    return d * d;
  }
};

template <typename T, typename Op>
int elementwise_impl(T& out, T const& a, T const& b) {
  if (out.rank() != 4 || a.rank() != 4 || b.rank() != 4) {
    NN_LOG("%s:1580:ERROR:elementwise applied to tensor with rank !=4\n");
    return 255;
  }
  unsigned n[4];
  unsigned long ma[4], mb[4];
  for (unsigned i = 0; i < 4; ++i) {
    n[i] = out.dim(i);
    ma[i] = a.dim(i) == n[i] ? ~0ul : 0ul;
    mb[i] = b.dim(i) == n[i] ? ~0ul : 0ul;
  }
  if (n[0] == 0 || n[1] == 0 || n[2] == 0 || n[3] == 0) return 0;
  // A shape-only output holds no element to write, whatever its dims say.
  const long origin[4] = {0, 0, 0, 0};
  if (out.element_addr(4, origin) == nullptr) return 0;
  for (unsigned i = 0; i < 4; ++i) {
    if (a.dim(i) == 0 || b.dim(i) == 0) {
      NN_LOG("%s:1593:ERROR:elementwise operand has no element to broadcast\n");
      return 255;
    }
  }
  Op op;
  DivState st;
  Interface const* ia = a.interface();
  Interface const* ib = b.interface();
  for (unsigned long i0 = 0; i0 < n[0]; ++i0)
    for (unsigned long i1 = 0; i1 < n[1]; ++i1)
      for (unsigned long i2 = 0; i2 < n[2]; ++i2)
        for (unsigned long i3 = 0; i3 < n[3]; ++i3) {
          const long io[4] = {long(i0), long(i1), long(i2), long(i3)};
          const long xa[4] = {long(i0 & ma[0]), long(i1 & ma[1]), long(i2 & ma[2]), long(i3 & ma[3])};
          const long xb[4] = {long(i0 & mb[0]), long(i1 & mb[1]), long(i2 & mb[2]), long(i3 & mb[3])};
          const float A = ia->read_float(a.element_addr(4, xa));
          const float B = ib->read_float(b.element_addr(4, xb));
          const float v = op(A, B, st);
          if constexpr (std::is_same_v<T, Tensor>) {
            out.interface()->write_float(out.element_addr(4, io), v);
          } else if constexpr (std::is_same_v<T, CT<Tdefs::PlainFloat>>) {
            *out.element_ptr(4, io) = v;
          } else {
            const float q = std::fma(v, out.interface_scale_recip(), float(out.interface_offset()));
            const int32_t c = kora::sat_round_even<int32_t>(q, -1);
            *out.element_ptr(4, io) = uint16_t(c < 0 ? 0 : c > 65535 ? 65535 : c);
          }
        }
  return 0;
}

using namespace Tdefs;
using TP = CT<PlainFloat>;

#define REF_ROWS(NAME, VAR, OP)                                         \
  OP_TABLE_ENTRY(NAME, VAR, elementwise_impl<Tensor, OP<float>>),      \
      OP_TABLE_ENTRY(NAME, VAR, elementwise_impl<TP, OP<float>>)

constexpr kora::op_table_row kReferenceOps[] = {
    REF_ROWS("z::Add", "Add", add_operation),
    REF_ROWS("z::Sub", "Sub", sub_operation),
    REF_ROWS("z::Mul", "Mul", mul_operation),
    OP_TABLE_ENTRY("z::Mul", "Mul", elementwise_impl<CT<QUint16Crouton_TCM>, mul_operation<float>>),
    REF_ROWS("z::Div", "Div", div_operation),
    REF_ROWS("z::FloorDiv", "FloorDiv", floordiv_operation),
    REF_ROWS("z::Minimum", "Minimum", minimum_operation),
    REF_ROWS("z::Maximum", "Maximum", maximum_operation),
    REF_ROWS("z::SquaredDifference", "SquaredDifference", squared_difference_operation),
};

#undef REF_ROWS

}  // namespace

KDU_OP_TABLE(reference_arith, kReferenceOps);
