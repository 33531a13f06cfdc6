#include "crate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using kora::Crate;

uintptr_t addr(void const* p) { return reinterpret_cast<uintptr_t>(p); }

// Appends its id to a shared log when destroyed.
struct Logged {
  std::vector<int>* log;
  int id;
  Logged(std::vector<int>* l, int i) : log(l), id(i) {}
  ~Logged() { log->push_back(id); }
};

struct Throws {
  explicit Throws(int) { throw std::runtime_error("ctor failed"); }
};

TEST(Crate, SmallRecordsTakeWholeWords) {
  Crate c;
  for (unsigned size : {1u, 2u, 3u}) {
    for (unsigned align : {1u, 2u}) {
      auto before = c.newest_chunk() ? c.newest_chunk()->used : 0u;
      auto pos = c.add_record_slot(size, align);
      EXPECT_EQ(addr(pos.addr) % 4, 0u);
      EXPECT_EQ(c.newest_chunk()->used - before, 4u) << size << "/" << align;
    }
  }
  EXPECT_EQ(c.record_count(), 6u);
  EXPECT_EQ(c.object_count(), 0u);
  EXPECT_EQ(c.chunk_count(), 1u);
  EXPECT_EQ(c.newest_chunk()->capacity, 65536u);
  EXPECT_EQ(c.newest_chunk()->records, 6u);
  EXPECT_EQ(addr(c.newest_chunk()->data()) % 8, 0u);
}

TEST(Crate, AlignedRecordsStayInTheSameChunk) {
  Crate c;
  auto a = c.add_record_slot(4, 4);
  auto b = c.add_record_slot(32, 16);
  auto d = c.add_record_slot(64, 64);
  EXPECT_EQ(addr(b.addr) % 16, 0u);
  EXPECT_EQ(addr(d.addr) % 64, 0u);
  EXPECT_EQ(a.chunk, b.chunk);
  EXPECT_EQ(a.chunk, d.chunk);
  EXPECT_GE(addr(b.addr), addr(a.addr) + 4);
  EXPECT_GE(addr(d.addr), addr(b.addr) + 32);
  EXPECT_EQ(b.index, 1u);
  EXPECT_EQ(d.index, 2u);
  EXPECT_EQ(c.newest_chunk()->used, addr(d.addr) - addr(c.newest_chunk()->data()) + 64);
}

TEST(Crate, ChunkSizesAndOverflowIntoNewChunks) {
  Crate c;
  auto big = c.add_record_slot(70001, 4);  // need = 70004 + 8, rounded up to 8
  EXPECT_EQ(big.chunk->capacity, 70016u);
  EXPECT_EQ(c.chunk_count(), 1u);
  auto exact = c.add_record_slot(70000, 4);  // need 70008 does not fit the remaining 4
  EXPECT_NE(exact.chunk, big.chunk);
  EXPECT_EQ(exact.chunk->capacity, 70008u);
  // A normal record that does not fit the last chunk starts a 64 KiB one;
  // the older chunk's room is never looked at again.
  auto small = c.add_record_slot(16, 4);
  EXPECT_EQ(small.chunk->capacity, 65536u);
  EXPECT_EQ(c.chunk_count(), 3u);
  // Fill the 64 KiB chunk to the last byte: 65536 = n * (record + entry).
  unsigned fitted = 1;
  while (c.chunk_count() == 3) {
    c.add_record_slot(16, 4);
    ++fitted;
  }
  EXPECT_EQ(fitted - 1, 65536u / 24u);  // the last one went to a fourth chunk
  auto const* chunk = c.chunk_at(2);
  EXPECT_LE(chunk->used + 8 * chunk->records, chunk->capacity);
  EXPECT_EQ(c.record_count(), 2 + fitted);
}

TEST(Crate, DestructorsRunNewestFirstAcrossChunks) {
  std::vector<int> log;
  {
    Crate c;
    for (int i = 0; i < 3000; ++i) {
      c.emplace<Logged>(&log, i);
      if (i % 1000 == 999) c.add_record_slot(40000, 4);  // forces new chunks
    }
    EXPECT_GT(c.chunk_count(), 2u);
    EXPECT_EQ(c.object_count(), 3000u);
    c.clear();
    EXPECT_EQ(c.record_count(), 0u);
    EXPECT_EQ(c.object_count(), 0u);
    EXPECT_EQ(c.chunk_count(), 0u);
    ASSERT_EQ(log.size(), 3000u);
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(log[i], 2999 - i);
    c.emplace<Logged>(&log, 7);
  }
  // The crate's destructor clears what is left.
  ASSERT_EQ(log.size(), 3001u);
  EXPECT_EQ(log.back(), 7);
}

