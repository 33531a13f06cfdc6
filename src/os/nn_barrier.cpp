// The vector barrier: remaining arrivals and generation share one word, so
// that an arrival and the release of a phase are each one compare-and-swap.
#include "nn_os.h"
#include "nn_sync.h"
#include "os/nn_sync_atomic.h"
#include "platform/tolk.h"

using namespace kora::sync;

extern "C" int nn_barrier_wait(nn_barrier_t* b) {
  typedef uint32_t __attribute__((may_alias)) barrier_word;
  barrier_word* word = reinterpret_cast<barrier_word*>(&b->remaining);
  uint32_t v = load(word);
  for (;;) {
    const uint32_t generation = v >> 16;
    if ((v & 0xffff) == 1) {
      // Last arrival: open the next phase and release the others.
      const uint32_t participants = __atomic_load_n(&b->participants, __ATOMIC_RELAXED);
      if (cas(word, v, (((generation + 1) & 0xffff) << 16) | participants)) {
        tolk_futex_wake(word, static_cast<int>(participants));
        return 0;
      }
      continue;
    }
    if (!cas(word, v, v - 1)) continue;
    // Waiters compare the generation, not the count: a late or spurious
    // wake-up sees the new phase and leaves.
    v = load(word);
    while ((v >> 16) == generation) {
      tolk_futex_wait(word, v);
      v = load(word);
    }
    return 0;
  }
}

namespace kora {

void make_vector_barrier(nn_barrier_t** out) {
  const uint16_t participants = static_cast<uint16_t>(nn_os_num_cwu_threads() + 1);
  *out = new nn_barrier_t{participants, 0, participants};
}

}  // namespace kora
