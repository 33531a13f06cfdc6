#pragma once
// Host stand-in for the Tolk real-time operating system: the operations the
// runtime uses, with the arguments and results it relies on, implemented on
// POSIX. The tolk_test_* functions are hooks for tests; the runtime never
// calls them.
#include <pthread.h>

#include <cstddef>
#include <cstdint>

extern "C" {

// ---- threads --------------------------------------------------------------
typedef uint32_t tolk_thread_t;  // thread handle and thread id (never 0)

struct tolk_thread_attr_t {
  char name[16];         // up to 15 characters and a terminating 0
  uint16_t priority;     // recorded; the host scheduler is not changed
  uint32_t stack_size;   // the caller's stack size (recorded)
  void* stack_addr;      // the caller's stack (ignored: the host thread gets its own)
};

// Stack every host thread is given, whatever the caller supplied: op bodies
// keep large buffers on their stacks.
constexpr size_t TOLK_HOST_MIN_STACK = 512 * 1024;

void tolk_thread_attr_init(tolk_thread_attr_t* attr);
int tolk_thread_create(tolk_thread_t* out, const tolk_thread_attr_t* attr, void (*entry)(void*), void* arg);
[[noreturn]] void tolk_thread_exit(int status);
int tolk_thread_join(tolk_thread_t thread, int* out_status);
tolk_thread_t tolk_thread_get_id(void);
int tolk_thread_get_priority(tolk_thread_t id);
int tolk_thread_set_priority(tolk_thread_t id, uint32_t priority);  // low 16 bits used
// Name recorded for a thread created through tolk_thread_create (or "" for
// threads the RTOS did not create).
const char* tolk_thread_get_name(tolk_thread_t id);

// ---- mutexes and signals --------------------------------------------------
struct tolk_mutex_t {
  pthread_mutex_t m;
};
void tolk_mutex_init(tolk_mutex_t* m);
void tolk_mutex_lock(tolk_mutex_t* m);
void tolk_mutex_unlock(tolk_mutex_t* m);
void tolk_mutex_destroy(tolk_mutex_t* m);

struct tolk_signal_t {
  pthread_mutex_t m;
  pthread_cond_t c;
  uint32_t bits;
};
constexpr int TOLK_TIMEOUT = 47;                               // tolk_signal_wait_timed timed out
constexpr uint64_t TOLK_WAIT_FOREVER = 3752996400000000ull;    // "no limit" time-out, microseconds
void tolk_signal_init(tolk_signal_t* s);
void tolk_signal_set(tolk_signal_t* s, uint32_t mask);
void tolk_signal_clear(tolk_signal_t* s, uint32_t mask);
void tolk_signal_destroy(tolk_signal_t* s);
// Waits until any (wait_any != 0) or all of the bits of mask are set, or the
// time-out passes. Returns 0 with *out_bits = the bits of mask that are set,
// or TOLK_TIMEOUT. Very large time-outs (TOLK_WAIT_FOREVER) wait without limit.
int tolk_signal_wait_timed(tolk_signal_t* s, uint32_t mask, int wait_any, uint32_t* out_bits,
                           uint64_t timeout_us);

// ---- futex ----------------------------------------------------------------
// Returns after a wake, at once when *addr != expected.
int tolk_futex_wait(volatile uint32_t* addr, uint32_t expected);
// Wakes up to n waiters of addr; returns the number woken.
int tolk_futex_wake(volatile uint32_t* addr, int n);

// ---- vector unit ----------------------------------------------------------
int tolk_cwu_lock(int mode);      // 0 when the calling thread holds a vector context
int tolk_cwu_unlock(void);        // 0 on success
uint32_t tolk_cwu_get_units(void);  // bits 15..8: number of vector units

// ---- caches (recorded no-ops) ---------------------------------------------
int tolk_mem_cache_clean(void* addr, size_t size, int op, int cache);
int tolk_mem_cache_phys_clean(uint32_t a, uint32_t b, int op);

// ---- performance monitor (emulated registers) -----------------------------
int tolk_pmu_set(uint32_t reg, uint32_t value);
uint32_t tolk_pmu_get(uint32_t reg);

// ---- driver invocation (served by the aperture driver fake) ---------------
int tolk_zdi_zhv4(uint32_t zero, int handle, uint32_t method, uint32_t arg);
int tolk_zdi_zhv5(uint32_t zero, int handle, uint32_t method, uint32_t arg0, uint32_t arg1);

// ---- heap -----------------------------------------------------------------
void* tolk_malloc(size_t size);
void tolk_free(void* p);

// ---- processor facilities -------------------------------------------------
uint64_t tolk_read_pcycles(void);   // 64-bit processor cycle counter
uint64_t tolk_read_timer(void);     // 64-bit 19.2 MHz timer ticks
uint64_t tolk_read_pktcount(void);  // 64-bit packet counter
uint32_t tolk_read_usr(void);       // user status register
void tolk_write_usr(uint32_t value);
void tolk_pause(uint32_t cycles);   // the processor's pause instruction (count up to 255)

// ---- test hooks -----------------------------------------------------------
// Used by tests only; the runtime never calls them. Each one changes
// process-wide state of this stand-in; the reset hooks restore the defaults.

// The next tolk_thread_create returns ret (nonzero) without creating a thread;
// _after: the next `successes` creations succeed, the one after fails.
// A ret of 0 cancels.
void tolk_test_fail_next_thread_create(int ret);
void tolk_test_fail_thread_create_after(uint32_t successes, int ret);
// Stack size the host thread of id was given (0 for an unknown thread).
size_t tolk_test_thread_host_stack(tolk_thread_t id);

// The next tolk_cwu_lock returns ret (nonzero) without taking a context; 0 clears.
void tolk_test_fail_next_cwu_lock(int ret);
// Number of threads holding a vector context; whether thread id holds one.
uint32_t tolk_test_cwu_holders(void);
int tolk_test_cwu_held(tolk_thread_t id);
// Number of vector units reported from now on (0..255). The start-up value
// comes from the environment variable KDU_CWU_UNITS (default 4).
void tolk_test_set_cwu_units(uint32_t units);

// Cycle counter and timer: by default both follow CLOCK_MONOTONIC (cycles are
// nanoseconds, timer ticks 19.2 per microsecond). set: every read returns
// start, start + step, start + 2 * step, ...; script: the next n reads return
// values[0..n) (before any set behaviour); reset: back to the live clock.
void tolk_test_set_pcycles(uint64_t start, uint64_t step);
void tolk_test_script_pcycles(const uint64_t* values, size_t n);
void tolk_test_reset_pcycles(void);
void tolk_test_set_timer(uint64_t start, uint64_t step);
void tolk_test_script_timer(const uint64_t* values, size_t n);
void tolk_test_reset_timer(void);

// Number of tolk_pause calls the calling thread has made.
uint64_t tolk_test_pause_calls(void);

// The next count calls of tolk_malloc return null.
void tolk_test_fail_next_malloc(uint32_t count);

// Recorded cache operations.
struct tolk_test_cache_ops {
  uint32_t clean_calls;       // tolk_mem_cache_clean
  void* clean_addr;           // its last arguments
  size_t clean_size;
  int clean_op;
  int clean_cache;
  uint32_t phys_clean_calls;  // tolk_mem_cache_phys_clean
  uint32_t phys_a;            // its last arguments
  uint32_t phys_b;
  int phys_op;
};
void tolk_test_get_cache_ops(tolk_test_cache_ops* out);
void tolk_test_reset_cache_ops(void);

// Performance-monitor registers (TOLK_PMU_REGISTERS of them), packet counter
// and user status register as the emulation holds them.
constexpr uint32_t TOLK_PMU_REGISTERS = 32;
void tolk_test_set_pmu(uint32_t reg, uint32_t value);
uint32_t tolk_test_get_pmu(uint32_t reg);
void tolk_test_reset_pmu(void);  // all registers 0
void tolk_test_set_pktcount(uint64_t value);
void tolk_test_set_usr(uint32_t value);
uint32_t tolk_test_get_usr(void);

}  // extern "C"
