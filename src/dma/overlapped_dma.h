#pragma once
// kora::OverlappedDMA<N>: a short-lived, stack-allocated copy helper for a burst
// of DMA copies that only need to be finished together at the end. Up to N
// descriptors are in flight in the helper's own ring; a slot is reused only
// once the engine has finished with it, and the destructor waits for the
// newest transfer (the engine completes a chain in order, so every earlier one
// is then finished as well).
//
//     kora::OverlappedDMA<8> dma(flags);
//     dma.do_memcpy(dst, src, len);
//     ...                                  // all copies done when dma dies
//
// Instances: N = 16 (the usual one), 2 and 8.
#include <cstdint>

#include "dma/dma_descriptor.h"
#include "platform/dma_engine.h"

namespace kora {

class OverlappedDMABase {
 public:
  // Descriptors queued since construction or the last wait; the next one
  // uses slot count mod N.
  uint32_t count;
  // The descriptor linked last; slot N - 1 initially and after every wait.
  PortableDMA2D* chain_tail;
  // Descriptor control bits (26 to 30 of word 1) applied to every descriptor.
  uint32_t flags;

  // When anything was queued: polls until ring[slot] is done, then count 0 and
  // chain tail = ring[n - 1]. Call it on the newest slot, (count - 1) mod n.
  void wait_inner(PortableDMA2D* ring, unsigned n, unsigned slot);

 protected:
  explicit OverlappedDMABase(PortableDMA2D* last, uint32_t f) : count(0), chain_tail(last), flags(f) {}
  ~OverlappedDMABase() = default;
  OverlappedDMABase(const OverlappedDMABase&) = delete;
  OverlappedDMABase& operator=(const OverlappedDMABase&) = delete;

  // Queues one filled-in-place descriptor: slot = count mod n; once the ring
  // has wrapped, waits for the slot's previous transfer; fill; barrier; link.
  template <typename Fill>
  inline void enqueue(PortableDMA2D* ring, unsigned n, Fill&& fill) {
    PortableDMA2D* d = &ring[count % n];
    if (count >= n) {
      while (!dma_desc_is_done(d)) dma_engine_poll();
    }
    fill(d);
    dma_engine_barrier();
    dma_engine_link(chain_tail, d);
    chain_tail = d;
    ++count;
  }

  // A linear copy of any length (2^24 bytes or more in 0xFFFF00-byte pieces).
  void memcpy_long(PortableDMA2D* ring, unsigned n, void* dst, const void* src, unsigned len);
  void memcpy2d_slow(PortableDMA2D* ring, unsigned n, void* dst, const void* src, unsigned width,
                     unsigned height, unsigned dst_stride, unsigned src_stride);

  inline void queue_linear(PortableDMA2D* ring, unsigned n, void* dst, const void* src, unsigned len) {
    const uint32_t w1 = flags | (len & kDmaLengthMask);
    enqueue(ring, n, [&](PortableDMA2D* d) { dma_fill_linear(d, dst, src, w1); });
  }
  inline void queue_2d(PortableDMA2D* ring, unsigned n, void* dst, const void* src, unsigned width,
                       unsigned height, unsigned dst_stride, unsigned src_stride) {
    const uint32_t w1 = ((width * height) & kDmaLengthMask) | (flags & kDmaFlagMask2D) | kDmaType2D;
    enqueue(ring, n,
            [&](PortableDMA2D* d) { dma_fill_2d(d, dst, src, w1, width, height, dst_stride, src_stride); });
  }
};

template <unsigned N>
class alignas(32) OverlappedDMA : public OverlappedDMABase {
  static_assert(N >= 1, "an overlapped DMA helper needs at least one slot");

 public:
  explicit OverlappedDMA(uint32_t flag_word = 0) : OverlappedDMABase(&ring[N - 1], flag_word) {}
  ~OverlappedDMA() {
    if (count != 0) wait_inner(ring, N, (count - 1) % N);
  }

  // One linear copy of len bytes (one descriptor below 2^24 bytes).
  inline void do_memcpy(void* dst, void const* src, unsigned len) {
    if (len > kDmaLengthMask) [[unlikely]] {
      memcpy_long(ring, N, dst, src, len);
      return;
    }
    queue_linear(ring, N, dst, src, len);
  }
  // One two-dimensional copy; width, height and both strides at most 0xFFFF.
  inline void do_memcpy2d_short(void* dst, void const* src, unsigned width, unsigned height, unsigned dst_stride,
                                unsigned src_stride) {
    queue_2d(ring, N, dst, src, width, height, dst_stride, src_stride);
  }
  // Any two-dimensional copy.
  void do_memcpy2d_slowpath(void* dst, void const* src, unsigned width, unsigned height, unsigned dst_stride,
                            unsigned src_stride) {
    memcpy2d_slow(ring, N, dst, src, width, height, dst_stride, src_stride);
  }
  PortableDMA2D ring[N];
};

static_assert(sizeof(OverlappedDMA<2>) == 32 + 2 * 32, "helper layout: header, then the ring");
static_assert(sizeof(OverlappedDMA<8>) == 32 + 8 * 32, "helper layout: header, then the ring");
static_assert(sizeof(OverlappedDMA<16>) == 32 + 16 * 32, "helper layout: header, then the ring");
static_assert(alignof(OverlappedDMA<16>) == 32, "helper alignment");

}  // namespace kora
