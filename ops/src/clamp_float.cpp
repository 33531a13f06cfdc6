// z::Clamp: every element of a float tensor limited to [lo, hi], lo and hi
// from two scalar inputs (read through the interfaces by the generic form,
// the first float of each tensor's data by the flat form). lo not below hi
// (NaN bounds included) is refused with -1 and nothing is written; so are
// bound tensors without an element and outputs whose shape differs from the
// input's.
#include <cmath>
#include <cstdint>

#include "op/op_table.h"
#include "scalar_param.h"
#include "tensor/tdefs_flat.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "clamp";

namespace {

using namespace Tdefs;
template <typename T>
using CT = ConcreteTensor<T>;

template <typename V>
struct clamp_operation {
  V lo, hi;
  // lo when lo > x, else the minimum of hi and x: a NaN x gives hi, and of
  // two zeros the negative one is chosen.
  V operator()(V x) const {
    if (lo > x) return lo;
    if (std::isnan(x)) return hi;
    if (x == hi) return std::signbit(x) ? x : hi;
    return x < hi ? x : hi;
  }
};

template <typename TT>
bool bound_of(TT const& t, float& v) {
  if constexpr (std::is_same_v<TT, Tensor>) {
    for (unsigned i = 0; i < t.rank(); ++i)
      if (t.dim(i) == 0) return false;
    v = kora::ops::scalar_float(t);
  } else {
    if (t.total_storage_elements() == 0) return false;
    v = t.data_ptr()[0];
  }
  return true;
}

template <typename TT, typename Op>
int clamp_impl(TT& out, TT const& in, TT const& lo_t, TT const& hi_t) {
  float lo = 0.0f, hi = 0.0f;
  if (!bound_of(lo_t, lo) || !bound_of(hi_t, hi)) {
    NN_LOG("%s:40:ERROR:clamp: a bound has no value\n");
    return -1;
  }
  if (!(hi > lo)) {
    NN_LOG("%s:44:ERROR:clamp: lo %f not < hi %f\n", double(lo), double(hi));
    return -1;
  }
  if constexpr (std::is_same_v<TT, Tensor>) out.set_dims(in);
  if (out.rank() < 4 || in.rank() < 4 || !kora::ops::same_dims4(in, out)) {
    NN_LOG("%s:50:ERROR:clamp: output dims differ from input\n");
    return -1;
  }
  if (kora::ops::no_elements4(in)) return 0;
  const Op op{lo, hi};
  for (long b = 0; b < long(in.dim(0)); ++b)
    for (long h = 0; h < long(in.dim(1)); ++h)
      for (long w = 0; w < long(in.dim(2)); ++w)
        for (long d = 0; d < long(in.dim(3)); ++d) {
          const long idx[8] = {b, h, w, d, 0, 0, 0, 0};
          if constexpr (std::is_same_v<TT, Tensor>) {
            const float x = in.interface()->read_float(in.element_addr(4, idx));
            out.interface()->write_float(out.element_addr(4, idx), op(x));
          } else {
            *out.element_ptr(4, idx) = op(*in.element_ptr(4, idx));
          }
        }
  return 0;
}

constexpr kora::op_table_row kClampOps[] = {
    OP_TABLE_ENTRY("z::Clamp", "Clamp", clamp_impl<Tensor, clamp_operation<float>>),
    OP_TABLE_ENTRY("z::Clamp", "Clamp", clamp_impl<CT<PlainFloat>, clamp_operation<float>>),
};

}  // namespace

KDU_OP_TABLE(clamp_float, kClampOps);
