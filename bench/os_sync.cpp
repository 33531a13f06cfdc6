// Costs of the user-space synchronisation objects.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "nn_sync.h"

namespace {

// Sixteen bytes an item, so the rings of 2048 items below take 32 KiB.
struct Item {
  uint32_t w[4];
};

void BM_MutexLockUnlock(benchmark::State& state) {
  nn_mutex_t m = 0;
  for (auto _ : state) {
    nn_mutex_lock(&m);
    // Makes the compiler keep the locked value of m, so the pair cannot be folded away.
    benchmark::DoNotOptimize(m);
    nn_mutex_unlock(&m);
  }
}
BENCHMARK(BM_MutexLockUnlock);

void BM_SemAddSub(benchmark::State& state) {
  nn_sem_t s = 0;
  for (auto _ : state) {
    // Adding first leaves a count of 1 for the subtraction, which therefore never waits.
    nn_sem_add(&s, 1);
    nn_sem_sub(&s, 1);
  }
  benchmark::DoNotOptimize(s);
}
BENCHMARK(BM_SemAddSub);

// Send and receive of one item on the same thread: the uncontended fast paths.
void BM_PipeSendRecvOneThread(benchmark::State& state) {
  std::vector<Item> ring(2048);
  alignas(8) nn_pipe_t p;
  nn_pipe_init(&p, ring.data(), 2048);
  Item in{{1, 2, 3, 4}}, out{};
  for (auto _ : state) {
    nn_pipe_send_multi_fastpath(&p, &in, 1);
    nn_pipe_recv_fastpath(&p, &out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PipeSendRecvOneThread);

// One producer thread sends single items; the benchmark thread receives them.
void BM_PipeTwoThreads(benchmark::State& state) {
  std::vector<Item> ring(2048);
  alignas(8) nn_pipe_t p;
  nn_pipe_init(&p, ring.data(), 2048);
  // The producer must send exactly as many items as the loop receives, or one side could wait
  // forever.
  const uint64_t total = state.max_iterations;
  std::thread producer([&] {
    Item it{{0, 0, 0, 0}};
    for (uint64_t k = 0; k < total; ++k) {
      // Wraps modulo 2^32 just as expect does, so long runs still compare equal.
      it.w[0] = static_cast<uint32_t>(k);
      nn_pipe_send_multi_fastpath(&p, &it, 1);
    }
  });
  Item out{};
  uint32_t expect = 0;
  bool in_order = true;
  for (auto _ : state) {
    nn_pipe_recv_fastpath(&p, &out);
    // A mismatch is only recorded: leaving early would strand the producer on a full ring.
    in_order &= out.w[0] == expect++;
  }
  // The thread uses p and ring by reference, so it must end before they are destroyed.
  producer.join();
  if (!in_order) state.SkipWithError("items out of order");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PipeTwoThreads)->UseRealTime();

}  // namespace
