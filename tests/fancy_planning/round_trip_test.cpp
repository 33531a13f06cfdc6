// A graph planned in mode 0, bound in mode 1 and serialised loads again with
// the same addresses: TCM blocks at the same TCM offsets, main-memory blocks
// at the same offsets of the same pools.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "../fancy_allocator/fa_fixture.h"
#include "alloc/plan_deps.h"
#include "tensor/dtype.h"
#include "tensor/memory_class.h"

namespace {

using namespace fa_test;

TEST(PlanRoundTrip, PlanBindSerialiseLoadGivesEqualAddresses) {
  constexpr unsigned kTcmBytes = 32 * 2048;
  std::vector<uint8_t> tcm_mem(kTcmBytes + 2048);
  uint8_t* tcm = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(tcm_mem.data()) + 2047) & ~uintptr_t(2047));
  FakeGraph g1, g2;
  fa::FancyAllocator a(kora::Allocator::Mode0, g1.get());
  a.set_tcm_pool(tcm, kTcmBytes);

  // Ten ops in a chain, each producing a TCM entry and a main-memory entry
  // that the next op consumes.
  grdep deps;
  deps.ops.resize(10);
  std::vector<void*> tokens;
  const uint32_t sizes[] = {3000, 700, 9000, 200000, 40000};
  for (uint32_t p = 0; p < 10; ++p) {
    for (bool tcm_entry : {true, false}) {
      void* slot = nullptr;
      const uint32_t size = tcm_entry ? 2048 * (1 + p % 3) : sizes[p % 5];
      a.allocate_n(&slot, 1, size, 256, tcm_entry ? MemoryClass::TCM : MemoryClass::Main, 0, DType::QUInt8);
      ASSERT_TRUE(fa::is_block_token(W(slot)));
      tokens.push_back(slot);
      const uint32_t id = fa::token_index(W(slot));
      deps.entries.push_back({id, id + 1, tcm_entry});
      deps.ops[p].produces.push_back(uint32_t(deps.entries.size() - 1));
      if (p + 1 < 10) deps.ops[p + 1].consumes.push_back(uint32_t(deps.entries.size() - 1));
    }
  }
  ASSERT_EQ(a.allocate_oplist(&deps, {}, nullptr), 0);

  // Bind: every token becomes an address.
  a.set_mode(kora::Allocator::Mode1);
  std::vector<void*> bound = tokens;
  for (size_t i = 0; i < bound.size(); ++i) {
    fa::block_t const& b = a.blocks()[fa::token_index(W(tokens[i]))];
    a.allocate_n(&bound[i], 1, b.size, 256, b.mem_class() == 1 ? MemoryClass::TCM : MemoryClass::Main, 0,
                 DType::QUInt8);
    ASSERT_FALSE(fa::is_block_token(W(bound[i]))) << i;
    ASSERT_NE(bound[i], nullptr) << i;
  }

  // Serialise the section and the bound pointers, load them into a new one.
  Writer w(1u << 20);
  w.s.section_state = 1;
  a.serialize(w.s);
  std::vector<void const*> cptrs(bound.begin(), bound.end());
  a.serialize_blocks(w.s, cptrs.data(), 2048, unsigned(cptrs.size()));
  ASSERT_EQ(w.s.error_text(), nullptr);
  std::vector<uint32_t> words = w.words();
  words.erase(words.begin());  // the loader consumes the marker
  fa::FancyAllocator b(kora::Allocator::Mode0, g2.get());
  b.set_tcm_pool(tcm, kTcmBytes);
  auto d = reader(words);
  b.deserialize(*d);
  ASSERT_EQ(d->error_text(), nullptr);
  std::vector<void const*> back(cptrs.size());
  b.deserialize_blocks(*d, back.data(), unsigned(back.size()));
  ASSERT_EQ(d->bytes_left(), 0u);

  for (size_t i = 0; i < bound.size(); ++i) {
    fa::block_t const& blk = a.blocks()[fa::token_index(W(tokens[i]))];
    if (blk.mem_class() == 1) {
      EXPECT_EQ(back[i], bound[i]) << i;
    } else {
      ASSERT_GE(blk.pool, 2u);
      EXPECT_EQ(W(back[i]), b.pools()[blk.pool - 1u].base + blk.offset) << i;
      EXPECT_EQ(b.pools()[blk.pool - 1u].size, a.pools()[blk.pool - 1u].size);
    }
  }
  EXPECT_TRUE(b.blocks_within_plan(back.data(), unsigned(back.size()), 1));
}

}  // namespace
