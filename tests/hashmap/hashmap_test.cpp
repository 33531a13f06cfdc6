/*
 * Pins down the behaviour of the hashmap and hashset templates: hash values, growth points, probe
 * order, deleted slots and failure cases. Storing takes two steps, insert to obtain a slot and
 * commit to fill it, and `put` joins them. Maps with slot states can erase keys and hold key 0,
 * while plain maps have only the key to go by. Many expected numbers follow from the growth rule,
 * under which a new key needing an empty slot rebuilds a table that is more than half taken.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "minobj_hashmap.h"

namespace {

using kora::minObj::findhash;
using kora::minObj::hashmap;
using kora::minObj::hashset;
using kora::minObj::identity_hash;

using PlainMap = hashmap<uint32_t, uint32_t, false>;
using StateMap = hashmap<uint32_t, uint32_t, true>;

// The slot must be committed before the next insert, which may rebuild the table and leave the
// pointer stale. A key already present gets its value overwritten.
template <typename M>
void put(M& m, typename M::key_type k, uint32_t v) {
  auto* s = m.insert(k);
  m.commit(s, k, v);
}

// Distinct keys that spread over the table.
uint32_t key_n(uint32_t i) { return 0x1000u + i * 0x9E37u; }

TEST(HashmapHash, MultiplicativeHashOf32And64BitKeys) {
  // 0x10 * 0x740F1DE9 = 0x7_40F1DE90: high 7, low 0x40F1DE90.
  EXPECT_EQ(findhash<uint32_t>()(0x10u), 0x40F1DE97u);
  EXPECT_EQ(findhash<uint32_t>()(1u), 0x740F1DE9u);
  // 64-bit: x = (high * 0x192E2101) ^ low, then the 32-bit hash of x.
  const uint64_t k = (uint64_t(3) << 32) | 0x55u;
  // The two key halves are folded into one word: 3 x 0x192E2101 = 0x4B8A6303, and xor 0x55 gives
  // 0x4B8A6356.
  const uint32_t x = (3u * 0x192E2101u) ^ 0x55u;
  const uint64_t p = uint64_t(x) * 0x740F1DE9u;
  EXPECT_EQ(findhash<uint64_t>()(k), uint32_t(p >> 32) ^ uint32_t(p));
  EXPECT_EQ(identity_hash<uint32_t>()(0xABCDu), 0xABCDu);
}

TEST(HashmapGrowth, FirstInsertMakes64SlotsAnd34thKeyRebuildsTo256) {
  PlainMap m;
  EXPECT_EQ(m.capacity(), 0u);
  EXPECT_EQ(m.log2_capacity(), -1);
  put(m, key_n(0), 0);
  EXPECT_EQ(m.capacity(), 64u);
  EXPECT_EQ(m.log2_capacity(), 6);
  // The 33rd key finds 32 of 64 slots taken, exactly half, and still fits. The 34th finds 33 taken
  // and causes the rebuild.
  for (uint32_t i = 1; i < 33; ++i) put(m, key_n(i), i);
  EXPECT_EQ(m.count(), 33u);
  EXPECT_EQ(m.capacity(), 64u) << "33 keys still fit 64 slots";
  // A key already present never rebuilds the table.
  put(m, key_n(5), 555);
  EXPECT_EQ(m.capacity(), 64u);
  EXPECT_EQ(m.count(), 33u);
  put(m, key_n(33), 33);
  EXPECT_EQ(m.capacity(), 256u);
  for (uint32_t i = 0; i < 34; ++i) EXPECT_EQ(m.at(key_n(i)), i == 5 ? 555u : i) << i;
  for (uint32_t i = 34; i < 130; ++i) put(m, key_n(i), i);
  EXPECT_EQ(m.capacity(), 1024u) << "the 130th key rebuilds with 1024 slots";
  for (uint32_t i = 0; i < 130; ++i) EXPECT_NE(m.find(key_n(i)), m.end_marker());
}

TEST(HashmapProbe, SameHomeSlotKeysFollowTheOddStep) {
  // The identity hash lets the slots be worked out by hand: 0x45 = 69 and 69 - 64 = 5; 0x10045 >>
  // 15 = 2 and 1 | 2 = 3, so the second key goes to 5 + 3 = 8. An odd step reaches every slot of a
  // power-of-two table.
  hashmap<uint32_t, uint32_t, false, identity_hash<uint32_t>> m;
  // Home slot 5 of 64 for both; step 1 | (h >> 15) = 3.
  const uint32_t a = 0x10005, b = 0x10045;
  put(m, a, 1);
  put(m, b, 2);
  EXPECT_EQ(m.find(a) - m.slots().data(), 5);
  EXPECT_EQ(m.find(b) - m.slots().data(), 8);
  EXPECT_EQ(m.at(b), 2u);
}

TEST(HashmapProbe, FullTableLookupThrowsHashLookupFailed) {
  PlainMap m;
  put(m, 1, 1);
  uint32_t k = 100;
  // Keys 100 to 163 are written straight into the slots, past insert and its growth rule. No slot
  // is left empty to end the probe, so it must stop by itself after a full round.
  for (auto& s : m.slots()) s.key = k++;  // every slot holds another key
  try {
    (void)m.find(7);
    FAIL() << "a full probe must throw";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "hash lookup failed");
  }
  EXPECT_THROW((void)m.find_or_slot(7), std::runtime_error);
}

TEST(HashmapAt, ThrowsOnEmptyContainerAndAbsentKey) {
  PlainMap m;
  try {
    (void)m.at(3);
    FAIL();
  } catch (std::out_of_range const& e) {
    EXPECT_STREQ(e.what(), "minimap::at");
  }
  EXPECT_EQ(m.capacity(), 0u) << "no table is made by a lookup";
  EXPECT_EQ(m.find(3), m.end_marker());
  put(m, 4, 40);
  EXPECT_THROW((void)m.at(3), std::out_of_range);
  EXPECT_EQ(m.at(4), 40u);
}

TEST(HashmapPlain, KeyZeroAnswersFirstSlotAndClearKeepsCapacity) {
  PlainMap m;
  put(m, 9, 90);
  // Key 0 was not stored, yet it is found: its hash is 0, so the probe starts at the first slot,
  // whose unused key is also 0.
  EXPECT_EQ(m.find(0), m.slots().data());
  EXPECT_EQ(m.find_or_slot(0), m.slots().data());
  m.clear();
  EXPECT_EQ(m.count(), 0u);
  EXPECT_EQ(m.capacity(), 64u);
  EXPECT_EQ(m.find(9), m.end_marker());
  put(m, 9, 91);
  EXPECT_EQ(m.at(9), 91u);
}

TEST(HashmapStates, EraseReuseAndRebuildDropDeletedSlots) {
  StateMap m;
  for (uint32_t i = 0; i < 10; ++i) put(m, key_n(i), i);
  // The pointer can be compared later because ten keys stay far below the growth point, so the
  // table is not rebuilt in between.
  auto* s3 = m.find(key_n(3));
  ASSERT_TRUE(m.erase(key_n(3)));
  EXPECT_EQ(m.deleted_count(), 1u);
  EXPECT_EQ(m.count(), 10u) << "count holds used plus deleted slots";
  EXPECT_EQ(m.find(key_n(3)), m.end_marker());
  // Re-inserting reuses the deleted slot and lowers the deleted count.
  auto* again = m.insert(key_n(3));
  EXPECT_EQ(again, s3);
  m.commit(again, key_n(3), 33);
  EXPECT_EQ(m.deleted_count(), 0u);
  EXPECT_EQ(m.count(), 10u);
  ASSERT_TRUE(m.erase(key_n(4)));
  // Only live entries move to the rebuilt table: 10 taken slots less 1 deleted leave 9.
  m.rehash();
  EXPECT_EQ(m.deleted_count(), 0u);
  EXPECT_EQ(m.count(), 9u);
  EXPECT_EQ(m.at(key_n(3)), 33u);
  EXPECT_EQ(m.find(key_n(4)), m.end_marker());
}

TEST(HashmapStates, DeletedSlotsCountTowardsGrowthButNotTheNewSize) {
  // Identity hash: small keys sit in their own home slots (step 1).
  hashmap<uint32_t, uint32_t, true, identity_hash<uint32_t>> m;
  for (uint32_t i = 0; i < 32; ++i) put(m, i, i);
  // Thirty erased keys leave 2 live entries, but their slots still count as taken.
  for (uint32_t i = 0; i < 30; ++i) m.erase(i);
  EXPECT_EQ(m.count(), 32u);
  EXPECT_EQ(m.size(), 2u);
  put(m, 40, 1);  // an empty slot while exactly half are taken: fits
  EXPECT_EQ(m.capacity(), 64u);
  EXPECT_EQ(m.count(), 33u);
  // Keys 30, 31 and 40 move over and 41 joins them, which makes the 4 live entries.
  put(m, 41, 2);  // more than half taken and an empty slot needed: rebuild
  EXPECT_EQ(m.capacity(), 64u) << "the new size follows the 4 live entries";
  EXPECT_EQ(m.deleted_count(), 0u);
  EXPECT_EQ(m.count(), 4u);
  EXPECT_EQ(m.at(31), 31u);
  EXPECT_EQ(m.at(41), 2u);
  // A key whose probe meets a deleted slot first reuses it, whatever the count.
  StateMap r;
  for (uint32_t i = 0; i < 33; ++i) put(r, key_n(i), i);
  // With 33 slots taken, a key needing an empty slot would rebuild; the deleted slot avoids that.
  r.erase(key_n(7));
  put(r, key_n(7), 70);
  EXPECT_EQ(r.capacity(), 64u);
}

TEST(HashmapStates, ErasingTheLastLiveEntryEmptiesTheTable) {
  StateMap m;
  put(m, 11, 1);
  put(m, 12, 2);
  m.erase(11);
  // After the first erase one entry is still live. This one removes the last, so the deleted marks
  // are wiped as well and both counts fall to 0.
  m.erase(12);
  EXPECT_EQ(m.count(), 0u);
  EXPECT_EQ(m.deleted_count(), 0u);
  EXPECT_EQ(m.capacity(), 64u);
  for (auto const& s : m.slots()) EXPECT_EQ(s.state, kora::minObj::kSlotEmpty);
}

TEST(HashmapStates, AnyKeyIncludingZeroCanBeStored) {
  StateMap m;
  put(m, 0, 7);
  EXPECT_EQ(m.at(0), 7u);
  EXPECT_EQ(m.size(), 1u);
}

TEST(HashmapInstances, SetsGroupMapsAnd64BitKeys) {
  // Memory-block set: void* keys with slot states.
  hashset<void*, true> blocks;
  int storage[40];
  for (int& x : storage) EXPECT_TRUE(blocks.emplace(&x).inserted);
  EXPECT_FALSE(blocks.emplace(&storage[3]).inserted);
  EXPECT_EQ(blocks.size(), 40u);
  EXPECT_EQ(blocks.capacity(), 256u);
  EXPECT_TRUE(blocks.contains(&storage[39]));
  // A key and a state fit into 8 bytes only where pointers take 4, so this expects a 32-bit
  // target.
  EXPECT_EQ(sizeof(hashset<void*, true>::slot), 8u);
  EXPECT_EQ(sizeof(hashset<uint32_t, false>::slot), 4u) << "a plain set slot is the key alone";

  // Group-to-members map: values are sets that move through rebuilds.
  hashmap<uint32_t, hashset<void*, true>, true> groups;
  for (uint32_t g = 1; g <= 40; ++g) {
    auto r = groups.emplace(g);
    ASSERT_TRUE(r.inserted);
    // Group g gets g % 7 + 1 members, for example 6 for g = 5. The 34th group rebuilds the outer
    // table, and the sizes checked below show that the inner sets survived the move.
    for (int i = 0; i < int(g % 7) + 1; ++i) r.get()->value.emplace(&storage[i]);
  }
  EXPECT_EQ(groups.capacity(), 256u);
  for (uint32_t g = 1; g <= 40; ++g) EXPECT_EQ(groups.at(g).size(), g % 7 + 1) << g;
  groups.erase(5u);
  groups.clear();
  EXPECT_EQ(groups.size(), 0u);

  // Output-definition collection: 64-bit keys.
  hashmap<unsigned long long, std::pair<unsigned long long, uint32_t>, false> defs;
  for (unsigned long long id = 1; id < 50; ++id) {
    // The id stands in both halves, so the keys differ in their high and low words alike.
    const unsigned long long k = (id << 32) | id;
    defs.commit(defs.insert(k), k, {id, 1u});
  }
  EXPECT_EQ(defs.count(), 49u);
  EXPECT_EQ(defs.at((7ull << 32) | 7).second, 1u);
}

}  // namespace
