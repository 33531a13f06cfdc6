// Rewrite-time helpers of the reference convolution and matrix-multiply op
// files (conv_rewrite.h). Messages carry the unit of the op file each helper
// belongs to.
#include "conv_rewrite.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "ref_tensor_access.h"
#include "saturate.h"

namespace kdu_rewrite {

namespace {

// The node's values [0, 0, 0, j] for j below its output dims[3]; false for
// a node without a readable tensor.
bool row_values(OpDef const& n, std::vector<float>& v) {
  v.clear();
  Tensor const* t = n.get_tensor();
  const uint32_t count = n.output_def.rank >= 4 ? n.output_def.dims[3] : (n.output_def.rank == 0 ? 1u : 0u);
  if (t == nullptr || !kdu_ref::holds_row(*t, count)) return false;
  for (uint32_t j = 0; j < count; ++j) v.push_back(kdu_ref::row_value(*t, long(j)));
  return true;
}

// Element idx of a constant node's tensor, when it has one.
bool value_at(OpDef const& n, long const (&idx)[4], float& v) {
  Tensor const* t = n.get_tensor();
  if (t == nullptr || t->interface() == nullptr) return false;
  if (t->rank() != 0) {
    if (t->rank() != 4) return false;
    for (unsigned i = 0; i < 4; ++i)
      if (idx[i] >= long(t->dim(i))) return false;
  }
  void* p = t->element_addr(t->rank(), idx);
  if (p == nullptr) return false;
  v = t->interface()->read_float(p);
  return true;
}

kora::GraphOpDefs& defs_of(OpDef const& n) { return kora::graph_opdefs(*n.graph); }

void log_unit(char const* unit, int line, char const* text) {
  std::printf("%s:%d:ERROR:%s\n", unit, line, text);
  std::fflush(stdout);
}

// Values at the given indices as int32 (truncated); false (after the
// message) when any is missing.
bool ints_at(OpDef const& n, std::vector<std::array<long, 4>> const& at, std::vector<int32_t>& out, char const* unit,
             int line, char const* text) {
  out.clear();
  for (auto const& i : at) {
    const long idx[4] = {i[0], i[1], i[2], i[3]};
    float v;
    if (!value_at(n, idx, v)) {
      log_unit(unit, line, text);
      return false;
    }
    out.push_back(kora::sat_trunc<int32_t>(v));
  }
  return true;
}

}  // namespace

OpRef conv_per_channel_scale(OpDef const& values, OpDef const& step_of, OpDef const& max_of) {
  std::vector<float> v, mx;
  row_values(values, v);
  row_values(max_of, mx);
  float m = 0.0f;
  for (float x : mx) m = std::max(m, x);
  const float t = step_of.output_def.stepsize;
  std::vector<float> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = t * m * v[i];
  return defs_of(values).gen_Const_1D_array_float_from_data(values, out.data(), unsigned(out.size()));
}

OpRef conv_largest_value(OpDef const& node) {
  std::vector<float> v;
  row_values(node, v);
  float m = 0.0f;
  for (float x : v) m = std::max(m, x);
  return defs_of(node).gen_Const_1D_array_float_from_data(node, &m, 1);
}

OpRef conv_bias_scale(OpDef const& node) {
  std::vector<float> v;
  row_values(node, v);
  float s = -std::numeric_limits<float>::infinity();
  if (!v.empty()) {
    float M = 0.0f;
    for (float x : v) M = std::max(M, std::fabs(x));
    s = (8.0f * M + 8.0f * M) * std::ldexp(1.0f, -32);
  }
  return defs_of(node).gen_Const_1D_array_float_from_data(node, &s, 1);
}

bool conv_fits_four_bits(OpDef const& node, int32_t p) {
  auto const* d = static_cast<unsigned char const*>(node.const_data_ptr());
  const unsigned n = node.const_data_len();
  for (unsigned i = 0; i < n; ++i)
    if (int32_t(d[i]) < p - 8 || int32_t(d[i]) > p + 7) return false;
  return true;
}

float conv3d_cost(OpDef const& node) { return node.output_def.rank == 5 ? 4294967296.0f : 1125899906842624.0f; }

OpRef conv3d_pad_constant(OpDef const& pad) {
  std::vector<int32_t> v;
  if (!ints_at(pad, {{0, 0, 1, 0}, {0, 0, 1, 1}, {0, 0, 2, 0}, {0, 0, 2, 1}}, v, "conv3d", 349,
               "Cannot get values of pad tensor!"))
    return OpRef(0);
  return defs_of(pad).gen_Const_2D_array_int32_from_data(pad, v.data(), 4, 2);
}

OpRef conv3d_dilation_constant(OpDef const& dilation) {
  std::vector<int32_t> v;
  if (!ints_at(dilation, {{0, 0, 0, 1}, {0, 0, 0, 2}}, v, "conv3d", 367, "Cannot get values of dilation tensor!"))
    return OpRef(0);
  return defs_of(dilation).gen_Const_1D_array_int32_from_data(dilation, v.data(), 2);
}

OpRef conv3d_out_depth_constant(OpDef const& depth) {
  std::vector<int32_t> v;
  if (!ints_at(depth, {{0, 0, 0, 0}}, v, "conv3d", 381, "Cannot get values of out depth tensor!")) return OpRef(0);
  const int32_t d[4] = {0, 0, 0, v[0]};
  return defs_of(depth).gen_Const_1D_array_int32_from_data(depth, d, 4);
}

OutputDef matmul_2d_output_shape(OutputDef const& a, OutputDef const& b) {
  OutputDef o = a;
  uint64_t prod = 1;
  for (uint32_t i = 0; i < a.rank && i < 8; ++i) prod *= a.dims[i];
  const uint32_t n = b.rank >= 4 ? b.dims[3] : 0;
  o.rank = 4;
  for (uint32_t& d : o.dims) d = 0;
  o.dims[0] = o.dims[1] = 1;
  o.dims[2] = n == 0 ? 0 : uint32_t(prod / n);
  o.dims[3] = n;
  return o;
}

OutputDef matmul_batch_output_shape(OutputDef const& a, OutputDef const& b) {
  OutputDef o = a;
  o.rank = 4;
  for (uint32_t i = 4; i < 8; ++i) o.dims[i] = 0;
  o.dims[0] = std::max(a.dims[0], b.dims[0]);
  o.dims[1] = std::max(a.dims[1], b.dims[1]);
  return o;
}

OpRef matmul_q31_multipliers(OpDef const& ratios) {
  std::vector<float> v;
  row_values(ratios, v);
  std::vector<int32_t> m(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    const double r = std::nearbyint(double(v[i]) * 2147483648.0);
    m[i] = !(r > 0.0) ? 0 : r >= 2147483647.0 ? 0x7FFFFFFF : int32_t(r);
  }
  return defs_of(ratios).gen_Const_1D_array_int32_from_data(ratios, m.data(), unsigned(m.size()));
}

}  // namespace kdu_rewrite
