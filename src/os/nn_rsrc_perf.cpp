// Matrix-unit power voter (see nn_rsrc_perf.h).
#include "os/nn_rsrc_perf.h"

#include <cstring>

#include "nn_os_units.h"
#include "platform/ksv.h"
#include "util/logging.h"

// Keeps the matrix unit powered while votes are held and turns it off after a delay once the last
// vote is gone. rsrc_perf_event counts votes and clients under the state's lock, sends the
// power-on request itself and signals a voter thread, which does the delayed power-off. The voter
// starts on demand at an event and is stopped when the last client leaves. The delay is atomic and
// is changed without the lock.
static constexpr char kLogUnit[] = "nn_rsrc_perf";

namespace {

constexpr uint32_t kWaitMask = 1 | 2 | 4 | 8;
// Join results that count as a clean end of the thread.
constexpr int kJoinAlreadyEnded = 30;

// Builds and sends the matrix-unit power request (type 14).
int send_ztu_power(void* power_ctx, bool on) {
  uint8_t req[KSV_POWER_REQUEST_BYTES];
  // Zeroed first so that the bytes not set below do not carry stack contents into the request.
  std::memset(req, 0, sizeof(req));
  req[0] = KSV_REQUEST_ZTU;
  req[8] = 1;
  req[9] = on ? 1 : 0;
  return KSV_power_set(power_ctx, req);
}

void reset_fields(RsrcPerfState* st) {
  st->vote_count = 0;
  st->clients = 0;
  st->powered = false;
  st->started = false;
  st->thread = 0;
  std::memset(&st->signal, 0, sizeof(st->signal));
  st->stack = nullptr;
  st->power_ctx = st;
  st->lock = 0;
  st->off_delay_us.store(RSRC_PERF_DEFAULT_OFF_DELAY_US);
}

// The timeout is the whole countdown: the count-zero signal sets it to the off delay, and another
// signal without that bit sets it back to waiting for ever. A vote that arrives during the delay
// thus cancels the pending power-off.
void voter_main(void* arg) {
  RsrcPerfState* st = static_cast<RsrcPerfState*>(arg);
  uint64_t timeout = TOLK_WAIT_FOREVER;
  for (;;) {
    uint32_t bits = 0;
    int r = tolk_signal_wait_timed(&st->signal, kWaitMask, 1, &bits, timeout);
    if (r == TOLK_TIMEOUT) {
      // Must not block here: rsrc_perf_event holds this lock while it joins the voter, so waiting
      // for it would deadlock. After a failed try the loop returns to the wait, where the exit
      // signal can reach it.
      if (nn_mutex_trylock(&st->lock) != 0) {
        // An event is being handled: look again after another delay.
        timeout = st->off_delay_us.load();
        continue;
      }
      if (st->vote_count == 0 && st->powered) {
        int pr = rsrc_perf_power_off();
        timeout = TOLK_WAIT_FOREVER;
        if (pr != 0) NN_LOG("%s:122:ERROR:ZEL_PERF: Unable to turn off ZTU\n");
      } else {
        NN_LOG("%s:130:ERROR:ZEL_PERF: Signal timeout but ztu vote count is not zero and/or ztu is off\n");
      }
      nn_mutex_unlock(&st->lock);
      continue;
    }
    if (r == 0 && bits != 0) {
      // Only the bits just read are cleared; a different one raised meanwhile stays set for the
      // next wait.
      tolk_signal_clear(&st->signal, bits);
      timeout = (bits & RSRC_PERF_SIG_COUNT_ZERO) != 0 ? st->off_delay_us.load() : TOLK_WAIT_FOREVER;
      if ((bits & RSRC_PERF_SIG_EXIT) != 0) tolk_thread_exit(0);
    }
  }
}

}  // namespace

RsrcPerfState* rsrc_perf_state() {
  static RsrcPerfState* st = [] {
    auto* s = new RsrcPerfState;
    reset_fields(s);
    return s;
  }();
  return st;
}

int rsrc_perf_set_ztu_power(void* power_ctx, bool on) {
  int r = send_ztu_power(power_ctx, on);
  if (r != 0) NN_LOG("%s:52:ERROR:ZEL_PERF: couldn't power ztu enable %d ret=%x\n\n", on ? 1 : 0, r);
  return r;
}

// Takes no lock: the voter and the callers of rsrc_perf_stop_voter already hold it. If the request
// fails, powered stays true. If only destroying the client fails, powered is already false, so a
// second call logs and returns 0.
int rsrc_perf_power_off() {
  RsrcPerfState* st = rsrc_perf_state();
  if (!st->powered) {
    NN_LOG("%s:75:ERROR:ZEL_PERF: trying to turn off ztu when it is already off\n");
    return 0;
  }
  int r = send_ztu_power(st->power_ctx, false);
  if (r != 0) {
    NN_LOG("%s:65:ERROR:ZEL_PERF: couldn't power off ztu ret=%x\n\n", r);
    return r;
  }
  st->powered = false;
  r = nn_os_destroy_client(st->power_ctx);
  if (r != 0) {
    NN_LOG("%s:71:ERROR:ZEL_PERF: cannot destroy context id ret=%x\n\n", r);
    return r;
  }
  return 0;
}

