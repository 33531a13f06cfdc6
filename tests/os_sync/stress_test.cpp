// Bounded multi-threaded runs of every object: fixed amounts of work, checked
// totals at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "nn_sync.h"

namespace {

TEST(SyncStress, MutexKeepsACounterExact) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  nn_mutex_t m = 0;
  uint64_t counter = 0;  // plain: only ever touched under the mutex
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) ts.emplace_back([&, i] {
    for (int k = 0; k < kRounds; ++k) {
      // Adding i staggers the trylock rounds, so the two ways of locking meet each other. Thread 0
      // uses trylock at k = 0, 7, 14 and thread 1 at k = 6, 13, 20.
      if ((k + i) % 7 == 0) {
        while (nn_mutex_trylock(&m) != 0) std::this_thread::yield();
      } else {
        nn_mutex_lock(&m);
      }
      ++counter;
      nn_mutex_unlock(&m);
    }
  });
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, uint64_t{kThreads} * kRounds);
  EXPECT_EQ(m, 0u);
}

TEST(SyncStress, SemaphoreBalancesProducersAndConsumers) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  // Four producers make 24000 units in all, even if no consumer has taken one yet.
  constexpr int kUnitsPerProducer = 6000;  // the count can never reach 65536
  nn_sem_t s = 0;
  std::atomic<int> taken{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kProducers; ++i) ts.emplace_back([&] {
    for (int k = 0; k < kUnitsPerProducer; ++k) nn_sem_add(&s, 1);
  });
  // Every consumer takes the same total in amounts of 1 to 3.
  constexpr int kPerConsumer = kProducers * kUnitsPerProducer / kConsumers;
  for (int i = 0; i < kConsumers; ++i) ts.emplace_back([&, i] {
    int left = kPerConsumer;
    for (int k = i; left > 0; ++k) {
      // Starting k at i gives the consumers different sequences: consumer 0 takes 1, 2, 3 and
      // consumer 2 takes 3, 1, 2. The minimum trims the last amount, so the takes add up to
      // exactly what is produced and no consumer is left waiting.
      const int amount = std::min(left, 1 + k % 3);
      nn_sem_sub(&s, static_cast<uint32_t>(amount));
      left -= amount;
      taken.fetch_add(amount);
    }
  });
  for (auto& t : ts) t.join();
  EXPECT_EQ(taken.load(), kProducers * kUnitsPerProducer);
  EXPECT_EQ(s, 0u);
}

// Several senders with batches of up to three times the ring, several
// receivers: every item arrives exactly once and each sender's items arrive
// at each receiver in order.
TEST(SyncStress, PipeDeliversEveryItemOnce) {
  constexpr uint32_t kCapacity = 64;
  constexpr int kSenders = 4;
  constexpr int kReceivers = 4;
  constexpr uint32_t kPerSender = 6000;
  constexpr uint32_t kTotal = kSenders * kPerSender;
  // Four words per item, while the capacity given to the pipe counts items.
  std::vector<uint32_t> ring(kCapacity * 4);
  alignas(8) nn_pipe_t p;
  nn_pipe_init(&p, ring.data(), kCapacity);

  std::vector<std::atomic<uint8_t>> seen(kTotal);
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int s = 0; s < kSenders; ++s) ts.emplace_back([&, s] {
    std::vector<uint32_t> batch;
    uint32_t next = 0;
    for (uint32_t round = 0; next < kPerSender; ++round) {
      // Batches run from 1 to 192 items, the last one cut to what is left. Sender 0 sends 186 in
      // round 5, far more than the 64 slots, and sender 1 starts with 12.
      const uint32_t n = std::min(kPerSender - next, 1 + (round * 37 + s * 11) % (3 * kCapacity));
      batch.clear();
      for (uint32_t k = 0; k < n; ++k, ++next) {
        // Unique over all senders: item 5 of sender 2 has id 12005. The receiver works it out
        // again from the first two words, and the complement guards the id itself.
        const uint32_t id = s * kPerSender + next;
        batch.insert(batch.end(), {static_cast<uint32_t>(s), next, id, ~id});
      }
      nn_pipe_send_multi_fastpath(&p, batch.data(), n);
    }
  });
  for (int r = 0; r < kReceivers; ++r) ts.emplace_back([&] {
    // Items of different senders interleave freely, so order is tracked per sender and per
    // receiver. Starting at -1 lets item 0 pass the strict comparison.
    int64_t last[kSenders];
    for (auto& l : last) l = -1;
    uint32_t item[4];
    for (uint32_t k = 0; k < kTotal / kReceivers; ++k) {
      nn_pipe_recv_fastpath(&p, item);
      const uint32_t s = item[0];
      if (s >= kSenders || item[1] >= kPerSender || item[2] != s * kPerSender + item[1] || item[3] != ~item[2] ||
          static_cast<int64_t>(item[1]) <= last[s]) {
        bad.fetch_add(1);
        // A bad item still uses up one of this receiver's 6000 turns, so the run ends, and its id
        // is not used as an index into seen.
        continue;
      }
      last[s] = item[1];
      seen[item[2]].fetch_add(1);
    }
  });
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
  uint32_t once = 0;
  // A lost item leaves 0 and a duplicate leaves 2 or more, so either one lowers the sum.
  for (auto& s : seen) once += s.load() == 1;
  EXPECT_EQ(once, kTotal);
  EXPECT_EQ(p.items, 0u);
  EXPECT_EQ(p.free_slots, kCapacity);
  EXPECT_EQ(p.writers, 0u);
  EXPECT_EQ(p.read_index, p.write_index);
}

TEST(SyncStress, BarrierWithMutexAndSemaphoreTraffic) {
  constexpr int kThreads = 5;
  constexpr int kPhases = 400;
  nn_barrier_t b{kThreads, 0, kThreads};
  nn_mutex_t m = 0;
  nn_sem_t tokens = 0;
  int in_phase = 0;  // under m
  std::atomic<int> errors{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) ts.emplace_back([&, i] {
    for (int k = 0; k < kPhases; ++k) {
      nn_mutex_lock(&m);
      ++in_phase;
      nn_mutex_unlock(&m);
      // Pass a token round: each thread gives one and takes one per phase.
      nn_sem_add(&tokens, 1);
      // A thread gives its token before it takes one, so there are enough tokens for everyone who
      // waits.
      nn_sem_sub(&tokens, 1);
      nn_barrier_wait(&b);
      nn_mutex_lock(&m);
      // Past the first barrier all five threads have counted themselves in for phase k, so the
      // total is at least 5 in phase 0 and 2000 in the last. The second barrier holds back the
      // next phase's increments until everyone has checked.
      if (in_phase < kThreads * (k + 1)) errors.fetch_add(1);
      nn_mutex_unlock(&m);
      nn_barrier_wait(&b);
      (void)i;
    }
  });
  for (auto& t : ts) t.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(in_phase, kThreads * kPhases);
  EXPECT_EQ(tokens, 0u);
  // Two waits per phase make 800 generations, and the arrival count is back at its starting value.
  EXPECT_EQ(b.generation, 2 * kPhases);
  EXPECT_EQ(b.remaining, kThreads);
}

}  // namespace
