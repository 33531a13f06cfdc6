// Shape functions of replacements and the shape nodes made from them.
#include "rewrite/shape_functions.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "graph/graph.h"
#include "rewrite/constant_read.h"
#include "saturate.h"
#include "tensor/tensor.h"

namespace kora {

// ---- shape nodes ----

OpRef GraphOptContext::shapefn_adapt_result(OpDef const& d, QuickShape const& shape) {
  const unsigned rank = shape.rank < 8 ? shape.rank : 8;
  return gen_Shape_in_graph(d, int(rank), shape.dims);
}

OpRef GraphOptContext::gen_Shape_immed(OpDef const& d, std::vector<unsigned> const& dims) {
  if (dims.size() > 8) throw std::invalid_argument("shape rank above 8");
  // data() of an empty vector may be null, so rank 0 is passed with the address of one zero
  // instead.
  const unsigned zero = 0;
  return gen_Shape_in_graph(d, int(dims.size()), dims.empty() ? &zero : dims.data());
}

namespace {

OpDef const& node_of(Replacement& rp, OpRef const& r) { return r.dereference(rp.ctx); }

QuickShape shape_of(Replacement& rp, OpRef const& r) {
  OutputDef const& o = node_of(rp, r).output_def;
  QuickShape s;
  s.rank = o.rank < 8 ? o.rank : 8;
  // All eight dims are copied, also those past the rank, because callers index fixed positions
  // such as dims[1] and dims[2] without looking at the rank.
  for (unsigned i = 0; i < 8; ++i) s.dims[i] = o.dims[i];
  return s;
}

// Takes signed 64-bit values so that callers can compute without wrapping; the narrowing to 32
// bits happens only here.
QuickShape rank4(int64_t d0, int64_t d1, int64_t d2, int64_t d3) {
  QuickShape s;
  s.rank = 4;
  s.dims[0] = uint32_t(d0);
  s.dims[1] = uint32_t(d1);
  s.dims[2] = uint32_t(d2);
  s.dims[3] = uint32_t(d3);
  return s;
}

[[noreturn]] void element_missing() { throw std::runtime_error("constant element not found"); }

float elem_f(Replacement& rp, OpRef const& r, int i, int j) {
  const std::pair<float, bool> v = getconst_float_impl(rp.graph(), node_of(rp, r), i, j);
  // A missing element is an error here and not a zero, so a shape is never built from a value that
  // was not found.
  if (!v.second) element_missing();
  return v.first;
}

bool is_int32_const(OpDef const& d) {
  Tensor const* t = d.get_tensor();
  return t != nullptr && t->get_dtype_intfc().dtype == DType::Int32;
}

// "int": truncated toward zero (int32 constants exactly).
int32_t elem_i(Replacement& rp, OpRef const& r, int i, int j) {
  OpDef const& d = node_of(rp, r);
  // Reading int32 through float would lose large values: 16777217 would come back as 16777216.
  if (is_int32_const(d)) {
    const std::pair<int, bool> v = getconst_int_impl(rp.graph(), d, i, j);
    if (!v.second) element_missing();
    return v.first;
  }
  return sat_trunc<int32_t>(elem_f(rp, r, i, j));
}

// "uint": the same, negative values as 0.
uint32_t elem_u(Replacement& rp, OpRef const& r, int i, int j) {
  OpDef const& d = node_of(rp, r);
  if (is_int32_const(d)) {
    // Negative int32 values are cut to 0 explicitly, since a plain cast would wrap them to huge
    // dims.
    const int32_t v = elem_i(rp, r, i, j);
    return v < 0 ? 0u : uint32_t(v);
  }
  return sat_trunc<uint32_t>(elem_f(rp, r, i, j));
}

// Rows of a table constant: its dim at rank - 2.
unsigned table_rows(Replacement& rp, OpRef const& pads) {
  Tensor const* t = node_of(rp, pads).get_tensor();
  if (t == nullptr) element_missing();
  const unsigned r = t->rank();
  // A table of rank below 2 has no rows, so the callers' loops leave the shape as it is. The limit
  // of 8 keeps their writes inside dims.
  const unsigned rows = r >= 2 ? t->dim(r - 2) : 0;
  if (rows > 8) throw std::out_of_range("pad table rows");
  return rows;
}

unsigned axis_index(int axis) {
  // Negative axes are not counted from the end; they throw like those from 8 up.
  if (axis < 0 || axis >= 8) throw std::out_of_range("split axis");
  return unsigned(axis);
}

int64_t ceil_div(uint32_t a, uint32_t b) {
  if (b == 0) throw std::invalid_argument("zero stride");
  // The sum is made in 64 bits, so a dim near 2^32 does not wrap. 7 over 2 gives 4.
  return int64_t((uint64_t(a) + b - 1) / b);
}

int64_t checked_div(int64_t a, int64_t b) {
  if (b == 0) throw std::invalid_argument("zero block size");
  return a / b;
}

// Total SAME pad of one axis: max(f - n + (ceil(n / s) - 1) * s, 0).
int64_t same_total(uint32_t n, uint32_t f, uint32_t s) {
  // With n 7, f 3 and s 2 there are 4 steps, so 3 - 7 + 6 = 2. With n 8 and f 1 the result is 1 -
  // 8 + 6 = -1, meaning that the window already fits, and 0 is returned.
  const int64_t t = int64_t(f) - int64_t(n) + (ceil_div(n, s) - 1) * int64_t(s);
  return t > 0 ? t : 0;
}

// The window extents come in as numbers because filters and pooling windows keep them in different
// dims. The strides are dims 1 and 2 of the stride node's shape, not values of a constant.
QuickShape same_padded(Replacement& rp, OpRef const& in, uint32_t fh, uint32_t fw, OpRef const& stride) {
  QuickShape s = shape_of(rp, in);
  const QuickShape st = shape_of(rp, stride);
  const uint32_t h = s.dims[1], w = s.dims[2];
  s.dims[1] = uint32_t(h + same_total(h, fh, st.dims[1]));
  s.dims[2] = uint32_t(w + same_total(w, fw, st.dims[2]));
  return s;
}

QuickShape same_before(Replacement& rp, OpRef const& in, uint32_t fh, uint32_t fw, OpRef const& stride) {
  const QuickShape s = shape_of(rp, in);
  const QuickShape st = shape_of(rp, stride);
  // Halving rounds down, so an odd total puts its extra element after the data: a total of 1 gives
  // 0 before, a total of 3 gives 1.
  return rank4(0, same_total(s.dims[1], fh, st.dims[1]) >> 1, same_total(s.dims[2], fw, st.dims[2]) >> 1, 0);
}

QuickShape space_to_batch(QuickShape const& p, int32_t bh, int32_t bw) {
  // The blocks move into dim 0: [1, 8, 6, 3] with a 2 by 2 block becomes [4, 4, 3, 3]. The
  // divisions drop a remainder, so dims 1 and 2 should be padded to multiples of the block first.
  return rank4(int64_t(p.dims[0]) * bh * bw, checked_div(p.dims[1], bh), checked_div(p.dims[2], bw), p.dims[3]);
}

// Whether the pad table of in has a leading row for dims[0].
bool zep_leading_row(Replacement& rp, OpRef const& in) {
  // The decision rests on the rank of in's own first input, not on the size of a pad table. A node
  // without inputs has no leading row.
  OpDef const& p = node_of(rp, in);
  if (p.inputs.empty()) return false;
  return p.inputs[0].dereference(rp.ctx).output_def.rank == 5;
}

}  // namespace

// ---- SAME-style convolution and pooling ----

QuickShape conv_same_padded_size(Replacement& rp, OpRef const& in, OpRef const& filter, OpRef const& stride) {
  const QuickShape f = shape_of(rp, filter);
  // A filter has its height and width in dims 0 and 1.
  return same_padded(rp, in, f.dims[0], f.dims[1], stride);
}

QuickShape pool_same_padded_size(Replacement& rp, OpRef const& in, OpRef const& window, OpRef const& stride) {
  const QuickShape w = shape_of(rp, window);
  // A window is shaped like the data, with height and width in dims 1 and 2.
  return same_padded(rp, in, w.dims[1], w.dims[2], stride);
}

QuickShape conv_same_before(Replacement& rp, OpRef const& in, OpRef const& filter, OpRef const& stride) {
  const QuickShape f = shape_of(rp, filter);
  // Uses the same total as conv_same_padded_size, so the start and the padded size agree when both
  // get the same arguments.
  return same_before(rp, in, f.dims[0], f.dims[1], stride);
}

QuickShape pool_same_before(Replacement& rp, OpRef const& in, OpRef const& window, OpRef const& stride) {
  const QuickShape w = shape_of(rp, window);
  return same_before(rp, in, w.dims[1], w.dims[2], stride);
}

QuickShape conv_s2d_shape(Replacement& rp, OpRef const& in, OpRef const& filter, OpRef const& stride) {
  const QuickShape s = shape_of(rp, in);
  const QuickShape f = shape_of(rp, filter);
  const QuickShape st = shape_of(rp, stride);
  const uint32_t sh = st.dims[1], sw = st.dims[2];
  // Counts in units of whole strides: with height 16, filter height 3 and stride 2 this is 8 + 1 -
  // 2 = 7, which equals (16 - 3) / 2 + 1 rounded down. The depth is the filter's dim 3.
  return rank4(s.dims[0], ceil_div(s.dims[1], sh) + 1 - ceil_div(f.dims[0], sh),
               ceil_div(s.dims[2], sw) + 1 - ceil_div(f.dims[1], sw), f.dims[3]);
}

// ---- general ----

QuickShape gen_null_shape(Replacement& rp, OpRef const& in) {
  QuickShape s;
  // Only the rank is taken from the node; the dims keep the values QuickShape starts with.
  s.rank = shape_of(rp, in).rank;
  return s;
}

QuickShape split_merge_start(Replacement& rp, OpRef const& a, OpRef const& b) {
  QuickShape s = shape_of(rp, a);
  const QuickShape t = shape_of(rp, b);
  // Adds over a's rank only; a higher rank of b has no effect.
  for (unsigned i = 0; i < s.rank; ++i) s.dims[i] += t.dims[i];
  return s;
}

QuickShape shape_add_on_axis(Replacement& rp, OpRef const& a, OpRef const& b, int axis) {
  // The axis is checked before it indexes either shape.
  const unsigned ax = axis_index(axis);
  QuickShape s = shape_of(rp, a);
  s.dims[ax] += shape_of(rp, b).dims[ax];
  return s;
}

QuickShape reshape_hw_to_4d(Replacement& rp, OpRef const& t) {
  // The constant's values become the dims, not its shape: values 8 and 6 give [1, 8, 6, 1].
  return rank4(1, elem_u(rp, t, 0, 0), elem_u(rp, t, 0, 1), 1);
}

QuickShape reshape_bhw_to_4d(Replacement& rp, OpRef const& t) {
  return rank4(elem_u(rp, t, 0, 0), elem_u(rp, t, 0, 1), elem_u(rp, t, 0, 2), 1);
}

QuickShape shape_after_transpose(Replacement& rp, OpRef const& in, OpRef const& perm) {
  const QuickShape s = shape_of(rp, in);
  QuickShape r;
  r.rank = 4;
  for (int k = 0; k < 4; ++k) {
    // Output dim k takes input dim perm[k], so [1, 8, 6, 3] with 0, 3, 1, 2 becomes [1, 3, 8, 6].
    // The bound is the eight stored dims, not the rank of in.
    const uint32_t p = elem_u(rp, perm, 0, k);
    if (p >= 8) throw std::out_of_range("transpose permutation");
    r.dims[k] = s.dims[p];
  }
  return r;
}

QuickShape shape_after_spaceToBatch(Replacement& rp, OpRef const& in, OpRef const& block) {
  return space_to_batch(shape_of(rp, in), elem_i(rp, block, 0, 0), elem_i(rp, block, 0, 1));
}

QuickShape shape_after_spaceToBatch_w_pad(Replacement& rp, OpRef const& in, OpRef const& block, OpRef const& pads) {
  const QuickShape s = shape_of(rp, in);
  // The two pads are added as floats and truncated once, so 0.5 and 0.5 make 1 where truncating
  // each would make 0.
  const int32_t ph = sat_trunc<int32_t>(elem_f(rp, pads, 0, 0) + elem_f(rp, pads, 0, 1));
  const int32_t pw = sat_trunc<int32_t>(elem_f(rp, pads, 1, 0) + elem_f(rp, pads, 1, 1));
  // Padding comes before the division by the block: height 7 with pads 0 and 1 and a block of 2
  // becomes 8 / 2 = 4. Signed arithmetic lets a negative total shrink the dim.
  const QuickShape padded = rank4(s.dims[0], int64_t(s.dims[1]) + ph, int64_t(s.dims[2]) + pw, s.dims[3]);
  return space_to_batch(padded, elem_i(rp, block, 0, 0), elem_i(rp, block, 0, 1));
}

QuickShape shape_after_depthToSpace(Replacement& rp, OpRef const& in, OpRef const& block) {
  const QuickShape s = shape_of(rp, in);
  const int64_t bh = elem_i(rp, block, 0, 0), bw = elem_i(rp, block, 0, 1);
  // The blocks come out of the depth and dim 0 stays: [1, 4, 3, 12] with a 2 by 2 block becomes
  // [1, 8, 6, 3]. A zero in either block value makes the divisor zero and throws.
  return rank4(s.dims[0], int64_t(s.dims[1]) * bh, int64_t(s.dims[2]) * bw, checked_div(s.dims[3], bh * bw));
}

QuickShape before_pad_shape(Replacement& rp, OpRef const& in, OpRef const& pads) {
  QuickShape s = shape_of(rp, in);
  const unsigned rows = table_rows(rp, pads);
  // Column 0 replaces the dim. Dims beyond the table's rows keep in's own size, so a table should
  // have a row for each dim that needs a start.
  for (unsigned i = 0; i < rows; ++i) s.dims[i] = elem_u(rp, pads, int(i), 0);
  return s;
}

QuickShape shape_after_pad(Replacement& rp, OpRef const& in, OpRef const& pads) {
  QuickShape s = shape_of(rp, in);
  const unsigned rows = table_rows(rp, pads);
  for (unsigned i = 0; i < rows; ++i) {
    // The dim joins the float sum before the truncation, so fractional pads add up and a negative
    // result becomes 0. Height 10 with pads 1 and 2 gives 13.
    const float sum = elem_f(rp, pads, int(i), 0) + elem_f(rp, pads, int(i), 1) + float(s.dims[i]);
    s.dims[i] = sat_trunc<uint32_t>(sum);
  }
  return s;
}

// ---- pad tables of the zero-extending pad ops ----

QuickShape pad_total_for_zep(Replacement& rp, OpRef const& in, OpRef const& pads) {
  QuickShape s = shape_of(rp, in);
  const bool lead = zep_leading_row(rp, in);
  // When row 0 of the table belongs to dims[0], the height and width rows move down by one.
  const int hr = lead ? 1 : 0;
  // This row is read signed, and the unsigned addition wraps back for negative pads: 4 with pads
  // -1 and 0 gives 3. The height and width pads below read negative values as 0.
  if (lead) s.dims[0] += uint32_t(elem_i(rp, pads, 0, 0)) + uint32_t(elem_i(rp, pads, 0, 1));
  s.dims[1] += elem_u(rp, pads, hr, 0) + elem_u(rp, pads, hr, 1);
  s.dims[2] += elem_u(rp, pads, hr + 1, 0) + elem_u(rp, pads, hr + 1, 1);
  return s;
}

QuickShape pad_total_for_zep_round(Replacement& rp, OpRef const& in, OpRef const& window, OpRef const& pads,
                                   OpRef const& flag) {
  QuickShape s = pad_total_for_zep(rp, in, pads);
  // A non-zero flag adds the window extent less one on top of the pads: height 10 with pads 1 and
  // 1 is 12, and a window of 3 makes it 14. A window dim of 1 adds nothing.
  if (elem_u(rp, flag, 0, 0) != 0) {
    const QuickShape w = shape_of(rp, window);
    s.dims[1] += w.dims[1] - 1;
    s.dims[2] += w.dims[2] - 1;
    if (zep_leading_row(rp, in)) s.dims[0] += w.dims[0] - 1;
  }
  return s;
}

QuickShape pad_before_for_zep(Replacement& rp, OpRef const& in, OpRef const& pads) {
  const bool lead = zep_leading_row(rp, in);
  const int hr = lead ? 1 : 0;
  // Picks its rows in the same way as pad_total_for_zep, so the start matches the total. Without a
  // leading row, dim 0 starts at 0.
  return rank4(lead ? elem_i(rp, pads, 0, 0) : 0, elem_u(rp, pads, hr, 0), elem_u(rp, pads, hr + 1, 0), 0);
}

OpRef explicit_pad_for_zep(Replacement& rp, OpRef const& in, OpRef const& pads) {
  // Four before and after pairs in dim order. Rows 0 and 1 of pads fill the pairs of dims 1 and 2,
  // and the outer pairs are fixed at 0. Rows [1, 2] and [3, 4] give 0, 0, 1, 2, 3, 4, 0, 0.
  const int v[8] = {0, 0, elem_i(rp, pads, 0, 0), elem_i(rp, pads, 0, 1), elem_i(rp, pads, 1, 0),
                    elem_i(rp, pads, 1, 1), 0, 0};
  return rp.gen_Const_1D_array_int32_from_data(node_of(rp, in), v, 8);
}

// ---- split start and size ----

QuickShape simpledim_split_start(Replacement& rp, Split_Context const& sc, OpRef const& a, int axis) {
  const unsigned ax = axis_index(axis);
  QuickShape s;
  s.rank = shape_of(rp, a).rank;
  // Only the split axis gets a start; the other dims stay as QuickShape initialises them.
  s.dims[ax] = uint32_t(sc.start);
  return s;
}

QuickShape simpledim_split_size(Replacement& rp, Split_Context const& sc, OpRef const& a, int axis) {
  const unsigned ax = axis_index(axis);
  QuickShape s = shape_of(rp, a);
  // The other dims keep their full size, so a piece spans the whole node except along the split
  // axis.
  s.dims[ax] = uint32_t(sc.size);
  return s;
}

QuickShape simple_split_start(Replacement& rp, Split_Context const& sc, OpRef const& a) {
  return simpledim_split_start(rp, sc, a, sc.axis);
}

QuickShape simple_split_size(Replacement& rp, Split_Context const& sc, OpRef const& a) {
  return simpledim_split_size(rp, sc, a, sc.axis);
}

QuickShape conv_valid_split_start(Replacement& rp, Split_Context const& sc, OpRef const& in, OpRef const& stride) {
  (void)shape_of(rp, in);  // in must be a node of the graph
  const QuickShape st = shape_of(rp, stride);
  // The context counts output positions, and the stride turns them into input positions: start 4
  // with stride 2 begins at input 8. An axis other than 1 or 2 gives a start of all zeros.
  return rank4(0, sc.axis == 1 ? int64_t(sc.start) * st.dims[1] : 0, sc.axis == 2 ? int64_t(sc.start) * st.dims[2] : 0,
               0);
}

QuickShape conv_valid_split_size(Replacement& rp, Split_Context const& sc, OpRef const& in, OpRef const& stride,
                                 int k, int dilation) {
  const unsigned ax = axis_index(sc.axis);
  QuickShape s = shape_of(rp, in);
  const QuickShape st = shape_of(rp, stride);
  // Input needed for sc.size outputs: the dilated kernel reaches (k - 1) * dilation past its first
  // element, and each further output adds one stride. With k 3, dilation 1, stride 2 and size 4
  // this is 2 + 6 + 1 = 9. The next piece starts 8 further on, so neighbouring pieces share one
  // input element.
  s.dims[ax] = uint32_t((int64_t(k) - 1) * dilation + (int64_t(sc.size) - 1) * st.dims[ax] + 1);
  return s;
}

}  // namespace kora
