#include "dma/overlapped_dma.h"

namespace kora {

void OverlappedDMABase::wait_inner(PortableDMA2D* ring, unsigned n, unsigned slot) {
  if (count == 0) return;
  while (!dma_desc_is_done(&ring[slot])) dma_engine_poll();
  count = 0;
  chain_tail = &ring[n - 1];
}

void OverlappedDMABase::memcpy_long(PortableDMA2D* ring, unsigned n, void* dst, const void* src, unsigned len) {
  // The length field has 24 bits: a longer copy is cut into pieces rather
  // than truncated.
  char* d = static_cast<char*>(dst);
  const char* s = static_cast<const char*>(src);
  while (len > kDmaLengthMask) {
    queue_linear(ring, n, d, s, kDmaMaxPiece);
    d += kDmaMaxPiece;
    s += kDmaMaxPiece;
    len -= kDmaMaxPiece;
  }
  queue_linear(ring, n, d, s, len);
}

void OverlappedDMABase::memcpy2d_slow(PortableDMA2D* ring, unsigned n, void* dst, const void* src, unsigned width,
                                      unsigned height, unsigned dst_stride, unsigned src_stride) {
  char* d = static_cast<char*>(dst);
  const char* s = static_cast<const char*>(src);
  if (width <= kDmaMax16 && dst_stride <= kDmaMax16 && src_stride <= kDmaMax16) {
    // Only the row count is too large: blocks of 0xFFFF rows, then the rest.
    while (height > kDmaMax16) {
      queue_2d(ring, n, d, s, width, kDmaMax16, dst_stride, src_stride);
      d += dst_stride * kDmaMax16;
      s += src_stride * kDmaMax16;
      height -= kDmaMax16;
    }
    queue_2d(ring, n, d, s, width, height, dst_stride, src_stride);
    return;
  }
  // A width or stride beyond 16 bits: one linear copy per row.
  for (unsigned r = 0; r < height; ++r) {
    if (width > kDmaLengthMask)
      memcpy_long(ring, n, d, s, width);
    else
      queue_linear(ring, n, d, s, width);
    d += dst_stride;
    s += src_stride;
  }
}

}  // namespace kora
