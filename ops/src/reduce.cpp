// z::Max, z::Min, z::Sum, z::Mean, z::Prod, z::SumSquared: reductions of a
// rank-4 (b, h, w, d) tensor over an axis set, keep-dims output, single
// precision on the scalar core. The generic rows move every value through
// the tensors' interfaces; the float rows read and write raw flat floats.
// z::reduce_sum_inner sums a flat float tensor by a six-word plan;
// z::reduce_sum does nothing. Contracts in reduce_axes.h.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>
#include <vector>

#include "op/op_table.h"
#include "reduce_axes.h"
#include "saturate.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tensor_shape.h"
#include "util/logging.h"

// Offers two separate routes to a reduction. The direct route, reduce_impl, takes a five-slot axis
// list (four axis values, then their count), walks the output, and has reduce_region fold the
// matching input region for each element with one of the operation structs. The planned route
// first has plan_reduction_impl fold shape and axis list into six words; reduce_sum_test then sums
// flat storage from these words alone, so the plan must be computed before the sum runs. Both
// routes want axes already in 0..3, the form make_axes_slots produces from a raw list.
static constexpr char kLogUnit[] = "reduce";

namespace kdu::reduce {

// Works in place: -1 becomes 3 and -4 becomes 0. An out-of-range value is logged but not rejected:
// 5 stays 5 and -6 becomes -2, so a caller cannot take the results as valid indices.
void normalize_axes(int32_t* axes, unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    if (axes[i] < -4 || axes[i] > 3)
      NN_LOG("%s:30:ERROR:Axis value %d is output of range. Must be in the range -4 < axis < 4\n", int(axes[i]));
    if (axes[i] < 0) axes[i] += 4;
  }
}

// Compacts the list in place, keeping the first occurrence of each value in its original order,
// and returns the new length. Entries from that length on are leftovers and must not be read.
unsigned distinct_axes(int32_t* axes, unsigned n) {
  unsigned k = 0;
  for (unsigned i = 0; i < n; ++i) {
    bool seen = false;
    for (unsigned j = 0; j < k; ++j) seen = seen || axes[j] == axes[i];
    if (!seen) axes[k++] = axes[i];
  }
  return k;
}

// Duplicates are removed only after normalising, because -1 and 3 name the same axis. For example
// {-1, 3, 1} normalises to {3, 3, 1}, shrinks to {3, 1} and gives slots {3, 1, 0, 0, 2}. The
// caller's list stays untouched, since the work is done on a copy.
unsigned make_axes_slots(int32_t const* axes, unsigned n, int32_t slots[5]) {
  std::vector<int32_t> a(axes, axes + n);
  normalize_axes(a.data(), n);
  unsigned k = distinct_axes(a.data(), n);
  // Only four distinct values lie in 0..3, so this cap takes effect only when the list held
  // out-of-range values.
  if (k > 4) k = 4;
  // Padding with 0 looks the same as axis 0, so slots[4] is what tells real entries from filler.
  for (unsigned i = 0; i < 4; ++i) slots[i] = i < k ? a[i] : 0;
  slots[4] = int32_t(k);
  return k;
}

// Negative axes count from the end of the actual rank, not from 4: with rank 3, -1 sets out[2] to
// 1. A bad axis is skipped and the remaining ones are still applied, so out is filled even when
// the result is false. The caller provides room for rank entries, at most 8.
bool keep_dims_shape(unsigned rank, uint32_t const* dims, int32_t const* axes, unsigned n, uint32_t* out) {
  if (rank > 8) rank = 8;
  for (unsigned i = 0; i < rank; ++i) out[i] = dims[i];
  bool ok = true;
  for (unsigned i = 0; i < n; ++i) {
    const int32_t a = axes[i];
    if (a < -int32_t(rank) || a >= int32_t(rank)) {
      NN_LOG("%s:60:ERROR:Axis value %d is out of range. Must be in the range -%d < axis < %d\n\n", int(a), int(rank),
             int(rank));
      ok = false;
      continue;
    }
    out[a < 0 ? a + int32_t(rank) : a] = 1;
  }
  return ok;
}

bool axis_absent(int32_t const slots[5], int32_t axis) {
  for (unsigned i = 0; i < 4; ++i)
    if (slots[i] == axis) return false;
  return true;
}

