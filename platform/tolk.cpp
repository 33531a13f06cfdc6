// Host implementation of the Tolk services on POSIX/Linux.
//
// All process-wide state lives in function-local statics that are allocated
// once and never destroyed: threads (the vector worker pool among them) are
// started during static initialisation of other files and may still use this
// state while the process exits.
#include "platform/tolk.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace {

// ---- threads --------------------------------------------------------------

// Priority recorded for threads the RTOS did not create (the host's main
// thread, library users' threads) until they set their own.
constexpr uint16_t kForeignThreadPriority = 192;

// Records live on the heap and are reached through the registry by id. For a thread made by
// tolk_thread_create, the successful joiner deletes the record; for a foreign thread, its
// ForeignThreadGuard does so when the thread ends.
struct ThreadRec {
  tolk_thread_t id = 0;
  char name[16] = {};
  // Atomic because a thread reads and writes its own priority without the registry lock, while
  // other threads reach it under that lock.
  std::atomic<uint16_t> priority{kForeignThreadPriority};
  size_t host_stack = 0;
  pthread_t handle{};
  bool created = false;  // made by tolk_thread_create, joinable
  // A plain int is enough: the thread writes it before ending, and the joiner reads it after
  // pthread_join, which orders the two.
  int exit_status = 0;
  void (*entry)(void*) = nullptr;
  void* arg = nullptr;
};

struct ThreadRegistry {
  std::mutex mu;
  std::unordered_map<tolk_thread_t, ThreadRec*> threads;
  tolk_thread_t last_id = 0;
  int fail_create = 0;             // result of the failing creation (0: none)
  uint32_t creates_before_fail = 0;  // creations that still succeed first

  // Caller holds mu. Ids are never 0 and never one still in use.
  tolk_thread_t new_id() {
    // Ids may wrap. After 0xffffffff the increment gives 0, which is skipped, then 1, which is
    // skipped too if a live record still uses it.
    do {
      ++last_id;
    } while (last_id == 0 || threads.count(last_id) != 0);
    return last_id;
  }
};

ThreadRegistry& registry() {
  static ThreadRegistry* r = new ThreadRegistry;
  return *r;
}

thread_local ThreadRec* tls_self = nullptr;
thread_local bool tls_guard_gone = false;  // the thread's guard below already ran

// Removes the record of a thread the RTOS did not create when that thread ends.
struct ForeignThreadGuard {
  // Stays null in threads made by tolk_thread_create, so their records are left for the joiner.
  ThreadRec* rec = nullptr;
  ~ForeignThreadGuard() {
    if (rec == nullptr) return;
    ThreadRegistry& r = registry();
    {
      std::lock_guard<std::mutex> lock(r.mu);
      r.threads.erase(rec->id);
    }
    delete rec;
    // Code that runs later in this thread must not follow the freed pointer. With tls_self null,
    // self_record() makes a fresh record, and the flag keeps it from storing that record in the
    // destroyed guard.
    tls_self = nullptr;
    tls_guard_gone = true;
  }
};
thread_local ForeignThreadGuard tls_foreign_guard;

// Registers a foreign thread the first time it needs a record. Threads made by tolk_thread_create
// return at the first line, since the trampoline has already set tls_self. This may take the
// registry lock, so callers must not hold it.
ThreadRec* self_record() {
  if (tls_self != nullptr) return tls_self;
  auto* rec = new ThreadRec;
  rec->handle = pthread_self();
  ThreadRegistry& r = registry();
  {
    std::lock_guard<std::mutex> lock(r.mu);
    rec->id = r.new_id();
    r.threads[rec->id] = rec;
  }
  tls_self = rec;
  // Past the guard's destruction (code run from exit handlers on the main
  // thread) the record simply stays.
  if (!tls_guard_gone) tls_foreign_guard.rec = rec;
  return rec;
}

void* thread_trampoline(void* p) {
  auto* rec = static_cast<ThreadRec*>(p);
  // Must come before entry runs; otherwise the first call that asks for the thread's id would
  // register it a second time as a foreign thread.
  tls_self = rec;
  rec->entry(rec->arg);
  // Reached when entry returns normally. tolk_thread_exit ends the thread inside entry, so the
  // status it stored is not overwritten here.
  rec->exit_status = 0;
  return nullptr;
}

// ---- clocks ---------------------------------------------------------------

