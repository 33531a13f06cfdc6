// Slow paths of the mutex and the semaphore: the parts that sleep on or wake
// the RTOS futex of the word.
#include <algorithm>

#include "nn_sync.h"
#include "os/nn_sync_atomic.h"
#include "platform/tolk.h"

using namespace kora::sync;

extern "C" {

void nn_mutex_lock_slowpath(nn_mutex_t* m) {
  for (;;) {
    // Mark the mutex contended; whoever releases it then wakes a waiter.
    uint32_t old = __atomic_exchange_n(m, 2u, __ATOMIC_SEQ_CST);
    if (old == 0) return;  // taken, held with value 2
    tolk_futex_wait(m, 2);
  }
}

void nn_mutex_unlock_slowpath(nn_mutex_t* m) {
  uint32_t old = __atomic_exchange_n(m, 0u, __ATOMIC_SEQ_CST);
  if (old > 1) tolk_futex_wake(m, 1);
}

uint64_t nn_sem_add_slowpath_withret(nn_sem_t* s, uint32_t amount, uint32_t w0, uint32_t w1) {
  uint32_t now = __atomic_add_fetch(s, amount, __ATOMIC_SEQ_CST);
  if ((now >> 16) != 0) tolk_futex_wake(s, static_cast<int>(std::max<uint32_t>(amount, 4)));
  return make_pair(w0, w1);
}

uint64_t nn_sem_add_slowpath(nn_sem_t* s, uint32_t amount) { return nn_sem_add_slowpath_withret(s, amount, 0, 0); }

void nn_sem_sub_slowpath(nn_sem_t* s, uint32_t amount) {
  constexpr uint32_t kWaiter = 0x10000;
  int32_t remaining = static_cast<int32_t>(amount);
  while (remaining > 0) {
    uint32_t v = load(s);
    const uint32_t available = v & 0xffff;
    if (available != 0) {
      const uint32_t take = std::min(static_cast<uint32_t>(remaining), available);
      if (cas(s, v, v - take)) remaining -= static_cast<int32_t>(take);
      continue;
    }
    // Nothing available: register as a waiter so that adders wake us.
    const uint32_t registered = v + kWaiter;
    if (!cas(s, v, registered)) continue;
    tolk_futex_wait(s, registered);
    v = load(s);
    while ((v & 0xffff) == 0) {
      tolk_futex_wait(s, v);
      v = load(s);
    }
    // Take one unit and deregister in one step.
    while (!cas(s, v, v - (kWaiter + 1))) {
      while ((v & 0xffff) == 0) {
        tolk_futex_wait(s, v);
        v = load(s);
      }
    }
    remaining -= 1;
  }
}

}  // extern "C"
