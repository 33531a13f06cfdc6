// Every op of every family, as a one-op graph whose tensors are all planned:
// the graph loads and runs to a status. The same graph with one tensor that
// holds elements given no storage (a null pointer word, or the marker
// address of a count-of-2 word) is refused at load: no op ever meets such a
// tensor. A tensor that holds no elements needs no storage.
#include "recipe_util.h"

#ifdef KDU_FULL_GRAPH_OBJECT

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
    // Every tensor that holds elements, null pointer words and marker
    // addresses taking turns.
    for (size_t i = 0; i < plain.tensors.size(); ++i) {
      if (!holds_elements(plain.tensors[i])) continue;
      const Storage s = ++k % 2 == 0 ? Storage::kNone : Storage::kMarker;
      OpRecipe r = plain;
      r.tensors[i].storage = s;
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

// A shape-only tensor holds dims and no element: as the output of an op
// that computes (alone, or with the op's inputs referring to it) it is
// refused at load however large its dims, where the op would otherwise walk
// 2^124 elements. With a zero dim it holds no element and loads.
TEST(DamagedBlobStorage, AShapeOnlyOutputOfAComputingOpIsRefusedAtLoad) {
  struct Case {
    char const* key;
    bool inputs_refer_to_output;
  };
  const Case cases[] = {
      {"Minimum@t*3", false}, {"Cast@t*2", true},  {"Sum@t*3", true},
      {"Pad@t*3", true},      {"Softmax@t*3", true}, {"D2sConvPad@t*4", false},
  };
  for (Case const& c : cases) {
    for (uint32_t d : {0x7FFFFFFFu, 0u}) {
      OpRecipe r = blobc::default_recipe(c.key, 1, {1, 8, 8, 32});
      ASSERT_FALSE(r.key.empty()) << c.key;
      r.tensors[0].code = "s4";
      r.tensors[0].dims = {0x7FFFFFFFu, 0x7FFFFFFFu, 0x7FFFFFFFu, d, 1, 1};
      if (c.inputs_refer_to_output)
        for (size_t i = 1; i < r.tensors.size(); ++i)
          if (r.tensors[i].code == "t") r.tensors[i].ref = 0;
      auto g = load(r);
      if (d != 0) {
        EXPECT_EQ(g->state(), Graph::kBadBlob) << c.key;
      } else {
        ASSERT_EQ(g->state(), Graph::kPrepared) << c.key;
        (void)g->execute();  // any status, at once
      }
    }
  }
}

// Ops whose load check reads a tensor's contents (slice bounds, a transpose
// record): a tensor among them at the marker address is refused by the
// storage check without being read, whether the op is checked as its record
// is read (any input) or after the reference table (inputs referring to the
// op's own output).
TEST(DamagedBlobStorage, LoadChecksReadNoTensorWithoutStorage) {
  struct Case {
    char const* key;
    unsigned tensor;
    bool inputs_refer_to_output;
  };
  const Case cases[] = {
      {"StridedSlice@fH*2.fi*3", 2, false},
      {"StridedSlice@fH*2.fi*3", 4, false},
      {"Transpose_impl@fi*3.t", 0, true},
  };
  for (Case const& c : cases) {
    OpRecipe r = blobc::default_recipe(c.key, 1, {1, 8, 8, 32});
    ASSERT_FALSE(r.key.empty()) << c.key;
    // A slice of the whole input: begin 0, stride 1.
    if (r.tensors.size() == 5) {
      r.tensors[2].contents = words({0});
      r.tensors[4].contents = words({1});
    }
    if (c.inputs_refer_to_output)
      for (size_t i = 2; i < r.tensors.size(); ++i) r.tensors[i].ref = 0;
    if (!c.inputs_refer_to_output) {
      ASSERT_EQ(load(r)->state(), Graph::kPrepared) << c.key;
    }
    r.tensors[c.tensor].storage = Storage::kMarker;
    EXPECT_EQ(load(r)->state(), Graph::kBadBlob) << c.key << " tensor " << c.tensor;
  }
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

// A parameter tensor at the marker address whose contents the op's own
// load check reads (a transpose's strategy record): the storage check
// refuses the graph before that check runs.
TEST(DamagedBlobStorage, AParameterWithoutStorageIsRefusedBeforeTheOpReadsIt) {
  OpRecipe r = blobc::default_recipe("Transpose_impl@fi*3.t", 1, {1, 8, 8, 32});
  ASSERT_EQ(r.tensors.size(), 4u);
  r.tensors[3].ref = 0;  // the last input: the output's tensor
  // Strategy 0 (no moves) for the output's dims.
  std::vector<int32_t> record(25, 0);
  record[21] = 1;
  record[22] = 8;
  record[23] = 8;
  record[24] = 32;
  r.tensors[2].contents = words(record);
  ASSERT_EQ(load(r)->state(), Graph::kPrepared);
  r.tensors[2].storage = Storage::kMarker;
  EXPECT_EQ(load(r)->state(), Graph::kBadBlob);
}

}  // namespace
}  // namespace damaged

#endif  // KDU_FULL_GRAPH_OBJECT