uint64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// A counter that follows a live source unless a test scripted it.
struct ScriptedCounter {
  std::atomic<bool> scripted{false};
  std::mutex mu;
  std::deque<uint64_t> script;
  bool stepping = false;
  uint64_t value = 0;
  uint64_t step = 0;

  // Queued script values come first, then the stepping sequence, then the live source. With values
  // 7 and 9 queued and set(100, 10), the reads give 7, 9, 100, 110.
  uint64_t read(uint64_t (*live)()) {
    // An unscripted counter is read without the mutex, so normal timing reads do not contend with
    // each other.
    if (!scripted.load(std::memory_order_acquire)) return live();
    std::lock_guard<std::mutex> lock(mu);
    if (!script.empty()) {
      uint64_t v = script.front();
      script.pop_front();
      return v;
    }
    if (stepping) {
      uint64_t v = value;
      value += step;
      return v;
    }
    return live();
  }
  // Values already queued by add_script are kept and are still returned before start.
  void set(uint64_t start, uint64_t s) {
    std::lock_guard<std::mutex> lock(mu);
    stepping = true;
    value = start;
    step = s;
    scripted.store(true, std::memory_order_release);
  }
  void add_script(const uint64_t* values, size_t n) {
    std::lock_guard<std::mutex> lock(mu);
    // Appends, so several calls build one longer script.
    script.insert(script.end(), values, values + n);
    scripted.store(true, std::memory_order_release);
  }
  void reset() {
    std::lock_guard<std::mutex> lock(mu);
    script.clear();
    // Turning stepping off is enough to retire value and step; set() writes both before they are
    // used again.
    stepping = false;
    scripted.store(false, std::memory_order_release);
  }
};

ScriptedCounter& pcycle_counter() {
  static ScriptedCounter* c = new ScriptedCounter;
  return *c;
}
ScriptedCounter& timer_counter() {
  static ScriptedCounter* c = new ScriptedCounter;
  return *c;
}

uint64_t live_pcycles() { return monotonic_ns(); }

// 19.2 ticks per microsecond = 192 ticks per 10000 ns, without overflow.
uint64_t live_timer() {
  uint64_t ns = monotonic_ns();
  // Splitting keeps the products small: the remainder is below 10000, so its product stays below
  // 1920000. For 25000 ns this gives 2 * 192 + 5000 * 192 / 10000 = 384 + 96 = 480 ticks, which is
  // 25 us at 19.2 per microsecond.
  return (ns / 10000) * 192 + (ns % 10000) * 192 / 10000;
}

// ---- vector units ---------------------------------------------------------

constexpr uint32_t kDefaultCwuUnits = 4;

uint32_t units_from_environment() {
  const char* s = std::getenv("KDU_CWU_UNITS");
  if (s == nullptr || *s == '\0') return kDefaultCwuUnits;
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  // The whole string must be a number from 0 to 255. "8" gives 8 and "0" is accepted, while "8x",
  // "-1" and "300" fall back to the default.
  if (*end != '\0' || v < 0 || v > 255) return kDefaultCwuUnits;
  return static_cast<uint32_t>(v);
}

struct CwuState {
  // The environment is read once, when cwu() first builds the state; later changes to the variable
  // have no effect.
  std::atomic<uint32_t> units{units_from_environment()};
  std::atomic<int> fail_next_lock{0};
  std::mutex mu;
  // A set, not a count: a thread that locks twice is held once, and a single unlock releases it.
  std::unordered_set<tolk_thread_t> holders;
};

CwuState& cwu() {
  static CwuState* s = new CwuState;
  return *s;
}

// ---- recorded and emulated state ------------------------------------------

struct CacheRecord {
  std::mutex mu;
  tolk_test_cache_ops ops{};
};
CacheRecord& cache_record() {
  static CacheRecord* c = new CacheRecord;
  return *c;
}

struct Registers {
  std::atomic<uint32_t> pmu[TOLK_PMU_REGISTERS] = {};
  std::atomic<uint64_t> pktcount{0};
  std::atomic<uint32_t> usr{0};
};
Registers& registers() {
  static Registers* r = new Registers;
  return *r;
}

thread_local uint64_t tls_pause_calls = 0;

std::atomic<uint32_t>& malloc_failures() {
  static std::atomic<uint32_t>* n = new std::atomic<uint32_t>(0);
  return *n;
}

}  // namespace

