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

// Relaxed ordering is enough because the flag publishes no other data. pad_rects_copy does not
// read it, so setting it does not change which copy form runs there.
std::atomic<bool> g_reference{false};

void rows_copy_plain(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride, uint32_t width,
                     uint32_t rows) {
  // Strides are signed byte counts, so a negative one walks the rows backwards. Source and
  // destination of one row must not overlap, as memcpy requires.
  for (uint32_t r = 0; r < rows; ++r, dst += dst_stride, src += src_stride) std::memcpy(dst, src, width);
}

// The destination step and row count are shared by the whole batch; each rectangle brings its own
// source step and width.
void rects_copy_plain(PadRect const* rects, uint32_t n, int32_t row_step, uint32_t rows) {
  for (uint32_t i = 0; i < n; ++i)
    rows_copy_plain(rects[i].dst, row_step, rects[i].src, rects[i].src_step, rects[i].width, rows);
}

// A whole row is loaded before any of it is stored (at most 8 vectors),
// so that no load waits behind a store to a 4 KiB alias.
template <uint32_t N>
KDU_AVX2_INLINE void rect_rows_avx2(uint8_t* dst, int32_t row_step, uint8_t const* src, int32_t src_step,
                                    uint32_t rows) {
  for (uint32_t r = 0; r < rows; ++r, dst += row_step, src += src_step) {
    __m256i v[N];
    for (uint32_t k = 0; k < N; ++k) v[k] = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(src + 32 * k));
    for (uint32_t k = 0; k < N; ++k) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32 * k), v[k]);
  }
}

KDU_AVX2 void rects_copy_avx2(PadRect const* rects, uint32_t n, int32_t row_step, uint32_t rows) {
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t* dst = rects[i].dst;
    uint8_t const* src = rects[i].src;
    const int32_t step = rects[i].src_step;
    // The width must be a multiple of 32 from 32 to 256, since the division drops any remainder:
    // 96 bytes gives 3 vectors per row. Width 0 reaches the default and copies nothing, as in the
    // plain form.
    switch (rects[i].width / 32) {
      case 1: rect_rows_avx2<1>(dst, row_step, src, step, rows); break;
      case 2: rect_rows_avx2<2>(dst, row_step, src, step, rows); break;
      case 3: rect_rows_avx2<3>(dst, row_step, src, step, rows); break;
      case 4: rect_rows_avx2<4>(dst, row_step, src, step, rows); break;
      case 5: rect_rows_avx2<5>(dst, row_step, src, step, rows); break;
      case 6: rect_rows_avx2<6>(dst, row_step, src, step, rows); break;
      case 7: rect_rows_avx2<7>(dst, row_step, src, step, rows); break;
      case 8: rect_rows_avx2<8>(dst, row_step, src, step, rows); break;
      default: break;
    }
  }
}

}  // namespace

void pad_rects_copy(PadRect const* rects, uint32_t n, int32_t row_step, uint32_t rows) {
  // The static is initialised once, even with concurrent first calls. The CPU test must come
  // before any call of the AVX2 form, whose instructions fault where they are unsupported.
  static const auto fn = kdu::movement::cpu_has_avx2() ? rects_copy_avx2 : rects_copy_plain;
  fn(rects, n, row_step, rows);
}

void set_pad_reference_paths(bool on) { g_reference.store(on, std::memory_order_relaxed); }
bool pad_reference_paths() { return g_reference.load(std::memory_order_relaxed); }

}  // namespace kora::pad_ops
