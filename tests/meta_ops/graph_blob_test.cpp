// Spill, fill, checkpoint, sync and block-zap ops in whole prepared graphs:
// composed blobs loaded by the graph and executed, in every DMA engine mode;
// records the loader refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "alloc/fancy_allocator.h"
#include "blob_composer.h"
#include "graph/graph.h"
#include "meta_test_util.h"
#include "op/typical_op.h"
#include "platform/aperture_driver.h"
#include "platform/compute_resource.h"
#include "platform/dma_engine.h"
#include "serialize/deserializer.h"
#include "serialize/deserializer_registry.h"

namespace {

// "metatest::vtcm": a main-list op that, at its turn in the run list, copies
// VTCM bytes into the probe log (kind 0) or overwrites them (kind 1). Body:
// {kind, offset, length}.
std::vector<std::vector<uint8_t>>& probes() {
  // One log for the whole process, so a const execute() can append to it. SetUp empties it, and a
  // test that executes a graph more than once must do so between runs.
  static std::vector<std::vector<uint8_t>> p;
  return p;
}

class VtcmProbeOp : public kora::MetaOpBase {
 public:
  // Each word() call takes the next body word. Members are initialized in declaration order, so
  // reordering the fields would swap kind, offset and length.
  VtcmProbeOp(Graph& g, kora::Deserializer& d) : MetaOpBase(g, d), kind_(d.word()), off_(d.word()), len_(d.word()) {}
  GraphStatus execute() const override {
    auto* tcm = reinterpret_cast<uint8_t*>(uintptr_t(graph()->run_memory_context().tcm_base));
    if (kind_ == 0) {
      // Copies the bytes out, so ops later in the list can overwrite the VTCM without changing
      // what was seen.
      probes().emplace_back(tcm + off_, tcm + off_ + len_);
    } else {
      std::memset(tcm + off_, 0xEE, len_);
    }
    return 0;
  }

 private:
  uint32_t kind_, off_, len_;
};

// The body is captured by value because the composer calls the lambda later, when the argument is
// gone.
blobc::OpEntry op(char const* name, uint64_t id, std::vector<uint32_t> body) {
  return blobc::OpEntry{blobc::OpSpec{name, id}, [body](blobc::BlobComposer& c) { c.words(body); }};
}
blobc::OpEntry probe(uint64_t id, uint32_t kind, uint32_t off, uint32_t len) {
  return op("metatest::vtcm", id, {kind, off, len});
}
// Builds a spill or fill body: k, the number of groups, then the groups. A group is (pool << 16) |
// entries, a main-memory offset, and a VTCM offset and length per entry.
std::vector<uint32_t> scfd(uint32_t k, std::vector<uint32_t> records, uint32_t count) {
  std::vector<uint32_t> w{k, count};
  w.insert(w.end(), records.begin(), records.end());
  return metatest::with_len(w);
}

class GraphBlob : public ::testing::TestWithParam<int> {
 protected:
  // The resets come first so that no state of an earlier test leaks in. The probe op is registered
  // before any load, since the loader has to find it by its name.
  void SetUp() override {
    compute_resource_test_reset();
    dma_engine_test_reset();
    aperture_test_reset();
    Graph::reset_process_state_for_test();
    previous_ = dma_engine_set_mode(GetParam());
    kora::deserialize_op_register(&typeid(VtcmProbeOp), "metatest::vtcm", &kora::op_factory<VtcmProbeOp>, false);
    probes().clear();
  }
  void TearDown() override {
    dma_engine_set_mode(previous_);
    dma_engine_test_reset();
    compute_resource_test_reset();
    Graph::reset_process_state_for_test();
  }
  // The deserializer dies on return, so its error text is copied into error_. Callers pass a
  // temporary blob, so the graph later executes with the blob already gone.
  std::unique_ptr<Graph> load(std::vector<uint32_t> const& blob, std::vector<optionpair> const& options = {}) {
    kora::Deserializer d(reinterpret_cast<char const*>(blob.data()), unsigned(blob.size() * 4), nullptr);
    auto g = std::make_unique<Graph>(1000ul, d, true, options.data(), unsigned(options.size()));
    error_ = d.error_text() != nullptr ? d.error_text() : "";
    return g;
  }
  // Pool numbers start at 1 and the table at 0: pool 3 is entry 2. Number 0 must not be passed.
  static fa::pool_t const& pool(Graph& g, unsigned number) {
    return dynamic_cast<fa::FancyAllocator*>(g.allocator())->pool_table()[number - 1];
  }

