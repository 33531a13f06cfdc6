// The nearest slice cores' column gather: each output column of one row a
// whole 32- or 64-byte run of channels from its selected input column. The
// plain form is the reference; the AVX2 form moves each run as whole 32-byte
// lines, four columns' loads ahead of their stores.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "kernels/resize_kernels.h"

namespace kdu::kernels {

void resize_near_gather_plain(uint8_t* out, uint32_t const* dst_at, uint8_t const* const* src_at, uint32_t src_off,
                              uint32_t n, uint32_t run_bytes) {
  for (uint32_t x = 0; x < n; ++x) std::memcpy(out + dst_at[x], src_at[x] + src_off, run_bytes);
}

__attribute__((target("avx2"))) void resize_near_gather_avx2(uint8_t* out, uint32_t const* dst_at,
                                                             uint8_t const* const* src_at, uint32_t src_off, uint32_t n,
                                                             uint32_t run_bytes) {
  using V = __m256i;
  const uint32_t lines = run_bytes / 32;
  uint32_t x = 0;
  for (; x + 4 <= n; x += 4)
    for (uint32_t k = 0; k < lines; ++k) {
      const V a = _mm256_loadu_si256(reinterpret_cast<V const*>(src_at[x] + src_off + 32 * k));
      const V b = _mm256_loadu_si256(reinterpret_cast<V const*>(src_at[x + 1] + src_off + 32 * k));
      const V c = _mm256_loadu_si256(reinterpret_cast<V const*>(src_at[x + 2] + src_off + 32 * k));
      const V d = _mm256_loadu_si256(reinterpret_cast<V const*>(src_at[x + 3] + src_off + 32 * k));
      _mm256_storeu_si256(reinterpret_cast<V*>(out + dst_at[x] + 32 * k), a);
      _mm256_storeu_si256(reinterpret_cast<V*>(out + dst_at[x + 1] + 32 * k), b);
      _mm256_storeu_si256(reinterpret_cast<V*>(out + dst_at[x + 2] + 32 * k), c);
      _mm256_storeu_si256(reinterpret_cast<V*>(out + dst_at[x + 3] + 32 * k), d);
    }
  for (; x < n; ++x)
    for (uint32_t k = 0; k < lines; ++k)
      _mm256_storeu_si256(reinterpret_cast<V*>(out + dst_at[x] + 32 * k),
                          _mm256_loadu_si256(reinterpret_cast<V const*>(src_at[x] + src_off + 32 * k)));
}

ResizeNearGatherFn resize_near_gather() {
  static const ResizeNearGatherFn fn = resize_avx2_available() ? &resize_near_gather_avx2 : &resize_near_gather_plain;
  return fn;
}

}  // namespace kdu::kernels
