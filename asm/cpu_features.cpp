// Run-time choice between the plain and the AVX2 forms of the data-movement
// kernels.
#include "asm/avx512_primitives.h"
#include "asm/movement_internal.h"

namespace kdu::movement {

bool cpu_has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

bool cpu_has_avx512() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
           __builtin_cpu_supports("avx512vl") != 0;
  }();
  return has;
}

}  // namespace kdu::movement
