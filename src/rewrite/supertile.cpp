// Supertiles: SuperTileOp and Graph::make_supertiles.
#include "rewrite/supertile.h"

#include <algorithm>
#include <climits>
#include <map>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "graph/graph.h"
#include "rewrite/rule_apply.h"
#include "rewrite/split_history.h"
#include "tensor/tensor.h"

namespace kora {

namespace {

// Replaces runs of split pieces in the graph's op map with one SuperTileOp each.
// Graph::make_supertiles creates a Supertiler whose run() collects candidate ids by split entry
// and name, decides how each group is cut, and hands the chunks to build(). build() moves the
// members' ops out of the map into a SuperTileOp stored under one member's id, the anchor. The
// other members' nodes are erased only after the last group. Afterwards the SuperTileOp resolves a
// flat input or output index through route() and answers most other queries from its first member
// or from totals.
OpDef const& def_at(GraphOpDefs const& defs, unsigned long long id) {
  OpDef const* d = defs.find(id);
  if (d == nullptr) throw std::out_of_range("map::at:  key not found");
  return *d;
}

// The member and local index for index i of the counts (first or second).
template <typename F>
auto route(std::vector<op_uptr> const& members, unsigned i, bool first, F f) -> decltype(f(members[0].get(), 0u)) {
  // The index is reduced by each member's count until it falls inside one. With members of 2 and 3
  // inputs, index 3 skips the first member, becomes 1, and calls f on the second member with 1.
  for (op_uptr const& m : members) {
    const auto c = m->num_inputs_outputs();
    const uint32_t n = first ? c.first : c.second;
    if (i < n) return f(m.get(), i);
    i -= n;
  }
  // An index past the last member gives a value-initialized result: false for set_input, a null
  // tensor for get_input_output. members[0] is unevaluated here, so an empty list does no harm.
  return decltype(f(members[0].get(), 0u))();
}

// Bytes of every input and output tensor of an op (storage blocks times block
// bytes).
uint64_t op_bytes(Op const& op) {
  const auto c = op.num_inputs_outputs();
  uint64_t total = 0;
  auto add = [&](Tensor const* t) {
    // Unset tensors add nothing to the total; a tensor that appears twice among the inputs and
    // outputs is counted twice.
    if (t == nullptr) return;
    Tensor::tensor_blockinfo bi;
    t->clone_util(nullptr, nullptr, &bi);
    total += uint64_t(bi.nblocks) * bi.blocksize;
  };
  for (unsigned i = 0; i < c.second; ++i) add(op.get_input_output(i, false));
  for (unsigned i = 0; i < c.first; ++i) add(op.get_input_output(i, true));
  return total;
}

// The table is static, so the names are mapped to tags once, on the first call.
bool is_boundary(string_tag_t name) {
  static const string_tag_t names[] = {
      string_tag_t::map_str("z::*InputSlicePad"), string_tag_t::map_str("z::*OutputSlice"),
      string_tag_t::map_str("z::Concat"),         string_tag_t::map_str("z::ConvLayer.opt.activations_to_vtcm"),
      string_tag_t::map_str("z::SlicePad_shape_inplace"), string_tag_t::map_str("z::Slice_contig.tcm")};
  for (string_tag_t const& n : names)
    if (n == name) return true;
  return false;
}

// Serves one run over one graph. pos_ is a snapshot of the run order that build() keeps current as
// members move, and erase_ collects the absorbed ids.
class Supertiler {
 public:
  explicit Supertiler(Graph& g) : g_(g), defs_(graph_opdefs(g)) {
    GraphOpDefs::GraphOrdering const& o = defs_.ordering();
    if (o.sorted && !o.sorted_records.empty()) {
      // The size is taken before the insertion, so ids are numbered 0, 1, 2 and so on; a repeated
      // id would keep its first position.
      for (auto const* r : o.sorted_records) pos_.emplace(r->id, long(pos_.size()));
    } else {
      for (auto const& e : defs_.opdefs()) pos_.emplace(e.first, long(pos_.size()));
    }
  }

