// Host stand-in for the memory-aperture driver (see aperture_driver.h): it
// records the apertures created and released; apertures change nothing else.
#include "platform/aperture_driver.h"

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "platform/tolk.h"

namespace {

// Simulates the driver with one process-wide state guarded by one mutex. Opening a device yields a
// handle that the two call functions require; they count the call, check the handle, consume any
// scripted result and only then carry out the method. Creating and releasing apertures updates
// both the live set and the append-only logs. The test hooks preload results or read this state
// under the same lock.
struct DriverState {
  std::mutex m;
  std::set<int> open_handles;
  int next_handle = 3;
  // A separate flag is needed because any integer, negative ones included, may be the forced
  // result.
  bool has_next_open = false;
  int next_open = 0;
  uint32_t version[3] = {1, 0, 23};
  std::map<uint32_t, std::deque<int>> scripted;
  std::map<uint32_t, int> calls;
  std::set<uint32_t> live;
  uint32_t next_id = 1;
  std::vector<ApertureRecord> created;
  std::vector<uint32_t> released;

  // Takes no lock itself, so the caller must hold m. A field added to the state has to be restored
  // here too, or it leaks from one test into the next.
  void reset() {
    open_handles.clear();
    next_handle = 3;
    has_next_open = false;
    next_open = 0;
    version[0] = 1;
    version[1] = 0;
    version[2] = 23;
    scripted.clear();
    calls.clear();
    live.clear();
    next_id = 1;
    created.clear();
    released.clear();
  }

  // The scripted result of the method's call, if any.
  bool take_script(uint32_t method, int* result) {
    auto it = scripted.find(method);
    if (it == scripted.end() || it->second.empty()) return false;
    *result = it->second.front();
    it->second.pop_front();
    return true;
  }
};

DriverState& drv() {
  static DriverState s;
  return s;
}

// Addresses travel as 32 bits, so on a 64-bit host the caller's buffers must lie in the low 4 GiB.
template <typename T>
T* word_ptr(uint32_t address) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

}  // namespace

extern "C" {

int u2g_client_open(const char* device) {
  DriverState& s = drv();
  std::lock_guard<std::mutex> lock(s.m);
  // A forced result is used once, ahead of the device name check, and does not advance
  // next_handle.
  if (s.has_next_open) {
    s.has_next_open = false;
    if (s.next_open >= 0) s.open_handles.insert(s.next_open);
    return s.next_open;
  }
  if (device == nullptr || std::strcmp(device, "/dev/ceng") != 0) return -1;
  int h = s.next_handle++;
  s.open_handles.insert(h);
  return h;
}

// Closing a handle leaves its apertures live; a second close of the same handle returns -1.
int u2g_client_close(int handle) {
  DriverState& s = drv();
  std::lock_guard<std::mutex> lock(s.m);
  return s.open_handles.erase(handle) != 0 ? 0 : -1;
}

int tolk_zdi_zhv4(uint32_t /*zero*/, int handle, uint32_t method, uint32_t arg) {
  DriverState& s = drv();
  std::lock_guard<std::mutex> lock(s.m);
  // Counted before any check, so failed calls show up in aperture_test_calls as well.
  ++s.calls[method];
  // A call on a closed handle returns before take_script, leaving the queued result for a later
  // call.
  if (s.open_handles.count(handle) == 0) return -1;
  int result = 0;
  bool scripted = s.take_script(method, &result);
  if (scripted && result < 0) return result;
  switch (method) {
    case APERTURE_METHOD_RELEASE:
      // Logged before the lookup, so unknown ids are recorded too. Such an id fails unless a
      // nonnegative scripted result overrides that.
      s.released.push_back(arg);
      if (s.live.erase(arg) == 0 && !scripted) return -1;
      return result;
    case APERTURE_METHOD_SUPPORTED:
      if (arg == 0) return -1;
      std::memcpy(word_ptr<uint32_t>(arg), s.version, sizeof(s.version));
      return result;
    default:
      return -1;
  }
}

int tolk_zdi_zhv5(uint32_t /*zero*/, int handle, uint32_t method, uint32_t arg0, uint32_t arg1) {
  DriverState& s = drv();
  std::lock_guard<std::mutex> lock(s.m);
  ++s.calls[method];
  if (s.open_handles.count(handle) == 0) return -1;
  int result = 0;
  bool scripted = s.take_script(method, &result);
  if (scripted && result < 0) return result;
  // Runs after take_script, so a call rejected here has already used up its scripted result.
  if (method != APERTURE_METHOD_CREATE || arg0 == 0 || arg1 == 0) return -1;
  uint8_t block[16];
  // Copying through memcpy lets the block sit at any alignment; bytes 1 to 3 are ignored.
  std::memcpy(block, word_ptr<const uint8_t>(arg0), sizeof(block));
  ApertureRecord rec{};
  rec.handle = handle;
  rec.format = block[0];
  std::memcpy(&rec.base, block + 4, 4);
  std::memcpy(&rec.size, block + 8, 4);
  std::memcpy(&rec.buffer, block + 12, 4);
  rec.id = s.next_id++;
  // Keeps 0 from being handed out as an id when the counter wraps.
  if (s.next_id == 0) s.next_id = 1;
  s.live.insert(rec.id);
  s.created.push_back(rec);
  std::memcpy(word_ptr<uint32_t>(arg1), &rec.id, sizeof(rec.id));
  return result;
}

// ---- test hooks -------------------------------------------------------------

void aperture_test_reset(void) {
  std::lock_guard<std::mutex> lock(drv().m);
  drv().reset();
}

void aperture_test_set_next_open_result(int handle) {
  std::lock_guard<std::mutex> lock(drv().m);
  drv().has_next_open = true;
  drv().next_open = handle;
}

void aperture_test_set_version(uint32_t w0, uint32_t w1, uint32_t w2) {
  std::lock_guard<std::mutex> lock(drv().m);
  drv().version[0] = w0;
  drv().version[1] = w1;
  drv().version[2] = w2;
}

// Results queue per method and last until consumed or reset.
void aperture_test_script_result(uint32_t method, int result) {
  std::lock_guard<std::mutex> lock(drv().m);
  drv().scripted[method].push_back(result);
}

int aperture_test_open_handles(void) {
  std::lock_guard<std::mutex> lock(drv().m);
  return static_cast<int>(drv().open_handles.size());
}

int aperture_test_live_apertures(void) {
  std::lock_guard<std::mutex> lock(drv().m);
  return static_cast<int>(drv().live.size());
}

// Looks up with find so that asking about an uncalled method adds no entry.
int aperture_test_calls(uint32_t method) {
  std::lock_guard<std::mutex> lock(drv().m);
  auto it = drv().calls.find(method);
  return it == drv().calls.end() ? 0 : it->second;
}

}  // extern "C"

// Returns a copy made under the lock, so later calls do not change what the test holds.
std::vector<ApertureRecord> aperture_test_created() {
  std::lock_guard<std::mutex> lock(drv().m);
  return drv().created;
}

std::vector<uint32_t> aperture_test_released() {
  std::lock_guard<std::mutex> lock(drv().m);
  return drv().released;
}
