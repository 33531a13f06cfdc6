// Vector and matrix unit access, VTCM reservation, power and clock votes and
// the memory-aperture driver (see nn_os_units.h).
#include <atomic>
#include <cstring>

#include "nn_os_units.h"
#include "os/nn_rsrc_perf.h"
#include "platform/aperture_driver.h"
#include "platform/compute_resource.h"
#include "platform/ksv.h"
#include "platform/tolk.h"
#include "util/logging.h"

// Locks the vector and matrix units, reserves VTCM, sends power and clock votes and talks to the
// aperture driver, mostly through platform function tables whose entries may be absent. Votes are
// byte buffers that are zeroed, given a type byte, filled in by offset and handed to
// KSV_power_set. Matrix-unit power takes one of two paths: straight to KSV, or to the voter of
// nn_rsrc_perf while the hysteresis flag is nonzero. A VTCM reservation lives in the caller's
// VtcmData, where a nonzero context_id means it is held. The flag and the remembered VTCM size are
// process-wide atomics.
static constexpr char kLogUnit[] = "os_tolk";

namespace {

constexpr unsigned kVtcmTimeoutUs = 200000;
constexpr const char* kApertureDevice = "/dev/ceng";

// Hysteresis flag: matrix-unit power requests go to the voter while it is set.
std::atomic<uint32_t>& hysteresis_flag() {
  static std::atomic<uint32_t> flag{0};
  return flag;
}

// Largest page size of the manager's VTCM layout, once known.
std::atomic<uint32_t>& remembered_hw_size() {
  static std::atomic<uint32_t> size{0};
  return size;
}

// The table itself must exist. Its entries can be null, so callers test an entry before calling
// through it.
const compute_resource_api_t& cr() { return *compute_resource_api(); }

uint32_t largest_page(const compute_res_vtcm_layout_t& layout) {
  uint32_t n = layout.page_count;
  // Limits the scan to the entries the array can hold, even if the manager reports more pages.
  // With no pages the result is 0, which callers take as unknown.
  if (n > COMPUTE_RES_MAX_PAGE_ENTRIES) n = COMPUTE_RES_MAX_PAGE_ENTRIES;
  uint32_t best = 0;
  for (uint32_t i = 0; i < n; ++i)
    if (layout.pages[i].page_size > best) best = layout.pages[i].page_size;
  return best;
}

// Queries the VTCM layout (application 0): false when the query is absent or fails.
bool query_vtcm(compute_res_vtcm_layout_t* total_layout) {
  auto query = cr().query_VTCM;
  if (query == nullptr) return false;
  unsigned total = 0;
  unsigned avail = 0;
  compute_res_vtcm_layout_t avail_layout;
  std::memset(total_layout, 0, sizeof(*total_layout));
  std::memset(&avail_layout, 0, sizeof(avail_layout));
  // Only the total layout reaches the caller; the available size and layout are local and dropped.
  // Both layouts are zeroed first, so a field the query leaves alone reads as 0.
  return query(0, &total, total_layout, &avail, &avail_layout) == 0;
}

// Destroys a KSV power client: 0, its failure, or 0x8000046C when absent.
int destroy_client(void* ctx) {
  KSV_power_destroy_client_fn fn = ksv_find_power_destroy_client();
  // The absent code is nonzero, so callers that only compare with 0 treat a missing function like
  // a failed destroy.
  if (fn == nullptr) return static_cast<int>(NN_OS_DESTROY_CLIENT_ABSENT);
  return fn(ctx);
}

void zero_request(uint8_t* req, uint8_t type) {
  // Callers set only the bytes they need and rely on the rest being 0. The buffer must hold
  // KSV_POWER_REQUEST_BYTES.
  std::memset(req, 0, KSV_POWER_REQUEST_BYTES);
  req[0] = type;
}

void put_u16(uint8_t* p, uint32_t v) {
  // Low byte first, and bits above 16 are dropped: 0x1234 is stored as 0x34, 0x12.
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

uint32_t addr_word(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

extern "C" {

// ---- vector and matrix units ----------------------------------------------

int os_vector_acquire(void) {
  int ret = tolk_cwu_lock(1);
  if (ret != 0) {
    NN_LOG("%s:52:ERROR:Can't lock CWU context ret=%x\n", ret);
    return -1;
  }
  return 0;
}

void os_vector_release(void) {
  if (tolk_cwu_unlock() != 0) NN_LOG("%s:59:ERROR:couldn't unlock cwu\n\n");
}

bool os_ztu_lock(uint32_t* context_id) {
  auto lock = cr().ztu_lock;
  // An absent entry becomes a nonzero code, so it is logged and reported just like a refused lock.
  // The context id is only read, although it comes in by pointer.
  int ret = lock != nullptr ? lock(*context_id) : static_cast<int>(NN_OS_FN_ABSENT);
  if (ret == 0) return true;
  NN_LOG("%s:158:ERROR:os_ztu_lock: Can't lock ZTU context %d ret=%d\n", static_cast<int>(*context_id), ret);
  return false;
}

void os_ztu_unlock(uint32_t context_id) {
  auto unlock = cr().ztu_unlock;
  int ret = unlock != nullptr ? unlock(context_id) : static_cast<int>(NN_OS_FN_ABSENT);
  if (ret != 0)
    NN_LOG("%s:170:ERROR:os_ztu_unlock: Can't unlock ZTU context %d ret=%d\n", static_cast<int>(context_id), ret);
}

int nn_os_ztu_power_on(void* power_ctx) {
  // The caller's context matters only on this direct path. The voter uses its own client context,
  // so with the flag set power_ctx is ignored.
  if (hysteresis_flag().load() == 0) return rsrc_perf_set_ztu_power(power_ctx, true);
  return rsrc_perf_event(rsrc_perf_state(), RSRC_PERF_VOTE_ON);
}

int nn_os_ztu_power_off(void* power_ctx) {
  // The flag should hold the same value here as at the matching power-on; otherwise the off
  // request takes the other path and does not undo the on.
  if (hysteresis_flag().load() != 0) return rsrc_perf_event(rsrc_perf_state(), RSRC_PERF_VOTE_OFF);
  uint8_t req[KSV_POWER_REQUEST_BYTES];
  zero_request(req, KSV_REQUEST_ZTU);
  req[8] = 1;
  req[9] = 0;
  int ret = KSV_power_set(power_ctx, req);
  if (ret != 0) NN_LOG("%s:125:ERROR:ZEL_PERF: couldn't power off ztu ret=%x\n\n", ret);
  // The direct path also ends the client, even when the power request failed, so the caller must
  // not count on power_ctx still having a client. A failed destroy is only logged; the return
  // value is that of the power request.
  if (destroy_client(power_ctx) != 0) {
    NN_LOG("%s:140:ERROR:error destroying ksv client\n");
    NN_LOG("%s:130:ERROR:ZEL_PERF: error destroying context id\n");
  }
  return ret;
}

int nn_os_init_perf_hysteresis(uint32_t flag) {
  // Stored before the client is added, so power requests made from then on become votes. With bit
  // 0 clear no client is added and the flag itself is returned: 0 gives 0 and switches back to
  // direct requests.
  hysteresis_flag().store(flag);
  if ((flag & 1) != 0) return rsrc_perf_event(rsrc_perf_state(), RSRC_PERF_ADD_CLIENT);
  return static_cast<int>(flag);
}

void nn_os_deinit_perf_hysteresis(void) {
  // The flag stays set, so later power requests still reach the voter until
  // nn_os_init_perf_hysteresis stores 0.
  if (hysteresis_flag().load() != 0) rsrc_perf_event(rsrc_perf_state(), RSRC_PERF_REMOVE_CLIENT);
}

int nn_os_destroy_client(void* power_ctx) {
  int ret = destroy_client(power_ctx);
  if (ret != 0) {
    NN_LOG("%s:140:ERROR:error destroying ksv client\n");
    return ret;
  }
  return 0;
}

// ---- VTCM -----------------------------------------------------------------

size_t nn_os_vtcm_get_hardware_size(void) {
  // 0 stands for not known yet. A failed query or an empty layout is not remembered, so the next
  // call asks again.
  uint32_t known = remembered_hw_size().load();
  if (known != 0) return known;
  compute_res_vtcm_layout_t layout;
  if (!query_vtcm(&layout)) return 0;
  uint32_t size = largest_page(layout);
  if (size != 0) remembered_hw_size().store(size);
  return size;
}

int nn_os_vtcm_ztu_acquire(VtcmData* d, size_t size, nn_os_vtcm_release_cb_t release_cb, void* cb_arg) {
  size_t hw = nn_os_vtcm_get_hardware_size();
  // When the hardware size can't be determined hw is 0, so every nonzero request is refused here.
  if (size > hw) {
    NN_LOG("%s:234:ERROR:Requested vtcm size (%zu) exceeds hardware size (%zu)\n", size, hw);
    return -1;
  }
  // A reservation that is already held is kept as it is, whatever size is asked for now; release
  // it first to get a different one.
  if (d->context_id != 0) return 0;
  compute_res_vtcm_layout_t layout;
  if (!query_vtcm(&layout)) return 0;

  const compute_resource_api_t& api = cr();
  compute_res_attr_t attr;
  std::memset(&attr, 0, sizeof(attr));
  if (api.attr_init != nullptr) api.attr_init(&attr);
  if (api.attr_set_ztu_param != nullptr) api.attr_set_ztu_param(&attr, 1);
  if (api.attr_set_cache_mode != nullptr) api.attr_set_cache_mode(&attr, 1);
  // A page size set by the caller wins; otherwise the largest page of the layout is requested.
  uint32_t page = d->page_size != 0 ? d->page_size : largest_page(layout);
  auto req_size = static_cast<unsigned>(size);
  if (api.attr_set_vtcm_param_v2 != nullptr) api.attr_set_vtcm_param_v2(&attr, req_size, page, req_size);
  if (release_cb != nullptr && api.attr_set_release_callback != nullptr)
    api.attr_set_release_callback(&attr, release_cb, cb_arg);

  // The call is given a timeout of 200000 microseconds, 0.2 seconds. A missing acquire entry
  // yields context 0 and so ends in the same error as a timeout.
  unsigned ctx = api.acquire != nullptr ? api.acquire(&attr, kVtcmTimeoutUs) : 0;
  if (ctx == 0) {
    NN_LOG("%s:292:ERROR:VTCM compute_res_acquire failed after timeout %d\n", static_cast<int>(kVtcmTimeoutUs));
    return -1;
  }
  void* base = nullptr;
  unsigned got = 0;
  // The caller's struct is filled in only after the pointer is known, so a failed attempt leaves
  // context_id at 0 and a later call can try again.
  if (api.attr_get_vtcm_ptr_v2 != nullptr && api.attr_get_vtcm_ptr_v2(&attr, &base, &got) == 0) {
    d->context_id = ctx;
    d->base = addr_word(base);
    d->size = got;
    return 0;
  }
  NN_LOG("%s:286:ERROR:VTCM cannot allocate at RV1. Clean up and error out\n");
  // The context was acquired but is not recorded in d, so it has to be given back here or nothing
  // could release it later.
  if (api.release != nullptr) api.release(ctx);
  return -1;
}

unsigned int nn_os_vtcm_ztu_release(VtcmData* d) {
  auto release = cr().release;
  unsigned int ret = release != nullptr ? static_cast<unsigned>(release(d->context_id)) : NN_OS_FN_ABSENT;
  // Cleared whatever release returned, so d counts as empty and the next nn_os_vtcm_ztu_acquire
  // reserves afresh. The base address must not be used after this.
  d->base = 0;
  d->size = 0;
  d->context_id = 0;
  return ret;
}

unsigned int nn_os_vtcm_ztu_cached_acquire(const VtcmData* d) {
  auto fn = cr().acquire_cached;
  // Works on the context that nn_os_vtcm_ztu_acquire stored and leaves d unchanged. The platform's
  // result is passed through as unsigned, so a negative code shows up as a large value.
  return fn != nullptr ? static_cast<unsigned>(fn(d->context_id, kVtcmTimeoutUs)) : NN_OS_FN_ABSENT;
}

unsigned int nn_os_vtcm_ztu_cached_release(const VtcmData* d) {
  auto fn = cr().release_cached;
  return fn != nullptr ? static_cast<unsigned>(fn(d->context_id)) : NN_OS_FN_ABSENT;
}

int nn_os_vtcm_ztu_release_status(const VtcmData* d) {
  auto fn = cr().check_release_request;
  if (fn == nullptr) return 0;
  // Only an answer of exactly 1 counts as a release request; error codes and an absent entry both
  // read as no request.
  return fn(d->context_id) == 1 ? 1 : 0;
}

int nn_os_vtcm_set_window(uint32_t /*value*/) { return 0; }

// ---- votes ----------------------------------------------------------------

bool os_ztu_clock_vote(void* power_ctx, uint32_t max_flag, uint32_t v1, uint32_t v2, uint32_t v3, uint32_t v4) {
  if (power_ctx == nullptr) {
    NN_LOG("%s:451:ERROR:Voting for DCVS failed due to an invalid parameter: dcvs_context cannot be nullptr\n");
    return false;
  }
  uint8_t req[KSV_POWER_REQUEST_BYTES];
  zero_request(req, KSV_REQUEST_ZTU);
  req[10] = 1;
  // With max_flag set, v1 to v3 are ignored and their bytes stay 0. Otherwise each is sent as 16
  // bits, low byte first. The low 8 bits of v4 are sent in both cases.
  if (max_flag != 0) {
    req[11] = 1;
  } else {
    put_u16(req + 12, v1);
    put_u16(req + 14, v2);
    put_u16(req + 16, v3);
  }
  req[18] = static_cast<uint8_t>(v4);
  int ret = KSV_power_set(power_ctx, req);
  if (ret != 0) {
    NN_LOG("%s:482:ERROR:Voting for ZTU clocks failed: %d\n", ret);
    return false;
  }
  return true;
}

int os_dcvs_vote(void* power_ctx, uint32_t core_level, uint32_t bus_level) {
  if (power_ctx == nullptr) {
    NN_LOG("%s:407:ERROR:Voting for DCVS failed due to an invalid parameter: dcvs_context cannot be nullptr\n");
    return -1;
  }
  uint8_t req[KSV_POWER_REQUEST_BYTES];
  zero_request(req, KSV_REQUEST_DCVS_V3);
  req[8] = 1;
  req[16] = 1;
  // Only the low 8 bits of each level are sent, so levels must stay below 256.
  req[20] = static_cast<uint8_t>(core_level);
  req[36] = 1;
  req[40] = static_cast<uint8_t>(bus_level);
  req[84] = 1;
  req[85] = 1;
  int ret = KSV_power_set(power_ctx, req);
  if (ret != 0) NN_LOG("%s:431:ERROR:Voting for SVS clocks / TURBO bus failed %d\n", ret);
  // The client of the null context (the process's default vote) is dropped.
  KSV_power_destroy_client_fn destroy = ksv_find_power_destroy_client();
  // A failure here is logged but does not change the result, which is fixed by the vote above.
  if (destroy == nullptr || destroy(nullptr) != 0) NN_LOG("%s:140:ERROR:error destroying ksv client\n");
  uint8_t state[KSV_POWER_REQUEST_BYTES];
  KSV_power_get(power_ctx, state);
  // The vote's own result: a failed vote must not look like success.
  return ret;
}

int os_dcvs_vote_turbo(void* power_ctx) {
  if (power_ctx == nullptr) {
    NN_LOG("%s:506:ERROR:Failed to vote for power due to dcvs context nullptr\n");
    return -1;
  }
  return os_dcvs_vote(power_ctx, 7, 7);
}

void os_deinit(void* power_ctx) {
  uint8_t req[KSV_POWER_REQUEST_BYTES];
  // Nothing but the type byte is set, so the bytes that os_dcvs_vote sets to 1 are all 0 here. The
  // request has to go out before the client it belongs to is destroyed.
  zero_request(req, KSV_REQUEST_DCVS_V3);
  int ret = KSV_power_set(power_ctx, req);
  if (ret != 0) NN_LOG("%s:521:ERROR:Voting for SVS clocks / TURBO bus failed %d\n", ret);
  if (destroy_client(power_ctx) != 0) {
    NN_LOG("%s:140:ERROR:error destroying ksv client\n");
    NN_LOG("%s:526:ERROR:Failed to destroy client for DCVS control using dcvs_ctx\n");
  }
}

// ---- memory-aperture driver -----------------------------------------------

int nn_os_dlbc_open(void) { return u2g_client_open(kApertureDevice); }

int nn_os_dlbc_close(int handle) { return u2g_client_close(handle); }

bool nn_os_dlbc_supported(int handle) {
  uint32_t version[3] = {0, 0, 0};
  // The driver writes three version words through the address passed as a 32-bit word. A failed
  // call means unsupported.
  if (tolk_zdi_zhv4(0, handle, APERTURE_METHOD_SUPPORTED, addr_word(version)) < 0) return false;
  if (version[0] > 1) return true;
  // The lowest accepted version is 1.0.23: 1.0.22 is refused, while 1.1.0 and, through the test
  // above, 2.0.0 pass.
  return version[0] == 1 && (version[1] != 0 || version[2] > 22);
}

int nn_os_dlbc_create_aperture(int handle, uint32_t format, uint32_t base, uint32_t size, uint32_t buffer,
                               uint32_t* out_id) {
  // Argument block for the driver: the format in byte 0, three zero bytes, then base, size and
  // buffer as words at offsets 4, 8 and 12. The words are copied with memcpy because a byte array
  // need not be aligned for them. The driver gets the address of out_id to return the new
  // aperture's id.
  uint8_t block[16];
  std::memset(block, 0, sizeof(block));
  block[0] = static_cast<uint8_t>(format);
  std::memcpy(block + 4, &base, 4);
  std::memcpy(block + 8, &size, 4);
  std::memcpy(block + 12, &buffer, 4);
  return tolk_zdi_zhv5(0, handle, APERTURE_METHOD_CREATE, addr_word(block), addr_word(out_id));
}

int nn_os_dlbc_release_aperture(int handle, uint32_t id) {
  return tolk_zdi_zhv4(0, handle, APERTURE_METHOD_RELEASE, id);
}

void nn_os_units_test_reset(void) {
  // Makes the next size query ask the manager again and sends power requests directly to KSV. The
  // voter's own state is left alone; rsrc_perf_test_reset restores that.
  remembered_hw_size().store(0);
  hysteresis_flag().store(0);
}

}  // extern "C"