  std::string error_;
  int previous_ = 0;
};

TEST_P(GraphBlob, SpillsAndFillsMoveDataInRunListOrder) {
  blobc::BlobComposer c;
  c.set_tcm_bytes(16384);
  const std::vector<uint8_t> data = metatest::pattern(4096, 21);
  c.const_block(data.data(), 4096);                          // pool 2
  c.planner().add_pool(256, 8192, fa::kClassAperture);       // pool 3, aperture 0 at its base
  blobc::GraphBlobSpec blob_desc;
  // Each transfer names a checkpoint slot and the wait after it names the same one; without the
  // wait, a deferred or threaded copy might still be under way when the probe runs. The 0xEE probe
  // spoils the spilled source, so the last fill can only get its bytes from the aperture.
  blob_desc.listed = {
      op("@Fill", 1, scfd(1, {(2u << 16) | 2u, 0, 0x000, 1000, 0x800, 1000}, 1)),  // pool 2 -> TCM
      op("@DmaCheckpointWait", 2, {1}),
      probe(3, 0, 0, 4096),
      op("@Spill", 4, scfd(2, {(0u << 16) | 1u, 64, 0x800, 1000}, 1)),  // TCM -> aperture base + 64
      op("@DmaCheckpointWait", 5, {2}),
      probe(6, 1, 0, 4096),                                             // the next op's writes
      op("@Fill", 7, scfd(3, {(3u << 16) | 1u, 64, 0x2000, 1000}, 1)), // pool 3 by number -> TCM
      op("@DmaCheckpointWait", 8, {3}),
      probe(9, 0, 0x2000, 1000),
  };
  std::unique_ptr<Graph> g = load(c.compose(blob_desc));
  ASSERT_EQ(g->state(), Graph::kPrepared) << error_;
  // The highest slot used is 3, so slots 0 to 3 exist.
  EXPECT_EQ(g->chkpt_slots().size(), 4u);

  // The first run leaves 0xEE in the low 4096 bytes, so the first probe of the second run passes
  // only if the fill copies again.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    probes().clear();
    ASSERT_EQ(g->execute(), 0);
    // Only the two kind 0 probes log anything.
    ASSERT_EQ(probes().size(), 2u);
    EXPECT_EQ(std::memcmp(probes()[0].data(), data.data(), 1000), 0);
    // The second entry starts at 1024 in main memory, not at 1000: the first entry's length is
    // rounded up there.
    EXPECT_EQ(std::memcmp(probes()[0].data() + 0x800, data.data() + 1024, 1000), 0);
    EXPECT_EQ(std::memcmp(probes()[1].data(), data.data() + 1024, 1000), 0);
    fa::pool_t const& ap = pool(*g, 3);
    EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t*>(uintptr_t(ap.base)) + 64, data.data() + 1024, 1000), 0);
  }
}

TEST_P(GraphBlob, SyncAndZapOpsRunInTheirPlaces) {
  blobc::BlobComposer c;
  c.set_tcm_bytes(8192);
  blobc::GraphBlobSpec blob_desc;
  blob_desc.counters = {0, 0};
  blobc::OpEntry sync = op("@SyncOp", 2, {});
  sync.blob_desc.wait = 0;
  sync.blob_desc.signal = 1;
  // The word is 0x820001. Two rows of 256 bytes make 512 filled bytes.
  const uint32_t rows_from_start = (1u << 23) | (2u << 16) | 1u;  // rows, k = 2, one block
  blob_desc.listed = {
      probe(1, 1, 0, 8192),  // all 0xEE
      sync,
      op("@BlockZap", 3, {12, 0x01020304u, rows_from_start, 2048}),
      probe(4, 0, 2048, 2048),
  };
  std::unique_ptr<Graph> g = load(c.compose(blob_desc));
  ASSERT_EQ(g->state(), Graph::kPrepared) << error_;
  ASSERT_EQ(g->execute(), 0);
  ASSERT_EQ(probes().size(), 1u);
  // The fill word repeats with its low byte first: 04, 03, 02, 01. From byte 512 on, the earlier
  // probe's 0xEE must remain.
  for (unsigned i = 0; i < 2048; ++i)
    ASSERT_EQ(probes()[0][i], i < 512 ? uint8_t(0x01020304u >> (8 * (i & 3))) : 0xEE) << i;
}

INSTANTIATE_TEST_SUITE_P(Modes, GraphBlob,
                         ::testing::Values(DMA_ENGINE_IMMEDIATE, DMA_ENGINE_DEFERRED, DMA_ENGINE_THREADED),
                         metatest::mode_name);

// A suite of its own, so that these tests are instantiated for the immediate mode alone.
class GraphBlobImmediate : public GraphBlob {};

struct Seen {
  uint32_t w1, src, dst;
};
// Bit 31 of the second word is masked off, so the expected values below leave it out.
void record(const void* desc, void* ctx) {
  auto const* w = static_cast<uint32_t const*>(desc);
  static_cast<std::vector<Seen>*>(ctx)->push_back(Seen{w[1] & 0x7FFFFFFFu, w[2], w[3]});
}

