#include "platform/dma_engine.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

static_assert(sizeof(void*) == 4, "descriptors hold 32-bit addresses");

inline uint32_t* as_desc(uint32_t addr) { return reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(addr)); }
inline uint32_t* as_desc(void* p) { return static_cast<uint32_t*>(p); }
inline uint32_t addr_of(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
inline char* as_bytes(uint32_t addr) { return reinterpret_cast<char*>(static_cast<uintptr_t>(addr)); }

// A live chain: head is the next descriptor to work on (it may be in the
// middle of being copied), tail the descriptor linked last. A chain whose
// last descriptor completes with next == 0 is dropped; a later link after
// that descriptor starts a new chain, which is what the engine would do once
// it has gone idle at the end of a chain.
struct Chain {
  uint32_t* head;
  uint32_t* tail;
};

struct Engine {
  std::atomic<int> mode{DMA_ENGINE_IMMEDIATE};
  std::atomic<uint32_t> descriptors{0}, links{0}, starts{0}, polls{0}, waits{0};
  std::atomic<dma_engine_trace_fn> trace{nullptr};
  std::atomic<void*> trace_ctx{nullptr};

  std::mutex mu;  // guards everything below and the next words of linked descriptors
  std::condition_variable work_cv;
  std::condition_variable idle_cv;
  std::vector<Chain> chains;
  std::atomic<uint32_t> live{0};
  std::thread worker;
  bool stop = false;
  size_t rr = 0;

  ~Engine() { stop_worker(); }

  // Copies the bytes one descriptor describes.
  static void copy(const uint32_t* d) {
    const uint32_t w1 = d[1];
    char* dst = as_bytes(d[3]);
    const char* src = as_bytes(d[2]);
    switch ((w1 >> 24) & 3u) {
      case 0: {
        const uint32_t len = w1 & 0x00FFFFFFu;
        if (len != 0) std::memmove(dst, src, len);
        break;
      }
      case 1: {
        // Row by row; the width offsets (always 0 in what the runtime
        // queues) are not modelled.
        const uint32_t width = d[5] & 0xFFFFu, height = d[5] >> 16;
        const uint32_t src_stride = d[6] & 0xFFFFu, dst_stride = d[6] >> 16;
        if (width == 0) break;
        for (uint32_t r = 0; r < height; ++r) {
          std::memmove(dst, src, width);
          dst += dst_stride;
          src += src_stride;
        }
        break;
      }
      default:
        break;  // no other descriptor type is described: nothing to copy
    }
  }

  // Completes a copied descriptor; returns its next word. The next word is
  // read before the done bit is set: once done, the owner may refill it.
  uint32_t* finish(uint32_t* d) {
    if (dma_engine_trace_fn fn = trace.load(std::memory_order_acquire)) fn(d, trace_ctx.load(std::memory_order_relaxed));
    uint32_t* nxt = as_desc(__atomic_load_n(&d[0], __ATOMIC_ACQUIRE));
    __atomic_fetch_or(&d[1], DMA_DESC_DONE, __ATOMIC_RELEASE);
    descriptors.fetch_add(1, std::memory_order_relaxed);
    return nxt;
  }

  void run_now(uint32_t* d) {
    while (d != nullptr) {
      copy(d);
      d = finish(d);
    }
  }

  // Caller holds mu.
  void add_chain(uint32_t* desc) {
    chains.push_back(Chain{desc, desc});
    live.store(static_cast<uint32_t>(chains.size()), std::memory_order_release);
    work_cv.notify_one();
  }
  void drop_chain(size_t i) {
    chains.erase(chains.begin() + static_cast<std::ptrdiff_t>(i));
    live.store(static_cast<uint32_t>(chains.size()), std::memory_order_release);
    if (chains.empty()) idle_cv.notify_all();
  }

  // Deferred mode, caller holds mu: the next descriptor of every live chain.
  void step_all() {
    for (size_t i = 0; i < chains.size();) {
      uint32_t* d = chains[i].head;
      copy(d);
      if (uint32_t* nxt = finish(d)) {
        chains[i].head = nxt;
        ++i;
      } else {
        drop_chain(i);
      }
    }
  }

  void worker_main() {
    std::unique_lock<std::mutex> lk(mu);
    for (;;) {
      work_cv.wait(lk, [&] { return stop || !chains.empty(); });
      if (stop) return;
      if (rr >= chains.size()) rr = 0;
      uint32_t* d = chains[rr].head;
      lk.unlock();
      copy(d);
      lk.lock();
      // Only this thread advances heads and drops chains in threaded mode,
      // but links may have added chains meanwhile: find d's chain again.
      size_t i = 0;
      while (chains[i].head != d) ++i;
      if (uint32_t* nxt = finish(d)) {
        chains[i].head = nxt;
        rr = i + 1;
      } else {
        drop_chain(i);
        rr = i;
      }
    }
  }

  void start_worker() {
    std::lock_guard<std::mutex> lk(mu);
    stop = false;
    worker = std::thread([this] { worker_main(); });
  }
  void stop_worker() {
    {
      std::lock_guard<std::mutex> lk(mu);
      stop = true;
    }
    work_cv.notify_all();
    if (worker.joinable()) worker.join();
  }

  // Completes everything in flight in the current mode.
  void drain() {
    std::unique_lock<std::mutex> lk(mu);
    if (mode.load(std::memory_order_relaxed) == DMA_ENGINE_THREADED) {
      idle_cv.wait(lk, [&] { return chains.empty(); });
    } else {
      while (!chains.empty()) step_all();
    }
  }
};

Engine& engine() {
  static Engine e;
  return e;
}

}  // namespace

