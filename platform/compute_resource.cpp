// Host stand-in for the compute-resource manager (see compute_resource.h).
//
// Contexts: every acquire makes a context (ids from 1, never 0) that is held;
// a cached release parks it, a cached acquire holds it again, a release ends
// it. All contexts are granted the base of the one VTCM arena; the runtime
// executes one graph at a time, so the stand-in does not arbitrate between
// them. The matrix unit is locked by at most one held context.
#include "platform/compute_resource.h"

#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace {

// Stamped by compute_resource_attr_init and checked by compute_resource_acquire, so a block that
// was never initialised is refused instead of being read as a request.
constexpr uint32_t kAttrMagic = 0x43524154u;  // "CRAT"

// The numbers are what compute_resource_test_context_state reports. kReleased is never stored in a
// Context, because a full release erases the map entry.
enum CtxState { kReleased = 0, kHeld = 1, kParked = 2 };

// Lives in the map from acquire to full release, holding copies of the request's size and
// callback, so later changes to the attribute block do not reach it.
struct Context {
  uint32_t size = 0;
  compute_res_release_cb_t cb = nullptr;
  void* cb_arg = nullptr;
  CtxState state = kHeld;
  // Set by compute_resource_test_raise_release_request and cleared by a successful cached release;
  // checking for the request leaves it set.
  bool release_pending = false;
};

// Filled by position, so the order must follow the members of compute_resource_api_t. Several
// entries share a signature (release and release_cached, for example), and swapping those would
// still compile.
const compute_resource_api_t kFullApi = {
    compute_resource_query_VTCM,
    compute_resource_attr_init,
    compute_resource_attr_set_ztu_param,
    compute_resource_attr_set_cache_mode,
    compute_resource_attr_set_vtcm_param_v2,
    compute_resource_attr_set_release_callback,
    compute_resource_acquire,
    compute_resource_attr_get_vtcm_ptr_v2,
    compute_resource_release,
    compute_resource_release_cached,
    compute_resource_acquire_cached,
    compute_resource_check_release_request,
    compute_resource_ztu_lock,
    compute_resource_ztu_unlock,
};

struct ManagerState {
  std::mutex m;
  compute_resource_api_t api = kFullApi;
  uint32_t total_size = COMPUTE_RES_VTCM_BYTES;
  uint32_t avail_size = COMPUTE_RES_VTCM_BYTES;
  uint32_t page_sizes[COMPUTE_RES_MAX_PAGE_ENTRIES] = {};
  unsigned page_count = 0;
  std::map<uint32_t, Context> contexts;
  uint32_t next_id = 1;
  // 0 can mean unlocked because no context ever gets id 0.
  uint32_t ztu_owner = 0;
  // This and the other int counters give how many coming calls are to fail; take_one uses them up.
  int fail_query = 0;
  int fail_acquire = 0;
  int fail_get_ptr = 0;
  int refuse_cached = 0;
  int fail_ztu_lock = 0;
  compute_resource_scribble_t scribble = CR_SCRIBBLE_OFF;
  uint8_t scribble_pattern = 0;
  unsigned scribbles = 0;
  std::vector<compute_resource_call_t> calls;
  compute_resource_observer_t observer = nullptr;
  void* observer_arg = nullptr;

  // The member initialisers leave the page table empty; reset fills in the default layout, so a
  // new manager and a reset one start alike.
  ManagerState() { reset(); }

  // Outside the constructor the caller holds m. Ids start from 1 again, so an id kept from before
  // a reset may name a different context afterwards.
  void reset() {
    api = kFullApi;
    total_size = COMPUTE_RES_VTCM_BYTES;
    avail_size = COMPUTE_RES_VTCM_BYTES;
    std::memset(page_sizes, 0, sizeof(page_sizes));
    page_sizes[0] = 8u << 20;
    page_sizes[1] = 4u << 20;
    page_sizes[2] = 2u << 20;
    page_sizes[3] = 1u << 20;
    page_count = 4;
    contexts.clear();
    next_id = 1;
    ztu_owner = 0;
    fail_query = fail_acquire = fail_get_ptr = refuse_cached = fail_ztu_lock = 0;
    scribble = CR_SCRIBBLE_OFF;
    scribble_pattern = 0;
    scribbles = 0;
    calls.clear();
    observer = nullptr;
    observer_arg = nullptr;
  }

