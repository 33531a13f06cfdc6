// The nearest slice cores' column gather: each output column of one or more
// output rows a whole 32- or 64-byte run of channels from its selected input
// column. The plain form is the reference; the AVX2 form moves each run as
// whole 32-byte lines, a column's lines loaded once and stored into every
// copy.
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

// Every column's run of Lines 32-byte lines into Copies output rows. A loop
// of pointers, the lines and copies at fixed displacements: everything stays
// in registers.
template <unsigned Lines, unsigned Copies>
__attribute__((target("avx2"), noinline)) void gather_lines(uint8_t* out, uint32_t const* dst_at,
                                                            uint8_t const* const* src_at, uint32_t off, uint32_t n) {
  uint8_t const* const* const end = src_at + n;
  for (; src_at != end; ++src_at, ++dst_at) {
    __m256i v[Lines];
    for (unsigned k = 0; k < Lines; ++k) v[k] = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(*src_at + off + 32 * k));
    uint8_t* const o = out + *dst_at;
    for (unsigned i = 0; i < Copies; ++i)
      for (unsigned k = 0; k < Lines; ++k)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + i * kCopyStride + 32 * k), v[k]);
  }
}

template <unsigned Lines>
__attribute__((target("avx2"), always_inline)) inline void gather_runs(uint8_t* out, uint32_t const* dst_at,
                                                                       uint8_t const* const* src_at, uint32_t off,
                                                                       uint32_t n, uint32_t copies) {
  for (; copies >= 4; copies -= 4, out += 4 * kCopyStride) gather_lines<Lines, 4>(out, dst_at, src_at, off, n);
  if (copies >= 2) {
    gather_lines<Lines, 2>(out, dst_at, src_at, off, n);
    copies -= 2;
    out += 2 * kCopyStride;
  }
  if (copies == 1) gather_lines<Lines, 1>(out, dst_at, src_at, off, n);
}

}  // namespace

__attribute__((target("avx2"))) void resize_near_gather_avx2(uint8_t* out, uint32_t const* dst_at,
                                                             uint8_t const* const* src_at, uint32_t src_off, uint32_t n,
                                                             uint32_t run_bytes, uint32_t copies) {
  if (run_bytes == 64) {
    gather_runs<2>(out, dst_at, src_at, src_off, n, copies);
  } else {
    gather_runs<1>(out, dst_at, src_at, src_off, n, copies);
  }
}

ResizeNearGatherFn resize_near_gather() {
  static const ResizeNearGatherFn fn = resize_avx2_available() ? &resize_near_gather_avx2 : &resize_near_gather_plain;
  return fn;
}

}  // namespace kdu::kernels