TEST(Crate, ClearedChunksAreReusedLastSpareFirstWithOldBytes) {
  Crate c;
  auto first = c.add_record_slot(40000, 4);
  std::memset(first.addr, 0xAB, 40000);
  auto second = c.add_record_slot(40000, 4);
  std::memset(second.addr, 0xCD, 40000);
  ASSERT_EQ(c.chunk_count(), 2u);
  c.clear();
  EXPECT_EQ(c.spare_count(), 2u);
  EXPECT_EQ(c.spare_at(0), second.chunk);  // the newest chunk was emptied first
  auto again = c.add_record_slot(8, 4);
  EXPECT_EQ(again.chunk, first.chunk);  // the last spare, i.e. the oldest chunk
  EXPECT_EQ(again.addr, first.addr);
  EXPECT_EQ(*static_cast<unsigned char*>(again.addr), 0xAB);  // not cleared
  // A record bigger than the last spare gets a fresh, zero-filled chunk; the
  // smaller spare stays where it is.
  auto fresh = c.add_record_slot(70000, 4);
  EXPECT_NE(fresh.chunk, second.chunk);
  EXPECT_EQ(c.spare_count(), 1u);
  std::vector<unsigned char> zeros(70000, 0);
  EXPECT_EQ(std::memcmp(fresh.addr, zeros.data(), zeros.size()), 0);
}

TEST(Crate, ThrowingConstructorIsUndone) {
  Crate c;
  std::vector<int> log;
  c.emplace<Logged>(&log, 1);
  uint32_t used = c.newest_chunk()->used;
  uint32_t records = c.record_count();
  uint32_t objects = c.object_count();
  EXPECT_THROW(c.emplace<Throws>(5), std::runtime_error);
  EXPECT_EQ(c.newest_chunk()->used, used);
  EXPECT_EQ(c.newest_chunk()->records, 1u);
  EXPECT_EQ(c.record_count(), records);
  EXPECT_EQ(c.object_count(), objects);
  // The freed space is handed out again.
  auto next = c.add_record_slot(4, 4);
  EXPECT_EQ(addr(next.addr) - addr(c.newest_chunk()->data()), used);

  // An older slot whose constructor "threw" keeps its space, loses its destructor.
  auto pending = c.add_record_slot(sizeof(Logged), 4);
  c.emplace<Logged>(&log, 2);
  c.recover_ctor_throw(pending);
  EXPECT_EQ(c.newest_chunk()->records, 4u);
  EXPECT_THROW(c.erase(pending.addr), std::runtime_error);
  c.clear();
  EXPECT_EQ(log, (std::vector<int>{2, 1}));

  // A throwing first record of a fresh chunk leaves the chunk empty.
  Crate d;
  EXPECT_THROW(d.emplace<Throws>(1), std::runtime_error);
  EXPECT_EQ(d.record_count(), 0u);
  EXPECT_EQ(d.newest_chunk()->used, 0u);
  EXPECT_EQ(d.newest_chunk()->records, 0u);
}

struct ClearsItsCrate {
  Crate* crate;
  std::string* seen;
  ~ClearsItsCrate() {
    try {
      crate->clear();
    } catch (std::runtime_error const& e) {
      *seen = e.what();
    }
  }
};

struct ErasesAnother {
  Crate* crate;
  void* other;
  ~ErasesAnother() { crate->erase(other); }  // ignored while the crate clears
};

TEST(Crate, ClearReentryIsRefused) {
  Crate c;
  std::string seen;
  std::vector<int> log;
  c.emplace<Logged>(&log, 1);
  c.emplace<ClearsItsCrate>(&c, &seen);
  c.emplace<Logged>(&log, 3);
  c.clear();
  EXPECT_EQ(seen, "Crate::clear reenters!");
  EXPECT_EQ(log, (std::vector<int>{3, 1}));  // the outer clear went on
  EXPECT_EQ(c.record_count(), 0u);

  Logged* victim = c.emplace<Logged>(&log, 4);
  c.emplace<ErasesAnother>(&c, victim);
  c.clear();
  EXPECT_EQ(log, (std::vector<int>{3, 1, 4}));  // destroyed once, by the clear
}

TEST(Crate, ClearOfAnEmptyCrateResetsCounts) {
  Crate c;
  c.clear();
  EXPECT_EQ(c.record_count(), 0u);
  EXPECT_EQ(c.chunk_count(), 0u);
  EXPECT_EQ(c.spare_count(), 0u);
}