  // The caller holds m. The pointer stays valid while other contexts are added, but not once its
  // own entry is erased.
  Context* find(uint32_t id) {
    auto it = contexts.find(id);
    return it == contexts.end() ? nullptr : &it->second;
  }
};

ManagerState& mgr() {
  static ManagerState s;
  return s;
}

// The arena: allocated once, never moves.
uint8_t* arena() {
  alignas(COMPUTE_RES_VTCM_ALIGN) static uint8_t vtcm[COMPUTE_RES_VTCM_BYTES];
  return vtcm;
}

// The caller holds the manager's lock. A counter of 2 makes two calls return true (2 to 1, 1 to 0)
// and the third false; zero or negative never fires.
bool take_one(int& counter) {
  if (counter <= 0) return false;
  --counter;
  return true;
}

// Logs a call under the lock held by `lock`, releases the lock and tells the
// observer. Returns result.
int finish_call(std::unique_lock<std::mutex>& lock, compute_resource_event_t ev, uint32_t ctx, int result) {
  ManagerState& s = mgr();
  compute_resource_call_t call{ev, ctx, result};
  s.calls.push_back(call);
  // Function and argument are copied while still locked, so they stay a matching pair even if
  // another thread replaces the observer after the unlock.
  compute_resource_observer_t fn = s.observer;
  void* arg = s.observer_arg;
  // The mutex is not recursive: an observer that used a test hook such as
  // compute_resource_test_ztu_owner would deadlock if the lock were still held.
  lock.unlock();
  if (fn != nullptr) fn(&call, arg);
  return result;
}

void fill_layout(const ManagerState& s, compute_res_vtcm_layout_t* layout) {
  if (layout == nullptr) return;
  // Clears the reserved word and the entries past page_count, so the caller never sees leftovers
  // from an earlier query.
  std::memset(layout, 0, sizeof(*layout));
  layout->page_count = s.page_count;
  for (unsigned i = 0; i < s.page_count; ++i) {
    layout->pages[i].page_size = s.page_sizes[i];
    // With the default 8 MiB total, 2 MiB pages give a count of 4. The division drops any
    // remainder, and a zero page size gives 0 instead of dividing by zero.
    layout->pages[i].num_pages = s.page_sizes[i] != 0 ? s.total_size / s.page_sizes[i] : 0;
  }
}

}  // namespace

