#pragma once
// The vector worker pool: one thread per vector unit, each holding a vector
// context for its whole life and running work items taken from one shared
// pipe. The process-wide pool is built when the library loads and torn down
// when it unloads.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kdu_export.h"
#include "nn_sync.h"
#include "platform/tolk.h"

namespace kora {

// A function run by a worker: function(argument, graph word of the item).
// The low byte of the result is the failure flag (0 success).
typedef int (*VectorWorkFn)(void* argument, void* graph);

// Completion record of one item: busy stays nonzero until the item has run;
// failed is then 1 when the low byte of the function's result was nonzero.
// The worker writes failed first, then busy.
struct BGExecutionReturn {
  uint32_t busy;
  uint32_t failed;
};

// Work item, the pipe's 16-byte item.
struct VectorWorkItem {
  void* argument;            // handed to the function
  VectorWorkFn function;     // 0 ends the worker
  void* graph;               // the op's graph for op items, else 0
  BGExecutionReturn* done;   // completion record, or 0
};
static_assert(sizeof(void*) != 4 || sizeof(VectorWorkItem) == 16, "work item is four words");

// An op as the pool runs it: its execute function, the op (the function's
// argument) and the op's graph, which a worker passes as the second argument.
struct VectorOp {
  VectorWorkFn execute;
  void* op;
  void* graph;
};

class VectorThreadPool;

class VectorThread {
 public:
  static constexpr size_t kStackBytes = 73728;

  // Starts the thread; throws std::runtime_error("thread creation failed").
  explicit VectorThread(VectorThreadPool* pool);
  VectorThread(const VectorThread&) = delete;
  VectorThread& operator=(const VectorThread&) = delete;

  void join();
  tolk_thread_t thread() const { return thread_; }

 private:
  static void body(void* self);

  VectorThreadPool* pool_;
  tolk_thread_t thread_ = 0;
  alignas(8) unsigned char stack_[kStackBytes];
};

class VectorThreadPool {
 public:
  static constexpr uint32_t kPipeCapacity = 2048;

  // One worker per vector unit that the OS layer reports; throws
  // std::runtime_error("thread creation failed") after stopping the workers
  // made so far.
  VectorThreadPool();
  ~VectorThreadPool();
  VectorThreadPool(const VectorThreadPool&) = delete;
  VectorThreadPool& operator=(const VectorThreadPool&) = delete;

  int num_threads() const;
  int max_threads() const { return max_threads_; }
  void set_max_threads(int n);
  // Sends {graph, function, 0, 0} to every current worker; the number sent.
  int work_for_all(VectorWorkFn function, void* graph);
  void work_for_vector(const VectorOp& op, BGExecutionReturn* done);
  // Marks *busy busy, sends {op, execute, graph, busy} to every current
  // worker (without workers runs the op and fills *busy), then runs the op
  // once more on the calling thread; that result.
  int work_op_for_all(const VectorOp& op, BGExecutionReturn* busy);

  size_t worker_count() const { return workers_.size(); }
  const VectorThread& worker(size_t i) const { return *workers_[i]; }
  nn_pipe_t& pipe() { return pipe_; }
  // Test hook: the current number of workers back to the maximum.
  void reset_threads_for_test();

 private:
  void stop_workers();

  nn_pipe_t pipe_;
  std::unique_ptr<unsigned char[]> ring_;
  std::vector<std::unique_ptr<VectorThread>> workers_;
  int max_threads_ = 0;
  int current_threads_ = 0;  // accessed atomically
};

// The process-wide pool.
VectorThreadPool& vector_thread_pool();

// Sends {graph, function, 0, 0} to every current worker; the number sent.
KDU_EXPORT int os_work_for_all_vector_threads(VectorWorkFn function, void* graph);
// With workers: sends {op, execute, graph, done} to the pool. Without: runs
// the op at once on the calling thread and fills the record (failed, then busy).
KDU_EXPORT void os_work_for_vector(const VectorOp& op, BGExecutionReturn* done);
// Runs the op through os_work_for_vector and returns once it has run.
KDU_EXPORT void vector_thread_execute(const VectorOp& op);
// Runs one op on every current worker and on the calling thread: busy is
// set to {1, 0}, every worker item names it as its completion record (each
// worker writes failed, then busy = 0; without workers the op runs here
// first and fills it); returns the result of the calling thread's run. The
// caller keeps busy alive until the workers are done with it.
KDU_EXPORT int os_work_op_for_all_vector_threads(const VectorOp& op, BGExecutionReturn* busy);

}  // namespace kora