extern "C" {

void dma_engine_link(void* tail, void* desc) {
  Engine& e = engine();
  e.links.fetch_add(1, std::memory_order_relaxed);
  uint32_t* t = as_desc(tail);
  uint32_t* d = as_desc(desc);
  if (e.mode.load(std::memory_order_relaxed) == DMA_ENGINE_IMMEDIATE) {
    __atomic_store_n(&t[0], addr_of(d), __ATOMIC_RELEASE);
    e.run_now(d);
    return;
  }
  std::lock_guard<std::mutex> lk(e.mu);
  __atomic_store_n(&t[0], addr_of(d), __ATOMIC_RELEASE);
  for (Chain& c : e.chains) {
    if (c.tail == t) {
      c.tail = d;
      return;
    }
  }
  e.add_chain(d);
}

uint32_t dma_engine_poll(void) {
  Engine& e = engine();
  e.polls.fetch_add(1, std::memory_order_relaxed);
  switch (e.mode.load(std::memory_order_relaxed)) {
    case DMA_ENGINE_DEFERRED: {
      std::lock_guard<std::mutex> lk(e.mu);
      e.step_all();
      break;
    }
    case DMA_ENGINE_THREADED:
      std::this_thread::yield();
      break;
    default:
      break;
  }
  return e.live.load(std::memory_order_acquire) != 0 ? DMA_ENGINE_RUNNING : DMA_ENGINE_IDLE;
}

void dma_engine_start(void* desc) {
  Engine& e = engine();
  e.starts.fetch_add(1, std::memory_order_relaxed);
  if (e.mode.load(std::memory_order_relaxed) == DMA_ENGINE_IMMEDIATE) {
    e.run_now(as_desc(desc));
    return;
  }
  std::lock_guard<std::mutex> lk(e.mu);
  e.add_chain(as_desc(desc));
}

uint32_t dma_engine_wait(void) {
  Engine& e = engine();
  e.waits.fetch_add(1, std::memory_order_relaxed);
  if (e.mode.load(std::memory_order_relaxed) != DMA_ENGINE_IMMEDIATE) e.drain();
  return DMA_ENGINE_IDLE;
}

int dma_engine_set_mode(int mode) {
  if (mode != DMA_ENGINE_IMMEDIATE && mode != DMA_ENGINE_DEFERRED && mode != DMA_ENGINE_THREADED) return -1;
  Engine& e = engine();
  const int old = e.mode.load(std::memory_order_relaxed);
  if (old == mode) return old;
  e.drain();
  if (old == DMA_ENGINE_THREADED) e.stop_worker();
  e.mode.store(mode, std::memory_order_relaxed);
  if (mode == DMA_ENGINE_THREADED) e.start_worker();
  return old;
}

int dma_engine_get_mode(void) { return engine().mode.load(std::memory_order_relaxed); }

void dma_engine_get_stats(dma_engine_stats_t* out) {
  Engine& e = engine();
  out->descriptors = e.descriptors.load(std::memory_order_relaxed);
  out->links = e.links.load(std::memory_order_relaxed);
  out->starts = e.starts.load(std::memory_order_relaxed);
  out->polls = e.polls.load(std::memory_order_relaxed);
  out->waits = e.waits.load(std::memory_order_relaxed);
}

uint32_t dma_engine_live_chains(void) { return engine().live.load(std::memory_order_acquire); }

void dma_engine_test_reset(void) {
  Engine& e = engine();
  e.drain();
  e.trace.store(nullptr, std::memory_order_release);
  e.trace_ctx.store(nullptr, std::memory_order_relaxed);
  e.descriptors.store(0, std::memory_order_relaxed);
  e.links.store(0, std::memory_order_relaxed);
  e.starts.store(0, std::memory_order_relaxed);
  e.polls.store(0, std::memory_order_relaxed);
  e.waits.store(0, std::memory_order_relaxed);
}

void dma_engine_test_set_trace(dma_engine_trace_fn fn, void* ctx) {
  Engine& e = engine();
  e.trace_ctx.store(ctx, std::memory_order_relaxed);
  e.trace.store(fn, std::memory_order_release);
}

}  // extern "C"
