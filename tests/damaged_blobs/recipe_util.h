#pragma once
// Loading and running one-op recipe graphs in the damaged-blob tests.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "graph/graph.h"
#include "op_recipe.h"
#include "serialize/deserializer.h"

#ifdef KDU_FULL_GRAPH_OBJECT

namespace damaged {

inline std::unique_ptr<Graph> load(std::vector<uint32_t> const& blob) {
  kora::Deserializer d(reinterpret_cast<char const*>(blob.data()), unsigned(blob.size() * 4), nullptr);
  return std::make_unique<Graph>(1000ul, d, true, nullptr, 0u);
}

inline std::unique_ptr<Graph> load(blobc::OpRecipe const& r) {
  const std::vector<uint32_t> blob = blobc::compose_recipe(r);
  EXPECT_FALSE(blob.empty()) << r.key;
  return blob.empty() ? nullptr : load(blob);
}

// The recipe's op in a loaded graph: the last op of the main list (or the
// only one of the vector list).
inline Op const* recipe_op(Graph const& g) {
  if (!g.vector_ops().empty()) return g.vector_ops().back();
  return g.main_ops().empty() ? nullptr : g.main_ops().back();
}

inline void* output_data(Graph const& g, unsigned i = 0) {
  Op const* op = recipe_op(g);
  Tensor const* t = op == nullptr ? nullptr : op->get_input_output(i, false);
  return t == nullptr ? nullptr : const_cast<Tensor*>(t)->raw_data();
}

// Int32 words as recipe contents.
inline std::vector<uint8_t> words(std::vector<int32_t> const& w) {
  std::vector<uint8_t> b(w.size() * 4);
  if (!w.empty()) std::memcpy(b.data(), w.data(), b.size());
  return b;
}

inline blobc::RecipeTensor int32_tensor(std::array<uint32_t, 4> d, std::vector<int32_t> const& contents = {}) {
  blobc::RecipeTensor t;
  t.code = "fi";
  t.dims = {d[0], d[1], d[2], d[3], 1, 1};
  t.contents = words(contents);
  return t;
}

}  // namespace damaged

#endif  // KDU_FULL_GRAPH_OBJECT
