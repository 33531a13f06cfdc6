#pragma once
// Word and word-pair atomics shared by the lock, semaphore and pipe paths.
// A pipe's word pairs (items, read index) and (free slots, writers' lock) are
// updated as one 64-bit unit: the low word is the first of the pair.
#include <cstdint>

#include "nn_sync.h"

namespace kora::sync {

// Pipes and their rings are 8-byte aligned, so pair words are too (the
// 32-bit ABI would otherwise assume 4 and fall back to library atomics).
typedef uint64_t __attribute__((may_alias, aligned(8))) pair_word;

inline uint32_t load(const uint32_t* w) { return __atomic_load_n(w, __ATOMIC_ACQUIRE); }
inline void store_relaxed(uint32_t* w, uint32_t v) { __atomic_store_n(w, v, __ATOMIC_RELAXED); }

// Compare-and-swap; on failure `expected` receives the current value.
inline bool cas(uint32_t* w, uint32_t& expected, uint32_t desired) {
  return __atomic_compare_exchange_n(w, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_ACQUIRE);
}

inline pair_word* pair_at(uint32_t* first) { return reinterpret_cast<pair_word*>(first); }
inline uint64_t load_pair(pair_word* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline bool cas_pair(pair_word* p, uint64_t& expected, uint64_t desired) {
  return __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_ACQUIRE);
}
// Reads a pair with a compare-exchange against 0 (which changes nothing
// when the pair is 0): the cache line comes in owned, so the compare-exchange
// that follows the read does not have to take it from the other side a
// second time.
inline uint64_t load_pair_owned(pair_word* p) {
  uint64_t v = 0;
  __atomic_compare_exchange_n(p, &v, uint64_t{0}, false, __ATOMIC_ACQUIRE, __ATOMIC_ACQUIRE);
  return v;
}
inline uint32_t low(uint64_t v) { return static_cast<uint32_t>(v); }
inline uint32_t high(uint64_t v) { return static_cast<uint32_t>(v >> 32); }
inline uint64_t make_pair(uint32_t lo, uint32_t hi) { return (static_cast<uint64_t>(hi) << 32) | lo; }

// One 16-byte item moved as two 64-bit halves. Ring slots are written by the
// sender that reserved them and read by receivers racing to claim them, so
// every access to a slot is atomic (relaxed); ordering comes from the
// semaphore words. Caller buffers need only 4-byte alignment.
struct Item {
  uint64_t half[2];
};
inline Item read_slot(const pair_word* s) {
  return Item{{__atomic_load_n(s, __ATOMIC_RELAXED), __atomic_load_n(s + 1, __ATOMIC_RELAXED)}};
}
inline void write_slot(pair_word* s, const Item& it) {
  __atomic_store_n(s, it.half[0], __ATOMIC_RELAXED);
  __atomic_store_n(s + 1, it.half[1], __ATOMIC_RELAXED);
}

inline pair_word* slot(const nn_pipe_t* p, uint32_t index) {
  return static_cast<pair_word*>(p->ring) + 2 * static_cast<size_t>(index);
}

// Copies n items into the ring from the write index on, wrapping at the
// capacity, and stores the new write index. The caller holds the writers' lock.
inline void copy_in(nn_pipe_t* p, const void* items, uint32_t n) {
  const unsigned char* src = static_cast<const unsigned char*>(items);
  uint32_t w = __atomic_load_n(&p->write_index, __ATOMIC_RELAXED);
  const uint32_t cap = p->capacity;
  for (uint32_t i = 0; i < n; ++i) {
    Item it;
    __builtin_memcpy(&it, src + 16 * static_cast<size_t>(i), sizeof(it));
    write_slot(slot(p, w), it);
    if (++w == cap) w = 0;
  }
  __atomic_store_n(&p->write_index, w, __ATOMIC_RELAXED);
}

inline uint32_t next_index(const nn_pipe_t* p, uint32_t i) { return i + 1 == p->capacity ? 0 : i + 1; }

}  // namespace kora::sync
