// Fast paths of the mutex, semaphore and pipe: one atomic attempt (mutex,
// semaphore) or at most 128 attempts (pipe) before the slow path.
#include <cstring>

#include "nn_sync.h"
#include "os/nn_sync_atomic.h"
#include "platform/tolk.h"

using namespace kora::sync;

static_assert(sizeof(void*) != 4 || sizeof(nn_pipe_t) == 32, "pipe is eight words");
static_assert(sizeof(nn_barrier_t) == 8, "barrier is two words");

namespace {
constexpr int kPipeAttempts = 128;
constexpr uint32_t kMaxPause = 255;
}  // namespace

extern "C" {

void nn_mutex_lock_fastpath(nn_mutex_t* m) {
  uint32_t expected = 0;
  if (!cas(m, expected, 1)) nn_mutex_lock_slowpath(m);
}

void nn_mutex_unlock_fastpath(nn_mutex_t* m) {
  uint32_t expected = 1;
  if (!cas(m, expected, 0)) nn_mutex_unlock_slowpath(m);
}

int nn_mutex_trylock_fastpath(nn_mutex_t* m) {
  uint32_t expected = 0;
  return cas(m, expected, 1) ? 0 : 1;
}

uint64_t nn_sem_add_fastpath(nn_sem_t* s, uint32_t amount, uint32_t w0, uint32_t w1) {
  // One atomic add. Without registered waiters that is all; with waiters it
  // is exactly the slow path's add, after which the waiters are woken.
  const uint32_t now = __atomic_add_fetch(s, amount, __ATOMIC_SEQ_CST);
  if ((now >> 16) != 0) tolk_futex_wake(s, static_cast<int>(amount > 4 ? amount : 4));
  return make_pair(w0, w1);
}

uint64_t nn_sem_add_fastpath_withret(nn_sem_t* s, uint32_t amount, uint32_t w0, uint32_t w1) {
  return nn_sem_add_fastpath(s, amount, w0, w1);
}

void nn_sem_sub_fastpath(nn_sem_t* s, uint32_t amount) {
  uint32_t v = load(s);
  for (;;) {
    if ((amount & 0xffff) > (v & 0xffff)) {
      nn_sem_sub_slowpath(s, amount);
      return;
    }
    if (cas(s, v, v - amount)) return;
  }
}

void nn_pipe_send_multi_fastpath(nn_pipe_t* p, const void* items, uint32_t n) {
  if (n == 0) return;
  pair_word* reserve = pair_at(&p->free_slots);  // (free slots, writers' lock)
  uint64_t v = load_pair_owned(reserve);
  for (int attempt = 0;;) {
    if (n <= (low(v) & 0xffff) && high(v) == 0) {
      if (cas_pair(reserve, v, make_pair(low(v) - n, 1))) break;
      continue;  // the pair changed under us: try again at once
    }
    tolk_pause(kMaxPause);
    if (++attempt == kPipeAttempts) {
      nn_pipe_send_multi_slowpath(p, items, n);
      return;
    }
    v = load_pair(reserve);
  }
  copy_in(p, items, n);
  uint32_t lock = 1;
  if (!cas(&p->writers, lock, 0)) nn_mutex_unlock_slowpath(&p->writers);
  nn_sem_add_fastpath(&p->items, n, 0, 0);
}

void nn_pipe_recv_fastpath(nn_pipe_t* p, void* item) {
  pair_word* claim = pair_at(&p->items);  // (items, read index)
  uint64_t v = load_pair_owned(claim);
  for (int attempt = 0;;) {
    if ((low(v) & 0xffff) != 0) {
      const uint32_t index = high(v);
      // The slot is read before the claim: once the claim succeeds, another
      // receiver may give a free slot back before this one does, and a
      // sender may then write the slot just claimed. The claim succeeding
      // proves that nobody claimed (or freed) it between the read and now.
      const Item it = read_slot(slot(p, index));
      if (cas_pair(claim, v, make_pair(low(v) - 1, next_index(p, index)))) {
        std::memcpy(item, &it, sizeof(it));
        nn_sem_add_fastpath(&p->free_slots, 1, 0, 0);
        return;
      }
      continue;  // another receiver took that item: look again at once
    }
    nn_os_cpu_powernap();
    if (++attempt == kPipeAttempts) {
      nn_pipe_recv_slowpath(p, item);
      return;
    }
    v = load_pair(claim);
  }
}

void nn_os_cpu_powernap(void) {
  tolk_pause(kMaxPause);
  tolk_pause(kMaxPause);
}

}  // extern "C"
