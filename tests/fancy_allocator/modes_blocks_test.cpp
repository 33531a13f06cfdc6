// Mode machine, planned blocks, the main-memory bump allocator, persistent
// blocks and their packing into constant pools, block groups.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "fa_fixture.h"
#include "tensor/tensor.h"

using namespace fa_test;
using Mode = kora::Allocator::Mode;
using fa::FancyAllocator;

namespace {

// Unsigned 32-bit, so fractions of a MiB in these tests multiply before dividing: 3 * MiB / 2 is
// exactly 1572864, while 3 / 2 * MiB would give one MiB.
constexpr uint32_t MiB = 1u << 20;

// The format must hold exactly one pointer conversion. Expected messages go through the same %p
// formatting as a C library print, so the tests don't depend on how the platform spells a pointer.
// Output beyond 127 characters is cut.
std::string fmt(char const* f, void const* p) {
  char b[128];
  std::snprintf(b, sizeof b, f, p);
  return b;
}

// Each test starts with a fresh allocator in Mode0 over an empty graph. Allocators that a test
// builds itself share that graph, and therefore its tracked-block table.
class ModesTest : public AllocatorTest {};

// Requests are not always obeyed. Mode2 is entered from Mode0 but refused from Mode1 and Mode3,
// and a Mode3 request made in Mode2 ends in Mode0 while from Mode0 or Mode1 it changes nothing.
TEST_F(ModesTest, ModeMachine) {
  struct Case {
    Mode from;
    Mode req;
    Mode to;
  };
  const Case cases[] = {
      {Mode::Mode0, Mode::Mode2, Mode::Mode2}, {Mode::Mode1, Mode::Mode2, Mode::Mode1},
      {Mode::Mode3, Mode::Mode2, Mode::Mode3}, {Mode::Mode0, Mode::Mode3, Mode::Mode0},
      {Mode::Mode1, Mode::Mode3, Mode::Mode1}, {Mode::Mode2, Mode::Mode3, Mode::Mode0},
      {Mode::Mode0, Mode::Mode1, Mode::Mode1}, {Mode::Mode2, Mode::Mode1, Mode::Mode1},
      {Mode::Mode1, Mode::Mode0, Mode::Mode0}, {Mode::Mode0, Mode::AllocComplete, Mode::AllocComplete},
  };
  // A new allocator is constructed directly in the starting mode for each row, so no earlier
  // transition influences the result.
  for (Case const& c : cases) {
    FancyAllocator a(c.from, graph_.get());
    a.set_mode(c.req);
    EXPECT_EQ(a.mode(), c.to) << int(c.from) << " -> " << int(c.req);
  }
}

TEST_F(ModesTest, AllocCompleteIsFinal) {
  fa_->set_mode(Mode::AllocComplete);
  testing::internal::CaptureStdout();
  fa_->set_mode(Mode::Mode0);
  fa_->set_mode(Mode::AllocComplete);  // no message
  // Two requests were made but one message is expected: asking again for the mode already held is
  // silent.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "fa_alloc.cc:187:ERROR:Can't change from AllocComplete mode\n");
  EXPECT_EQ(fa_->mode(), Mode::AllocComplete);
  void* slots[2] = {nullptr, P(0x1000)};
  fa_->allocate_n(slots, 2, 64, 64, MemoryClass::Main, 0, DType::QUInt8);
  EXPECT_EQ(slots[0], nullptr);
  EXPECT_EQ(slots[1], P(0x1000));
  // Entry 0 of the block list is not handed out, the first real block being number 1, so a size of
  // 1 means that the call planned nothing.
  EXPECT_EQ(fa_->blocks().size(), 1u);
}

// The request itself is valid here; it is the current mode, forced out of range by the cast, that
// makes set_mode report an error and keep the value 7.
TEST_F(ModesTest, BadModeChangesNothing) {
  FancyAllocator a(Mode(7), graph_.get());
  testing::internal::CaptureStdout();
  a.set_mode(Mode::Mode1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "fa_alloc.cc:193:ERROR:Bad mode\n");
  EXPECT_EQ(int(a.mode()), 7);
}

// In Mode0 a null slot receives a token carrying a block number instead of an address. The
// occupied middle slot uses up no number, so the two null slots get 1 and 2.
TEST_F(ModesTest, PlanningGivesTokensToNullSlotsOnly) {
  void* slots[3] = {nullptr, P(0x1000), nullptr};
  fa_->allocate_n(slots, 3, 100, 128, MemoryClass::TCM, 0, DType::QUInt16);
  EXPECT_EQ(W(slots[0]), fa::block_token(1));
  EXPECT_EQ(slots[1], P(0x1000));
  EXPECT_EQ(W(slots[2]), fa::block_token(2));
  fa::block_t const& b = fa_->blocks()[1];
  // Planning records the size as requested; 100 is not rounded up to the alignment of 128.
  EXPECT_EQ(b.size, 100u);
  EXPECT_EQ(b.align(), 128u);
  EXPECT_EQ(b.mem_class(), 1u);
  EXPECT_EQ(b.type_class, 2);
  // Pools are numbered from 1, so 0 means that the block has not been placed in one.
  EXPECT_EQ(b.pool, 0);
  // Nonzero flags make the aperture class.
  void* s = nullptr;
  fa_->allocate_n(&s, 1, 8, 8, MemoryClass::Main, 1, DType::Float32);
  // The first call made blocks 1 and 2, so this one is block 3. The flags argument of 1 turns a
  // Main request into class 2.
  EXPECT_EQ(fa_->blocks()[3].mem_class(), 2u);
  EXPECT_EQ(fa_->blocks()[3].type_class, 3);
  EXPECT_EQ(FancyAllocator::type_class_of(DType::QInt8), 1u);
  // Class 2 covers both QUInt16, seen above, and Int32, so the class does not tell the element
  // width.
  EXPECT_EQ(FancyAllocator::type_class_of(DType::Int32), 2u);
  EXPECT_EQ(FancyAllocator::type_class_of(DType::Float16), 3u);
  EXPECT_EQ(FancyAllocator::type_class_of(DType::UNKNOWN), 0u);
}

// Slots are first planned in Mode0, which leaves tokens 1 and 2 in them, and the same calls are
// then repeated in Mode1 to exchange tokens for addresses. No planning pass runs in between, so
// the main-memory block has nowhere to go.
TEST_F(ModesTest, BindingModeOne) {
  void* tcm_slot = nullptr;
  fa_->allocate_n(&tcm_slot, 1, 2048, 2048, MemoryClass::TCM, 0, DType::QUInt8);
  void* main_slot = nullptr;
  fa_->allocate_n(&main_slot, 1, 2048, 2048, MemoryClass::Main, 0, DType::QUInt8);
  fa_->set_mode(Mode::Mode1);
  fa_->allocate_n(&tcm_slot, 1, 2048, 2048, MemoryClass::TCM, 0, DType::QUInt8);
  EXPECT_EQ(tcm_slot, tcm_base_);  // TCM base + offset 0
  testing::internal::CaptureStdout();
  fa_->allocate_n(&main_slot, 1, 2048, 2048, MemoryClass::Main, 0, DType::QUInt8);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "fa_alloc.cc:3491:ERROR:block id 2 not allocated!\n");
  // A failed binding clears the slot, so the caller sees null and not a leftover token that could
  // be mistaken for an address.
  EXPECT_EQ(main_slot, nullptr);
  // Modes 3 and 4 do nothing.
  void* t = P(fa::block_token(1));
  // This allocator has planned no blocks, so the token is foreign to it; the slot staying
  // unchanged shows that it was not resolved.
  FancyAllocator idle(Mode::Mode3, graph_.get());
  idle.allocate_n(&t, 1, 64, 64, MemoryClass::Main, 0, DType::QUInt8);
  EXPECT_EQ(W(t), fa::block_token(1));
}

