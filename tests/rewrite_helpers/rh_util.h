#pragma once
// Small synthetic OpDef graphs for the rule-time helpers of the op files: a
// graph with its node editor, a rule context whose matched node is a plain
// root node, constant and plain nodes by id, and the words and dims of the
// constants a helper made.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "../ops_graph_io/io_test_util.h"
#include "../rewrite/rewrite_test_util.h"
#include "graph/graph.h"
#include "op_def.h"
#include "rewrite/rule_apply.h"

namespace rhtest {

inline OutputDef od(DType t, std::vector<uint32_t> const& dims, int32_t zero = 0, float step = 1.0f) {
  return rw_test::odef(t, dims, zero, step);
}

// A constant whose data length claims more bytes than its storage holds.
class OverlongConst : public kora::OpDef_Const {
 public:
  OverlongConst(Graph& g, unsigned long long id, OutputDef const& o, unsigned char const* data, unsigned len,
                unsigned claimed)
      : OpDef_Const(g, id, o, data, len), claimed_(claimed) {}
  unsigned const_data_len() const override { return claimed_; }

 private:
  unsigned claimed_;
};

class RuleGraph {
 public:
  RuleGraph() : g(1, nullptr, 0), defs(kora::graph_opdefs(g)), rp(g) {
    root_ = node("z::Root", 1, {}, od(DType::Float32, {1, 1, 1, 1}));
    rp.defs[0] = root_;
  }

  AnyGraphContext ctx() const { return rp.ctx; }

  OpRef ints(unsigned long long id, std::vector<uint32_t> const& dims, std::vector<int32_t> const& v) {
    OutputDef o = od(DType::Int32, dims);
    EXPECT_EQ(defs.internal_const_node(id, &o, reinterpret_cast<unsigned char const*>(v.data()),
                                       unsigned(v.size() * 4)),
              0);
    return id;
  }
  OpRef ints(unsigned long long id, std::vector<int32_t> const& v) {
    return ints(id, {1, 1, 1, uint32_t(v.size())}, v);
  }
  OpRef floats(unsigned long long id, std::vector<uint32_t> const& dims, std::vector<float> const& v) {
    OutputDef o = od(DType::Float32, dims);
    EXPECT_EQ(defs.internal_const_node(id, &o, reinterpret_cast<unsigned char const*>(v.data()),
                                       unsigned(v.size() * 4)),
              0);
    return id;
  }
  OpRef floats(unsigned long long id, std::vector<float> const& v) {
    return floats(id, {1, 1, 1, uint32_t(v.size())}, v);
  }
  OpRef overlong(unsigned long long id, std::vector<uint32_t> const& dims, std::vector<int32_t> const& v,
                 unsigned claimed) {
    auto d = std::make_unique<OverlongConst>(g, id, od(DType::Int32, dims),
                                             reinterpret_cast<unsigned char const*>(v.data()), unsigned(v.size() * 4),
                                             claimed);
    EXPECT_EQ(defs.op_node_insert(std::move(d)), 0);
    return id;
  }
  // A plain node (the op name as it stands when it holds "::").
  OpDef* node(char const* name, unsigned long long id, std::vector<OpRef> ins, OutputDef const& out) {
    return defs.make_op_node(kora::make_opname(name, "z"), id, ins.data(), unsigned(ins.size()), &out);
  }

  // The int32 words of a constant node.
  std::vector<int32_t> words(OpRef r) const {
    OpDef const& d = r.dereference(rp.ctx);
    std::vector<int32_t> w(d.const_data_len() / 4);
    if (!w.empty()) std::memcpy(w.data(), d.const_data_ptr(), w.size() * 4);
    return w;
  }
  std::vector<uint32_t> dims(OpRef r) const {
    OutputDef const& o = r.dereference(rp.ctx).output_def;
    return std::vector<uint32_t>(o.dims, o.dims + (o.rank < 8 ? o.rank : 8));
  }
  OpDef const* root() const { return root_; }

  Graph g;
  kora::GraphOpDefs& defs;
  kora::GraphOptContext rp;

 private:
  OpDef* root_;
};

}  // namespace rhtest
