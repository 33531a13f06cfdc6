// Pools a plan makes for the apertures and for platform-shared memory, the
// main-memory address of a block and block ids turned into pool offsets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../fancy_allocator/fa_fixture.h"
#include "alloc/fa_plan_helpers.h"

namespace {

using namespace fa_test;

class PlanPools : public AllocatorTest {};

// Section words of a: everything after the marker.
std::vector<uint32_t> section_of(fa::FancyAllocator& a) {
  Writer w;
  w.s.section_state = 1;
  a.serialize(w.s);
  std::vector<uint32_t> words = w.words();
  words.erase(words.begin());
  return words;
}

TEST_F(PlanPools, AperturePoolHoldsEachApertureAndAGap) {
  fa_->set_aperture_sizes(100000, 0, 65536);
  const auto [base, number] = fa_->make_aperture_pool();
  ASSERT_EQ(number, 2u);
  ASSERT_NE(base, nullptr);
  fa::pool_t const& p = fa_->pools()[1];
  EXPECT_EQ(p.mem_class, fa::kClassAperture);
  EXPECT_EQ(p.align, 65536u);
  EXPECT_EQ(p.extra, 0u);
  EXPECT_EQ(p.size, 131072u + 65536 + 65536 + 65536);
  EXPECT_EQ(W(base) % 65536, 0u);
  EXPECT_EQ(fa_->aperture_size(0), 131072u);
  EXPECT_EQ(fa_->aperture_size(1), 0u);
  EXPECT_EQ(fa_->aperture_size(2), 65536u);
  EXPECT_EQ(fa_->aperture_base(0), W(base));
  EXPECT_EQ(fa_->aperture_base(1), 0u);
  EXPECT_EQ(fa_->aperture_base(2), W(base) + 131072 + 65536);
  // The last aperture ends inside the pool, before its gap.
  EXPECT_EQ(uint64_t(fa_->aperture_base(2)) + fa_->aperture_size(2) + 65536, uint64_t(W(base)) + p.size);

  // Loading lays the apertures out in the same way when it has the sizes.
  std::vector<uint32_t> words = section_of(*fa_);
  auto b = make();
  b->set_aperture_sizes(131072, 0, 65536);
  auto d = reader(words);
  b->deserialize(*d);
  ASSERT_EQ(d->error_text(), nullptr);
  ASSERT_EQ(b->pool_count(), 2u);
  EXPECT_EQ(b->pools()[1].size, p.size);
  EXPECT_EQ(b->aperture_base(2) - b->aperture_base(0), fa_->aperture_base(2) - fa_->aperture_base(0));
  EXPECT_EQ(b->first_aperture_base(), b->pools()[1].base);
}

TEST_F(PlanPools, AperturePoolEdges) {
  // No aperture: no pool.
  EXPECT_EQ(fa_->make_aperture_pool().second, 0u);
  EXPECT_EQ(fa_->pool_count(), 1u);
  // Apertures that do not fit 32-bit addresses: a message and no pool.
  fa_->set_aperture_sizes(0x80000000u, 0x7FFF0000u, 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(fa_->make_aperture_pool().second, 0u);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("ERROR:apertures of"), std::string::npos);
  EXPECT_EQ(fa_->pool_count(), 1u);
  // While slot 2 is current, the pool goes to slot 0 and slot 2 stays current.
  fa_->set_aperture_sizes(1, 0, 0);
  fa_->select_slot(2);
  fa_->add_pool(256, 4096, fa::kClassMain);
  EXPECT_EQ(fa_->make_aperture_pool().second, 2u);
  EXPECT_EQ(fa_->current_slot(), 2u);
  ASSERT_EQ(fa_->pool_count(), 2u);
  EXPECT_EQ(fa_->pools()[1].mem_class, fa::kClassMain);
  fa_->select_slot(0);
  ASSERT_EQ(fa_->pool_count(), 2u);
  EXPECT_EQ(fa_->pools()[1].mem_class, fa::kClassAperture);
  EXPECT_EQ(fa_->pools()[1].size, 131072u);
  EXPECT_EQ(fa_->aperture_size(0), 65536u);
}

TEST_F(PlanPools, SharedPoolIsWrittenAndItsSizeRead) {
  EXPECT_EQ(fa_->shared_pool_size(), 0u);
  EXPECT_EQ(fa_->make_shared_pool(70000), 2u);
  EXPECT_EQ(fa_->shared_pool_size(), 131072u);
  fa::pool_t const& p = fa_->pools()[1];
  EXPECT_EQ(p.base, 0u);
  EXPECT_EQ(p.owned, 0u);
  EXPECT_EQ(p.size, 131072u);
  EXPECT_EQ(p.align, 65536u);
  EXPECT_EQ(p.mem_class, fa::kClassAperture);
  EXPECT_EQ(p.extra, 1u);
  const std::vector<uint32_t> words = section_of(*fa_);
  // mode, TCM used, count 2, pool 1, then {131072, 65536, 0x102}, end tag.
  ASSERT_EQ(words.size(), 3u + 6 + 1);
  EXPECT_EQ(words[6], 131072u);
  EXPECT_EQ(words[7], 65536u);
  EXPECT_EQ(words[8], 0x102u);
  EXPECT_EQ(words[9], tag(3));
  // The platform gives no shared memory here: the plan does not load.
  auto b = make();
  auto d = reader(words);
  testing::internal::CaptureStdout();
  b->deserialize(*d);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(":876:ERROR:did not get shared memory for pool 2"), std::string::npos) << out;
  ASSERT_NE(d->error_text(), nullptr);
  EXPECT_STREQ(d->error_text(), "failed to deserialize pools");
  // A size whose rounding passes 32 bits is refused.
  testing::internal::CaptureStdout();
  EXPECT_EQ(fa_->make_shared_pool(0xFFFF0001u), 0u);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("ERROR:shared pool of"), std::string::npos);
  EXPECT_EQ(fa_->shared_pool_size(), 131072u);
}

