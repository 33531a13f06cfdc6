#pragma once
// Hardware-facing half of the OS layer: vector-unit (CWU) contexts, the
// matrix unit (ZTU) lock and power, VTCM reservation through the
// compute-resource manager, power and clock votes through KSV, and the
// memory-aperture driver.
//
// Every compute-resource function and KSV_power_destroy_client is looked up
// before each call; an absent one gives 0x80000404 (0x8000046C for the client
// destruction) in place of a call.
#include <cstddef>
#include <cstdint>

#include "kdu_export.h"

extern "C" {

// The graph's VTCM record: six 32-bit words.
struct VtcmData {
  uint32_t base;        // VTCM base address (0 when none)
  uint32_t size;        // requested size in bytes, then the size obtained
  uint32_t page_size;   // requested page size (0: the largest page offered)
  uint32_t tiling_size; // not touched by the OS layer
  uint32_t context_id;  // compute-resource context id (0: nothing held)
  uint32_t passthrough; // not touched by the OS layer
};
static_assert(sizeof(VtcmData) == 24, "VtcmData is six words");

// Called by the compute-resource manager, on its own thread, when another
// client asks for the VTCM: (context id, argument given with the acquisition).
typedef int (*nn_os_vtcm_release_cb_t)(unsigned int context_id, void* arg);

constexpr uint32_t NN_OS_FN_ABSENT = 0x80000404u;          // optional function missing
constexpr uint32_t NN_OS_DESTROY_CLIENT_ABSENT = 0x8000046Cu;  // KSV_power_destroy_client missing

// ---- vector and matrix units ----------------------------------------------
// Locks a vector context for the calling thread: 0, or -1.
KDU_EXPORT int os_vector_acquire(void);
KDU_EXPORT void os_vector_release(void);
// Locks the matrix unit for the resource context *context_id; true on success.
KDU_EXPORT bool os_ztu_lock(uint32_t* context_id);
KDU_EXPORT void os_ztu_unlock(uint32_t context_id);
// Matrix-unit power for a power client context (any caller-chosen address).
// With power hysteresis on, the requests go to the power voter.
KDU_EXPORT int nn_os_ztu_power_on(void* power_ctx);
KDU_EXPORT int nn_os_ztu_power_off(void* power_ctx);
// Stores the hysteresis flag; with bit 0 set registers a client with the
// voter and returns the voter's result, otherwise returns the flag.
KDU_EXPORT int nn_os_init_perf_hysteresis(uint32_t flag);
KDU_EXPORT void nn_os_deinit_perf_hysteresis(void);
// KSV_power_destroy_client: 0, or its result (0x8000046C when absent).
KDU_EXPORT int nn_os_destroy_client(void* power_ctx);

// ---- VTCM -----------------------------------------------------------------
// Largest page size the manager's layout offers (0 when unknown).
KDU_EXPORT size_t nn_os_vtcm_get_hardware_size(void);
// Reserves VTCM (with the matrix unit) for the record: 0 or -1.
KDU_EXPORT int nn_os_vtcm_ztu_acquire(VtcmData* d, size_t size, nn_os_vtcm_release_cb_t release_cb,
                                      void* cb_arg);
// Gives the reservation back and clears base, size and context id.
KDU_EXPORT unsigned int nn_os_vtcm_ztu_release(VtcmData* d);
KDU_EXPORT unsigned int nn_os_vtcm_ztu_cached_acquire(const VtcmData* d);
KDU_EXPORT unsigned int nn_os_vtcm_ztu_cached_release(const VtcmData* d);
// 1 when another client asks for the record's resources, else 0.
KDU_EXPORT int nn_os_vtcm_ztu_release_status(const VtcmData* d);
KDU_EXPORT int nn_os_vtcm_set_window(uint32_t value);

// ---- votes ----------------------------------------------------------------
// Matrix-unit clock request: first value nonzero asks for the maximum; else
// the second to fourth values (MHz) are sent; the fifth always.
KDU_EXPORT bool os_ztu_clock_vote(void* power_ctx, uint32_t max_flag, uint32_t v1, uint32_t v2, uint32_t v3,
                                  uint32_t v4);
// DCVS vote with a core and a bus level: 0 when the vote was applied.
KDU_EXPORT int os_dcvs_vote(void* power_ctx, uint32_t core_level, uint32_t bus_level);
KDU_EXPORT int os_dcvs_vote_turbo(void* power_ctx);
// Drops the context's DCVS votes and destroys its power client.
KDU_EXPORT void os_deinit(void* power_ctx);

// ---- memory-aperture driver -----------------------------------------------
KDU_EXPORT int nn_os_dlbc_open(void);
KDU_EXPORT int nn_os_dlbc_close(int handle);
KDU_EXPORT bool nn_os_dlbc_supported(int handle);
// Negative result is failure; the driver writes *out_id.
KDU_EXPORT int nn_os_dlbc_create_aperture(int handle, uint32_t format, uint32_t base, uint32_t size,
                                          uint32_t buffer, uint32_t* out_id);
KDU_EXPORT int nn_os_dlbc_release_aperture(int handle, uint32_t id);

// Test hook: forgets the remembered hardware size and clears the hysteresis flag.
void nn_os_units_test_reset(void);

}  // extern "C"
