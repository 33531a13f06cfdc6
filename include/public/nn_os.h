#pragma once
// The operating-system layer: threads and priorities, cache maintenance, DMA
// mapping, dynamic loading, the multi-core queries and the vector worker
// count. The vector and matrix unit, VTCM and vote operations are in
// nn_os_units.h.
#include <cstddef>
#include <cstdint>

#include "kdu_export.h"
#include "platform/tolk.h"

extern "C" {

// ---- threads and priorities -----------------------------------------------
// Priority every thread of the OS layer runs at, whatever its creator asks.
constexpr uint16_t NN_OS_THREAD_PRIORITY = 193;

// Creates a thread named "dunor_<low 32 bits of the cycle counter in hex>"
// at priority 193 running entry(arg); attr supplies the rest (stack size and
// address among them). 0 once the new thread runs, -1 on failure.
KDU_EXPORT int os_thread_create(tolk_thread_t* out, const tolk_thread_attr_t* attr, void (*entry)(void*),
                                void* arg);
// 192 + the adjustment clamped to -5..5.
KDU_EXPORT int nn_os_get_main_thread_priority(int adjustment);
// Stores the calling thread's priority; 0.
KDU_EXPORT int nn_os_get_current_thread_priority(int* out_priority);
// Sets the calling thread's priority to the low 16 bits; the RTOS result (0 on success).
KDU_EXPORT int nn_os_set_current_thread_priority(int priority);

// ---- caches, DMA mapping, loading -----------------------------------------
// Write back and invalidate / invalidate the data cache over a range.
KDU_EXPORT int os_dcache_cleaninv(void* addr, size_t size);
KDU_EXPORT int os_dcache_inv(void* addr, size_t size);
// Writes back the whole data cache.
KDU_EXPORT int os_cleang(void);
KDU_EXPORT void os_cleana(void);
KDU_EXPORT void reset_dma(void);
// Maps a buffer descriptor for DMA; the mapped address.
KDU_EXPORT void* nn_dma_mmap(int fd, size_t length);
KDU_EXPORT int nn_dma_munmap(void* addr, size_t length);
// dlopen with lazy binding; null (after a message) on failure.
KDU_EXPORT void* os_dlopen(const char* path);
KDU_EXPORT void* os_dlsym(void* handle, const char* symbol);
KDU_EXPORT int os_dlclose(void* handle);
// Sets the heap growth size, stores the number of vector units (bits 15..8 of
// the RTOS's unit word) and returns the raw unit word.
KDU_EXPORT uint32_t os_get_vector_units(uint32_t* out_count);

// ---- multi-core queries (single core: fixed answers) ----------------------
KDU_EXPORT bool nn_os_mc_active(void);
KDU_EXPORT bool nn_os_mc_supported(void);
KDU_EXPORT bool nn_os_mc_check_metadata(const void* metadata);
KDU_EXPORT uint32_t nn_os_mc_core_index(void);
// Address of the local synchronisation word of a slot.
KDU_EXPORT volatile uint32_t* nn_os_mc_sync_slot(uint32_t slot);
// Base of a core's shared window.
KDU_EXPORT void* nn_os_mc_core_base(uint32_t core);
KDU_EXPORT int nn_os_mc_attach_core(uint32_t core);
KDU_EXPORT uint32_t nn_os_mc_sync_read(const volatile uint32_t* addr);
KDU_EXPORT void nn_os_mc_sync_write(volatile uint32_t* addr, uint32_t value);
// Address of the multi-core counter area.
KDU_EXPORT void* nn_os_mc_counter_base(void);
KDU_EXPORT void* nn_os_get_shared_pool_memory(void);

// ---- vector worker pool ---------------------------------------------------
// The current number of vector workers.
KDU_EXPORT int nn_os_num_cwu_threads(void);
// Caps the vector workers used from now on at n (0 <= n <= the number of
// vector units); once the cap is 0 it stays 0.
KDU_EXPORT void nn_os_set_max_cwu_threads(int n);

}  // extern "C"
