// Rule-time functions of the z::Concat rewrite rules (concat_opt.h). This
// file registers no ops.
#include "concat_opt.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "graph/graph.h"
#include "rewrite/replacement.h"
#include "rewrite/rule_predicates.h"
#include "rewrite/split_history.h"
#include "tensor/interface.h"
#include "tensor/tensor.h"
#include "saturate.h"
#include "util/logging.h"

// Rewrites z::Concat nodes and the ops around them at rule time, working on op definitions and
// never on tensor data apart from the axis constant. get_concat_info validates a Concat once and
// caches its axis, the running start offset of each data input and a flag for inputs that are
// Concats themselves; the slice, flatten, group and offset functions all work from that record.
// The bool functions serve as conditions, while the OpRef functions build the replacement and hand
// back the subject's own id when there is nothing to do. Throughout, inputs[0] of a Concat is the
// axis constant, so data input i sits at inputs[i + 1].
static constexpr char kLogUnit[] = "concat_opt";

namespace kora::concat_opt {

namespace {

string_tag_t tag(char const* s) { return string_tag_t::map_str(s); }
string_tag_t concat_name() {
  // The tag is looked up once and kept, because this name is compared for nearly every node the
  // functions below look at.
  static const string_tag_t n = string_tag_t::map_str("z::Concat");
  return n;
}

OpDef const& deref(Replacement& rp, OpRef r) { return r.dereference(rp.ctx); }

// The axis constant's first element as unsigned (NaN, negative values and
// values beyond the range count as the largest value, so that they name no
// axis); false without tensor.
bool read_axis(OpDef const& a, uint32_t& axis) {
  Tensor const* t = a.get_tensor();
  if (t == nullptr || t->rank() > 8) return false;
  // A tensor with a zero dim has no first element to read. A rank-0 tensor skips the loop and is
  // read as a scalar.
  for (unsigned i = 0; i < t->rank(); ++i)
    if (t->dim(i) == 0) return false;
  const long zero[8] = {};
  const float f = t->interface()->read_float(t->element_addr(t->rank(), zero));
  axis = std::isnan(f) || f < 0.0f ? UINT32_MAX : sat_trunc<uint32_t>(f);
  return true;
}

uint32_t elem_size(DType t) {
  const uint32_t s = DType_info(t) & kDTypeSizeMask;
  // A type whose size bits are zero counts as size 1, so callers can divide by the result.
  return s == 0 ? 1 : s;
}

uint64_t product4(OutputDef const& o) {
  uint64_t p = 1;
  // Multiplies the first four dims whatever the rank is, giving a count of elements without any
  // padding.
  for (unsigned i = 0; i < 4; ++i) p *= o.dims[i];
  return p;
}

// Rounds v up to a multiple of m, so 33 with m = 32 gives 64; m = 0 leaves v as it is instead of
// dividing by zero.
uint64_t round_up(uint64_t v, uint64_t m) { return m == 0 ? v : (v + m - 1) / m * m; }

// Clamped to at least 1 because the result is used as a divisor and as a modulus.
uint32_t tile_height(Graph& g) { return uint32_t(std::max(1, g.options().tile_height)); }

// Rows, columns and channels per tile of the type along each axis.
uint32_t axis_unit(Graph& g, int axis, DType t) {
  switch (axis) {
    case 1: return tile_height(g);
    // Wider elements leave fewer columns per tile: a tile height of 8 gives 8 columns for size 1
    // and 4 for size 2. The clamp keeps the unit usable when the element size exceeds the tile
    // height.
    case 2: return std::max<uint32_t>(1, tile_height(g) / elem_size(t));
    case 3: return 32;
    default: return 1;
  }
}

// Counts elements, not bytes, after rounding height, width and depth up to whole tiles; callers
// multiply by the element size. With a tile height of 8 and 1-byte elements, 1x9x8x33 becomes 1 *
// 16 * 8 * 64 = 8192.
uint64_t padded_size(Graph& g, OutputDef const& o) {
  const uint32_t th = tile_height(g), tw = std::max<uint32_t>(1, th / elem_size(o.dtype));
  return uint64_t(o.dims[0]) * round_up(o.dims[1], th) * round_up(o.dims[2], tw) * round_up(o.dims[3], 32);
}

// Some data input but the last is not a multiple of unit along axis.
bool misaligned_before_last(Replacement& rp, OpDef const& c, unsigned axis, uint32_t unit) {
  // Starts at 1 to pass over the axis constant and stops before the last input, whose end no other
  // input has to follow. Writing the bound as k + 1 < size also keeps an empty input list from
  // wrapping around.
  for (size_t k = 1; k + 1 < c.inputs.size(); ++k)
    if (deref(rp, c.inputs[k]).output_def.dims[axis < 8 ? axis : 0] % unit != 0) return true;
  return false;
}

}  // namespace

// Finds the op's memo or attaches a new one. The graph owns the memo through the unique_ptr, and
// the raw pointer is taken before the move. An op that is not in the graph's table gives null.
ConcatOptMemo* get_concat_memo(Graph& g, OpDefMap::iterator p) {
  GraphOpDefs& defs = graph_opdefs(g);
  if (p == defs.opdefs().end()) return nullptr;
  if (p->second.memos) {
    if (OpDefMemoBase* m = p->second.memos->find_memo(typeid(ConcatOptMemo)))
      return static_cast<ConcatOptMemo*>(m);
  }
  auto m = std::make_unique<ConcatOptMemo>();
  ConcatOptMemo* raw = m.get();
  defs.add_memo(p, std::move(m));
  return raw;
}

// Returns the validated record of a Concat, or null if d is not a usable one. State 1 means valid
// and state 2 means rejected, and neither is computed again, so the record describes the inputs
// and dims as they were at the first call.
ConcatOptMemo* get_concat_info(Graph& g, OpDef const& d) {
  if (d.name != concat_name() || d.inputs.size() < 2) return nullptr;
  GraphOpDefs& defs = graph_opdefs(g);
  ConcatOptMemo* m = get_concat_memo(g, defs.op_def_posn(d.id));
  if (m == nullptr) return nullptr;
  if (m->state == 1) return m;
  if (m->state == 2) return nullptr;
  // Marked as rejected before any check runs, so that each early return below, and the throw,
  // leaves a lasting failure without having to record it.
  m->state = 2;
  const AnyGraphContext ctx{&g};
  m->rank = d.output_def.rank;
  m->n_inputs = uint32_t(d.inputs.size() - 1);
  uint32_t axis = 0;
  if (!read_axis(d.inputs[0].dereference(ctx), axis)) return nullptr;
  m->axis = axis;
  if (axis >= m->rank || axis >= 8) {
    NN_LOG("%s:275:ERROR:bad concat_dim=%zu for rank=%zu concat\n", size_t(axis), size_t(m->rank));
    return nullptr;
  }
  m->offsets.assign(m->n_inputs + 1, 0);
  m->nested.assign(m->n_inputs, 0);
  uint64_t total = 0;
  for (uint32_t i = 0; i < m->n_inputs; ++i) {
    m->offsets[i] = uint32_t(total);
    OpDef const& x = d.inputs[i + 1].dereference(ctx);
    if (x.output_def.rank != m->rank) return nullptr;
    // The recursion fills in the inner Concat's own record too. An inner Concat that fails its
    // checks is treated as a plain tensor, so code that sees this flag set can count on the inner
    // record being there.
    m->nested[i] = x.name == concat_name() && get_concat_info(g, x) != nullptr;
    total += x.output_def.dims[axis];
  }
  // Offsets are only meaningful if the inputs exactly fill the output along the axis. Unlike the
  // other failed checks this one throws, so callers cannot treat it as a plain "no".
  if (total != d.output_def.dims[axis]) {
    NN_LOG("%s:300:ERROR:Concat node %llx: input sizes on dim %d add up to %zu, output size is %zu\n",
           (unsigned long long)d.id, int(axis), size_t(total), size_t(d.output_def.dims[axis]));
    throw std::runtime_error("bad concat detected");
  }
  m->offsets[m->n_inputs] = uint32_t(total);
  m->state = 1;
  return m;
}

// Gives the half-open range [i0, i1) of data inputs that overlap [start, start + length). With
// offsets 0, 4, 10, 16, start 5 and length 6, the end is 11 and the result is {1, 3}. A zero
// length is treated as 1 so that it still selects an input, and a start at or past the end gives
// the empty range {n, n}.
std::pair<uint32_t, uint32_t> concat_inputs_for_range(ConcatOptMemo const& m, uint32_t start, uint32_t length) {
  const uint32_t n = m.n_inputs;
  if (start >= m.offsets[n]) return {n, n};
  const uint64_t end = uint64_t(start) + (length == 0 ? 1 : length);
  uint32_t i0 = 0;
  while (i0 + 1 < n && m.offsets[i0 + 1] <= start) ++i0;
  uint32_t i1 = i0 + 1;
  while (i1 < n && m.offsets[i1] < end) ++i1;
  return {i0, i1};
}

// Narrows a Concat to the inputs that a window touches and returns the node to slice instead. On
// success shape holds the dims of that node and win is rebased to it; callers compare the result
// with concat.id to learn whether anything changed. The rank limit of 5 and the rank check come
// before win is touched.
OpRef slice_through_concat(Replacement& rp, OpDef const& concat, QuickShape& shape, SliceWindow& win,
                           uint32_t split_key, OpDef const* tmpl) {
  if (win.rank > 5) return concat.id;
  ConcatOptMemo const* m = get_concat_info(rp.graph(), concat);
  if (m == nullptr) return concat.id;
  if (m->rank != win.rank) {
    NN_LOG("%s:434:ERROR:slice operation applied to concat of different rank\n");
    return concat.id;
  }
  const uint32_t ax = m->axis, n = m->n_inputs;
  auto [i0, i1] = concat_inputs_for_range(*m, win.start[ax], win.size[ax]);
  if (i0 >= i1) {
    NN_LOG("%s:454:ERROR:What? slice selects no concat inputs\n");
    return concat.id;
  }
  // Everything along the axis is now measured from the first kept input. With offsets 0, 4, 10, 16
  // and a window of start 5, size 6, base is 4 and extent is 12, so the window becomes start 1,
  // size 6.
  const uint32_t base = m->offsets[i0], extent = m->offsets[i1] - base;
  const uint32_t start = std::max(win.start[ax], base) - base;
  win.start[ax] = start;
  win.size[ax] = std::min(win.size[ax], extent - std::min(start, extent));
  shape.dims[ax] = extent;
  std::vector<OpRef> ins(concat.inputs.begin() + 1 + i0, concat.inputs.begin() + 1 + i1);
  // A single remaining input needs no Concat around it. If it is a Concat itself, the search goes
  // on inside it with the window already rebased.
  if (i1 - i0 == 1) {
    if (!m->nested[i0]) return ins[0];
    return slice_through_concat(rp, deref(rp, ins[0]), shape, win, split_key, tmpl);
  }
  OpDef like = tmpl != nullptr ? *tmpl : concat;
  like.split_history = split_key;
  like.output_def.dims[ax] = extent;
  bool all_nested = true;
  for (uint32_t i = i0; i < i1; ++i) all_nested &= m->nested[i] != 0;
  bool changed = i1 - i0 < n;
  // When every kept input is a Concat, each can be narrowed by its own share of the window. This
  // is all or nothing: the narrowed pieces are used only if they still agree on every other axis.
  if (all_nested) {
    auto& words = graph_opdefs(rp.graph()).split_history_words();
    const uint32_t piece = m->offsets[i0 + 1] - m->offsets[i0];
    uint32_t key = split_history_append(words, int(ax), concat.id, split_key, i1 - i0, piece, 0);
    std::vector<OpRef> pieces = ins;
    QuickShape first_shape{};
    SliceWindow first_win{};
    uint32_t total = 0, first_shrink = 0;
    bool same = true;
    for (uint32_t i = i0; i < i1 && same; ++i) {
      OpDef const& x = deref(rp, ins[i - i0]);
      QuickShape s;
      s.rank = x.output_def.rank;
      for (unsigned d = 0; d < s.rank && d < 8; ++d) s.dims[d] = x.output_def.dims[d];
      SliceWindow w = win;
      // Intersects the window with this piece's span [lo, hi) and shifts the result into the
      // piece's own coordinates.
      const uint32_t lo = m->offsets[i] - base, hi = m->offsets[i + 1] - base;
      const uint32_t ws = std::max(win.start[ax], lo), we = std::min(win.start[ax] + win.size[ax], hi);
      w.start[ax] = ws - lo;
      w.size[ax] = we > ws ? we - ws : 0;
      const uint32_t before = s.dims[ax];
      const OpRef r = slice_through_concat(rp, x, s, w, key, nullptr);
      if (i == i0) {
        first_shape = s;
        first_win = w;
        first_shrink = before - s.dims[ax];
      } else {
        for (unsigned d = 0; d < win.rank; ++d) {
          if (d == ax) continue;
          // One window has to serve all the pieces once they are joined again, so their dims,
          // starts and sizes off the axis must equal those of the first piece. Otherwise the
          // original inputs are kept and win stays as it was after the rebasing above.
          if (s.dims[d] != first_shape.dims[d] || w.start[d] != first_win.start[d] || w.size[d] != first_win.size[d])
            same = false;
        }
      }
      if (!same) break;
      pieces[i - i0] = r;
      total += s.dims[ax];
      // The key advances once per piece, so each piece's slice gets its own split history entry in
      // input order.
      key = split_history_successor(key);
    }
    if (same) {
      for (uint32_t i = 0; i < pieces.size(); ++i) changed |= !(pieces[i] == ins[i]);
      for (unsigned d = 0; d < win.rank; ++d) {
        if (d == ax) continue;
        win.start[d] = first_win.start[d];
        win.size[d] = first_win.size[d];
        shape.dims[d] = first_shape.dims[d];
      }
      // Elements dropped from the front of the first piece move the window start back by as many.
      // Take two inner Concats of 4 + 4 on the same axis and a window of start 5, size 6: the
      // first piece shrinks from 8 to 4, so the start becomes 1 in a joined extent of 8.
      win.start[ax] -= std::min(win.start[ax], first_shrink);
      shape.dims[ax] = total;
      like.output_def.dims[ax] = total;
      ins = pieces;
    }
  }
  // With all inputs kept and no piece replaced, returning the original id keeps the caller from
  // emitting an identical node.
  if (!changed) return concat.id;
  std::vector<OpRef> list{concat.inputs[0]};
  list.insert(list.end(), ins.begin(), ins.end());
  return repl::gen_node(concat_name(), list, like, "z");
}

// ---- builders ----

OpRef rewrite_slicepad_over_concat(Replacement& rp, OpDef const& subject) {
  if (subject.inputs.size() < 5) return subject.id;
  OpDef const& data = deref(rp, subject.inputs[0]);
  OutputDef const& A0 = deref(rp, subject.inputs[1]).output_def;
  OutputDef const& B0 = deref(rp, subject.inputs[2]).output_def;
  OutputDef const& L0 = deref(rp, subject.inputs[3]).output_def;
  const unsigned rank = std::min<unsigned>(8, std::max({A0.rank, B0.rank, L0.rank}));
  uint32_t A[8] = {}, B[8] = {}, L[8] = {};
  bool changed = false;
  for (unsigned j = 0; j < rank; ++j) {
    A[j] = A0.dims[j];
    B[j] = B0.dims[j];
    L[j] = L0.dims[j];
    // Leading pad that the start skips again cancels out: pad 2 with start 5 is the same as pad 0
    // with start 3. What pad remains takes up output positions, so L shrinks to the part read from
    // the data. L only sizes the window; the new node still gets the original size input.
    const uint32_t mm = std::min(A[j], B[j]);
    changed |= mm != 0;
    A[j] -= mm;
    B[j] -= mm;
    L[j] -= std::min(L[j], A[j]);
  }
  OpRef src = data.id;
  if (data.name == concat_name() && data.output_def.rank <= 5) {
    SliceWindow w;
    w.rank = data.output_def.rank;
    bool inside = true;
    for (unsigned j = 0; j < w.rank; ++j) {
      // A start at or past the end of any axis reads no data there, so the Concat is left alone. A
      // cancelled pad is still written out in that case.
      if (B[j] >= data.output_def.dims[j]) inside = false;
      w.start[j] = B[j];
      w.size[j] = inside ? std::min(L[j], data.output_def.dims[j] - B[j]) : 0;
    }
    if (!inside) {
      NN_LOG("%s:706:ERROR:slice shape outside of input\n");
    } else {
      QuickShape s;
      s.rank = w.rank;
      for (unsigned j = 0; j < w.rank; ++j) s.dims[j] = data.output_def.dims[j];
      const OpRef r = slice_through_concat(rp, data, s, w, subject.split_history, nullptr);
      if (!(r == data.id)) {
        src = r;
        changed = true;
        // Only the starts move when the source is narrowed; pad and output size stay the same.
        for (unsigned j = 0; j < w.rank; ++j) B[j] = w.start[j];
      }
    }
  }
  if (!changed) return subject.id;
  const OpRef a = rp.gen_Shape_in_graph(subject, int(A0.rank), A);
  const OpRef b = rp.gen_Shape_in_graph(subject, int(B0.rank), B);
  return repl::gen_node(tag("SlicePad_shape_tmp"), {src, a, b, subject.inputs[3], subject.inputs[4]}, subject, "z");
}

OpRef rewrite_slice_reduce_batch_over_concat(Replacement& rp, OpDef const& subject) {
  if (subject.inputs.size() < 2) return subject.id;
  OpDef const& c = deref(rp, subject.inputs[0]);
  const uint64_t k = deref(rp, subject.inputs[1]).output_def.dims[0];
  // k counts data inputs, so k = 2 takes inputs[3]. An index beyond the last data input leaves the
  // op unchanged.
  if (c.name != concat_name() || k + 1 >= c.inputs.size()) return subject.id;
  std::vector<OpRef> ins{c.inputs[size_t(k) + 1]};
  ins.insert(ins.end(), subject.inputs.begin() + 1, subject.inputs.end());
  return repl::gen_node(tag("Slice_reduce_batch_tmp"), ins, subject, "z");
}

// Condition that matches flatten_nested_concat: true exactly when that function would find an
// input to merge. Nested Concats on a different axis do not count.
bool concat_has_nested_concat_on_axis(Replacement& rp, OpRef r) {
  OpDef const& c = deref(rp, r);
  ConcatOptMemo const* m = get_concat_info(rp.graph(), c);
  if (m == nullptr) return false;
  for (uint32_t i = 0; i < m->n_inputs; ++i) {
    if (!m->nested[i]) continue;
    ConcatOptMemo const* x = get_concat_info(rp.graph(), deref(rp, c.inputs[i + 1]));
    if (x != nullptr && x->axis == m->axis) return true;
  }
  return false;
}

OpRef flatten_nested_concat(Replacement& rp, OpDef const& subject) {
  ConcatOptMemo const* m = get_concat_info(rp.graph(), subject);
  if (m == nullptr) return subject.id;
  std::vector<OpRef> ins{subject.inputs[0]};
  bool any = false;
  for (uint32_t i = 0; i < m->n_inputs; ++i) {
    OpDef const& x = deref(rp, subject.inputs[i + 1]);
    ConcatOptMemo const* xm = m->nested[i] ? get_concat_info(rp.graph(), x) : nullptr;
    if (xm != nullptr && xm->axis == m->axis) {
      // Splices in the inner data inputs at the same position and drops the inner axis constant,
      // so element order is kept: (a, (b, c), d) becomes (a, b, c, d). Only one level is merged
      // per call.
      ins.insert(ins.end(), x.inputs.begin() + 1, x.inputs.end());
      any = true;
    } else {
      ins.push_back(x.id);
    }
  }
  if (!any) return subject.id;
  return repl::gen_node(concat_name(), ins, subject, "z");
}

// The subject wraps a Concat. The wrapping is moved onto each data input, each new node taking the
// output definition of its own input, and the new Concat takes over the subject's output.
OpRef concat_inputs_to_vtcm(Replacement& rp, OpDef const& subject) {
  if (subject.inputs.empty()) return subject.id;
  OpDef const& c = deref(rp, subject.inputs[0]);
  if (c.inputs.empty()) return subject.id;
  std::vector<OpRef> ins{c.inputs[0]};
  for (size_t k = 1; k < c.inputs.size(); ++k) {
    OpDef const& x = deref(rp, c.inputs[k]);
    ins.push_back(repl::gen_node(tag("z::ConvLayer.opt.activations_to_vtcm"), {x.id}, x, "z"));
  }
  return repl::gen_node(concat_name(), ins, subject, "z");
}

// Turns a wide Concat into a Concat of smaller ones on the same axis, keeping the input order. Ten
// inputs with group_size 4 give three groups of 4, 4 and 2. The outer Concat can still exceed the
// group size: 20 inputs by 4 make 5 groups.
OpRef split_concat_into_groups(Replacement& rp, OpDef const& subject, unsigned group_size) {
  ConcatOptMemo const* m = get_concat_info(rp.graph(), subject);
  if (m == nullptr || group_size == 0 || m->n_inputs <= group_size) return subject.id;
  const uint32_t n = m->n_inputs, groups = (n + group_size - 1) / group_size;
  auto& words = graph_opdefs(rp.graph()).split_history_words();
  const uint32_t first_extent = m->offsets[std::min(n, group_size)] - m->offsets[0];
  uint32_t key = split_history_append(words, int(m->axis), subject.id, subject.split_history, groups, first_extent, 0);
  std::vector<OpRef> outer{subject.inputs[0]};
  for (uint32_t g = 0; g < groups; ++g) {
    const uint32_t a = g * group_size, b = std::min(n, a + group_size);
    std::vector<OpRef> ins{subject.inputs[0]};
    ins.insert(ins.end(), subject.inputs.begin() + 1 + a, subject.inputs.begin() + 1 + b);
    OpDef like = subject;
    // The offsets give a group's extent directly, as the difference between its end and its start.
    like.output_def.dims[m->axis] = m->offsets[b] - m->offsets[a];
    like.split_history = key;
    outer.push_back(repl::gen_node(concat_name(), ins, like, "z"));
    key = split_history_successor(key);
  }
  return repl::gen_node(concat_name(), outer, subject, "z");
}

bool concat_inputs_need_requant(Replacement& rp, OpRef r) {
  OpDef const& c = deref(rp, r);
  const DType t = c.output_def.dtype;
  if ((t != DType::QUInt8 && t != DType::QUInt16) || c.inputs.size() < 2) return false;
  bool differs = false;
  for (size_t k = 1; k < c.inputs.size(); ++k) {
    OpDef const& x = deref(rp, c.inputs[k]);
    // One input with another type or a rejected name rules out the whole Concat, even if a
    // mismatch was already found.
    if (x.output_def.dtype != t || !opdef_name_not_listed(x)) return false;
    // Step sizes are compared exactly, so even a tiny difference counts as a mismatch.
    differs |= !(x.output_def.stepsize == c.output_def.stepsize) || x.output_def.zero_offset != c.output_def.zero_offset;
  }
  return differs;
}

OpRef requantize_concat_inputs(Replacement& rp, OpDef const& subject) {
  if (subject.inputs.empty()) return subject.id;
  std::vector<OpRef> ins{subject.inputs[0]};
  for (size_t k = 1; k < subject.inputs.size(); ++k) {
    OpDef const& x = deref(rp, subject.inputs[k]);
    // The producer is generated again with the Concat's quantisation rather than edited, so other
    // users of x keep its old encoding. Inputs that already match are rebuilt as well.
    OpDef like = x;
    like.output_def.zero_offset = subject.output_def.zero_offset;
    like.output_def.stepsize = subject.output_def.stepsize;
    like.id = subject.id;
    ins.push_back(repl::gen_node(x.name, x.inputs, like, "z"));
  }
  return repl::gen_node(subject.name, ins, subject, "z");
}

// True if every data input is the named op and the output, without tile padding, takes at most
// half of tcm_size; exactly half still passes.
bool concat_of_op_fits_half_tcm(Replacement& rp, OpRef r, char const* op_name) {
  OpDef const& c = deref(rp, r);
  if (c.name != concat_name() || c.inputs.size() < 2) return false;
  const string_tag_t t = tag(op_name);
  for (size_t k = 1; k < c.inputs.size(); ++k)
    if (deref(rp, c.inputs[k]).name != t) return false;
  uint64_t bytes = elem_size(c.output_def.dtype);
  for (unsigned i = 0; i < c.output_def.rank && i < 8; ++i) bytes *= c.output_def.dims[i];
  return bytes <= uint64_t(rp.tcm_size) / 2;
}

// Turns Concat(op(x0), op(x1)) into op(Concat(x0, x1)). Only the first input of each op is carried
// over, and both new nodes take the subject's output definition, so the op must have no other
// inputs that matter and must keep shape and type.
OpRef hoist_op_out_of_concat(Replacement& rp, OpDef const& subject, char const* op_name) {
  if (subject.inputs.empty()) return subject.id;
  std::vector<OpRef> ins{subject.inputs[0]};
  for (size_t k = 1; k < subject.inputs.size(); ++k) {
    OpDef const& x = deref(rp, subject.inputs[k]);
    if (x.inputs.empty()) throw std::out_of_range("vector");
    ins.push_back(x.inputs[0]);
  }
  const OpRef c = repl::gen_node(concat_name(), ins, subject, "z");
  return repl::gen_node(tag(op_name), {c}, subject, "z");
}

bool concat_padded_size_reaches_tcm(Replacement& rp, OpRef r, int axis) {
  OpDef const& c = deref(rp, r);
  if (axis < 0 || axis > 3) {
    NN_LOG("%s:1054:ERROR:Bad concat axis=%d for %llx!\n", axis, (unsigned long long)c.id);
    throw std::runtime_error("Bad concat axis!");
  }
  Graph& g = rp.graph();
  const uint32_t unit = axis_unit(g, axis, c.output_def.dtype);
  uint64_t sum = 0;
  // Inputs are added to the output's size only when some boundary between them falls inside a
  // tile. With a tile height of 8 and 1-byte 1x8x8 inputs of depth 16 and 32, each input pads to
  // 2048 and the output to 4096, 8192 bytes in total. Axis 0 has unit 1 and therefore counts the
  // output alone.
  if (misaligned_before_last(rp, c, unsigned(axis), unit)) {
    for (size_t k = 1; k < c.inputs.size(); ++k) sum += padded_size(g, deref(rp, c.inputs[k]).output_def);
  }
  return (sum + padded_size(g, c.output_def)) * elem_size(c.output_def.dtype) >= rp.tcm_size;
}

// Unpadded counterpart that adds the inputs regardless of alignment. For a rank-4 Concat the
// inputs add up to the output, so the comparison is against twice the output size, and equality
// counts as reaching the limit.
bool concat_total_size_reaches_tcm(Replacement& rp, OpRef r) {
  OpDef const& c = deref(rp, r);
  uint64_t sum = product4(c.output_def);
  for (size_t k = 1; k < c.inputs.size(); ++k) sum += product4(deref(rp, c.inputs[k]).output_def);
  return sum * elem_size(c.output_def.dtype) >= rp.tcm_size;
}

bool concat_inputs_depth_aligned(Replacement& rp, OpRef r) {
  OpDef const& c = deref(rp, r);
  // Depths 32, 64, 5 pass because the last input may end anywhere; 16, 32 do not. A single data
  // input has no inner boundary and passes.
  return c.inputs.size() == 2 || !misaligned_before_last(rp, c, 3, 32);
}

bool concat_misaligned_on_axis(Replacement& rp, OpRef r, int axis) {
  if (axis == 0) return false;
  OpDef const& c = deref(rp, r);
  if (c.inputs.size() < 3) return false;
  // Axes above 3 get unit 1, which divides everything, so they never count as misaligned. An axis
  // out of range gives false here instead of throwing.
  const uint32_t unit = axis >= 1 && axis <= 3 ? axis_unit(rp.graph(), axis, c.output_def.dtype) : 1;
  return axis >= 0 && axis < 8 && misaligned_before_last(rp, c, unsigned(axis), unit);
}

}  // namespace kora::concat_opt