TEST_F(ModesTest, BindingModeTwoBumpAllocatesOnce) {
  fa_->set_mode(Mode::Mode2);
  void* slots[2] = {nullptr, nullptr};
  // In Mode2 null slots get real memory within the call, without a token step. The alignment of 16
  // is weaker than the allocator's own 256-byte step, which decides the result.
  fa_->allocate_n(slots, 2, 1000, 16, MemoryClass::Main, 0, DType::Float32);
  ASSERT_NE(slots[0], nullptr);
  EXPECT_EQ(W(slots[0]) % 256, 0u);
  EXPECT_EQ(W(slots[1]), W(slots[0]) + 1024);  // 1000 rounded to 256
  // A token of a block that already has its address gets the same one.
  void* again = P(fa::block_token(1));
  // Block 1 was created for slots[0] by the call above. Binding its token must not take new
  // memory, or two users of one block would see different bytes.
  fa_->allocate_n(&again, 1, 1000, 16, MemoryClass::Main, 0, DType::Float32);
  EXPECT_EQ(again, slots[0]);
  EXPECT_EQ(fa_->ddr_chunks().size(), 1u);
  // Leaving mode 2 frees the chunks.
  fa_->set_mode(Mode::Mode3);
  EXPECT_EQ(fa_->mode(), Mode::Mode0);
  EXPECT_TRUE(fa_->ddr_chunks().empty());
  // With no chunk left, the fill level reads as a full chunk, so the next request has to open a
  // new one instead of continuing in freed memory. Addresses handed out earlier in Mode2 are
  // dangling from here on.
  EXPECT_EQ(fa_->ddr_used(), FancyAllocator::kChunkBytes);
}

