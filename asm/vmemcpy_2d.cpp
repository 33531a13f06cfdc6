// 2-D and 3-D strided copies.
#include <algorithm>
#include <cstdlib>

#include "asm/avx2_primitives.h"
#include "asm/movement_internal.h"
#include "kernels/data_movement.h"

namespace kdu::movement {

// Copies rows of bytes between two strided layouts, in two or three dimensions. The basic row
// copies go in row order, while the general 2-D copy visits rows in interleaved groups, because
// where rows overlap the order decides which bytes survive. This function does that interleaving
// for either row form, dealing row r to group r % k. The AVX2 general form first asks
// copy_rows_order_free whether the order can matter, and takes the simpler sequential walk if not.
// The exported functions choose between AVX2 and plain at run time.
void copy_2d_groups(RowsCopyFn rows_fn, int32_t width, int32_t rows, uint8_t* dst, int32_t dst_stride,
                    const uint8_t* src, int32_t src_stride) {
  // The strides are ORed so that a low bit set in either one influences the group count.
  const int32_t k = alignment_group_count(static_cast<uint32_t>(dst_stride) | static_cast<uint32_t>(src_stride));
  if (rows <= 1 || k == 1) {
    rows_fn(width, rows, dst, dst_stride, src, src_stride);
    return;
  }
  // Ten rows in four groups give a = 2 and m = 2, so the groups take 3, 3, 2 and 2 rows: 0, 4, 8,
  // then 1, 5, 9, then 2, 6, then 3, 7. With three rows and k = 4 only three calls are made, so no
  // group is empty.
  const int32_t calls = std::min(k, rows);
  const int32_t a = rows / k;
  const int32_t m = rows % k;
  for (int32_t g = 0; g < calls; ++g) {
    // Group g starts at row g and steps k rows at a time, hence the multiplied strides. The first
    // m groups each take one of the leftover rows.
    rows_fn(width, a + (g < m ? 1 : 0), dst + g * dst_stride, dst_stride * k, src + g * src_stride,
            src_stride * k);
  }
}

namespace {
// [lo, hi) of the bytes that rows rows of width bytes, stride apart, touch.
void row_span(const uint8_t* base, int32_t width, int32_t rows, int32_t stride, int64_t& lo, int64_t& hi) {
  // With base 1000, width 16, 4 rows and stride -32, last is -96 and the span is [904, 1016). The
  // min and max against zero let one formula serve strides of either sign, and the 64-bit product
  // cannot overflow.
  const int64_t b = static_cast<int64_t>(reinterpret_cast<uintptr_t>(base));
  const int64_t last = static_cast<int64_t>(rows - 1) * stride;
  lo = b + std::min<int64_t>(0, last);
  hi = b + std::max<int64_t>(0, last) + width;
}
}  // namespace

// Tells whether every row order gives the same result. A false answer only costs the sequential
// walk, so the test may be cautious: the spans include the gaps between rows, and rows that merely
// interleave count as overlapping.
bool copy_rows_order_free(int32_t width, int32_t rows, const uint8_t* dst, int32_t dst_stride, const uint8_t* src,
                          int32_t src_stride) {
  if (rows <= 1) return true;
  // Destination rows closer than width overwrite each other, so the last writer would show. The
  // source stride needs no such test, since overlapping reads do no harm. Widening before abs
  // keeps the most negative stride valid.
  if (static_cast<int64_t>(std::abs(static_cast<int64_t>(dst_stride))) < width) return false;
  int64_t dlo, dhi, slo, shi;
  row_span(dst, width, rows, dst_stride, dlo, dhi);
  row_span(src, width, rows, src_stride, slo, shi);
  // The ends are exclusive, so spans that just touch are disjoint.
  return dhi <= slo || shi <= dlo;
}

// ---- plain forms ---------------------------------------------------------------

void plain::copy_rows(int32_t width, int32_t rows, uint8_t* dst, int32_t dst_stride, const uint8_t* src,
                      int32_t src_stride) {
  for (int32_t r = 0; r < rows; ++r) {
    plain::vmemcpy_h(dst + r * dst_stride, src + r * src_stride, width);
  }
}

void plain::vmemcpy_2d_general(int32_t width, int32_t rows, uint8_t* dst, int32_t dst_stride, const uint8_t* src,
                               int32_t src_stride) {
  // The plain form always interleaves, without asking whether the order matters; for order-free
  // copies the bytes come out the same.
  copy_2d_groups(plain::copy_rows, width, rows, dst, dst_stride, src, src_stride);
}

// Rows are copied in nested order, inner index fastest. All four strides are in bytes and each
// offset is taken from the base.
void plain::vmemcpy_3d(uint8_t* dst, const uint8_t* src, int32_t dst_stride_outer, int32_t src_stride_outer,
                       int32_t dst_stride_inner, int32_t src_stride_inner, int32_t n_outer, int32_t n_inner,
                       int32_t width) {
  for (int32_t i = 0; i < n_outer; ++i) {
    for (int32_t j = 0; j < n_inner; ++j) {
      plain::vmemcpy_h(dst + i * dst_stride_outer + j * dst_stride_inner,
                       src + i * src_stride_outer + j * src_stride_inner, width);
    }
  }
}

// ---- AVX2 forms ------------------------------------------------------------------

KDU_AVX2 void avx2::copy_rows(int32_t width, int32_t rows, uint8_t* dst, int32_t dst_stride, const uint8_t* src,
                              int32_t src_stride) {
  // The width is cast to unsigned next, so zero and negative values must be gone by then.
  if (width <= 0 || rows <= 0) return;
  const auto n = static_cast<uint32_t>(width);
  if (rows > 1 && dst_stride == width && src_stride == width) {
    // Rows that follow each other on both sides are one run.
    avx2_detail::copy_bytes(dst, src, n * static_cast<uint32_t>(rows));
    return;
  }
  for (int32_t r = 0; r < rows; ++r) {
    avx2_detail::copy_bytes(dst, src, n);
    dst += dst_stride;
    src += src_stride;
  }
}

void avx2::vmemcpy_2d_general(int32_t width, int32_t rows, uint8_t* dst, int32_t dst_stride, const uint8_t* src,
                              int32_t src_stride) {
  // The interleaved row order only shows where rows overlap; otherwise the
  // rows go in order, which keeps the walk sequential through memory.
  if (copy_rows_order_free(width, rows, dst, dst_stride, src, src_stride)) {
    avx2::copy_rows(width, rows, dst, dst_stride, src, src_stride);
  } else {
    // Overlapping rows need the same group order as the plain form, or the two would leave
    // different bytes.
    copy_2d_groups(avx2::copy_rows, width, rows, dst, dst_stride, src, src_stride);
  }
}

KDU_AVX2 void avx2::vmemcpy_3d(uint8_t* dst, const uint8_t* src, int32_t dst_stride_outer, int32_t src_stride_outer,
                               int32_t dst_stride_inner, int32_t src_stride_inner, int32_t n_outer, int32_t n_inner,
                               int32_t width) {
  // Guards the unsigned cast of the width; a zero or negative n_outer just skips the loop.
  if (width <= 0 || n_inner <= 0) return;
  const auto n = static_cast<uint32_t>(width);
  for (int32_t i = 0; i < n_outer; ++i) {
    uint8_t* d = dst + i * dst_stride_outer;
    const uint8_t* s = src + i * src_stride_outer;
    for (int32_t j = 0; j < n_inner; ++j) {
      avx2_detail::copy_bytes(d, s, n);
      d += dst_stride_inner;
      s += src_stride_inner;
    }
  }
}

}  // namespace kdu::movement

