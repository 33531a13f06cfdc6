// Graph editing on op definitions: the OpDef map with consumer sets and
// memos, the op map of generated ops, deferred deletion, id remapping,
// ordering, nodes with several outputs, interned constants and the node
// fixups of the graph interface.
#include "graph/graph.h"

#ifdef KDU_FULL_GRAPH_OBJECT

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "crate.h"
#include "graph/graph.h"
#include "graph/graph_options.h"
#include "op_def.h"
#include "tensor/float16.h"
#include "tensor/interface.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "graph";

namespace kora {

// ---- one OpDef side per graph ---------------------------------------------------------

namespace {

// Finds the OpDef side of a graph by the graph's address. The pointers are not owned here:
// OpDefsOwner in the graph's crate deletes them. The mutex guards the map only, not the objects it
// points to.
struct OpDefsRegistry {
  std::mutex lock;
  std::unordered_map<Graph const*, GraphOpDefs*> map;
};

OpDefsRegistry& opdefs_registry() {
  // Allocated once and never deleted, so a graph destroyed during static destruction can still
  // unregister itself.
  static OpDefsRegistry* r = new OpDefsRegistry;
  return *r;
}

// Lives in the graph's crate: the OpDef side goes with the graph's records,
// while the graph's memory planner still exists.
struct OpDefsOwner {
  GraphOpDefs* defs;
  explicit OpDefsOwner(GraphOpDefs* d) : defs(d) {}
  ~OpDefsOwner() {
    {
      // Unregister before the delete: the key is read from the object, and no lookup may return
      // one that is being destroyed.
      OpDefsRegistry& r = opdefs_registry();
      std::lock_guard<std::mutex> l(r.lock);
      r.map.erase(&defs->graph());
    }
    delete defs;
  }
};

}  // namespace

// Returns the graph's OpDef side and makes it on first use; find_graph_opdefs is the lookup that
// never creates one. The lock is dropped while the object is built and handed to the crate,
// because OpDefsOwner's destructor takes the same non-recursive mutex.
GraphOpDefs& graph_opdefs(Graph& g) {
  OpDefsRegistry& r = opdefs_registry();
  {
    std::lock_guard<std::mutex> l(r.lock);
    auto it = r.map.find(&g);
    if (it != r.map.end()) return *it->second;
  }
  auto* defs = new GraphOpDefs(g);
  // Until the crate accepts the owner, nothing else would free the object. The registry entry is
  // added only afterwards, so a throw leaves no dangling pointer in the map.
  try {
    graph_crate(g).emplace<OpDefsOwner>(defs);
  } catch (...) {
    delete defs;
    throw;
  }
  std::lock_guard<std::mutex> l(r.lock);
  r.map[&g] = defs;
  return *defs;
}

GraphOpDefs* find_graph_opdefs(Graph const& g) {
  OpDefsRegistry& r = opdefs_registry();
  std::lock_guard<std::mutex> l(r.lock);
  auto it = r.map.find(&g);
  return it == r.map.end() ? nullptr : it->second;
}

// Generated ops go before the definitions. Memos are cleared in retired_ as well, because
// opdef_delete moves entries there with their memos still attached.
GraphOpDefs::~GraphOpDefs() {
  ops_.clear();
  for (auto& [id, e] : defs_) e.clear_memos();
  for (auto& [id, e] : retired_) e.clear_memos();
  defs_.clear();
  retired_.clear();
}

// A non-empty python_out option turns history on: opdef_delete then retires eligible nodes, and
// remap_id records its renames.
bool GraphOpDefs::keeps_history() const { return !graph_->options().python_out.empty(); }

// ---- op map -------------------------------------------------------------------------

bool GraphOpDefs::insert_op(unsigned long long id, op_uptr&& op, bool replace) {
  // True means the id was new. For a known id the result is false whether or not the op was
  // replaced; without replace the argument is not moved from, so the caller still owns the op.
  auto it = ops_.find(id);
  if (it == ops_.end()) {
    ops_.emplace(id, std::move(op));
    return true;
  }
  if (replace) it->second = std::move(op);
  return false;
}

bool GraphOpDefs::erase_op(unsigned long long id) { return ops_.erase(id) != 0; }

op_uptr GraphOpDefs::extract_op(unsigned long long id) {
  auto it = ops_.find(id);
  if (it == ops_.end()) return op_uptr(nullptr, DeleterWithDisable<Op>(false));
  // Move the op out first, since erasing the entry would destroy whatever it still held.
  op_uptr op = std::move(it->second);
  ops_.erase(it);
  return op;
}

Op* GraphOpDefs::get_op_at(unsigned long long id) const {
  auto it = ops_.find(id);
  if (it == ops_.end()) throw std::out_of_range("map::at:  key not found");
  return it->second.get();
}

// Null stands for an unknown id as well as for an entry whose op pointer is empty, so callers such
// as OpIoPtrs can try another route.
Tensor const* GraphOpDefs::get_tensor(unsigned long long id, unsigned n) const {
  auto it = ops_.find(id);
  if (it == ops_.end() || !it->second) return nullptr;
  return it->second->get_input_output(n, false);
}

// ---- OpDef map ------------------------------------------------------------------------

OpDef* GraphOpDefs::find(unsigned long long id) const {
  auto it = defs_.find(id);
  return it == defs_.end() ? nullptr : it->second.def.get();
}

// A placeholder has a count too, since its consumers can be registered before its node arrives. An
// unknown id throws instead of counting as 0.
size_t GraphOpDefs::num_consumers_of(unsigned long long id) const {
  auto it = defs_.find(id);
  if (it == defs_.end()) throw std::out_of_range("map::at:  key not found");
  return it->second.consumers.size();
}

// Takes over the node and registers it as a consumer of each input. On 9 nothing was moved and the
// caller keeps the node; on 255 the node is already in the map, linked to those inputs that were
// found.
GraphStatus GraphOpDefs::op_node_insert(std::unique_ptr<OpDef>& def) {
  const unsigned long long id = def->id;
  auto it = defs_.find(id);
  if (it != defs_.end() && it->second.def) {
    NN_LOG("%s:5725:ERROR:id %llx already in graph\n", id);
    return 9;
  }
  // An entry without a node is a placeholder left by an earlier reference. It is filled in place,
  // so the consumers collected so far are kept.
  if (it == defs_.end()) it = defs_.emplace(id, OpDefPtr{}).first;
  it->second.def = std::move(def);
  OpDef const& node = *it->second.def;
  int failures = 0;
  for (OpRef const& in : node.inputs) {
    auto p = defs_.find(in.id);
    if (p != defs_.end()) {
      p->second.consumers.insert(id);
    } else if (graph_->state() == Graph::kConstructing) {
      // During construction inputs may be named before they exist. If node 7 reads id 9 first,
      // entry 9 is made with no node and consumers {7}; inserting node 9 later completes it. In
      // any other state this is a hanging reference.
      defs_.emplace(in.id, OpDefPtr{}).first->second.consumers.insert(id);
    } else {
      NN_LOG("%s:5751:ERROR:tried to add hanging ref %llX to %llX\n", in.id, id);
      ++failures;
    }
  }
  return failures != 0 ? 255 : 0;
}

OpDef* GraphOpDefs::make_op_node(string_tag_t name, unsigned long long id, OpRef const* inputs, unsigned n_inputs,
                                 OutputDef const* odef) {
  if (id == 0) {
    NN_LOG("%s:5702:ERROR:trying to use zero OpId\n");
    throw std::runtime_error("make_op_node failed");
  }
  std::vector<OpRef> ins(inputs, inputs + n_inputs);
  auto def = std::make_unique<OpDef>(*graph_, id, name, std::move(ins), odef);
  // Taken now because a successful insert empties def. The pointer stays valid while the map owns
  // the node.
  OpDef* p = def.get();
  if (op_node_insert(def) != 0) throw std::runtime_error("make_op_node failed");
  return p;
}

// Undoes the consumer links that op_node_insert made, leaving the node and its input list alone.
// Call it while the list still names the registered inputs, or stale consumers stay behind.
void GraphOpDefs::remove_input_refs(unsigned long long id) {
  OpDef const* def = find(id);
  if (def == nullptr) return;
  for (OpRef const& in : def->inputs) {
    auto p = defs_.find(in.id);
    if (p != defs_.end()) p->second.consumers.erase(id);
  }
}

void GraphOpDefs::delete_opdef_if_no_refs(unsigned long long id) {
  auto it = defs_.find(id);
  if (it == defs_.end() || !it->second.def) return;
  OpDef& def = *it->second.def;
  // The deleted flag also keeps an id from being queued twice; a second copy would make
  // collect_deletable_nodes fail with 255, as the node is gone by then.
  if (!it->second.consumers.empty() || def.has_flag(kOpDefDeleted)) return;
  def.flags_part.flags |= kOpDefDeleted | kOpDefDeleted2;
  pending_.push_back(id);
}

// Deletes the queued nodes and, transitively, the producers that lose their last consumer. With a
// -> b -> c and c queued, deleting c queues b, and deleting b queues a. An error return leaves the
// remaining ids in pending_.
GraphStatus GraphOpDefs::collect_deletable_nodes() {
  while (!pending_.empty()) {
    const unsigned long long id = pending_.back();
    pending_.pop_back();
    auto it = defs_.find(id);
    if (it == defs_.end() || !it->second.def) {
      NN_LOG("%s:6713:ERROR:can't find node %llx\n", id);
      return 255;
    }
    OpDef& def = *it->second.def;
    for (OpRef const& in : def.inputs) {
      auto p = defs_.find(in.id);
      if (p == defs_.end()) continue;
      p->second.consumers.erase(id);
      // A node that reads the same producer twice comes here twice; the second erase does nothing,
      // and the deleted flag tested below stops a second queueing.
      if (!p->second.consumers.empty()) continue;
      OpDef* prod = p->second.def.get();
      if (prod == nullptr) {
        NN_LOG("%s:6732:ERROR:can't find node %llx\n", in.id);
        return 255;
      }
      if (prod->has_flag(kOpDefDeleted)) continue;
      // A node without outputs has no consumers by nature, so an empty set does not make it dead.
      // Multi-output nodes are exempt from this and can be collected.
      if (prod->has_flag(kOpDefNoOutput) && !prod->is_multi_output()) continue;
      prod->flags_part.flags |= kOpDefDeleted | kOpDefDeleted2;
      pending_.push_back(in.id);
    }
    if (rewrite_log_ != nullptr) std::fprintf(rewrite_log_, "[\"dead\", \"0x%llx\"],\n", id);
    // Nodes with this flag are listed in const_table_ by content hash. The entry must go before
    // the node does, or the table would keep a dangling pointer. Several constants can share a
    // hash, so the match is by address.
    if (def.has_flag(kOpDefTransient)) {
      auto const* cb = dynamic_cast<OpDef_ConstBase const*>(&def);
      const uint32_t h = cb != nullptr ? cb->content_hash : 0u;
      auto range = const_table_.equal_range(h);
      for (auto c = range.first; c != range.second; ++c) {
        if (c->second == &def) {
          const_table_.erase(c);
          break;
        }
      }
      def.flags_part.flags &= uint16_t(~kOpDefTransient);
    }
    ops_.erase(id);
    // Must come last: it invalidates both the iterator and def, which the steps above still use.
    opdef_delete(it);
  }
  return 0;
}

// Removes the entry without touching the consumer sets of its inputs; the caller has to unlink
// those first. With history on, a node that is neither constant-like nor renamed moves to retired_
// together with its memos.
void GraphOpDefs::opdef_delete(posn p) {
  if (p == defs_.end()) return;
  if (keeps_history() && p->second.def && !p->second.def->has_flag(kOpDefConstLike) &&
      remap_.find(p->first) == remap_.end()) {
    retired_[p->first] = std::move(p->second);
  } else {
    p->second.clear_memos();
  }
  defs_.erase(p);
}

// Redirects the consumers of one id to another and merges the consumer sets. The node that loses
// its consumers stays in the map. The result is true only when keep_smaller reversed the
// direction, so that old_id is the surviving id.
bool GraphOpDefs::remap_id(unsigned long long old_id, unsigned long long new_id, bool keep_smaller) {
  auto o = defs_.find(old_id);
  if (o == defs_.end() || o->second.consumers.empty()) return false;
  auto n = defs_.find(new_id);
  if (n == defs_.end()) return false;
  unsigned long long from = old_id, to = new_id;
  bool result = false;
  // With keep_smaller, old 5 and new 9 swap roles: readers of 9 are moved to 5 and the result is
  // true. With old 9 and new 5 the order already fits, and readers of 9 move to 5 with a false
  // result.
  if (keep_smaller && new_id > old_id) {
    from = new_id;
    to = old_id;
    result = true;
    // The reversed source has no readers, so there is nothing to move; the caller still has to
    // learn that old_id survives.
    if (n->second.consumers.empty()) return true;
  }
  if (keeps_history()) remap_[from] = to;
  OpDefPtr& src = defs_.at(from);
  OpDefPtr& dst = defs_.at(to);
  int failures = 0;
  // Consumers that turn out not to reference the id are gathered here and erased after the loop,
  // since erasing from the set while iterating over it would invalidate the iteration.
  std::vector<unsigned long long> dropped;
  for (unsigned long long c : src.consumers) {
    auto ce = defs_.find(c);
    if (ce == defs_.end() || !ce->second.def) {
      NN_LOG("%s:5868:ERROR:node %llx not found in remap_id\n", c);
      dropped.push_back(c);
      ++failures;
      continue;
    }
    bool any = false;
    // No break on a match: a node may use the same id for several inputs, and each of them has to
    // change.
    for (OpRef& r : ce->second.def->inputs) {
      if (r.id == from) {
        r.id = to;
        any = true;
      }
    }
    if (!any) {
      dropped.push_back(c);
      ++failures;
      continue;
    }
    // Offer the rename to every memo; drop those that refuse it.
    OpDefMemoBase* head = ce->second.memos.release();
    // The chain is taken apart and rebuilt through a pointer to the last link, so surviving memos
    // keep their order. Each memo is unlinked before it can be deleted, so deleting one cannot
    // affect the rest.
    OpDefMemoBase* kept_head = nullptr;
    OpDefMemoBase** tail = &kept_head;
    while (head != nullptr) {
      OpDefMemoBase* nx = head->next;
      head->next = nullptr;
      if (head->remap({from, to}) < 0) {
        delete head;
      } else {
        *tail = head;
        tail = &head->next;
      }
      head = nx;
    }
    ce->second.memos.reset(kept_head);
  }
  for (unsigned long long c : dropped) src.consumers.erase(c);
  // Swapping first means that the smaller set is inserted into the larger one. Which entry held
  // which set no longer matters, because src is cleared right after the merge.
  if (dst.consumers.size() < src.consumers.size()) std::swap(dst.consumers, src.consumers);
  dst.consumers.insert(src.consumers.begin(), src.consumers.end());
  src.consumers.clear();
  if (failures != 0) NN_LOG("%s:5908:ERROR:failed to find %d refs in remap_id(%llx,%llx)\n", failures, from, to);
  return result;
}

// Follows renames to the end of the chain. A chain that still continues after 200 hops is taken
// for a cycle and throws instead of looping forever.
unsigned long long GraphOpDefs::real_id_slowpath(unsigned long long id) const {
  for (int steps = 0;; ++steps) {
    auto it = remap_.find(id);
    if (it == remap_.end()) return id;
    if (steps >= 200) throw std::runtime_error("alias loop");
    id = it->second;
  }
}

// Handles up to two renames inline and leaves longer chains to the slow path. With 9 -> 5 and 5 ->
// 3, real_id(9) steps to 5, then to 3, finds no further entry and returns 3. An id without an
// entry returns unchanged.
unsigned long long GraphOpDefs::real_id(unsigned long long id) const {
  for (int i = 0; i < 2; ++i) {
    auto it = remap_.find(id);
    if (it == remap_.end()) return id;
    id = it->second;
  }
  return remap_.find(id) == remap_.end() ? id : real_id_slowpath(id);
}

// ---- memos ------------------------------------------------------------------------------

void GraphOpDefs::add_memo(posn p, std::unique_ptr<OpDefMemoBase>&& memo) {
  // If the position is the end or the memo is null, nothing is attached and the caller keeps what
  // it passed.
  if (p == defs_.end() || !memo) return;
  // A chain the memo carried goes first.
  OpDefMemoBase* old = memo->next;
  memo->next = nullptr;
  while (old != nullptr) {
    OpDefMemoBase* n = old->next;
    old->next = nullptr;
    delete old;
    old = n;
  }
  // The new memo becomes the head of the list, so the latest one is met first. The old head is
  // released into next before the assignment, which would otherwise delete it.
  memo->next = p->second.memos.release();
  p->second.memos = std::move(memo);
}

// Unlinks and deletes the memo only if it is in this node's list; a memo that is not found there
// is left untouched.
void GraphOpDefs::remove_memo(posn p, OpDefMemoBase* memo) {
  if (p == defs_.end() || memo == nullptr) return;
  OpDefMemoBase* head = p->second.memos.get();
  if (head == memo) {
    // Release before reset, as reset on a head still owned would delete the memo before its next
    // pointer is read.
    p->second.memos.release();
    p->second.memos.reset(memo->next);
    memo->next = nullptr;
    delete memo;
    return;
  }
  for (OpDefMemoBase* m = head; m != nullptr; m = m->next) {
    if (m->next == memo) {
      m->next = memo->next;
      memo->next = nullptr;
      delete memo;
      return;
    }
  }
}

void GraphOpDefs::remove_memo(unsigned long long id, OpDefMemoBase* memo) { remove_memo(defs_.find(id), memo); }

// ---- split history ------------------------------------------------------------------------

splithist_t GraphOpDefs::get_split_history(OpDef const& def) const { return splithist_t(split_words_, def.split_history); }

// An unknown id gives an empty default history, not an error.
splithist_t GraphOpDefs::get_split_history(unsigned long long id) const {
  OpDef const* def = find(id);
  return def == nullptr ? splithist_t() : get_split_history(*def);
}

// ---- ordering ---------------------------------------------------------------------------------

void GraphOpDefs::GraphOrdering::make_sorted_optrs() {
  // A stable counting sort by level: within a level the records keep their id order.
  // sorted_records points into records, which must not grow or move afterwards.
  sorted_records.clear();
  // One slot more than there are levels, because counts are stored one place up. Levels 0, 1, 0
  // count as {0, 2, 1} and sum up to {0, 2, 3}, so level 0 starts at position 0 and level 1 at
  // position 2.
  std::vector<unsigned> counts(size_t(levels > 0 ? levels : 1) + 1, 0u);
  for (OrderRecord const& r : records) ++counts[unsigned(r.level) + 1];
  for (size_t i = 1; i < counts.size(); ++i) counts[i] += counts[i - 1];
  sorted_records.assign(records.size(), nullptr);
  for (OrderRecord& r : records) sorted_records[counts[unsigned(r.level)]++] = &r;
}

// Gives each node reached from a sink a level one above its deepest input, using a depth-first
// walk with an explicit stack instead of recursion. It also works out which nodes depend on
// constants alone. Returns 255 for a detected loop or a missing source or sink.
GraphStatus GraphOpDefs::order_nodes(bool sort) {
  GraphOrdering& o = ordering_;
  o = GraphOrdering{};
  int sink = -1;
  bool any_source = false, all_sources = true;
  for (auto& [id, e] : defs_) {
    OpDef* d = e.def.get();
    OrderRecord r{id, d, 0, 0, 0, -2, -1};
    const bool no_inputs = d == nullptr || d->inputs.empty();
    r.input_independent = d != nullptr && d->has_flag(kOpDefConstLike) ? 1 : 0;
    // Nodes without inputs, placeholders included, are finished from the start at level 0. This is
    // also why the walk can dereference def: a record with a null def is never expanded.
    r.done = no_inputs ? 1 : 0;
    any_source = any_source || no_inputs;
    all_sources = all_sources && no_inputs;
    o.records.push_back(r);
  }
  // Walking backwards builds the linked list of sinks in ascending order. With sinks at 2 and 5,
  // record 5 gets next_sink -1, record 2 gets 5, and the list starts at 2.
  for (size_t i = o.records.size(); i-- > 0;) {
    if (defs_.at(o.records[i].id).consumers.empty()) {
      o.records[i].next_sink = sink;
      sink = int(i);
    }
  }
  // If no node lacks inputs, or none lacks consumers, there is nowhere to start. An empty graph
  // has no source either and fails here.
  if (!any_source || (!all_sources && sink < 0)) {
    NN_LOG("%s:6228:ERROR:Cannot order graph - must have sources and sinks\n");
    return 255;
  }
  // The binary search relies on records being filled in ascending id order from defs_. Ids without
  // an entry give -1 and are skipped by the walk.
  auto index_of = [&](unsigned long long id) -> int {
    auto it = std::lower_bound(o.records.begin(), o.records.end(), id,
                               [](OrderRecord const& r, unsigned long long v) { return r.id < v; });
    return it != o.records.end() && it->id == id ? int(it - o.records.begin()) : -1;
  };
  size_t steps = 0;
  // Basis for a bound on the total work, a backstop beside the direct loop test below. For 3
  // records the walk may take at most 8 * 4 = 32 steps.
  const size_t limit = 2 * o.records.size() + 2;
  for (int s = sink; s >= 0; s = o.records[unsigned(s)].next_sink) {
    std::vector<int> stack{s};
    while (!stack.empty()) {
      if (++steps > limit * (o.records.size() + 1)) {
        NN_LOG("%s:6275:ERROR:Cannot order graph - loop detected\n");
        return 255;
      }
      // The reference is into records, not into the stack, so pushing an input below does not
      // invalidate it.
      OrderRecord& r = o.records[unsigned(stack.back())];
      if (r.done) {
        stack.pop_back();
        continue;
      }
      r.stack_link = 0;
      bool ready = true;
      int level = 0;
      bool indep = r.def != nullptr && !r.def->has_flag(kOpDefSource);
      for (OpRef const& in : r.def->inputs) {
        const int k = index_of(in.id);
        if (k < 0) continue;
        OrderRecord& ir = o.records[unsigned(k)];
        if (!ir.done) {
          // A stack_link other than -2 marks a record whose expansion has begun but not finished.
          // Meeting one as an input means that the node depends on itself.
          if (ir.stack_link != -2) {
            NN_LOG("%s:6275:ERROR:Cannot order graph - loop detected\n");
            return 255;
          }
          ready = false;
          // Only one unfinished input is pushed at a time. The node stays on the stack and its
          // inputs are scanned again once that input is done, so the stack is always a single
          // dependency path.
          stack.push_back(k);
          break;
        }
        // With a at level 0 and b reading a at level 1, a node reading both gets max(0 + 1, 1 + 1)
        // = 2, and the graph then has three levels.
        level = std::max(level, ir.level + 1);
        indep = indep && ir.input_independent != 0;
      }
      if (!ready) continue;
      r.level = level;
      r.input_independent = indep ? 1 : 0;
      r.done = 1;
      r.stack_link = -2;
      stack.pop_back();
      o.levels = std::max(o.levels, level + 1);
    }
  }
  // When each node is a source, the walk computes no level at all; they still form one level.
  if (o.levels == 0) o.levels = 1;
  if (sort) {
    o.make_sorted_optrs();
    o.sorted = true;
  }
  return 0;
}

// ---- several outputs ----------------------------------------------------------------------------

GraphStatus GraphOpDefs::collect_multi_outputdef(OpDef const* def, std::vector<OutputDef const*>& out,
                                                 OutputMap* outmap,
                                                 std::vector<cposn>* selectors) const {
  out.clear();
  if (selectors != nullptr) selectors->clear();
  if (!def->has_output()) return 0;
  // For a multi-output node zero_offset holds the number of outputs, not a zero point.
  const unsigned n = def->is_multi_output() ? unsigned(def->output_def.zero_offset) : 1u;
  if (n == 1 && !def->is_multi_output()) {
    out.push_back(&def->output_def);
    if (selectors != nullptr) selectors->push_back(defs_.find(def->id));
    return 0;
  }
  auto self = defs_.find(def->id);
  const size_t refs = self == defs_.end() ? 0 : self->second.consumers.size();
  // Each output must have exactly one selector node and nothing else may read the producer
  // directly. Together with the duplicate test below, this guarantees that no entry of out stays
  // null on success.
  if (refs != n) {
    NN_LOG("%s:6970:ERROR:mult-out op %llX has %d ref(s) for %d outputs\n", def->id, int(refs), int(n));
    return 255;
  }
  out.assign(n, nullptr);
  if (selectors != nullptr) selectors->assign(n, defs_.end());
  for (unsigned long long c : self->second.consumers) {
    auto ce = defs_.find(c);
    OpDef const* sel = ce == defs_.end() ? nullptr : ce->second.def.get();
    if (sel == nullptr || !sel->has_flag(kOpDefOutSelector) || sel->inputs.size() != 2) {
      NN_LOG("%s:6985:ERROR:bad or missing $Out node\n");
      return 255;
    }
    OpDef const* idx = find(sel->inputs[1].id);
    // A selector's second input is a shape node whose dims[2] is the output count and dims[3] the
    // output index. For three outputs, dims[2] = 3 and dims[3] = 1 put the selector's definition
    // in out[1].
    const uint32_t k = idx != nullptr ? idx->output_def.dims[3] : n;
    if (idx == nullptr || idx->output_def.dims[2] != n || k >= n || out[k] != nullptr) {
      NN_LOG("%s:6993:ERROR:bad $Out shape node for %llX with %d outputs\n", def->id, int(n));
      return 255;
    }
    out[k] = &sel->output_def;
    if (selectors != nullptr) (*selectors)[k] = ce;
    if (outmap != nullptr) {
      // Lets OpIoPtrs turn a selector id into the producer and output index. Collecting again for
      // the same node finds the slot taken and leaves it as it is.
      auto* slot = outmap->insert(c);
      if (OutputMap::is_free(slot)) outmap->commit(slot, c, OutputSlot{def->id, k});
    }
  }
  return 0;
}

// Finds the node that stands for output n of ref, where ref may be the producer or one of its
// selectors. On failure it returns null, or logs and throws when complain is set, so a complaining
// caller never gets null.
OpDef const* GraphOpDefs::implement_OUTPUT_OF(OpRef ref, int n, bool complain) const {
  OpDef const* node = find(ref.id);
  OpDef const* result = nullptr;
  if (node != nullptr && node->has_flag(kOpDefOutSelector) && node->inputs.size() == 2) {
    OpDef const* idx = find(node->inputs[1].id);
    if (idx != nullptr && int(idx->output_def.dims[3]) == n) return node;
    // ref selects a different output, so go back to the producer and search its other selectors.
    node = find(node->inputs[0].id);
  }
  if (node != nullptr) {
    if (!node->is_multi_output()) {
      // A single-output node has no selector, so the node itself is its output 0.
      if (n == 0) return node;
      if (complain) NN_LOG("%s:7143:ERROR:OUTPUT_OF(<single-output node>,%d)\n", n);
    } else {
      const unsigned c = unsigned(node->output_def.zero_offset);
      if (n < 0 || unsigned(n) >= c) {
        if (complain) NN_LOG("%s:7147:ERROR:OUTPUT_OF(<%u-output node>, %d)\n", c, n);
      } else {
        auto self = defs_.find(node->id);
        for (unsigned long long cid : self->second.consumers) {
          OpDef const* sel = find(cid);
          if (sel == nullptr || !sel->has_flag(kOpDefOutSelector) || sel->inputs.size() != 2) continue;
          OpDef const* idx = find(sel->inputs[1].id);
          if (idx != nullptr && int(idx->output_def.dims[3]) == n) {
            result = sel;
            break;
          }
        }
        if (result != nullptr) return result;
        if (complain) NN_LOG("%s:7160:ERROR:missing $Out\n");
      }
    }
  }
  if (!complain) return nullptr;
  OpDef const* named = find(ref.id);
  NN_LOG("%s:7168:ERROR:OUTPUT_OF( 0x%llx [%s], %d) failed\n", ref.id, named != nullptr ? named->name.c_str() : "??",
         n);
  throw std::runtime_error("OUTPUT_OF failed");
}

// Skips the selector and gives the node that computes the value. Only one step is taken, since a
// selector's first input is the producer itself.
OpDef const* GraphOpDefs::truegraph_source_opdef(OpRef ref) const {
  OpDef const* d = find(ref.id);
  if (d != nullptr && d->has_flag(kOpDefOutSelector) && !d->inputs.empty()) return find(d->inputs[0].id);
  return d;
}

// The id-based counterpart, which also gives the output index. An id that is not a selector comes
// back unchanged with index 0, even when no such node exists.
std::pair<unsigned long long, uint32_t> GraphOpDefs::truegraph_source_id(OpRef ref) const {
  OpDef const* d = find(ref.id);
  if (d != nullptr && d->has_flag(kOpDefOutSelector) && d->inputs.size() == 2) {
    OpDef const* idx = find(d->inputs[1].id);
    return {d->inputs[0].id, idx != nullptr ? idx->output_def.dims[3] : 0u};
  }
  return {ref.id, 0u};
}

std::vector<OutputDef const*> GraphOpDefs::truegraph_outputdefs(OpDef const* def) const {
  std::vector<OutputDef const*> out;
  if (collect_multi_outputdef(def, out, nullptr, nullptr) != 0) throw std::runtime_error("can't collect outputdef");
  return out;
}

// Reads the count from the definition alone and does not test that the selectors exist, unlike
// truegraph_outputdefs, which throws when they do not match.
unsigned GraphOpDefs::truegraph_n_outputs(OpDef const* def) const {
  if (def->is_multi_output()) return unsigned(def->output_def.zero_offset);
  return def->has_output() ? 1u : 0u;
}

// Tells whether a node has to appear when multi-output nodes are shown with real outputs.
// Selectors drop out, and so do index shapes that only serve selectors.
bool GraphOpDefs::truegraph_is_needed(OpDef const* def) const {
  if (def->has_flag(kOpDefOutSelector)) return false;
  if (dynamic_cast<OpDef_Shape const*>(def) == nullptr) return true;
  OutputDef const& o = def->output_def;
  // Only shapes that look like an index node can be dropped: rank 4, an output count from 2 to
  // 4096 and an index below it. [1,1,3,1] qualifies, [1,1,1,8] does not and is kept.
  if (!(o.rank == 4 && o.dims[2] >= 2 && o.dims[2] <= 4096 && o.dims[3] < o.dims[2])) return true;
  auto self = defs_.find(def->id);
  if (self == defs_.end()) return false;
  for (unsigned long long c : self->second.consumers) {
    OpDef const* cd = find(c);
    // Such a shape may also be an ordinary operand; one reader that is not a selector is enough to
    // keep it. Without any readers it is not needed.
    if (cd == nullptr || !cd->has_flag(kOpDefOutSelector)) return true;
  }
  return false;
}

// ---- constants ---------------------------------------------------------------------------------

GraphStatus GraphOpDefs::internal_const_node(unsigned long long id, OutputDef const* odef, unsigned char const* data,
                                             unsigned len) {
  if (id == 0) {
    NN_LOG("%s:5777:ERROR:can't add node with zero id\n");
    return 9;
  }
  if (defs_.find(id) != defs_.end()) {
    NN_LOG("%s:5784:ERROR:id %llx already in graph\n", id);
    return 9;
  }
  std::unique_ptr<OpDef> def;
  // No data means that only the dimensions matter, and a shape node is made instead of a constant.
  const bool shape = data == nullptr || len == 0;
  if (shape) {
    def = std::make_unique<OpDef_Shape>(*graph_, id, *odef);
  } else {
    def = std::make_unique<OpDef_Const>(*graph_, id, *odef, data, len);
  }
  if (rewrite_log_ != nullptr) {
    std::fprintf(rewrite_log_, "[\"constant\", \"0x%llx\", \"%s\"],\n", id, shape ? "$Shape" : "$Const");
  }
  return op_node_insert(def);
}

// Has three answers: the id with true when the same scalar is already there, the id with false
// when it can be taken, and 0 when something else occupies it and the caller needs another id.
GraphOpDefs::ConstLookup GraphOpDefs::check_scalar_already(unsigned long long id, DType dtype, float value) const {
  auto it = defs_.find(id);
  if (it == defs_.end() || !it->second.def) return {id, false};
  auto const* c = dynamic_cast<OpDef_Const const*>(it->second.def.get());
  if (c != nullptr && !c->has_flag(kOpDefDeleted) && c->output_def.rank == 0 && c->output_def.dtype == dtype) {
    Tensor const* t = c->get_tensor();
    if (t != nullptr) {
      void const* p = const_cast<Tensor*>(t)->raw_data();
      // NaN never equals itself, so a NaN constant is not found again and a repeated one gets a
      // fresh id.
      if (p != nullptr && t->interface()->read_float(p) == value) return {id, true};
    }
  }
  return {0, false};
}

// Answers like check_scalar_already. Comparing the dimensions is essential here, because the id
// comes from a hash and two different shapes can collide on it.
GraphOpDefs::ConstLookup GraphOpDefs::check_shape_already(unsigned long long id, OutputDef const& odef) const {
  auto it = defs_.find(id);
  if (it == defs_.end() || !it->second.def) return {id, false};
  auto const* s = dynamic_cast<OpDef_Shape const*>(it->second.def.get());
  if (s != nullptr && !s->has_flag(kOpDefDeleted) && s->output_def.rank == odef.rank) {
    bool same = true;
    for (unsigned i = 0; i < odef.rank && i < 8; ++i) same = same && s->output_def.dims[i] == odef.dims[i];
    if (same) return {id, true};
  }
  return {0, false};
}

// Only the low 32 bits of the model's id are passed on to new_id.
unsigned long long GraphOpDefs::fresh_id(OpDef const& model) { return graph_->new_id(uint32_t(model.id)); }

OpRef GraphOpDefs::gen_Const_int32_common(OpDef const& model, OutputDef const& odef, void const* data, unsigned len) {
  unsigned long long id = 0;
  if (data == nullptr || len == 0) {
    // The hash wraps modulo 2^32 and forms the low half of the id. A rank 0 shape skips the loop
    // and keeps the seed, giving the id (4099 << 32) | 11111111.
    uint32_t h = 11111111u;
    for (unsigned i = 0; i < odef.rank && i < 8; ++i) h = h * 16789795u + odef.dims[i];
    // Tries up to three id ranges: an equal shape returns at once, a free id ends the loop, and a
    // different shape moves on to the next range. If all three are taken, id stays 0 and a fresh
    // one is drawn.
    for (unsigned long long high = 4099; high <= 4101 && id == 0; ++high) {
      const ConstLookup r = check_shape_already((high << 32) | h, odef);
      if (r.found) return OpRef(r.id);
      id = r.id;
    }
  } else if (len == 4 && odef.rank == 0) {
    int32_t v;
    std::memcpy(&v, data, 4);
    // The value itself is the low half of the id, so equal scalars meet at one node. The cast to
    // uint32_t matters: -1 becomes 0xFFFFFFFF, while plain sign extension would overwrite the 4098
    // in the high half.
    const ConstLookup r = check_scalar_already((4098ull << 32) | uint32_t(v), DType::Int32, float(v));
    if (r.found) return OpRef(r.id);
    id = r.id;
  }
  // Arrays arrive here with id 0: they are not looked up, so two equal arrays become two nodes.
  if (id == 0) id = fresh_id(model);
  internal_const_node(id, &odef, static_cast<unsigned char const*>(data), len);
  return OpRef(id);
}

OpRef GraphOpDefs::gen_Const_float_common(OpDef const& model, OutputDef const& odef, void const* data, unsigned len) {
  unsigned long long id = 0;
  if (data != nullptr && len == 4 && odef.rank == 0) {
    uint32_t bits;
    std::memcpy(&bits, data, 4);
    float v;
    std::memcpy(&v, data, 4);
    // The key is the bit pattern, not the value: 1.0f gives (4097 << 32) | 0x3F800000, and 0.0f
    // and -0.0f get separate nodes although they compare equal. The high half keeps floats apart
    // from integers with the same bits.
    const ConstLookup r = check_scalar_already((4097ull << 32) | bits, DType::Float32, v);
    if (r.found) return OpRef(r.id);
    id = r.id;
  }
  if (id == 0) id = fresh_id(model);
  internal_const_node(id, &odef, static_cast<unsigned char const*>(data), len);
  return OpRef(id);
}

namespace {

OutputDef const_def(unsigned rank, DType t, unsigned d0, unsigned d1, unsigned d2, unsigned d3, float step) {
  OutputDef o{};
  o.rank = rank;
  o.dtype = t;
  o.dims[0] = d0;
  o.dims[1] = d1;
  o.dims[2] = d2;
  o.dims[3] = d3;
  o.stepsize = step;
  return o;
}

}  // namespace

OpRef GraphOpDefs::gen_Const_scalar_int32(OpDef const& model, int value) {
  // Rank 0 is what makes the common function share the node; a one-element array has rank 4 and is
  // not shared.
  return gen_Const_int32_common(model, const_def(0, DType::Int32, 1, 1, 1, 1, 0.0f), &value, 4);
}

OpRef GraphOpDefs::gen_Const_scalar_float(OpDef const& model, float value) {
  return gen_Const_float_common(model, const_def(0, DType::Float32, 1, 1, 1, 1, 0.0f), &value, 4);
}

// n is the total number of elements, not the row length: n = 6 with rows = 2 gives the dimensions
// [1,1,2,3].
OpRef GraphOpDefs::gen_Const_2D_array_int32_from_data(OpDef const& model, int const* data, unsigned n, unsigned rows) {
  return gen_Const_int32_common(model, const_def(4, DType::Int32, 1, 1, rows, rows != 0 ? n / rows : 0, 0.0f), data,
                                n * 4);
}

OpRef GraphOpDefs::gen_Const_1D_array_int32_from_data(OpDef const& model, int const* data, unsigned n) {
  return gen_Const_int32_common(model, const_def(4, DType::Int32, 1, 1, 1, n, 0.0f), data, n * 4);
}

OpRef GraphOpDefs::gen_Const_1D_array_float_from_data(OpDef const& model, float const* data, unsigned n) {
  return gen_Const_float_common(model, const_def(4, DType::Float32, 1, 1, 1, n, 0.0f), data, n * 4);
}

OpRef GraphOpDefs::gen_Const_1D_array_float(OpDef const& model, float value, unsigned n) {
  std::vector<float> v(n, value);
  return gen_Const_float_common(model, const_def(4, DType::Float32, 1, 1, 1, n, 1.0f), v.data(), n * 4);
}

OpRef GraphOpDefs::gen_Const_1D_array_int32(OpDef const& model, int value, unsigned n) {
  std::vector<int> v(n, value);
  return gen_Const_int32_common(model, const_def(4, DType::Int32, 1, 1, 1, n, 1.0f), v.data(), n * 4);
}

OpRef GraphOpDefs::gen_Shape(OpDef const& model, int rank, unsigned const* dims) {
  OutputDef o{};
  const unsigned r = rank > 8 ? 1u : unsigned(rank < 0 ? 0 : rank);
  o.rank = r;
  o.dtype = DType::Int32;
  for (unsigned i = 0; i < r; ++i) o.dims[i] = dims[i];
  // Passing no data selects the shape branch, so equal shapes share one node.
  return gen_Const_int32_common(model, o, nullptr, 0);
}

// These free functions reach the OpDef side through graph_opdefs, so a call on a graph that has
// none yet creates it.
OpRef graph_gen_Const_int32_common_wrapper(Graph& g, OpDef const& model, OutputDef const& odef, void const* data,
                                           unsigned len) {
  return graph_opdefs(g).gen_Const_int32_common(model, odef, data, len);
}
OpRef graph_gen_Const_scalar_int32_wrapper(Graph& g, OpDef const& model, int value) {
  return graph_opdefs(g).gen_Const_scalar_int32(model, value);
}
OpRef graph_gen_Const_scalar_float_wrapper(Graph& g, OpDef const& model, float value) {
  return graph_opdefs(g).gen_Const_scalar_float(model, value);
}

// ---- signed element types ------------------------------------------------------------------------

void GraphOpDefs::fixup_signed_activations(OutputDef& d) {
  // Moving the stored values and the zero offset by the same amount keeps their difference, and so
  // the real value: q = -3 with offset 0 becomes 125 with offset 128. The data needs the matching
  // fixup_signed_data. Other types are unchanged.
  if (d.dtype == DType::QInt8) {
    d.dtype = DType::QUInt8;
    d.zero_offset += 128;
  } else if (d.dtype == DType::QInt16) {
    d.dtype = DType::QUInt16;
    d.zero_offset += 32768;
  }
}

// The inverse of fixup_signed_activations. It cannot tell a converted type from one that was
// unsigned all along, so the caller must apply it only to converted definitions.
void GraphOpDefs::reapply_signed_activations(OutputDef& d) {
  if (d.dtype == DType::QUInt8) {
    d.dtype = DType::QInt8;
    d.zero_offset -= 128;
  } else if (d.dtype == DType::QUInt16) {
    d.dtype = DType::QInt16;
    d.zero_offset -= 32768;
  }
}

// Flipping the top bit adds half the range: -3 is 0xFD, and 0xFD ^ 0x80 = 0x7D = 125. Doing it
// twice restores the data. The type passed must be the signed one, from before the definition was
// converted.
void GraphOpDefs::fixup_signed_data(DType t, unsigned char* data, unsigned length) {
  if (t == DType::QInt8) {
    for (unsigned i = 0; i < length; ++i) data[i] ^= 0x80u;
  } else if (t == DType::QInt16) {
    // length counts bytes, so a trailing odd byte is left alone. The copies through memcpy avoid
    // unaligned access.
    for (unsigned i = 0; i + 2 <= length; i += 2) {
      uint16_t v;
      std::memcpy(&v, data + i, 2);
      v ^= 0x8000u;
      std::memcpy(data + i, &v, 2);
    }
  }
}

// ---- pointer sets for generating nodes ------------------------------------------------------------

OpIoPtrs::OpIoPtrs(Graph& g, OpDef const* d) : graph(&g), id(d->id), def(d), name(d->name) {
  // Gathers the input tensors and output definitions needed to generate the op of d. Producers
  // must have their ops already, because inputs are looked up among the generated ops.
  GraphOpDefs& defs = graph_opdefs(g);
  for (OpRef const& in : d->inputs) {
    Tensor const* t = defs.get_tensor(in.id, 0);
    // A selector has no op of its own. The output map, filled when its producer was collected,
    // leads from the selector's id to the producer's op and output index.
    if (t == nullptr && !defs.output_map().empty()) {
      auto const* slot = defs.output_map().find(in.id);
      if (slot != defs.output_map().end_marker()) t = defs.get_tensor(slot->value.node, slot->value.index);
    }
    if (t == nullptr) {
      NN_LOG("%s:7046:ERROR:Can't find input tensor from node %llX to node %llX\n", in.id, d->id);
      // Leaves with the inputs found so far; status, output_defs and n_outputs are not assigned on
      // this path.
      return;
    }
    inputs.push_back(t);
  }
  // Passing the output map here records this node's selectors, which is what later consumers
  // depend on in the lookup above.
  status = defs.collect_multi_outputdef(d, output_defs, &defs.output_map(), nullptr);
  n_outputs = uint32_t(output_defs.size());
}

}  // namespace kora