extern "C" {

// ---- threads --------------------------------------------------------------

void tolk_thread_attr_init(tolk_thread_attr_t* attr) {
  // Zeroing leaves an empty name and a stack size of 0, which tolk_thread_create raises to the
  // host minimum.
  std::memset(attr, 0, sizeof(*attr));
  attr->priority = kForeignThreadPriority;
}

int tolk_thread_create(tolk_thread_t* out, const tolk_thread_attr_t* attr, void (*entry)(void*), void* arg) {
  ThreadRegistry& r = registry();
  auto* rec = new ThreadRec;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    // With creates_before_fail at 2, two creations pass and count it down to 0. The third returns
    // the planned error and clears it, so the fourth succeeds again.
    if (r.fail_create != 0) {
      if (r.creates_before_fail != 0) {
        --r.creates_before_fail;
      } else {
        int ret = r.fail_create;
        r.fail_create = 0;
        delete rec;
        return ret;
      }
    }
  }
  // Copies at most 15 characters and adds the terminator, so a name that fills the whole array is
  // cut instead of running on.
  std::memcpy(rec->name, attr->name, sizeof(rec->name) - 1);
  rec->name[sizeof(rec->name) - 1] = '\0';
  rec->priority.store(attr->priority, std::memory_order_relaxed);
  rec->entry = entry;
  rec->arg = arg;
  rec->created = true;
  // Takes the larger of the request and the minimum, then rounds up to a multiple of 4096: 600000
  // becomes 602112, while the minimum of 524288 is already a multiple and stays.
  size_t stack = std::max<size_t>(TOLK_HOST_MIN_STACK, attr->stack_size);
  stack = (stack + 4095) & ~static_cast<size_t>(4095);
  rec->host_stack = stack;

  pthread_attr_t pa;
  pthread_attr_init(&pa);
  pthread_attr_setstacksize(&pa, stack);
  // Held to the end of the function. Another thread that looks up this id therefore finds the
  // record only after pthread_create has filled in the handle, or finds nothing because creation
  // failed.
  std::lock_guard<std::mutex> lock(r.mu);
  rec->id = r.new_id();
  r.threads[rec->id] = rec;
  // The record is complete before the thread can look at it; the registry
  // lock only guards the map.
  int err = pthread_create(&rec->handle, &pa, thread_trampoline, rec);
  pthread_attr_destroy(&pa);
  if (err != 0) {
    // A failed creation leaves no entry behind, and *out is not written.
    r.threads.erase(rec->id);
    delete rec;
    return err;
  }
  *out = rec->id;
  return 0;
}

void tolk_thread_exit(int status) {
  // For a foreign thread this status has no reader: such threads cannot be joined, and the record
  // goes away with the thread.
  ThreadRec* rec = self_record();
  rec->exit_status = status;
  pthread_exit(nullptr);
}

int tolk_thread_join(tolk_thread_t thread, int* out_status) {
  ThreadRegistry& r = registry();
  ThreadRec* rec = nullptr;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.threads.find(thread);
    // EINVAL covers an unknown id, a foreign thread and a thread that another caller is already
    // joining or has joined.
    if (it == r.threads.end() || !it->second->created) return EINVAL;
    rec = it->second;
    // Compares with tls_self directly because self_record() could lock the registry mutex, which
    // is held here. The check precedes the clearing of created, so a refused self-join leaves the
    // thread joinable by others.
    if (rec == tls_self) return EDEADLK;
    rec->created = false;  // one joiner only
  }
  // Waits without the registry lock. The ending thread may itself need that lock, for example to
  // create a thread, and would never finish if it were held here.
  int err = pthread_join(rec->handle, nullptr);
  if (err != 0) return err;
  if (out_status != nullptr) *out_status = rec->exit_status;
  {
    // The entry goes only after the thread has ended, so its id cannot be given to a new thread
    // while it is still running.
    std::lock_guard<std::mutex> lock(r.mu);
    r.threads.erase(thread);
  }
  delete rec;
  return 0;
}

tolk_thread_t tolk_thread_get_id(void) { return self_record()->id; }