// Describes the input as a K0 x R0 x K1 x R1 x K2 block, K words being kept extents and R words
// summed ones. Neighbouring dims that share the same fate are multiplied together, and unused
// places are 1. For dims (2, 3, 4, 5) with axes 1 and 2 the mask is 6 and the plan is {1, 1, 2,
// 12, 5, 6}.
void plan_words(uint32_t const dims[4], int32_t const slots[5], int32_t plan[6]) {
  const int32_t b = int32_t(dims[0]), h = int32_t(dims[1]), w = int32_t(dims[2]), d = int32_t(dims[3]);
  const int32_t n = slots[4];
  // These defaults remain when the axis count is 0 or less, or when the mask is refused below.
  for (unsigned i = 0; i < 5; ++i) plan[i] = 1;
  plan[5] = 0;
  if (n <= 0) return;
  uint64_t mask = 0;
  for (int32_t i = 0; i < n && i < 4; ++i) {
    const int32_t a = slots[i];
    // The range test keeps the shift defined, as shifting a 64-bit value by 64 or more is not.
    // Negative slots are ignored, while 4 to 63 set a bit that the check on the mask then refuses.
    if (a >= 0 && a < 64) mask |= uint64_t(1) << a;
  }
  if (mask > 15) {
    NN_LOG("%s:90:ERROR:Unsupported reduction??\n");
    return;
  }
  // K0, R0, K1, R1, K2 per mask.
  const int32_t rows[16][5] = {
      {1, 1, 1, 1, 1},         {1, 1, 1, b, h * w * d}, {1, 1, b, h, w * d},     {1, 1, 1, b * h, w * d},
      {1, 1, b * h, w, d},     {1, b, h, w, d},         {1, 1, b, h * w, d},     {1, 1, 1, b * h * w, d},
      {1, 1, b * h * w, d, 1}, {1, b, h * w, d, 1},     {b, h, w, d, 1},         {1, b * h, w, d, 1},
      {1, 1, b * h, w * d, 1}, {1, b, h, w * d, 1},     {1, 1, b, h * w * d, 1}, {1, 1, 1, b * h * w * d, 1},
  };
  // Bit a of the mask stands for axis a, so mask 10 (axes 1 and 3) picks {b, h, w, d, 1}, the only
  // row whose K0 can differ from 1.
  for (unsigned i = 0; i < 5; ++i) plan[i] = rows[mask][i];
  plan[5] = int32_t(mask);
}

int plan_reduction_impl(ConcreteTensor<Tdefs::Int32>& plan, TensorShape<4u> const& shape,
                        ConcreteTensor<Tdefs::Int32> const& axes) {
  // Both sizes are checked before data is touched: five slots are read and six words written
  // without further tests.
  if (plan.total_storage_elements() < 6 || axes.total_storage_elements() < 5) {
    NN_LOG("%s:110:ERROR:reduction plan needs 6 words and an axis list of 5\n");
    return -1;
  }
  int32_t slots[5];
  for (unsigned i = 0; i < 5; ++i) slots[i] = axes.data_ptr()[i];
  // Only a count above 4 is refused here; 0 or a negative count goes through and yields the plan
  // of ones.
  if (slots[4] > 4) {
    NN_LOG("%s:116:ERROR:reduction axis count %d above 4\n", int(slots[4]));
    return -1;
  }
  int32_t words[6];
  plan_words(shape.dims, slots, words);
  for (unsigned i = 0; i < 6; ++i) plan.data_ptr()[i] = words[i];
  return 0;
}

// Sums in storage order, r0 outside r1, starting at 0, so a float result depends on this order. An
// R of 0 writes 0 to each output element.
void planned_sum_k2_one(float* out, float const* in, int32_t K0, int32_t R0, int32_t K1, int32_t R1) {
  for (int32_t k0 = 0; k0 < K0; ++k0)
    for (int32_t k1 = 0; k1 < K1; ++k1) {
      float s = 0.0f;
      for (int32_t r0 = 0; r0 < R0; ++r0) {
        // Start of one run of R1 adjacent values. With K0=2, R0=3, K1=4, R1=5, the last run (k0=1,
        // r0=2, k1=3) starts at ((1*3+2)*4+3)*5 = 115 and ends at 119, the last of 120 values. The
        // 64-bit casts keep the products from overflowing int32_t.
        float const* p = in + ((int64_t(k0) * R0 + r0) * K1 + k1) * int64_t(R1);
        for (int32_t r1 = 0; r1 < R1; ++r1) s = s + p[r1];
      }
      out[int64_t(k0) * K1 + k1] = s;
    }
}

}  // namespace kdu::reduce