// ---- node fixups of the graph interface --------------------------------------------------------------

int Graph::fixup_axis_const_node(unsigned long axis_node, unsigned long new_node, unsigned long backfill) {
  // Makes a copy of a constant of axis numbers under new_node with backfill added to each element.
  // The source node is not changed, so its other readers keep the old axes.
  if (state() != kConstructing) {
    NN_LOG("%s:5520:ERROR:fixup_axis_const_node, not in construction phase. state = %d\n", int(state()));
    return 8;
  }
  if (backfill > 3) {
    NN_LOG("%s:5525:ERROR:fixup_axis_const_node, invalid backfill amount %d\n", int(backfill));
    return 10;
  }
  kora::GraphOpDefs& defs = kora::graph_opdefs(*this);
  // Follow renames first, as the axis node may have been merged into another.
  OpDef const* def = defs.find(defs.real_id(axis_node));
  if (def == nullptr) {
    NN_LOG("%s:5531:ERROR:fixup_axis_const_node, did not find axis node %d\n", int(axis_node));
    return 10;
  }
  const unsigned len = def->const_data_len();
  if (!def->has_flag(kOpDefConstLike) || len == 0) {
    NN_LOG("%s:5565:ERROR:fixup_axis_const_node, invalid node %d dtype %d len %zu\n", int(axis_node),
           int(def->output_def.dtype), size_t(len));
    return 10;
  }
  std::vector<unsigned char> buf(len, 0);
  std::memcpy(buf.data(), def->const_data_ptr(), len);
  unsigned char* p = buf.data();
  switch (def->output_def.dtype) {
    case DType::QUInt8:
    case DType::QInt8:
      // Addition modulo 256 gives the same bits for signed and unsigned types, so both share this
      // loop. With backfill 2, axis 1 becomes 3 and -1, stored as 0xFF, becomes 1. The wider
      // integer cases work in the same way.
      for (unsigned i = 0; i < len; ++i) p[i] = uint8_t(p[i] + backfill);
      break;
    case DType::QUInt16:
    case DType::QInt16:
      for (unsigned i = 0; i + 2 <= len; i += 2) {
        uint16_t v;
        std::memcpy(&v, p + i, 2);
        v = uint16_t(v + backfill);
        std::memcpy(p + i, &v, 2);
      }
      break;
    case DType::Int32:
    case DType::QInt32:
      for (unsigned i = 0; i + 4 <= len; i += 4) {
        uint32_t v;
        std::memcpy(&v, p + i, 4);
        v = uint32_t(v + backfill);
        std::memcpy(p + i, &v, 4);
      }
      break;
    case DType::Float32:
      for (unsigned i = 0; i + 4 <= len; i += 4) {
        float v;
        std::memcpy(&v, p + i, 4);
        v = v + float(backfill);
        std::memcpy(p + i, &v, 4);
      }
      break;
    case DType::Float16: {
      // The sum is formed in half precision, so the result can be stored back without another
      // conversion.
      const Float16 add = Float16(static_cast<float>(backfill));
      for (unsigned i = 0; i + 2 <= len; i += 2) {
        uint16_t v;
        std::memcpy(&v, p + i, 2);
        const Float16 r = Float16::from_bits(v) + add;
        v = r.bits();
        std::memcpy(p + i, &v, 2);
      }
      break;
    }
    default:
      NN_LOG("%s:5552:ERROR:fixup_axis_const_node, node id %d invalid dtype %d\n", int(axis_node),
             int(def->output_def.dtype));
      return 10;
  }
  OutputDef od{};
  od.rank = def->output_def.rank;
  od.dtype = def->output_def.dtype;
  // The element count does not change, so the new constant takes over the old dimensions as they
  // are.
  std::memcpy(od.dims, def->output_def.dims, sizeof od.dims);
  return append_const_node(new_node, od, buf.data(), len);
}