TEST_F(PlanPools, MainAddressIsMadeOnceAndKept) {
  const uint32_t id = fa::token_index(fa_->new_block(1000, 256, fa::kClassMain, 1));
  const uint32_t id2 = fa::token_index(fa_->new_block(10, 256, fa::kClassMain, 1));
  const uint32_t a1 = fa_->block_main_address(id);
  ASSERT_NE(a1, 0u);
  EXPECT_EQ(a1 % 256, 0u);
  EXPECT_EQ(fa_->block_main_address(id), a1);
  EXPECT_EQ(fa_->blocks()[id].addr, a1);
  EXPECT_EQ(fa_->block_main_address(id2), a1 + 1024);  // 1000 bytes take 1024
  EXPECT_EQ(fa_->block_main_address(0), 0u);
  EXPECT_EQ(fa_->block_main_address(99), 0u);
}

TEST_F(PlanPools, BlockIdsToOffsets) {
  fa_->new_block(2048, 256, fa::kClassTcm, 1);
  fa_->new_block(2048, 256, fa::kClassTcm, 1);
  fa_->new_block(64, 256, fa::kClassMain, 1);
  std::vector<fa::main_block> mains = {{3, 0, 0, 0}};
  fa_->place_main_blocks(mains);
  ASSERT_EQ(fa_->blocks()[3].pool, 2u);
  // Nothing placed in TCM yet: blocks 1 and 2 are in no pool.
  uint32_t ids[] = {3};
  EXPECT_TRUE(fa::block_ids_to_offsets(*fa_, ids, 1, 2));
  EXPECT_EQ(ids[0], fa_->blocks()[3].offset);
  struct Case {
    uint32_t id;
    unsigned pool;
    char const* message;
  };
  for (Case c : {Case{0, 2, ":495:ERROR:bad block id 0x0 in array"}, Case{4, 2, ":495:ERROR:bad block id 0x4 in array"},
                 Case{1, 2, ":510:ERROR:block 0x1 not in pool 2"}, Case{3, 1, ":510:ERROR:block 0x3 not in pool 1"}}) {
    uint32_t v[] = {3, c.id, 3};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(fa::block_ids_to_offsets(*fa_, v, 3, c.pool));
    EXPECT_NE(testing::internal::GetCapturedStdout().find(c.message), std::string::npos) << c.message;
    EXPECT_EQ(v[1], c.id);
    EXPECT_EQ(v[2], 3u);
  }
}

}  // namespace