namespace {

using namespace Tdefs;
using FlatF = ConcreteTensor<PlainFloat>;

// In each operation struct, identity is the result for a region without elements and never seeds a
// fold, while name selects the special steps in reduce_region at compile time. Here fmax returns
// the other operand when one is NaN, so the result is NaN only if the whole region is.
template <typename T>
struct Max_operation {
  static constexpr std::string_view name = "ReduceMax";
  static float combine(float m, float x) { return std::fmax(m, x); }
  static constexpr float identity = -std::numeric_limits<float>::infinity();
};
template <typename T>
struct Min_operation {
  static constexpr std::string_view name = "ReduceMin";
  static float combine(float m, float x) { return std::fmin(x, m); }
  static constexpr float identity = std::numeric_limits<float>::infinity();
};
template <typename T>
struct Sum_operation {
  static constexpr std::string_view name = "ReduceSum";
  static float combine(float s, float x) { return s + x; }
  static constexpr float identity = 0.0f;
};
template <typename T>
struct Prod_operation {
  static constexpr std::string_view name = "ReduceProd";
  static float combine(float p, float x) { return p * x; }
  static constexpr float identity = 1.0f;
};
// combine only adds; reduce_region divides by the element count at the end. The mean of no
// elements is NaN.
template <typename T>
struct Mean_operation {
  static constexpr std::string_view name = "ReduceMean";
  static float combine(float s, float x) { return s + x; }
  static constexpr float identity = std::numeric_limits<float>::quiet_NaN();
};
template <typename T>
struct SumSquared_operation {
  static constexpr std::string_view name = "ReduceSumSquared";
  // The fused form rounds once per step, so x * x is not rounded before it is added.
  static float combine(float v, float x) { return std::fma(x, x, v); }
  static constexpr float identity = 0.0f;
};

// The value of the region walked in row-major order over the reduced axes.
template <typename Op, typename Read>
float reduce_region(long const* o, bool const* reduced, uint32_t const* in_dims, Read&& read) {
  // Kept axes stay at the output's coordinates throughout. Reduced axes must arrive as 0, which
  // the caller ensures by running their loops once.
  long c[4] = {o[0], o[1], o[2], o[3]};
  for (unsigned a = 0; a < 4; ++a)
    if (reduced[a] && in_dims[a] == 0) return Op::identity;
  // Steps like an odometer over the reduced axes, the last one fastest, resetting an axis to 0
  // when it wraps. It returns false once all have wrapped, or at once if none is reduced, leaving
  // a region of one element.
  auto advance = [&]() {
    for (int a = 3; a >= 0; --a) {
      if (!reduced[a]) continue;
      if (++c[a] < long(in_dims[a])) return true;
      c[a] = 0;
    }
    return false;
  };
  // Seeding with the first value instead of identity keeps an all-NaN maximum NaN and a lone -0.0
  // sum negative. As combine never sees this value, SumSquared has to square it separately.
  const float x1 = read(static_cast<long const*>(c));
  int32_t count = 1;
  float acc;
  if constexpr (Op::name == "ReduceSumSquared") {
    acc = x1 * x1;
  } else {
    acc = x1;
  }
  while (advance()) {
    const float x = read(static_cast<long const*>(c));
    acc = Op::combine(acc, x);
    ++count;
  }
  if constexpr (Op::name == "ReduceMean") acc = acc / float(count);
  return acc;
}

template <typename TO, typename TI, typename Op>
int reduce_impl(TO& out, TI const& in, Tensor const& axes) {
  constexpr bool generic = std::is_same_v<TI, Tensor>;
  const unsigned rank = generic ? in.rank() : 4u;
  if (in.rank() != 4 || out.rank() != 4 || axes.rank() != 4 || axes.dim(0) == 0 || axes.dim(1) == 0 ||
      axes.dim(2) == 0 || axes.dim(3) < 5) {
    NN_LOG("%s:230:ERROR:Reduce needs rank-4 tensors and a five-slot axis list\n");
    return -1;
  }
  auto slot = [&](long k) {
    const long i[4] = {0, 0, 0, k};
    return axes.interface()->read_float(axes.element_addr(4, i));
  };
  const float nf = slot(4);
  // Written as a negated range test so that NaN fails too. A fractional count such as 2.5 passes
  // and is truncated to 2.
  if (!(nf >= 0.0f && nf < 5.0f)) {
    NN_LOG("%s:239:ERROR:Reduce axis count %d is out of range\n", int(kora::sat_trunc<int32_t>(nf)));
    return -1;
  }
  const int32_t n = int32_t(nf);
  std::vector<int32_t> list;
  for (int32_t i = 0; i < n; ++i) list.push_back(kora::sat_trunc<int32_t>(slot(i)));
  bool reduced[4] = {false, false, false, false};
  uint32_t in_dims[4], keep[4];
  for (unsigned a = 0; a < 4; ++a) in_dims[a] = keep[a] = in.dim(a);
  // Negative axes are refused here, not wrapped. Duplicates do no harm, since each entry only sets
  // a flag.
  for (size_t i = 0; i < list.size(); ++i) {
    const int32_t a = list[i];
    if (a < 0 || a >= int32_t(rank)) {
      NN_LOG("%s:251:ERROR:Reduce axis %zu is out of range\n", i);
      return -1;
    }
    reduced[a] = true;
    keep[a] = 1;
  }
  // The generic form sizes its output itself, and this must precede reading out's dims below. The
  // flat form takes the output's dims as given and checks them.
  if constexpr (generic) out.set_dims(keep);
  uint32_t od[4];
  bool empty = false;
  for (unsigned a = 0; a < 4; ++a) {
    od[a] = out.dim(a);
    empty = empty || od[a] == 0;
  }
  for (unsigned a = 0; a < 4 && !empty; ++a) {
    // A kept dim may be smaller than the input's, in which case only the leading part is computed.
    // A reduced dim may exceed 1, but only its index 0 is written.
    if (reduced[a] ? od[a] < 1 : od[a] > in_dims[a]) {
      NN_LOG("%s:265:ERROR:Reduce output dim %u is %u, input %u\n", a, od[a], in_dims[a]);
      return -1;
    }
  }
  if (empty) return 0;
  long o[4];
  for (o[0] = 0; o[0] < (reduced[0] ? 1 : long(od[0])); ++o[0])
    for (o[1] = 0; o[1] < (reduced[1] ? 1 : long(od[1])); ++o[1])
      for (o[2] = 0; o[2] < (reduced[2] ? 1 : long(od[2])); ++o[2])
        for (o[3] = 0; o[3] < (reduced[3] ? 1 : long(od[3])); ++o[3]) {
          long const* oc = o;
          if constexpr (generic) {
            Interface const* ii = in.interface();
            const float r = reduce_region<Op>(oc, reduced, in_dims,
                                              [&](long const* c) { return ii->read_float(in.element_addr(4, c)); });
            out.interface()->write_float(out.element_addr(4, oc), r);
          } else {
            const float r = reduce_region<Op>(oc, reduced, in_dims, [&](long const* c) { return *in.element_ptr(4, c); });
            *out.element_ptr(4, oc) = r;
          }
        }
  return 0;
}

using PlanT = ConcreteTensor<Int32>;

// The plan words as 64-bit products; counts of 0 or below run no loop.
int reduce_sum_test(FlatF& out, FlatF const& in, PlanT const& plan) {
  if (plan.total_storage_elements() < 5) {
    NN_LOG("%s:296:ERROR:reduction plan has %u words, needs 5\n", plan.total_storage_elements());
    return -1;
  }
  int64_t w[5];
  for (unsigned i = 0; i < 5; ++i) w[i] = plan.data_ptr()[i] > 0 ? plan.data_ptr()[i] : 0;
  // K0 counts only when K2 is 1; otherwise it is taken as 1, which agrees with every row
  // plan_words can produce.
  const bool k2_one = plan.data_ptr()[4] == 1;
  const int64_t K0 = k2_one ? w[0] : 1;
  // Five factors of up to 31 bits each can overflow 64-bit integers, hence the floating-point
  // products for the size check.
  const long double reads_ld = (long double)K0 * w[1] * w[2] * w[3] * w[4];
  const long double writes_ld = (long double)K0 * w[2] * w[4];
  if (reads_ld > (long double)in.total_storage_elements() || writes_ld > (long double)out.total_storage_elements()) {
    NN_LOG("%s:306:ERROR:reduction plan %d %d %d %d %d does not fit input %u / output %u\n", int(plan.data_ptr()[0]),
           int(plan.data_ptr()[1]), int(plan.data_ptr()[2]), int(plan.data_ptr()[3]), int(plan.data_ptr()[4]),
           in.total_storage_elements(), out.total_storage_elements());
    return -1;
  }
  float* o = out.data_ptr();
  float const* x = in.data_ptr();
  const int32_t R0 = int32_t(w[1]), K1 = int32_t(w[2]), R1 = int32_t(w[3]), K2 = int32_t(w[4]);
  if (k2_one) {
    kdu::reduce::planned_sum_k2_one(o, x, int32_t(K0), R0, K1, R1);
    return 0;
  }
  // This callable receives no K0, because it is 1 on this path.
  kdu::reduce::planned_sum_lanes()(o, x, R0, K1, R1, K2);
  return 0;
}

int reduce_sum_impl(FlatF&, FlatF const&, PlanT const&) { return 0; }

// F serves only to derive the signature text; the row itself holds two null pointers and no
// address of the function.
template <kora::fixed_string Variant, auto F>
constexpr kora::op_table_row factoryless(char const* name) {
  return kora::op_table_row{nullptr, nullptr, name, kora::op_signature<Variant, F>::value.data()};
}

// The op-table macros take the implementation by name.
constexpr auto& max_g = reduce_impl<Tensor, Tensor, Max_operation<float>>;
constexpr auto& max_f = reduce_impl<FlatF, FlatF, Max_operation<float>>;
constexpr auto& min_g = reduce_impl<Tensor, Tensor, Min_operation<float>>;
constexpr auto& min_f = reduce_impl<FlatF, FlatF, Min_operation<float>>;
constexpr auto& sum_g = reduce_impl<Tensor, Tensor, Sum_operation<float const>>;
constexpr auto& sum_f = reduce_impl<FlatF, FlatF, Sum_operation<float const>>;
constexpr auto& mean_g = reduce_impl<Tensor, Tensor, Mean_operation<float const>>;
constexpr auto& mean_f = reduce_impl<FlatF, FlatF, Mean_operation<float const>>;
constexpr auto& prod_g = reduce_impl<Tensor, Tensor, Prod_operation<float>>;
constexpr auto& prod_f = reduce_impl<FlatF, FlatF, Prod_operation<float>>;
constexpr auto& sq_g = reduce_impl<Tensor, Tensor, SumSquared_operation<float const>>;
constexpr auto& sq_f = reduce_impl<FlatF, FlatF, SumSquared_operation<float const>>;

// Each reduction has a generic row (_g) and a flat float row (_f) under the same operator name,
// told apart by their tensor types.
constexpr kora::op_table_row kReduceOps[] = {
    OP_TABLE_ENTRY("z::Max", "Max", max_g),
    OP_TABLE_ENTRY("z::Max", "Max", max_f),
    OP_TABLE_ENTRY("z::Min", "Min", min_g),
    OP_TABLE_ENTRY("z::Min", "Min", min_f),
    OP_TABLE_ENTRY("z::Sum", "Sum", sum_g),
    OP_TABLE_ENTRY("z::Sum", "Sum", sum_f),
    OP_TABLE_ENTRY("z::Mean", "Mean", mean_g),
    OP_TABLE_ENTRY("z::Mean", "Mean", mean_f),
    OP_TABLE_ENTRY("z::Prod", "Prod", prod_g),
    OP_TABLE_ENTRY("z::Prod", "Prod", prod_f),
    OP_TABLE_ENTRY("z::SumSquared", "SumSquared", sq_g),
    OP_TABLE_ENTRY("z::SumSquared", "SumSquared", sq_f),
    OP_TABLE_ENTRY("z::reduce_sum", "reduce_sum", reduce_sum_impl),
    OP_TABLE_ENTRY("z::reduce_sum_inner", "reduce_sum_inner", reduce_sum_test),
    factoryless<"plan_reduction", &kdu::reduce::plan_reduction_impl>("z::plan_reduction"),
};

}  // namespace

KDU_OP_TABLE(reduce, kReduceOps);