  // Builds one supertile over the ids; false (nothing changed) without an
  // anchor.
  bool build(std::vector<unsigned long long> const& ids, uint32_t key) {
    // hi becomes the latest position of any producer and lo the earliest of any consumer. The
    // start values leave a group without inputs or without consumers unbounded on that side.
    long hi = -1, lo = LONG_MAX;
    for (unsigned long long id : ids) {
      OpDef const& d = def_at(defs_, id);
      for (OpRef const& in : d.inputs) hi = std::max(hi, pos(in.id));
      auto p = defs_.opdefs().find(id);
      for (unsigned long long c : p->second.consumers) lo = std::min(lo, pos(c));
    }
    const unsigned long long* anchor = nullptr;
    for (unsigned long long const& id : ids) {
      const long p = pos(id);
      // The whole group runs in the anchor's place, so all inputs must come before it and all
      // consumers after it. With producers at 3 and 5, consumers at 9 and 12 and members at 4, 6
      // and 8, the bounds are 5 and 9: 4 fails and 6 becomes the anchor.
      if (p > hi && p < lo) {
        anchor = &id;
        break;
      }
    }
    if (anchor == nullptr) return false;
    const unsigned long long aid = *anchor;
    const long apos = pos(aid);
    std::vector<op_uptr> members;
    for (unsigned long long id : ids) {
      if (id != aid) {
        erase_.push_back(id);
        // An absorbed member now runs where the anchor does, so later builds that have it as
        // producer or consumer must see that position.
        pos_[id] = apos;
      }
      // Ops are taken in the order of ids, the anchor's included, which fixes the flat input and
      // output numbering of the supertile.
      members.push_back(defs_.extract_op(id));
    }
    op_uptr st(new SuperTileOp(g_, aid, std::move(members), key), DeleterWithDisable<Op>(false));
    defs_.insert_op(aid, std::move(st), true);
    return true;
  }

  long pos(unsigned long long id) const {
    auto it = pos_.find(id);
    if (it == pos_.end()) throw std::out_of_range("unordered_map::at: key not found");
    return it->second;
  }

  void run() {
    GraphOptions const& opt = g_.options();
    const int ztu = opt.supertile_ztu_ntiles, cwu = opt.supertile_cwu_ntiles;
    auto const& autothread = graph_rewrite_state(g_).autothread;
    std::map<std::pair<uint32_t, string_tag_t>, std::vector<unsigned long long>> groups;
    for (auto const& [id, e] : defs_.opdefs()) {
      OpDef const* d = e.def.get();
      if (d == nullptr) continue;
      // The key holds the split entry above its low 10 bits and the position within the split in
      // them: 5123 is entry 5, position 3. Key 0 marks a node without split history.
      const uint32_t k = d->split_history;
      if (k == 0) continue;
      if (opt.supertile_autothread_only && autothread.count(k >> 10) == 0) continue;
      if (is_boundary(d->name)) continue;
      auto op = defs_.op_map().find(id);
      if (op == defs_.op_map().end() || !op->second) continue;
      const uint32_t f = op->second->get_flag_word();
      const bool ztu_op = ztu > 1 && (f & 0x8u) != 0;
      const bool cwu_op = cwu > 1 && (f & 0x4u) != 0 && (f & 0x2000u) == 0 && (f & 0x20000u) == 0;
      if (!ztu_op && !cwu_op) continue;
      groups[{k >> 10, d->name}].push_back(id);
    }
    auto& words = defs_.split_history_words();
    const uint64_t budget = uint64_t(std::max(0, opt.supertile_max_size_kb)) * 1024;
    for (auto& [gk, ids] : groups) {
      if (ids.size() < 2) continue;
      const uint32_t k0 = def_at(defs_, ids[0]).split_history;
      if (autothread.count(k0 >> 10) != 0) {
        // These groups skip the size and position checks and take the key of the parent split.
        // Without an anchor the ops simply stay as they are.
        build(ids, split_history_parent(words, k0));
        continue;
      }
      // Ids arrive in node-map order; both the consecutive check and the chunking below need them
      // by position.
      std::stable_sort(ids.begin(), ids.end(), [&](unsigned long long a, unsigned long long b) {
        return (def_at(defs_, a).split_history & 1023u) < (def_at(defs_, b).split_history & 1023u);
      });
      OpDef const& first = def_at(defs_, ids[0]);
      const splithist_t h(words, first.split_history);
      if (h.levels.empty()) continue;
      const auto lvl = h.levels.back();
      const uint64_t D = lvl.dim, S = lvl.piece_size, P = lvl.position;
      bool keep = true;
      uint64_t M = 0;
      for (size_t i = 0; i < ids.size() && keep; ++i) {
        const uint32_t p = def_at(defs_, ids[i]).split_history & 1023u;
        // A gap or a repeated position rejects the whole group, as does a single member above the
        // budget.
        if (i > 0 && p != (def_at(defs_, ids[i - 1]).split_history & 1023u) + 1) keep = false;
        const uint64_t b = op_bytes(*defs_.get_op_at(ids[i]));
        if (b > budget) keep = false;
        M = std::max(M, b);
      }
      // A group without bytes gives no tile count: leave it alone.
      if (!keep || M == 0) continue;
      const uint64_t n = ids.size();
      const uint32_t f = defs_.get_op_at(ids[0])->get_flag_word();
      const uint64_t T = uint64_t(std::max(0, (f & 0x8u) != 0 ? ztu : cwu));
      // The count is capped by budget, group size and configured tiles. A 1024 KiB budget, a
      // largest member of 300 KiB, 8 pieces and a limit of 4 give min(3, 8, 4) = 3.
      uint64_t m = std::min({budget / M, n, T});
      if (m < 2) continue;
      // Takes the largest count that divides the start offset P * S. With P = 4, S = 8 and m = 3,
      // 32 is not divisible by 3, so m becomes 2.
      for (uint64_t k = m; k >= 2; --k) {
        if ((P * S) % k == 0) {
          m = k;
          break;
        }
      }
      // The new position P / m must be exact. P = 3, S = 8, m = 4 passes the loop, as 24 is
      // divisible by 4, but 3 / 4 is 0 and the group is skipped. This also rejects an m for which
      // the loop found no divisor.
      if ((P / m) * m * S != P * S) continue;
      const uint32_t parent = split_history_parent(words, first.split_history);
      // The piece count rounds up: 7 pieces with m = 3 make 3 larger pieces of 3, 3 and 1.
      uint32_t key = split_history_append(words, int(D), first.id, parent, uint32_t((n + m - 1) / m),
                                          uint32_t(m * S), uint32_t(P / m));
      for (size_t c = 0; c < ids.size(); c += size_t(m)) {
        std::vector<unsigned long long> chunk(ids.begin() + long(c), ids.begin() + long(std::min<uint64_t>(c + m, n)));
        // A single leftover piece stays an ordinary op, yet the key still advances so that later
        // keys match their chunks.
        if (chunk.size() >= 2) build(chunk, key);
        key = split_history_successor(key);
      }
    }
    // Erasing waits until here because the SuperTileOp constructor looks up its members' nodes for
    // their flags.
    for (unsigned long long id : erase_) defs_.erase_op(id);
  }

