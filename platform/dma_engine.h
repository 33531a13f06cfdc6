#pragma once
// Host stand-in for the DSP's user DMA engine.
//
// The engine walks chains of descriptors in memory, in the platform's
// published format (all words little-endian u32, addresses 32-bit):
//   word 0  next descriptor (0 ends the chain)
//   word 1  bit 31 done, 30 order, 29 bypass source cache, 28 bypass
//           destination cache, 27 source compressed, 26 destination
//           compressed, bits 24-25 type (0 linear, 1 two-dimensional),
//           bits 0-23 length in bytes
//   word 2  source address
//   word 3  destination address
//   type 1 only (32 bytes):
//   word 4  bits 28-31 padding
//   word 5  region width in bytes (bits 0-15), region height in rows (16-31)
//   word 6  source stride (bits 0-15), destination stride (bits 16-31)
//   word 7  source width offset (bits 0-15), destination width offset (16-31)
//
// The operations below stand in for the engine's instructions: link (append a
// descriptor after a chain's tail), poll, start a new chain, wait for the
// engine, and the store-release barrier that publishes a filled descriptor
// before it is linked. Descriptors of one chain complete strictly in chain
// order and a descriptor's done bit is set only after its bytes are copied.
// Any number of chains may be live at once; a link after the tail of a live
// chain extends that chain, a link after any other descriptor starts a new one.
//
// Modes (dma_engine_set_mode, for tests and benchmarks):
//   immediate  a descriptor is copied while it is linked or started;
//   deferred   descriptors are copied only when the engine is polled (each poll
//              completes the next descriptor of every live chain) or waited
//              for (everything completes) -- code that forgets to wait sees
//              stale destination bytes;
//   threaded   a background worker copies the chains in order while the
//              caller runs on.
// The default is immediate. The dma_engine_test_* functions and the statistics
// are hooks for tests; the runtime never calls them.
#include <atomic>
#include <cstdint>

extern "C" {

enum dma_engine_mode_t {
  DMA_ENGINE_IMMEDIATE = 0,
  DMA_ENGINE_DEFERRED = 1,
  DMA_ENGINE_THREADED = 2,
};

// Engine status returned by poll and wait.
constexpr uint32_t DMA_ENGINE_IDLE = 0;     // no chain has descriptors left
constexpr uint32_t DMA_ENGINE_RUNNING = 1;  // some chain is still being worked on

constexpr uint32_t DMA_DESC_DONE = 0x80000000u;

// Link: desc->next of the tail := desc; the engine works on desc after tail.
void dma_engine_link(void* tail, void* desc);
// Poll: lets the engine make progress; returns the engine status.
uint32_t dma_engine_poll(void);
// Start: begins a new chain at desc.
void dma_engine_start(void* desc);
// Wait: returns when every chain is complete; returns the engine status.
uint32_t dma_engine_wait(void);

// Selects the engine mode. Every chain in flight is completed first; call it
// while no other thread queues descriptors. Returns the previous mode.
int dma_engine_set_mode(int mode);
int dma_engine_get_mode(void);

struct dma_engine_stats_t {
  uint32_t descriptors;  // descriptors processed (bytes copied, done bit set)
  uint32_t links;        // link operations
  uint32_t starts;       // start operations
  uint32_t polls;        // poll operations
  uint32_t waits;        // wait operations
};
void dma_engine_get_stats(dma_engine_stats_t* out);
// Number of chains that still have descriptors to work on.
uint32_t dma_engine_live_chains(void);
// Completes every chain in flight, removes the trace and zeroes the
// statistics; the mode stays.
void dma_engine_test_reset(void);
// Called with every descriptor after its bytes are copied and before its done
// bit is set (on the engine's thread; it must not call the engine). Null stops.
typedef void (*dma_engine_trace_fn)(const void* desc, void* ctx);
void dma_engine_test_set_trace(dma_engine_trace_fn fn, void* ctx);

}  // extern "C"

// The store-release barrier between filling a descriptor and linking it.
inline void dma_engine_barrier() { std::atomic_thread_fence(std::memory_order_release); }

// Word 1 of a descriptor as the engine last published it (acquire): the done
// bit may be set by the engine at any time after the descriptor is linked.
inline uint32_t dma_desc_load_word1(const void* desc) {
  return __atomic_load_n(static_cast<const uint32_t*>(desc) + 1, __ATOMIC_ACQUIRE);
}
inline bool dma_desc_is_done(const void* desc) { return (dma_desc_load_word1(desc) & DMA_DESC_DONE) != 0; }
