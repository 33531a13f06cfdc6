// Spill, fill and DMA checkpoint ops read from op records and run as the run
// lists run them, in every DMA engine mode; refused records.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "meta_test_util.h"
#include "nn_os.h"
#include "op/op_info.h"

namespace {

using metatest::MetaGraph;
using metatest::RecordWriter;
using metatest::with_len;

// One copy of a group. It names only the TCM side: the main-memory side is implied by the group's
// offset plus the lengths of the entries before it, each rounded up to 64.
struct Entry {
  uint32_t tcm;  // TCM offset (multiple of 16) | aperture bits
  uint32_t len;
};

// A copy group record: header, main-memory offset, entries.
std::vector<uint32_t> group(uint32_t pool, uint32_t offset, std::initializer_list<Entry> entries) {
  // Pool number in the upper half, entry count in the low 16 bits: pool 2 with two entries gives
  // 0x00020002. Bit 31 has to stay clear, since a header with it set is read as a counter record.
  std::vector<uint32_t> r{(pool << 16) | uint32_t(entries.size()), offset};
  for (Entry const& e : entries) {
    r.push_back(e.tcm);
    r.push_back(e.len);
  }
  return r;
}

// A spill or fill body: {n, k, R, records...}.
std::vector<uint32_t> scfd(uint32_t k, std::initializer_list<std::vector<uint32_t>> records) {
  // k is the checkpoint slot and R the number of records. with_len then puts the byte count n in
  // front, which covers k and R but not itself, so a body without records is {8, k, 0}.
  std::vector<uint32_t> w{k, uint32_t(records.size())};
  for (auto const& r : records) w.insert(w.end(), r.begin(), r.end());
  return with_len(w);
}

// ---- data movement in every engine mode ----

class SpillFill : public metatest::EngineModes {};

// The fill only queues its copies and notes the last one in slot 1; the wait on slot 1 is what
// guarantees the bytes in VTCM. Running both items in list order has to give the same memory in
// every engine mode.
TEST_P(SpillFill, FillLandsInVtcmOnlyOnceTheCheckpointWaitReturns) {
  MetaGraph mg;
  const unsigned p = mg.add_pool(4096, fa::kClassAperture);
  const std::vector<uint8_t> src = metatest::pattern(4096, 7);
  std::memcpy(mg.pool_mem(p), src.data(), src.size());

  // 200 bytes from pool offset 256 to TCM 0x100; the next entry starts 256
  // bytes further on (200 rounded up to 64): 64 bytes from offset 512.
  RecordWriter w;
  w.op("@Fill", 0x100000001ull, scfd(1, {group(p, 256, {{0x100, 200}, {0x400, 64}})}));
  w.op("@DmaCheckpointWait", 0x100000002ull, {1});
  std::vector<Op*> ops = mg.load(w);
  ASSERT_EQ(ops.size(), 2u);
  auto items = mg.compile(ops);

  EXPECT_EQ(mg.run(items[0]), 0);
  // Only the deferred mode allows this check: the immediate engine has copied already, and the
  // threaded one may or may not have by now.
  if (deferred()) {
    // Nothing waited yet: the engine has not copied anything.
    for (unsigned i = 0; i < 200; ++i) ASSERT_EQ(mg.tcm()[0x100 + i], 0) << i;
  }
  EXPECT_EQ(mg.run(items[1]), 0);
  EXPECT_EQ(std::memcmp(mg.tcm() + 0x100, src.data() + 256, 200), 0);
  EXPECT_EQ(std::memcmp(mg.tcm() + 0x400, src.data() + 512, 64), 0);
  // The VTCM starts zeroed, so the bytes just outside the two ranges must still be 0. This one is
  // 0x1C8, the first after the 200 copied bytes; it shows that the 64-byte rounding moves the next
  // source address but does not lengthen the copy.
  EXPECT_EQ(mg.tcm()[0x100 + 200], 0);
  EXPECT_EQ(mg.tcm()[0xFF], 0);
  EXPECT_EQ(mg.tcm()[0x440], 0);
}

// Spills 3000 bytes in two pieces, then fills them back to another TCM address, with a checkpoint
// wait after each step.
TEST_P(SpillFill, SpillThenFillRoundTripsThroughAConstantPool) {
  MetaGraph mg;
  const unsigned p = mg.add_pool(8192, fa::kClassConstant);
  const std::vector<uint8_t> data = metatest::pattern(3000, 11);
  std::memcpy(mg.tcm(), data.data(), data.size());

  RecordWriter w;
  // The first entry's 1000 bytes round up to 1024, so the second lands at pool offset 64 + 1024 =
  // 1088. Its TCM offset is 1024 as well, which leaves TCM bytes 1000 to 1023 uncopied; 1024 +
  // 1976 = 3000 ends the data.
  w.op("@Spill", 1, scfd(1, {group(p, 64, {{0, 1000}, {1024, 2000 - 24}})}));
  // This wait must sit between the two ops, because the fill reads the pool bytes that the spill
  // writes.
  w.op("@DmaCheckpointWait", 2, {1});
  w.op("@Fill", 3, scfd(2, {group(p, 64, {{0x4000, 1000}, {0x4000 + 1024, 1976}})}));
  w.op("@DmaCheckpointWait", 4, {2});
  std::vector<Op*> ops = mg.load(w);
  auto items = mg.compile(ops);
  // The count is the highest slot index named by a spill, fill or set, plus one: slots 1 and 2
  // make 3, with slot 0 included.
  EXPECT_EQ(mg.graph().chkpt_count(), 3u);

  ASSERT_EQ(mg.run(items[0]), 0);
  ASSERT_EQ(mg.run(items[1]), 0);
  // In the pool: 1000 bytes at 64, then 1976 bytes at 64 + 1024.
  EXPECT_EQ(std::memcmp(mg.pool_mem(p) + 64, data.data(), 1000), 0);
  EXPECT_EQ(std::memcmp(mg.pool_mem(p) + 64 + 1024, data.data() + 1024, 1976), 0);
  ASSERT_EQ(mg.run(items[2]), 0);
  ASSERT_EQ(mg.run(items[3]), 0);
  EXPECT_EQ(std::memcmp(mg.tcm() + 0x4000, data.data(), 1000), 0);
  EXPECT_EQ(std::memcmp(mg.tcm() + 0x4000 + 1024, data.data() + 1024, 1976), 0);
}

TEST_P(SpillFill, CheckpointWaitOrdersOneSpillAgainstTheNextOpsWrite) {
  // The op after the wait overwrites the VTCM bytes the spill read; the pool
  // must hold the bytes from before.
  MetaGraph mg;
  const unsigned p = mg.add_pool(65536, fa::kClassAperture);
  const std::vector<uint8_t> before = metatest::pattern(65536, 3);
  std::memcpy(mg.tcm(), before.data(), before.size());
  RecordWriter w;
  // 32768 is a multiple of 64, so the second entry follows the first without a gap and the two
  // together cover the whole VTCM and the whole pool.
  w.op("@Spill", 1, scfd(1, {group(p, 0, {{0, 32768}, {32768, 32768}})}));
  w.op("@DmaCheckpointWait", 2, {1});
  std::vector<Op*> ops = mg.load(w);
  auto items = mg.compile(ops);
  ASSERT_EQ(mg.run(items[0]), 0);
  // Without this wait a deferred or threaded copy could still be reading VTCM when the memset
  // below runs, and 0xEE bytes would reach the pool.
  ASSERT_EQ(mg.run(items[1]), 0);
  std::memset(mg.tcm(), 0xEE, 65536);  // the compute that follows
  EXPECT_EQ(std::memcmp(mg.pool_mem(p), before.data(), 65536), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, SpillFill,
                         ::testing::Values(DMA_ENGINE_IMMEDIATE, DMA_ENGINE_DEFERRED, DMA_ENGINE_THREADED),
                         metatest::mode_name);

// ---- descriptors and slots ----

struct SeenDesc {
  // Three words of a queued descriptor. w1 carries the direction in its top bits (0x10000000 for a
  // spill, 0x20000000 for a fill) and the length in bytes below them.
  uint32_t w1, src, dst;
};

// Trace callback; ctx is the fixture's seen_ vector. The done bit is masked out so that the
// expected words do not depend on whether the engine has already marked the descriptor.
void record_desc(const void* desc, void* ctx) {
  auto const* w = static_cast<uint32_t const*>(desc);
  static_cast<std::vector<SeenDesc>*>(ctx)->push_back(SeenDesc{w[1] & ~kora::kDmaDone, w[2], w[3]});
}

// Records the descriptors handed to the engine, so that tests can check addresses, lengths and
// counts directly instead of the copied bytes.
class Descriptors : public ::testing::Test {
 protected:
  void SetUp() override {
    dma_engine_test_reset();
    previous_ = dma_engine_set_mode(DMA_ENGINE_IMMEDIATE);
    dma_engine_test_set_trace(&record_desc, &seen_);
  }
  // The trace goes first: it holds the address of seen_, which dies with the fixture.
  void TearDown() override {
    dma_engine_test_set_trace(nullptr, nullptr);
    dma_engine_set_mode(previous_);
  }
  std::vector<SeenDesc> seen_;
  int previous_ = 0;
};

TEST_F(Descriptors, SpillAndFillWordsAddressesAndLengths) {
  MetaGraph mg;
  const unsigned p = mg.add_pool(4096, fa::kClassAperture);
  // Descriptor address words are 32 bits wide, so host pointers are compared by their low 32 bits.
  const uint32_t pool = uint32_t(uintptr_t(mg.pool_mem(p)));
  const uint32_t tcm = uint32_t(uintptr_t(mg.tcm()));
  // Aperture bits in A (no aperture was created: no compression bit).
  Op* spill = mg.load_one("@Spill", scfd(0, {group(p, 128, {{0x200 | 0x3, 100}, {0x800, 1}})}));
  Op* fill = mg.load_one("@Fill", scfd(0, {group(p, 0, {{0x40, 65}})}));
  auto items = mg.compile({spill, fill});
  mg.run(items[0]);
  mg.run(items[1]);
  // One descriptor per entry, in record order: two from the spill, one from the fill.
  ASSERT_EQ(seen_.size(), 3u);
  EXPECT_EQ(seen_[0].w1, 0x10000000u | 100u);
  // The aperture bits are stripped from the address: an entry word of 0x203 copies from TCM offset
  // 0x200.
  EXPECT_EQ(seen_[0].src, tcm + 0x200);
  EXPECT_EQ(seen_[0].dst, pool + 128);
  EXPECT_EQ(seen_[1].w1, 0x10000000u | 1u);
  EXPECT_EQ(seen_[1].src, tcm + 0x800);
  // The first entry's 100 bytes round up to 128, so the second starts at 128 + 128 = 256.
  EXPECT_EQ(seen_[1].dst, pool + 128 + 128);
  EXPECT_EQ(seen_[2].w1, 0x20000000u | 65u);
  EXPECT_EQ(seen_[2].src, pool);
  EXPECT_EQ(seen_[2].dst, tcm + 0x40);
}

// A group in pool 0 takes its offset from the first aperture's base. That needs a restored plan,
// since pools added straight to the planner create no aperture.
TEST_F(Descriptors, PoolZeroIsTheApertureBaseInsideTheAperturePool) {
  MetaGraph mg(8192);
  blobc::BlobComposer c;
  c.set_tcm_bytes(8192);
  c.planner().add_pool(256, 1024, fa::kClassConstant);  // pool 2
  c.planner().add_pool(256, 4096, fa::kClassAperture);  // pool 3
  mg.restore_plan(c);
  ASSERT_EQ(mg.planner().pool_count(), 3u);
  const uint32_t base = mg.planner().first_aperture_base();
  // Pool numbers are 1-based with the TCM as pool 1, so index 2 is pool 3, the aperture pool.
  ASSERT_EQ(base, mg.planner().pool_table()[2].base);
  ASSERT_NE(base, 0u);

  // Offset 3968 plus 100 bytes ends at 4068, still inside the 4096-byte pool.
  Op* spill = mg.load_one("@Spill", scfd(0, {group(0, 4096 - 128, {{0x40, 100}})}));
  auto items = mg.compile({spill});
  mg.run(items[0]);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].dst, base + 4096 - 128);
  EXPECT_EQ(seen_[0].src, uint32_t(uintptr_t(mg.tcm())) + 0x40);

