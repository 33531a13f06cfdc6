// The run-list executors: the main executor (continue_execution_fast), which
// walks the main list in order on the executing thread, and the vector
// executor (continue_execution_vector_thread), which the vector workers run
// to claim vector entries one by one, strictly in list order.
//
// All their state is in the graph (Graph::ExecState): a run stops at an entry
// boundary (yield, abort, failure, completion) and a later call continues
// from resume_index and vec_claim_index.
//
// Counters: an entry starts when its wait counter reads 0 (acquire) and, once
// it has run, releases its signal counter: the main executor stores 0
// (release; it is the only writer of the counters main entries signal), the
// vector executor decrements atomically (several vector entries may release
// one counter). Waiting is by spinning with the processor's pause, never an
// RTOS wait.
//
// Every entry that runs leaves a trace record {start cycle, thread, end
// cycle, entry address}; slots are claimed by compare-exchange on the trace
// cursor, and a full trace drops records.
#include "graph/graph.h"

#ifdef KDU_FULL_GRAPH_OBJECT

#include "nn_os.h"
#include "platform/tolk.h"

namespace {

constexpr uint32_t kPauseCycles = 255;

inline uint32_t cycles_lo() { return uint32_t(tolk_read_pcycles()); }
inline uint32_t load_acquire(uint32_t volatile const* p) {
  return __atomic_load_n(const_cast<uint32_t const*>(p), __ATOMIC_ACQUIRE);
}
inline uint32_t flags_of(Graph::ExecState const& es) { return __atomic_load_n(&es.exec_flags, __ATOMIC_ACQUIRE); }

inline void trace_append(kora::OpTrace* trace, uint32_t start, uint32_t thread, uint32_t end, void const* entry) {
  OpTraceRecord* r = trace->claim();
  if (r == nullptr) return;
  r->w0 = start;
  r->w1 = thread;
  r->w2 = end;
  r->w3 = uint32_t(reinterpret_cast<uintptr_t>(entry));
}

// Makes the paused hardware threads re-read their counters at once. A host
// thread's pause ends by itself, so there is nothing to signal.
inline void unpause_all() {}

inline void release_vector_signal(uint32_t volatile* signal) {
  __atomic_sub_fetch(const_cast<uint32_t*>(signal), 1u, __ATOMIC_ACQ_REL);
}

// The failure of a vector entry run by a worker or by the main thread:
// worker_error and the flags word as exec_vec_worker sets them.
void vector_failure(Graph* g, GraphStatus st);

}  // namespace

extern "C" GraphStatus continue_execution_fast(Graph* g, uint32_t* stall) {
  Graph::ExecState& es = g->exec_state();
  const uint32_t thread = tolk_thread_get_id();
  RunListEntry const* const list = es.exec_list;
  RunListEntry const* e = list + es.resume_index;
  kora::OpTrace* const trace = es.optrace;
  const bool inline_vector = es.inline_vector != 0;
  GraphStatus last = 0;
  kora::Executable::FuncType fn = e->function;
  void const* arg = e->argument;
  // One cycle-counter read per entry: an entry that need not wait starts
  // when the entry before it ended.
  uint32_t start = cycles_lo();
  for (;;) {
    if (load_acquire(e->wait) != 0) {
      uint32_t now;
      for (;;) {
        if (inline_vector && kora::vector_run_ready_entry(g)) {
          // A vector entry ran on this thread; look again at once.
        } else {
          tolk_pause(kPauseCycles);
        }
        if (flags_of(es) != 0) goto stopped;  // stopped while waiting: this entry has not run
        now = cycles_lo();
        if (load_acquire(e->wait) == 0) break;
      }
      *stall += now - start;
      start = now;
    }
    {
      RunListEntry const* const next = e + 1;
      kora::Executable::FuncType const next_fn = next->function;
      void const* const next_arg = next->argument;
      uint32_t volatile* const signal = e->signal;
      __builtin_prefetch(e + 4);
      const GraphStatus st = fn(arg, g);
      const uint32_t end = cycles_lo();
      trace_append(trace, start, thread, end, e);
      if (signal != nullptr) __atomic_store_n(const_cast<uint32_t*>(signal), 0u, __ATOMIC_RELEASE);
      unpause_all();
      last = st;
      e = next;
      fn = next_fn;
      arg = next_arg;
      start = end;
      if (st != 0 || flags_of(es) != 0) break;  // stopped after an entry
    }
  }
stopped:
  if ((flags_of(es) & Graph::kFlagDone) == 0) es.resume_index = uint32_t(e - list);
  return last;
}

namespace {

// Claims and runs vector entries until none is left, one fails or the flags
// word is not 0. With wait clear it runs at most one entry, and only when the
// head entry is ready.
inline GraphStatus run_vector_entries(Graph* g, bool wait) {
  Graph::ExecState& es = g->exec_state();
  const uint32_t thread = tolk_thread_get_id();
  RunListEntry const* const list = es.vec_list;
  const uint32_t count = es.vec_list_count;
  kora::OpTrace* const trace = es.optrace;
  for (;;) {
    uint32_t i = __atomic_load_n(&es.vec_claim_index, __ATOMIC_ACQUIRE);
    if (i >= count) return 0;
    RunListEntry const* const e = list + i;
    if (load_acquire(e->wait) != 0) {
      if (!wait) return 0;
      bool ready = false;
      while (!ready) {
        tolk_pause(kPauseCycles);
        if (flags_of(es) != 0) return 0;
        if (__atomic_load_n(&es.vec_claim_index, __ATOMIC_ACQUIRE) != i) break;  // claimed by another worker
        ready = load_acquire(e->wait) == 0;
      }
      if (!ready) continue;
    }
    if (!__atomic_compare_exchange_n(&es.vec_claim_index, &i, i + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
      continue;
    __builtin_prefetch(e + 1);
    const uint32_t start = cycles_lo();
    const GraphStatus st = e->function(e->argument, g);
    const uint32_t end = cycles_lo();
    const uint32_t flags = flags_of(es);
    trace_append(trace, start, thread, end, e);
    release_vector_signal(e->signal);
    unpause_all();
    if (st != 0 || flags != 0 || !wait) return st;
  }
}

}  // namespace

extern "C" GraphStatus continue_execution_vector_thread(Graph* g) { return run_vector_entries(g, true); }

namespace kora {

bool vector_run_ready_entry(Graph* g) {
  Graph::ExecState& es = g->exec_state();
  const uint32_t before = __atomic_load_n(&es.vec_claim_index, __ATOMIC_ACQUIRE);
  if (before >= es.vec_list_count) return false;
  const GraphStatus st = run_vector_entries(g, false);
  if ((st & 0xFF) != 0) vector_failure(g, st);
  return __atomic_load_n(&es.vec_claim_index, __ATOMIC_ACQUIRE) != before;
}

}  // namespace kora

namespace {

void vector_failure(Graph* g, GraphStatus st) { Graph::vector_entry_failed(g, st); }

}  // namespace

#endif  // KDU_FULL_GRAPH_OBJECT