// Only tests whether a batch axis other than 0 can be accepted; it changes nothing in the graph.
int Graph::fixup_batch_axis(unsigned long node, unsigned long batch_axis) {
  if (state() != kConstructing) {
    NN_LOG("%s:5605:ERROR:fixup_batch_dim, not in construction phase. state = %d\n", int(state()));
    return 8;
  }
  if (batch_axis == 0) return 0;
  if (batch_axis > 2) {
    NN_LOG("%s:5616:ERROR:fixup_batch_axis, invalid batch axis %d\n", int(batch_axis));
    return 10;
  }
  // A plain lookup, so a graph without an OpDef side reports a missing node instead of having one
  // created for it.
  kora::GraphOpDefs* defs = kora::find_graph_opdefs(*this);
  OpDef const* def = defs != nullptr ? defs->find(node) : nullptr;
  if (def == nullptr) {
    NN_LOG("%s:5622:ERROR:fixup_batch_axis, did not find node %d\n", int(node));
    return 10;
  }
  if (def->output_def.rank != 4) {
    NN_LOG("%s:5628:ERROR:fixup_batch_axis, incompatible node %d of rank %d\n", int(node), int(def->output_def.rank));
    return 10;
  }
  // With an outer dimension of 1, axis 1 or 2 can act as the batch axis. For example, [1,8,8,3]
  // passes and [2,8,8,3] is refused.
  if (def->output_def.dims[0] == 1) return 0;
  NN_LOG("%s:5633:ERROR:fixup_batch_axis, incompatible node %d of outer dim %zu\n", int(node),
         size_t(def->output_def.dims[0]));
  return 10;
}

