// The CPU's vector features, each decided once per process.
#include <cpuid.h>

#include "asm/cpu_features.h"

namespace kdu::movement {

// Answers each feature question from a static local filled by a lambda on the first call, so CPUID
// is queried once and later calls return the stored result. The kernels' choosers rely on these
// answers before running code built for a wider target.
bool cpu_has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

bool cpu_has_f16c() {
  static const bool has = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;  // leaf 1, ECX bit 29 (not every compiler's builtin names it)
    return __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & (1u << 29)) != 0;
  }();
  return has;
}

bool cpu_has_fma() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma") != 0;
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

bool cpu_has_fast_string_copy() {
  static const bool has = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Leaf 7 may be read only if the CPU reports it; __cpuid_count does not check this itself,
    // unlike __get_cpuid above.
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    const bool erms = (b & (1u << 9)) != 0;
    const bool fsrm = (d & (1u << 4)) != 0;
    return erms && fsrm;
  }();
  return has;
}

}  // namespace kdu::movement
