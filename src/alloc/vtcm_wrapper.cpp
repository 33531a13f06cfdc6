// VTCM acquisition with a DDR cache, save and restore of the VTCM contents by
// DMA, and the scoped cached re-acquisition.
#include "alloc/vtcm_wrapper.h"

#include <new>

#include "alloc/allocator.h"
#include "dma/dma_manager.h"
#include "util/logging.h"

// Acquires VTCM together with a main-memory cache of equal size, copies the contents between the
// two by DMA, and holds the cached context for a scope. The record passed to these functions is
// the shared state: acquisition fills in the base, size and cache address that save, restore and
// release read. A save must finish before the VTCM is given up, and a restore needs the VTCM held
// again.
static constexpr char kLogUnit[] = "vtcm_wrapper.cc";

namespace {

// Descriptor flag: writes to main memory bypass the cache.
constexpr unsigned kBypassDstCache = 0x10000000u;
// Descriptor flag: reads from main memory bypass the cache.
constexpr unsigned kBypassSrcCache = 0x20000000u;

// Addresses are kept as 32-bit words, so one must fit in 32 bits to survive the round trip through
// addr_word.
inline void* word_addr(uint32_t w) { return reinterpret_cast<void*>(uintptr_t(w)); }
inline uint32_t addr_word(void const* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

int vtcm_acquire_with_ddr_cache(GraphVtcmData& target, kora::Allocator* allocator,
                                nn_os_vtcm_release_cb_t release_cb, void* cb_arg, VtcmData request) {
  target.vtcm.tiling_size = request.tiling_size != 0 ? request.tiling_size : request.size;
  const int ret = nn_os_vtcm_ztu_acquire(&target.vtcm, request.size, release_cb, cb_arg);
  // On this path a cache from an earlier acquisition stays in the record untouched.
  if (ret != 0) return ret;

  if (target.ddr_cache != 0) {
    // The old cache goes back to the allocator recorded with it, which may differ from the one
    // passed in now.
    kora::Allocator* owner = target.allocator != nullptr ? target.allocator : allocator;
    if (owner != nullptr) owner->tracked_free(word_addr(target.ddr_cache));
    target.ddr_cache = 0;
  }
  void* cache = nullptr;
  if (allocator != nullptr) {
    // The tracked allocation throws when the heap has no room; that is the
    // same failure as an empty result, and the VTCM must not stay held.
    try {
      cache = allocator->tracked_aligned_alloc(256, target.vtcm.size);
    } catch (std::bad_alloc const&) {
      cache = nullptr;
    }
  }
  if (cache != nullptr) {
    target.ddr_cache = addr_word(cache);
    target.allocator = allocator;
    return 0;
  }

  NN_LOG("%s:101:ERROR:Failed to allocate DDR cache for vtcm\n");
  // The context id is read before the release so that the message can still name it whatever the
  // release does to the record.
  const unsigned ctx = target.vtcm.context_id;
  const unsigned rel = nn_os_vtcm_ztu_release(&target.vtcm);
  if (rel == 0) return kVtcmNoDdrCache;
  NN_LOG("%s:104:ERROR:Failed to release context %u, err = 0x%x\n", ctx, rel);
  return int(rel);
}

void vtcm_release_with_ddr_cache(GraphVtcmData& d) noexcept {
  const unsigned ctx = d.vtcm.context_id;
  const unsigned rel = nn_os_vtcm_ztu_release(&d.vtcm);
  if (rel != 0) NN_LOG("%s:117:ERROR:Failed to release context %u, err = 0x%x\n", ctx, rel);
  // The cache is freed even if the VTCM release failed, and clearing the word keeps a second call
  // from freeing it twice.
  if (d.ddr_cache != 0) {
    if (d.allocator != nullptr) d.allocator->tracked_free(word_addr(d.ddr_cache));
    d.ddr_cache = 0;
  }
}

// The wait makes the copy complete on return, so the VTCM may be released right after. Only the
// base is tested, so a record with VTCM must also have its cache.
int vtcm_save_to_ddr_cache(GraphVtcmData const& d, kora::DMA_Manager& dma) {
  if (d.vtcm.base == 0) return 0;
  const auto id = dma.do_memcpy(word_addr(d.ddr_cache), word_addr(d.vtcm.base), d.vtcm.size, kBypassDstCache);
  dma.wait_for(id);
  return 0;
}

int vtcm_restore_from_ddr_cache(GraphVtcmData const& d, kora::DMA_Manager& dma) {
  if (d.vtcm.base == 0) return 0;
  const auto id = dma.do_memcpy(word_addr(d.vtcm.base), word_addr(d.ddr_cache), d.vtcm.size, kBypassSrcCache);
  dma.wait_for(id);
  return 0;
}

// Only a positive status counts as a request.
bool vtcm_release_requested(VtcmData const& d) { return nn_os_vtcm_ztu_release_status(&d) > 0; }

// ---- VtcmCacheInstance ------------------------------------------------------

VtcmCacheInstance::VtcmCacheInstance(VtcmData const& src) : data_{}, error_(0), released_(false) {
  error_ = int(nn_os_vtcm_ztu_cached_acquire(&src));
  if (error_ != 0) {
    NN_LOG("%s:186:ERROR:%p Failed to acquire cache, ctx = 0x%x, err = 0x%x\n", static_cast<void*>(this),
           unsigned(src.context_id), unsigned(error_));
  }
  // The data is copied even after a failed acquire; the stored error then makes release do
  // nothing.
  data_ = src;
}

VtcmCacheInstance::VtcmCacheInstance(VtcmCacheInstance&& other) noexcept
    : data_(other.data_), error_(other.error_), released_(other.released_) {
  // Marking the source as released leaves exactly one instance to return the context.
  other.released_ = true;
}

VtcmCacheInstance& VtcmCacheInstance::operator=(VtcmCacheInstance&& other) noexcept {
  if (this != &other) {
    // The context held so far is returned before the members are overwritten, since its data would
    // be lost afterwards.
    release();
    data_ = other.data_;
    error_ = other.error_;
    released_ = other.released_;
    other.released_ = true;
  }
  return *this;
}

VtcmCacheInstance::~VtcmCacheInstance() { release(); }

void VtcmCacheInstance::release() noexcept {
  if (released_ || error_ != 0) return;
  const unsigned rel = nn_os_vtcm_ztu_cached_release(&data_);
  if (rel != 0) {
    NN_LOG("%s:206:ERROR:Failed to release cache for context %u, err = 0x%x\n", unsigned(data_.context_id), rel);
  }
  // Set even when the manager reported an error, so a release is tried once and the destructor
  // does not repeat it.
  released_ = true;
}
