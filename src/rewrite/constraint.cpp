// Name resolution of a match and the oExp vocabulary.
#include "rewrite/constraint.h"

#include <stdexcept>

#include "graph/graph.h"
#include "graph/graph_options.h"
#include "rewrite/rule_apply.h"
#include "util/logging.h"

namespace kora {

namespace {
// Resolves pattern names to graph nodes through the slots a match has filled, and evaluates the
// accessors, sizes and comparisons that rules ask for. A name goes through slot_of to a slot,
// which yields an OpRef directly or an OpDef that is fetched on first demand and then kept. The
// oExp functions build on this, or look a node up by id when they are given an OpRef. Failed name
// and node lookups throw, while an unknown option is logged and read as 0.
constexpr char kLogUnit[] = "optimize";
}

bool constraint_always_true(constraint_lib::Constraint const&) { return true; }
bool constraint_always_false(constraint_lib::Constraint const&) { return false; }

// The invoker is tested first because the target is a plain function's address only under
// plain_invoke; with another invoker it may be a closure record. A null constraint therefore gives
// -1, not 1.
int constant_constraint_value(constraint_fn const& f) {
  if (f.invoker() != &constraint_fn::plain_invoke) return -1;
  if (f.target() == reinterpret_cast<void*>(&constraint_always_true)) return 1;
  if (f.target() == reinterpret_cast<void*>(&constraint_always_false)) return 0;
  return -1;
}

unsigned dtype_element_size(DType t) {
  static constexpr unsigned kSizes[9] = {0, 1, 2, 2, 4, 4, 4, 1, 2};
  const uint32_t c = uint32_t(t);
  return c < 9 ? kSizes[c] : 0;
}

bool dtype_is_quantized(DType t) {
  return t == DType::QUInt8 || t == DType::QUInt16 || t == DType::QInt16 || t == DType::QInt32 || t == DType::QInt8;
}

// ---- name resolution ----

int MatchOpState::slot_of(string_tag_t name) const {
  // A state without a matched pattern is treated like an unknown name. The upper bound keeps later
  // indexing inside refs and defs.
  const int slot = matched != nullptr ? matched->lookup_opertag(name) : -1;
  if (slot < 0 || slot >= kMatchMaxSlots) {
    NN_LOG("%s:847:ERROR:Parameter %s not found\n", name.c_str());
    throw std::runtime_error("match parm not found");
  }
  return slot;
}

OpDef const* MatchOpState::get_opdef_from_idx(int slot) {
  // Parameter slots are null after a match, so the node is fetched here once and cached. A new
  // match has to null these slots again, or this would return a node of the previous one.
  if (defs[slot] == nullptr) defs[slot] = &refs[slot].dereference(ctx);
  return defs[slot];
}

OpDef const* MatchOpState::get_opdef(string_tag_t name) { return get_opdef_from_idx(slot_of(name)); }

OutputDef const& MatchOpState::get_outdef(string_tag_t name) { return get_opdef(name)->output_def; }

OpRef MatchOpState::get_opref(string_tag_t name) const { return refs[slot_of(name)]; }

OpDef const* MatchOpState::lookup_opdef(unsigned long long id) const {
  OpDef const* d = ctx.graph != nullptr ? graph_opdefs(*ctx.graph).find(id) : nullptr;
  if (d == nullptr) throw std::runtime_error("Unable to get OpDef with specified id");
  return d;
}

}  // namespace kora

