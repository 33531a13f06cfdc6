// Compiling and running match patterns.
#include "rewrite/match_op.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "util/logging.h"

namespace kora {

namespace {

// Compiles a rule's pattern tree into flat record tables and runs them against graph nodes.
// build_MatchOp numbers the op nodes in preorder with enumerate_ops, then Walker emits one record
// per non-root op in that same order and gives parameters the slots after them. try_match replays
// the records from a root node and fills refs and defs by slot, which lookup_opertag later finds
// by name. LET tags must be set before compiling, because they enter the name map first.
constexpr char kLogUnit[] = "match_op";

uint32_t tag_handle(string_tag_t t) { return uint32_t(reinterpret_cast<uintptr_t>(t.entry())); }

string_tag_t qualified(char const* op_name, char const* package) {
  if (op_name == nullptr) throw std::invalid_argument("match node without op name");
  const std::string_view n(op_name);
  // With package "p", "Add" becomes "p::Add", while "$Shape" and "q::Add" stay as they are. A null
  // package also leaves the name unqualified.
  if (n.starts_with('$') || n.find("::") != std::string_view::npos || package == nullptr) {
    return string_tag_t::map_str(n);
  }
  return string_tag_t::map_str(std::string(package) + "::" + std::string(n));
}

}  // namespace

// ---- source tree ----

MatchAstNode::MatchAstNode(char const* op_name, char const* package, node_variant v, int n, MatchAstSubnode* e)
    : op_tag(qualified(op_name, package)), variant(v) {
  if (n < 0 || (n > 0 && e == nullptr)) throw std::invalid_argument("match node entries");
  entries.reserve(size_t(n));
  for (int i = 0; i < n; ++i) {
    entries.emplace_back();
    entries.back().node = std::move(e[i].node);
    entries.back().name = e[i].name;
  }
}

MatchAstNode::~MatchAstNode() = default;

bool MatchAstNode::contains_optag(string_tag_t tag) const {
  if (let_tag == tag) return true;
  for (auto const& s : entries) {
    // An entry with a sub-node is searched recursively; its own name field is ignored, and op
    // names are not compared.
    if (s.node ? s.node->contains_optag(tag) : s.name == tag) return true;
  }
  return false;
}

int MatchAstNode::enumerate_ops(std::map<string_tag_t, int>& map, int n) {
  // Number 0 is the root, which takes the reserved tag "*". Since a tag already present is
  // refused, compiling the same tree a second time fails here.
  if (n == 0) {
    if (!let_tag.empty()) {
      NN_LOG("%s:181:ERROR:LET() cannot be applied to root of pattern\n");
      return -1;
    }
    let_tag = string_tag_t::map_str("*");
  }
  if (!let_tag.empty()) {
    if (!map.emplace(let_tag, n).second) {
      NN_LOG("%s:190:ERROR:LET(\"%s\",..) used more than once\n", let_tag.c_str());
      return -1;
    }
  }
  // Each call returns the next free number. A root with two op children, the first of which has
  // one op child, is numbered 0, 1, 2, 3 in preorder and returns 4.
  int c = n + 1;
  for (auto& s : entries) {
    if (!s.node) continue;
    c = s.node->enumerate_ops(map, c);
    if (c < 0) return -1;
  }
  return c;
}

// ---- compile ----

namespace {

// Holds the output of the second pass. On entry map has the LET tags with their op slots and
// next_parm_slot equals the number of ops; walk adds each new parameter name to map.
struct Walker {
  std::map<string_tag_t, int>& map;
  std::vector<MatchOpRecord> ops;
  std::vector<MatchParmRecord> parms;
  int next_parm_slot;
  bool general = false;

