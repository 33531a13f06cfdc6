// The run-list executors: the main executor (continue_execution_fast), which
// walks the main list in order on the executing thread, and the vector
// executor (continue_execution_vector_thread), which the vector workers run
// to claim vector entries one by one, strictly in list order.
//
// All their state is in the graph (Graph::ExecState): a run stops at an entry
// boundary (yield, abort, failure, completion) and a later call continues
// from resume_index and vec_claim_index.
//
// Stalls: an executor that has waited for a while checks whether every
// executor of the run waits on a counter that nobody can release any more; it
// then sets the stalled flag, which stops the run (see run_is_stalled).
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

// ---- stall detection ------------------------------------------------------
// Only the executors release counters. So when every executor of the run is
// waiting, none of them runs an entry, and each waits on a counter that is
// not 0, no counter can change any more: the run can never end. Each waiting
// executor publishes the counter it waits on; the check below is exact when
// the generation (changed at every start and end of a wait) is the same
// before and after it. All of it is on the waiting path only.

constexpr uint32_t kRoundsPerStallCheck = 32;
// The main executor's wait: after kRoundsBeforeSlowLooks rounds of one pause,
// kSlowLookPauses pauses per round.
constexpr uint32_t kRoundsBeforeSlowLooks = 32;
constexpr uint32_t kSlowLookPauses = 4;

inline void wait_begins(Graph::ExecState& es, unsigned slot, uint32_t volatile const* counter) {
  if (slot >= Graph::kStallSlots) return;  // not counted: it keeps the run from ever looking stalled
  __atomic_store_n(&es.waits_on[slot], counter, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&es.wait_generation, 1u, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&es.waiting, 1u, __ATOMIC_SEQ_CST);
}

inline void wait_ends(Graph::ExecState& es, unsigned slot) {
  if (slot >= Graph::kStallSlots) return;
  __atomic_add_fetch(&es.wait_generation, 1u, __ATOMIC_SEQ_CST);
  __atomic_sub_fetch(&es.waiting, 1u, __ATOMIC_SEQ_CST);
  __atomic_store_n(&es.waits_on[slot], nullptr, __ATOMIC_SEQ_CST);
}

// True when no executor of the run can make progress; then the stalled flag
// is set, which stops them all.
bool run_is_stalled(Graph* g, bool inline_vector) {
  Graph::ExecState& es = g->exec_state();
  const uint32_t generation = __atomic_load_n(&es.wait_generation, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&es.waiting, __ATOMIC_SEQ_CST) != __atomic_load_n(&es.executors, __ATOMIC_SEQ_CST))
    return false;
  for (unsigned i = 0; i < Graph::kStallSlots; ++i) {
    uint32_t volatile const* c = __atomic_load_n(&es.waits_on[i], __ATOMIC_SEQ_CST);
    if (c != nullptr && __atomic_load_n(const_cast<uint32_t const*>(c), __ATOMIC_SEQ_CST) == 0) return false;
  }
  if (inline_vector) {
    // The main executor also runs the vector list: its head must be stuck too.
    const uint32_t i = __atomic_load_n(&es.vec_claim_index, __ATOMIC_SEQ_CST);
    if (i < es.vec_list_count &&
        __atomic_load_n(const_cast<uint32_t const*>(es.vec_list[i].wait), __ATOMIC_SEQ_CST) == 0)
      return false;
  }
  if (__atomic_load_n(&es.wait_generation, __ATOMIC_SEQ_CST) != generation) return false;
  __atomic_or_fetch(&es.exec_flags, Graph::kFlagStalled, __ATOMIC_ACQ_REL);
  return true;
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
      wait_begins(es, 0, e->wait);
      uint32_t rounds = 0;
      for (;;) {
        if (inline_vector && kora::vector_run_ready_entry(g)) {
          // A vector entry ran on this thread; look again at once.
        } else {
          // A wait that has lasted a while looks at the counter less often:
          // every look takes the counter's cache line from the executor
          // that will release it.
          const uint32_t pauses = rounds < kRoundsBeforeSlowLooks ? 1u : kSlowLookPauses;
          for (uint32_t k = 0; k < pauses; ++k) tolk_pause(kPauseCycles);
        }
        if (flags_of(es) != 0) {
          wait_ends(es, 0);
          goto stopped;  // stopped while waiting: this entry has not run
        }
        if (load_acquire(e->wait) == 0) break;
        if (++rounds % kRoundsPerStallCheck == 0 && run_is_stalled(g, inline_vector)) {
          wait_ends(es, 0);
          goto stopped;
        }
      }
      wait_ends(es, 0);
      // The entry starts once its counter has been seen released.
      const uint32_t now = cycles_lo();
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

