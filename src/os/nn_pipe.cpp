// Pipe set-up and the pipe slow paths: sending in chunks through the
// free-slot semaphore, receiving through the items semaphore.
#include <algorithm>
#include <cstring>

#include "nn_sync.h"
#include "os/nn_sync_atomic.h"

using namespace kora::sync;

extern "C" {

void nn_pipe_init(nn_pipe_t* p, void* ring, uint32_t capacity) {
  p->items = 0;
  p->read_index = 0;
  p->free_slots = capacity;
  p->writers = 0;
  p->write_index = 0;
  p->unused = 0;
  p->ring = ring;
  p->capacity = capacity;
}

void nn_pipe_send_multi_slowpath(nn_pipe_t* p, const void* items, uint32_t n) {
  const unsigned char* next = static_cast<const unsigned char*>(items);
  const uint32_t most = (p->capacity + 1) / 2;
  while (n != 0) {
    const uint32_t chunk = std::min(n, most);
    // The free slots are reserved while holding the writers' lock. A sender
    // taking slots piecemeal (the semaphore hands out what is there and waits
    // for the rest) must be the only one doing so: several partial
    // reservations could otherwise add up to the whole ring while no item is
    // in it, and every sender would wait for ever.
    nn_mutex_lock_fastpath(&p->writers);
    nn_sem_sub_fastpath(&p->free_slots, chunk);
    copy_in(p, next, chunk);
    nn_mutex_unlock_fastpath(&p->writers);
    nn_sem_add_fastpath(&p->items, chunk, 0, 0);
    next += 16 * static_cast<size_t>(chunk);
    n -= chunk;
  }
}

void nn_pipe_recv_slowpath(nn_pipe_t* p, void* item) {
  nn_sem_sub_fastpath(&p->items, 1);
  uint32_t index = load(&p->read_index);
  for (;;) {
    const Item it = read_slot(slot(p, index));
    if (cas(&p->read_index, index, next_index(p, index))) {
      std::memcpy(item, &it, sizeof(it));
      break;
    }
  }
  nn_sem_add_fastpath(&p->free_slots, 1, 0, 0);
}

}  // extern "C"
