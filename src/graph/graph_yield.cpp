// Yield, continue and abort.
//
// A yield request (the VTCM release callback, request_yield, or a main-list
// function returning 101) stops both executors at the next entry boundary;
// do_yield then drains the vector workers and the DMA and, only when the
// compute-resource manager has a release pending, parks the run: the VTCM
// contents go to the DDR cache, the matrix unit, the apertures, the
// execution mutex and the VTCM are given back in that order, then VTCM,
// mutex and matrix unit are taken again, the contents restored and a yield
// record written. The run continues from resume_index (main list) and
// vec_claim_index (vector list), so no entry runs twice.
#include "graph/graph.h"

#ifdef KDU_FULL_GRAPH_OBJECT

#include "alloc/vtcm_wrapper.h"
#include "nn_os_units.h"
#include "platform/tolk.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "graph";

namespace {
inline uint64_t timer_us() { return tolk_read_timer() * 10u / 192u; }
}  // namespace

void Graph::request_yield() { __atomic_or_fetch(&es_.exec_flags, kFlagYield, __ATOMIC_ACQ_REL); }

void Graph::trigger_abort() { __atomic_or_fetch(&es_.exec_flags, kFlagAbort, __ATOMIC_ACQ_REL); }

void Graph::release_apertures_for_yield() {
  if (dlbc_handle_ < 0) return;
  for (int i = 0; i < 3; ++i) {
    Aperture& a = apertures_[i];
    if (a.id == 0) continue;
    dlbc_release_aperture(i);
    a.id = 0;
    a.created = 0;
  }
  run_mem_.aperture_mask = 0;
}

GraphStatus Graph::do_yield() {
  YieldProfileStat rec{};
  rec.yield_start = tolk_read_pcycles();
  sync_vec_workers();
  __atomic_and_fetch(&es_.exec_flags, ~kFlagYield, __ATOMIC_ACQ_REL);
  dma_manager().wait_all();
  if (!vtcm_release_requested(vtcm_)) {
    start_vec_workers_for_run();
    return 0;
  }

  rec.save_start = tolk_read_pcycles();
  vtcm_save_to_ddr_cache(vtcm_, dma_manager());
  if (ztu_held_) {
    os_ztu_unlock(ztu_context_);
    ztu_held_ = false;
  }
  release_apertures_for_yield();
  nn_mutex_unlock(&exec_mutex());
  mutex_held_ = false;
  if (current_vtcm_ != nullptr) current_vtcm_->release();
  rec.released = tolk_read_pcycles();

  {
    VtcmCacheInstance fresh(vtcm_.vtcm);
    if (current_vtcm_ != nullptr) {
      *current_vtcm_ = std::move(fresh);
    }
  }
  const int err = current_vtcm_ != nullptr ? current_vtcm_->error() : 0;
  if (err != 0) {
    NN_LOG("%s:5039:ERROR:VTCM cached re-acquire failed. Error = 0x%x\n", unsigned(err));
    return 24;
  }
  if (options().enable_dlbc && dlbc_handle_ >= 0) {
    for (int i = 0; i < 3; ++i) {
      Aperture& a = apertures_[i];
      if (a.base == 0 || a.size == 0 || a.buffer == 0) continue;
      if (dlbc_acquire_aperture(i, aperture_format(i))) {
        a.created = 1;
        run_mem_.aperture_mask |= 1u << i;
      } else {
        a.created = 0;
      }
    }
  }
  nn_mutex_lock(&exec_mutex());
  mutex_held_ = true;
  if (!os_ztu_lock(&ztu_context_)) {
    NN_LOG("%s:5059:ERROR:failed to ztu acquire after yield, cannot execute\n");
    return 25;
  }
  ztu_held_ = true;
  rec.relocked = tolk_read_pcycles();
  vtcm_restore_from_ddr_cache(vtcm_, dma_manager());
  rec.restored = tolk_read_pcycles();
  rec.release_cycles = rec.released - rec.yield_start;
  rec.away_cycles = rec.relocked - rec.released;
  rec.restore_cycles = rec.restored - rec.relocked;

  if (yield_exec_records_.empty() || execution_count_ > yield_exec_records_.back().execution_number)
    yield_exec_records_.push_back(YieldExecRecord{execution_count_, yield_queue_.next, 0});
  yield_exec_records_.back().last_slot = yield_queue_.next;
  yield_queue_.push(rec);

  start_vec_workers_for_run();
  return 0;
}

GraphStatus Graph::do_continue() {
  const uint64_t t0 = timer_us();
  const GraphStatus r = continue_execution_fast(this, &stall_cycles_);
  const uint32_t flags = exec_flags();
  if ((r & 0xFF) == 0 && (flags & kFlagDone) != 0) {
    execute_time_ = timer_us() - t0;
    return 0;
  }
  if ((flags & kFlagStalled) != 0) return kStatusStalled;
  if ((flags & kFlagYield) != 0) return 101;
  if ((flags & kFlagAbort) != 0) return 102;
  return r;
}

#endif  // KDU_FULL_GRAPH_OBJECT
