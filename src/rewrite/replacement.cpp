// Replacement builders and their bodies.
#include "rewrite/replacement.h"

#include <cstring>
#include <stdexcept>

#include "graph/graph.h"
#include "rewrite/split_history.h"

namespace kora {
namespace repl {

namespace {

// A closure in the lambda crate (under the registry mutex: packages may
// register from several threads).
template <typename T, typename... A>
T* closure(A&&... a) {
  // The mutex is recursive, so a thread that already holds it while registering a package can
  // still make closures here.
  std::lock_guard<std::recursive_mutex> l(optimization_registry_mutex());
  return get_lambda_crate().emplace<T>(std::forward<A>(a)...);
}

// Nothing checks this cast: the function stored beside a closure must name the same type that
// closure was instantiated with.
template <typename T>
T& self(void* t) {
  return *static_cast<T*>(t);
}

string_tag_t slicepad_shape() {
  static const string_tag_t t = string_tag_t::map_str("z::SlicePad_shape");
  return t;
}
string_tag_t slicepad_shape_inplace() {
  static const string_tag_t t = string_tag_t::map_str("z::SlicePad_shape_inplace");
  return t;
}
// The comma expression calls both functions while this file's statics are initialised, so the two
// names are interned then and not in the middle of a rewrite.
[[maybe_unused]] const bool kInterned = (slicepad_shape(), slicepad_shape_inplace(), true);

bool is_slicepad(string_tag_t n) { return n == slicepad_shape() || n == slicepad_shape_inplace(); }

// n equals m or is a proper prefix of it.
bool same_or_prefix(string_tag_t n, string_tag_t m) { return m.view().starts_with(n.view()); }

struct OperandC {
  string_tag_t name;
};
struct alignas(8) RefC {
  OpRef ref;
};
struct SelectC {
  bool_value_fn c;
  replacement_fn a, b;
};
struct OpC {
  std::vector<replacement_fn> inputs;
  string_tag_t name;
};
struct LikeC {
  replacement_fn like;
  int mode;
  replacement_fn builder;
};
struct TypeC {
  DType t;
  long zero;
  float step;
  replacement_fn builder;
};
struct TypeFuncC {
  dtype_value_fn t;
  int_value_fn zero;
  float_value_fn step;
  replacement_fn builder;
};
struct MultiC {
  unsigned n;
  replacement_fn builder;
};
struct ShapeC {
  replacement_fn source;
};

// r must name a node that lookup_opdef finds, since the result is dereferenced at once.
OpDef const& node_of(Replacement& rp, OpRef r) { return *rp.lookup_opdef(r.id); }

}  // namespace

ReplFunc_or_Operand::ReplFunc_or_Operand(OpRef const& r)
    : replacement_fn([](void* t, Replacement&, OpDef const&) { return self<RefC>(t).ref; }, closure<RefC>(RefC{r})) {}

ReplFunc_or_Operand::ReplFunc_or_Operand(char const* operand) : replacement_fn(Operand(string_tag_t::map_str(operand))) {}

replacement_fn Operand(string_tag_t name) {
  return replacement_fn([](void* t, Replacement& rp, OpDef const&) { return rp.get_opref(self<OperandC>(t).name); },
                        closure<OperandC>(OperandC{name}));
}

// The name is chosen while the rule is being built, so a single operand closure is made;
// SELECT_func keeps both branches and chooses at each firing.
replacement_fn SELECT(bool c, char const* a, char const* b) { return Operand(string_tag_t::map_str(c ? a : b)); }

replacement_fn SELECT_func(bool_value_fn c, ReplFunc_or_Operand a, ReplFunc_or_Operand b) {
  return replacement_fn(
      [](void* t, Replacement& rp, OpDef const& d) {
        SelectC const& s = self<SelectC>(t);
        // Just the chosen branch runs, so the other one adds no nodes to the graph.
        return s.c(rp) ? s.a(rp, d) : s.b(rp, d);
      },
      closure<SelectC>(SelectC{c, a, b}));
}

unsigned long long gen_node(string_tag_t name, unsigned n, OpRef const* inputs, OpDef const& like,
                            char const* package, OpDef const* tmpl) {
  // tmpl, when given, supplies the id base and the split history; the graph and the output
  // definition still come from like.
  OpDef const& base = tmpl != nullptr ? *tmpl : like;
  Graph& g = *like.graph;
  const unsigned long long id = g.new_id(uint32_t(base.id));
  const string_tag_t qname =
      name.view().find("::") == std::string_view::npos ? make_opname(name.c_str(), package) : name;
  OpDef* made = graph_opdefs(g).make_op_node(qname, id, inputs, n, like.has_output() ? &like.output_def : nullptr);
  made->split_history = base.split_history;
  return id;
}

unsigned long long gen_node(string_tag_t name, std::vector<OpRef> const& inputs, OpDef const& like,
                            char const* package, OpDef const* tmpl) {
  return gen_node(name, unsigned(inputs.size()), inputs.data(), like, package, tmpl);
}

// The order of the tests matters. After a null b and a slicepad a are refused, a node without
// history may take any, and a b without history is refused. A slicepad b then passes its history
// on without an ancestry test; the remaining pairs need a's history to be an ancestor of b's.
bool split_inheritance(OpDef const& a, OpDef const* b) {
  if (b == nullptr || is_slicepad(a.name)) return false;
  if (a.split_history == 0) return true;
  if (b->split_history == 0) return false;
  if (is_slicepad(b->name)) return true;
  return split_history_is_ancestor(graph_opdefs(*a.graph).split_history_words(), a.split_history, b->split_history);
}

// Arguments are checked here, while the rule is being built, so a null name or an input without a
// builder throws at registration and not during a rewrite. An n of 0 with null inputs is accepted.
replacement_fn Op_inner(char const* name, char const* package, int n, replacement_fn const* inputs) {
  if (name == nullptr) throw std::invalid_argument("replacement op without a name");
  if (n < 0 || (n > 0 && inputs == nullptr)) throw std::invalid_argument("replacement op inputs");
  const std::string_view v(name);
  const string_tag_t qname = (v.starts_with('$') || v.find("::") != std::string_view::npos || package == nullptr)
                                 ? string_tag_t::map_str(v)
                                 : make_opname(name, package);
  for (int i = 0; i < n; ++i) {
    if (!inputs[i].callable()) throw std::invalid_argument("replacement op input without a builder");
  }
  OpC* c = closure<OpC>(OpC{std::vector<replacement_fn>(inputs, inputs + n), qname});
  return replacement_fn(
      [](void* t, Replacement& rp, OpDef const& d) {
        OpC const& oc = self<OpC>(t);
        const bool exemplar = d.name == "_";
        OpDef const* tmpl = &d;
        // When the rewritten node's name is not a prefix of the new name, a matched node that fits
        // better becomes the template. For a new "q::Conv_x" with d named "q::Relu", a matched
        // "q::Conv" in slot 1 lends its id base and split history; had d been "q::Conv", d would
        // have stayed the template.
        if (!exemplar && !same_or_prefix(d.name, oc.name) && rp.matched != nullptr) {
          for (int s = 1; s <= rp.matched->op_record_count() && s < rp.matched->slot_count; ++s) {
            if (dynamic_cast<MatchOpGeneral const*>(rp.matched) == nullptr) break;
            OpDef const* b = rp.defs[s];
            if (b == nullptr || !same_or_prefix(b->name, oc.name)) continue;
            // A slot that the pattern's name table refers to is passed over, so only unnamed
            // matched nodes can become the template.
            bool tagged = false;
            for (auto const& e : rp.matched->name_table) tagged |= e.second == s;
            if (tagged) continue;
            tmpl = b;
            break;
          }
        }
        std::vector<OpRef> refs;
        refs.reserve(oc.inputs.size());
        // Inputs are built first and in order, because the new node needs their references. They
        // get the same d, so a modifier around this op also reaches the ops nested in it.
        for (replacement_fn const& f : oc.inputs) refs.push_back(f(rp, d));
        const unsigned long long id = gen_node(oc.name, refs, d, "", tmpl);
        if (!exemplar) {
          OpDef const* root = rp.defs[0];
          OpDef* made = graph_opdefs(rp.graph()).find(id);
          // The new node carries its template's history at this point; the root's history replaces
          // it only where split_inheritance allows.
          if (root != nullptr && root->split_history != 0 && split_inheritance(*made, root)) {
            made->split_history = root->split_history;
          }
        }
        return OpRef(id);
      },
      c);
}

// Bit 0 of mode passes like's output definition as the first argument and bit 1 as the second:
// mode 3 passes it twice, mode 0 passes two nulls.
OpDef immed_modifier(Replacement& rp, OpRef const& like, OpDef const& d, int mode) {
  OutputDef const& l = node_of(rp, like).output_def;
  return d.make_output_exemplar((mode & 1) ? &l : nullptr, (mode & 2) ? &l : nullptr);
}

// The look-alike gets a fresh id derived from like's and like's split history. gen_node without a
// template takes both from its like argument, so nodes built from this look-alike descend from
// like and not from d.
OpDef immed_modifier_OPID(Replacement& rp, OpRef const& like, OpDef const& d) {
  OpDef const& l = node_of(rp, like);
  OpDef e = d.make_output_exemplar(nullptr, nullptr);
  e.id = l.graph->new_id(uint32_t(l.id));
  e.split_history = l.split_history;
  return e;
}

// The output count travels in zero_offset: n = 3 gives dtype Multi with zero_offset 3 and step 1.
// Assigning output_def afterwards makes it exactly m, with rank and dims zero.
OpDef immed_WITH_MULTI_OUT(OpDef const& d, unsigned n) {
  OutputDef m{};
  m.dtype = DType::Multi;
  m.zero_offset = int32_t(n);
  m.stepsize = 1.0f;
  OpDef e = d.make_output_exemplar(&m, &m);
  e.output_def = m;
  return e;
}

replacement_fn WITH_output_like(ReplFunc_or_Operand like, replacement_fn builder, int mode) {
  return replacement_fn(
      [](void* t, Replacement& rp, OpDef const& d) {
        LikeC const& c = self<LikeC>(t);
        // like is evaluated against the unmodified d; only builder sees the look-alike, which
        // lives just for this call.
        const OpDef e = immed_modifier(rp, c.like(rp, d), d, c.mode);
        return c.builder(rp, e);
      },
      closure<LikeC>(LikeC{like, mode, builder}));
}

replacement_fn WITH_OUTPUT_TYPE(DType t, long zero_offset, float step, replacement_fn builder) {
  return replacement_fn(
      [](void* p, Replacement& rp, OpDef const& d) {
        TypeC const& c = self<TypeC>(p);
        // Starting from a copy keeps d's rank and dims, so only the type, zero offset and step
        // change.
        OutputDef o = d.output_def;
        o.dtype = c.t;
        o.zero_offset = int32_t(c.zero);
        o.stepsize = c.step;
        const OpDef e = d.make_output_exemplar(nullptr, &o);
        return c.builder(rp, e);
      },
      closure<TypeC>(TypeC{t, zero_offset, step, builder}));
}

replacement_fn WITH_OUTPUT_TYPE_func(dtype_value_fn t, int_value_fn zero_offset, float_value_fn step,
                                     replacement_fn builder) {
  return replacement_fn(
      [](void* p, Replacement& rp, OpDef const& d) {
        TypeFuncC const& c = self<TypeFuncC>(p);
        OutputDef o = d.output_def;
        // The three functions run at every firing with the current match, so the type can depend
        // on the operands bound this time.
        o.dtype = c.t(rp);
        o.zero_offset = c.zero(rp);
        o.stepsize = c.step(rp);
        const OpDef e = d.make_output_exemplar(nullptr, &o);
        return c.builder(rp, e);
      },
      closure<TypeFuncC>(TypeFuncC{t, zero_offset, step, builder}));
}

replacement_fn WITH_MULTI_OUT(unsigned n, replacement_fn builder) {
  return replacement_fn(
      [](void* p, Replacement& rp, OpDef const& d) {
        MultiC const& c = self<MultiC>(p);
        const OpDef e = immed_WITH_MULTI_OUT(d, c.n);
        return c.builder(rp, e);
      },
      closure<MultiC>(MultiC{n, builder}));
}

replacement_fn gen_ShapeOf(ReplFunc_or_Operand source) {
  return replacement_fn(
      [](void* p, Replacement& rp, OpDef const& d) {
        ShapeC const& c = self<ShapeC>(p);
        // The source may itself be a builder, in which case its node is made first and its output
        // is read from the graph.
        OutputDef const& o = node_of(rp, c.source(rp, d)).output_def;
        return graph_opdefs(rp.graph()).gen_Shape(d, int(o.rank), o.dims);
      },
      closure<ShapeC>(ShapeC{source}));
}

}  // namespace repl
}  // namespace kora