// Overwrites the four dimensions of an existing node in place. Type, zero offset and step size
// stay, and the new element count is not compared with the old one.
int Graph::fixup_node_shape(InputDef source, unsigned const* shape, unsigned long rank) {
  if (rank != 4) {
    NN_LOG("%s:5649:ERROR:fixup_node_shape, rank %d is not supported\n", int(rank));
    return 10;
  }
  kora::GraphOpDefs* defs = kora::find_graph_opdefs(*this);
  OpDef* def = defs != nullptr ? defs->find(source.input_op_id) : nullptr;
  if (def == nullptr) {
    NN_LOG("%s:5658:ERROR:fixup_node_shape, did not find node %lld\n", (long long)source.input_op_id);
    return 10;
  }
  // The node must have rank 4 too, since exactly four dimensions are written and its rank is not
  // updated.
  if (def->output_def.rank != 4) {
    NN_LOG("%s:5664:ERROR:fixup_node_shape, incompatible node %lld of rank %d\n", (long long)source.input_op_id,
           int(def->output_def.rank));
    return 10;
  }
  if (shape == nullptr) {
    NN_LOG("%s:5670:ERROR:fixup_node_shape, invalid new_shape, dim %d is null\n", 0);
    return 10;
  }
  for (int i = 0; i < 4; ++i) def->output_def.dims[i] = shape[i];
  return 0;
}

#endif  // KDU_FULL_GRAPH_OBJECT