// ---- exported kernels ----------------------------------------------------------------

using namespace kdu::movement;

// Copies in row order with no interleaving, whatever the strides. Callers that need the grouped
// order for overlapping rows use vmemcpy_2d_general_asm.
extern "C" KDU_EXPORT void vmemcpy_2d_asm(int32_t width, int32_t rows, void* dst, int32_t dst_stride,
                                          const void* src, int32_t src_stride) {
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  if (cpu_has_avx2()) {
    avx2::copy_rows(width, rows, d, dst_stride, s, src_stride);
  } else {
    plain::copy_rows(width, rows, d, dst_stride, s, src_stride);
  }
}

// Both branches give the grouped-order result; the AVX2 one skips the grouping when it cannot
// show.
extern "C" KDU_EXPORT void vmemcpy_2d_general_asm(int32_t width, int32_t rows, void* dst, int32_t dst_stride,
                                                  const void* src, int32_t src_stride) {
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  if (cpu_has_avx2()) {
    avx2::vmemcpy_2d_general(width, rows, d, dst_stride, s, src_stride);
  } else {
    plain::vmemcpy_2d_general(width, rows, d, dst_stride, s, src_stride);
  }
}

// Dispatches to the same row copies as vmemcpy_2d_asm, so it also works in plain row order.
extern "C" KDU_EXPORT void vmemcpy_2d_short_general(int32_t width, int32_t rows, void* dst, int32_t dst_stride,
                                                    const void* src, int32_t src_stride) {
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  if (cpu_has_avx2()) {
    avx2::copy_rows(width, rows, d, dst_stride, s, src_stride);
  } else {
    plain::copy_rows(width, rows, d, dst_stride, s, src_stride);
  }
}

// Unlike the 2-D general copy, this one does no overlap test and no grouping: rows go in nested
// order in both forms.
extern "C" KDU_EXPORT void vmemcpy_3d_short_general(void* dst, const void* src, int32_t dst_stride_outer,
                                                    int32_t src_stride_outer, int32_t dst_stride_inner,
                                                    int32_t src_stride_inner, int32_t n_outer, int32_t n_inner,
                                                    int32_t width) {
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  if (cpu_has_avx2()) {
    avx2::vmemcpy_3d(d, s, dst_stride_outer, src_stride_outer, dst_stride_inner, src_stride_inner, n_outer, n_inner,
                     width);
  } else {
    plain::vmemcpy_3d(d, s, dst_stride_outer, src_stride_outer, dst_stride_inner, src_stride_inner, n_outer,
                      n_inner, width);
  }
}