namespace oExp {

namespace {
constexpr char kLogUnit[] = "oexpr";

unsigned long long output_bytes(OutputDef const& o) {
  unsigned long long s = kora::dtype_element_size(o.dtype);
  // The loop covers at most eight dimensions. A rank of 0 counts as one element, and a dtype of
  // size 0 makes the result 0; 4-byte elements in shape [1, 2, 3, 4] give 96.
  const uint32_t rank = o.rank < 8 ? o.rank : 8;
  for (uint32_t i = 0; i < rank; ++i) s *= o.dims[i];
  return s;
}
}  // namespace

OpRef opdef_accessor::get_input_of(Constraint const&, OpDef const* d, int i) {
  if (d == nullptr || i < 0 || size_t(i) >= d->inputs.size()) throw std::range_error("bad INPUT_OF index");
  return d->inputs[size_t(i)];
}

kora::Split_Context& opdef_accessor::lookup_split(Constraint& c, string_tag_t const& name) {
  auto* rp = dynamic_cast<kora::GraphOptContext*>(&c);
  // no_split_context has to throw, since rp is dereferenced right after it.
  if (rp == nullptr) kora::no_split_context(name);
  return rp->find_context(name);
}

OpRef opdef_accessor::get_output_of(Constraint const& c, OpRef ref, int i) {
  OpDef const* d = kora::graph_opdefs(*c.ctx.graph).implement_OUTPUT_OF(ref, i, true);
  // A null result becomes the OpRef with id 0 instead of an exception, so callers must expect that
  // id.
  return OpRef(d != nullptr ? d->id : 0);
}

template <typename T>
T opdef_accessor::get_option(Constraint const& c, string_tag_t name) {
  // Both names are answered before the graph is consulted, so they work without a graph and take
  // precedence over graph options of the same name.
  if constexpr (std::is_same_v<T, unsigned int>) {
    if (name == "tcm_size") return c.tcm_size;
    if (name == "tcm_size_for_tiling") return c.tcm_size_for_tiling;
  }
  T v = T(0);
  if (c.ctx.graph == nullptr || !kora::get_graph_option<T>(c.ctx.graph->options(), name, &v)) {
    NN_LOG("%s:91:ERROR:option fetch failed for %s in DEF_OPT\n", name.c_str());
    return T(0);
  }
  return v;
}
// The template body is visible in this source file only, so another option type needs its own
// instantiation here to link.
template KDU_EXPORT int opdef_accessor::get_option<int>(Constraint const&, string_tag_t);
template KDU_EXPORT unsigned opdef_accessor::get_option<unsigned>(Constraint const&, string_tag_t);
template KDU_EXPORT float opdef_accessor::get_option<float>(Constraint const&, string_tag_t);

unsigned property_extract_elementsize::eval(Constraint& c, string_tag_t name) {
  return kora::dtype_element_size(c.get_outdef(name).dtype);
}
unsigned property_extract_elementsize::eval(Constraint const& c, OpRef r) {
  return kora::dtype_element_size(c.lookup_opdef(r.id)->output_def.dtype);
}

unsigned property_extract_n_outputs::eval_common(Constraint const& c, OpDef const* d) {
  kora::GraphOpDefs& g = kora::graph_opdefs(*c.ctx.graph);
  // A selector node stands for one output of another node, so the count is taken from the producer
  // at its input 0, which must have dtype Multi.
  if (!d->has_flag(kOpDefOutSelector)) return g.truegraph_n_outputs(d);
  if (d->inputs.empty()) throw std::out_of_range("vector");
  OpDef const* p = g.find(d->inputs[0].id);
  if (p == nullptr) throw std::runtime_error("OpRef not found");
  if (p->output_def.dtype != DType::Multi) throw std::runtime_error("OpRef does not have multiple outputs");
  return g.truegraph_n_outputs(p);
}

unsigned long long property_data_size::eval(Constraint const& c, OpDef const& d) {
  const unsigned long long own = output_bytes(d.output_def);
  // An output of zero bytes ends the sum before the inputs are looked at. Otherwise a 96-byte
  // output with one 96-byte input gives 192, and a node that is read twice counts twice.
  if (own == 0) return 0;
  unsigned long long total = own;
  for (OpRef in : d.inputs) {
    OpDef const* p = c.lookup_opdef(in.id);
    if (p->name == "$Shape") continue;
    total += output_bytes(p->output_def);
  }
  return total;
}

bool op_compare_same_encoding::eval(Constraint const&, OpDef const* a, OpDef const* b) {
  OutputDef const& x = a->output_def;
  OutputDef const& y = b->output_def;
  if (x.dtype != y.dtype) return false;
  // Step size and zero offset matter for quantised types only; for the others an equal dtype is
  // enough.
  if (!kora::dtype_is_quantized(x.dtype)) return true;
  return x.stepsize == y.stepsize && x.zero_offset == y.zero_offset;
}

bool op_compare_same_shape::eval(Constraint const&, OpDef const* a, OpDef const* b) {
  OutputDef const& x = a->output_def;
  OutputDef const& y = b->output_def;
  if (x.rank != y.rank) return false;
  const uint32_t rank = x.rank < 8 ? x.rank : 8;
  for (uint32_t i = 0; i < rank; ++i) {
    if (x.dims[i] != y.dims[i]) return false;
  }
  return true;
}

}  // namespace oExp