int tolk_thread_get_priority(tolk_thread_t id) {
  // Fetched before the lock below, since registering a foreign caller takes the same non-recursive
  // mutex. A thread asking about itself is answered without the lock.
  ThreadRec* self = self_record();
  if (id == self->id) return self->priority.load(std::memory_order_relaxed);
  ThreadRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.threads.find(id);
  // Priorities are 16-bit and unsigned, so -1 cannot be mistaken for one.
  if (it == r.threads.end()) return -1;
  return it->second->priority.load(std::memory_order_relaxed);
}

int tolk_thread_set_priority(tolk_thread_t id, uint32_t priority) {
  ThreadRec* self = self_record();
  // The upper half is dropped: 0x10005 is stored as 5.
  uint16_t p = static_cast<uint16_t>(priority & 0xffff);
  if (id == self->id) {
    self->priority.store(p, std::memory_order_relaxed);
    return 0;
  }
  ThreadRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.threads.find(id);
  if (it == r.threads.end()) return EINVAL;
  it->second->priority.store(p, std::memory_order_relaxed);
  return 0;
}

const char* tolk_thread_get_name(tolk_thread_t id) {
  ThreadRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.threads.find(id);
  if (it == r.threads.end()) return "";
  // The pointer leads into the record itself, so it is valid only until the thread is joined or,
  // for a foreign thread, ends.
  return it->second->name;
}

// ---- mutexes and signals --------------------------------------------------

void tolk_mutex_init(tolk_mutex_t* m) { pthread_mutex_init(&m->m, nullptr); }
void tolk_mutex_lock(tolk_mutex_t* m) { pthread_mutex_lock(&m->m); }
void tolk_mutex_unlock(tolk_mutex_t* m) { pthread_mutex_unlock(&m->m); }
void tolk_mutex_destroy(tolk_mutex_t* m) { pthread_mutex_destroy(&m->m); }

void tolk_signal_init(tolk_signal_t* s) {
  pthread_mutex_init(&s->m, nullptr);
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  // Must match the clock used for the deadline in tolk_signal_wait_timed. The monotonic clock also
  // keeps time-outs unaffected when the wall clock is set.
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  pthread_cond_init(&s->c, &ca);
  pthread_condattr_destroy(&ca);
  s->bits = 0;
}

void tolk_signal_set(tolk_signal_t* s, uint32_t mask) {
  pthread_mutex_lock(&s->m);
  s->bits |= mask;
  // Wakes every waiter, because each may wait for a different mask and a single wake could reach
  // one whose condition is not met. Bits stay set until tolk_signal_clear; a successful wait does
  // not consume them.
  pthread_cond_broadcast(&s->c);
  pthread_mutex_unlock(&s->m);
}

void tolk_signal_clear(tolk_signal_t* s, uint32_t mask) {
  pthread_mutex_lock(&s->m);
  // No wake is needed: removing bits cannot make a wait condition true.
  s->bits &= ~mask;
  pthread_mutex_unlock(&s->m);
}

// No thread may still be waiting on the signal or using it.
void tolk_signal_destroy(tolk_signal_t* s) {
  pthread_cond_destroy(&s->c);
  pthread_mutex_destroy(&s->m);
}

int tolk_signal_wait_timed(tolk_signal_t* s, uint32_t mask, int wait_any, uint32_t* out_bits,
                           uint64_t timeout_us) {
  // Time-outs beyond 2^30 seconds (about 34 years; TOLK_WAIT_FOREVER among
  // them) cannot be expressed as a deadline on this ABI: they wait without limit.
  constexpr uint64_t kLongestTimedWaitUs = (1ull << 30) * 1000000ull;
  const bool forever = timeout_us >= kLongestTimedWaitUs;
  timespec deadline{};
  if (!forever) {
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // The microsecond remainder may carry into the seconds. With tv_nsec at 800000000 and a
    // time-out of 2500000 us, ns is 1300000000, so tv_sec grows by 2 + 1 and tv_nsec becomes
    // 300000000.
    uint64_t ns = static_cast<uint64_t>(deadline.tv_nsec) + (timeout_us % 1000000ull) * 1000ull;
    deadline.tv_sec += static_cast<time_t>(timeout_us / 1000000ull + ns / 1000000000ull);
    deadline.tv_nsec = static_cast<long>(ns % 1000000000ull);
  }
  pthread_mutex_lock(&s->m);
  // The condition is checked before the first wait and after each wake, since a wake may be
  // spurious or concern other bits. The deadline is absolute, so waiting again does not extend the
  // time-out.
  for (;;) {
    uint32_t cur = s->bits & mask;
    // With a mask of 0, waiting for all bits succeeds at once, while waiting for any bit can end
    // only by time-out.
    if (wait_any ? cur != 0 : cur == mask) {
      if (out_bits != nullptr) *out_bits = cur;
      pthread_mutex_unlock(&s->m);
      return 0;
    }
    if (forever) {
      pthread_cond_wait(&s->c, &s->m);
    } else if (pthread_cond_timedwait(&s->c, &s->m, &deadline) == ETIMEDOUT) {
      // Bits may have been set between the time-out and the moment the mutex was taken again. That
      // counts as success: the loop goes round and returns through the check at its top.
      cur = s->bits & mask;
      bool met = wait_any ? cur != 0 : cur == mask;
      if (!met) {
        pthread_mutex_unlock(&s->m);
        return TOLK_TIMEOUT;
      }
    }
  }
}

