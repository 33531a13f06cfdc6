// Loading prepared blobs and compiling their run lists.
#include <gtest/gtest.h>

#include "graph_test_util.h"

#ifdef KDU_FULL_GRAPH_OBJECT

#include <set>

#include "nn_os.h"
#include "op/meta_ops_common.h"

namespace graphtest {
namespace {

using blobc::BlobComposer;
using blobc::GraphBlobSpec;

class LoadCompileTest : public GraphTest {};

// The vector list ends with one guard entry per worker thread, so the expected sizes depend on
// this number and are not fixed.
unsigned workers() { return unsigned(nn_os_num_cwu_threads()); }

TEST_F(LoadCompileTest, EmptyGraphHasOnlyTheFixedEntries) {
  BlobComposer c;
  GraphBlobSpec blob_desc;
  auto g = load(c.compose(blob_desc));
  ASSERT_EQ(g->state(), Graph::kPrepared);
  EXPECT_EQ(g->get_status(), 0);
  EXPECT_TRUE(g->deserialized());
  EXPECT_TRUE(g->main_ops().empty());
  EXPECT_EQ(g->chunk_preload_count(), 0u);
  // The three entries are start, end and guard, present even without ops.
  ASSERT_EQ(g->main_list().size(), 3u);
  EXPECT_EQ(g->main_list()[0].function, &kora::runlist_start_of_run);
  // The start entry both waits on and signals counter 0.
  EXPECT_EQ(g->main_list()[0].wait, &g->live_counters()[0]);
  EXPECT_EQ(g->main_list()[0].signal, &g->live_counters()[0]);
  EXPECT_EQ(g->main_list()[1].function, &kora::runlist_end_of_list);
  EXPECT_EQ(g->main_list()[2].function, &kora::runlist_guard);
  EXPECT_EQ(g->vector_list().size(), workers());
  EXPECT_EQ(g->exec_state().vec_list_count, 0u);
  EXPECT_EQ(g->exec_state().exec_list, g->main_list().data());
  // Such a graph loads as prepared, but running it is refused with 21.
  EXPECT_EQ(g->execute(), 21);
}

TEST_F(LoadCompileTest, OpsSplitIntoUnlistedMainAndVectorLists) {
  // T = 5, M = 2, V = 1: the first two records are on no list.
  BlobComposer c;
  GraphBlobSpec blob_desc;
  blob_desc.counters = {0, 0, 1};
  blob_desc.unlisted = {step_op(0x101, 0, -1, false), step_op(0x102, 0, -1, true)};
  // The listed ops form a chain across the two lists: 0x201 signals counter 1, 0x202 on the vector
  // list waits for it and signals counter 2, and 0x203 back on the main list waits for that.
  blob_desc.listed = {step_op(0x201, 0, 1, false), step_op(0x202, 1, 2, true), step_op(0x203, 2, -1, false)};
  auto g = load(c.compose(blob_desc));
  ASSERT_EQ(g->state(), Graph::kPrepared);
  ASSERT_EQ(g->unlisted_ops().size(), 2u);
  ASSERT_EQ(g->vector_ops().size(), 1u);
  // The first op record gets a chunk preload op ahead of it.
  ASSERT_EQ(g->main_ops().size(), 3u);
  EXPECT_NE(dynamic_cast<ChunkPreloadOp*>(g->main_ops()[0]), nullptr);
  EXPECT_EQ(g->chunk_preload_count(), 1u);
  EXPECT_EQ(g->main_extra_info()[0].chkpts, std::make_pair(0, 0));
  // The preload op has no id in the blob, so it takes a generated one: the counter value 0x1010 in
  // the upper half and 0 in the lower. That moves next_op_id on to 0x1011.
  EXPECT_EQ(g->main_extra_info()[0].id >> 32, 0x1010u);
  EXPECT_EQ(g->main_extra_info()[0].id & 0xFFFFFFFFu, 0u);
  EXPECT_EQ(g->next_op_id(), 0x1011u);
  EXPECT_EQ(g->main_extra_info()[1].id, 0x201u);
  EXPECT_EQ(g->main_extra_info()[2].id, 0x203u);
  EXPECT_EQ(g->vector_extra_info()[0].id, 0x202u);
  EXPECT_EQ(g->vector_extra_info()[0].chkpts, std::make_pair(1, 2));

  // Main list: start, preload, two ops, end, guard.
  auto const& m = g->main_list();
  auto& live = g->live_counters();
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m[1].argument, g->main_ops()[0]);
  EXPECT_EQ(m[2].argument, g->main_ops()[1]);
  EXPECT_EQ(m[2].wait, &live[0]);
  EXPECT_EQ(m[2].signal, &live[1]);
  EXPECT_EQ(m[3].wait, &live[2]);
  // A signal index of -1 in the blob becomes a null pointer in the entry.
  EXPECT_EQ(m[3].signal, nullptr);
  // The end and guard entries wait on the same counter as the last main op, here counter 2.
  EXPECT_EQ(m[4].wait, &live[2]);
  EXPECT_EQ(m[5].wait, &live[2]);
  // Vector list: the op, then one guard per worker.
  auto const& v = g->vector_list();
  ASSERT_EQ(v.size(), 1u + workers());
  EXPECT_EQ(g->exec_state().vec_list_count, 1u);
  EXPECT_EQ(v[0].argument, g->vector_ops()[0]);
  EXPECT_EQ(v[0].wait, &live[1]);
  EXPECT_EQ(v[0].signal, &live[2]);
  for (size_t i = 1; i < v.size(); ++i) EXPECT_EQ(v[i].function, &kora::runlist_guard);
  EXPECT_EQ(g->pristine_counters(), (std::vector<uint32_t>{0, 0, 1}));
  EXPECT_EQ(g->op_trace().capacity(), 4u * 4u);
  // The per-op map is emptied after loading.
  EXPECT_TRUE(g->op_map().empty());
}

TEST_F(LoadCompileTest, NoOpEntriesAreDroppedAndTheDecoderSkipsThem) {
  BlobComposer c;
  GraphBlobSpec blob_desc;
  blob_desc.counters = {0, 0, 0, 0};
  // The no-op sits between two real ops so that dropping it shifts the entries behind it.
  blob_desc.listed = {step_op(0x11, 3, -1, false), nop_op(0x12), step_op(0x13, 0, -1, false)};
  auto g = load(c.compose(blob_desc));
  ASSERT_EQ(g->state(), Graph::kPrepared);
  ASSERT_EQ(g->main_ops().size(), 4u);  // preload and the three ops
  auto const& m = g->main_list();
  ASSERT_EQ(m.size(), 6u);              // start, preload, two ops, end, guard
  EXPECT_EQ(m[2].argument, g->main_ops()[1]);
  EXPECT_EQ(m[2].wait, &g->live_counters()[3]);
  EXPECT_EQ(m[2].signal, nullptr);
  // The start entry puts the list one ahead of the ops, so op 1 is at entry 2. Dropping op 2
  // cancels that offset, and op 3 is at entry 3.
  EXPECT_EQ(m[3].argument, g->main_ops()[3]);
  EXPECT_EQ(g->locate_op(&m[1]), g->main_ops()[0]);
  EXPECT_EQ(g->locate_op(&m[2]), g->main_ops()[1]);
  EXPECT_EQ(g->locate_op(&m[3]), g->main_ops()[3]);
  // Neither the start entry nor an address outside the list belongs to an op, so both give null.
  EXPECT_EQ(g->locate_op(&m[0]), nullptr);
  int x = 0;
  EXPECT_EQ(g->locate_op(&x), nullptr);
  // Building the decoder filled the per-op map from the extra info.
  EXPECT_EQ(g->op_map().at(g->main_ops()[1]).id, 0x11u);
}

TEST_F(LoadCompileTest, ReadyForExecutionOnlyWithUsableCheckpointIndices) {
  struct Case {
    char const* what;
    int wait;
    int signal;
    bool vector;
    uint32_t state;
  };
  // There are two counters, so indices 0 and 1 are usable. An index past them ends in kError,
  // while a required index that is negative ends in kBadBlob. A missing signal is allowed on the
  // main list only.
  const Case cases[] = {
      {"index equal to the counter count", 2, -1, false, Graph::kError},
      {"signal beyond the counters", 0, 7, false, Graph::kError},
      {"negative wait on the main list", -1, -1, false, Graph::kBadBlob},
      {"negative wait on the vector list", -1, 1, true, Graph::kBadBlob},
      {"vector op without a signal", 0, -1, true, Graph::kBadBlob},
      {"main op without a signal", 1, -1, false, Graph::kPrepared},
  };
  for (Case const& k : cases) {
    SCOPED_TRACE(k.what);
    BlobComposer c;
    GraphBlobSpec blob_desc;
    blob_desc.counters = {0, 0};
    blobc::OpEntry e = step_op(0x21, k.wait, k.signal, k.vector);
    e.blob_desc.store_type = 0;  // both indices written as given
    blob_desc.listed = {e};
    auto g = load(c.compose(blob_desc));
    EXPECT_EQ(g->state(), k.state);
  }
}

TEST_F(LoadCompileTest, NoCountersMakesTheLoadFail) {
  BlobComposer c;
  GraphBlobSpec blob_desc;
  blob_desc.counters = {};
  auto g = load(c.compose(blob_desc));
  EXPECT_EQ(g->state(), Graph::kError);
  EXPECT_EQ(g->get_status(), 255);
  // The failure is reported through the state and this text; no exception reaches the caller of
  // load.
  EXPECT_STREQ(last_error(), "exception");
}

TEST_F(LoadCompileTest, OpDebugRoutesEveryEntryThroughTheWrapper) {
  BlobComposer c;
  GraphBlobSpec blob_desc;
  blob_desc.counters = {0, 3};
  for (int i = 0; i < 10; ++i) blob_desc.listed.push_back(step_op(0x100 + i, 0, -1, false));
  for (int i = 0; i < 3; ++i) blob_desc.listed.push_back(step_op(0x200 + i, 0, 1, true));
  // Placed last among the main ops, so dropping it leaves the positions of the others unchanged
  // and the loop below can pair entry i with op i - 1.
  blob_desc.listed.push_back(nop_op(0x300));
  char const* on = "1";
  auto g = load(c.compose(blob_desc), {optionpair{"op_debug", 0, on, 0}});
  ASSERT_EQ(g->state(), Graph::kPrepared);
  auto const& recs = g->op_debug_records();
  ASSERT_EQ(recs.size(), 11u + 3u);  // the preload op, ten main and three vector ops; not the no-op
  // Starts after the start entry and stops before the end and guard entries, which are not
  // wrapped: with 14 entries it covers 1 to 11.
  for (size_t i = 1; i + 2 < g->main_list().size(); ++i) {
    EXPECT_EQ(g->main_list()[i].function, &op_debug_execute);
    auto const* r = static_cast<OpDebugRecord const*>(g->main_list()[i].argument);
    EXPECT_EQ(r->op, g->main_ops()[i - 1]);
    EXPECT_EQ(r->list_type, 0);
  }
  auto const* vr = static_cast<OpDebugRecord const*>(g->vector_list()[0].argument);
  EXPECT_EQ(vr->list_type, 1);
  EXPECT_EQ(vr->op, g->vector_ops()[0]);
  // Compiling filled the per-op map as it went.
  EXPECT_EQ(g->op_map().at(g->vector_ops()[2]).chkpts, std::make_pair(0, 1));
  // The wrapped entries run as usual.
  EXPECT_EQ(g->execute(), 0);
  // Ten main and three vector ops; the preload op also runs but does not write to the log.
  EXPECT_EQ(exec_log().take().size(), 13u);
}

TEST_F(LoadCompileTest, PreloadOpsAreMadeForTheFirstOpAndEveryNewCrateChunk) {
  BlobComposer c(8u << 20);
  GraphBlobSpec blob_desc;
  blob_desc.counters = {0};
  // Enough ops to make the crate need more than one chunk, which the assertion on chunks confirms
  // before the rest relies on it.
  for (int i = 0; i < 3000; ++i) blob_desc.listed.push_back(step_op(0x10000 + i, 0, -1, false));
  auto g = load(c.compose(blob_desc));
  ASSERT_EQ(g->state(), Graph::kPrepared);
  const size_t chunks = g->crate().chunk_count();
  ASSERT_GE(chunks, 2u);
  EXPECT_EQ(g->chunk_preload_count(), chunks);
  std::set<kora::Crate::chunkhdr const*> seen;
  uint32_t preloads = 0;
  for (size_t i = 0; i < g->main_ops().size(); ++i) {
    auto* p = dynamic_cast<ChunkPreloadOp*>(g->main_ops()[i]);
    if (p == nullptr) continue;
    ++preloads;
    // insert reports false for a chunk already in the set, so this fails if two ops preload the
    // same chunk.
    EXPECT_TRUE(seen.insert(p->chunk()).second);
    if (i + 1 < g->main_ops().size()) {
      // Each preload op must be followed directly by something other than another preload op.
      EXPECT_EQ(dynamic_cast<ChunkPreloadOp*>(g->main_ops()[i + 1]), nullptr);
    }
  }
  EXPECT_EQ(preloads, g->chunk_preload_count());
  EXPECT_NE(dynamic_cast<ChunkPreloadOp*>(g->main_ops()[0]), nullptr);
  // Preload ops are added to the list and do not take the place of any op from the blob.
  EXPECT_EQ(g->main_ops().size(), 3000u + preloads);
  EXPECT_EQ(g->execute(), 0);
  EXPECT_EQ(exec_log().take().size(), 3000u);
}

TEST_F(LoadCompileTest, SecondAuxBlockAndAuxBeforeTheEndAreAccepted) {
  // The blob is written section by section instead of through compose, because the extra records
  // have to go at chosen places. The calls must follow the order in which the loader reads the
  // sections.
  BlobComposer c;
  c.header();
  c.aux_record(0x8041 | 0x4100, {1, 2});  // a record a reader may step over
  c.allocator_section();
  c.second_aux_begin();
  c.aux_record(0xC141, {7});
  c.second_aux_end();
  c.tensors({});
  c.tensors({});
  c.counters({0});
  c.op_counts(0, 0, 0);
  c.references();
  // This record has no payload and stands between the references and the end mark.
  c.aux_record(0xC242, {});
  c.end();
  auto g = load(c.finish());
  EXPECT_EQ(g->state(), Graph::kPrepared);
}

}  // namespace
}  // namespace graphtest

#endif  // KDU_FULL_GRAPH_OBJECT
