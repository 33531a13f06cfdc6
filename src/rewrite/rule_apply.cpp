// Applying one rule to one node, common-subexpression reuse and superseding.
#include "rewrite/rule_apply.h"

#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "crate.h"
#include "graph/graph.h"
#include "util/logging.h"

namespace kora {

namespace {

// Tries one rule on one node and, when it fits, puts the result in the node's place. attempt
// matches the pattern, asks the constraint, then takes an earlier result from the graph's cache or
// runs the replacement, and supersede_op retires the old node. The cache sits in a rewriting state
// made once per graph, found through a process-wide registry and owned by the graph's crate.
// Matching must come first, as the constraint, the cache key and the replacement use what it
// bound.
constexpr char kLogUnit[] = "optimize";
constexpr uint32_t kMurmurM = 0x5BD1E995u;

uint32_t mix(uint32_t k) {
  k *= kMurmurM;
  k ^= k >> 24;
  return k * kMurmurM;
}

// Each step can be undone for a fixed low word, so two ids that differ only in their upper 32 bits
// get different hashes.
uint32_t hash_u64(unsigned long long v) {
  uint32_t a = (0xDE8F4CA8u ^ mix(uint32_t(v))) * kMurmurM;
  a ^= mix(uint32_t(v >> 32));
  a = (a ^ (a >> 13)) * kMurmurM;
  return a ^ (a >> 15);
}

// Only the low 32 bits of the address count; rules that collide here are told apart by the full
// pointer comparison in operator==.
uint32_t hash_ptr(void const* p) {
  uint32_t b = mix(uint32_t(reinterpret_cast<uintptr_t>(p))) ^ 0x6F47A654u;
  b = (b ^ (b >> 13)) * kMurmurM;
  return b ^ (b >> 15);
}

uint32_t float_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// ---- one rewriting state per graph ----

struct StateRegistry {
  std::mutex lock;
  std::unordered_map<Graph const*, GraphRewriteState*> map;
};

// The registry is never deleted, so a graph destroyed during program exit can still remove its
// entry.
StateRegistry& state_registry() {
  static StateRegistry* r = new StateRegistry;
  return *r;
}

// Lives in the graph's crate and ends the state with it. The map entry goes first, so no lookup
// can return a deleted state and a later graph at the same address starts afresh.
struct StateOwner {
  Graph* graph;
  GraphRewriteState* state;
  StateOwner(Graph* g, GraphRewriteState* s) : graph(g), state(s) {}
  ~StateOwner() {
    {
      StateRegistry& r = state_registry();
      std::lock_guard<std::mutex> l(r.lock);
      r.map.erase(graph);
    }
    delete state;
  }
};

void mark_superseded(GraphOpDefs& defs, OpDef& d) {
  d.flags_part.flags |= kOpDefDeleted | kOpDefDeleted2;
  defs.queue_deletion(d.id);
}

}  // namespace

GraphRewriteState& graph_rewrite_state(Graph& g) {
  StateRegistry& r = state_registry();
  {
    std::lock_guard<std::mutex> l(r.lock);
    auto it = r.map.find(&g);
    if (it != r.map.end()) return *it->second;
  }
  auto* s = new GraphRewriteState;
  try {
    graph_crate(g).emplace<StateOwner>(&g, s);
  } catch (...) {
    delete s;
    throw;
  }
  std::lock_guard<std::mutex> l(r.lock);
  // Entered last: if this throws, the owner in the crate still frees the state.
  r.map[&g] = s;
  return *s;
}

// ---- CSE ----

CSE_Key::CSE_Key(OpDef const& node, GraphOptInfo const* r, unsigned long long opnd)
    : op_name(uint32_t(reinterpret_cast<uintptr_t>(node.name.entry()))), odef(node.output_def), rule(r), operand(opnd) {}

uint32_t CSE_Key::hash() const {
  const uint32_t h_id = hash_u64(operand);
  const uint32_t h_rule = hash_ptr(rule);
  // 0.0 and -0.0 compare equal in operator== but differ in their bits, so both must hash as 0.
  const uint32_t s = (odef.stepsize == 0.0f) ? 0u : float_bits(odef.stepsize);
  const uint32_t t = odef.rank + 4u * uint32_t(odef.dtype) + 32u * s;
  uint64_t h = ((uint64_t(t) << 32) | uint32_t(odef.zero_offset)) ^ h_id ^ h_rule;
  const uint32_t rank = odef.rank < 8 ? odef.rank : 8;
  // XOR ignores the order of the dims, so 2x3 and 3x2 hash alike. The op name is left out of the
  // hash as well; operator== separates such keys.
  for (uint32_t i = 0; i < rank; ++i) h ^= uint64_t(odef.dims[i]) << 16;
  return uint32_t(h) ^ uint32_t(h >> 32);
}

bool CSE_Key::operator==(CSE_Key const& o) const {
  if (operand != o.operand || rule != o.rule || op_name != o.op_name) return false;
  if (odef.dtype != o.odef.dtype || odef.rank != o.odef.rank || odef.zero_offset != o.odef.zero_offset) return false;
  const uint32_t rank = odef.rank < 8 ? odef.rank : 8;
  for (uint32_t i = 0; i < rank; ++i) {
    if (odef.dims[i] != o.odef.dims[i]) return false;
  }
  return odef.stepsize == o.odef.stepsize;
}

unsigned long long get_cse(Graph& g, OpDef const& node, GraphOptInfo const* rule, unsigned long long operand) {
  GraphRewriteState& st = graph_rewrite_state(g);
  auto it = st.cse.find(CSE_Key(node, rule, operand));
  if (it == st.cse.end()) return 0;
  OpDef const* d = graph_opdefs(g).find(it->second);
  // A saved result may have been removed or superseded since, so it is checked at each lookup; 0
  // tells the caller to build a new one.
  if (d == nullptr || d->has_flag(kOpDefDeleted)) return 0;
  return it->second;
}

void save_cse(Graph& g, OpDef const& node, GraphOptInfo const* rule, unsigned long long operand,
              unsigned long long result) {
  // Overwriting matters: an entry that get_cse turned down as stale is replaced by the new result.
  graph_rewrite_state(g).cse.insert_or_assign(CSE_Key(node, rule, operand), result);
}

// ---- superseding ----

void supersede_op(Graph& g, OpDef* old, unsigned long long new_id) {
  GraphOpDefs& defs = graph_opdefs(g);
  // A selector gets only the second deletion flag and is not queued for deletion; the state
  // records that one was superseded.
  if (old->has_flag(kOpDefOutSelector)) {
    if (old->inputs.empty()) throw std::out_of_range("vector");
    old->flags_part.flags |= kOpDefDeleted2;
    graph_rewrite_state(g).selector_superseded = true;
  } else if (old->output_def.dtype == DType::None) {
    // Nothing can read a value from a node without outputs, so this path returns before the id
    // remapping.
    supersede_outputless_op(g, old, new_id);
    return;
  } else {
    mark_superseded(defs, *old);
  }
  defs.remap_id(old->id, new_id, false);
}

void supersede_outputless_op(Graph& g, OpDef* old, unsigned long long new_id) {
  GraphOpDefs& defs = graph_opdefs(g);
  auto top = defs.op_def_posn(new_id);
  if (top == defs.opdefs().end() || !top->second.def) throw std::runtime_error("Unable to find new replacement op.");
  // Groups ("$") hand their members over: each member loses its consumers
  // and the group itself is superseded. The two messages report a
  // replacement that is not shaped so and change nothing about the work.
  // Each node is taken once, so a member shared by two groups (or a loop)
  // is not handed over twice.
  std::vector<OpDefPtr*> stack{&top->second};
  std::set<unsigned long long> seen{new_id};
  // For a replacement "$"(A, B), the group is popped, A and B lose their consumers and are pushed,
  // and the group is retired. A and B are then popped and, not being groups, stay alive; a nested
  // group would be unpacked the same way.
  while (!stack.empty()) {
    OpDefPtr* e = stack.back();
    stack.pop_back();
    OpDef& d = *e->def;
    if (d.output_def.dtype != DType::None) {
      NN_LOG("%s:182:ERROR:Replacement for outputless OpDef 0x%llx has outputs\n", d.id);
    }
    if (!(d.name == "$")) continue;
    for (OpRef in : d.inputs) {
      auto p = defs.op_def_posn(in.id);
      if (p == defs.opdefs().end() || !p->second.def) continue;  // no producer: nothing to hand over
      if (seen.insert(in.id).second) stack.push_back(&p->second);
      // Counts consumers not marked deleted, including ids no longer found. The expected shape is
      // one live consumer, this group.
      unsigned live = 0;
      bool only_this = true;
      for (unsigned long long c : p->second.consumers) {
        OpDef const* cd = defs.find(c);
        if (cd != nullptr && cd->has_flag(kOpDefDeleted)) continue;
        ++live;
        if (c != d.id) only_this = false;
      }
      if (live != 1 || !only_this) NN_LOG("%s:199:ERROR:bad Op(\"$\") input, replacing 0x%llx\n", d.id);
      p->second.consumers.clear();
    }
    mark_superseded(defs, d);
  }
  mark_superseded(defs, *old);
}

// ---- rule application ----

std::string GraphOptContext::pkg_flag;

Split_Context& GraphOptContext::push_split(string_tag_t name) {
  // Room for eight contexts keeps references from earlier calls valid up to the eighth push; a
  // ninth may reallocate and leave them dangling.
  if (splits_.capacity() < 8) splits_.reserve(8);
  splits_.push_back({name, Split_Context{}});
  return splits_.back().ctx;
}

Split_Context& GraphOptContext::find_context(string_tag_t name) {
  // Searching from the newest entry lets an inner split hide an outer one of the same name.
  for (auto it = splits_.rbegin(); it != splits_.rend(); ++it) {
    if (it->name == name) return it->ctx;
  }
  no_split_context(name);
}

void no_split_context(string_tag_t name) {
  NN_LOG("%s:1152:ERROR:no context found for %s\n", name.c_str());
  throw std::runtime_error("no context found");
}

// Returns true only once node has been superseded. The name and input count are compared before
// the costlier match.
bool GraphOptContext::attempt(GraphOptInfo const& rule, OpDef& node) {
  MatchOpBase const* pat = rule.pattern.get();
  if (pat == nullptr || !rule.replacement.callable()) return false;  // not (or no longer) inserted
  if (!(node.name == pat->root_tag)) return false;
  const size_t n = node.inputs.size();
  if (n < pat->min_inputs || n > pat->max_inputs) return false;
  if (!pat->try_match(*this, node)) {
    matched = nullptr;
    return false;
  }
  // Set before the constraint and replacement run, because builders such as Op_inner read the
  // matched pattern through the context.
  matched = pat;
  if (rule.constraint.callable() && !rule.constraint(*this)) return false;
  Graph& g = *ctx.graph;
  first_new_sequence = g.next_op_id();
  bool looked_up = false;
  unsigned long long operand = 0;
  // The key has room for one operand, so only single-input patterns use the cache. If two nodes
  // agree in op, output and operand, the first firing saves its result and the second is
  // superseded by it without building anything.
  if (single_op_input) {
    operand = refs[1].id;
    looked_up = true;
    const unsigned long long r = get_cse(g, node, &rule, operand);
    if (r != 0) {
      if (std::FILE* f = graph_opdefs(g).rewrite_log()) {
        std::fprintf(f, "[\"cse\", \"0x%llx\", \"0x%llx\"],\n", node.id, r);
      }
      if (r == node.id) return false;
      supersede_op(g, &node, r);
      return true;
    }
  }
  const unsigned long long r = rule.replacement(*this, node).id;
  // The replacement may return the node itself; superseding it then would delete the very node
  // that is to stay.
  if (r == node.id) return false;
  supersede_op(g, &node, r);
  // The key is built from node after superseding, so its name and output definition must still be
  // intact.
  if (looked_up) save_cse(g, node, &rule, operand, r);
  return true;
}

}  // namespace kora
