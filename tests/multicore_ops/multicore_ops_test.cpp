// Multi-core message ops in whole prepared graphs: refused on the single-core
// host, loaded and run over an in-process two-core layer, refused when their
// records ask for more than the layer offers; records written back unchanged.
#include "graph/graph.h"

#ifdef KDU_FULL_GRAPH_OBJECT

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "blob_composer.h"
#include "graph/graph_multicore_ops.h"
#include "op/meta_ops_common.h"
#include "platform/compute_resource.h"
#include "platform/dma_engine.h"
#include "serialize/deserializer.h"
#include "serialize/serializer.h"

namespace {

// Two cores, each with a 4096-byte shared window; the synchronisation words
// are the first words of core 0's window.
constexpr uint32_t kWindow = 4096;
alignas(64) uint8_t g_window[2][kWindow];
int g_attached = 0;

void* fake_base(uint32_t core) { return core < 2 ? g_window[core] : nullptr; }
uint32_t fake_bytes(uint32_t core) { return core < 2 ? kWindow : 0; }
// Slot s is the word at byte 4 * s. The sum is taken in 64 bits so that a huge slot can't wrap:
// 0xFFFFFFFF gives 0x400000000 and null, where 32 bits would give 0 and pass the check. Slot 1023
// ends at 4096 and is the last with a word.
volatile uint32_t* fake_slot(uint32_t slot) {
  return 4 * uint64_t(slot) + 4 <= kWindow ? reinterpret_cast<volatile uint32_t*>(g_window[0]) + slot : nullptr;
}
// Acquire here pairs with release in fake_write, so whoever sees a signal also sees the bytes
// stored before it.
uint32_t fake_read(volatile uint32_t const* a) { return __atomic_load_n(a, __ATOMIC_ACQUIRE); }
void fake_write(volatile uint32_t* a, uint32_t v) { __atomic_store_n(a, v, __ATOMIC_RELEASE); }
int fake_attach(uint32_t) { return ++g_attached, 0; }
const kora::McLayer kTwoCores{&fake_base, &fake_bytes, &fake_slot, &fake_read, &fake_write, &fake_attach};

uint32_t sync_word(uint32_t slot) { return reinterpret_cast<uint32_t*>(g_window[0])[slot]; }

// The body is captured by value because the composer runs the lambda later, when the caller's
// vector may be gone.
blobc::OpEntry op(char const* name, uint64_t id, std::vector<uint32_t> body) {
  return blobc::OpEntry{blobc::OpSpec{name, id}, [body](blobc::BlobComposer& c) { c.words(body); }};
}

// {L, payload} of a send record.
struct Copy {
  uint32_t core, dst, src, count;
};
// Builds L, ready, the two entry counts, four words per copy and two per signal. ready holds the
// first slot to wait for in its high half and the number of slots in its low half, so (3 << 16) |
// 2 waits for slots 3 and 4.
std::vector<uint32_t> send_body(uint32_t ready, std::vector<Copy> const& copies,
                                std::vector<std::pair<uint32_t, uint32_t>> const& signals) {
  std::vector<uint32_t> w{ready, uint32_t(copies.size()), uint32_t(signals.size())};
  for (Copy const& c : copies) w.insert(w.end(), {c.core, c.dst, c.src, c.count});
  for (auto const& s : signals) w.insert(w.end(), {s.first, s.second});
  // Inserted last because L counts the bytes after itself: one copy and no signal make 3 + 4 = 7
  // words, so L is 28.
  w.insert(w.begin(), uint32_t(4 * w.size()));
  return w;
}

std::vector<uint8_t> pattern(unsigned n, unsigned seed) {
  std::vector<uint8_t> v(n);
  for (unsigned i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + seed);
  return v;
}

class MulticoreOps : public ::testing::TestWithParam<int> {
 protected:
  // No layer is installed here, so a test runs on the single-core host until it sets kTwoCores
  // itself.
  void SetUp() override {
    compute_resource_test_reset();
    dma_engine_test_reset();
    Graph::reset_process_state_for_test();
    previous_ = dma_engine_set_mode(GetParam());
    std::memset(g_window, 0, sizeof g_window);
    g_attached = 0;
  }
  // Runs after a failed ASSERT too, so neither the layer nor the DMA mode leaks into the next
  // test.
  void TearDown() override {
    kora::mc_layer_set_for_test(nullptr);
    dma_engine_set_mode(previous_);
    dma_engine_test_reset();
    compute_resource_test_reset();
    Graph::reset_process_state_for_test();
  }
  // Hands back the graph even when loading failed; callers judge by state() and error_. The text
  // is copied because d ends with this call.
  std::unique_ptr<Graph> load(std::vector<uint32_t> const& blob) {
    kora::Deserializer d(reinterpret_cast<char const*>(blob.data()), unsigned(blob.size() * 4), nullptr);
    auto g = std::make_unique<Graph>(1000ul, d, true, nullptr, 0u);
    error_ = d.error_text() != nullptr ? d.error_text() : "";
    return g;
  }
  // A graph whose VTCM first receives 2048 pattern bytes from a constant
  // pool, then runs the given ops.
  std::vector<uint32_t> compose(std::vector<blobc::OpEntry> ops) {
    blobc::BlobComposer c;
    c.set_tcm_bytes(8192);
    c.const_block(data_.data(), unsigned(data_.size()));  // pool 2
    blobc::GraphBlobSpec blob_desc;
    // The leading 24 is the byte length of the six words after it. The wait stands before the
    // given ops since they copy from the bytes the fill brings in.
    blob_desc.listed = {op("@Fill", 1, {24, 1, 1, (2u << 16) | 1u, 0, 0, 2048}), op("@DmaCheckpointWait", 2, {1})};
    blob_desc.listed.insert(blob_desc.listed.end(), ops.begin(), ops.end());
    return c.compose(blob_desc);
  }