TEST_F(ModesTest, BumpAllocatorChunks) {
  // Two 5 MiB requests: the second opens a new chunk.
  char* a = static_cast<char*>(fa_->ddr_bump_alloc(5 * MiB));
  char* b = static_cast<char*>(fa_->ddr_bump_alloc(5 * MiB));
  ASSERT_EQ(fa_->ddr_chunks().size(), 2u);
  EXPECT_EQ(fa_->ddr_chunks()[0], a);
  EXPECT_EQ(fa_->ddr_chunks()[1], b);
  // Chunks are released on leaving Mode2, and a Mode3 request has no effect in Mode0, so the
  // allocator has to pass through Mode2 to be emptied.
  fa_->set_mode(Mode::Mode2);
  fa_->set_mode(Mode::Mode3);
  ASSERT_TRUE(fa_->ddr_chunks().empty());

  // 2 MiB used, then 7 MiB: a chunk of its own placed before the open one.
  char* open = static_cast<char*>(fa_->ddr_bump_alloc(2 * MiB));
  char* own = static_cast<char*>(fa_->ddr_bump_alloc(7 * MiB));
  ASSERT_EQ(fa_->ddr_chunks().size(), 2u);
  EXPECT_EQ(fa_->ddr_chunks()[0], own);
  EXPECT_EQ(fa_->ddr_chunks()[1], open);
  // The open chunk stays last in the list and keeps its fill level, so the space behind its first
  // 2 MiB is still used after the large request.
  EXPECT_EQ(fa_->ddr_bump_alloc(100), open + 2 * MiB);
}

// Together with the previous test this brackets the chunk size: 256 bytes plus 7 MiB fit in one
// chunk, 2 MiB plus 7 MiB do not.
TEST_F(ModesTest, BumpAllocatorFitsAndRounds) {
  char* first = static_cast<char*>(fa_->ddr_bump_alloc(256));
  char* big = static_cast<char*>(fa_->ddr_bump_alloc(7 * MiB));  // 256 used: fits in the open chunk
  EXPECT_EQ(big, first + 256);
  EXPECT_EQ(fa_->ddr_chunks().size(), 1u);

  auto b = make();
  char* x = static_cast<char*>(b->ddr_bump_alloc(1));
  char* y = static_cast<char*>(b->ddr_bump_alloc(255));
  char* z = static_cast<char*>(b->ddr_bump_alloc(1));
  // Each request advances by a multiple of 256: 1 and 255 bytes both take 256, so z lies 512 bytes
  // after x.
  EXPECT_EQ(y, x + 256);
  EXPECT_EQ(z, y + 256);

  // A lone own chunk leaves the next request to open a new chunk.
  auto c = make();
  char* own = static_cast<char*>(c->ddr_bump_alloc(7 * MiB));
  char* next = static_cast<char*>(c->ddr_bump_alloc(16));
  ASSERT_EQ(c->ddr_chunks().size(), 2u);
  EXPECT_EQ(c->ddr_chunks()[0], own);
  EXPECT_EQ(c->ddr_chunks()[1], next);
}

