// Every op of every family, as a one-op graph whose tensors are all planned:
// the graph loads and runs to a status. The same graph with one tensor that
// holds elements given no storage (a null pointer word, or the marker
// address of a count-of-2 word) is refused at load: no op ever meets such a
// tensor. A tensor that holds no elements needs no storage.
#include "recipe_util.h"

#ifdef KDU_FULL_GRAPH_OBJECT

#include <array>
#include <cstdio>
#include <string>

namespace damaged {
namespace {

using blobc::OpRecipe;
using blobc::Storage;

bool holds_elements(blobc::RecipeTensor const& t) {
  if (t.code.size() == 2 && (t.code[0] == 's' || t.code[0] == 'n')) return false;
  for (uint32_t d : t.dims)
    if (d == 0) return false;
  return true;
}

// The plain recipe of key with the output count that loads; an empty key
// when none does.
OpRecipe loading_recipe(std::string const& key) {
  for (unsigned outputs : {1u, 2u, 0u, 3u}) {
    OpRecipe r = blobc::default_recipe(key, outputs, {1, 8, 8, 32});
    if (r.key.empty()) return r;
    const std::vector<uint32_t> blob = blobc::compose_recipe(r);
    if (!blob.empty() && load(blob)->state() == Graph::kPrepared) return r;
  }
  return OpRecipe{};
}

// The first output and the first input that hold elements; -1 when there is none.
std::array<int, 2> checked_tensors(OpRecipe const& r) {
  std::array<int, 2> picked{-1, -1};
  for (size_t i = 0; i < r.tensors.size(); ++i) {
    int& slot = picked[i < r.outputs ? 0 : 1];
    if (slot < 0 && holds_elements(r.tensors[i])) slot = int(i);
  }
  return picked;
}

TEST(DamagedBlobStorage, EveryOpTensorWithElementsAndNoStorageIsRefusedAtLoad) {
  unsigned loaded = 0, refused = 0, k = 0;
  for (std::string const& key : blobc::registered_op_keys()) {
    const OpRecipe plain = loading_recipe(key);
    if (plain.key.empty()) continue;
    ++loaded;
    {
      auto g = load(plain);
      ASSERT_EQ(g->state(), Graph::kPrepared) << key;
      (void)g->execute();  // any status; nothing out of bounds
    }
    // Null pointer words and marker addresses take turns over the ops.
    const Storage s = ++k % 2 == 0 ? Storage::kNone : Storage::kMarker;
    for (int i : checked_tensors(plain)) {
      if (i < 0) continue;
      OpRecipe r = plain;
      r.tensors[size_t(i)].storage = s;
      auto g = load(r);
      // Refused by the storage check (9), or earlier by the op's own load
      // check (an exception: 5).
      EXPECT_NE(g->state(), Graph::kPrepared) << key << " tensor " << i << " storage " << int(s);
      ++refused;
    }
  }
  std::fprintf(stderr, "%u ops loaded from their plain recipe, %u damaged graphs refused\n", loaded, refused);
  EXPECT_GT(loaded, 600u);
  EXPECT_GT(refused, loaded);
}

// The strided slice's load check reads its begin and stride words: a begin
// tensor with elements and no storage is refused before that check runs.
TEST(DamagedBlobStorage, AParameterWithoutStorageIsRefusedBeforeTheLoadCheckReadsIt) {
  for (Storage s : {Storage::kNone, Storage::kMarker}) {
    OpRecipe r = blobc::default_recipe("StridedSlice@t*2.fi*3", 1, {1, 8, 8, 32});
    ASSERT_EQ(r.tensors.size(), 5u);
    r.tensors[2].contents = words({0, 0, 0, 0});  // begin
    r.tensors[4].contents = words({1, 1, 1, 1});  // stride
    {
      auto g = load(r);
      ASSERT_EQ(g->state(), Graph::kPrepared);
    }
    r.tensors[2].storage = s;
    auto g = load(r);
    EXPECT_NE(g->state(), Graph::kPrepared) << int(s);
  }
}

TEST(DamagedBlobStorage, AnEmptyTensorNeedsNoStorage) {
  // Elementwise add of two empty int32 tensors into an empty output.
  OpRecipe r = blobc::default_recipe("Add@fi*3", 1, {1, 8, 8, 32});
  ASSERT_FALSE(r.key.empty());
  for (auto& t : r.tensors) {
    t.dims = {1, 8, 0, 32, 1, 1};
    t.storage = Storage::kNone;
  }
  auto g = load(r);
  ASSERT_EQ(g->state(), Graph::kPrepared);
  EXPECT_EQ(g->execute(), 0);
}

}  // namespace
}  // namespace damaged

#endif  // KDU_FULL_GRAPH_OBJECT
