/*
 * Drives a counting barrier through single phases, a generation wrap and hundreds of contended
 * phases, then checks one built by the library. Each arrival lowers the remaining count; the last
 * one reloads it from the participant count and advances the generation. Tests read the fields
 * plainly only when no other thread is using the barrier.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "nn_os.h"
#include "nn_sync.h"
#include "wait_until.h"

namespace {

// Remaining sits in the low half and generation in the high half, so three left in generation 1
// reads 0x00010003.
uint32_t word0(const nn_barrier_t& b) { return atomic_word(reinterpret_cast<const uint32_t*>(&b)); }

TEST(NnBarrier, ThirdArrivalReleasesAllAndOpensTheNextPhase) {
  nn_barrier_t b{3, 0, 3};
  std::atomic<int> returned{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i) ts.emplace_back([&] {
    EXPECT_EQ(nn_barrier_wait(&b), 0);
    returned.fetch_add(1);
  });
  ASSERT_TRUE(wait_until([&] { return word0(b) == 1u; }));  // remaining 1, generation 0
  // Gives a waiter released too early time to show up in returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(returned.load(), 0);
  EXPECT_EQ(nn_barrier_wait(&b), 0);
  for (auto& t : ts) t.join();
  EXPECT_EQ(returned.load(), 2);
  EXPECT_EQ(b.remaining, 3);
  EXPECT_EQ(b.generation, 1);
  EXPECT_EQ(b.participants, 3);
}

TEST(NnBarrier, SingleParticipantPassesAndGenerationWraps) {
  // The 16-bit generation steps from 0xffff to 0, and the lone arrival must still pass.
  nn_barrier_t b{1, 0xffff, 1};
  EXPECT_EQ(nn_barrier_wait(&b), 0);
  EXPECT_EQ(b.remaining, 1);
  EXPECT_EQ(b.generation, 0);
  EXPECT_EQ(nn_barrier_wait(&b), 0);
  EXPECT_EQ(b.generation, 1);
}

// N threads meet many times; after phase k every thread has finished phase k.
TEST(NnBarrier, NThreadsStayInStep) {
  constexpr int kThreads = 6;
  constexpr int kPhases = 300;
  nn_barrier_t b{kThreads, 0, kThreads};
  std::atomic<int> arrivals[kPhases] = {};
  std::atomic<int> errors{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) ts.emplace_back([&] {
    for (int k = 0; k < kPhases; ++k) {
      arrivals[k].fetch_add(1);
      nn_barrier_wait(&b);
      // Each thread counts itself before waiting, so a smaller count means someone was released
      // early.
      if (arrivals[k].load() != kThreads) errors.fetch_add(1);
    }
  });
  for (auto& t : ts) t.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(b.remaining, kThreads);
  EXPECT_EQ(b.generation, kPhases);
}

TEST(NnBarrier, VectorBarrierCountsTheWorkersAndTheCaller) {
  nn_barrier_t* raw = nullptr;
  kora::make_vector_barrier(&raw);
  std::unique_ptr<nn_barrier_t> b(raw);
  ASSERT_NE(b, nullptr);
  const int participants = nn_os_num_cwu_threads() + 1;
  EXPECT_EQ(b->participants, participants);
  EXPECT_EQ(b->remaining, participants);
  EXPECT_EQ(b->generation, 0);
}

}  // namespace