// ---- futex ----------------------------------------------------------------

int tolk_futex_wait(volatile uint32_t* addr, uint32_t expected) {
  // A changed word (EAGAIN), a signal (EINTR) and a wake all return: the
  // callers re-read the word and wait again when needed.
  syscall(SYS_futex, const_cast<uint32_t*>(addr), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
  return 0;
}

int tolk_futex_wake(volatile uint32_t* addr, int n) {
  long woken = syscall(SYS_futex, const_cast<uint32_t*>(addr), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
  // A failed call is reported as no waiters woken.
  return woken < 0 ? 0 : static_cast<int>(woken);
}

// ---- vector unit ----------------------------------------------------------

int tolk_cwu_lock(int mode) {
  (void)mode;
  CwuState& s = cwu();
  // The exchange reads and clears the planned failure in one step, so only one of several
  // concurrent callers gets it.
  int fail = s.fail_next_lock.exchange(0);
  if (fail != 0) return fail;
  // The id is fetched before s.mu is taken because the lookup may lock the thread registry; this
  // keeps the two locks from nesting.
  tolk_thread_t id = tolk_thread_get_id();
  std::lock_guard<std::mutex> lock(s.mu);
  s.holders.insert(id);
  return 0;
}

int tolk_cwu_unlock(void) {
  CwuState& s = cwu();
  tolk_thread_t id = tolk_thread_get_id();
  std::lock_guard<std::mutex> lock(s.mu);
  // Returns 1 when the calling thread holds no context, as after a second unlock in a row.
  return s.holders.erase(id) == 1 ? 0 : 1;
}

// Four units are reported as 0x400.
uint32_t tolk_cwu_get_units(void) { return (cwu().units.load() & 0xff) << 8; }

// ---- caches ---------------------------------------------------------------

int tolk_mem_cache_clean(void* addr, size_t size, int op, int cache) {
  CacheRecord& c = cache_record();
  std::lock_guard<std::mutex> lock(c.mu);
  // The counter adds up over calls, while the fields below keep just the latest arguments.
  ++c.ops.clean_calls;
  c.ops.clean_addr = addr;
  c.ops.clean_size = size;
  c.ops.clean_op = op;
  c.ops.clean_cache = cache;
  return 0;
}

int tolk_mem_cache_phys_clean(uint32_t a, uint32_t b, int op) {
  CacheRecord& c = cache_record();
  std::lock_guard<std::mutex> lock(c.mu);
  ++c.ops.phys_clean_calls;
  c.ops.phys_a = a;
  c.ops.phys_b = b;
  c.ops.phys_op = op;
  return 0;
}

// ---- performance monitor --------------------------------------------------

int tolk_pmu_set(uint32_t reg, uint32_t value) {
  // The register index is also the array index, so it must be checked before the access.
  if (reg >= TOLK_PMU_REGISTERS) return -1;
  registers().pmu[reg].store(value);
  return 0;
}

uint32_t tolk_pmu_get(uint32_t reg) {
  // An unknown register reads as 0, which looks the same as a known register holding 0.
  if (reg >= TOLK_PMU_REGISTERS) return 0;
  return registers().pmu[reg].load();
}

// ---- heap -----------------------------------------------------------------

void* tolk_malloc(size_t size) {
  std::atomic<uint32_t>& failures = malloc_failures();
  uint32_t n = failures.load();
  while (n != 0) {
    // On failure the exchange reloads n and the loop tries again, so each planned failure is used
    // by exactly one call. With a count of 2 and three concurrent calls, two return null and one
    // allocates.
    if (failures.compare_exchange_weak(n, n - 1)) return nullptr;
  }
  return std::malloc(size);
}

void tolk_free(void* p) { std::free(p); }

// ---- processor facilities -------------------------------------------------

uint64_t tolk_read_pcycles(void) { return pcycle_counter().read(live_pcycles); }
uint64_t tolk_read_timer(void) { return timer_counter().read(live_timer); }
uint64_t tolk_read_pktcount(void) { return registers().pktcount.load(); }
uint32_t tolk_read_usr(void) { return registers().usr.load(); }
void tolk_write_usr(uint32_t value) { registers().usr.store(value); }

void tolk_pause(uint32_t cycles) {
  // At least one pause, then more until the time-stamp counter has advanced
  // by the requested number of cycles.
  ++tls_pause_calls;
  const uint64_t start = __rdtsc();
  do {
    _mm_pause();
  } while (__rdtsc() - start < cycles);
}

// ---- test hooks -----------------------------------------------------------

void tolk_test_fail_next_thread_create(int ret) { tolk_test_fail_thread_create_after(0, ret); }

void tolk_test_fail_thread_create_after(uint32_t successes, int ret) {
  ThreadRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  // Both fields are replaced together under the lock, so a new plan overrides one still pending.
  r.fail_create = ret;
  r.creates_before_fail = successes;
}

size_t tolk_test_thread_host_stack(tolk_thread_t id) {
  ThreadRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.threads.find(id);
  // Gives the size after raising and rounding, not the one requested. A foreign thread gives 0
  // because its record has no size.
  return it == r.threads.end() ? 0 : it->second->host_stack;
}

void tolk_test_fail_next_cwu_lock(int ret) { cwu().fail_next_lock.store(ret); }

uint32_t tolk_test_cwu_holders(void) {
  CwuState& s = cwu();
  std::lock_guard<std::mutex> lock(s.mu);
  return static_cast<uint32_t>(s.holders.size());
}

int tolk_test_cwu_held(tolk_thread_t id) {
  CwuState& s = cwu();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.holders.count(id) != 0 ? 1 : 0;
}

// Only the low 8 bits are kept, so 256 is stored as 0.
void tolk_test_set_cwu_units(uint32_t units) { cwu().units.store(units & 0xff); }

void tolk_test_set_pcycles(uint64_t start, uint64_t step) { pcycle_counter().set(start, step); }
void tolk_test_script_pcycles(const uint64_t* values, size_t n) { pcycle_counter().add_script(values, n); }
void tolk_test_reset_pcycles(void) { pcycle_counter().reset(); }
void tolk_test_set_timer(uint64_t start, uint64_t step) { timer_counter().set(start, step); }
void tolk_test_script_timer(const uint64_t* values, size_t n) { timer_counter().add_script(values, n); }
void tolk_test_reset_timer(void) { timer_counter().reset(); }

uint64_t tolk_test_pause_calls(void) { return tls_pause_calls; }

void tolk_test_fail_next_malloc(uint32_t count) { malloc_failures().store(count); }

void tolk_test_get_cache_ops(tolk_test_cache_ops* out) {
  CacheRecord& c = cache_record();
  // The whole record is copied under the lock, so the counts and arguments belong to the same
  // moment.
  std::lock_guard<std::mutex> lock(c.mu);
  *out = c.ops;
}

void tolk_test_reset_cache_ops(void) {
  CacheRecord& c = cache_record();
  std::lock_guard<std::mutex> lock(c.mu);
  c.ops = tolk_test_cache_ops{};
}

void tolk_test_set_pmu(uint32_t reg, uint32_t value) {
  // An index out of range is ignored without an error.
  if (reg < TOLK_PMU_REGISTERS) registers().pmu[reg].store(value);
}

uint32_t tolk_test_get_pmu(uint32_t reg) { return tolk_pmu_get(reg); }

void tolk_test_reset_pmu(void) {
  for (auto& r : registers().pmu) r.store(0);
}

// The emulated counter does not advance by itself; reads return this value until the next call
// here.
void tolk_test_set_pktcount(uint64_t value) { registers().pktcount.store(value); }
void tolk_test_set_usr(uint32_t value) { registers().usr.store(value); }
uint32_t tolk_test_get_usr(void) { return registers().usr.load(); }

}  // extern "C"
