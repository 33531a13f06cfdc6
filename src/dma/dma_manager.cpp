/*
 * Implements the parts of the descriptor ring that are not inline: reset, timed waits, and the
 * splitting of copies that exceed one descriptor's fields. The split routines advance both
 * addresses piece by piece and queue through the header's enqueue helpers, which may block while a
 * slot is still busy. They return the id of the last piece, and since the chain completes in
 * order, waiting for that id covers the earlier pieces too.
 */
#include "dma/dma_manager.h"

#include <atomic>

#include "platform/tolk.h"

namespace kora {

namespace {

// Updated by plain read-add-write (one thread waits at a time); relaxed
// atomic accesses keep a concurrent reader well defined.
std::atomic<uint64_t>& wait_cycle_counter() {
  static std::atomic<uint64_t> cycles{0};
  return cycles;
}

}  // namespace

uint64_t dma_wait_cycles() { return wait_cycle_counter().load(std::memory_order_relaxed); }

void dma_wait_cycles_reset_for_test() { wait_cycle_counter().store(0, std::memory_order_relaxed); }

void DMA_Manager::reset() {
  next_id = 0;
  // Slots marked done let the first 256 enqueues through without waiting. With the tail at slot
  // 255, id 0 in slot 0 is linked after it like any later wrap.
  for (unsigned i = 0; i < kSlots; ++i) ring[i].desc = kDmaDone;
  chain_tail = &ring[kSlots - 1];
}

void DMA_Manager::wait_desc(PortableDMA* d) {
  const uint64_t t0 = tolk_read_pcycles();
  while (!dma_desc_is_done(d)) dma_engine_poll();
  const uint64_t t1 = tolk_read_pcycles();
  auto& c = wait_cycle_counter();
  c.store(c.load(std::memory_order_relaxed) + (t1 - t0), std::memory_order_relaxed);
}

bool DMA_Manager::check_for(dma_id id) {
  // The age test must come first: an old id shares its slot with a newer descriptor, whose state
  // says nothing about the old one.
  if (counts_as_done(id)) return true;
  if (dma_desc_is_done(&ring[id % kSlots])) return true;
  dma_engine_poll();
  return false;
}

DMA_Manager::dma_id DMA_Manager::linear_pieces(char* dst, const char* src, unsigned len, unsigned flags) {
  // Masked so that stray flag bits cannot spill into the length, type or done bits of word 1.
  const uint32_t f = flags & kDmaFlagMask;
  dma_id id = 0;
  while (len > 0) {
    const unsigned piece = len < kDmaMaxPiece ? len : kDmaMaxPiece;
    id = enqueue_linear(dst, src, f | piece);
    dst += piece;
    src += piece;
    len -= piece;
  }
  return id;
}

DMA_Manager::dma_id DMA_Manager::do_memcpy_slowpath(void* dst, void const* src, unsigned len, unsigned flags) {
  return linear_pieces(static_cast<char*>(dst), static_cast<const char*>(src), len, flags);
}

DMA_Manager::dma_id DMA_Manager::do_memcpy2d_short(void* dst, void const* src, unsigned width, unsigned height,
                                                   unsigned dst_stride, unsigned src_stride, unsigned flags) {
  return enqueue_2d(dst, src, width, height, dst_stride, src_stride, flags);
}

DMA_Manager::dma_id DMA_Manager::do_memcpy2d_slowpath(void* dst, void const* src, unsigned width, unsigned height,
                                                      unsigned dst_stride, unsigned src_stride, unsigned flags) {
  char* d = static_cast<char*>(dst);
  const char* s = static_cast<const char*>(src);
  if (width <= kDmaMax16 && dst_stride <= kDmaMax16 && src_stride <= kDmaMax16) {
    // Only the row count is too large: blocks of 0xFFFF rows, then the rest.
    while (height > kDmaMax16) {
      enqueue_2d(d, s, width, kDmaMax16, dst_stride, src_stride, flags);
      d += dst_stride * kDmaMax16;
      s += src_stride * kDmaMax16;
      // 70000 rows become one block of 65535 and a rest of 4465. The loop stops at 65535 or fewer,
      // so the rest is at least one row when the loop has run.
      height -= kDmaMax16;
    }
    return do_memcpy2d_short(d, s, width, height, dst_stride, src_stride, flags);
  }
  // A width or stride beyond 16 bits: linear descriptors row by row.
  const uint32_t f = flags & kDmaFlagMask;
  dma_id id = 0;
  for (unsigned r = 0; r < height; ++r) {
    // A row above 0xFFFF00 bytes takes several descriptors, so one row may use more than one id.
    if (width <= kDmaMaxPiece)
      id = enqueue_linear(d, s, f | width);
    else
      id = linear_pieces(d, s, width, flags);
    d += dst_stride;
    s += src_stride;
  }
  return id;
}

}  // namespace kora
