// The nearest slice cores' column gather: each output column of one or more
// output rows a whole 32- or 64-byte run of channels from its selected input
// column. The plain form is the reference; the AVX2 form moves each run as
// whole 32-byte lines, each line loaded once and stored into every copy.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "kernels/resize_kernels.h"

namespace kdu::kernels {

namespace {
constexpr uint32_t kCopyStride = 256;  // one tile row
}  // namespace

void resize_near_gather_plain(uint8_t* out, uint32_t const* dst_at, uint8_t const* const* src_at, uint32_t src_off,
                              uint32_t n, uint32_t run_bytes, uint32_t copies) {
  for (uint32_t i = 0; i < copies; ++i)
    for (uint32_t x = 0; x < n; ++x) std::memcpy(out + i * kCopyStride + dst_at[x], src_at[x] + src_off, run_bytes);
}

namespace {

// One 32-byte line of every column into Copies output rows. A loop of
// pointers, the copies at fixed displacements: everything stays in
// registers.
template <unsigned Copies>
__attribute__((target("avx2"), noinline)) void gather_lines(uint8_t* out, uint32_t const* dst_at,
                                                            uint8_t const* const* src_at, uint32_t off, uint32_t n) {
  uint8_t const* const* const end = src_at + n;
  for (; src_at != end; ++src_at, ++dst_at) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(*src_at + off));
    uint8_t* const o = out + *dst_at;
    for (unsigned i = 0; i < Copies; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + i * kCopyStride), v);
  }
}

}  // namespace

__attribute__((target("avx2"))) void resize_near_gather_avx2(uint8_t* out, uint32_t const* dst_at,
                                                             uint8_t const* const* src_at, uint32_t src_off, uint32_t n,
                                                             uint32_t run_bytes, uint32_t copies) {
  for (uint32_t k = 0; k < run_bytes; k += 32) {
    uint8_t* o = out + k;
    uint32_t left = copies;
    for (; left >= 4; left -= 4, o += 4 * kCopyStride) gather_lines<4>(o, dst_at, src_at, src_off + k, n);
    if (left >= 2) {
      gather_lines<2>(o, dst_at, src_at, src_off + k, n);
      left -= 2;
      o += 2 * kCopyStride;
    }
    if (left == 1) gather_lines<1>(o, dst_at, src_at, src_off + k, n);
  }
}

ResizeNearGatherFn resize_near_gather() {
  static const ResizeNearGatherFn fn = resize_avx2_available() ? &resize_near_gather_avx2 : &resize_near_gather_plain;
  return fn;
}

}  // namespace kdu::kernels