extern "C" {

const compute_resource_api_t* compute_resource_api(void) { return &mgr().api; }

int compute_resource_query_VTCM(unsigned int /*application*/, unsigned int* total_size,
                                compute_res_vtcm_layout_t* total_layout, unsigned int* avail_size,
                                compute_res_vtcm_layout_t* avail_layout) {
  ManagerState& s = mgr();
  std::lock_guard<std::mutex> lock(s.m);
  // An injected failure returns before any output is written, so the caller's variables keep their
  // old values.
  if (take_one(s.fail_query)) return COMPUTE_RES_ERR_FAILED;
  if (total_size != nullptr) *total_size = s.total_size;
  if (avail_size != nullptr) *avail_size = s.avail_size;
  fill_layout(s, total_layout);
  fill_layout(s, avail_layout);
  return 0;
}

// Must come before the setters, since it wipes the whole block, including any context id from an
// earlier acquire.
int compute_resource_attr_init(compute_res_attr_t* attr) {
  if (attr == nullptr) return COMPUTE_RES_ERR_FAILED;
  std::memset(attr, 0, sizeof(*attr));
  attr->magic = kAttrMagic;
  return 0;
}

int compute_resource_attr_set_ztu_param(compute_res_attr_t* attr, unsigned int ztu) {
  if (attr == nullptr) return COMPUTE_RES_ERR_FAILED;
  attr->ztu = ztu;
  return 0;
}

int compute_resource_attr_set_cache_mode(compute_res_attr_t* attr, unsigned int mode) {
  if (attr == nullptr) return COMPUTE_RES_ERR_FAILED;
  attr->cache_mode = mode;
  return 0;
}

// Of these three values acquire reads only the size; page size and minimum are recorded but do not
// affect the grant.
int compute_resource_attr_set_vtcm_param_v2(compute_res_attr_t* attr, unsigned int size, unsigned int page_size,
                                            unsigned int min_size) {
  if (attr == nullptr) return COMPUTE_RES_ERR_FAILED;
  attr->vtcm_size = size;
  attr->vtcm_page = page_size;
  attr->vtcm_min = min_size;
  return 0;
}

// Takes effect only if set before acquire, which copies both values into the context.
int compute_resource_attr_set_release_callback(compute_res_attr_t* attr, compute_res_release_cb_t cb, void* arg) {
  if (attr == nullptr) return COMPUTE_RES_ERR_FAILED;
  attr->release_cb = cb;
  attr->release_arg = arg;
  return 0;
}

unsigned int compute_resource_acquire(compute_res_attr_t* attr, unsigned int /*timeout_us*/) {
  ManagerState& s = mgr();
  std::unique_lock<std::mutex> lock(s.m);
  uint32_t id = 0;
  // take_one comes first, so an injected failure is used up even when the request itself would be
  // refused. A size of 0 is accepted.
  if (!take_one(s.fail_acquire) && attr != nullptr && attr->magic == kAttrMagic &&
      attr->vtcm_size <= COMPUTE_RES_VTCM_BYTES) {
    id = s.next_id++;
    // After id 0xFFFFFFFF the counter wraps to 0, which means failure to callers, so it is
    // skipped.
    if (s.next_id == 0) s.next_id = 1;
    Context c;
    c.size = attr->vtcm_size;
    c.cb = attr->release_cb;
    c.cb_arg = attr->release_arg;
    s.contexts[id] = c;
    // compute_resource_attr_get_vtcm_ptr_v2 finds the context through this field, so the same
    // attribute block must be passed there.
    attr->context_id = id;
  }
  finish_call(lock, CR_EV_ACQUIRE, id, static_cast<int>(id));
  return id;
}

int compute_resource_attr_get_vtcm_ptr_v2(compute_res_attr_t* attr, void** base, unsigned int* size) {
  ManagerState& s = mgr();
  std::lock_guard<std::mutex> lock(s.m);
  if (take_one(s.fail_get_ptr)) return COMPUTE_RES_ERR_FAILED;
  if (attr == nullptr) return COMPUTE_RES_ERR_FAILED;
  // A block that was initialised but never acquired carries id 0, which matches no context and
  // gives the bad-context error. A parked context is still found.
  Context* c = s.find(attr->context_id);
  if (c == nullptr) return COMPUTE_RES_ERR_BAD_CONTEXT;
  if (base != nullptr) *base = arena();
  if (size != nullptr) *size = c->size;
  return 0;
}

int compute_resource_release(unsigned int context_id) {
  ManagerState& s = mgr();
  std::unique_lock<std::mutex> lock(s.m);
  int result = COMPUTE_RES_ERR_BAD_CONTEXT;
  // Held and parked contexts can both be released; a second release of the same id finds nothing
  // and reports a bad context.
  if (s.find(context_id) != nullptr) {
    s.contexts.erase(context_id);
    // Without this the unit would stay owned by a context that no longer exists, and other
    // contexts would get COMPUTE_RES_ERR_BUSY.
    if (s.ztu_owner == context_id) s.ztu_owner = 0;
    result = 0;
  }
  return finish_call(lock, CR_EV_RELEASE, context_id, result);
}

int compute_resource_release_cached(unsigned int context_id) {
  ManagerState& s = mgr();
  std::unique_lock<std::mutex> lock(s.m);
  int result = COMPUTE_RES_ERR_BAD_CONTEXT;
  Context* c = s.find(context_id);
  if (c != nullptr && c->state == kHeld) {
    // Must be decided before release_pending is cleared below, or CR_SCRIBBLE_WHEN_PARKED would
    // never fire.
    bool scribble = s.scribble == CR_SCRIBBLE_ALWAYS || (s.scribble == CR_SCRIBBLE_WHEN_PARKED && c->release_pending);
    if (scribble) {
      // Stays inside the arena because acquire refuses sizes above COMPUTE_RES_VTCM_BYTES. A 1 MiB
      // context has only the first 1 MiB overwritten.
      std::memset(arena(), s.scribble_pattern, c->size);
      ++s.scribbles;
    }
    c->state = kParked;
    c->release_pending = false;
    result = 0;
  }
  return finish_call(lock, CR_EV_RELEASE_CACHED, context_id, result);
}

int compute_resource_acquire_cached(unsigned int context_id, unsigned int /*timeout_us*/) {
  ManagerState& s = mgr();
  std::unique_lock<std::mutex> lock(s.m);
  int result;
  Context* c = s.find(context_id);
  if (c == nullptr) {
    result = COMPUTE_RES_ERR_BAD_CONTEXT;
  } else if (take_one(s.refuse_cached)) {
    result = COMPUTE_RES_ERR_TIMEOUT;
  } else {
    c->state = kHeld;
    result = 0;
  }
  return finish_call(lock, CR_EV_ACQUIRE_CACHED, context_id, result);
}

int compute_resource_check_release_request(unsigned int context_id) {
  ManagerState& s = mgr();
  std::unique_lock<std::mutex> lock(s.m);
  Context* c = s.find(context_id);
  // An unknown context gives 0, the same as no request, rather than an error code.
  int result = (c != nullptr && c->release_pending) ? 1 : 0;
  return finish_call(lock, CR_EV_CHECK_RELEASE, context_id, result);
}

int compute_resource_ztu_lock(unsigned int context_id) {
  ManagerState& s = mgr();
  std::unique_lock<std::mutex> lock(s.m);
  int result;
  Context* c = s.find(context_id);
  if (take_one(s.fail_ztu_lock)) {
    result = COMPUTE_RES_ERR_FAILED;
  } else if (c == nullptr || c->state != kHeld) {
    // A parked context cannot take the matrix unit; it needs a successful cached acquire first.
    result = COMPUTE_RES_ERR_BAD_CONTEXT;
  } else if (s.ztu_owner != 0 && s.ztu_owner != context_id) {
    result = COMPUTE_RES_ERR_BUSY;
  } else {
    s.ztu_owner = context_id;
    result = 0;
  }
  return finish_call(lock, CR_EV_ZTU_LOCK, context_id, result);
}

int compute_resource_ztu_unlock(unsigned int context_id) {
  ManagerState& s = mgr();
  std::unique_lock<std::mutex> lock(s.m);
  int result = COMPUTE_RES_ERR_BAD_CONTEXT;
  // The test for 0 matters because ztu_owner is 0 when unlocked; without it, unlocking context 0
  // would match and report success.
  if (context_id != 0 && s.ztu_owner == context_id) {
    s.ztu_owner = 0;
    result = 0;
  }
  return finish_call(lock, CR_EV_ZTU_UNLOCK, context_id, result);
}

// ---- test hooks -------------------------------------------------------------

void compute_resource_test_reset(void) {
  ManagerState& s = mgr();
  std::lock_guard<std::mutex> lock(s.m);
  // Contexts are dropped without calling their release callbacks, and the arena's bytes are left
  // as they are.
  s.reset();
}

// This is the same table compute_resource_api returns, so a change here is seen at once through
// pointers callers already hold.
compute_resource_api_t* compute_resource_test_api(void) { return &mgr().api; }

uint8_t* compute_resource_test_vtcm_base(void) { return arena(); }

void compute_resource_test_set_layout(uint32_t total_size, uint32_t avail_size, const uint32_t* page_sizes,
                                      unsigned count) {
  ManagerState& s = mgr();
  std::lock_guard<std::mutex> lock(s.m);
  // Clamped to the fixed array; with 10 sizes given, only the first 8 are read and reported.
  if (count > COMPUTE_RES_MAX_PAGE_ENTRIES) count = COMPUTE_RES_MAX_PAGE_ENTRIES;
  s.total_size = total_size;
  s.avail_size = avail_size;
  std::memset(s.page_sizes, 0, sizeof(s.page_sizes));
  for (unsigned i = 0; i < count; ++i) s.page_sizes[i] = page_sizes[i];
  s.page_count = count;
}

void compute_resource_test_fail_query(int n) {
  std::lock_guard<std::mutex> lock(mgr().m);
  // Replaces what is left of the count instead of adding to it, so 0 cancels pending failures. The
  // other failure hooks work the same way.
  mgr().fail_query = n;
}

void compute_resource_test_fail_acquire(int n) {
  std::lock_guard<std::mutex> lock(mgr().m);
  mgr().fail_acquire = n;
}

void compute_resource_test_fail_get_vtcm_ptr(int n) {
  std::lock_guard<std::mutex> lock(mgr().m);
  mgr().fail_get_ptr = n;
}

void compute_resource_test_refuse_cached_acquire(int n) {
  std::lock_guard<std::mutex> lock(mgr().m);
  mgr().refuse_cached = n;
}

void compute_resource_test_fail_ztu_lock(int n) {
  std::lock_guard<std::mutex> lock(mgr().m);
  mgr().fail_ztu_lock = n;
}

uint32_t compute_resource_test_raise_release_request(uint32_t context_id, int invoke_callback) {
  ManagerState& s = mgr();
  {
    // The inner block drops the lock before the join below; the new thread needs the same mutex,
    // and holding it here would deadlock.
    std::lock_guard<std::mutex> lock(s.m);
    // The map is ordered by id, so its last entry is the highest one. With no contexts the id
    // stays 0 and the lookup below returns 0.
    if (context_id == 0 && !s.contexts.empty()) context_id = s.contexts.rbegin()->first;
    if (s.find(context_id) == nullptr) return 0;
  }
  // The manager's own thread: mark the request, then call the client back.
  std::thread manager_thread([context_id, invoke_callback] {
    ManagerState& st = mgr();
    compute_res_release_cb_t cb = nullptr;
    void* arg = nullptr;
    {
      std::lock_guard<std::mutex> lock(st.m);
      Context* c = st.find(context_id);
      // The lock was free in between, so another thread may have released the context since the
      // first lookup.
      if (c == nullptr) return;
      // Set before the callback runs, so a client that reacts by checking for a release request
      // already sees it.
      c->release_pending = true;
      cb = c->cb;
      arg = c->cb_arg;
    }
    // Called without the lock, so the callback may use the manager's functions. Its return value
    // is ignored.
    if (invoke_callback && cb != nullptr) cb(context_id, arg);
  });
  // The caller must not hold a lock that the callback takes, since this waits for the callback to
  // finish.
  manager_thread.join();
  return context_id;
}

void compute_resource_test_set_scribble(compute_resource_scribble_t mode, uint8_t pattern) {
  std::lock_guard<std::mutex> lock(mgr().m);
  mgr().scribble = mode;
  mgr().scribble_pattern = pattern;
}

unsigned compute_resource_test_scribbles(void) {
  std::lock_guard<std::mutex> lock(mgr().m);
  return mgr().scribbles;
}

void compute_resource_test_set_observer(compute_resource_observer_t fn, void* arg) {
  std::lock_guard<std::mutex> lock(mgr().m);
  // A call that copied the old pair before this change can still run the old observer afterwards,
  // so its argument must outlive such calls.
  mgr().observer = fn;
  mgr().observer_arg = arg;
}

unsigned compute_resource_test_live_contexts(void) {
  std::lock_guard<std::mutex> lock(mgr().m);
  // Parked contexts count too, since only a full release or a reset removes an entry.
  return static_cast<unsigned>(mgr().contexts.size());
}

int compute_resource_test_context_state(uint32_t context_id) {
  std::lock_guard<std::mutex> lock(mgr().m);
  Context* c = mgr().find(context_id);
  return c == nullptr ? kReleased : c->state;
}

uint32_t compute_resource_test_ztu_owner(void) {
  std::lock_guard<std::mutex> lock(mgr().m);
  return mgr().ztu_owner;
}

}  // extern "C"

std::vector<compute_resource_call_t> compute_resource_test_calls() {
  std::lock_guard<std::mutex> lock(mgr().m);
  // The copy is made while the lock is held, so the caller can walk it while other threads go on
  // logging.
  return mgr().calls;
}
