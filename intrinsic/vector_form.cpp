// The run-time choice of the rearrangement kernels' vector form.
#include "vector_form.h"

#include <atomic>

#include "asm/movement_internal.h"

namespace kora {

namespace {
std::atomic<VectorForm> g_form{VectorForm::best};
}

void force_vector_form(VectorForm f) { g_form.store(f, std::memory_order_relaxed); }
VectorForm vector_form() { return g_form.load(std::memory_order_relaxed); }

bool cpu_runs_avx2() { return kdu::movement::cpu_has_avx2(); }

// The data-movement kernels' AVX-512 test (F, BW, VL) and VBMI on top.
bool cpu_runs_avx512_vbmi() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return kdu::movement::cpu_has_avx512() && __builtin_cpu_supports("avx512vbmi") != 0;
  }();
  return yes;
}

}  // namespace kora
