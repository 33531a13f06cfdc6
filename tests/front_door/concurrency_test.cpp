// The front door under several callers: networks deserialized, executed and
// torn down from several threads at once, executes of one graph through two
// network ids, teardowns racing executes of the same graph, and close racing
// everything. Every thread runs a fixed number of steps.
#include "front_util.h"

#ifdef KDU_FULL_GRAPH_OBJECT

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/ksv.h"
#include "wait_until.h"

namespace {

using namespace fronttest;
using Clock = std::chrono::steady_clock;

class Concurrency : public FrontDoorTest {};

TEST_F(Concurrency, NetworksRunFromSeveralThreadsWhileOthersAreTornDown) {
  ASSERT_EQ(rpc_open(), 0);
  const std::vector<uint32_t> blob = identity_blob({1, 4, 8, 32});
  constexpr int kThreads = 6;
  constexpr int kRounds = 4;
  constexpr int kExecutes = 5;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const uint32_t network = uint32_t(10 + t);
        Deserialized d = rpc_deserialize(blob, network, round % 2, {5, 5, 5, 5});
        if (d.status != 0) {
          ++failures;
          continue;
        }
        for (int k = 0; k < kExecutes; ++k) {
          const std::vector<uint8_t> data = pattern(1024, unsigned(t * 100 + round * 10 + k));
          ExecuteRequest x(d.graph_id, network, d.power_id, {data}, {1024});
          x.votes(round % 2, uint8_t(k % 2), uint8_t(k % 2), {4, 4, 4, 4});
          if (x.invoke() != 0 || x.out_data[0].bytes != data) ++failures;
        }
        if (rpc_teardown(d.graph_id, network, d.power_id, round % 2) != 0) ++failures;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::vector<Graph*> graphs;
  graph_registry::all_graphs(graphs);
  EXPECT_TRUE(graphs.empty());
  EXPECT_EQ(rpc_close(), 0);
}

TEST_F(Concurrency, OneGraphThroughTwoNetworkIdsKeepsEachCallersBuffers) {
  Deserialized d = rpc_deserialize(identity_blob({1, 16, 16, 16}), 21);
  ASSERT_EQ(d.status, 0);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (uint32_t network : {21u, 22u, 23u}) {
    threads.emplace_back([&, network] {
      for (int k = 0; k < 20; ++k) {
        const std::vector<uint8_t> data = pattern(4096, network * 1000 + unsigned(k));
        ExecuteRequest x(d.graph_id, network, d.power_id, {data}, {4096});
        if (x.invoke() != 0 || x.out_data[0].bytes != data) ++failures;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(rpc_teardown(d.graph_id, 21, d.power_id), 0);
}

TEST_F(Concurrency, TeardownWaitsForTheRunningExecute) {
  for (int round = 0; round < 3; ++round) {
    Deserialized d = rpc_deserialize(status_blob(0, 20000), 30);
    ASSERT_EQ(d.status, 0);
    std::atomic<bool> started{false};
    int32_t exec_result = 1;
    Clock::time_point teardown_end;
    std::thread runner([&] {
      ExecuteRequest x(d.graph_id, 30, d.power_id, {std::vector<uint8_t>(16)}, {16});
      started = true;
      exec_result = x.invoke();
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * round));
    const int32_t r = rpc_teardown(d.graph_id, 30, d.power_id);
    teardown_end = Clock::now();
    runner.join();
    EXPECT_EQ(r, 0);
    // Either the execute ran to its end before the graph went away, or it
    // came after the teardown and found nothing.
    if (exec_result == 0) {
      EXPECT_LE(last_status_op_end(), teardown_end);
    } else {
      EXPECT_EQ(exec_result, -1);
    }
  }
}

// While a teardown waits for a running execute, a second execute with votes
// through the same power id (another network id of the same graph) is
// refused before it votes, and so is a second teardown; the first teardown
// then completes once the running execute ends.
TEST_F(Concurrency, VoteOnAPowerIdWhoseTeardownIsUnderWayIsRefused) {
  arm_status_op_hold();
  Deserialized d = rpc_deserialize(status_blob(0, kStatusOpHoldsOnce), 30);
  ASSERT_EQ(d.status, 0);
  void* client = reinterpret_cast<void*>(uintptr_t(d.power_id));
  int32_t first = 1, teardown = 1;
  std::thread runner([&] {
    ExecuteRequest x(d.graph_id, 30, d.power_id, {std::vector<uint8_t>(16)}, {16});
    first = x.invoke();
  });
  ASSERT_TRUE(wait_until([] { return status_op_holding(); }));
  std::thread tearer([&] { teardown = rpc_teardown(d.graph_id, 30, d.power_id); });
  const bool retiring = wait_until([&] { return dunor::power_id_retiring_for_test(d.power_id); });
  EXPECT_TRUE(retiring);
  const size_t votes_before = ksv_test_requests(client, KSV_REQUEST_DCVS_V3).size();
  std::atomic<bool> second_done{false};
  int32_t second = 1;
  std::thread voter([&] {
    ExecuteRequest x(d.graph_id, 31, d.power_id, {std::vector<uint8_t>(16)}, {16});
    x.votes(0, 1, 1, {5, 5, 5, 5});
    second = x.invoke();
    second_done = true;
  });
  // The second execute either ends (refused) or gets as far as its vote.
  EXPECT_TRUE(wait_until(
      [&] { return second_done.load() || ksv_test_requests(client, KSV_REQUEST_DCVS_V3).size() != votes_before; }));
  const size_t votes_after = ksv_test_requests(client, KSV_REQUEST_DCVS_V3).size();
  // A second teardown of the id is refused at once, not queued behind the first.
  std::atomic<bool> again_done{false};
  int32_t again = 1;
  std::thread tearer_again([&] {
    again = rpc_teardown(d.graph_id, 30, d.power_id);
    again_done = true;
  });
  EXPECT_TRUE(wait_until([&] { return again_done.load(); }));
  release_status_op();
  tearer_again.join();
  voter.join();
  runner.join();
  tearer.join();
  EXPECT_EQ(second, -1);
  EXPECT_EQ(votes_after, votes_before) << "a vote through a power id being torn down";
  EXPECT_EQ(again, -1);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(teardown, 0);
  EXPECT_FALSE(dunor::power_id_known_for_test(d.power_id));
}

TEST_F(Concurrency, ExecutesRacingTeardownOfTheirGraphNeverUseItAfterward) {
  Deserialized d = rpc_deserialize(status_blob(0, 200), 40);
  ASSERT_EQ(d.status, 0);
  std::atomic<int> bad{0};
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (uint32_t network : {40u, 41u, 42u}) {
    threads.emplace_back([&, network] {
      for (int k = 0; k < 30; ++k) {
        ExecuteRequest x(d.graph_id, network, d.power_id, {std::vector<uint8_t>(16)}, {16});
        x.votes(0, 1, 1, {5, 5, 5, 5});
        const int32_t r = x.invoke();
        if (r == 0) {
          ++ok;
        } else if (r != -1) {
          ++bad;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(rpc_teardown(d.graph_id, 40, d.power_id), 0);
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  // After the teardown the power id's client never votes again.
  const size_t votes = ksv_test_requests(reinterpret_cast<void*>(uintptr_t(d.power_id)), 12).size();
  ExecuteRequest x(d.graph_id, 40, d.power_id, {std::vector<uint8_t>(16)}, {16});
  x.votes(0, 1, 1, {5, 5, 5, 5});
  EXPECT_EQ(x.invoke(), -1);
  EXPECT_EQ(ksv_test_requests(reinterpret_cast<void*>(uintptr_t(d.power_id)), 12).size(), votes);
}

TEST_F(Concurrency, CloseWaitsForOperationsInProgress) {
  ASSERT_EQ(rpc_open(), 0);
  const std::vector<uint32_t> blob = status_blob(0, 500);
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 6; ++round) {
        const uint32_t network = uint32_t(60 + t);
        Deserialized d = rpc_deserialize(blob, network);
        if (d.status != 0) {
          ++failures;
          continue;
        }
        ExecuteRequest x(d.graph_id, network, d.power_id, {std::vector<uint8_t>(16)}, {16});
        if (x.invoke() != 0) ++failures;
        if (rpc_teardown(d.graph_id, network, d.power_id) != 0) ++failures;
      }
    });
  }
  std::thread closer([&] {
    for (int k = 0; k < 10 && !done; ++k) {
      if (rpc_close() != 0 || rpc_open() != 0) ++failures;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  for (std::thread& th : threads) th.join();
  done = true;
  closer.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(rpc_close(), 0);
}

}  // namespace

#endif  // KDU_FULL_GRAPH_OBJECT
