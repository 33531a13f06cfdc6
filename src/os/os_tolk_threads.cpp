// Threads, priorities, cache maintenance, DMA mapping, dynamic loading and
// the multi-core queries of the OS layer.
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "nn_os.h"
#include "nn_sync.h"
#include "platform/ksv.h"
#include "platform/tolk.h"
#include "util/logging.h"

// Gives the rest of the program C-linkage access to tolk threads and priorities, cache
// maintenance, KSV memory mapping and the dynamic loader. Thread creation is the one part with a
// handshake: the creator and the new thread share a start record on the creator's stack, and a
// semaphore in that record tells the creator when it may return. The other functions are thin
// wrappers that keep no state of their own. The multi-core queries give fixed answers that report
// the feature as inactive and unsupported.
static constexpr char kLogUnit[] = "os_tolk";

namespace {

// Lives on the creator's stack until the new thread has read it.
struct ThreadStart {
  void (*entry)(void*);
  void* arg;
  nn_sem_t started;
};

void thread_start(void* p) {
  auto* start = static_cast<ThreadStart*>(p);
  // Both fields go into locals before the post, because the creator's wait ends with it and the
  // creator's stack frame can then be reused.
  void (*entry)(void*) = start->entry;
  void* arg = start->arg;
  nn_sem_add(&start->started, 1);  // the record may vanish from here on
  entry(arg);
  tolk_thread_exit(0);
}

}  // namespace

extern "C" {

// ---- threads and priorities -----------------------------------------------

int os_thread_create(tolk_thread_t* out, const tolk_thread_attr_t* attr, void (*entry)(void*), void* arg) {
  const uint64_t cycles = tolk_read_pcycles();
  // Works on a copy, so the name and priority set below replace the caller's values without
  // changing the caller's struct.
  tolk_thread_attr_t a = *attr;
  char name[16];
  // The prefix and at most 8 hex digits take 14 characters plus the terminator, which fits 16
  // bytes: a count of 0x1234abcdef gives "dunor_34abcdef".
  std::snprintf(name, sizeof(name), "dunor_%x", static_cast<unsigned>(cycles & 0xffffffffu));
  std::memcpy(a.name, name, sizeof(a.name) - 1);
  a.name[sizeof(a.name) - 1] = '\0';
  a.priority = NN_OS_THREAD_PRIORITY;

  ThreadStart start{entry, arg, 0};
  int ret = tolk_thread_create(out, &a, thread_start, &start);
  if (ret != 0) {
    NN_LOG("%s:365:ERROR:Can't create tolk thread ret=%x\n", ret);
    return -1;
  }
  // Keeps the start record alive until thread_start has copied it. The failure path above returns
  // without waiting, since no thread exists that could post.
  nn_sem_sub(&start.started, 1);
  return 0;
}

// An adjustment of 9 counts as 5 and gives 197; -20 counts as -5 and gives 187.
int nn_os_get_main_thread_priority(int adjustment) { return 192 + std::clamp(adjustment, -5, 5); }

int nn_os_get_current_thread_priority(int* out_priority) {
  *out_priority = tolk_thread_get_priority(tolk_thread_get_id());
  return 0;
}

int nn_os_set_current_thread_priority(int priority) {
  return tolk_thread_set_priority(tolk_thread_get_id(), static_cast<uint32_t>(priority) & 0xffffu);
}

// ---- caches, DMA mapping, loading -----------------------------------------

int os_dcache_cleaninv(void* addr, size_t size) { return tolk_mem_cache_clean(addr, size, 2, 1); }
int os_dcache_inv(void* addr, size_t size) { return tolk_mem_cache_clean(addr, size, 1, 1); }
int os_cleang(void) { return tolk_mem_cache_phys_clean(0, 0, 2); }
void os_cleana(void) {}
void reset_dma(void) {}

void* nn_dma_mmap(int fd, size_t length) { return KSV_mmap(nullptr, length, 35, 0, fd, 0); }
int nn_dma_munmap(void* addr, size_t length) { return KSV_munmap(addr, length); }

void* os_dlopen(const char* path) {
  void* handle = dlopen(path, RTLD_LAZY);
  if (handle == nullptr) {
    // dlerror may return null, which must not reach a %s conversion.
    const char* err = dlerror();
    NN_LOG("%s:617:ERROR:Error attempting to load dynamic library %s: %s\n", path, err != nullptr ? err : "");
  }
  return handle;
}

void* os_dlsym(void* handle, const char* symbol) { return dlsym(handle, symbol); }
int os_dlclose(void* handle) { return dlclose(handle); }

uint32_t os_get_vector_units(uint32_t* out_count) {
  KSV_mem_set_grow_size(0x2000000, ~0ull);
  // The count is bits 8 to 15 of the returned word, so 0x0400 stores 4, while the caller also gets
  // the whole word back.
  const uint32_t units = tolk_cwu_get_units();
  *out_count = (units >> 8) & 0xff;
  return units;
}

// ---- multi-core queries -----------------------------------------------------

bool nn_os_mc_active(void) { return false; }
bool nn_os_mc_supported(void) { return false; }
bool nn_os_mc_check_metadata(const void*) { return false; }
uint32_t nn_os_mc_core_index(void) { return 0; }
volatile uint32_t* nn_os_mc_sync_slot(uint32_t) { return nullptr; }
void* nn_os_mc_core_base(uint32_t) { return nullptr; }
int nn_os_mc_attach_core(uint32_t) { return -1; }
// The pointer is not read, so the null that nn_os_mc_sync_slot returns can be passed here.
uint32_t nn_os_mc_sync_read(const volatile uint32_t*) { return 0; }
void nn_os_mc_sync_write(volatile uint32_t*, uint32_t) {}
void* nn_os_mc_counter_base(void) { return nullptr; }
void* nn_os_get_shared_pool_memory(void) { return nullptr; }

}  // extern "C"