TEST_P(GraphBlobImmediate, ApertureBitsMeetingTheMaskCompressTheMainMemorySide) {
  blobc::BlobComposer c;
  c.set_tcm_bytes(8192);
  c.planner().add_pool(256, 8192, fa::kClassAperture);  // pool 2
  blobc::GraphBlobSpec blob_desc;
  // The low bits of a VTCM offset carry the aperture bits: 0x100 | 1 is offset 0x100 with bit 0
  // set, 0x200 | 2 is offset 0x200 with bit 1 set.
  blob_desc.listed = {
      op("@Spill", 1, scfd(0, {(0u << 16) | 2u, 0, 0x100 | 1u, 64, 0x200 | 2u, 64}, 1)),
      op("@Fill", 2, scfd(0, {(2u << 16) | 1u, 0, 0x300 | 1u, 64}, 1)),
  };
  const optionpair dlbc[] = {{"enable_dlbc", 0, "1", 0}};
  std::unique_ptr<Graph> g = load(c.compose(blob_desc), {dlbc[0]});
  ASSERT_EQ(g->state(), Graph::kPrepared) << error_;
  ASSERT_EQ(g->aperture(0).created, 1) << "aperture 0 not created";
  std::vector<Seen> seen;
  dma_engine_test_set_trace(&record, &seen);
  ASSERT_EQ(g->execute(), 0);
  // The trace holds a pointer to the local vector, so it is taken off before the vector goes out
  // of scope.
  dma_engine_test_set_trace(nullptr, nullptr);
  const uint32_t base = pool(*g, 2).base;
  std::vector<Seen> ours;
  // Keeps only descriptors that touch the pool. The subtraction is unsigned, so an address below
  // base wraps to a large value and one comparison checks both ends.
  for (Seen const& s : seen)
    if (s.src - base < 8192 || s.dst - base < 8192) ours.push_back(s);
  ASSERT_EQ(ours.size(), 3u);
  EXPECT_EQ(ours[0].w1, 0x10000000u | 0x04000000u | 64u);  // aperture bit 0: mask bit 0
  EXPECT_EQ(ours[1].w1, 0x10000000u | 64u);                // aperture bit 1: aperture 1 absent
  // A spill marks its destination with 0x04000000, a fill its source with 0x08000000: in both, the
  // main-memory side.
  EXPECT_EQ(ours[2].w1, 0x20000000u | 0x08000000u | 64u);
  EXPECT_EQ(ours[0].dst, base);
  EXPECT_EQ(ours[1].dst, base + 64);
  EXPECT_EQ(ours[2].src, base);
}

TEST_P(GraphBlobImmediate, LoaderRefusesUnsafeRecords) {
  // A null error means that the graph must load.
  struct Case {
    char const* what;
    blobc::OpEntry entry;
    char const* error;
  };
  auto make = [&](blobc::OpEntry e) {
    blobc::BlobComposer c;
    c.set_tcm_bytes(4096);
    c.main_block(4096);  // pool 2: main memory of class 0
    blobc::GraphBlobSpec blob_desc;
    blob_desc.listed = {e};
    return c.compose(blob_desc);
  };
  // The zap case in numbers: the VTCM has 4096 bytes and the block starts at 4096, so all its 2048
  // bytes lie outside.
  const Case cases[] = {
      {"class-0 pool", op("@Spill", 1, scfd(0, {(2u << 16) | 1u, 0, 0, 16}, 1)),
       "copy group in a pool without main memory"},
      {"a group without entries in a class-0 pool", op("@Fill", 1, scfd(0, {(2u << 16) | 0u, 0}, 1)), nullptr},
      {"zap past the VTCM", op("@BlockZap", 1, {12, 0, (1u << 23) | (1u << 16) | 1u, 4096}), "zap block leaves the TCM"},
      {"counter signal", op("@Fill", 1, scfd(0, {0x81000000u, 1}, 1)), "counter signal without multi-core counters"},
      {"wait on a slot nothing sets", op("@DmaCheckpointWait", 1, {3}), "exception"},
  };
  for (Case const& k : cases) {
    SCOPED_TRACE(k.what);
    std::unique_ptr<Graph> g = load(make(k.entry));
    if (k.error == nullptr) {
      EXPECT_EQ(g->state(), Graph::kPrepared) << error_;  // a group without entries touches nothing
      continue;
    }
    EXPECT_NE(g->state(), Graph::kPrepared);
    EXPECT_NE(g->get_status(), 0);
    // The text is compared whole, so a record refused for another reason fails the case.
    EXPECT_EQ(error_, k.error);
  }
}

INSTANTIATE_TEST_SUITE_P(Immediate, GraphBlobImmediate, ::testing::Values(DMA_ENGINE_IMMEDIATE), metatest::mode_name);

}  // namespace