// Contention between vector workers. Every claim moves the cache lines of
// the claim index, the trace cursor, the trace records and the signalled
// counter to the claiming worker; on entries that take less time than those
// transfers, workers that take turns are slower than one worker alone. A
// worker that lost a claim has seen another claim the same entry: it backs
// off (doubling its pause up to kMaxBackoffPauses rounds) and stays off as
// long as the others claim at least kBusyClaims entries per back-off, so the
// worker that is running short entries keeps those lines. Entries that take
// longer than a back-off are claimed by every worker, as before. The claim
// itself, its order and what runs are unchanged; a back-off only delays this
// worker's next look, and it looks at the flags word after every round.
constexpr uint32_t kMaxBackoffPauses = 64;
constexpr uint32_t kBusyClaims = 2;

// False when the run stopped or no entry is left to claim.
inline bool back_off_after_lost_claim(Graph::ExecState& es, uint32_t seen, uint32_t count, uint32_t& backoff) {
  backoff = backoff == 0 ? 1 : (backoff * 2 > kMaxBackoffPauses ? kMaxBackoffPauses : backoff * 2);
  for (;;) {
    for (uint32_t k = 0; k < backoff; ++k) tolk_pause(kPauseCycles);
    if (flags_of(es) != 0) return false;
    const uint32_t now = __atomic_load_n(&es.vec_claim_index, __ATOMIC_ACQUIRE);
    if (now >= count) return false;
    if (now - seen < kBusyClaims) return true;
    seen = now;
  }
}

// Claims and runs vector entries until none is left, one fails or the flags
// word is not 0. With wait clear it runs at most one entry, and only when the
// head entry is ready.
inline GraphStatus run_vector_entries(Graph* g, bool wait, unsigned slot) {
  Graph::ExecState& es = g->exec_state();
  const uint32_t thread = tolk_thread_get_id();
  RunListEntry const* const list = es.vec_list;
  const uint32_t count = es.vec_list_count;
  kora::OpTrace* const trace = es.optrace;
  uint32_t backoff = 0;  // pauses of the last back-off after a lost claim
  for (;;) {
    uint32_t i = __atomic_load_n(&es.vec_claim_index, __ATOMIC_ACQUIRE);
    if (i >= count) return 0;
    RunListEntry const* const e = list + i;
    if (load_acquire(e->wait) != 0) {
      if (!wait) return 0;
      bool ready = false;
      uint32_t rounds = 0;
      wait_begins(es, slot, e->wait);
      while (!ready) {
        tolk_pause(kPauseCycles);
        if (flags_of(es) != 0) break;
        if (__atomic_load_n(&es.vec_claim_index, __ATOMIC_ACQUIRE) != i) break;  // claimed by another worker
        ready = load_acquire(e->wait) == 0;
        if (!ready && ++rounds % kRoundsPerStallCheck == 0 && run_is_stalled(g, false)) break;
      }
      wait_ends(es, slot);
      if (flags_of(es) != 0) return 0;
      if (!ready) continue;
    }
    if (!__atomic_compare_exchange_n(&es.vec_claim_index, &i, i + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      if (wait && !back_off_after_lost_claim(es, i, count, backoff)) return 0;
      continue;
    }
    backoff = 0;
    __builtin_prefetch(e + 1);
    const uint32_t start = cycles_lo();
    const GraphStatus st = e->function(e->argument, g);
    const uint32_t end = cycles_lo();
    const uint32_t flags = flags_of(es);
    trace_append(trace, start, thread, end, e);
    // A failed entry stops every executor before its counter lets a
    // dependant start on what it left unwritten; the caller then reports
    // the failure (the same flags value again).
    if ((st & 0xFF) != 0) __atomic_store_n(&es.exec_flags, Graph::kFlagWorkerFailed, __ATOMIC_RELEASE);
    release_vector_signal(e->signal);
    unpause_all();
    if (st != 0 || flags != 0 || !wait) return st;
  }
}

}  // namespace

extern "C" GraphStatus continue_execution_vector_thread(Graph* g) {
  // Slot 0 is the main executor's; a worker beyond the slots is not counted
  // as waiting, so its run is never taken for stalled.
  const unsigned slot = 1u + __atomic_fetch_add(&g->exec_state().worker_slots, 1u, __ATOMIC_ACQ_REL);
  return run_vector_entries(g, true, slot);
}

namespace kora {

bool vector_run_ready_entry(Graph* g) {
  Graph::ExecState& es = g->exec_state();
  const uint32_t before = __atomic_load_n(&es.vec_claim_index, __ATOMIC_ACQUIRE);
  if (before >= es.vec_list_count) return false;
  const GraphStatus st = run_vector_entries(g, false, Graph::kStallSlots);
  if ((st & 0xFF) != 0) vector_failure(g, st);
  return __atomic_load_n(&es.vec_claim_index, __ATOMIC_ACQUIRE) != before;
}

}  // namespace kora

namespace {

void vector_failure(Graph* g, GraphStatus st) { Graph::vector_entry_failed(g, st); }

}  // namespace

#endif  // KDU_FULL_GRAPH_OBJECT
