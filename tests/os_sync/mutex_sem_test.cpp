#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "nn_sync.h"
#include "wait_until.h"

namespace {

TEST(NnMutex, FastPathsMoveTheWordBetweenFreeAndHeld) {
  nn_mutex_t m = 0;
  nn_mutex_lock(&m);
  EXPECT_EQ(m, 1u);
  EXPECT_EQ(nn_mutex_trylock(&m), 1);  // held: refused, word unchanged
  EXPECT_EQ(m, 1u);
  nn_mutex_unlock(&m);
  EXPECT_EQ(m, 0u);
  EXPECT_EQ(nn_mutex_trylock(&m), 0);
  EXPECT_EQ(m, 1u);
  nn_mutex_unlock(&m);

  m = 2;  // held with possible waiters
  EXPECT_EQ(nn_mutex_trylock(&m), 1);
  EXPECT_EQ(m, 2u);
  nn_mutex_unlock(&m);  // through the slow path: stores 0
  EXPECT_EQ(m, 0u);
  nn_mutex_unlock_slowpath(&m);  // unlocking a free word keeps it free
  EXPECT_EQ(m, 0u);
}

TEST(NnMutex, ContendedUnlockHandsTheMutexToOneWaiterAtATime) {
  nn_mutex_t m = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> release{false};
  nn_mutex_lock(&m);
  auto waiter = [&] {
    nn_mutex_lock(&m);
    inside.fetch_add(1);
    while (!release.load()) std::this_thread::yield();
    release.store(false);
    nn_mutex_unlock(&m);
  };
  std::thread a(waiter), b(waiter);
  // Both block in the slow path, which marks the word contended.
  ASSERT_TRUE(wait_until([&] { return atomic_word(&m) == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  nn_mutex_unlock(&m);
  ASSERT_TRUE(wait_until([&] { return inside.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(inside.load(), 1);
  EXPECT_EQ(atomic_word(&m), 2u);  // taken from the slow path: held as 2
  release.store(true);
  ASSERT_TRUE(wait_until([&] { return inside.load() == 2; }));
  release.store(true);
  a.join();
  b.join();
  EXPECT_EQ(m, 0u);
}

TEST(NnSem, AddReturnsTheTwoWordsAndRaisesTheCount) {
  nn_sem_t s = 0;
  EXPECT_EQ(nn_sem_add_fastpath(&s, 3, 0x11111111u, 0x22222222u), 0x2222222211111111ull);
  EXPECT_EQ(s, 3u);
  EXPECT_EQ(nn_sem_add_fastpath_withret(&s, 1, 5, 6), 0x0000000600000005ull);
  EXPECT_EQ(nn_sem_add_slowpath_withret(&s, 1, 7, 8), 0x0000000800000007ull);
  EXPECT_EQ(nn_sem_add_slowpath(&s, 2), 0ull);
  EXPECT_EQ(s, 7u);
  nn_sem_sub(&s, 7);
  EXPECT_EQ(s, 0u);
  nn_sem_sub_slowpath(&s, 0);  // nothing to take
  EXPECT_EQ(s, 0u);
}

TEST(NnSem, AddWithARegisteredWaiterKeepsTheWaiterField) {
  nn_sem_t s = 0x10000;  // one waiter registered, nothing available
  EXPECT_EQ(nn_sem_add_fastpath(&s, 1, 1, 2), 0x0000000200000001ull);
  EXPECT_EQ(s, 0x10001u);
}

TEST(NnSem, WaiterRegistersInTheHighHalfAndLeavesWithItsUnit) {
  nn_sem_t s = 0;
  std::atomic<bool> done{false};
  std::thread t([&] {
    nn_sem_sub(&s, 1);
    done.store(true);
  });
  ASSERT_TRUE(wait_until([&] { return atomic_word(&s) == 0x10000u; }));
  EXPECT_FALSE(done.load());
  nn_sem_add(&s, 1);
  t.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(s, 0u);
}

TEST(NnSem, TakingMoreThanAvailableTakesWhatIsThereAndWaitsForTheRest) {
  nn_sem_t s = 2;
  std::atomic<bool> done{false};
  std::thread t([&] {
    nn_sem_sub(&s, 3);
    done.store(true);
  });
  // The two units are gone at once; the thread waits registered for the third.
  ASSERT_TRUE(wait_until([&] { return atomic_word(&s) == 0x10000u; }));
  EXPECT_FALSE(done.load());
  nn_sem_add(&s, 1);
  t.join();
  EXPECT_EQ(s, 0u);
}

TEST(NnSem, OneAddWakesSeveralWaitersAndOnlyOneTakesTheUnit) {
  nn_sem_t s = 0;
  std::atomic<int> taken{0};
  std::thread ts[3];
  for (auto& t : ts) t = std::thread([&] {
    nn_sem_sub(&s, 1);
    taken.fetch_add(1);
  });
  ASSERT_TRUE(wait_until([&] { return atomic_word(&s) == 0x30000u; }));
  nn_sem_add(&s, 1);
  ASSERT_TRUE(wait_until([&] { return taken.load() == 1; }));
  // The others register again and keep waiting.
  ASSERT_TRUE(wait_until([&] { return atomic_word(&s) == 0x20000u; }));
  EXPECT_EQ(taken.load(), 1);
  nn_sem_add(&s, 2);
  for (auto& t : ts) t.join();
  EXPECT_EQ(taken.load(), 3);
  EXPECT_EQ(s, 0u);
}

// The count a slow-path subtract leaves after it waited: the units it did not
// need stay available, and no waiter stays registered.
TEST(NnSem, SlowPathSubtractThatWaitedLeavesTheSurplus) {
  struct Case {
    uint32_t start;                // available when the subtract begins
    uint32_t amount;               // asked of the slow path
    std::vector<uint32_t> adds;    // each given once the waiter is registered
    uint32_t after;                // the whole word afterwards
  };
  const Case cases[] = {
      {0, 3, {5}, 2},        // one add that covers the rest and more
      {0, 1, {4}, 3},
      {1, 3, {1, 3}, 2},     // takes what is there, waits twice
      {2, 3, {1}, 0},        // exactly enough
      {0, 2, {1, 1, 7}, 7},  // the last add is not needed at all once the rest is in
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::Message() << "start " << c.start << " amount " << c.amount);
    nn_sem_t s = c.start;
    std::atomic<bool> done{false};
    std::thread t([&] {
      nn_sem_sub_slowpath(&s, c.amount);
      done.store(true);
    });
    uint32_t given = c.start;
    for (uint32_t a : c.adds) {
      if (given >= c.amount) {
        // Already satisfied: the subtract has returned or is about to.
        ASSERT_TRUE(wait_until([&] { return done.load(); }));
      } else {
        // Waiting, registered, with nothing available.
        ASSERT_TRUE(wait_until([&] { return atomic_word(&s) == 0x10000u; }));
        EXPECT_FALSE(done.load());
      }
      nn_sem_add(&s, a);
      given += a;
    }
    t.join();
    EXPECT_EQ(atomic_word(&s), c.after);
  }
}

}  // namespace
