// The vector worker pool and the work-item entry points.
#include "os/nn_os_pool.h"

#include <cstring>
#include <stdexcept>

#include "nn_os.h"
#include "nn_os_units.h"
#include "util/logging.h"

// Hands functions to threads that each hold a vector context, through one shared pipe; the free
// functions at the end forward to a single static pool. Whichever worker receives an item runs it,
// so a send for n workers is n equal copies. The result goes back through the item's optional
// completion record. The adjustable thread count decides how many copies are sent and, at zero,
// keeps items out of the pipe; it neither starts nor ends threads.
static constexpr char kLogUnit[] = "nn_os";

namespace kora {

namespace {

// Only the low byte counts: 0x100 is success, 0x101 a failure. The release store of busy publishes
// failed to a reader that acquires busy, and the record may vanish right after it, so nothing may
// touch done later.
void finish(BGExecutionReturn* done, int result) {
  __atomic_store_n(&done->failed, (result & 0xff) != 0 ? 1u : 0u, __ATOMIC_RELAXED);
  __atomic_store_n(&done->busy, 0u, __ATOMIC_RELEASE);
}

}  // namespace

// ---- VectorThread -----------------------------------------------------------

VectorThread::VectorThread(VectorThreadPool* pool) : pool_(pool) {
  tolk_thread_attr_t attr;
  tolk_thread_attr_init(&attr);
  attr.stack_size = kStackBytes;
  // The stack is part of this object, so the object must outlive its thread: join before
  // destroying it.
  attr.stack_addr = stack_;
  if (os_thread_create(&thread_, &attr, body, this) != 0) throw std::runtime_error("thread creation failed");
}

void VectorThread::join() {
  int status = 0;
  tolk_thread_join(thread_, &status);
}

void VectorThread::body(void* self) {
  nn_pipe_t& pipe = static_cast<VectorThread*>(self)->pool_->pipe();
  os_vector_acquire();
  for (;;) {
    VectorWorkItem item;
    nn_pipe_recv_fastpath(&pipe, &item);
    if (item.function == nullptr) break;
    const int result = item.function(item.argument, item.graph);
    if (item.done != nullptr) finish(item.done, result);
  }
  os_vector_release();
}

// ---- VectorThreadPool -------------------------------------------------------

VectorThreadPool::VectorThreadPool() : ring_(new unsigned char[kPipeCapacity * 16]()) {
  nn_pipe_init(&pipe_, ring_.get(), kPipeCapacity);
  uint32_t units = 0;
  os_get_vector_units(&units);
  max_threads_ = static_cast<int>(units);
  current_threads_ = max_threads_;
  try {
    // With the room reserved, push_back cannot throw after a thread has started, so each running
    // worker is in the list that stop_workers joins.
    workers_.reserve(units);
    for (uint32_t i = 0; i < units; ++i) workers_.push_back(std::make_unique<VectorThread>(this));
  } catch (...) {
    // The workers made so far run on this pool's pipe: end them before the
    // pipe and their objects go away.
    stop_workers();
    throw;
  }
}

VectorThreadPool::~VectorThreadPool() { stop_workers(); }

// A worker quits on its first null function, so one such item per worker ends them all. The count
// is the list's size, since lowering current_threads_ leaves the threads alive.
void VectorThreadPool::stop_workers() {
  const VectorWorkItem stop{nullptr, nullptr, nullptr, nullptr};
  for (size_t i = 0; i < workers_.size(); ++i) nn_pipe_send_multi_fastpath(&pipe_, &stop, 1);
  for (auto& w : workers_) w->join();
  workers_.clear();
}

int VectorThreadPool::num_threads() const { return __atomic_load_n(&current_threads_, __ATOMIC_ACQUIRE); }

// With a maximum of 4, values 0 to 4 are taken while 5 or -1 is logged and ignored. Once the count
// is 0, this call returns early and cannot raise it again.
void VectorThreadPool::set_max_threads(int n) {
  if (num_threads() <= 0) return;
  if (n < 0 || n > max_threads_) {
    NN_LOG("%s:60:ERROR:Invalid number of CWU thread config: %d. Must be less or equal to %d\n", n, max_threads_);
    return;
  }
  __atomic_store_n(&current_threads_, n, __ATOMIC_RELEASE);
}

void VectorThreadPool::reset_threads_for_test() { __atomic_store_n(&current_threads_, max_threads_, __ATOMIC_RELEASE); }

int VectorThreadPool::work_for_all(VectorWorkFn function, void* graph) {
  const int n = num_threads();
  if (n <= 0) return 0;
  std::vector<VectorWorkItem> items(static_cast<size_t>(n), VectorWorkItem{graph, function, nullptr, nullptr});
  nn_pipe_send_multi_fastpath(&pipe_, items.data(), static_cast<uint32_t>(n));
  return n;
}

// Does not set busy itself: a caller that polls the record must make it nonzero before the call,
// as vector_thread_execute does.
void VectorThreadPool::work_for_vector(const VectorOp& op, BGExecutionReturn* done) {
  if (num_threads() > 0) {
    const VectorWorkItem item{op.op, op.execute, op.graph, done};
    nn_pipe_send_multi_fastpath(&pipe_, &item, 1);
    return;
  }
  const int result = op.execute(op.op, op.graph);
  if (done != nullptr) finish(done, result);
}

// With 4 workers the op runs 5 times, the participant count make_vector_barrier would choose; with
// none it runs twice here. The record is set before the send because a worker may finish at once.
int VectorThreadPool::work_op_for_all(const VectorOp& op, BGExecutionReturn* busy) {
  __atomic_store_n(&busy->failed, 0u, __ATOMIC_RELAXED);
  __atomic_store_n(&busy->busy, 1u, __ATOMIC_RELEASE);
  const int n = num_threads();
  if (n > 0) {
    std::vector<VectorWorkItem> items(static_cast<size_t>(n), VectorWorkItem{op.op, op.execute, op.graph, busy});
    nn_pipe_send_multi_fastpath(&pipe_, items.data(), static_cast<uint32_t>(n));
  } else {
    finish(busy, op.execute(op.op, op.graph));
  }
  return op.execute(op.op, op.graph);
}

// ---- process-wide pool --------------------------------------------------------

VectorThreadPool& vector_thread_pool() {
  // Destroyed at unload (exit handlers), which ends and joins every worker.
  static VectorThreadPool pool;
  return pool;
}

namespace {
// The workers start when the library loads.
[[maybe_unused]] const bool kPoolStarted = (vector_thread_pool(), true);
}  // namespace

int os_work_for_all_vector_threads(VectorWorkFn function, void* graph) {
  return vector_thread_pool().work_for_all(function, graph);
}

void os_work_for_vector(const VectorOp& op, BGExecutionReturn* done) { vector_thread_pool().work_for_vector(op, done); }

int os_work_op_for_all_vector_threads(const VectorOp& op, BGExecutionReturn* busy) {
  return vector_thread_pool().work_op_for_all(op, busy);
}

// The record lives on this stack frame, so returning before busy clears would leave the worker
// writing to dead memory.
void vector_thread_execute(const VectorOp& op) {
  BGExecutionReturn done{1, 0};
  os_work_for_vector(op, &done);
  while (__atomic_load_n(&done.busy, __ATOMIC_ACQUIRE) != 0) nn_os_cpu_powernap();
}

}  // namespace kora

extern "C" {

int nn_os_num_cwu_threads(void) { return kora::vector_thread_pool().num_threads(); }

void nn_os_set_max_cwu_threads(int n) { kora::vector_thread_pool().set_max_threads(n); }

}  // extern "C"
