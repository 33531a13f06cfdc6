// The run-time choice of the rearrangement kernels' vector form.
#include "vector_form.h"

#include <atomic>

namespace kora {

namespace {
std::atomic<VectorForm> g_form{VectorForm::best};
}

void force_vector_form(VectorForm f) { g_form.store(f, std::memory_order_relaxed); }
VectorForm vector_form() { return g_form.load(std::memory_order_relaxed); }

bool cpu_runs_avx2() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}

bool cpu_runs_avx512_vbmi() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
           __builtin_cpu_supports("avx512vl") != 0 && __builtin_cpu_supports("avx512vbmi") != 0;
  }();
  return yes;
}

}  // namespace kora
