// Frame-level colour conversion: 4:2:0 semi-planar (YCbCr or YCrCb) to packed
// RGB888, one row kernel call per image row. Rows 2k and 2k + 1 share chroma
// row k; the rows that come next are prefetched before each row is converted.
#include <cstdint>

#include "kernels/colour_conversion.h"

namespace {

using RowKernel = void (*)(const uint8_t*, const uint8_t*, uint8_t*, int32_t, uint32_t, uint32_t, const uint8_t*,
                           const uint8_t*);

// Asks the memory system for one line of `bytes` bytes (taken to 16 bits, as
// the cache-fetch unit takes its width) starting at p.
inline void prefetch_row(const void* p, uint32_t bytes, bool for_write) {
  const auto* b = static_cast<const char*>(p);
  const uint32_t n = bytes & 0xFFFFu;
  for (uint32_t off = 0; off < n; off += 64) {
    if (for_write) {
      __builtin_prefetch(b + off, 1);
    } else {
      __builtin_prefetch(b + off, 0);
    }
  }
}

int convert_frame(RowKernel kernel, int32_t width, uint32_t height, int32_t luma_stride, uint32_t chroma_stride,
                  const uint8_t* luma, const uint8_t* chroma, uint8_t* dst, uint32_t dst_stride) {
  // A negative width would leave a nonsense remainder (width & 127) for the
  // row kernel; there are no pixels to convert.
  if (height == 0 || width <= 0) return 0;
  const int32_t chunks = width >> 7;
  const uint32_t remaining = static_cast<uint32_t>(width) & 127u;
  const uint8_t* chroma_row = chroma;
  for (uint32_t r = 0; r < height; ++r) {
    const uint8_t* luma_row = luma + static_cast<int32_t>(r) * luma_stride;
    uint8_t* dst_row = dst + r * dst_stride;
    const bool has_next = r + 1 < height;
    if (has_next) {
      prefetch_row(luma_row + luma_stride, static_cast<uint32_t>(luma_stride), false);
      prefetch_row(dst_row + dst_stride, dst_stride, true);
    }
    kernel(luma_row, chroma_row, dst_row, chunks, remaining, 128, vrdelta2, vrdelta1);
    if ((r & 1u) != 0 && has_next) {
      chroma_row += chroma_stride;
      if (r + 3 < height) prefetch_row(chroma_row + chroma_stride, chroma_stride, false);
    }
  }
  return 0;
}

}  // namespace

extern "C" {

KDU_EXPORT int convert_ycbcr420_rgb888(int32_t width, uint32_t height, int32_t luma_stride, uint32_t chroma_stride,
                                       const uint8_t* luma, const uint8_t* chroma, uint8_t* dst,
                                       uint32_t dst_stride) {
  return convert_frame(YCbCr420PseudoPlanarToRGB888_cwu_asm, width, height, luma_stride, chroma_stride, luma,
                       chroma, dst, dst_stride);
}

KDU_EXPORT int convert_ycrcb420_rgb888(int32_t width, uint32_t height, int32_t luma_stride, uint32_t chroma_stride,
                                       const uint8_t* luma, const uint8_t* chroma, uint8_t* dst,
                                       uint32_t dst_stride) {
  return convert_frame(YCrCb420PseudoPlanarToRGB888_cwu_asm, width, height, luma_stride, chroma_stride, luma,
                       chroma, dst, dst_stride);
}

}  // extern "C"