// Zero bytes need no room, so no chunk is opened, and on a fresh allocator there is then no chunk
// to return an address from. The caller gets null and a message.
TEST_F(ModesTest, BumpAllocatorZeroFirstRequest) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(fa_->ddr_bump_alloc(0), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "fa_alloc.cc:151:ERROR:pools is empty. should not be reachable\n");
}

// ---- persistent blocks ----

TEST_F(ModesTest, PersistentReferenceCounts) {
  // The last argument is a set of flags. Bit 2 selects count 1 and bit 4 raises count 0; bit 8
  // releases, from count 1 when combined with bit 2 (10 = 8 + 2) and otherwise from count 0. The
  // block lives until both counts are zero.
  void* p = nullptr;
  fa_->allocate_persistent_blocks(&p, 1, 300, 16, 2);  // count 1 = 1
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(W(p) % 256, 0u);
  fa::persistent_block_t const* e = fa_->find_persistent(p);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->size, 300u);
  EXPECT_EQ(e->serial, 1u);
  EXPECT_EQ(e->refcount1, 1u);
  EXPECT_EQ(e->refcount0, 0u);
  // The memory is registered in the graph's tracked-block table, which must gain and lose the
  // entry together with the persistent block.
  EXPECT_EQ(tracked().count(p), 1u);

  fa_->allocate_persistent_blocks(&p, 1, 300, 16, 4);  // count 0 = 1
  EXPECT_EQ(fa_->find_persistent(p)->refcount0, 1u);
  fa_->allocate_persistent_blocks(&p, 1, 300, 16, 10);  // count 1 back to 0
  // Count 1 is now 0 but count 0 is still 1, so the block has to survive this release.
  ASSERT_NE(fa_->find_persistent(p), nullptr);
  EXPECT_EQ(tracked().count(p), 1u);
  fa_->allocate_persistent_blocks(&p, 1, 300, 16, 8);  // count 0 to 0: freed
  EXPECT_EQ(fa_->find_persistent(p), nullptr);
  EXPECT_EQ(tracked().count(p), 0u);
  EXPECT_EQ(fa_->persistent_blocks().count(), 0u);  // emptied once nothing is live

  testing::internal::CaptureStdout();
  // The slot still holds the freed address. It serves purely as a lookup key here and in the
  // expected message; the memory behind it is gone.
  fa_->allocate_persistent_blocks(&p, 1, 300, 16, 8);
  void* q = P(0x1000);
  fa_->allocate_persistent_blocks(&q, 1, 300, 16, 0);  // a non-null slot must be known
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            fmt("fa_alloc.cc:656:ERROR:block %p not found in persistent blocks\n", p) +
                fmt("fa_alloc.cc:694:ERROR:block %p not found in persistent blocks\n", q));
}

TEST_F(ModesTest, PersistentNewAndHighStart) {
  void* slots[2] = {P(0x1000), nullptr};
  // Flag 16 starts count 0 at 0x80000000 instead of 0, so ordinary releases cannot bring it down
  // to zero in practice.
  fa_->allocate_persistent_blocks(slots, 2, 10, 0, 1 | 16);  // flag 1: new even over a pointer
  ASSERT_NE(slots[0], P(0x1000));
  EXPECT_EQ(fa_->find_persistent(slots[0])->refcount0, 0x80000000u);
  EXPECT_EQ(fa_->find_persistent(slots[1])->serial, 2u);
  // Although 10 bytes were requested, the whole 256-byte rounded block must read as zero.
  EXPECT_TRUE(std::all_of(static_cast<uint8_t*>(slots[1]), static_cast<uint8_t*>(slots[1]) + 256,
                          [](uint8_t v) { return v == 0; }));
}

