#pragma once
// Host stand-in for the memory-aperture driver client ("/dev/ceng"). Driver
// methods are invoked through tolk_zdi_zhv4 / tolk_zdi_zhv5 (platform/tolk.h),
// which this stand-in serves:
//   257 create aperture (zhv5): arg0 = address of the block {format in byte 0,
//       base at 4, size at 8, buffer at 12}, arg1 = address of the u32 id written
//   258 release aperture (zhv4): arg = the aperture id
//   259 supported / version (zhv4): arg = address of three u32 words written
// A negative result is failure. The aperture_test_* functions are hooks for tests.
#include <cstdint>

extern "C" {

constexpr uint32_t APERTURE_METHOD_CREATE = 257;
constexpr uint32_t APERTURE_METHOD_RELEASE = 258;
constexpr uint32_t APERTURE_METHOD_SUPPORTED = 259;

// The driver's handle (positive by default), or -1 for another device.
int u2g_client_open(const char* device);
// 0, or -1 for a handle that is not open.
int u2g_client_close(int handle);

// ---- test hooks -------------------------------------------------------------
// Defaults: open gives handles from 3 upwards, version {1, 0, 23}, every
// method succeeds, ids from 1 upwards, nothing recorded.
void aperture_test_reset(void);
// The next u2g_client_open returns this value (and, when it is not negative,
// opens that handle).
void aperture_test_set_next_open_result(int handle);
void aperture_test_set_version(uint32_t w0, uint32_t w1, uint32_t w2);
// Queues a result for a later call of the method (one per call, in order): a
// negative one fails the call with nothing done; a nonnegative one serves the
// method as usual and returns that value.
void aperture_test_script_result(uint32_t method, int result);
int aperture_test_open_handles(void);
int aperture_test_live_apertures(void);
int aperture_test_calls(uint32_t method);

}  // extern "C"

#include <vector>
struct ApertureRecord {
  int handle;
  uint8_t format;
  uint32_t base;
  uint32_t size;
  uint32_t buffer;
  uint32_t id;
};
// Every aperture created, in order.
std::vector<ApertureRecord> aperture_test_created();
// Every id released through method 258, in order (released or not).
std::vector<uint32_t> aperture_test_released();
