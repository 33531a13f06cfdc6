#pragma once
// Host stand-in for the KSV access library: power and clock votes, memory
// mapping, heap growth. KSV_power_destroy_client may be missing on a
// platform: callers look it up with ksv_find_power_destroy_client() before
// each call. The ksv_test_* functions are hooks for tests.
#include <cstddef>
#include <cstdint>

extern "C" {

constexpr size_t KSV_POWER_REQUEST_BYTES = 120;
constexpr uint8_t KSV_REQUEST_DCVS_V3 = 12;
constexpr uint8_t KSV_REQUEST_ZTU = 14;

// client: any caller-chosen address (a new one makes a new client);
// request: KSV_POWER_REQUEST_BYTES bytes, byte 0 the request type. 0 when applied.
int KSV_power_set(void* client, const void* request);
int KSV_power_get(void* client, void* out);
int KSV_power_destroy_client(void* client);
typedef int (*KSV_power_destroy_client_fn)(void* client);
KSV_power_destroy_client_fn ksv_find_power_destroy_client(void);  // null when absent

void* KSV_mmap(void* addr, size_t length, int prot, int flags, int fd, long offset);
int KSV_munmap(void* addr, size_t length);
void KSV_mem_set_grow_size(uint64_t min_bytes, uint64_t max_bytes);

}  // extern "C"