  std::vector<uint8_t> data_ = pattern(2048, 5);
  std::string error_;
  int previous_ = 0;
};

TEST_P(MulticoreOps, RefusedOnTheSingleCoreHost) {
  // Each case asks one thing of a second core: announcing readiness, awaiting completion, copying,
  // waiting for a slot, signalling.
  const std::vector<std::vector<blobc::OpEntry>> cases = {
      {op("@McRecvRdy", 10, {1, 3})},
      {op("@McRecvDone", 10, {5})},
      {op("@McSend", 10, send_body(0, {{1, 0, 0, 64}}, {}))},
      {op("@McSend", 10, send_body((3u << 16) | 1u, {}, {}))},
      {op("@McSend", 10, send_body(0, {}, {{0, 5}}))},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    std::unique_ptr<Graph> g = load(compose(cases[i]));
    EXPECT_NE(g->state(), Graph::kPrepared);
    EXPECT_FALSE(error_.empty());
  }
  // A send that neither waits, copies nor signals needs no second core.
  std::unique_ptr<Graph> g = load(compose({op("@McSend", 10, send_body(0, {}, {}))}));
  ASSERT_EQ(g->state(), Graph::kPrepared) << error_;
  EXPECT_EQ(g->execute(), 0);
}

// One graph plays both sides, so the op order matters: the two @McRecvRdy raise words 3 and 4
// before @McSend waits for them, and @McSend raises word 5 before @McRecvDone waits for it.
// Another order would leave a wait with nothing to end it.
TEST_P(MulticoreOps, ProtocolRunsOverTwoCores) {
  kora::mc_layer_set_for_test(&kTwoCores);
  std::vector<Copy> copies{{1, 256, 0, 0xFF000040u}};  // bits above 23 are ignored: 64 bytes
  // With the one above this makes 18 copies. The last goes from 1088 to 2048, so sources end at
  // 1152 and targets at 2112, inside the pattern and the window.
  for (uint32_t i = 0; i < 17; ++i) copies.push_back({1, 1024 + 64 * i, 64 + 64 * i, 64});
  std::unique_ptr<Graph> g = load(compose({
      op("@McRecvRdy", 10, {0, 3}),
      op("@McRecvRdy", 11, {0, 4}),
      op("@McSend", 12, send_body((3u << 16) | 2u, copies, {{1, 5}, {1, 6}})),
      op("@McRecvDone", 13, {5}),
  }));
  ASSERT_EQ(g->state(), Graph::kPrepared) << error_;
  // Counted before execute: two ready ops, 18 copies and two signals each attach while the graph
  // loads, and @McRecvDone adds none.
  EXPECT_EQ(g_attached, 2 + 18 + 2);
  ASSERT_EQ(g->execute(), 0);
  EXPECT_EQ(sync_word(3), 2u);
  EXPECT_EQ(sync_word(4), 2u);
  EXPECT_EQ(sync_word(5), 2u);
  EXPECT_EQ(sync_word(6), 2u);
  EXPECT_EQ(std::memcmp(g_window[1] + 256, data_.data(), 64), 0);
  // Pattern byte 64 is 197, so a copy longer than 64 bytes would leave a non-zero byte here.
  EXPECT_EQ(g_window[1][256 + 64], 0);
  EXPECT_EQ(std::memcmp(g_window[1] + 1024, data_.data() + 64, 17 * 64), 0);
}

TEST_P(MulticoreOps, RecordsAskingMoreThanTheLayerOffersAreRefused) {
  kora::mc_layer_set_for_test(&kTwoCores);
  // send_body gives L = 28, and index 2 is the copy count. Two entries would need 12 + 32 = 44
  // bytes.
  std::vector<uint32_t> overrun = send_body(0, {{1, 0, 0, 64}}, {});
  overrun[2] = 2;  // two copy entries in room for one
  std::vector<uint32_t> wrapping = send_body(0, {{1, 0, 0, 64}}, {});
  wrapping[2] = 0x10000000u;  // 16 * nc wraps to 0 in 32 bits
  std::vector<uint32_t> short_len = {8, 0, 0};
  // The limits in numbers: 4033 + 64 = 4097 passes the 4096-byte window by one, 8160 + 64 = 8224
  // passes the 8192-byte VTCM, and 0xFFFFFFF0 + 64 would wrap to 0x30.
  const std::vector<std::vector<blobc::OpEntry>> cases = {
      {op("@McSend", 10, overrun)},
      {op("@McSend", 10, wrapping)},
      {op("@McSend", 10, short_len)},
      {op("@McSend", 10, send_body(0, {{2, 0, 0, 64}}, {}))},             // no such core
      {op("@McSend", 10, send_body(0, {{1, kWindow - 63, 0, 64}}, {}))},  // past the window
      {op("@McSend", 10, send_body(0, {{1, 0, 8192 - 32, 64}}, {}))},     // past the VTCM
      {op("@McSend", 10, send_body(0, {{1, 0xFFFFFFF0u, 0, 64}}, {}))},   // offset wraps
      {op("@McSend", 10, send_body((1023u << 16) | 2u, {}, {}))},         // slot 1024 has no word
      {op("@McSend", 10, send_body(0, {}, {{0, 1024}}))},
      {op("@McRecvRdy", 10, {0, 1024})},
      {op("@McRecvDone", 10, {0xFFFFFFFFu})},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    std::unique_ptr<Graph> g = load(compose(cases[i]));
    EXPECT_NE(g->state(), Graph::kPrepared);
    EXPECT_FALSE(error_.empty());
  }
}

TEST_P(MulticoreOps, SerialisingWritesTheRecordsBack) {
  kora::mc_layer_set_for_test(&kTwoCores);
  // The count means 0x10 bytes, but the record must come back with its upper count bits and its L
  // intact.
  const std::vector<uint32_t> send = send_body((3u << 16) | 1u, {{1, 0, 0, 0x01000010u}}, {{1, 7}});
  std::unique_ptr<Graph> g = load(compose({
      op("@McRecvRdy", 10, {1, 3}),
      op("@McSend", 11, send),
      op("@McRecvDone", 12, {7}),
  }));
  ASSERT_EQ(g->state(), Graph::kPrepared) << error_;
  std::vector<std::vector<uint32_t>> bodies;
  for (Op* o : g->main_ops()) {
    if (dynamic_cast<kora::MetaOpBase*>(o) == nullptr || o->true_name()[0] != '@' ||
        std::string(o->true_name()).rfind("@Mc", 0) != 0)
      continue;
    // The per-op entry that serialize_common reads (id and checkpoints).
    auto* slot = g->op_map().insert(o);
    g->op_map().commit(slot, o, kora::OpExtraInfo{0x700000003ull, {-1, -1}});
    std::vector<uint32_t> buf(256);
    kora::Serializer s(buf.data(), unsigned(buf.size() * 4));
    o->serialize(s);
    // Writing the common head again over itself gives its length, which is where the op's own
    // words begin in buf.
    kora::Serializer head(buf.data(), unsigned(buf.size() * 4));
    o->serialize_common(head);
    buf.resize(s.total_bytes() / 4);
    bodies.emplace_back(buf.begin() + head.total_bytes() / 4, buf.end());
  }
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(bodies[1], send);
  EXPECT_EQ(bodies[2], (std::vector<uint32_t>{7}));
}

// The waits read the slot's synchronisation word through the layer: the
// value read comes back (not the wanted one); on the single-core host every
// word reads 0, so a wanted 0 returns at once.
TEST(SyncCounters, AtLeastReturnsTheValueItReadFromTheSlot) {
  std::memset(g_window, 0, sizeof g_window);
  EXPECT_EQ(kora::spin_wait_counter_at_least(5, 0), 0u);
  kora::mc_layer_set_for_test(&kTwoCores);
  reinterpret_cast<uint32_t*>(g_window[0])[5] = 9;
  EXPECT_EQ(kora::spin_wait_counter_at_least(5, 9), 9u);
  EXPECT_EQ(kora::spin_wait_counter_at_least(5, 4), 9u);
  reinterpret_cast<uint32_t*>(g_window[0])[6] = 0xFFFFFFF0u;  // compared unsigned
  EXPECT_EQ(kora::spin_wait_counter_at_least(6, 0x80000000u), 0xFFFFFFF0u);
  // A plain TEST has no TearDown to take the layer away.
  kora::mc_layer_set_for_test(nullptr);
}

std::string mode_name(::testing::TestParamInfo<int> const& info) {
  switch (info.param) {
    case DMA_ENGINE_IMMEDIATE: return "Immediate";
    case DMA_ENGINE_DEFERRED: return "Deferred";
    default: return "Threaded";
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, MulticoreOps,
                         ::testing::Values(DMA_ENGINE_IMMEDIATE, DMA_ENGINE_DEFERRED, DMA_ENGINE_THREADED),
                         mode_name);

}  // namespace

#endif  // KDU_FULL_GRAPH_OBJECT