namespace optim_extfunc {

// Shifts coordinates inside one Concat input to coordinates in the Concat's output. sc.start is
// the input's position in the Concat's input list, so counting starts at 1: with data inputs of 4,
// 6 and 6, position 3 adds 10 and a coordinate of 1 becomes 11.
kora::QuickShape offset_into_concat(kora::Replacement& rp, kora::Split_Context const& sc, OpRef concat, OpRef coords) {
  using namespace kora;
  using namespace kora::concat_opt;
  OutputDef const& co = coords.dereference(rp.ctx).output_def;
  QuickShape q;
  q.rank = co.rank < 8 ? co.rank : 8;
  for (unsigned i = 0; i < q.rank; ++i) q.dims[i] = co.dims[i];
  const int k = sc.start;
  // The first data input starts at offset 0, so its coordinates are returned before the Concat is
  // examined at all.
  if (k == 1) return q;
  ConcatOptMemo const* m = get_concat_info(rp.graph(), concat.dereference(rp.ctx));
  if (m == nullptr || m->rank != q.rank) {
    NN_LOG("%s:384:ERROR:offset_into_concat, not concat, or rank mismatch\n");
    throw std::runtime_error("bad concat_offset");
  }
  if (k < 1 || uint32_t(k) > m->n_inputs + 1) {
    NN_LOG("%s:387:ERROR:index %d out of range for %d inputs in concat\n", k - 1, int(m->n_inputs));
    throw std::runtime_error("bad concat_offset");
  }
  // k = n + 1 names the end of the Concat.
  q.dims[m->axis] += m->offsets[uint32_t(k - 1)];
  return q;
}

}  // namespace optim_extfunc
