#pragma once
// VTCM held by a graph across executes and yields, with a DDR cache.
//
// A graph needs VTCM while it executes, but the compute-resource manager may
// ask for it back at any time. The graph therefore holds its VTCM with a
// release callback and keeps a main-memory copy area as large as its VTCM
// (the DDR cache); when asked to give the VTCM up it copies the whole VTCM out
// by DMA, releases it, re-acquires it and copies it back.
//
// How the graph uses these:
//   set-up     vtcm_acquire_with_ddr_cache on its GraphVtcmData (nonzero: error state);
//   execute    holds a VtcmCacheInstance of the record for the whole run
//              (an instance with error() != 0: the execute fails);
//   yield      after the run list stopped and the DMA manager's wait_all:
//              if vtcm_release_requested, vtcm_save_to_ddr_cache, release()
//              of the running instance, a new instance moved into it,
//              vtcm_restore_from_ddr_cache;
//   teardown   vtcm_release_with_ddr_cache.
//
// All of it runs on the thread that executes the graph; the release callback
// runs on a resource-manager thread and should only set a flag atomically.
#include <cstdint>

#include "nn_os_units.h"

namespace kora {
class Allocator;
class DMA_Manager;
}  // namespace kora

// The graph's VTCM record: the OS layer's six words, then the DDR cache and
// the planner of the owning graph, whose tracked allocation serves the cache.
// The graph zeroes words 0 to 6 at construction and sets word 7.
struct GraphVtcmData {
  VtcmData vtcm;               // words 0-5 (base 0: no VTCM)
  uint32_t ddr_cache;          // word 6: DDR cache address (0: none)
  kora::Allocator* allocator;  // word 7: serves the DDR cache
};
static_assert(sizeof(GraphVtcmData) == 32, "VTCM record of a graph: eight words");

// Result of vtcm_acquire_with_ddr_cache when the DDR cache cannot be made
// (the VTCM has been given back).
constexpr int kVtcmNoDdrCache = 6;

// Acquires VTCM of request.size bytes (secondary size request.tiling_size, or
// the size when that is 0) with the release callback, then gives the record
// a zeroed, 256-byte aligned DDR cache of the granted size from the
// allocator's tracked allocation (freeing a cache it held before). Returns 0;
// the acquisition's own nonzero result; or, when the cache cannot be made,
// 6 after the VTCM is released again (the release's error when that fails).
// The allocator used is recorded in word 7.
int vtcm_acquire_with_ddr_cache(GraphVtcmData& target, kora::Allocator* allocator,
                                nn_os_vtcm_release_cb_t release_cb, void* cb_arg, VtcmData request);
// Releases the VTCM and frees the DDR cache. Never throws.
void vtcm_release_with_ddr_cache(GraphVtcmData& d) noexcept;
// Copies the whole VTCM into the DDR cache by DMA (main-memory side
// uncached) and waits for it; nothing without VTCM. Returns 0.
int vtcm_save_to_ddr_cache(GraphVtcmData const& d, kora::DMA_Manager& dma);
// Copies the DDR cache back into the VTCM by DMA and waits for it. Returns 0.
int vtcm_restore_from_ddr_cache(GraphVtcmData const& d, kora::DMA_Manager& dma);
// Whether the resource manager has a pending request to release the VTCM.
bool vtcm_release_requested(VtcmData const& d);
inline bool vtcm_release_requested(GraphVtcmData const& d) { return vtcm_release_requested(d.vtcm); }

// Scoped re-acquisition of an acquisition the resource manager already knows
// (its cached context), released at the end of the scope.
class VtcmCacheInstance {
 public:
  explicit VtcmCacheInstance(VtcmData const& src);
  explicit VtcmCacheInstance(GraphVtcmData const& src) : VtcmCacheInstance(src.vtcm) {}
  VtcmCacheInstance(VtcmCacheInstance&& other) noexcept;
  VtcmCacheInstance& operator=(VtcmCacheInstance&& other) noexcept;
  VtcmCacheInstance(VtcmCacheInstance const&) = delete;
  VtcmCacheInstance& operator=(VtcmCacheInstance const&) = delete;
  ~VtcmCacheInstance();

  // Returns the context to the manager's cache; nothing when already
  // released or when the acquisition failed.
  void release() noexcept;

  // 0 when the re-acquisition succeeded, else the manager's error.
  int error() const { return error_; }
  bool released() const { return released_; }
  VtcmData const& data() const { return data_; }
  void* vtcm_base() const { return reinterpret_cast<void*>(uintptr_t(data_.base)); }

 private:
  VtcmData data_;
  int error_;
  bool released_;
};
