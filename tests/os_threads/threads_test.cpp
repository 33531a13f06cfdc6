/*
 * Checks the host version of the RTOS calls and the thin OS layer on top of them: threads,
 * priorities, signals, futex, vector contexts, heap and registers. Thread tests pass a record to
 * the entry function, join the thread and then compare what it saw of itself. Failures are
 * injected through the tolk_test_ calls, which act on state shared by the process, so the tests
 * use up or put back what they set. The OS layer differs from the raw calls in that it chooses the
 * priority and name itself and turns a creation error into a log line and -1.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "nn_os.h"
#include "platform/tolk.h"
#include "wait_until.h"

namespace {

// ---- RTOS threads ------------------------------------------------------------

struct Seen {
  std::atomic<int> runs{0};
  std::atomic<tolk_thread_t> id{0};
  std::atomic<int> priority{-1};
  // A plain string: the new thread writes it and the test reads it only after the join, which
  // orders the two.
  std::string name;
};

// Runs on the new thread and reads name and priority through the public calls, so the test sees
// what the thread itself sees.
void record_and_return(void* p) {
  auto* s = static_cast<Seen*>(p);
  s->id.store(tolk_thread_get_id());
  s->name = tolk_thread_get_name(tolk_thread_get_id());
  int prio = 0;
  nn_os_get_current_thread_priority(&prio);
  s->priority.store(prio);
  s->runs.fetch_add(1);
}

void exit_with_status_9(void* p) {
  static_cast<Seen*>(p)->runs.fetch_add(1);
  // Ends the thread with a status of its own. An entry that simply returns gives the joiner 0.
  tolk_thread_exit(9);
}

TEST(TolkThreads, CreateRecordsNamePriorityAndGivesAHostStack) {
  tolk_thread_attr_t attr;
  tolk_thread_attr_init(&attr);
  std::strcpy(attr.name, "worker_x");
  attr.priority = 150;
  attr.stack_size = 4096;
  static char small_stack[4096];
  attr.stack_addr = small_stack;  // ignored
  Seen seen;
  tolk_thread_t t = 0;
  ASSERT_EQ(tolk_thread_create(&t, &attr, record_and_return, &seen), 0);
  EXPECT_NE(t, 0u);
  // 4096 bytes were asked for, but a smaller request is raised to the host minimum.
  EXPECT_EQ(tolk_test_thread_host_stack(t), TOLK_HOST_MIN_STACK);
  int status = -1;
  ASSERT_EQ(tolk_thread_join(t, &status), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(seen.runs.load(), 1);
  EXPECT_EQ(seen.id.load(), t);
  EXPECT_EQ(seen.name, "worker_x");
  EXPECT_EQ(seen.priority.load(), 150);
  EXPECT_STREQ(tolk_thread_get_name(t), "");  // gone after the join
  // The id is forgotten at the first join, so a second one must report an error.
  EXPECT_NE(tolk_thread_join(t, &status), 0);

  attr.stack_size = 3 * 1024 * 1024;  // larger than the minimum: kept
  ASSERT_EQ(tolk_thread_create(&t, &attr, record_and_return, &seen), 0);
  EXPECT_EQ(tolk_test_thread_host_stack(t), 3u * 1024 * 1024);
  ASSERT_EQ(tolk_thread_join(t, &status), 0);
}

TEST(TolkThreads, ExitStatusReachesTheJoiner) {
  tolk_thread_attr_t attr;
  tolk_thread_attr_init(&attr);
  Seen seen;
  tolk_thread_t t = 0;
  ASSERT_EQ(tolk_thread_create(&t, &attr, exit_with_status_9, &seen), 0);
  // Starts at 0, so the 9 below must have come from the exit call.
  int status = 0;
  ASSERT_EQ(tolk_thread_join(t, &status), 0);
  EXPECT_EQ(status, 9);
  EXPECT_EQ(seen.runs.load(), 1);
}

TEST(TolkThreads, IdsAreNonzeroAndDistinctForForeignThreadsToo) {
  const tolk_thread_t self = tolk_thread_get_id();
  EXPECT_NE(self, 0u);
  EXPECT_EQ(tolk_thread_get_id(), self);
  tolk_thread_t other = 0;
  // The temporary thread is joined in the same statement, so a plain variable is enough for the
  // result.
  std::thread([&] { other = tolk_thread_get_id(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, self);
}

TEST(TolkThreads, InjectedCreationFailure) {
  tolk_thread_attr_t attr;
  tolk_thread_attr_init(&attr);
  Seen seen;
  tolk_thread_t t = 0;
  // The injected code comes back unchanged from the raw call and affects one creation only. The
  // single run counted at the end shows that the failed attempt never called the entry.
  tolk_test_fail_next_thread_create(11);
  EXPECT_EQ(tolk_thread_create(&t, &attr, record_and_return, &seen), 11);
  ASSERT_EQ(tolk_thread_create(&t, &attr, record_and_return, &seen), 0);  // only the next one
  tolk_thread_join(t, nullptr);
  EXPECT_EQ(seen.runs.load(), 1);
}

// ---- OS-layer threads ------------------------------------------------------

TEST(OsThreads, CreatedThreadRunsAtPriority193UnderACycleCountName) {
  // Holds the cycle counter still while both threads are made. The name is built from its low 32
  // bits, so the two threads come out with the same one.
  tolk_test_set_pcycles(0x51234abcdull, 0);  // low 32 bits 0x1234abcd
  tolk_thread_attr_t attr;
  tolk_thread_attr_init(&attr);
  attr.priority = 100;
  attr.stack_size = 73728;
  Seen a, b;
  tolk_thread_t ta = 0, tb = 0;
  ASSERT_EQ(os_thread_create(&ta, &attr, record_and_return, &a), 0);
  ASSERT_EQ(os_thread_create(&tb, &attr, record_and_return, &b), 0);
  // Both names are fixed by now, so the counter can go back to normal before the joins.
  tolk_test_reset_pcycles();
  tolk_thread_join(ta, nullptr);
  tolk_thread_join(tb, nullptr);
  EXPECT_EQ(a.priority.load(), 193);
  EXPECT_EQ(a.name, "dunor_1234abcd");
  EXPECT_EQ(b.name, a.name);  // same cycle count, same name
  EXPECT_EQ(attr.priority, 100);  // the caller's attributes are not touched
}

TEST(OsThreads, FailedCreationLogsAndReturnsMinusOne) {
  tolk_thread_attr_t attr;
  tolk_thread_attr_init(&attr);
  Seen seen;
  tolk_thread_t t = 0;
  // The log prints the code in hexadecimal, so 0x2a appears as 2a, and the caller gets -1 in place
  // of the code.
  tolk_test_fail_next_thread_create(0x2a);
  testing::internal::CaptureStdout();
  EXPECT_EQ(os_thread_create(&t, &attr, record_and_return, &seen), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "os_tolk:365:ERROR:Can't create tolk thread ret=2a\n");
  EXPECT_EQ(seen.runs.load(), 0);
}

void wait_on_flag(void* p) {
  auto* flag = static_cast<std::atomic<bool>*>(p);
  while (!flag->load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

TEST(OsThreads, ReturnsOnlyOnceTheNewThreadRuns) {
  // The entry does not return before it is told to, yet creation has
  // returned: the handshake happens before the entry is called.
  std::atomic<bool> go{false};
  tolk_thread_attr_t attr;
  tolk_thread_attr_init(&attr);
  tolk_thread_t t = 0;
  // If creation waited for the entry to finish, this call would not return, because the flag is
  // set only on the next line.
  ASSERT_EQ(os_thread_create(&t, &attr, wait_on_flag, &go), 0);
  go.store(true);
  int status = -1;
  ASSERT_EQ(tolk_thread_join(t, &status), 0);
  EXPECT_EQ(status, 0);
}

// ---- priorities --------------------------------------------------------------

TEST(OsPriority, MainThreadPriorityClampsTheAdjustment) {
  // The base is 192 and the adjustment is limited to the range -5 to 5: 3 gives 195, 7 is cut to 5
  // and gives 197, and -9 becomes -5 and gives 187.
  const struct {
    int adjustment, priority;
  } cases[] = {{0, 192}, {7, 197}, {-9, 187}, {5, 197}, {-5, 187}, {3, 195}, {-1, 191}};
  for (const auto& c : cases) EXPECT_EQ(nn_os_get_main_thread_priority(c.adjustment), c.priority) << c.adjustment;
}

TEST(OsPriority, CurrentThreadPriorityUsesTheLow16Bits) {
  // Uses a thread of its own, so the changed priority ends with it and does not stay on the test's
  // main thread. The value 65686 has 150 in its low 16 bits.
  std::thread([] {
    EXPECT_EQ(nn_os_set_current_thread_priority(0x10000 + 150), 0);
    int p = 0;
    EXPECT_EQ(nn_os_get_current_thread_priority(&p), 0);
    EXPECT_EQ(p, 150);
    EXPECT_EQ(tolk_thread_get_priority(tolk_thread_get_id()), 150);
  }).join();
}

// ---- signals and futex -----------------------------------------------------

TEST(TolkSignal, TimedWaitTimesOutWith47) {
  tolk_signal_t s;
  tolk_signal_init(&s);
  uint32_t bits = 0xdead;
  EXPECT_EQ(tolk_signal_wait_timed(&s, 0x6, 1, &bits, 2000), TOLK_TIMEOUT);
  EXPECT_EQ(TOLK_TIMEOUT, 47);
  // A bit outside the mask does not end the wait, and a time-out of 0 makes the call a plain poll.
  tolk_signal_set(&s, 0x1);  // not in the mask
  EXPECT_EQ(tolk_signal_wait_timed(&s, 0x6, 1, &bits, 0), 47);
  tolk_signal_destroy(&s);
}

TEST(TolkSignal, AnyOrAllOfTheMask) {
  tolk_signal_t s;
  tolk_signal_init(&s);
  tolk_signal_set(&s, 0x4 | 0x1);
  uint32_t bits = 0;
  // The third argument is 1 for any bit of the mask and 0 for all of them. The bits returned are
  // limited to the mask: 0x5 is set, the mask is 0x6, so 0x4 comes back.
  EXPECT_EQ(tolk_signal_wait_timed(&s, 0x6, 1, &bits, TOLK_WAIT_FOREVER), 0);
  EXPECT_EQ(bits, 0x4u);
  EXPECT_EQ(tolk_signal_wait_timed(&s, 0x6, 0, &bits, 1000), 47);  // not all set
  // The wait above left bit 0x4 set, so adding 0x2 completes the mask. Bits stay set until they
  // are cleared explicitly.
  tolk_signal_set(&s, 0x2);
  EXPECT_EQ(tolk_signal_wait_timed(&s, 0x6, 0, &bits, 1000), 0);
  EXPECT_EQ(bits, 0x6u);
  tolk_signal_clear(&s, 0x6);
  EXPECT_EQ(tolk_signal_wait_timed(&s, 0x6, 1, &bits, 0), 47);
  tolk_signal_destroy(&s);
}

TEST(TolkSignal, UnlimitedWaitEndsWhenABitIsSet) {
  tolk_signal_t s;
  tolk_signal_init(&s);
  std::atomic<int> result{-1};
  uint32_t bits = 0;
  std::thread waiter([&] { result.store(tolk_signal_wait_timed(&s, 0x100, 1, &bits, TOLK_WAIT_FOREVER)); });
  // Gives the waiter time to enter the wait, so a time-out value mistaken for a short one would
  // show as an early result.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(result.load(), -1);  // the large time-out did not pass at once
  tolk_signal_set(&s, 0x100);
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(bits, 0x100u);
  tolk_signal_destroy(&s);
}

TEST(TolkFutex, WaitReturnsAtOnceOnAChangedWordAndWakeCountsWaiters) {
  uint32_t word = 5;
  // The word holds 5, not the expected 4, so the call returns at once without sleeping.
  EXPECT_EQ(tolk_futex_wait(&word, 4), 0);
  EXPECT_EQ(tolk_futex_wake(&word, 1), 0);  // nobody waits
  std::atomic<int> woken{0};
  // The word is checked again after each return, since coming back from a futex wait does not
  // prove that it changed.
  std::thread a([&] {
    while (atomic_word(&word) == 5) tolk_futex_wait(&word, 5);
    woken.fetch_add(1);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The word changes before any wake, so a thread that was not asleep yet sees 6 and does not go
  // to sleep on the old value.
  __atomic_store_n(&word, 6, __ATOMIC_SEQ_CST);
  int n = 0;
  // Wakes are repeated until the thread reports back. Their sum is at most 1 with a single waiter,
  // and may be 0 if the thread saw the new value without being woken.
  ASSERT_TRUE(wait_until([&] {
    n += tolk_futex_wake(&word, 8);
    return woken.load() == 1;
  }));
  a.join();
  EXPECT_LE(n, 1);
}

// ---- vector unit, heap, registers ----------------------------------------------

TEST(TolkCwu, LockRecordsTheHolderAndFailureIsInjectable) {
  std::thread([] {
    const tolk_thread_t self = tolk_thread_get_id();
    // Compared with a baseline, because other threads in the process may hold contexts as well.
    const uint32_t before = tolk_test_cwu_holders();
    EXPECT_EQ(tolk_cwu_lock(1), 0);
    EXPECT_EQ(tolk_test_cwu_held(self), 1);
    EXPECT_EQ(tolk_test_cwu_holders(), before + 1);
    EXPECT_EQ(tolk_cwu_unlock(), 0);
    EXPECT_EQ(tolk_test_cwu_held(self), 0);
    EXPECT_NE(tolk_cwu_unlock(), 0);  // not held
    // The failed lock returns the injected code and leaves the context not held. The next attempt
    // works again.
    tolk_test_fail_next_cwu_lock(3);
    EXPECT_EQ(tolk_cwu_lock(1), 3);
    EXPECT_EQ(tolk_test_cwu_held(self), 0);
    EXPECT_EQ(tolk_cwu_lock(1), 0);
    EXPECT_EQ(tolk_cwu_unlock(), 0);
  }).join();
}

TEST(TolkCwu, UnitCountInBits15To8) {
  const uint32_t saved = (tolk_cwu_get_units() >> 8) & 0xff;
  tolk_test_set_cwu_units(6);
  // Six units shifted up by eight bits give 0x600.
  EXPECT_EQ(tolk_cwu_get_units(), 0x600u);
  tolk_test_set_cwu_units(saved);
}

TEST(TolkHeap, InjectedFailures) {
  // The argument is the number of allocations that fail, so the third one succeeds.
  tolk_test_fail_next_malloc(2);
  EXPECT_EQ(tolk_malloc(16), nullptr);
  EXPECT_EQ(tolk_malloc(16), nullptr);
  void* p = tolk_malloc(16);
  ASSERT_NE(p, nullptr);
  std::memset(p, 1, 16);
  tolk_free(p);
}

TEST(TolkRegisters, PmuPacketCounterAndUserStatus) {
  EXPECT_EQ(tolk_pmu_set(5, 0x11223344u), 0);
  EXPECT_EQ(tolk_pmu_get(5), 0x11223344u);
  tolk_test_set_pmu(0, 77);
  EXPECT_EQ(tolk_pmu_get(0), 77u);
  EXPECT_EQ(tolk_test_get_pmu(5), 0x11223344u);
  // The first index past the end: writing is refused with an error, while reading gives 0.
  EXPECT_NE(tolk_pmu_set(TOLK_PMU_REGISTERS, 1), 0);
  EXPECT_EQ(tolk_pmu_get(TOLK_PMU_REGISTERS), 0u);
  tolk_test_reset_pmu();
  EXPECT_EQ(tolk_pmu_get(5), 0u);

  // Needs more than 32 bits, so a counter cut to one word would not compare equal.
  tolk_test_set_pktcount(0x123456789ull);
  EXPECT_EQ(tolk_read_pktcount(), 0x123456789ull);
  tolk_test_set_pktcount(0);

  tolk_write_usr(0x1c00);
  EXPECT_EQ(tolk_read_usr(), 0x1c00u);
  EXPECT_EQ(tolk_test_get_usr(), 0x1c00u);
  tolk_test_set_usr(0);
  EXPECT_EQ(tolk_read_usr(), 0u);
}

}  // namespace
