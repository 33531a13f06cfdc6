/*
 * Reads and replaces single bit fields in descriptor words and in an engine configuration word,
 * and runs two copies that return only after waiting for the engine. Macros stamp out the
 * accessors over one getter and one setter, which take a word index, a shift and a width. Both
 * copies fill a descriptor, pass a barrier, hand it to the engine and wait, repeating this while
 * bytes remain. One keeps its descriptors on its own stack and joins the caller's chain if there
 * is one; the other refills the caller's descriptor and starts a new chain for each piece.
 */
#include "dma/dma_descriptor.h"

namespace kora {

namespace {

// Field = (word, shift, width in bits).
inline unsigned long get_field(const void* desc, unsigned word, unsigned shift, unsigned bits) {
  const uint32_t w = static_cast<const uint32_t*>(desc)[word];
  // Shifting a 32-bit value by 32 is undefined in C++, so the mask of a full-word field such as
  // next is written out. A 2-bit field gets (1 << 2) - 1 = 3.
  const uint32_t mask = bits == 32 ? 0xFFFFFFFFu : ((1u << bits) - 1u);
  return (w >> shift) & mask;
}

inline void set_field(void* desc, unsigned word, unsigned shift, unsigned bits, unsigned long v) {
  uint32_t& w = static_cast<uint32_t*>(desc)[word];
  const uint32_t mask = bits == 32 ? 0xFFFFFFFFu : ((1u << bits) - 1u);
  // Clears the field, then ors in the value cut to its width, so neighbouring bits survive.
  // Setting desctype (shift 24, 2 bits) to 5 stores 5 & 3 = 1.
  w = (w & ~(mask << shift)) | ((static_cast<uint32_t>(v) & mask) << shift);
}

}  // namespace

#define KORA_DMA_DESC_FIELD(F, WORD, SHIFT, BITS)                                                      \
  unsigned long get_dma_desc_##F(void* desc) { return get_field(desc, WORD, SHIFT, BITS); }           \
  void set_dma_desc_##F(void* desc, unsigned long v) { set_field(desc, WORD, SHIFT, BITS, v); }
KORA_DMA_DESC_FIELD(next, 0, 0, 32)
KORA_DMA_DESC_FIELD(dstate, 1, 31, 1)
KORA_DMA_DESC_FIELD(order, 1, 30, 1)
KORA_DMA_DESC_FIELD(bypasssrc, 1, 29, 1)
KORA_DMA_DESC_FIELD(bypassdst, 1, 28, 1)
KORA_DMA_DESC_FIELD(srccomp, 1, 27, 1)
KORA_DMA_DESC_FIELD(dstcomp, 1, 26, 1)
KORA_DMA_DESC_FIELD(desctype, 1, 24, 2)
KORA_DMA_DESC_FIELD(length, 1, 0, 24)
KORA_DMA_DESC_FIELD(src, 2, 0, 32)
KORA_DMA_DESC_FIELD(dst, 3, 0, 32)
KORA_DMA_DESC_FIELD(padding, 4, 28, 4)
KORA_DMA_DESC_FIELD(roiwidth, 5, 0, 16)
KORA_DMA_DESC_FIELD(roiheight, 5, 16, 16)
KORA_DMA_DESC_FIELD(srcstride, 6, 0, 16)
KORA_DMA_DESC_FIELD(dststride, 6, 16, 16)
KORA_DMA_DESC_FIELD(srcwidthoffset, 7, 0, 16)
KORA_DMA_DESC_FIELD(dstwidthoffset, 7, 16, 16)
#undef KORA_DMA_DESC_FIELD

void dump_dma_desc(void*, unsigned long, char const*) {}

// The setter works on a 32-bit copy because set_field addresses memory as uint32_t words, while
// cfg is an unsigned long.
#define KORA_DMA_CFG_FIELD(F, SHIFT, BITS)                                                                    \
  unsigned long get_dma_dm2_cfg_##F(unsigned long cfg) { return get_field(&cfg, 0, SHIFT, BITS); }            \
  void set_dma_dm2_cfg_##F(unsigned long* cfg, unsigned long v) {                                            \
    uint32_t w = static_cast<uint32_t>(*cfg);                                                                 \
    set_field(&w, 0, SHIFT, BITS, v);                                                                         \
    *cfg = w;                                                                                                 \
  }
KORA_DMA_CFG_FIELD(guest_mode_stall, 0, 1)
KORA_DMA_CFG_FIELD(monitor_mode_stall, 1, 1)
KORA_DMA_CFG_FIELD(exception_stall, 3, 1)
KORA_DMA_CFG_FIELD(debug_stall, 4, 1)
KORA_DMA_CFG_FIELD(dlbc_enable, 7, 1)
KORA_DMA_CFG_FIELD(ooo_write_ctrl, 8, 1)
KORA_DMA_CFG_FIELD(error_exception_ctrl, 9, 1)
KORA_DMA_CFG_FIELD(outstanding_transactions_read, 16, 8)
KORA_DMA_CFG_FIELD(outstanding_transactions_write, 24, 8)
#undef KORA_DMA_CFG_FIELD

void dma_memcpy(void* dst, void const* src, unsigned len, PortableDMA** tail) {
  // The chain is left pointing here once the stack descriptors are gone.
  static PortableDMA parked = {0, kDmaDone, 0, 0, 0, 0, 0, 0};
  // One descriptor below 2^24 bytes; a longer copy goes piece by piece, each
  // piece linked after the one before (so two descriptors take turns),
  // instead of being truncated to 24 bits.
  PortableDMA d[2];
  char* dp = static_cast<char*>(dst);
  const char* sp = static_cast<const char*>(src);
  for (unsigned k = 0;; ++k) {
    // A length of 0x1000000 gives a first piece of 0xFFFF00 bytes and a second of 256.
    const unsigned piece = len > kDmaLengthMask ? kDmaMaxPiece : len;
    PortableDMA* cur = &d[k & 1];
    dma_fill_linear(cur, dp, sp, piece & kDmaLengthMask);
    dma_engine_barrier();
    if (*tail != nullptr)
      dma_engine_link(*tail, cur);
    else
      dma_engine_start(cur);
    *tail = cur;
    while (!dma_desc_is_done(cur)) dma_engine_poll();
    len -= piece;
    // Tested after the copy, so a length of 0 still queues and awaits one empty descriptor.
    if (len == 0) break;
    dp += piece;
    sp += piece;
  }
  *tail = &parked;
}

uint32_t dma_linear(void* dst, void const* src, int len, void* desc) {
  uint32_t* d = static_cast<uint32_t*>(desc);
  unsigned left = len > 0 ? static_cast<unsigned>(len) : 0u;
  char* dp = static_cast<char*>(dst);
  const char* sp = static_cast<const char*>(src);
  uint32_t status;
  for (;;) {
    const unsigned piece = left > kDmaLengthMask ? kDmaMaxPiece : left;
    d[0] = 0;
    // Bit 29 bypasses the source cache; the type bits stay 0 (linear) and the done bit starts
    // clear.
    d[1] = (piece & kDmaLengthMask) | 0x20000000u;
    d[2] = dma_addr(sp);
    d[3] = dma_addr(dp);
    dma_engine_barrier();
    dma_engine_start(d);
    // The same descriptor is refilled for the next piece, so the wait has to come first. The
    // returned status is that of the last piece.
    status = dma_engine_wait();
    left -= piece;
    if (left == 0) break;
    dp += piece;
    sp += piece;
  }
  return status;
}

}  // namespace kora
