// One rewrite pass over a synthetic graph of 1,000 nodes: 500 pairs of
// Neg -> Relu in a chain, with a rule Relu(Neg(x)) -> R(x) registered in one
// pass. Every node is looked up in the pass's op-name index and each rule of
// its chain is attempted; graph building is outside the timed region. The
// figure to read is the time per node (items per second = nodes per second).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "graph/graph.h"
#include "op_def.h"
#include "rewrite/optimize.h"
#include "rewrite/rule_apply.h"

namespace {

using kora::string_tag_t;

constexpr unsigned long long kHi = 1ull << 32;
constexpr unsigned kPairs = 500;

OpRef make_r(kora::Replacement& rp, OpDef const& n) {
  const OpRef x = rp.get_opref(string_tag_t::map_str("x"));
  const unsigned long long id = rp.graph().new_id(uint32_t(n.id));
  kora::graph_opdefs(rp.graph()).make_op_node(string_tag_t::map_str("b::R"), id, &x, 1, &n.output_def);
  return OpRef(id);
}

std::unique_ptr<kora::MatchAstNode> node(char const* name, kora::MatchAstSubnode* e, int n) {
  return std::make_unique<kora::MatchAstNode>(name, "b", kora::MatchAstNode::fixed, n, e);
}

kora::entire_defopt relu_neg() {
  kora::MatchAstSubnode x("x");
  kora::MatchAstSubnode neg(node("Neg", &x, 1));
  return {node("Relu", &neg, 1), {}, kora::replacement_fn::from_plain(&make_r)};
}

void BM_RewritePass1000Nodes(benchmark::State& state) {
  kora::reset_optimization_passes();
  kora::package_opt_list rules;
  kora::add_package_opt(rules, 1, 0, &relu_neg);
  kora::GraphOptInfo::populate_package_optimization_map(rules);
  kora::GraphOptPass const& pass = kora::get_optimization_passes().at(1);
  OutputDef f{};
  f.rank = 2;
  f.dtype = DType::Float32;
  f.dims[0] = 1;
  f.dims[1] = 16;
  f.stepsize = 1.0f;
  const string_tag_t in = string_tag_t::map_str("b::In"), neg = string_tag_t::map_str("b::Neg"),
                     relu = string_tag_t::map_str("b::Relu");
  size_t rewritten = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto g = std::make_unique<Graph>(1, nullptr, 0);
    kora::GraphOpDefs& defs = kora::graph_opdefs(*g);
    OpRef prev(kHi | 1);
    defs.make_op_node(in, prev.id, nullptr, 0, &f);
    unsigned long long id = 2;
    for (unsigned i = 0; i < kPairs; ++i) {
      defs.make_op_node(neg, kHi | id, &prev, 1, &f);
      const OpRef n(kHi | id++);
      defs.make_op_node(relu, kHi | id, &n, 1, &f);
      prev = OpRef(kHi | id++);
    }
    std::vector<OpDef*> order;
    for (auto& [k, p] : defs.opdefs()) order.push_back(p.def.get());
    kora::GraphOptContext ctx(*g);
    state.ResumeTiming();
    for (OpDef* d : order) {
      if (d->has_flag(kOpDefDeleted)) continue;
      for (kora::GraphOptInfo* r = pass.first_rule(d->name); r != nullptr; r = r->next) {
        if (ctx.attempt(*r, *d)) {
          ++rewritten;
          break;
        }
      }
    }
    benchmark::DoNotOptimize(rewritten);
    state.PauseTiming();
    g.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * (2 * kPairs + 1));
  kora::reset_optimization_passes();
}
BENCHMARK(BM_RewritePass1000Nodes)->Unit(benchmark::kMicrosecond);

}  // namespace
