#pragma once
// Host stand-in for the compute-resource manager: VTCM and matrix-unit
// reservation. Every function of the manager may be missing on a platform, so
// the manager is reached through a table of function pointers whose members
// may be null; callers look a function up before each call.
//
// The VTCM is one 8 MiB arena, 2048-byte aligned, allocated once for the
// process; every reservation is granted at its base, so VTCM addresses stay
// valid across reservations. Reservations do not block.
//
// The compute_resource_test_* functions are hooks for tests.
#include <cstddef>
#include <cstdint>

extern "C" {

constexpr uint32_t COMPUTE_RES_VTCM_BYTES = 8u << 20;
constexpr uint32_t COMPUTE_RES_VTCM_ALIGN = 2048;
constexpr unsigned COMPUTE_RES_MAX_PAGE_ENTRIES = 8;

// Errors of this stand-in.
constexpr int COMPUTE_RES_ERR_BAD_CONTEXT = static_cast<int>(0x80000401u);  // unknown or released context
constexpr int COMPUTE_RES_ERR_TIMEOUT = static_cast<int>(0x80000402u);      // resources not granted in time
constexpr int COMPUTE_RES_ERR_BUSY = static_cast<int>(0x80000403u);         // matrix unit held by another context
constexpr int COMPUTE_RES_ERR_FAILED = static_cast<int>(0x80000405u);       // injected failure

// VTCM layout: word 0 unused, the entry count in word 1, then two-word
// entries, the first word of each a page size.
struct compute_res_vtcm_page_t {
  uint32_t page_size;
  uint32_t num_pages;
};
struct compute_res_vtcm_layout_t {
  uint32_t reserved;
  uint32_t page_count;
  compute_res_vtcm_page_t pages[COMPUTE_RES_MAX_PAGE_ENTRIES];
};
static_assert(sizeof(compute_res_vtcm_layout_t) == 8 + 8 * COMPUTE_RES_MAX_PAGE_ENTRIES, "layout words");

// Attribute block of one request (opaque to callers).
struct compute_res_attr_t {
  uint32_t magic;
  uint32_t ztu;
  uint32_t cache_mode;
  uint32_t vtcm_size;
  uint32_t vtcm_page;
  uint32_t vtcm_min;
  int (*release_cb)(unsigned int context_id, void* arg);
  void* release_arg;
  uint32_t context_id;  // set by acquire
};

typedef int (*compute_res_release_cb_t)(unsigned int context_id, void* arg);

struct compute_resource_api_t {
  int (*query_VTCM)(unsigned int application, unsigned int* total_size, compute_res_vtcm_layout_t* total_layout,
                    unsigned int* avail_size, compute_res_vtcm_layout_t* avail_layout);
  int (*attr_init)(compute_res_attr_t* attr);
  int (*attr_set_ztu_param)(compute_res_attr_t* attr, unsigned int ztu);
  int (*attr_set_cache_mode)(compute_res_attr_t* attr, unsigned int mode);
  int (*attr_set_vtcm_param_v2)(compute_res_attr_t* attr, unsigned int size, unsigned int page_size,
                                unsigned int min_size);
  int (*attr_set_release_callback)(compute_res_attr_t* attr, compute_res_release_cb_t cb, void* arg);
  // A nonzero context id once VTCM (and the matrix unit) are reserved, 0 on failure.
  unsigned int (*acquire)(compute_res_attr_t* attr, unsigned int timeout_us);
  int (*attr_get_vtcm_ptr_v2)(compute_res_attr_t* attr, void** base, unsigned int* size);
  int (*release)(unsigned int context_id);
  int (*release_cached)(unsigned int context_id);
  int (*acquire_cached)(unsigned int context_id, unsigned int timeout_us);
  // 1 when another client asks for the context's resources.
  int (*check_release_request)(unsigned int context_id);
  int (*ztu_lock)(unsigned int context_id);
  int (*ztu_unlock)(unsigned int context_id);
};

// The manager's functions as this platform provides them (members may be null).
const compute_resource_api_t* compute_resource_api(void);

// The functions themselves.
int compute_resource_query_VTCM(unsigned int application, unsigned int* total_size,
                                compute_res_vtcm_layout_t* total_layout, unsigned int* avail_size,
                                compute_res_vtcm_layout_t* avail_layout);
int compute_resource_attr_init(compute_res_attr_t* attr);
int compute_resource_attr_set_ztu_param(compute_res_attr_t* attr, unsigned int ztu);
int compute_resource_attr_set_cache_mode(compute_res_attr_t* attr, unsigned int mode);
int compute_resource_attr_set_vtcm_param_v2(compute_res_attr_t* attr, unsigned int size, unsigned int page_size,
                                            unsigned int min_size);
int compute_resource_attr_set_release_callback(compute_res_attr_t* attr, compute_res_release_cb_t cb, void* arg);
unsigned int compute_resource_acquire(compute_res_attr_t* attr, unsigned int timeout_us);
int compute_resource_attr_get_vtcm_ptr_v2(compute_res_attr_t* attr, void** base, unsigned int* size);
int compute_resource_release(unsigned int context_id);
int compute_resource_release_cached(unsigned int context_id);
int compute_resource_acquire_cached(unsigned int context_id, unsigned int timeout_us);
int compute_resource_check_release_request(unsigned int context_id);
int compute_resource_ztu_lock(unsigned int context_id);
int compute_resource_ztu_unlock(unsigned int context_id);

// ---- test hooks -------------------------------------------------------------

// Every function present, layout {8 MiB, 4 MiB, 2 MiB, 1 MiB pages}, no
// contexts, no failures, no scribbling, empty call log, no observer.
void compute_resource_test_reset(void);
// The table itself: a test may null a member (the function becomes absent)
// or replace it. compute_resource_test_reset restores it.
compute_resource_api_t* compute_resource_test_api(void);
// Base of the VTCM arena.
uint8_t* compute_resource_test_vtcm_base(void);
// Sizes and page sizes that compute_resource_query_VTCM reports (the same
// layout for total and available); count at most COMPUTE_RES_MAX_PAGE_ENTRIES.
void compute_resource_test_set_layout(uint32_t total_size, uint32_t avail_size, const uint32_t* page_sizes,
                                      unsigned count);
void compute_resource_test_fail_query(int n);           // next n queries fail
void compute_resource_test_fail_acquire(int n);         // next n acquires give 0
void compute_resource_test_fail_get_vtcm_ptr(int n);    // next n attr_get_vtcm_ptr_v2 fail
void compute_resource_test_refuse_cached_acquire(int n);  // next n cached acquires time out
void compute_resource_test_fail_ztu_lock(int n);        // next n matrix-unit locks fail

// Marks a release request pending for the context (0: the newest live context)
// and, with invoke_callback, calls the context's release callback; both happen
// on a new thread, which has ended when this returns. Returns the context used
// (0 when there was none).
uint32_t compute_resource_test_raise_release_request(uint32_t context_id, int invoke_callback);

// Scribbling of the reserved range at a cached release, as another client
// using the VTCM would: CR_SCRIBBLE_WHEN_PARKED fills it when a release request
// is pending for the context (the graph is parking), CR_SCRIBBLE_ALWAYS at every
// cached release.
enum compute_resource_scribble_t { CR_SCRIBBLE_OFF = 0, CR_SCRIBBLE_WHEN_PARKED = 1, CR_SCRIBBLE_ALWAYS = 2 };
void compute_resource_test_set_scribble(compute_resource_scribble_t mode, uint8_t pattern);
// Number of scribbles made.
unsigned compute_resource_test_scribbles(void);

// Call log.
enum compute_resource_event_t {
  CR_EV_ACQUIRE = 1,
  CR_EV_RELEASE = 2,
  CR_EV_ACQUIRE_CACHED = 3,
  CR_EV_RELEASE_CACHED = 4,
  CR_EV_ZTU_LOCK = 5,
  CR_EV_ZTU_UNLOCK = 6,
  CR_EV_CHECK_RELEASE = 7,
};
struct compute_resource_call_t {
  compute_resource_event_t event;
  uint32_t context_id;
  int result;
};
// Called at every logged call after its result is known, on the calling
// thread, outside the manager's lock (so it may look at the caller's locks).
typedef void (*compute_resource_observer_t)(const compute_resource_call_t* call, void* arg);
void compute_resource_test_set_observer(compute_resource_observer_t fn, void* arg);
// Number of live (not fully released) contexts, and the state of one:
// 0 unknown or released, 1 held, 2 parked (cached release).
unsigned compute_resource_test_live_contexts(void);
int compute_resource_test_context_state(uint32_t context_id);
// Matrix-unit owner (0 when unlocked).
uint32_t compute_resource_test_ztu_owner(void);

}  // extern "C"

#include <vector>
// Every logged call (acquire, release, cached release and acquire, matrix-unit
// lock and unlock, release-request check), in order.
std::vector<compute_resource_call_t> compute_resource_test_calls();