  void walk(MatchAstNode const& node, int slot) {
    for (size_t i = 0; i < node.entries.size(); ++i) {
      MatchAstSubnode const& s = node.entries[i];
      if (s.node) {
        MatchAstNode const& sub = *s.node;
        const uint16_t cnt = uint16_t(sub.entries.size());
        ops.push_back({tag_handle(sub.op_tag), uint16_t(slot), uint16_t(i), cnt,
                       sub.variant == MatchAstNode::variadic ? kMatchVariadicMax : cnt});
        // The record is pushed before the descent, so the table size is the sub-node's own slot:
        // the first record belongs to slot 1. This has to agree with the numbers from
        // enumerate_ops.
        const int sub_slot = int(ops.size());
        if (!sub.entries.empty()) walk(sub, sub_slot);
      } else {
        auto it = map.find(s.name);
        // A known name is a LET tag or an earlier parameter, so this input must equal what that
        // slot holds. The root cannot be referred to, because same_as 0 already means a new
        // binding.
        if (it != map.end()) {
          if (it->second == 0) throw std::runtime_error("ref is root op?");
          parms.push_back({uint16_t(slot), uint16_t(i), uint16_t(it->second)});
          general = true;
        } else {
          // Slots are handed out in record order, which try_match repeats by advancing its slot
          // for each record with same_as 0.
          map.emplace(s.name, next_parm_slot++);
          parms.push_back({uint16_t(slot), uint16_t(i), 0});
        }
      }
    }
  }
};

}  // namespace

MatchOpBase::~MatchOpBase() = default;

int MatchOpBase::lookup_opertag(string_tag_t tag) const {
  // The binary search needs the table sorted by tag; build_MatchOp copies it from a std::map,
  // which iterates in that order.
  auto it = std::lower_bound(name_table.begin(), name_table.end(), tag,
                             [](std::pair<string_tag_t, int> const& e, string_tag_t t) { return e.first < t; });
  if (it == name_table.end() || !(it->first == tag)) return -1;
  return it->second;
}

std::unique_ptr<MatchOpBase> MatchOpBase::build_MatchOp(MatchAstNode* root) {
  if (root == nullptr) throw std::runtime_error("bad match rule");
  std::map<string_tag_t, int> map;
  const int n_ops = root->enumerate_ops(map, 0);
  if (n_ops <= 0) throw std::runtime_error("bad match rule");
  Walker w{map, {}, {}, n_ops};
  w.walk(*root, 0);
  // The root has a number but no record, hence the extra 1.
  if (int(w.ops.size()) + 1 != n_ops) throw std::runtime_error("op counts don't match");
  name_table_t names(map.begin(), map.end());
  const int slots = w.next_parm_slot;
  if (slots > kMatchMaxSlots) {
    NN_LOG("%s:343:ERROR:pattern too large: %d op + %d parm > %d\n", n_ops, slots - n_ops, kMatchMaxSlots);
    throw std::length_error("match pattern");
  }
  const uint16_t min_in = uint16_t(root->entries.size());
  const uint16_t max_in = root->variant == MatchAstNode::variadic ? kMatchVariadicMax : min_in;
  // Without sub-ops and repeated names, input i simply belongs to slot i + 1, and no tables are
  // needed.
  if (!w.ops.empty() || w.general) {
    return std::make_unique<MatchOpGeneral>(root->op_tag, min_in, max_in, slots, std::move(names), std::move(w.ops),
                                            std::move(w.parms));
  }
  return std::make_unique<MatchOpSimple>(root->op_tag, min_in, max_in, slots, std::move(names));
}

// ---- match ----

bool MatchOpSimple::try_match(MatchOpState& st, OpDef const& root) const {
  // Every root is accepted: neither its op name nor its input count is tested here, so the caller
  // has to settle both beforehand.
  st.defs[0] = &root;
  st.refs[0] = OpRef(root.id);
  const size_t n = std::min<size_t>(min_inputs, root.inputs.size());
  for (size_t i = 0; i < n; ++i) {
    st.refs[i + 1] = root.inputs[i];
    st.defs[i + 1] = nullptr;
  }
  st.single_op_input = false;
  return true;
}

// Checks sub-ops first, then parameters, stopping at the first mismatch. After false the state is
// partly overwritten and must not be read as a match.
bool MatchOpGeneral::try_match(MatchOpState& st, OpDef const& root) const {
  st.defs[0] = &root;
  int slot = 1;
  unsigned root_ops = 0;
  for (MatchOpRecord const& r : op_records) {
    // Preorder puts a parent's record before its children's, so the parent slot is already filled.
    OpDef const* parent = st.defs[r.parent_slot];
    if (parent == nullptr || r.position >= parent->inputs.size()) return false;
    const OpRef in = parent->inputs[r.position];
    OpDef const& p = in.dereference(st.ctx);
    if (tag_handle(p.name) != r.op_tag) return false;
    if (p.inputs.size() < r.min_inputs || p.inputs.size() > r.max_inputs) return false;
    st.defs[slot] = &p;
    st.refs[slot] = in;
    ++slot;
    if (r.parent_slot == 0) ++root_ops;
  }
  bool parm_on_root = false;
  for (MatchParmRecord const& r : parm_records) {
    OpDef const* op = st.defs[r.op_slot];
    if (op == nullptr || r.position >= op->inputs.size()) return false;
    const OpRef in = op->inputs[r.position];
    // New parameters continue from the slot after the last op. A same_as slot is filled by now, as
    // it is either an op or an earlier parameter.
    if (r.same_as == 0) {
      st.refs[slot++] = in;
    } else if (!(st.refs[r.same_as] == in)) {
      return false;
    }
    if (r.op_slot == 0) parm_on_root = true;
  }
  // True when exactly one input pattern of the root is an op and no parameter sits directly on the
  // root.
  st.single_op_input = root_ops == 1 && !parm_on_root;
  st.refs[0] = OpRef(root.id);
  // Clears nodes cached for parameters by an earlier match, so that get_opdef_from_idx fetches
  // them from the new refs.
  for (int k = int(n_op_records) + 1; k < slot_count; ++k) st.defs[k] = nullptr;
  return true;
}

}  // namespace kora

// ---- builder entries ----

std::string MatchBuilder::pkg_flag;

namespace {
constexpr char kLogUnit[] = "match_op";
}

void MatchBuilder::implement_LET(kora::string_tag_t tag, std::unique_ptr<kora::MatchAstNode>& node) {
  if (!node) return;
  if (tag.empty()) {
    NN_LOG("%s:75:ERROR:LET tag can't be empty string\n");
    return;
  }
  if (!node->let_tag.empty()) {
    NN_LOG("%s:80:ERROR:LET(\"%s\",...) applied to LET(\"%s\",...)\n", tag.c_str(), node->let_tag.c_str());
    return;
  }
  // Catches a tag reused beneath this node, including as a parameter name, which would make the op
  // an input of itself. Clashes between sibling branches surface later in enumerate_ops.
  if (node->contains_optag(tag)) {
    NN_LOG("%s:84:ERROR:LET(\"%s\",...) can't be applied to Op containing \"%s\"\n", tag.c_str(), tag.c_str());
    return;
  }
  node->let_tag = tag;
}

std::unique_ptr<kora::MatchOpBase> MatchBuilder::build_matcher(std::unique_ptr<kora::MatchAstNode>& root) {
  // The caller keeps the tree; the matcher copies what it needs and does not point into it.
  return kora::MatchOpBase::build_MatchOp(root.get());
}
