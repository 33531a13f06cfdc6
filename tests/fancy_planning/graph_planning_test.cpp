// Planning through the graph (allocate_for_reschedule_grdep) with the
// graph's options, and the round trip of the plan: planned in mode 0, bound
// in mode 1, written as an allocator section and loaded again at the same
// addresses.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../fancy_allocator/fa_fixture.h"
#include "alloc/plan_deps.h"
#include "graph/graph.h"
#include "platform/compute_resource.h"
#include "tensor/dtype.h"
#include "tensor/memory_class.h"

namespace {

using namespace fa_test;

class GraphPlanning : public ::testing::Test {
 protected:
  void SetUp() override { compute_resource_test_reset(); }
  void TearDown() override { compute_resource_test_reset(); }

  // A graph with the options and VTCM of the given size.
  std::unique_ptr<Graph> graph(std::vector<optionpair> const& options, unsigned vtcm_bytes) {
    auto g = std::make_unique<Graph>(1ul, options.data(), unsigned(options.size()));
    VtcmData req{};
    EXPECT_TRUE(g->setup_vtcm(req, vtcm_bytes));
    return g;
  }
  static fa::FancyAllocator& planner(Graph& g) { return *dynamic_cast<fa::FancyAllocator*>(g.allocator()); }
  // One entry of one block, made through the graph's allocator in mode 0,
  // produced at p and consumed at the given positions; its token.
  static void* entry(Graph& g, bool tcm, uint32_t size, uint32_t p, std::vector<uint32_t> consumers) {
    void* slot = nullptr;
    planner(g).allocate_n(&slot, 1, size, 256, tcm ? MemoryClass::TCM : MemoryClass::Main, 0, DType::QUInt8);
    const uint32_t id = fa::token_index(W(slot));
    grdep& d = g.prepare_deps();
    if (d.ops.size() <= p) d.ops.resize(p + 1);
    d.entries.push_back({id, id + 1, tcm});
    d.ops[p].produces.push_back(uint32_t(d.entries.size() - 1));
    for (uint32_t c : consumers) {
      if (d.ops.size() <= c) d.ops.resize(c + 1);
      d.ops[c].consumes.push_back(uint32_t(d.entries.size() - 1));
    }
    return slot;
  }
  static int plan(Graph& g) {
    VtcmCacheInstance held(g.vtcm_record());
    return g.allocate_for_reschedule_grdep(held, {});
  }
};

TEST_F(GraphPlanning, PlannerGetsTheVtcmAndTheLimit) {
  auto gp = graph({{"largest_memory_alloc_size", 0, "123456", 0}}, 64 * 2048);
  Graph& g = *gp;
  entry(g, true, 3000, 0, {1});
  entry(g, true, 2048, 1, {});
  EXPECT_EQ(plan(g), 0);
  fa::FancyAllocator const& a = planner(g);
  EXPECT_EQ(W(a.tcm_base()), g.vtcm_record().vtcm.base);
  EXPECT_EQ(a.tcm_size(), g.vtcm_record().vtcm.size);
  EXPECT_EQ(a.largest_memory_alloc_size(), 123456u);
  EXPECT_EQ(a.blocks()[1].pool, 1u);
  EXPECT_EQ(a.blocks()[2].pool, 1u);
  EXPECT_EQ(a.blocks()[2].offset, 2u * 2048);  // lives with block 1 at position 1
}

TEST_F(GraphPlanning, TcmTooSmallGives14) {
  auto gp = graph({}, 4 * 2048);
  Graph& g = *gp;
  entry(g, true, 3 * 2048, 0, {1});
  entry(g, true, 3 * 2048, 1, {});
  testing::internal::CaptureStdout();
  EXPECT_EQ(plan(g), 14);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Group b ([0, 0]) is planned after group a ([5, 5]). The default planner
// lets b share a's units; the reserving one keeps a's units reserved from
// position 0 on, so b goes above them. Only the exact value "reserving"
// selects it.
TEST_F(GraphPlanning, AllocatorVersionSelectsThePlanner) {
  struct Case {
    char const* version;
    uint32_t b_offset;
  };
  for (Case c : {Case{"", 0}, Case{"simple", 0}, Case{"Reserving", 0}, Case{"reserving ", 0},
                 Case{"reserving", 2048}}) {
    auto gp = graph({{"allocator_version", 0, c.version, 0}}, 64 * 2048);
    Graph& g = *gp;
    entry(g, true, 2048, 5, {});
    entry(g, true, 2048, 0, {});
    ASSERT_EQ(plan(g), 0) << c.version;
    EXPECT_EQ(planner(g).blocks()[1].offset, 0u) << c.version;
    EXPECT_EQ(planner(g).blocks()[2].offset, c.b_offset) << c.version;
  }
}

TEST_F(GraphPlanning, PlanBindSerialiseLoadGivesEqualAddresses) {
  constexpr unsigned kTcmBytes = 32 * 2048;
  std::unique_ptr<Graph> gp = graph({}, kTcmBytes);
  Graph& g = *gp;
  // Twelve ops in a chain, each producing a TCM entry and a main-memory
  // entry for the next two ops, and one long-lived entry of each kind.
  std::vector<void*> tokens;
  tokens.push_back(entry(g, true, 5000, 0, {11}));
  tokens.push_back(entry(g, false, 300000, 0, {11}));
  const uint32_t sizes[] = {3000, 700, 9000, 200000, 40000};
  for (uint32_t p = 0; p < 12; ++p) {
    tokens.push_back(entry(g, true, 2048 * (1 + p % 3), p, {std::min(p + 1, 11u), std::min(p + 2, 11u)}));
    tokens.push_back(entry(g, false, sizes[p % 5], p, {std::min(p + 2, 11u)}));
  }
  ASSERT_EQ(plan(g), 0);
  fa::FancyAllocator& a = planner(g);

  a.set_mode(kora::Allocator::Mode1);
  std::vector<void*> bound = tokens;
  for (size_t i = 0; i < bound.size(); ++i) {
    fa::block_t const& b = a.blocks()[fa::token_index(W(tokens[i]))];
    a.allocate_n(&bound[i], 1, b.size, 256, b.mem_class() == fa::kClassTcm ? MemoryClass::TCM : MemoryClass::Main,
                 0, DType::QUInt8);
    ASSERT_FALSE(fa::is_block_token(W(bound[i]))) << i;
    ASSERT_NE(bound[i], nullptr) << i;
  }

  Writer w(1u << 20);
  w.s.section_state = 1;
  a.serialize(w.s);
  std::vector<void const*> cptrs(bound.begin(), bound.end());
  a.serialize_blocks(w.s, cptrs.data(), 2048, unsigned(cptrs.size()));
  ASSERT_EQ(w.s.error_text(), nullptr);
  std::vector<uint32_t> words = w.words();
  words.erase(words.begin());  // the loader consumes the marker

  FakeGraph other;
  fa::FancyAllocator b(kora::Allocator::Mode0, other.get());
  b.set_tcm_pool(a.tcm_base(), a.tcm_size());
  auto d = reader(words);
  b.deserialize(*d);
  ASSERT_EQ(d->error_text(), nullptr);
  std::vector<void const*> back(cptrs.size(), nullptr);
  b.deserialize_blocks(*d, back.data(), unsigned(back.size()));
  ASSERT_EQ(d->bytes_left(), 0u);
  ASSERT_EQ(b.pool_count(), a.pool_count());
  for (size_t i = 0; i < bound.size(); ++i) {
    fa::block_t const& blk = a.blocks()[fa::token_index(W(tokens[i]))];
    if (blk.mem_class() == fa::kClassTcm) {
      EXPECT_EQ(back[i], bound[i]) << i;
      EXPECT_EQ(W(back[i]), W(a.tcm_base()) + blk.offset) << i;
    } else {
      ASSERT_GE(blk.pool, 2u);
      EXPECT_EQ(W(back[i]), b.pools()[blk.pool - 1u].base + blk.offset) << i;
      EXPECT_EQ(W(bound[i]), a.pools()[blk.pool - 1u].base + blk.offset) << i;
    }
  }
  EXPECT_TRUE(b.blocks_within_plan(back.data(), unsigned(back.size()), 1));
}

}  // namespace
