/*
 * Builds small node graphs by hand, so that a test can call a rewrite helper on one and then walk
 * the result. The builders op, constant and shape take their id from one rising counter and return
 * a reference to the node kept in defs. The readers start from an OpRef and go through at(), so
 * they work on nodes a helper made as well as on the test's own. Helpers under test reach the same
 * graph through rp, which wraps g.
 */
#pragma once
// Synthetic OpDef graphs for the concat and scatter rewrite tests: plain
// nodes, constants and shape nodes in a graph under construction, and reads
// of a constant's words.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../rewrite/rewrite_test_util.h"
#include "graph/graph.h"
#include "op_def.h"
#include "rewrite/rule_apply.h"

namespace cstest {

using rw_test::odef;
using rw_test::tag;

struct Nodes : rw_test::GraphFixture {
  unsigned long long next = 0x100;
  kora::GraphOptContext rp{g};

  // A node named as given (package "z" unless the name holds "::").
  OpDef const& op(char const* name, std::vector<OpRef> ins, OutputDef const& out) {
    const kora::string_tag_t n = std::string_view(name).find("::") == std::string_view::npos
                                     ? kora::make_opname(name, "z")
                                     : tag(name);
    OpDef* d = defs.make_op_node(n, next++, ins.data(), unsigned(ins.size()), &out);
    EXPECT_NE(d, nullptr) << name;
    return *d;
  }
  template <typename T>
  OpDef const& constant(DType t, std::vector<unsigned> dims, std::vector<T> const& v) {
    OutputDef o = odef(t, dims);
    EXPECT_EQ(defs.internal_const_node(next, &o, reinterpret_cast<unsigned char const*>(v.data()),
                                       unsigned(v.size() * sizeof(T))),
              0);
    // The counter moves on here, after the node was stored under the same value, so constants and
    // plain nodes draw from one sequence.
    return *defs.find(next++);
  }
  OpDef const& shape(std::vector<unsigned> dims) {
    OutputDef o = odef(DType::Int32, dims);
    defs.internal_const_node(next, &o, nullptr, 0);
    return *defs.find(next++);
  }
  OpDef const& at(OpRef r) {
    OpDef const* d = defs.find(r.id);
    EXPECT_NE(d, nullptr);
    return *d;
  }
  std::vector<int32_t> words(OpRef r) {
    OpDef const& d = at(r);
    // Whole 32-bit words are counted. A shape node has no data, gives an empty vector and skips
    // the copy.
    std::vector<int32_t> v(d.const_data_len() / 4);
    if (!v.empty()) std::memcpy(v.data(), d.const_data_ptr(), v.size() * 4);
    return v;
  }
  std::vector<unsigned> dims(OpRef r) {
    OutputDef const& o = at(r).output_def;
    return std::vector<unsigned>(o.dims, o.dims + o.rank);
  }
  std::vector<unsigned long long> ins(OpRef r) {
    std::vector<unsigned long long> v;
    for (OpRef i : at(r).inputs) v.push_back(i.id);
    return v;
  }
  size_t count() const { return defs.opdefs().size(); }
};

}  // namespace cstest