int rsrc_perf_start_voter() {
  RsrcPerfState* st = rsrc_perf_state();
  tolk_signal_init(&st->signal);
  st->stack = tolk_malloc(RSRC_PERF_STACK_BYTES);
  if (st->stack == nullptr) {
    NN_LOG("%s:166:ERROR:ZEL_PERF:Could not allocate thread stack\n");
    tolk_signal_destroy(&st->signal);
    return -1;
  }
  tolk_thread_attr_t attr;
  tolk_thread_attr_init(&attr);
  std::strncpy(attr.name, "ZEL_PERF", sizeof(attr.name) - 1);
  // The voter runs at the priority of the thread whose event started it.
  attr.priority = static_cast<uint16_t>(tolk_thread_get_priority(tolk_thread_get_id()));
  attr.stack_size = RSRC_PERF_STACK_BYTES;
  attr.stack_addr = st->stack;
  int r = tolk_thread_create(&st->thread, &attr, voter_main, st);
  if (r != 0) {
    NN_LOG("%s:183:ERROR:ZEL_PERF:Could not create voter thread:: %d\n", r);
    // Nothing runs on them: give the stack and the signal back.
    tolk_free(st->stack);
    st->stack = nullptr;
    tolk_signal_destroy(&st->signal);
    return r;
  }
  st->started = true;
  return 0;
}

int rsrc_perf_init() {
  RsrcPerfState* st = rsrc_perf_state();
  if (st->vote_count != 0) return 0;
  return rsrc_perf_start_voter();
}

// Called with the lock held. Power goes off first because the voter exits on its signal without
// looking at the power state; with votes still outstanding the unit stays on. The stack and the
// signal are released only after the join, since the thread uses both until it ends.
int rsrc_perf_stop_voter() {
  RsrcPerfState* st = rsrc_perf_state();
  if (st->vote_count == 0 && st->powered) {
    if (rsrc_perf_power_off() != 0) NN_LOG("%s:212:ERROR:ZEL_PERF: Unable to turn off ZTU\n");
  }
  tolk_signal_set(&st->signal, RSRC_PERF_SIG_EXIT);
  int status = 0;
  int jr = tolk_thread_join(st->thread, &status);
  if (st->stack != nullptr) {
    tolk_free(st->stack);
    st->stack = nullptr;
  } else {
    NN_LOG("%s:227:ERROR:ZEL_PERF: threadStack already NULL\n");
  }
  tolk_signal_destroy(&st->signal);
  st->started = false;
  st->thread = 0;
  return (jr == 0 || jr == kJoinAlreadyEnded) ? 0 : jr;
}

int rsrc_perf_event(RsrcPerfState* st, uint32_t event) {
  nn_mutex_lock(&st->lock);
  int result = 0;
  // The thread is marked started only when it really started (the start is
  // skipped while votes are outstanding, and may fail): a later stop must not
  // join a thread that does not exist, and its signal must not be used.
  if (!st->started) rsrc_perf_init();
  switch (event) {
    case RSRC_PERF_VOTE_ON:
      // Power may still be on from earlier votes: if the count falls from 1 to 0 and a new vote
      // comes within the delay, the count returns to 1 without a second power request.
      if (!st->powered) {
        if (st->vote_count != 0) {
          NN_LOG("%s:287:ERROR:ZEL_PERF: ztu should already be on                         when ztuVoteCounter is non-zero\n");
          result = 26;
          break;
        }
        int r = send_ztu_power(st->power_ctx, true);
        // A failed request leaves the vote uncounted, so the caller has no vote to withdraw.
        if (r != 0) {
          NN_LOG("%s:282:ERROR:ZEL_PERF: error power on ztu\n");
          result = r;
          break;
        }
        st->powered = true;
      }
      ++st->vote_count;
      if (st->started) tolk_signal_set(&st->signal, RSRC_PERF_SIG_VOTE_ON);
      break;
    case RSRC_PERF_VOTE_OFF:
      // A surplus vote-off is ignored, which keeps the count from dropping below zero.
      if (st->vote_count == 0) break;
      --st->vote_count;
      if (st->vote_count == 0 && st->started) tolk_signal_set(&st->signal, RSRC_PERF_SIG_COUNT_ZERO);
      break;
    case RSRC_PERF_ADD_CLIENT:
      ++st->clients;
      break;
    case RSRC_PERF_REMOVE_CLIENT: {
      if (st->clients == 0) {
        NN_LOG("%s:259:ERROR:ZEL_PERF: number of clients is less than 0 (%d)\n", 0);
      } else {
        --st->clients;
        // With two clients the first removal ends here; the second brings the count to 0 and goes
        // on to stop the voter.
        if (st->clients != 0) break;
      }
      if (!st->started) break;
      int r = rsrc_perf_stop_voter();
      if (r != 0) {
        NN_LOG("%s:265:ERROR:ZEL_PERF: error cleaning ZEL_PERF thread\n");
        result = r;
        break;
      }
      st->started = false;
      break;
    }
    default:
      break;
  }
  nn_mutex_unlock(&st->lock);
  return result;
}

// The voter reads the delay when it begins a countdown, so a new value does not shorten or extend
// a wait already running.
void set_ztu_power_off_delay(uint32_t microseconds) { rsrc_perf_state()->off_delay_us.store(microseconds); }

RsrcPerfSnapshot rsrc_perf_test_snapshot() {
  RsrcPerfState* st = rsrc_perf_state();
  nn_mutex_lock(&st->lock);
  RsrcPerfSnapshot s{st->vote_count, st->clients, st->powered, st->started, st->off_delay_us.load(), st->power_ctx};
  nn_mutex_unlock(&st->lock);
  return s;
}

void rsrc_perf_test_reset() {
  RsrcPerfState* st = rsrc_perf_state();
  nn_mutex_lock(&st->lock);
  if (st->started) {
    // Dropping the votes first lets rsrc_perf_stop_voter turn the power off, which it does only at
    // a count of zero.
    st->vote_count = 0;
    rsrc_perf_stop_voter();
  }
  nn_mutex_unlock(&st->lock);
  // Comes after the unlock because reset_fields overwrites the lock word as well.
  reset_fields(st);
}