// Five blocks fill 5 * 1.5 = 7.5 MiB; a sixth would make 9 MiB, so it opens another pool. With
// pool 1, which exists from the start, that gives three.
TEST_F(ModesTest, PackingSixBlocksOfOneAndAHalfMiB) {
  std::vector<void*> blocks(6, nullptr);
  for (unsigned i = 0; i < 6; ++i) {
    fa_->allocate_persistent_blocks(&blocks[i], 1, 3 * MiB / 2, 256, 2);
    // A different fill byte per block lets the check below detect a block copied to the wrong
    // offset or pool.
    std::memset(blocks[i], int(0x10 + i), 3 * MiB / 2);
  }
  fa_->make_persistent_pools();
  ASSERT_EQ(fa_->pool_count(), 3u);
  fa::pool_t const& p2 = fa_->pools()[1];
  fa::pool_t const& p3 = fa_->pools()[2];
  EXPECT_EQ(p2.size, 15 * MiB / 2);
  EXPECT_EQ(p2.owned, 15 * MiB / 2);
  EXPECT_EQ(p2.mem_class, fa::kClassConstant);
  EXPECT_EQ(p3.size, 3 * MiB / 2);
  for (unsigned i = 0; i < 6; ++i) {
    fa::persistent_block_t const* e = fa_->find_persistent(blocks[i]);
    EXPECT_EQ(e->pool, i < 5 ? 2u : 3u);
    // Offsets restart in each pool: block 4 lies at 6 MiB in pool 2, block 5 at 0 in pool 3.
    EXPECT_EQ(e->offset, i < 5 ? i * (3 * MiB / 2) : 0u);
    fa::pool_t const& p = fa_->pools()[e->pool - 1];
    EXPECT_EQ(static_cast<uint8_t*>(P(p.base))[e->offset + 1000], 0x10 + i);
  }
  EXPECT_TRUE(fa_->table_read());
  fa_->make_persistent_pools();  // once only
  EXPECT_EQ(fa_->pool_count(), 3u);
}

TEST_F(ModesTest, PackingOwnPoolForTwoMiBAndSkipsUnreferenced) {
  void* small1 = nullptr;
  void* big = nullptr;
  void* small2 = nullptr;
  void* unref = nullptr;
  fa_->allocate_persistent_blocks(&small1, 1, 1000, 256, 2);
  fa_->allocate_persistent_blocks(&big, 1, 2 * MiB, 256, 2);
  fa_->allocate_persistent_blocks(&unref, 1, 64, 256, 0);  // count 1 is 0: not packed
  fa_->allocate_persistent_blocks(&small2, 1, 10, 256, 2);
  std::memset(small2, 0x77, 10);
  fa_->make_persistent_pools();
  ASSERT_EQ(fa_->pool_count(), 3u);
  fa::pool_t const& own = fa_->pools()[1];
  // The large block is not copied: the pool points at the block's existing memory and records 0
  // owned bytes, since that memory belongs to the persistent block.
  EXPECT_EQ(own.base, W(big));
  EXPECT_EQ(own.owned, 0u);
  EXPECT_EQ(own.size, 2 * MiB);
  // The batch gets the higher number even though small1 came first, because its pool is added
  // after the large block's.
  fa::pool_t const& batch = fa_->pools()[2];
  EXPECT_EQ(batch.size, 1024u + 256u);  // the batch continued after the big block
  EXPECT_EQ(fa_->find_persistent(small2)->offset, 1024u);
  EXPECT_EQ(static_cast<uint8_t*>(P(batch.base))[1024 + 9], 0x77);
  // The block's tail up to its 256-byte step is zero in the pool, so packed contents don't depend
  // on stray bytes.
  EXPECT_EQ(static_cast<uint8_t*>(P(batch.base))[1024 + 10], 0);
  EXPECT_EQ(fa_->find_persistent(unref)->pool, 0u);
}