 private:
  Graph& g_;
  GraphOpDefs& defs_;
  std::unordered_map<unsigned long long, long> pos_;
  std::vector<unsigned long long> erase_;
};

}  // namespace

SuperTileOp::SuperTileOp(Graph& g, unsigned long long anchor_id, std::vector<op_uptr>&& members, uint32_t split_key)
    : SpecialPrepOpBase(g, anchor_id), members_(std::move(members)), key_(split_key) {
  GraphOpDefs const& defs = graph_opdefs(g);
  // Reads members_, since the parameter has already been moved from.
  for (op_uptr const& m : members_) {
    const auto c = m->num_inputs_outputs();
    n_inputs_ += c.first;
    n_outputs_ += c.second;
    OpDef const* d = defs.find(m->id());
    if (d != nullptr && d->has_flag(0x8)) volatile_ = true;
  }
}

SuperTileOp::~SuperTileOp() = default;

GraphStatus SuperTileOp::allocate() {
  for (op_uptr const& m : members_) (void)m->allocate();
  return 0;
}

bool SuperTileOp::set_input(unsigned index, Tensor const* t) const {
  return route(members_, index, true, [t](Op* m, unsigned i) { return m->set_input(i, t); });
}

void SuperTileOp::enumerate_blocks(MemBlockEnumerator& e, bool inputs) const {
  for (op_uptr const& m : members_) m->enumerate_blocks(e, inputs);
}

Tensor const* SuperTileOp::get_input_output(unsigned index, bool is_input) const {
  return route(members_, index, is_input, [is_input](Op* m, unsigned i) { return m->get_input_output(i, is_input); });
}

// run() groups by name, so the first member's name holds for the whole group.
bool SuperTileOp::get_opdef_name(unsigned long long, string_tag_t& out) const {
  OpDef const* d = members_.empty() ? nullptr : graph_opdefs(*graph()).find(members_[0]->id());
  if (d != nullptr) out = d->name;
  return true;
}

bool SuperTileOp::get_splithist(unsigned long long, splithist_t& out) const {
  out = splithist_t(graph_opdefs(*graph()).split_history_words(), key_);
  return true;
}

bool SuperTileOp::get_is_volatile(unsigned long long, bool& out) const {
  out = volatile_;
  return true;
}

bool SuperTileOp::get_cost(unsigned long long, float& out) const {
  float c = 0.0f;
  for (op_uptr const& m : members_) c += m->cost();
  out = c;
  return true;
}

bool SuperTileOp::get_flags_word(unsigned long long, unsigned long& out) const {
  out = members_.empty() ? 0 : members_[0]->get_flag_word();
  return true;
}

}  // namespace kora

void Graph::make_supertiles() { kora::Supertiler(*this).run(); }

// Matches the exact type, not derived ones. The null test must come first, as typeid on a
// dereferenced null pointer throws.
bool Graph::is_SuperTileOp_ptr(Op* op) const { return op != nullptr && typeid(*op) == typeid(kora::SuperTileOp); }

// The returned vector belongs to the op and is valid only while that op lives.
std::vector<kora::op_uptr> const* Graph::get_supertiled_ops(Op* op) const {
  if (!is_SuperTileOp_ptr(op)) return nullptr;
  return &static_cast<kora::SuperTileOp*>(op)->members();
}
