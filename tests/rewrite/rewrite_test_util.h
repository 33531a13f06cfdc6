#pragma once
// Small synthetic OpDef graphs and pattern trees for the rewriting tests.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "c_interface.h"
#include "graph/graph.h"
#include "graph/graph_registry.h"
#include "op_def.h"
#include "rewrite/constraint.h"
#include "rewrite/match_op.h"
#include "rewrite/optimize.h"
#include "rewrite/rule_apply.h"

namespace rw_test {

using kora::MatchAstNode;
using kora::MatchAstSubnode;
using kora::string_tag_t;

inline string_tag_t tag(char const* s) { return string_tag_t::map_str(s); }

inline OutputDef odef(DType t, std::vector<unsigned> dims, int32_t zero = 0, float step = 1.0f) {
  OutputDef o{};
  o.rank = uint32_t(dims.size());
  o.dtype = t;
  for (size_t i = 0; i < dims.size() && i < 8; ++i) o.dims[i] = dims[i];
  o.zero_offset = zero;
  o.stepsize = step;
  return o;
}

inline OutputDef no_output() {
  OutputDef o{};
  o.dtype = DType::None;
  return o;
}

// An input of a pattern node: a sub-node or a parameter name.
// Copying moves the sub-node (initializer lists copy their elements).
struct In {
  mutable std::unique_ptr<MatchAstNode> node;
  char const* parm = nullptr;
  In(char const* p) : parm(p) {}  // NOLINT
  In(std::unique_ptr<MatchAstNode>&& n) : node(std::move(n)) {}  // NOLINT
  In(In const& o) : node(std::move(o.node)), parm(o.parm) {}
};

inline std::unique_ptr<MatchAstNode> P(char const* name, std::vector<In> ins, bool variadic = false) {
  std::vector<MatchAstSubnode> e(ins.size());
  for (size_t i = 0; i < ins.size(); ++i) {
    if (ins[i].node) {
      e[i].node = std::move(ins[i].node);
    } else {
      e[i].name = tag(ins[i].parm);
    }
  }
  return std::make_unique<MatchAstNode>(name, "t", variadic ? MatchAstNode::variadic : MatchAstNode::fixed,
                                        int(e.size()), e.data());
}

inline std::unique_ptr<MatchAstNode> Let(char const* t, std::unique_ptr<MatchAstNode> n) {
  MatchBuilder::implement_LET(tag(t), n);
  return n;
}

class GraphFixture {
 public:
  GraphFixture() : g(1, nullptr, 0), defs(kora::graph_opdefs(g)) {}

  // A node "t::name" (or name as it stands when it holds "::" or starts
  // with "$").
  OpDef* node(char const* name, unsigned long long id, std::vector<OpRef> ins, OutputDef const& out) {
    return defs.make_op_node(kora::make_opname(name, "t"), id, ins.data(), unsigned(ins.size()), &out);
  }

  Graph g;
  kora::GraphOpDefs& defs;
};

inline void reset_process() {
  graph_registry::instance().reset_for_test();
  c_interface::reset_for_test();
}

}  // namespace rw_test
