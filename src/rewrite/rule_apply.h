#pragma once
// Rule application: one rule tried on one node, the per-graph table of
// common-subexpression reuse and the superseding of a rewritten node.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kdu_export.h"
#include "rewrite/optimize.h"

namespace kora {

struct QuickShape;

// The current piece of a split.
struct Split_Context {
  int start = 0;
  int size = 0;
  int axis = 0;
};

// The rule-application context: match state, constraint view and the
// Replacement that builders receive.
class KDU_EXPORT GraphOptContext : public MatchOpState {
 public:
  explicit GraphOptContext(Graph& g) : MatchOpState(&g) {}

  // True when the node was superseded; false (graph unchanged) when the
  // rule does not apply or its builder kept the node.
  bool attempt(GraphOptInfo const& rule, OpDef& node);

  // Configuration words read back as "tcm_size" and "tcm_size_for_tiling".
  void set_config_vars(unsigned tcm, unsigned tcm_for_tiling) {
    tcm_size = tcm;
    tcm_size_for_tiling = tcm_for_tiling;
  }

  // Pushes {name, 0, 0, 0}; the caller pops it when its pieces are built.
  Split_Context& push_split(string_tag_t name);
  void pop_split() { splits_.pop_back(); }
  // The innermost split of that name; std::runtime_error "no context
  // found" (after the log line) when none carries it.
  Split_Context& find_context(string_tag_t name);

  Graph& graph() const { return *ctx.graph; }

  // Constant and shape nodes made in the context's graph, modelled on d.
  OpRef gen_Shape_in_graph(OpDef const& d, int rank, unsigned const* dims);
  OpRef gen_Const_scalar_int32(OpDef const& d, int value);
  OpRef gen_Const_scalar_float(OpDef const& d, float value);
  OpRef gen_Const_1D_array_int32_from_data(OpDef const& d, int const* data, unsigned n);
  OpRef gen_Const_1D_array_float_from_data(OpDef const& d, float const* data, unsigned n);
  OpRef gen_Const_2D_array_int32_from_data(OpDef const& d, int const* data, unsigned n, unsigned rows);
  OpRef gen_Const_int32_common(OpDef const& d, OutputDef const& odef, void const* data, unsigned len);
  OpRef gen_Const_float_common(OpDef const& d, OutputDef const& odef, void const* data, unsigned len);
  // A shape node of the shape's rank (at most 8) and dims.
  OpRef shapefn_adapt_result(OpDef const& d, QuickShape const& shape);
  // A shape node whose rank is the number of dims; more than 8 dims throw
  // std::invalid_argument.
  OpRef gen_Shape_immed(OpDef const& d, std::vector<unsigned> const& dims);

  uint32_t first_new_sequence = 0;

  // A process-wide package name for rule code, empty at start-up (the name
  // of the package being registered is MatchBuilder::pkg_flag).
  static std::string pkg_flag;

 private:
  struct split_record {
    string_tag_t name;
    Split_Context ctx;
  };
  std::vector<split_record> splits_;
};

// The failure of a split lookup: logs "no context found for <name>" and
// throws std::runtime_error "no context found".
[[noreturn]] KDU_EXPORT void no_split_context(string_tag_t name);

struct KDU_EXPORT CSE_Key {
  uint32_t op_name;  // tag handle
  OutputDef odef;
  GraphOptInfo const* rule;
  unsigned long long operand;

  CSE_Key(OpDef const& node, GraphOptInfo const* r, unsigned long long opnd);
  uint32_t hash() const;
  bool operator==(CSE_Key const& o) const;
  struct hasher {
    size_t operator()(CSE_Key const& k) const { return k.hash(); }
  };
};

// The rewriting state a graph keeps: the reuse table and whether an output
// selector was superseded.
struct KDU_EXPORT GraphRewriteState {
  std::unordered_map<CSE_Key, unsigned long long, CSE_Key::hasher> cse;
  bool selector_superseded = false;
  // Keys (>> 10) of the splits made for threading.
  std::unordered_set<uint32_t> autothread;
};

// The graph's state, made on first use; it goes with the graph.
KDU_EXPORT GraphRewriteState& graph_rewrite_state(Graph& g);

// The live node recorded for the key, or 0.
KDU_EXPORT unsigned long long get_cse(Graph& g, OpDef const& node, GraphOptInfo const* rule,
                                      unsigned long long operand);
KDU_EXPORT void save_cse(Graph& g, OpDef const& node, GraphOptInfo const* rule, unsigned long long operand,
                         unsigned long long result);

// Every consumer of old reads new_id from now on; old is marked superseded
// and queued for deletion (an output selector stays live).
KDU_EXPORT void supersede_op(Graph& g, OpDef* old, unsigned long long new_id);
// For a node without output: new_id is a node without output or a "$"
// group of such nodes (groups may nest). A group input that is not read by
// the group alone throws std::runtime_error "bad Op(\"$\") input" after the
// log line, and the graph is left as it was.
KDU_EXPORT void supersede_outputless_op(Graph& g, OpDef* old, unsigned long long new_id);

}  // namespace kora
