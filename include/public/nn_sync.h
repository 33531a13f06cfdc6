#pragma once
// User-space synchronisation objects: one-word mutex, one-word counting
// semaphore, bounded pipe of 16-byte items and the vector barrier. The fast
// paths are exported under their own names for op packages.
#include <cstdint>

#include "kdu_export.h"

extern "C" {

// 0 free, 1 held, 2 held with possible waiters.
typedef uint32_t nn_mutex_t;
// bits 15..0 available count, bits 31..16 registered waiters.
typedef uint32_t nn_sem_t;

// Eight words; words 0-1 and 2-3 are each updated as one 64-bit unit.
struct alignas(8) nn_pipe_t {
  nn_sem_t items;        // items waiting to be received
  uint32_t read_index;   // slot of the next item to receive
  nn_sem_t free_slots;   // empty slots
  nn_mutex_t writers;    // held while items are copied in
  uint32_t write_index;  // slot of the next item to send
  uint32_t unused;       // 0
  void* ring;            // capacity slots of 16 bytes
  uint32_t capacity;     // in slots
};

// Remaining arrivals and generation form one 32-bit word.
struct alignas(4) nn_barrier_t {
  uint16_t remaining;
  uint16_t generation;
  uint16_t participants;
};

KDU_EXPORT void nn_mutex_lock_fastpath(nn_mutex_t* m);
KDU_EXPORT void nn_mutex_unlock_fastpath(nn_mutex_t* m);
KDU_EXPORT int nn_mutex_trylock_fastpath(nn_mutex_t* m);  // 0 taken, 1 not free
KDU_EXPORT void nn_mutex_lock_slowpath(nn_mutex_t* m);
KDU_EXPORT void nn_mutex_unlock_slowpath(nn_mutex_t* m);

KDU_EXPORT uint64_t nn_sem_add_fastpath(nn_sem_t* s, uint32_t amount, uint32_t w0, uint32_t w1);
KDU_EXPORT uint64_t nn_sem_add_fastpath_withret(nn_sem_t* s, uint32_t amount, uint32_t w0, uint32_t w1);
KDU_EXPORT uint64_t nn_sem_add_slowpath_withret(nn_sem_t* s, uint32_t amount, uint32_t w0, uint32_t w1);
KDU_EXPORT uint64_t nn_sem_add_slowpath(nn_sem_t* s, uint32_t amount);
KDU_EXPORT void nn_sem_sub_fastpath(nn_sem_t* s, uint32_t amount);
KDU_EXPORT void nn_sem_sub_slowpath(nn_sem_t* s, uint32_t amount);

// Sets up a pipe over a caller-owned ring of capacity * 16 bytes.
KDU_EXPORT void nn_pipe_init(nn_pipe_t* p, void* ring, uint32_t capacity);
KDU_EXPORT void nn_pipe_send_multi_fastpath(nn_pipe_t* p, const void* items, uint32_t n);
KDU_EXPORT void nn_pipe_send_multi_slowpath(nn_pipe_t* p, const void* items, uint32_t n);
KDU_EXPORT void nn_pipe_recv_fastpath(nn_pipe_t* p, void* item);
KDU_EXPORT void nn_pipe_recv_slowpath(nn_pipe_t* p, void* item);

KDU_EXPORT void nn_os_cpu_powernap(void);
KDU_EXPORT int nn_barrier_wait(nn_barrier_t* b);

}  // extern "C"

namespace kora {
// New barrier for the vector workers and the calling thread: participants =
// the current number of vector workers + 1, remaining = participants,
// generation 0. Owned by the caller, who frees it with delete.
KDU_EXPORT void make_vector_barrier(nn_barrier_t** out);
}  // namespace kora

// Short names used inside the runtime.
inline void nn_mutex_lock(nn_mutex_t* m) { nn_mutex_lock_fastpath(m); }
inline void nn_mutex_unlock(nn_mutex_t* m) { nn_mutex_unlock_fastpath(m); }
inline int nn_mutex_trylock(nn_mutex_t* m) { return nn_mutex_trylock_fastpath(m); }
inline void nn_sem_add(nn_sem_t* s, uint32_t amount) { nn_sem_add_fastpath(s, amount, 0, 0); }
inline void nn_sem_sub(nn_sem_t* s, uint32_t amount) { nn_sem_sub_fastpath(s, amount); }
