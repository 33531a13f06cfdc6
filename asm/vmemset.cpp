// Byte, halfword and word fills, single-run and 2-D.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "asm/avx2_primitives.h"
#include "asm/movement_internal.h"
#include "kernels/data_movement.h"

namespace kdu::movement {

namespace {
// The 4-byte pattern of vmemset_2d_h: the whole word, the low halfword twice,
// or the low byte four times.
uint32_t element_pattern(uint32_t value, int32_t element_bytes) {
  // For value 0x1234ABCD, size 4 keeps it whole, size 2 gives 0xABCDABCD, and size 1, like any
  // other size, gives 0xCDCDCDCD.
  if (element_bytes == 4) return value;
  if (element_bytes == 2) return (value & 0xFFFFu) * 0x00010001u;
  return (value & 0xFFu) * 0x01010101u;
}

// Picks bytes from the lowest up, repeating every four: index 5 becomes 1, a shift by 8, so the
// second-lowest byte.
uint8_t pattern_byte(uint32_t pattern, uint32_t index) { return static_cast<uint8_t>(pattern >> (8u * (index & 3u))); }
}  // namespace

// Fills rows in interleaved groups, the way copy_2d_groups copies them. The order shows only where
// rows overlap, as a later row then replaces part of an earlier one.
void fill32_2d_groups(RowsFill32Fn rows_fn, uint8_t* dst, uint32_t pattern, int32_t width, int32_t rows,
                      int32_t stride) {
  const int32_t k = alignment_group_count(static_cast<uint32_t>(stride));
  if (rows <= 1 || k == 1) {
    rows_fn(dst, pattern, width, rows, stride);
    return;
  }
  // Seven rows with k = 4 give a = 1 and m = 3, so the groups take 2, 2, 2 and 1 rows. Taking the
  // smaller of k and rows avoids calls with no rows.
  const int32_t calls = std::min(k, rows);
  const int32_t a = rows / k;
  const int32_t m = rows % k;
  for (int32_t g = 0; g < calls; ++g) rows_fn(dst + g * stride, pattern, width, a + (g < m ? 1 : 0), stride * k);
}

// ---- plain forms ---------------------------------------------------------------

void plain::vmemset_h(uint8_t* dst, uint32_t value, int32_t n) {
  for (int32_t i = 0; i < n; ++i) dst[i] = static_cast<uint8_t>(value);
}

// Here stride and width count elements and are scaled to bytes, unlike the 32-bit fills, which
// take both in bytes.
void plain::vmemset_2d(uint8_t* dst, uint32_t value, int32_t stride, int32_t width, int32_t rows,
                       int32_t element_bytes) {
  const uint32_t pattern = element_pattern(value, element_bytes);
  const int32_t row_bytes = width * element_bytes;
  const int32_t stride_bytes = stride * element_bytes;
  for (int32_t r = 0; r < rows; ++r) {
    uint8_t* row = dst + r * stride_bytes;
    for (int32_t i = 0; i < row_bytes; ++i) {
      // The pattern is tied to the address, not to the row start. With pattern 0x44332211, a row
      // starting at an address that is 2 modulo 4 begins with 0x33.
      row[i] = pattern_byte(pattern, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(row + i)));
    }
  }
}

void plain::fill32_rows(uint8_t* dst, uint32_t pattern, int32_t width, int32_t rows, int32_t stride) {
  for (int32_t r = 0; r < rows; ++r) {
    uint8_t* row = dst + r * stride;
    // The pattern restarts at every row start whatever the address: 0x44332211 over 6 bytes gives
    // 11 22 33 44 11 22. A group can thus start at any row without changing what that row holds.
    for (int32_t i = 0; i < width; ++i) row[i] = pattern_byte(pattern, static_cast<uint32_t>(i));
  }
}

void plain::vmemset_32_2d_general(uint8_t* dst, uint32_t pattern, int32_t width, int32_t rows, int32_t stride) {
  fill32_2d_groups(plain::fill32_rows, dst, pattern, width, rows, stride);
}

// ---- AVX2 forms ------------------------------------------------------------------

