/*
 * Exercises the pool of vector worker threads, both the process-wide one and pools built inside a
 * test. Work goes through the pool's pipe to a worker, which calls the op with its argument and
 * graph and then reports in a BGExecutionReturn: failed says whether the low byte of the result
 * was nonzero, and busy drops to zero. With no usable workers the calling thread runs the op
 * itself. The test ops leave their traces in globals, so a test that counts runs clears g_runs
 * first and waits for it to reach the expected number before checking further.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "nn_os.h"
#include "nn_sync.h"
#include "os/nn_os_pool.h"
#include "platform/tolk.h"
#include "wait_until.h"

extern char** environ;

namespace {

// The worker count the tests expect: the value of the environment variable if it is set, else 4.
// Tests that need more workers than this skip themselves.
int expected_units() {
  const char* env = std::getenv("KDU_CWU_UNITS");
  return env != nullptr ? std::atoi(env) : 4;
}

class VectorPool : public testing::Test {
 protected:
  // The pool is shared by the whole process and a cap of zero cannot be lifted by the normal call,
  // so without this reset one test's cap would carry over into the next.
  void TearDown() override { kora::vector_thread_pool().reset_threads_for_test(); }
};

std::atomic<int> g_runs{0};
std::atomic<void*> g_last_graph{nullptr};
std::atomic<tolk_thread_t> g_last_thread{0};

// Returns its argument as an int, so a test picks the op's result through the pointer it passes.
// The count, graph and thread id go to globals because a plain function pointer carries no state
// of its own.
int count_run(void* argument, void* graph) {
  g_runs.fetch_add(1);
  g_last_graph.store(graph);
  g_last_thread.store(tolk_thread_get_id());
  return static_cast<int>(reinterpret_cast<uintptr_t>(argument));
}

TEST_F(VectorPool, OneWorkerPerVectorUnitEachHoldingAContext) {
  kora::VectorThreadPool& pool = kora::vector_thread_pool();
  const int units = expected_units();
  EXPECT_EQ(nn_os_num_cwu_threads(), units);
  EXPECT_EQ(pool.max_threads(), units);
  ASSERT_EQ(pool.worker_count(), static_cast<size_t>(units));
  for (size_t i = 0; i < pool.worker_count(); ++i) {
    const tolk_thread_t id = pool.worker(i).thread();
    // The worker takes its context as soon as it starts.
    EXPECT_TRUE(wait_until([id] { return tolk_test_cwu_held(id) == 1; })) << i;
    EXPECT_EQ(tolk_thread_get_priority(id), 193);
    // Searching from position 0 and expecting 0 tests for the prefix alone, as the rest of the
    // name varies.
    EXPECT_EQ(std::string(tolk_thread_get_name(id)).rfind("dunor_", 0), 0u);
  }
}

TEST_F(VectorPool, CapOutOfRangeIsRefusedWithAMessage) {
  const int units = expected_units();
  // The nearest refused values on either side of the range 0 to units. The cap must stay as it was
  // after both.
  for (int n : {units + 1, -1}) {
    testing::internal::CaptureStdout();
    nn_os_set_max_cwu_threads(n);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "nn_os:60:ERROR:Invalid number of CWU thread config: " + std::to_string(n) +
                  ". Must be less or equal to " + std::to_string(units) + "\n");
    EXPECT_EQ(nn_os_num_cwu_threads(), units);
  }
}

TEST_F(VectorPool, CapLimitsTheItemsSentToAllWorkers) {
  if (expected_units() < 2) GTEST_SKIP() << "needs two vector units";
  nn_os_set_max_cwu_threads(2);
  EXPECT_EQ(nn_os_num_cwu_threads(), 2);
  g_runs.store(0);
  int graph_word = 0;
  EXPECT_EQ(kora::os_work_for_all_vector_threads(count_run, &graph_word), 2);
  ASSERT_TRUE(wait_until([] { return g_runs.load() == 2; }));
  nn_pipe_t& pipe = kora::vector_thread_pool().pipe();
  // Only the low half has to be zero: idle workers waiting on the pipe are counted in the high
  // half.
  EXPECT_EQ(atomic_word(&pipe.items) & 0xffff, 0u);
  EXPECT_EQ(g_runs.load(), 2);
}

TEST_F(VectorPool, CapOfZeroSticks) {
  nn_os_set_max_cwu_threads(0);
  EXPECT_EQ(nn_os_num_cwu_threads(), 0);
  testing::internal::CaptureStdout();
  // With the cap at zero, neither a value that would otherwise be accepted nor one out of range
  // has any effect.
  nn_os_set_max_cwu_threads(2);
  nn_os_set_max_cwu_threads(100);  // ignored without a message
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(nn_os_num_cwu_threads(), 0);
  g_runs.store(0);
  EXPECT_EQ(kora::os_work_for_all_vector_threads(count_run, nullptr), 0);
  EXPECT_EQ(g_runs.load(), 0);
}

TEST_F(VectorPool, FailedFlagIsTheLowByteOfTheResult) {
  int graph_word = 0;
  const struct {
    uintptr_t result;
    uint32_t failed;
  } cases[] = {{0, 0}, {256, 0}, {101, 1}, {1, 1}, {0x1ff, 1}};
  for (const auto& c : cases) {
    // The flag starts at 7, which no run produces, so the value read back must have been written
    // by the worker. The record is on this stack frame, and waiting for busy to clear keeps it
    // alive while the worker still needs it.
    kora::BGExecutionReturn done{1, 7};
    kora::os_work_for_vector(kora::VectorOp{count_run, reinterpret_cast<void*>(c.result), &graph_word}, &done);
    ASSERT_TRUE(wait_until([&] { return atomic_word(&done.busy) == 0; }));
    EXPECT_EQ(atomic_word(&done.failed), c.failed) << c.result;
  }
}

TEST_F(VectorPool, VectorThreadExecuteRunsTheOpOnAWorkerWithItsGraph) {
  if (expected_units() < 1) GTEST_SKIP() << "needs a vector unit";
  kora::VectorThreadPool& pool = kora::vector_thread_pool();
  std::set<tolk_thread_t> workers;
  // The ids are collected first, so the last check can tell a worker from the calling thread.
  for (size_t i = 0; i < pool.worker_count(); ++i) workers.insert(pool.worker(i).thread());
  int graph_word = 0;
  g_runs.store(0);
  kora::vector_thread_execute(kora::VectorOp{count_run, nullptr, &graph_word});
  EXPECT_EQ(g_runs.load(), 1);  // returned only after the op ran
  EXPECT_EQ(g_last_graph.load(), &graph_word);
  EXPECT_EQ(workers.count(g_last_thread.load()), 1u);
}

TEST_F(VectorPool, WithoutWorkersTheOpRunsOnTheCallingThread) {
  nn_os_set_max_cwu_threads(0);
  int graph_word = 0;
  kora::BGExecutionReturn done{1, 0};
  g_runs.store(0);
  kora::os_work_for_vector(kora::VectorOp{count_run, reinterpret_cast<void*>(101), &graph_word}, &done);
  EXPECT_EQ(g_runs.load(), 1);
  // The op ran on this thread inside the call, so plain reads will do and there is nothing to wait
  // for.
  EXPECT_EQ(done.busy, 0u);
  EXPECT_EQ(done.failed, 1u);
  EXPECT_EQ(g_last_thread.load(), tolk_thread_get_id());
  EXPECT_EQ(g_last_graph.load(), &graph_word);
  // A null record is allowed: the op still runs and its result is dropped.
  kora::os_work_for_vector(kora::VectorOp{count_run, nullptr, &graph_word}, nullptr);  // no record
  EXPECT_EQ(g_runs.load(), 2);
  kora::vector_thread_execute(kora::VectorOp{count_run, nullptr, &graph_word});
  EXPECT_EQ(g_runs.load(), 3);
}

// One op on every worker and on the caller: the workers share the record,
// the caller's own run gives the result.
TEST_F(VectorPool, OneOpOnEveryWorkerAndOnTheCaller) {
  if (expected_units() < 2) GTEST_SKIP() << "needs two vector units";
  kora::VectorThreadPool& pool = kora::vector_thread_pool();
  nn_os_set_max_cwu_threads(2);
  int graph_word = 0;
  // Both workers write the shared record; the second may still do so after
  // the busy word is clear, so the record outlives the test.
  static kora::BGExecutionReturn busy;
  // The flag starts at 9, so the 1 checked below can only come from a run of the op.
  busy = {0, 9};
  g_runs.store(0);
  // The caller gets the whole int of its own run, 0x301, while the shared record keeps only
  // whether the low byte, here 1, is nonzero.
  EXPECT_EQ(kora::os_work_op_for_all_vector_threads(kora::VectorOp{count_run, reinterpret_cast<void*>(0x301), &graph_word},
                                                    &busy),
            0x301);
  ASSERT_TRUE(wait_until([] { return g_runs.load() == 3; }));  // two workers and the caller
  ASSERT_TRUE(wait_until([&] { return atomic_word(&busy.busy) == 0; }));
  EXPECT_EQ(atomic_word(&busy.failed), 1u);
  EXPECT_EQ(g_last_graph.load(), &graph_word);
  nn_pipe_t& p = pool.pipe();
  EXPECT_EQ(atomic_word(&p.items) & 0xffff, 0u);
  EXPECT_EQ(g_runs.load(), 3);

  // Without workers the op runs twice on the calling thread (both runs are
  // done when the call returns) and the record is filled.
  nn_os_set_max_cwu_threads(0);
  g_runs.store(0);
  // A result of 256 shows the same split from the other side: it is returned in full, yet failed
  // goes from 9 to 0.
  kora::BGExecutionReturn here{0, 9};
  EXPECT_EQ(kora::os_work_op_for_all_vector_threads(kora::VectorOp{count_run, reinterpret_cast<void*>(256), &graph_word},
                                                    &here),
            256);
  EXPECT_EQ(g_runs.load(), 2);
  EXPECT_EQ(here.busy, 0u);
  EXPECT_EQ(here.failed, 0u);
  EXPECT_EQ(atomic_word(&pool.pipe().items) & 0xffff, 0u);  // nothing was sent
}

// Counts the workers that have come out of the barrier. The last test step waits on it because the
// barrier is freed when the test ends, and no worker may still be inside by then.
std::atomic<int> g_left_barrier{0};

// The pointer handed to os_work_for_all_vector_threads arrives here as the first argument, not as
// the graph.
int wait_at_barrier(void* barrier, void*) {
  const int r = nn_barrier_wait(static_cast<nn_barrier_t*>(barrier));
  g_left_barrier.fetch_add(1);
  return r;
}

TEST_F(VectorPool, WorkersAndTheCallerMeetAtTheVectorBarrier) {
  nn_barrier_t* raw = nullptr;
  kora::make_vector_barrier(&raw);
  std::unique_ptr<nn_barrier_t> b(raw);
  g_left_barrier.store(0);
  for (int phase = 1; phase <= 3; ++phase) {
    // A worker that has taken an item blocks at the barrier, so it cannot take a second one in the
    // same phase, and each worker gets one. The caller then arrives as the remaining party and the
    // phase completes.
    EXPECT_EQ(kora::os_work_for_all_vector_threads(wait_at_barrier, b.get()), nn_os_num_cwu_threads());
    EXPECT_EQ(nn_barrier_wait(b.get()), 0);
    EXPECT_EQ(b->generation, phase);
  }
  // The workers may still be on their way out of the last phase.
  ASSERT_TRUE(wait_until([] { return g_left_barrier.load() == 3 * nn_os_num_cwu_threads(); }));
}

// A pool of its own, built and torn down inside the test.
class PrivatePool : public testing::Test {
 protected:
  // The unit count is in bits 15 to 8 of the value, so 0x300 means three. It is kept here because
  // the tests overwrite it for the whole process.
  void SetUp() override { saved_units_ = (tolk_cwu_get_units() >> 8) & 0xff; }
  void TearDown() override {
    tolk_test_set_cwu_units(saved_units_);
    // Clears an injected failure that was not used up, which would otherwise hit the next thread
    // created anywhere.
    tolk_test_fail_next_thread_create(0);
  }
  uint32_t saved_units_ = 0;
};

TEST_F(PrivatePool, DestructionEndsAndJoinsEveryWorkerEvenWithACapOfZero) {
  tolk_test_set_cwu_units(3);
  // A baseline rather than zero, since workers of the shared pool hold contexts too.
  const uint32_t holders = tolk_test_cwu_holders();
  std::vector<tolk_thread_t> ids;
  {
    kora::VectorThreadPool pool;
    ASSERT_EQ(pool.worker_count(), 3u);
    EXPECT_EQ(pool.num_threads(), 3);
    EXPECT_TRUE(wait_until([&] { return tolk_test_cwu_holders() == holders + 3; }));
    // Copied out now, because the worker objects are gone once the block ends.
    for (size_t i = 0; i < 3; ++i) ids.push_back(pool.worker(i).thread());
    // The cap limits how many workers get work, not how many exist, so the destructor still has
    // three threads to end.
    pool.set_max_threads(0);
    EXPECT_EQ(pool.num_threads(), 0);
  }
  // No wait is needed, as the destructor has joined the workers by now.
  EXPECT_EQ(tolk_test_cwu_holders(), holders);  // every worker gave its context back
  for (tolk_thread_t id : ids) {
    EXPECT_EQ(tolk_test_thread_host_stack(id), 0u);  // joined: the RTOS forgot it
    EXPECT_EQ(tolk_test_cwu_held(id), 0);
  }
}

TEST_F(PrivatePool, ZeroUnitsMeansNoWorkers) {
  tolk_test_set_cwu_units(0);
  kora::VectorThreadPool pool;
  EXPECT_EQ(pool.worker_count(), 0u);
  EXPECT_EQ(pool.num_threads(), 0);
  EXPECT_EQ(pool.work_for_all(count_run, nullptr), 0);
}

TEST_F(PrivatePool, CreationFailureThrowsAfterStoppingTheWorkersMadeSoFar) {
  tolk_test_set_cwu_units(3);
  const uint32_t holders = tolk_test_cwu_holders();
  // Two creations succeed and the third fails with code 9, so there are two running workers for
  // the constructor to stop before it throws.
  tolk_test_fail_thread_create_after(2, 9);
  testing::internal::CaptureStdout();
  try {
    kora::VectorThreadPool pool;
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "thread creation failed");
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "os_tolk:365:ERROR:Can't create tolk thread ret=9\n");
  // An unchanged count shows that the workers already started have given back their contexts.
  EXPECT_EQ(tolk_test_cwu_holders(), holders);
}

// The unit count is read from the environment before the pool starts at load.
TEST(VectorPoolStartUp, UnitCountComesFromTheEnvironment) {
  // If the variable is set, this run checks its own pool and returns without spawning, which also
  // keeps the child from starting a child of its own.
  const char* env = std::getenv("KDU_CWU_UNITS");
  if (env != nullptr) {
    // The child run below: the pool was built with the count given.
    EXPECT_EQ(nn_os_num_cwu_threads(), std::atoi(env));
    EXPECT_EQ(kora::vector_thread_pool().worker_count(), static_cast<size_t>(std::atoi(env)));
    return;
  }
  // The pool is already built in this process, so another count needs a fresh one. Inherited
  // GTEST_ variables are left out because they could change which tests the child runs or where it
  // reports.
  std::vector<std::string> env_strings{"KDU_CWU_UNITS=2"};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "GTEST_", 6) != 0) env_strings.emplace_back(*e);
  }
  std::vector<char*> child_env;
  // These pointers refer to the strings' own storage, so env_strings must not change from here
  // until the spawn. The array ends in a null pointer, as posix_spawn requires.
  for (auto& s : env_strings) child_env.push_back(s.data());
  child_env.push_back(nullptr);
  // Names the running test binary itself, whatever path it was started from.
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=VectorPoolStartUp.*";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, child_env.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit code means something only if the child ended normally and not by a signal. The test
  // program exits with zero when its tests pass.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
