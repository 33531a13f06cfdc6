// Single-run byte copy.
#include <cstring>

#include "asm/avx2_primitives.h"
#include "asm/avx512_primitives.h"
#include "asm/movement_internal.h"
#include "kernels/data_movement.h"

namespace kdu::movement {

void plain::vmemcpy_h(uint8_t* dst, const uint8_t* src, int32_t n) {
  for (int32_t i = 0; i < n; ++i) dst[i] = src[i];
}

KDU_AVX2 void avx2::vmemcpy_h(uint8_t* dst, const uint8_t* src, int32_t n) {
  if (n <= 0) return;
  avx2_detail::copy_bytes(dst, src, static_cast<uint32_t>(n));
}

KDU_AVX512 void avx512::vmemcpy_h(uint8_t* dst, const uint8_t* src, int32_t n) {
  if (n <= 0) return;
  const auto len = static_cast<uint32_t>(n);
  // Short runs: the AVX2 copy's overlapping vectors (masked 64-byte loads and
  // stores are slow on some AVX-512 CPUs).
  if (len <= 64) {
    avx2_detail::copy_bytes(dst, src, len);
    return;
  }
  // Runs that leave the caches keep the AVX2 copy's streaming stores.
  if (len >= avx2_detail::kStreamingCopyBytes) {
    avx2_detail::copy_bytes(dst, src, len);
    return;
  }
  // The string copy where it is fast, except on cache-resident runs whose
  // destination lies just ahead of the source modulo the page.
  const bool close = len < avx512_detail::kCloseStringCopyMaxBytes && avx512_detail::string_copy_meets_its_stores(dst, src);
  if (len >= avx512_detail::kStringCopyMinBytes && !close && cpu_has_fast_string_copy()) {
    avx512_detail::string_copy(dst, src, len);
    return;
  }
  avx512_detail::copy_bytes(dst, src, len);
}

}  // namespace kdu::movement

extern "C" KDU_EXPORT void vmemcpy_h(void* dst, const void* src, int32_t n) {
  using namespace kdu::movement;
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  if (cpu_has_avx512()) {
    avx512::vmemcpy_h(d, s, n);
  } else if (cpu_has_avx2()) {
    avx2::vmemcpy_h(d, s, n);
  } else if (n > 0) {
    std::memcpy(d, s, static_cast<uint32_t>(n));
  }
}
