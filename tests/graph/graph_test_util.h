#pragma once
// Shared pieces of the graph tests: the test ops, the log they write, the
// fixture that resets every process-wide fake, and blob helpers built on the
// blob composer.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "blob_composer.h"
#include "graph/graph.h"

#ifdef KDU_FULL_GRAPH_OBJECT

#include "serialize/deserializer.h"
#include "tensor/tdefs_flat.h"

namespace graphtest {

// What a test op does when it runs (body word 0).
enum Kind : uint32_t {
  kStep = 0,          // logs itself; returns the status word
  kInput = 1,         // output 0 := graph input [param]
  kAddConst = 2,      // output 0 := input 0 + param (int32 elements)
  kOutput = 3,        // graph output [param] := input 0
  kThrow = 4,         // throws std::runtime_error
  kRaiseRelease = 5,  // the compute-resource fake raises a release request (with callback)
  kAbort = 6,         // the graph's trigger_abort (param 1: on the first run only)
  kYieldOnce = 7,     // returns 101 on its first run, then the status word
  kSpin = 8,          // busy-waits param microseconds, then logs itself
  kRequestYield = 9,  // the graph's request_yield
  kAwaitLogged = 10,  // waits (at most 10 s) until the op with id param has logged, then 2 ms more
};

// One run of a test op.
struct LogEntry {
  uint64_t id;
  uint32_t thread;
};

struct ExecLog {
  std::mutex mu;
  std::vector<LogEntry> entries;
  void add(uint64_t id, uint32_t thread) {
    std::lock_guard<std::mutex> l(mu);
    entries.push_back(LogEntry{id, thread});
  }
  bool has(uint64_t id) {
    std::lock_guard<std::mutex> l(mu);
    for (LogEntry const& e : entries)
      if (e.id == id) return true;
    return false;
  }
  std::vector<LogEntry> take() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<LogEntry> v;
    v.swap(entries);
    return v;
  }
};
ExecLog& exec_log();

// The op deserializer keys: "test::op" (the test op), "test::nop" (compiles to
// the no-op function; flag word 0x200), "test::nop_unflagged" (no-op function,
// flag word 0).
void register_test_ops();

// A test op record: {kind, status, param, flag word, n_in | n_out << 16},
// the input references, the output tensor records.
struct TestOpArgs {
  Kind kind = kStep;
  int32_t status = 0;
  uint32_t param = 0;
  uint32_t flags = 0;
  std::vector<Tensor const*> inputs;
  std::vector<Tensor const*> outputs;
};
blobc::OpEntry test_op(blobc::OpSpec blob_desc, TestOpArgs args);
blobc::OpEntry step_op(uint64_t id, int wait, int signal, bool vector, int32_t status = 0, uint32_t spin_us = 0);
blobc::OpEntry nop_op(uint64_t id, char const* name = "test::nop");

// Resets every fake and the graph unit's process-wide state, registers the
// test ops and empties the log; cleans up again afterwards.
class GraphTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A graph loaded from the words (prepared blob).
  std::unique_ptr<Graph> load(std::vector<uint32_t> const& blob, std::vector<optionpair> const& options = {});
  // The error text the last load left in its stream (null when none).
  char const* last_error() const { return last_error_; }

 private:
  char const* last_error_ = nullptr;
};

// The thread identity word of the calling thread.
uint32_t this_thread_word();

}  // namespace graphtest

#endif  // KDU_FULL_GRAPH_OBJECT
