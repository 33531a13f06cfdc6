// Rule predicates shared by several op families' rewrite rules.
#include "rewrite/rule_predicates.h"

#include <cmath>
#include <cstring>
#include <string_view>

#include "graph/graph.h"
#include "rewrite/replacement.h"
#include "rewrite/rule_apply.h"
#include "saturate.h"
#include "tensor/interface.h"
#include "tensor/tensor.h"

namespace kora {

namespace {

// An op counts as listed only when its whole name, after the package prefix is cut off, equals an
// entry, so a longer name starting with one of these does not match.
constexpr std::string_view kListed[] = {
    "ZEP_Argmax",          "ZEP_Argmin",          "ZEP_Cast",
    "ZEP_ElementWiseEqual", "ZEP_ElementWiseNotEqual", "ZEP_ElementWiseGreater",
    "ZEP_ElementWiseGreaterEqual", "ZEP_ElementWiseLess", "ZEP_ElementWiseLessEqual",
    "ZEP_ReduceMax",       "ZEP_ReduceMin",       "ZEP_ResizeNearestNeighbor",
    "ZEP_ResizeBilinear",  "ZEP_Split",           "ZEP_TopK"};
static_assert(std::size(kListed) == 15, "fifteen listed names");

bool quantised_8_16(DType t) { return t == DType::QUInt8 || t == DType::QUInt16; }

// The ratio a / b inside the open tolerance band of the type.
bool within_tolerance(DType t, float a, float b) {
  // A zero step in b makes the ratio infinite or NaN, and both fail the comparisons, so they count
  // as outside. Steps 0.1004 and 0.1 give 1.004, which is inside for QUInt8 but outside the
  // narrower band. Callers have already limited the type to u8 or u16, so the second band is the
  // u16 one.
  const float r = a / b;
  if (t == DType::QUInt8) return r > 0.995f && r < 1.005f;
  return r > 0.99995f && r < 1.00005f;
}

int const_value(OpDef const& d, int i, int j) {
  Tensor const* t = d.get_tensor();
  // The address below is built from four coordinates, so a tensor of another rank is treated as
  // holding nothing. The unsigned casts make a negative i or j fail the bound as well.
  if (t == nullptr || t->rank() != 4 || unsigned(i) >= t->dim(2) || unsigned(j) >= t->dim(3) || t->dim(0) == 0 ||
      t->dim(1) == 0)
    return 0;
  const long c[4] = {0, 0, i, j};
  return sat_trunc<int32_t>(t->interface()->read_float(t->element_addr(4, c)), int32_t(-1));
}

QuickShape coords_of(OutputDef const& o) {
  QuickShape q;
  q.rank = o.rank < 8 ? o.rank : 8;
  // Dims past the rank are not copied and keep the values QuickShape starts with.
  for (unsigned i = 0; i < q.rank; ++i) q.dims[i] = o.dims[i];
  return q;
}

}  // namespace

bool opdef_name_not_listed(OpDef const& d) {
  if ((d.flags() & 0x2c) != 0) return false;
  std::string_view n = d.name.view();
  // Cuts at the first "::", so "pkg::ZEP_Cast" is compared as "ZEP_Cast"; a name without a prefix
  // is compared whole.
  const size_t p = n.find("::");
  if (p != std::string_view::npos) n = n.substr(p + 2);
  for (std::string_view l : kListed)
    if (n == l) return false;
  return true;
}

bool input_encoding_differs(Replacement& rp, OpRef r) {
  OpDef const& n = r.dereference(rp.ctx);
  if (!quantised_8_16(n.output_def.dtype) || n.inputs.empty()) return false;
  OpDef const& x = n.inputs[0].dereference(rp.ctx);
  // An input of a listed op is let through as not differing, whatever its encoding is.
  if (x.output_def.dtype != n.output_def.dtype || !opdef_name_not_listed(x)) return false;
  return x.output_def.zero_offset != n.output_def.zero_offset || !(x.output_def.stepsize == n.output_def.stepsize);
}

bool input_encoding_differs_beyond_tolerance(Replacement& rp, OpRef r) {
  OpDef const& n = r.dereference(rp.ctx);
  if (!quantised_8_16(n.output_def.dtype) || n.inputs.empty()) return false;
  OutputDef const& x = n.inputs[0].dereference(rp.ctx).output_def;
  // One differing zero offset settles it before the steps are compared. Unlike
  // input_encoding_differs, the input's element type and op name play no part here.
  if (x.zero_offset != n.output_def.zero_offset) return true;
  return !within_tolerance(n.output_def.dtype, x.stepsize, n.output_def.stepsize);
}

bool encoding_differs_from(Replacement& rp, OpRef r, float step, int zero_offset) {
  OutputDef const& o = r.dereference(rp.ctx).output_def;
  // A node of another type answers true here, while the two tests above answer false for it.
  if (!quantised_8_16(o.dtype) || o.zero_offset != zero_offset) return true;
  return !within_tolerance(o.dtype, step, o.stepsize);
}

bool pad_constant_has_positive(Replacement& rp, OpRef r) {
  OpDef const& d = r.dereference(rp.ctx);
  if (d.get_tensor() == nullptr) return false;
  // Values are truncated before the comparison, so a pad of 0.9 reads as 0 and does not count.
  return const_value(d, 0, 0) >= 1 || const_value(d, 0, 1) >= 1 || const_value(d, 1, 0) >= 1 ||
         const_value(d, 1, 1) >= 1;
}

bool consumer_count_is(Replacement& rp, OpRef r, int n) {
  OpDef const& d = r.dereference(rp.ctx);
  // A negative n is refused before the cast, which would otherwise turn it into a huge count.
  return n >= 0 && graph_opdefs(*d.graph).num_consumers_of(d.id) == size_t(n);
}

bool has_single_consumer(Replacement& rp, OpRef r) { return consumer_count_is(rp, r, 1); }

OpRef requantize_first_input(Replacement& rp, OpDef const& subject) {
  // A subject without inputs throws std::out_of_range here, before any node is made.
  OpDef const& p = subject.inputs.at(0).dereference(rp.ctx);
  OpDef ex = p.make_output_exemplar(nullptr, nullptr);
  ex.output_def.zero_offset = subject.output_def.zero_offset;
  ex.output_def.stepsize = subject.output_def.stepsize;
  ex.id = subject.id;
  // The first input is made anew rather than edited, so its other consumers still read the old
  // encoding.
  const OpRef made = repl::gen_node(p.name, p.inputs, ex, "z");
  std::vector<OpRef> ins = subject.inputs;
  ins[0] = made;
  return repl::gen_node(subject.name, ins, subject, "z");
}

OpRef shape_as_int32_constant(Replacement& rp, OpRef r) {
  OpDef const& d = r.dereference(rp.ctx);
  int v[4];
  for (unsigned i = 0; i < 4; ++i) v[i] = int(d.output_def.dims[i]);
  return rp.gen_Const_1D_array_int32_from_data(d, v, 4);
}

QuickShape pad_before_coords(Replacement& rp, OpRef pad) {
  OpDef const& d = pad.dereference(rp.ctx);
  QuickShape q = coords_of(d.output_def);
  // Row 0 of the table belongs to dim 1 and row 1 to dim 2; column 0 is the amount before and
  // column 1 the amount after. A table [[1, 2], [3, 4]] gives {0, 1, 3, 0} here and {0, 2, 4, 0}
  // in pad_after_coords.
  q.dims[0] = 0;
  q.dims[3] = 0;
  q.dims[1] = uint32_t(const_value(d, 0, 0));
  q.dims[2] = uint32_t(const_value(d, 1, 0));
  return q;
}

QuickShape pad_after_coords(Replacement& rp, OpRef pad, OpRef shape) {
  OpDef const& d = pad.dereference(rp.ctx);
  QuickShape q = coords_of(shape.dereference(rp.ctx).output_def);
  q.dims[0] = 0;
  q.dims[3] = 0;
  q.dims[1] = uint32_t(const_value(d, 0, 1));
  q.dims[2] = uint32_t(const_value(d, 1, 1));
  return q;
}

}  // namespace kora
