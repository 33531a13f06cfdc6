#pragma once
// User-DMA descriptors in the platform's published format, their field
// accessors, and one-shot synchronous copies.
//
// A descriptor slot is 32 bytes, 32-byte aligned. A linear descriptor (type 0)
// uses words 0 to 3, a two-dimensional one (type 1) all eight:
//   word 0  next descriptor (0 ends the chain)
//   word 1  done 31, order 30, bypass source 29, bypass destination 28,
//           source compressed 27, destination compressed 26, type 24-25,
//           length 0-23
//   word 2  source address, word 3 destination address
//   word 4  padding (bits 28-31)
//   word 5  region width (bytes 20-21), region height (bytes 22-23)
//   word 6  source stride (bytes 24-25), destination stride (bytes 26-27)
//   word 7  source width offset (bytes 28-29), destination width offset (30-31)
#include <cstddef>
#include <cstdint>

#include "kdu_export.h"
#include "platform/dma_engine.h"

namespace kora {

static_assert(sizeof(void*) == 4, "descriptors hold 32-bit addresses");

struct alignas(32) PortableDMA {
  uint32_t next;     // word 0
  uint32_t desc;     // word 1: control bits and length
  uint32_t src;      // word 2
  uint32_t dst;      // word 3
  uint32_t word4;    // type 1: padding bits 28-31
  uint32_t roi;      // type 1: width 0-15, height 16-31
  uint32_t stride;   // type 1: source 0-15, destination 16-31
  uint32_t woffset;  // type 1: source 0-15, destination 16-31
};
static_assert(sizeof(PortableDMA) == 32 && alignof(PortableDMA) == 32, "descriptor slot layout");
static_assert(offsetof(PortableDMA, desc) == 4 && offsetof(PortableDMA, dst) == 12, "descriptor slot layout");
static_assert(offsetof(PortableDMA, roi) == 20 && offsetof(PortableDMA, woffset) == 28, "descriptor slot layout");

// The same slot viewed as a two-dimensional descriptor.
struct alignas(32) PortableDMA2D : PortableDMA {};
static_assert(sizeof(PortableDMA2D) == 32 && alignof(PortableDMA2D) == 32, "descriptor slot layout");

// Word 1 bits.
constexpr uint32_t kDmaDone = 0x80000000u;
constexpr uint32_t kDmaFlagMask = 0x7C000000u;     // order, bypass, compression (bits 26-30)
constexpr uint32_t kDmaFlagMask2D = 0x70000000u;   // order and bypass (bits 28-30)
constexpr uint32_t kDmaType2D = 0x01000000u;
constexpr uint32_t kDmaLengthMask = 0x00FFFFFFu;
// Longest piece a linear copy is cut into when it does not fit one descriptor.
constexpr uint32_t kDmaMaxPiece = 0xFFFF00u;
constexpr uint32_t kDmaMax16 = 0xFFFFu;

inline uint32_t dma_addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Fills a linear descriptor; word 1 is written last.
inline void dma_fill_linear(PortableDMA* d, void* dst, const void* src, uint32_t word1) {
  d->next = 0;
  d->src = dma_addr(src);
  d->dst = dma_addr(dst);
  d->desc = word1;
}

// Fills a two-dimensional descriptor (width offsets 0, word 4 0).
inline void dma_fill_2d(PortableDMA* d, void* dst, const void* src, uint32_t word1, unsigned width, unsigned height,
                        unsigned dst_stride, unsigned src_stride) {
  d->next = 0;
  d->src = dma_addr(src);
  d->dst = dma_addr(dst);
  d->word4 = 0;
  d->roi = (height << 16) | (width & 0xFFFFu);
  d->stride = (dst_stride << 16) | (src_stride & 0xFFFFu);
  d->woffset = 0;
  d->desc = word1;
}

// Field accessors (for op packages): read or replace one field; a setter
// masks the value to the field's width and keeps the other bits.
#define KORA_DMA_DESC_FIELD(F)                           \
  KDU_EXPORT unsigned long get_dma_desc_##F(void* desc); \
  KDU_EXPORT void set_dma_desc_##F(void* desc, unsigned long v);
KORA_DMA_DESC_FIELD(next)
KORA_DMA_DESC_FIELD(dstate)
KORA_DMA_DESC_FIELD(order)
KORA_DMA_DESC_FIELD(bypasssrc)
KORA_DMA_DESC_FIELD(bypassdst)
KORA_DMA_DESC_FIELD(desctype)
KORA_DMA_DESC_FIELD(srccomp)
KORA_DMA_DESC_FIELD(dstcomp)
KORA_DMA_DESC_FIELD(length)
KORA_DMA_DESC_FIELD(src)
KORA_DMA_DESC_FIELD(dst)
KORA_DMA_DESC_FIELD(roiwidth)
KORA_DMA_DESC_FIELD(roiheight)
KORA_DMA_DESC_FIELD(srcstride)
KORA_DMA_DESC_FIELD(dststride)
KORA_DMA_DESC_FIELD(srcwidthoffset)
KORA_DMA_DESC_FIELD(dstwidthoffset)
KORA_DMA_DESC_FIELD(padding)
#undef KORA_DMA_DESC_FIELD

KDU_EXPORT void dump_dma_desc(void* desc, unsigned long level, char const* tag);

// Fields of the engine's configuration word.
#define KORA_DMA_CFG_FIELD(F)                                   \
  KDU_EXPORT unsigned long get_dma_dm2_cfg_##F(unsigned long cfg); \
  KDU_EXPORT void set_dma_dm2_cfg_##F(unsigned long* cfg, unsigned long v);
KORA_DMA_CFG_FIELD(guest_mode_stall)
KORA_DMA_CFG_FIELD(monitor_mode_stall)
KORA_DMA_CFG_FIELD(exception_stall)
KORA_DMA_CFG_FIELD(debug_stall)
KORA_DMA_CFG_FIELD(dlbc_enable)
KORA_DMA_CFG_FIELD(ooo_write_ctrl)
KORA_DMA_CFG_FIELD(error_exception_ctrl)
KORA_DMA_CFG_FIELD(outstanding_transactions_read)
KORA_DMA_CFG_FIELD(outstanding_transactions_write)
#undef KORA_DMA_CFG_FIELD

// Synchronous copy through a descriptor on this function's stack, linked after
// *tail; returns when the bytes are copied. *tail is left at a descriptor that
// stays valid after the call. Copies of 2^24 bytes or more go in pieces of
// 0xFFFF00 bytes.
KDU_EXPORT void dma_memcpy(void* dst, void const* src, unsigned len, PortableDMA** tail);
// Synchronous copy through the caller's descriptor (a new chain), source cache
// bypassed; returns the engine status of the wait. A negative length copies
// nothing; 2^24 bytes or more go in pieces of 0xFFFF00 bytes.
KDU_EXPORT uint32_t dma_linear(void* dst, void const* src, int len, void* desc);

}  // namespace kora