// One unknown address cancels the whole call: the valid block p is left unpacked too, and the
// table is not marked as read.
TEST_F(ModesTest, PackingNamedSetWithUnknownBlockPacksNothing) {
  void* p = nullptr;
  fa_->allocate_persistent_blocks(&p, 1, 64, 256, 2);
  FancyAllocator::BlockSet set;
  // Insertion takes two steps: insert finds the position for the key, and commit stores the key
  // there.
  set.commit(set.insert(p), p);
  void* stray = P(0x4000);
  set.commit(set.insert(stray), stray);
  testing::internal::CaptureStdout();
  fa_->make_persistent_pools(&set);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(":1285:ERROR:make_persistent_pools: block"), std::string::npos);
  EXPECT_NE(out.find("fa_alloc.cc:1290:ERROR:make_persistent_pools: 1 blocks (of 2) not found\n"), std::string::npos);
  EXPECT_EQ(fa_->pool_count(), 1u);
  EXPECT_FALSE(fa_->table_read());
}

TEST_F(ModesTest, AddAndResetPools) {
  // The returned number counts from 1, so pool n is entry n - 1 of the list. The requested
  // alignment of 16 is raised to 256 and the size of 1000 rounded to 1024.
  auto [base, n] = fa_->add_pool(16, 1000, fa::kClassMain);
  EXPECT_EQ(n, 2u);
  // Taken by value, so the pools added below cannot affect the checks on it.
  fa::pool_t const p = fa_->pools()[1];
  EXPECT_EQ(p.align, 256u);
  EXPECT_EQ(p.size, 1024u);
  EXPECT_EQ(p.owned, 1024u);
  EXPECT_EQ(W(base) % 256, 0u);
  auto [zbase, zn] = fa_->add_pool(4096, 0, fa::kClassMain);
  EXPECT_EQ(zbase, nullptr);
  // An empty pool has no memory but still uses up a number, so later pools are numbered after it.
  EXPECT_EQ(zn, 3u);
  // Memory handed in becomes the pool's own: the size is kept as given.
  void* given = fa_->tracked_aligned_alloc(256, 100);
  fa_->add_pool(256, 100, fa::kClassConstant, given);
  EXPECT_EQ(fa_->pools()[3].size, 100u);
  EXPECT_EQ(fa_->pools()[3].owned, 100u);
  EXPECT_EQ(fa_->pools()[3].base, W(given));
  // This also frees the memory passed in above, so a caller must not free or use it after handing
  // it to add_pool.
  fa_->reset_pools();
  EXPECT_EQ(fa_->pool_count(), 1u);
  EXPECT_EQ(tracked().count(base), 0u);  // the pools' memory is freed
  EXPECT_EQ(tracked().count(given), 0u);
  EXPECT_FALSE(fa_->table_read());
}

// Switching slots swaps the pools, aperture sizes and mode as one set, and select_slot returns the
// slot that was current before, so a caller can switch back.
TEST_F(ModesTest, PlanningSlotsKeepTheirOwnPoolsAndModes) {
  fa_->add_pool(256, 512, fa::kClassMain);
  fa_->set_aperture_sizes(1, 2, 3);
  EXPECT_EQ(fa_->select_slot(0), 0u);  // current: nothing happens
  EXPECT_EQ(fa_->select_slot(2), 0u);
  EXPECT_EQ(fa_->current_slot(), 2u);
  EXPECT_EQ(fa_->pool_count(), 1u);  // a new slot starts with pool 1 only
  EXPECT_EQ(fa_->aperture_size(0), 0u);
  fa_->set_mode(Mode::Mode1);
  EXPECT_EQ(fa_->select_slot(0), 2u);
  EXPECT_EQ(fa_->pool_count(), 2u);
  EXPECT_EQ(fa_->mode(), Mode::Mode0);
  EXPECT_EQ(fa_->aperture_size(2), 3u);
  EXPECT_EQ(fa_->select_slot(2), 0u);
  EXPECT_EQ(fa_->mode(), Mode::Mode1);
  // Called while slot 2 is current in Mode1; the Mode0 seen afterwards is that of slot 0.
  fa_->reset_pools();  // back to slot 0, then a single pool
  EXPECT_EQ(fa_->current_slot(), 0u);
  EXPECT_EQ(fa_->pool_count(), 1u);
  EXPECT_EQ(fa_->mode(), Mode::Mode0);
}