TEST(Crate, EraseDestroysOneRecordOnce) {
  Crate c;
  std::vector<int> log;
  c.erase(nullptr);  // nothing, also on an empty crate
  c.erase(&log);
  Logged* a = c.emplace<Logged>(&log, 1);
  Logged* b = c.emplace<Logged>(&log, 2);
  auto plain = c.add_record_slot(8, 4);  // slot without destructor
  c.mark_constructed(plain);
  EXPECT_EQ(c.object_count(), 3u);

  auto loc = c.find_exact_record(b);
  EXPECT_EQ(loc.chunk_pos, 0u);
  EXPECT_EQ(loc.index, 1);
  EXPECT_EQ(c.find_exact_record(reinterpret_cast<char*>(b) + 4).index, -1);
  EXPECT_EQ(c.find_exact_record(&log).index, -1);

  c.erase(a);
  EXPECT_EQ(log, (std::vector<int>{1}));
  EXPECT_EQ(c.object_count(), 2u);
  EXPECT_THROW(c.erase(a), std::runtime_error);  // already erased
  try {
    c.erase(reinterpret_cast<char*>(b) + 4);
    FAIL() << "no exception";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "bad Crate::erase");
  }
  c.erase(plain.addr);  // no destructor to run
  EXPECT_EQ(c.object_count(), 1u);
  c.clear();
  EXPECT_EQ(log, (std::vector<int>{1, 2}));
}

TEST(Crate, RemoveEmptyChunksMovesTrailingEmptyOnes) {
  Crate c;
  c.add_record_slot(8, 4);
  EXPECT_THROW(c.emplace<Throws>(0), std::runtime_error);  // fits the first chunk
  auto big = c.add_record_slot(70000, 4);
  c.recover_ctor_throw(big);  // the newest chunk is empty again
  EXPECT_EQ(c.chunk_count(), 2u);
  c.remove_empty_chunks();
  EXPECT_EQ(c.chunk_count(), 1u);
  EXPECT_EQ(c.spare_count(), 1u);
}

TEST(Crate, TriviallyDestructibleObjectsCountWithoutDestructor) {
  Crate c;
  struct Pod {
    int a, b;
  };
  Pod* p = c.emplace<Pod>(Pod{3, 4});
  EXPECT_EQ(p->b, 4);
  EXPECT_EQ(c.object_count(), 1u);
  EXPECT_EQ(c.newest_chunk()->records, 1u);
}

TEST(CrateVec, CrateStorageIsZeroFilledAndCounted) {
  Crate c;
  kora::cratevec<unsigned long> v;
  EXPECT_TRUE(v.empty());
  v.init_in(&c, 0u);
  EXPECT_EQ(c.record_count(), 0u);  // n = 0 takes no record
  // Dirty a spare chunk first so that zero filling is observable.
  std::memset(c.add_record_slot(256, 4).addr, 0x5A, 256);
  c.clear();
  v.init_in(&c, 10u);
  EXPECT_EQ(v.size(), 10u);
  EXPECT_FALSE(v.heap_owned());
  EXPECT_EQ(c.object_count(), 1u);
  for (auto x : v) EXPECT_EQ(x, 0u);
  v[9] = 5;
  EXPECT_EQ(v.back(), 5u);
  EXPECT_EQ(v.at(9), 5u);
  try {
    v.at(10);
    FAIL() << "no exception";
  } catch (std::range_error const& e) {
    EXPECT_STREQ(e.what(), "cratevec");
  }

  unsigned char bytes[3] = {1, 2, 3};
  kora::cratevec<unsigned char> b;
  b.init_in(&c, bytes, 3);
  EXPECT_EQ(b.size(), 3u);
  EXPECT_EQ(b.front(), 1);
  EXPECT_EQ(b[2], 3);
  EXPECT_EQ(c.object_count(), 2u);
}

TEST(CrateVec, HeapStorageWithoutCrate) {
  std::vector<void*> src = {nullptr, &src, reinterpret_cast<void*>(8)};
  kora::cratevec<void*> copy;
  copy.init_in(nullptr, src.data(), 3);
  EXPECT_TRUE(copy.heap_owned());
  EXPECT_EQ(copy.size(), 3u);
  EXPECT_EQ(copy[1], &src);
  EXPECT_EQ(copy.back(), reinterpret_cast<void*>(8));
  kora::cratevec<void*> none;
  none.init_in(nullptr, src.data(), 0);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(none.heap_owned());
  kora::cratevec<void*> sized;
  sized.init_in(nullptr, 4u);
  EXPECT_EQ(sized.size(), 4u);
  kora::cratevec<void*> taken(std::move(sized));
  EXPECT_EQ(taken.size(), 4u);
  EXPECT_EQ(sized.size(), 0u);  // NOLINT(bugprone-use-after-move)
}

}  // namespace
