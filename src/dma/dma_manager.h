#pragma once
// kora::DMA_Manager: the graph's ring of 256 chained DMA descriptors. Every
// queued descriptor gets a 32-bit id; the descriptor of id k lives in slot
// k mod 256. Copies are queued and not waited for: waiting is explicit, by id
// (wait_for, check_for) or for everything (wait_all). An id more than 255
// descriptors old, or one not yet issued, counts as done: its slot has been
// reused, and reusing a slot waits for the descriptor it held.
//
// One thread at a time queues on a given manager; there is no lock.
#include <cstddef>
#include <cstdint>

#include "dma/dma_descriptor.h"
#include "platform/dma_engine.h"

namespace kora {

class alignas(32) DMA_Manager {
 public:
  using dma_id = uint32_t;
  static constexpr unsigned kSlots = 256;

  DMA_Manager() { reset(); }
  DMA_Manager(const DMA_Manager&) = delete;
  DMA_Manager& operator=(const DMA_Manager&) = delete;

  // Forgets every transfer: ids restart at 0, every slot is marked done and
  // the chain tail is slot 255. Callers make sure nothing is in flight.
  void reset();

  // Linear copy; one descriptor up to 0xFFFF00 bytes. flags: bits 26-30 of
  // descriptor word 1. Returns the id of the (last) descriptor.
  inline dma_id do_memcpy(void* dst, void const* src, unsigned len, unsigned flags) {
    if (len > kDmaMaxPiece) [[unlikely]]
      return do_memcpy_slowpath(dst, src, len, flags);
    return enqueue_linear(dst, src, flags | len);
  }
  // Linear copy of any length in pieces of at most 0xFFFF00 bytes; length 0
  // queues nothing and returns 0.
  dma_id do_memcpy_slowpath(void* dst, void const* src, unsigned len, unsigned flags);

  // Two-dimensional copy of height rows of width bytes; one descriptor when
  // width, height and both strides fit 16 bits.
  inline dma_id do_memcpy2d(void* dst, void const* src, unsigned width, unsigned height, unsigned dst_stride,
                            unsigned src_stride, unsigned flags) {
    if ((width | height | dst_stride | src_stride) <= kDmaMax16) [[likely]]
      return enqueue_2d(dst, src, width, height, dst_stride, src_stride, flags);
    return do_memcpy2d_slowpath(dst, src, width, height, dst_stride, src_stride, flags);
  }
  // One two-dimensional descriptor; width, height and strides at most 0xFFFF.
  dma_id do_memcpy2d_short(void* dst, void const* src, unsigned width, unsigned height, unsigned dst_stride,
                           unsigned src_stride, unsigned flags);
  // Any two-dimensional copy.
  dma_id do_memcpy2d_slowpath(void* dst, void const* src, unsigned width, unsigned height, unsigned dst_stride,
                              unsigned src_stride, unsigned flags);

  // Waits (timed) until the descriptor of id is done.
  void wait_for(dma_id id) {
    if (counts_as_done(id)) return;
    PortableDMA* d = &ring[id % kSlots];
    if (!dma_desc_is_done(d)) wait_desc(d);
  }
  // True when id is done; otherwise polls the engine once and returns false.
  bool check_for(dma_id id);
  // Waits for the newest descriptor, and so for all of them.
  void wait_all() { wait_for(next_id - 1); }
  // Timed wait on one descriptor.
  static void wait_desc(PortableDMA* d);

  // Test hook: the id the next descriptor receives (to exercise the 2^32 wrap).
  void set_next_id_for_test(dma_id id) { next_id = id; }

  // Layout: next id, chain tail, then the ring 32 bytes in.
  dma_id next_id;
  PortableDMA* chain_tail;
  uint32_t reserved_[6];
  PortableDMA ring[kSlots];

 private:
  inline bool counts_as_done(dma_id id) const { return next_id - 1u - id > kSlots - 1; }

  // Takes the next slot (waiting for it when still busy) and advances the id.
  inline PortableDMA* take_slot(dma_id& id) {
    id = next_id;
    PortableDMA* d = &ring[id % kSlots];
    if (!dma_desc_is_done(d)) [[unlikely]]
      wait_desc(d);
    next_id = id + 1;
    return d;
  }
  inline void publish(PortableDMA* d) {
    dma_engine_barrier();
    dma_engine_link(chain_tail, d);
    chain_tail = d;
  }
  inline dma_id enqueue_linear(void* dst, void const* src, uint32_t word1) {
    dma_id id;
    PortableDMA* d = take_slot(id);
    dma_fill_linear(d, dst, src, word1);
    publish(d);
    return id;
  }
  inline dma_id enqueue_2d(void* dst, void const* src, unsigned width, unsigned height, unsigned dst_stride,
                           unsigned src_stride, unsigned flags) {
    const uint32_t w1 = ((width * height) & kDmaLengthMask) | (flags & kDmaFlagMask) | kDmaType2D;
    dma_id id;
    PortableDMA* d = take_slot(id);
    dma_fill_2d(d, dst, src, w1, width, height, dst_stride, src_stride);
    publish(d);
    return id;
  }
  dma_id linear_pieces(char* dst, const char* src, unsigned len, unsigned flags);
};

static_assert(sizeof(DMA_Manager) == 32 + 256 * 32, "manager layout");
static_assert(alignof(DMA_Manager) == 32, "manager alignment");
static_assert(offsetof(DMA_Manager, chain_tail) == 4, "manager layout: chain tail after the next id");
static_assert(offsetof(DMA_Manager, ring) == 32, "manager layout: ring 32 bytes in");

// Process-wide count of processor cycles spent in timed DMA waits.
uint64_t dma_wait_cycles();
// Test hook: sets the wait-cycle count back to 0.
void dma_wait_cycles_reset_for_test();

}  // namespace kora