  // The aperture pool ends at 4096: the next entry (at 4096 - 128 + 128) has
  // no room.
  RecordWriter w;
  w.op("@Spill", 2, scfd(0, {group(0, 4096 - 128, {{0x40, 100}, {0x40, 1}})}));
  char const* error = nullptr;
  EXPECT_ANY_THROW(mg.load(w, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error, "copy leaves its pool");
}

// Records that have nothing to do are accepted without further checks: the empty group names pool
// 7, which does not exist, and an offset near 2^32. In the one-word wait list the bits 0x05000000
// are not part of the value, so that entry waits for 0 as well.
TEST_F(Descriptors, GroupsWithoutEntriesAndCounterWaitsOfZeroQueueNothing) {
  MetaGraph mg;
  // c = 0 groups in any pool, a one-word wait list and a two-word wait list
  // (bit 16, c = 4: two entries), all values 0.
  Op* spill = mg.load_one("@Spill", scfd(0, {{(7u << 16) | 0u, 0xFFFFFFF0u},
                                             {0x80000002u, 0x05000000u, 0x00000000u},
                                             {0x80010004u, 3u, 0u, 9u, 0u},
                                             {0x80000000u}}));
  ASSERT_NE(spill, nullptr);
  auto items = mg.compile({spill});
  EXPECT_EQ(mg.run(items[0]), 0);
  EXPECT_TRUE(seen_.empty());
}

// Descriptor ids count up from 0 with each queued copy. After its own copies an op stores the
// newest id in its slot, and a wait later compares that id with the manager's progress.
TEST_F(Descriptors, SlotsGetTheNewestIdAndWaitsOnOldIdsReturnAtOnce) {
  MetaGraph mg;
  kora::DMA_Manager& dma = mg.graph().dma_manager();
  const unsigned p = mg.add_pool(4096, fa::kClassAperture);
  RecordWriter w;
  w.op("@Spill", 1, scfd(1, {}));                                    // R = 0
  w.op("@Fill", 2, scfd(2, {group(p, 0, {{0, 16}, {16, 16}})}));   // two descriptors
  w.op("@DmaCheckpointSet", 3, {3});
  w.op("@Fill", 4, scfd(0, {group(p, 0, {{0, 16}})}));             // slot 0
  std::vector<Op*> ops = mg.load(w);
  auto items = mg.compile(ops);
  std::vector<uint32_t>& slots = mg.graph().chkpt_slots();
  ASSERT_EQ(slots.size(), 4u);

  uint8_t a[16], b[16];
  for (int i = 0; i < 3; ++i) dma.do_memcpy(a, b, 16, 0);  // ids 0, 1, 2
  mg.run(items[0]);
  EXPECT_EQ(slots[1], 2u);  // queued nothing: the newest id before it
  mg.run(items[1]);
  // The fill's two entries took ids 3 and 4.
  EXPECT_EQ(slots[2], 4u);  // its own last descriptor
  dma.do_memcpy(a, b, 16, 0);  // id 5
  mg.run(items[2]);
  EXPECT_EQ(slots[3], 5u);
  mg.run(items[3]);
  // Slot 0 is written like any other once the graph has slots; the fill's single descriptor is id
  // 6.
  EXPECT_EQ(slots[0], 6u);

  // A slot whose id lies more than 255 descriptors back: the wait touches
  // nothing, even in the deferred mode with work pending.
  dma_engine_set_mode(DMA_ENGINE_DEFERRED);
  // These take ids 7 to 306, so id 4 in slot 2 is now 302 descriptors behind the newest.
  for (int i = 0; i < 300; ++i) dma.do_memcpy(a, b, 16, 0);
  kora::DmaCheckpointWait wait(mg.graph(), 77, 2);
  auto item = wait.compile();
  dma_engine_stats_t before{}, after{};
  dma_engine_get_stats(&before);
  EXPECT_EQ(mg.run(item), 0);
  dma_engine_get_stats(&after);
  // Unchanged counters show that the wait returned without asking the engine at all.
  EXPECT_EQ(after.polls, before.polls);
  EXPECT_EQ(after.waits, before.waits);
  // After a reset (the next execute), the slots keep their values and count
  // as done.
  dma.wait_all();
  dma.reset();
  EXPECT_EQ(slots[2], 4u);
  EXPECT_EQ(mg.run(item), 0);
}

// Loading a set, spill or fill raises the checkpoint count to its index plus one and never lowers
// it: from 2, set 3 gives 4 and the fill with k = 5 gives 6.
TEST(Checkpoints, CountsSlotsAndCompile) {
  MetaGraph mg;
  Graph& g = mg.graph();
  g.set_chkpt_count(2);
  Op* set = mg.load_one("@DmaCheckpointSet", {3});
  EXPECT_EQ(g.chkpt_count(), 4u);
  Op* wait = mg.load_one("@DmaCheckpointWait", {9});
  EXPECT_EQ(g.chkpt_count(), 4u);  // a wait never changes the count
  mg.load_one("@Spill", scfd(0, {}));
  EXPECT_EQ(g.chkpt_count(), 4u);
  // The variable is called spill but holds a fill, as the true_name check below confirms.
  Op* spill = mg.load_one("@Fill", scfd(5, {}));
  EXPECT_EQ(g.chkpt_count(), 6u);

  EXPECT_EQ(set->get_flag_word(), 0u);
  EXPECT_EQ(wait->get_flag_word(), 0u);
  EXPECT_EQ(spill->get_flag_word(), 0x10u);
  EXPECT_STREQ(spill->true_name(), "@Fill");
  EXPECT_STREQ(set->true_name(), "@DmaCheckpointSet");
  EXPECT_FLOAT_EQ(spill->cost(), 256.0f);
  EXPECT_FLOAT_EQ(wait->cost(), 256.0f);

  // Slot 9 was never made: the wait cannot be compiled.
  g.chkpt_slots().resize(g.chkpt_count(), 0u);
  EXPECT_THROW(wait->compile(), std::out_of_range);
  auto item = set->compile();
  // Compile resolves the index to the address of the vector element. The slots must therefore have
  // their final size before any op is compiled, because growing the vector later could move them.
  EXPECT_EQ(static_cast<kora::DmaCheckpointSet const*>(set)->slot(), &g.chkpt_slots()[3]);
  EXPECT_EQ(item.second, set);

  // A spill or fill with k = 0 in a graph without slots stores nothing.
  MetaGraph bare;
  Op* fill0 = bare.load_one("@Fill", scfd(0, {}));
  auto items = bare.compile({fill0});
  // With no slots, k = 0 means "no checkpoint" and leaves the pointer null; in a graph that has
  // slots, the same k writes slot 0.
  EXPECT_EQ(static_cast<kora::SpillOp const*>(fill0)->slot(), nullptr);
  EXPECT_EQ(bare.run(items[0]), 0);
  EXPECT_TRUE(bare.graph().chkpt_slots().empty());
}

TEST(Checkpoints, VirtualExecuteRunsTheCompiledFunction) {
  MetaGraph mg;
  Op* set = mg.load_one("@DmaCheckpointSet", {0});
  // Needed although the items are dropped: it sizes the slots and ties the op to its slot before
  // execute() is called.
  mg.compile({set});
  uint8_t a[4], b[4];
  mg.graph().dma_manager().do_memcpy(a, b, 4, 0);
  EXPECT_EQ(set->execute(), 0);
  EXPECT_EQ(mg.graph().chkpt_slots()[0], 0u);
  mg.graph().dma_manager().do_memcpy(a, b, 4, 0);
  EXPECT_EQ(set->execute(), 0);
  // This is the telling check: the first stored id was 0, which the slot already held.
  EXPECT_EQ(mg.graph().chkpt_slots()[0], 1u);
}

// Loads each op, gives it an id in the op map and compares the serialized record with the words it
// was read from.
TEST(SpillFillRecords, SerializeWritesTheRecordBodyBack) {
  MetaGraph mg;
  const unsigned p = mg.add_pool(4096, fa::kClassAperture);
  struct Case {
    char const* name;
    std::vector<uint32_t> body;
  };
  const Case cases[] = {
      {"@Spill", scfd(3, {group(p, 0, {{0x10, 5}}), {0x80000000u}})},
      {"@Fill", scfd(0, {})},
      {"@DmaCheckpointSet", {7}},
      {"@DmaCheckpointWait", {2}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Op* op = mg.load_one(c.name, c.body);
    auto* s = mg.graph().op_map().insert(op);
    // The id written out comes from this entry, not from the one load_one read: low word 9, high
    // word 0x12345.
    mg.graph().op_map().commit(s, op, kora::OpExtraInfo{0x1234500000009ull, {-1, -1}});
    std::vector<uint32_t> buf(256);
    kora::Serializer ser(buf.data(), unsigned(buf.size() * 4));
    op->serialize(ser);
    const size_t words = ser.total_bytes() / 4;
    const std::string name(c.name);
    // Type word, name length, name padded to whole words, two id words. "@Spill" has 6 characters,
    // so 1 + 1 + 2 + 2 = 6. Each op gets its own serializer, so the name is written each time.
    const size_t header = 1 + 1 + (name.size() + 3) / 4 + 2;
    ASSERT_EQ(words, header + c.body.size());
    EXPECT_EQ(buf[0], 1u << 28);  // type index 0, no checkpoint words
    EXPECT_EQ(std::memcmp(&buf[2], name.data(), name.size()), 0);
    EXPECT_EQ(buf[header - 2], 9u);
    EXPECT_EQ(buf[header - 1], 0x12345u);
    // The body must match word for word, including the length prefix n where the op has one.
    EXPECT_TRUE(std::equal(c.body.begin(), c.body.end(), buf.begin() + long(header)));
  }
}

// ---- refused records ----

TEST(SpillFillRecords, RefusedWhenRead) {
  ASSERT_EQ(nn_os_mc_counter_base(), nullptr) << "the cases assume a single core";
  struct Case {
    char const* what;
    char const* name;
    std::vector<uint32_t> body;  // built after the pools exist: see below
    char const* error;
  };
  MetaGraph mg(16384);
  const unsigned main_pool = mg.add_pool(4096, fa::kClassMain);
  const unsigned ap = mg.add_pool(4096, fa::kClassAperture);
  const unsigned cp = mg.add_pool(1024, fa::kClassConstant);
  const unsigned empty = mg.add_pool(0, fa::kClassAperture);
  // The TCM pool is number 1 and the four added here are 2 to 5, so the literal 6 in the cases
  // below is the first number past the table.
  ASSERT_EQ(mg.planner().pool_count(), 5u);

  // Most range cases miss by one byte: 16352 + 33 = 16385 in a 16384-byte TCM, 1000 + 25 = 1025 in
  // a 1024-byte pool, and 961 rounds up to 1024, leaving no room for one more byte. In the wrap
  // case 0xFFFFFFF0 + 32 is 0x10 in 32 bits, which would look in range. With n = 11 only k and R
  // are whole words, so the one record is cut off.
  const Case cases[] = {
      {"n below 8", "@Spill", {4, 0}, "SCFD block too short"},
      {"record count beyond the block", "@Spill", with_len({0, 2, 0x00010000u, 0}), "SCFD records overrun their block"},
      {"group entries beyond the block", "@Fill", with_len({0, 1, (ap << 16) | 2u, 0, 0, 16}),
       "SCFD records overrun their block"},
      {"n not a word multiple cuts the last word", "@Fill", {11, 0, 1, 0x80000000u},
       "SCFD records overrun their block"},
      {"pool of class 0 (absolute addresses)", "@Spill", scfd(0, {group(main_pool, 0, {{0, 16}})}),
       "copy group in a pool without main memory"},
      {"the TCM pool", "@Spill", scfd(0, {group(1, 0, {{0, 16}})}), "copy group in a pool without main memory"},
      {"pool without memory", "@Spill", scfd(0, {group(empty, 0, {{0, 0}})}), "copy group in a pool without main memory"},
      {"pool past the table", "@Fill", scfd(0, {group(6, 0, {{0, 16}})}), "copy group in an unknown pool"},
      {"pool 0 without an aperture", "@Fill", scfd(0, {group(0, 0, {{0, 16}})}),
       "copy group in pool 0 without an aperture"},
      {"TCM range past the VTCM", "@Fill", scfd(0, {group(ap, 0, {{16384 - 32, 33}})}), "copy leaves the TCM"},
      {"TCM offset past the VTCM", "@Spill", scfd(0, {group(ap, 0, {{0xFFFFFFF0u, 16}})}), "copy leaves the TCM"},
      {"main range past the pool", "@Spill", scfd(0, {group(cp, 1000, {{0, 25}})}), "copy leaves its pool"},
      {"main offset wraps", "@Spill", scfd(0, {group(cp, 0xFFFFFFF0u, {{0, 32}})}), "copy leaves its pool"},
      {"second entry after the 64-byte step", "@Fill", scfd(0, {group(cp, 0, {{0, 961}, {0, 1}})}),
       "copy leaves its pool"},
      {"length of 2^24", "@Fill", scfd(0, {group(ap, 0, {{0, 0x1000000u}})}), "copy length too large"},
      {"counter wait with a value", "@Spill", scfd(0, {{0x80000001u, 0x02000001u}}),
       "counter wait without multi-core counters"},
      {"two-word counter wait with a value", "@Spill", scfd(0, {{0x80010002u, 0u, 5u}}),
       "counter wait without multi-core counters"},
      {"two-word list with half an entry", "@Spill", scfd(0, {{0x80010003u, 0u, 0u, 0u}}),
       "counter wait list with half an entry"},
      {"wait list beyond the block", "@Spill", with_len({0, 1, 0x80000003u, 0}), "SCFD records overrun their block"},
      {"counter signal", "@Fill", scfd(0, {{0x81000002u, 1u}}), "counter signal without multi-core counters"},
      {"invalid record kind", "@Spill", scfd(0, {{0x82000000u}}), "bad SCFD record"},
      {"slot index out of range", "@Spill", scfd(kora::kMaxDmaCheckpointSlots, {}), "checkpoint slot index out of range"},
      {"set index out of range", "@DmaCheckpointSet", {0xFFFFFFFFu}, "checkpoint slot index out of range"},
      {"wait index out of range", "@DmaCheckpointWait", {kora::kMaxDmaCheckpointSlots}, "checkpoint slot index out of range"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken before the load, since the same graph serves all cases and must come out of each one
    // unchanged.
    const uint32_t objects = mg.graph().crate().object_count();
    const uint32_t count = mg.graph().chkpt_count();
    RecordWriter w;
    w.op(c.name, 5, c.body);
    char const* error = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_ANY_THROW(mg.load(w, &error));
    // Capture ends before the checks below, so that a fatal one cannot leave stdout redirected.
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, c.error);
    EXPECT_EQ(mg.graph().crate().object_count(), objects);
    EXPECT_EQ(mg.graph().chkpt_count(), count);
    // The expected log text includes the position of the statement in spill_fill.cc, so edits
    // above it there change this string.
    if (std::string(c.error) == "bad SCFD record") {
      EXPECT_EQ(out, "spill_fill.cc:396:ERROR:bad SCFD record\n");
    }
  }

  // The same limits, met exactly, are accepted.
  RecordWriter ok;
  // Here 4032 + 64 = 4096 fills the aperture pool to its end and 16320 + 64 = 16384 the TCM. 960
  // is already a multiple of 64, so the last entry starts at 960 and ends at exactly 1024.
  ok.op("@Fill", 6, scfd(0, {group(ap, 4096 - 64, {{16384 - 64, 64}}), group(cp, 0, {{0, 960}, {0, 64}})}));
  EXPECT_NO_THROW(mg.load(ok));
}

TEST(SpillFillRecords, BlockLongerThanTheBlobIsAnUnderflow) {
  MetaGraph mg;
  RecordWriter w;
  // n claims 4096 bytes but only two words follow. The stream runs out before the records can be
  // judged, so the error is std::length_error and not one of the SCFD messages.
  w.op("@Spill", 5, {4096, 0, 0});
  char const* error = nullptr;
  EXPECT_THROW(mg.load(w, &error), std::length_error);
  EXPECT_EQ(mg.graph().chkpt_count(), 0u);
}

}  // namespace
