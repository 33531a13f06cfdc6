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

// ---- test hooks -------------------------------------------------------------
// Restores the defaults: no requests recorded, no failures scheduled,
// KSV_power_destroy_client present, KSV_power_get returning 0.
void ksv_test_reset(void);
// The next n calls of KSV_power_set fail with result (nothing is applied).
void ksv_test_fail_power_set_next(int n, int result);
// Every KSV_power_set of this request type fails with result (0: no longer).
void ksv_test_fail_power_set_type(uint8_t type, int result);
// The next n calls of KSV_power_destroy_client fail with result.
void ksv_test_fail_destroy_next(int n, int result);
// Makes KSV_power_destroy_client absent (ksv_find_power_destroy_client gives null).
void ksv_test_set_destroy_client_present(int present);
void ksv_test_set_power_get_result(int result);
// Counters and the last arguments seen.
int ksv_test_power_get_calls(void);
const void* ksv_test_last_power_get_client(void);
int ksv_test_destroy_calls(void);
int ksv_test_mmap_calls(void);
int ksv_test_grow_size_calls(void);
uint64_t ksv_test_grow_min(void);
uint64_t ksv_test_grow_max(void);
// 1 while the client exists (a request was applied and it was not destroyed).
int ksv_test_client_exists(const void* client);

}  // extern "C"

#include <array>
#include <vector>

// One KSV_power_set call as it was made, applied or not.
struct KsvRecordedRequest {
  const void* client;
  int result;  // what KSV_power_set returned
  std::array<uint8_t, KSV_POWER_REQUEST_BYTES> bytes;
};
// Every KSV_power_set call, in order.
std::vector<KsvRecordedRequest> ksv_test_all_requests();
// The calls for one client and request type, in order.
std::vector<KsvRecordedRequest> ksv_test_requests(const void* client, uint8_t type);
// The clients that KSV_power_destroy_client was called with, in order.
std::vector<const void*> ksv_test_destroyed_clients();
