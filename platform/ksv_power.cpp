// Host stand-in for the KSV access library. Power and clock requests are not
// applied to anything: they are recorded (client, bytes, result) so that tests
// can check what the runtime sent, and failures can be scheduled. Memory
// mapping maps anonymous host memory.
#include "platform/ksv.h"

#include <sys/mman.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace {

// One mutex guards the whole state. Each function that touches it locks m for the access and hands
// results back by value, so no reference into the containers leaves the lock.
struct KsvState {
  std::mutex m;
  std::vector<KsvRecordedRequest> requests;
  // A client enters this set when a request is applied and leaves it when a destroy succeeds, so a
  // client whose only requests failed is not in it.
  std::set<const void*> clients;
  std::vector<const void*> destroyed;
  int fail_set_next = 0;
  int fail_set_result = 0;
  // Keyed by byte 0 of the request. Unlike the countdown in fail_set_next, an entry stays in force
  // until it is erased or the state is reset.
  std::map<uint8_t, int> fail_set_type;
  int fail_destroy_next = 0;
  int fail_destroy_result = 0;
  bool destroy_present = true;
  int power_get_result = 0;
  int power_get_calls = 0;
  const void* last_power_get_client = nullptr;
  int destroy_calls = 0;
  int mmap_calls = 0;
  int grow_calls = 0;
  uint64_t grow_min = 0;
  uint64_t grow_max = 0;

  // The caller holds m. Fields are reset one by one because a mutex cannot be assigned, so a field
  // added to the struct needs its line here too or its value leaks into the next test.
  void reset() {
    requests.clear();
    clients.clear();
    destroyed.clear();
    fail_set_next = 0;
    fail_set_result = 0;
    fail_set_type.clear();
    fail_destroy_next = 0;
    fail_destroy_result = 0;
    destroy_present = true;
    power_get_result = 0;
    power_get_calls = 0;
    last_power_get_client = nullptr;
    destroy_calls = 0;
    mmap_calls = 0;
    grow_calls = 0;
    grow_min = 0;
    grow_max = 0;
  }
};

// Built on first use, so a call made during another file's static initialisation still finds a
// constructed state.
KsvState& state() {
  static KsvState s;
  return s;
}

}  // namespace

extern "C" {

int KSV_power_set(void* client, const void* request) {
  KsvState& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  // Value-initialised, so a call with a null request is recorded with all bytes 0.
  KsvRecordedRequest rec{};
  rec.client = client;
  if (request != nullptr) std::memcpy(rec.bytes.data(), request, KSV_POWER_REQUEST_BYTES);
  int result = 0;
  // A null request is rejected before the schedules are consulted, so it does not use up a planned
  // failure.
  if (request == nullptr) {
    result = -1;
  } else if (s.fail_set_next > 0) {
    // The countdown wins over the per-type failure. With two calls set to fail with -5 and type 12
    // set to fail with 7, three type 12 requests return -5, -5 and 7.
    --s.fail_set_next;
    result = s.fail_set_result;
  } else {
    auto it = s.fail_set_type.find(rec.bytes[0]);
    if (it != s.fail_set_type.end()) result = it->second;
  }
  rec.result = result;
  // Failed calls are recorded as well, so tests see retries in their true order.
  s.requests.push_back(rec);
  if (result == 0) s.clients.insert(client);
  return result;
}

// The output buffer is left untouched, even when the result is 0.
int KSV_power_get(void* client, void* /*out*/) {
  KsvState& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  ++s.power_get_calls;
  s.last_power_get_client = client;
  return s.power_get_result;
}

int KSV_power_destroy_client(void* client) {
  KsvState& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  ++s.destroy_calls;
  // Recorded before the failure check: a failed destroy also shows up in this list, while its
  // client stays in clients.
  s.destroyed.push_back(client);
  if (s.fail_destroy_next > 0) {
    --s.fail_destroy_next;
    return s.fail_destroy_result;
  }
  // A client that never voted has nothing to drop: that is success too.
  s.clients.erase(client);
  return 0;
}

KSV_power_destroy_client_fn ksv_find_power_destroy_client(void) {
  KsvState& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  // The flag affects only this lookup. A pointer obtained earlier still works after the function
  // is made absent.
  return s.destroy_present ? &KSV_power_destroy_client : nullptr;
}

// Protection, flags, descriptor and offset are ignored: the result is private, zero-filled,
// read-write memory. Without MAP_FIXED, addr is just a hint, and failure is reported as
// MAP_FAILED, not null.
void* KSV_mmap(void* addr, size_t length, int /*prot*/, int /*flags*/, int /*fd*/, long /*offset*/) {
  {
    // The inner scope ends the lock before the system call; only the counter needs it.
    KsvState& s = state();
    std::lock_guard<std::mutex> lock(s.m);
    ++s.mmap_calls;
  }
  return mmap(addr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

int KSV_munmap(void* addr, size_t length) { return munmap(addr, length); }

// The sizes are recorded for the tests; no heap is resized.
void KSV_mem_set_grow_size(uint64_t min_bytes, uint64_t max_bytes) {
  KsvState& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  ++s.grow_calls;
  s.grow_min = min_bytes;
  s.grow_max = max_bytes;
}

// ---- test hooks -------------------------------------------------------------

void ksv_test_reset(void) {
  KsvState& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  s.reset();
}

void ksv_test_fail_power_set_next(int n, int result) {
  KsvState& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  // Replaces a count still pending instead of adding to it, so n = 0 cancels the schedule.
  s.fail_set_next = n;
  s.fail_set_result = result;
}

void ksv_test_fail_power_set_type(uint8_t type, int result) {
  KsvState& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  if (result == 0)
    s.fail_set_type.erase(type);
  else
    s.fail_set_type[type] = result;
}

void ksv_test_fail_destroy_next(int n, int result) {
  KsvState& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  s.fail_destroy_next = n;
  s.fail_destroy_result = result;
}

void ksv_test_set_destroy_client_present(int present) {
  KsvState& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  s.destroy_present = present != 0;
}

void ksv_test_set_power_get_result(int result) {
  KsvState& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  s.power_get_result = result;
}

int ksv_test_power_get_calls(void) {
  KsvState& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  return s.power_get_calls;
}

const void* ksv_test_last_power_get_client(void) {
  KsvState& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  return s.last_power_get_client;
}

int ksv_test_destroy_calls(void) {
  KsvState& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  return s.destroy_calls;
}

int ksv_test_mmap_calls(void) {
  KsvState& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  return s.mmap_calls;
}

int ksv_test_grow_size_calls(void) {
  KsvState& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  return s.grow_calls;
}

uint64_t ksv_test_grow_min(void) {
  KsvState& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  return s.grow_min;
}

uint64_t ksv_test_grow_max(void) {
  KsvState& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  return s.grow_max;
}

int ksv_test_client_exists(const void* client) {
  KsvState& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  return s.clients.count(client) != 0 ? 1 : 0;
}

}  // extern "C"

std::vector<KsvRecordedRequest> ksv_test_all_requests() {
  KsvState& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  // Returns a copy made under the lock, so a test can walk it while other threads keep sending
  // requests.
  return s.requests;
}

std::vector<KsvRecordedRequest> ksv_test_requests(const void* client, uint8_t type) {
  KsvState& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  std::vector<KsvRecordedRequest> out;
  for (const KsvRecordedRequest& r : s.requests)
    if (r.client == client && r.bytes[0] == type) out.push_back(r);
  return out;
}

std::vector<const void*> ksv_test_destroyed_clients() {
  KsvState& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  return s.destroyed;
}
