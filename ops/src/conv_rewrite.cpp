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
  // Cleared first, so a failed read leaves v empty. The scale helpers ignore the returned flag and
  // go by the vector's size.
  v.clear();
  Tensor const* t = n.get_tensor();
  // Rank 4 or more takes dims[3], rank 0 counts as a single value, and ranks 1 to 3 give a count
  // of 0.
  const uint32_t count = n.output_def.rank >= 4 ? n.output_def.dims[3] : (n.output_def.rank == 0 ? 1u : 0u);
  if (t == nullptr || !kdu_ref::holds_row(*t, count)) return false;
  for (uint32_t j = 0; j < count; ++j) v.push_back(kdu_ref::row_value(*t, long(j)));
  return true;
}

// Element idx of a constant node's tensor, when it has one.
bool value_at(OpDef const& n, long const (&idx)[4], float& v) {
  Tensor const* t = n.get_tensor();
  if (t == nullptr || t->interface() == nullptr) return false;
  // A rank 0 tensor skips the bounds check. For rank 4 only the upper bound is tested, so callers
  // must pass non-negative indices. v stays untouched on failure.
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

// New constants are generated through the graph that owns n, so n.graph must not be null.
kora::GraphOpDefs& defs_of(OpDef const& n) { return kora::graph_opdefs(*n.graph); }

void log_unit(char const* unit, int line, char const* text) {
  std::printf("%s:%d:ERROR:%s\n", unit, line, text);
  // Flushed at once, so the message is out even if the process ends right after.
  std::fflush(stdout);
}

// Values at the given indices as int32 (truncated); false (after the
// message) when any is missing.
bool ints_at(OpDef const& n, std::vector<std::array<long, 4>> const& at, std::vector<int32_t>& out, char const* unit,
             int line, char const* text) {
  // Reading stops at the first missing value, after one message. out may then hold a partial list,
  // so callers must return without using it.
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

// Scales values by the step size of step_of times the largest entry of max_of. With step 0.5,
// largest 4 and values {1, 2} the constant is {2, 4}.
OpRef conv_per_channel_scale(OpDef const& values, OpDef const& step_of, OpDef const& max_of) {
  std::vector<float> v, mx;
  row_values(values, v);
  row_values(max_of, mx);
  // Starting at 0 makes 0 the floor: negative or unreadable maxima leave m at 0.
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
  // The search starts at 0, so a node with only negative values, or none, yields 0 and not its
  // true maximum.
  float m = 0.0f;
  for (float x : v) m = std::max(m, x);
  return defs_of(node).gen_Const_1D_array_float_from_data(node, &m, 1);
}

OpRef conv_bias_scale(OpDef const& node) {
  std::vector<float> v;
  row_values(node, v);
  // Negative infinity is what the constant holds when no values could be read; an all-zero row
  // gives 0 instead.
  float s = -std::numeric_limits<float>::infinity();
  if (!v.empty()) {
    float M = 0.0f;
    for (float x : v) M = std::max(M, std::fabs(x));
    // Equals 16 * M / 2^32, that is M / 2^28. Values {-2, 1} give M = 2 and a scale of 2^-27.
    s = (8.0f * M + 8.0f * M) * std::ldexp(1.0f, -32);
  }
  return defs_of(node).gen_Const_1D_array_float_from_data(node, &s, 1);
}

// True when all bytes, less p, fit a signed four-bit value of -8 to 7. For p = 128 that means
// bytes 120 to 135. Empty data passes, and the data pointer is then not read.
bool conv_fits_four_bits(OpDef const& node, int32_t p) {
  auto const* d = static_cast<unsigned char const*>(node.const_data_ptr());
  const unsigned n = node.const_data_len();
  for (unsigned i = 0; i < n; ++i)
    if (int32_t(d[i]) < p - 8 || int32_t(d[i]) > p + 7) return false;
  return true;
}

// The costs are 2^32 for rank 5 and 2^50 otherwise, both exact in a float, so a rank 5 node is
// 2^18 times cheaper.
float conv3d_cost(OpDef const& node) { return node.output_def.rank == 5 ? 4294967296.0f : 1125899906842624.0f; }

OpRef conv3d_pad_constant(OpDef const& pad) {
  std::vector<int32_t> v;
  // Takes columns 0 and 1 of rows 1 and 2 and leaves out row 0, giving four values in two rows. A
  // failed read returns OpRef(0).
  if (!ints_at(pad, {{0, 0, 1, 0}, {0, 0, 1, 1}, {0, 0, 2, 0}, {0, 0, 2, 1}}, v, "conv3d", 349,
               "Cannot get values of pad tensor!"))
    return OpRef(0);
  return defs_of(pad).gen_Const_2D_array_int32_from_data(pad, v.data(), 4, 2);
}

OpRef conv3d_dilation_constant(OpDef const& dilation) {
  std::vector<int32_t> v;
  // Only elements 1 and 2 of the last axis are used; element 0 is neither read nor checked.
  if (!ints_at(dilation, {{0, 0, 0, 1}, {0, 0, 0, 2}}, v, "conv3d", 367, "Cannot get values of dilation tensor!"))
    return OpRef(0);
  return defs_of(dilation).gen_Const_1D_array_int32_from_data(dilation, v.data(), 2);
}

OpRef conv3d_out_depth_constant(OpDef const& depth) {
  std::vector<int32_t> v;
  if (!ints_at(depth, {{0, 0, 0, 0}}, v, "conv3d", 381, "Cannot get values of out depth tensor!")) return OpRef(0);
  // The single depth goes into the last of four slots, so 5 becomes {0, 0, 0, 5}.
  const int32_t d[4] = {0, 0, 0, v[0]};
  return defs_of(depth).gen_Const_1D_array_int32_from_data(depth, d, 4);
}

// ---- transposed 2-D convolution ----

namespace {

// Element 0 is the height stride and element 1 the width stride. On failure sh and sw stay unset,
// so callers must return before using them.
bool stride_of(OpDef const& n, int line, int32_t& sh, int32_t& sw) {
  std::vector<int32_t> v;
  if (!ints_at(n, {{0, 0, 0, 0}, {0, 0, 0, 1}}, v, "transpose_conv2d", line, "Cannot get values of stride tensor!"))
    return false;
  sh = v[0], sw = v[1];
  return true;
}

// Rounds up to a multiple of 32: 1 and 32 give 32, 33 gives 64, and 0 stays 0.
uint32_t round32(uint32_t d) { return (d + 31u) / 32u * 32u; }

// Copies like first so its other fields, such as stepsize, carry over, then clears the dims so no
// old size remains beyond the fourth.
OutputDef rank4(uint32_t d0, uint32_t d1, uint32_t d2, uint32_t d3, OutputDef const& like) {
  OutputDef o = like;
  o.rank = 4;
  for (uint32_t& d : o.dims) d = 0;
  o.dims[0] = d0, o.dims[1] = d1, o.dims[2] = d2, o.dims[3] = d3;
  return o;
}

// n is the total number of values, not the row length: 8 values in 4 rows make before/after pairs
// for four dimensions.
OpRef int_constant(OpDef const& model, int32_t const* v, unsigned n, unsigned rows) {
  return defs_of(model).gen_Const_2D_array_int32_from_data(model, v, n, rows);
}

}  // namespace

// Decides whether depth is rounded up to 32. Stride 1x1 never pads, 2x2 pads from depth 8, 4x4
// from depth 3, and any other stride, unequal ones included, always pads. The pad constants and
// the shape helpers both ask here, so a changed threshold reaches both.
bool tconv2d_channel_pad(int32_t sh, int32_t sw, uint32_t depth) {
  if (sh == 1 && sw == 1) return false;
  if (sh == 2 && sw == 2) return depth > 7;
  if (sh == 4 && sw == 4) return depth > 2;
  return true;
}

// Filter size divided by stride, rounded up; k = 7 and s = 2 give 4. With small set the result is
// raised to 3 or 5, so 4 becomes 5, while 6 and above stay. A stride of 0 returns k, avoiding a
// division by zero.
uint32_t tconv2d_steps(uint32_t k, uint32_t s, bool small) {
  const uint32_t q = s == 0 ? k : (k + s - 1) / s;
  if (!small) return q;
  return q <= 3 ? 3u : std::max(q, 5u);
}

OpRef tconv2d_act_pad_constant(OpDef const& stride, OutputDef const& filter, bool small) {
  int32_t sh, sw;
  if (!stride_of(stride, 68, sh, sw)) return OpRef(0);
  // Pads by steps - 1 on both sides. Raising the stride to at least 1 keeps a negative one from
  // becoming a huge unsigned value.
  const int32_t kh = int32_t(tconv2d_steps(filter.dims[0], uint32_t(std::max(sh, 1)), small)) - 1;
  const int32_t kw = int32_t(tconv2d_steps(filter.dims[1], uint32_t(std::max(sw, 1)), small)) - 1;
  const uint32_t d = filter.dims[3];
  const int32_t cp = tconv2d_channel_pad(sh, sw, d) ? int32_t(round32(d) - d) : 0;
  const int32_t v[8] = {0, 0, kh, kh, kw, kw, 0, cp};
  return int_constant(stride, v, 8, 4);
}

OutputDef tconv2d_padded_act_shape(OutputDef const& act, OpDef const& stride, OutputDef const& filter, bool small) {
  int32_t sh, sw;
  if (!stride_of(stride, 68, sh, sw)) return act;
  OutputDef o = act;
  // Must grow by the same steps - 1 per side as the pad constant. A filter of 4 at stride 2, small
  // unset, has 2 steps, so height 10 becomes 12.
  o.dims[1] += 2 * (tconv2d_steps(filter.dims[0], uint32_t(std::max(sh, 1)), small) - 1);
  o.dims[2] += 2 * (tconv2d_steps(filter.dims[1], uint32_t(std::max(sw, 1)), small) - 1);
  if (tconv2d_channel_pad(sh, sw, act.dims[3])) o.dims[3] = round32(act.dims[3]);
  return o;
}

OpRef tconv2d_depth_pad_constant(OpDef const& stride, uint32_t depth) {
  int32_t sh, sw;
  if (!stride_of(stride, 174, sh, sw)) return OpRef(0);
  // Only the end of the depth axis is padded. Stride 4x4 with depth 3 adds 29, matching the depth
  // of 32 that tconv2d_depth_padded_shape reports.
  const int32_t cp = tconv2d_channel_pad(sh, sw, depth) ? int32_t(round32(depth) - depth) : 0;
  const int32_t v[8] = {0, 0, 0, 0, 0, 0, 0, cp};
  return int_constant(stride, v, 8, 4);
}

OutputDef tconv2d_depth_padded_shape(OutputDef const& shape, OpDef const& stride) {
  int32_t sh, sw;
  if (!stride_of(stride, 220, sh, sw)) return shape;
  OutputDef o = shape;
  if (tconv2d_channel_pad(sh, sw, shape.dims[3])) o.dims[3] = round32(shape.dims[3]);
  return o;
}

OpRef tconv2d_s2b_pad_constant(OpDef const& block, OutputDef const& act) {
  std::vector<int32_t> b;
  if (!ints_at(block, {{0, 0, 0, 0}, {0, 0, 0, 1}}, b, "transpose_conv2d", 263,
               "Cannot get values of SpaceToBatch block tensor!") ||
      b[0] <= 0 || b[1] <= 0)
    return OpRef(0);
  const int32_t H = int32_t(act.dims[1]), W = int32_t(act.dims[2]);
  // Trailing pad up to the next multiple of the block: height 5 with block 2 gets 1. The outer
  // modulo turns a full block into 0 when the size already divides evenly.
  const int32_t v[4] = {0, (b[0] - H % b[0]) % b[0], 0, (b[1] - W % b[1]) % b[1]};
  return int_constant(block, v, 4, 2);
}

std::array<int32_t, 4> tconv2d_pads_as_shape(OpDef const& pad) {
  Tensor const* t = pad.get_tensor();
  if (t == nullptr) {
    log_unit("transpose_conv2d", 288, "Cannot get values of pad tensor!");
    return {0, 0, 0, 0};
  }
  std::vector<int32_t> v;
  // A rank other than 4 counts as 0 rows and so ends in the invalid format message.
  const uint32_t rows = t->rank() == 4 ? t->dim(2) : 0;
  if (rows == 2 && ints_at(pad, {{0, 0, 0, 0}, {0, 0, 0, 1}}, v, "transpose_conv2d", 288,
                           "Cannot get values of pad tensor!"))
    return {0, v[0], v[1], 0};
  if (rows == 4 && ints_at(pad, {{0, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 2, 0}, {0, 0, 3, 0}}, v, "transpose_conv2d", 288,
                           "Cannot get values of pad tensor!"))
    return {v[0], v[1], v[2], v[3]};
  // Skipped for 2 or 4 rows, where a failed read has already logged its own message. Zeros are
  // returned either way.
  if (rows != 2 && rows != 4) log_unit("transpose_conv2d", 301, "INVALID PAD TENSOR FORMAT!");
  return {0, 0, 0, 0};
}

OutputDef tconv2d_valid_shape(OutputDef const& act, OutputDef const& filter) {
  // Size without padding: height 12 and filter 3 leave 10. The arithmetic is unsigned, so the
  // filter must not exceed the input.
  return rank4(act.dims[0], act.dims[1] - filter.dims[0] + 1, act.dims[2] - filter.dims[1] + 1, filter.dims[3], act);
}

// Amounts that bring the filter to 3x3, or to 5x5 once either side is above 3. 2x3 gives {1, 0},
// 4x2 gives {1, 3}, and 7x3 gets none.
std::array<uint32_t, 2> tconv2d_filter_pad(uint32_t kh, uint32_t kw) {
  if (kh <= 3 && kw <= 3) return {3 - kh, 3 - kw};
  if (kh <= 5 && kw <= 5) return {5 - kh, 5 - kw};
  return {0, 0};
}

OutputDef tconv2d_filter_padded_shape(OutputDef const& filter) {
  // The same amount on both: the one the filter rows take.
  const uint32_t p = tconv2d_filter_pad(filter.dims[0], filter.dims[1])[0];
  OutputDef o = filter;
  o.dims[0] += p;
  o.dims[1] += p;
  return o;
}

OpRef tconv2d_filter_pad_constant(OpDef const& model, OutputDef const& filter) {
  const auto p = tconv2d_filter_pad(filter.dims[0], filter.dims[1]);
  // Pads only after the data in the first two dimensions; the last two stay as they are.
  const int32_t v[8] = {0, int32_t(p[0]), 0, int32_t(p[1]), 0, 0, 0, 0};
  return int_constant(model, v, 8, 4);
}

OutputDef tconv2d_d2s_shape(OutputDef const& act, OutputDef const& filter, OpDef const& block) {
  std::vector<int32_t> b;
  if (!ints_at(block, {{0, 0, 0, 0}, {0, 0, 0, 1}}, b, "transpose_conv2d", 394,
               "Cannot get values of d2s block size tensor!") ||
      b[0] <= 0 || b[1] <= 0)
    return act;
  const uint32_t b0 = uint32_t(b[0]), b1 = uint32_t(b[1]);
  // The unpadded convolution size is multiplied by the block while depth is divided by its area.
  // Height 12, filter 3 and block 2 give 20, and filter depth 32 gives 8.
  return rank4(act.dims[0], (act.dims[1] - filter.dims[0] + 1) * b0, (act.dims[2] - filter.dims[1] + 1) * b1,
               filter.dims[3] / (b0 * b1), act);
}

OutputDef tconv2d_result_shape(OutputDef const& padded, OutputDef const& filter, OpDef const& stride) {
  int32_t sh, sw;
  if (!stride_of(stride, 419, sh, sw) || sh <= 0 || sw <= 0) return padded;
  if (sh == 1 && sw == 1) return tconv2d_valid_shape(padded, filter);
  const int64_t KH = filter.dims[0], KW = filter.dims[1];
  // Padding that brings the filter up to a multiple of the stride; it is taken off the result
  // again below.
  const int64_t pH = (sh - KH % sh) % sh, pW = (sw - KW % sw) % sw;
  // For padded height 12, filter 3 and stride 2, pH is 1 and the height is (13 - 2) * 2 - 1 = 21.
  // Signed 64-bit arithmetic lets a negative size show, which is then clamped to 0.
  const int64_t h = (int64_t(padded.dims[1]) + 1 - (KH + pH) / sh) * sh - pH;
  const int64_t w = (int64_t(padded.dims[2]) + 1 - (KW + pW) / sw) * sw - pW;
  return rank4(padded.dims[0], uint32_t(std::max<int64_t>(h, 0)), uint32_t(std::max<int64_t>(w, 0)), filter.dims[3],
               padded);
}

OpRef tconv2d_crop_constant(OpDef const& padding, OpDef const& stride, OutputDef const& rewritten,
                            OutputDef const& target) {
  std::vector<int32_t> p;
  if (!ints_at(padding, {{0, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 1, 0}, {0, 0, 1, 1}}, p, "transpose_conv2d", 464,
               "Cannot get values of padding tensor!"))
    return OpRef(0);
  int32_t sh, sw;
  if (!stride_of(stride, 500, sh, sw)) return OpRef(0);
  int32_t lead[2] = {p[0], p[2]}, trail[2] = {p[1], p[3]};
  for (int k = 0; k < 2; ++k) {
    // Surplus left after the requested crop, split with the odd unit trailing. Rewritten 21,
    // target 16 and padding 1 and 1 leave 3, so the crop becomes 2 and 3. With no surplus the
    // padding stands.
    const int64_t e = int64_t(rewritten.dims[1 + k]) - (int64_t(target.dims[1 + k]) + lead[k] + trail[k]);
    if (e > 0) lead[k] += int32_t(e / 2), trail[k] += int32_t(e - e / 2);
  }
  // Depth added by rounding is cropped from the end: 32 against a target of 20 removes 12.
  const int64_t de = int64_t(rewritten.dims[3]) - int64_t(target.dims[3]);
  const int32_t v[8] = {0, 0, lead[0], trail[0], lead[1], trail[1], 0, de > 0 ? int32_t(de) : 0};
  return int_constant(padding, v, 8, 4);
}

OpRef tconv2d_block_count_constant(OpDef const& stride) {
  int32_t sh, sw;
  if (!stride_of(stride, 524, sh, sw)) return OpRef(0);
  // The last slot holds the number of positions in a stride block, 4 for stride 2x2.
  const int32_t v[4] = {0, 0, 0, sh * sw};
  return defs_of(stride).gen_Const_1D_array_int32_from_data(stride, v, 4);
}

OutputDef matmul_2d_output_shape(OutputDef const& a, OutputDef const& b) {
  OutputDef o = a;
  // 64 bits, so that multiplying the dims does not wrap at 32 bits.
  uint64_t prod = 1;
  for (uint32_t i = 0; i < a.rank && i < 8; ++i) prod *= a.dims[i];
  const uint32_t n = b.rank >= 4 ? b.dims[3] : 0;
  o.rank = 4;
  for (uint32_t& d : o.dims) d = 0;
  o.dims[0] = o.dims[1] = 1;
  // A zero last dimension in b, or a rank below 4, gives 0 here instead of dividing by zero.
  o.dims[2] = n == 0 ? 0 : uint32_t(prod / n);
  o.dims[3] = n;
  return o;
}

OutputDef matmul_batch_output_shape(OutputDef const& a, OutputDef const& b) {
  OutputDef o = a;
  o.rank = 4;
  for (uint32_t i = 4; i < 8; ++i) o.dims[i] = 0;
  // Taking the larger size matches broadcasting as long as the two are equal or one is 1: 1 and 4
  // give 4.
  o.dims[0] = std::max(a.dims[0], b.dims[0]);
  o.dims[1] = std::max(a.dims[1], b.dims[1]);
  return o;
}

OpRef matmul_q31_multipliers(OpDef const& ratios) {
  std::vector<float> v;
  row_values(ratios, v);
  std::vector<int32_t> m(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    // Scales by 2^31 in double, which holds the product exactly before rounding; 0.5 becomes
    // 1073741824.
    const double r = std::nearbyint(double(v[i]) * 2147483648.0);
    // The negated test also sends NaN to 0, along with negatives. Ratios of 1.0 or more saturate
    // at 0x7FFFFFFF. Both limits come before the cast, because converting an out-of-range double
    // to int32_t is undefined.
    m[i] = !(r > 0.0) ? 0 : r >= 2147483647.0 ? 0x7FFFFFFF : int32_t(r);
  }
  return defs_of(ratios).gen_Const_1D_array_int32_from_data(ratios, m.data(), unsigned(m.size()));
}

}  // namespace kdu_rewrite