// ---- block groups ----

TEST_F(ModesTest, MergeBlocks) {
  // Blocks 1 to 4 get sizes 64, 128, 192 and 256, so the size of the group block shows which
  // member it was taken from.
  for (int i = 0; i < 4; ++i) fa_->new_block(64 * (i + 1), 64, 1, 1);
  fa_->merge_blocks(1, 1);
  // Merging a block with itself creates no group; 0 stands for no group.
  EXPECT_EQ(fa_->group_of(1), 0u);
  fa_->merge_blocks(1, 2);
  const uint32_t g = fa_->group_of(1);
  EXPECT_EQ(g, 5u);  // a new block with block 1's size
  EXPECT_EQ(fa_->blocks()[g].size, 64u);
  EXPECT_EQ(fa_->group_of(2), g);
  fa_->merge_blocks(3, 4);
  const uint32_t h = fa_->group_of(3);
  EXPECT_NE(h, g);
  fa_->merge_blocks(2, 4);  // y's group moves to x's
  // Block 3 was not named in the last merge. It moves because the whole group of block 4 is
  // absorbed, not just block 4 itself.
  EXPECT_EQ(fa_->group_of(3), g);
  EXPECT_EQ(fa_->group_of(4), g);
}

// A tensor whose memory blocks are given by the test.
class BlockTensor : public FakeTensor {
 public:
  // Keeps its own copy of the pointers, so tokens must be in the vector before the tensor is
  // built; later changes to the caller's vector are not seen.
  explicit BlockTensor(std::vector<void*> b) : blocks_(std::move(b)) {}
  void enum_memory_blocks(kora::MemBlockEnumerator& e) const override {
    e.supply_blocks_func(this, 1, blocks_.data(), unsigned(blocks_.size()));
  }

 private:
  std::vector<void*> blocks_;
};

TEST_F(ModesTest, AllowTensorOverlap) {
  // The two calls below put tokens 1 to 3 in a and 4 and 5 in b; the checks use these numbers.
  std::vector<void*> a(3, nullptr), b(2, nullptr);
  fa_->allocate_n(a.data(), 3, 64, 64, MemoryClass::TCM, 0, DType::QUInt8);
  fa_->allocate_n(b.data(), 2, 64, 64, MemoryClass::TCM, 0, DType::QUInt8);
  BlockTensor ta(a), tb(b), repeat({b[0], b[0]}), shorter({a[0]});
  fa_->allow_tensor_overlap(&ta, &repeat);  // b repeats a block: nothing
  EXPECT_EQ(fa_->group_of(1), 0u);
  fa_->allow_tensor_overlap(&shorter, &tb);  // a shorter than b: only the pairs a has
  EXPECT_EQ(fa_->group_of(1), fa_->group_of(4));
  EXPECT_EQ(fa_->group_of(5), 0u);
  // Blocks are paired by position: 1 with 4, already grouped, and 2 with 5. Block 3 has no partner
  // and stays ungrouped.
  fa_->allow_tensor_overlap(&ta, &tb);
  EXPECT_EQ(fa_->group_of(2), fa_->group_of(5));
  EXPECT_EQ(fa_->group_of(3), 0u);
  FancyAllocator other(Mode::Mode1, graph_.get());
  other.allow_tensor_overlap(&ta, &tb);  // outside mode 0: nothing
  EXPECT_EQ(other.group_of(1), 0u);
}

// A null dependency object is reported through the same return value as a plan that does not fit,
// so the message is what tells the two apart.
TEST_F(ModesTest, PlanningWithoutDependencyObjectIsRefused) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(fa_->allocate_oplist(nullptr, {}, nullptr), FancyAllocator::kPlanDoesNotFit);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("without a dependency object"), std::string::npos);
}

}  // namespace
