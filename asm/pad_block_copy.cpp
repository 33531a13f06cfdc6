// Block-row copies of the pad family's fast paths: plain and AVX2 forms,
// chosen once at first use.
#include "pad_block_copy.h"

#include <immintrin.h>

#include <atomic>
#include <cstring>

#include "asm/avx2_primitives.h"
#include "asm/movement_internal.h"

namespace kora::pad_ops {

namespace {

std::atomic<bool> g_reference{false};

void rows_copy_plain(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride, uint32_t width,
                     uint32_t rows) {
  for (uint32_t r = 0; r < rows; ++r, dst += dst_stride, src += src_stride) std::memcpy(dst, src, width);
}

KDU_AVX2 void rows_copy_avx2(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride,
                             uint32_t width, uint32_t rows) {
  if (src_stride == 0) {
    // One source row into every row: keep it in registers (at most 8).
    __m256i v[8];
    const uint32_t n = width / 32;
    for (uint32_t k = 0; k < n; ++k) v[k] = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(src + 32 * k));
    for (uint32_t r = 0; r < rows; ++r, dst += dst_stride)
      for (uint32_t k = 0; k < n; ++k) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32 * k), v[k]);
    return;
  }
  for (uint32_t r = 0; r < rows; ++r, dst += dst_stride, src += src_stride) {
    uint32_t k = 0;
    for (; k + 64 <= width; k += 64) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(src + k));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(src + k + 32));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + k), a);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + k + 32), b);
    }
    if (k < width)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + k),
                          _mm256_loadu_si256(reinterpret_cast<__m256i const*>(src + k)));
  }
}

}  // namespace

void pad_rows_copy(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride, uint32_t width,
                   uint32_t rows) {
  static const auto fn = kdu::movement::cpu_has_avx2() ? rows_copy_avx2 : rows_copy_plain;
  fn(dst, dst_stride, src, src_stride, width, rows);
}

void set_pad_reference_paths(bool on) { g_reference.store(on, std::memory_order_relaxed); }
bool pad_reference_paths() { return g_reference.load(std::memory_order_relaxed); }

}  // namespace kora::pad_ops
