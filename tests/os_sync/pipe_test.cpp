/*
 * Drives the pipe, a bounded ring of 16-byte items, through its fast and slow send and receive
 * paths. The tests compare the items that come out and read the pipe's own words: the items and
 * free_slots semaphores, the writer count and the two indices. A semaphore word holds its count in
 * the low 16 bits and its waiters in the high 16, which lets a test see that another thread has
 * blocked before it goes on. Pause counts show how long a caller spun before it slept. Once the
 * threads are joined, the fields can be read plainly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "nn_sync.h"
#include "platform/tolk.h"
#include "wait_until.h"

namespace {

struct Item {
  uint32_t w[4];
};
static_assert(sizeof(Item) == 16);

// The four words differ for one k, so a torn, shifted or misplaced copy does not compare equal.
// For k = 1 they are 1, 0xfffffffe, 3 and 0x5a5a0001.
Item make_item(uint32_t k) { return Item{{k, ~k, k * 3, 0x5a5a0000u | (k & 0xffff)}}; }

bool same(const Item& a, const Item& b) {
  return a.w[0] == b.w[0] && a.w[1] == b.w[1] && a.w[2] == b.w[2] && a.w[3] == b.w[3];
}

// A pipe over its own ring.
struct TestPipe {
  // Capacity is in items, not bytes. The constructor body runs after both members exist, so
  // ring.data() is valid here although p is declared first. The pipe works in this storage, so the
  // vector must not be resized afterwards.
  explicit TestPipe(uint32_t capacity) : ring(capacity) { nn_pipe_init(&p, ring.data(), capacity); }
  nn_pipe_t p;
  std::vector<Item> ring;
};

TEST(NnPipe, NewPipeState) {
  TestPipe t(8);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&t.p) % 8, 0u);
  EXPECT_EQ(t.p.items, 0u);
  EXPECT_EQ(t.p.read_index, 0u);
  EXPECT_EQ(t.p.free_slots, 8u);
  EXPECT_EQ(t.p.writers, 0u);
  EXPECT_EQ(t.p.write_index, 0u);
  EXPECT_EQ(t.p.unused, 0u);
  EXPECT_EQ(t.p.capacity, 8u);
}

TEST(NnPipe, FullRingGoesThroughTheFastPathAndTheNextItemBlocks) {
  TestPipe t(2048);
  std::vector<Item> items;
  for (uint32_t k = 0; k < 2048; ++k) items.push_back(make_item(k));
  const uint64_t pauses = tolk_test_pause_calls();
  nn_pipe_send_multi_fastpath(&t.p, items.data(), 2048);
  EXPECT_EQ(tolk_test_pause_calls(), pauses);  // not a single failed attempt
  EXPECT_EQ(t.p.items, 2048u);
  EXPECT_EQ(t.p.free_slots, 0u);
  EXPECT_EQ(t.p.writers, 0u);
  EXPECT_EQ(t.p.write_index, 0u);  // wrapped

  std::atomic<bool> sent{false};
  std::thread sender([&] {
    const Item extra = make_item(2048);
    nn_pipe_send_multi_fastpath(&t.p, &extra, 1);
    sent.store(true);
  });
  // The sender ends up waiting on the free-slot semaphore.
  ASSERT_TRUE(wait_until([&] { return (atomic_word(&t.p.free_slots) >> 16) == 1; }));
  // One waiter in the high half means the sender is still inside its call, so the flag cannot be
  // set yet.
  EXPECT_FALSE(sent.load());
  Item got;
  nn_pipe_recv_fastpath(&t.p, &got);
  EXPECT_TRUE(same(got, items[0]));
  sender.join();
  EXPECT_TRUE(sent.load());
  // One item went out and the extra one came in, so the ring is full again.
  EXPECT_EQ(t.p.items, 2048u);
  EXPECT_EQ(t.p.free_slots, 0u);
  // Item 0 is already out and the extra item carries 2048, hence the range 1 to 2048.
  for (uint32_t k = 1; k <= 2048; ++k) {
    nn_pipe_recv_fastpath(&t.p, &got);
    ASSERT_TRUE(same(got, make_item(k))) << k;
  }
  EXPECT_EQ(t.p.items, 0u);
  EXPECT_EQ(t.p.free_slots, 2048u);
  // 2049 items went through 2048 slots, and 2049 mod 2048 leaves both indices at 1.
  EXPECT_EQ(t.p.read_index, 1u);
  EXPECT_EQ(t.p.write_index, 1u);
}

TEST(NnPipe, SenderThatCannotGetSlotsFallsBackToHalfRingChunks) {
  TestPipe t(4);  // chunks of (4 + 1) / 2 = 2
  std::vector<Item> first{make_item(0), make_item(1), make_item(2), make_item(3)};
  nn_pipe_send_multi_fastpath(&t.p, first.data(), 4);
  std::atomic<uint64_t> sender_pauses{0};
  std::thread sender([&] {
    std::vector<Item> more{make_item(4), make_item(5), make_item(6), make_item(7)};
    const uint64_t before = tolk_test_pause_calls();
    nn_pipe_send_multi_fastpath(&t.p, more.data(), 4);
    sender_pauses.store(tolk_test_pause_calls() - before);
  });
  auto sender_waits = [&] { return (atomic_word(&t.p.free_slots) >> 16) == 1; };
  ASSERT_TRUE(wait_until(sender_waits));
  Item got;
  nn_pipe_recv_fastpath(&t.p, &got);
  EXPECT_TRUE(same(got, make_item(0)));
  // One slot is not a chunk: nothing is sent yet.
  ASSERT_TRUE(wait_until(sender_waits));
  // The low half is masked out because it alone is the count: four items less the one received.
  EXPECT_EQ(atomic_word(&t.p.items) & 0xffff, 3u);
  nn_pipe_recv_fastpath(&t.p, &got);
  EXPECT_TRUE(same(got, make_item(1)));
  // Two slots: the first chunk of two goes in at once.
  ASSERT_TRUE(wait_until([&] { return (atomic_word(&t.p.items) & 0xffff) == 4; }));
  // The join has to come after this loop. The ring is full with items 2 to 5, and the sender needs
  // two more free slots before its second chunk, items 6 and 7, can go in.
  for (uint32_t k = 2; k < 8; ++k) {
    nn_pipe_recv_fastpath(&t.p, &got);
    ASSERT_TRUE(same(got, make_item(k))) << k;
  }
  sender.join();
  EXPECT_EQ(sender_pauses.load(), 128u);  // 128 failed attempts, one pause each
  EXPECT_EQ(t.p.items, 0u);
  EXPECT_EQ(t.p.free_slots, 4u);
  EXPECT_EQ(t.p.writers, 0u);
}

TEST(NnPipe, ReceiveFromEmptyPipeNapsThenSleepsUntilAnItemArrives) {
  TestPipe t(16);
  std::atomic<uint64_t> receiver_pauses{0};
  Item got{};
  std::thread receiver([&] {
    const uint64_t before = tolk_test_pause_calls();
    nn_pipe_recv_fastpath(&t.p, &got);
    receiver_pauses.store(tolk_test_pause_calls() - before);
  });
  // No items in the low half and one waiter in the high half. Sending only now makes the receiver
  // go through its whole nap phase first, which is what makes the pause count below exact.
  ASSERT_TRUE(wait_until([&] { return atomic_word(&t.p.items) == 0x10000u; }));
  const Item sent = make_item(77);
  nn_pipe_send_multi_fastpath(&t.p, &sent, 1);
  receiver.join();
  EXPECT_TRUE(same(got, sent));
  EXPECT_EQ(receiver_pauses.load(), 256u);  // 128 powernaps of two pauses
  EXPECT_EQ(t.p.items, 0u);
  EXPECT_EQ(t.p.read_index, 1u);
  EXPECT_EQ(t.p.free_slots, 16u);
}

TEST(NnPipe, IndicesWrapAtTheCapacity) {
  // Three is not a power of two, and batches of two do not divide it. The write index goes 2, 1,
  // 0, 2, and the second batch is split between slot 2 and slot 0.
  TestPipe t(3);
  Item got;
  uint32_t next_in = 0, next_out = 0;
  // Through both paths, in turn, several times round the ring.
  for (int round = 0; round < 4; ++round) {
    std::vector<Item> batch{make_item(next_in), make_item(next_in + 1)};
    next_in += 2;
    if (round % 2 == 0) {
      nn_pipe_send_multi_fastpath(&t.p, batch.data(), 2);
    } else {
      nn_pipe_send_multi_slowpath(&t.p, batch.data(), 2);
    }
    EXPECT_EQ(t.p.write_index, next_in % 3);
    for (int i = 0; i < 2; ++i) {
      if (i == 0) {
        nn_pipe_recv_fastpath(&t.p, &got);
      } else {
        nn_pipe_recv_slowpath(&t.p, &got);
      }
      ASSERT_TRUE(same(got, make_item(next_out)));
      ++next_out;
      EXPECT_EQ(t.p.read_index, next_out % 3);
    }
  }
  EXPECT_EQ(t.p.items, 0u);
  EXPECT_EQ(t.p.free_slots, 3u);
}

TEST(NnPipe, SlowPathSendsBatchesLargerThanTheRingInChunks) {
  TestPipe t(5);  // chunks of 3
  std::vector<Item> batch;
  for (uint32_t k = 0; k < 11; ++k) batch.push_back(make_item(k));
  // The receiver must run alongside the send: eleven items go in as 3, 3, 3 and 2, and a ring of
  // five cannot take them all unless slots are freed meanwhile.
  std::thread receiver([&] {
    Item got;
    for (uint32_t k = 0; k < 11; ++k) {
      nn_pipe_recv_fastpath(&t.p, &got);
      EXPECT_TRUE(same(got, make_item(k))) << k;
    }
  });
  nn_pipe_send_multi_slowpath(&t.p, batch.data(), 11);
  receiver.join();
  EXPECT_EQ(t.p.items, 0u);
  EXPECT_EQ(t.p.free_slots, 5u);
  EXPECT_EQ(t.p.writers, 0u);

  nn_pipe_send_multi_fastpath(&t.p, batch.data(), 0);  // nothing to send
  nn_pipe_send_multi_slowpath(&t.p, batch.data(), 0);
  EXPECT_EQ(t.p.items, 0u);
}

TEST(NnPipe, ItemsNeedOnlyWordAlignment) {
  TestPipe t(4);
  // The array is aligned to 8, so words + 1 lies 4 bytes past such a boundary and is aligned for a
  // word only. The two items are 1 to 4 and 5 to 8, and the checks look at the first and last word
  // of each.
  alignas(8) uint32_t words[1 + 8] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  nn_pipe_send_multi_fastpath(&t.p, words + 1, 2);
  alignas(8) uint32_t out[1 + 4] = {};
  nn_pipe_recv_fastpath(&t.p, out + 1);
  EXPECT_EQ(out[1], 1u);
  EXPECT_EQ(out[4], 4u);
  nn_pipe_recv_slowpath(&t.p, out + 1);
  EXPECT_EQ(out[1], 5u);
  EXPECT_EQ(out[4], 8u);
}

}  // namespace
