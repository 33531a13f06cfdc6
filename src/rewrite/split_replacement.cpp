// AUTOSPLIT, AUTOTHREAD, ResizeDim and the typical slices.
#include "rewrite/split_replacement.h"

#include <algorithm>
#include <stdexcept>

#include "graph/graph.h"
#include "rewrite/split_history.h"

namespace kora {
namespace repl {

namespace {

// Callbacks reach their captured values through a plain pointer, so these values live in the
// shared crate, and the registry mutex guards adding to it.
template <typename T, typename... A>
T* closure(A&&... a) {
  std::lock_guard<std::recursive_mutex> l(optimization_registry_mutex());
  return get_lambda_crate().emplace<T>(std::forward<A>(a)...);
}

struct SplitC {
  replacement_fn fn;
  string_tag_t name;
  int axis;
  int tile;
};
struct ThreadC {
  int axis;
  string_tag_t name;
  replacement_fn fn;
};
struct ResizeC {
  int axis;
  int size;
  replacement_fn fn;
};
struct SliceC {
  replacement_fn source;
  string_tag_t name;
};

void check_axis(OpDef const& d, int axis) {
  if (axis < 0 || axis >= 8 || uint32_t(axis) >= d.output_def.rank) throw std::out_of_range("split axis");
}

// Pops the split record however the pieces end.
struct SplitScope {
  Replacement& rp;
  Split_Context& sc;
  SplitScope(Replacement& r, string_tag_t name) : rp(r), sc(r.push_split(name)) {}
  ~SplitScope() { rp.pop_split(); }
};

}  // namespace

unsigned long long do_ResizeDim(Replacement&, OpDef const& d, int axis, int size, replacement_fn const& fn,
                                bool squeeze, uint32_t const* key);

// Cuts d into ceil(dim / tile) pieces, builds each through do_ResizeDim and joins them in order.
// Dim 20 with tile 8 gives starts 0, 8, 16 and sizes 8, 8, 4. A dim of 0 makes no piece and leaves
// a join of the axis constant alone.
unsigned long long do_AUTOSPLIT(Replacement& rp, OpDef const& d, int axis, Split_Context& sc, int tile,
                                replacement_fn const& fn, bool reduce, bool autothread) {
  check_axis(d, axis);
  if (tile < 1) throw std::invalid_argument("split tile");
  GraphOpDefs& defs = graph_opdefs(rp.graph());
  std::vector<OpRef> inputs{defs.gen_Const_scalar_int32(d, axis)};
  const int dim = int(d.output_def.dims[axis]);
  sc.axis = axis;
  const int n = int((int64_t(dim) + tile - 1) / tile);
  // The history records the full tile even when the last piece is shorter, so piece size times
  // position equals each start. d's own key becomes the parent, which chains nested splits.
  uint32_t key = split_history_append(defs.split_history_words(), axis, d.id, d.split_history, uint32_t(n),
                                      uint32_t(tile), 0);
  // AUTOTHREAD looks up this word index to leave the pieces of a threaded split alone.
  if (autothread) graph_rewrite_state(rp.graph()).autothread.insert(key >> 10);
  for (int k = 0; k < n; ++k) {
    // The record must be filled before the sub-builder runs, since slices inside it find the
    // record by name and read start and size from it.
    sc.start = k * tile;
    sc.size = std::min(dim - k * tile, tile);
    inputs.push_back(OpRef(do_ResizeDim(rp, d, axis, sc.size, fn, reduce, &key)));
    key = split_history_successor(key);
  }
  return gen_node(string_tag_t::map_str(reduce ? "ConcatDim" : "Concat"), inputs, d, "z");
}

// Runs fn on an exemplar of d with one dimension changed, and returns the id of what fn built.
// With squeeze the size is ignored and the later dims move down: [4, 16, 8] without axis 0 becomes
// [16, 8] at rank 2.
unsigned long long do_ResizeDim(Replacement& rp, OpDef const& d, int axis, int size, replacement_fn const& fn,
                                bool squeeze, uint32_t const* key) {
  check_axis(d, axis);
  OutputDef o = d.output_def;
  if (squeeze) {
    for (uint32_t i = uint32_t(axis); i + 1 < 8; ++i) o.dims[i] = o.dims[i + 1];
    o.dims[7] = 0;
    o.rank -= 1;
  } else {
    o.dims[axis] = uint32_t(size);
  }
  OpDef e = d.make_output_exemplar(&o, nullptr);
  // Set before fn runs, so that a split nested in fn records this piece as its parent.
  if (key != nullptr) e.split_history = *key;
  return fn(rp, e).id;
}

// Builds a slice of source that begins at sc.start on one axis and covers the others in full. For
// source [1, 20, 8, 32], axis 1, start 16 and size 4, the starts are [0, 16, 0, 0] and the sizes
// [1, 4, 8, 32].
unsigned long long do_TYPICAL_SLICE(Replacement& rp, OpDef const& d, OpRef source, string_tag_t name, int axis,
                                    bool reduce) {
  Split_Context& sc = rp.find_context(name);
  OutputDef s = rp.lookup_opdef(source.id)->output_def;
  // A negative axis stands for the axis of the split itself.
  const int a = axis >= 0 ? axis : sc.axis;
  const uint32_t rank0 = std::min<uint32_t>(s.rank, 8);
  if (a < 0 || uint32_t(a) >= rank0) throw std::out_of_range("split axis");
  unsigned start[8] = {};
  start[a] = uint32_t(sc.start);
  if (reduce) {
    for (uint32_t i = uint32_t(a); i + 1 < 8; ++i) s.dims[i] = s.dims[i + 1];
    s.dims[7] = 0;
    s.rank -= 1;
    // After the shift dims[a] is the dimension that followed the dropped one. Storing it in the
    // record makes the assignment to size[a] below keep that extent; the shared record's size
    // changes with it.
    sc.size = int(s.dims[a]);
  }
  const uint32_t rank = std::min<uint32_t>(s.rank, 8);
  unsigned size[8] = {};
  for (uint32_t i = 0; i < rank; ++i) size[i] = s.dims[i];
  if (uint32_t(a) < 8) size[a] = uint32_t(sc.size);
  GraphOpDefs& defs = graph_opdefs(rp.graph());
  // The starts keep the source's rank while the sizes have the output's, so a reducing slice of
  // [4, 16, 8] at index 2 pairs [2, 0, 0] with [16, 8].
  const OpRef sa = defs.gen_Shape(d, int(rank0), start);
  const OpRef sb = defs.gen_Shape(d, int(rank), size);
  OutputDef out{};
  out.rank = rank;
  for (uint32_t i = 0; i < rank; ++i) out.dims[i] = size[i];
  // Slicing leaves the stored values as they are, so their type and scaling come from source, not
  // from d.
  out.dtype = s.dtype;
  out.zero_offset = s.zero_offset;
  out.stepsize = s.stepsize;
  static const string_tag_t slice = make_opname("Slice_shape", "z");
  static const string_tag_t slice_reduce = make_opname("Slice_reduce_batch", "z");
  const unsigned long long id = rp.graph().new_id(uint32_t(d.id));
  const OpRef ins[3] = {source, sa, sb};
  OpDef* made = defs.make_op_node(reduce ? slice_reduce : slice, id, ins, 3, &out);
  made->split_history = d.split_history;
  return id;
}

replacement_fn AUTOSPLIT(int axis, string_tag_t name, int tile, ReplFunc_general fn) {
  return replacement_fn(
      [](void* t, Replacement& rp, OpDef const& d) {
        SplitC const& c = *static_cast<SplitC*>(t);
        SplitScope s(rp, c.name);
        return OpRef(do_AUTOSPLIT(rp, d, c.axis, s.sc, c.tile, c.fn, false, false));
      },
      closure<SplitC>(SplitC{fn, name, axis, tile}));
}

replacement_fn AUTOSPLIT_REDUCE(int axis, string_tag_t name, ReplFunc_general fn) {
  return replacement_fn(
      [](void* t, Replacement& rp, OpDef const& d) {
        SplitC const& c = *static_cast<SplitC*>(t);
        SplitScope s(rp, c.name);
        // Tile 1 makes each start a plain index, and the reduce flag drops the axis from each
        // piece.
        return OpRef(do_AUTOSPLIT(rp, d, c.axis, s.sc, 1, c.fn, true, false));
      },
      closure<SplitC>(SplitC{fn, name, axis, 1}));
}

// Returning d's own id leaves the node as it is. An axis outside 0 to 3 ends that way before the
// axis check, while one in that range but beyond the rank throws once threading applies.
replacement_fn AUTOTHREAD(int axis, string_tag_t name, ReplFunc_general fn) {
  return replacement_fn(
      [](void* t, Replacement& rp, OpDef const& d) {
        ThreadC const& c = *static_cast<ThreadC*>(t);
        // Both are plain option fields (not in the typed option table).
        GraphOptions const& o = rp.graph().options();
        if (o.enable_autothread == 0) return OpRef(d.id);
        const int threads = o.cwu_threads;
        if (threads < 2 || c.axis > 3 || c.axis < 0) return OpRef(d.id);
        auto const& set = graph_rewrite_state(rp.graph()).autothread;
        if (d.split_history != 0 && set.count(d.split_history >> 10) != 0) return OpRef(d.id);
        check_axis(d, c.axis);
        static constexpr int kBlock[4] = {1, 8, 8, 32};
        const int dim = int(d.output_def.dims[c.axis]);
        const int b = kBlock[c.axis];
        // The share per thread is rounded up to the axis's block, so there can be fewer pieces
        // than threads. Dim 65 on axis 3 with 4 threads gives 17, then 32, and pieces of 32, 32
        // and 1.
        int chunk = (dim + threads - 1) / threads;
        chunk = (chunk + b - 1) / b * b;
        if (dim <= chunk) return OpRef(d.id);
        SplitScope s(rp, c.name);
        return OpRef(do_AUTOSPLIT(rp, d, c.axis, s.sc, std::min(chunk, dim), c.fn, false, true));
      },
      closure<ThreadC>(ThreadC{axis, name, fn}));
}

replacement_fn ResizeDim(int axis, int size, ReplFunc_general fn) {
  return replacement_fn(
      [](void* t, Replacement& rp, OpDef const& d) {
        ResizeC const& c = *static_cast<ResizeC*>(t);
        return OpRef(do_ResizeDim(rp, d, c.axis, c.size, c.fn, false, nullptr));
      },
      closure<ResizeC>(ResizeC{axis, size, fn}));
}

replacement_fn TYPICAL_SLICE(ReplFunc_or_Operand source, string_tag_t name) {
  return replacement_fn(
      [](void* t, Replacement& rp, OpDef const& d) {
        SliceC const& c = *static_cast<SliceC*>(t);
        // The -1 takes the axis from the record, so this callback has to run inside a split of
        // that name.
        return OpRef(do_TYPICAL_SLICE(rp, d, c.source(rp, d), c.name, -1, false));
      },
      closure<SliceC>(SliceC{source, name}));
}

replacement_fn TYPICAL_SLICE_REDUCE(ReplFunc_or_Operand source, string_tag_t name) {
  return replacement_fn(
      [](void* t, Replacement& rp, OpDef const& d) {
        SliceC const& c = *static_cast<SliceC*>(t);
        return OpRef(do_TYPICAL_SLICE(rp, d, c.source(rp, d), c.name, -1, true));
      },
      closure<SliceC>(SliceC{source, name}));
}

namespace {
struct SplitFuncC {
  int_value_fn axis, tile;
  replacement_fn fn;
  string_tag_t name;
};
struct ChangeDimC {
  replacement_fn source;
  string_tag_t name;
  int axis;
};
struct ChangeDimTextC {
  string_tag_t operand;
  string_tag_t name;
  int axis;
};
struct SliceFnC {
  replacement_fn source, starts, sizes;
};
struct IterC {
  replacement_fn source;
  string_tag_t name;
  int_value_fn first, last;
  replacement_fn fn;
};
int const_int(void* t, constraint_lib::Constraint const&) { return *static_cast<int*>(t); }
// Wraps a fixed bound as a computed one, so that OP_ITER and OP_ITER_func share one body.
int_value_fn constant_int(int v) { return int_value_fn(&const_int, closure<int>(v)); }
}  // namespace

replacement_fn AUTOSPLIT_func(int_value_fn axis, string_tag_t name, int_value_fn tile, ReplFunc_general fn) {
  return replacement_fn(
      [](void* t, Replacement& rp, OpDef const& d) {
        SplitFuncC const& c = *static_cast<SplitFuncC*>(t);
        // Axis and tile are computed before the push, so the new record is not yet visible to
        // them.
        const int a = c.axis(rp);
        const int tl = c.tile(rp);
        SplitScope s(rp, c.name);
        return OpRef(do_AUTOSPLIT(rp, d, a, s.sc, tl, c.fn, false, false));
      },
      closure<SplitFuncC>(SplitFuncC{axis, tile, fn, name}));
}

// Serves operands that hold the split dimension on another axis: start 16 and size 8 from a split
// on axis 3 can select the same range on axis 0 of source.
replacement_fn CHANGEDIM_SLICE(ReplFunc_or_Operand source, string_tag_t name, int axis) {
  return replacement_fn(
      [](void* t, Replacement& rp, OpDef const& d) {
        ChangeDimC const& c = *static_cast<ChangeDimC*>(t);
        return OpRef(do_TYPICAL_SLICE(rp, d, c.source(rp, d), c.name, c.axis, false));
      },
      closure<ChangeDimC>(ChangeDimC{source, name, axis}));
}

replacement_fn CHANGEDIM_SLICE(char const* operand, char const* name, int axis) {
  return replacement_fn(
      [](void* t, Replacement& rp, OpDef const& d) {
        ChangeDimTextC const& c = *static_cast<ChangeDimTextC*>(t);
        return OpRef(do_TYPICAL_SLICE(rp, d, rp.get_opref(c.operand), c.name, c.axis, false));
      },
      closure<ChangeDimTextC>(ChangeDimTextC{string_tag_t::map_str(operand), string_tag_t::map_str(name), axis}));
}

// The output shapes of the starts and sizes nodes are the values themselves, so the result takes
// its dims from sizes and its type and scaling from source.
replacement_fn AUTOSPLIT_SLICE(ReplFunc_or_Operand source, ReplFunc_or_Operand starts, ReplFunc_or_Operand sizes) {
  return replacement_fn(
      [](void* t, Replacement& rp, OpDef const& d) {
        SliceFnC const& c = *static_cast<SliceFnC*>(t);
        const OpRef src = c.source(rp, d), st = c.starts(rp, d), sz = c.sizes(rp, d);
        OutputDef const& so = rp.lookup_opdef(src.id)->output_def;
        OutputDef const& sto = rp.lookup_opdef(st.id)->output_def;
        OutputDef const& szo = rp.lookup_opdef(sz.id)->output_def;
        OutputDef out = szo;
        out.dtype = so.dtype;
        out.zero_offset = so.zero_offset;
        out.stepsize = so.stepsize;
        static const string_tag_t slice = make_opname("Slice_shape", "z");
        static const string_tag_t slice_reduce = make_opname("Slice_reduce_batch", "z");
        const unsigned long long id = rp.graph().new_id(uint32_t(d.id));
        const OpRef ins[3] = {src, st, sz};
        // Starts with one more dim than sizes, such as rank 4 against rank 3, mean that an axis is
        // dropped.
        OpDef* made = graph_opdefs(rp.graph())
                          .make_op_node(sto.rank == szo.rank + 1 ? slice_reduce : slice, id, ins, 3, &out);
        made->split_history = d.split_history;
        return OpRef(id);
      },
      closure<SliceFnC>(SliceFnC{source, starts, sizes}));
}

// Rebuilds s with one more input per index: first 0 and last 3 turn one input into four. fn gets d
// unresized each time and tells the rounds apart by sc.start. When last is not above first, the
// inputs stay as they were.
unsigned long long do_OP_ITER(Replacement& rp, OpDef const& d, OpDef const& s, Split_Context& sc, int first,
                              int last, replacement_fn const& fn) {
  std::vector<OpRef> inputs = s.inputs;
  sc.axis = 0;
  sc.size = 1;
  if (first < 0) throw std::range_error("bad start index in OP_ITER");
  for (int i = first; i < last; ++i) {
    sc.start = i;
    inputs.push_back(fn(rp, d));
  }
  const unsigned long long r = gen_node(s.name, inputs, d, "z");
  // s was a template and is deleted once nothing refers to it, but a no-output node from before
  // this replacement is left alone.
  if (!s.has_flag(kOpDefDeleted) &&
      (!s.has_flag(kOpDefNoOutput) || uint32_t(s.id >> 32) >= rp.first_new_sequence)) {
    graph_opdefs(rp.graph()).delete_opdef_if_no_refs(s.id);
  }
  return r;
}

namespace {
// The source is built before the push, while the bounds and the repeated inputs are computed with
// the new record in place.
unsigned long long op_iter_body(Replacement& rp, OpDef const& d, IterC const& c) {
  OpDef const* s = rp.lookup_opdef(c.source(rp, d).id);
  SplitScope scope(rp, c.name);
  const int first = c.first(rp);
  const int last = c.last(rp);
  return do_OP_ITER(rp, d, *s, scope.sc, first, last, c.fn);
}
}  // namespace

replacement_fn OP_ITER(ReplFunc_or_Operand source, string_tag_t name, int first, int last, ReplFunc_general fn) {
  return OP_ITER_func(source, name, constant_int(first), constant_int(last), fn);
}

replacement_fn OP_ITER_func(ReplFunc_or_Operand source, string_tag_t name, int_value_fn first, int_value_fn last,
                            ReplFunc_general fn) {
  return replacement_fn(
      [](void* t, Replacement& rp, OpDef const& d) {
        return OpRef(op_iter_body(rp, d, *static_cast<IterC*>(t)));
      },
      closure<IterC>(IterC{source, name, first, last, fn}));
}

// Gives keys to pieces that were built without do_AUTOSPLIT, following the order of x's inputs.
// When x has no pieces to number it returns before anything is appended to the history.
void do_SPLIT_HISTORY(Replacement& rp, OpDef const& d, int axis, OpDef& x) {
  GraphOpDefs& defs = graph_opdefs(rp.graph());
  check_axis(d, axis);
  static const string_tag_t concat = make_opname("Concat", "z");
  uint32_t count;
  OpRef first_piece;
  // A concatenation has its axis constant first, so 4 inputs mean 3 pieces. For other nodes each
  // input counts as a piece, and the piece size is read from the first operand of the first one.
  if (x.name == concat) {
    if (x.inputs.size() < 2) return;
    count = uint32_t(x.inputs.size() - 1);
    first_piece = x.inputs[1];
  } else {
    if (x.inputs.empty()) return;
    count = uint32_t(x.inputs.size());
    OpDef const* p0 = rp.lookup_opdef(x.inputs[0].id);
    if (p0->inputs.empty()) return;
    first_piece = p0->inputs[0];
  }
  OutputDef const& fp = rp.lookup_opdef(first_piece.id)->output_def;
  if (uint32_t(axis) >= fp.rank) throw std::out_of_range("split axis");
  uint32_t key = split_history_append(defs.split_history_words(), axis, d.id, d.split_history, count,
                                      fp.dims[axis], 0);
  static const string_tag_t slice = make_opname("Slice_shape", "z");
  for (OpRef in : x.inputs) {
    OpDef* n = defs.find(in.id);
    if (n == nullptr) throw std::runtime_error("Unable to get OpDef with specified id");
    // Constants get no key and use up no position, so the axis constant of a concatenation does
    // not shift the pieces after it.
    if (n->name == "$Const") continue;
    n->split_history = key;
    for (OpRef nin : n->inputs) {
      // Operands older than this replacement may serve other nodes too, so only slices made during
      // it take over the piece's key.
      if (uint32_t(nin.id >> 32) < rp.first_new_sequence) continue;
      OpDef* p = defs.find(nin.id);
      if (p != nullptr && p->name == slice) p->split_history = key;
    }
    key = split_history_successor(key);
  }
}

}  // namespace repl
}  // namespace kora
