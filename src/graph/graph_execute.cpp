// One execution of a prepared graph: resource acquisition in lock order
// (VTCM, execution mutex, matrix unit), the counter restore, the vector
// workers, the main-list loop with its yields, and the release of every
// resource in reverse order on every exit path.
//
// An exception that escapes the run stops every executor and waits for the
// vector workers and the DMA before anything is given back; execute then
// reports 99 and the graph goes to state 5.
#include "graph/graph.h"

#ifdef KDU_FULL_GRAPH_OBJECT

#include <exception>

#include "alloc/fancy_allocator.h"
#include "nn_os.h"
#include "nn_os_units.h"
#include "os/nn_os_pool.h"
#include "platform/tolk.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "graph";

namespace {

constexpr uint32_t kPauseCycles = 255;

inline uint64_t timer_us() { return tolk_read_timer() * 10u / 192u; }
inline uint32_t addr_word(void const* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

// What a run holds besides the mutex and the matrix-unit lock (which a yield
// changes and which therefore live in the graph).
struct Graph::Resources {
  bool powered = false;
};

void Graph::stamp(uint64_t runevent::*field) {
  if (current_run_event_ < run_trace_.size()) run_trace_.storage[current_run_event_].*field = tolk_read_pcycles();
}

void Graph::record_time_check() {
  OpTraceRecord* r = optrace_.claim();
  if (r == nullptr) return;
  const uint64_t pc = tolk_read_pcycles();
  r->w0 = uint32_t(pc >> 32);
  r->w1 = uint32_t(timer_us());
  r->w2 = uint32_t(pc);
  r->w3 = 0;
}

GraphStatus Graph::execute() {
  exec_tid_ = tolk_thread_get_id();
  try {
    current_run_event_ = run_trace_.next;
    run_trace_.next = run_trace_.next + 1 >= run_trace_.size() ? 0 : run_trace_.next + 1;
    stamp(&runevent::execute_entry);
    __atomic_and_fetch(&es_.exec_flags, ~kFlagYield, __ATOMIC_ACQ_REL);
    return do_execute();
  } catch (std::exception const& e) {
    NN_LOG("%s:4614:ERROR:Exception during execution with %s\n", e.what());
    state_ = kError;
    return 99;
  }
}

void Graph::stop_and_drain() noexcept {
  __atomic_or_fetch(&es_.exec_flags, kFlagAbort, __ATOMIC_ACQ_REL);
  sync_vec_workers();
  dma_manager().wait_all();
  restore_pending_ = false;
}

GraphStatus Graph::do_execute() {
  if (options().init_cache_clean != 0) os_cleang();
  stamp(&runevent::vtcm_request);
  VtcmCacheInstance vtcm(vtcm_.vtcm);
  if (vtcm.error() != 0) {
    NN_LOG("%s:4782:ERROR:failed to vtcm acquire, cannot execute\n");
    return 24;
  }
  stamp(&runevent::vtcm_granted);
  nn_mutex_lock(&exec_mutex());
  mutex_held_ = true;
  ztu_held_ = false;
  Resources held;
  try {
    return run_with_vtcm(vtcm, held);
  } catch (...) {
    stop_and_drain();
    current_vtcm_ = nullptr;
    if (ztu_held_) {
      os_ztu_unlock(ztu_context_);
      ztu_held_ = false;
    }
    if (held.powered) nn_os_ztu_power_off(this);
    if (mutex_held_) {
      nn_mutex_unlock(&exec_mutex());
      mutex_held_ = false;
    }
    throw;
  }
}

GraphStatus Graph::run_with_vtcm(VtcmCacheInstance& vtcm, Resources& held) {
  dma_manager().reset();
  restore_counters_start();
  // The early exit: the restore is not left running, then the mutex goes.
  auto exit_a = [this](GraphStatus s) {
    restore_counters_wait();
    nn_mutex_unlock(&exec_mutex());
    mutex_held_ = false;
    return s;
  };
  if (state_ != kPrepared) {
    NN_LOG("%s:4797:ERROR:execute() when not in PREPARED state. state = %d\n", int(state_));
    return exit_a(8);
  }
  if (main_ops_.empty() && vector_ops_.empty() && !nn_os_mc_active()) return exit_a(21);
  make_debug_graphs_once();
  optrace_.reset_cursor();
  record_time_check();
  stamp(&runevent::setup_done);
  if (ztu_implicit_pwr_ctrl_) {
    if (nn_os_ztu_power_on(this) != 0) return exit_a(26);
    held.powered = true;
  }
  ztu_context_ = vtcm.data().context_id;
  if (!os_ztu_lock(&ztu_context_)) {
    NN_LOG("%s:4831:ERROR:failed to ztu acquire, cannot execute\n");
    if (held.powered) {
      nn_os_ztu_power_off(this);
      held.powered = false;
    }
    return exit_a(25);
  }
  ztu_held_ = true;
  stamp(&runevent::ztu_locked);
  fill_run_memory_context(vtcm);
  setup_apertures();

  __atomic_store_n(&es_.exec_flags, 0u, __ATOMIC_RELEASE);
  es_.resume_index = 0;
  worker_error_ = 0;
  __atomic_store_n(&worker_exception_, 0u, __ATOMIC_RELEASE);
  __atomic_store_n(&es_.vec_claim_index, 0u, __ATOMIC_RELEASE);
  // The stall detection starts with the main executor alone; the workers
  // join as they are sent.
  __atomic_store_n(&es_.executors, 1u, __ATOMIC_SEQ_CST);
  __atomic_store_n(&es_.waiting, 0u, __ATOMIC_SEQ_CST);
  __atomic_store_n(&es_.worker_slots, 0u, __ATOMIC_SEQ_CST);
  for (auto& w : es_.waits_on) __atomic_store_n(&w, nullptr, __ATOMIC_SEQ_CST);
  current_vtcm_ = &vtcm;
  restore_counters_wait();

  GraphStatus status = do_execute_outer();
  current_vtcm_ = nullptr;
  sync_vec_workers();
  if (worker_error_ != 0) status = worker_error_;
  if (__atomic_load_n(&worker_exception_, __ATOMIC_ACQUIRE) != 0) {
    // An op on a vector worker threw: the run ends as an escaped exception.
    status = 99;
    state_ = kError;
  }
  record_time_check();
  if (ztu_held_) {
    os_ztu_unlock(ztu_context_);
    ztu_held_ = false;
  }
  if (held.powered) {
    nn_os_ztu_power_off(this);
    held.powered = false;
  }
  stamp(&runevent::execute_exit);
  ++execution_count_;
  if (mutex_held_) {
    nn_mutex_unlock(&exec_mutex());
    mutex_held_ = false;
  }
  return status;
}

void Graph::fill_run_memory_context(VtcmCacheInstance const& vtcm) {
  run_mem_.tcm_base = vtcm.data().base;
  uint32_t mask = 0;
  for (int i = 0; i < 3; ++i)
    if (apertures_[i].created) mask |= 1u << i;
  run_mem_.aperture_mask = mask;
  auto* fa = dynamic_cast<fa::FancyAllocator*>(allocator());
  run_mem_.ddr_base = fa != nullptr ? fa->first_aperture_base() : 0;
  run_mem_.pool_records = fa != nullptr ? addr_word(fa->pool_table()) : 0;
  run_mem_.pool_record_count = fa != nullptr ? fa->pool_count() : 0;
}

void Graph::setup_apertures() {
  if (!options().enable_dlbc || dlbc_handle_ < 0) return;
  auto* fa = dynamic_cast<fa::FancyAllocator*>(allocator());
  for (int i = 0; i < 3; ++i) {
    Aperture& a = apertures_[i];
    if (a.created != 0 || a.id != 0) continue;
    a.base = fa != nullptr ? fa->aperture_base(unsigned(i)) : 0;
    a.size = fa != nullptr ? fa->aperture_size(unsigned(i)) : 0;
    if (a.base == 0 || a.size == 0) continue;
    if (a.buffer == 0) {
      void* buf = allocator()->tracked_aligned_alloc(256, a.size >> 8);
      if (buf == nullptr) continue;
      a.buffer = addr_word(buf);
      os_dcache_inv(buf, a.size >> 8);
    }
    if (dlbc_acquire_aperture(i, aperture_format(i))) {
      a.created = 1;
      run_mem_.aperture_mask |= 1u << i;
    } else {
      NN_LOG("%s:4861:ERROR:Error with creating aperture\n");
    }
  }
}

GraphStatus Graph::do_execute_outer() {
  if (options().cwu_threads != 0) nn_os_set_max_cwu_threads(options().cwu_threads);
  update_start_perfinfo();
  const unsigned sent = start_vec_workers_for_run();
  // No vector worker to run the vector list: the main thread runs its ready
  // entries while it waits.
  es_.inline_vector = (sent == 0 && es_.vec_list_count != 0) ? 1u : 0u;
  stamp(&runevent::workers_started);
  perf_delta_ = perfinfo();
  const GraphStatus status = do_execute_inner();
  perf_delta_ = perfinfo() - perf_delta_;
  stamp(&runevent::run_done);
  update_stop_perfinfo();
  return status;
}

GraphStatus Graph::do_execute_inner() {
  yield_time_ = 0;
  for (;;) {
    const uint64_t t0 = timer_us();
    const GraphStatus r = continue_execution_fast(this, &stall_cycles_);
    const uint32_t flags = exec_flags();
    if ((r & 0xFF) == 0 && (flags & kFlagDone) != 0) {
      execute_time_ = timer_us() - t0;
      dma_manager().wait_all();
      return r;
    }
    if ((flags & kFlagStalled) != 0 && (flags & kFlagDone) == 0) {
      NN_LOG("%s:4975:ERROR:execution stalled: every executor waits on a counter that none can release\n");
      __atomic_or_fetch(&es_.exec_flags, kFlagAbort, __ATOMIC_ACQ_REL);
      dma_manager().wait_all();
      return kStatusStalled;
    }
    if ((flags & kFlagYield) == 0) {
      if ((flags & kFlagAbort) != 0) {
        dma_manager().wait_all();
        return 102;
      }
      if ((r & 0xFF) != 101) {
        // The run has failed: the vector workers stop at their next entry
        // boundary instead of waiting for main entries that will not run.
        __atomic_or_fetch(&es_.exec_flags, kFlagAbort, __ATOMIC_ACQ_REL);
        dma_manager().wait_all();
        return r;
      }
      // A yield asked for by a run-list function: the workers must stop too.
      __atomic_or_fetch(&es_.exec_flags, kFlagYield, __ATOMIC_ACQ_REL);
    }
    const uint64_t t1 = timer_us();
    const GraphStatus y = do_yield();
    yield_time_ += timer_us() - t1;
    if ((y & 0xFF) != 0) {
      NN_LOG("%s:5117:ERROR:Graph did not yield and re-aquire resource successfully. Graph execution failure.\n");
      return y;
    }
  }
}

void Graph::vector_entry_failed(Graph* g, GraphStatus st) {
  NN_LOG("%s:4952:ERROR:Thread: %x:  Got error %d\n", unsigned(tolk_thread_get_id()), int(int8_t(st)));
  g->worker_error_ = int8_t(st);
  __atomic_store_n(&g->es_.exec_flags, kFlagWorkerFailed, __ATOMIC_RELEASE);
}

int Graph::exec_vec_worker(void* graph, void*) {
  auto* g = static_cast<Graph*>(graph);
  int result = 0;
  if (g->exec_flags() == 0) {
    GraphStatus r = 0;
    try {
      r = continue_execution_vector_thread(g);
    } catch (std::exception const& e) {
      NN_LOG("%s:4614:ERROR:Exception during execution with %s\n", e.what());
      __atomic_store_n(&g->worker_exception_, 1u, __ATOMIC_RELEASE);
      __atomic_store_n(&g->es_.exec_flags, kFlagWorkerFailed, __ATOMIC_RELEASE);
    }
    if ((r & 0xFF) != 0) {
      vector_entry_failed(g, r);
      result = int8_t(r);
    }
  }
  __atomic_sub_fetch(&g->es_.executors, 1u, __ATOMIC_SEQ_CST);
  __atomic_sub_fetch(&vec_workers_busy(), 1u, __ATOMIC_ACQ_REL);
  return result;
}

unsigned Graph::start_vec_workers() {
  // The workers count as executors of the run before they can start, so
  // that the main executor waiting alone is never taken for a stall while
  // they are on their way.
  const int threads = nn_os_num_cwu_threads();
  const uint32_t bound = threads > 0 ? uint32_t(threads) : 0u;
  __atomic_store_n(&es_.worker_slots, 0u, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&es_.executors, bound, __ATOMIC_SEQ_CST);
  const int n = kora::os_work_for_all_vector_threads(&Graph::exec_vec_worker, this);
  const uint32_t sent = n > 0 ? uint32_t(n) : 0u;
  if (sent > bound) __atomic_add_fetch(&es_.executors, sent - bound, __ATOMIC_SEQ_CST);
  if (sent < bound) __atomic_sub_fetch(&es_.executors, bound - sent, __ATOMIC_SEQ_CST);
  if (sent == 0) return 0;
  __atomic_add_fetch(&vec_workers_busy(), sent, __ATOMIC_ACQ_REL);
  return sent;
}

unsigned Graph::start_vec_workers_for_run() { return es_.vec_list_count != 0 ? start_vec_workers() : 0u; }

void Graph::sync_vec_workers() {
  while (__atomic_load_n(&vec_workers_busy(), __ATOMIC_ACQUIRE) != 0) tolk_pause(kPauseCycles);
}

void Graph::update_bkgrnd_worker_counts() {
  if (options().cwu_threads != 0) nn_os_set_max_cwu_threads(options().cwu_threads);
}

bool Graph::set_ztu_implicit_pwr_ctrl(bool on) {
  const bool old = ztu_implicit_pwr_ctrl_;
  ztu_implicit_pwr_ctrl_ = on;
  return old;
}

bool Graph::toggle_ztu_power(bool on) {
  if (!ztu_implicit_pwr_ctrl_) return true;
  if (on) return nn_os_ztu_power_on(this) == 0;
  nn_os_ztu_power_off(this);
  return true;
}

bool Graph::update_thread_priority() {
  if (nn_os_set_current_thread_priority(options().execution_priority) != 0) {
    NN_LOG("%s:8169:ERROR:Failed to set execution thread priority, aborting execute\n");
    return false;
  }
  return true;
}

// ---- op trace ---------------------------------------------------------------

namespace kora {

void OpTrace::resize(unsigned n) {
  const uint64_t records = uint64_t(n) * 4u;
  if (records * sizeof(OpTraceRecord) > 0xFFFFFFFFu) throw std::bad_alloc();
  std::unique_ptr<OpTraceRecord[]> fresh(new OpTraceRecord[size_t(records)]());
  buffer = std::move(fresh);
  end = buffer.get() + records;
  cursor.store(buffer.get(), std::memory_order_release);
}

void OpTrace::record(unsigned start, void const* key) {
  OpTraceRecord* r = claim();
  if (r == nullptr) return;
  r->w0 = start;
  r->w1 = tolk_thread_get_id();
  r->w2 = uint32_t(tolk_read_pcycles());
  r->w3 = addr_word(key);
}

GraphStatus OpTrace::record(unsigned start, void const* key, Graph& graph, GraphStatus status) {
  graph.op_trace().record(start, key);
  return status;
}

}  // namespace kora

#endif  // KDU_FULL_GRAPH_OBJECT