KDU_AVX2 void avx2::vmemset_h(uint8_t* dst, uint32_t value, int32_t n) {
  if (n <= 0) return;
  // The low byte is spread over the word, so 0xAB becomes 0xABABABAB and alignment has no effect
  // on the result.
  avx2_detail::fill_pattern(dst, (value & 0xFFu) * 0x01010101u, static_cast<uint32_t>(n));
}

KDU_AVX2 void avx2::vmemset_2d(uint8_t* dst, uint32_t value, int32_t stride, int32_t width, int32_t rows,
                               int32_t element_bytes) {
  const uint32_t pattern = element_pattern(value, element_bytes);
  const int32_t row_bytes = width * element_bytes;
  // A negative size would turn into a huge unsigned length in the fill below.
  if (row_bytes <= 0) return;
  const int32_t stride_bytes = stride * element_bytes;
  for (int32_t r = 0; r < rows; ++r) {
    // The pattern is laid from vector offset 0: rotate it to the row's start.
    const auto phase = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(dst));
    avx2_detail::fill_pattern(dst, avx2_detail::pattern_from(pattern, phase), static_cast<uint32_t>(row_bytes));
    dst += stride_bytes;
  }
}

KDU_AVX2 void avx2::fill32_rows(uint8_t* dst, uint32_t pattern, int32_t width, int32_t rows, int32_t stride) {
  if (width <= 0) return;
  for (int32_t r = 0; r < rows; ++r) {
    avx2_detail::fill_pattern(dst, pattern, static_cast<uint32_t>(width));
    dst += stride;
  }
}

void avx2::vmemset_32_2d_general(uint8_t* dst, uint32_t pattern, int32_t width, int32_t rows, int32_t stride) {
  // The interleaved row order only shows where rows overlap.
  if (rows <= 1 || std::abs(static_cast<int64_t>(stride)) >= width) {
    // Rows at least width apart share no bytes, so the sequential order gives the same result as
    // the grouped one.
    avx2::fill32_rows(dst, pattern, width, rows, stride);
  } else {
    // With stride 2 and width 4, byte 2 gets the third pattern byte from row 0 but the first from
    // row 1, so the order must match the plain form.
    fill32_2d_groups(avx2::fill32_rows, dst, pattern, width, rows, stride);
  }
}

}  // namespace kdu::movement

// ---- exported kernels ----------------------------------------------------------------

using namespace kdu::movement;

extern "C" KDU_EXPORT void vmemset_h(void* dst, uint32_t value, int32_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  if (cpu_has_avx2()) {
    avx2::vmemset_h(d, value, n);
  } else if (n > 0) {
    // The check on n keeps a negative count from becoming a huge unsigned size.
    std::memset(d, static_cast<int>(value & 0xFFu), static_cast<uint32_t>(n));
  }
}

// The argument order is stride, width, rows here, but width, rows, stride in the 32-bit fills.
extern "C" KDU_EXPORT void vmemset_2d_h(void* dst, uint32_t value, int32_t stride, int32_t width, int32_t rows,
                                        int32_t element_bytes) {
  auto* d = static_cast<uint8_t*>(dst);
  if (cpu_has_avx2()) {
    avx2::vmemset_2d(d, value, stride, width, rows, element_bytes);
  } else {
    plain::vmemset_2d(d, value, stride, width, rows, element_bytes);
  }
}

// Fills strictly in row order, so where rows overlap the higher-numbered row wins.
extern "C" KDU_EXPORT void vmemset_32_2d_asm(void* dst, uint32_t value, int32_t width, int32_t rows,
                                             int32_t stride) {
  auto* d = static_cast<uint8_t*>(dst);
  if (cpu_has_avx2()) {
    avx2::fill32_rows(d, value, width, rows, stride);
  } else {
    plain::fill32_rows(d, value, width, rows, stride);
  }
}

// Overlapping rows follow the grouped order instead, so the result can differ from
// vmemset_32_2d_asm for the same arguments.
extern "C" KDU_EXPORT void vmemset_32_2d_general_asm(void* dst, uint32_t value, int32_t width, int32_t rows,
                                                     int32_t stride) {
  auto* d = static_cast<uint8_t*>(dst);
  if (cpu_has_avx2()) {
    avx2::vmemset_32_2d_general(d, value, width, rows, stride);
  } else {
    plain::vmemset_32_2d_general(d, value, width, rows, stride);
  }
}
